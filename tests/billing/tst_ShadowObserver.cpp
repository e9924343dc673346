// The shadow observer: generations, deferred DWG tasks and the keep-alive.

#include "BillingTests.h"

#include "billing/shadow/BillingShadowObserver.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using TelvoApp::BillingShadowObserver;
using TelvoApp::BillingUsageMeasurement;

namespace {

// Lets every running measurement finish and its result reach the observer.
void settle()
{
    // The pool must be idle before events are processed, or a late worker could post its result
    // after the last pass. Several passes also catch events that were posted while earlier ones
    // were being handled.
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Stands in for the resource that keeps a snapshot alive. The test keeps no reference of its own,
// so the flag turns true exactly when the observer's side drops the last one.
struct Watched
{
    bool *gone;
    ~Watched() { *gone = true; }
};

} // namespace

class ShadowObserverTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir = TestSupport::makeTempDir();
    // Holds "some words": 4 + 5 = 9 characters without the blank, which is the count measuresOnce
    // expects.
    QString m_text;
    QString m_snapshot;

private Q_SLOTS:
    void initTestCase()
    {
        m_text = m_dir->filePath(QStringLiteral("a.txt"));
        QVERIFY(TestSupport::writeFile(m_text, "some words"));
        m_snapshot = m_dir->filePath(QStringLiteral("snapshot.dxf"));
        ZVK_REQUIRE_FIXTURES(fixtures);
        // QFile::copy refuses to overwrite, which is no problem in a fresh temporary folder.
        QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/2000_Leader.dxf"), m_snapshot));
        // The variable belongs to the whole process and is not restored by this class, so tests
        // that run later in the same process see it too.
        qputenv("ZVK_PROTECTION_RULES", BillingTestSupport::protectionRules().toUtf8());
    }

    // Tasks that arrive while the observer is off must leave no trace, even when it is switched on
    // afterwards.
    void offDoesNothing()
    {
        BillingShadowObserver observer;
        observer.setMeteringPolicy(BillingTestSupport::policy());
        QSignalSpy ready(&observer, &BillingShadowObserver::observationReady);
        QSignalSpy failed(&observer, &BillingShadowObserver::observationFailed);
        observer.observeTask(QStringLiteral("t1"), m_text);
        observer.observeTask(QStringLiteral("t2"), m_dir->filePath(QStringLiteral("a.dwg")));
        observer.setEnabled(true);
        // Had t2 been deferred while the observer was off, giving it up now would emit a failure,
        // as the abandon test shows. No signal therefore proves it was not kept.
        observer.abandonDeferredTask(QStringLiteral("t2"), QString());
        settle();
        QCOMPARE(ready.size() + failed.size(), 0);
    }

