#pragma once

#include <QString>

namespace TranslationCacheFiles {

// The SQLite file of a store: `path` as given, or `defaultFileName` in the
// writable application data folder when `path` is empty. The folder that
// holds the file is created when missing.
QString databasePath(const QString &path, const QString &defaultFileName);

} // namespace TranslationCacheFiles
