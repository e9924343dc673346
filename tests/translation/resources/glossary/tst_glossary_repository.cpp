/*
 * Checks how glossary terms are stored in an SQLite file, kept apart by account and turned into
 * snapshots for matching. A typical test opens a repository on a fresh path, sets an account
 * scope, saves terms and reads them back through listAll or snapshot. The scope has to come first,
 * because without one the list is empty and changes are refused. Some tests also read or write the
 * file directly with the sqlite helper, to see rows of all accounts or to set up an older schema.
 */
#include "GlossaryTests.h"

#include "support/TestSupport.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using GlossaryTests::sqlite;
using GlossaryTests::term;

namespace {

// Builds a phrase term for tests in which domain and language direction matter. The target
// language stays as term() sets it.
GlossaryTerm directed(const QString &source, const QString &target, const QString &domain,
                      int priority = 5, const QString &sourceLang = QStringLiteral("en"))
{
    GlossaryTerm t = term(source, target, QStringLiteral("phrase"), priority);
    t.domain = domain;
    t.sourceLang = sourceLang;
    return t;
}

// Must build the key exactly as the repository does: the SHA-256 of the scope's UTF-8 bytes as 64
// hex digits, between fixed parts. If the two drift apart, the lookup for bob finds no row.
QString scopedKey(const QString &scope)
{
    return QStringLiteral("account/%1/legacy-electron-import-v1")
        .arg(QString::fromLatin1(QCryptographicHash::hash(scope.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

// Keeps the order of the list, since the callers check sorting as well as content.
QStringList sources(const QList<GlossaryTerm> &terms)
{
    QStringList list;
    for (const GlossaryTerm &t : terms)
        list.append(t.sourceTerm);
    return list;
}

} // namespace

class GlossaryRepositoryTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The sub folder does not exist at first. SQLite creates a file but no folders, so opening a
    // repository here also relies on the repository making the folder.
    QString m_path;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no test sees the rows or
    // the legacy owner of another one.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_path = m_dir->filePath(QStringLiteral("sub/glossary-v2.sqlite"));
    }

    void pathResolution()
    {
        const QString envPath = m_dir->filePath(QStringLiteral("env/g.sqlite"));
        // The blanks around the path must be trimmed, and the blank constructor argument below
        // must count as no path at all, so that the environment variable is used.
        qputenv("ZVK_GLOSSARY_DATABASE_PATH", ("  " + envPath + "  ").toUtf8());
        {
            GlossaryRepository repository(QStringLiteral("   "));
            QCOMPARE(repository.databasePath(), envPath);
            QVERIFY(repository.isReady());
            QVERIFY(QFileInfo::exists(envPath));
        }
        // Has to be gone before the next repository is built, which would otherwise pick this path
        // again instead of the default one.
        qunsetenv("ZVK_GLOSSARY_DATABASE_PATH");

        // Other tests share the test-mode data folder, so only our file is removed.
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(folder.contains(QStringLiteral("qttest"))); // never a real user's folder
        const QString expected = QDir(folder).filePath(QStringLiteral("glossary-v2.sqlite"));
        // Removes a file left by an earlier run, so that the check for existence below proves that
        // the repository created it.
        QFile::remove(expected);
        {
            GlossaryRepository repository;
            QCOMPARE(repository.databasePath(), expected);
            QVERIFY(repository.isReady());
            QVERIFY(QFileInfo::exists(expected));
        }
        // Runs after the block has ended and the repository is destroyed, so the file is no longer
        // held open by it.
        QFile::remove(expected);
    }

    void unopenableDatabase()
    {
        // No folder can be created under /proc, so neither the path nor the database can come into
        // being.
        GlossaryRepository repository(QStringLiteral("/proc/zvk-no-such/glossary.sqlite"));
        QVERIFY(!repository.isReady());
        QVERIFY(!repository.lastError().isEmpty());
        QString error;
        // Setting the scope passes on the error from opening, whereas save below answers with its
        // own not-ready message, and the import asks the user to sign in.
        QVERIFY(!repository.setAccountScope(QStringLiteral("alice"), &error));
        QCOMPARE(error, repository.lastError());
        GlossaryTerm t = term(QStringLiteral("a"), QStringLiteral("b"));
        QVERIFY(!repository.save(&t, &error));
        QCOMPARE(error, QStringLiteral("术语库未就绪"));
        // Reading from a repository that is not ready gives an empty list instead of failing.
        QVERIFY(repository.listAll().isEmpty());
        QCOMPARE(repository.importCsv("sourceTerm,targetTerm,sourceLang,targetLang\na,b,en,zh").error,
                 QStringLiteral("请先登录后导入术语"));
    }

    // A database written before accounts existed gains the account column,
    // keeps its rows as legacy rows, and opening it again changes nothing.
    void olderSchemaMigrates()
    {
        // The sqlite helper writes the file before a repository has had the chance to create the
        // folder.
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        // Tables without an account_scope column, filled with two terms, one task snapshot and the
        // flag of a finished import. The priorities 5 and 6 matter for the order checked further
        // down.
        sqlite(m_path, QStringLiteral(
            "CREATE TABLE glossary_terms (id TEXT PRIMARY KEY, source_term TEXT NOT NULL, target_term TEXT NOT NULL, source_lang TEXT NOT NULL, target_lang TEXT NOT NULL, domain TEXT NOT NULL, match_mode TEXT NOT NULL, priority INTEGER NOT NULL, active INTEGER NOT NULL, note TEXT NOT NULL, updated_at_ms INTEGER NOT NULL);"
            "CREATE TABLE glossary_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE glossary_task_snapshots (scope_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, terms_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL);"
            "INSERT INTO glossary_terms VALUES('t1','pump','泵','en','zh-Hans','common','phrase',5,1,'',1),"
            "('t2','valve','阀','en','zh-Hans','drawing','phrase',6,1,'old',2);"
            "INSERT INTO glossary_task_snapshots VALUES('run-1','fp','[{\"sourceTerm\":\"pump\",\"targetTerm\":\"泵\",\"sourceLang\":\"en\",\"targetLang\":\"zh-Hans\",\"domain\":\"common\",\"matchMode\":\"phrase\"}]',3);"
            "INSERT INTO glossary_meta VALUES('legacy-electron-import-v1','completed');"));
        {
            // The block closes this repository before the file is read from outside.
            GlossaryRepository repository(m_path);
            QVERIFY(repository.isReady());
            QCOMPARE(repository.lastError(), QString());
        }
        // An empty account_scope marks a row as legacy: both terms and the one task snapshot must
        // have it.
        QCOMPARE(sqlite(m_path, QStringLiteral("SELECT count(*) FROM glossary_terms WHERE account_scope='';"
                                               "SELECT count(*) FROM glossary_task_snapshots WHERE account_scope='';")),
                 QStringLiteral("2\n1\n"));
        // The dump holds schema and data as text, so comparing it after the second opening reveals
        // an altered row as well as a repeated migration step.
        const QString dump = sqlite(m_path, QStringLiteral(".dump"));
        QVERIFY(dump.contains(QStringLiteral("glossary_account_direction")));
        {
            GlossaryRepository again(m_path);
            QVERIFY(again.isReady());
        }
        QCOMPARE(sqlite(m_path, QStringLiteral(".dump")), dump);

        // The first account adopts the legacy rows and the unscoped import flag.
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        // valve has priority 6 and pump 5, so valve comes first although it was inserted second.
        QCOMPARE(sources(repository.listAll()), (QStringList{QStringLiteral("valve"), QStringLiteral("pump")}));
        QVERIFY(repository.migrationCompleted());
        GlossarySnapshot loaded;
        // The snapshot was written without an account, so loading it as alice shows that task
        // snapshots are adopted along with the terms.
        QVERIFY(repository.loadTaskSnapshot(QStringLiteral("run-1"), &loaded));
        QCOMPARE(loaded.terms.size(), 1);
        // The owner is recorded in the file, so the adoption is settled for good and does not
        // depend on which account opens the database next.
        QCOMPARE(sqlite(m_path, QStringLiteral("SELECT value FROM glossary_meta WHERE key='account-scope-legacy-owner-v1';")),
                 QStringLiteral("alice\n"));
    }

    // The signal count is followed step by step: signing in makes 1, the same scope again leaves
    // 1, a save makes 2 and signing out makes 3.
    void scopeSwitching()
    {
        GlossaryRepository repository(m_path);
        QSignalSpy changed(&repository, &GlossaryRepository::termsChanged);
        QVERIFY(repository.setAccountScope(QStringLiteral("  alice ")));
        QCOMPARE(repository.accountScope(), QStringLiteral("alice"));
        QCOMPARE(changed.size(), 1);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        QCOMPARE(changed.size(), 1); // same scope: nothing emitted
        GlossaryTerm t = term(QStringLiteral("pump"), QStringLiteral("泵"));
        QVERIFY(repository.save(&t));
        QCOMPARE(changed.size(), 2);
        // An empty scope means signed out. The saved term is still in the file but no longer
        // listed, and remove is refused with a request to sign in.
        QVERIFY(repository.setAccountScope(QString()));
        QCOMPARE(changed.size(), 3);
        QVERIFY(repository.listAll().isEmpty());
        QString error;
        QVERIFY(!repository.remove(t.id, &error));
        QCOMPARE(error, QStringLiteral("请先登录后管理术语"));
        QVERIFY(!repository.migrationCompleted());
    }

    // Alice comes first and so becomes the legacy owner, even though there are no legacy rows. Bob
    // is then tried against each way of reaching her data: list, snapshot, task snapshot,
    // identifier, removal and export.
    void accountsNeverSeeEachOther()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        GlossaryTerm alicePump = term(QStringLiteral("pump"), QStringLiteral("泵"));
        QVERIFY(repository.save(&alicePump));
        GlossarySnapshot aliceSnapshot = repository.snapshot(QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("drawing"));
        QCOMPARE(aliceSnapshot.terms.size(), 1);
        QVERIFY(repository.storeTaskSnapshot(QStringLiteral("run-a"), aliceSnapshot));
        QVERIFY(!repository.migrationCompleted()); // alice owns the (empty) legacy rows

        QVERIFY(repository.setAccountScope(QStringLiteral("bob")));
        QVERIFY(repository.migrationCompleted()); // not the legacy owner: never offered the import
        // For bob the finished import is stored under his own hashed key, not under the unscoped
        // one.
        QCOMPARE(sqlite(m_path, QStringLiteral("SELECT value FROM glossary_meta WHERE key='%1';").arg(scopedKey(QStringLiteral("bob")))),
                 QStringLiteral("completed\n"));
        QVERIFY(repository.listAll().isEmpty());
        QVERIFY(repository.snapshot(QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("drawing")).terms.isEmpty());
        GlossarySnapshot loaded;
        // Filled in beforehand to show that a snapshot which is not found returns false without
        // writing an error. A caller can thus tell an absent snapshot from a database failure.
        QString error = QStringLiteral("untouched");
        QVERIFY(!repository.loadTaskSnapshot(QStringLiteral("run-a"), &loaded, &error));
        QCOMPARE(error, QStringLiteral("untouched"));

        // Bob reusing Alice's identifier gets a term of his own.
        GlossaryTerm bobPump = term(QStringLiteral("pump"), QStringLiteral("抽水机"));
        // An identifier that belongs to another account must not overwrite that row. The save
        // succeeds, and the new identifier is written back into bobPump.
        bobPump.id = alicePump.id;
        QVERIFY(repository.save(&bobPump));
        QVERIFY(bobPump.id != alicePump.id);
        // Removing an identifier the account does not own reports success but deletes nothing. The
        // checks as alice below confirm that her row is still there.
        QVERIFY(repository.remove(alicePump.id)); // not his: nothing happens
        QCOMPARE(repository.listAll().size(), 1);
        QCOMPARE(repository.exportCsv().count("抽水机"), 1);
        QVERIFY(!repository.exportCsv().contains("泵\""));

        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        const QList<GlossaryTerm> aliceTerms = repository.listAll();
        QCOMPARE(aliceTerms.size(), 1);
        QCOMPARE(aliceTerms.first().targetTerm, QStringLiteral("泵"));
        QCOMPARE(aliceTerms.first().id, alicePump.id);
        QVERIFY(!repository.migrationCompleted());
        // Counted directly in the file, across accounts: one row of alice and one of bob.
        QCOMPARE(sqlite(m_path, QStringLiteral("SELECT count(*) FROM glossary_terms;")), QStringLiteral("2\n"));
    }

    void saveNormalisesAndValidates()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        QString error;

        // Each field is given in a form that needs normalising: outer blanks, mixed-case names,
        // underscores in language codes and a priority of 0.
        GlossaryTerm t = directed(QStringLiteral("  pump room "), QStringLiteral(" 泵房 "), QStringLiteral("CaD"), 0,
                                  QStringLiteral("EN_us"));
        t.targetLang = QStringLiteral("zh_CN");
        t.matchMode = QStringLiteral("FULL");
        // The note column is NOT NULL in the older schema above, so a null string must still be
        // stored without an error.
        t.note = QString();
        QVERIFY(repository.save(&t, &error));
        QCOMPARE(t.sourceTerm, QStringLiteral("pump room"));
        QCOMPARE(t.targetTerm, QStringLiteral("泵房"));
        QCOMPARE(t.sourceLang, QStringLiteral("en-us"));
        QCOMPARE(t.targetLang, QStringLiteral("zh-Hans"));
        QCOMPARE(t.domain, QStringLiteral("drawing"));
        QCOMPARE(t.matchMode, QStringLiteral("whole"));
        QCOMPARE(t.priority, 1);
        QVERIFY(t.updatedAtMs > 0);
        QCOMPARE(QUuid::fromString(t.id).isNull(), false);
        // save writes the normalised values back into t, so the caller's copy equals the stored
        // row without a reload.
        QCOMPARE(repository.listAll(), QList<GlossaryTerm>{t});

        // Priorities are held to the range 1 to 10: 0 became 1 above, 11 becomes 10 here, and 7 is
        // kept. Saving again with the same identifier updates the row, so the list still has one
        // entry.
        t.priority = 11;
        QVERIFY(repository.save(&t));
        QCOMPARE(repository.listAll().first().priority, 10);
        t.priority = 7;
        QVERIFY(repository.save(&t));
        QCOMPARE(repository.listAll().first().priority, 7);
        QCOMPARE(repository.listAll().size(), 1);

        GlossaryTerm blank = term(QStringLiteral("  "), QStringLiteral("x"));
        QVERIFY(!repository.save(&blank, &error));
        QCOMPARE(error, QStringLiteral("原文术语和目标译文不能为空"));

        // An automatic source language is accepted only while the term is inactive. The refused
        // second save leaves the inactive row as it was, which matters for the final count.
        GlossaryTerm autoSource = term(QStringLiteral("a"), QStringLiteral("b"));
        autoSource.sourceLang = QStringLiteral("auto");
        autoSource.active = false;
        QVERIFY(repository.save(&autoSource, &error));
        autoSource.active = true;
        QVERIFY(!repository.save(&autoSource, &error));
        QCOMPARE(error, QStringLiteral("术语必须选择明确的源语言"));

        // The target language is stricter: a wildcard is refused even for an inactive term.
        GlossaryTerm autoTarget = term(QStringLiteral("a"), QStringLiteral("b"));
        autoTarget.targetLang = QStringLiteral("*");
        autoTarget.active = false;
        QVERIFY(!repository.save(&autoTarget, &error));
        QCOMPARE(error, QStringLiteral("术语必须选择明确的目标语言"));

        QSignalSpy changed(&repository, &GlossaryRepository::termsChanged);
        GlossaryTerm quiet = term(QStringLiteral("quiet"), QStringLiteral("静"));
        // With false as second argument the term is stored but termsChanged is not emitted.
        QVERIFY(repository.saveTerm(&quiet, false, &error));
        QCOMPARE(changed.size(), 0);
        // Removing an unknown identifier succeeds and still emits the signal, so listeners must
        // cope with a notice that changes nothing.
        QVERIFY(repository.remove(QStringLiteral("no-such-id"), &error));
        QCOMPARE(changed.size(), 1);
        QVERIFY(repository.remove(quiet.id, &error));
        // What remains is the pump room term and the inactive one with the automatic source
        // language. listAll includes inactive terms.
        QCOMPARE(repository.listAll().size(), 2);
    }

