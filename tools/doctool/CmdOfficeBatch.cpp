/*
 * Translates a folder of documents and reports progress as JSON lines. Parsed options become a
 * plan, the plan's items become scheduler tasks, and SignalPrinter turns the scheduler's signals
 * into output while counting how many tasks have ended. runBatch waits in an event loop that the
 * printer stops. The printer must be connected before the first task is submitted, and be told the
 * number of queued tasks before the wait begins. The translator, cache and event loop are declared
 * outside the scheduler's block so that they outlive it.
 */
#include "DocTool.h"
#include "ModelAccess.h"
#include "OfficeResultJson.h"

#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/SecretText.h"
#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cstdio>

// doctool office batch: a folder of documents planned, then translated on the
// document scheduler. The first line is the plan; every scheduler signal is
// one line after it, printed on the main thread in the order the signals
// arrive. Exits once every task has ended: 0 when all completed, else 1. The
// key is read from the environment variable named on the command line and
// never printed.
namespace {

const char kOfficeBatchUsage[]
    = "office batch --endpoint URL --key-env NAME [--ca-file PEM] --from L --to L "
      "[--mode replace|before|after] [--jobs N] [--cache FILE] [--overwrite] [--plan-only] "
      "IN_DIR [OUT_DIR]";

// Prints the problem, if any, before the usage line and returns 2 for the caller to pass on.
int officeBatchUsage(const QString &problem = {})
{
    if (!problem.isEmpty())
        DocTool::printError(QStringLiteral("doctool office batch: ") + problem);
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kOfficeBatchUsage));
    return 2;
}

// Filled by officeBatchParse. An empty output means no OUT_DIR was given, and an empty cache makes
// runBatch use a temporary file.
struct BatchOptions
{
    QString endpoint;
    QString keyEnv;
    QString caFile;
    QString from;
    QString to;
    DocumentTranslationMode mode = DocumentTranslationMode::Replace;
    int jobs = 0; // 0: the scheduler's own default
    QString cache;
    bool overwrite = false;
    bool planOnly = false;
    QString input;
    QString output;
};

// Empty when the options hold; else the problem.
QString officeBatchParse(const QStringList &args, BatchOptions *options)
{
    // Mode and job count are kept as text during the loop and converted afterwards, so an empty
    // string still means "not given".
    QString mode;
    QString jobs;
    QStringList folders;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Picks the field that the next argument is stored in. A null pointer means the argument
        // takes no value and is a switch, an unknown option or a folder. A repeated option
        // overwrites the earlier value.
        QString *value = arg == QLatin1String("--endpoint")  ? &options->endpoint
                         : arg == QLatin1String("--key-env") ? &options->keyEnv
                         : arg == QLatin1String("--ca-file") ? &options->caFile
                         : arg == QLatin1String("--from")    ? &options->from
                         : arg == QLatin1String("--to")      ? &options->to
                         : arg == QLatin1String("--mode")    ? &mode
                         : arg == QLatin1String("--jobs")    ? &jobs
                         : arg == QLatin1String("--cache")   ? &options->cache
                                                             : nullptr;
        if (value) {
            if (++i == args.size())
                return arg + QStringLiteral(" needs a value");
            *value = args.at(i);
        } else if (arg == QLatin1String("--overwrite")) {
            options->overwrite = true;
        } else if (arg == QLatin1String("--plan-only")) {
            options->planOnly = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return QStringLiteral("unknown option ") + arg;
        } else {
            folders.append(arg);
        }
    }
    if (folders.isEmpty() || folders.size() > 2)
        return QStringLiteral("IN_DIR and at most one OUT_DIR are required");
    options->input = folders.at(0);
    // value(1) gives an empty string when there is no second folder, where at(1) would be out of
    // range.
    options->output = folders.value(1);
    // Planning alone calls no model.
    if (!options->planOnly && (options->endpoint.isEmpty() || options->keyEnv.isEmpty()))
        return QStringLiteral("--endpoint and --key-env are required");
    // Needed for --plan-only too, because the planner is given both languages. Trimming serves
    // only this test; the stored values keep their spaces.
    if (options->from.trimmed().isEmpty() || options->to.trimmed().isEmpty())
        return QStringLiteral("--from and --to are required");
    // An absent mode and "replace" both leave the default from BatchOptions in place.
    if (mode == QLatin1String("before"))
        options->mode = DocumentTranslationMode::Before;
    else if (mode == QLatin1String("after"))
        options->mode = DocumentTranslationMode::After;
    else if (!mode.isEmpty() && mode != QLatin1String("replace"))
        return QStringLiteral("unknown mode ") + mode;
    if (!jobs.isEmpty()) {
        bool ok = false;
        options->jobs = jobs.toInt(&ok);
        // "0", "9" and "four" are all refused. Refusing 0 keeps it free to mean that no count was
        // given.
        if (!ok || options->jobs < 1 || options->jobs > 8)
            return QStringLiteral("--jobs must be 1 to 8");
    }
    return {};
}

