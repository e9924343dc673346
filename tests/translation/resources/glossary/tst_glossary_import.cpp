/*
 * Tests GlossaryRepository against a real SQLite file: CSV import and export, import of the older
 * JSON form, the migration flag and the glossary snapshots kept for tasks. Each test gets a new
 * database path from init(), and many start from baseRepository(), which signs in as alice and
 * loads two known terms. Results are checked through return values, the termsChanged signal and
 * the stored terms. The sqlite3 program is used next to the open repository to plant triggers or
 * damaged rows and to count rows. The last test starts this same executable again as a child and
 * kills it during an import.
 */
#include "GlossaryTests.h"

#include "support/TestSupport.h"
#include "translation/resources/GlossaryCsvCodec.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <QHash>

#include <algorithm>

using GlossaryTests::sqlite;
using GlossaryTests::term;

namespace {

// Gives the raw bytes of a file in the data directory, so the importer does its own decoding.
QByteArray fixture(const QString &name)
{
    return TestSupport::readFile(GlossaryTests::dataDir() + QLatin1Char('/') + name);
}

// "source|target|id" per term, sorted; ids the store made up show as "*".
QStringList state(const GlossaryRepository &repository)
{
    QStringList lines;
    for (const GlossaryTerm &t : repository.listAll()) {
        // An identifier such as "term-a" does not parse as a UUID and gives a null one, so it is
        // shown as it is. Random identifiers become "*", which lets a test expect a fixed text.
        const bool madeUp = !QUuid::fromString(t.id).isNull();
        lines.append(t.sourceTerm + QLatin1Char('|') + t.targetTerm + QLatin1Char('|')
                     + (madeUp ? QStringLiteral("*") : t.id));
    }
    // Expected lists must use this order too, which compares character codes: "PUMP" comes before
    // "Valve", and "pump set|" before "pump|", because a blank sorts before the bar.
    lines.sort();
    return lines;
}

} // namespace

class GlossaryImportTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The database file inside m_dir. It is not created by init(); the repositories opened on it
    // do that.
    QString m_path;

    // A repository signed in as alice with the base terms term-a (pump) and
    // term-b (valve).
    std::unique_ptr<GlossaryRepository> baseRepository()
    {
        // Failure is reported as null, since the QtTest check macros return without a value and
        // cannot be used here. Callers therefore verify the pointer first.
        auto repository = std::make_unique<GlossaryRepository>(m_path);
        if (!repository->setAccountScope(QStringLiteral("alice")))
            return nullptr;
        const GlossaryImportResult base = repository->importCsv(fixture(QStringLiteral("import-base.csv")));
        if (base.inserted != 2 || !base.error.isEmpty())
            return nullptr;
        return repository;
    }

