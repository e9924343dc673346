/*
 * Runs LearnDB against real database files in a temporary folder: single records, pattern
 * suggestions, statistics, JSON export and import, and the way failures are reported. Init gives
 * every test function and data row a new folder, and dbPath names files inside it, so two stores
 * share data only when a test gives them the same name. The correction helper builds the input
 * records, and connectionsOf reads Qt's process-wide list of connection names to see what a store
 * still holds open. The last three tests are about those connections: one for each thread, dropped
 * when the thread ends, and not mixed up when a thread id or an object address is used again.
 */
#include "support/TestSupport.h"
#include "translation/resources/LearnDB.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

// The AI translation is derived from the original, so "DOOR" gives "ai:DOOR" and a test can check
// that column without passing it in. The id stays unset, and a timestamp of 0 asks the store to
// fill in the current time, as the recordCorrection test checks.
CorrectionRecord correction(const QString &user, const QString &original, const QString &corrected,
                            qint64 timestamp = 0, const QString &category = QString())
{
    CorrectionRecord r;
    r.userId = user;
    r.originalText = original;
    r.aiTranslation = QStringLiteral("ai:") + original;
    r.userCorrectedText = corrected;
    r.category = category;
    r.timestamp = timestamp;
    return r;
}

// Connections a LearnDB keeps open, whatever their thread.
QStringList connectionsOf(const LearnDB &db)
{
    // The store's address in hexadecimal is part of its connection names. The dash after it
    // matters: without it, an address that is the beginning of a longer one would match that
    // store's connections too. The pattern has to stay in step with the name checked in
    // defaultLocationAndConnectionName.
    const QString prefix = QStringLiteral("zvk-learn-%1-").arg(quintptr(&db), 0, 16);
    QStringList names;
    for (const QString &name : QSqlDatabase::connectionNames())
        if (name.startsWith(prefix))
            names.append(name);
    return names;
}

} // namespace

// Qt Test calls the private slots in the order they are declared, with init before each one and
// before each data row. The slot ending in _data only supplies the rows for analyzePatterns.
class CorrectionStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void defaultLocationAndConnectionName();
    void recordCorrection();
    void analyzePatterns_data();
    void analyzePatterns();
    void getCorrectionsAndStats();
    void deleteCorrection();
    void exportImportRoundTrip();
    void importAndExportErrors();
    void unopenableDatabase();
    void concurrentThreads();
    void reusedThreadIdsGetWorkingConnections();
    void reusedObjectAddressGetsItsOwnConnection();

private:
    QString dbPath(const QString &name = QStringLiteral("learning.sqlite")) const { return m_dir->filePath(name); }
    // Assigning a new folder in init destroys the previous QTemporaryDir object. The stores are
    // locals of the tests, so they are closed by then.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void CorrectionStoreTest::init()
{
    m_dir = TestSupport::makeTempDir();
    QVERIFY(m_dir);
}

