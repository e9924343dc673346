// cadtool translate-drawing: one drawing translated end to end as one task of
// the task scheduler, with the real parser, protection rules, dictionary,
// glossary, caches and recovery records, translator and writer router.
// Progress goes to stderr as "PERCENT STAGE" lines; stdout gets one JSON
// object with the outcome, its "warnings" an array of notices (empty when
// the run delivered all it was asked). Exit 0 when the task completed, 1
// otherwise, 2 for bad arguments.

#include "CadTool.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Scheduler.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/GlossaryCsvCodec.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>

#include <memory>

namespace {

// The command list and the error for a rejected argument list both use this text, so the two
// cannot drift apart.
const char kTranslateDrawingUsage[]
    = "translate-drawing --endpoint URL --key-env NAME [--ca-file PEM] --from L --to L "
      "[--mode replace|append|prepend] [--format dxf|dwg] [--data-dir DIR] [--glossary CSV] IN OUT";

// Holds the command line as typed, before paths are made absolute or languages trimmed. An empty
// caFile or glossary means the option was not given and its step is skipped; an empty dataDir
// selects the application data folder.
struct DrawingOptions
{
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString from;
    QString to;
    QString mode = QStringLiteral("replace");
    QString format = QStringLiteral("dxf");
    QString dataDir;
    QString glossary;
    // Positional arguments in the order given: IN first, then OUT.
    QStringList paths;
};

// Maps each known option to the field that takes its value, then checks the whole set after the
// loop, so options and paths may come in any order. A repeated option keeps its last value. On
// false the error text is set and options may be half filled, so the caller must not use it.
bool translateDrawingParseOptions(const QStringList &args, DrawingOptions *options, QString *error)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        QString *target = arg == QLatin1String("--endpoint")   ? &options->endpoint
                        : arg == QLatin1String("--key-env")    ? &options->keyEnv
                        : arg == QLatin1String("--ca-file")    ? &options->caFile
                        : arg == QLatin1String("--from")       ? &options->from
                        : arg == QLatin1String("--to")         ? &options->to
                        : arg == QLatin1String("--mode")       ? &options->mode
                        : arg == QLatin1String("--format")     ? &options->format
                        : arg == QLatin1String("--data-dir")   ? &options->dataDir
                        : arg == QLatin1String("--glossary")   ? &options->glossary
                                                               : nullptr;
        // No match means either a mistyped option, which is refused, or a path. A file name that
        // begins with two dashes has to be given with its folder, as in ./--a.dxf.
        if (!target) {
            if (arg.startsWith(QLatin1String("--"))) {
                *error = QStringLiteral("unknown argument '%1'").arg(arg);
                return false;
            }
            options->paths.append(arg);
            continue;
        }
        // The next argument is taken as the value as it stands. The increment below also steps
        // over it, so the loop does not read it again as an option or a path.
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        *target = args[++i];
    }
    if (options->endpoint.isEmpty() || options->keyEnv.isEmpty()) {
        *error = QStringLiteral("--endpoint and --key-env are required");
        return false;
    }
    // Trimmed for the test because the task gets the trimmed text; a language of blanks only would
    // otherwise arrive there empty.
    if (options->from.trimmed().isEmpty() || options->to.trimmed().isEmpty()) {
        *error = QStringLiteral("--from and --to are required");
        return false;
    }
    if (options->paths.size() != 2) {
        *error = QStringLiteral("IN and OUT are required");
        return false;
    }
    // The match is exact, so "Replace" is refused. The runner maps anything but append and prepend
    // to Replace, and this check keeps a typing error from quietly becoming a replace run.
    static const QStringList modes = {QStringLiteral("replace"), QStringLiteral("append"), QStringLiteral("prepend")};
    if (!modes.contains(options->mode)) {
        *error = QStringLiteral("--mode must be replace, append or prepend");
        return false;
    }
    // The runner treats anything but dwg as DXF, so an unknown format has to be stopped here.
    if (options->format != QLatin1String("dxf") && options->format != QLatin1String("dwg")) {
        *error = QStringLiteral("--format must be dxf or dwg");
        return false;
    }
    return true;
}

// The switch has no default label, which lets a compiler warn when TaskStatus gains a value that
// has no name here. The return after it serves values outside the named ones.
QString statusName(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Queued:
        return QStringLiteral("Queued");
    case TaskStatus::Running:
        return QStringLiteral("Running");
    case TaskStatus::Paused:
        return QStringLiteral("Paused");
    case TaskStatus::Completed:
        return QStringLiteral("Completed");
    case TaskStatus::Failed:
        return QStringLiteral("Failed");
    case TaskStatus::Cancelled:
        return QStringLiteral("Cancelled");
    }
    return QStringLiteral("Failed");
}

