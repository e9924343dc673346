// Shots of the account client's QR code, support page, tutorial, sign-in,
// captcha and phone-binding dialogs, each under the commerce style sheet.

#include "ShotRegistry.h"

#include "support/ui/UiTestSupport.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/PaymentQrCode.h"
#include "ui/commerce/PhoneBindingRewardDialog.h"
#include "ui/commerce/SupportPage.h"
#include "ui/commerce/TutorialDialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace TelvoCommerce;

namespace {

// Builds the account client's dialogs and pages and registers a shot for each state. Most builders
// pass a new widget through this helper, which sets the commerce style sheet and hands the same
// object back with its type kept, so that callers can go on using the concrete class. The sign-in
// shots share one builder that takes a mode and an optional step to fill the dialog. Everything is
// registered through commerceAdd(), and the widgets are made when a builder is called.
template <typename T>
std::unique_ptr<T> styled(std::unique_ptr<T> widget)
{
    widget->setStyleSheet(commerceStyleSheet());
    return widget;
}

// The mode is selected before `prepare` runs, so the step works on the dialog as that mode shows
// it. An empty `prepare` leaves the dialog as the mode set it up.
std::unique_ptr<QWidget> commerceSignIn(AuthMode mode, const std::function<void(AuthDialog &)> &prepare = {})
{
    auto dialog = styled(std::make_unique<AuthDialog>());
    dialog->selectMode(mode);
    if (prepare)
        prepare(*dialog);
    return dialog;
}

// For the failed state the dialog's own button is clicked with a broken https handler in place.
// The click runs its slots before it returns, so the dialog already shows the outcome afterwards.
std::unique_ptr<QWidget> tutorial(bool failed)
{
    auto dialog = styled(std::make_unique<TutorialDialog>(BuildSettings::defaults()));
    if (failed) {
        // A handler without the named method: opening fails.
        QObject failing;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &failing, "noSuchMethod");
        dialog->findChild<QPushButton *>(QStringLiteral("commerceTutorialOpen"))->click();
        // Puts the test support's URL handlers in place of `failing`, which is destroyed at the
        // end of this block.
        UiTest::installUrlHandlers();
    }
    return dialog;
}

const QSize supportSize(960, 440);

// Sets the shot's fields by name, so those not set here keep their defaults. A call without a size
// passes a default QSize, which is invalid (-1 by -1) rather than zero.
void commerceAdd(const QString &name, std::function<std::unique_ptr<QWidget>()> make, QSize size = {})
{
    UiShots::Shot shot;
    shot.name = name;
    shot.make = std::move(make);
    shot.size = size;
    UiShots::add(shot);
}

const bool commerceRegistered = [] {
    commerceAdd(QStringLiteral("commerce-qr"), [] {
        auto label = std::make_unique<QLabel>();
        // The pixmap is made inside the builder because QPixmap needs a running GUI application,
        // which does not exist yet at registration.
        label->setPixmap(QPixmap::fromImage(
            PaymentQrCode::render(QUrl(QStringLiteral("https://pay.example.com/订单?n=1")), 224).image));
        return label;
    });
    commerceAdd(
        QStringLiteral("commerce-support"),
        [] { return styled(std::make_unique<SupportPage>(BuildSettings::defaults())); }, supportSize);
    // Neither the picture nor a QR code of the link: the button alone.
    commerceAdd(
        QStringLiteral("commerce-support-fallback"),
        [] {
            // The link is replaced in a local copy, so the other support shot keeps the default
            // settings.
            BuildSettings settings = BuildSettings::defaults();
            settings.customerServiceUrl = QUrl(QStringLiteral("http://support.example.com/chat"));
            return styled(std::make_unique<SupportPage>(settings));
        },
        supportSize);
    commerceAdd(QStringLiteral("commerce-tutorial"), [] { return tutorial(false); });
    commerceAdd(QStringLiteral("commerce-tutorial-failed"), [] { return tutorial(true); });
    commerceAdd(
        QStringLiteral("commerce-signin-password"), [] { return commerceSignIn(AuthMode::PasswordLogin); });
    commerceAdd(QStringLiteral("commerce-signin-sms"), [] { return commerceSignIn(AuthMode::SmsLogin); });
    commerceAdd(
        QStringLiteral("commerce-signin-register"), [] { return commerceSignIn(AuthMode::Register); });
    commerceAdd(QStringLiteral("commerce-signin-reset"),
        [] { return commerceSignIn(AuthMode::ResetPassword, [](AuthDialog &d) { d.notifySmsCodeSent(); }); });
    commerceAdd(QStringLiteral("commerce-signin-submitting"), [] {
        return commerceSignIn(AuthMode::PasswordLogin, [](AuthDialog &d) {
            d.findChild<QLineEdit *>(QStringLiteral("commerceAuthUsername"))->setText(QStringLiteral("demo"));
            d.findChild<QLineEdit *>(QStringLiteral("commerceAuthPassword"))
                ->setText(QStringLiteral("secret"));
            d.findChild<QCheckBox *>(QStringLiteral("commercePolicyAgree"))->setChecked(true);
            // The busy state comes after the name, password and agreement are filled in, so the
            // shot shows a complete form being sent.
            d.setSubmitting(true);
        });
    });
    commerceAdd(QStringLiteral("commerce-signin-error"), [] {
        return commerceSignIn(AuthMode::PasswordLogin,
            [](AuthDialog &d) { d.setMessage(QStringLiteral("账号或密码错误，请重新输入后再试。"), true); });
    });
    commerceAdd(QStringLiteral("commerce-captcha"), [] { return styled(std::make_unique<CaptchaDialog>()); });
    // The two phone-binding dialogs do not go through styled(), so no style sheet is set on them
    // here.
    commerceAdd(QStringLiteral("commerce-phone-binding"),
        [] { return std::make_unique<PhoneBindingRewardDialog>(500); });
    commerceAdd(QStringLiteral("commerce-phone-binding-cooldown"), [] {
        auto dialog = std::make_unique<PhoneBindingRewardDialog>(0);
        dialog->findChild<QLineEdit *>(QStringLiteral("phoneBindingRewardMobile"))
            ->setText(QStringLiteral("13912345678"));
        // Reports a sent code straight to the dialog, with no request behind it. The number is
        // entered first, as a user would have done by then.
        dialog->setSmsResult(true, QStringLiteral("验证码已发送"));
        return dialog;
    });
    return true;
}();

} // namespace
