#include "PdfRequestLog.h"

#include "support/PdfPseudoTranslation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

bool writePdfRequestLog(const QList<ChatCompletionsServer::Request> &requests, const QString &path)
{
    static const QRegularExpression unitId(QStringLiteral("^p\\d{4,}-r\\d{4,}$"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QSet<QString> seen;
    for (const ChatCompletionsServer::Request &request : requests) {
        const QJsonObject user = request.pdfUserContent();
        const QString target = user.value(QStringLiteral("target_language")).toString();
        for (const QJsonValue &value : user.value(QStringLiteral("units")).toArray()) {
            const QJsonObject unit = value.toObject();
            const QString id = unit.value(QStringLiteral("id")).toString();
            if (!unitId.match(id).hasMatch() || seen.contains(id))
                continue;
            seen.insert(id);
            QStringList tokens;
            for (const QJsonValue &token : unit.value(QStringLiteral("protected_tokens")).toArray())
                tokens.append(token.toString());
            const QString text = unit.value(QStringLiteral("text")).toString();
            const QJsonObject line{{QStringLiteral("id"), id},
                                   {QStringLiteral("text"), text},
                                   {QStringLiteral("translation"), PdfPseudoTranslation::translate(text, tokens, target)}};
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        }
    }
    return file.commit();
}
