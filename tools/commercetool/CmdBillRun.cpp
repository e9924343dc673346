// commercetool preflight and bill-run: a run's billing as the application
// does it, through the billing controller on the saved session and the
// outbox in --data-dir. preflight measures and estimates; bill-run then
// writes a journal (request id, each task's id and descriptor) before any
// settlement and settles every task, and --resume settles a journal's tasks
// again after a crash: the outbox's idempotency key charges each once.

#include "BillingJson.h"
#include "CommerceTool.h"
#include "GlossaryCsvFile.h"
#include "SavedSession.h"

#include "batch/BatchFilePlanner.h"
#include "billing/control/TranslationBillingController.h"
#include "cad/dxf/ParseResult.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <optional>

using namespace TelvoCommerce;
using TelvoApp::TranslationBillingController;
using TelvoApp::TranslationBillingPreflight;

namespace {

const char kPreflightUsage[] =
    "preflight [--scene cad|document|excel|pdf] [--from L] [--to L] [--rules FILE] [--glossary CSV]"
    " [--snapshot DXF] [--ids FILE] [--allow-unaffordable] [--data-dir DIR] PATH...: measures and estimates a run;"
    " a folder gives the files a run would take";
const char kBillRunUsage[] =
    "bill-run --journal FILE [preflight options] PATH... | bill-run --resume FILE [--data-dir DIR]: settles"
    " each task of the run; exit 0 all settled, 3 any deferred, 1 otherwise";

// The estimate, settle and outbox commands open a file of this same name through
// kBillingOutboxFile. Keep the two equal, or the rows a run leaves deferred will not show in
// "outbox --rows" on the same data folder.
const QString kBillRunOutboxFile = QStringLiteral("commerce-billing-outbox.sqlite");

// Finds a scene by trying each value from 0 through Pdf against billingSceneName, so the match is
// exact, letter case included. A scene placed after Pdf in the enum would not be found, and both
// --scene and the reading of a journal would then refuse it.
std::optional<BillingScene> sceneNamed(const QString &name)
{
    for (int scene = 0; scene <= int(BillingScene::Pdf); ++scene)
        if (billingSceneName(BillingScene(scene)) == name)
            return BillingScene(scene);
    return std::nullopt;
}

// Filled by readRunRequest. For preflight both journal and resume stay empty; for bill-run exactly
// one of them is set, and with resume the inputs stay empty because the tasks come from the
// journal.
struct RunRequest
{
    BillingScene scene = BillingScene::Cad;
    TelvoApp::BillingUsageOptions options;
    // Keys are the paths just as the --ids file writes them; nothing here normalises them before
    // they go to the controller.
    QHash<QString, QString> operationIds;
    bool allowUnaffordable = false;
    QStringList inputs; // files, folders expanded, in the caller's order
    QString dataDir;
    QString journal;
    QString resume;
};

// The files a run over `folder` would take: the CAD planner's translate
// items, or for documents every file the meter prices in walk order.
QStringList folderInputs(const QString &folder, BillingScene scene, const RunRequest &request)
{
    QStringList files;
    if (scene == BillingScene::Cad) {
        // The fallbacks "auto" and "zh" serve this plan only: the request is const here, so a
        // language the caller left out stays empty in the options that the preflight gets. Only
        // the input path of each planned item is kept.
        const BatchFilePlan plan = BatchFilePlanner::createPlan(
            folder, QString(), request.options.sourceLanguage.isEmpty() ? QStringLiteral("auto")
                                                                        : request.options.sourceLanguage,
            request.options.targetLanguage.isEmpty() ? QStringLiteral("zh") : request.options.targetLanguage,
            CadWriteMode::Replace, CadOutputFormat::Dxf);
        for (const BatchFileItem &item : plan.items)
            files.append(item.inputPath);
        return files;
    }
    // Keys are lower case and the lookup lowers the file's suffix to match, so "Report.DOCX" is
    // found under "docx". A format missing from this table is left out of a folder, though it can
    // still be named directly as a PATH.
    static const QHash<QString, BillingScene> suffixes{
        {"docx", BillingScene::Document}, {"pptx", BillingScene::Document}, {"txt", BillingScene::Document},
        {"xlsx", BillingScene::Excel},    {"xlsm", BillingScene::Excel},    {"pdf", BillingScene::Pdf}};
    QStringList relative;
    const QDir root(folder);
    QDirIterator walk = BatchFilePlanner::folderWalk(folder);
    while (walk.hasNext()) {
        const QFileInfo info(walk.next());
        // An unknown suffix gives the end iterator, which must not be read. That is why the
        // condition below compares it with constEnd() before it looks at *found.
        const auto found = suffixes.constFind(info.suffix().toLower());
        // The document page takes every format; the excel and PDF pages their own.
        if (info.isFile() && found != suffixes.constEnd() && (scene == BillingScene::Document || *found == scene))
            relative.append(root.relativeFilePath(info.absoluteFilePath()));
    }
    // Sorting makes the order independent of how the file system lists its entries, so task
    // numbers come out alike for the same folder. The comparison minds letter case: "B.docx" comes
    // before "a.docx".
    relative.sort();
    for (const QString &path : std::as_const(relative))
        files.append(root.absoluteFilePath(path));
    return files;
}

// Parses the preflight options; false after printing a usage error.
bool readRunRequest(const CommerceTool::Context &context, const QStringList &args, bool billRun, RunRequest *request,
                    int *exit)
{
    QCommandLineParser parser;
    for (const char *name : {"scene", "from", "to", "rules", "glossary", "snapshot", "ids", "data-dir"})
        parser.addOption({QString::fromLatin1(name), QString(), QStringLiteral("VALUE")});
    parser.addOption({QStringLiteral("allow-unaffordable"), QString()});
    if (billRun) {
        parser.addOption({QStringLiteral("journal"), QString(), QStringLiteral("FILE")});
        parser.addOption({QStringLiteral("resume"), QString(), QStringLiteral("FILE")});
    }
    // Reads "-scene cad" as "--scene cad" rather than as a cluster of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Lets each check below end with "return fail(...)": the message is printed, the exit code
    // goes to the caller through *exit, and false comes back.
    const auto fail = [&](const QString &message) {
        *exit = CommerceTool::usageError(context, message);
        return false;
    };
    // The parser takes the first entry of the list for the program's name and skips it. Without
    // the command in front, the first real argument would be lost.
    if (!parser.parse(QStringList{context.command} + args))
        return fail(parser.errorText());
    if (billRun) {
        request->journal = parser.value(QStringLiteral("journal"));
        request->resume = parser.value(QStringLiteral("resume"));
    }
    // Comparing the two isEmpty() results refuses both wrong cases at once: neither given is true
    // == true, both given is false == false. Only one of the two makes them differ and passes.
    if (billRun && request->journal.isEmpty() == request->resume.isEmpty())
        return fail(QStringLiteral("give either --journal FILE or --resume FILE"));
    if (!request->resume.isEmpty() && !parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("--resume takes no PATH"));
    if (request->resume.isEmpty() && parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("give at least one PATH"));

    const QString sceneName = parser.value(QStringLiteral("scene"));
    const std::optional<BillingScene> scene = sceneNamed(sceneName.isEmpty() ? QStringLiteral("cad") : sceneName);
    if (!scene || *scene == BillingScene::Custom)
        return fail(QStringLiteral("--scene needs cad, document, excel or pdf"));
    request->scene = *scene;
    request->options.sourceLanguage = parser.value(QStringLiteral("from"));
    request->options.targetLanguage = parser.value(QStringLiteral("to"));
    request->options.protectionRulesPath = parser.value(QStringLiteral("rules"));
    request->options.preparedSnapshotPath = parser.value(QStringLiteral("snapshot"));
    request->allowUnaffordable = parser.isSet(QStringLiteral("allow-unaffordable"));
    // Must come after --from and --to are stored, since the loader takes both languages from the
    // options.
    if (parser.isSet(QStringLiteral("glossary"))) {
        QString error;
        if (!ToolSupport::loadGlossaryCsv(parser.value(QStringLiteral("glossary")), request->options.sourceLanguage,
                                          request->options.targetLanguage, &request->options.glossary, &error))
            return fail(error);
    }
    if (parser.isSet(QStringLiteral("ids"))) {
        QFile file(parser.value(QStringLiteral("ids")));
        // A file that cannot be opened and one that is not valid JSON both end as a null document,
        // so the isObject() test below answers for them too.
        const QJsonDocument ids = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
        if (!ids.isObject())
            return fail(QStringLiteral("--ids needs a JSON object from path to operation id"));
        const QJsonObject object = ids.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString())
                return fail(QStringLiteral("--ids: the id of '%1' is not a text").arg(it.key()));
            request->operationIds.insert(it.key(), it.value().toString());
        }
    }
    // Folders are expanded where they stand among the arguments, using the scene and languages
    // stored above, so this loop has to follow them. A link to a folder is passed on as a plain
    // path. One folder turns on skipping for the whole run, which then also covers files named
    // directly beside it.
    for (const QString &path : parser.positionalArguments()) {
        const QFileInfo info(path);
        if (info.isDir() && !info.isSymLink()) {
            request->inputs += folderInputs(path, request->scene, *request);
            // One unreadable drawing must not stop a folder.
            request->options.skipUnreadableInputs = true;
        } else {
            request->inputs.append(path);
        }
    }

    // mkpath also makes missing parents and succeeds when the folder is already there, so a first
    // run and a later one take the same path.
    request->dataDir = parser.value(QStringLiteral("data-dir"));
    if (request->dataDir.isEmpty())
        request->dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (request->dataDir.isEmpty() || !QDir().mkpath(request->dataDir))
        return fail(QStringLiteral("cannot use the data folder '%1'").arg(request->dataDir));
    return true;
}

