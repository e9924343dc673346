#pragma once

#include "translation/client/AiBudgetPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

// A leased chat-completions credential as handed to the translator.
struct DeepSeekCredentialSnapshot
{
    QByteArray apiKey;        // key bytes as received
    QUrl url;                 // chat-completions endpoint of the lease
    QString model;
    QDateTime expiresAt;
    QString leaseId;
    quint64 generation = 0;   // non-zero number of the lease
    QString keyAlias;
    QString poolId;
    AiBudgetPolicy policy;
};