    // Higher priority comes first, then the longer source term. So x leads with priority 9
    // although it is the shortest, and the others follow with 4, 3 and 2 letters, whatever the
    // order of saving.
    void listOrder()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        for (auto [source, priority] : {std::pair{"ab", 5}, std::pair{"abcd", 5}, std::pair{"x", 9}, std::pair{"abc", 5}}) {
            GlossaryTerm t = term(QLatin1String(source), QStringLiteral("t"), QStringLiteral("phrase"), priority);
            QVERIFY(repository.save(&t));
        }
        QCOMPARE(sources(repository.listAll()), (QStringList{"x", "abcd", "abc", "ab"}));
    }

    // The common and the custom marine terms are expected for each requested domain. A document
    // request also takes in pptx and txt but not pdf, while a pptx request does not take in the
    // document terms.
    void snapshotDomains_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("drawing") << "drawing" << QStringList{"common", "drawing", "marine"};
        QTest::newRow("cad is drawing") << "CAD" << QStringList{"common", "drawing", "marine"};
        QTest::newRow("document") << "document" << QStringList{"common", "document", "pptx", "txt", "marine"};
        QTest::newRow("pptx") << "pptx" << QStringList{"common", "pptx", "marine"};
        QTest::newRow("pdf") << "pdf" << QStringList{"common", "pdf", "marine"};
        QTest::newRow("custom") << "Marine" << QStringList{"common", "marine"};
    }
    void snapshotDomains()
    {
        QFETCH(QString, requested);
        QFETCH(QStringList, expected);
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        // Source terms of distinct lengths, so that the snapshot order is fixed.
        const QStringList domains = {"common", "drawing", "document", "pptx", "txt", "pdf", "Marine"};
        for (qsizetype i = 0; i < domains.size(); ++i) {
            // Gives lengths from 30 for common down to 24 for marine, at equal priority, so the
            // longer-first order repeats the order of the domains list. The part before the hyphen
            // names the domain.
            GlossaryTerm t = directed(QString(domains.at(i).toLower() + QLatin1Char('-')).leftJustified(30 - i, QLatin1Char('x')),
                                      QStringLiteral("t"), domains.at(i));
            QVERIFY(repository.save(&t));
        }
        // Neither this term nor the French one below may appear in the result. Their sources have
        // no hyphen, so a leaked one would show up in got with its full text.
        GlossaryTerm inactive = directed(QStringLiteral("inactive common term"), QStringLiteral("t"), QStringLiteral("common"));
        inactive.active = false;
        QVERIFY(repository.save(&inactive));
        GlossaryTerm otherDirection = directed(QStringLiteral("french common term"), QStringLiteral("t"),
                                               QStringLiteral("common"), 5, QStringLiteral("fr"));
        QVERIFY(repository.save(&otherDirection));

        // The language codes are passed in another spelling than the stored one, so the request
        // has to be normalised just as the terms are.
        const GlossarySnapshot snapshot = repository.snapshot(QStringLiteral("EN"), QStringLiteral("zh_cn"), requested);
        QStringList got;
        for (const GlossaryTerm &t : snapshot.terms)
            got.append(t.sourceTerm.left(t.sourceTerm.indexOf(QLatin1Char('-'))));
        QCOMPARE(got, expected);
        QVERIFY(GlossaryMatcher::isPrepared(snapshot));
        // The fingerprint must be the one computed from the selected terms themselves, in their
        // final order.
        QCOMPARE(snapshot.fingerprint, GlossaryMatcher::semanticFingerprint(snapshot.terms));
    }

    // A snapshot needs a definite direction. With auto on either side it holds no terms, but it is
    // still prepared and carries the fingerprint of an empty list, so callers need no special
    // case.
    void snapshotForAutoLanguagesIsEmptyButPrepared()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        GlossaryTerm t = term(QStringLiteral("pump"), QStringLiteral("泵"));
        QVERIFY(repository.save(&t));
        for (const auto &[source, target] : {std::pair{"auto", "zh"}, std::pair{"en", "auto"}}) {
            const GlossarySnapshot snapshot =
                repository.snapshot(QLatin1String(source), QLatin1String(target), QStringLiteral("drawing"));
            QVERIFY(snapshot.terms.isEmpty());
            QVERIFY(GlossaryMatcher::isPrepared(snapshot));
            QCOMPARE(snapshot.fingerprint, GlossaryMatcher::semanticFingerprint({}));
        }
    }

    void snapshotKeepsOneTermPerSource()
    {
        GlossaryRepository repository(m_path);
        QVERIFY(repository.setAccountScope(QStringLiteral("alice")));
        // listAll order: priority first. The full-width spelling is the same source key.
        GlossaryTerm high = directed(QStringLiteral("Pump"), QStringLiteral("高"), QStringLiteral("common"), 9);
        GlossaryTerm wide = directed(QStringLiteral("ＰＵＭＰ"), QStringLiteral("宽"), QStringLiteral("common"), 3);
        // Has the lowest priority of the three pump spellings but the exact domain of a drawing
        // request. There it beats priority 9, because the domain counts before the priority.
        GlossaryTerm exactDomain = directed(QStringLiteral("pump"), QStringLiteral("图"), QStringLiteral("drawing"), 2);
        GlossaryTerm valve = directed(QStringLiteral("VALVE"), QStringLiteral("阀一"), QStringLiteral("common"), 6);
        GlossaryTerm valve2 = directed(QStringLiteral("valve"), QStringLiteral("阀二"), QStringLiteral("common"), 4);
        for (GlossaryTerm *t : {&high, &wide, &exactDomain, &valve, &valve2})
            QVERIFY(repository.save(t));

        // Requests a new snapshot on each call, so both domains are answered from the same stored
        // rows.
        auto targets = [&](const QString &domain) {
            QStringList list;
            for (const GlossaryTerm &t : repository.snapshot(QStringLiteral("en"), QStringLiteral("zh-Hans"), domain).terms)
                list.append(t.targetTerm);
            return list;
        };
        // Between the two valve terms of the same domain, priority 6 beats 4.
        QCOMPARE(targets(QStringLiteral("drawing")), (QStringList{QStringLiteral("阀一"), QStringLiteral("图")}));
        // No pump term has this domain, so priority decides and 高 with 9 beats 宽 with 3. The valve
        // term still comes first with priority 6, because the snapshot puts the longer source,
        // five letters against four, ahead of the higher priority, unlike listAll.
        QCOMPARE(targets(QStringLiteral("document")), (QStringList{QStringLiteral("阀一"), QStringLiteral("高")}));
    }
};

GLOSSARY_TEST(GlossaryRepositoryTest)
#include "tst_glossary_repository.moc"
