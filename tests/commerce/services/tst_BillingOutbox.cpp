/*
 * Tests the SQLite outbox that carries a usage charge from pending through in flight to settled or
 * failed, one row per account scope and idempotency key. The tests drive the repository through
 * its public methods and then often read the file with the separate sqlite3 program, which sees
 * committed data only. Injected clocks make stamps and retry times exact. Two functions at the end
 * are the work of child processes: one settles rows beside the parent, the other holds a row in
 * flight until its input closes. They report on standard output, which the parent test reads.
 */
#include "ServiceTests.h"

#include "commerce/services/BillingOutboxRepository.h"

#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

using namespace TelvoCommerce;

namespace {

const QString kScope = QStringLiteral("account-a");

// A clock that moves one millisecond per reading, so that every stamp differs.
struct SteppingClock
{
    // The value the next reading returns. The first reading gives 1'800'000'000'000 and the second
    // one more. Tests also read and change it directly, to work out a due time or to jump ahead
    // without using up a reading.
    qint64 ms = 1'800'000'000'000;
    // The returned function keeps a pointer to this object, so the clock must outlive the
    // repository and stay where it is. The tests declare the clock first, which makes it the last
    // to be destroyed.
    BillingOutboxRepository::Clock clock()
    {
        return [this] { return QDateTime::fromMSecsSinceEpoch(ms++, Qt::UTC); };
    }
};

// Builds a charge with defaults, so that a test names just the fields it is about. The units come
// second here but fourth in UsageDescriptor; keep that in mind when adding a parameter.
UsageDescriptor outboxUsage(const QString &operationId, qint64 units = 3, BillingScene scene = BillingScene::Cad,
                      const QString &customScene = {}, const QVariantMap &metadata = {})
{
    return UsageDescriptor{operationId, scene, customScene, units, metadata};
}

// Gives the idempotency key of an operation: "op-1" becomes "telvo-cad:op-1:final". Equal
// operation ids give equal keys, which lets a test find a row again without keeping the key.
QString keyOf(const QString &operationId)
{
    return QStringLiteral("telvo-cad:%1:final").arg(operationId);
}

// Runs one statement or dot command in a process of its own, so the answer shows what is committed
// to the file and not what an open connection still holds. Columns come back joined by "|" and
// rows by line breaks. Errors are not reported here, so a caller that writes has to check the
// effect itself.
QByteArray sqlite(const QString &file, const QString &sql)
{
    const TestSupport::ProcessResult result =
        TestSupport::run(QStandardPaths::findExecutable(QStringLiteral("sqlite3")), {file, sql});
    return result.out.trimmed();
}

// The repository's own connection: its name is private, but Qt lists it.
QString journalModeOfOpenRepository()
{
    for (const QString &name : QSqlDatabase::connectionNames()) {
        if (!name.startsWith(QLatin1String("telvo-billing-outbox-")))
            continue;
        // The false keeps Qt from opening the connection if it is closed. The question has to go
        // through the repository's own connection, because an in-memory database cannot be seen
        // from another one. The first matching name is used, so callers should have a single
        // repository open.
        QSqlQuery query(QSqlDatabase::database(name, false));
        if (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next())
            return query.value(0).toString();
    }
    return {};
}

QByteArray compactJson(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// Metadata whose stored (sanitised) compact JSON is exactly `bytes` long.
QVariantMap metadataOfJsonSize(int bytes)
{
    QVariantMap metadata;
    // Entries of about 111 bytes up to 120 short, then one value that fills the rest.
    for (int index = 0; compactJson(metadata).size() < bytes - 120; ++index)
        metadata.insert(QStringLiteral("m%1").arg(index, 4, 10, QLatin1Char('0')), QString(100, QLatin1Char('x')));
    // The entry goes in empty first, so that its comma, name and quotes are already measured. For
    // 16384 bytes the loop stops at 147 entries and 16318 bytes; the empty entry makes that 16325,
    // which leaves 59 to fill.
    metadata.insert(QStringLiteral("z"), QString());
    const int missing = bytes - int(compactJson(BillingOutboxRepository::sanitizedMetadata(metadata)).size());
    // The filler is plain ASCII, so one character adds one byte. What is missing stays below 256,
    // the length at which sanitising cuts a text, so the filler arrives whole.
    metadata.insert(QStringLiteral("z"), QString(qBound(0, missing, 256), QLatin1Char('y')));
    return metadata;
}

// Takes a number of new charges through store, send and settle, and returns how many passed all
// three steps. The parent test and the child process both use it, so both put the same load on the
// file. A failed step does not stop the loop; it shows as a lower count.
int settleLoop(BillingOutboxRepository &repository, const QString &scope, int count)
{
    int settled = 0;
    for (int index = 0; index < count; ++index) {
        // The scope is part of the operation id, so "account-a" gives "account-a-op-0" and
        // onwards. A second call with the same scope would meet the keys of the first.
        const QString operation = QStringLiteral("%1-op-%2").arg(scope).arg(index);
        const CommerceResult<BillingOutboxRecord> stored = repository.upsertPending(scope, outboxUsage(operation), keyOf(operation));
        const CommerceResult<bool> sent = repository.markInFlight(scope, keyOf(operation));
        BillingSettlement settlement;
        settlement.status = 1;
        settlement.chargedPower = 1;
        const CommerceResult<bool> done = repository.markSettled(scope, keyOf(operation), settlement);
        // The two marks tell "no error" and "a row was changed" apart: a refused move can come
        // back without an error but with a false value. Testing value catches both.
        if (stored.ok && sent.value && done.value)
            ++settled;
        // The returned count says that something failed but not what, so the errors are written
        // out here. Successful steps have an empty code and are passed over.
        for (const CommerceError &error : {stored.error, sent.error, done.error}) {
            if (!error.code.isEmpty())
                qWarning("%s: %s", qPrintable(error.code), qPrintable(error.message));
        }
    }
    return settled;
}

// Each test makes a repository of its own, in memory or in a fresh temporary folder, so no rows
// pass from one test to the next. Where the file is read or damaged after use, an inner block
// closes the repository first.
class BillingOutboxTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void schemaAndJournal_data()
    {
        QTest::addColumn<bool>("inMemory");
        QTest::addColumn<QString>("journalMode");
        // A file database is expected to use write-ahead logging. SQLite cannot do that for a
        // database in memory, which stays in its "memory" mode.
        QTest::newRow("file") << false << QStringLiteral("wal");
        QTest::newRow("memory") << true << QStringLiteral("memory");
    }

    void schemaAndJournal()
    {
        QFETCH(bool, inMemory);
        QFETCH(QString, journalMode);
        const auto dir = TestSupport::makeTempDir();
        // The folder does not exist yet: the repository makes it.
        const QString file = dir->filePath(QStringLiteral("data/sub/commerce-billing-outbox.sqlite"));
        const QString path = inMemory ? QStringLiteral(":memory:") : file;
        {
            BillingOutboxRepository repository(path);
            QCOMPARE(repository.databasePath(), path);
            // Constructing the repository must not touch the disk. The folder and the file appear
            // with the first call that needs the database, here ensureOpen.
            QVERIFY(!QFileInfo::exists(file));
            const CommerceResult<bool> opened = repository.ensureOpen();
            QVERIFY2(opened.ok, qPrintable(opened.error.message));
            // Asked while the repository is still alive, since its connection is the one being
            // queried.
            QCOMPARE(journalModeOfOpenRepository().toLower(), journalMode);
            QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("op-1")), keyOf(QStringLiteral("op-1"))).ok);
        }
        QCOMPARE(QFileInfo::exists(file), !inMemory);
        if (inMemory) {
            // Nothing survives the repository.
            BillingOutboxRepository again(path);
            QCOMPARE(again.find(kScope, keyOf(QStringLiteral("op-1"))).value.size(), 0);
            return;
        }
        // SQLite keeps the text of each CREATE statement as it was written, and .schema prints it.
        // These checks therefore depend on the exact wording and spacing of the statements, not
        // just on the columns.
        const QByteArray schema = sqlite(file, QStringLiteral(".schema"));
        QVERIFY(schema.contains("CREATE TABLE schema_meta (name TEXT PRIMARY KEY, version INTEGER NOT NULL)"));
        QVERIFY(schema.contains("CREATE TABLE billing_outbox (local_id TEXT PRIMARY KEY"));
        QVERIFY(schema.contains("UNIQUE(account_scope, idempotency_key))"));
        QVERIFY(schema.contains(
            "CREATE INDEX billing_outbox_pending_idx ON billing_outbox(account_scope, state, next_attempt_at_ms)"));
        QCOMPARE(sqlite(file, QStringLiteral("SELECT name, version FROM schema_meta")), QByteArray("billing_outbox|1"));
        // The empty second column is the custom scene, which this charge does not have. The
        // attempt count is 0 because storing a charge is not an attempt; marking it in flight is
        // what counts one.
        QCOMPARE(sqlite(file, QStringLiteral("SELECT scene, custom_scene, state, attempt_count FROM billing_outbox")),
                 QByteArray("cad||PENDING|0"));
    }

    void openFailures()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString blocker = dir->filePath(QStringLiteral("plain-file"));
        QVERIFY(TestSupport::writeFile(blocker, "x"));
        BillingOutboxRepository blank(QStringLiteral("  "));
        QCOMPARE(blank.ensureOpen().error.code, QStringLiteral("BILLING_DATABASE_PATH_EMPTY"));
        // A folder cannot be made below a plain file, whatever rights the user has. No ensureOpen
        // is called here: find opens the database itself and has to hand on the error of the
        // failed opening.
        BillingOutboxRepository underFile(blocker + QStringLiteral("/sub/outbox.sqlite"));
        const CommerceResult<QList<BillingOutboxRecord>> rows = underFile.find(kScope, QStringLiteral("k"));
        QCOMPARE(rows.error.code, QStringLiteral("BILLING_DATABASE_DIRECTORY"));
        QVERIFY(!rows.error.retryable && !rows.error.authenticationExpired);
    }

    void idempotency_data()
    {
        // The second descriptor is sent under the key of a row that was stored with operation
        // "op", 3 units, the custom scene and "drawings". The rows without a code differ in
        // spacing, metadata or an unknown scene number, and must count as the same charge. Each
        // conflict row changes one compared field, for example 3 units to 4.
        QTest::addColumn<UsageDescriptor>("second");
        QTest::addColumn<QString>("expectedCode"); // empty: the first row comes back
        const QVariantMap otherMeta = {{QStringLiteral("pageSize"), QStringLiteral("A3")}};
        QTest::newRow("same") << outboxUsage(QStringLiteral("op"), 3, BillingScene::Custom, QStringLiteral("drawings"))
                              << QString();
        QTest::newRow("untrimmed same") << outboxUsage(QStringLiteral(" op "), 3, BillingScene::Custom,
                                                 QStringLiteral(" drawings "))
                                        << QString();
        QTest::newRow("metadata ignored")
            << outboxUsage(QStringLiteral("op"), 3, BillingScene::Custom, QStringLiteral("drawings"), otherMeta) << QString();
        QTest::newRow("out-of-range scene is custom")
            << outboxUsage(QStringLiteral("op"), 3, BillingScene(9), QStringLiteral("drawings")) << QString();
        const QString conflict = QStringLiteral("BILLING_IDEMPOTENCY_CONFLICT");
        QTest::newRow("units") << outboxUsage(QStringLiteral("op"), 4, BillingScene::Custom, QStringLiteral("drawings"))
                               << conflict;
        QTest::newRow("scene") << outboxUsage(QStringLiteral("op"), 3, BillingScene::Pdf, QStringLiteral("drawings"))
                               << conflict;
        QTest::newRow("custom scene") << outboxUsage(QStringLiteral("op"), 3, BillingScene::Custom, QStringLiteral("other"))
                                      << conflict;
        QTest::newRow("operation") << outboxUsage(QStringLiteral("op2"), 3, BillingScene::Custom, QStringLiteral("drawings"))
                                   << conflict;
    }

    // Settles a charge, repeats it with the second descriptor, and then uses the same key in
    // another scope. Whether the repeat is accepted or refused, the settled row must stay as it
    // was.
    void idempotency()
    {
        QFETCH(UsageDescriptor, second);
        QFETCH(QString, expectedCode);
        SteppingClock clock;
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        BillingOutboxRepository repository(file, clock.clock());
        const QVariantMap firstMeta = {{QStringLiteral("pageSize"), QStringLiteral("A4")}};
        // The blanks around the key are there on purpose. The repository has to trim it when
        // storing and again when looking it up, since the untrimmed key is used in the calls
        // below.
        const QString key = QStringLiteral("  telvo-cad:op:final ");
        const CommerceResult<BillingOutboxRecord> first = repository.upsertPending(
            kScope, outboxUsage(QStringLiteral("op"), 3, BillingScene::Custom, QStringLiteral("drawings"), firstMeta), key);
        QVERIFY2(first.ok, qPrintable(first.error.message));
        QCOMPARE(first.value.idempotencyKey, key.trimmed());
        QCOMPARE(first.value.usage.scene, BillingScene::Custom);
        // Settled rows come back as they are: a repeat never re-opens a charge.
        BillingSettlement settlement{1, key.trimmed(), 3, 97, true, QStringLiteral("srv-1")};
        // The row goes from pending to settled without having been marked in flight, and that is
        // accepted: an answer that arrives is recorded even if the sending was not.
        QVERIFY(repository.markSettled(kScope, key, settlement).value);
        // Read back from the database after the settlement, so that the repeat is compared with
        // the stored row and not with the pending record the first call returned.
        const BillingOutboxRecord settled = repository.find(kScope, key).value.value(0);

        const CommerceResult<BillingOutboxRecord> again = repository.upsertPending(kScope, second, key);
        if (expectedCode.isEmpty()) {
            QVERIFY2(again.ok, qPrintable(again.error.message));
            QCOMPARE(again.value, settled);
            QCOMPARE(again.value.usage.metadata, firstMeta);
            QCOMPARE(again.value.state, BillingOutboxState::Settled);
        } else {
            QVERIFY(!again.ok);
            QCOMPARE(again.error.code, expectedCode);
            QVERIFY(!again.error.retryable && !again.error.authenticationExpired);
        }
        // The count and a plain column can stand side by side here because SQLite allows it and
        // there is one row. The check covers both outcomes: a refused repeat must not add or
        // change a row either.
        QCOMPARE(sqlite(file, QStringLiteral("SELECT COUNT(*), state FROM billing_outbox")), QByteArray("1|SETTLED"));

        // The same key in another scope is a row of its own.
        const CommerceResult<BillingOutboxRecord> other = repository.upsertPending(QStringLiteral("account-b"), second, key);
        QVERIFY(other.ok);
        QVERIFY(other.value.localId != first.value.localId);
        QCOMPARE(other.value.state, BillingOutboxState::Pending);
        QCOMPARE(repository.find(kScope, key).value.value(0).state, BillingOutboxState::Settled);
    }

    // Each row spoils one field and keeps the others valid, so a refusal can be traced to that
    // field. Text made of blanks or a tab counts as empty, and units must be at least 1.
    void invalidRecords_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<QString>("key");
        QTest::newRow("blank scope") << QStringLiteral(" ") << QStringLiteral("op") << qint64(1) << QStringLiteral("k");
        QTest::newRow("blank operation") << kScope << QStringLiteral("  ") << qint64(1) << QStringLiteral("k");
        QTest::newRow("zero units") << kScope << QStringLiteral("op") << qint64(0) << QStringLiteral("k");
        QTest::newRow("negative units") << kScope << QStringLiteral("op") << qint64(-2) << QStringLiteral("k");
        QTest::newRow("blank key") << kScope << QStringLiteral("op") << qint64(1) << QStringLiteral("\t");
    }

    void invalidRecords()
    {
        QFETCH(QString, scope);
        QFETCH(QString, operation);
        QFETCH(qint64, units);
        QFETCH(QString, key);
        BillingOutboxRepository repository(QStringLiteral(":memory:"));
        const CommerceResult<BillingOutboxRecord> result = repository.upsertPending(scope, outboxUsage(operation, units), key);
        QCOMPARE(result.error.code, QStringLiteral("INVALID_BILLING_OUTBOX_RECORD"));
        // A refused charge must leave nothing behind: the summary still equals a default one, with
        // its counts at zero.
        QCOMPARE(repository.summary(kScope).value, BillingOutboxSummary());
    }

    // A database left by an ended process, written by another program.
    void interruptedSendIsRecovered()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        {
            // Only to write the schema; closed again before the rows are made.
            BillingOutboxRepository repository(file);
            QVERIFY(repository.ensureOpen().ok);
        }
        // The rows are written from outside because the repository's own methods would not produce
        // such a state. Nothing marks a living sender for the two rows in flight, which makes them
        // leftovers. Row c has an unknown state and a scene in mixed case, and row d is settled
        // and must not be touched.
        sqlite(file, QStringLiteral(
            "INSERT INTO billing_outbox(local_id, account_scope, idempotency_key, operation_id, scene, units, state, "
            "attempt_count, next_attempt_at_ms, created_at_ms, updated_at_ms) VALUES"
            "('a','account-a','k-flight','op1','pdf',2,'IN_FLIGHT',3,NULL,1,1),"
            "('b','account-b','k-flight','op1','excel',2,'IN_FLIGHT',1,NULL,2,2),"
            "('c','account-a','k-odd','op2','Cad',1,'SOMETHING_ELSE',0,NULL,3,3),"
            "('d','account-a','k-done','op3','document',1,'SETTLED',1,NULL,4,4)"));
        // Shows that the insert worked and that nothing has recovered the rows yet; without it a
        // failed insert would look like a fault of the recovery.
        QCOMPARE(sqlite(file, QStringLiteral("SELECT COUNT(*) FROM billing_outbox WHERE state='IN_FLIGHT'")),
                 QByteArray("2"));

        BillingOutboxRepository repository(file);
        // This first read opens the database, and the recovery happens on the way, so the row is
        // already back for a retry when it is returned.
        const BillingOutboxRecord row = repository.find(kScope, QStringLiteral("k-flight")).value.value(0);
        QCOMPARE(row.state, BillingOutboxState::PendingRetry);
        QCOMPARE(row.lastErrorCode, QStringLiteral("PROCESS_INTERRUPTED"));
        QCOMPARE(row.lastErrorMessage, QStringLiteral("上次结算发送未完成，等待使用相同幂等键重试"));
        // Recovery is not an attempt, so the stored 3 stays. The missing next attempt time means
        // that the row may be sent at once, as the ready list below shows.
        QCOMPARE(row.attemptCount, 3);
        QVERIFY(!row.nextAttemptAt.isValid());
        QCOMPARE(row.usage.scene, BillingScene::Pdf);
        QCOMPARE(row.createdAt, QDateTime::fromMSecsSinceEpoch(1, Qt::UTC));
        // Every scope is recovered, not only the one asked about.
        QCOMPARE(repository.find(QStringLiteral("account-b"), QStringLiteral("k-flight")).value.value(0).state,
                 BillingOutboxState::PendingRetry);
        // An unknown state text reads and counts as pending; a mixed-case scene still reads.
        const BillingOutboxRecord odd = repository.find(kScope, QStringLiteral("k-odd")).value.value(0);
        QCOMPARE(odd.state, BillingOutboxState::Pending);
        QCOMPARE(odd.usage.scene, BillingScene::Cad);
        const BillingOutboxSummary counts = repository.summary(kScope).value;
        // The two are the recovered row and the one with the unknown state: waiting for a retry
        // counts as pending. The row of account-b is left out.
        QCOMPARE(counts.pending, 2);
        QCOMPARE(counts.settled, 1);
        QCOMPARE(counts.lastErrorMessage, row.lastErrorMessage);
        const QList<BillingOutboxRecord> ready = repository.readyRecords(kScope, false).value;
        // The unknown state is not one a flush sends.
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).localId, QStringLiteral("a"));

        // The recovery runs once per repository: a later send is not undone.
        QVERIFY(repository.markInFlight(kScope, QStringLiteral("k-flight")).value);
        QCOMPARE(repository.find(kScope, QStringLiteral("k-flight")).value.value(0).state, BillingOutboxState::InFlight);
        QCOMPARE(repository.summary(kScope).value.inFlight, 1);
    }

    // Takes one charge through sending, a failure with a delay, a second sending and settlement,
    // and tries the moves that must be refused along the way.
    void stateMoves()
    {
        SteppingClock clock;
        BillingOutboxRepository repository(QStringLiteral(":memory:"), clock.clock());
        const QString key = keyOf(QStringLiteral("op"));
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("op")), key).ok);
        QVERIFY(repository.markInFlight(kScope, key).value);
        QVERIFY(!repository.markInFlight(kScope, key).value); // already under way

        // A failure can leave a row waiting for a retry or failed for good. Other targets are a
        // caller's mistake and give an error, not just a false value. The row stays in flight,
        // which the accepted failure below depends on.
        for (BillingOutboxState wrong : {BillingOutboxState::Settled, BillingOutboxState::InFlight,
                                         BillingOutboxState::Pending}) {
            const CommerceResult<bool> refused = repository.markFailed(kScope, key, wrong, {}, {});
            QCOMPARE(refused.error.code, QStringLiteral("INVALID_BILLING_FAILURE_STATE"));
        }

        // A retry five seconds ahead is deferred until the clock passes it.
        const QDateTime due = QDateTime::fromMSecsSinceEpoch(clock.ms + 5000, Qt::UTC);
        // Both texts are longer than the row keeps: the code has 208 characters and is cut to 128,
        // the message 2000 and is cut to 1024. The message uses a character of three bytes in
        // UTF-8, so a limit counted in bytes would give a shorter text and fail the check.
        const CommerceError busy{QStringLiteral("HTTP_503") + QString(200, QLatin1Char('C')),
                                 QString(2000, QChar(0x5fd9)), true, false};
        QVERIFY(repository.markFailed(kScope, key, BillingOutboxState::PendingRetry, busy, due).value);
        BillingOutboxRecord row = repository.find(kScope, key).value.value(0);
        QCOMPARE(row.state, BillingOutboxState::PendingRetry);
        QCOMPARE(row.nextAttemptAt, due);
        QCOMPARE(row.lastErrorCode.size(), 128);
        QCOMPARE(row.lastErrorMessage.size(), 1024);
        // The one attempt was counted when the row was marked in flight. The failure itself adds
        // none, so the second sending below brings the count to 2.
        QCOMPARE(row.attemptCount, 1);
        QCOMPARE(repository.readyRecords(kScope, false).value.size(), 0);
        // With true the list ignores the next attempt time, but not the state: a settled row is
        // missing from it even then, as the end of this test checks.
        QCOMPARE(repository.readyRecords(kScope, true).value.size(), 1);
        // Adding the whole delay puts the clock at or past the due time, whatever the earlier
        // readings added.
        clock.ms += 5000;
        QCOMPARE(repository.readyRecords(kScope, false).value.size(), 1);
        // An unknown key is no error here: no row matches, so the value is false.
        QVERIFY(!repository.markFailed(kScope, QStringLiteral("no-such-key"), BillingOutboxState::PendingRetry, busy,
                                       {}).value);

        QVERIFY(repository.markInFlight(kScope, key).value);
        BillingSettlement settlement{1, key, 3, 0, false, QStringLiteral("srv-9")};
        QVERIFY(repository.markSettled(kScope, key, settlement).value);
        row = repository.find(kScope, key).value.value(0);
        QCOMPARE(row.attemptCount, 2);
        QCOMPARE(row.serverRecordId, QStringLiteral("srv-9"));
        QCOMPARE(row.chargedPower, 3);
        QVERIFY(!row.hasRemainingBalance);
        QVERIFY(row.settledAt.isValid() && row.settledAt > row.createdAt);
        // Settling has to clear what the failed attempt left: an old error or retry time on a
        // settled row would be misleading.
        QVERIFY(row.lastErrorCode.isEmpty() && row.lastErrorMessage.isEmpty() && !row.nextAttemptAt.isValid());
        QVERIFY(!repository.markInFlight(kScope, key).value);
        QCOMPARE(repository.readyRecords(kScope, true).value.size(), 0);
        QVERIFY(!repository.markSettled(kScope, QStringLiteral("no-such-key"), settlement).value);
    }

    // A retry stored under a clock that was ahead: due once its time lies
    // further off than the longest retry delay (1800 s), never held until then.
    void nextAttemptBeyondTheLongestDelayIsDueNow_data()
    {
        QTest::addColumn<qint64>("aheadMs");
        QTest::addColumn<bool>("dueNow");
        QTest::newRow("5 s") << qint64(5000) << false;
        // The limit itself still counts as a real delay and is waited for. A second more can no
        // longer come from a regular retry, so the row is due at once.
        QTest::newRow("longest delay") << BillingOutboxRepository::longestRetryDelayMs << false;
        QTest::newRow("longest delay and 1 s") << BillingOutboxRepository::longestRetryDelayMs + 1000 << true;
        QTest::newRow("a day") << qint64(86'400'000) << true;
        // The factor is made 64 bits wide before multiplying, because a year in milliseconds,
        // 31'536'000'000, does not fit in 32 bits.
        QTest::newRow("a year") << qint64(365) * 86'400'000 << true;
    }

    void nextAttemptBeyondTheLongestDelayIsDueNow()
    {
        QFETCH(qint64, aheadMs);
        QFETCH(bool, dueNow);
        // A clock that stands still, unlike the stepping one. Each reading of a moving clock would
        // shorten the distance to the due time, and the row at exactly the longest delay would no
        // longer test the limit.
        qint64 now = 1'800'000'000'000;
        BillingOutboxRepository repository(QStringLiteral(":memory:"),
                                           [&now] { return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC); });
        const QString key = keyOf(QStringLiteral("ahead"));
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("ahead")), key).ok);
        QVERIFY(repository.markInFlight(kScope, key).value);
        const CommerceError busy{QStringLiteral("HTTP_500"), QStringLiteral("busy"), true, false};
        QVERIFY(repository.markFailed(kScope, key, BillingOutboxState::PendingRetry, busy,
                                      QDateTime::fromMSecsSinceEpoch(now + aheadMs, Qt::UTC)).value);
        QCOMPARE(repository.readyRecords(kScope, false).value.size(), dueNow ? 1 : 0);
        // The forced list has the row in both cases, which shows that a missing row above was
        // deferred and not lost.
        QCOMPARE(repository.readyRecords(kScope, true).value.size(), 1);
    }

    // A damaged file is moved aside under a dated name, the rows still
    // readable go into a fresh outbox, the operation that met the damage
    // succeeds there, and the observer hears it once.
    void damagedFileIsMovedAsideAndHealed_data()
    {
        // rowsKept says whether rows can still be read after the damage. Without the start of the
        // file the tables cannot be found, so nothing comes back; damage further on leaves earlier
        // rows readable.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("rowsKept");
        QTest::newRow("bytes 100-4100 overwritten") << QStringLiteral("overwrite-start") << false;
        QTest::newRow("cut to 0") << QStringLiteral("cut-0") << false;
        QTest::newRow("cut to half") << QStringLiteral("cut-half") << true;
        QTest::newRow("last page overwritten") << QStringLiteral("overwrite-end") << true;
    }

    void damagedFileIsMovedAsideAndHealed()
    {
        QFETCH(QString, damage);
        QFETCH(bool, rowsKept);
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        constexpr int rows = 40;
        {
            BillingOutboxRepository repository(file);
            // Eight texts of 250 characters give each row about 2 KB, so 40 rows take some 80 KB.
            // The table then covers many pages, and damage to one part leaves others intact.
            QVariantMap metadata;
            for (int i = 0; i < 8; ++i)
                metadata.insert(QStringLiteral("note%1").arg(i), QString(250, QLatin1Char('a' + i)));
            for (int i = 0; i < rows; ++i) {
                const QString op = QStringLiteral("op-%1").arg(i);
                QVERIFY(repository.upsertPending(kScope, outboxUsage(op, 3, BillingScene::Cad, {}, metadata), keyOf(op)).ok);
            }
        }
        // Closing the last connection moves the log into the main file and deletes it. If the log
        // were still there, SQLite could restore pages from it and the damage below might have no
        // effect.
        QVERIFY(!QFileInfo::exists(file + QStringLiteral("-wal")));
        QFile bytes(file);
        const qint64 size = bytes.size();
        // Guards the test itself: with fewer pages, cutting the file in half could take away the
        // schema too, and the expected results would no longer fit.
        QVERIFY(size > 8 * 4096);
        QVERIFY(bytes.open(QIODevice::ReadWrite));
        if (damage == QLatin1String("overwrite-start")) {
            // The first 100 bytes are SQLite's file header and are left alone, so the file still
            // looks like a database. The 4000 bytes after them belong to the first page, where the
            // table definitions start.
            bytes.seek(100);
            bytes.write(QByteArray(4000, '\xa5'));
        } else if (damage == QLatin1String("overwrite-end")) {
            // Aims at the last page by its size of 4096 bytes. The pages before it, with the
            // schema and the older rows, are unchanged.
            bytes.seek(size - 4096);
            bytes.write(QByteArray(4096, '\x5a'));
        } else {
            // SQLite takes a file of length zero for a new, empty database and reports no damage.
            // The test still expects such a file to be moved aside and the loss to be announced.
            bytes.resize(damage == QLatin1String("cut-0") ? 0 : size / 2);
        }
        // Writes out what QFile still buffers; the repository below must find the damage complete.
        bytes.close();

        QStringList notices;
        BillingOutboxRepository repository(file);
        // Has to be set before the first operation, because the file is opened and healed during
        // that one. The list is declared before the repository, since the observer holds a
        // reference to it.
        repository.setRecoveryObserver([&notices](const QString &notice) { notices.append(notice); });
        const CommerceResult<BillingOutboxRecord> stored =
            repository.upsertPending(kScope, outboxUsage(QStringLiteral("after")), keyOf(QStringLiteral("after")));
        QVERIFY2(stored.ok, qPrintable(stored.error.message));
        QCOMPARE(notices.size(), 1);
        const QStringList aside = QDir(dir->path()).entryList({QStringLiteral("outbox.damaged-*.sqlite")});
        QCOMPARE(aside.size(), 1);
        // The stamp is eight digits for the date and six for the time, which keeps the name
        // sortable and free of characters that file systems refuse.
        QVERIFY(QRegularExpression(QStringLiteral("^outbox\\.damaged-\\d{8}-\\d{6}\\.sqlite$")).match(aside.first()).hasMatch());
        QVERIFY2(notices.first().contains(aside.first()), qPrintable(notices.first()));

        const QList<BillingOutboxRecord> kept = repository.records(kScope).value;
        // The new row is last because records come back in the order they were made, and recovered
        // rows keep their place before it.
        QCOMPARE(kept.last().usage.operationId, QStringLiteral("after"));
        if (rowsKept) {
            // How many rows survive depends on how SQLite laid out the pages, so the test sets
            // bounds: at least one recovered row besides the new one, and at most the 40 old ones
            // plus it.
            QVERIFY2(kept.size() > 1 && kept.size() <= rows + 1, qPrintable(QString::number(kept.size())));
            QCOMPARE(kept.first().usage.metadata.value(QStringLiteral("note0")).toString(), QString(250, QLatin1Char('a')));
        } else {
            QCOMPARE(kept.size(), 1);
        }
        // The new row is in the list but was not recovered, so it is taken off. Where nothing was
        // readable, the notice has to say 0.
        QVERIFY2(notices.first().contains(QStringLiteral("恢复了 %1 条记录").arg(kept.size() - 1)),
                 qPrintable(notices.first()));
        // Healed once: later operations and the next repository hear nothing.
        QVERIFY(repository.summary(kScope).ok);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(sqlite(file, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
    }

    // The file deleted, or replaced by something that is no database, while
    // a row is in flight: the answer still lands, in a file made again at the
    // path with the rows the open connection read.
    void lostFileUnderAnOpenRepository_data()
    {
        // An empty replacement stands for a file that was just deleted.
        QTest::addColumn<QByteArray>("replacement");
        QTest::newRow("deleted") << QByteArray();
        QTest::newRow("replaced by garbage") << QByteArray(8192, '\x33');
    }

    void lostFileUnderAnOpenRepository()
    {
        QFETCH(QByteArray, replacement);
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        QStringList notices;
        BillingOutboxRepository repository(file);
        repository.setRecoveryObserver([&notices](const QString &notice) { notices.append(notice); });
        const QString key = keyOf(QStringLiteral("op"));
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("op")), key).ok);
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("other")), keyOf(QStringLiteral("other"))).ok);
        QVERIFY(repository.markInFlight(kScope, key).value);
        // The files go while the repository still has them open. On Unix its connection can go on
        // reading the removed file, and that is where the rows for the new file come from. The log
        // and its index go too, so that the new file does not meet an old log.
        for (const QString &name : QStringList{file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")})
            QFile::remove(name);
        if (!replacement.isEmpty()) {
            QFile garbage(file);
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write(replacement);
        }

        // The first operation after the loss has to notice it, build the file again and then
        // settle the row there, in one call. The row must still be known as the one that was in
        // flight.
        const CommerceResult<bool> settled =
            repository.markSettled(kScope, key, BillingSettlement{1, key, 3, 0, false, QStringLiteral("srv-1")});
        QVERIFY2(settled.ok && settled.value, qPrintable(settled.error.message));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(repository.records(kScope).value.size(), 2);
        // Read by path from another process. A repository still writing to the removed file would
        // answer correctly itself, but this check would not find the rows.
        QCOMPARE(sqlite(file, QStringLiteral("SELECT operation_id, state FROM billing_outbox ORDER BY operation_id")),
                 QByteArray("op|SETTLED\nother|PENDING"));
        // A deleted file leaves nothing to move aside. The garbage does, and is kept under a dated
        // name.
        QCOMPARE(QDir(dir->path()).entryList({QStringLiteral("outbox.damaged-*.sqlite")}).size(),
                 replacement.isEmpty() ? 0 : 1);
        QCOMPARE(notices.size(), 1);
    }

    void settledRowsAreCapped()
    {
        SteppingClock clock;
        BillingOutboxRepository repository(QStringLiteral(":memory:"), clock.clock());
        // This row is older than the settled ones and failed for good. It must outlast them, which
        // shows that the cap goes by state and not by age alone.
        const QString failedKey = keyOf(QStringLiteral("refused"));
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("refused")), failedKey).ok);
        QVERIFY(repository.markFailed(kScope, failedKey, BillingOutboxState::PermanentlyFailed,
                                      {QStringLiteral("REFUSED"), QStringLiteral("refused"), false, false}, {})
                    .value);
        QVERIFY(repository.upsertPending(QStringLiteral("account-b"), outboxUsage(QStringLiteral("b-0")),
                                         keyOf(QStringLiteral("b-0"))).ok);
        QVERIFY(repository.markSettled(QStringLiteral("account-b"), keyOf(QStringLiteral("b-0")), {}).value);

        // Exactly as many as are kept, so nothing may be dropped yet. The stepping clock gives
        // each row its own stamp, which makes it certain which one is oldest.
        QCOMPARE(settleLoop(repository, kScope, 500), 500);
        QCOMPARE(repository.summary(kScope).value.settled, 500);
        const QString oldest = keyOf(kScope + QStringLiteral("-op-0"));
        QCOMPARE(repository.find(kScope, oldest).value.size(), 1);

        const QString late = QStringLiteral("late-op");
        QVERIFY(repository.upsertPending(kScope, outboxUsage(late), keyOf(late)).ok);
        // The 501st settled row pushes out one: operation 0 goes and operation 1 stays. The
        // pruning happens within this call, as no other step comes before the counts are read.
        QVERIFY(repository.markSettled(kScope, keyOf(late), {}).value);

        const BillingOutboxSummary counts = repository.summary(kScope).value;
        QCOMPARE(counts.settled, 500);
        QCOMPARE(counts.permanentlyFailed, 1);
        QCOMPARE(repository.find(kScope, oldest).value.size(), 0);
        QCOMPARE(repository.find(kScope, keyOf(kScope + QStringLiteral("-op-1"))).value.size(), 1);
        QCOMPARE(repository.find(kScope, failedKey).value.value(0).state, BillingOutboxState::PermanentlyFailed);
        // Another scope's settled rows are not counted against this one.
        QCOMPARE(repository.summary(QStringLiteral("account-b")).value.settled, 1);
    }

    // A confirmation and the retention it triggers are one commit: when the
    // confirmation is refused, nothing of it stays, the connection is not
    // left inside the transaction, and the next write is durable at once.
    void refusedConfirmationLeavesNothing()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        SteppingClock clock;
        BillingOutboxRepository repository(file, clock.clock());
        // Three settled rows as a baseline. They must still be three after the refusal and become
        // four once the trigger is gone.
        QCOMPARE(settleLoop(repository, kScope, 3), 3);
        const QString key = keyOf(QStringLiteral("refused-op"));
        QVERIFY(repository.upsertPending(kScope, outboxUsage(QStringLiteral("refused-op")), key).ok);
        QVERIFY(repository.markInFlight(kScope, key).value);
        // The trigger makes the settlement fail inside SQLite. ABORT undoes the failing statement
        // but leaves the surrounding transaction open, so the repository has to roll it back
        // itself. It fires for the settled state alone, so other moves of the row still work.
        sqlite(file, QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE OF state ON billing_outbox "
                                    "WHEN NEW.state='SETTLED' BEGIN SELECT RAISE(ABORT, 'refused'); END"));

        const CommerceResult<bool> refused =
            repository.markSettled(kScope, key, BillingSettlement{1, key, 3, 7, true, QStringLiteral("srv")});
        QVERIFY(!refused.ok);
        QCOMPARE(refused.error.code, QStringLiteral("BILLING_OUTBOX_SETTLED"));
        // The text comes from the trigger, which shows that the database's own reason reaches the
        // caller and that the call failed for the intended cause.
        QVERIFY(refused.error.message.contains(QStringLiteral("refused")));
        // Another process sees the row still in flight.
        QCOMPARE(sqlite(file, QStringLiteral("SELECT state, server_record_id IS NULL FROM billing_outbox "
                                             "WHERE idempotency_key='%1'").arg(key)),
                 QByteArray("IN_FLIGHT|1"));
        QCOMPARE(sqlite(file, QStringLiteral("SELECT COUNT(*) FROM billing_outbox WHERE state='SETTLED'")),
                 QByteArray("3"));

        const CommerceError busy{QStringLiteral("HTTP_503"), QStringLiteral("busy"), true, false};
        // If the refused transaction were still open, this write would become part of it and the
        // other process would go on seeing the row in flight. Reading PENDING_RETRY from outside
        // shows that it was committed by itself.
        QVERIFY(repository.markFailed(kScope, key, BillingOutboxState::PendingRetry, busy, {}).value);
        QCOMPARE(sqlite(file, QStringLiteral("SELECT state FROM billing_outbox WHERE idempotency_key='%1'").arg(key)),
                 QByteArray("PENDING_RETRY"));

        sqlite(file, QStringLiteral("DROP TRIGGER refuse"));
        // The same charge is sent again under the same key and now settles, so the refusal has not
        // made the row or the connection unusable.
        QVERIFY(repository.markInFlight(kScope, key).value);
        QVERIFY(repository.markSettled(kScope, key, BillingSettlement{1, key, 3, 7, true, QStringLiteral("srv")}).value);
        QCOMPARE(sqlite(file, QStringLiteral("SELECT COUNT(*) FROM billing_outbox WHERE state='SETTLED'")),
                 QByteArray("4"));
        QCOMPARE(sqlite(file, QStringLiteral("SELECT state, charged_power FROM billing_outbox "
                                             "WHERE idempotency_key='%1'").arg(key)),
                 QByteArray("SETTLED|3"));
        QCOMPARE(repository.summary(kScope).value.lastErrorMessage, QString());
    }

    void sanitizedMetadata_data()
    {
        QTest::addColumn<QVariantMap>("input");
        QTest::addColumn<QVariantMap>("expected");
        const QString longKey = QString(64, QLatin1Char('k'));

        // Upper and lower case make no difference, as AUTHORIZATION shows. Names such as context
        // and contentHash are dropped too, so a harmless entry needs a name like pageSize to be
        // kept.
        QTest::newRow("secret-looking keys dropped")
            << QVariantMap{{QStringLiteral("sourceText"), 1}, {QStringLiteral("apiKey"), 2},
                           {QStringLiteral("api_key"), 3}, {QStringLiteral("contentHash"), 4},
                           {QStringLiteral("context"), 5}, {QStringLiteral("AUTHORIZATION"), 6},
                           {QStringLiteral("refreshToken"), 7}, {QStringLiteral("userPassword"), 8},
                           {QStringLiteral("clientSecret"), 9}, {QStringLiteral("Credentials"), 10},
                           {QStringLiteral("pageSize"), QStringLiteral("A4")}}
            << QVariantMap{{QStringLiteral("pageSize"), QStringLiteral("A4")}};
        // The count of 2 to the power of 40 checks that numbers beyond 32 bits survive. A nested
        // map has no text form and ends as an empty string, with its name kept. The text of 300
        // characters is cut to 256.
        QTest::newRow("values: numbers kept, text cut to 256")
            << QVariantMap{{QStringLiteral("flag"), true}, {QStringLiteral("count"), qint64(1) << 40},
                           {QStringLiteral("ratio"), 0.5}, {QStringLiteral("long"), QString(300, QLatin1Char('a'))},
                           {QStringLiteral("map"), QVariantMap{{QStringLiteral("a"), 1}}}}
            << QVariantMap{{QStringLiteral("flag"), true}, {QStringLiteral("count"), qint64(1) << 40},
                           {QStringLiteral("ratio"), 0.5}, {QStringLiteral("long"), QString(256, QLatin1Char('a'))},
                           {QStringLiteral("map"), QString()}};
        // Both names become the same once they are cut. A QVariantMap is walked in key order, so
        // the name ending in 2 comes second and overwrites the first.
        QTest::newRow("keys cut to 64, later key wins")
            << QVariantMap{{longKey + QStringLiteral("1"), 1}, {longKey + QStringLiteral("2"), 2}}
            << QVariantMap{{longKey, 2}};
        // This entry is the exception to flattening: it stays a map, but with known fields only.
        // The numeric text "7" is dropped because a number is required, promptText because it is
        // not known. The four text fields are written even when missing, as empty strings, and the
        // alias is cut from 80 to 64 characters.
        QTest::newRow("usage summary keeps its 24 keys")
            << QVariantMap{{QStringLiteral("aiUsageSummary"),
                            QVariantMap{{QStringLiteral("retryRequests"), 2},
                                        {QStringLiteral("budgetExhausted"), false},
                                        {QStringLiteral("retryUnits"), QStringLiteral("7")},
                                        {QStringLiteral("keyAlias"), QString(80, QLatin1Char('q'))},
                                        {QStringLiteral("promptText"), 1}}}}
            << QVariantMap{{QStringLiteral("aiUsageSummary"),
                            QVariantMap{{QStringLiteral("retryRequests"), 2},
                                        {QStringLiteral("budgetExhausted"), false},
                                        {QStringLiteral("keyAlias"), QString(64, QLatin1Char('q'))},
                                        {QStringLiteral("policyVersion"), QString()},
                                        {QStringLiteral("poolId"), QString()},
                                        {QStringLiteral("scene"), QString()}}}};

        // Builds the input of a billing group. The file count is a QVariant so that a row can pass
        // text as well, and the extra field is there to be dropped.
        const auto group = [](const QString &id, const QString &displayName, const QVariant &files,
                              const QString &type = QStringLiteral("folder")) {
            return QVariantMap{{QStringLiteral("billingGroup"),
                                QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("type"), type},
                                            {QStringLiteral("displayName"), displayName},
                                            {QStringLiteral("plannedFileCount"), files},
                                            {QStringLiteral("extra"), 1}}}};
        };
        // The expected form of an accepted group: without the extra field and with the file count
        // as a number, even if it came in as "3".
        const auto kept = [](const QString &id, const QString &displayName, int files) {
            return QVariantMap{{QStringLiteral("billingGroup"),
                                QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("folder")},
                                            {QStringLiteral("displayName"), displayName},
                                            {QStringLiteral("plannedFileCount"), files}}}};
        };
        // The id is trimmed but otherwise unchanged, as its dot, colon, underscore and hyphen are
        // allowed. In the name, slashes, backslashes, control characters and blanks in a row
        // become one space, which gives "A B C D E".
        QTest::newRow("group kept, separators become one space")
            << group(QStringLiteral(" g1.a:b_c-d "), QStringLiteral(" A/B\\\\C\x01\x1f D  E "), QStringLiteral("3"))
            << kept(QStringLiteral("g1.a:b_c-d"), QStringLiteral("A B C D E"), 3);
        // 100000 files is the largest count accepted; a row below shows 100001 refused. A long
        // name is shortened, but it does not cost the group.
        QTest::newRow("group name cut to 160")
            << group(QStringLiteral("g"), QString(200, QLatin1Char('n')), 100000)
            << kept(QStringLiteral("g"), QString(160, QLatin1Char('n')), 100000);
        // In this row and the ones after it a single bad field removes the whole group, so the
        // result is empty. The type is compared with its case, which is why "Folder" is refused.
        QTest::newRow("group id starting with hyphen") << group(QStringLiteral("-g"), QStringLiteral("n"), 1)
                                                       << QVariantMap();
        QTest::newRow("group id with slash") << group(QStringLiteral("g/h"), QStringLiteral("n"), 1) << QVariantMap();
        QTest::newRow("group blank name") << group(QStringLiteral("g"), QStringLiteral(" / \t"), 1) << QVariantMap();
        QTest::newRow("group no files") << group(QStringLiteral("g"), QStringLiteral("n"), 0) << QVariantMap();
        QTest::newRow("group too many files") << group(QStringLiteral("g"), QStringLiteral("n"), 100001)
                                              << QVariantMap();
        QTest::newRow("group file count not a number") << group(QStringLiteral("g"), QStringLiteral("n"),
                                                                QStringLiteral("many"))
                                                       << QVariantMap();
        QTest::newRow("group of another type") << group(QStringLiteral("g"), QStringLiteral("n"), 1,
                                                        QStringLiteral("Folder"))
                                               << QVariantMap();
    }

    void sanitizedMetadata()
    {
        QFETCH(QVariantMap, input);
        QFETCH(QVariantMap, expected);
        QCOMPARE(BillingOutboxRepository::sanitizedMetadata(input), expected);
    }

    // The limit is 16 KiB and includes its last byte. It applies to the sanitised JSON, so what
    // sanitising drops or cuts does not count.
    void metadataSizeLimit_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("16384") << 16384 << true;
        QTest::newRow("16385") << 16385 << false;
    }

    void metadataSizeLimit()
    {
        QFETCH(int, bytes);
        QFETCH(bool, accepted);
        BillingOutboxRepository repository(QStringLiteral(":memory:"));
        const QVariantMap metadata = metadataOfJsonSize(bytes);
        // Checks the helper before its result is used: if the size were off by one, the two rows
        // would no longer stand on either side of the limit.
        QCOMPARE(compactJson(BillingOutboxRepository::sanitizedMetadata(metadata)).size(), bytes);
        const CommerceResult<BillingOutboxRecord> result =
            repository.upsertPending(kScope, outboxUsage(QStringLiteral("op"), 1, BillingScene::Cad, {}, metadata),
                                     keyOf(QStringLiteral("op")));
        QCOMPARE(result.ok, accepted);
        if (accepted)
            QCOMPARE(compactJson(result.value.usage.metadata).size(), bytes);
        else
            QCOMPARE(result.error.code, QStringLiteral("BILLING_METADATA_TOO_LARGE"));
        // Metadata that is too large refuses the whole charge; it is not stored without the
        // metadata.
        QCOMPARE(repository.find(kScope, keyOf(QStringLiteral("op"))).value.size(), accepted ? 1 : 0);
    }

    // Another process is sending a row: opening the file leaves it in flight
    // and no flush lists it; once that process has ended, killed or not, the
    // next read puts it back.
    void rowOfALiveSenderIsLeftAlone_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("ended") << false;
    }

    void rowOfALiveSenderIsLeftAlone()
    {
        QFETCH(bool, killed);
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        const QString key = keyOf(QStringLiteral("op-live"));
        QProcess child;
        // Starts this same test program again, with a flag for the holder and the three values it
        // takes. A separate process is needed, since a sender that dies can only be shown with one
        // that really ends.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-in-flight"), file, kScope, key});
        QVERIFY(child.waitForStarted(10000));
        // Also stops waiting when the child has ended, so a child that could not start its work
        // fails the next check soon and does not use up the time limit.
        QVERIFY(QTest::qWaitFor([&] { return child.canReadLine() || child.state() != QProcess::Running; }, TestSupport::kEventWaitMs));
        QCOMPARE(child.readLine().trimmed(), QByteArray("in-flight"));

        BillingOutboxRepository repository(file);
        // Opened after the child reported the row in flight, so the recovery at opening meets it
        // and must see that its sender is alive.
        QCOMPARE(repository.find(kScope, key).value.value(0).state, BillingOutboxState::InFlight);
        QVERIFY(repository.readyRecords(kScope, true).value.isEmpty());
        QVERIFY(!repository.markInFlight(kScope, key).value);
        {
            // A second repository of this process is a sender of its own.
            BillingOutboxRepository second(file);
            QVERIFY(second.readyRecords(kScope, true).value.isEmpty());
        }

        if (killed) {
            // Killing gives the child no chance to tidy up, while closing its input lets it leave
            // the loop and return normally. The row must come back in both cases.
            child.kill();
        } else {
            child.closeWriteChannel();
        }
        // The row belongs to the child until the process is gone, so the end has to be awaited
        // before the next read.
        QVERIFY(child.waitForFinished(10000));
        // The repository has been open all along, so the dead sender must be noticed by an
        // ordinary read and not just when a file is opened.
        const QList<BillingOutboxRecord> ready = repository.readyRecords(kScope, false).value;
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready.at(0).state, BillingOutboxState::PendingRetry);
        QCOMPARE(ready.at(0).lastErrorCode, QStringLiteral("PROCESS_INTERRUPTED"));
        QCOMPARE(ready.at(0).attemptCount, 1);
        // The row is free again, and this repository now becomes its sender.
        QVERIFY(repository.markInFlight(kScope, key).value);
        // Only this repository's mark is left beside the file.
        QCOMPARE(QDir(file + QStringLiteral(".owners")).entryList(QDir::Files).size(), 1);
    }

    // Another process writes the same file at the same time; SQLite's busy
    // time-out, not the repository, keeps both going.
    void twoProcessesOnOneFile()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString file = dir->filePath(QStringLiteral("outbox.sqlite"));
        constexpr int count = 40;
        QProcess child;
        // The child gets a scope of its own, so the two compete for the file but not for rows or
        // keys. It is started first and not waited for further, so both may be creating the schema
        // at the same moment.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--child-outbox"), file, QStringLiteral("account-child"), QString::number(count)});
        QVERIFY(child.waitForStarted());
        int settled = 0;
        {
            BillingOutboxRepository repository(file);
            settled = settleLoop(repository, kScope, count);
        }
        // The parent's repository is closed by now, and the file is read after the child has ended
        // too, so no writer is left.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // The child prints its count and nothing else on standard output, so it can be compared as
        // it is.
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray::number(count));
        QCOMPARE(settled, count);
        QCOMPARE(sqlite(file, QStringLiteral("SELECT account_scope, COUNT(*) FROM billing_outbox WHERE "
                                             "state='SETTLED' GROUP BY account_scope ORDER BY account_scope")),
                 QByteArray("account-a|40\naccount-child|40"));
        QCOMPARE(sqlite(file, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
    }
};

} // namespace