    // Four calls may give only two signals: the repeated id and the blank id are dropped, the
    // first "t" is measured and the missing file fails.
    void measuresOnce()
    {
        BillingShadowObserver observer;
        observer.setEnabled(true);
        observer.setMeteringPolicy(BillingTestSupport::policy());
        QSignalSpy ready(&observer, &BillingShadowObserver::observationReady);
        QSignalSpy failed(&observer, &BillingShadowObserver::observationFailed);
        observer.observeTask(QStringLiteral("t"), m_text);
        // No events are processed between the two calls, so the first measurement has not been
        // reported yet when its duplicate arrives.
        observer.observeTask(QStringLiteral("t"), m_text);
        observer.observeTask(QStringLiteral("  "), m_text);
        observer.observeTask(QStringLiteral("gone"), m_dir->filePath(QStringLiteral("none.txt")));
        QTRY_COMPARE(ready.size() + failed.size(), 2);
        // The wait above ends as soon as two signals are in; settling again lets a wrong third one
        // show up before the exact counts are checked.
        settle();
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(0).toString(), QStringLiteral("t"));
        QCOMPARE(ready.at(0).at(1).value<BillingUsageMeasurement>().billableCharacters, 9);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("METER_INPUT_UNAVAILABLE"));
        QCOMPARE(failed.at(0).at(2).toString(), QStringLiteral("The billing shadow input is not a readable file."));
    }

    // Results of an older policy must not be reported, even if their workers finish. The event
    // loop does not run before the policy switch, so neither "t" nor "u" can be delivered too
    // early.
    void policyChangeDropsRunning()
    {
        BillingShadowObserver observer;
        observer.setEnabled(true);
        TelvoCommerce::BillingMeterPolicy policy = BillingTestSupport::policy();
        observer.setMeteringPolicy(policy);
        QSignalSpy ready(&observer, &BillingShadowObserver::observationReady);
        observer.observeTask(QStringLiteral("t"), m_text);
        // Only the time differs: nothing changes.
        policy.takenAt = QDateTime::currentDateTimeUtc();
        observer.setMeteringPolicy(policy);
        observer.observeTask(QStringLiteral("u"), m_text);
        // The version is a real difference, unlike the time above, and starts a new generation
        // that drops both running tasks.
        policy.version = QStringLiteral("next");
        observer.setMeteringPolicy(policy);
        settle();
        QCOMPARE(ready.size(), 0);
        // The id "t" was used before the switch, and is accepted again: the check for duplicates
        // does not reach across generations.
        observer.observeTask(QStringLiteral("t"), m_text);
        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).at(1).value<BillingUsageMeasurement>().policyVersion, QStringLiteral("next"));
    }

    void dwgWaitsForItsSnapshot()
    {
        BillingShadowObserver observer;
        observer.setEnabled(true);
        observer.setMeteringPolicy(BillingTestSupport::policy());
        QSignalSpy ready(&observer, &BillingShadowObserver::observationReady);
        QSignalSpy failed(&observer, &BillingShadowObserver::observationFailed);
        // The file does not exist, yet no failure follows, because a DWG path is put aside and not
        // measured. The upper-case extension must be recognised as well.
        observer.observeTask(QStringLiteral("d"), m_dir->filePath(QStringLiteral("drawing.DWG")));
        settle();
        QCOMPARE(ready.size() + failed.size(), 0);

        // A snapshot for a task that was never deferred: ignored, released at once.
        bool strayGone = false;
        observer.observeConvertedCadSnapshot(QStringLiteral("x"), m_snapshot, std::make_shared<Watched>(&strayGone));
        // Checked without processing any events, so the release has to happen inside the call.
        QVERIFY(strayGone);

        bool gone = false;
        observer.observeConvertedCadSnapshot(QStringLiteral("d"), m_snapshot, std::make_shared<Watched>(&gone));
        QTRY_COMPARE(ready.size(), 1);
        // The keep-alive must not outlast the measurement: once the result is visible, the
        // snapshot's owner is free to remove it.
        QVERIFY(gone);
        const auto m = ready.at(0).at(1).value<BillingUsageMeasurement>();
        QVERIFY(m.convertedCadSnapshotUsed);
        // The measured file is a DXF, but the result reports the format of the user's original
        // drawing.
        QCOMPARE(m.inputFormat, QStringLiteral("dwg"));
        QCOMPARE(failed.size(), 0);
    }

    // Three calls give two failures: the first call for "b" ends the deferral, so the second finds
    // nothing to give up. The signals are counted without settling, which means they must be
    // emitted directly by the call.
    void abandon()
    {
        BillingShadowObserver observer;
        observer.setEnabled(true);
        QSignalSpy failed(&observer, &BillingShadowObserver::observationFailed);
        observer.observeTask(QStringLiteral("a"), m_dir->filePath(QStringLiteral("a.dwg")));
        observer.observeTask(QStringLiteral("b"), m_dir->filePath(QStringLiteral("b.dwg")));
        // A reason of blanks counts as none and is replaced by the default text, while "cancelled"
        // below is passed on unchanged.
        observer.abandonDeferredTask(QStringLiteral("a"), QStringLiteral("  "));
        observer.abandonDeferredTask(QStringLiteral("b"), QStringLiteral("cancelled"));
        observer.abandonDeferredTask(QStringLiteral("b"), QStringLiteral("again"));
        QCOMPARE(failed.size(), 2);
        QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("METER_DWG_SNAPSHOT_UNAVAILABLE"));
        QCOMPARE(failed.at(0).at(2).toString(),
                 QStringLiteral("The DWG task ended before an ASCII DXF snapshot was prepared."));
        QCOMPARE(failed.at(1).at(2).toString(), QStringLiteral("cancelled"));
    }
};

// The returned pointer is the sole owner of the test object.
std::unique_ptr<QObject> makeShadowObserverTest()
{
    return std::make_unique<ShadowObserverTest>();
}

#include "tst_ShadowObserver.moc"
