#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "ToolSupport.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace TelvoCommerce;
using Reply = LoopbackHttpsServer::Reply;

namespace {

const QString kConsumePath = QStringLiteral("/translation-billing/consume");
// Tests open this file directly to read or change rows, and the settle loop child builds its
// repository on the same name, so it has to match the name commercetool uses inside --data-dir.
const QString kOutboxFile = QStringLiteral("commerce-billing-outbox.sqlite");

// Goes through the sqlite3 program, so the file is read by yet another process, not by a
// connection of the test. The comparisons rely on its default output: columns joined by '|' and
// rows by a line break, with the final line break trimmed off.
QByteArray sqliteQuery(const QString &file, const QString &sql)
{
    return TestSupport::run(QStandardPaths::findExecutable(QStringLiteral("sqlite3")), {file, sql}, {}, 30000)
        .out.trimmed();
}

// commercetool's billing commands against the stand-in, with a keyring
// identifier of their own, a saved demo session and an outbox folder per
// test; killed with SIGKILL where a crash is wanted.
class BillingServiceToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Signs in once for all tests. The session is stored under m_appId, and toolArgs passes that
    // identifier to later commands, which is how they find the session without a password step.
    void initTestCase()
    {
        // A skip here skips all tests of the class, since without a secret store there is nowhere
        // to keep the session between two processes.
        if (!PlatformSecretStore().isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        QString error;
        QVERIFY2(m_standin.start(&error), qPrintable(error));
        m_appId = uniqueSecretService(QStringLiteral("billing-tool"));
        // The argument carries only the name of an environment variable; the password itself is
        // put there by toolEnv.
        const QJsonObject out = runTool({"sign-in", "--mode", "password", "--account", "demo", "--password-env",
                                         "ZVK_TEST_PASSWORD"});
        QCOMPARE(out.value("ok").toBool(), true);
    }

    // Assigning the new folder deletes the one of the test before, and its outbox with it.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // A test that fails halfway leaves its reply held. Without this release the next test's wait
    // for heldCount() == 1 could be met by that leftover instead of by its own request.
    void cleanup()
    {
        m_standin.releaseHeld();
    }

    // The tool got its identifier through --app-id, so this process has to take on the same one
    // before it can name the stored session and remove it.
    void cleanupTestCase()
    {
        setApplicationSecretIdentifier(m_appId);
        PlatformSecretStore().remove(accountSecretService(), QStringLiteral("active-session-v1"));
        setApplicationSecretIdentifier(QString());
    }

    // Walks one outbox through the four outcomes of a settle: status 1 confirmed, 4 refused for
    // good, 0 nothing to charge, 2 deferred. The exit codes that go with them are 0, 1, 0 and 3.
    // The outbox listing is then compared with that history, so adding or moving a settle changes
    // the expected line positions below.
    void estimateSettleOutboxAndLease()
    {
        QJsonObject out = runTool({"estimate", "--scene", "cad", "--units", "2", "--data-dir", m_dir->path()});
        QCOMPARE(out.value("ok").toBool(), true);
        QCOMPARE(out.value("estimate").toObject().value("units").toInt(), 2);
        // Negative units are turned down with exit code 1 and a code of their own, while zero
        // units, tried further down with settle, count as success.
        out = runTool({"estimate", "--scene", "cad", "--units", "-1", "--data-dir", m_dir->path()}, 1);
        QCOMPARE(out.value("code").toString(), QStringLiteral("BILLING_UNITS_INVALID"));

        // Read before the first settle, so the check after it sees exactly the 2 points for 2
        // units.
        const qint64 before = balance();
        out = runTool({"settle", "--operation", "tool-1", "--scene", "cad", "--units", "2", "--meta", "note=x",
                       "--data-dir", m_dir->path()});
        QCOMPARE(out.value("billingMessages").toArray(),
                 QJsonArray({QJsonObject{{"error", false}, {"message", "扣费结算已确认"}}}));
        QCOMPARE(out.value("ok").toBool(), true);
        const QJsonObject settlement = out.value("settlement").toObject();
        QCOMPARE(settlement.value("status").toInt(), 1);
        // The key consists of a fixed prefix, the operation and "final". The scene does not enter
        // into it: tool-2 is settled under "pdf" below and still gets telvo-cad:tool-2:final.
        QCOMPARE(settlement.value("idempotencyKey").toString(), QStringLiteral("telvo-cad:tool-1:final"));
        QCOMPARE(balance(), before - 2);
        // Again: answered from the outbox.
        out = runTool({"settle", "--operation", "tool-1", "--scene", "cad", "--units", "2", "--data-dir", m_dir->path()});
        // The whole object has to match the first answer, including its key and record. The empty
        // message list shows that a repeated settle does not announce the confirmation a second
        // time.
        QCOMPARE(out.value("settlement").toObject(), settlement);
        QCOMPARE(out.value("billingMessages").toArray(), QJsonArray());

        // A refusal in the service's JSON: exit 1; 503: deferred, exit 3. The
        // deferred one goes last: its retry falls due after 5 s, and a later
        // settle's sign-in flush on a slow machine would send it early.
        m_standin.enqueueFor(kConsumePath, Reply::json(200, "{\"code\":\"REFUSED\",\"message\":\"拒绝\",\"success\":false}"));
        out = runTool({"settle", "--operation", "tool-3", "--scene", "pdf", "--units", "1", "--data-dir", m_dir->path()}, 1);
        QCOMPARE(out.value("settlement").toObject().value("status").toInt(), 4);
        // Zero units give status 0 and exit 0, and no row is stored for them: the listing below
        // has no entry for tool-4.
        out = runTool({"settle", "--operation", "tool-4", "--scene", "pdf", "--units", "0", "--data-dir", m_dir->path()});
        QCOMPARE(out.value("settlement").toObject().value("status").toInt(), 0);
        m_standin.enqueueFor(kConsumePath, Reply::json(503, "{\"code\":503,\"message\":\"忙\"}"));
        out = runTool({"settle", "--operation", "tool-2", "--scene", "pdf", "--units", "1", "--data-dir", m_dir->path()}, 3);
        QCOMPARE(out.value("settlement").toObject().value("status").toInt(), 2);

        // Without --flush the outbox is only read, however long the machine took.
        QList<QJsonObject> lines = runToolLines({"outbox", "--rows", "--data-dir", m_dir->path()});
        // One summary line plus three rows, in the order of the settles: tool-1 at index 1, tool-3
        // at 2 and tool-2 at 3.
        QCOMPARE(lines.size(), 4);
        const QJsonObject retry = lines.at(3);
        // Compared as a whole object, so a count that is added to or dropped from the summary
        // fails here too. Its error message is the one of tool-2, the latest charge to go wrong.
        QCOMPARE(lines.at(0).value("summary").toObject(),
                 QJsonObject({{"pending", 1}, {"inFlight", 0}, {"settled", 1}, {"permanentlyFailed", 1},
                              {"lastErrorMessage", retry.value("lastErrorMessage")}}));
        QVERIFY(!retry.value("lastErrorMessage").toString().isEmpty());
        QCOMPARE(lines.at(2).value("lastErrorMessage").toString(), QStringLiteral("拒绝"));
        QCOMPARE(retry.value("idempotencyKey").toString(), QStringLiteral("telvo-cad:tool-2:final"));
        QCOMPARE(retry.value("state").toString(), QStringLiteral("PENDING_RETRY"));
        QCOMPARE(retry.value("attemptCount").toInt(), 1);
        QCOMPARE(retry.value("lastErrorCode").toString(), QStringLiteral("HTTP_503"));
        QVERIFY(!retry.value("nextAttemptAt").toString().isEmpty());
        // tool-1 went through at the first attempt, so its error code is a JSON null and not an
        // empty text.
        QVERIFY(lines.at(1).value("lastErrorCode").isNull());

        // --include-deferred sends tool-2 before its retry time. Settled rises from 1 to 2 and
        // pending falls to 0, while the refused tool-3 is not among the settled ones. Without
        // --rows only the summary line is printed.
        lines = runToolLines({"outbox", "--flush", "--include-deferred", "--data-dir", m_dir->path()});
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.at(0).value("summary").toObject().value("settled").toInt(), 2);
        QCOMPARE(lines.at(0).value("summary").toObject().value("pending").toInt(), 0);

        // Both forms have to hide the key. The byte count is what shows that a real key was
        // received behind the redacted text.
        for (const QStringList &args : {QStringList{"lease"}, QStringList{"lease", "--force"}}) {
            out = runTool(args);
            const QJsonObject lease = out.value("lease").toObject();
            QCOMPARE(lease.value("apiKey").toString(), QStringLiteral("[redacted]"));
            QVERIFY(lease.value("apiKeyBytes").toInt() > 0);
            QVERIFY(lease.value("generation").toInteger() >= 1);
        }
    }