void CorrectionStoreTest::defaultLocationAndConnectionName()
{
    const QByteArray savedHome = qgetenv("HOME");
    // HOME, test mode and the application name together decide the application data folder, so
    // they are set before the store is built with its default path.
    qputenv("HOME", m_dir->path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setApplicationName(QStringLiteral("zvk-learn-test"));
    {
        // The inner block closes the store while HOME still points at the temporary folder, before
        // the old value is put back.
        LearnDB db;
        const QString expected = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                     .filePath(QStringLiteral("learning.sqlite"));
        // Confirms that the redirection worked before the first record is written, so a wrong
        // folder stops the test here.
        QVERIFY(expected.startsWith(m_dir->path()));
        QCOMPARE(db.databasePath(), expected);
        QVERIFY(db.recordCorrection(correction(QStringLiteral("u"), QStringLiteral("A"), QStringLiteral("甲"))));
        QVERIFY(QFileInfo::exists(expected));
        // The name joins the object address and the id of the calling thread, both in hexadecimal.
        // Two stores, or two threads on one store, therefore get different names as long as both
        // exist.
        QCOMPARE(db.connectionName(),
                 QStringLiteral("zvk-learn-%1-%2")
                     .arg(quintptr(&db), 0, 16)
                     .arg(quintptr(QThread::currentThreadId()), 0, 16));
    }
    qputenv("HOME", savedHome);
}

void CorrectionStoreTest::recordCorrection()
{
    // Nothing here creates sub/folder, so the store has to make the missing parent folders itself.
    LearnDB db(dbPath(QStringLiteral("sub/folder/learning.sqlite")));
    // The record is stored without a timestamp. The clock is read before and after the call, and
    // the time filled in by the store must lie between the two readings.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    CorrectionRecord record = correction(QStringLiteral("u1"), QStringLiteral("DOOR"), QStringLiteral("门"));
    record.taskId = QStringLiteral("task");
    record.filePath = QStringLiteral("/d/a.dxf");
    record.entityHandle = QStringLiteral("1F");
    record.reason = QStringLiteral("wrong term");
    record.highPriority = true;
    QVERIFY(db.recordCorrection(record));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QList<CorrectionRecord> stored = db.getCorrections(QStringLiteral("u1"));
    QCOMPARE(stored.size(), 1);
    const CorrectionRecord &got = stored[0];
    QVERIFY(!got.id.isEmpty());
    // The generated id is a UUID written without braces. QUuid::fromString accepts that form and
    // gives a null UUID for text it can't parse, so the next check proves the format.
    QVERIFY(!got.id.contains(QLatin1Char('{')));
    QVERIFY(!QUuid::fromString(got.id).isNull());
    QVERIFY(got.timestamp >= before && got.timestamp <= after);
    QCOMPARE(got.taskId, QStringLiteral("task"));
    QCOMPARE(got.filePath, QStringLiteral("/d/a.dxf"));
    QCOMPARE(got.entityHandle, QStringLiteral("1F"));
    QCOMPARE(got.originalText, QStringLiteral("DOOR"));
    QCOMPARE(got.aiTranslation, QStringLiteral("ai:DOOR"));
    QCOMPARE(got.userCorrectedText, QStringLiteral("门"));
    QCOMPARE(got.reason, QStringLiteral("wrong term"));
    QVERIFY(got.highPriority);

    // The same id replaces the row.
    CorrectionRecord replacement = correction(QStringLiteral("u1"), QStringLiteral("DOOR"), QStringLiteral("门扇"), 42);
    // The reference `got` points into `stored`, so the id has to be copied out before `stored` is
    // assigned again below.
    replacement.id = got.id;
    QVERIFY(db.recordCorrection(replacement));
    stored = db.getCorrections(QStringLiteral("u1"));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].userCorrectedText, QStringLiteral("门扇"));
    QCOMPARE(stored[0].timestamp, 42);
    // The first record had high priority and the replacement leaves it unset. Reading false shows
    // that the row is replaced as a whole and not merged field by field.
    QVERIFY(!stored[0].highPriority);
    QVERIFY(db.lastError().isEmpty());
}

void CorrectionStoreTest::analyzePatterns_data()
{
    QTest::addColumn<int>("minimum");
    QTest::addColumn<QStringList>("originals");
    // A minimum of 0 gives the same list as 1, so WIN with its single correction is still
    // included.
    QTest::newRow("zero means one") << 0 << QStringList{"WALL", "DOOR", "WIN"};
    QTest::newRow("one") << 1 << QStringList{"WALL", "DOOR", "WIN"};
    // DOOR was corrected exactly 3 times and is kept, so the limit is inclusive.
    QTest::newRow("three") << 3 << QStringList{"WALL", "DOOR"};
    // WALL has 7 corrections and falls short. GONE and ROOF have 9 each but must stay out for
    // other reasons: GONE has an empty correction and ROOF belongs to another user.
    QTest::newRow("eight") << 8 << QStringList{};
}

