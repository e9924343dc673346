/*
 * Drives DocumentScheduler through whole tasks and checks its signals, its budget calls, its limit
 * on parallel tasks and its shutdown. A task goes from submitTask() to a pool thread, where the
 * engine calls the recording translator and cache; these write to m_calls, while SignalLog
 * collects what the scheduler emits. Tests therefore submit, wait for the number of end signals
 * and only then read the logs. The local service can hold or delay its replies, which keeps tasks
 * running for as long as a test needs. The scheduler must be destroyed before the translator it
 * points to, and cleanup() keeps to that order.
 */
#include "OfficeTaskTests.h"
#include "SchedulerHarness.h"

#include "../run/OfficeRunSupport.h"

#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <new>
#include <stdexcept>

namespace {

// The failure text for a file type without an engine; notes.txt is used to provoke it, which gives
// a task that ends without any translation.
const QString kUnsupported = QStringLiteral("Only DOCX, XLSX and PPTX documents are supported.");

} // namespace

// The scheduler on the real engine, the real translator against the loopback
// service and a real cache file; the translator and the cache record the
// calls the task body makes.
class DocumentSchedulerTest : public QObject
{
    Q_OBJECT

private:
    // Started once for the class. Holding and delay are switches that outlive a test, so cleanup()
    // puts them back.
    PseudoService m_service;
    std::unique_ptr<QTemporaryDir> m_dir;
    // m_translator wraps this object through a plain pointer, so it has to live longer than the
    // wrapper. The scheduler in turn gets a plain pointer to the wrapper, while the cache is
    // shared.
    std::unique_ptr<DeepSeekTranslator> m_inner;
    // Filled by both the translator and the cache, so their calls stand in one common order.
    CallLog m_calls;
    std::unique_ptr<RecordingTranslator> m_translator;
    std::shared_ptr<RecordingCache> m_cache;
    std::unique_ptr<DocumentScheduler> m_scheduler;
    std::unique_ptr<SignalLog> m_signals;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // `input` (a file of the temporary folder) translated from English into
    // Chinese, under budget key "key:<tag>" and operation "op:<tag>".
    DocumentTaskConfig config(const QString &input, const QString &tag) const
    {
        DocumentTaskConfig made;
        made.inputPath = path(input);
        // The tag is part of the output name, so several tasks can translate the same input
        // without writing to the same file: tag "n0" and "report.docx" give "out-n0-report.docx".
        made.outputPath = path(QStringLiteral("out-") + tag + QLatin1Char('-') + input);
        made.sourceLanguage = QStringLiteral("en");
        made.targetLanguage = QStringLiteral("zh-CN");
        made.processingConcurrency = 1;
        made.aiBudgetContext.budgetKey = QStringLiteral("key:") + tag;
        made.aiBudgetContext.operationId = QStringLiteral("op:") + tag;
        made.aiBudgetContext.scene = 2;
        made.aiBudgetContext.billableUnits = 1;
        return made;
    }

    // The log is attached before anything is submitted, so no signal of a task can be missed.
    void makeScheduler()
    {
        m_scheduler = std::make_unique<DocumentScheduler>();
        m_scheduler->setTranslator(m_translator.get());
        m_scheduler->setTranslationCache(m_cache);
        m_signals = std::make_unique<SignalLog>(m_scheduler.get());
    }

