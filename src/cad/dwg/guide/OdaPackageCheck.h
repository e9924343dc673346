#pragma once

#include <QByteArray>
#include <QString>

namespace TelvoApp {

// Whether a file name is the vendor's installer for the target
// ("linux-x64": its Debian package for x86_64).
bool isOdaInstallerFileName(const QString &targetId, const QString &fileName);

// A downloaded installer as it was checked: size and raw SHA-256 digest.
struct OdaPackageRecord
{
    QString path;
    qint64 size = -1;
    QByteArray sha256;
};

struct OdaPackageVerdict
{
    bool ok = false;
    QString reason; // English, for the log
    OdaPackageRecord record;
};

// Checks a downloaded Debian package: readable, and `dpkg-deb --field`
// names a package for `architecture`. Blocks for at most a few seconds.
// The vendor publishes no checksum: the record only proves later that the
// file opened is the one checked.
OdaPackageVerdict verifyOdaDebianPackage(const QString &path, const QString &architecture = QStringLiteral("amd64"));

// The file still has the recorded size and digest.
bool isOdaPackageUnchanged(const OdaPackageRecord &record);

} // namespace TelvoApp