void CorrectionStoreTest::analyzePatterns()
{
    QFETCH(int, minimum);
    QFETCH(QStringList, originals);
    LearnDB db(dbPath());
    // A failing QVERIFY inside a lambda returns only from the lambda. The test is marked as
    // failed, but the lines after the call still run.
    auto record = [&db](const QString &user, const QString &original, const QString &corrected, int times) {
        for (int i = 0; i < times; ++i)
            QVERIFY(db.recordCorrection(correction(user, original, corrected, 1000 + i)));
    };
    // Stored as DOOR, WALL, WIN while the expected order is WALL, DOOR, WIN, so the result has to
    // be sorted by count (7, 3, 1) and can't simply follow insertion.
    record(QStringLiteral("u1"), QStringLiteral("DOOR"), QStringLiteral("门"), 3);
    record(QStringLiteral("u1"), QStringLiteral("WALL"), QStringLiteral("墙"), 7);
    record(QStringLiteral("u1"), QStringLiteral("WIN"), QStringLiteral("窗"), 1);
    record(QStringLiteral("u1"), QStringLiteral("GONE"), QString(), 9); // never suggested
    record(QStringLiteral("u2"), QStringLiteral("ROOF"), QStringLiteral("屋顶"), 9);

    const QList<CorrectionRuleSuggestion> suggestions = db.analyzePatterns(QStringLiteral("u1"), minimum);
    QStringList got;
    for (const CorrectionRuleSuggestion &s : suggestions)
        got.append(s.rule.conditionValue.toString());
    QCOMPARE(got, originals);

    // Occurrences and confidence for each original: 1 correction gives 0.6, 3 give 0.8 and 7 give
    // 0.99, so confidence rises with the count but stays below 1.
    const QHash<QString, QPair<int, double>> expected{{QStringLiteral("WALL"), {7, 0.99}},
                                                      {QStringLiteral("DOOR"), {3, 0.8}},
                                                      {QStringLiteral("WIN"), {1, 0.6}}};
    for (const CorrectionRuleSuggestion &s : suggestions) {
        const QString original = s.rule.conditionValue.toString();
        QCOMPARE(s.occurrences, expected[original].first);
        // The confidence is a double, so it is compared with a relative tolerance. That works here
        // because no expected value is zero.
        QVERIFY(qFuzzyCompare(s.confidence, expected[original].second));
        QCOMPARE(s.reason, QStringLiteral("The same correction was made %1 times.").arg(s.occurrences));
        QCOMPARE(s.rule.name, QStringLiteral("Learned: ") + original);
        // A suggestion is only a proposal: it carries no id and, further down, zero create and
        // update times, although it is already enabled with priority 100.
        QVERIFY(s.rule.id.isEmpty());
        QVERIFY(s.rule.description.isEmpty());
        QCOMPARE(s.rule.userId, QStringLiteral("u1"));
        QCOMPARE(s.rule.priority, 100);
        QVERIFY(s.rule.enabled);
        QCOMPARE(s.rule.conditionType, QStringLiteral("TEXT_EXACT"));
        QCOMPARE(s.rule.actionType, QStringLiteral("REPLACE_TEXT"));
        QCOMPARE(s.rule.createTime, 0);
        QCOMPARE(s.rule.updateTime, 0);
    }
    // The row with minimum 8 yields no suggestions, so the first element may be read only after
    // this check. In the other rows it is WALL.
    if (!suggestions.isEmpty())
        QCOMPARE(suggestions[0].rule.actionValue.toString(), QStringLiteral("墙"));
}

void CorrectionStoreTest::getCorrectionsAndStats()
{
    LearnDB db(dbPath());
    // The timestamps go in as 300, 100, 200, 50, so the newest-first order expected below can't
    // come from insertion order. The record of u2 has the highest time, 999, and would show up in
    // the results of u1 if the user filter failed.
    QVERIFY(db.recordCorrection(correction("u1", "A", "甲", 300, "term")));
    QVERIFY(db.recordCorrection(correction("u1", "B", "乙", 100, "style")));
    QVERIFY(db.recordCorrection(correction("u1", "A", "甲甲", 200, "term")));
    QVERIFY(db.recordCorrection(correction("u1", "C", "丙", 50, QString())));
    QVERIFY(db.recordCorrection(correction("u2", "D", "丁", 999, "term")));

    QList<qint64> times;
    for (const CorrectionRecord &r : db.getCorrections(QStringLiteral("u1")))
        times.append(r.timestamp);
    QCOMPARE(times, (QList<qint64>{300, 200, 100, 50}));
    times.clear();
    for (const CorrectionRecord &r : db.getCorrections(QStringLiteral("u1"), QStringLiteral("term")))
        times.append(r.timestamp);
    QCOMPARE(times, (QList<qint64>{300, 200}));
    QVERIFY(db.getCorrections(QStringLiteral("nobody")).isEmpty());

    // The four records of u1 have three different originals, because A was corrected twice. "term"
    // occurs twice and "style" once, which sets their order, and the record without a category
    // adds no entry to the list.
    const CorrectionUserStats stats = db.getUserStats(QStringLiteral("u1"));
    QCOMPARE(stats.userId, QStringLiteral("u1"));
    QCOMPARE(stats.totalCorrections, 4);
    QCOMPARE(stats.distinctOriginals, 3);
    QCOMPARE(stats.lastTimestamp, 300);
    QCOMPARE(stats.topCategories, (QStringList{"term", "style"}));

    // An unknown user yields zeros and an empty list, so a caller can't tell it from a user
    // without corrections by these fields.
    const CorrectionUserStats none = db.getUserStats(QStringLiteral("nobody"));
    QCOMPARE(none.totalCorrections, 0);
    QCOMPARE(none.lastTimestamp, 0);
    QVERIFY(none.topCategories.isEmpty());
}