// The written form of a descriptor, both in the journal and in preflight's output.
// descriptorFromJson reads the same keys, so a field added here must be added there or --resume
// will settle without it. The scene goes out by name, which keeps a journal readable if the enum's
// numbers move.
QJsonObject descriptorJson(const UsageDescriptor &d)
{
    return QJsonObject{{QStringLiteral("customScene"), d.customScene},
                       {QStringLiteral("metadata"), QJsonObject::fromVariantMap(d.metadata)},
                       {QStringLiteral("operationId"), d.operationId},
                       {QStringLiteral("scene"), billingSceneName(d.scene)},
                       {QStringLiteral("units"), d.units}};
}

std::optional<UsageDescriptor> descriptorFromJson(const QJsonObject &o)
{
    const std::optional<BillingScene> scene = sceneNamed(o.value(QStringLiteral("scene")).toString());
    // Only the scene and the units are required; other missing fields become empty. The type test
    // matters because toInteger() turns a missing or textual value into 0, and the task would then
    // be settled for 0 units.
    if (!scene || !o.value(QStringLiteral("units")).isDouble())
        return std::nullopt;
    UsageDescriptor d;
    d.operationId = o.value(QStringLiteral("operationId")).toString();
    d.scene = *scene;
    d.customScene = o.value(QStringLiteral("customScene")).toString();
    d.units = o.value(QStringLiteral("units")).toInteger();
    d.metadata = o.value(QStringLiteral("metadata")).toObject().toVariantMap();
    return d;
}

