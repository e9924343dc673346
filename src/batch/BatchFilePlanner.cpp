/*
 * Plans a CAD batch: walks the input folder once, decides for each listed file whether it is
 * translated, skipped or ignored, and gives each remaining drawing an output path in a mirrored
 * tree. The work runs in passes over one sorted list, and their order matters. The names of a
 * whole folder must be known before earlier outputs can be recognised in it, and the first choice
 * names of all candidates must be counted before a final name is given out. The disk is only read.
 * Both createPlan overloads end in explainPlan and drop its decisions.
 */
#include "batch/BatchFilePlanner.h"

#include "batch/InputPathClassifier.h"
#include "batch/OutputNamePolicy.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Makes paths comparable as text. Links are not resolved, so two results may still differ and mean
// one folder; sameFolder and OutputFolderTest ask the file system for that.
QString cleanAbsolute(const QString &path)
{
    return QDir::fromNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// Key for comparing output paths without regard to case. "Out/A.dxf" and "out/a.dxf" get one key
// on every volume, so planned names stay distinct where the file system ignores case.
QString foldedKey(const QString &path)
{
    return QDir::cleanPath(path).toCaseFolded();
}

QString outputExtension(CadOutputFormat format)
{
    return format == CadOutputFormat::Dwg ? QStringLiteral("dwg") : QStringLiteral("dxf");
}

// Folders are the same when the file system says so: on a case-sensitive
// volume "Out" and "out" are two folders, on a case-insensitive one they are
// one, and a link to a folder is that folder.
struct FolderIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity &) const = default;
};

std::optional<FolderIdentity> identityOf(const QString &path)
{
    struct stat status;
    // stat() follows links, so a link to a folder yields the identity of the folder itself. A path
    // that does not exist or is not a folder has no identity.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return FolderIdentity{status.st_dev, status.st_ino};
}

bool sameFolder(const QString &a, const QString &b)
{
    // Equal text settles the case of folders that do not exist yet and so have no identity.
    if (a == b)
        return true;
    const std::optional<FolderIdentity> left = identityOf(a);
    // Two empty optionals compare equal, so without the test of left two different missing folders
    // would count as the same one.
    return left && left == identityOf(b);
}

// Tells which folders below the input root are the output folder or lie in it.
class OutputFolderTest
{
public:
    // The identity of the output folder is read once, here. If the folder does not exist at this
    // point, only the text test in contains() applies.
    OutputFolderTest(const QString &inputRoot, const QString &outputRoot)
        : m_inputRoot(inputRoot), m_outputRoot(outputRoot), m_output(identityOf(outputRoot))
    {
    }

    bool contains(const QString &filePath)
    {
        // The added slash keeps a sibling such as "/in/out2" from counting as inside "/in/out".
        if (filePath.startsWith(m_outputRoot + QLatin1Char('/')))
            return true;
        return m_output && folderInside(QFileInfo(filePath).absolutePath());
    }

private:
    // Climbs from the folder towards the input root until one level is the output folder, and
    // stores the answer for each level passed. For "/in/a/b" it may ask "/in/a" and then "/in";
    // later files in these folders are answered from the hash without another stat().
    bool folderInside(const QString &folder)
    {
        const auto known = m_inside.constFind(folder);
        if (known != m_inside.constEnd())
            return known.value();
        bool inside = false;
        // Relies on contains() having checked that m_output is set: otherwise an unreadable folder
        // without an identity would equal the empty m_output.
        if (identityOf(folder) == m_output)
            inside = true;
        else if (folder != m_inputRoot && folder.startsWith(m_inputRoot + QLatin1Char('/')))
            inside = folderInside(QFileInfo(folder).absolutePath());
        m_inside.insert(folder, inside);
        return inside;
    }

    QString m_inputRoot;
    QString m_outputRoot;
    std::optional<FolderIdentity> m_output;
    QHash<QString, bool> m_inside;
};

// A drawing that passed all skip tests. relativeFolder is empty for a drawing directly in the
// input root, and firstChoice is the output path it gets if no other candidate wants the same one.
struct Candidate
{
    QString inputPath;
    QString relativePath;
    QString relativeFolder;
    QString firstChoice;
};

// Builds the file name from the stem without its last suffix: "plan.v2.DWG" gives "plan.v2", and
// on a collision "plan.v2_dwg". The language tags follow the stem, so the collision mark stands
// before them.
QString outputName(const QFileInfo &drawing, bool collision, const QString &source, const QString &target,
                   CadWriteMode mode, CadOutputFormat format)
{
    QString stem = drawing.completeBaseName();
    if (collision)
        stem += QLatin1Char('_') + drawing.suffix().toLower();
    return OutputNamePolicy::taggedStem(stem, source, target, OutputNamePolicy::orderFromMode(int(mode)))
        + QLatin1Char('.') + outputExtension(format);
}

