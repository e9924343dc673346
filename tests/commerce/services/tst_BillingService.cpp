#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/BillingService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TelvoCommerce;
using namespace AccountTests;
using Reply = LoopbackHttpsServer::Reply;
Q_DECLARE_METATYPE(LoopbackHttpsServer::Reply)

namespace {

const QString kConsume = QStringLiteral("/translation-billing/consume");
const QString kUserScope = QStringLiteral("fake-user-1");
constexpr qint64 kDemoBalance = 4752;

// Every signal of one billing service, in order, as short texts.
struct BillingEvents
{
    explicit BillingEvents(BillingService *s)
    {
        QObject::connect(s, &BillingService::estimateReady, s, [this](const UsageDescriptor &u, const BillingEstimate &e) {
            events.append(QStringLiteral("estimate:%1:%2:%3").arg(u.operationId).arg(e.estimatedPower).arg(e.canAfford));
        });
        QObject::connect(s, &BillingService::estimateFailed, s,
                         [this](const UsageDescriptor &u, const QString &code, const QString &) {
                             events.append(QStringLiteral("estimateFailed:%1:%2").arg(u.operationId, code));
                         });
        QObject::connect(s, &BillingService::settlementReady, s,
                         [this](const UsageDescriptor &u, const BillingSettlement &settlement) {
                             last = settlement;
                             events.append(QStringLiteral("ready:%1:%2").arg(u.operationId).arg(settlement.status));
                         });
        QObject::connect(s, &BillingService::billingMessageChanged, s, [this](const QString &m, bool error) {
            events.append(QStringLiteral("message:%1:%2").arg(m).arg(error));
        });
        QObject::connect(s, &BillingService::flushingChanged, s,
                         [this](bool on) { events.append(QStringLiteral("flushing:%1").arg(on)); });
        QObject::connect(s, &BillingService::outboxSummaryChanged, s, [this](const BillingOutboxSummary &) {
            events.append(QStringLiteral("summary"));
        });
    }
    QStringList take() { return std::exchange(events, {}); }
    // The events other than summaries.
    QStringList takeMain()
    {
        QStringList main;
        for (const QString &e : take())
            if (e != QLatin1String("summary"))
                main.append(e);
        return main;
    }
    bool waitFor(const QString &event, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, ms);
    }
    QStringList events;
    BillingSettlement last;
};

UsageDescriptor serviceUsage(const QString &operation, qint64 units, BillingScene scene = BillingScene::Cad,
                      const QString &customScene = {})
{
    return UsageDescriptor{operation, scene, customScene, units, {}};
}

QString finalKey(const QString &operation)
{
    return QStringLiteral("telvo-cad:%1:final").arg(operation);
}

// A reply the test holds must not time out on a loaded machine: that would
// end the request and let the row go out again.
static HttpCommerceBackendOptions patientOptions(const CommerceStandin &standin)
{
    HttpCommerceBackendOptions options = standin.clientOptions();
    options.timeoutMs = 120000;
    return options;
}

// The billing service over the HTTPS client against the stand-in, signed in
// as the demo account, on a file outbox; one clock moved by hand for both.
struct Rig
{
    explicit Rig(bool enabled = true)
        : standinStarted(standin.start()),
          backend(patientOptions(standin)),
          account(&backend),
          repository(dir.filePath(QStringLiteral("commerce-billing-outbox.sqlite")), [this] { return now; }),
          service(&account, &backend, &repository, enabled, nullptr, [this] { return now; }),
          events(&service)
    {
    }

    bool start() { return standinStarted && signIn(demoSignIn()); }

    bool signIn(const AuthRequest &request)
    {
        bool done = false;
        QMetaObject::Connection c =
            QObject::connect(&account, &AccountService::authenticationFinished, [&done](bool, const QString &) { done = true; });
        account.authenticate(request);
        const bool ok = QTest::qWaitFor([&] { return done; }, TestSupport::kEventWaitMs) && account.isAuthenticated();
        QObject::disconnect(c);
        // The profile, ledger and messages fetched after a sign-in, and the
        // flush it starts, are answered.
        return waitQuiet() && ok;
    }

    // Every request the client sent is answered and what the answers
    // started has run.
    bool waitQuiet()
    {
        return TestSupport::waitUntilQuiet([this] {
            // A settlement the stand-in holds stays open on purpose.
            return !account.isBusy() && TestSupport::networkIdle(&backend, [this](const QNetworkReply *r) {
                return standin.heldCount() > 0 && r->url().path().endsWith(kConsume);
            });
        });
    }