// Lower-case hex SHA-256 of a file, empty when it cannot be read.
QString fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hashes the open file to its end. An empty file still gives a digest of 64 digits, so an
    // empty string from this function means only that reading failed.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// Rule files are found from the executable's folder, not the working directory: a binary in
// App/Contents/MacOS reads App/Contents/Resources/rules. Whether the file exists is not checked
// here.
QString resourcePath(const QString &name)
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/") + name;
}

// Reads and decodes the CSV, stores the terms and then prepares the snapshot. The order matters,
// because prepare is given the snapshot with the new terms already in it. On false the snapshot is
// untouched and the error names the file.
bool translateDrawingLoadGlossary(const QString &path, GlossarySnapshot *snapshot, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read glossary '%1': %2").arg(path, file.errorString());
        return false;
    }
    const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(file.readAll());
    if (!decoded.error.isEmpty()) {
        *error = QStringLiteral("glossary '%1': %2").arg(path, decoded.error);
        return false;
    }
    snapshot->terms = decoded.terms;
    GlossaryMatcher::prepare(snapshot);
    return true;
}

// The one JSON object of a task that never ran.
int printNotRun(const QString &message, qint64 elapsedMs)
{
    // Has the same keys as the object printed after a run, so a reader of stdout can handle both
    // with one shape.
    CadTool::printJsonLine(QJsonObject{
        {QLatin1String("status"), QStringLiteral("Failed")},
        {QLatin1String("errorMessage"), message},
        {QLatin1String("outputPath"), QString()},
        {QLatin1String("texts"), 0},
        {QLatin1String("translated"), 0},
        {QLatin1String("unresolved"), 0},
        {QLatin1String("fromCache"), 0},
        {QLatin1String("industry"), QString()},
        {QLatin1String("unresolvedReport"), QString()},
        {QLatin1String("warnings"), QJsonArray()},
        {QLatin1String("elapsedMs"), elapsedMs},
    });
    return 1;
}