    // Finds the end signal of a task and checks that there is exactly one. If the check fails, the
    // caller still gets an event, either the last match or an empty one, so its own checks may
    // fail as well.
    SignalLog::Event onlyEnd(const QString &id) const
    {
        SignalLog::Event found;
        int count = 0;
        for (const SignalLog::Event &event : m_signals->ends()) {
            if (event.taskId == id) {
                found = event;
                ++count;
            }
        }
        // QCOMPARE leaves the enclosing function with a plain return, which does not compile in a
        // function that returns a value. Inside the lambda it ends only the lambda, and the
        // failure is still recorded.
        [&] { QCOMPARE(count, 1); }();
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_service.start(&error), qPrintable(error));
    }

    // Builds everything anew for each row, so neither the cache file nor the recorded calls carry
    // over from an earlier one.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        for (const char *name : {"report.docx", "shared.xlsx", "slides.pptx"})
            QVERIFY(QFile::copy(OfficeRun::dataDir() + QLatin1Char('/') + QLatin1String(name),
                                path(QLatin1String(name))));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("notes.txt")), "Open the valve.\n"));
        m_inner = std::make_unique<DeepSeekTranslator>();
        m_inner->setApiUrl(m_service.url().toString());
        m_inner->setApiKey(QStringLiteral("sk-scheduler-test"));
        m_calls.clear();
        m_translator = std::make_unique<RecordingTranslator>(m_inner.get(), &m_calls);
        m_cache = std::make_shared<RecordingCache>(path(QStringLiteral("cache.sqlite")), &m_calls);
        makeScheduler();
    }

    // The order matters. Held replies are released first, because destroying the scheduler waits
    // for its running tasks and would otherwise hang after a failed check. The log goes after the
    // scheduler, which still emits while it closes, and the translator and the object it wraps go
    // last, once no task can call them.
    void cleanup()
    {
        m_service.letGo();
        m_service.delayMs.store(0);
        m_scheduler.reset();
        m_signals.reset();
        m_cache.reset();
        m_translator.reset();
        m_inner.reset();
        m_dir.reset();
    }

    // Each task ends with exactly one signal; taskSubmitted comes on the
    // caller's thread, everything else from the pool.
    void oneEndSignalPerTask()
    {
        // One slot for each of the four tasks, so all of them may run at the same time.
        m_scheduler->setMaxConcurrentTasks(4);
        QHash<QString, QString> inputs; // id -> input
        for (const QString &input : {QStringLiteral("report.docx"), QStringLiteral("shared.xlsx"),
                                     QStringLiteral("slides.pptx"), QStringLiteral("notes.txt")}) {
            // The input name doubles as the tag, so the budget key of the first task is
            // "key:report.docx", as compared further down.
            const QString id = m_scheduler->submitTask(config(input, input), QStringLiteral("task-") + input);
            QCOMPARE(id, QStringLiteral("task-") + input);
            inputs.insert(id, input);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 4, 120000);
        // The destructor returns only when the tasks are done, so the log cannot grow while it is
        // read below. A second end signal that came late would be in it by now.
        m_scheduler.reset(); // nothing is left to come

        for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) {
            const SignalLog::Event end = onlyEnd(it.key());
            if (it.value() == QLatin1String("notes.txt")) {
                QCOMPARE(end.signal, QStringLiteral("taskFailed"));
                QCOMPARE(end.texts, QStringList{kUnsupported});
                continue;
            }
            QCOMPARE(end.signal, QStringLiteral("taskCompleted"));
            QVERIFY2(end.result.success, qPrintable(end.result.errorMessage));
            QCOMPARE(end.result.taskId, it.key());
            QVERIFY(QFileInfo(end.result.outputPath).size() > 0);
            // The usage is the closed budget's summary.
            QCOMPARE(end.result.aiUsage.budgetKey, QStringLiteral("key:") + it.value());
            QVERIFY(end.result.aiUsage.firstPassActualTokens > 0);
        }
        const QList<SignalLog::Event> events = m_signals->events();
        QCOMPARE(m_signals->events(QStringLiteral("taskSubmitted")).size(), 4);
        for (const SignalLog::Event &event : events) {
            QVERIFY2(inputs.contains(event.taskId), qPrintable(event.taskId));
            // Checks both directions: taskSubmitted must be on the test's thread, and any other
            // signal must not be.
            QCOMPARE(event.onTestThread, event.signal == QLatin1String("taskSubmitted"));
        }
        for (const QString &id : inputs.keys()) {
            // Counts the signals of one kind for one task; the loop uses it to see that each task
            // reported on its own.
            const auto ofTask = [&](const QString &signal) {
                return std::count_if(events.cbegin(), events.cend(), [&](const SignalLog::Event &event) {
                    return event.taskId == id && event.signal == signal;
                });
            };
            // Required of the refused text file too, while a log message is required only of the
            // tasks that reach an engine.
            QVERIFY(ofTask(QStringLiteral("taskProgress")) > 0);
            if (inputs.value(id) != QLatin1String("notes.txt"))
                QVERIFY(ofTask(QStringLiteral("logMessage")) > 0);
            QCOMPARE(ofTask(QStringLiteral("diagnosticLogMessage")), 0);
        }
    }

    // beginBudget, loadBudgetUsage, the engine, finishBudget and
    // storeBudgetUsage, whether the engine succeeds or fails.
    void budgetCallsInOrder_data()
    {
        // The rows cover success, a refusal before the translator is used and three kinds of
        // throw. Each kind has its own message, and only the runtime_error row shows the text of
        // the exception.
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("thrown"); // by the translator: "", "bad_alloc", "runtime_error", "int"
        QTest::addColumn<QString>("failure");
        QTest::newRow("docx") << QStringLiteral("report.docx") << QString() << QString();
        QTest::newRow("unsupported") << QStringLiteral("notes.txt") << QString() << kUnsupported;
        QTest::newRow("out of memory") << QStringLiteral("report.docx") << QStringLiteral("bad_alloc")
                                       << QStringLiteral("Not enough memory to translate this document.");
        QTest::newRow("exception") << QStringLiteral("shared.xlsx") << QStringLiteral("runtime_error")
                                   << QStringLiteral("The document task failed: disk on fire");
        QTest::newRow("anything thrown") << QStringLiteral("slides.pptx") << QStringLiteral("int")
                                         << QStringLiteral("The document task failed with an unknown error.");
    }

    // A body that throws ends its task too, with its budget closed.
    void budgetCallsInOrder()
    {
        QFETCH(QString, input);
        QFETCH(QString, thrown);
        QFETCH(QString, failure);
        const bool succeeds = failure.isEmpty();
        // The string is captured by value because the hook is run by the task on a pool thread.
        // With an empty string it throws nothing, so the same hook serves the rows without an
        // exception.
        m_translator->onTranslate = [thrown] {
            if (thrown == QLatin1String("bad_alloc"))
                throw std::bad_alloc();
            if (thrown == QLatin1String("runtime_error"))
                throw std::runtime_error("disk on fire");
            // An int is not derived from std::exception, so only a handler that catches everything
            // can stop it.
            if (thrown == QLatin1String("int"))
                throw 7;
        };
        QVERIFY(!m_scheduler->submitTask(config(input, QStringLiteral("a")), QStringLiteral("t")).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 1, 60000);
        const SignalLog::Event end = onlyEnd(QStringLiteral("t"));
        QCOMPARE(end.signal, succeeds ? QStringLiteral("taskCompleted") : QStringLiteral("taskFailed"));
        if (!succeeds)
            QCOMPARE(end.texts, QStringList{failure});

        // Read as soon as the end signal is there, so the budget has to be closed and stored
        // before the scheduler announces the end.
        const QStringList calls = m_calls.calls();
        // Only the first two and the last two calls are fixed; what lies between depends on the
        // document and on where the task stopped.
        QCOMPARE(calls.mid(0, 2), (QStringList{QStringLiteral("beginBudget key:a"), QStringLiteral("loadBudgetUsage op:a")}));
        QCOMPARE(calls.mid(calls.size() - 2),
                 (QStringList{QStringLiteral("finishBudget key:a"), QStringLiteral("storeBudgetUsage op:a")}));
        // Nothing stored yet: nothing restored.
        QVERIFY(!calls.contains(QStringLiteral("restoreBudgetUsage key:a")));
        // The unsupported file is refused before the translator is asked for anything, yet its
        // budget is opened and closed like the others.
        QCOMPARE(calls.contains(QStringLiteral("translate")), input != QLatin1String("notes.txt"));
        QCOMPARE(m_translator->finished().size(), 1);
        AiBudgetUsageSummary stored;
        // The qualified name calls the base class directly, so this read goes past the recording
        // override and to the real cache.
        QVERIFY(m_cache->TranslationCache::loadBudgetUsage(QStringLiteral("op:a"), &stored));
        // Holds for the failed rows too: what the translator reported on closing is what was
        // stored, even if that is zero.
        QCOMPARE(stored.firstPassActualTokens, m_translator->finished().first().firstPassActualTokens);
        if (succeeds) {
            QCOMPARE(end.result.aiUsage.firstPassActualTokens, stored.firstPassActualTokens);
            QVERIFY(stored.firstPassActualTokens > 0);
        }
    }

    // A second run of the same operation starts from the stored usage.
    void secondRunContinuesStoredBudget()
    {
        // The config is reused for the second run, so both runs have the same budget key,
        // operation and output path.
        const DocumentTaskConfig first = config(QStringLiteral("report.docx"), QStringLiteral("b"));
        QVERIFY(!m_scheduler->submitTask(first, QStringLiteral("first")).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 1, 60000);
        const AiBudgetUsageSummary firstUsage = onlyEnd(QStringLiteral("first")).result.aiUsage;
        QVERIFY(firstUsage.firstPassActualTokens > 0);

        // Drops the calls of the first run, so that the positions checked below count from the
        // start of the second.
        m_calls.clear();
        DocumentTaskConfig again = first;
        // The first run has already written the file at this output path.
        again.overwrite = true;
        QVERIFY(!m_scheduler->submitTask(again, QStringLiteral("again")).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 2, 60000);
        const SignalLog::Event end = onlyEnd(QStringLiteral("again"));
        QCOMPARE(end.signal, QStringLiteral("taskCompleted"));

        const QStringList calls = m_calls.calls();
        // The load now finds a summary, and this adds the restore call that the first run of an
        // operation does not make.
        QCOMPARE(calls.mid(0, 3), (QStringList{QStringLiteral("beginBudget key:b"), QStringLiteral("loadBudgetUsage op:b"),
                                               QStringLiteral("restoreBudgetUsage key:b")}));
        QCOMPARE(calls.mid(calls.size() - 2),
                 (QStringList{QStringLiteral("finishBudget key:b"), QStringLiteral("storeBudgetUsage op:b")}));
        QCOMPARE(m_translator->restored().size(), 1);
        QCOMPARE(m_translator->restored().first().firstPassActualTokens, firstUsage.firstPassActualTokens);
        // The total may stay equal but must not fall below the restored value, as it would if the
        // second run counted from zero.
        QVERIFY(end.result.aiUsage.firstPassActualTokens >= firstUsage.firstPassActualTokens);
    }

    void refusalsEmitNothing()
    {
        // Attached to the main scheduler for the whole test, so its count shows which of the later
        // submissions were accepted.
        QSignalSpy submitted(m_scheduler.get(), &DocumentScheduler::taskSubmitted);
        const DocumentTaskConfig task = config(QStringLiteral("notes.txt"), QStringLiteral("r"));
        {
            // Each of these schedulers lacks one of its two parts. submitTask() then returns an
            // empty id and emits nothing.
            DocumentScheduler noTranslator;
            noTranslator.setTranslationCache(m_cache);
            QSignalSpy spy(&noTranslator, &DocumentScheduler::taskSubmitted);
            QCOMPARE(noTranslator.submitTask(task, QStringLiteral("x")), QString());
            DocumentScheduler noCache;
            noCache.setTranslator(m_translator.get());
            QSignalSpy cacheSpy(&noCache, &DocumentScheduler::taskSubmitted);
            QCOMPARE(noCache.submitTask(task, QStringLiteral("x")), QString());
            QCOMPARE(spy.count() + cacheSpy.count(), 0);
        }
        // A refused submission must not open a budget either.
        QVERIFY(m_calls.calls().isEmpty());

        // An id still registered is refused; the running task goes on.
        m_service.holding.store(true);
        // Blanks around the id are removed, and the trimmed form is what the caller gets back and
        // has to use from then on.
        QCOMPARE(m_scheduler->submitTask(config(QStringLiteral("report.docx"), QStringLiteral("r")),
                                         QStringLiteral("  busy  ")),
                 QStringLiteral("busy"));
        // Waits until a request is really being held, which proves that the task is running and
        // not just queued.
        QTRY_VERIFY(m_service.server.heldCount() > 0);
        QCOMPARE(m_scheduler->submitTask(task, QStringLiteral("busy")), QString());
        // The id is trimmed before it is looked up, so blanks or a tab do not get a duplicate
        // through.
        QCOMPARE(m_scheduler->submitTask(task, QStringLiteral(" busy\t")), QString());
        QCOMPARE(submitted.count(), 1);
        m_service.letGo();
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 1, 60000);
        // The refused duplicates used another input, one that would have failed, so success here
        // shows that they did not replace the running task.
        QCOMPARE(onlyEnd(QStringLiteral("busy")).signal, QStringLiteral("taskCompleted"));

        // A blank id gets a fresh UUID without braces.
        const QString fresh = m_scheduler->submitTask(task, QStringLiteral("   "));
        QVERIFY(!fresh.isEmpty());
        QVERIFY(!fresh.contains(QLatin1Char('{')));
        QVERIFY(!QUuid::fromString(fresh).isNull());
        QCOMPARE(submitted.count(), 2);
        // The signal has to carry the generated id, since a listener has no other way to learn it.
        QCOMPARE(submitted.last().first().toString(), fresh);
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 2, 60000);
    }

    // The cancel flag wins over the engine's success; cancelling an id that
    // is not registered does nothing, and an ended task's id is free again.
    void cancelAfterEngineSucceeded()
    {
        const DocumentTaskConfig task = config(QStringLiteral("report.docx"), QStringLiteral("c"));
        // The hook runs once the engine is done and the budget has been closed, but before the end
        // signal. cancelTask() is thus called while the task is finishing, and it must neither
        // block nor come too late to count.
        m_translator->afterFinish = [this](const QString &) { m_scheduler->cancelTask(QStringLiteral("late")); };
        QCOMPARE(m_scheduler->submitTask(task, QStringLiteral("late")), QStringLiteral("late"));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 1, 60000);
        QCOMPARE(onlyEnd(QStringLiteral("late")).signal, QStringLiteral("taskCancelled"));
        // Cancelling at this stage does not remove the finished output.
        QVERIFY(QFileInfo(task.outputPath).size() > 0); // the engine had written it
        // Otherwise the second task, which uses the same id, would be cancelled as well.
        m_translator->afterFinish = nullptr;

        // Neither id is registered at this point. If the first call left a mark behind, the next
        // task named "late" would end as cancelled instead of failed.
        m_scheduler->cancelTask(QStringLiteral("late"));
        m_scheduler->cancelTask(QStringLiteral("never-submitted"));
        const QString again = m_scheduler->submitTask(config(QStringLiteral("notes.txt"), QStringLiteral("c2")),
                                                      QStringLiteral("late"));
        QCOMPARE(again, QStringLiteral("late"));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 2, 60000);
        QCOMPARE(m_signals->ends().last().signal, QStringLiteral("taskFailed"));
        // Gives a stray signal from the two ignored cancellations time to arrive before the counts
        // are checked again.
        QTest::qWait(50);
        QCOMPARE(m_signals->endCount(), 2);
        QCOMPARE(m_signals->events(QStringLiteral("taskCancelled")).size(), 1);
    }

    // A pdf suffix in any letter case goes to the PDF engine, which opens no
    // translator budget and, without a lease, refuses before reading.
    void pdfTasksGoToPdfEngine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("lower") << QStringLiteral("plan.pdf");
        QTest::newRow("upper") << QStringLiteral("PLAN.PDF");
        QTest::newRow("mixed") << QStringLiteral("plan.Pdf");
    }

    void pdfTasksGoToPdfEngine()
    {
        QFETCH(QString, name);
        // The content is still a DOCX, so only the suffix can send it to the PDF engine. The error
        // about the lease, and not about the content, shows that the refusal comes before the file
        // is read.
        QVERIFY(QFile::copy(path(QStringLiteral("report.docx")), path(name)));
        const int requests = m_service.server.requestCount();
        QCOMPARE(m_scheduler->submitTask(config(name, QStringLiteral("p")), QStringLiteral("pdf")), QStringLiteral("pdf"));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), 1, 60000);
        const SignalLog::Event end = onlyEnd(QStringLiteral("pdf"));
        QCOMPARE(end.signal, QStringLiteral("taskFailed"));
        QCOMPARE(end.texts, QStringList{QStringLiteral("PDF translation requires a valid account DeepSeek credential lease.")});
        // Not even beginBudget or finishBudget is recorded, unlike for an unsupported file, whose
        // budget is opened and closed.
        QCOMPARE(m_calls.calls(), QStringList());
        QCOMPARE(m_service.server.requestCount(), requests);
    }

    // How many tasks run at once, seen against a service that holds its replies.
    void concurrentTasks_data()
    {
        // The limit is kept between 1 and 8: 0 and -5 become 1, 9 becomes 8, and 3 stays as it is.
        // A scheduler that was never told anything runs two tasks.
        QTest::addColumn<int>("setting"); // -100: left at the default
        QTest::addColumn<int>("running");
        QTest::newRow("default") << -100 << 2;
        QTest::newRow("zero") << 0 << 1;
        QTest::newRow("negative") << -5 << 1;
        QTest::newRow("three") << 3 << 3;
        QTest::newRow("nine") << 9 << 8;
    }

    void concurrentTasks()
    {
        QFETCH(int, setting);
        QFETCH(int, running);
        if (setting != -100)
            m_scheduler->setMaxConcurrentTasks(setting);
        // Tasks that have started cannot finish while the replies are held, so the number running
        // rises to the limit and stays there.
        m_service.holding.store(true);
        // Two more than may run, so some tasks have to wait. For the setting 9 that is ten tasks,
        // of which eight run.
        const int tasks = running + 2;
        for (int i = 0; i < tasks; ++i) {
            const QString tag = QStringLiteral("n%1").arg(i);
            QVERIFY(!m_scheduler->submitTask(config(QStringLiteral("report.docx"), tag), tag).isEmpty());
        }
        // An open budget stands for a running task: it is opened at the start of the task body and
        // stays open while the reply is held.
        QTRY_COMPARE(m_translator->openBudgets(), running);
        QTest::qWait(200); // time for a task beyond the limit to start, if it could
        // The peak also catches a task that went over the limit for a moment, which the current
        // number could miss.
        QCOMPARE(m_translator->peakOpenBudgets(), running);
        m_service.letGo();
        QTRY_COMPARE_WITH_TIMEOUT(m_signals->endCount(), tasks, 120000);
        QCOMPARE(m_signals->events(QStringLiteral("taskCompleted")).size(), tasks);
        // Checked again after all tasks are done, because the waiting ones started as slots became
        // free and must not have raised the peak.
        QCOMPARE(m_translator->peakOpenBudgets(), running);
    }

    // Destroying the scheduler cancels its running tasks and returns after
    // their end signals. A task in a translation pass ends when the pass
    // does: with each reply delayed by 2 s, closing takes about one reply.
    void destructionCancelsAndWaits()
    {
        // Replies are delayed and not held, because the destructor waits for its tasks and held
        // ones would never end.
        m_service.delayMs.store(2000);
        // Two tasks match the default limit, so both run at once and neither is left in the queue.
        for (const QString &tag : {QStringLiteral("d1"), QStringLiteral("d2")})
            QVERIFY(!m_scheduler->submitTask(config(QStringLiteral("report.docx"), tag), tag).isEmpty());
        QTRY_COMPARE(m_translator->openBudgets(), 2);
        // Makes sure that a request is on its way, so that the scheduler is destroyed in the
        // middle of a translation.
        QTRY_VERIFY(m_service.server.inFlight() > 0);

        QElapsedTimer closing;
        closing.start();
        m_scheduler.reset();
        const qint64 closedMs = closing.elapsed();
        // The time is only printed, not checked, so a slow machine cannot make the test fail.
        qInfo("closing with two tasks waiting on 2 s replies took %lld ms", closedMs);

        // Read without waiting: both end signals have to be in the log by the time the destructor
        // has returned.
        const QList<SignalLog::Event> ends = m_signals->ends();
        QCOMPARE(ends.size(), 2);
        for (const SignalLog::Event &end : ends)
            QCOMPARE(end.signal, QStringLiteral("taskCancelled"));
        // Cancelled tasks close their budgets too, so none may be left open.
        QCOMPARE(m_translator->openBudgets(), 0);
    }
};

std::unique_ptr<QObject> makeDocumentSchedulerTest()
{
    return std::make_unique<DocumentSchedulerTest>();
}

#include "tst_scheduler.moc"