private Q_SLOTS:
    // Runs before each test function and each data row, so no row sees terms stored by another.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_path = m_dir->filePath(QStringLiteral("glossary-v2.sqlite"));
    }

    // Each row names a fixture and what it must do to the two base terms. The last column lists
    // the whole glossary afterwards, so an unwanted change to an untouched term also fails the
    // row.
    void importRules_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("updated");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("after");
        const QString a = QStringLiteral("pump|泵|term-a");
        const QString b = QStringLiteral("valve|阀|term-b");
        QTest::newRow("1 unclear source language")
            << "rule1-unclear-source.csv" << 1 << 0 << QStringList{"术语“motor”未指定明确源语言，已跳过"}
            << QStringList{"fan|风机|*", a, b};
        // "motor" is both in the message and in the result: a record skipped for its language must
        // not make a usable record with the same source term count as a repeat.
        QTest::newRow("2 unclear target language, not remembered")
            << "rule2-unclear-target.csv" << 1 << 0 << QStringList{"术语“motor”未指定明确目标语言，已跳过"}
            << QStringList{"motor|电机|*", a, b};
        // "MOTOR" is dropped as a repeat of "motor", so the key ignores letter case. "fan" has a
        // different key and is dropped for its identifier.
        QTest::newRow("3 repeats by identity key and by identifier")
            << "rule3-repeat.csv" << 1 << 0
            << QStringList{"术语“MOTOR”在 CSV 中重复，已跳过", "术语“fan”在 CSV 中重复，已跳过"}
            << QStringList{"motor|电机|new-1", a, b};
        // Records are applied in turn. Once term-a has become "pump set", the key "pump" is free,
        // and a later "pump" is inserted as a new term instead of updating term-a.
        QTest::newRow("5 known identifier, new key; later records see it")
            << "rule5-update-by-id.csv" << 1 << 1 << QStringList{}
            << QStringList{"pump set|泵组|term-a", "pump|新泵|*", b};
        QTest::newRow("6 new terms, free identifier kept")
            << "rule6-insert.csv" << 2 << 0 << QStringList{} << QStringList{"fan|风机|free-id", "motor|电机|*", a, b};
        // A match by key takes over the new spelling and target but keeps the stored identifier,
        // even if the file gives another one.
        QTest::newRow("7 known key, unknown or no identifier")
            << "rule7-update-by-key.csv" << 0 << 2 << QStringList{}
            << QStringList{"PUMP|水泵|term-a", "Valve|阀门|term-b"};
        QTest::newRow("8 key and identifier name the same term")
            << "rule8-same-term.csv" << 0 << 1 << QStringList{} << QStringList{"pump|泵浦|term-a", b};
        // Following either the identifier or the key would change a different term, so the record
        // is skipped and both terms stay as they were.
        QTest::newRow("9 identifier and key name different terms")
            << "rule9-id-conflict.csv" << 0 << 0 << QStringList{"术语“pump”的 ID 与现有术语冲突，已跳过"}
            << QStringList{a, b};
    }
    void importRules()
    {
        QFETCH(QString, file);
        QFETCH(int, inserted);
        QFETCH(int, updated);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, after);
        auto repository = baseRepository();
        QVERIFY(repository);
        // Created after the base import, so the signal of that import is not counted.
        QSignalSpy changed(repository.get(), &GlossaryRepository::termsChanged);
        const GlossaryImportResult result = repository->importCsv(fixture(file));
        QCOMPARE(result.error, QString());
        QCOMPARE(result.inserted, inserted);
        QCOMPARE(result.updated, updated);
        QCOMPARE(result.messages, messages);
        // This holds for these fixtures because each message reports a skip. A limited priority
        // would add a message without a skip.
        QCOMPARE(result.skipped, int(messages.size()));
        QCOMPARE(state(*repository), after);
        // An import signals once for the whole file, however many terms it changed, and stays
        // silent if it changed none.
        QCOMPARE(changed.size(), (inserted + updated) > 0 ? 1 : 0);
    }

    // importRules shows only that "fan" was stored. Here it is seen to be stored with the source
    // language "auto", which is accepted because the term is inactive; the active "motor" in the
    // same file is skipped.
    void unclearInactiveSourceIsKeptInactive()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        repository->importCsv(fixture(QStringLiteral("rule1-unclear-source.csv")));
        const QList<GlossaryTerm> terms = repository->listAll();
        const auto fan = std::find_if(terms.cbegin(), terms.cend(),
                                      [](const GlossaryTerm &t) { return t.sourceTerm == u"fan"; });
        QVERIFY(fan != terms.cend());
        QCOMPARE(fan->active, false);
        QCOMPARE(fan->sourceLang, QStringLiteral("auto"));
    }

    void onlySkippedRecordsEmitNothing()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        QSignalSpy changed(repository.get(), &GlossaryRepository::termsChanged);
        const auto result = repository->importCsv("sourceTerm,targetTerm,sourceLang,targetLang\nx,y,en,auto\nz,,en,zh\n");
        QCOMPARE(result.skipped, 2);
        // The messages are in order of processing, not of the file: the reader first checks all
        // records, and the repository then checks languages. So record 3 is reported before "x",
        // which is record 2.
        QCOMPARE(result.messages, (QStringList{"第 3 行缺少必填内容，已跳过", "术语“x”未指定明确目标语言，已跳过"}));
        QCOMPARE(changed.size(), 0);
    }

    // A file error from the codec is passed on unchanged, and the base terms stay.
    void readerRefusalStoresNothing()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        const auto result = repository->importCsv("sourceTerm,targetTerm\na,b\n");
        QCOMPARE(result.error, QStringLiteral("CSV 缺少必填列：sourceLang, targetLang"));
        QCOMPARE(repository->listAll().size(), 2);
    }

    void signedOutImportIsRefused()
    {
        // No account scope is set, which is how these tests represent a signed-out user.
        GlossaryRepository repository(m_path);
        const auto result = repository.importCsv(fixture(QStringLiteral("import-base.csv")));
        QCOMPARE(result.error, QStringLiteral("请先登录后导入术语"));
        QCOMPARE(result.inserted, 0);
    }

    void failedSaveRollsBackTheWholeFile()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        const QStringList before = state(*repository);
        // The trigger makes SQLite refuse one particular insert, so the failure comes from the
        // database in the middle of the import and not from an earlier check.
        sqlite(m_path, QStringLiteral("CREATE TRIGGER refuse_boom BEFORE INSERT ON glossary_terms "
                                      "WHEN NEW.source_term='boom' BEGIN SELECT RAISE(ABORT,'boom refused'); END;"));
        QSignalSpy changed(repository.get(), &GlossaryRepository::termsChanged);
        const GlossaryImportResult result = repository->importCsv(fixture(QStringLiteral("save-failure.csv")));
        QVERIFY2(result.error.startsWith(QStringLiteral("导入术语“boom”时写入失败：")), qPrintable(result.error));
        QVERIFY(result.error.contains(QStringLiteral("boom refused")));
        // The counts go back to zero because nothing was kept. The reader's skip and its message
        // are still reported, since they were found before any write.
        QCOMPARE(result.inserted, 0);
        QCOMPARE(result.updated, 0);
        QCOMPARE(result.skipped, 1);
        QCOMPARE(result.messages, QStringList{"第 4 行优先级无效，已跳过"});
        // Compares the whole glossary, so a record written ahead of "boom" and left behind would
        // show up.
        QCOMPARE(state(*repository), before);
        QCOMPARE(changed.size(), 0);
    }

    void exportThenImportChangesNoContent()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        // The fields are chosen to be hard on CSV: a source that looks like a formula, quotes and
        // a comma in the target, and a note with outer blanks, a line break and a tab.
        GlossaryTerm odd = term(QStringLiteral("=cmd"), QStringLiteral("\"引号\",逗号"), QStringLiteral("whole"), 9);
        odd.note = QStringLiteral("  line one\r\nline two\t@x ");
        odd.domain = QStringLiteral("Marine");
        odd.active = false;
        QVERIFY(repository->save(&odd));
        GlossaryTerm han = term(QStringLiteral("离心泵"), QStringLiteral("centrifugal pump"), QStringLiteral("exact"), 1);
        han.sourceLang = QStringLiteral("zh");
        han.targetLang = QStringLiteral("en");
        QVERIFY(repository->save(&han));

        const QList<GlossaryTerm> before = repository->listAll();
        const QByteArray exported = repository->exportCsv();
        const GlossaryImportResult result = repository->importCsv(exported);
        QCOMPARE(result.error, QString());
        QCOMPARE(result.inserted, 0);
        // Exported records carry identifiers, so each one finds its own term. It counts as updated
        // even though its content is the same.
        QCOMPARE(result.updated, int(before.size()));
        QCOMPARE(result.skipped, 0);
        QList<GlossaryTerm> after = repository->listAll();
        QCOMPARE(after.size(), before.size());
        for (GlossaryTerm &t : after) {
            const auto match = std::find_if(before.cbegin(), before.cend(),
                                            [&](const GlossaryTerm &b) { return b.id == t.id; });
            QVERIFY(match != before.cend());
            // The import may set a new time of change, so that one field is copied over before the
            // full comparison.
            t.updatedAtMs = match->updatedAtMs;
            QCOMPARE(t, *match);
        }
    }

    // The glossary starts empty here, so the first run inserts both terms. The second run must
    // recognise them, giving 2 updates and still 2 terms in total.
    void importWithoutIdentifiersTwiceUpdates()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        const QByteArray csv = fixture(QStringLiteral("rule6-insert.csv"));
        QCOMPARE(repository.importCsv(csv).inserted, 2);
        const GlossaryImportResult again = repository.importCsv(csv);
        QCOMPARE(again.inserted, 0);
        QCOMPARE(again.updated, 2);
        QCOMPARE(repository.listAll().size(), 2);
    }

    void exportWhileSignedOut()
    {
        GlossaryRepository repository(m_path);
        // Signed out, the export is a file with a header and no records, not an empty byte array.
        QCOMPARE(repository.exportCsv(), GlossaryCsvCodec::encode({}));
    }

    void legacyJsonImport()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        QSignalSpy changed(&repository, &GlossaryRepository::termsChanged);
        QList<QString> warnings;
        QString error;
        const QByteArray json = fixture(QStringLiteral("legacy-glossary.json"));
        QCOMPARE(repository.importJson(json, &warnings, &error), 4);
        QCOMPARE(error, QString());
        QCOMPARE(warnings, (QList<QString>{"原文术语和目标译文不能为空", "原文术语和目标译文不能为空"}));
        // This import signals once for each stored term, unlike the CSV import with its single
        // signal.
        QCOMPARE(changed.size(), 4);

        QHash<QString, GlossaryTerm> bySource;
        for (const GlossaryTerm &t : repository.listAll())
            bySource.insert(t.sourceTerm, t);
        const GlossaryTerm pump = bySource.value(QStringLiteral("pump"));
        QCOMPARE(pump.id, QStringLiteral("legacy-1"));
        QCOMPARE(pump.domain, QStringLiteral("drawing"));
        QCOMPARE(pump.matchMode, QStringLiteral("exact"));
        QCOMPARE(pump.priority, 8);
        QCOMPARE(pump.targetLang, QStringLiteral("zh-Hans"));
        QCOMPARE(pump.note, QStringLiteral("from v1"));
        QVERIFY(pump.active);
        const GlossaryTerm valve = bySource.value(QStringLiteral("valve"));
        QCOMPARE(valve.targetTerm, QStringLiteral("阀"));
        // A term without a clear source language is kept but switched off, with "auto" as its
        // language and a remark in the note, so that the user can complete it.
        QVERIFY(!valve.active);
        QCOMPARE(valve.sourceLang, QStringLiteral("auto"));
        QCOMPARE(valve.note, QStringLiteral("待指定源语言（已停用）"));
        const GlossaryTerm tank = bySource.value(QStringLiteral("tank"));
        QCOMPARE(tank.note, QStringLiteral("待指定源语言（已停用）"));
        QCOMPARE(tank.priority, 5);
        QVERIFY(!tank.active);
        // An existing note is kept, and the remark is added after a separator.
        QCOMPARE(bySource.value(QStringLiteral("fan")).note, QStringLiteral("旧备注；待指定源语言（已停用）"));

        // Again: the term with an identifier is updated, the others are added once more.
        QCOMPARE(repository.importJson(json, nullptr, nullptr), 4);
        // 4 terms plus 3 added again gives 7; only "legacy-1" is matched to its stored term. The
        // call above also shows that both output pointers may be null.
        QCOMPARE(repository.listAll().size(), 7);
    }

    void legacyJsonShapes()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        QString error;
        // An object without a list of terms is valid JSON with nothing to import, so it gives 0
        // and no error.
        QCOMPARE(repository.importJson("{\"version\":2}", nullptr, &error), 0);
        QCOMPARE(error, QString());
        // A bare array is accepted in place of the enclosing object, and a term may leave out its
        // target language.
        QCOMPARE(repository.importJson("[{\"sourceTerm\":\"a\",\"targetTerm\":\"b\",\"sourceLang\":\"en\"}]", nullptr, &error), 1);
        QCOMPARE(repository.importJson("\"text\"", nullptr, &error), 0);
        QCOMPARE(repository.importJson("[{", nullptr, &error), 0);
        QVERIFY(!error.isEmpty());
    }

    void migrationFlag()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(!repository.migrationCompleted());
        repository.setMigrationCompleted(true); // signed out: nothing happens
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        // Shows that the call made while signed out did not leave a flag that alice would then
        // see.
        QVERIFY(!repository.migrationCompleted());
        repository.setMigrationCompleted(true);
        QVERIFY(repository.migrationCompleted());
        repository.setMigrationCompleted(false);
        QVERIFY(!repository.migrationCompleted());
    }

    void taskSnapshotFirstStoreWins()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        const GlossarySnapshot first = repository->snapshot(QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("drawing"));
        QCOMPARE(first.terms.size(), 2);
        QVERIFY(repository->storeTaskSnapshot(QStringLiteral("run-1"), first));

        GlossaryTerm extra = term(QStringLiteral("tank"), QStringLiteral("罐"));
        QVERIFY(repository->save(&extra));
        // This snapshot also holds "tank", so it differs from the stored one.
        const GlossarySnapshot second = repository->snapshot(QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("drawing"));
        QString error;
        // Storing again for the same run succeeds but changes nothing. A repeated call is thus
        // harmless, and the run keeps the terms it started with.
        QVERIFY(repository->storeTaskSnapshot(QStringLiteral("run-1"), second, &error));

        // The stored fingerprint is not trusted: the loaded one is recomputed.
        sqlite(m_path, QStringLiteral("UPDATE glossary_task_snapshots SET fingerprint='bogus';"));
        GlossarySnapshot loaded;
        QVERIFY(repository->loadTaskSnapshot(QStringLiteral("run-1"), &loaded, &error));
        QCOMPARE(loaded.terms.size(), 2);
        QCOMPARE(loaded.fingerprint, first.fingerprint);
        // A loaded snapshot has to be ready for the matcher without another call to prepare.
        QVERIFY(GlossaryMatcher::isPrepared(loaded));
        for (qsizetype i = 0; i < first.terms.size(); ++i) {
            QCOMPARE(loaded.terms.at(i).id, first.terms.at(i).id);
            QCOMPARE(loaded.terms.at(i).sourceTerm, first.terms.at(i).sourceTerm);
            QCOMPARE(loaded.terms.at(i).note, QString());
        }
        // "tank" is in the text because only the second snapshot knows it: had that one replaced
        // the first, the two protected texts would differ.
        const QString text = QStringLiteral("pump and valve and tank");
        QCOMPARE(GlossaryMatcher::protect(text, loaded, QStringLiteral("ZVK")).text,
                 GlossaryMatcher::protect(text, first, QStringLiteral("ZVK")).text);

        repository->removeTaskSnapshot(QStringLiteral("run-1"));
        // A missing snapshot returns false and leaves the error text alone. A caller can so tell
        // it from a damaged one, which does set an error.
        error = QStringLiteral("untouched");
        QVERIFY(!repository->loadTaskSnapshot(QStringLiteral("run-1"), &loaded, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
    }

    void taskSnapshotDefaultsOfStoredMembers()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        // The row is written by hand to leave out members that the repository might otherwise
        // store. The insert names no columns, so it must be adapted when the table gets another
        // one.
        sqlite(m_path, QStringLiteral("INSERT INTO glossary_task_snapshots VALUES('run-2','alice','x',"
                                      "'[{\"sourceTerm\":\"pump\",\"targetTerm\":\"泵\"},{\"sourceTerm\":\"off\",\"targetTerm\":\"关\",\"active\":false,\"priority\":9}]',1);"));
        GlossarySnapshot loaded;
        QVERIFY(repository->loadTaskSnapshot(QStringLiteral("run-2"), &loaded));
        QCOMPARE(loaded.terms.size(), 2);
        QCOMPARE(loaded.terms.at(0).priority, 5);
        QVERIFY(loaded.terms.at(0).active);
        // A missing language is read as empty and does not take the record default "en", whereas
        // the priority and the active state above do take theirs.
        QCOMPARE(loaded.terms.at(0).sourceLang, QString());
        QCOMPARE(loaded.terms.at(1).priority, 9);
        QVERIFY(!loaded.terms.at(1).active);

        // An empty array is a valid snapshot of an empty glossary. It replaces the two terms
        // loaded before and has the same fingerprint as an empty list.
        sqlite(m_path, QStringLiteral("INSERT INTO glossary_task_snapshots VALUES('run-empty','alice','x','[]',1);"));
        QVERIFY(repository->loadTaskSnapshot(QStringLiteral("run-empty"), &loaded));
        QVERIFY(loaded.terms.isEmpty());
        QCOMPARE(loaded.fingerprint, GlossaryMatcher::semanticFingerprint({}));
    }

    // A resumed run must never silently lose its glossary.
    void unreadableTaskSnapshotIsAFailure_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("not JSON") << "[{\"sourceTerm\":";
        QTest::newRow("object, not array") << "{\"terms\":[]}";
        // The valid first element does not save the snapshot: one bad element makes the whole load
        // fail, so a run cannot go on with part of its terms.
        QTest::newRow("element not an object") << "[{\"sourceTerm\":\"a\",\"targetTerm\":\"b\"},7]";
        // Empty text is damage, in contrast to the empty array, which loads.
        QTest::newRow("empty text") << "";
    }
    void unreadableTaskSnapshotIsAFailure()
    {
        QFETCH(QString, json);
        auto repository = baseRepository();
        QVERIFY(repository);
        QString escaped = json;
        // A single quote inside an SQL text literal has to be doubled.
        escaped.replace(QLatin1String("'"), QLatin1String("''"));
        sqlite(m_path, QStringLiteral("INSERT INTO glossary_task_snapshots VALUES('run-bad','alice','x','%1',1);").arg(escaped));
        GlossarySnapshot loaded;
        // Filled beforehand so that the check at the end can show that a failed load does not
        // clear or replace the caller's snapshot.
        loaded.terms.append(term(QStringLiteral("keep"), QStringLiteral("me")));
        QString error;
        QVERIFY(!repository->loadTaskSnapshot(QStringLiteral("run-bad"), &loaded, &error));
        QVERIFY2(error.startsWith(QStringLiteral("任务术语快照“run-bad”已损坏：")), qPrintable(error));
        QCOMPARE(loaded.terms.size(), 1); // untouched
    }

    void taskSnapshotOfAnotherAccount()
    {
        auto repository = baseRepository();
        QVERIFY(repository);
        const GlossarySnapshot alice = repository->snapshot(QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("drawing"));
        QVERIFY(repository->storeTaskSnapshot(QStringLiteral("run-shared"), alice));

        QVERIFY(repository->setAccountScope(QStringLiteral("bob")));
        GlossarySnapshot bobs;
        GlossaryMatcher::prepare(&bobs);
        QString error;
        // A task identifier can belong to one account only. The first-store rule applies within
        // that account; for another account the same call is an error, not a silent success.
        QVERIFY(!repository->storeTaskSnapshot(QStringLiteral("run-shared"), bobs, &error));
        QCOMPARE(error, QStringLiteral("任务术语快照“run-shared”已被其他账号占用，未能保存"));
        repository->removeTaskSnapshot(QStringLiteral("run-shared")); // not his: stays

        QVERIFY(repository->setAccountScope(QStringLiteral("alice")));
        GlossarySnapshot loaded;
        // Proves two things: bob's refused store did not overwrite the snapshot, and his removal
        // did not delete it.
        QVERIFY(repository->loadTaskSnapshot(QStringLiteral("run-shared"), &loaded));
        QCOMPARE(loaded.fingerprint, alice.fingerprint);

        // An identifier made only of blanks counts as missing.
        QVERIFY(!repository->storeTaskSnapshot(QStringLiteral("  "), alice, &error));
        QCOMPARE(error, QStringLiteral("任务术语快照缺少任务标识"));

        // An empty scope signs the user out again.
        QVERIFY(repository->setAccountScope(QString()));
        QVERIFY(!repository->storeTaskSnapshot(QStringLiteral("run-x"), alice, &error));
        QCOMPARE(error, QStringLiteral("请先登录后保存任务术语快照"));
    }

    // A process killed in the middle of an import leaves the old glossary or
    // the new one, never a mixture.
    void killedImportLeavesOldOrNew()
    {
        const int oldCount = 2000;
        // The new file repeats the 2000 old terms with another target and adds 28000 more. A
        // finished import and an untouched glossary therefore differ in both counts, and the size
        // gives the kills time to land.
        const int newCount = 30000;
        QByteArray oldCsv = "sourceTerm,targetTerm,sourceLang,targetLang\n";
        QByteArray newCsv = oldCsv;
        for (int i = 0; i < oldCount; ++i) {
            oldCsv += "term " + QByteArray::number(i) + ",旧,en,zh\n";
            newCsv += "term " + QByteArray::number(i) + ",新,en,zh\n";
        }
        for (int i = oldCount; i < newCount; ++i)
            newCsv += "term " + QByteArray::number(i) + ",新,en,zh\n";
        const QString csvPath = m_dir->filePath(QStringLiteral("new.csv"));
        QVERIFY(TestSupport::writeFile(csvPath, newCsv));
        {
            // The block ends the repository's life before the file is read as raw bytes, so the
            // copy is of a database that is no longer open here.
            GlossaryRepository repository(m_path);
            QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
            QCOMPARE(repository.importCsv(oldCsv).inserted, oldCount);
        }
        const QByteArray pristine = TestSupport::readFile(m_path);

        // Starts this test program in its child mode and returns once "ready" has been read. By
        // then the child has opened the database and read the CSV file, so what follows is the
        // import itself.
        const auto startChild = [&](QProcess *child) {
            child->start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--import-child"), m_path, QStringLiteral("alice"), csvPath});
            return child->waitForStarted() && child->waitForReadyRead(30000)
                   && child->readLine().trimmed() == "ready";
        };
        // Gives the number of terms, of old targets and of new targets, separated by bars. An
        // untouched glossary reads 2000|2000|0, a finished import 30000|0|30000.
        const auto counts = [&] {
            return sqlite(m_path, QStringLiteral("SELECT count(*), sum(target_term='旧'), sum(target_term='新') FROM glossary_terms;"))
                .trimmed();
        };

        // How long an uninterrupted import takes.
        QElapsedTimer timer;
        qint64 duration = 0;
        {
            QProcess child;
            QVERIFY(startChild(&child));
            // Timing starts at "ready", the same point from which the delays below are counted, so
            // process start-up is left out of both.
            timer.start();
            QVERIFY(child.waitForFinished(120000));
            duration = timer.elapsed();
            QCOMPARE(child.exitCode(), 0);
            QCOMPARE(counts(), QStringLiteral("%1|0|%1").arg(newCount));
        }

        int interrupted = 0;
        // The kills are spread over the measured time, because the moment at which the transaction
        // is open varies with the machine.
        for (double fraction : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            QVERIFY(TestSupport::writeFile(m_path, pristine));
            // A journal left from an earlier round would belong to another state of the file, and
            // SQLite could roll it back into the restored copy.
            QFile::remove(m_path + QStringLiteral("-journal"));
            QProcess child;
            QVERIFY(startChild(&child));
            // Waits for at least one millisecond, even if the measured time rounds down to
            // nothing.
            QThread::msleep(qMax<qint64>(1, qint64(duration * fraction)));
            child.kill();
            QVERIFY(child.waitForFinished());
            // Has to come before counts(), whose read can remove the journal. A journal together
            // with a crash exit means that the child was stopped with its transaction still open.
            if (QFile::exists(m_path + QStringLiteral("-journal")) && child.exitStatus() == QProcess::CrashExit)
                ++interrupted;
            const QString after = counts(); // reading rolls a hot journal back
            QVERIFY2(after == QStringLiteral("%1|%1|0").arg(oldCount) || after == QStringLiteral("%1|0|%1").arg(newCount),
                     qPrintable(after));
        }
        // Without this check the test would also pass if each kill came too early or too late to
        // interrupt anything.
        QVERIFY2(interrupted > 0, "no kill landed inside the import's transaction");
    }
};

GLOSSARY_TEST(GlossaryImportTest)
#include "tst_glossary_import.moc"
