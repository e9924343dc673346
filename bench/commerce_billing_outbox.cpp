// The billing outbox under the billing service.
//
// 1. 1,000 settlements one after another through BillingService on a file
//    outbox (WAL, synchronous FULL) over the offline backend answering at
//    once, beside the sqlite3 CLI running the same insert, the two updates and
//    the retention delete per settlement with the same pragmas in the same
//    folder. The outbox time of a settlement is what the service spends in
//    settleUsage and in handling the reply (both on the GUI thread). Target:
//    at most 1.5x the CLI's time per settlement. A 5 ms timer probes the event
//    loop throughout; its worst lateness is the worst GUI-thread stall.
// 2. A flush of 500 stored rows over HTTPS against the loopback commerce
//    stand-in with 5 ms added to every reply, beside 500 single settlement
//    round trips on the same backend in the same run. Target: within 1.2x.

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "support/CommerceStandin.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace TelvoCommerce;

namespace {

constexpr int kSettlements = 1000;
constexpr int kRounds = 4;
constexpr int kFlushRows = 500;
constexpr int kReplyDelayMs = 5;
const QString kScope = QStringLiteral("fake-user-1");

// The offline backend; the time its settlement callbacks take (the service's
// reply handling) is added up.
class TimedBackend : public FakeCommerceBackend
{
public:
    using FakeCommerceBackend::FakeCommerceBackend;
    qint64 callbackNs = 0;

    void settleBilling(const QString &accessToken, const UsageDescriptor &usage, const QString &idempotencyKey,
                       CommerceCallback<BillingSettlement> callback) override
    {
        FakeCommerceBackend::settleBilling(accessToken, usage, idempotencyKey,
                                           [this, callback](CommerceResult<BillingSettlement> result) {
                                               QElapsedTimer timer;
                                               timer.start();
                                               callback(std::move(result));
                                               callbackNs += timer.nsecsElapsed();
                                           });
    }
};

// Runs the event loop until `done` (checked after every event batch, never
// sleeping as QTest::qWaitFor does) or the time-out; false on the time-out.
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

bool signIn(AccountService &account)
{
    AuthRequest request;
    request.account = QStringLiteral("demo");
    request.password = FakeCommerceBackendOptions().demoPassword;
    account.authenticate(request);
    return spinUntil([&] { return account.isAuthenticated() && !account.isBusy(); }, 20000);
}

UsageDescriptor usage(const QString &operation)
{
    return UsageDescriptor{operation, BillingScene::Cad, QString(), 1, {}};
}

// Lateness of a 5 ms timer, worst case, while it runs.
struct StallProbe
{
    StallProbe()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last > 0)
                worstNs = std::max(worstNs, now - last - 5'000'000);
            last = now;
        });
        timer.setTimerType(Qt::PreciseTimer);
        clock.start();
        timer.start(5);
    }
    // Not counted while the CLI runs, which blocks this thread on purpose.
    void pause() { timer.stop(); }
    void resume()
    {
        last = 0;
        timer.start(5);
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worstNs = 0;
};

QString cliScript(int first, int count)
{
    QString sql = QStringLiteral("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nPRAGMA busy_timeout=5000;\n");
    for (int i = first; i < first + count; ++i) {
        const QString key = QStringLiteral("telvo-cad:cli-%1:final").arg(i);
        const qint64 t = 1772352000000 + i;
        sql += QStringLiteral(
                   "INSERT INTO billing_outbox(local_id, account_scope, idempotency_key, operation_id, scene, "
                   "custom_scene, units, metadata_json, state, attempt_count, created_at_ms, updated_at_ms) "
                   "VALUES('id-%1','%2','%3','cli-%1','cad','',1,'{}','PENDING',0,%4,%4);\n"
                   "UPDATE billing_outbox SET state='IN_FLIGHT', attempt_count=attempt_count+1, "
                   "next_attempt_at_ms=NULL, updated_at_ms=%4 WHERE account_scope='%2' AND idempotency_key='%3' "
                   "AND state IN ('PENDING','PENDING_RETRY','NEEDS_AUTHENTICATION');\n"
                   "UPDATE billing_outbox SET state='SETTLED', settled_at_ms=%4, updated_at_ms=%4, "
                   "server_record_id='r-%1', charged_power=1, remaining_balance=100, last_error_code=NULL, "
                   "last_error_message=NULL, next_attempt_at_ms=NULL WHERE account_scope='%2' AND "
                   "idempotency_key='%3';\n"
                   "DELETE FROM billing_outbox WHERE account_scope='%2' AND state='SETTLED' AND local_id NOT IN "
                   "(SELECT local_id FROM billing_outbox WHERE account_scope='%2' AND state='SETTLED' "
                   "ORDER BY settled_at_ms DESC LIMIT 500);\n")
                   .arg(i)
                   .arg(kScope, key)
                   .arg(t);
    }
    return sql;
}

