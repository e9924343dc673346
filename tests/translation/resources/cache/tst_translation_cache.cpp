/*
 * Tests TranslationCache on real SQLite files: key derivation, the separate tables for cache
 * entries, recovery records and budget usage, atomic batches, schema migration, replacement of
 * damaged files, and calls from many threads. Calls on a cache run on one database thread of its
 * own, so the concurrency tests hold that thread, nest calls on it or destroy the cache under
 * waiting callers. Many tests look at the outcome twice, once through the cache and once through
 * queryFile, whose separate connection sees only what was committed. The last test needs the
 * helper program translation_cache_crash_child next to the test binary and kills it while it
 * writes batches.
 */
#include "support/TestSupport.h"
#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Builds a result the cache accepts: success is set and, as long as the caller passes one, there
// is a translation. Tests make a refused result by clearing either of the two.
TranslationResult okResult(const QString &source, const QString &translated, double confidence = 0.75)
{
    TranslationResult result;
    result.sourceText = source;
    result.translatedText = translated;
    result.confidence = confidence;
    result.success = true;
    return result;
}

// The context comes before the two languages, and all of these are strings, so arguments in the
// wrong order would still compile.
TranslationRequest request(const QString &text, const QString &context, const QString &source,
                           const QString &target, const QString &profile, const QString &id = QString())
{
    TranslationRequest r;
    r.id = id;
    r.text = text;
    r.context = context;
    r.sourceLanguage = source;
    r.targetLanguage = target;
    r.profile = profile;
    return r;
}

// Runs a read-only statement on its own connection to `path`.
QList<QVariantList> queryFile(const QString &path, const QString &statement, QString *error = nullptr)
{
    QList<QVariantList> rows;
    // A random name keeps this connection apart from those of the cache and from other calls of
    // this helper.
    const QString name = QUuid::createUuid().toString();
    {
        // The database and query objects have to be gone before removeDatabase is called,
        // otherwise Qt warns that the connection is still in use. The inner block sees to that.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            // The statement is run as it is given; failedBatchWritesNothing also creates a trigger
            // this way. If opening or running fails, the list comes back empty and the reason goes
            // to `error` when the caller passed one.
            if (query.exec(statement)) {
                while (query.next()) {
                    QVariantList row;
                    for (int i = 0; i < query.record().count(); ++i)
                        row.append(query.value(i));
                    rows.append(row);
                }
            } else if (error) {
                *error = query.lastError().text();
            }
        } else if (error) {
            *error = db.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// Every field set to a distinct value, so that a swapped column shows.
AiBudgetUsageSummary distinctSummary(const QString &operationId, qint64 base)
{
    AiBudgetUsageSummary s;
    s.operationId = operationId;
    s.policyVersion = QStringLiteral("policy-%1").arg(base);
    // Keeps the scene between 1 and 4: base 100 gives 1, base 5 gives 2 and base 10 gives 3.
    s.scene = int(base % 4) + 1;
    // Counting starts one above the base. With base 100 the fields in the list get 101 to 114, and
    // the three after it 115, 116 and 117.
    qint64 v = base;
    for (qint64 *field : {&s.billableUnits, &s.firstPassEstimatedTokens, &s.firstPassActualTokens,
                          &s.firstPassInputTokens, &s.firstPassOutputTokens, &s.firstPassCacheHitTokens,
                          &s.firstPassCacheMissTokens, &s.retryTokenLimit, &s.retryEstimatedTokens,
                          &s.retryActualTokens, &s.retryInputTokens, &s.retryOutputTokens,
                          &s.retryCacheHitTokens, &s.retryCacheMissTokens})
        *field = ++v;
    // These three take part in the same count but are converted to int, so they can't be reached
    // through the qint64 pointers above. The flags are left at their defaults.
    s.retryRequests = int(++v);
    s.retryUnits = int(++v);
    s.blockedRetryRequests = int(++v);
    return s;
}

QList<qint64> counters(const AiBudgetUsageSummary &s)
{
    // Puts the 17 counters and the 4 flags, as 0 or 1, into one list, so that a single comparison
    // covers them. Operation id, policy version and scene are left out and need their own checks.
    return {s.billableUnits,        s.firstPassEstimatedTokens, s.firstPassActualTokens,
            s.firstPassInputTokens, s.firstPassOutputTokens,    s.firstPassCacheHitTokens,
            s.firstPassCacheMissTokens, s.retryTokenLimit,      s.retryEstimatedTokens,
            s.retryActualTokens,    s.retryInputTokens,         s.retryOutputTokens,
            s.retryCacheHitTokens,  s.retryCacheMissTokens,     s.retryRequests,
            s.retryUnits,           s.blockedRetryRequests,     s.budgetExhausted,
            s.shadowWouldBlock,     s.detailObserved,           s.detailIncomplete};
}

} // namespace

// The slots whose names end in _data supply rows for the test of the same name. Init runs before
// every row, so each row starts with an empty folder.
class TranslationCacheTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void makeKeyBytes_data();
    void makeKeyBytes();
    void keyIdentity();

    void storeAndLookup();
    void ineligibleResultsAreNotStored_data();
    void ineligibleResultsAreNotStored();
    void recoveryStore();
    void batchWritesInOrder();
    void failedBatchWritesNothing();
    void commitsGoToTheLog();
    void budgetUsageKeepsMaxima();
    void budgetUsageGuardsAndTrim();
    void applicationDataFiles();
    void olderSchemaIsMigrated();
    void unopenableDatabase();
    void damagedFileIsReplaced_data();
    void damagedFileIsReplaced();
    void tableOfAnotherShapeIsMovedAside_data();
    void tableOfAnotherShapeIsMovedAside();
    void entryTablesKeepTheirShape();

    void concurrentStoreAndLookup();
    void nestedCallsRunInline();
    void destroyWhileCallersWait_data();
    void destroyWhileCallersWait();
    void killedDuringBatches();

private:
    QString dbPath(const QString &name = QStringLiteral("cache.sqlite")) const
    {
        return m_dir->filePath(name);
    }

    // Holds the redirected HOME for the whole run, while m_dir is replaced before each test.
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedHome;
};

