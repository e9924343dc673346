#pragma once

#include "support/ChatCompletionsServer.h"

#include <QList>
#include <QString>

// The loopback service's PDF requests as check_output.py reads them: JSON
// Lines {"id","text","translation"}, one per unit id (the first time it was
// sent), the translation being the pseudo-translation the service answers.
// The preflight probe is left out. False when the file cannot be written.
bool writePdfRequestLog(const QList<ChatCompletionsServer::Request> &requests, const QString &path);