    // Killed while the stand-in holds the reply: the row stays IN_FLIGHT,
    // and the next flush resends it under the same request id.
    void killedWhileTheReplyIsHeld()
    {
        // Read before the crash, so the check at the end covers all sends of this charge together:
        // 3 points in total, however often it went out.
        const qint64 before = balance();
        Reply held = Reply::json(200, "{}");
        held.holdUntilReleased = true;
        m_standin.enqueueFor(kConsumePath, held);
        killDuringSettle("crash-1", [this] { return m_standin.heldCount() == 1; });
        const QString file = QDir(m_dir->path()).filePath(kOutboxFile);
        // Read straight from the file while no tool is running. The state was on disk before the
        // answer came, and that is what lets a later process know the charge may already have been
        // sent.
        QCOMPARE(sqliteQuery(file, "SELECT state FROM billing_outbox WHERE operation_id='crash-1'"), QByteArray("IN_FLIGHT"));

        const QList<QJsonObject> rows = runToolLines({"outbox", "--flush", "--rows", "--data-dir", m_dir->path()});
        // The summary and the one row of this folder.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).value("state").toString(), QStringLiteral("SETTLED"));
        // The restore's own flush may send it once more before the profile
        // confirms the account; every send carries the same request id.
        QVERIFY(consumeRequestIds().count("telvo-cad:crash-1:final") >= 2);
        QCOMPARE(balance(), before - 3);
    }