void TranslationCacheTest::initTestCase()
{
    // The application data folder is derived from HOME in test mode: point it
    // at a temporary folder so that nothing real is touched.
    m_home = TestSupport::makeTempDir();
    QVERIFY(m_home);
    m_savedHome = qgetenv("HOME");
    qputenv("HOME", m_home->path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setApplicationName(QStringLiteral("zvk-cache-test"));
}

void TranslationCacheTest::cleanupTestCase()
{
    // Puts back the HOME saved in initTestCase once all tests are done.
    qputenv("HOME", m_savedHome);
}

void TranslationCacheTest::init()
{
    m_dir = TestSupport::makeTempDir();
    QVERIFY(m_dir);
}

void TranslationCacheTest::makeKeyBytes_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<TranslationRequest>("req");
    QTest::addColumn<QByteArray>("hashed");

    // The separator is the single byte 0x1f. The rows below spell out the exact bytes that go into
    // the hash, so a change in order, separator or prefix makes them fail.
    const QByteArray us("\x1f", 1);
    // Every part is followed by a separator even when it is empty. The order is version prefix,
    // the two extra strings, source language, target language, text and context. The profile "cad"
    // adds nothing.
    QTest::newRow("one letter, rest empty, cad")
        << QStringLiteral("m") << QString() << request({}, {}, {}, {}, QStringLiteral("cad"))
        << QByteArray("zvk-cache-v1" + us + "m" + us + us + us + us + us + us);
    // An empty profile adds nothing either, and the request id "E1" does not appear in the hashed
    // bytes.
    QTest::newRow("all fields, empty profile")
        << QStringLiteral("deepseek|https://api.example") << QStringLiteral("rules-1")
        << request(QStringLiteral("WALL"), QStringLiteral("{\"layer\":\"A\"}"), QStringLiteral("en"),
                   QStringLiteral("zh-CN"), QString(), QStringLiteral("E1"))
        << QByteArray("zvk-cache-v1" + us + "deepseek|https://api.example" + us + "rules-1" + us + "en" + us +
                      "zh-CN" + us + "WALL" + us + "{\"layer\":\"A\"}" + us);
    // Another profile is appended behind the context as "profile=document" with a separator of its
    // own. Keys for the "cad" profile are thus unaffected by the extra part.
    QTest::newRow("document profile appended")
        << QStringLiteral("a") << QStringLiteral("b")
        << request(QStringLiteral("t"), QString(), QStringLiteral("en"), QStringLiteral("zh-CN"),
                   QStringLiteral("document"))
        << QByteArray("zvk-cache-v1" + us + "a" + us + "b" + us + "en" + us + "zh-CN" + us + "t" + us + us +
                      "profile=document" + us);
    // The text is hashed as UTF-8. In the expected bytes the literal is split before "12", because
    // a hexadecimal escape would otherwise take in the digits that follow it.
    QTest::newRow("utf-8 text")
        << QStringLiteral("industry-detection-v1") << QString()
        << request(QStringLiteral("钢筋混凝土 Ø12"), QString(), QStringLiteral("zh-CN"), QStringLiteral("en"),
                   QStringLiteral("cad"))
        << QByteArray("zvk-cache-v1" + us + "industry-detection-v1" + us + us + "zh-CN" + us + "en" + us +
                      "\xe9\x92\xa2\xe7\xad\x8b\xe6\xb7\xb7\xe5\x87\x9d\xe5\x9c\x9f \xc3\x98" "12" + us + us);
}

void TranslationCacheTest::makeKeyBytes()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(TranslationRequest, req);
    QFETCH(QByteArray, hashed);
    TranslationCache cache(dbPath());
    // The expected key is computed here from the listed bytes and not through the cache, so the
    // test fixes the format that keys in existing files rely on.
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex());
    const QString key = cache.makeKey(req, a, b);
    QCOMPARE(key, expected);
    // A SHA-256 hash has 32 bytes, which makes 64 hexadecimal digits.
    QCOMPARE(key.size(), 64);
}

void TranslationCacheTest::keyIdentity()
{
    TranslationCache cache(dbPath());
    const QString a = QStringLiteral("model"), b = QStringLiteral("rules");
    const TranslationRequest base = request(QStringLiteral("DOOR"), QStringLiteral("{}"), QStringLiteral("en"),
                                            QStringLiteral("zh-CN"), QStringLiteral("cad"), QStringLiteral("1"));
    const QString key = cache.makeKey(base, a, b);

    // Id, budget key and the segmentable flag do not change what is translated as far as the key
    // goes, so requests that differ only in these share one entry.
    TranslationRequest other = base;
    other.id = QStringLiteral("2");
    other.budgetKey = QStringLiteral("budget");
    other.segmentable = true;
    QCOMPARE(cache.makeKey(other, a, b), key);
    other = base;
    // An empty profile and "cad" give the same key.
    other.profile.clear();
    QCOMPARE(cache.makeKey(other, a, b), key);

    // Holds every key seen so far. Each new key is compared with all of them and not just with the
    // base key, so two variants that collide with each other are found as well.
    QSet<QString> keys{key};
    auto differs = [&](TranslationRequest r, const QString &ra, const QString &rb) {
        const QString k = cache.makeKey(r, ra, rb);
        QVERIFY2(!keys.contains(k), qPrintable(k));
        keys.insert(k);
    };
    // Starting from the base again each time means that exactly one field differs from it.
    other = base;
    other.context = QStringLiteral("{\"x\":1}");
    differs(other, a, b);
    other = base;
    other.sourceLanguage = QStringLiteral("de");
    differs(other, a, b);
    other = base;
    other.targetLanguage = QStringLiteral("zh-TW");
    differs(other, a, b);
    other = base;
    other.profile = QStringLiteral("document");
    differs(other, a, b);
    differs(base, QStringLiteral("model2"), b);
    differs(base, a, QStringLiteral("rules2"));
    // The separator keeps shifted boundaries apart.
    differs(base, QStringLiteral("mode"), QStringLiteral("lrules"));
}

void TranslationCacheTest::storeAndLookup()
{
    TranslationCache cache(dbPath());
    const QString key = QStringLiteral("k1");
    QVERIFY(cache.store(key, okResult(QStringLiteral("DOOR"), QStringLiteral("门"), 0.8)));

    // The result is filled beforehand to show which fields a lookup leaves alone: the id and both
    // error fields keep the caller's values, while texts, confidence and success are written.
    TranslationResult out;
    out.id = QStringLiteral("E7");
    out.errorCode = QStringLiteral("OLD_CODE");
    out.errorMessage = QStringLiteral("old message");
    QVERIFY(cache.lookup(key, &out));
    QCOMPARE(out.sourceText, QStringLiteral("DOOR"));
    QCOMPARE(out.translatedText, QStringLiteral("门"));
    QCOMPARE(out.confidence, 0.8);
    QVERIFY(out.success);
    QCOMPARE(out.id, QStringLiteral("E7"));
    QCOMPARE(out.errorCode, QStringLiteral("OLD_CODE"));
    QCOMPARE(out.errorMessage, QStringLiteral("old message"));

    // A second store replaces the first.
    QVERIFY(cache.store(key, okResult(QStringLiteral("DOOR"), QStringLiteral("门扇"), 0.9)));
    QVERIFY(cache.lookup(key, &out));
    QCOMPARE(out.translatedText, QStringLiteral("门扇"));
    QCOMPARE(out.confidence, 0.9);

    // The recovery table is a separate store.
    QVERIFY(!cache.lookupRecovery(key, &out));

    // A null result pointer or an empty key is answered with false. As the last check of this test
    // shows, neither that nor a plain miss sets lastError.
    QVERIFY(!cache.lookup(key, nullptr));
    QVERIFY(!cache.lookup(QString(), &out));
    QVERIFY(!cache.remove(QString()));
    QVERIFY(cache.remove(key));
    QVERIFY(!cache.lookup(key, &out));
    QVERIFY(cache.remove(key)); // no row left: still true
    QVERIFY(cache.lastError().isEmpty());
}

void TranslationCacheTest::ineligibleResultsAreNotStored_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<TranslationResult>("result");
    // Each row breaks one condition only: success, a translation that is not empty, or a key that
    // is not empty.
    TranslationResult failed = okResult(QStringLiteral("A"), QStringLiteral("甲"));
    failed.success = false;
    QTest::newRow("failed result") << QStringLiteral("k") << failed;
    QTest::newRow("empty translation") << QStringLiteral("k") << okResult(QStringLiteral("A"), QString());
    QTest::newRow("empty key") << QString() << okResult(QStringLiteral("A"), QStringLiteral("甲"));
}

