#include "office/DocumentBatchPlanner.h"

#include "batch/OutputNamePolicy.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

#include <unistd.h>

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
    bool mayBeOutput = false;
};

// For the owner the mode bits answer what access() would (the owner entry of
// an ACL is those bits), and root reads every file; the stat this takes is
// the one the up-to-date test reads again. Other users ask access().
bool isReadable(const QFileInfo &file)
{
    static const uint user = ::geteuid();
    if (user == 0)
        return file.isFile(); // a stat, where exists() would ask access()
    if (file.ownerId() == user)
        return file.permission(QFileDevice::ReadOwner);
    return file.isReadable();
}

// Supported documents of one folder with one suffix: an earlier output carries
// the stem of such a document, since outputs keep their source's suffix.
QString namesKey(const Found &file)
{
    return QStringView(file.path).left(file.folderEnd) + QLatin1Char('\n')
         + suffixOf(file.path).toString().toLower();
}

} // namespace

OutputLanguageOrder DocumentBatchPlanner::outputLanguageOrder(DocumentTranslationMode mode)
{
    return nameOrder(mode);
}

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
    QSet<QString> foldersWithNames; // name keys of folders holding a document that may be an output
    // Readability is asked only of the files that count: an access() per
    // file of the walk was a fifth of the plan's time on a 10,000-file tree.
    QDirIterator walk(plan.inputRoot, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        Found file;
        file.path = QDir::cleanPath(walk.next());
        const bool insideOutput = inside(file.path, output, outputSlash) || inside(file.path, resolved, resolvedSlash);
        if (!insideOutput && !isDocumentSuffix(suffixOf(file.path)))
            continue;
        file.info = walk.fileInfo();
        if (!isReadable(file.info))
            continue;
        if (insideOutput) {
            ++plan.skippedInsideOutput;
            continue;
        }
        file.folderEnd = file.path.lastIndexOf(QLatin1Char('/'));
        // An output name is a stem, "_" and a tag: a name without "_" is none.
        file.mayBeOutput = file.info.completeBaseName().contains(QLatin1Char('_'));
        if (file.mayBeOutput)
            foldersWithNames.insert(namesKey(file));
        documents.append(std::move(file));
    }
    QHash<QString, FolderDrawingNames> names;
    for (const Found &file : std::as_const(documents)) {
        if (const QString key = namesKey(file); foldersWithNames.contains(key))
            names[key].add(file.path.mid(file.folderEnd + 1));
    }

    for (const Found &file : std::as_const(documents)) {
        // Only the name an output of another document of the folder carries:
        // a source that merely ends in a language tag (manual_de.docx) is planned.
        if (file.mayBeOutput && OutputNamePolicy::isTranslationOutputName(file.info, names.value(namesKey(file)))) {
            ++plan.skippedExisting;
            continue;
        }
        const QString relativePath = file.path.mid(relativeStart);
        const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
        const QString name = OutputNamePolicy::translatedFileName(QFileInfo(relativePath), sourceLanguage,
                                                                  targetLanguage, order);
        const QString outputPath =
            QDir::cleanPath(plan.outputRoot + QLatin1Char('/') + QStringView(relativePath).left(slash + 1) + name);
        // The source's time is read only when there is an output to compare.
        const QFileInfo existing(outputPath);
        if (existing.isFile() && OutputNamePolicy::isOutputUpToDate(file.info, existing)) {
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
