/*
 * Tests StartupMessageStore, which keeps an account's message history, read marks and seen marks
 * in an INI file. Each test gets a new directory and builds its own store on m_path, and passes
 * the time in, so nothing hangs on the real clock. Most follow one path: mergeAndLoad takes in
 * fetched messages, markAllRead or markSeen records what the user did, and unreadCount,
 * nextEligible or loadHistory shows the effect. Some open the same file with QSettings, to check
 * what was written or to plant data the store would not write itself.
 */
#include "ServiceTests.h"

#include "commerce/services/StartupMessageStore.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace TelvoCommerce;

namespace {

const QString Account = QStringLiteral("user-4711");
// A fixed moment; tests express windows, arrivals and views as offsets from it.
const QDateTime Now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// With the defaults, two messages differ in their id alone. No start, expiry or arrival time is
// set, so a test that needs a window adds it.
AppStartupMessage message(const QString &id, const QString &title = QStringLiteral("标题"), int priority = 0,
                          StartupMessageFrequency frequency = StartupMessageFrequency::Once)
{
    AppStartupMessage m;
    m.id = id;
    m.title = title;
    // Markup and an ampersand, to show that the text is stored without escaping or stripping.
    m.message = QStringLiteral("<b>正文</b> & more");
    m.priority = priority;
    m.frequency = frequency;
    return m;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
QStringList ids(const QList<AppStartupMessage> &messages)
{
    QStringList out;
    for (const AppStartupMessage &m : messages)
        out.append(m.id);
    return out;
}

class StartupMessageStoreTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private Q_SLOTS:
    // Runs before every test function and every data row, so no marks or history carry over from
    // one to the next.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_path = m_dir->filePath(QStringLiteral("settings.ini"));
    }

    void mergeRoundTripsEveryFieldAndKeepsTextsPlain()
    {
        const StartupMessageStore store(m_path);
        AppStartupMessage m = message(QStringLiteral("m1"));
        m.buttonText = QStringLiteral("查看");
        m.buttonUrl = QUrl(QStringLiteral("https://www.example.com/a?b=1"));
        // Both times lie around Now, so the message is inside its window and survives the load.
        m.startsAt = Now.addDays(-1);
        // The 5 ms show that times are stored with milliseconds; cut to whole seconds, the expiry
        // would come back different.
        m.expiresAt = Now.addDays(1).addMSecs(5);
        m.frequency = StartupMessageFrequency::Daily;
        m.priority = 7;
        // Written under the account with spaces around it and read back without them: both have to
        // lead to the same entry.
        const QList<AppStartupMessage> merged = store.mergeAndLoad(QStringLiteral("  ") + Account + QStringLiteral(" "), {m}, Now);
        QCOMPARE(merged.size(), 1);
        const QList<AppStartupMessage> loaded = store.loadHistory(Account, Now);
        QCOMPARE(loaded.size(), 1);
        const AppStartupMessage &back = loaded.first();
        QCOMPARE(back.message, m.message);
        QCOMPARE(back.buttonUrl, m.buttonUrl);
        QCOMPARE(back.startsAt, m.startsAt);
        QCOMPARE(back.expiresAt, m.expiresAt);
        // The arrival time is set by the merge, from the time passed in; the fetched message had
        // none.
        QCOMPARE(back.receivedAt, Now);
        QCOMPARE(back.frequency, StartupMessageFrequency::Daily);
        QCOMPARE(back.priority, 7);
        // One copy has an arrival time and the other does not, so equal fingerprints show that
        // arrival is not part of them. Seen marks could not be matched to a later fetch otherwise.
        QCOMPARE(StartupMessageStore::fingerprint(back), StartupMessageStore::fingerprint(m));
    }

    // An account that is blank after trimming has no prefix to store under, so writes are dropped
    // and reads give empty results.
    void blankAccountReadsAndWritesNothing()
    {
        const StartupMessageStore store(m_path);
        QVERIFY(store.mergeAndLoad(QStringLiteral("  "), {message(QStringLiteral("a"))}, Now).isEmpty());
        store.markAllRead(QString(), {message(QStringLiteral("a"))}, Now);
        store.markSeen(QStringLiteral(" "), message(QStringLiteral("a")), Now);
        QCOMPARE(store.unreadCount(QString(), {message(QStringLiteral("a"))}), 0);
        QVERIFY(!store.nextEligible(QString(), {message(QStringLiteral("a"))}, {}, Now));
        QVERIFY(store.accountPrefix(QStringLiteral(" ")).isEmpty());
        // Passes if the file was not created, or if it exists without keys.
        QVERIFY(!QFile::exists(m_path) || QSettings(m_path, QSettings::IniFormat).allKeys().isEmpty());
    }

