/*
 * Checks when the phone binding reward prompt may be shown, and how its dismissals are remembered
 * per account and per day in China. The rule test starts from a state that passes and changes one
 * input per row, so a failing row points at a single condition. The store tests work on an ini
 * file in a temporary directory that init() replaces before each test function and each data row,
 * so no row sees what another wrote. The factory at the end hands the test object out as a plain
 * QObject, because the class is local to this file.
 */
#include "ServiceTests.h"

#include "commerce/services/PhoneBindingPrompt.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// busy and phone keep their defaults, so the "all hold" row also relies on a fresh state being
// neither busy nor bound to a phone.
AccountViewState promptable()
{
    AccountViewState state;
    state.authenticated = true;
    state.authenticationProvider = AuthenticationProvider::Password;
    state.bindPhoneRewardPrompt.present = true;
    state.bindPhoneRewardPrompt.enabled = true;
    state.bindPhoneRewardPrompt.shouldShow = true;
    state.bindPhoneRewardPrompt.freeQuotaPower = 50;
    return state;
}

class PhoneBindingPromptTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path: init() does not create the file, so a store starts with nothing saved.
    QString m_path;

private Q_SLOTS:
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_path = m_dir->filePath(QStringLiteral("prompt.ini"));
    }

    // turned picks the case in rule() that changes the baseline. A phone made of blanks counts as
    // no phone, so "blank phone" still expects the prompt; an SMS sign-in is treated like a
    // password one, unlike WeChat.
    void rule_data()
    {
        QTest::addColumn<int>("turned");
        QTest::addColumn<bool>("expected");
        QTest::newRow("all hold") << 0 << true;
        QTest::newRow("signed out") << 1 << false;
        QTest::newRow("feature off") << 2 << false;
        QTest::newRow("busy") << 3 << false;
        QTest::newRow("has phone") << 4 << false;
        QTest::newRow("wechat") << 5 << false;
        QTest::newRow("no prompt in profile") << 6 << false;
        QTest::newRow("prompt disabled") << 7 << false;
        QTest::newRow("should not show") << 8 << false;
        QTest::newRow("dismissed today") << 9 << false;
        QTest::newRow("blank phone") << 10 << true;
        QTest::newRow("sms sign-in") << 11 << true;
    }
    void rule()
    {
        QFETCH(int, turned);
        QFETCH(bool, expected);
        AccountViewState state = promptable();
        bool featureEnabled = true;
        bool dismissedToday = false;
        // 0 has no case and leaves the baseline alone. A new row needs its own case here, or it
        // falls into default and tests the baseline again.
        switch (turned) {
        case 1: state.authenticated = false; break;
        case 2: featureEnabled = false; break;
        case 3: state.busy = true; break;
        case 4: state.phone = QStringLiteral("13800000000"); break;
        case 5: state.authenticationProvider = AuthenticationProvider::Wechat; break;
        case 6: state.bindPhoneRewardPrompt.present = false; break;
        case 7: state.bindPhoneRewardPrompt.enabled = false; break;
        case 8: state.bindPhoneRewardPrompt.shouldShow = false; break;
        case 9: dismissedToday = true; break;
        case 10: state.phone = QStringLiteral("   "); break;
        case 11: state.authenticationProvider = AuthenticationProvider::Sms; break;
        default: break;
        }
        QCOMPARE(shouldShowPhoneBindingRewardPrompt(state, featureEnabled, dismissedToday), expected);
    }

    void dayInChina()
    {
        // 23:30 UTC on 3 May is 07:30 on 4 May at UTC+8, so the day in China is already one ahead
        // of the UTC day.
        const QDateTime lateUtc(QDate(2026, 5, 3), QTime(23, 30), Qt::UTC);
        const QTimeZone shanghai(QByteArrayLiteral("Asia/Shanghai"));
        QVERIFY(shanghai.isValid());
        QCOMPARE(PhoneBindingPromptStore::chinaDateAt(lateUtc, shanghai), QDate(2026, 5, 4));
        // A system without the zone falls back to UTC+8.
        QCOMPARE(PhoneBindingPromptStore::chinaDateAt(lateUtc, QTimeZone()), QDate(2026, 5, 4));
        // Taking off 30 minutes, 8 hours and one second gives 14:59:59 UTC, which is 22:59:59 at
        // UTC+8 and so still 3 May.
        QCOMPARE(PhoneBindingPromptStore::chinaDateAt(lateUtc.addSecs(-1800 - 8 * 3600 - 1), QTimeZone()),
                 QDate(2026, 5, 3));
        QCOMPARE(PhoneBindingPromptStore::chinaToday(),
                 PhoneBindingPromptStore::chinaDateAt(QDateTime::currentDateTimeUtc(), shanghai));
    }

    void dismissalsPerAccountAndDay()
    {
        PhoneBindingPromptStore store(m_path);
        const QDate day(2026, 5, 4);
        QVERIFY(!store.wasDismissedOn(QStringLiteral("acc-1"), day));
        // The blanks around the id are trimmed, so this writes for acc-1 itself. A dismissal from
        // the day before must not hide the prompt on the day asked about.
        store.markDismissedOn(QStringLiteral(" acc-1 "), day.addDays(-1));
        QVERIFY(!store.wasDismissedOn(QStringLiteral("acc-1"), day));
        // Each account has a single last-dismissed date under its key, so this write replaces the
        // one from the day before.
        store.markDismissedOn(QStringLiteral("acc-1"), day);
        QVERIFY(store.wasDismissedOn(QStringLiteral("acc-1\t"), day));
        QVERIFY(!store.wasDismissedOn(QStringLiteral("acc-2"), day));
        // A second store on the same file sees the write at once.
        QVERIFY(PhoneBindingPromptStore(m_path).wasDismissedOn(QStringLiteral("acc-1"), day));
        store.markDismissedToday(QStringLiteral("acc-2"));
        QVERIFY(store.wasDismissedToday(QStringLiteral("acc-2")));

        // Account ids must not be readable in the file; the key carries the SHA-256 hex of the
        // trimmed id instead. Changing the trimming or the hash would orphan dismissals already
        // saved.
        const QByteArray ini = TestSupport::readFile(m_path);
        QVERIFY(!ini.contains("acc-1"));
        QVERIFY(!ini.contains("acc-2"));
        QCOMPARE(store.keyForAccount(QStringLiteral(" acc-1")),
                 QStringLiteral("commerce/phone-binding-reward/%1/lastDismissedDate")
                     .arg(QString::fromLatin1(QCryptographicHash::hash("acc-1", QCryptographicHash::Sha256).toHex())));
        QCOMPARE(QSettings(m_path, QSettings::IniFormat).value(store.keyForAccount(QStringLiteral("acc-1"))).toString(),
                 QStringLiteral("2026-05-04"));
        // Nothing went to the default settings.
        QVERIFY(!QSettings().contains(store.keyForAccount(QStringLiteral("acc-1"))));
    }

    void blankAccountOrDayCountsAsDismissed()
    {
        PhoneBindingPromptStore store(m_path);
        // With no usable account or day the store answers "dismissed", which keeps the prompt
        // hidden when a dismissal could not be recorded anyway.
        QVERIFY(store.wasDismissedOn(QStringLiteral("  "), QDate(2026, 1, 1)));
        QVERIFY(store.wasDismissedOn(QStringLiteral("acc"), QDate()));
        store.markDismissedOn(QStringLiteral(" "), QDate(2026, 1, 1));
        store.markDismissedOn(QStringLiteral("acc"), QDate());
        // The ignored writes may leave no file or an empty one; either passes as long as no key
        // was stored.
        QVERIFY(!QFile::exists(m_path) || QSettings(m_path, QSettings::IniFormat).allKeys().isEmpty());
    }
};

} // namespace

std::unique_ptr<QObject> makePhoneBindingPromptTest()
{
    return std::make_unique<PhoneBindingPromptTest>();
}

#include "tst_PhoneBindingPrompt.moc"
