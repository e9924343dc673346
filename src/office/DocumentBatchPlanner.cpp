#include "office/DocumentBatchPlanner.h"

#include "batch/OutputNamePolicy.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace {

OutputLanguageOrder nameOrder(DocumentTranslationMode mode)
{
    switch (mode) {
    case DocumentTranslationMode::Before:
        return OutputLanguageOrder::TargetThenSource;
    case DocumentTranslationMode::After:
        return OutputLanguageOrder::SourceThenTarget;
    case DocumentTranslationMode::Replace:
        break;
    }
    return OutputLanguageOrder::TargetOnly;
}

// The suffix of the name part, lower-cased; empty without a dot.
QStringView suffixOf(QStringView path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.mid(dot + 1) : QStringView();
}

bool isDocumentSuffix(QStringView suffix)
{
    for (const char *known : {"docx", "xlsx", "pptx", "pdf"}) {
        if (suffix.compare(QLatin1String(known), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The output folder as the walk would name it: the existing part of the path
// with its links resolved, the part still to be created appended unchanged.
// An output folder named through a link into the input tree is then still
// recognised as the folder the walk passes through.
QString canonicalOutput(const QString &outputRoot)
{
    QString existing = outputRoot;
    QString rest;
    while (!existing.isEmpty()) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return QDir::cleanPath(canonical + rest);
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        rest.prepend(existing.mid(slash));
        existing.truncate(slash);
    }
    return outputRoot;
}

bool inside(const QString &path, const QString &folder, const QString &folderWithSlash)
{
    return path == folder || path.startsWith(folderWithSlash);
}

QString withSlash(const QString &folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

struct Found
{
    QString path;
    qsizetype folderEnd = 0; // index of the last "/" of path
    QFileInfo info;
};

// Supported documents of one folder with one suffix: an earlier output carries
// the stem of such a document, since outputs keep their source's suffix.
QString namesKey(const Found &file)
{
    return QStringView(file.path).left(file.folderEnd) + QLatin1Char('\n')
         + suffixOf(file.path).toString().toLower();
}

} // namespace

bool DocumentBatchPlanner::isSupportedDocument(const QString &path)
{
    return isDocumentSuffix(suffixOf(QDir::fromNativeSeparators(path)));
}

QString DocumentBatchPlanner::defaultOutputDirectory(const QString &inputPath, const QString &targetLanguage)
{
    return OutputNamePolicy::defaultOutputDirectory(inputPath, targetLanguage);
}

QString DocumentBatchPlanner::defaultOutputDirectory(const QString &inputPath, const QString &sourceLanguage,
                                                     const QString &targetLanguage, DocumentTranslationMode mode)
{
    return OutputNamePolicy::defaultOutputDirectory(inputPath, sourceLanguage, targetLanguage, nameOrder(mode));
}

DocumentBatchPlan DocumentBatchPlanner::createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                                   const QString &targetLanguage)
{
    return createPlan(inputDirectory, outputDirectory, QStringLiteral("auto"), targetLanguage,
                      DocumentTranslationMode::Replace);
}

DocumentBatchPlan DocumentBatchPlanner::createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                                   const QString &sourceLanguage, const QString &targetLanguage,
                                                   DocumentTranslationMode mode)
{
    DocumentBatchPlan plan;
    const QFileInfo input(inputDirectory);
    if (inputDirectory.isEmpty() || !input.isDir() || !input.isReadable()) {
        plan.errorMessage = QStringLiteral("The document batch input is not a readable directory.");
        return plan;
    }
    plan.inputRoot = input.canonicalFilePath();
    if (plan.inputRoot.isEmpty())
        plan.inputRoot = QDir::cleanPath(input.absoluteFilePath());
    const OutputLanguageOrder order = nameOrder(mode);
    plan.outputRoot = outputDirectory.trimmed().isEmpty()
                        ? OutputNamePolicy::defaultOutputDirectory(plan.inputRoot, sourceLanguage, targetLanguage, order)
                        : QDir::cleanPath(QFileInfo(outputDirectory).absoluteFilePath());

    const QString output = QDir::cleanPath(plan.outputRoot);
    const QString outputSlash = withSlash(output);
    const QString resolved = canonicalOutput(output);
    const QString resolvedSlash = withSlash(resolved);
    const qsizetype relativeStart = withSlash(plan.inputRoot).size();

    QList<Found> documents;
    QHash<QString, FolderDrawingNames> names;
    QDirIterator walk(plan.inputRoot, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        Found file;
        file.path = QDir::cleanPath(walk.next());
        if (inside(file.path, output, outputSlash) || inside(file.path, resolved, resolvedSlash)) {
            ++plan.skippedInsideOutput;
            continue;
        }
        if (!isDocumentSuffix(suffixOf(file.path)))
            continue;
        file.folderEnd = file.path.lastIndexOf(QLatin1Char('/'));
        file.info = walk.fileInfo();
        names[namesKey(file)].add(file.path.mid(file.folderEnd + 1));
        documents.append(std::move(file));
    }

    for (const Found &file : std::as_const(documents)) {
        // Only the name an output of another document of the folder carries:
        // a source that merely ends in a language tag (manual_de.docx) is planned.
        if (OutputNamePolicy::isTranslationOutputName(file.info, names.value(namesKey(file)))) {
            ++plan.skippedExisting;
            continue;
        }
        const QString relativePath = file.path.mid(relativeStart);
        const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
        const QString name = OutputNamePolicy::translatedFileName(QFileInfo(relativePath), sourceLanguage,
                                                                  targetLanguage, order);
        const QString outputPath =
            QDir::cleanPath(plan.outputRoot + QLatin1Char('/') + QStringView(relativePath).left(slash + 1) + name);
        if (OutputNamePolicy::isOutputUpToDate(file.info, QFileInfo(outputPath))) {
            ++plan.skippedExisting;
            continue;
        }
        plan.items.append({file.path, outputPath, relativePath});
    }

    std::sort(plan.items.begin(), plan.items.end(), [](const DocumentBatchItem &a, const DocumentBatchItem &b) {
        const int folded = QString::compare(a.relativePath, b.relativePath, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a.relativePath < b.relativePath;
    });
    plan.ok = true;
    return plan;
}
