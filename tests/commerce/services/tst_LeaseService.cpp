#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "support/CommerceStandin.h"
#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTest>

using namespace TelvoCommerce;
using namespace AccountTests;
using Reply = LoopbackHttpsServer::Reply;

namespace TelvoCommerce {
// Reaches the cached key: a copy that shares its buffer.
struct DeepSeekLeaseServiceInspector
{
    // Gives an empty array while no lease is cached. Copying a QByteArray does not copy its bytes,
    // and droppedKeyIsOverwritten relies on that to watch the cached buffer.
    static QByteArray cachedKey(const DeepSeekLeaseService &service)
    {
        return service.m_lease ? service.m_lease->apiKey : QByteArray();
    }
};
} // namespace TelvoCommerce

namespace {

// Both the key under which replies are queued and the ending by which lease requests are counted.
const QString kLeasePath = QStringLiteral("/v2/deepseek/key-lease");

using LeaseResult = CommerceResult<DeepSeekCredentialLease>;

// The lease service over the HTTPS client against the stand-in, signed in as
// the demo account, with a clock that stands still until moved.
struct LeaseRig
{
    LeaseRig()
        : started(standin.start()),
          backend(standin.clientOptions()),
          account(&backend),
          service(&account, &backend, nullptr, [this] { return now; })
    {
        QObject::connect(&service, &DeepSeekLeaseService::leaseStateChanged,
                         [this](bool usable, const QDateTime &expiresAt, quint64 generation) {
                             // The absolute number is kept for signIn() to take as the base, while
                             // the text holds the distance from it. Thus "1:1:1" is a usable lease
                             // with a valid expiry, one generation after the sign-in.
                             latest = generation;
                             states.append(QStringLiteral("%1:%2:%3").arg(usable).arg(expiresAt.isValid()).arg(generation - base));
                         });
    }

    bool signIn()
    {
        bool done = false;
        QObject::connect(&account, &AccountService::authenticationFinished, [&done](bool, const QString &) { done = true; });
        account.authenticate(demoSignIn());
        // The finished signal also comes for a failed sign-in, so the account is asked as well.
        const bool ok = QTest::qWaitFor([&] { return done; }, TestSupport::kEventWaitMs) && account.isAuthenticated();
        // Waits for the account's follow-up requests too; a state change from one of them after
        // the base is taken would shift the counts in a test.
        const bool quiet = TestSupport::waitUntilQuiet(
            [&] { return !account.isBusy() && TestSupport::networkIdle(&backend); });
        // The sign-in's account change has dropped everything once already.
        base = latest;
        states.clear();
        return started && ok && quiet;
    }

    int leaseRequests()
    {
        int n = 0;
        for (const LoopbackHttpsServer::Request &r : standin.server().requests())
            n += r.path.endsWith(kLeasePath.toUtf8()) ? 1 : 0;
        return n;
    }

    // Acquires and records the result under `label`; true when it was not
    // delivered inside the call.
    bool acquire(bool force, const QString &label)
    {
        // The callback adds to the results, so an unchanged count after the call shows that
        // nothing was delivered inside it.
        const qsizetype before = results.size();
        service.acquireDeepSeekCredential(force, [this, label](LeaseResult result) { results.append({label, result}); });
        return results.size() == before;
    }

    // Finds the first result with the label, so a label should be used once per rig. After a
    // timeout it returns a default-made result and leaves it to the test to notice.
    LeaseResult waitResult(const QString &label)
    {
        LeaseResult found;
        (void)QTest::qWaitFor([&] {
            for (const auto &[l, r] : results)
                if (l == label) {
                    found = r;
                    return true;
                }
            return false;
        }, TestSupport::kEventWaitMs);
        return found;
    }