void TranslationCacheTest::ineligibleResultsAreNotStored()
{
    QFETCH(QString, key);
    QFETCH(TranslationResult, result);
    TranslationCache cache(dbPath());
    // The two ways of storing report a refusal differently: store returns false, while the
    // recovery batch skips the pair and still returns true.
    QVERIFY(!cache.store(key, result));
    QVERIFY(cache.storeRecoveryBatch({{key, result}}));
    TranslationResult out;
    QVERIFY(!cache.lookup(QStringLiteral("k"), &out));
    QVERIFY(!cache.lookupRecovery(QStringLiteral("k"), &out));
    // Counting rows is what settles the "empty key" row, where looking up "k" would miss even if
    // an entry had been written under an empty key.
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_cache"))[0][0].toInt(), 0);
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_recovery"))[0][0].toInt(), 0);
}

void TranslationCacheTest::recoveryStore()
{
    TranslationCache cache(dbPath());
    // An empty batch counts as success.
    QVERIFY(cache.storeRecoveryBatch({}));

    TranslationResult failed = okResult(QStringLiteral("B"), QStringLiteral("乙"));
    failed.success = false;
    // Of these four pairs the failed result and the one with an empty key are skipped. The two for
    // r1 fall on the same row, so one row remains.
    QVERIFY(cache.storeRecoveryBatch({
        {QStringLiteral("r1"), okResult(QStringLiteral("A"), QStringLiteral("甲"), 0.5)},
        {QStringLiteral("r2"), failed},
        {QString(), okResult(QStringLiteral("C"), QStringLiteral("丙"))},
        {QStringLiteral("r1"), okResult(QStringLiteral("A"), QStringLiteral("甲2"), 0.6)},
    }));

    TranslationResult out;
    QVERIFY(cache.lookupRecovery(QStringLiteral("r1"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("甲2")); // later pair of the batch wins
    QCOMPARE(out.confidence, 0.6);
    QVERIFY(!cache.lookupRecovery(QStringLiteral("r2"), &out));
    // A recovery record is not visible to a normal lookup, the counterpart of the check in
    // storeAndLookup.
    QVERIFY(!cache.lookup(QStringLiteral("r1"), &out));
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_recovery"))[0][0].toInt(), 1);

    QVERIFY(!cache.lookupRecovery(QStringLiteral("r1"), nullptr));
    QVERIFY(!cache.removeRecovery(QString()));
    QVERIFY(cache.removeRecovery(QStringLiteral("r1")));
    QVERIFY(!cache.lookupRecovery(QStringLiteral("r1"), &out));
}

void TranslationCacheTest::batchWritesInOrder()
{
    TranslationCache cache(dbPath());
    QVERIFY(cache.storeBatch({}));
    // Prepares one cache entry for the batch to delete and two recovery records, of which the
    // batch removes only "a".
    QVERIFY(cache.store(QStringLiteral("old"), okResult(QStringLiteral("O"), QStringLiteral("旧"))));
    QVERIFY(cache.storeRecoveryBatch({{QStringLiteral("a"), okResult(QStringLiteral("A"), QStringLiteral("甲"))},
                                      {QStringLiteral("kept"), okResult(QStringLiteral("K"), QStringLiteral("留"))}}));

    TranslationResult failed = okResult(QStringLiteral("F"), QStringLiteral("败"));
    failed.success = false;
    // The batch only collects the writes in the order of the calls; the file changes when
    // storeBatch is called.
    TranslationCacheBatch batch;
    batch.store(QStringLiteral("a"), okResult(QStringLiteral("A"), QStringLiteral("甲1"), 0.5));
    batch.store(QStringLiteral("b"), okResult(QStringLiteral("B"), QStringLiteral("乙")));
    batch.remove(QStringLiteral("b"));   // a later write of a key wins
    batch.store(QStringLiteral("a"), okResult(QStringLiteral("A"), QStringLiteral("甲2"), 0.6));
    batch.remove(QStringLiteral("old"));
    // Key "a" exists in both tables. This removes the recovery record only, so the cache entry
    // stored under the same key just above must survive.
    batch.removeRecovery(QStringLiteral("a"));
    // Refused as `store` and `remove` refuse them.
    batch.store(QStringLiteral("f"), failed);
    batch.store(QStringLiteral("e"), okResult(QStringLiteral("E"), QString()));
    batch.store(QString(), okResult(QStringLiteral("N"), QStringLiteral("无")));
    batch.remove(QString());
    batch.removeRecovery(QString());
    // The six are two stores of "a", one store and one removal of "b", and the removals of "old"
    // and of the recovery record. Repeated keys are not merged, and the five refused calls leave
    // no entry.
    QCOMPARE(batch.entries().size(), 6);
    QVERIFY(cache.storeBatch(batch));

    TranslationResult out;
    QVERIFY(cache.lookup(QStringLiteral("a"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("甲2"));
    QCOMPARE(out.confidence, 0.6);
    QVERIFY(!cache.lookup(QStringLiteral("b"), &out));
    QVERIFY(!cache.lookup(QStringLiteral("old"), &out));
    QVERIFY(!cache.lookup(QStringLiteral("f"), &out));
    QVERIFY(!cache.lookupRecovery(QStringLiteral("a"), &out));
    QVERIFY(cache.lookupRecovery(QStringLiteral("kept"), &out));
    // "old" and "b" are gone and "a" was written twice to one row, which leaves a single row.
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_cache"))[0][0].toInt(), 1);
    QVERIFY(cache.lastError().isEmpty());
}

// One refused write undoes the whole batch, and the next batch starts clean.
void TranslationCacheTest::failedBatchWritesNothing()
{
    TranslationCache cache(dbPath());
    // Besides leaving a record for the batch to remove, this call comes first so that the database
    // file exists before the trigger is added to it.
    QVERIFY(cache.storeRecoveryBatch({{QStringLiteral("r"), okResult(QStringLiteral("R"), QStringLiteral("丙"))}}));
    QString error;
    // The trigger is stored in the file, so it also fires for inserts made on the cache's own
    // connection. It refuses the key "bad" alone, which puts the failure at a chosen place in the
    // batch.
    queryFile(dbPath(),
              QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON translation_cache WHEN NEW.cache_key = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
              &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // An insert and a removal come before the refused write, so there is work of both kinds to
    // undo. One more insert stands behind it and must not be carried out either.
    TranslationCacheBatch batch;
    batch.store(QStringLiteral("good1"), okResult(QStringLiteral("G"), QStringLiteral("好")));
    batch.removeRecovery(QStringLiteral("r"));
    batch.store(QStringLiteral("bad"), okResult(QStringLiteral("B"), QStringLiteral("坏")));
    batch.store(QStringLiteral("good2"), okResult(QStringLiteral("H"), QStringLiteral("好2")));
    QVERIFY(!cache.storeBatch(batch));
    QVERIFY2(cache.lastError().contains(QStringLiteral("refused by test")), qPrintable(cache.lastError()));
    TranslationResult out;
    QVERIFY(!cache.lookup(QStringLiteral("good1"), &out));
    QVERIFY(!cache.lookup(QStringLiteral("good2"), &out));
    // The record is still there, so the removal was rolled back together with the insert.
    QVERIFY(cache.lookupRecovery(QStringLiteral("r"), &out));

    // The same writes without the bad key. A transaction left open by the failed batch would show
    // up here as an error or as rows that were not committed.
    TranslationCacheBatch next;
    next.store(QStringLiteral("good1"), okResult(QStringLiteral("G"), QStringLiteral("好")));
    next.removeRecovery(QStringLiteral("r"));
    QVERIFY2(cache.storeBatch(next), qPrintable(cache.lastError()));
    QVERIFY(cache.lookup(QStringLiteral("good1"), &out));
    QVERIFY(!cache.lookupRecovery(QStringLiteral("r"), &out));
    // Committed, so another connection sees it.
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_cache"))[0][0].toInt(), 1);
}

// Commits go to the write-ahead log and do not wait for the disk.
void TranslationCacheTest::commitsGoToTheLog()
{
    TranslationCache cache(dbPath());
    QVERIFY(cache.store(QStringLiteral("k"), okResult(QStringLiteral("A"), QStringLiteral("甲"))));
    // The journal mode is recorded in the database file, so a separate connection can report it.
    QCOMPARE(queryFile(dbPath(), QStringLiteral("PRAGMA journal_mode"))[0][0].toString(), QStringLiteral("wal"));
    // The cache is still open here. SQLite normally deletes the log when the last connection
    // closes, so this check has to come before that.
    QVERIFY(QFileInfo(dbPath() + QStringLiteral("-wal")).size() > 0);
    int synchronous = -1;
    // The synchronous setting belongs to a connection and not to the file. It has to be read on
    // the cache's own connection, and Qt allows a connection to be used only in the thread that
    // created it.
    QVERIFY(cache.runOnDatabaseThread([&synchronous](TranslationCacheWorker &worker) {
        QSqlQuery query(QSqlDatabase::database(worker.connectionName, false));
        if (!query.exec(QStringLiteral("PRAGMA synchronous")) || !query.next())
            return false;
        synchronous = query.value(0).toInt();
        return true;
    }));
    QCOMPARE(synchronous, 1); // NORMAL
}

void TranslationCacheTest::budgetUsageKeepsMaxima()
{
    TranslationCache cache(dbPath());
    // With base 100 the counters run from 101 to 117 and the scene is 1.
    AiBudgetUsageSummary first = distinctSummary(QStringLiteral("op-1"), 100);
    first.budgetExhausted = true;
    first.detailObserved = true;
    QVERIFY(cache.storeBudgetUsage(first));

    AiBudgetUsageSummary loaded;
    // These two fields are set by the caller, and loading must leave them as they are.
    loaded.budgetKey = QStringLiteral("caller's key");
    loaded.keyAlias = QStringLiteral("alias");
    QVERIFY(cache.loadBudgetUsage(QStringLiteral("op-1"), &loaded));
    QCOMPARE(loaded.operationId, QStringLiteral("op-1"));
    QCOMPARE(loaded.policyVersion, first.policyVersion);
    QCOMPARE(loaded.scene, first.scene);
    QCOMPARE(counters(loaded), counters(first));
    QCOMPARE(loaded.budgetKey, QStringLiteral("caller's key"));
    QCOMPARE(loaded.keyAlias, QStringLiteral("alias"));

    // A resumed run reports less: the counters and flags keep their maxima,
    // policy and scene follow the newest store.
    AiBudgetUsageSummary second = distinctSummary(QStringLiteral("op-1"), 10);
    second.policyVersion = QStringLiteral("policy-new");
    // Picks another scene in the range 1 to 4; here scene 1 becomes 2.
    second.scene = first.scene % 4 + 1;
    // Grows past the stored 116, which shows that the maximum is taken for each counter and not
    // for the record as a whole.
    second.retryUnits = 1000; // one counter grows
    second.shadowWouldBlock = true;
    second.detailIncomplete = true;
    QVERIFY(cache.storeBudgetUsage(second));

    AiBudgetUsageSummary merged;
    QVERIFY(cache.loadBudgetUsage(QStringLiteral("op-1"), &merged));
    // Expected is the first record with the one larger counter. Its own flags stay set and the
    // flags of the second store are added, so a flag once set is not cleared by a later store.
    AiBudgetUsageSummary expected = first;
    expected.retryUnits = 1000;
    expected.shadowWouldBlock = true;
    expected.detailIncomplete = true;
    QCOMPARE(counters(merged), counters(expected));
    QCOMPARE(merged.policyVersion, QStringLiteral("policy-new"));
    QCOMPARE(merged.scene, second.scene);
    // Both stores used the same operation id and must share one row.
    QCOMPARE(queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_budget_recovery"))[0][0].toInt(),
             1);
}

void TranslationCacheTest::budgetUsageGuardsAndTrim()
{
    TranslationCache cache(dbPath());
    // An id made only of blanks counts as empty and is refused.
    AiBudgetUsageSummary blank = distinctSummary(QStringLiteral("   "), 1);
    QVERIFY(!cache.storeBudgetUsage(blank));

    // The id is trimmed when it is stored and again when it is looked up, so "  op-2\t" and " op-2
    // " meet as "op-2".
    QVERIFY(cache.storeBudgetUsage(distinctSummary(QStringLiteral("  op-2\t"), 5)));
    AiBudgetUsageSummary out;
    QVERIFY(!cache.loadBudgetUsage(QStringLiteral("op-2"), nullptr));
    QVERIFY(!cache.loadBudgetUsage(QStringLiteral("  "), &out));
    QVERIFY(!cache.loadBudgetUsage(QStringLiteral("op-3"), &out));
    QVERIFY(cache.loadBudgetUsage(QStringLiteral(" op-2 "), &out));
    QCOMPARE(out.operationId, QStringLiteral("op-2"));
    // The empty id in the expected summary does no harm, because `counters` leaves the operation
    // id out.
    QCOMPARE(counters(out), counters(distinctSummary(QString(), 5)));
}

void TranslationCacheTest::applicationDataFiles()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // This check has to stand before the recursive delete below: it makes sure that the folder
    // lies inside the temporary HOME.
    QVERIFY2(appData.startsWith(m_home->path()), qPrintable(appData));
    QDir(appData).removeRecursively();
    const QString cadPath = QDir(appData).filePath(QStringLiteral("translation-cache.sqlite"));
    const QString documentPath = QDir(appData).filePath(QStringLiteral("document-translation-cache.sqlite"));

    {
        // Built without a path, so the cache has to choose its file in the application data folder
        // and create that folder, which was just removed.
        TranslationCache cad;
        TranslationCache document(documentPath);
        QCOMPARE(cad.databasePath(), cadPath);
        QVERIFY(cad.store(QStringLiteral("k"), okResult(QStringLiteral("A"), QStringLiteral("cad"))));
        // The same key goes into both caches with different texts, so any state shared between the
        // two objects or files would show.
        QVERIFY(document.store(QStringLiteral("k"), okResult(QStringLiteral("A"), QStringLiteral("doc"))));
        QVERIFY(document.store(QStringLiteral("only-doc"), okResult(QStringLiteral("B"), QStringLiteral("乙"))));
    }
    QVERIFY(QFileInfo::exists(cadPath));
    QVERIFY(QFileInfo::exists(documentPath));

    // Both caches are opened again, so the lookups below are answered from what reached the files.
    TranslationCache cad;
    TranslationCache document(documentPath);
    TranslationResult out;
    QVERIFY(cad.lookup(QStringLiteral("k"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("cad"));
    QVERIFY(document.lookup(QStringLiteral("k"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("doc"));
    QVERIFY(!cad.lookup(QStringLiteral("only-doc"), &out));
    QVERIFY(document.lookup(QStringLiteral("only-doc"), &out));
}

void TranslationCacheTest::olderSchemaIsMigrated()
{
    const QString path = dbPath(QStringLiteral("old.sqlite"));
    // A file as an older schema left it: there is no recovery table, and the budget table has 15
    // columns without the input, output, cache and detail ones. The second insert names no
    // columns, so its numbers 11 to 19 follow the table order and end up in a known field each.
    const QByteArray oldSchema =
        "CREATE TABLE translation_cache (cache_key TEXT PRIMARY KEY, original_text TEXT NOT NULL, translated_text "
        "TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()));\n"
        "CREATE TABLE translation_budget_recovery (operation_id TEXT PRIMARY KEY, policy_version TEXT NOT NULL, "
        "scene INTEGER NOT NULL, billable_units INTEGER NOT NULL, first_estimated INTEGER NOT NULL, first_actual "
        "INTEGER NOT NULL, retry_limit INTEGER NOT NULL, retry_estimated INTEGER NOT NULL, retry_actual INTEGER NOT "
        "NULL, retry_requests INTEGER NOT NULL, retry_units INTEGER NOT NULL, blocked_requests INTEGER NOT NULL, "
        "budget_exhausted INTEGER NOT NULL, shadow_would_block INTEGER NOT NULL, updated_at INTEGER NOT NULL "
        "DEFAULT (unixepoch()));\n"
        "INSERT INTO translation_cache (cache_key, original_text, translated_text, confidence) VALUES "
        "('old-key', 'DOOR', '门', 0.7);\n"
        "INSERT INTO translation_budget_recovery VALUES ('old-op', 'policy-old', 1, 11, 12, 13, 14, 15, 16, 17, 18, "
        "19, 1, 0, 1700000000);\n";
    // Needs the sqlite3 command-line program. Making the file with it keeps the cache's own code
    // out of the preparation.
    const TestSupport::ProcessResult made = TestSupport::run(QStringLiteral("sqlite3"), {path}, oldSchema);
    QVERIFY2(made.exitCode == 0 && made.err.isEmpty(), made.err.constData());

    {
        TranslationCache cache(path);
        TranslationResult out;
        QVERIFY(cache.lookup(QStringLiteral("old-key"), &out));
        QCOMPARE(out.translatedText, QStringLiteral("门"));

        AiBudgetUsageSummary old;
        QVERIFY2(cache.loadBudgetUsage(QStringLiteral("old-op"), &old), qPrintable(cache.lastError()));
        QCOMPARE(old.policyVersion, QStringLiteral("policy-old"));
        QCOMPARE(old.scene, 1);
        // The values 11 to 19 must come back in the order in which they were inserted; a migration
        // that shifted columns would change them.
        QCOMPARE(old.billableUnits, 11);
        QCOMPARE(old.firstPassEstimatedTokens, 12);
        QCOMPARE(old.firstPassActualTokens, 13);
        QCOMPARE(old.retryTokenLimit, 14);
        QCOMPARE(old.retryEstimatedTokens, 15);
        QCOMPARE(old.retryActualTokens, 16);
        QCOMPARE(old.retryRequests, 17);
        QCOMPARE(old.retryUnits, 18);
        QCOMPARE(old.blockedRetryRequests, 19);
        QVERIFY(old.budgetExhausted);
        QVERIFY(!old.shadowWouldBlock);
        // The columns added by the migration must read as zero for rows that were there before,
        // and the two detail flags as false.
        for (qint64 added : {old.firstPassInputTokens, old.firstPassOutputTokens, old.firstPassCacheHitTokens,
                             old.firstPassCacheMissTokens, old.retryInputTokens, old.retryOutputTokens,
                             old.retryCacheHitTokens, old.retryCacheMissTokens})
            QCOMPARE(added, 0);
        QVERIFY(!old.detailObserved && !old.detailIncomplete);

        // A new record with distinct values checks that the added columns can also be written and
        // read in the migrated table.
        QVERIFY(cache.storeBudgetUsage(distinctSummary(QStringLiteral("new-op"), 40)));
        AiBudgetUsageSummary fresh;
        QVERIFY(cache.loadBudgetUsage(QStringLiteral("new-op"), &fresh));
        QCOMPARE(counters(fresh), counters(distinctSummary(QString(), 40)));
        // The old file had no recovery table, so this works only if opening the cache created it.
        QVERIFY(cache.storeRecoveryBatch({{QStringLiteral("r"), okResult(QStringLiteral("A"), QStringLiteral("甲"))}}));
    }
    // Returns one row for each column, in table order.
    const QList<QVariantList> columns =
        queryFile(path, QStringLiteral("SELECT name FROM pragma_table_info('translation_budget_recovery')"));
    QStringList names;
    for (const QVariantList &row : columns)
        names.append(row[0].toString());
    QCOMPARE(names.size(), 25);
    // Added columns stand behind the 15 old ones, so 15 + 10 gives 25 and everything from index 15
    // on is new. Their order is part of the check.
    QCOMPARE(names.mid(15), (QStringList{QStringLiteral("first_input"), QStringLiteral("first_output"),
                                         QStringLiteral("first_cache_hit"), QStringLiteral("first_cache_miss"),
                                         QStringLiteral("retry_input"), QStringLiteral("retry_output"),
                                         QStringLiteral("retry_cache_hit"), QStringLiteral("retry_cache_miss"),
                                         QStringLiteral("detail_observed"), QStringLiteral("detail_incomplete")}));
}

void TranslationCacheTest::unopenableDatabase()
{
    // A folder where the file should be: every call fails and says why.
    const QString path = dbPath(QStringLiteral("a-folder.sqlite"));
    QVERIFY(QDir().mkpath(path));
    TranslationCache cache(path);
    TranslationResult out;
    QVERIFY(!cache.store(QStringLiteral("k"), okResult(QStringLiteral("A"), QStringLiteral("甲"))));
    QVERIFY(!cache.lastError().isEmpty());
    QVERIFY(!cache.lookup(QStringLiteral("k"), &out));
    // The other kinds of store have to report the failure as well. The recovery batch returns
    // false here, although it returns true when it merely skips a pair.
    QVERIFY(!cache.storeRecoveryBatch({{QStringLiteral("k"), okResult(QStringLiteral("A"), QStringLiteral("甲"))}}));
    QVERIFY(!cache.storeBudgetUsage(distinctSummary(QStringLiteral("op"), 1)));
    QVERIFY(!cache.lastError().isEmpty());
}

void TranslationCacheTest::damagedFileIsReplaced_data()
{
    // Where the damage starts in a cache of several pages, and what is
    // written there; -1: the file stays as it is.
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("healthy") << qint64(-1) << QByteArray();
    // The byte array is left empty because the test makes the random bytes itself when the
    // position is 0.
    QTest::newRow("overwritten with garbage") << qint64(0) << QByteArray();
    // 8192 is two blocks of 4096 bytes, so the header at the start of the file stays intact and
    // the damage sits further in.
    QTest::newRow("a page of zeros") << qint64(8192) << QByteArray(4096, '\0');
}

void TranslationCacheTest::damagedFileIsReplaced()
{
    QFETCH(qint64, from);
    QFETCH(QByteArray, bytes);
    const QString path = dbPath();
    {
        TranslationCache cache(path);
        TranslationCacheBatch batch;
        // Enough entries to fill more than three pages, so that there is a page to damage behind
        // the header.
        for (int i = 0; i < 2000; ++i)
            batch.store(QStringLiteral("key-%1").arg(i), okResult(QStringLiteral("Pump %1").arg(i), QStringLiteral("泵 %1").arg(i)));
        QVERIFY(cache.storeBatch(batch));
    }
    // The cache was closed at the end of the block above. Closing the last connection moves the
    // write-ahead log into the main file, so this one file now holds the entries.
    QByteArray damaged = TestSupport::readFile(path);
    // The zeroed range ends at 8192 + 4096 = 12288, which must lie inside the file.
    QVERIFY(damaged.size() > 3 * 4096);
    if (from == 0) {
        for (char &byte : damaged)
            byte = char(QRandomGenerator::global()->bounded(256));
    } else if (from > 0) {
        // Replaces as many bytes as it inserts, so the file keeps its length and only the contents
        // of the page change.
        damaged.replace(from, bytes.size(), bytes);
    }
    QVERIFY(TestSupport::writeFile(path, damaged));

    TranslationCache cache(path);
    TranslationResult out;
    // The first call on the damaged file has to succeed already: the replacement happens within it
    // or before it, not on a later try.
    QVERIFY2(cache.store(QStringLiteral("fresh"), okResult(QStringLiteral("Valve"), QStringLiteral("阀"))),
             qPrintable(cache.lastError()));
    QVERIFY(cache.lookup(QStringLiteral("fresh"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("阀"));
    QVERIFY(cache.storeRecoveryBatch({{QStringLiteral("r"), okResult(QStringLiteral("A"), QStringLiteral("甲"))}}));

    // The name of the file moved aside starts with the base name of the database, here "cache"
    // from cache.sqlite.
    const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("cache.damaged-*")}, QDir::Files);
    const QString notice = cache.takeRecoveryNotice();
    // In the healthy row nothing may be moved and no notice given, so the rest of the test applies
    // only to damaged files.
    if (from < 0) {
        QVERIFY(aside.isEmpty());
        QVERIFY(notice.isEmpty());
        QVERIFY(cache.lookup(QStringLiteral("key-7"), &out)); // nothing lost
        return;
    }
    // Kept for inspection under a dated name, told once.
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^cache\\.damaged-\\d{8}-\\d{6}\\.sqlite$")).match(aside.first()).hasMatch(),
             qPrintable(aside.first()));
    // The file is moved with its contents unchanged, so the damaged bytes can still be examined.
    QCOMPARE(TestSupport::readFile(m_dir->filePath(aside.first())), damaged);
    QVERIFY2(notice.contains(aside.first()), qPrintable(notice));
    // Taking the notice clears it, so a second call gets an empty string.
    QCOMPARE(cache.takeRecoveryNotice(), QString());
    // The new file starts empty: entries are not carried over from the damaged one, even when only
    // a single page was hit.
    QVERIFY(!cache.lookup(QStringLiteral("key-7"), &out));
    QString error;
    // Reading through value(0) gives an invalid value for an empty result, so a query that fails
    // leads to a failed comparison and not to an access out of range.
    QCOMPARE(queryFile(path, QStringLiteral("PRAGMA quick_check"), &error).value(0).value(0).toString(),
             QStringLiteral("ok"));
}

// A sound SQLite file whose entry table has another shape fails every
// lookup for good: it is moved aside as damage, and the cache works again.
void TranslationCacheTest::tableOfAnotherShapeIsMovedAside_data()
{
    // Each schema is paired with the reason expected in the notice, which lists the name and type
    // of the columns found.
    QTest::addColumn<QByteArray>("schema");
    QTest::addColumn<QString>("shape");
    QTest::newRow("other columns") << QByteArray("CREATE TABLE translation_cache (key TEXT PRIMARY KEY, value TEXT);"
                                                 "INSERT INTO translation_cache VALUES ('k', 'v');")
                                   << "the translation_cache table has another shape (key TEXT, value TEXT)";
    // One extra column is enough to reject the table. It is declared NOT NULL without a default,
    // so an insert that doesn't name it would fail.
    QTest::newRow("a column more")
        << QByteArray("CREATE TABLE translation_cache (cache_key TEXT PRIMARY KEY, original_text TEXT NOT NULL, "
                      "translated_text TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL, "
                      "model TEXT NOT NULL);")
        << "the translation_cache table has another shape (cache_key TEXT, original_text TEXT, translated_text TEXT, "
           "confidence REAL, created_at INTEGER, model TEXT)";
    // Names and types are the expected ones and only the primary key is missing. The reason does
    // not list keys, so its column list looks like that of a correct table.
    QTest::newRow("key not the primary key")
        << QByteArray("CREATE TABLE translation_cache (cache_key TEXT, original_text TEXT NOT NULL, translated_text "
                      "TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT NULL);")
        << "the translation_cache table has another shape (cache_key TEXT, original_text TEXT, translated_text TEXT, "
           "confidence REAL, created_at INTEGER)";
    // The recovery table is checked too. The file has no translation_cache table at all, and the
    // notice names only the recovery table.
    QTest::newRow("recovery table") << QByteArray("CREATE TABLE translation_recovery (cache_key TEXT PRIMARY KEY);")
                                    << "the translation_recovery table has another shape (cache_key TEXT)";
}

void TranslationCacheTest::tableOfAnotherShapeIsMovedAside()
{
    QFETCH(QByteArray, schema);
    QFETCH(QString, shape);
    const QString path = dbPath(QStringLiteral("shaped.sqlite"));
    const TestSupport::ProcessResult made = TestSupport::run(QStringLiteral("sqlite3"), {path}, schema);
    QVERIFY2(made.exitCode == 0 && made.err.isEmpty(), made.err.constData());
    // Read before the cache opens the file, to compare it later with the copy that was moved
    // aside.
    const QByteArray original = TestSupport::readFile(path);

    TranslationCache cache(path);
    TranslationResult out;
    // Storing must work at once, although the table in the file given to the cache could not have
    // taken the entry.
    QVERIFY2(cache.store(QStringLiteral("fresh"), okResult(QStringLiteral("Valve"), QStringLiteral("阀"))),
             qPrintable(cache.lastError()));
    QVERIFY(cache.lookup(QStringLiteral("fresh"), &out));
    QCOMPARE(out.translatedText, QStringLiteral("阀"));
    const QString notice = cache.takeRecoveryNotice();
    QVERIFY2(notice.contains(QStringLiteral("was damaged (%1)").arg(shape)), qPrintable(notice));
    const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("shaped.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // Byte for byte the same, so checking the shape did not write to the file before it was moved.
    QCOMPARE(TestSupport::readFile(m_dir->filePath(aside.first())), original);
    QVERIFY(notice.contains(aside.first()));
}

// The entry tables are made as files of earlier releases hold them, and a
// file the cache made passes its own shape check when opened again.
void TranslationCacheTest::entryTablesKeepTheirShape()
{
    const QString path = dbPath(QStringLiteral("made.sqlite"));
    {
        // Closed at the end of the block, so that the second cache below opens the file again and
        // has to accept the tables the first one made.
        TranslationCache cache(path);
        QVERIFY2(cache.store(QStringLiteral("k"), okResult(QStringLiteral("Valve"), QStringLiteral("阀"))),
                 qPrintable(cache.lastError()));
        QVERIFY(cache.storeRecoveryBatch(
            {{QStringLiteral("r"), okResult(QStringLiteral("Door"), QStringLiteral("门"))}}));
    }
    for (const QString table : {QStringLiteral("translation_cache"), QStringLiteral("translation_recovery")}) {
        const QList<QVariantList> rows =
            queryFile(path, QStringLiteral("SELECT sql FROM sqlite_master WHERE name='%1'").arg(table));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(0).toString(),
                 QStringLiteral("CREATE TABLE %1 (cache_key TEXT PRIMARY KEY, original_text TEXT NOT NULL, "
                                "translated_text TEXT NOT NULL, confidence REAL NOT NULL, created_at INTEGER NOT "
                                "NULL DEFAULT (unixepoch()))")
                     .arg(table));
    }
    TranslationCache again(path);
    TranslationResult out;
    QVERIFY2(again.lookup(QStringLiteral("k"), &out), qPrintable(again.lastError()));
    QCOMPARE(out.translatedText, QStringLiteral("阀"));
    QVERIFY(again.lookupRecovery(QStringLiteral("r"), &out));
    // No notice and no file moved aside mean that the shape check accepted the cache's own tables.
    QCOMPARE(again.takeRecoveryNotice(), QString());
    QVERIFY(QDir(m_dir->path()).entryList({QStringLiteral("made.damaged-*")}, QDir::Files).isEmpty());
}

void TranslationCacheTest::concurrentStoreAndLookup()
{
    TranslationCache cache(dbPath());
    constexpr int threads = 8;
    constexpr int callsPerThread = 10000;
    constexpr int storeEvery = 10; // one store, then nine lookups of it
    // The worker threads only count their failures; the checks are made in the test's own thread
    // after all of them have ended.
    std::atomic<int> errors{0};
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&cache, &errors, t] {
            // Key and result are local to each thread. The first pass, i = 0, stores an entry, so
            // the key is set before the first lookup.
            QString key;
            TranslationResult out;
            for (int i = 0; i < callsPerThread; ++i) {
                if (i % storeEvery == 0) {
                    // The thread number is part of the key, so threads don't overwrite each
                    // other's entries and a wrong text means that answers were mixed up between
                    // callers.
                    key = QStringLiteral("t%1-%2").arg(t).arg(i);
                    if (!cache.store(key, okResult(key, QStringLiteral("译 ") + key)))
                        ++errors;
                } else if (!cache.lookup(key, &out) || out.translatedText != QStringLiteral("译 ") + key) {
                    ++errors;
                }
            }
        }));
        workers.back()->start();
    }
    for (auto &worker : workers)
        QVERIFY(worker->wait());
    QCOMPARE(errors.load(), 0);
    QVERIFY(cache.lastError().isEmpty());
    const QList<QVariantList> rows = queryFile(dbPath(), QStringLiteral("SELECT COUNT(*) FROM translation_cache"));
    // 8 threads with 10000 calls each, of which every tenth is a store, leave 80000 / 10 = 8000
    // rows.
    QCOMPARE(rows[0][0].toInt(), threads * callsPerThread / storeEvery);
}

void TranslationCacheTest::nestedCallsRunInline()
{
    TranslationCache cache(dbPath());
    QThread *callerThread = QThread::currentThread();
    QThread *ranOn = nullptr;
    // Starts with a text that is not empty, so the last check fails if the functor did not run.
    QString nestedError = QStringLiteral("not run");
    // The functor runs on the database thread. The calls inside it must be carried out directly:
    // queued and waited for, they would wait for the very thread they are blocking.
    const bool ok = cache.runOnDatabaseThread([&](TranslationCacheWorker &worker) {
        ranOn = QThread::currentThread();
        TranslationResult out;
        bool all = worker.ready;
        // The call stands to the left of &&, so it is made even when an earlier one has failed.
        // Turned round, a first failure would skip all the calls after it.
        all = cache.store(QStringLiteral("n"), okResult(QStringLiteral("A"), QStringLiteral("甲"))) && all;
        all = cache.lookup(QStringLiteral("n"), &out) && all;
        all = cache.storeRecoveryBatch({{QStringLiteral("n"), out}}) && all;
        all = cache.storeBudgetUsage(distinctSummary(QStringLiteral("op"), 3)) && all;
        // And a nested runOnDatabaseThread in a nested one.
        all = cache.runOnDatabaseThread([&](TranslationCacheWorker &inner) { return &inner == &worker; }) && all;
        nestedError = cache.lastError();
        return all;
    });
    // The value returned by the functor comes back to the caller, so this one check covers all the
    // nested calls.
    QVERIFY(ok);
    // Shows that the functor ran on another thread than the caller's; otherwise the nested calls
    // would prove nothing.
    QVERIFY(ranOn && ranOn != callerThread);
    QCOMPARE(ranOn->objectName(), QStringLiteral("TranslationCacheDatabase"));
    QVERIFY(nestedError.isEmpty());
}

void TranslationCacheTest::destroyWhileCallersWait_data()
{
    QTest::addColumn<bool>("fromDatabaseThread");
    // The two rows expect opposite results. Destroyed from outside, the cache still answers the
    // queued calls; destroyed on its own thread, it can't serve them any more and they return
    // false.
    QTest::newRow("destroyed by another thread") << false;
    QTest::newRow("destroyed on the database thread") << true;
}

void TranslationCacheTest::destroyWhileCallersWait()
{
    QFETCH(bool, fromDatabaseThread);
    // On the heap, because the row decides which thread deletes the cache and when.
    auto *cache = new TranslationCache(dbPath());
    // The entry exists beforehand, so a lookup that returns false was not carried out and is not
    // just a miss.
    QVERIFY(cache->store(QStringLiteral("w"), okResult(QStringLiteral("A"), QStringLiteral("甲"))));

    // Hold the database thread so that the callers below queue up behind it.
    QSemaphore holding, release;
    std::unique_ptr<QThread> holder(QThread::create([&] {
        cache->runOnDatabaseThread([&](TranslationCacheWorker &) {
            holding.release();
            release.acquire();
            // The delete happens inside a call that runs on the database thread. After it the
            // functor does nothing but return and does not touch the cache again.
            if (fromDatabaseThread)
                delete cache;
            return true;
        });
    }));
    holder->start();
    // Waits up to 30 seconds for the functor to occupy the thread. Callers started earlier could
    // be served before it.
    QVERIFY(holding.tryAcquire(1, 30000));

    constexpr int waiters = 6;
    // The three counters follow a caller through its call: about to call, found the entry, came
    // back. The last one also counts callers that got false.
    std::atomic<int> calling{0};
    std::atomic<int> hits{0};
    std::atomic<int> returned{0};
    std::vector<std::unique_ptr<QThread>> callers;
    for (int i = 0; i < waiters; ++i) {
        callers.emplace_back(QThread::create([&] {
            TranslationResult out;
            // Counted before the lookup, because the lookup itself blocks while the database
            // thread is held.
            ++calling;
            if (cache->lookup(QStringLiteral("w"), &out))
                ++hits;
            ++returned;
        }));
        callers.back()->start();
    }
    // Reaching six only shows that the callers are about to call. The short wait below gives the
    // last of them time to get into the queue.
    QTRY_COMPARE(calling.load(), waiters);
    QTest::qWait(300); // let the last of them post its call
    // None may have returned yet, which confirms that the callers really wait behind the held
    // thread.
    QCOMPARE(returned.load(), 0);

    // From here the held functor goes on and, in the second row, deletes the cache itself. In the
    // first row the delete below runs in the test's thread.
    release.release();
    if (!fromDatabaseThread)
        delete cache; // waits for the queued calls, which run first
    // The bounded waits turn a caller that hangs into a failed check and not into a test that
    // never ends.
    for (auto &caller : callers)
        QVERIFY(caller->wait(30000));
    QVERIFY(holder->wait(30000));
    // All six must come back in both rows, whatever their answer. The comparison after this one
    // tells the two rows apart.
    QCOMPARE(returned.load(), waiters);
    // Queued before the close: answered. Left in the queue of a stopped thread: false.
    QCOMPARE(hits.load(), fromDatabaseThread ? 0 : waiters);
    QTest::qWait(10); // the thread object of a self-destroyed cache goes here
}

// The file is in write-ahead-log mode with synchronous=NORMAL: a killed
// program loses no committed batch and leaves no partial one, in both the
// recovery batches and the cache's own batches.
void TranslationCacheTest::killedDuringBatches()
{
    const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/translation_cache_crash_child");
    QVERIFY2(QFileInfo(child).isExecutable(), qPrintable(child));
    const QString path = dbPath(QStringLiteral("crash.sqlite"));
    constexpr int batchSize = 500;
    constexpr int minRounds = 4;
    constexpr int maxRounds = 16;
    // Even rounds write recovery batches and odd rounds cache batches, all into the same file.
    // With at least four rounds each table is written in two of them.
    auto table = [](int round) { return round % 2 ? QStringLiteral("cache") : QStringLiteral("recovery"); };

    // One number for each round: how many batches the child reported as committed before it was
    // killed.
    QList<int> reported;
    // Counts the rounds in which the last line printed announced a batch without a report of its
    // commit.
    int killedInBatch = 0;
    // The child spends most of its time inside a batch; go on until a kill
    // landed there at least once, or the test proves nothing.
    for (int round = 0; round < minRounds || (killedInBatch == 0 && round < maxRounds); ++round) {
        // Each round starts a new child on the file the previous one left behind, so the child
        // also has to open a database after a kill.
        QProcess process;
        process.start(child, {path, QString::number(round), QString::number(batchSize), table(round)});
        QVERIFY(process.waitForStarted());
        QByteArray out;
        // Wait for a few committed batches, then kill somewhere inside a later one.
        auto committed = [&out] {
            // Counts lines that hold a bare number and skips the announcements with "+". The
            // output "+0", "0", "+1" therefore gives 1.
            int count = 0;
            for (const QByteArray &line : out.split('\n'))
                count += !line.isEmpty() && !line.startsWith('+');
            return count;
        };
        // Waits for three committed batches, but also ends when the child stops by itself, which
        // the check after the loop then reports.
        while (committed() < 3 && process.state() == QProcess::Running) {
            process.waitForReadyRead(1000);
            out += process.readAllStandardOutput();
        }
        // The child loops without end and leaves only through an error, so its error output serves
        // as the message.
        QVERIFY2(process.state() == QProcess::Running, process.readAllStandardError().constData());
        // A random delay of 1 to 40 milliseconds moves the kill to a different point of the batch
        // in each round.
        QThread::usleep(QRandomGenerator::global()->bounded(1000, 40000));
        process.kill();
        QVERIFY(process.waitForFinished());
        // Confirms that the child was ended by the kill and did not return from main on its own.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // Output may have arrived between the last read and the kill. It has to be added before
        // counting, or committed batches would be missed in the check at the end.
        out += process.readAllStandardOutput();
        reported.append(committed());
        // An announcement as the last line means that the batch was started and its commit not
        // reported. The commit may still have gone through, so the file can hold one complete
        // batch more than was counted.
        if (out.trimmed().split('\n').last().startsWith('+'))
            ++killedInBatch;
    }
    QVERIFY(killedInBatch > 0);

    QString error;
    // Opening the file after a kill lets SQLite recover from the write-ahead log, so this looks at
    // the state a restarted program would find.
    const QList<QVariantList> integrity = queryFile(path, QStringLiteral("PRAGMA integrity_check"), &error);
    QVERIFY2(!integrity.isEmpty(), qPrintable(error));
    QCOMPARE(integrity[0][0].toString(), QStringLiteral("ok"));
    QCOMPARE(queryFile(path, QStringLiteral("PRAGMA journal_mode"))[0][0].toString(), QStringLiteral("wal"));

    // The part of a key before the dash names round and batch, so "r0b3-17" counts for "r0b3". The
    // rows are grouped by that name and by table, which gives the size of each batch.
    const QList<QVariantList> batches = queryFile(
        path, QStringLiteral("SELECT batch, place, COUNT(*) FROM (SELECT substr(cache_key, 1, instr(cache_key, '-') "
                             "- 1) AS batch, 'recovery' AS place FROM translation_recovery UNION ALL SELECT "
                             "substr(cache_key, 1, instr(cache_key, '-') - 1), 'cache' FROM translation_cache) "
                             "GROUP BY batch, place"));
    QHash<QString, QString> places;
    for (const QVariantList &row : batches) {
        places.insert(row[0].toString(), row[1].toString());
        // A batch is there with all its 500 rows or not at all. This also holds for batches that
        // were not reported as committed, since the loop goes through everything in the file.
        QVERIFY2(row[2].toInt() == batchSize, qPrintable(row[0].toString() + QStringLiteral(" is partial")));
    }
    // Every batch the child saw committed is there, in its table.
    for (int round = 0; round < reported.size(); ++round) {
        QVERIFY(reported[round] >= 3);
        // Each child counts its batches from 0, and the round number in the key keeps them apart.
        // A missing batch gives an empty table name here and fails the comparison.
        for (int batch = 0; batch < reported[round]; ++batch)
            QCOMPARE(places.value(QStringLiteral("r%1b%2").arg(round).arg(batch)), table(round));
    }

    // Finally the cache itself opens the file: it must find entries of the first two rounds in
    // their tables and still accept a new write.
    TranslationCache cache(path);
    TranslationResult result;
    QVERIFY(cache.lookupRecovery(QStringLiteral("r0b0-0"), &result));
    QCOMPARE(result.translatedText, QStringLiteral("译文 0"));
    QVERIFY(cache.lookup(QStringLiteral("r1b0-0"), &result));
    QVERIFY(cache.storeRecoveryBatch({{QStringLiteral("after"), result}}));
}

// Creates a QCoreApplication and no GUI; the database thread and the queued calls need Qt's event
// handling but no windows.
QTEST_GUILESS_MAIN(TranslationCacheTest)
#include "tst_translation_cache.moc"
