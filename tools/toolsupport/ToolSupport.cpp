/*
 * Holds the plumbing of the command line tools: JSON lines on stdout, errors on stderr, extra CA
 * certificates and a JSON Lines reader. Results and errors go to separate streams, so a reader of
 * stdout meets only JSON from here.
 */
#include "ToolSupport.h"

#include <QJsonDocument>
#include <QMutex>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

void ToolSupport::printJsonLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
}

void ToolSupport::printJsonLineNow(const QJsonObject &object)
{
    // One mutex for all callers. printJsonLine() does not take it, so lines from several threads
    // must all come through here.
    static QMutex printing;
    const QMutexLocker locker(&printing);
    printJsonLine(object);
    std::fflush(stdout);
}

void ToolSupport::printError(const QString &message)
{
    const QByteArray line = message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

bool ToolSupport::trustCaFile(const QString &path, QString *error)
{
    // A file that cannot be read also gives an empty list, and so the same error.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("no certificate in '%1'").arg(path);
        return false;
    }
    // Extends a copy of the current default, which keeps the system's certificates. Connections
    // set up before this call keep their old configuration.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

bool ToolSupport::readJsonLines(const QString &input, const QString &notObject, const JsonLineHandler &take, QString *error)
{
    const QStringList lines = input.split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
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