void CorrectionStoreTest::deleteCorrection()
{
    LearnDB db(dbPath());
    CorrectionRecord record = correction(QStringLiteral("u"), QStringLiteral("A"), QStringLiteral("甲"), 5);
    record.id = QStringLiteral("fixed-id");
    QVERIFY(db.recordCorrection(record));
    // Deleting an unknown id returns false but leaves lastError empty. That is how a caller tells
    // "nothing to delete" from a failed statement.
    QVERIFY(!db.deleteCorrection(QStringLiteral("unknown")));
    QVERIFY(db.lastError().isEmpty());
    QVERIFY(db.deleteCorrection(QStringLiteral("fixed-id")));
    QVERIFY(db.getCorrections(QStringLiteral("u")).isEmpty());
    QVERIFY(!db.deleteCorrection(QStringLiteral("fixed-id")));
}

void CorrectionStoreTest::exportImportRoundTrip()
{
    const QString exported = dbPath(QStringLiteral("out/corrections.json"));
    QList<CorrectionRecord> original;
    {
        // The source store is closed at the end of this block, so the checks that follow depend
        // only on the exported JSON file.
        LearnDB db(dbPath(QStringLiteral("source.sqlite")));
        CorrectionRecord a = correction("u1", "DOOR", "门", 1700000000123, "term");
        a.taskId = "t1";
        a.filePath = "/p/a.dxf";
        a.entityHandle = "2A";
        a.reason = "why";
        a.highPriority = true;
        QVERIFY(db.recordCorrection(a));
        // The quote and the line break have to survive JSON escaping in both directions.
        QVERIFY(db.recordCorrection(correction("u2", "WALL \"x\"", "墙\n", 1700000000001)));
        QVERIFY(db.recordCorrection(correction("u1", "B", "乙", 1700000000050)));
        // Each user's list comes newest first, giving DOOR, B, WALL. The imported list is built
        // with the same expression, so equal indexes hold matching records.
        original = db.getCorrections("u1") + db.getCorrections("u2");
        // The export does not create missing folders, as importAndExportErrors shows, so the
        // folder has to exist first.
        QDir().mkpath(QFileInfo(exported).absolutePath());
        // Success is judged through lastError, which must still be empty after the call.
        db.exportData(exported);
        QVERIFY2(db.lastError().isEmpty(), qPrintable(db.lastError()));
    }
    const QJsonObject root = QJsonDocument::fromJson(TestSupport::readFile(exported)).object();
    QCOMPARE(root.value("version").toInt(), 1);
    const QJsonArray array = root.value("corrections").toArray();
    QCOMPARE(array.size(), 3);
    // The file runs in the opposite order to getCorrections and mixes the users: WALL at ...001, B
    // at ...050, DOOR at ...123. Index 2 is therefore DOOR, the record with high priority.
    QCOMPARE(array[0].toObject().value("timestamp").toInteger(), 1700000000001); // oldest first
    QVERIFY(array[2].toObject().value("highPriority").isBool());
    QCOMPARE(array[2].toObject().value("userCorrectedText").toString(), QStringLiteral("门"));

    // The copy starts in a new file, so every row found in it came through the JSON.
    LearnDB copy(dbPath(QStringLiteral("copy.sqlite")));
    copy.importData(exported);
    QVERIFY2(copy.lastError().isEmpty(), qPrintable(copy.lastError()));
    const QList<CorrectionRecord> imported = copy.getCorrections("u1") + copy.getCorrections("u2");
    QCOMPARE(imported.size(), original.size());
    for (int i = 0; i < original.size(); ++i) {
        const CorrectionRecord &x = original[i];
        const CorrectionRecord &y = imported[i];
        // Ids and timestamps must be taken over from the file and not generated anew.
        QCOMPARE(y.id, x.id);
        QCOMPARE(y.timestamp, x.timestamp);
        QCOMPARE((QStringList{y.taskId, y.userId, y.filePath, y.entityHandle, y.originalText, y.aiTranslation,
                              y.userCorrectedText, y.category, y.reason}),
                 (QStringList{x.taskId, x.userId, x.filePath, x.entityHandle, x.originalText, x.aiTranslation,
                              x.userCorrectedText, x.category, x.reason}));
        QCOMPARE(y.highPriority, x.highPriority);
    }
}

