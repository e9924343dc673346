#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TelvoCommerce;
using namespace AccountTests;

namespace {

// The tests use kind 0 for a success, 1 for a failure that leads to the offline state and 2 for
// one that leads to the degraded state.
BackendConnectivityObservation seen(int kind, quint64 serial)
{
    BackendConnectivityObservation observation;
    observation.kind = kind;
    observation.requestSerial = serial;
    return observation;
}

// Every stateChanged as "<state>:<message>", and "recovered" / "probe".
struct MonitorEvents
{
    // The connections hold a pointer to this object, so it has to stay where it was built and must
    // not be copied to another place while the monitor sends signals.
    explicit MonitorEvents(BackendConnectivityMonitor *monitor)
    {
        QObject::connect(monitor, &BackendConnectivityMonitor::stateChanged, monitor,
                         [this](BackendConnectionState state, const QString &message) {
                             events.append(QStringLiteral("%1:%2").arg(int(state)).arg(message));
                         });
        QObject::connect(monitor, &BackendConnectivityMonitor::connectionRecovered, monitor,
                         [this] { events.append(QStringLiteral("recovered")); });
        QObject::connect(monitor, &BackendConnectivityMonitor::probeRequested, monitor,
                         [this] { events.append(QStringLiteral("probe")); });
    }
    // Hands over the list and leaves an empty one, so the next comparison sees only what came
    // after.
    QStringList take() { return std::exchange(events, {}); }
    // An event recorded earlier counts as well. Call take first when a new occurrence is meant.
    bool waitFor(const QString &event, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, ms);
    }
    QStringList events;
};

// The number in front is the state's integer value, so a reordered enum breaks these texts as well
// as a changed message does.
const QString OfflineEvent = QStringLiteral("3:无法连接账户服务器，请检查网络");
const QString DegradedEvent = QStringLiteral("4:账户服务暂时繁忙，请稍后重试");
const QString ReconnectingEvent = QStringLiteral("2:正在重新连接账户服务…");
const QString RecoveredEvent = QStringLiteral("5:账户服务连接已恢复");

// Found by its object name; the result is null if the monitor has no child of that name.
QTimer *retryTimer(BackendConnectivityMonitor &monitor)
{
    return monitor.findChild<QTimer *>(QStringLiteral("retryTimer"));
}

class ConnectivityMonitorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void successesAndDebouncedFailures()
    {
        BackendConnectivityMonitor monitor;
        MonitorEvents events(&monitor);
        QCOMPARE(monitor.state(), BackendConnectionState::Initial);
        monitor.observe(seen(0, 1));
        monitor.observe(seen(0, 2));
        // Two successes give a single event, as the second changes nothing.
        QCOMPARE(events.take(), QStringList{QStringLiteral("1:")});
        // A failure followed by a success within the debounce shows nothing.
        monitor.observe(seen(1, 3));
        monitor.observe(seen(0, 4));
        // Longer than the default debounce of 350 ms, so a failure that was still pending would
        // have shown by now.
        QTest::qWait(400);
        QVERIFY(events.take().isEmpty());
        QCOMPARE(monitor.state(), BackendConnectionState::Connected);
        // Several failures in a row publish once, with the kind of the last.
        monitor.setFailureDebounceMs(20);
        monitor.observe(seen(1, 5));
        monitor.observe(seen(2, 6));
        QVERIFY(events.waitFor(DegradedEvent));
        QCOMPARE(events.take(), QStringList{DegradedEvent});
        QCOMPARE(monitor.state(), BackendConnectionState::Degraded);
        monitor.observe(seen(0, 7));
        // The state is published before the recovery signal, so whoever hears the signal finds the
        // monitor connected already.
        QCOMPARE(events.take(), (QStringList{RecoveredEvent, QStringLiteral("recovered")}));
        QCOMPARE(monitor.state(), BackendConnectionState::Connected);
    }

    // A slow request may fail after a newer one has succeeded. Such a failure must not turn the
    // state back, and the serial numbers decide which is older.
    void olderFailuresAreIgnored()
    {
        BackendConnectivityMonitor monitor;
        MonitorEvents events(&monitor);
        monitor.setFailureDebounceMs(0);
        monitor.observe(seen(0, 9));
        events.take();
        monitor.observe(seen(1, 7));
        QTest::qWait(30);
        QVERIFY(events.events.isEmpty());
        // The same serial as the last success still counts; only lower ones are dropped.
        monitor.observe(seen(1, 9));
        QVERIFY(events.waitFor(OfflineEvent));
        // Serials compare unsigned.
        monitor.observe(seen(0, std::numeric_limits<quint64>::max()));
        events.take();
        // Read as signed, the largest serial would be -1 and 1 would look newer. Unsigned, 1 is
        // older and the failure is ignored.
        monitor.observe(seen(1, 1));
        QTest::qWait(30);
        QVERIFY(events.events.isEmpty());
    }

    void retriesFollowTheSchedule()
    {
        BackendConnectivityMonitor monitor;
        MonitorEvents events(&monitor);
        monitor.setFailureDebounceMs(0);
        monitor.setRetrySchedule({-5, -1});
        monitor.setRetrySchedule({7000, 8000, 9000});
        QTimer *timer = retryTimer(monitor);
        QVERIFY(timer);
        // Retry off: the banner's retry does nothing, no timer runs.
        monitor.observe(seen(1, 1));
        QVERIFY(events.waitFor(OfflineEvent));
        QVERIFY(!timer->isActive());
        monitor.requestRetryNow();
        // Only the offline event is there: the request made while retry was off added neither a
        // reconnecting state nor a probe.
        QCOMPARE(events.take(), QStringList{OfflineEvent});
        // Switched on while offline: the delay of the current attempt.
        monitor.setAutomaticRetryEnabled(true);
        QVERIFY(timer->isActive());
        // The first entry of the schedule, as no retry has been made yet.
        QCOMPARE(timer->interval(), 7000);
        // After the first retry fails the delay is 8000, after the second 9000, and from then on
        // the last entry is repeated.
        const QList<int> expected{8000, 9000, 9000};
        for (int delay : expected) {
            monitor.requestRetryNow();
            QCOMPARE(events.take(), (QStringList{ReconnectingEvent, QStringLiteral("probe")}));
            QCOMPARE(monitor.state(), BackendConnectionState::Reconnecting);
            // While a probe is out no further one is planned; the timer starts again when the
            // failure is published.
            QVERIFY(!timer->isActive());
            // Serial 2 is used in each pass, which works because no success has come in that would
            // make it old.
            monitor.observe(seen(1, 2));
            QVERIFY(events.waitFor(OfflineEvent));
            events.take();
            QCOMPARE(timer->interval(), delay);
        }
        monitor.setAutomaticRetryEnabled(false);
        QVERIFY(!timer->isActive());
        monitor.setAutomaticRetryEnabled(true);
        // A success resets the count.
        monitor.observe(seen(0, 3));
        QVERIFY(!timer->isActive());
        monitor.observe(seen(2, 4));
        QVERIFY(events.waitFor(DegradedEvent));
        // Back at the first entry: without the reset by the success it would still be 9000.
        QCOMPARE(timer->interval(), 7000);
    }

    // Values are held between 0 and 5000 ms, with 350 as the default: 9000 becomes 5000 and -1
    // becomes 0.
    void debounceIsClamped()
    {
        BackendConnectivityMonitor monitor;
        auto *debounce = monitor.findChild<QTimer *>(QStringLiteral("failureDebounceTimer"));
        QVERIFY(debounce);
        QCOMPARE(debounce->interval(), 350);
        monitor.setFailureDebounceMs(9000);
        QCOMPARE(debounce->interval(), 5000);
        monitor.setFailureDebounceMs(-1);
        QCOMPARE(debounce->interval(), 0);
    }

    // The monitor wired as the application wires it, on the HTTPS backend
    // against the commerce stand-in, which is stopped and started again.
    void overHttpsWithTheServiceStoppedAndRestarted()
    {
        auto standin = std::make_unique<CommerceStandin>();
        QString error;
        QVERIFY2(standin->start(&error), qPrintable(error));
        // Kept for the restart, because the backend holds on to the address it was built with.
        const quint16 port = quint16(standin->baseUrl().port());
        const HttpCommerceBackendOptions options = standin->clientOptions();
        HttpCommerceBackend backend(options);
        MemorySecretStore store;
        AccountService service(&backend);
        service.setSecretStore(&store);
        BackendConnectivityMonitor monitor;
        MonitorEvents events(&monitor);
        monitor.setFailureDebounceMs(30);
        monitor.setRetrySchedule({40, 80});
        connect(&backend, &ICommerceBackend::connectivityObserved, &monitor, &BackendConnectivityMonitor::observe);
        connect(&monitor, &BackendConnectivityMonitor::probeRequested, &service,
                &AccountService::probeBackendConnectivity);
        // Retries follow the sign-in: they are on only while the account is authenticated, so a
        // signed-out client does not keep probing.
        connect(&service, &AccountService::accountStateChanged, &monitor,
                [&monitor](const AccountViewState &state) { monitor.setAutomaticRetryEnabled(state.authenticated); });
        service.start();
        service.authenticate(demoSignIn());
        QVERIFY(events.waitFor(QStringLiteral("1:")));
        QVERIFY(QTest::qWaitFor([&] { return service.isAuthenticated() && !service.isBusy(); }, TestSupport::kEventWaitMs));
        // The sign-in's follow-up fetches are answered before the scripted reply.
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&backend); }));
        // Taken once the network is quiet. A fetch still under way would raise the count and could
        // also pick up the 503 meant for the probe.
        const int sent = standin->server().requestCount();

        // A 503 page from a gateway: busy, not down.
        LoopbackHttpsServer::Reply busy;
        busy.status = 503;
        busy.contentType = "text/html";
        busy.body = "<html><body>Service Unavailable</body></html>";
        standin->server().enqueue(busy);
        service.probeBackendConnectivity();
        QVERIFY(QTest::qWaitFor([&] { return standin->server().requestCount() == sent + 1; }, TestSupport::kEventWaitMs));
        QVERIFY2(events.waitFor(DegradedEvent), qPrintable(events.events.join(QLatin1Char('|'))));
        QVERIFY(events.waitFor(RecoveredEvent)); // the retry's probe reaches the service
        events.take();

        standin.reset();
        service.probeBackendConnectivity();
        QVERIFY(events.waitFor(OfflineEvent));
        // Probes keep coming on the schedule while it stays down.
        QVERIFY(QTest::qWaitFor([&] { return events.events.count(QStringLiteral("probe")) >= 3; }, TestSupport::kEventWaitMs));
        QVERIFY(!events.events.contains(RecoveredEvent));
        // With the schedule of 40 and 80 the delay has reached the last entry after three probes
        // and stays there.
        QCOMPARE(retryTimer(monitor)->interval(), 80);

        CommerceStandin::Options again;
        // Same port and same key as before, so the unchanged backend can reach the new instance
        // and is accepted by it.
        again.port = port;
        again.appKey = options.appKey;
        standin = std::make_unique<CommerceStandin>(again);
        QVERIFY2(standin->start(&error), qPrintable(error));
        QVERIFY(events.waitFor(QStringLiteral("recovered"), 10000));
        // Longer than the 80 ms retry delay, so a second recovery caused by a leftover retry would
        // be in the list. The counts below cover the whole outage, as the list was last emptied
        // before the stop.
        QTest::qWait(200);
        QCOMPARE(events.events.count(RecoveredEvent), 1);
        QCOMPARE(events.events.count(QStringLiteral("recovered")), 1);
        QCOMPARE(monitor.state(), BackendConnectionState::Connected);
    }
};

} // namespace

// Makes the test available outside the unnamed namespace its class lives in.
std::unique_ptr<QObject> makeConnectivityMonitorTest()
{
    return std::make_unique<ConnectivityMonitorTest>();
}

#include "tst_ConnectivityMonitor.moc"
