#include "UiCommerceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/PhoneBindingRewardDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace TelvoCommerce;

namespace {

const QString kFreeMobile = QStringLiteral("13912345678");
const QString kStandinCode = QStringLiteral("804917");

bool requested(CommerceStandin &standin, const QByteArray &pathEnd)
{
    for (const auto &request : standin.server().requests())
        if (request.path.endsWith(pathEnd))
            return true;
    return false;
}

class PhoneBindingDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void describesTheReward_data()
    {
        QTest::addColumn<qint64>("points");
        QTest::addColumn<QString>("text");
        // The cast is needed because the column is declared as qint64, and Qt Test rejects a row
        // whose value has another type, such as a plain int.
        QTest::newRow("none") << qint64(0)
                              << "绑定成功后可按当前活动规则领取免费积分。积分由后台自动发放，可用于图纸和文档翻译。";
        QTest::newRow("500") << qint64(500)
                             << "绑定成功后可按当前活动规则领取 500 点免费积分。积分由后台自动发放，可用于图纸和文档翻译。";
    }
    void describesTheReward()
    {
        QFETCH(qint64, points);
        QFETCH(QString, text);
        PhoneBindingRewardDialog dialog(points);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("phoneBindingRewardDescription"))->text(), text);
    }

    void validatorsRefuseKeystrokes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::newRow("first digit not 1") << "phoneBindingRewardMobile" << "2" << "";
        // A refused key is dropped and the text before it stays: '1' is taken, '2' is not, which
        // leaves "1". In the next row 'a' is dropped but the '8' after it still counts.
        QTest::newRow("second digit below 3") << "phoneBindingRewardMobile" << "12" << "1";
        QTest::newRow("non-digit") << "phoneBindingRewardMobile" << "13a8" << "138";
        QTest::newRow("twelfth digit") << "phoneBindingRewardMobile" << "139123456789" << "13912345678";
        QTest::newRow("code non-digit") << "phoneBindingRewardCode" << "12x34" << "1234";
        QTest::newRow("code seventh digit") << "phoneBindingRewardCode" << "1234567" << "123456";
    }
    void validatorsRefuseKeystrokes()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        PhoneBindingRewardDialog dialog(0);
        auto *edit = dialog.findChild<QLineEdit *>(field);
        QTest::keyClicks(edit, typed);
        QCOMPARE(edit->text(), kept);
    }

    void refusesIncompleteInput()
    {
        PhoneBindingRewardDialog dialog(0);
        QSignalSpy sends(&dialog, &PhoneBindingRewardDialog::sendCodeRequested);
        QSignalSpy binds(&dialog, &PhoneBindingRewardDialog::bindRequested);
        auto *message = dialog.findChild<QLabel *>(QStringLiteral("phoneBindingRewardMessage"));
        dialog.findChild<QPushButton *>(QStringLiteral("phoneBindingRewardSend"))->click();
        QCOMPARE(message->text(), QStringLiteral("请输入有效的 11 位手机号"));
        QCOMPARE(message->property("error").toBool(), true);
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardMobile")),
                         QStringLiteral("1391234567"));
        dialog.findChild<QPushButton *>(QStringLiteral("phoneBindingRewardSend"))->click();
        QCOMPARE(message->text(), QStringLiteral("请输入有效的 11 位手机号"));
        // Completes the number to 13912345678, so that the complaint after the bind click can only
        // be about the five-digit code.
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardMobile")), QStringLiteral("8"));
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardCode")), QStringLiteral("12345"));
        dialog.findChild<QPushButton *>(QStringLiteral("phoneBindingRewardBind"))->click();
        QCOMPARE(message->text(), QStringLiteral("请输入 6 位数字验证码"));
        // Covers both send clicks and the bind click: neither signal may leave the dialog while
        // its input is incomplete.
        QCOMPARE(sends.size() + binds.size(), 0);
    }

    // Against the account service and the stand-in, wired as the main window
    // wires them: send, count down, a failed and a successful binding.
    void sendCountDownAndBind()
    {
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        HttpCommerceBackend backend(standin.clientOptions());
        // The service works through a pointer to the backend, so it is declared after it and
        // destroyed before it.
        AccountService service(&backend);
        QSignalSpy signedIn(&service, &AccountService::authenticationFinished);
        service.start();
        AuthRequest demo;
        demo.account = QStringLiteral("demo");
        demo.password = QStringLiteral("kite-harbor77");
        service.authenticate(demo);
        QVERIFY(signedIn.wait(TestSupport::kEventWaitMs));
        QVERIFY(service.isAuthenticated());

        PhoneBindingRewardDialog dialog(500);
        connect(&dialog, &PhoneBindingRewardDialog::sendCodeRequested, &service, &AccountService::requestPhoneBindSms);
        connect(&dialog, &PhoneBindingRewardDialog::bindRequested, &service, &AccountService::bindPhone);
        connect(&service, &AccountService::phoneSmsFinished, &dialog, &PhoneBindingRewardDialog::setSmsResult);
        connect(&service, &AccountService::phoneBindFinished, &dialog, &PhoneBindingRewardDialog::setBindResult);
        auto *send = dialog.findChild<QPushButton *>(QStringLiteral("phoneBindingRewardSend"));
        auto *bind = dialog.findChild<QPushButton *>(QStringLiteral("phoneBindingRewardBind"));
        auto *code = dialog.findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardCode"));
        auto *message = dialog.findChild<QLabel *>(QStringLiteral("phoneBindingRewardMessage"));
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardMobile")), kFreeMobile);

        QSignalSpy sms(&service, &AccountService::phoneSmsFinished);
        send->click();
        QVERIFY(!send->isEnabled());
        QCOMPARE(message->text(), QStringLiteral("正在发送验证码…"));
        // wait() counts just the signals that arrive after it is called, so this relies on the
        // reply coming through the event loop and not from within click().
        QVERIFY(sms.wait(TestSupport::kEventWaitMs));
        QVERIFY(requested(standin, "/user/phone/send-code"));
        QCOMPARE(send->text(), QStringLiteral("60s 后重发"));
        QVERIFY(!send->isEnabled());

        // Each tick: the seconds left and whether the button came back.
        auto *timer = dialog.findChild<QTimer *>();
        // The timer is looked up by type alone, so a second QTimer inside the dialog could be
        // found in its place.
        QVERIFY(timer && timer->isActive());
        QStringList ticks;
        // Slots run in the order they were connected. The dialog's own handler was connected
        // earlier, so the first tick is recorded as 59s; the other way round it would still read
        // 60s.
        connect(timer, &QTimer::timeout, this,
                [&] { ticks << send->text() + (send->isEnabled() ? QStringLiteral(" on") : QString()); });
        // Keeps the test from sitting through a real one-minute countdown. The ticks are delivered
        // while the next line runs the event loop.
        UiTest::shortenTimers(&dialog, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), TestSupport::kEventWaitMs);
        QCOMPARE(ticks.size(), 60);
        QCOMPARE(ticks.first(), QStringLiteral("59s 后重发"));
        // Entry i is recorded with 59 - i seconds left, so entry 58 reads 1s. The sixtieth tick,
        // entry 59, restores the label, enables the button and stops the timer.
        QCOMPARE(ticks.at(58), QStringLiteral("1s 后重发"));
        QCOMPARE(ticks.last(), QStringLiteral("发送验证码 on"));

        QSignalSpy bound(&service, &AccountService::phoneBindFinished);
        // Six digits pass the dialog's own check, so this wrong code reaches the service and the
        // failure comes back through setBindResult().
        QTest::keyClicks(code, QStringLiteral("111111"));
        bind->click();
        QVERIFY(!bind->isEnabled());
        QVERIFY(bound.wait(TestSupport::kEventWaitMs));
        QVERIFY(bind->isEnabled());
        QCOMPARE(message->property("error").toBool(), true);
        // 0 is the result of a dialog that has not been accepted, so a failed binding leaves it
        // open to another try.
        QCOMPARE(dialog.result(), 0);

        // The field takes six digits at most. Without clearing it, the new keys would be refused
        // and 111111 would be sent again.
        code->clear();
        QTest::keyClicks(code, kStandinCode);
        bind->click();
        QVERIFY(bound.wait(TestSupport::kEventWaitMs));
        QVERIFY(requested(standin, "/user/phone/bind"));
        // The successful result has to accept the dialog by itself, as nothing in the test closes
        // it.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

} // namespace

std::unique_ptr<QObject> makePhoneBindingDialogTest() { return std::make_unique<PhoneBindingDialogTest>(); }

#include "tst_PhoneBinding.moc"
