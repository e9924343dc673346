/*
 * Reads a glossary CSV into a snapshot for one language direction. It runs the file through a
 * throwaway SQLite store in a temporary folder, so import and term selection are the store's own.
 * The checks run from cheap to costly, and each failure returns false with *error set and
 * *snapshot untouched.
 */
#include "GlossaryCsvFile.h"

#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"

#include <QFile>
#include <QTemporaryDir>

namespace ToolSupport {

bool loadGlossaryCsv(const QString &path, const QString &from, const QString &to, GlossarySnapshot *snapshot,
                     QString *error)
{
    // Returns before *snapshot is written, so the result is empty only if the caller passed in an
    // empty one.
    if (path.isEmpty())
        return true;
    if (GlossaryMatcher::normalizeLanguage(from) == QLatin1String("auto")) {
        *error = QStringLiteral("--glossary needs --from with a language, not auto");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read '%1': %2").arg(path, file.errorString());
        return false;
    }
    // Declared before the repository, so it is destroyed after it: the store is gone before its
    // folder is removed.
    const QTemporaryDir scratch;
    if (!scratch.isValid()) {
        *error = QStringLiteral("no temporary folder for the glossary: %1").arg(scratch.errorString());
        return false;
    }
    GlossaryRepository repository(scratch.filePath(QStringLiteral("glossary.sqlite")));
    // The store keeps terms per signed-in account; this one has a single,
    // local account.
    if (!repository.isReady() || !repository.setAccountScope(QStringLiteral("cadtool"), error)) {
        // isReady() writes no message, so the store's last error fills in. This relies on *error
        // being empty on entry.
        if (error->isEmpty())
            *error = repository.lastError();
        return false;
    }
    const GlossaryImportResult imported = repository.importCsv(file.readAll());
    if (!imported.error.isEmpty()) {
        *error = QStringLiteral("glossary '%1': %2").arg(path, imported.error);
        return false;
    }
    *snapshot = repository.snapshot(from, to, QStringLiteral("common"));
    return true;
}

} // namespace ToolSupport