    BillingOutboxRecord row(const QString &operation)
    {
        return repository.find(kUserScope, finalKey(operation)).value.value(0);
    }

    // The "requestId" of every settlement the stand-in received, in order.
    QStringList consumeRequests()
    {
        QStringList ids;
        for (const LoopbackHttpsServer::Request &r : standin.server().requests())
            if (r.path.endsWith(kConsume.toUtf8()))
                ids.append(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("requestId")).toString());
        return ids;
    }

    int profileRequests()
    {
        int n = 0;
        for (const LoopbackHttpsServer::Request &r : standin.server().requests())
            n += r.path.endsWith("/translation-billing/profile") ? 1 : 0;
        return n;
    }

    QTimer *retryTimer() { return service.findChild<QTimer *>(); }

    qint64 balance()
    {
        qint64 points = -1;
        backend.fetchProfile(account.accessTokenForBackendService(),
                             [&](const CommerceResult<AccountProfile> &r) { points = r.ok ? r.value.balancePoints : -2; });
        (void)QTest::qWaitFor([&] { return points != -1; }, TestSupport::kEventWaitMs);
        return points;
    }

    QTemporaryDir dir;
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T08:00:00.000Z"), Qt::ISODateWithMs);
    CommerceStandin standin;
    bool standinStarted;
    HttpCommerceBackend backend;
    AccountService account;
    BillingOutboxRepository repository;
    BillingService service;
    BillingEvents events;
};

} // namespace

class BillingServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settledOnceAndAnsweredFromTheTable()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.events.take();
        rig.service.settleUsage(serviceUsage(QStringLiteral("  op-1 "), 3));
        // The second call finds the first under way.
        rig.service.settleUsage(serviceUsage(QStringLiteral("op-1"), 3));
        QCOMPARE(rig.events.takeMain(), QStringList{"message:相同操作号的扣费结算正在处理中:0"});
        QVERIFY(rig.events.waitFor("ready:op-1:1"));
        QCOMPARE(rig.events.takeMain(), (QStringList{"ready:op-1:1", "message:扣费结算已确认:0"}));
        QCOMPARE(rig.events.last.idempotencyKey, finalKey("op-1"));
        QCOMPARE(rig.events.last.chargedPower, 3);
        QCOMPARE(rig.events.last.remainingBalance, kDemoBalance - 3);
        QVERIFY(!rig.events.last.serverRecordId.isEmpty());
        const BillingOutboxRecord row = rig.row("op-1");
        QCOMPARE(row.state, BillingOutboxState::Settled);
        QCOMPARE(row.serverRecordId, rig.events.last.serverRecordId);
        QCOMPARE(rig.balance(), kDemoBalance - 3);

        // The stand-in's ledger holds the line of that record.
        bool found = false;
        bool answered = false;
        rig.backend.fetchLedger(rig.account.accessTokenForBackendService(), LedgerQuery(),
                                [&](const CommerceResult<LedgerPage> &r) {
                                    answered = true;
                                    for (const LedgerRecord &line : r.value.records)
                                        found = found || (line.id == row.serverRecordId && line.pointsDelta == -3);
                                });
        QVERIFY(QTest::qWaitFor([&] { return answered; }, TestSupport::kEventWaitMs));
        QVERIFY(found);

        // Settled: answered from the table, nothing sent.
        QVERIFY(rig.waitQuiet());
        rig.events.take();
        rig.service.settleUsage(serviceUsage(QStringLiteral("op-1"), 3));
        QCOMPARE(rig.events.takeMain(), QStringList{"ready:op-1:1"});
        QCOMPARE(rig.events.last.serverRecordId, row.serverRecordId);
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-1")});

        // Other units for the same operation: a conflict, no outcome.
        rig.service.settleUsage(serviceUsage(QStringLiteral("op-1"), 4));
        const QStringList conflict = rig.events.takeMain();
        QCOMPARE(conflict.size(), 1);
        QVERIFY(conflict.first().startsWith("message:") && conflict.first().endsWith(":1"));

        // Zero units: done at once, no row.
        rig.service.settleUsage(serviceUsage(QStringLiteral("op-zero"), 0));
        QCOMPARE(rig.events.takeMain(), QStringList{"ready:op-zero:0"});
        QCOMPARE(rig.events.last.idempotencyKey, finalKey("op-zero"));
        QVERIFY(rig.repository.find(kUserScope, finalKey("op-zero")).value.isEmpty());
    }

    void refusedUsage_data()
    {
        QTest::addColumn<UsageDescriptor>("usage");
        QTest::addColumn<QString>("message");
        QTest::newRow("negative units") << serviceUsage("op", -1) << "计费单位不能小于 0";
        QTest::newRow("no operation") << serviceUsage("  ", 1) << "结算操作号不能为空";
        QTest::newRow("129 characters") << serviceUsage(QString(129, QLatin1Char('a')), 1) << "结算操作号格式无效";
        QTest::newRow("tab") << serviceUsage("op\t1", 1) << "结算操作号格式无效";
        QTest::newRow("custom scene of 33") << serviceUsage("op", 1, BillingScene::Custom, QString(33, QLatin1Char('s')))
                                            << "自定义计费场景格式无效";
        QTest::newRow("custom scene with a dot") << serviceUsage("op", 1, BillingScene::Custom, "a.b") << "自定义计费场景格式无效";
    }

    void refusedUsage()
    {
        QFETCH(UsageDescriptor, usage);
        QFETCH(QString, message);
        Rig rig;
        QVERIFY(rig.start());
        rig.events.take();
        rig.service.settleUsage(usage);
        QCOMPARE(rig.events.takeMain(), QStringList{"message:" + message + ":1"});
        QVERIFY(rig.waitQuiet());
        QVERIFY(rig.events.takeMain().isEmpty());
        QVERIFY(rig.consumeRequests().isEmpty());
    }

    void estimates()
    {
        Rig rig;
        QVERIFY(rig.standinStarted);
        // Zero units are answered before the sign-in test, during the call.
        rig.service.estimateUsage(serviceUsage("e0", 0));
        QCOMPARE(rig.events.takeMain(), QStringList{"estimate:e0:0:1"});
        rig.service.estimateUsage(serviceUsage("e1", 2));
        QCOMPARE(rig.events.takeMain(), (QStringList{"message:请先登录账号后再进行扣费预估:1", "estimateFailed:e1:AUTH_REQUIRED"}));
        QVERIFY(rig.signIn(demoSignIn()));
        rig.events.take();
        // Only the answer to the latest request arrives; an empty operation id is sent.
        rig.service.estimateUsage(serviceUsage("e2", 2));
        rig.service.estimateUsage(serviceUsage("", 3));
        QVERIFY(rig.waitQuiet());
        const QStringList got = rig.events.takeMain();
        QCOMPARE(got.size(), 1);
        QVERIFY2(got.first().startsWith("estimate::"), qPrintable(got.first()));
        rig.service.estimateUsage(serviceUsage("e3", -1));
        QCOMPARE(rig.events.takeMain(), (QStringList{"message:计费单位不能小于 0:1", "estimateFailed:e3:BILLING_UNITS_INVALID"}));
    }

    void retriesOnTheSchedule()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QList<int> delays{5, 30, 120, 600, 1800, 1800};
        for (qsizetype attempt = 0; attempt < delays.size(); ++attempt) {
            rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("billing-settle", "网关繁忙", false, true); });
            rig.events.take();
            if (attempt == 0)
                rig.service.settleUsage(serviceUsage("op-r", 2));
            else
                rig.service.flushOutbox(true);
            QVERIFY(rig.events.waitFor("ready:op-r:2"));
            const BillingOutboxRecord row = rig.row("op-r");
            QCOMPARE(row.state, BillingOutboxState::PendingRetry);
            QCOMPARE(row.attemptCount, int(attempt + 1));
            QCOMPARE(rig.now.secsTo(row.nextAttemptAt), delays.at(attempt));
            if (attempt == 0) {
                QVERIFY(rig.retryTimer()->isActive());
                QCOMPARE(rig.retryTimer()->interval(), 5050);
            }
            QVERIFY(rig.waitQuiet());
        }
        // Due, and the timer's flush sends it again.
        rig.events.take();
        rig.now = rig.now.addSecs(1800);
        rig.retryTimer()->start(0);
        QVERIFY(rig.events.waitFor("ready:op-r:1"));
        QCOMPARE(rig.consumeRequests().size(), delays.size() + 1);
        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    // A retry stored while the clock was a day ahead: once the clock is
    // right, the next flush sends it rather than waiting a day.
    void retryStoredUnderAClockAheadIsDueNow()
    {
        Rig rig;
        QVERIFY(rig.start());
        const QDateTime right = rig.now;
        rig.now = right.addDays(1);
        rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("billing-settle", "网关繁忙", false, true); });
        rig.service.settleUsage(serviceUsage("op-ahead", 2));
        QVERIFY(rig.events.waitFor("ready:op-ahead:2"));
        QCOMPARE(right.secsTo(rig.row("op-ahead").nextAttemptAt), 86400 + 5);
        QVERIFY(rig.waitQuiet());

        rig.now = right;
        rig.events.take();
        rig.service.flushOutbox(false);
        QVERIFY(rig.events.waitFor("ready:op-ahead:1"));
        QCOMPARE(rig.consumeRequests(), (QStringList{finalKey("op-ahead"), finalKey("op-ahead")}));

        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    void timerAimsAtTheEarliestRetry()
    {
        Rig rig;
        QVERIFY(rig.start());
        // A row already failed once is 30 s ahead after its next failure; not
        // due before that, so no flush takes it first.
        QVERIFY(rig.repository.upsertPending(kUserScope, serviceUsage("op-late", 1), finalKey("op-late")).ok);
        QVERIFY(rig.repository.markInFlight(kUserScope, finalKey("op-late")).value);
        QVERIFY(rig.repository.markFailed(kUserScope, finalKey("op-late"), BillingOutboxState::PendingRetry,
                                          CommerceError{"X", "x", true, false}, rig.now.addSecs(3600)).value);
        rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("billing-settle", "忙", false, true); });
        rig.service.settleUsage(serviceUsage("op-early", 1));
        QVERIFY(rig.events.waitFor("ready:op-early:2"));
        QCOMPARE(rig.retryTimer()->interval(), 5050);
        rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("billing-settle", "忙", false, true); });
        rig.service.settleUsage(serviceUsage("op-late", 1));
        QVERIFY(rig.events.waitFor("ready:op-late:2"));
        QCOMPARE(rig.now.secsTo(rig.row("op-late").nextAttemptAt), 30);
        QCOMPARE(rig.retryTimer()->interval(), 5050);
    }

    void expiredSignInWaitsForTheNextSignIn()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.events.take();
        rig.standin.withBackend([](FakeCommerceBackend &b) { b.failNext("billing-settle", "登录已过期", true, false); });
        rig.service.settleUsage(serviceUsage("op-a", 1));
        QVERIFY(rig.events.waitFor("ready:op-a:3"));
        const QStringList main = rig.events.takeMain();
        QCOMPARE(main.mid(0, 2), (QStringList{"ready:op-a:3", "message:登录已过期:1"}));
        QVERIFY(!rig.account.isAuthenticated());
        QCOMPARE(rig.row("op-a").state, BillingOutboxState::NeedsAuthentication);
        QVERIFY(!rig.row("op-a").nextAttemptAt.isValid());
        QVERIFY(!rig.retryTimer()->isActive());

        // No waiting: the sign-in's flush sends it.
        QVERIFY(rig.signIn(demoSignIn()));
        QVERIFY(rig.events.waitFor("ready:op-a:1"));
        QCOMPARE(rig.row("op-a").state, BillingOutboxState::Settled);
        QCOMPARE(rig.consumeRequests(), (QStringList{finalKey("op-a"), finalKey("op-a")}));
    }

    void accountSwitchDuringAHeldReply()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-s", 2));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.row("op-s").state, BillingOutboxState::InFlight);

        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("second-user");
        other.password = QStringLiteral("another-pass-9");
        other.nickname = QStringLiteral("第二用户");
        QVERIFY(rig.signIn(other));
        const BillingOutboxRecord parked = rig.repository.find(kUserScope, finalKey("op-s")).value.value(0);
        QCOMPARE(parked.state, BillingOutboxState::PendingRetry);
        QCOMPARE(parked.lastErrorCode, QStringLiteral("ACCOUNT_CHANGED"));

        // The late answer changes nothing and emits nothing.
        rig.events.take();
        rig.standin.releaseHeld();
        QVERIFY(rig.waitQuiet());
        QVERIFY(!rig.events.events.join(',').contains("ready:"));
        QCOMPARE(rig.repository.find(kUserScope, finalKey("op-s")).value.value(0).state, BillingOutboxState::PendingRetry);

        // Back as the first user: sent again under the same request id, charged once.
        QVERIFY(rig.signIn(demoSignIn()));
        QVERIFY(rig.events.waitFor("ready:op-s:1"));
        QCOMPARE(rig.consumeRequests(), (QStringList{finalKey("op-s"), finalKey("op-s")}));
        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    // The outbox file deleted while a settlement is out: the answer is told
    // to the caller and kept in the file made again, and the user hears of
    // the loss once.
    void answerWhileTheOutboxWasDeleted()
    {
        Rig rig;
        QVERIFY(rig.start());
        QStringList recovered;
        connect(&rig.service, &BillingService::outboxRecovered, this,
                [&recovered](const QString &notice) { recovered.append(notice); });
        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-lost", 2));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        const QString file = rig.repository.databasePath();
        for (const QString &name : QStringList{file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")})
            QFile::remove(name);
        rig.events.take();
        rig.standin.releaseHeld();
        QVERIFY(rig.events.waitFor("ready:op-lost:1"));
        QVERIFY(QTest::qWaitFor([&] { return recovered.size() == 1; }, TestSupport::kEventWaitMs));
        QVERIFY(rig.waitQuiet());
        QCOMPARE(recovered.size(), 1);
        QVERIFY(rig.events.events.contains(QStringLiteral("message:%1:1").arg(recovered.first())));
        QVERIFY(QFileInfo::exists(file));
        QCOMPARE(rig.row("op-lost").state, BillingOutboxState::Settled);
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-lost")});
        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    // The service is about to end with a settlement out: it sends nothing
    // more, tells when the open one is answered, and a row still open at its
    // end waits its retry delay rather than going out at once next time.
    void endingWithASettlementOut()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-end", 2));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        QVERIFY(rig.service.hasOpenSettlements());
        QSignalSpy answered(&rig.service, &BillingService::openSettlementsAnswered);
        rig.service.stopSending();
        rig.service.settleUsage(serviceUsage("op-after", 1));
        QCOMPARE(rig.row("op-after").state, BillingOutboxState::Pending);
        rig.standin.releaseHeld();
        QVERIFY(answered.wait(TestSupport::kEventWaitMs));
        QVERIFY(!rig.service.hasOpenSettlements());
        QCOMPARE(rig.row("op-end").state, BillingOutboxState::Settled);
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-end")});

        // A second service on the same file, ended while its answer is held.
        Rig other;
        QVERIFY(other.start());
        other.standin.holdSettlementAnswers(1);
        other.service.settleUsage(serviceUsage("op-open", 1));
        QVERIFY(QTest::qWaitFor([&] { return other.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        other.service.releaseOpenSettlements();
        const BillingOutboxRecord released = other.row("op-open");
        QCOMPARE(released.state, BillingOutboxState::PendingRetry);
        QCOMPARE(released.lastErrorCode, QStringLiteral("PROCESS_EXITED"));
        QCOMPARE(released.nextAttemptAt, other.now.addSecs(5));
        QVERIFY(other.repository.readyRecords(kUserScope, false).value.isEmpty());
        // Its answer, should it still come, changes nothing.
        other.standin.releaseHeld();
        QVERIFY(other.waitQuiet());
        QCOMPARE(other.row("op-open").state, BillingOutboxState::PendingRetry);
    }

    // Ended while a row put back at an account change still has its request
    // open: that row, too, waits its retry delay before anyone sends it.
    void endingWithAParkedRequestOpen()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-parked", 2));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("parked-user");
        other.password = QStringLiteral("another-pass-9");
        other.nickname = QStringLiteral("第三用户");
        QVERIFY(rig.signIn(other));
        QCOMPARE(rig.row("op-parked").lastErrorCode, QStringLiteral("ACCOUNT_CHANGED"));
        QVERIFY(rig.service.hasOpenSettlements());
        rig.service.releaseOpenSettlements();
        const BillingOutboxRecord released = rig.row("op-parked");
        QCOMPARE(released.state, BillingOutboxState::PendingRetry);
        QCOMPARE(released.lastErrorCode, QStringLiteral("PROCESS_EXITED"));
        QCOMPARE(released.nextAttemptAt, rig.now.addSecs(5));
        QVERIFY(!rig.service.hasOpenSettlements());
    }

    // The next start restores the saved session: it is announced signed in
    // (which flushes) and then as the account of a new generation, and the
    // profile answer comes while the settlement is still out. One account,
    // one request for the row.
    void restoreSendsAStoredRowOnce()
    {
        Rig rig;
        MemorySecretStore store;
        rig.account.setSecretStore(&store);
        QVERIFY(rig.start());
        QVERIFY(rig.account.isSessionPersisted());
        // Left by a sender that ended: due at once.
        QVERIFY(rig.repository.upsertPending(kUserScope, serviceUsage("op-r", 2), finalKey("op-r")).ok);

        const BillingService::Clock clock = [&rig] { return rig.now; };
        AccountService account(&rig.backend);
        account.setSecretStore(&store);
        BillingOutboxRepository repository(rig.repository.databasePath(), clock);
        BillingService service(&account, &rig.backend, &repository, true, nullptr, clock);
        BillingEvents events(&service);
        rig.standin.holdSettlementAnswers(1);
        account.start();
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        QVERIFY(QTest::qWaitFor([&] { return !account.isBusy(); }, TestSupport::kEventWaitMs));
        QVERIFY(account.isAuthenticated());
        QCOMPARE(repository.find(kUserScope, finalKey("op-r")).value.value(0).state, BillingOutboxState::InFlight);
        rig.standin.releaseHeld();
        QVERIFY(events.waitFor("ready:op-r:1"));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.server().inFlight() == 0; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-r")});
        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    // Switched away and back while the answer is held: the row is not sent
    // again before that answer has come, then goes out once more.
    void switchBackWhileTheAnswerIsHeld()
    {
        Rig rig;
        QVERIFY(rig.start());
        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-b", 2));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("third-user");
        other.password = QStringLiteral("another-pass-9");
        other.nickname = QStringLiteral("第三用户");
        QVERIFY(rig.signIn(other));
        QVERIFY(rig.signIn(demoSignIn()));
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-b")});
        rig.events.take();
        rig.standin.releaseHeld();
        QVERIFY(rig.events.waitFor("ready:op-b:1"));
        // The second send follows the late answer; wait for it to reach the server.
        QVERIFY(QTest::qWaitFor([&] { return rig.consumeRequests().size() >= 2; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.server().inFlight() == 0; }, 60000));
        QCOMPARE(rig.consumeRequests(), (QStringList{finalKey("op-b"), finalKey("op-b")}));
        QCOMPARE(rig.balance(), kDemoBalance - 2);
    }

    // The account page's "syncing" hint reads the in-flight count of the
    // summary: it is announced when a row starts sending, by a direct
    // settlement and by a flush, and again when the answer arrives.
    void summaryFollowsARowInFlight()
    {
        Rig rig;
        QVERIFY(rig.start());
        QList<BillingOutboxSummary> summaries;
        QObject::connect(&rig.service, &BillingService::outboxSummaryChanged, &rig.service,
                         [&summaries](const BillingOutboxSummary &s) { summaries.append(s); });

        rig.standin.holdSettlementAnswers(1);
        rig.service.settleUsage(serviceUsage("op-h", 2));
        QVERIFY(!summaries.isEmpty());
        QCOMPARE(summaries.last().inFlight, 1);
        QCOMPARE(summaries.last().pending, 0);
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        QCOMPARE(rig.service.outboxSummary().inFlight, 1);
        rig.standin.releaseHeld();
        QVERIFY(rig.events.waitFor("ready:op-h:1"));
        QCOMPARE(summaries.last().inFlight, 0);
        QCOMPARE(summaries.last().settled, 1);

        QVERIFY(rig.repository.upsertPending(kUserScope, serviceUsage("op-f", 1), finalKey("op-f")).ok);
        summaries.clear();
        rig.standin.holdSettlementAnswers(1);
        rig.service.flushOutbox(false);
        QVERIFY(!summaries.isEmpty());
        QCOMPARE(summaries.last().inFlight, 1);
        QVERIFY(QTest::qWaitFor([&] { return rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        rig.standin.releaseHeld();
        QVERIFY(rig.events.waitFor("flushing:0"));
        QCOMPARE(summaries.last().inFlight, 0);
        QCOMPARE(summaries.last().settled, 2);
    }

    // Answers that did not come from the service's JSON wait for a retry;
    // a refusal stated in its JSON is final.
    void uncertainAnswersAreRetried_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("status");
        Reply redirect = Reply::json(302, "{}");
        redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("https://127.0.0.1:1/maintenance")));
        QTest::newRow("redirect") << redirect << 2;
        Reply page = Reply::json(200, "<html>maintenance</html>");
        page.contentType = "text/html";
        QTest::newRow("2xx page") << page << 2;
        Reply badRequestPage = Reply::json(400, "<html>bad gateway page</html>");
        badRequestPage.contentType = "text/html";
        QTest::newRow("4xx page") << badRequestPage << 2;
        QTest::newRow("too large") << Reply::huge(3 * 1024 * 1024) << 2;
        QTest::newRow("408") << Reply::json(408, "{\"code\":408,\"message\":\"timeout\"}") << 2;
        QTest::newRow("refused in JSON")
            << Reply::json(200, "{\"code\":\"BILLING_REJECTED\",\"message\":\"拒绝\",\"success\":false}") << 4;
    }

    void uncertainAnswersAreRetried()
    {
        QFETCH(Reply, reply);
        QFETCH(int, status);
        Rig rig;
        QVERIFY(rig.start());
        rig.standin.enqueueFor(kConsume, reply);
        rig.service.settleUsage(serviceUsage("op-u", 1));
        QVERIFY(rig.events.waitFor(QStringLiteral("ready:op-u:%1").arg(status)));
        const BillingOutboxRecord row = rig.row("op-u");
        QCOMPARE(row.state, status == 2 ? BillingOutboxState::PendingRetry : BillingOutboxState::PermanentlyFailed);
        QCOMPARE(row.nextAttemptAt.isValid(), status == 2);
        // The user's retry sends it only while it is not final.
        rig.events.take();
        rig.service.flushOutbox(true);
        if (status == 2) {
            QVERIFY(rig.events.waitFor("ready:op-u:1"));
        } else {
            QVERIFY(rig.waitQuiet());
            rig.service.settleUsage(serviceUsage("op-u", 1));
            QVERIFY(rig.events.events.contains("ready:op-u:4"));
        }
        QCOMPARE(rig.consumeRequests().size(), status == 2 ? 2 : 1);
    }

    void flushSendsInOrderOneAtATime()
    {
        Rig rig;
        QVERIFY(rig.start());
        for (const char *op : {"f-1", "f-2", "f-3"}) {
            QVERIFY(rig.repository.upsertPending(kUserScope, serviceUsage(op, 1), finalKey(op)).ok);
            rig.now = rig.now.addMSecs(10);
        }
        // One row waits for its retry: only the user's retry takes it.
        QVERIFY(rig.repository.upsertPending(kUserScope, serviceUsage("f-later", 1), finalKey("f-later")).ok);
        QVERIFY(rig.repository.markInFlight(kUserScope, finalKey("f-later")).value);
        QVERIFY(rig.repository.markFailed(kUserScope, finalKey("f-later"), BillingOutboxState::PendingRetry,
                                          CommerceError{"X", "x", true, false}, rig.now.addSecs(600)).value);
        rig.events.take();
        const int profilesBefore = rig.profileRequests();
        rig.service.flushOutbox(false);
        QVERIFY(rig.events.waitFor("flushing:0"));
        QCOMPARE(rig.consumeRequests(), (QStringList{finalKey("f-1"), finalKey("f-2"), finalKey("f-3")}));
        // The balance is refreshed once, when the flush ends.
        QVERIFY(rig.waitQuiet());
        QCOMPARE(rig.profileRequests() - profilesBefore, 1);
        const QStringList main = rig.events.takeMain();
        QCOMPARE(main.count("flushing:1"), 1);
        QCOMPARE(main.count("flushing:0"), 1);
        QCOMPARE(main.first(), QStringLiteral("flushing:1"));
        QCOMPARE(main.at(1), QStringLiteral("message:正在同步本地待确认账单...:0"));
        QCOMPARE(main.filter("ready:"), (QStringList{"ready:f-1:1", "ready:f-2:1", "ready:f-3:1"}));
        // Nothing due is left: the timer aims at the deferred row.
        rig.service.flushOutbox(false);
        QVERIFY(rig.retryTimer()->isActive());
        QCOMPARE(rig.retryTimer()->interval(), 600 * 1000 + 50);
        rig.service.flushOutbox(true);
        QVERIFY(rig.events.waitFor("ready:f-later:1"));
        QCOMPARE(rig.service.outboxSummary().settled, 4);
    }

    // Usage settled for the account that ran it: while that account is
    // signed in it goes out at once; while another account or nobody is
    // signed in the row waits under its own account, answered "held until
    // sign-in" during the call, and goes out with that account's next
    // sign-in. The other account is never charged.
    void settlesForItsOwnAccount_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("owner signed in") << QStringLiteral("owner");
        QTest::newRow("another account signed in") << QStringLiteral("other");
        QTest::newRow("signed out") << QStringLiteral("nobody");
    }

    void settlesForItsOwnAccount()
    {
        QFETCH(QString, meanwhile);
        Rig rig;
        QVERIFY(rig.start());
        QString other;
        if (meanwhile == QLatin1String("other")) {
            AuthRequest request;
            request.mode = AuthMode::Register;
            request.account = QStringLiteral("second-user");
            request.password = QStringLiteral("another-pass-9");
            QVERIFY(rig.signIn(request));
            other = rig.account.stableAccountScopeForBillingService();
            QVERIFY(!other.isEmpty() && other != kUserScope);
            rig.standin.withBackend([](FakeCommerceBackend &b) {
                b.editProfile(QStringLiteral("second-user"), [](AccountProfile &p) { p.balancePoints = 1000; });
            });
        } else if (meanwhile == QLatin1String("nobody")) {
            rig.account.handleAuthenticationExpired(CommerceError{"TOKEN_EXPIRED", "登录已过期", false, true});
            QVERIFY(!rig.account.isAuthenticated());
        }
        rig.events.take();
        rig.service.settleUsageFor(QStringLiteral(" %1 ").arg(kUserScope), serviceUsage("op-own", 2));
        if (meanwhile == QLatin1String("owner")) {
            QVERIFY(rig.events.waitFor("ready:op-own:1"));
            QCOMPARE(rig.balance(), kDemoBalance - 2);
            QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-own")});
            return;
        }
        QCOMPARE(rig.events.takeMain(),
                 (QStringList{"ready:op-own:3", "message:结算已保存在本地，待原账户重新登录后同步:0"}));
        QCOMPARE(rig.events.last.idempotencyKey, finalKey("op-own"));
        QCOMPARE(rig.row("op-own").state, BillingOutboxState::Pending);
        QVERIFY(rig.consumeRequests().isEmpty());
        if (!other.isEmpty()) {
            QVERIFY(rig.repository.find(other, finalKey("op-own")).value.isEmpty());
            // The other account's own flushes leave the row alone.
            rig.service.flushOutbox(true);
            QVERIFY(rig.waitQuiet());
            QVERIFY(rig.consumeRequests().isEmpty());
            // Settled again while still away: the same answer, still one row.
            rig.events.take();
            rig.service.settleUsageFor(kUserScope, serviceUsage("op-own", 2));
            QCOMPARE(rig.events.takeMain().filter("ready:"), QStringList{"ready:op-own:3"});
        }

        QVERIFY(rig.signIn(demoSignIn()));
        QVERIFY(rig.events.waitFor("ready:op-own:1"));
        QCOMPARE(rig.row("op-own").state, BillingOutboxState::Settled);
        QCOMPARE(rig.consumeRequests(), QStringList{finalKey("op-own")});
        QCOMPARE(rig.balance(), kDemoBalance - 2);
        if (!other.isEmpty()) {
            qint64 otherBalance = -1;
            rig.standin.withBackend([&otherBalance](FakeCommerceBackend &b) {
                b.editProfile(QStringLiteral("second-user"),
                              [&otherBalance](AccountProfile &p) { otherBalance = p.balancePoints; });
            });
            QCOMPARE(otherBalance, qint64(1000));
        }
        // Once settled, the owner's row answers from the table wherever the session is.
        rig.events.take();
        rig.service.settleUsageFor(kUserScope, serviceUsage("op-own", 2));
        QCOMPARE(rig.events.takeMain().filter("ready:"), QStringList{"ready:op-own:1"});
        QCOMPARE(rig.consumeRequests().size(), 1);
    }

    void switchedOff()
    {
        Rig rig(false);
        QVERIFY(rig.start());
        rig.events.take();
        rig.service.settleUsage(serviceUsage("op-off", 1));
        QCOMPARE(rig.events.takeMain(), QStringList{"message:翻译扣费结算开关未启用，本次不会创建扣费记录:1"});
        rig.service.flushOutbox(true);
        QCOMPARE(rig.events.takeMain(), QStringList{"message:翻译扣费结算开关未启用，待确认账单不会自动发送:1"});
        QVERIFY(rig.repository.find(kUserScope, finalKey("op-off")).value.isEmpty());
    }
};

std::unique_ptr<QObject> makeBillingServiceTest()
{
    return std::make_unique<BillingServiceTest>();
}

#include "tst_BillingService.moc"
