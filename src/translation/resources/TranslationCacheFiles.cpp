/*
 * Turns an optional path into a usable file path, making the parent folder first because SQLite
 * creates a missing database file but not a missing folder.
 */
#include "translation/resources/TranslationCacheFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace TranslationCacheFiles {

QString databasePath(const QString &path, const QString &defaultFileName)
{
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        return path;
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return QDir(folder).filePath(defaultFileName);
}

} // namespace TranslationCacheFiles
