/*
 * Runs a Scheduler from the main thread against real or scripted pipeline services and checks what
 * it reports about each task. A test submits configs, spins the event loop until the end signals
 * have arrived, then compares the recorded signals with the scheduler's own task list and with
 * what the parser, translator and writer saw. Tests about queueing, pausing and destruction hold a
 * chosen path inside the scripted parser, so that a task stays in a known state while the next
 * step is made. Signals sent from pool threads reach ordinary receivers only while the main event
 * loop runs, so waits come before the checks that depend on them.
 */
#include "PipelineTestSupport.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Coordinator.h"
#include "cad/pipeline/DrawingIoGate.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "translation/resources/TranslationCache.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

namespace {

// Everything a scheduler says, in the order a main-thread receiver gets it.
class SignalLog : public QObject
{
public:
    // The connections use the default type with this object as context, so a signal emitted on a
    // pool thread is queued and its lambda runs in the thread this object lives in. The lists
    // therefore need no lock, but they stay behind until the event loop runs.
    explicit SignalLog(Scheduler *scheduler)
    {
        connect(scheduler, &Scheduler::taskSubmitted, this,
                [this](const QString &id) { events.append(QStringLiteral("submitted ") + id); });
        connect(scheduler, &Scheduler::taskSourcePrepared, this,
                [this](const QString &id, const PreparedCadSource &) { events.append(QStringLiteral("source ") + id); });
        // The entry reads like "progress t1 25 Pre-processing". The percentage is the third
        // space-separated field, which the ordering test relies on when it parses the entry again.
        connect(scheduler, &Scheduler::taskProgress, this, [this](const QString &id, int percent, const QString &stage) {
            events.append(QStringLiteral("progress %1 %2 %3").arg(id).arg(percent).arg(stage));
        });
        connect(scheduler, &Scheduler::taskCompleted, this, [this](const QString &id, const TaskResult &result) {
            events.append(QStringLiteral("completed ") + id);
            lastResult = result;
            finished.append(id);
        });
        connect(scheduler, &Scheduler::taskFailed, this,
                [this](const QString &id, const QString &error, CadFailureKind kind) {
                    events.append(QStringLiteral("failed %1 %2").arg(id, error));
                    lastFailureKind = kind;
                    finished.append(id);
                });
        connect(scheduler, &Scheduler::taskCancelled, this, [this](const QString &id) {
            events.append(QStringLiteral("cancelled ") + id);
            finished.append(id);
        });
        connect(scheduler, &Scheduler::logMessage, this, [this](const QString &id, const QString &level, const QString &) {
            events.append(QStringLiteral("log %1 %2").arg(id, level));
        });
    }

    QStringList events;
    // Ids of ended tasks, whatever the outcome. Waiting on this list also returns after an
    // unexpected failure or cancellation, and the following checks then show what went wrong.
    QStringList finished;
    // Set by a completion only. After a failure or a cancellation it still holds the previous
    // result, or a default one.
    TaskResult lastResult;
    CadFailureKind lastFailureKind = CadFailureKind::Unclassified;

    // The prefix becomes part of a regular expression anchored at the start, so it must not
    // contain characters special to one. It matches text rather than whole ids: "progress b" would
    // also select the entries of a task named "b2".
    QStringList of(const QString &prefix) const { return events.filter(QRegularExpression(u'^' + prefix)); }
};

// Leaves the budget context and interactive correction at their defaults. Tests that need either
// change the returned copy before they submit it.
TaskConfig configFor(const QString &input, const QString &output)
{
    TaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    config.sourceLang = QStringLiteral("en");
    config.targetLang = QStringLiteral("zh-CN");
    return config;
}

// The unchecked cast holds only while the services still carry the parser that scripted() gave
// them. After services.parser is replaced by another type, as in the real drawing test, this must
// not be called. The pointer is borrowed, so the services must outlive its use.
ScriptedParser *scriptedParser(const PipelineServices &services)
{
    return static_cast<ScriptedParser *>(services.parser.get());
}

} // namespace