void CorrectionStoreTest::importAndExportErrors()
{
    LearnDB db(dbPath());
    db.importData(dbPath(QStringLiteral("missing.json")));
    QVERIFY(!db.lastError().isEmpty());

    // Each case uses its own store, so an error left by the case before can't satisfy or spoil the
    // next check.
    LearnDB second(dbPath(QStringLiteral("second.sqlite")));
    const QString broken = dbPath(QStringLiteral("broken.json"));
    QVERIFY(TestSupport::writeFile(broken, "{\"corrections\": [ {\"id\": "));
    second.importData(broken);
    QVERIFY(!second.lastError().isEmpty());

    // Elements that are not objects are skipped; a missing highPriority is false.
    LearnDB third(dbPath(QStringLiteral("third.sqlite")));
    const QString mixed = dbPath(QStringLiteral("mixed.json"));
    // Of the three elements only the object is imported; the number and the string are passed over
    // without setting an error.
    QVERIFY(TestSupport::writeFile(
        mixed, "{\"corrections\": [1, \"x\", {\"id\": \"k\", \"userId\": \"u\", \"originalText\": \"A\", "
               "\"userCorrectedText\": \"甲\", \"timestamp\": 77}]}"));
    third.importData(mixed);
    QVERIFY(third.lastError().isEmpty());
    const QList<CorrectionRecord> got = third.getCorrections(QStringLiteral("u"));
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].id, QStringLiteral("k"));
    QCOMPARE(got[0].timestamp, 77);
    QVERIFY(!got[0].highPriority);

    // Export into a folder that does not exist.
    third.exportData(dbPath(QStringLiteral("no/such/folder/out.json")));
    QVERIFY(!third.lastError().isEmpty());
    QVERIFY(!QFileInfo::exists(dbPath(QStringLiteral("no/such/folder/out.json"))));
}

void CorrectionStoreTest::unopenableDatabase()
{
    const QString path = dbPath(QStringLiteral("a-folder.sqlite"));
    // A folder with the name of the database can't be opened as a file. The constructor already
    // tries to open it, so lastError is set before any other call, and the calls below return
    // false, empty lists or zeros.
    QVERIFY(QDir().mkpath(path));
    LearnDB db(path);
    QVERIFY(!db.lastError().isEmpty());
    QVERIFY(!db.recordCorrection(correction(QStringLiteral("u"), QStringLiteral("A"), QStringLiteral("甲"))));
    QVERIFY(db.getCorrections(QStringLiteral("u")).isEmpty());
    QVERIFY(db.analyzePatterns(QStringLiteral("u"), 1).isEmpty());
    QCOMPARE(db.getUserStats(QStringLiteral("u")).totalCorrections, 0);
    QVERIFY(!db.deleteCorrection(QStringLiteral("x")));
}

void CorrectionStoreTest::concurrentThreads()
{
    LearnDB db(dbPath());
    constexpr int threads = 4;
    constexpr int perThread = 25;
    std::atomic<int> failures{0};
    // Each thread writes only to its own element, and the lists are read after all the threads
    // have been waited for, so they need no lock.
    QStringList names[threads];
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are waited for below.
        workers.emplace_back(QThread::create([&, t] {
            names[t].append(db.connectionName());
            for (int i = 0; i < perThread; ++i)
                if (!db.recordCorrection(
                        correction(QStringLiteral("u"), QStringLiteral("T%1-%2").arg(t).arg(i), QStringLiteral("x"))))
                    ++failures;
        }));
        workers.back()->start();
    }
    for (auto &worker : workers)
        QVERIFY(worker->wait());
    QCOMPARE(failures.load(), 0);
    // The four threads write 25 records each through separate connections to one file, and all 100
    // must arrive. This call also gives the main thread a connection of its own, the one expected
    // to remain at the end.
    QCOMPARE(db.getUserStats(QStringLiteral("u")).totalCorrections, threads * perThread);
    QSet<QString> distinct;
    // A thread that recorded no name contributes an empty string here. Four distinct names mean
    // that no connection was shared between threads.
    for (const QStringList &list : names)
        distinct.insert(list.value(0));
    QCOMPARE(distinct.size(), threads);
    // The finished threads took their connections with them (thread-local
    // clean-up runs just after wait() returns, hence the polling).
    QTRY_COMPARE(connectionsOf(db), QStringList{db.connectionName()});
}

