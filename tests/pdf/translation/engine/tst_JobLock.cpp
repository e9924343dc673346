// One PDF job at a time: a second task waits, reports it, and can be
// cancelled while it waits.

#include "EngineTests.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <thread>

using EngineTests::Recorder;
using EngineTests::StandIn;
using TelvoPdf::detail::executePdfTask;
using namespace plexa::translation;

namespace {

// Checks that executePdfTask() runs one PDF job at a time, by driving two jobs from separate
// threads. A HoldingJob takes the engine on its own thread and parks inside its pipeline run, so a
// second job started meanwhile has to queue. The tests then look at what the second job's Recorder
// caught and whether its StandIn was called. start() must have returned true before the second job
// is launched, and finish() must be called to let the first job end and to join its thread.
const QString kWaiting = QStringLiteral("INFO Waiting for another PDF translation to release the PDF engine.");
// secondJobWaits() looks both messages up with QStringList::indexOf(), which matches whole
// entries, so the wording and the INFO prefix must equal the engine's log lines exactly.
const QString kAvailable = QStringLiteral("INFO PDF engine is available; translation is starting.");

// A first job that takes the engine and holds it until finish().
struct HoldingJob
{
    // The two semaphores form a handshake: the job's thread releases started when its pipeline run
    // is entered, and finish() releases the other one to let that run go on. Both begin at zero,
    // so each side blocks until the other has acted.
    QSemaphore started;
    QSemaphore release;
    StandIn standIn;
    Recorder recorder;
    // Written by the job's thread and read after the join in finish(), so it needs no lock.
    DocumentTaskResult result;
    std::thread thread;

    // True once the job holds the engine.
    bool start(const DocumentTaskConfig &config)
    {
        standIn.result.ok = true;
        standIn.result.translated_units = 1;
        standIn.outputBytes = "%PDF-1.7\n";
        TelvoPdf::detail::PdfPipelineRun inner = standIn.run();
        TelvoPdf::detail::PdfPipelineRun holding = [this, inner](std::shared_ptr<ITranslationClient> client,
                                                                 const std::string &in, const std::string &out,
                                                                 const PdfTranslateOptions &options) {
            started.release();
            release.acquire();
            return inner(std::move(client), in, out, options);
        };
        // config and holding are copied into the thread because start() returns while it still
        // runs. The members are reached through this, so the object must outlive the thread.
        thread = std::thread([this, config, holding] {
            result = executePdfTask(config, recorder.progress(), recorder.log(), {}, recorder.diagnostics(), holding);
        });
        // The wait ends after 60 seconds, so a job that never reaches its run gives false here and
        // not a test that hangs.
        return started.tryAcquire(1, 60000);
    }

    // Releases the blocked run before joining; the other way round, join() would wait for ever.
    // Call it once for each start(), as a joined thread cannot be joined again.
    DocumentTaskResult finish()
    {
        release.release();
        thread.join();
        return result;
    }
};

bool waitFor(const std::function<bool()> &condition)
{
    // Up to 1000 rounds of 10 ms, so about 10 seconds, ending as soon as the condition holds. The
    // extra call after the loop still counts a condition that came true during the last sleep.
    for (int n = 0; n < 1000 && !condition(); ++n)
        QThread::msleep(10);
    return condition();
}

} // namespace

class JobLockTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_input;

    QString path(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void init()
    {
        // Each test gets a new folder, so one.pdf or two.pdf from an earlier test cannot mislead a
        // check on output files.
        m_dir = TestSupport::makeTempDir();
        m_input = path(QStringLiteral("in.pdf"));
        QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("english-sheet.pdf")), m_input));
    }

    void secondJobWaits()
    {
        HoldingJob first;
        QVERIFY(first.start(EngineTests::task(m_input, path(QStringLiteral("one.pdf")))));

        StandIn second;
        second.result.ok = true;
        second.result.translated_units = 1;
        second.outputBytes = "%PDF-1.7\n";
        Recorder recorder;
        DocumentTaskResult secondResult;
        std::thread two([&] {
            secondResult = executePdfTask(EngineTests::task(m_input, path(QStringLiteral("two.pdf"))),
                                          recorder.progress(), recorder.log(), {}, recorder.diagnostics(),
                                          second.run());
        });
        QVERIFY(waitFor([&] { return recorder.hasLog(kWaiting); }));
        QThread::msleep(150); // the queue time is at least this
        // The second job is queued at this point: its progress shows the waiting stage, but its
        // pipeline has not been called.
        QCOMPARE(second.calls, 0);
        QVERIFY(!recorder.hasLog(kAvailable));
        QCOMPARE(recorder.stages().last(), QStringLiteral("Waiting for PDF engine"));
        QVERIFY(recorder.percents().last() >= 1);
        const DocumentTaskResult firstResult = first.finish();
        // Joined before secondResult is read, since the other thread writes it.
        two.join();

        QVERIFY(firstResult.success);
        QVERIFY2(secondResult.success, qPrintable(secondResult.errorMessage));
        QCOMPARE(second.calls, 1);
        const QStringList logs = recorder.logs();
        QVERIFY(logs.indexOf(kWaiting) < logs.indexOf(kAvailable));
        QVERIFY(!first.recorder.hasLog(kWaiting));
        // The blanks in the pattern make queue= a field of its own. The figure is in seconds, so
        // the sleep of 150 ms above means at least 0.15.
        const QRegularExpressionMatch queue =
            QRegularExpression(QStringLiteral(" queue=([0-9.]+) ")).match(recorder.diagnosticLines().first());
        QVERIFY(queue.hasMatch());
        QVERIFY2(queue.captured(1).toDouble() >= 0.15, qPrintable(queue.captured(0)));
        const QRegularExpressionMatch firstQueue =
            QRegularExpression(QStringLiteral(" queue=([0-9.]+) ")).match(first.recorder.diagnosticLines().first());
        QCOMPARE(firstQueue.captured(1), QStringLiteral("0.000"));
    }

    void cancelledWhileWaiting()
    {
        HoldingJob first;
        QVERIFY(first.start(EngineTests::task(m_input, path(QStringLiteral("one.pdf")))));

        // Atomic because this thread sets it while the waiting job's thread reads it.
        std::atomic<bool> cancel{false};
        StandIn second;
        Recorder recorder;
        DocumentTaskResult secondResult;
        std::thread two([&] {
            secondResult = executePdfTask(EngineTests::task(m_input, path(QStringLiteral("two.pdf"))),
                                          recorder.progress(), recorder.log(), [&cancel] { return cancel.load(); },
                                          recorder.diagnostics(), second.run());
        });
        // Cancelling only after the waiting message is out makes sure that the cancellation meets
        // the job in the queue and not before it.
        QVERIFY(waitFor([&] { return recorder.hasLog(kWaiting); }));
        cancel = true;
        two.join(); // returns while the first job still holds the engine
        QCOMPARE(secondResult.errorMessage,
                 QStringLiteral("PDF translation was cancelled while waiting for the PDF engine."));
        QVERIFY(!secondResult.success);
        QCOMPARE(second.calls, 0);
        QVERIFY(recorder.diagnosticLines().isEmpty());
        QVERIFY(!QFile::exists(path(QStringLiteral("two.pdf"))));
        QVERIFY(first.finish().success);
    }

    // Cancelled after the wait but before the run: nothing runs, the engine is free.
    void cancelledOnceAcquired()
    {
        StandIn standIn;
        // Counts the engine's questions: the first gives 1 >= 2, so no, and the second 2 >= 2, so
        // yes.
        std::atomic<int> asked{0};
        // The second question (after the lock is taken) says yes.
        const DocumentTaskResult result = executePdfTask(
            EngineTests::task(m_input, path(QStringLiteral("out.pdf"))), {}, {}, [&asked] { return ++asked >= 2; }, {},
            standIn.run());
        QCOMPARE(result.errorMessage, QStringLiteral("PDF translation was cancelled."));
        QCOMPARE(standIn.calls, 0);
        // Taking the mutex shows that the early exit gave it back. It is unlocked again at once so
        // that later jobs can run.
        QVERIFY(TelvoPdf::detail::pdfJobMutex().try_lock());
        TelvoPdf::detail::pdfJobMutex().unlock();
    }
};

std::unique_ptr<QObject> makeJobLockTest()
{
    return std::make_unique<JobLockTest>();
}

#include "tst_JobLock.moc"