// Also used for a failed plan, where ok and errorMessage tell the reader why no task lines follow.
QJsonObject planJson(const DocumentBatchPlan &plan)
{
    QJsonArray items;
    for (const DocumentBatchItem &item : plan.items)
        items.append(QJsonObject{{QStringLiteral("inputPath"), item.inputPath},
                                 {QStringLiteral("outputPath"), item.outputPath},
                                 {QStringLiteral("relativePath"), item.relativePath}});
    return {{QStringLiteral("event"), QStringLiteral("plan")},
            {QStringLiteral("ok"), plan.ok},
            {QStringLiteral("errorMessage"), plan.errorMessage},
            {QStringLiteral("inputRoot"), plan.inputRoot},
            {QStringLiteral("outputRoot"), plan.outputRoot},
            {QStringLiteral("items"), items},
            {QStringLiteral("skippedExisting"), plan.skippedExisting},
            {QStringLiteral("skippedInsideOutput"), plan.skippedInsideOutput}};
}

// Each JSON line of this command goes through here, which keeps the way lines are written in one
// place.
void print(const QJsonObject &line)
{
    DocTool::printJsonLineNow(line);
}

// Common start of the task lines; handlers with more to say insert their fields into the returned
// object.
QJsonObject taskLine(const char *name, const QString &taskId)
{
    return {{QStringLiteral("event"), QLatin1String(name)}, {QStringLiteral("taskId"), taskId}};
}

// Prints every signal of the scheduler from the main thread and counts the
// ends; stops `loop` once `tasks` tasks have ended.
class SignalPrinter : public QObject
{
public:
    // Passing this as the context object makes Qt run the handlers in the printer's thread, queued
    // if a signal is emitted from another one, and drops the connections when the printer is
    // destroyed. It must therefore be created on the main thread.
    SignalPrinter(DocumentScheduler *scheduler, QEventLoop *loop) : m_loop(loop)
    {
        connect(scheduler, &DocumentScheduler::taskSubmitted, this,
                [](const QString &id) { print(taskLine("submitted", id)); });
        connect(scheduler, &DocumentScheduler::taskProgress, this, [](const QString &id, int percent, const QString &stage) {
            QJsonObject line = taskLine("progress", id);
            line.insert(QStringLiteral("percent"), percent);
            line.insert(QStringLiteral("stage"), stage);
            print(line);
        });
        connect(scheduler, &DocumentScheduler::logMessage, this,
                [](const QString &id, const QString &level, const QString &message) {
                    print(leveled("log", id, level, message));
                });
        connect(scheduler, &DocumentScheduler::diagnosticLogMessage, this,
                [](const QString &id, const QString &level, const QString &message) {
                    print(leveled("diagnostic", id, level, message));
                });
        // The line is printed before the end is counted, so the last task's result is out before
        // the loop is told to quit. The two handlers below keep the same order.
        connect(scheduler, &DocumentScheduler::taskCompleted, this,
                [this](const QString &id, const DocumentTaskResult &result) {
                    QJsonObject line = taskLine("completed", id);
                    line.insert(QStringLiteral("result"), DocTool::documentTaskResultJson(result));
                    print(line);
                    ended(true);
                });
        // Failed and cancelled tasks count as ended but not as completed, so the wait still
        // finishes while the exit code becomes 1.
        connect(scheduler, &DocumentScheduler::taskFailed, this, [this](const QString &id, const QString &error) {
            QJsonObject line = taskLine("failed", id);
            line.insert(QStringLiteral("errorMessage"), error);
            print(line);
            ended(false);
        });
        connect(scheduler, &DocumentScheduler::taskCancelled, this, [this](const QString &id) {
            print(taskLine("cancelled", id));
            ended(false);
        });
    }

    // Tasks that were queued; the loop ends when as many have ended.
    void expect(int tasks) { m_expected = tasks; }
    // Before expect is called the expected count is 0 and this is already true. A task that ends
    // that early calls quit on a loop that is not running, which has no effect; runBatch covers
    // this by asking done() before it waits.
    bool done() const { return m_ended >= m_expected; }
    bool allCompleted() const { return m_completed == m_expected; }

private:
    static QJsonObject leveled(const char *name, const QString &id, const QString &level, const QString &message)
    {
        QJsonObject line = taskLine(name, id);
        line.insert(QStringLiteral("level"), level);
        line.insert(QStringLiteral("message"), message);
        return line;
    }