// The billing controller of one command over the saved session.
struct BillingRun
{
    BillingRun(const CommerceTool::Context &context, const QString &dataDir)
        : context(context)
        , session(context.backend)
        , repository(QDir(dataDir).filePath(kBillRunOutboxFile))
        , service(&session.account, context.backend, &repository, true)
        , controller(&service)
    {
        QObject::connect(&controller, &TranslationBillingController::measurementProgress, [](int done, int total) {
            ToolSupport::printError(QStringLiteral("PREFLIGHT %1/%2").arg(done).arg(total));
        });
    }

    // The preflight's answer; empty after printing why there is none.
    std::optional<TranslationBillingPreflight> preflight(const CommerceTool::Context &context,
                                                         const RunRequest &request, int *exit)
    {
        // Filled by the callback, whether that runs inside prepare() or later during the wait. An
        // empty value therefore means no answer yet, while an answer with ok false is a refusal,
        // and the two lead to different exit codes.
        std::optional<TranslationBillingController::PreflightResult> answer;
        controller.prepare(
            request.inputs, request.scene, [&answer](TranslationBillingController::PreflightResult r) { answer = r; },
            request.operationIds, request.allowUnaffordable, request.options);
        if (!CommerceTool::waitForAnswer(context, [&] { return answer.has_value(); })) {
            *exit = CommerceTool::NoAnswer;
            return std::nullopt;
        }
        if (!answer->ok) {
            *exit = CommerceTool::printFailure(context, answer->error);
            return std::nullopt;
        }
        return answer->value;
    }

    // Runs on every way out of a command once the run exists, early returns included. The body
    // executes before any member is destroyed, so the service, its repository and the session are
    // still there to finish with.
    ~BillingRun() { CommerceTool::finishOpenSettlements(context, service); }