    // A lease reply the stand-in sends once for the lease path.
    void scriptLease(const std::function<void(DeepSeekCredentialLease &)> &change, bool hold = false)
    {
        // Starts from a lease that would be accepted, so a test changes just the one field it is
        // about.
        DeepSeekCredentialLease lease;
        lease.apiKey = "sk-scripted-lease-key";
        lease.chatCompletionsUrl = QUrl(QStringLiteral("https://chat.example.test/v1/chat/completions"));
        lease.model = QStringLiteral("deepseek-v4-flash");
        // Counted from the rig's clock at the time of the call, so it matters whether a test moves
        // the clock before or after queuing the reply.
        lease.expiresAt = now.addSecs(1800);
        lease.accountScope = QStringLiteral("fake-user-1");
        // Runs after the defaults are set and so can replace or clear each of them.
        change(lease);
        const QJsonObject body{{"code", 0}, {"message", "ok"}, {"data", CommerceStandinWire::lease(lease)}};
        Reply reply = Reply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
        // A held reply lets a test act while the request is under way; it goes out with
        // releaseHeld().
        reply.holdUntilReleased = hold;
        standin.enqueueFor(kLeasePath, reply);
    }

    // Declared first because the service reads it through its clock. Setting it ages a lease at
    // once.
    QDateTime now = QDateTime::currentDateTimeUtc();
    CommerceStandin standin;
    bool started;
    HttpCommerceBackend backend;
    AccountService account;
    DeepSeekLeaseService service;
    // In the order of delivery, which some tests compare.
    QList<QPair<QString, LeaseResult>> results;
    QStringList states;   // "usable:expiry valid:generation since the sign-in"
    // The newest generation as the service counts it.
    quint64 latest = 0;
    // The generation at the end of the sign-in; the first lease accepted after it is base + 1.
    quint64 base = 0;
};

} // namespace