// The child's side of twoProcessesOnOneFile. It returns 0 even when rows failed to settle; the
// parent learns of those from the printed count.
int runOutboxChild(const QString &path, const QString &scope, int count)
{
    BillingOutboxRepository repository(path);
    std::printf("%d\n", settleLoop(repository, scope, count));
    std::fflush(stdout);
    return 0;
}

int runInFlightHolderChild(const QString &path, const QString &scope, const QString &key)
{
    BillingOutboxRepository repository(path);
    // The row must exist before it can be marked, and the mark is skipped if storing failed. The
    // repository stays alive until the function returns, which keeps the row's sender alive too.
    const bool held = repository.upsertPending(scope, outboxUsage(QStringLiteral("op-held")), key).ok
                      && repository.markInFlight(scope, key).value;
    std::printf(held ? "in-flight\n" : "failed\n");
    // Output to a pipe is held back in a buffer. The process blocks right after this, so without
    // the flush the parent would wait for a line that never leaves it.
    std::fflush(stdout);
    // Waits until the other side closes the input; what arrives is ignored. If the parent dies,
    // its end closes too, so the child does not stay behind.
    while (std::getchar() != EOF) {
    }
    return held ? 0 : 1;
}

// The test class is local to this file, so this function is how the rest of the program gets an
// instance. The caller owns it.
std::unique_ptr<QObject> makeBillingOutboxTest()
{
    return std::make_unique<BillingOutboxTest>();
}

#include "tst_BillingOutbox.moc"