    // The order of these members matters. They are built from top to bottom and each takes a
    // pointer to earlier ones: the service to the session's account and the repository, the
    // controller to the service. Destruction goes the other way, so nothing outlives what it
    // points to.
    const CommerceTool::Context &context;
    CommerceTool::SavedSession session;
    BillingOutboxRepository repository;
    BillingService service;
    TranslationBillingController controller;
};

// Normalised inputs in the caller's order, each once, without those the
// preflight left out as unreadable.
QStringList inputOrder(const QStringList &inputs, const TranslationBillingPreflight &preflight)
{
    QStringList order;
    for (const QString &path : inputs) {
        // Descriptors are keyed by normalised path, so the lookup has to use that form. It also
        // removes repeats: a file named directly and found again through its folder normalises to
        // one path and becomes one entry, hence one task and one charge.
        const QString normalized = TranslationBillingController::normalizedPath(path);
        if (!order.contains(normalized) && preflight.descriptors.contains(normalized))
            order.append(normalized);
    }
    return order;
}

// [{"code","message","path"}] of the inputs left out; added to a line only
// when there are any, so that a run without them prints what it always did.
void addUnreadable(QJsonObject &line, const TranslationBillingPreflight &preflight)
{
    if (preflight.unreadable.isEmpty())
        return;
    QJsonArray list;
    for (const TranslationBillingPreflight::UnreadableInput &input : preflight.unreadable)
        list.append(QJsonObject{{QStringLiteral("code"), input.code},
                                {QStringLiteral("message"), input.message},
                                {QStringLiteral("path"), input.path}});
    line.insert(QStringLiteral("unreadable"), list);
}

int runPreflight(const CommerceTool::Context &context, const QStringList &args)
{
    RunRequest request;
    int exit = CommerceTool::Done;
    if (!readRunRequest(context, args, false, &request, &exit))
        return exit;
    BillingRun run(context, request.dataDir);
    if (!run.session.restore(context, &exit))
        return exit;
    const std::optional<TranslationBillingPreflight> preflight = run.preflight(context, request, &exit);
    if (!preflight)
        return exit;

    QJsonObject estimate = CommerceTool::estimateJson(preflight->estimate);
    // take() removes the value under its old key and insert() puts it back under the new one. The
    // number is unchanged; only preflight's output names it this way, while the estimate command
    // prints estimateJson as it is.
    estimate.insert(QStringLiteral("estimatedPoints"), estimate.take(QStringLiteral("estimatedPower")));
    QJsonArray inputs;
    QJsonArray snapshots;
    for (const QString &path : inputOrder(request.inputs, *preflight)) {
        inputs.append(QJsonObject{{QStringLiteral("descriptor"), descriptorJson(preflight->descriptors.value(path))},
                                  {QStringLiteral("path"), path}});
        // Inputs without a parsed drawing have no entry here and give a null pointer, so
        // parsedSnapshots can be shorter than inputs. Match the two by path, not by position.
        const std::shared_ptr<const ParseResult> parse = preflight->parsedSnapshots.value(path);
        if (!parse)
            continue;
        // The format is read from the first entity and stands for the whole drawing. A drawing
        // with no entities reports an empty format and 0 texts, because first() may not be called
        // on an empty list.
        const QString format = parse->entities.isEmpty()
            ? QString()
            : parse->entities.first().properties.value(QStringLiteral("sourceFormat")).toString();
        snapshots.append(QJsonObject{{QStringLiteral("path"), path},
                                     {QStringLiteral("sourceFormat"), format},
                                     {QStringLiteral("texts"), qint64(parse->entities.size())}});
    }
    QJsonObject line{{QStringLiteral("estimate"), estimate},
                     {QStringLiteral("inputs"), inputs},
                     {QStringLiteral("ok"), true},
                     {QStringLiteral("parsedSnapshots"), snapshots},
                     {QStringLiteral("requestId"), preflight->requestId}};
    addUnreadable(line, *preflight);
    ToolSupport::printJsonLine(line);
    return CommerceTool::Done;
}

// What a settlement needs after the process is gone: the id it was registered under and the
// descriptor it is charged by. The path is carried along for the reader of the journal; resuming
// settles without it.
struct JournalTask
{
    QString taskId;
    QString path;
    UsageDescriptor descriptor;
};