    void settingsHoldOnlyTheHashedAccount()
    {
        const StartupMessageStore store(m_path);
        const QList<AppStartupMessage> merged = store.mergeAndLoad(Account, {message(QStringLiteral("a"))}, Now);
        store.markSeen(Account, merged.first(), Now);
        // Brings the file on disk up to date before its raw bytes are read.
        QSettings(m_path, QSettings::IniFormat).sync();
        const QByteArray ini = TestSupport::readFile(m_path);
        QVERIFY(!ini.contains(Account.toUtf8()));
        QVERIFY(ini.contains(StartupMessageStore::accountKey(Account).toLatin1()));
        QCOMPARE(StartupMessageStore::accountKey(Account).size(), 64);
        QCOMPARE(store.accountPrefix(Account),
                 QStringLiteral("messageCenter/v2/accounts/") + StartupMessageStore::accountKey(Account));
    }

    void loadLeavesOutMessagesOutsideTheirWindowOrEmpty()
    {
        const StartupMessageStore store(m_path);
        AppStartupMessage future = message(QStringLiteral("future"));
        future.startsAt = Now.addSecs(1);
        AppStartupMessage edge = message(QStringLiteral("edge"));
        // Expiring exactly at Now still counts as valid: the end of the window is inclusive.
        edge.expiresAt = Now;
        store.mergeAndLoad(Account, {edge}, Now);
        // Written behind the store's back: a future start and an empty message.
        QSettings settings(m_path, QSettings::IniFormat);
        const QString key = store.accountPrefix(Account) + QStringLiteral("/history");
        QByteArray history = settings.value(key).toByteArray();
        // The history is a JSON array, so dropping its closing bracket lets two more objects be
        // appended before the array is closed again.
        history.chop(1);
        // The first object starts one second too late. The second has a button text but neither
        // title nor message, which counts as empty.
        history += ",{\"id\":\"future\",\"title\":\"x\",\"startsAt\":\"" + Now.addSecs(1).toString(Qt::ISODateWithMs).toLatin1()
            + "\"},{\"buttonText\":\"only\"}]";
        settings.setValue(key, history);
        settings.sync();
        QCOMPARE(ids(store.loadHistory(Account, Now)), QStringList{QStringLiteral("edge")});
        // A fetched message outside its window is filtered as well, so the merge leaves the
        // history as it was.
        QCOMPARE(ids(store.mergeAndLoad(Account, {future}, Now)), QStringList{QStringLiteral("edge")});
    }

    // A message with an id replaces the stored one with that id even when its title changed.
    // Without an id the fingerprint decides: the unchanged message replaces itself, the one with a
    // new title becomes a new entry. Two stored and three fetched thus make three, not four or
    // five.
    void replacementByIdAndByFingerprint()
    {
        const StartupMessageStore store(m_path);
        AppStartupMessage anonymous = message(QString(), QStringLiteral("无编号"));
        store.mergeAndLoad(Account, {message(QStringLiteral("a"), QStringLiteral("旧")), anonymous}, Now);
        const QDateTime later = Now.addSecs(60);
        AppStartupMessage changedAnonymous = anonymous;
        changedAnonymous.title = QStringLiteral("无编号 2");
        const QList<AppStartupMessage> merged =
            store.mergeAndLoad(Account, {message(QStringLiteral("a"), QStringLiteral("新")), anonymous, changedAnonymous}, later);
        QCOMPARE(merged.size(), 3);
        // The three arrived together with equal priority, so they stand in reverse fetch order.
        QCOMPARE(merged.at(0).title, QStringLiteral("无编号 2"));
        QCOMPARE(merged.at(1).title, QStringLiteral("无编号"));
        QCOMPARE(merged.at(2).title, QStringLiteral("新"));
        // Replacing also renews the arrival time, even for a message whose content did not change.
        for (const AppStartupMessage &m : merged)
            QCOMPARE(m.receivedAt, later);
    }

    // An expired message is dropped before it is matched by id, so it neither replaces nor removes
    // the stored copy, which keeps its title and its arrival time.
    void expiredFetchLeavesTheStoredCopy()
    {
        const StartupMessageStore store(m_path);
        store.mergeAndLoad(Account, {message(QStringLiteral("a"), QStringLiteral("旧"))}, Now);
        AppStartupMessage expired = message(QStringLiteral("a"), QStringLiteral("新"));
        expired.expiresAt = Now.addSecs(-1);
        const QList<AppStartupMessage> merged = store.mergeAndLoad(Account, {expired}, Now.addSecs(5));
        QCOMPARE(merged.size(), 1);
        QCOMPARE(merged.first().title, QStringLiteral("旧"));
        QCOMPARE(merged.first().receivedAt, Now);
    }