// Each test makes a rig of its own, so requests, results and generations start afresh.
class LeaseServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void threeCallersShareOneRequest()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // Without a callback there is nobody to answer, so no request is started.
        rig.service.acquireDeepSeekCredential(false, {});
        QVERIFY(!rig.service.acquisitionInFlight());
        // The first call starts the request and the other two join it; none gets its answer inside
        // the call.
        for (const char *caller : {"a", "b", "c"})
            QVERIFY(rig.acquire(false, QString::fromLatin1(caller)));
        QVERIFY(rig.service.acquisitionInFlight());
        QVERIFY(rig.results.isEmpty());
        // One reply answers all the callers together, so waiting for the last of them is enough.
        rig.waitResult("c");
        QCOMPARE(rig.results.size(), 3);
        QCOMPARE(rig.leaseRequests(), 1);
        for (int i = 0; i < 3; ++i) {
            // Answered in the order in which they asked: 'a' + 0, 'a' + 1, 'a' + 2.
            QCOMPARE(rig.results.at(i).first, QString(QChar('a' + i)));
            QVERIFY(rig.results.at(i).second.ok);
            // All three hold the same generation, as they got the same lease.
            QCOMPARE(rig.results.at(i).second.value.generation, rig.base + 1);
            QCOMPARE(rig.results.at(i).second.value.accountScope, QStringLiteral("fake-user-1"));
        }
        // Three callers, but one accepted lease and so one state change.
        QCOMPARE(rig.states, QStringList{"1:1:1"});
        QVERIFY(rig.service.hasUsableDeepSeekCredential(300));
    }

    // The refusal comes through the event loop like a real answer, so callers can count on their
    // callback not running inside the call. No request goes out.
    void signedOutIsRefusedLater()
    {
        LeaseRig rig;
        QVERIFY(rig.acquire(false, "x"));
        const LeaseResult result = rig.waitResult("x");
        QCOMPARE(result.error.code, QStringLiteral("AUTH_REQUIRED"));
        QCOMPARE(result.error.message, QStringLiteral("请先登录账号"));
        QCOMPARE(rig.leaseRequests(), 0);
    }

    void forcedRefreshesAreSpaced()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        rig.acquire(true, "f0");
        // Joins the forced request in flight, no rate limit.
        rig.acquire(true, "f0-join");
        QVERIFY(rig.waitResult("f0-join").ok);
        QVERIFY(rig.waitResult("f0").ok);
        QCOMPARE(rig.leaseRequests(), 1);

        // Half a second after the first forced request the next is refused with an error that says
        // trying again may help.
        rig.now = rig.now.addMSecs(500);
        rig.acquire(true, "f500");
        const LeaseResult limited = rig.waitResult("f500");
        QCOMPARE(limited.error.code, QStringLiteral("LEASE_REFRESH_RATE_LIMITED"));
        QVERIFY(limited.error.retryable);
        // The refusal leaves the cached lease usable.
        QVERIFY(rig.service.hasUsableDeepSeekCredential(300));

        // 500 + 500 ms: a full second since the last forced request that went out is enough. The
        // refused attempt in between does not start the second over, or this one would be refused
        // as well.
        rig.now = rig.now.addMSecs(500);
        rig.acquire(true, "f1000");
        // Without force, the usable cached lease answers at once.
        rig.acquire(false, "cached");
        QVERIFY(rig.waitResult("cached").ok);
        // Still the first lease, as the forced request has not been answered when the cache is
        // asked; its answer then carries the next generation.
        QCOMPARE(rig.waitResult("cached").value.generation, rig.base + 1);
        QCOMPARE(rig.waitResult("f1000").value.generation, rig.base + 2);
        // f0 and f1000 went out; the joined, refused and cached calls add none.
        QCOMPARE(rig.leaseRequests(), 2);
    }

    // The cache answers while more than 300 seconds are left, so 301 stays at one request and
    // exactly 300 leads to a second.
    void cacheMargin_data()
    {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<int>("requests");
        QTest::newRow("301 s: cached") << 301 << 1;
        QTest::newRow("300 s: fetched again") << 300 << 2;
    }

    void cacheMargin()
    {
        QFETCH(int, secondsLeft);
        QFETCH(int, requests);
        LeaseRig rig;
        QVERIFY(rig.signIn());
        rig.acquire(false, "first");
        const LeaseResult first = rig.waitResult("first");
        QVERIFY(first.ok);
        // Moves the clock to the given number of seconds before the first lease expires.
        rig.now = first.value.expiresAt.addSecs(-secondsLeft);
        rig.acquire(false, "second");
        QVERIFY(QTest::qWaitFor([&] { return rig.results.size() == 2; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.leaseRequests(), requests);
    }

    void policyAge()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // The clock stands still during the request, so this is also the moment the lease is
        // accepted.
        const QDateTime accepted = rig.now;
        rig.acquire(false, "a");
        QVERIFY(rig.waitResult("a").ok);
        // One millisecond before the acceptance: a clock set back gives a negative age, which does
        // not count as fresh.
        rig.now = accepted.addMSecs(-1);
        QVERIFY(!rig.service.hasFreshDeepSeekPolicy(60));
        // The limit itself is included: 60000 ms is still fresh for 60 s, 60001 ms is not.
        rig.now = accepted.addMSecs(60000);
        QVERIFY(rig.service.hasFreshDeepSeekPolicy(60));
        rig.now = accepted.addMSecs(60001);
        QVERIFY(!rig.service.hasFreshDeepSeekPolicy(60));
    }

    // The local clock a day ahead, six hours ahead or a day behind: the
    // lease is judged by the life the service gave it (its issue time, from
    // the reply or its Date header), not by the local reading of expiresAt.
    void judgedOnTheServiceClock_data()
    {
        QTest::addColumn<qint64>("shiftSeconds");
        QTest::addColumn<bool>("dateHeader"); // else the reply's issuedAt
        // Four shifts with two sources for the issue time make eight rows. The unshifted clock is
        // there to show that the correction does no harm when none is needed.
        for (const auto &[name, shift] : {std::pair{"a day ahead", 86400}, std::pair{"six hours ahead", 21600},
                                          std::pair{"a day behind", -86400}, std::pair{"right", 0}}) {
            QTest::newRow(QByteArray(name).append(", issuedAt").constData()) << qint64(shift) << false;
            QTest::newRow(QByteArray(name).append(", Date header").constData()) << qint64(shift) << true;
        }
    }

    void judgedOnTheServiceClock()
    {
        QFETCH(qint64, shiftSeconds);
        QFETCH(bool, dateHeader);
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // The real time plays the service's clock, and the rig's clock is set off from it by the
        // shift.
        const QDateTime service = QDateTime::currentDateTimeUtc();
        rig.now = service.addSecs(shiftSeconds);
        DeepSeekCredentialLease lease;
        lease.apiKey = "sk-shifted-clock-key";
        lease.chatCompletionsUrl = QUrl(QStringLiteral("https://chat.example.test/v1/chat/completions"));
        // The lease lives 1800 s. Read on a clock a day ahead, it would have ended 86400 - 1800 =
        // 84600 s ago; on one a day behind, it would seem to last a day too long.
        lease.expiresAt = service.addSecs(1800);
        lease.accountScope = QStringLiteral("fake-user-1");
        if (!dateHeader)
            lease.issuedAt = service;
        const QJsonObject body{{"code", 0}, {"message", "ok"}, {"data", CommerceStandinWire::lease(lease)}};
        Reply reply = Reply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
        // HTTP dates have English day and month names whatever the system's language, hence the C
        // locale.
        if (dateHeader)
            reply.headers.append({"Date", QLocale::c().toString(service, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1()});
        rig.standin.enqueueFor(kLeasePath, reply);

        rig.acquire(true, "shifted");
        const LeaseResult result = rig.waitResult("shifted");
        QVERIFY2(result.ok, qPrintable(result.error.code));
        // The Date header counts whole seconds.
        QVERIFY(qAbs(rig.now.addSecs(1800).msecsTo(result.value.expiresAt)) < 1000);
        // Accepted and usable whichever way the clock is off.
        QVERIFY(rig.service.hasUsableDeepSeekCredential(300));
        // 1400 of the 1800 s are gone and 400 are left, which is above the margin of 300.
        rig.now = rig.now.addSecs(1400);
        QVERIFY(rig.service.hasUsableDeepSeekCredential(300));
        // Another 200 s leave 200, below the margin, so the lease is no longer usable although it
        // has not run out.
        rig.now = rig.now.addSecs(200);
        QVERIFY(!rig.service.hasUsableDeepSeekCredential(300));
    }

    // Each row changes one thing in a lease that would be accepted otherwise.
    void checkedLeases_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code"); // empty: accepted
        QTest::newRow("http") << "http" << "INVALID_LEASE";
        QTest::newRow("no key") << "nokey" << "LEASE_MISSING_KEY";
        // A new lease has to last longer than the margin of 300 s; otherwise it would be unusable
        // from the start.
        QTest::newRow("expires in 300 s") << "300" << "INVALID_LEASE";
        QTest::newRow("HTTPS in capitals") << "HTTPS" << "";
        QTest::newRow("no scope: the request's") << "noscope" << "";
        QTest::newRow("another account") << "other" << "LEASE_SCOPE_MISMATCH";
    }

    void checkedLeases()
    {
        QFETCH(QString, change);
        QFETCH(QString, code);
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // A lease cached before stays whatever the refused reply.
        rig.acquire(false, "before");
        QVERIFY(rig.waitResult("before").ok);
        // Drops the state change of the first lease, so what is left belongs to the forced
        // request.
        rig.states.clear();
        rig.scriptLease([&](DeepSeekCredentialLease &l) {
            if (change == "http")
                l.chatCompletionsUrl = QUrl("http://chat.example.test/v1/chat/completions");
            else if (change == "nokey")
                l.apiKey.clear();
            else if (change == "300")
                l.expiresAt = rig.now.addSecs(300);
            else if (change == "HTTPS")
                l.chatCompletionsUrl = QUrl("HTTPS://chat.example.test/v1/chat/completions");
            else if (change == "noscope")
                l.accountScope.clear();
            else if (change == "other")
                l.accountScope = "fake-user-9";
        });
        // Two seconds are more than the spacing between forced refreshes, so the request goes out
        // and is not refused for coming too soon.
        rig.now = rig.now.addSecs(2);
        rig.acquire(true, "forced");
        const LeaseResult result = rig.waitResult("forced");
        QCOMPARE(result.error.code, code);
        QCOMPARE(result.ok, code.isEmpty());
        const std::optional<DeepSeekCredentialLease> cached = rig.service.currentLeaseForInternalUse();
        QVERIFY(cached.has_value());
        QVERIFY(rig.service.hasUsableDeepSeekCredential(300));
        // An accepted lease replaces the cached one and takes generation base + 2. This holds for
        // a reply without a scope too, where the account's own is filled in.
        if (code.isEmpty()) {
            QCOMPARE(cached->apiKey, QByteArray("sk-scripted-lease-key"));
            QCOMPARE(cached->accountScope, QStringLiteral("fake-user-1"));
            QCOMPARE(rig.states, QStringList{"1:1:2"});
        } else {
            // A refused reply changes nothing: the earlier lease keeps its generation, and no
            // state change is sent.
            QCOMPARE(cached->generation, rig.base + 1);
            QVERIFY(rig.states.isEmpty());
        }
    }

    void invalidationWhileARequestIsUnderWay()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // Nothing is cached yet, but the generation still goes up and the change is announced, as
        // unusable and without an expiry.
        rig.service.invalidateDeepSeekCredential();
        QCOMPARE(rig.states, QStringList{"0:0:1"});
        rig.scriptLease([](DeepSeekCredentialLease &) {}, true);
        rig.acquire(false, "waiting");
        // Waits until the server holds the reply, so the request is certainly under way when the
        // lease is invalidated.
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        rig.service.invalidateDeepSeekCredential();
        // Checked without a wait in between: the waiting caller gets its error inside
        // invalidateDeepSeekCredential().
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().second.error.code, QStringLiteral("ACCOUNT_CHANGED"));
        // Lets the late reply come in. It belongs to the generation before, so it must not answer
        // the caller twice, fill the cache or send a state change.
        rig.standin.releaseHeld();
        QVERIFY(TestSupport::waitUntilQuiet([&] { return TestSupport::networkIdle(&rig.backend); }));
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(!rig.service.currentLeaseForInternalUse().has_value());
        QCOMPARE(rig.states, (QStringList{"0:0:1", "0:0:2"}));
    }

    void callbackThatAsksAgain()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        // After a failure it starts a new request; after an accepted lease
        // it is served from the cache.
        rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("deepseek-lease", "忙", false, true); });
        // Each callback asks again from inside the service's own delivery. The service therefore
        // has to be done with the old request before it calls back, or the second ask would join a
        // request that has already ended.
        rig.service.acquireDeepSeekCredential(false, [&rig](LeaseResult first) {
            rig.results.append({"first", first});
            rig.service.acquireDeepSeekCredential(false, [&rig](LeaseResult second) {
                rig.results.append({"second", second});
                rig.service.acquireDeepSeekCredential(false, [&rig](LeaseResult third) {
                    rig.results.append({"third", third});
                });
            });
        });
        QVERIFY(QTest::qWaitFor([&] { return rig.results.size() == 3; }, TestSupport::kEventWaitMs));
        QVERIFY(!rig.results.at(0).second.ok);
        QVERIFY(rig.results.at(1).second.ok);
        QVERIFY(rig.results.at(2).second.ok);
        // The failed request and the one after it; the third ask costs none.
        QCOMPARE(rig.leaseRequests(), 2);
    }

    void droppedKeyIsOverwritten()
    {
        LeaseRig rig;
        QVERIFY(rig.signIn());
        rig.acquire(false, "a");
        const LeaseResult handed = rig.waitResult("a");
        QVERIFY(handed.ok);
        // Taken before the invalidation, as the cache is empty afterwards. It shares the cached
        // bytes, so it shows what happens to the buffer itself.
        const QByteArray cached = DeepSeekLeaseServiceInspector::cachedKey(rig.service);
        QCOMPARE(cached, handed.value.apiKey);
        // Different addresses: the caller was handed bytes of its own, not a share of the cached
        // ones.
        QVERIFY(cached.constData() != handed.value.apiKey.constData());
        // Built from pointer and length, which copies the bytes, so the reference shares its
        // buffer with neither key.
        const QByteArray original(handed.value.apiKey.constData(), handed.value.apiKey.size());
        rig.service.invalidateDeepSeekCredential();
        // The zeros show up in this copy because they were written into the shared buffer in
        // place. A write that detached first would have left the old key readable here.
        QCOMPARE(cached, QByteArray(original.size(), '\0'));
        // The caller's copy has a buffer of its own.
        QCOMPARE(handed.value.apiKey, original);
    }
};

// Gives the test runner the class as a plain QObject, owned by the caller.
std::unique_ptr<QObject> makeLeaseServiceTest()
{
    return std::make_unique<LeaseServiceTest>();
}

#include "tst_LeaseService.moc"