bool writeJournal(const QString &file, const QString &requestId, const QList<JournalTask> &tasks, QString *error)
{
    QJsonArray array;
    for (const JournalTask &task : tasks)
        array.append(QJsonObject{{QStringLiteral("descriptor"), descriptorJson(task.descriptor)},
                                 {QStringLiteral("path"), task.path},
                                 {QStringLiteral("taskId"), task.taskId}});
    // QSaveFile writes to a temporary file and puts it in place only on commit(). A crash or a
    // full disk during writing leaves the earlier file or none, never half a journal that --resume
    // would have to refuse.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)
        || out.write(QJsonDocument(QJsonObject{{QStringLiteral("requestId"), requestId},
                                               {QStringLiteral("tasks"), array}})
                         .toJson())
               < 0
        || !out.commit()) {
        *error = QStringLiteral("cannot write the journal '%1': %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

// One broken task refuses the whole journal, so a resume does not settle some tasks and silently
// drop others. The request id is not read back, since each task id already contains it.
std::optional<QList<JournalTask>> readJournal(const QString &file, QString *error)
{
    QFile in(file);
    const QJsonDocument doc = in.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(in.readAll()) : QJsonDocument();
    QList<JournalTask> tasks;
    for (const QJsonValue &value : doc.object().value(QStringLiteral("tasks")).toArray()) {
        const QJsonObject task = value.toObject();
        const std::optional<UsageDescriptor> descriptor = descriptorFromJson(task.value("descriptor").toObject());
        if (!descriptor) {
            *error = QStringLiteral("the journal '%1' holds a broken task").arg(file);
            return std::nullopt;
        }
        tasks.append({task.value(QStringLiteral("taskId")).toString(), task.value(QStringLiteral("path")).toString(),
                      *descriptor});
    }
    // Testing after the loop is enough: a null document or a missing "tasks" gives an empty array
    // and the loop does nothing. An unreadable file, bad JSON and a journal without tasks all get
    // this one message.
    if (!doc.isObject() || tasks.isEmpty()) {
        *error = QStringLiteral("'%1' is not a bill-run journal").arg(file);
        return std::nullopt;
    }
    return tasks;
}

int runBillRun(const CommerceTool::Context &context, const QStringList &args)
{
    RunRequest request;
    int exit = CommerceTool::Done;
    if (!readRunRequest(context, args, true, &request, &exit))
        return exit;
    QList<JournalTask> tasks;
    if (!request.resume.isEmpty()) {
        QString error;
        // The journal is read before the session is restored, so a wrong file name ends as a usage
        // error without touching the account or the outbox.
        const std::optional<QList<JournalTask>> journal = readJournal(request.resume, &error);
        if (!journal)
            return CommerceTool::usageError(context, error);
        tasks = *journal;
    }
    BillingRun run(context, request.dataDir);
    if (!run.session.restore(context, &exit))
        return exit;

    // Keyed by task id, so a second report for a task replaces the first and the count stays one
    // per task. Both connections below are made before anything is settled, because an answer may
    // arrive during the settling call itself. They come after restore(), so an error raised while
    // signing in does not count as a refusal of this run.
    QHash<QString, BillingSettlement> answers;
    bool refused = false;
    QObject::connect(&run.controller, &TranslationBillingController::taskSettlementFinished,
                     [&](const QString &taskId, const BillingSettlement &settlement) {
                         answers.insert(taskId, settlement);
                         QString operation;
                         // The signal carries only the task id, so the operation id for the
                         // printed line is looked up in the list, which holds every task before
                         // the first one is settled.
                         for (const JournalTask &task : std::as_const(tasks))
                             if (task.taskId == taskId)
                                 operation = task.descriptor.operationId;
                         ToolSupport::printJsonLine(
                             QJsonObject{{QStringLiteral("event"), QStringLiteral("settled")},
                                         {QStringLiteral("operationId"), operation},
                                         {QStringLiteral("settlement"), CommerceTool::settlementJson(settlement)},
                                         {QStringLiteral("taskId"), taskId}});
                     });
    // A settlement the service will not answer (signed out, refused
    // descriptor) shows only as an error message: stop waiting then.
    QObject::connect(&run.service, &BillingService::billingMessageChanged, [&](const QString &message, bool error) {
        if (error) {
            refused = true;
            ToolSupport::printError(QStringLiteral("commercetool bill-run: %1").arg(message));
        }
    });

    // Stays empty on --resume, where no preflight takes place, so the closing line then has no
    // "unreadable" entry.
    TranslationBillingPreflight prepared;
    if (request.resume.isEmpty()) {
        const std::optional<TranslationBillingPreflight> preflight = run.preflight(context, request, &exit);
        if (!preflight)
            return exit;
        prepared = *preflight;
        int n = 0;
        for (const QString &path : inputOrder(request.inputs, *preflight)) {
            // Numbers start at 1: request id "r1" with two inputs gives "r1-task-1" and
            // "r1-task-2". The request id in front keeps the tasks of different runs apart.
            const QString taskId = QStringLiteral("%1-task-%2").arg(preflight->requestId).arg(++n);
            QString error;
            // Registering ties the id to its measured usage, which is why settleTask below needs
            // nothing but the id. A failure here returns before the journal is written and before
            // any task is settled.
            if (!run.controller.registerTask(taskId, path, *preflight, &error))
                return CommerceTool::printFailure(context, CommerceError{QStringLiteral("BILL_RUN_TASK"), error, false, false});
            tasks.append({taskId, path, preflight->descriptors.value(path)});
        }
        QString error;
        // A journal that cannot be written ends the run with nothing settled. Settling first would
        // leave charges whose task ids are lost in a crash.
        if (!writeJournal(request.journal, preflight->requestId, tasks, &error))
            return CommerceTool::printFailure(context, CommerceError{QStringLiteral("BILL_RUN_JOURNAL"), error, false, false});
        // Crash tests stop here, journal written and nothing settled, to be killed.
        if (qEnvironmentVariableIsSet("ZVK_BILL_RUN_STOP_AFTER_JOURNAL"))
            std::raise(SIGSTOP);
        for (const JournalTask &task : std::as_const(tasks))
            run.controller.settleTask(task.taskId);
    } else {
        // Resuming uses the descriptors from the journal as they stand: files are not measured
        // again, so a file changed since the first run does not change its charge. A task that
        // fails here is reported and the next is still tried; without an answer it counts as
        // waiting at the end.
        for (const JournalTask &task : std::as_const(tasks)) {
            QString error;
            if (!run.controller.settleRecoveredUsage(task.taskId, task.descriptor, &error))
                ToolSupport::printError(QStringLiteral("commercetool bill-run: %1: %2").arg(task.taskId, error));
        }
    }

    // The result of the wait is dropped on purpose. When time runs out or a refusal ends it early,
    // the answers that did arrive are still tallied and the missing ones show up as waiting.
    const qsizetype total = tasks.size();
    (void)CommerceTool::waitForAnswer(context, [&] { return answers.size() == total || refused; });
    int settled = 0;
    int rejected = 0;
    // Status 0 and 1 count as settled and 4 as rejected. Any other status adds to neither sum and
    // so falls into waiting below.
    for (const BillingSettlement &s : std::as_const(answers)) {
        settled += s.status == 0 || s.status == 1 ? 1 : 0;
        rejected += s.status == 4 ? 1 : 0;
    }
    // Waiting is what is left over, so it covers deferred answers and tasks with no answer alike.
    // With 5 tasks, 3 settled, 1 rejected and 1 silent, it is 5 - 3 - 1 = 1.
    const int waiting = int(total) - settled - rejected;
    QJsonObject done{{QStringLiteral("event"), QStringLiteral("done")},
                     {QStringLiteral("settled"), settled},
                     {QStringLiteral("waiting"), waiting}};
    addUnreadable(done, prepared);
    ToolSupport::printJsonLine(done);
    // A rejection outranks waiting: in a run with one of each the exit is Failed, not Deferred.
    // The closing line does not print the rejected count, so this code and the "settled" events
    // are where it shows.
    if (rejected > 0)
        return CommerceTool::Failed;
    return waiting > 0 ? CommerceTool::Deferred : CommerceTool::Done;
}

// Registration happens while the program's globals are initialised, before main(). The usage texts
// are plain constant arrays, so they are ready by then whatever the order. The && registers
// bill-run only if preflight was accepted.
const bool billRunRegistered = CommerceTool::registerCommand("preflight", kPreflightUsage, &runPreflight)
    && CommerceTool::registerCommand("bill-run", kBillRunUsage, &runBillRun);

} // namespace