QString joinOutput(const QString &outputRoot, const QString &relativeFolder, const QString &name)
{
    const QString folder = relativeFolder.isEmpty() ? outputRoot : outputRoot + QLatin1Char('/') + relativeFolder;
    return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

// Orders without regard to case first and breaks ties by exact comparison, so "A.dxf" and "a.dxf"
// keep a fixed order. Collision numbers are given out in this order and must not depend on the
// order in which the walk finds files.
bool lessRelative(const QString &a, const QString &b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : a < b;
}

} // namespace

QDirIterator BatchFilePlanner::folderWalk(const QString &folder)
{
    return QDirIterator(folder, QDir::Files | QDir::NoSymLinks | QDir::Readable, QDirIterator::Subdirectories);
}

bool BatchFilePlanner::isSupportedCadFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && info.isReadable() && InputPathClassifier::hasCadSuffix(path);
}

QString BatchFilePlanner::defaultOutputDirectory(const QString &inputDirectory, const QString &targetLanguage)
{
    return OutputNamePolicy::defaultOutputDirectory(inputDirectory, targetLanguage);
}

QString BatchFilePlanner::defaultOutputDirectory(const QString &inputDirectory, const QString &sourceLanguage,
                                                 const QString &targetLanguage, CadWriteMode mode)
{
    return OutputNamePolicy::defaultOutputDirectory(inputDirectory, sourceLanguage, targetLanguage,
                                                    OutputNamePolicy::orderFromMode(int(mode)));
}

BatchFilePlan BatchFilePlanner::createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                           const QString &targetLanguage)
{
    return createPlan(inputDirectory, outputDirectory, QStringLiteral("auto"), targetLanguage, CadWriteMode::Replace,
                      CadOutputFormat::Dxf);
}

BatchFilePlan BatchFilePlanner::createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                           const QString &sourceLanguage, const QString &targetLanguage,
                                           CadWriteMode mode, CadOutputFormat format)
{
    return explainPlan(inputDirectory, outputDirectory, sourceLanguage, targetLanguage, mode, format).plan;
}

