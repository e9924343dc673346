#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The settings a stored run restores its page from: the JSON object of its
// resume payload, none for text that is empty or not a JSON object. The
// keys are the page's own; each page reads the ones it wrote.
std::optional<QJsonObject> parseBatchResumePayload(const QString &payload);
