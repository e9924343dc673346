/*
 * Extends the process-wide default TLS configuration with certificates read from a file.
 */
#include "CadTool.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

bool CadTool::trustCaFile(const QString &path, QString *error)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("no certificate in '%1'").arg(path);
        return false;
    }
    // A copy is extended and set back, so existing CAs stay; connections already made are
    // unaffected.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