// Each test builds its own services and scheduler and the class has no fields, so the tests can
// run alone or in any order. As the class is declared in a source file with Q_OBJECT, the
// generated moc file has to be included at the end.
class SchedulerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before the other slots. Queued signals copy their arguments through the
    // meta-type system, so the types are registered before the first scheduler can emit one.
    void initTestCase()
    {
        qRegisterMetaType<TaskResult>();
        qRegisterMetaType<TaskStatus>();
        qRegisterMetaType<TextEntity>();
        qRegisterMetaType<PreparedCadSource>();
    }

    // The one test with a real parser and writer. The translator stays scripted, so the outcome
    // does not depend on a translation service.
    void realDrawingSignalsInOrder()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("example_2000.dxf"));
        // Input and output both lie in the temporary folder, so the run writes nothing beside the
        // fixture.
        QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/example_2000.dxf"), input));
        const QString output = dir->filePath(QStringLiteral("translated.dxf"));

        PipelineServices services = PipelineServices::scripted();
        services.parser = std::make_shared<NativeDxfParser>();
        services.writer = std::make_shared<CadWriterRouter>();
        Scheduler scheduler;
        services.installInto(&scheduler);
        // Has to be connected before the submission, because the first event checked below is the
        // submission itself.
        SignalLog log(&scheduler);

        const QString id = scheduler.submitTask(configFor(input, output), QStringLiteral("t1"));
        QCOMPARE(id, QStringLiteral("t1"));
        // Signals queued to one receiver arrive in the order they were posted. Once the end has
        // been logged, the earlier events are there too and can be checked by position without
        // another wait.
        QTRY_COMPARE_WITH_TIMEOUT(log.finished, QStringList{QStringLiteral("t1")}, 60000);

        QCOMPARE(log.events.constFirst(), QStringLiteral("submitted t1"));
        QCOMPARE(log.events.at(1), QStringLiteral("log t1 INFO"));
        QCOMPARE(log.events.constLast(), QStringLiteral("completed t1"));
        QCOMPARE(log.events.at(log.events.size() - 2), QStringLiteral("progress t1 100 Completed"));
        // indexOf gives -1 for an event that is not there. The check for more than 0 rules that
        // out for the source event, and the comparison after it also fails if the 25 percent event
        // is missing.
        const qsizetype sourceAt = log.events.indexOf(QStringLiteral("source t1"));
        QVERIFY(sourceAt > 0);
        QVERIFY(sourceAt < log.events.indexOf(QStringLiteral("progress t1 25 Pre-processing")));
        QVERIFY(log.events.indexOf(QStringLiteral("progress t1 10 Parsing")) < sourceAt);
        QVERIFY(log.events.contains(QStringLiteral("progress t1 90 Quality checking")));
        int last = 0;
        for (const QString &event : log.of(QStringLiteral("progress"))) {
            // Splitting "progress t1 25 Pre-processing" at spaces gives 25 as field 2. This works
            // because the id holds no space. Equal neighbours are allowed; only a step back fails.
            const int percent = event.section(u' ', 2, 2).toInt();
            QVERIFY2(percent >= last, qPrintable(log.events.join(u'\n')));
            last = percent;
        }

        const TaskResult &result = log.lastResult;
        QCOMPARE(result.status, TaskStatus::Completed);
        QCOMPARE(result.write.outputPath, output);
        QVERIFY(QFile::exists(output));
        QCOMPARE(result.results.size(), result.parse.entities.size());
        QVERIFY(!result.results.isEmpty());
        QCOMPARE(scheduler.getStatus(id), TaskStatus::Completed);
        const QList<TaskInfo> tasks = scheduler.getAllTasks();
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(tasks.at(0).progress, 100);
        QCOMPARE(tasks.at(0).stage, QStringLiteral("Completed"));
        QCOMPARE(tasks.at(0).config.inputPath, input);
        // Only one budget was opened and closed, with the empty key.
        QCOMPARE(services.translator->budgetEvents(), (QStringList{QStringLiteral("begin:"), QStringLiteral("finish:")}));
    }

    // A refused submission returns an empty id and emits nothing. The paths do not exist, which is
    // fine here because the scripted services let such tasks complete.
    void submissionRules()
    {
        const PipelineServices services = PipelineServices::scripted();
        Scheduler scheduler;
        // A spy records in the emitting thread, so its count can be read straight after
        // submitTask, without running the event loop.
        QSignalSpy submitted(&scheduler, &Scheduler::taskSubmitted);
        const TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf"));

        // The six required services first; dictionary and cache may stay unset.
        QVERIFY(scheduler.submitTask(config, QStringLiteral("early")).isEmpty());
        scheduler.setParser(services.parser);
        scheduler.setTranslator(services.translator);
        scheduler.setWriter(services.writer);
        scheduler.setPreProcessor(services.preProcessor);
        scheduler.setPostProcessor(services.postProcessor);
        // Five of the six services are set by now. The missing protection unit alone is enough for
        // a refusal.
        QVERIFY(scheduler.submitTask(config, QStringLiteral("early")).isEmpty());
        QCOMPARE(submitted.count(), 0);
        scheduler.setProtectionUnit(services.protectionUnit);

        // Surrounding whitespace is cut off before the id is stored, which makes the later
        // submission of plain "spaced" a duplicate.
        QCOMPARE(scheduler.submitTask(config, QStringLiteral("  spaced \t")), QStringLiteral("spaced"));
        // An id that is blank after trimming counts as not given, and a UUID is made for it.
        // QUuid::fromString accepts the form with braces as well, so the missing brace needs its
        // own check.
        const QString generated = scheduler.submitTask(config, QStringLiteral("   "));
        QVERIFY(!QUuid::fromString(generated).isNull());
        QVERIFY(!generated.startsWith(u'{'));
        QVERIFY(scheduler.submitTask(config, QStringLiteral("spaced")).isEmpty());
        QCOMPARE(submitted.count(), 2);

        QTRY_COMPARE_WITH_TIMEOUT(scheduler.getStatus(QStringLiteral("spaced")), TaskStatus::Completed, TestSupport::kEventWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(scheduler.getStatus(generated), TaskStatus::Completed, TestSupport::kEventWaitMs);
        // An id is accepted once, also after its task ended.
        QVERIFY(scheduler.submitTask(config, QStringLiteral("spaced")).isEmpty());
        // An unknown id is reported as Failed. The status alone cannot tell it from a task that
        // really failed; the task list can.
        QCOMPARE(scheduler.getStatus(QStringLiteral("never")), TaskStatus::Failed);
        const QList<TaskInfo> tasks = scheduler.getAllTasks();
        QCOMPARE(tasks.size(), 2);
        // The list is sorted by id, not by time of submission. The generated id was submitted
        // second but comes first, since a UUID starts with a digit or a letter from a to f and
        // "spaced" starts with s.
        QVERIFY(tasks.at(0).taskId < tasks.at(1).taskId);
    }

    // Requests below 1 give one thread and 40 is cut to 16, while 1 and 7 pass unchanged.
    void poolSizeIsClamped_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("threads");
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("-5") << -5 << 1;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("7") << 7 << 7;
        QTest::newRow("40") << 40 << 16;
    }
    void poolSizeIsClamped()
    {
        QFETCH(int, requested);
        QFETCH(int, threads);
        Scheduler scheduler;
        // Three is the value of a scheduler nobody has configured. The large drawing test depends
        // on it, as it needs a thread for each of its three tasks.
        QCOMPARE(scheduler.maxConcurrentTasks(), 3);
        scheduler.setMaxConcurrentTasks(requested);
        QCOMPARE(scheduler.maxConcurrentTasks(), threads);
    }

    // The writer is told to fail, so the task gets through the earlier stages first. The error
    // must then appear both in the signal and in the entry the scheduler keeps.
    void failedTaskKeepsItsErrorAndStage()
    {
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        writer->failWith = QStringLiteral("Disk full.");
        writer->failKind = CadFailureKind::Conversion;
        services.writer = writer;
        Scheduler scheduler;
        services.installInto(&scheduler);
        SignalLog log(&scheduler);
        scheduler.submitTask(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")),
                             QStringLiteral("f"));
        QTRY_COMPARE_WITH_TIMEOUT(log.finished.size(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(log.events.constLast(), QStringLiteral("failed f Disk full."));
        QCOMPARE(log.lastFailureKind, CadFailureKind::Conversion); // the writer's kind reaches the window
        const TaskInfo info = scheduler.getAllTasks().constFirst();
        QCOMPARE(info.status, TaskStatus::Failed);
        QCOMPARE(info.errorMessage, QStringLiteral("Disk full."));
        QCOMPARE(info.stage, QStringLiteral("Write failed"));
        // Progress stays where the failure caught it. It is neither reset to 0 nor moved on to
        // 100.
        QCOMPARE(info.progress, 95);

        // Cancelling a failed task, or an unknown one, changes nothing.
        scheduler.cancelTask(QStringLiteral("f"));
        scheduler.cancelTask(QStringLiteral("unknown"));
        QCOMPARE(scheduler.getStatus(QStringLiteral("f")), TaskStatus::Failed);
        QCOMPARE(scheduler.getAllTasks().size(), 1);
    }

    // With a single pool thread, the parse held for "a" keeps "b" in the queue for as long as the
    // test needs.
    void cancelledWhileQueuedNeverRuns()
    {
        const PipelineServices services = PipelineServices::scripted();
        ScriptedParser *parser = scriptedParser(services);
        parser->heldPaths = {QStringLiteral("/nowhere/held.dxf")};
        Scheduler scheduler;
        scheduler.setMaxConcurrentTasks(1);
        services.installInto(&scheduler);
        SignalLog log(&scheduler);

        TaskConfig held = configFor(QStringLiteral("/nowhere/held.dxf"), QStringLiteral("/nowhere/out1.dxf"));
        // Different keys show in the translator's budget events which of the two tasks opened a
        // budget.
        held.aiBudgetContext.budgetKey = QStringLiteral("key-held");
        TaskConfig queued = configFor(QStringLiteral("/nowhere/queued.dxf"), QStringLiteral("/nowhere/out2.dxf"));
        queued.aiBudgetContext.budgetKey = QStringLiteral("key-queued");
        scheduler.submitTask(held, QStringLiteral("a"));
        // Makes sure that "a" occupies the only thread before "b" is submitted. Without this wait
        // the queued state checked below would not be certain.
        QVERIFY(parser->waitEntered(1));
        scheduler.submitTask(queued, QStringLiteral("b"));
        QCOMPARE(scheduler.getStatus(QStringLiteral("b")), TaskStatus::Queued);
        scheduler.cancelTask(QStringLiteral("b"));
        QCOMPARE(scheduler.getStatus(QStringLiteral("b")), TaskStatus::Cancelled);
        // Index 1 is "b", because the list is sorted by id. The status changes at once, while the
        // stage says "Cancelling" until the task has been dealt with.
        QCOMPARE(scheduler.getAllTasks().at(1).stage, QStringLiteral("Cancelling"));
        parser->release();

        QTRY_COMPARE_WITH_TIMEOUT(log.finished.size(), 2, TestSupport::kEventWaitMs);
        // The cancelled signal for "b" comes after "a" has ended, although its status changed
        // while "a" was still parsing.
        QCOMPARE(log.finished, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(log.events.contains(QStringLiteral("cancelled b")));
        QCOMPARE(log.of(QStringLiteral("progress b")), QStringList());
        QCOMPARE(parser->enteredPaths(), QStringList{QStringLiteral("/nowhere/held.dxf")});
        QCOMPARE(services.translator->budgetEvents(),
                 (QStringList{QStringLiteral("begin:key-held"), QStringLiteral("finish:key-held")}));
    }

    // Pausing a queued task does not keep it out of the pool. It is started when the thread
    // becomes free, parses, and waits before pre-processing, with its status Paused all along.
    void pausedWhileQueuedWaitsAfterParsing()
    {
        const PipelineServices services = PipelineServices::scripted();
        ScriptedParser *parser = scriptedParser(services);
        parser->heldPaths = {QStringLiteral("/nowhere/held.dxf")};
        Scheduler scheduler;
        scheduler.setMaxConcurrentTasks(1);
        services.installInto(&scheduler);
        SignalLog log(&scheduler);

        scheduler.submitTask(configFor(QStringLiteral("/nowhere/held.dxf"), QStringLiteral("/nowhere/o1.dxf")),
                             QStringLiteral("a"));
        QVERIFY(parser->waitEntered(1));
        scheduler.submitTask(configFor(QStringLiteral("/nowhere/p.dxf"), QStringLiteral("/nowhere/o2.dxf")),
                             QStringLiteral("p"));
        scheduler.pauseTask(QStringLiteral("p"));
        QCOMPARE(scheduler.getStatus(QStringLiteral("p")), TaskStatus::Paused);
        // Only held.dxf is on the parser's hold list, so "p" passes through the parser without
        // stopping once "a" has freed the thread.
        parser->release();

        // It parses, then holds at the first pause point.
        QTRY_VERIFY_WITH_TIMEOUT(log.events.contains(QStringLiteral("progress p 10 Parsing")), TestSupport::kEventWaitMs);
        QCOMPARE(scheduler.getStatus(QStringLiteral("p")), TaskStatus::Paused);
        // Delivers whatever is already queued for the log, so that a step made past the pause
        // point would show up in the next checks.
        QCoreApplication::processEvents();
        QVERIFY(!log.events.contains(QStringLiteral("progress p 25 Pre-processing")));
        QVERIFY(!log.finished.contains(QStringLiteral("p")));
        scheduler.pauseTask(QStringLiteral("p")); // already paused: nothing

        scheduler.resumeTask(QStringLiteral("p"));
        // The scripted task may already have run to its end on a busy machine.
        const TaskStatus resumed = scheduler.getStatus(QStringLiteral("p"));
        QVERIFY2(resumed == TaskStatus::Running || resumed == TaskStatus::Completed,
                 qPrintable(QString::number(int(resumed))));
        QTRY_VERIFY_WITH_TIMEOUT(log.finished.contains(QStringLiteral("p")), TestSupport::kEventWaitMs);
        QVERIFY(log.events.contains(QStringLiteral("completed p")));
        QCOMPARE(scheduler.getStatus(QStringLiteral("p")), TaskStatus::Completed);
        scheduler.resumeTask(QStringLiteral("p")); // not paused: nothing
        QCOMPARE(scheduler.getStatus(QStringLiteral("p")), TaskStatus::Completed);
    }

    // Usage is stored in the cache under the operation id, while the translator keeps its budgets
    // by budget key. The config sets both, and both runs use the same pair.
    void budgetUsageIsStoredAndRestored()
    {
        const auto dir = TestSupport::makeTempDir();
        const PipelineServices services = PipelineServices::scripted();
        auto cache = std::make_shared<TranslationCache>(dir->filePath(QStringLiteral("cache.sqlite")));
        TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf"));
        config.aiBudgetContext.budgetKey = QStringLiteral("sha-of-a");
        config.aiBudgetContext.operationId = QStringLiteral("op-a");

        for (const QString &id : {QStringLiteral("first"), QStringLiteral("second")}) {
            // A new scheduler for each run. What the second one restores must come from the cache,
            // since nothing in the first scheduler survives the loop.
            Scheduler scheduler;
            services.installInto(&scheduler);
            scheduler.setTranslationCache(cache);
            SignalLog log(&scheduler);
            scheduler.submitTask(config, id);
            QTRY_COMPARE_WITH_TIMEOUT(log.finished.size(), 1, TestSupport::kEventWaitMs);
            QCOMPARE(log.lastResult.aiUsage.budgetKey, QStringLiteral("sha-of-a"));
        }
        QVERIFY2(cache->lastError().isEmpty(), qPrintable(cache->lastError()));
        // The second run goes on from the usage the first one stored.
        QCOMPARE(services.translator->budgetEvents(),
                 (QStringList{QStringLiteral("begin:sha-of-a"), QStringLiteral("finish:sha-of-a"),
                              QStringLiteral("begin:sha-of-a"), QStringLiteral("restore:sha-of-a:1"),
                              QStringLiteral("finish:sha-of-a")}));
        AiBudgetUsageSummary stored;
        QVERIFY(cache->loadBudgetUsage(QStringLiteral("op-a"), &stored));
        // The first run leaves 1, the second restores that 1 and adds its own, which makes 2. A
        // run that overwrote the stored usage would leave 1 again.
        QCOMPARE(stored.retryRequests, 2);
    }

    // Checks the gate from both sides: a large drawing waits for running small ones, and a small
    // one waits for a running large one.
    void largeDrawingParsesAlone()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString big = dir->filePath(QStringLiteral("big.dxf"));
        const QString small1 = dir->filePath(QStringLiteral("small1.dxf"));
        const QString small2 = dir->filePath(QStringLiteral("small2.dxf"));
        // The limit itself already counts as large, and one byte less does not, so big.dxf and
        // small1.dxf sit on either side of it. Sparse files have these sizes without filling the
        // disk.
        QVERIFY(makeSparseFile(big, DrawingIoGate::ExclusiveFromBytes));
        QVERIFY(makeSparseFile(small1, DrawingIoGate::ExclusiveFromBytes - 1));
        QVERIFY(makeSparseFile(small2, 1000));

        const PipelineServices services = PipelineServices::scripted();
        ScriptedParser *parser = scriptedParser(services);
        parser->heldPaths = {big, small1, small2};
        // The default of three threads leaves one free for the large drawing. When it does not
        // enter the parser, the gate is holding it back and not a full pool.
        Scheduler scheduler;
        services.installInto(&scheduler);
        SignalLog log(&scheduler);

        // Drawings below 256 MiB parse side by side.
        scheduler.submitTask(configFor(small1, dir->filePath(QStringLiteral("o1.dxf"))), QStringLiteral("s1"));
        scheduler.submitTask(configFor(small2, dir->filePath(QStringLiteral("o2.dxf"))), QStringLiteral("s2"));
        QVERIFY(parser->waitEntered(2));
        QCOMPARE(parser->inside(), 2);
        // The 256 MiB drawing waits for them, and later ones wait for it.
        scheduler.submitTask(configFor(big, dir->filePath(QStringLiteral("o3.dxf"))), QStringLiteral("big"));
        // That something does not happen can only be watched for a limited time, so this waits
        // briefly for a third entry and expects none.
        QVERIFY(!parser->waitEntered(3, 200));
        parser->release();
        QTRY_COMPARE_WITH_TIMEOUT(log.finished.size(), 3, TestSupport::kEventWaitMs);
        QCOMPARE(parser->enteredPaths().constLast(), big);
        // The two small drawings account for the 2. A third parse inside at the same time would
        // have raised it.
        QCOMPARE(parser->maxInside(), 2);

        // While the large one parses, a small one cannot start.
        const PipelineServices second = PipelineServices::scripted();
        ScriptedParser *secondParser = scriptedParser(second);
        secondParser->heldPaths = {big};
        Scheduler other;
        second.installInto(&other);
        SignalLog otherLog(&other);
        other.submitTask(configFor(big, dir->filePath(QStringLiteral("o4.dxf"))), QStringLiteral("big"));
        QVERIFY(secondParser->waitEntered(1));
        // The pool has free threads here as well, so only the large parse can be what keeps this
        // one waiting.
        other.submitTask(configFor(small2, dir->filePath(QStringLiteral("o5.dxf"))), QStringLiteral("small"));
        QVERIFY(!secondParser->waitEntered(2, 200));
        secondParser->release();
        QTRY_COMPARE_WITH_TIMEOUT(otherLog.finished.size(), 2, TestSupport::kEventWaitMs);
        QCOMPARE(secondParser->maxInside(), 1);
        QCOMPARE(secondParser->enteredPaths(), (QStringList{big, small2}));
    }

    // Follows an answer from the signal handler through the coordinator into the results handed to
    // the writer.
    void correctionsAnsweredThroughTheSignal()
    {
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        services.writer = writer;
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult result;
            result.id = request.id;
            result.sourceText = request.text;
            result.translatedText = QStringLiteral("泵房");
            result.confidence = 0.3; // goes to review
            result.success = true;
            return result;
        };
        Scheduler scheduler;
        services.installInto(&scheduler);
        SignalLog log(&scheduler);
        // A QPointer turns null when its object is destroyed, which is how the check near the end
        // can tell that the coordinator outlived its task.
        QPointer<QObject> coordinator;
        QStringList announced;
        // As the main window does: answer by name, directly, from its handler.
        connect(&scheduler, &Scheduler::taskCorrectionNeeded, this,
                [&](const QString &id, const TextEntity &entity, const QString &, QObject *callbackContext) {
                    // Inside a lambda, QCOMPARE and QVERIFY return from the lambda only. A failure
                    // is recorded, but the test goes on, and an unanswered correction then shows
                    // up as a timeout in the wait below.
                    QCOMPARE(id, QStringLiteral("review"));
                    coordinator = callbackContext;
                    announced.append(entity.id);
                    // The method is looked up by name and argument types, so the choice has to be
                    // passed as a plain int. The direct connection runs it in this thread, without
                    // needing an event loop in the coordinator's thread.
                    QVERIFY(QMetaObject::invokeMethod(callbackContext, "provideCorrection", Qt::DirectConnection,
                                                      Q_ARG(QString, entity.id),
                                                      Q_ARG(QString, QStringLiteral("改") + entity.id),
                                                      Q_ARG(int, Coordinator::UseEdited)));
                });
        TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf"));
        config.interactiveCorrection = true;
        scheduler.submitTask(config, QStringLiteral("review"));
        QTRY_COMPARE_WITH_TIMEOUT(log.finished.size(), 1, TestSupport::kEventWaitMs);
        QCOMPARE(log.events.constLast(), QStringLiteral("completed review"));
        QVERIFY(!announced.isEmpty());
        const QList<TranslationResult> written = writer->calls().constFirst().results;
        for (const QString &id : std::as_const(announced)) {
            const auto found = std::find_if(written.cbegin(), written.cend(),
                                            [&](const TranslationResult &one) { return one.id == id; });
            QVERIFY(found != written.cend());
            QCOMPARE(found->translatedText, QStringLiteral("改") + id);
            // The translator gave 0.3 for this text. An edited answer replaces both the
            // translation and its confidence.
            QCOMPARE(found->confidence, 1.0);
        }
        // A late answer still finds the finished task's coordinator.
        QVERIFY(coordinator);
        QVERIFY(QMetaObject::invokeMethod(coordinator, "provideCorrection", Qt::DirectConnection,
                                          Q_ARG(QString, announced.constFirst()), Q_ARG(QString, QString()),
                                          Q_ARG(int, Coordinator::KeepSource)));
    }

    // Brings four tasks into three states, waiting for a correction, held in the parser and
    // queued, and then destroys the scheduler under them.
    void destroyingCancelsEveryTask()
    {
        PipelineServices services = PipelineServices::scripted();
        ScriptedParser *parser = scriptedParser(services);
        parser->heldPaths = {QStringLiteral("/nowhere/held.dxf")};
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult result;
            result.id = request.id;
            result.sourceText = request.text;
            result.translatedText = QStringLiteral("译") + request.text;
            result.confidence = 0.3; // goes to review
            result.success = true;
            return result;
        };
        auto scheduler = std::make_unique<Scheduler>();
        scheduler->setMaxConcurrentTasks(2);
        services.installInto(scheduler.get());
        // The ends come from pool threads, several at once while the scheduler
        // is destroyed: record them directly, under a lock.
        std::mutex endsMutex;
        QStringList cancelled;
        int otherEnds = 0;
        // A queued delivery would need the main event loop, which does not run between the
        // destruction and the comparison. The direct connection records each end in the thread
        // that emits it.
        connect(scheduler.get(), &Scheduler::taskCancelled, this, [&](const QString &id) {
            std::lock_guard lock(endsMutex);
            cancelled.append(id);
        }, Qt::DirectConnection);
        connect(scheduler.get(), &Scheduler::taskCompleted, this, [&](const QString &, const TaskResult &) {
            std::lock_guard lock(endsMutex);
            ++otherEnds;
        }, Qt::DirectConnection);
        connect(scheduler.get(), &Scheduler::taskFailed, this, [&](const QString &, const QString &) {
            std::lock_guard lock(endsMutex);
            ++otherEnds;
        }, Qt::DirectConnection);
        // Needs no lock: this connection has the default type, so the handler runs in the main
        // thread while the wait below spins the event loop.
        QStringList corrections;
        connect(scheduler.get(), &Scheduler::taskCorrectionNeeded, this,
                [&](const QString &id, const TextEntity &, const QString &, QObject *callbackContext) {
                    QVERIFY(qobject_cast<Coordinator *>(callbackContext));
                    corrections.append(id);
                });

        TaskConfig waiting = configFor(QStringLiteral("/nowhere/review.dxf"), QStringLiteral("/nowhere/o1.dxf"));
        waiting.interactiveCorrection = true;
        scheduler->submitTask(waiting, QStringLiteral("waiting"));
        // Once the correction has arrived, "waiting" holds the first of the two threads, and
        // "running" can only take the second.
        QTRY_COMPARE_WITH_TIMEOUT(corrections.size(), 1, TestSupport::kEventWaitMs);
        scheduler->submitTask(configFor(QStringLiteral("/nowhere/held.dxf"), QStringLiteral("/nowhere/o2.dxf")),
                              QStringLiteral("running"));
        // The parse of review.dxf was the first entry, so the second one is held.dxf. Both threads
        // are now taken, and the next two tasks must queue.
        QVERIFY(parser->waitEntered(2));
        scheduler->submitTask(configFor(QStringLiteral("/nowhere/q1.dxf"), QStringLiteral("/nowhere/o3.dxf")),
                              QStringLiteral("queued1"));
        scheduler->submitTask(configFor(QStringLiteral("/nowhere/q2.dxf"), QStringLiteral("/nowhere/o4.dxf")),
                              QStringLiteral("queued2"));
        QCOMPARE(scheduler->getStatus(QStringLiteral("queued2")), TaskStatus::Queued);

        // The test neither releases the parser nor answers the correction, so the destructor
        // itself has to wake both tasks by cancelling them.
        scheduler.reset(); // must not hang
        std::lock_guard lock(endsMutex);
        // Tasks on different threads end in no fixed order, so the ids are sorted before they are
        // compared.
        cancelled.sort();
        QCOMPARE(cancelled, (QStringList{QStringLiteral("queued1"), QStringLiteral("queued2"),
                                         QStringLiteral("running"), QStringLiteral("waiting")}));
        QCOMPARE(otherEnds, 0);
        QVERIFY(static_cast<RecordingWriter *>(services.writer.get())->calls().isEmpty());
    }

    // Checks that an ended task lets go of its prepared parse, both the snapshot folder on disk
    // and the memory, while its entry stays in the scheduler.
    void finishedTasksReleaseTheirPreparedParses()
    {
        const auto dir = TestSupport::makeTempDir();
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        writer->keepResults = false;
        services.writer = writer;
        Scheduler scheduler;
        services.installInto(&scheduler);
        // Plain counters are used instead of SignalLog, whose lastResult would keep a TaskResult
        // alive during the measurement.
        int finished = 0;
        int completed = 0;
        const auto count = [&](bool ok) {
            ++finished;
            completed += ok ? 1 : 0;
        };
        // The handlers take fewer arguments than some of the signals carry; Qt drops the trailing
        // ones. They run in the main thread, so the counters need no lock.
        connect(&scheduler, &Scheduler::taskCompleted, this, [&](const QString &, const TaskResult &) { count(true); });
        connect(&scheduler, &Scheduler::taskFailed, this, [&](const QString &, const QString &) { count(false); });
        connect(&scheduler, &Scheduler::taskCancelled, this, [&](const QString &) { count(false); });

        QStringList snapshotFolders;
        // The range excludes its end: submit(0, 25) makes tasks 0 to 24, and the next round starts
        // at 25.
        const auto submit = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                const QString input = dir->filePath(QStringLiteral("drawing-%1.dwg").arg(i));
                std::shared_ptr<ParseResult> prepared = makePreparedParse(input, 500, 256 * 1024);
                QVERIFY(prepared);
                // The path has to be noted now, because the pointer is moved into the scheduler a
                // few lines below and is empty afterwards.
                snapshotFolders.append(prepared->snapshotDirectory->path());
                const QString id = QStringLiteral("task-%1").arg(i, 3, 10, QLatin1Char('0'));
                // Moving hands over the test's own reference. A copy kept here would hold the
                // snapshot folder and the texts alive after the task ended.
                QCOMPARE(scheduler.submitPreparedTask(configFor(input, input + QStringLiteral(".out.dxf")), id,
                                                      std::move(prepared)),
                         id);
            }
        };
        const auto liveFolders = [&] {
            int live = 0;
            for (const QString &folder : std::as_const(snapshotFolders))
                live += QDir(folder).exists() ? 1 : 0;
            return live;
        };

        // In rounds, as a folder run's billing preflight hands them over, so
        // that the queue itself holds only one round of prepared parses.
        submit(0, 25);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 25, 120000);
        QCoreApplication::processEvents();
        // Retried instead of compared once, since a folder may vanish slightly after the end
        // signal has been counted.
        QTRY_COMPARE(liveFolders(), 0);
        // Measured after a full round, so that one-time costs such as starting the pool threads
        // are in the baseline and not in the growth.
        const qint64 warm = residentKiB();

        for (int round = 1; round < 8; ++round) {
            submit(round * 25, round * 25 + 25);
            // The counter runs on across rounds: round 1 waits for 50 and round 7 for 200.
            QTRY_COMPARE_WITH_TIMEOUT(finished, round * 25 + 25, 120000);
        }
        QCOMPARE(completed, 200);
        QCoreApplication::processEvents();
        // Every snapshot folder is gone, and memory did not grow with the
        // tasks (each prepared parse holds about 0.4 MiB of texts and index).
        QTRY_COMPARE(liveFolders(), 0);
        // The seven later rounds add 175 tasks. At about 0.4 MiB each, keeping them would cost
        // some 70 MiB, well above the 24 MiB allowed below, which still leaves room for ordinary
        // allocator noise.
        const qint64 grown = residentKiB() - warm;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own allocators and shadow memory swamp the figure.
        qInfo("resident memory grew by %lld KiB (not checked under a sanitizer)", grown);
#else
        QVERIFY2(grown < 24 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(grown)));
#endif

        // The entries stay: status queries and the once-only id still work.
        QCOMPARE(scheduler.getAllTasks().size(), 200);
        QCOMPARE(scheduler.getStatus(QStringLiteral("task-007")), TaskStatus::Completed);
        QVERIFY(scheduler.submitTask(configFor(dir->filePath(QStringLiteral("x.dxf")), dir->filePath(QStringLiteral("y.dxf"))),
                                     QStringLiteral("task-007"))
                    .isEmpty());
    }
};

// Hands the test out as a plain QObject, so the class itself needs no header. The caller owns the
// object.
std::unique_ptr<QObject> makeSchedulerTest()
{
    return std::make_unique<SchedulerTest>();
}

#include "tst_Scheduler.moc"
