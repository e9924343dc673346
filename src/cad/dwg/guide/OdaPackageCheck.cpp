/*
 * Recognises the installer by its file name, inspects a downloaded Debian package with dpkg-deb,
 * and can tell later whether the file is still the one inspected. verifyOdaDebianPackage records
 * size and digest first, asks dpkg-deb next and compares the record last, so a change during the
 * check is noticed. The record it returns can be passed to isOdaPackageUnchanged before the file
 * is used.
 */
#include "cad/dwg/guide/OdaPackageCheck.h"

#include "cad/dxf/DxfSha256.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace TelvoApp {

bool isOdaInstallerFileName(const QString &targetId, const QString &fileName)
{
    if (targetId != QLatin1String("linux-x64"))
        return false;
    // The name must begin and end as given, in any letter case: "ODAFileConverter_QT6_lnxX64.deb"
    // matches, while a copy ending in ".deb.part" does not.
    static const QRegularExpression rule(QStringLiteral("^ODAFileConverter_.*lnxX64.*\\.deb$"),
                                         QRegularExpression::CaseInsensitiveOption);
    return rule.match(fileName).hasMatch();
}

namespace {

OdaPackageRecord recordOf(const QString &path)
{
    OdaPackageRecord record;
    record.path = path;
    const QFileInfo info(path);
    if (!info.isFile())
        return record;
    record.sha256 = DxfSha256::ofFile(path);
    // A size of -1 marks a file that is missing or could not be hashed; the callers test for that.
    record.size = record.sha256.isEmpty() ? -1 : info.size();
    return record;
}

} // namespace

OdaPackageVerdict verifyOdaDebianPackage(const QString &path, const QString &architecture)
{
    OdaPackageVerdict verdict;
    verdict.record = recordOf(path);
    if (verdict.record.size < 0) {
        verdict.reason = QStringLiteral("The downloaded file cannot be read.");
        return verdict;
    }
    QProcess dpkg;
    dpkg.setProcessChannelMode(QProcess::SeparateChannels);
    // An argument list, no shell: the file name is never interpreted.
    dpkg.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), path, QStringLiteral("Package"), QStringLiteral("Architecture")});
    // The waits are bounded at 5 s to start, 15 s to finish and 1 s after the kill, and they block
    // the calling thread.
    if (!dpkg.waitForStarted(5000) || !dpkg.waitForFinished(15000)) {
        dpkg.kill();
        dpkg.waitForFinished(1000);
        verdict.reason = QStringLiteral("dpkg-deb did not answer.");
        return verdict;
    }
    if (dpkg.exitStatus() != QProcess::NormalExit || dpkg.exitCode() != 0) {
        verdict.reason = QStringLiteral("Not a Debian package.");
        return verdict;
    }
    QString package;
    QString arch;
    // With two fields requested, dpkg-deb prefixes each value with its name; 8 and 13 are the
    // lengths of those prefixes.
    for (const QString &line : QString::fromUtf8(dpkg.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Package:")))
            package = line.mid(8).trimmed();
        else if (line.startsWith(QLatin1String("Architecture:")))
            arch = line.mid(13).trimmed();
    }
    if (package.isEmpty()) {
        verdict.reason = QStringLiteral("The package names no package.");
        return verdict;
    }
    if (arch != architecture) {
        verdict.reason = QStringLiteral("The package is built for %1, not %2.").arg(arch, architecture);
        return verdict;
    }
    // The file may have changed while dpkg-deb read it.
    if (!isOdaPackageUnchanged(verdict.record)) {
        verdict.reason = QStringLiteral("The file changed while it was checked.");
        return verdict;
    }
    verdict.ok = true;
    return verdict;
}

bool isOdaPackageUnchanged(const OdaPackageRecord &record)
{
    // Without this test two unreadable files, both with size -1 and no digest, would compare as
    // equal.
    if (record.size < 0 || record.sha256.isEmpty())
        return false;
    const OdaPackageRecord now = recordOf(record.path);
    return now.size == record.size && now.sha256 == record.sha256;
}

} // namespace TelvoApp