void CorrectionStoreTest::reusedThreadIdsGetWorkingConnections()
{
    // Threads started one after another: the system hands out the id of an
    // ended thread again, and the new thread must still get a usable connection.
    LearnDB db(dbPath());
    constexpr int rounds = 12;
    QSet<quintptr> ids;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // Joining each thread before the next one starts lets the system reuse its id. It also
        // means the plain counter and set are touched by one thread at a time.
        std::thread worker([&] {
            ids.insert(quintptr(QThread::currentThreadId()));
            if (!db.recordCorrection(correction(QStringLiteral("u"), QString::number(round), QStringLiteral("x"))))
                ++failures;
            // Round 0 must see 1 record and round 11 must see 12, so every new connection reads
            // what the ended threads committed.
            if (db.getCorrections(QStringLiteral("u")).size() != round + 1)
                ++failures;
        });
        worker.join();
    }
    // With 12 threads, fewer than 12 distinct ids prove that at least one id came up again.
    // Without that the test would pass without testing anything.
    QVERIFY2(ids.size() < rounds, "no thread id was reused: the case under test did not arise");
    QCOMPARE(failures, 0);
    QVERIFY2(db.lastError().isEmpty(), qPrintable(db.lastError()));
    QCOMPARE(db.getUserStats(QStringLiteral("u")).totalCorrections, rounds);
    QTRY_COMPARE(connectionsOf(db), QStringList{db.connectionName()});
}

void CorrectionStoreTest::reusedObjectAddressGetsItsOwnConnection()
{
    // Two stores built one after the other in the same memory, used from one
    // long-lived thread: the second must not inherit the first one's file.
    alignas(LearnDB) unsigned char storage[sizeof(LearnDB)];
    QThread thread;
    thread.start();
    QObject context;
    // A functor invoked on `context` runs in the event loop of the thread the object lives in. The
    // blocking connection makes the caller wait for it, so the references captured in the lambdas
    // stay valid.
    context.moveToThread(&thread);
    auto onThread = [&](const std::function<void()> &f) {
        QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
    };

    auto *first = new (storage) LearnDB(dbPath(QStringLiteral("first.sqlite")));
    onThread([&] { first->recordCorrection(correction("u", "A", "first")); });
    // An object made with placement new has to be destroyed by an explicit destructor call; the
    // memory stays for the second store. The worker thread keeps running, so its end can't clear
    // away the first store's connection.
    first->~LearnDB();

    auto *second = new (storage) LearnDB(dbPath(QStringLiteral("second.sqlite")));
    // With the same address and the same thread, both stores get the same connection name. That is
    // the clash under test.
    QCOMPARE(static_cast<void *>(second), static_cast<void *>(first));
    onThread([&] { second->recordCorrection(correction("u", "B", "second")); });
    QList<CorrectionRecord> inSecond;
    onThread([&] { inSecond = second->getCorrections("u"); });
    second->~LearnDB();

    QCOMPARE(inSecond.size(), 1);
    QCOMPARE(inSecond[0].userCorrectedText, QStringLiteral("second"));
    // Opening the first file again shows that it still holds just its own record, so the second
    // write did not land there.
    LearnDB check(dbPath(QStringLiteral("first.sqlite")));
    QCOMPARE(check.getCorrections("u").size(), 1);

    // The thread has to be finished before `context` and the QThread object are destroyed at the
    // end of the function.
    thread.quit();
    QVERIFY(thread.wait());
}

QTEST_GUILESS_MAIN(CorrectionStoreTest)
#include "tst_correction_store.moc"
