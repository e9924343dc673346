#include "UiCommerceTests.h"
#include "tst_AccountStandin.h"

#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/AccountPage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TelvoCommerce;
using CommerceUiTest::child;

namespace {

// Looks for a label first and then for a button of that name. If neither exists, child() ends the
// run, so a renamed widget cannot pass as an empty text.
QString shownText(QWidget *root, const char *name)
{
    if (auto *label = root->findChild<QLabel *>(QString::fromLatin1(name)))
        return label->text();
    return child<QPushButton>(root, name)->text();
}

bool shown(QWidget *root, const char *name)
{
    // Asks whether the widget would be visible if the root were, so it also works on a page that
    // was never shown. isVisible() would be false for every widget there.
    return child<QWidget>(root, name)->isVisibleTo(root);
}

// Fields other than these three keep their defaults; a test that needs an e-mail, phone or balance
// sets it on the returned state.
AccountViewState accountSignedIn(const QString &username, const QString &nickname = {})
{
    AccountViewState state;
    state.authenticated = true;
    state.username = username;
    state.nickname = nickname;
    return state;
}


} // namespace

// The slots share no page or service. Those that need one build it locally, so their order does
// not matter.
class AccountPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showsState_data()
    {
        QTest::addColumn<AccountViewState>("state");
        // The eight strings must stand in the order in which showsState() collects them, because
        // the two lists are compared as a whole.
        QTest::addColumn<QStringList>("expected");
        // nickname | username | avatar | action | message (or "hidden") | e-mail (or "hidden") | mobile | toggle
        QTest::newRow("signed out") << AccountViewState()
                                    << QStringList{"--", "@--", "人", "登录", "登录后自动同步后台资料", "hidden",
                                                   "未绑定手机", "绑定"};
        // The markup in the nickname must come out literally, so the avatar tile shows its first
        // character, "<". The e-mail loses its blanks, and 13800138000 is masked to 138****8000.
        AccountViewState full = accountSignedIn(QStringLiteral("demo"), QStringLiteral("<b>李</b>"));
        full.email = QStringLiteral("  demo@example.com ");
        full.phone = QStringLiteral("13800138000");
        full.balancePoints = 4752;
        QTest::newRow("nickname, e-mail, mobile")
            << full << QStringList{"<b>李</b>", "@demo", "<", "退出登录", "hidden", "demo@example.com", "138****8000", "更换"};
        // Without a nickname the account name takes its place, and the avatar is its first letter
        // in upper case: zhang gives Z. An e-mail of blanks counts as none and is hidden.
        AccountViewState plain = accountSignedIn(QStringLiteral("zhang"));
        plain.email = QStringLiteral("   ");
        QTest::newRow("no nickname, blank e-mail")
            << plain << QStringList{"zhang", "@zhang", "Z", "退出登录", "hidden", "hidden", "未绑定手机", "绑定"};
        // Busy while signed out differs from the first row in the message, and showsState() also
        // expects the phone toggle to be disabled.
        AccountViewState busy;
        busy.busy = true;
        QTest::newRow("restoring") << busy
                                   << QStringList{"--", "@--", "人", "登录", "正在恢复账户", "hidden", "未绑定手机", "绑定"};
    }
    void showsState()
    {
        QFETCH(AccountViewState, state);
        QFETCH(QStringList, expected);
        AccountPage page;
        page.setAccountState(state);
        // The message and e-mail are read as "hidden" when they are not visible, so text left in a
        // hidden label does not matter.
        const QStringList actual = {
            shownText(&page, "commerceAccountNickname"),
            shownText(&page, "commerceAccountUsername"),
            shownText(&page, "commerceAvatarTile"),
            shownText(&page, "commerceAccountAction"),
            shown(&page, "commerceAccountProfileMessage") ? shownText(&page, "commerceAccountProfileMessage")
                                                          : QStringLiteral("hidden"),
            shown(&page, "commerceAccountEmail") ? shownText(&page, "commerceAccountEmail") : QStringLiteral("hidden"),
            shownText(&page, "commerceAccountPhone"),
            shownText(&page, "commerceAccountPhoneToggle"),
        };
        QCOMPARE(actual, expected);
        // These expectations follow from the state itself and need no column. A balance of 4752
        // reads "4752 点" when signed in, while a signed-out page shows "-- 点" whatever the number
        // is.
        QCOMPARE(shown(&page, "commerceAccountNicknameEdit"), state.authenticated);
        QCOMPARE(child<QPushButton>(&page, "commerceAccountPhoneToggle")->isEnabled(), !state.busy);
        QCOMPARE(shownText(&page, "commerceAccountBalance"),
                 state.authenticated ? QStringLiteral("%1 点").arg(state.balancePoints) : QStringLiteral("-- 点"));
        QCOMPARE(UiTest::richTextProblems(&page), QStringList());
    }

    // A nickname of more than 32 characters from the service is shown cut to
    // 32 with an ellipsis, so that it cannot widen the page; the editor and
    // the tool tip hold it in full.
    void longNicknameIsElided_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("shown");
        const QString latin32(32, QLatin1Char('n'));
        QTest::newRow("32") << latin32 << latin32;
        // The ellipsis counts towards the limit: 33 characters become 31 plus the ellipsis, which
        // is 32 again.
        QTest::newRow("33") << latin32 + QLatin1Char('x') << QString(31, QLatin1Char('n')) + QChar(0x2026);
        QTest::newRow("200 Chinese") << QString(200, QChar(0x9f98)) << QString(31, QChar(0x9f98)) + QChar(0x2026);
        // An emoji across the cut goes whole.
        const QString emoji = QString(30, QLatin1Char('e')) + QStringLiteral("😀😀😀");
        // Each emoji takes two UTF-16 units, so the name has 30 + 6 = 36. Keeping 31 units would
        // leave half of the first emoji, so the cut moves back to 30 and the result is 31 units
        // long.
        QTest::newRow("surrogate pair at the cut") << emoji << QString(30, QLatin1Char('e')) + QChar(0x2026);
    }
    void longNicknameIsElided()
    {
        QFETCH(QString, nickname);
        QFETCH(QString, shown);
        AccountPage page;
        page.setAccountState(accountSignedIn(QStringLiteral("demo"), nickname));
        QCOMPARE(shownText(&page, "commerceAccountNickname"), shown);
        // The editing hint has to be in the tool tip whether or not the name was cut.
        QVERIFY(child<QLabel>(&page, "commerceAccountNickname")->toolTip().contains(QStringLiteral("双击编辑昵称")));
        if (shown != nickname)
            QVERIFY(child<QLabel>(&page, "commerceAccountNickname")->toolTip().startsWith(nickname));
        // 32 full-width characters are shown uncut and serve as the upper bound for the width. The
        // 200-character name must not ask for more room than this page does.
        AccountPage reference;
        reference.setAccountState(accountSignedIn(QStringLiteral("demo"), QString(32, QChar(0x9f98))));
        QVERIFY(page.minimumSizeHint().width() <= reference.minimumSizeHint().width());
        // The editor must be filled from the state and not from the label; otherwise saving an
        // untouched long name would send the shortened one.
        page.beginNicknameEdit();
        QCOMPARE(child<QLineEdit>(&page, "commerceAccountNicknameEditor")->text(), nickname);
    }

    void masksMobile_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("shown");
        // Masking needs exactly eleven characters starting with 1 and keeps the first three and
        // last four: 13912345678 gives 139****5678. Other input comes back unchanged. The last row
        // also has eleven characters, but starts with a plus sign.
        QTest::newRow("none") << "" << "未绑定手机";
        QTest::newRow("eleven from 1") << "13912345678" << "139****5678";
        QTest::newRow("ten") << "1391234567" << "1391234567";
        QTest::newRow("twelve") << "139123456789" << "139123456789";
        QTest::newRow("eleven from 2") << "23912345678" << "23912345678";
        QTest::newRow("foreign") << "+8613912345" << "+8613912345";
    }
    void masksMobile()
    {
        QFETCH(QString, phone);
        QFETCH(QString, shown);
        // maskedMobile() is a free function, so this test needs no page.
        QCOMPARE(maskedMobile(phone), shown);
    }

    // The buttons ask for sign-in while signed out; double-clicking the
    // nickname then does nothing.
    void asksForSignInWhileSignedOut()
    {
        AccountPage page;
        QSignalSpy signIns(&page, &AccountPage::signInRequested);
        QSignalSpy invoices(&page, &AccountPage::invoiceRequested);
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountAction"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountInvoice"), Qt::LeftButton);
        page.show();
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountPhoneToggle"), Qt::LeftButton);
        // One request from each of the three buttons clicked: action, invoice and phone toggle.
        // The toggle must ask for sign-in instead of opening its editor.
        QCOMPARE(signIns.size(), 3);
        QVERIFY(!shown(&page, "commerceAccountPhoneEditor"));
        QTest::mouseDClick(child<QLabel>(&page, "commerceAccountNickname"), Qt::LeftButton);
        QVERIFY(!shown(&page, "commerceAccountNicknameEditor"));

        // The same page is then signed in. The action button now asks to log out and the invoice
        // button asks for the invoice, while the sign-in count must stay at three.
        page.setAccountState(accountSignedIn(QStringLiteral("demo")));
        QSignalSpy logouts(&page, &AccountPage::logoutRequested);
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountAction"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountInvoice"), Qt::LeftButton);
        QCOMPARE(logouts.size(), 1);
        QCOMPARE(invoices.size(), 1);
        QCOMPARE(signIns.size(), 3);
    }

    // Nickname checks on the page, then a new nickname through the account
    // service to the stand-in and back with the next state.
    void editsNickname()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        AccountPage page;
        // Wiring also hands the page the current state, so the label already holds the nickname of
        // the demo account when it is read below.
        CommerceUiTest::wireAccountPage(page, *f.account);
        page.show();
        // This spy counts over the whole test. The check for zero further down therefore covers
        // Escape, the unchanged name, the blank name and the name that is too long.
        QSignalSpy sent(&page, &AccountPage::nicknameUpdateRequested);
        auto *editor = child<QLineEdit>(&page, "commerceAccountNicknameEditor");
        auto *label = child<QLabel>(&page, "commerceAccountNickname");
        QCOMPARE(label->text(), QStringLiteral("泰沃测试用户"));

        // Double click opens, Escape closes without a word.
        QTest::mouseDClick(label, Qt::LeftButton);
        QVERIFY(editor->isVisible());
        QVERIFY(!label->isVisible());
        QCOMPARE(editor->text(), QStringLiteral("泰沃测试用户"));
        // The whole text is selected on opening, so typing replaces the old name.
        QCOMPARE(editor->selectedText(), editor->text());
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(!editor->isVisible());
        QVERIFY(label->isVisible());
        QVERIFY(child<QPushButton>(&page, "commerceAccountNicknameEdit")->isVisible());

        // Unchanged but for blanks: closes, nothing sent.
        page.beginNicknameEdit();
        // The text is trimmed before it is compared with the current nickname, so added blanks
        // alone are no change.
        editor->setText(QStringLiteral("  泰沃测试用户 "));
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(!editor->isVisible());

        page.beginNicknameEdit();
        // A blank name is refused on the page itself, with the message in the error colour.
        editor->setText(QStringLiteral("   "));
        page.finishNicknameEdit(true);
        QCOMPARE(shownText(&page, "commerceAccountProfileMessage"), QStringLiteral("昵称不能为空"));
        QCOMPARE(child<QLabel>(&page, "commerceAccountProfileMessage")->styleSheet(), QStringLiteral("color: #b42318;"));
        // 33 characters remain after trimming, one over the limit. The editor must stay open so
        // that the user can shorten the name.
        editor->setText(QStringLiteral(" ") + QString(33, QChar(0x674E)) + QStringLiteral(" "));
        page.finishNicknameEdit(true);
        QCOMPARE(shownText(&page, "commerceAccountProfileMessage"), QStringLiteral("昵称不能超过 32 个字符"));
        QVERIFY(editor->isVisible());
        QCOMPARE(sent.size(), 0);

        // 32 characters with blanks around: sent trimmed, controls disabled
        // until the answer; the label shows it once the next state comes.
        const QString name = QStringLiteral("<b>李</b>") + QString(24, QLatin1Char('x'));
        QCOMPARE(name.size(), 32);
        editor->setText(QStringLiteral("  ") + name + QStringLiteral(" "));
        page.finishNicknameEdit(true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().first().toString(), name);
        // No event loop has run since the request was sent, so the answer cannot have arrived and
        // the waiting look can be checked without a race.
        QVERIFY(!editor->isEnabled());
        QVERIFY(!child<QPushButton>(&page, "commerceAccountNicknameSave")->isEnabled());
        QCOMPARE(shownText(&page, "commerceAccountProfileMessage"), QStringLiteral("正在保存昵称..."));
        // The wait runs the event loop until the service's nicknameFinished signal reaches the
        // page and closes the editor.
        QTRY_VERIFY(!editor->isVisible());
        QVERIFY(editor->isEnabled());
        // The label follows the account state, which has its own signal, so it gets its own wait.
        QTRY_COMPARE(label->text(), name);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(shownText(&page, "commerceAvatarTile"), QStringLiteral("<"));
        QCOMPARE(f.account->accountState().nickname, name);
        // The stand-in keeps it: a fresh profile reads it back.
        f.account->refreshProfile();
        // The nickname already equals the expected value before the refresh, so the comparison
        // below could pass at once. The pause gives the fetched profile time to arrive and replace
        // it.
        QTest::qWait(100);
        QTRY_COMPARE(f.account->accountState().nickname, name);

        // A refusal keeps the editor open and enabled.
        page.beginNicknameEdit();
        page.setNicknameResult(false, QStringLiteral("昵称含有敏感词"));
        QVERIFY(editor->isVisible());
        QVERIFY(editor->isEnabled());
        QCOMPARE(shownText(&page, "commerceAccountProfileMessage"), QStringLiteral("昵称含有敏感词"));
    }

    // A user without a nickname edits the account name and sends it unchanged.
    void sendsAccountNameAsFirstNickname()
    {
        AccountPage page;
        page.setAccountState(accountSignedIn(QStringLiteral("zhang")));
        QSignalSpy sent(&page, &AccountPage::nicknameUpdateRequested);
        page.beginNicknameEdit();
        QCOMPARE(child<QLineEdit>(&page, "commerceAccountNicknameEditor")->text(), QStringLiteral("zhang"));
        // Unlike in editsNickname(), untouched text is sent here: the account name only fills the
        // editor because no nickname exists, so saving it does set something new.
        page.finishNicknameEdit(true);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().first().toString(), QStringLiteral("zhang"));
    }

    // The code through the account service on the stand-in: the send button
    // counts 60 seconds down, one per tick, then comes back; a failed
    // binding keeps the editor; signing out ends a running cooldown at once.
    void phoneEditorCooldown()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        AccountPage page;
        CommerceUiTest::wireAccountPage(page, *f.account);
        page.show();
        auto *send = child<QPushButton>(&page, "commerceAccountPhoneSend");
        auto *confirm = child<QPushButton>(&page, "commerceAccountPhoneConfirm");
        auto *toggle = child<QPushButton>(&page, "commerceAccountPhoneToggle");
        auto *timer = child<QTimer>(&page, "commerceAccountPhoneCooldown");
        // The remaining count drops by one per tick, so this interval is what makes it a count of
        // seconds.
        QCOMPARE(timer->interval(), 1000);
        QCOMPARE(toggle->text(), QStringLiteral("更换"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(shown(&page, "commerceAccountPhoneEditor"));
        QCOMPARE(toggle->text(), QStringLiteral("收起"));
        // Twelve digits are typed and the field keeps eleven, leaving 13912345678.
        QTest::keyClicks(child<QLineEdit>(&page, "commerceAccountPhoneMobile"), QStringLiteral("139123456789"));
        QCOMPARE(child<QLineEdit>(&page, "commerceAccountPhoneMobile")->text().size(), 11);

        // Created before the click, so the result cannot be missed.
        QSignalSpy sms(f.account.get(), &AccountService::phoneSmsFinished);
        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY(!send->isEnabled());
        // The button waits in this state until the service answers; the countdown starts with the
        // successful result, not with the click.
        QCOMPARE(send->text(), QStringLiteral("发送中..."));
        QVERIFY(sms.wait(TestSupport::kEventWaitMs));
        QVERIFY2(sms.first().first().toBool(), qPrintable(sms.first().last().toString()));
        QVERIFY(f.requestsTo("/user/phone/send-code") == 1);
        QCOMPARE(send->text(), QStringLiteral("60s 后重发"));
        QCOMPARE(page.smsCooldownLeft(), 60);
        QVERIFY(timer->isActive());

        QStringList texts;
        // Records the button text once per tick. The first entry expected below is 59s, the text
        // after that tick has been counted.
        connect(timer, &QTimer::timeout, this, [&] { texts.append(send->text()); });
        // The count depends on ticks and not on the clock, so a 1 ms interval runs the full minute
        // quickly.
        timer->setInterval(1);
        QTRY_COMPARE(page.smsCooldownLeft(), 0);
        // Sixty ticks give 59s down to 1s at indexes 0 to 58, and the plain send text at index 59.
        QCOMPARE(texts.size(), 60);
        QCOMPARE(texts.first(), QStringLiteral("59s 后重发"));
        QCOMPARE(texts.at(58), QStringLiteral("1s 后重发"));
        QCOMPARE(texts.last(), QStringLiteral("发送验证码"));
        QVERIFY(send->isEnabled());
        QVERIFY(!timer->isActive());

        // A wrong code: the stand-in refuses, the editor stays.
        QSignalSpy bind(f.account.get(), &AccountService::phoneBindFinished);
        // The mobile number typed earlier is still in its field, so only the code is filled in.
        child<QLineEdit>(&page, "commerceAccountPhoneCode")->setText(QStringLiteral("000000"));
        QTest::mouseClick(confirm, Qt::LeftButton);
        QCOMPARE(confirm->text(), QStringLiteral("正在绑定..."));
        QVERIFY(!confirm->isEnabled());
        QVERIFY(bind.wait(TestSupport::kEventWaitMs));
        QVERIFY(!bind.first().first().toBool());
        QVERIFY(confirm->isEnabled());
        QCOMPARE(confirm->text(), QStringLiteral("确认更换"));
        QVERIFY(shown(&page, "commerceAccountPhoneEditor"));
        // The page must show the service's own message, taken here from the last argument of the
        // signal.
        QCOMPARE(shownText(&page, "commerceAccountProfileMessage"), bind.first().last().toString());
        QCOMPARE(child<QLabel>(&page, "commerceAccountProfileMessage")->styleSheet(), QStringLiteral("color: #b42318;"));

        // A second code, then sign-out in the middle of the cooldown.
        timer->setInterval(1000);
        sms.clear();
        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY(sms.wait(TestSupport::kEventWaitMs));
        QCOMPARE(page.smsCooldownLeft(), 60);
        QVERIFY(!send->isEnabled());
        // Filled in so that the sign-out has something to clear; the code is not submitted.
        child<QLineEdit>(&page, "commerceAccountPhoneCode")->setText(QStringLiteral("804917"));
        // While signed in this button asks to log out, and the wiring passes that on to the
        // service.
        QTest::mouseClick(child<QPushButton>(&page, "commerceAccountAction"), Qt::LeftButton);
        QTRY_VERIFY(!page.accountState().authenticated);
        QCOMPARE(page.smsCooldownLeft(), 0);
        QVERIFY(!timer->isActive());
        QVERIFY(send->isEnabled());
        QCOMPARE(send->text(), QStringLiteral("发送验证码"));
        QVERIFY(!shown(&page, "commerceAccountPhoneEditor"));
        QVERIFY(child<QLineEdit>(&page, "commerceAccountPhoneCode")->text().isEmpty());
        // The signed-out state has no phone number, so the button offers to bind one instead of
        // changing it.
        QCOMPARE(confirm->text(), QStringLiteral("绑定手机号"));
        QCOMPARE(shownText(&page, "commerceAccountNickname"), QStringLiteral("--"));
    }

    // Summary tiles stay for another state of the same account and go for
    // another account or a sign-out.
    void keepsSummaryForSameAccount()
    {
        AccountPage page;
        page.setAccountState(accountSignedIn(QStringLiteral("demo")));
        LedgerPage ledger;
        ledger.balance = 900;
        ledger.todayExpense = 0;
        ledger.monthExpense = 48;
        // A latest expense of zero is shown as "--", meaning there is none, whereas zero for today
        // is a real total and is shown as "0 点".
        ledger.latestExpense = 0;
        page.setLedgerPage(ledger);
        QCOMPARE(shownText(&page, "commerceAccountBalance"), QStringLiteral("900 点"));
        QCOMPARE(shownText(&page, "commerceAccountTodaySpend"), QStringLiteral("0 点"));
        QCOMPARE(shownText(&page, "commerceAccountMonthSpend"), QStringLiteral("48 点"));
        QCOMPARE(shownText(&page, "commerceAccountLatestSpend"), QStringLiteral("-- 点"));

        // Accounts are compared without surrounding blanks, so " demo " is still demo. The new
        // state's balance of 880 replaces the ledger's 900, while the monthly 48 stays.
        AccountViewState same = accountSignedIn(QStringLiteral(" demo "), QStringLiteral("新昵称"));
        same.balancePoints = 880;
        page.setAccountState(same);
        QCOMPARE(shownText(&page, "commerceAccountBalance"), QStringLiteral("880 点"));
        QCOMPARE(shownText(&page, "commerceAccountMonthSpend"), QStringLiteral("48 点"));

        // Totals of the previous account must not appear under another name.
        page.setAccountState(accountSignedIn(QStringLiteral("other")));
        QCOMPARE(shownText(&page, "commerceAccountMonthSpend"), QStringLiteral("-- 点"));
        QCOMPARE(shownText(&page, "commerceAccountTodaySpend"), QStringLiteral("-- 点"));

        // The latest expense tile showed "--" until now. It gets a value first, so that its
        // clearing at sign-out can be seen.
        ledger.latestExpense = 7;
        page.setLedgerPage(ledger);
        QCOMPARE(shownText(&page, "commerceAccountLatestSpend"), QStringLiteral("7 点"));
        page.setAccountState(AccountViewState());
        QCOMPARE(shownText(&page, "commerceAccountLatestSpend"), QStringLiteral("-- 点"));
        QCOMPARE(shownText(&page, "commerceAccountBalance"), QStringLiteral("-- 点"));
    }
};

// The class is defined in this source file, so main() can reach it only through this factory.
std::unique_ptr<QObject> makeAccountPageTest() { return std::make_unique<AccountPageTest>(); }

#include "tst_AccountPage.moc"
