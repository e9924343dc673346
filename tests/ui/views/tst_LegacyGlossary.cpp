/*
 * Checks how GlossaryPage finds glossary terms left by an earlier version and offers to copy them
 * into the current account's repository. Each test lays down old data below m_root, which the page
 * finds through an environment variable, then shows a page over a fresh database. A ModalAnswerer
 * clicks the message boxes and records them, so its answers must be queued before the page is
 * shown. The outcome is read in three places: the boxes seen, the saved terms and the repository's
 * completed mark. Old data comes either as a JSON file or, when that cannot be opened, from
 * browser web storage.
 */
#include "GlossaryViewsTests.h"

#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/GlossaryPage.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

// The third entry has an empty source. It counts in the offer but is not copied, so the messages
// speak of 3 terms found and 2 copied.
const char threeTerms[] = R"([{"source":"PUMP","target":"泵","sourceLang":"en"},
    {"source":"FAN","target":"风机","sourceLang":"en"},{"source":"","target":"空"}])";

// A failed check in here leaves only this helper, not the test that called it. The file is closed,
// and so written out, when it goes out of scope.
void writeLegacy(const QString &root, const QByteArray &json)
{
    QVERIFY(QDir(root).mkpath(QStringLiteral("glossary")));
    QFile file(root + QStringLiteral("/glossary/terms.v1.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
}

// Plays the earlier version: a local page in a browser profile stores
// `value` under `key` in its web storage; the profile's "Local Storage" is
// then placed into `profileFolder`. The writing profile works on in the
// background after it is deleted, so the legacy folder gets a copy taken
// once the key is on disk.
void writeLegacyWebStorage(const QString &profileFolder, const QString &key, const QString &value)
{
    QTemporaryDir writer;
    QVERIFY(writer.isValid());
    QFile html(writer.filePath(QStringLiteral("index.html")));
    QVERIFY(html.open(QIODevice::WriteOnly));
    html.write("<!doctype html><title>earlier version</title>");
    html.close();

    // A profile with a name keeps its data on disk. One without a name would stay in memory and
    // leave nothing to copy.
    auto *profile = new QWebEngineProfile(QStringLiteral("earlier-version"));
    // The paths are set before the page exists, so that nothing is stored in the default location
    // first.
    profile->setPersistentStoragePath(writer.filePath(QStringLiteral("profile")));
    profile->setCachePath(writer.filePath(QStringLiteral("cache")));
    profile->settings()->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    auto *page = new QWebEnginePage(profile);
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&loaded](bool ok) { loaded = ok; });
    // The page is loaded from a file because web storage belongs to an origin, and a local page
    // gives the data the origin of a local file.
    page->load(QUrl::fromLocalFile(html.fileName()));
    QTRY_VERIFY_WITH_TIMEOUT(loaded, TestSupport::kEventWaitMs);
    // Makes a quoted and escaped script literal by way of JSON: the text a becomes ["a"], and
    // cutting the first and last character leaves "a". Terms with quotes or line breaks thus
    // cannot break the script.
    const auto literal = [](const QString &text) {
        return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    };
    // The script ends in "true", so the flag is set only if setItem() ran through. An exception
    // would give no such result.
    bool written = false;
    page->runJavaScript(QStringLiteral("localStorage.setItem(%1, %2); true").arg(literal(key), literal(value)),
                        [&written](const QVariant &result) { written = result.toBool(); });
    QTRY_VERIFY_WITH_TIMEOUT(written, TestSupport::kEventWaitMs);
    // The page goes before its profile, because a page must not outlive the profile it uses.
    delete page;
    delete profile;

    // The storage commits on its own schedule; wait until the key is on disk.
    const QString storage = writer.filePath(QStringLiteral("profile/Local Storage"));
    // Looks for the key's bytes in the database files. The folder is listed anew on each try,
    // since files may appear or change while the storage commits.
    const auto onDisk = [&] {
        QDirIterator files(storage + QStringLiteral("/leveldb"), QDir::Files);
        while (files.hasNext()) {
            QFile file(files.next());
            // The keys used here are plain ASCII, so their Latin-1 bytes can be searched for
            // directly. A file that cannot be opened just counts as no match.
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(key.toLatin1()))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(onDisk(), TestSupport::kEventWaitMs);
    // The target has to exist before the copy. cp -R then places "Local Storage" inside it;
    // otherwise the target itself would become the copy.
    QVERIFY(QDir().mkpath(profileFolder));
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-R"), storage, profileFolder}), 0);
}

// Name and content of every file below `folder`.
QMap<QString, QByteArray> folderContent(const QString &folder)
{
    QMap<QString, QByteArray> content;
    // Hidden files are listed too, so a copy that wrongly contains them shows up. Linked folders
    // are not entered, because the iterator is not told to follow links.
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // Keys are relative to the folder, so two folders in different places can be compared. An
        // unreadable file keeps an entry with a marker, so it does not vanish from the result.
        content.insert(QDir(folder).relativeFilePath(file.fileName()),
                       file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable"));
    }
    return content;
}

} // namespace