    void orderAndHistoryCap()
    {
        const StartupMessageStore store(m_path);
        QList<AppStartupMessage> first;
        // Fills the history to its limit of 100. Message 3 alone has priority 1, so it should come
        // first although it sits near the start of the fetch.
        for (int i = 0; i < 100; ++i)
            first.append(message(QStringLiteral("old%1").arg(i), QStringLiteral("t"), i == 3 ? 1 : 0));
        QList<AppStartupMessage> merged = store.mergeAndLoad(Account, first, Now);
        QCOMPARE(merged.size(), 100);
        // Equal arrival: higher priority first, then later in the fetch first.
        QCOMPARE(merged.at(0).id, QStringLiteral("old3"));
        QCOMPARE(merged.at(1).id, QStringLiteral("old99"));
        QCOMPARE(merged.last().id, QStringLiteral("old0"));
        // The 101st message arrives a second later. Arrival ranks above priority, so it goes ahead
        // of old3, and old0 in last place falls off the end.
        merged = store.mergeAndLoad(Account, {message(QStringLiteral("new"))}, Now.addSecs(1));
        QCOMPARE(merged.size(), 100);
        QCOMPARE(merged.first().id, QStringLiteral("new"));
        QVERIFY(!ids(merged).contains(QStringLiteral("old0")));
        // The stored history was cut too, not just the returned list.
        QCOMPARE(ids(store.loadHistory(Account, Now.addSecs(1))), ids(merged));
    }

    // Read marks are limited to 300. The first 300 messages are marked at Now, leaving one unread;
    // marking that one a second later makes 301 marks, so one of the older ones is dropped and its
    // message counts as unread again.
    void readMarksAndTheirCap()
    {
        const StartupMessageStore store(m_path);
        QList<AppStartupMessage> messages;
        for (int i = 0; i < 301; ++i)
            messages.append(message(QStringLiteral("m%1").arg(i)));
        QCOMPARE(store.unreadCount(Account, messages), 301);
        store.markAllRead(Account, messages.mid(0, 300), Now);
        QCOMPARE(store.unreadCount(Account, messages), 1);
        store.markAllRead(Account, messages.mid(300), Now.addSecs(1));
        // 301 marks: cut to the 300 newest; the one kept at the newer time stays.
        QCOMPARE(store.unreadCount(Account, messages), 1);
        QCOMPARE(store.unreadCount(Account, messages.mid(300)), 0);
        QSettings settings(m_path, QSettings::IniFormat);
        // Read marks are stored as a JSON object with one entry per message, so its size is the
        // number of marks.
        const QJsonObject read =
            QJsonDocument::fromJson(settings.value(store.accountPrefix(Account) + QStringLiteral("/read")).toByteArray()).object();
        QCOMPARE(read.size(), 300);
    }

    // A seenAgoMs of -1 stands for never seen. The daily rule counts elapsed time, not calendar
    // days: 86,340,000 ms after the last view the message is held back, and at exactly 86,400,000
    // ms it is due again.
    void frequencies_data()
    {
        QTest::addColumn<int>("frequency");
        QTest::addColumn<qint64>("seenAgoMs");
        QTest::addColumn<bool>("returned");
        const qint64 day = 86400000;
        QTest::newRow("once never seen") << int(StartupMessageFrequency::Once) << qint64(-1) << true;
        QTest::newRow("once seen long ago") << int(StartupMessageFrequency::Once) << 10 * day << false;
        QTest::newRow("daily 23:59 ago") << int(StartupMessageFrequency::Daily) << day - 60000 << false;
        QTest::newRow("daily 24:00 ago") << int(StartupMessageFrequency::Daily) << day << true;
        QTest::newRow("always just now") << int(StartupMessageFrequency::Always) << qint64(0) << true;
    }
    void frequencies()
    {
        QFETCH(int, frequency);
        QFETCH(qint64, seenAgoMs);
        QFETCH(bool, returned);
        const StartupMessageStore store(m_path);
        const AppStartupMessage m = message(QStringLiteral("f"), QStringLiteral("t"), 0,
                                            static_cast<StartupMessageFrequency>(frequency));
        // The view is dated back from Now. Zero is a real view at this very moment, hence >= and
        // not >.
        if (seenAgoMs >= 0)
            store.markSeen(Account, m, Now.addMSecs(-seenAgoMs));
        QCOMPARE(bool(store.nextEligible(Account, {m}, {}, Now)), returned);
        // Shown during this run: never again in this run.
        QVERIFY(!store.nextEligible(Account, {m}, {StartupMessageStore::fingerprint(m)}, Now));
    }

