#pragma once

// Shared by the source files of BatchCheckpointStore only.

#include <QChar>
#include <QString>
#include <QUuid>

namespace BatchCheckpointText {

// "message：driver text", the form of every failed statement.
inline QString withDriverText(const QString &message, const QString &driverText)
{
    return message + QChar(0xFF1A) + driverText;
}

inline QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Stored by the reconciliation on a committed file whose output went away.
inline QString staleOutputNote()
{
    return QStringLiteral("已完成输出缺失或失效，等待重新翻译");
}

} // namespace BatchCheckpointText