int outboxBench(const QTemporaryDir &dir)
{
    TimedBackend backend;
    backend.setDelayMs(0);
    AccountService account(&backend);
    if (!signIn(account)) {
        std::fprintf(stderr, "bench_commerce_billing_outbox: offline sign-in failed\n");
        return 1;
    }
    BillingOutboxRepository repository(dir.filePath(QStringLiteral("service.sqlite")));
    BillingService service(&account, &backend, &repository, true);
    QString waiting;
    bool answered = false;
    QObject::connect(&service, &BillingService::settlementReady, [&](const UsageDescriptor &u, const BillingSettlement &) {
        answered = answered || u.operationId == waiting;
    });
    repository.ensureOpen();

    // The CLI's file has the same schema, made by the repository.
    const QString cliFile = dir.filePath(QStringLiteral("cli.sqlite"));
    {
        BillingOutboxRepository schema(cliFile);
        schema.ensureOpen();
    }
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "bench_commerce_billing_outbox: sqlite3 not found\n");
        return 1;
    }

    // Rounds of both sides in turn, so that both meet the same disk weather.
    StallProbe probe;
    qint64 callNs = 0;
    qint64 wallNs = 0;
    double cliMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * kSettlements / kRounds;
        const int count = kSettlements / kRounds;
        QElapsedTimer wall;
        wall.start();
        for (int i = first; i < first + count; ++i) {
            waiting = QStringLiteral("svc-%1").arg(i);
            answered = false;
            QElapsedTimer call;
            call.start();
            service.settleUsage(usage(waiting));
            callNs += call.nsecsElapsed();
            if (!spinUntil([&] { return answered; }, 20000)) {
                std::fprintf(stderr, "bench_commerce_billing_outbox: settlement %d got no answer\n", i);
                return 1;
            }
        }
        wallNs += wall.nsecsElapsed();

        const QString script = dir.filePath(QStringLiteral("cli-%1.sql").arg(round));
        QFile out(script);
        if (!out.open(QIODevice::WriteOnly) || out.write(cliScript(first, count).toUtf8()) < 0) {
            std::fprintf(stderr, "bench_commerce_billing_outbox: cannot write %s\n", qPrintable(script));
            return 1;
        }
        out.close();
        probe.pause();
        cliMs += BenchSupport::runSeconds(sqlite3, {cliFile, QStringLiteral(".read ") + script}) * 1000;
        probe.resume();
    }
    const double wallMs = wallNs / 1e6;
    const double outboxMs = (callNs + backend.callbackNs) / 1e6;

    const double perOutbox = outboxMs / kSettlements;
    const double perCli = cliMs / kSettlements;
    std::printf("%d settlements through BillingService (WAL, synchronous FULL): outbox %.3f ms per settlement "
                "(wall %.3f ms with the offline backend); sqlite3 CLI, same statements and pragmas: %.3f ms; "
                "ratio %.2fx (target <= 1.5x)\n",
                kSettlements, perOutbox, wallMs / kSettlements, perCli, perOutbox / perCli);
    std::printf("worst GUI-thread stall (5 ms timer lateness): %.2f ms\n", probe.worstNs / 1e6);
    return 0;
}

int flushBench(const QTemporaryDir &dir)
{
    CommerceStandin standin;
    QString error;
    if (!standin.start(&error)) {
        std::fprintf(stderr, "bench_commerce_billing_outbox: %s\n", qPrintable(error));
        return 1;
    }
    HttpCommerceBackend backend(standin.clientOptions());
    AccountService account(&backend);
    if (!signIn(account)) {
        std::fprintf(stderr, "bench_commerce_billing_outbox: sign-in at the stand-in failed\n");
        return 1;
    }
    QTest::qWait(200); // the profile, ledger and messages of the sign-in
    standin.withBackend([](FakeCommerceBackend &b) { b.setDelayMs(kReplyDelayMs); });
    const QString token = account.accessTokenForBackendService();

    int done = 0;
    int failed = 0;
    QElapsedTimer single;
    single.start();
    for (int i = 0; i < kFlushRows; ++i) {
        const int before = done;
        backend.settleBilling(token, usage(QStringLiteral("rt-%1").arg(i)), QStringLiteral("telvo-cad:rt-%1:final").arg(i),
                              [&](const CommerceResult<BillingSettlement> &r) {
                                  failed += r.ok ? 0 : 1;
                                  ++done;
                              });
        if (!spinUntil([&] { return done > before; }, 20000))
            return 1;
    }
    const double singleMs = single.nsecsElapsed() / 1e6;

    BillingOutboxRepository repository(dir.filePath(QStringLiteral("flush.sqlite")));
    for (int i = 0; i < kFlushRows; ++i) {
        const QString op = QStringLiteral("fl-%1").arg(i);
        if (!repository.upsertPending(kScope, usage(op), QStringLiteral("telvo-cad:%1:final").arg(op)).ok)
            return 1;
    }
    BillingService service(&account, &backend, &repository, true);
    bool flushing = false;
    int settled = 0;
    QObject::connect(&service, &BillingService::flushingChanged, [&](bool on) { flushing = on; });
    QObject::connect(&service, &BillingService::settlementReady,
                     [&](const UsageDescriptor &, const BillingSettlement &s) { settled += s.status == 1 ? 1 : 0; });
    QElapsedTimer flush;
    flush.start();
    service.flushOutbox(true);
    if (!spinUntil([&] { return !flushing; }, 120000))
        return 1;
    const double flushMs = flush.nsecsElapsed() / 1e6;
    std::printf("flush of %d rows, %d ms added per reply: %.0f ms (%d settled); %d single round trips: %.0f ms "
                "(%d failed); ratio %.2fx (target <= 1.2x)\n",
                kFlushRows, kReplyDelayMs, flushMs, settled, kFlushRows, singleMs, failed, flushMs / singleMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // "outbox" or "flush" runs one of the two.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int rc = only == QLatin1String("flush") ? 0 : outboxBench(dir);
    return rc != 0 || only == QLatin1String("outbox") ? rc : flushBench(dir);
}