// All tests share one root folder and the process environment, which init() brings back to a known
// state. Databases are made per test in their own temporary folder.
class LegacyGlossaryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_root.isValid());
        qputenv("ZVK_LEGACY_GLOSSARY_ROOT", m_root.path().toUtf8());
        // Clears both switches again, because a check that fails in switches() returns before its
        // own cleanup and would leave the variable set for the tests that follow.
        qunsetenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT");
        qunsetenv("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT");
        // Both sources of old data are removed. A file left by one row would otherwise be offered
        // in the next, or hide the web storage from the page.
        QDir(m_root.path() + QStringLiteral("/glossary")).removeRecursively();
        QDir(m_root.path() + QStringLiteral("/sessionData")).removeRecursively();
    }

    void offeredOncePerAccount_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("saved");
        // "marked" says whether the migration counts as completed after the first round, which
        // decides if the same account is asked again.
        QTest::addColumn<bool>("marked");
        QTest::newRow("array of three, yes")
            << QByteArray(threeTerms) << QStringList{"&Yes", "OK"}
            << QStringList{"检测到旧版 TelvoCAD 术语 3 条，是否复制到当前版本？\n旧版数据不会被修改。", "已复制 2 条旧版术语。"}
            << 2 << true;
        // Declining saves nothing and leaves the migration pending, so the offer returns later.
        QTest::newRow("array of three, no") << QByteArray(threeTerms) << QStringList{"&No"}
                                            << QStringList{"检测到旧版 TelvoCAD 术语 3 条，是否复制到当前版本？\n旧版数据不会被修改。"}
                                            << 0 << false;
        QTest::newRow("object with terms")
            << QByteArray(R"({"terms":[{"source":"PUMP","target":"泵","sourceLang":"en"}]})") << QStringList{"&Yes", "OK"}
            << QStringList{"检测到旧版 TelvoCAD 术语 1 条，是否复制到当前版本？\n旧版数据不会被修改。", "已复制 1 条旧版术语。"}
            << 1 << true;
        // An empty array, an object without terms and broken JSON all stay silent and leave the
        // migration open.
        QTest::newRow("empty array") << QByteArray("[]") << QStringList{} << QStringList{} << 0 << false;
        QTest::newRow("other object") << QByteArray(R"({"items":[1]})") << QStringList{} << QStringList{} << 0 << false;
        QTest::newRow("broken") << QByteArray("[{") << QStringList{} << QStringList{} << 0 << false;
        // A file with only white space is told apart from broken JSON: it also asks nothing, but
        // the migration is marked as completed.
        QTest::newRow("blank") << QByteArray("  \n") << QStringList{} << QStringList{} << 0 << true;
    }

    void offeredOncePerAccount()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, texts);
        QFETCH(int, saved);
        QFETCH(bool, marked);
        writeLegacy(m_root.path(), json);
        // Declared before the repository and the page, so it is destroyed after them and the
        // database file is not removed while in use.
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        for (const QString &answer : answers)
            answerer.answer(answer);
        GlossaryPage page(repository);
        page.show();
        QTRY_COMPARE(answerer.pendingAnswers(), 0);
        // Waits a little longer, so that a box nobody expects has time to appear. Rows without
        // answers pass the line above at once and depend on this pause.
        QTest::qWait(30);
        QCOMPARE(answerer.failures(), QStringList());
        QStringList seen;
        for (const UiTest::ModalRecord &record : answerer.records())
            seen << record.text;
        QCOMPARE(seen, texts);
        QCOMPARE(repository->listAll().size(), saved);
        QCOMPARE(repository->migrationCompleted(), marked);

        // The same account again: asked again only while pending.
        if (!answers.isEmpty())
            answerer.answer(QStringLiteral("&No"));
        // Makes the page look again with the same account, as it would after a sign-in.
        page.resetForAccountChange();
        QTest::qWait(30);
        // Declined row: 1 box so far plus 1 repeated question gives 2. Accepted rows: 2 boxes so
        // far and none added, so the queued "&No" is left over.
        QCOMPARE(answerer.records().size(), texts.size() + (!answers.isEmpty() && !marked ? 1 : 0));
        if (!answers.isEmpty()) {
            // Another account: the repository keeps the old glossary with the
            // first account of the database, so the page does not ask again.
            const qsizetype before = answerer.records().size();
            // The scope is changed before the page is told, because the page then checks the
            // migration state of the account set in the repository.
            repository->setAccountScope(QStringLiteral("account-b"));
            page.resetForAccountChange();
            QTest::qWait(30);
            QVERIFY(repository->migrationCompleted());
            QCOMPARE(answerer.records().size(), before);
        }
        // Answers left over, as in the accepted rows, do not count as failures.
        QCOMPARE(answerer.failures(), QStringList());
    }

    void switches_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        // The number of saved terms, or -1 when the switch has no effect and the question is asked
        // as usual.
        QTest::addColumn<int>("saved");
        QTest::newRow("disabled") << QByteArray("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT") << QByteArray("1") << 0;
        // Copies without a single box, neither the question nor the closing message, and still
        // skips the entry with the empty source.
        QTest::newRow("auto accept") << QByteArray("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT") << QByteArray("1") << 2;
        // The value matters and not just the presence of the variable: "2" does not disable the
        // import.
        QTest::newRow("disable set to 2") << QByteArray("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT") << QByteArray("2") << -1;
    }

    void switches()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(int, saved);
        writeLegacy(m_root.path(), threeTerms);
        // Set before the page is built, so that the page finds the switch whenever it reads it.
        qputenv(variable.constData(), value);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        if (saved < 0)
            answerer.answer(QStringLiteral("&No"));
        GlossaryPage page(repository);
        page.show();
        QTest::qWait(50);
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(answerer.records().size(), saved < 0 ? 1 : 0);
        // The -1 row answers "&No", so it is expected to save 0 terms.
        QCOMPARE(repository->listAll().size(), std::max(saved, 0));
        qunsetenv(variable.constData());
    }

    // A legacy file that cannot be opened (here a folder of that name) sends
    // the page to the web storage, read from a copy of the profile.
    void webStorage_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("saved");
        QTest::newRow("terms under the key") << QStringLiteral("kestrune.glossary.terms.v1")
                                             << QStringList{"&Yes", "OK"} << 2;
        // Storage that holds only another key leads to no question, and the migration is still
        // completed.
        QTest::newRow("key absent") << QStringLiteral("kestrune.other") << QStringList{} << 0;
    }

    void webStorage()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, answers);
        QFETCH(int, saved);
        // Creates a folder with the file's name. It exists but cannot be opened as a file, which
        // is the case that sends the page on.
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("glossary/terms.v1.json")));
        const QString profile = m_root.filePath(QStringLiteral("sessionData"));
        QDir(profile).removeRecursively();
        writeLegacyWebStorage(profile, key, QString::fromUtf8(threeTerms));
        // A failed check inside the helper has only ended the helper. Without this return the test
        // would go on with a profile that is incomplete.
        if (QTest::currentTestFailed())
            return;
        // Taken before the page exists and compared at the end, to prove that reading the old
        // storage changed no file in it.
        const QMap<QString, QByteArray> before = folderContent(profile);

        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        for (const QString &answer : answers)
            answerer.answer(answer);
        {
            // The page lives in its own block, so it is gone before the profile folder is compared
            // and cannot touch it afterwards.
            GlossaryPage page(repository);
            page.show();
            // Reading the storage needs a browser page to load, so completion is awaited with the
            // long limit. It is expected in both rows.
            QTRY_VERIFY_WITH_TIMEOUT(repository->migrationCompleted(), TestSupport::kEventWaitMs);
            QCOMPARE(answerer.pendingAnswers(), 0);
        }
        QCOMPARE(answerer.failures(), QStringList());
        QStringList seen;
        for (const UiTest::ModalRecord &record : answerer.records())
            seen << record.text;
        if (saved)
            QCOMPARE(seen, (QStringList{"检测到旧版 TelvoCAD 术语 3 条，是否复制到当前版本？\n旧版数据不会被修改。",
                                        "已复制 2 条旧版术语。"}));
        else
            QCOMPARE(seen, QStringList());
        QCOMPARE(repository->listAll().size(), saved);
        QCOMPARE(folderContent(profile), before);
    }

    // A second trigger while the question is open (first show, then an
    // account change) asks no second time.
    void askedOnceWhenTriggeredTwice()
    {
        writeLegacy(m_root.path(), threeTerms);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("&No"));
        GlossaryPage page(repository);
        // No events are processed between these two calls, so the second trigger arrives before
        // the first has been answered.
        page.show();
        page.resetForAccountChange();
        QTRY_COMPARE(answerer.pendingAnswers(), 0);
        // Leaves time for a second question, which would find no answer queued and would raise the
        // number of records.
        QTest::qWait(50);
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(answerer.records().size(), 1);
    }

    void copyDirectoryRecursively()
    {
        QTemporaryDir dir;
        const QDir base(dir.path());
        // Writes each file with its own path as content, so the comparison shows not only that a
        // file was copied but also from where.
        const auto write = [&base](const QString &name) {
            QVERIFY(base.mkpath(QFileInfo(base.filePath(name)).path()));
            QFile file(base.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        };
        write(QStringLiteral("from/a.log"));
        write(QStringLiteral("from/leveldb/000003.log"));
        write(QStringLiteral("from/.hidden"));
        write(QStringLiteral("from/.hidden-folder/x"));
        // Links back to the folder being copied. Following it would descend without end, so the
        // copy has to leave it out.
        QVERIFY(QFile::link(base.filePath(QStringLiteral("from")), base.filePath(QStringLiteral("from/leveldb/loop"))));
        QVERIFY(base.mkpath(QStringLiteral("from/empty")));

        QVERIFY(GlossaryPage::copyDirectoryRecursively(base.filePath(QStringLiteral("from")),
                                                       base.filePath(QStringLiteral("to/deep/copy"))));
        // The hidden file, the hidden folder and anything reached through the link are absent;
        // just the two plain files arrive. The missing parent folders of the target are created on
        // the way.
        QCOMPARE(folderContent(base.filePath(QStringLiteral("to/deep/copy"))),
                 (QMap<QString, QByteArray>{{"a.log", "from/a.log"}, {"leveldb/000003.log", "from/leveldb/000003.log"}}));
        // Needs its own check, because folderContent() lists files and an empty folder leaves no
        // trace there.
        QVERIFY(QFileInfo(base.filePath(QStringLiteral("to/deep/copy/empty"))).isDir());

        QVERIFY(GlossaryPage::copyDirectoryRecursively(base.filePath(QStringLiteral("from/empty")),
                                                       base.filePath(QStringLiteral("to/empty"))));
        QVERIFY(QFileInfo(base.filePath(QStringLiteral("to/empty"))).isDir());
        // A missing source is a failure, unlike an empty one, and must not leave an empty target
        // folder behind.
        QVERIFY(!GlossaryPage::copyDirectoryRecursively(base.filePath(QStringLiteral("missing")),
                                                        base.filePath(QStringLiteral("to/missing"))));
        QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("to/missing"))));
        // The target below a file cannot be made.
        QVERIFY(!GlossaryPage::copyDirectoryRecursively(base.filePath(QStringLiteral("from")),
                                                        base.filePath(QStringLiteral("from/a.log/sub"))));
        // A file already there is not overwritten: the copy fails.
        QVERIFY(!GlossaryPage::copyDirectoryRecursively(base.filePath(QStringLiteral("from")),
                                                        base.filePath(QStringLiteral("to/deep/copy"))));
    }

    // Without an account scope there is nobody to copy the terms to, so a valid old file leads to
    // no question.
    void nothingWithoutAccount()
    {
        writeLegacy(m_root.path(), threeTerms);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        UiTest::ModalAnswerer answerer;
        GlossaryPage page(repository);
        page.show();
        // There is no event to wait for when nothing should happen, so a fixed pause stands in for
        // it.
        QTest::qWait(50);
        QCOMPARE(answerer.failures(), QStringList());
        QVERIFY(answerer.records().isEmpty());
    }

private:
    // One folder for the whole class, removed with the test object. The environment variable set
    // in init() points to it.
    QTemporaryDir m_root;
};

// The caller owns the returned test, and the shared root folder is deleted together with it.
std::unique_ptr<QObject> makeLegacyGlossaryTest()
{
    return std::make_unique<LegacyGlossaryTest>();
}

#include "tst_LegacyGlossary.moc"
