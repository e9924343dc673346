#include "UiCommerceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/AuthDialog.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace TelvoCommerce;

namespace {

const QString kDemoPassword = QStringLiteral("kite-harbor77");
const QString kRefusedStyle = QStringLiteral("color: #b42318;");

// The account service on the HTTPS client against the stand-in, wired to a
// sign-in dialog the way the shell wires them.
struct SignInRig
{
    explicit SignInRig(CommerceStandin &standin)
        : backend(standin.clientOptions())
        , service(&backend)
    {
        QObject::connect(&dialog, &AuthDialog::authRequested, &dialog, [this](const AuthRequest &request) {
            // The dialog is locked before the request goes out, so the answer is what unlocks it,
            // however soon it comes.
            dialog.setSubmitting(true);
            service.authenticate(request);
        });
        QObject::connect(&dialog, &AuthDialog::smsCodeRequested, &service, &AccountService::requestAuthenticationSms);
        QObject::connect(&service, &AccountService::authenticationFinished, &dialog,
                         [this](bool ok, const QString &message) {
                             // Unlocks the dialog on success and failure alike; after a refusal
                             // the user can correct the input and submit again.
                             dialog.setSubmitting(false);
                             dialog.setMessage(message, !ok);
                             if (ok) {
                                 // The dialog is told of the success while it is still open, and
                                 // only then closed.
                                 dialog.authenticationSucceeded();
                                 dialog.accept();
                             }
                         });
        QObject::connect(&service, &AccountService::authenticationSmsFinished, &dialog,
                         [this](bool ok, const QString &message) {
                             dialog.setMessage(message, !ok);
                             // Only a code that was really sent starts the cooldown; after a
                             // refusal the user can ask again at once.
                             if (ok)
                                 dialog.notifySmsCodeSent();
                         });
        service.start();
    }

    template <typename T>
    T *child(const QString &name) const
    {
        T *widget = dialog.findChild<T *>(name);
        // Ends the run with the missing name instead of letting a null pointer crash somewhere
        // later.
        if (!widget)
            qFatal("no child %s", qPrintable(name));
        return widget;
    }
    QLineEdit *edit(const QString &name) const { return child<QLineEdit>(name); }
    QPushButton *button(const QString &name) const { return child<QPushButton>(name); }
    QLabel *message() const { return child<QLabel>(QStringLiteral("commerceAuthMessage")); }

    // Fills in the form and clicks submit, then returns without waiting. The caller has to wait
    // for the dialog's result or for the submit button to be enabled again.
    void signInAsDemo(bool remember)
    {
        child<QCheckBox>(QStringLiteral("commercePolicyAgree"))->setChecked(true);
        child<QCheckBox>(QStringLiteral("commerceRememberAccount"))->setChecked(remember);
        edit(QStringLiteral("commerceAuthUsername"))->setText(QStringLiteral("demo"));
        edit(QStringLiteral("commerceAuthPassword"))->setText(kDemoPassword);
        button(QStringLiteral("commerceAuthSubmit"))->click();
    }