    void ended(bool completed)
    {
        ++m_ended;
        if (completed)
            ++m_completed;
        if (done())
            m_loop->quit();
    }

    // Borrowed from runBatch, where the loop is declared outside the printer's block.
    QEventLoop *m_loop;
    int m_expected = 0;
    int m_ended = 0;
    int m_completed = 0;
};

int runBatch(const QStringList &args)
{
    BatchOptions options;
    if (const QString problem = officeBatchParse(args, &options); !problem.isEmpty())
        return officeBatchUsage(problem);

    const DocumentBatchPlan plan =
        DocumentBatchPlanner::createPlan(options.input, options.output, options.from, options.to, options.mode);
    print(planJson(plan));
    if (!plan.ok)
        return 1;
    // Leaves before the key is read, so planning alone or an empty plan needs no credentials and
    // counts as success.
    if (options.planOnly || plan.items.isEmpty())
        return 0;

    DeepSeekTranslator translator;
    ToolSupport::ModelAccess access;
    QString error;
    if (!access.read(options.endpoint, options.keyEnv, &error))
        return officeBatchUsage(error);
    // PDF tasks carry the key as their lease; it is wiped once the tasks are done.
    DeepSeekCredentialSnapshot lease = access.lease(QDateTime::currentDateTimeUtc().addSecs(3600));
    lease.model = translator.settings().model;
    access.applyTo(&translator);
    // Runs on every return below. Being declared after lease, the guard is destroyed first, while
    // the key still exists; the scheduler's block has closed by then.
    const auto wipeLease = qScopeGuard([&lease] { SecretText::wipe(lease.apiKey); });
    if (!options.caFile.isEmpty() && !ToolSupport::trustCaFile(options.caFile, &error)) {
        DocTool::printError(QStringLiteral("doctool office batch: ") + error);
        return 1;
    }
    // The folder is deleted with this object. It is declared before the cache so that this
    // function's hold on the cache is released first.
    QTemporaryDir scratch;
    QString cachePath = options.cache;
    if (cachePath.isEmpty()) {
        if (!scratch.isValid()) {
            DocTool::printError(QStringLiteral("doctool office batch: no temporary folder for the cache"));
            return 1;
        }
        cachePath = scratch.filePath(QStringLiteral("document-translation-cache.sqlite"));
    }
    auto cache = std::make_shared<TranslationCache>(cachePath);

    QEventLoop loop;
    // Declared outside the block because the result is needed after the printer and scheduler are
    // gone.
    bool allCompleted = false;
    {
        DocumentScheduler scheduler;
        scheduler.setTranslator(&translator);
        scheduler.setTranslationCache(cache);
        if (options.jobs > 0)
            scheduler.setMaxConcurrentTasks(options.jobs);
        // Connected before any submission, so that signals sent from within submitTask are printed
        // too.
        SignalPrinter printer(&scheduler, &loop);
        int queued = 0;
        for (const DocumentBatchItem &item : plan.items) {
            DocumentTaskConfig config;
            config.inputPath = item.inputPath;
            config.outputPath = item.outputPath;
            config.sourceLanguage = options.from;
            config.targetLanguage = options.to;
            config.mode = options.mode;
            config.overwrite = options.overwrite;
            // The relative path gives each document its own key, such as "doctool:sub/a.docx", and
            // the same string serves as the operation id.
            config.aiBudgetContext.budgetKey = QStringLiteral("doctool:") + item.relativePath;
            config.aiBudgetContext.operationId = config.aiBudgetContext.budgetKey;
            config.credential = lease;
            // An empty id means the task was not accepted. The batch goes on with the other
            // documents, but the shortfall in queued makes the exit code 1.
            if (scheduler.submitTask(config, QString()).isEmpty()) {
                DocTool::printError(QStringLiteral("doctool office batch: not queued: ") + item.relativePath);
                continue;
            }
            ++queued;
        }
        printer.expect(queued);
        // If all tasks have already ended, or none was queued, no further signal would stop the
        // loop, so it must not be entered.
        if (!printer.done())
            loop.exec();
        // Both tests are needed: with 5 planned, 4 queued and 4 completed, the printer alone would
        // report success. The comparison with the plan also catches the case where nothing was
        // queued and 0 equals 0.
        allCompleted = queued == plan.items.size() && printer.allCompleted();
    }
    return allCompleted ? 0 : 1;
}

// The initialiser runs at static initialisation, which is how the command becomes known without a
// call from elsewhere in this code.
const bool officeBatchRegistered = DocTool::registerCommand("office", "batch", kOfficeBatchUsage, &runBatch);

} // namespace