// Checks arguments and settings, hashes the drawing, fills the task configuration, assembles the
// scheduler and then waits in an event loop for one of three final signals. Bad settings return 2
// with text on stderr only. An unreadable drawing or a task that is not accepted returns 1 and
// still prints the JSON object.
int runTranslateDrawing(const QStringList &args)
{
    const QString fail = QStringLiteral("cadtool translate-drawing: %1");
    DrawingOptions options;
    QString error;
    if (!translateDrawingParseOptions(args, &options, &error)) {
        CadTool::printError(
            fail.arg(error) + QStringLiteral("\nusage: cadtool ") + QLatin1String(kTranslateDrawingUsage));
        return 2;
    }
    CadTool::ModelAccess access;
    // The settings are read early, so that a bad endpoint or key variable ends the run before the
    // drawing is touched; they are applied to the translator once it exists.
    if (!access.read(options.endpoint, options.keyEnv, &error)) {
        CadTool::printError(fail.arg(error));
        return 2;
    }
    // Comes before the translator and scheduler are built, so the certificate is dealt with before
    // a request can go out.
    if (!options.caFile.isEmpty() && !CadTool::trustCaFile(options.caFile, &error)) {
        CadTool::printError(fail.arg(error));
        return 2;
    }
    const QString input = QFileInfo(options.paths.at(0)).absoluteFilePath();
    const QString output = QFileInfo(options.paths.at(1)).absoluteFilePath();
    // The budget key and operation id follow the drawing, so that a second
    // run of the same drawing finds the budget the first one used.
    const QString digest = fileSha256(input);
    // An unreadable drawing counts as a failed task, not as a bad argument, hence the JSON object
    // and exit code 1. The timer has not started yet, so the elapsed time is 0.
    if (digest.isEmpty()) {
        const QString message = QStringLiteral("cannot read '%1'").arg(input);
        CadTool::printError(fail.arg(message));
        return printNotRun(message, 0);
    }

    TaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    config.sourceLang = options.from.trimmed();
    config.targetLang = options.to.trimmed();
    config.cadWriteMode = options.mode == QLatin1String("append")    ? CadWriteMode::Append
                        : options.mode == QLatin1String("prepend") ? CadWriteMode::Prepend
                                                                   : CadWriteMode::Replace;
    config.cadOutputFormat = options.format == QLatin1String("dwg") ? CadOutputFormat::Dwg : CadOutputFormat::Dxf;
    // Both values come from the content and not from the path: a renamed copy has the same key,
    // while a drawing changed by one byte gets a new one.
    config.aiBudgetContext.budgetKey = QStringLiteral("cad-drawing:") + digest;
    config.aiBudgetContext.operationId = digest;
    config.aiBudgetContext.scene = 1;
    // Loaded straight into the configuration, which has to be complete before submitTask receives
    // it.
    if (!options.glossary.isEmpty()
        && !translateDrawingLoadGlossary(options.glossary, &config.glossary, &error)) {
        CadTool::printError(fail.arg(error));
        return 2;
    }

    // The default location depends on the organisation and application names, which main sets
    // before it runs a command. With --data-dir a run can have a cache of its own.
    const QString dataDir = options.dataDir.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        : QFileInfo(options.dataDir).absoluteFilePath();
    // mkpath also succeeds when the folder is already there, so only a real failure ends the run.
    // The cache database below needs the folder.
    if (!QDir().mkpath(dataDir)) {
        CadTool::printError(fail.arg(QStringLiteral("cannot create the data folder '%1'").arg(dataDir)));
        return 2;
    }

    // Given its access settings before the scheduler shares it, so that no task can start on a
    // translator that lacks them.
    auto translator = std::make_shared<DeepSeekTranslator>();
    access.applyTo(translator.get());

    Scheduler scheduler;
    scheduler.setParser(std::make_shared<NativeDxfParser>());
    scheduler.setWriter(std::make_shared<CadWriterRouter>());
    scheduler.setTranslator(translator);
    scheduler.setPreProcessor(std::make_shared<PreProcessor>());
    scheduler.setPostProcessor(std::make_shared<PostProcessor>());
    scheduler.setProtectionUnit(std::make_shared<RuleProtectionUnit>(resourcePath(QStringLiteral("cad-protection.json"))));
    scheduler.setCadDictionary(std::make_shared<CadLocalDictionary>(resourcePath(QStringLiteral("cad-dictionary.json"))));
    // Kept in a variable because the recovery notice is asked of it after the scheduler has taken
    // its share.
    const auto cache =
        std::make_shared<TranslationCache>(QDir(dataDir).filePath(QStringLiteral("translation-cache.sqlite")));
    scheduler.setTranslationCache(cache);
    // What the run delivered short of what was asked (a DXF kept in place
    // of a DWG), and a damaged cache file replaced at its opening: one
    // notice each.
    QJsonArray warnings;
    if (const QString notice = cache->takeRecoveryNotice(); !notice.isEmpty()) {
        CadTool::printError(notice);
        warnings.append(notice);
    }

    // Started after the set-up, so elapsedMs leaves out hashing the drawing and loading the
    // glossary.
    QElapsedTimer timer;
    timer.start();
    // The loop is also the context object of the connections below. Handlers therefore run in this
    // thread, and the locals they write need no lock. The loop is destroyed before the scheduler,
    // which cuts the connections, so a signal sent while the scheduler shuts down cannot reach
    // locals that are gone.
    QEventLoop loop;
    // Stays Failed unless a final signal says otherwise, so a loop that ended in some other way
    // would not be reported as success.
    TaskStatus status = TaskStatus::Failed;
    TaskResult result;
    QString errorMessage;
    int cachedUnits = 0;
    QObject::connect(&scheduler, &Scheduler::taskProgress, &loop,
                     [](const QString &, int percent, const QString &stage) {
                         // The number goes in first and the stage last, so a percent sign within
                         // the stage text is not taken for a place marker.
                         CadTool::printError(QStringLiteral("%1 %2").arg(percent).arg(stage));
                     });
    // The count is assigned, not added up, so the last signal wins. Without one, fromCache is
    // printed as 0.
    QObject::connect(&scheduler, &Scheduler::taskStoredAnswersServed, &loop,
                     [&cachedUnits](const QString &, int units) { cachedUnits = units; });
    // The result is copied because it is read only after the loop has ended, when the reference
    // passed by the signal may no longer be valid.
    QObject::connect(&scheduler, &Scheduler::taskCompleted, &loop,
                     [&](const QString &, const TaskResult &completed) {
                         status = TaskStatus::Completed;
                         result = completed;
                         loop.quit();
                     });
    QObject::connect(&scheduler, &Scheduler::taskFailed, &loop, [&](const QString &, const QString &message) {
        status = TaskStatus::Failed;
        errorMessage = message;
        loop.quit();
    });
    // A cancelled task leaves errorMessage empty; the status alone tells what happened.
    QObject::connect(&scheduler, &Scheduler::taskCancelled, &loop, [&](const QString &) {
        status = TaskStatus::Cancelled;
        loop.quit();
    });
    // The id is the fixed prefix and the first 16 of the digest's 64 digits, so the same drawing
    // is submitted under the same id in each run.
    const QString taskId = scheduler.submitTask(config, QStringLiteral("translate-drawing-") + digest.left(16));
    // An empty id means the task was refused. The loop must not be entered then, since it could
    // wait for ever for a final signal.
    if (taskId.isEmpty()) {
        const QString message = QStringLiteral("the task was not accepted");
        CadTool::printError(fail.arg(message));
        return printNotRun(message, timer.elapsed());
    }
    loop.exec();

    int translated = 0;
    QString reportPath;
    // Only a completed task fills the result. For other outcomes this block is skipped, so the
    // counts taken from the result are 0 and no report is written.
    if (status == TaskStatus::Completed) {
        // Notices keep a fixed order: the cache notice if there was one, the parser's warnings one
        // by one, then the two texts of the result when they are not empty.
        for (const DxfReadError &warning : std::as_const(result.parse.warnings))
            warnings.append(warning.message);
        if (!result.warningText.isEmpty())
            warnings.append(result.warningText);
        if (!result.unresolvedWarning.isEmpty())
            warnings.append(result.unresolvedWarning);
        // A completed task may carry a message too. It is passed on and changes neither the status
        // nor the exit code.
        errorMessage = result.errorMessage;
        // Several records with one handle count once in this set, whereas "unresolved" in the JSON
        // object counts records.
        QSet<QString> unresolvedHandles;
        for (const UnresolvedTranslationRecord &record : std::as_const(result.unresolvedRecords))
            unresolvedHandles.insert(record.handle);
        QHash<QString, QString> sources;
        for (const TextEntity &entity : std::as_const(result.parse.entities))
            sources.insert(entity.id, entity.text);
        // A text that came back as it was (an ATTDEF default, a bare code)
        // was kept, not translated.
        for (const TranslationResult &translation : std::as_const(result.results)) {
            // Compares with the text as parsed; the result's own source text stands in when the
            // parser has no entity with that id.
            const QString source = sources.value(translation.id, translation.sourceText);
            // Counts a text only when it succeeded, has no unresolved record and differs from its
            // source. Of five results, with one failed, another unresolved and a third unchanged,
            // 2 are counted.
            if (translation.success && !unresolvedHandles.contains(translation.id)
                && translation.translatedText != source)
                ++translated;
        }
        if (!result.unresolvedRecords.isEmpty()) {
            // The report goes beside the file the writer names, or beside OUT when it names none.
            // Only the last suffix is dropped: /out/plan.v2.dxf gives /out/plan.v2.unresolved.csv.
            const QFileInfo written(result.write.outputPath.isEmpty() ? output : result.write.outputPath);
            reportPath = written.dir().filePath(written.completeBaseName() + QStringLiteral(".unresolved.csv"));
            QString reportError;
            // A report that cannot be written does not fail the run. The reason goes to stderr,
            // and the path is cleared so that the JSON object does not name it.
            if (!UnresolvedTranslationReport::writeCsv(reportPath, result.unresolvedRecords, &reportError)) {
                CadTool::printError(fail.arg(QStringLiteral("cannot write '%1': %2").arg(reportPath, reportError)));
                reportPath.clear();
            }
        }
    }
    // Output path and industry are filled for a completed task only; other outcomes print empty
    // strings there.
    CadTool::printJsonLine(QJsonObject{
        {QLatin1String("status"), statusName(status)},
        {QLatin1String("errorMessage"), errorMessage},
        {QLatin1String("outputPath"), status == TaskStatus::Completed ? result.write.outputPath : QString()},
        {QLatin1String("texts"), int(result.results.size())},
        {QLatin1String("translated"), translated},
        {QLatin1String("unresolved"), int(result.unresolvedRecords.size())},
        {QLatin1String("fromCache"), cachedUnits},
        {QLatin1String("industry"), status == TaskStatus::Completed ? result.industryCode : QString()},
        {QLatin1String("unresolvedReport"), reportPath},
        {QLatin1String("warnings"), warnings},
        {QLatin1String("elapsedMs"), timer.elapsed()},
    });
    return status == TaskStatus::Completed ? 0 : 1;
}

// The constant exists for its side effect: the command registers itself before main looks a name
// up. The order among source files does not matter, because the command table is created on first
// use.
const bool translateDrawingRegistered
    = CadTool::registerCommand("translate-drawing", kTranslateDrawingUsage, &runTranslateDrawing);

} // namespace