    // The order matters: the service is built on the backend's address, so the backend comes
    // first. In reverse, the dialog is destroyed first and the backend last.
    HttpCommerceBackend backend;
    AccountService service;
    AuthDialog dialog;
};

QStringList tabTexts(const AuthDialog &dialog)
{
    QStringList texts;
    // Tabs are told from other buttons by a dynamic property. A button without it yields an
    // invalid variant, which reads as false.
    for (QPushButton *b : dialog.findChildren<QPushButton *>())
        if (b->property("commerceAuthTab").toBool())
            texts << b->text();
    return texts;
}

class AuthDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // An account remembered by an earlier slot would otherwise already be filled in when the
        // next dialog opens.
        QSettings().clear();
        // A new server for each slot also means an empty request log and no scripted replies left
        // over.
        m_standin = std::make_unique<CommerceStandin>();
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
    }
    // The rigs are local to the slots, so their backends are gone before the server is.
    void cleanup() { m_standin.reset(); }

    void demoSignInTypedAndClicked()
    {
        SignInRig rig(*m_standin);
        rig.dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.dialog));
        QCOMPARE(tabTexts(rig.dialog), (QStringList{"密码登录", "验证码登录", "注册", "找回密码"}));
        // Clicks near the left edge, where the check mark is. The default is the middle of the
        // widget, which may lie beyond the part that reacts.
        QTest::mouseClick(rig.child<QCheckBox>(QStringLiteral("commercePolicyAgree")), Qt::LeftButton, {},
                          QPoint(6, 6));
        // The blanks are typed on purpose: the sign-in succeeds only if the account name is
        // trimmed.
        QTest::keyClicks(rig.edit(QStringLiteral("commerceAuthUsername")), QStringLiteral("  demo "));
        QTest::keyClicks(rig.edit(QStringLiteral("commerceAuthPassword")), kDemoPassword);
        QTest::mouseClick(rig.button(QStringLiteral("commerceAuthSubmit")), Qt::LeftButton);
        // The click has returned but no event loop has run since, so the dialog must still be
        // waiting for the answer.
        QCOMPARE(rig.button(QStringLiteral("commerceAuthSubmit"))->text(), QStringLiteral("提交中..."));
        QVERIFY(!rig.edit(QStringLiteral("commerceAuthUsername"))->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(rig.dialog.result(), int(QDialog::Accepted), TestSupport::kEventWaitMs);
        QVERIFY(rig.service.isAuthenticated());
        // The password must not stay in the field after a successful sign-in.
        QVERIFY(rig.edit(QStringLiteral("commerceAuthPassword"))->text().isEmpty());
        QCOMPARE(rig.button(QStringLiteral("commerceAuthSubmit"))->text(), QStringLiteral("登录"));
    }

    // A service text is shown as typed, never as markup.
    void serviceMessageShowsLiterally()
    {
        const QJsonObject reply{{"code", 1001}, {"message", "<b>x</b>"}, {"success", false}};
        LoopbackHttpsServer::Reply scripted;
        scripted.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
        // Queued before the sign-in, so this reply answers it and even the correct password is
        // refused.
        m_standin->enqueueFor(QStringLiteral("/auth/login"), scripted);
        SignInRig rig(*m_standin);
        rig.signInAsDemo(false);
        // The submit button is disabled during the request, so its return shows that the answer
        // has been handled.
        QTRY_VERIFY_WITH_TIMEOUT(rig.button(QStringLiteral("commerceAuthSubmit"))->isEnabled(), TestSupport::kEventWaitMs);
        QCOMPARE(rig.message()->text(), QStringLiteral("<b>x</b>"));
        QCOMPARE(rig.message()->textFormat(), Qt::PlainText);
        QCOMPARE(rig.message()->styleSheet(), kRefusedStyle);
        QCOMPARE(rig.dialog.result(), 0);
    }

    void validatesLocally_data()
    {
        // The number is cast to AuthMode: the rows use 0 for password, 1 for SMS code, 2 for
        // registration and 3 for password reset.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("fields"); // name=value
        QTest::addColumn<QString>("refusal");    // empty: the request goes out
        QTest::addColumn<QString>("sent");       // account|mobile|password|nickname|code
        QTest::newRow("password empty") << 0 << QStringList{"commerceAuthUsername=demo"}
                                        << "请输入账号和密码。" << "";
        // The code must have six characters, but they need not be digits.
        QTest::newRow("code with letters")
            << 1 << QStringList{"commerceAuthSmsMobile=13800138000", "commerceAuthSmsCode=ab12cd"} << ""
            << "|13800138000|||ab12cd";
        QTest::newRow("any 11 digits from 1")
            << 1 << QStringList{"commerceAuthSmsMobile=10000000000", "commerceAuthSmsCode=a1b2c3"} << ""
            << "|10000000000|||a1b2c3";
        // The field holds 11 characters: a blank in front cuts the last digit.
        QTest::newRow("mobile with blanks around")
            << 1 << QStringList{"commerceAuthSmsMobile= 13800138000 ", "commerceAuthSmsCode=123456"}
            << "请输入正确的手机号和 6 位短信验证码。" << "";
        // This has eleven characters as well, so the length is right and the leading plus sign is
        // what gets it refused.
        QTest::newRow("mobile with +86") << 1 << QStringList{"commerceAuthSmsMobile=+8613800138", "commerceAuthSmsCode=123456"}
                                         << "请输入正确的手机号和 6 位短信验证码。" << "";
        QTest::newRow("sms code of five") << 1 << QStringList{"commerceAuthSmsMobile=13800138000", "commerceAuthSmsCode=12345"}
                                          << "请输入正确的手机号和 6 位短信验证码。" << "";
        // Account and nickname are trimmed, passwords are not: eight blanks count as eight
        // characters and are sent as they are.
        QTest::newRow("eight blanks register")
            << 2 << QStringList{"commerceRegisterUsername= new ", "commerceRegisterPassword=        ",
                                "commerceRegisterConfirm=        ", "commerceRegisterNickname= 小王 "}
            << "" << "new||        |小王|";
        // An account of blanks trims to nothing. The password is long enough, so the account alone
        // causes the refusal.
        QTest::newRow("blank account register")
            << 2 << QStringList{"commerceRegisterUsername=   ", "commerceRegisterPassword=12345678",
                                "commerceRegisterConfirm=12345678"}
            << "请输入账号和至少 8 位密码。" << "";
        // The confirmation has one more blank at its end. Passwords are compared untrimmed, so the
        // two differ.
        QTest::newRow("register mismatch")
            << 2 << QStringList{"commerceRegisterUsername=new", "commerceRegisterPassword=12345678",
                                "commerceRegisterConfirm=12345678 "}
            << "两次输入的密码不一致。" << "";
        // Seven characters, one short of the minimum. The two entries match, so the length is what
        // is refused.
        QTest::newRow("reset short password")
            << 3 << QStringList{"commerceForgotMobile=13800138000", "commerceForgotSmsCode=123456",
                                "commerceForgotPassword=1234567", "commerceForgotConfirm=1234567"}
            << "请填写正确的手机号、验证码和至少 8 位新密码。" << "";
        QTest::newRow("reset mismatch")
            << 3 << QStringList{"commerceForgotMobile=13800138000", "commerceForgotSmsCode=123456",
                                "commerceForgotPassword=12345678", "commerceForgotConfirm=87654321"}
            << "两次输入的新密码不一致。" << "";
        // The leading blank of the password is kept. The account stays empty, because a reset
        // names the user by mobile number.
        QTest::newRow("reset")
            << 3 << QStringList{"commerceForgotMobile=13800138000", "commerceForgotSmsCode=123456",
                                "commerceForgotPassword= pass word", "commerceForgotConfirm= pass word"}
            << "" << "|13800138000| pass word||123456";
    }
    void validatesLocally()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, fields);
        QFETCH(QString, refusal);
        QFETCH(QString, sent);
        AuthDialog dialog;
        dialog.findChild<QCheckBox *>(QStringLiteral("commercePolicyAgree"))->setChecked(true);
        dialog.selectMode(AuthMode(mode));
        for (const QString &field : fields) {
            // Splits at the first equals sign and keeps all that follows, including the blanks
            // that several rows depend on.
            const int eq = field.indexOf(QLatin1Char('='));
            dialog.findChild<QLineEdit *>(field.left(eq))->setText(field.mid(eq + 1));
        }
        QSignalSpy requests(&dialog, &AuthDialog::authRequested);
        dialog.submit();
        auto *message = dialog.findChild<QLabel *>(QStringLiteral("commerceAuthMessage"));
        // For rows that pass, the expected refusal is empty, so this also checks that no message
        // is shown.
        QCOMPARE(message->text(), refusal);
        if (!refusal.isEmpty()) {
            QCOMPARE(message->styleSheet(), kRefusedStyle);
            // A refused form must not send anything.
            QCOMPARE(requests.size(), 0);
            return;
        }
        QCOMPARE(requests.size(), 1);
        const auto request = requests.first().first().value<AuthRequest>();
        QCOMPARE(int(request.mode), mode);
        // Joins the five fields in the order given for the last column; an empty field leaves two
        // separators side by side.
        QCOMPARE(QStringList({request.account, request.mobile, request.password, request.nickname, request.code})
                     .join(QLatin1Char('|')),
                 sent);
    }

    void agreementQuestion_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("agreed");
        QTest::newRow("yes") << QStringLiteral("Yes") << true;
        QTest::newRow("no") << QStringLiteral("No") << false;
    }
    void agreementQuestion()
    {
        QFETCH(QString, answer);
        QFETCH(bool, agreed);
        AuthDialog dialog;
        QSignalSpy wechat(&dialog, &AuthDialog::wechatLoginRequested);
        UiTest::ModalAnswerer answerer;
        // Must be set before the click, which does not return until the modal question has been
        // answered.
        answerer.answer(answer);
        dialog.findChild<QPushButton *>(QStringLiteral("commerceWechatLogin"))->click();
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("同意服务条款"));
        // Yes ticks the box and carries on with the WeChat sign-in in the same click. No leaves
        // the box empty and sends nothing.
        QCOMPARE(wechat.size(), agreed ? 1 : 0);
        QCOMPARE(dialog.findChild<QCheckBox *>(QStringLiteral("commercePolicyAgree"))->isChecked(), agreed);
        QVERIFY(answerer.failures().isEmpty());
    }

    // Digits read back from the captcha; a wrong answer draws new ones, the
    // right one sends the SMS request and starts the cooldown of both pages.
    void captchaThenSmsCooldown()
    {
        SignInRig rig(*m_standin);
        rig.child<QCheckBox>(QStringLiteral("commercePolicyAgree"))->setChecked(true);
        rig.dialog.selectMode(AuthMode::SmsLogin);
        rig.edit(QStringLiteral("commerceAuthSmsMobile"))->setText(QStringLiteral("13800138000"));
        QString wrongMessage;
        // Starts with a text the field never holds, so the check for an empty answer cannot pass
        // unless the function below has run.
        QString emptiedAnswer = QStringLiteral("not emptied");
        UiTest::ModalAnswerer answerer;
        // Runs while the captcha is open, inside the click further down. What it reads is copied
        // to the outer variables and checked after the captcha has closed.
        answerer.answerWith([&](QWidget *modal) {
            auto *digits = modal->findChild<QLabel *>(QStringLiteral("commerceCaptchaDigits"));
            auto *answer = modal->findChild<QLineEdit *>();
            auto *message = modal->findChild<QLabel *>(QStringLiteral("commerceAuthMessage"));
            QString challenge = digits->text().remove(QLatin1Char(' '));
            // The wrong answer is the next number, kept to four digits: 0041 gives 0042, and 9999
            // wraps to 0000. It can therefore never equal the challenge.
            answer->setText(QString::number((challenge.toInt() + 1) % 10000).rightJustified(4, QLatin1Char('0')));
            UiTest::clickButton(modal, QStringLiteral("确认发送"));
            wrongMessage = message->text();
            emptiedAnswer = answer->text();
            // The wrong answer has drawn new digits, so they must be read again; the first
            // challenge no longer counts.
            challenge = digits->text().remove(QLatin1Char(' '));
            QTest::keyClicks(answer, challenge);
            QTest::keyClick(answer, Qt::Key_Return);
        });
        QSignalSpy sms(&rig.service, &AccountService::authenticationSmsFinished);
        rig.button(QStringLiteral("commerceAuthSendSms"))->click();
        QCOMPARE(wrongMessage, QStringLiteral("验证码错误，已刷新"));
        QCOMPARE(emptiedAnswer, QString());
        QVERIFY(answerer.failures().isEmpty());
        QVERIFY(sms.wait(TestSupport::kEventWaitMs));
        QCOMPARE(sms.first().first().toBool(), true);
        bool logged = false;
        // The signal only tells how the service judged the request. The server's log shows that it
        // reached the SMS address.
        for (const auto &request : m_standin->server().requests())
            logged = logged || request.path.endsWith("/auth/sms/send-code");
        QVERIFY(logged);

        QCOMPARE(rig.message()->text(), QStringLiteral("短信验证码已发送。"));
        // Both pages share one cooldown, so switching to the reset page cannot be used to ask for
        // another code early.
        for (const QString &name : {QStringLiteral("commerceAuthSendSms"), QStringLiteral("commerceForgotSendSms")}) {
            QCOMPARE(rig.button(name)->text(), QStringLiteral("60 秒后重试"));
            QVERIFY(!rig.button(name)->isEnabled());
        }
        // A request during the cooldown shows no captcha (the answerer would fail).
        rig.dialog.requestSmsCode();
        // Changes the page by clicking its tab, as a user does, to see that the cooldown survives
        // the switch.
        for (QPushButton *tab : rig.dialog.findChildren<QPushButton *>())
            if (tab->text() == QStringLiteral("找回密码"))
                tab->click();
        QCOMPARE(rig.dialog.mode(), AuthMode::ResetPassword);
        QVERIFY(!rig.button(QStringLiteral("commerceForgotSendSms"))->isEnabled());
        // Shortens the dialog's timers to 1 ms, so the 60 steps do not take a minute. At least one
        // timer must be found, or the wait below would run at full length.
        QVERIFY(UiTest::shortenTimers(&rig.dialog, 1) >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.button(QStringLiteral("commerceForgotSendSms"))->isEnabled(), TestSupport::kEventWaitMs);
        QCOMPARE(rig.button(QStringLiteral("commerceForgotSendSms"))->text(), QStringLiteral("发送验证码"));
        QVERIFY(rig.button(QStringLiteral("commerceAuthSendSms"))->isEnabled());
        QVERIFY(answerer.failures().isEmpty());
    }

    void remembersTheAccountAcrossDialogs()
    {
        {
            // The block ends this rig before the next is built, so the account name can only reach
            // the second dialog through QSettings.
            SignInRig rig(*m_standin);
            rig.signInAsDemo(true);
            QTRY_COMPARE_WITH_TIMEOUT(rig.dialog.result(), int(QDialog::Accepted), TestSupport::kEventWaitMs);
        }
        {
            SignInRig rig(*m_standin);
            QCOMPARE(rig.edit(QStringLiteral("commerceAuthUsername"))->text(), QStringLiteral("demo"));
            QVERIFY(rig.child<QCheckBox>(QStringLiteral("commerceRememberAccount"))->isChecked());
            // Signing in without the tick must remove what the first sign-in stored, not just
            // leave it unchanged.
            rig.signInAsDemo(false);
            QTRY_COMPARE_WITH_TIMEOUT(rig.dialog.result(), int(QDialog::Accepted), TestSupport::kEventWaitMs);
        }
        QVERIFY(!QSettings().contains(QStringLiteral("commerce/rememberAccount")));
        QVERIFY(!QSettings().contains(QStringLiteral("commerce/lastUsername")));
        // With both keys gone, a new dialog starts with an empty account field.
        AuthDialog third;
        QVERIFY(third.findChild<QLineEdit *>(QStringLiteral("commerceAuthUsername"))->text().isEmpty());
    }

    void escapeClearsTheSecrets()
    {
        AuthDialog dialog;
        // Passwords and codes are cleared on closing; the names and mobile numbers below are kept
        // for the next attempt.
        const QStringList secrets = {"commerceAuthPassword", "commerceAuthSmsCode", "commerceRegisterPassword",
                                     "commerceRegisterConfirm", "commerceForgotSmsCode", "commerceForgotPassword",
                                     "commerceForgotConfirm"};
        const QStringList kept = {"commerceAuthUsername", "commerceAuthSmsMobile", "commerceRegisterUsername",
                                  "commerceRegisterNickname", "commerceForgotMobile"};
        for (const QString &name : secrets + kept)
            dialog.findChild<QLineEdit *>(name)->setText(QStringLiteral("123456"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Escape takes the dialog's reject path, so the clearing must not depend on a successful
        // sign-in.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        for (const QString &name : secrets)
            QVERIFY2(dialog.findChild<QLineEdit *>(name)->text().isEmpty(), qPrintable(name));
        for (const QString &name : kept)
            QCOMPARE(dialog.findChild<QLineEdit *>(name)->text(), QStringLiteral("123456"));
    }

private:
    std::unique_ptr<CommerceStandin> m_standin;
};

} // namespace

// The class is in an unnamed namespace, so this factory is the way in from outside.
std::unique_ptr<QObject> makeAuthDialogTest() { return std::make_unique<AuthDialogTest>(); }

#include "tst_AuthDialog.moc"
