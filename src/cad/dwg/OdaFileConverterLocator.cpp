/*
 * Searches a fixed order of places for the converter and returns the first path that is an
 * executable file: environment, stored setting, bundled copy, default installation, then the
 * search path. Each candidate is normalised before it is tested. A find in one of the last three
 * places is written to the settings, so the next call meets it earlier, while the environment's
 * choice is used without being stored.
 */
#include "cad/dwg/OdaFileConverterLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kInstallPathKey = QStringLiteral("oda/installPath");

} // namespace

QString normalizeOdaFileConverterPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    // Cleaning also drops a trailing slash, so "/opt/X.app/" still matches the suffix. It becomes
    // /opt/X.app/Contents/MacOS/ODAFileConverter, but only if the folder exists.
    const QString cleaned = QDir::cleanPath(trimmed);
    if (cleaned.endsWith(QStringLiteral(".app"), Qt::CaseInsensitive) && QFileInfo(cleaned).isDir())
        return QDir(cleaned).filePath(QStringLiteral("Contents/MacOS/ODAFileConverter"));
    return cleaned;
}

bool isUsableOdaFileConverter(const QString &path)
{
    const QString normalized = normalizeOdaFileConverterPath(path);
    if (normalized.isEmpty())
        return false;
    const QFileInfo info(normalized); // follows symbolic links
    return info.isFile() && info.isExecutable();
}

QString rememberOdaFileConverterPath(const QString &path)
{
    const QString normalized = normalizeOdaFileConverterPath(path);
    // An unusable path leaves the earlier setting untouched.
    if (!isUsableOdaFileConverter(normalized))
        return {};
    QSettings settings;
    settings.setValue(kInstallPathKey, normalized);
    settings.sync();
    return normalized;
}

QString resolveOdaFileConverterPath()
{
    const QString fromEnvironment = normalizeOdaFileConverterPath(qEnvironmentVariable("ZVK_ODA_FILE_CONVERTER"));
    // An unusable value is passed over silently, and the search goes on.
    if (isUsableOdaFileConverter(fromEnvironment))
        return fromEnvironment;

    {
        QSettings settings;
        const QString stored = normalizeOdaFileConverterPath(settings.value(kInstallPathKey).toString());
        if (isUsableOdaFileConverter(stored))
            return stored;
        // A stored path that no longer works is removed, so later calls do not test it again.
        if (!stored.isEmpty()) {
            settings.remove(kInstallPathKey);
            settings.sync();
        }
    }

    // From /opt/zvk/bin this gives /opt/zvk/Resources/ODAFileConverter.
    const QString bundled = QDir::cleanPath(
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../Resources/ODAFileConverter")));
    if (isUsableOdaFileConverter(bundled))
        return rememberOdaFileConverterPath(bundled);

    const QString fixed = QString::fromLatin1(odaFileConverterFixedPath);
    if (isUsableOdaFileConverter(fixed))
        return rememberOdaFileConverterPath(fixed);

    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ODAFileConverter"));
    if (!onPath.isEmpty())
        return rememberOdaFileConverterPath(onPath);
    return {};
}