BatchFilePlanExplained BatchFilePlanner::explainPlan(const QString &inputDirectory, const QString &outputDirectory,
                                                     const QString &sourceLanguage, const QString &targetLanguage,
                                                     CadWriteMode mode, CadOutputFormat format)
{
    BatchFilePlanExplained explained;
    BatchFilePlan &plan = explained.plan;
    const QFileInfo input(inputDirectory);
    // The early returns leave ok false and the items and decisions empty; only the error text
    // tells why.
    if (inputDirectory.trimmed().isEmpty() || !input.isDir() || !input.isReadable()) {
        plan.error = QStringLiteral("The batch input folder does not exist or is not readable.");
        return explained;
    }
    plan.inputRoot = cleanAbsolute(inputDirectory);
    plan.outputRoot = cleanAbsolute(
        outputDirectory.trimmed().isEmpty()
            ? defaultOutputDirectory(plan.inputRoot, sourceLanguage, targetLanguage, mode)
            : outputDirectory);
    // Compared by identity, so a link to the input folder is refused too. An output folder below
    // the input folder is allowed; the drawings in it are skipped further down.
    if (sameFolder(plan.inputRoot, plan.outputRoot)) {
        plan.error = QStringLiteral("The translation output folder must be different from the input folder.");
        return explained;
    }

    // Every listed file, and the drawings of each folder for the earlier-output test.
    const QDir root(plan.inputRoot);
    QList<std::pair<QString, QString>> listed; // relative path, absolute path
    QHash<QString, FolderDrawingNames> drawingsByFolder;
    QDirIterator walk = folderWalk(plan.inputRoot);
    while (walk.hasNext()) {
        // This text is the key of the file in skips and planned, and its folder part is the key in
        // drawingsByFolder, so the later passes must use it unchanged.
        const QString path = cleanAbsolute(walk.next());
        listed.append({root.relativeFilePath(path), path});
        if (isSupportedCadFile(path))
            drawingsByFolder[QFileInfo(path).absolutePath()].add(QFileInfo(path).fileName());
    }
    std::sort(listed.begin(), listed.end(),
              [](const auto &a, const auto &b) { return lessRelative(a.first, b.first); });

    OutputFolderTest inOutput(plan.inputRoot, plan.outputRoot);
    QList<Candidate> candidates;
    QHash<QString, BatchFileDecision> skips;
    for (const auto &[relativePath, path] : std::as_const(listed)) {
        // A new decision starts as Ignore. Files that are not supported drawings are stored like
        // that, without a reason and without being counted.
        BatchFileDecision decision;
        decision.inputPath = path;
        decision.relativeInputPath = relativePath;
        if (!isSupportedCadFile(path)) {
            skips.insert(path, decision);
            continue;
        }
        const QFileInfo drawing(path);
        // Tested before the name, so an earlier output that lies in the output folder adds to one
        // counter only.
        if (inOutput.contains(path)) {
            ++plan.skippedInOutputCount;
            decision.action = BatchFileDecision::Action::Skip;
            decision.reason = QStringLiteral("skippedInOutputCount: inside the output folder");
            skips.insert(path, decision);
            continue;
        }
        // Judged against all drawing names of the same folder, which is why the walk had to finish
        // first.
        if (OutputNamePolicy::isTranslationOutputName(drawing, drawingsByFolder.value(drawing.absolutePath()))) {
            ++plan.skippedCompletedCount;
            decision.action = BatchFileDecision::Action::Skip;
            decision.reason =
                QStringLiteral("skippedCompletedCount: named as a translation output of a drawing in its folder");
            skips.insert(path, decision);
            continue;
        }
        Candidate candidate;
        candidate.inputPath = path;
        candidate.relativePath = decision.relativeInputPath;
        const qsizetype slash = candidate.relativePath.lastIndexOf(QLatin1Char('/'));
        candidate.relativeFolder = slash < 0 ? QString() : candidate.relativePath.left(slash);
        candidate.firstChoice = joinOutput(plan.outputRoot, candidate.relativeFolder,
                                           outputName(drawing, false, sourceLanguage, targetLanguage, mode, format));
        candidates.append(candidate);
    }

    // Counts how many candidates want each output. "plan.dwg" and "plan.dxf" in one folder share
    // the stem "plan" and thus one first choice, so its count is 2 and both get their suffix in
    // the name, not just the later one.
    QHash<QString, int> firstChoiceUse;
    for (const Candidate &candidate : std::as_const(candidates))
        ++firstChoiceUse[foldedKey(candidate.firstChoice)];

    QSet<QString> taken;
    QHash<QString, BatchFileDecision> planned;
    for (const Candidate &candidate : std::as_const(candidates)) {
        const QFileInfo drawing(candidate.inputPath);
        const bool collision = firstChoiceUse.value(foldedKey(candidate.firstChoice)) > 1;
        const QString flaggedName = outputName(drawing, collision, sourceLanguage, targetLanguage, mode, format);
        QString outputPath = joinOutput(plan.outputRoot, candidate.relativeFolder, flaggedName);
        // The suffix does not part "A.dwg" from "a.dwg", whose names still fold to one key; the
        // second then ends in "_2". Each try starts again from flaggedName, so numbers do not pile
        // up as "_2_3". Only names of this plan count as taken, not files on disk.
        for (int number = 2; taken.contains(foldedKey(outputPath)); ++number) {
            outputPath = joinOutput(plan.outputRoot, candidate.relativeFolder,
                                    QStringLiteral("%1_%2.%3")
                                        .arg(QFileInfo(flaggedName).completeBaseName(), QString::number(number),
                                             outputExtension(format)));
        }
        taken.insert(foldedKey(outputPath));

        BatchFileDecision decision;
        decision.inputPath = candidate.inputPath;
        decision.relativeInputPath = candidate.relativePath;
        decision.outputPath = outputPath;
        // Tested after the name is reserved. A drawing with a current output thus keeps its name,
        // and the names of the others do not shift when part of the batch is already done.
        if (OutputNamePolicy::isOutputUpToDate(drawing, QFileInfo(outputPath))) {
            ++plan.skippedCompletedCount;
            decision.action = BatchFileDecision::Action::Skip;
            decision.reason = QStringLiteral("skippedCompletedCount: its output is up to date");
        } else {
            decision.action = BatchFileDecision::Action::Translate;
            plan.items.append({candidate.inputPath, outputPath, candidate.relativePath});
        }
        planned.insert(candidate.inputPath, decision);
    }

    // Each listed path was put into either planned or skips, so every file gets its decision here,
    // in sorted order.
    for (const auto &[relativePath, path] : std::as_const(listed))
        explained.decisions.append(planned.contains(path) ? planned.value(path) : skips.value(path));
    // A folder without drawings to translate is a valid plan with an empty item list, not an
    // error.
    plan.ok = true;
    return explained;
}