    // The highest priority, 9, belongs to a message that starts ten seconds later, so 5 wins.
    // Marking that one seen has two effects: unread falls from two to one, and as a once-only
    // message it gives way to the one with priority 1.
    void nextEligibleRanksAndMarksSeenAsRead()
    {
        const StartupMessageStore store(m_path);
        AppStartupMessage low = message(QStringLiteral("low"), QStringLiteral("t"), 1);
        AppStartupMessage high = message(QStringLiteral("high"), QStringLiteral("t"), 5);
        AppStartupMessage notYet = message(QStringLiteral("later"), QStringLiteral("t"), 9);
        notYet.startsAt = Now.addSecs(10);
        auto next = store.nextEligible(Account, {low, notYet, high}, {}, Now);
        QVERIFY(next);
        QCOMPARE(next->id, QStringLiteral("high"));
        store.markSeen(Account, high, Now);
        QCOMPARE(store.unreadCount(Account, {low, high}), 1);
        next = store.nextEligible(Account, {low, notYet, high}, {}, Now);
        QVERIFY(next);
        QCOMPARE(next->id, QStringLiteral("low"));
    }

    // Clearing drops the history and the read marks but keeps the seen marks. When the same
    // message is fetched again it counts as unread, yet it is not offered a second time.
    void clearHistoryKeepsSeen()
    {
        const StartupMessageStore store(m_path);
        const QList<AppStartupMessage> merged = store.mergeAndLoad(Account, {message(QStringLiteral("a"))}, Now);
        store.markAllRead(Account, merged, Now);
        store.markSeen(Account, merged.first(), Now);
        store.clearHistory(Account);
        QVERIFY(store.loadHistory(Account, Now).isEmpty());
        const QList<AppStartupMessage> again = store.mergeAndLoad(Account, {message(QStringLiteral("a"))}, Now.addSecs(9));
        QCOMPARE(store.unreadCount(Account, again), 1);
        QVERIFY(!store.nextEligible(Account, again, {}, Now.addSecs(9)));
    }

    void unreadableSettingsReadAsEmpty()
    {
        const StartupMessageStore store(m_path);
        {
            // The block ends the QSettings object's life, which writes its values out before the
            // store reads them.
            QSettings settings(m_path, QSettings::IniFormat);
            // Valid JSON of the wrong kind here, broken JSON in the next line. Both read as empty,
            // and the merge at the end shows that the store can still write over them.
            settings.setValue(store.accountPrefix(Account) + QStringLiteral("/history"), QByteArray("{\"not\":\"array\"}"));
            settings.setValue(store.accountPrefix(Account) + QStringLiteral("/read"), QByteArray("[1,2"));
        }
        QVERIFY(store.loadHistory(Account, Now).isEmpty());
        QCOMPARE(store.unreadCount(Account, {message(QStringLiteral("a"))}), 1);
        QCOMPARE(store.mergeAndLoad(Account, {message(QStringLiteral("a"))}, Now).size(), 1);
    }

    // Approval needs https and a host that is an approved domain or lies below one.
    void approvedActionUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("approved");
        QTest::newRow("https domain") << "https://example.com/x" << true;
        // Scheme and host are matched without regard to case.
        QTest::newRow("https subdomain upper") << "HTTPS://Shop.EXAMPLE.org/" << true;
        QTest::newRow("http") << "http://example.com/" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        // The host ends in the letters of an approved domain, but a subdomain needs a dot in front
        // of them.
        QTest::newRow("suffix without dot") << "https://evilexample.com/" << false;
        // The approved name has to end the host; here it only begins it.
        QTest::newRow("approved as subdomain of other") << "https://example.com.evil.net/" << false;
        QTest::newRow("empty") << "" << false;
    }
    void approvedActionUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, approved);
        QCOMPARE(StartupMessageStore::isApprovedActionUrl(QUrl(url)), approved);
    }
};

} // namespace

// Hands the file-local class to the runner as a QObject that the caller owns.
std::unique_ptr<QObject> makeStartupMessageStoreTest()
{
    return std::make_unique<StartupMessageStoreTest>();
}

#include "tst_StartupMessageStore.moc"
