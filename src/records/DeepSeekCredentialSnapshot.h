#pragma once

#include "records/AiBudgetPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

// A leased chat-completions credential as handed to the translator.
struct DeepSeekCredentialSnapshot
{
    QByteArray apiKey;        // key bytes as received
    QUrl chatCompletionsUrl;  // endpoint of the lease
    QString model;
    QDateTime expiresAt;
    QString accountScope;     // the account the lease was issued for
    quint64 generation = 0;   // non-zero number of the lease
    QString keyAlias;
    QString poolId;
    AiBudgetPolicy policy;
};
