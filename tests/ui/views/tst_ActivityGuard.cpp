#include "ViewsTests.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Scheduler.h"
#include "office/DocumentScheduler.h"
#include "support/ChatCompletionsServer.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"
#include "ui/views/TaskActivityGuard.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <mutex>

using TelvoApp::TaskActivityGuard;

namespace {

// Stands where the document scheduler will: the same four task signals and
// cancelTask, driven by the test.
class DocumentSchedulerStandIn : public QObject
{
    Q_OBJECT

public:
    QStringList cancelled;
    // Records the request and emits nothing, so a cancelled task stays counted until the test
    // sends taskCancelled itself.
    void cancelTask(const QString &taskId) { cancelled << taskId; }

Q_SIGNALS:
    void taskSubmitted(const QString &taskId);
    void taskCompleted(const QString &taskId, const QVariantMap &result);
    void taskFailed(const QString &taskId, const QString &error);
    void taskCancelled(const QString &taskId);
};

// Takes the first argument of each recorded signal, the new total. Comparing the whole list also
// pins the number of signals: a needless emission would add an entry.
QList<int> counts(const QSignalSpy &spy)
{
    QList<int> values;
    for (const QList<QVariant> &arguments : spy)
        values << arguments.at(0).toInt();
    return values;
}

// Holds every model request until released (or 30 s have passed), so that
// tasks stay running while the test looks at them.
class HeldReplies
{
public:
    // The arrival is counted before the wait, and waiting gives up the mutex. So arrived() can see
    // a request that is still held, and release() can get in to end the wait.
    ChatCompletionsServer::Reply answer(const ChatCompletionsServer::Request &request)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        // The predicate is tested before waiting, so once m_released is set later requests pass
        // straight through; the last task of realDocumentScheduler relies on that. The result is
        // ignored: after a timeout the echo is sent all the same.
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
        return ChatCompletionsServer::echo(request);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stays set from here on. A second call changes nothing, which matters because the tests
        // release by hand and the scope guard releases again on exit.
        m_released = true;
        m_changed.notify_all();
    }
    int arrived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_arrived = 0;
};

} // namespace

class ActivityGuardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void countsAndIds()
    {
        TaskActivityGuard guard;
        DocumentSchedulerStandIn documents;
        guard.setDocumentScheduler(&documents);
        QSignalSpy spy(&guard, &TaskActivityGuard::activeTaskCountChanged);
        guard.trackTask(TaskActivityGuard::Cad, QStringLiteral("a"));
        guard.trackTask(TaskActivityGuard::Cad, QStringLiteral("B"));
        Q_EMIT documents.taskSubmitted(QStringLiteral("c"));
        // An empty id and an id already tracked are ignored without a signal, so these five steps
        // give just the totals 1, 2, 3.
        guard.trackTask(TaskActivityGuard::Cad, QString());
        guard.trackTask(TaskActivityGuard::Cad, QStringLiteral("a"));
        QCOMPARE(counts(spy), QList<int>({1, 2, 3}));
        // The ids are sorted by character code, which puts the capital B before a.
        QCOMPARE(guard.activeTaskIds(), QStringList({"B", "a", "c"}));
        QVERIFY(guard.hasActiveTasks());

        Q_EMIT documents.taskCompleted(QStringLiteral("c"), {});
        // A repeated end and the end of an id that was not tracked change nothing. The total goes
        // from 3 to 2 for c and to 1 for a, and B stays on the CAD side.
        Q_EMIT documents.taskCompleted(QStringLiteral("c"), {});
        Q_EMIT documents.taskFailed(QStringLiteral("never-seen"), QStringLiteral("x"));
        guard.finishTask(TaskActivityGuard::Cad, QStringLiteral("a"));
        QCOMPARE(counts(spy), QList<int>({1, 2, 3, 2, 1}));
        // The same id on both sides counts twice; any kind but Cad is the document side.
        guard.trackTask(static_cast<TaskActivityGuard::TaskKind>(5), QStringLiteral("B"));
        QCOMPARE(guard.activeTaskCount(), 2);
        QCOMPARE(guard.tasks(TaskActivityGuard::Document), QSet<QString>({"B"}));
    }

    void rebinding()
    {
        TaskActivityGuard guard;
        DocumentSchedulerStandIn first;
        DocumentSchedulerStandIn second;
        guard.setDocumentScheduler(&first);
        guard.setDocumentScheduler(&first); // no second set of connections
        QSignalSpy spy(&guard, &TaskActivityGuard::activeTaskCountChanged);
        Q_EMIT first.taskSubmitted(QStringLiteral("x"));
        Q_EMIT first.taskSubmitted(QStringLiteral("y"));
        guard.trackTask(TaskActivityGuard::Cad, QStringLiteral("z"));
        QCOMPARE(counts(spy), QList<int>({1, 2, 3}));
        guard.cancelAll();
        // The requests are for x and y. The CAD id z is tracked as well, but no CAD scheduler is
        // bound that could be asked.
        QCOMPARE(first.cancelled.size(), 2);
        QCOMPARE(guard.activeTaskCount(), 3); // until the schedulers report

        // Rebinding drops the ids of the old scheduler in one step: 3 - 2 = 1 with a single
        // signal. The CAD id z is not affected.
        guard.setDocumentScheduler(&second);
        QCOMPARE(counts(spy), QList<int>({1, 2, 3, 1}));
        // The first scheduler is disconnected by now, so neither its new task nor the end of x,
        // already dropped, may move the total.
        Q_EMIT first.taskSubmitted(QStringLiteral("late"));
        Q_EMIT first.taskCancelled(QStringLiteral("x"));
        QCOMPARE(guard.activeTaskCount(), 1);
        guard.setDocumentScheduler(nullptr);
        QCOMPARE(spy.size(), 4); // nothing tracked there: no change, no signal
        guard.cancelAll();       // no document scheduler: nothing to ask
        QCOMPARE(second.cancelled, QStringList());
    }

    // A CAD task on a fixture drawing, its model replies held by the loopback
    // service: counted while it runs, cancelled by cancelAll from the pool.
    void realCadScheduler()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        ChatCompletionsServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        HeldReplies held;
        server.setHandler([&held](const ChatCompletionsServer::Request &request) { return held.answer(request); });
        const auto releaseOnExit = qScopeGuard([&held] { held.release(); });

        auto translator = std::make_shared<DeepSeekTranslator>();
        translator->setApiUrl(server.url().toString());
        translator->setApiKey(QStringLiteral("sk-loopback-test"));
        auto dir = TestSupport::makeTempDir();

        Scheduler scheduler;
        scheduler.setParser(std::make_shared<NativeDxfParser>());
        scheduler.setWriter(std::make_shared<CadWriterRouter>());
        scheduler.setTranslator(translator);
        scheduler.setPreProcessor(std::make_shared<PreProcessor>());
        scheduler.setPostProcessor(std::make_shared<PostProcessor>());
        scheduler.setProtectionUnit(std::make_shared<RuleProtectionUnit>(
            TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json")));
        scheduler.setMaxConcurrentTasks(2);

        TaskActivityGuard guard;
        guard.setCadScheduler(&scheduler);
        guard.setCadScheduler(&scheduler);
        DocumentSchedulerStandIn documents;
        guard.setDocumentScheduler(&documents);
        QSignalSpy spy(&guard, &TaskActivityGuard::activeTaskCountChanged);

        std::mutex threadsMutex;
        QList<QThread *> cancelThreads;
        // The direct connection runs the lambda on the thread that emits. A default connection
        // would queue it to the scheduler's own thread and record the test thread instead. Two
        // workers may report at once, hence the mutex.
        connect(&scheduler, &Scheduler::taskCancelled, &scheduler, [&](const QString &) {
            std::lock_guard<std::mutex> lock(threadsMutex);
            cancelThreads << QThread::currentThread();
        }, Qt::DirectConnection);

        QStringList failures;
        // This one uses the default connection with the guard as context, so it runs on the test
        // thread and the list needs no lock.
        connect(&scheduler, &Scheduler::taskFailed, &guard,
                [&failures](const QString &id, const QString &message) { failures << id + QStringLiteral(": ") + message; });
        const QString drawing = fixtures + QStringLiteral("/cad/2000_TS1.dxf");
        for (const QString &id : {QStringLiteral("task-a"), QStringLiteral("task-b")}) {
            TaskConfig config;
            config.inputPath = drawing;
            config.outputPath = dir->filePath(id + QStringLiteral(".dxf"));
            config.sourceLang = QStringLiteral("en");
            config.targetLang = QStringLiteral("zh-CN");
            // The id passed in comes back unchanged, which lets the test name its tasks
            // beforehand.
            QCOMPARE(scheduler.submitTask(config, id), id);
        }
        Q_EMIT documents.taskSubmitted(QStringLiteral("doc-c"));
        // Signals from other threads arrive through the event loop, so the totals are polled. They
        // do not tell the tasks apart, so the order in which the three submissions arrive does not
        // matter.
        QTRY_COMPARE_WITH_TIMEOUT(counts(spy), QList<int>({1, 2, 3}), TestSupport::kEventWaitMs);
        // Both sides are sorted together: the document id comes first because d sorts before t,
        // not because of its side.
        QCOMPARE(guard.activeTaskIds(), QStringList({"doc-c", "task-a", "task-b"}));
        // A task waits for its model reply (the service answers one request at a time).
        QTRY_VERIFY_WITH_TIMEOUT(held.arrived() >= 1, TestSupport::kEventWaitMs);

        guard.cancelAll();
        QCOMPARE(documents.cancelled, QStringList({"doc-c"}));
        QCOMPARE(guard.activeTaskCount(), 3);
        // The held requests now get valid replies. The tasks must end as cancelled even so, which
        // the two status checks below confirm.
        held.release();
        Q_EMIT documents.taskCancelled(QStringLiteral("doc-c"));
        QTRY_COMPARE_WITH_TIMEOUT(guard.activeTaskCount(), 0, TestSupport::kEventWaitMs);
        QCOMPARE(spy.last().at(0).toInt(), 0);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char(10))));
        QCOMPARE(scheduler.getStatus(QStringLiteral("task-a")), TaskStatus::Cancelled);
        QCOMPARE(scheduler.getStatus(QStringLiteral("task-b")), TaskStatus::Cancelled);
        // The list is shared with the direct slot, so it is read under the same mutex. Two entries
        // mean one report for each task. The thread pointers are compared but not dereferenced, as
        // a pool thread may have ended by then.
        std::lock_guard<std::mutex> lock(threadsMutex);
        QCOMPARE(cancelThreads.size(), 2);
        for (QThread *thread : std::as_const(cancelThreads))
            QVERIFY(thread != QThread::currentThread());
    }

    // DOCX tasks on the document scheduler, the real translator's requests
    // held by the loopback service: counted from submission (a queued task
    // too), cancelled by cancelAll from the pool, unbinding stops the count.
    void realDocumentScheduler()
    {
        ChatCompletionsServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        HeldReplies held;
        server.setHandler([&held](const ChatCompletionsServer::Request &request) { return held.answer(request); });

        // The scheduler gets a plain pointer to this local object. It is declared before the
        // scheduler, so it is destroyed after it.
        DeepSeekTranslator translator;
        translator.setApiUrl(server.url().toString());
        translator.setApiKey(QStringLiteral("sk-loopback-test"));
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("report.docx"));
        QVERIFY(QFile::copy(TestSupport::sourceDir() + QStringLiteral("/tests/office/data/report.docx"), input));
        // Three tasks share one input file, so the output path and the budget ids carry the task
        // id to keep them apart.
        const auto config = [&dir, &input](const QString &id) {
            DocumentTaskConfig made;
            made.inputPath = input;
            made.outputPath = dir->filePath(QStringLiteral("out-") + id + QStringLiteral(".docx"));
            made.sourceLanguage = QStringLiteral("en");
            made.targetLanguage = QStringLiteral("zh-CN");
            made.processingConcurrency = 1;
            made.aiBudgetContext.budgetKey = QStringLiteral("key:") + id;
            made.aiBudgetContext.operationId = QStringLiteral("op:") + id;
            return made;
        };

        DocumentScheduler scheduler;
        scheduler.setTranslator(&translator);
        scheduler.setTranslationCache(std::make_shared<TranslationCache>(dir->filePath(QStringLiteral("cache.sqlite"))));
        scheduler.setMaxConcurrentTasks(2);
        // Released before the scheduler's destructor waits for its pool.
        const auto releaseOnExit = qScopeGuard([&held] { held.release(); });

        TaskActivityGuard guard;
        guard.setDocumentScheduler(&scheduler);
        guard.setDocumentScheduler(&scheduler);
        QSignalSpy spy(&guard, &TaskActivityGuard::activeTaskCountChanged);

        std::mutex endsMutex;
        QStringList ends;
        QList<QThread *> cancelThreads;
        // Called from direct slots on worker threads. It takes the lock itself, so a caller must
        // not already hold endsMutex: a std::mutex cannot be locked twice by one thread.
        const auto record = [&](const QString &what) {
            std::lock_guard<std::mutex> lock(endsMutex);
            ends << what;
        };
        connect(&scheduler, &DocumentScheduler::taskCancelled, &scheduler, [&](const QString &id) {
            record(QStringLiteral("cancelled ") + id);
            // Taken after record() has returned and let go of the same mutex; swapping the two
            // statements would lock it twice.
            std::lock_guard<std::mutex> lock(endsMutex);
            cancelThreads << QThread::currentThread();
        }, Qt::DirectConnection);
        connect(&scheduler, &DocumentScheduler::taskCompleted, &scheduler,
                [&](const QString &id) { record(QStringLiteral("completed ") + id); }, Qt::DirectConnection);
        connect(&scheduler, &DocumentScheduler::taskFailed, &scheduler,
                [&](const QString &id, const QString &message) { record(QStringLiteral("failed ") + id + QStringLiteral(": ") + message); },
                Qt::DirectConnection);

        // Two run, the third waits in the queue.
        for (const QString &id : {QStringLiteral("doc-b"), QStringLiteral("doc-A"), QStringLiteral("doc-c")})
            QCOMPARE(scheduler.submitTask(config(id), id), id);
        QTRY_COMPARE_WITH_TIMEOUT(counts(spy), QList<int>({1, 2, 3}), TestSupport::kEventWaitMs);
        // Submitted as b, A, c and returned sorted, with the capital A first. The waiting third
        // task is in the list like the two running ones.
        QCOMPARE(guard.activeTaskIds(), QStringList({"doc-A", "doc-b", "doc-c"}));
        QCOMPARE(guard.tasks(TaskActivityGuard::Cad), QSet<QString>());
        QTRY_VERIFY_WITH_TIMEOUT(held.arrived() >= 1, TestSupport::kEventWaitMs);

        guard.cancelAll();
        QCOMPARE(guard.activeTaskCount(), 3); // until the scheduler reports
        held.release();
        // Cancelling needs the workers to come back from their requests first, so this wait gets a
        // full minute.
        QTRY_COMPARE_WITH_TIMEOUT(guard.activeTaskCount(), 0, 60000);
        QCOMPARE(spy.last().at(0).toInt(), 0);
        {
            std::lock_guard<std::mutex> lock(endsMutex);
            // The workers finish in no fixed order, so the entries are sorted before comparing. A
            // task that completed or failed instead would show up here under that word. The block
            // ends the lock before the polling below takes it again on this thread.
            ends.sort();
            QCOMPARE(ends, QStringList({"cancelled doc-A", "cancelled doc-b", "cancelled doc-c"}));
            for (QThread *thread : std::as_const(cancelThreads))
                QVERIFY(thread != QThread::currentThread());
        }

        // Unbound, the scheduler's next task is no longer counted.
        guard.setDocumentScheduler(nullptr);
        // The baseline for the late task: unbinding found no tracked document tasks, so any later
        // signal would have to come from a connection left behind.
        const int changes = int(spy.size());
        QCOMPARE(scheduler.submitTask(config(QStringLiteral("late")), QStringLiteral("late")), QStringLiteral("late"));
        // Three cancellations plus one end of the late task make 4. It counts whether that task
        // completes or fails, as this part is about the guard and not the translation.
        QTRY_COMPARE_WITH_TIMEOUT([&] {
            std::lock_guard<std::mutex> lock(endsMutex);
            return int(ends.size());
        }(), 4, 60000);
        // Delivers signals still queued for this thread. Without it a leftover connection could go
        // unnoticed, because its slot would not have run before the checks.
        QCoreApplication::processEvents();
        QCOMPARE(guard.activeTaskCount(), 0);
        QCOMPARE(int(spy.size()), changes);
    }
};

std::unique_ptr<QObject> makeActivityGuardTest()
{
    return std::make_unique<ActivityGuardTest>();
}

#include "tst_ActivityGuard.moc"
