/*
 * Parses JSON Lines text and hands each object to a callback, stopping at the first line that
 * fails.
 */
#include "CadTool.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

bool CadTool::readJsonLines(const QString &input, const QString &notObject, const JsonLineHandler &take, QString *error)
{
    const QStringList lines = input.split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        // Trimming also removes the '\r' of CRLF input.
        const QString line = lines[n].trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &parseError);
        QString problem;
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            problem = notObject;
        else if (take(document.object(), &problem))
            continue;
        *error = QStringLiteral("line %1: ").arg(n + 1) + problem;
        return false;
    }
    return true;
}