    // The stand-in books the charge and never answers: the flush gets the
    // stored record back, and the balance fell once.
    void killedAfterTheChargeWasBooked()
    {
        const qint64 before = balance();
        // Holds one answer only. The flush further down sends the second request, which is
        // answered without delay.
        m_standin.holdSettlementAnswers(1);
        killDuringSettle("crash-2", [this] { return m_standin.heldCount() == 1; });
        QCOMPARE(balance(), before - 3);
        const QList<QJsonObject> rows = runToolLines({"outbox", "--flush", "--rows", "--data-dir", m_dir->path()});
        QCOMPARE(rows.at(1).value("state").toString(), QStringLiteral("SETTLED"));
        QVERIFY(consumeRequestIds().count("telvo-cad:crash-2:final") >= 2);
        QCOMPARE(balance(), before - 3);
        // The balance alone could hide a double booking that was evened out; the ledger shows that
        // the record id the row ended up with stands there once.
        QCOMPARE(ledgerLines(rows.at(1).value("serverRecordId").toString()), 1);
    }

    // The killed settle's charge is sent by the next start once: the
    // restore's "account changed" names the same account, and the profile
    // answer that comes while the request is held sends nothing more.
    void flushAfterAKilledSettleSendsOnce()
    {
        // Stricter than the two crash tests above, which accept two or more sends: here the total
        // has to be exactly two.
        const qint64 before = balance();
        m_standin.holdSettlementAnswers(1);
        killDuringSettle("crash-5", [this] { return m_standin.heldCount() == 1; });
        // Lets go of the answer meant for the dead process. heldCount() drops back, so the wait
        // for 1 further down can only be met by the flush's own request.
        m_standin.releaseHeld();
        // The log keeps the profile requests of earlier tests, so only a rise above this number
        // tells that the flush has asked for the profile.
        const int profilesBefore = requestCount("/translation-billing/profile");
        m_standin.holdSettlementAnswers(1);
        QProcess flush;
        startTool(flush, {"outbox", "--flush", "--rows", "--data-dir", m_dir->path()});
        QVERIFY(QTest::qWaitFor([this] { return m_standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        // The charge is still held at this point. Releasing it before the profile request was seen
        // would skip the very overlap that could trigger a second send.
        QVERIFY(QTest::qWaitFor([&] { return requestCount("/translation-billing/profile") > profilesBefore; }, TestSupport::kEventWaitMs));
        m_standin.releaseHeld();
        QVERIFY(flush.waitForFinished(60000));
        QCOMPARE(flush.exitCode(), 0);
        const QList<QJsonObject> rows = TestSupport::jsonLines(flush.readAllStandardOutput());
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).value("state").toString(), QStringLiteral("SETTLED"));
        // One request per attempt: the killed one and the flush's.
        QCOMPARE(consumeRequestIds().count("telvo-cad:crash-5:final"), 2);
        QCOMPARE(balance(), before - 3);
    }

    // Two processes on one outbox: the flush of the second leaves alone the
    // row the first is still sending, and the first finishes it.
    void twoToolsOnOneOutbox()
    {
        // The counterpart to the crash tests: the row is IN_FLIGHT here as well, but the process
        // that sends it is alive, so another process must not take it over.
        const qint64 before = balance();
        m_standin.holdSettlementAnswers(1);
        QProcess settle;
        startTool(settle, {"settle", "--operation", "shared-1", "--scene", "cad", "--units", "3", "--data-dir",
                           m_dir->path()});
        // The second tool may start only when the first one's request is on its way; otherwise its
        // flush could find no row yet, or be the one to send it.
        QVERIFY(QTest::qWaitFor([this] { return m_standin.heldCount() == 1; }, TestSupport::kEventWaitMs));

        const QList<QJsonObject> lines =
            runToolLines({"outbox", "--flush", "--include-deferred", "--rows", "--data-dir", m_dir->path()});
        QCOMPARE(lines.size(), 2);
        // Even --include-deferred, which overrides the retry time, does not touch the row.
        QCOMPARE(lines.at(1).value("state").toString(), QStringLiteral("IN_FLIGHT"));
        // The same charge settled again meanwhile is told it is pending.
        const QJsonObject again = runTool({"settle", "--operation", "shared-1", "--scene", "cad", "--units", "3",
                                           "--data-dir", m_dir->path()}, 3);
        // Status 2 with exit code 3 is also what a deferred charge gives. The request count below
        // shows that this answer was given without sending anything.
        QCOMPARE(again.value("settlement").toObject().value("status").toInt(), 2);
        QCOMPARE(consumeRequestIds().count("telvo-cad:shared-1:final"), 1);

        m_standin.releaseHeld();
        QVERIFY(settle.waitForFinished(60000));
        QCOMPARE(settle.exitCode(), 0);
        // The first tool's own output reports success, so neither the flush nor the second settle
        // took the result away from it.
        QCOMPARE(TestSupport::lastJsonLine(settle.readAllStandardOutput()).value("settlement").toObject().value("status").toInt(), 1);
        QCOMPARE(consumeRequestIds().count("telvo-cad:shared-1:final"), 1);
        QCOMPARE(balance(), before - 3);
    }

    // A command that ends normally while its start-up flush is sending a
    // charge waits for that answer; a second process on the same outbox
    // meanwhile leaves the row alone. One request per attempt at the stand-in.
    void normalExitWaitsForItsOpenSettlement()
    {
        // Two attempts are expected for this charge in total: the 503 inside dueRetryRow and the
        // one by the start-up flush of the estimate command. The count of 2 is checked three times
        // over, and the balance still falls by a single point.
        const qint64 before = balance();
        const QString file = dueRetryRow("exit-1");
        // Set after dueRetryRow, which makes a consume request itself and would otherwise use up
        // the hold.
        m_standin.holdSettlementAnswers(1);
        const int estimatesBefore = requestCount("/translation-billing/estimate");
        QProcess estimate;
        // Neither the request nor the command's wait may end on a loaded machine.
        startTool(estimate, {"--wait-ms", "120000", "--timeout-ms", "120000", "estimate", "--scene", "cad", "--units",
                             "1", "--data-dir", m_dir->path()});
        QVERIFY(QTest::qWaitFor([this] { return m_standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        // Shows that the command's own work is under way too. From here on the open charge is what
        // keeps the process from ending.
        QVERIFY(QTest::qWaitFor([&] { return requestCount("/translation-billing/estimate") > estimatesBefore; },
                                TestSupport::kEventWaitMs));

        const QList<QJsonObject> lines =
            runToolLines({"outbox", "--flush", "--include-deferred", "--rows", "--data-dir", m_dir->path()});
        QCOMPARE(lines.at(1).value("state").toString(), QStringLiteral("IN_FLIGHT"));
        // By now another process has started, flushed and ended, and the estimate is still waiting
        // for its charge.
        QCOMPARE(estimate.state(), QProcess::Running);
        QCOMPARE(consumeRequestIds().count("telvo-cad:exit-1:final"), 2);

        m_standin.releaseHeld();
        QVERIFY(estimate.waitForFinished(60000));
        QCOMPARE(estimate.exitStatus(), QProcess::NormalExit);
        QCOMPARE(estimate.exitCode(), 0);
        QCOMPARE(TestSupport::lastJsonLine(estimate.readAllStandardOutput()).value("ok").toBool(), true);
        QCOMPARE(sqliteQuery(file, "SELECT state FROM billing_outbox WHERE operation_id='exit-1'"), QByteArray("SETTLED"));
        // A further flush finds the row settled and sends nothing, so the count stays at 2.
        runToolLines({"outbox", "--flush", "--include-deferred", "--data-dir", m_dir->path()});
        QCOMPARE(consumeRequestIds().count("telvo-cad:exit-1:final"), 2);
        QCOMPARE(balance(), before - 1);
    }

    // The answer does not come within the command's wait: it still ends
    // normally, and the row it leaves waits its retry delay instead of going
    // out again at once with the next process.
    void normalExitReleasesTheRowForItsRetryDelay()
    {
        // The same start as the test before, but with a wait of 4 s and an answer that is not let
        // go until the process has ended.
        const qint64 before = balance();
        const QString file = dueRetryRow("exit-2");
        m_standin.holdSettlementAnswers(1);
        // Taken before the process starts, so it lies before the moment of release, and adding 30
        // s gives a lower bound for the retry time that does not depend on how long the command
        // took.
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject out =
            runTool({"--wait-ms", "4000", "estimate", "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()});
        QCOMPARE(out.value("ok").toBool(), true);
        // The answer is still being held, so the normal end was not brought about by a reply.
        QCOMPARE(m_standin.heldCount(), 1);
        // The attempt count is 2: the 503 from dueRetryRow and the attempt given up here.
        // PROCESS_EXITED takes the place of HTTP_503 as the last error.
        QCOMPARE(sqliteQuery(file, "SELECT state, last_error_code, attempt_count FROM billing_outbox "
                              "WHERE operation_id='exit-2'"),
                 QByteArray("PENDING_RETRY|PROCESS_EXITED|2"));
        // The second attempt's delay, 30 s, from the moment of the release.
        QVERIFY(sqliteQuery(file, "SELECT next_attempt_at_ms FROM billing_outbox WHERE operation_id='exit-2'").toLongLong()
                >= started + 30000);

        // Neither a plain flush nor the start of another settle may send the row before its time.
        // The settle of exit-3 goes through meanwhile, so a waiting row does not block other
        // charges.
        runToolLines({"outbox", "--flush", "--data-dir", m_dir->path()});
        runTool({"settle", "--operation", "exit-3", "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()});
        QCOMPARE(consumeRequestIds().count("telvo-cad:exit-2:final"), 2);

        m_standin.releaseHeld();
        // The third send overrides the delay and settles the row. Together with exit-3 this makes
        // two charges of one point, hence before - 2 at the end.
        const QList<QJsonObject> lines =
            runToolLines({"outbox", "--flush", "--include-deferred", "--rows", "--data-dir", m_dir->path()});
        QCOMPARE(consumeRequestIds().count("telvo-cad:exit-2:final"), 3);
        QCOMPARE(sqliteQuery(file, "SELECT state FROM billing_outbox WHERE operation_id='exit-2'"), QByteArray("SETTLED"));
        QCOMPARE(balance(), before - 2);
    }

    // An outbox whose bytes 100-4100 were overwritten: the next settle moves
    // it aside, says so once, and settles in a fresh outbox; later commands
    // hear nothing more of it.
    void damagedOutboxIsHealedByTheNextSettle()
    {
        const qint64 before = balance();
        runTool({"settle", "--operation", "dmg-1", "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()});
        const QString file = QDir(m_dir->path()).filePath(kOutboxFile);
        QFile bytes(file);
        QVERIFY(bytes.open(QIODevice::ReadWrite));
        QVERIFY(bytes.size() > 4100);
        // The first 100 bytes hold the SQLite file header and stay as they are, so the file still
        // presents itself as a database and the damage shows only in the content behind it. The
        // 4000 bytes written here cover offsets 100 to 4099.
        bytes.seek(100);
        bytes.write(QByteArray(4000, '\x42'));
        bytes.close();

        QJsonObject out =
            runTool({"settle", "--operation", "dmg-2", "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()});
        QCOMPARE(out.value("settlement").toObject().value("status").toInt(), 1);
        // The damaged file is renamed and not deleted, so its content can still be looked at.
        const QStringList aside =
            QDir(m_dir->path()).entryList({QStringLiteral("commerce-billing-outbox.damaged-*.sqlite")});
        QCOMPARE(aside.size(), 1);
        const QString said = QJsonDocument(out.value("billingMessages").toArray()).toJson(QJsonDocument::Compact);
        // The message has to contain the actual name of the file, which tells the user where the
        // old outbox went.
        QVERIFY2(said.contains(aside.first()), qPrintable(said));
        QCOMPARE(sqliteQuery(file, "PRAGMA integrity_check"), QByteArray("ok"));

        out = runTool({"settle", "--operation", "dmg-3", "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()});
        // The plain confirmation as the only message: the damage is not reported again by the next
        // command.
        QCOMPARE(out.value("billingMessages").toArray(),
                 QJsonArray({QJsonObject{{"error", false}, {"message", "扣费结算已确认"}}}));
        QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("commerce-billing-outbox.damaged-*")}).size(), 1);
        QCOMPARE(balance(), before - 3);
    }

    // The start-up flush's refusal of another charge arrives while this
    // settle waits for its own answer: it waits on and reports its own.
    void settleOutlivesAnotherChargesError()
    {
        // Prepares a row of another charge that is due, so the next tool's start-up flush has
        // something to send besides its own settle.
        m_standin.enqueueFor(kConsumePath, Reply::json(503, "{\"code\":503,\"message\":\"忙\"}"));
        runTool({"settle", "--operation", "other-1", "--scene", "pdf", "--units", "1", "--data-dir", m_dir->path()}, 3);
        const QString file = QDir(m_dir->path()).filePath(kOutboxFile);
        // Clearing the retry time makes the row due at once.
        sqliteQuery(file, "UPDATE billing_outbox SET next_attempt_at_ms=NULL WHERE operation_id='other-1'");

        Reply refused = Reply::json(200, "{\"code\":\"REFUSED\",\"message\":\"拒绝\",\"success\":false}");
        refused.holdUntilReleased = true;
        // Replies for one path are handed out in the order they were queued. The start-up flush
        // sends other-1 first and gets the refusal; own-1 follows and gets the late answer.
        // Swapping the two would test something else.
        m_standin.enqueueFor(kConsumePath, refused);
        // Answered well after the refusal is let go.
        Reply late = Reply::json(200, "{\"code\":0,\"message\":\"ok\",\"data\":{\"chargedPower\":2}}");
        // Leaves 3 s in which own-1 is still open, so the refusal arrives during its wait.
        late.delayMs = 3000;
        m_standin.enqueueFor(kConsumePath, late);
        QProcess settle;
        startTool(settle, {"settle", "--operation", "own-1", "--scene", "cad", "--units", "2", "--data-dir",
                           m_dir->path()});
        // Releasing the refusal before own-1 was sent would let it arrive before the settle has
        // begun to wait.
        QVERIFY(QTest::qWaitFor([this] { return consumeRequestIds().contains("telvo-cad:own-1:final"); }, TestSupport::kEventWaitMs));
        m_standin.releaseHeld();
        QVERIFY(settle.waitForFinished(60000));
        const QJsonObject out = TestSupport::lastJsonLine(settle.readAllStandardOutput());
        QCOMPARE(settle.exitCode(), 0);
        QCOMPARE(out.value("settlement").toObject().value("status").toInt(), 1);
        // Both outcomes stand side by side in the outbox. The rows are sorted by operation, so
        // other-1 comes before own-1.
        QCOMPARE(sqliteQuery(file, "SELECT operation_id, state FROM billing_outbox ORDER BY operation_id"),
                 QByteArray("other-1|PERMANENTLY_FAILED\nown-1|SETTLED"));
    }

    // A child settling in a loop, killed 20 times at random points; one
    // final flush leaves every stored operation settled and charged once.
    void killedAtRandomPoints()
    {
        // Looks for crash points the held replies do not reach, such as a kill in the middle of a
        // database write. Each run uses the same outbox, so a later child also starts on the rows
        // an earlier one left open.
        const qint64 before = balance();
        // The fixed seed gives the same 20 delays in each run of the test; what the child is doing
        // at those moments still varies with the machine.
        QRandomGenerator random(55);
        for (int run = 0; run < 20; ++run) {
            QProcess child;
            child.setProgram(QCoreApplication::applicationFilePath());
            // The run number goes into the operation names, for example loop3-0. If names came
            // back in a later run, the outbox would answer them as already settled and nothing new
            // would be charged.
            child.setArguments({"--child-settle-loop", m_standin.baseUrl().toString(), m_dir->path(),
                                QStringLiteral("loop%1").arg(run)});
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("ZVK_TEST_APP_KEY", m_standin.appKey());
            env.insert("ZVK_TEST_CA_FILE", CommerceStandin::caCertificateFile());
            child.setProcessEnvironment(env);
            child.start();
            QVERIFY(child.waitForStarted(10000));
            // Also ends when the child has stopped, so a failed sign-in shows up at once with its
            // error output and not after the full wait.
            QVERIFY(QTest::qWaitFor([&] { return child.canReadLine() || child.state() != QProcess::Running; }, TestSupport::kEventWaitMs));
            const QByteArray first = child.readLine();
            QVERIFY2(first.startsWith("signed-in"), QByteArray(first + child.readAllStandardError()).constData());
            // Gives 10 to 199 ms, as the upper bound is not included. The count starts after the
            // sign-in, so the kill falls into the settling.
            QTest::qWait(int(random.bounded(10, 200)));
            child.kill();
            QVERIFY(child.waitForFinished(10000));
        }
        const QList<QJsonObject> lines =
            runToolLines({"outbox", "--flush", "--include-deferred", "--rows", "--data-dir", m_dir->path()});
        // The summary and at least 20 rows: on average a child has to have stored one charge or
        // more before it was killed.
        QVERIFY(lines.size() > 20);
        int charged = 0;
        QHash<QString, int> ledger = ledgerCounts();
        // Starts at 1 because index 0 is the summary.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QJsonObject row = lines.at(i);
            QCOMPARE(row.value("state").toString(), QStringLiteral("SETTLED"));
            // A charge booked twice under one record id would give 2 here, and one marked as
            // settled without being booked would give 0.
            QCOMPARE(ledger.value(row.value("serverRecordId").toString()), 1);
            charged += row.value("units").toInt();
        }
        // One unit costs one point, so the sum of the units has to equal the fall of the balance.
        // A booking that no outbox row knows about would show up here.
        QCOMPARE(balance(), before - charged);
        const QString file = QDir(m_dir->path()).filePath(kOutboxFile);
        QCOMPARE(sqliteQuery(file, "PRAGMA integrity_check"), QByteArray("ok"));
    }

private:
    // The common options come first and the command after them. A test that needs another wait
    // gives --wait-ms again in args, so it lands behind the 20000 set here.
    QStringList toolArgs(const QStringList &args) const
    {
        return QStringList{"--base-url", m_standin.baseUrl().toString(), "--ca-file",
                           CommerceStandin::caCertificateFile(), "--app-id", m_appId, "--wait-ms", "20000"}
            + args;
    }

    // Pairs in the form NAME=value; startTool and killDuringSettle take them apart again for
    // QProcess.
    QStringList toolEnv() const
    {
        return {"ZVK_COMMERCE_APP_KEY=" + m_standin.appKey(),
                "ZVK_TEST_PASSWORD=" + FakeCommerceBackendOptions().demoPassword};
    }

    // Runs the tool to its end, for at most 60 s, and returns its result even when the exit code
    // is wrong.
    TestSupport::ProcessResult run(const QStringList &args, int expectedExit)
    {
        const TestSupport::ProcessResult result =
            TestSupport::run(TestSupport::binDir() + "/commercetool", toolArgs(args), {}, 60000, toolEnv());
        // The comparison below reports just the two numbers, so the arguments and the output are
        // logged here first.
        if (result.exitCode != expectedExit)
            qWarning() << args << result.exitCode << result.out << result.err;
        // A failing QCOMPARE leaves its function with a bare return, which a function with a
        // result cannot do. Inside the lambda it marks the test as failed and run goes on, so
        // callers still get the output of a failed command.
        [&] { QCOMPARE(result.exitCode, expectedExit); }();
        return result;
    }

    // Earlier lines of the output are dropped. Use runToolLines for a command that prints more
    // than one.
    QJsonObject runTool(const QStringList &args, int expectedExit = 0)
    {
        return TestSupport::lastJsonLine(run(args, expectedExit).out);
    }

    QList<QJsonObject> runToolLines(const QStringList &args) { return TestSupport::jsonLines(run(args, 0).out); }

    // Starts commercetool in the background with the arguments.
    void startTool(QProcess &tool, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Cut at the first '=' only: A=b=c gives the name A and the value b=c, so a value may
        // contain the sign itself.
        for (const QString &pair : toolEnv())
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        tool.setProcessEnvironment(env);
        tool.start(TestSupport::binDir() + "/commercetool", toolArgs(args));
        // A failure here leaves only this helper. The calling test runs on until its own next
        // check.
        QVERIFY(tool.waitForStarted(10000));
    }

    // Starts "settle" for the operation, waits until `reached`, kills it.
    void killDuringSettle(const QString &operation, const std::function<bool()> &reached)
    {
        // Settles 3 units of "cad" each time, which is where the before - 3 in the crash tests
        // comes from.
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &pair : toolEnv())
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        tool.setProcessEnvironment(env);
        tool.start(TestSupport::binDir() + "/commercetool",
                   toolArgs({"settle", "--operation", operation, "--scene", "cad", "--units", "3", "--data-dir",
                             m_dir->path()}));
        QVERIFY(tool.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor(reached, TestSupport::kEventWaitMs));
        // Ends the process without giving it a chance to tidy up, so the row stays as it was last
        // written.
        tool.kill();
        QVERIFY(tool.waitForFinished(10000));
        // Proves that the kill hit a running process. A tool that had finished by itself before
        // would report NormalExit.
        QCOMPARE(tool.exitStatus(), QProcess::CrashExit);
    }

    // A row for the operation that failed once with 503 and is due now; the
    // outbox file's path.
    QString dueRetryRow(const QString &operation)
    {
        // The reply has to be queued before the settle starts. Afterwards the row has an attempt
        // count of 1, and one request for it is in the log; callers add that to the numbers they
        // expect.
        m_standin.enqueueFor(kConsumePath, Reply::json(503, "{\"code\":503,\"message\":\"忙\"}"));
        runTool({"settle", "--operation", operation, "--scene", "cad", "--units", "1", "--data-dir", m_dir->path()}, 3);
        const QString file = QDir(m_dir->path()).filePath(kOutboxFile);
        // With no retry time the row is due at once, so a caller need not wait out the delay or
        // pass --include-deferred.
        sqliteQuery(file, QStringLiteral("UPDATE billing_outbox SET next_attempt_at_ms=NULL WHERE operation_id='%1'")
                         .arg(operation));
        return file;
    }

    // Asks the service through a command of its own and not the outbox, so it shows what was
    // really booked. An answer without the value gives -1.
    qint64 balance()
    {
        return runTool({"call", "profile"}).value("value").toObject().value("balancePoints").toInteger(-1);
    }

    int requestCount(const QString &path)
    {
        int n = 0;
        for (const LoopbackHttpsServer::Request &r : m_standin.server().requests())
            n += r.path.endsWith(path.toUtf8()) ? 1 : 0;
        return n;
    }

    // One entry for each request, repeats included, in the order of the log. That is why the tests
    // count ids here and why an operation name must not be used by two of them.
    QStringList consumeRequestIds()
    {
        QStringList ids;
        for (const LoopbackHttpsServer::Request &r : m_standin.server().requests())
            if (r.path.endsWith(kConsumePath.toUtf8()))
                ids.append(QJsonDocument::fromJson(r.body).object().value("requestId").toString());
        return ids;
    }

    // Ledger lines per record id, over every page.
    QHash<QString, int> ledgerCounts()
    {
        QHash<QString, int> counts;
        // Stops at the last page. The bound of 49 pages, or 4900 lines at 100 a page, only keeps a
        // wrong hasMore from looping without end.
        for (int page = 1; page < 50; ++page) {
            const QJsonObject value = runTool({"ledger", "--page", QString::number(page), "--page-size", "100"})
                                          .value("value").toObject();
            for (const QJsonValue &line : value.value("records").toArray())
                ++counts[line.toObject().value("id").toString()];
            if (!value.value("hasMore").toBool())
                break;
        }
        return counts;
    }

    // Gives 0 for a record that is not in the ledger.
    int ledgerLines(const QString &recordId) { return ledgerCounts().value(recordId); }

    CommerceStandin m_standin;
    QString m_appId;
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace

// The child's side of killedAtRandomPoints. It signs in for itself, reports that with one line and
// then settles without end until it is killed. Only a failed start returns: 2 for the CA file, 1
// for the sign-in.
int runSettleLoopChild(const QString &baseUrl, const QString &dataDir, const QString &prefix)
{
    QString error;
    // The parent's CA: each process makes its own.
    if (!ToolSupport::trustCaFile(qEnvironmentVariable("ZVK_TEST_CA_FILE"), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    // Each object takes a pointer to ones declared before it, so on an early return the users are
    // destroyed ahead of what they use.
    HttpCommerceBackend backend(HttpCommerceBackend::applicationOptions(baseUrl, qEnvironmentVariable("ZVK_TEST_APP_KEY")));
    AccountService account(&backend);
    BillingOutboxRepository repository(QDir(dataDir).filePath(kOutboxFile));
    BillingService service(&account, &backend, &repository, true);
    QEventLoop loop;
    QString failure;
    QObject::connect(&account, &AccountService::authenticationFinished, &loop, [&](bool, const QString &message) {
        failure = message;
        loop.quit();
    });
    account.authenticate(AccountTests::demoSignIn());
    loop.exec();
    if (!account.isAuthenticated()) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::printf("signed-in\n");
    // Output to a pipe is buffered. Without the flush the line would stay in the child, and the
    // parent would wait for it in vain.
    std::fflush(stdout);
    QString waiting;
    QObject::connect(&service, &BillingService::settlementReady, &loop, [&](const UsageDescriptor &usage) {
        // Charges left by killed children may be settled in between. Only the answer to the
        // current one moves the loop on.
        if (usage.operationId == waiting)
            loop.quit();
    });
    // An error moves the loop on as well, whichever charge it belongs to. Without this a deferred
    // or refused charge would leave the child waiting and no further rows would be written.
    QObject::connect(&service, &BillingService::billingMessageChanged, &loop, [&](const QString &, bool error) {
        if (error)
            loop.quit();
    });
    // Has no end of its own. New names, such as loop3-0 and loop3-1, make each pass a new charge
    // of one unit.
    for (int i = 0;; ++i) {
        waiting = QStringLiteral("%1-%2").arg(prefix).arg(i);
        service.settleUsage(UsageDescriptor{waiting, BillingScene::Cad, QString(), 1, {}});
        loop.exec();
    }
}

// The class sits in an unnamed namespace, so this function is how other code gets at the test.
std::unique_ptr<QObject> makeBillingServiceToolTest()
{
    return std::make_unique<BillingServiceToolTest>();
}

#include "tst_BillingServiceTool.moc"
