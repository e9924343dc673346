#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Reads a JSON rule or dictionary file whose top level must be an object.
// `bytes` keeps the file exactly as read (the fingerprint is taken from it).
struct RuleFileContent
{
    QByteArray bytes;
    QJsonObject root;
    QString openError;    // file system error text; empty when the file was read
    QString parseError;   // JSON error text; empty when the document is an object
    bool ok() const { return openError.isEmpty() && parseError.isEmpty(); }
};

RuleFileContent readRuleFile(const QString &path);

// Lower-case hex SHA-256 of the bytes (the fingerprint form used throughout).
QString ruleFileFingerprint(const QByteArray &bytes);
