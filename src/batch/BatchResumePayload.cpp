/*
 * Reads a resume payload as JSON and returns its top-level object; malformed text and a top-level
 * array both give no value.
 */
#include "batch/BatchResumePayload.h"

#include <QJsonDocument>
#include <QJsonParseError>

std::optional<QJsonObject> parseBatchResumePayload(const QString &payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}
