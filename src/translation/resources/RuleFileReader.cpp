/*
 * Loads a JSON file in one read and reports trouble through two separate error texts, so a caller
 * can tell an unreadable file from a malformed one.
 */
#include "translation/resources/RuleFileReader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

RuleFileContent readRuleFile(const QString &path)
{
    RuleFileContent content;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        content.openError = file.errorString();
        return content;
    }
    content.bytes = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content.bytes, &parseError);
    // A top-level array such as [1] parses well but is refused here. In either failure bytes stays
    // filled and root stays empty.
    if (parseError.error != QJsonParseError::NoError)
        content.parseError = parseError.errorString();
    else if (!document.isObject())
        content.parseError = QStringLiteral("document is not an object");
    else
        content.root = document.object();
    return content;
}

QString ruleFileFingerprint(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
