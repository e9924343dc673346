/*
 * Collects sign-in, registration and password-reset input, checks it locally and hands it on as
 * signals. A small digit-challenge dialog sits in front of each SMS request. One current mode ties
 * tabs, pages, button text and validation together, and submit() builds a request from that mode's
 * fields. The owner then reports back: setSubmitting() while waiting, setMessage() for a result,
 * notifySmsCodeSent() to start the shared resend countdown, and authenticationSucceeded() to store
 * or forget the account name and wipe typed secrets. The dialog is reused between openings, so
 * closing it has to clear passwords and codes too.
 */
#include "ui/commerce/AuthDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace TelvoCommerce {

namespace {

// The constructor reads both settings keys; authenticationSucceeded() writes or removes them as a
// pair, so a stored name does not outlive the flag that allows its use.
const QString kRememberKey = QStringLiteral("commerce/rememberAccount");
const QString kLastUserKey = QStringLiteral("commerce/lastUsername");
const QString kErrorStyle = QStringLiteral("color: #b42318;");
const QString kNormalStyle = QStringLiteral("color: #147c72;");
// Counted in ticks of the cooldown timer, so it means seconds only while that timer's interval
// stays at 1000 ms.
constexpr int kCooldownSeconds = 60;

// The pattern is compiled on the first call and shared afterwards. The anchors make it cover the
// whole text: a 1 and ten more digits, 11 characters in total, so a country prefix or inner spaces
// fail.
const QRegularExpression &mobilePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^1\\d{10}$"));
    return pattern;
}

bool isMobile(const QString &text)
{
    return mobilePattern().match(text).hasMatch();
}

// Plain text format stops QLabel from guessing at rich text, so a message containing markup is
// shown literally.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *caption(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setProperty("commerceMuted", true);
    return label;
}

// A maxLength of 0 leaves QLineEdit's own limit in place. A positive one cuts off typed and pasted
// input alike.
QLineEdit *field(const QString &name, const QString &placeholder, QWidget *parent, bool secret = false,
                 int maxLength = 0)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setProperty("commerceField", true);
    edit->setPlaceholderText(placeholder);
    if (secret)
        edit->setEchoMode(QLineEdit::Password);
    if (maxLength > 0)
        edit->setMaxLength(maxLength);
    return edit;
}

// The kind is the name of a dynamic property set to true, which a style sheet can select on; a
// misspelt kind compiles and merely loses its styling.
QPushButton *button(const QString &text, const char *kind, QWidget *parent, const QString &name = {})
{
    auto *b = new QPushButton(text, parent);
    if (!name.isEmpty())
        b->setObjectName(name);
    b->setProperty(kind, true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(7);
    // Keeps the rows together at the top when a page gets more height than it needs, instead of
    // spreading them out.
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

} // namespace

// --- CaptchaDialog -----------------------------------------------------------

CaptchaDialog::CaptchaDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("commerceCaptchaDialog"));
    setWindowTitle(tr("发送短信前验证"));
    setModal(true);
    setFixedWidth(304);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(14);

    QLabel *heading = plainLabel(tr("发送短信前验证"), this);
    heading->setProperty("commerceHeading", true);
    layout->addWidget(heading);
    m_digits = plainLabel(QString(), this);
    m_digits->setObjectName(QStringLiteral("commerceCaptchaDigits"));
    layout->addWidget(m_digits);
    layout->addWidget(caption(tr("输入图中 4 位数字"), this));
    m_answer = field(QString(), tr("4 位数字"), this, false, 4);
    layout->addWidget(m_answer);
    m_message = plainLabel(tr("请输入图中数字后发送短信验证码。"), this);
    m_message->setObjectName(QStringLiteral("commerceAuthMessage"));
    m_message->setWordWrap(true);
    layout->addWidget(m_message);

    auto *row = new QHBoxLayout;
    QPushButton *refresh = button(tr("换一张"), "commerceSecondary", this);
    QPushButton *cancel = button(tr("取消"), "commerceSecondary", this);
    QPushButton *confirm = button(tr("确认发送"), "commercePrimary", this);
    row->addWidget(refresh);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);

    // Return in the answer field confirms; no button takes Return by default.
    for (QPushButton *b : {refresh, cancel, confirm})
        b->setAutoDefault(false);
    // Shared by the confirm button and Return in the answer field. A wrong answer keeps the dialog
    // open, so exec() returns Accepted only after verify() succeeded.
    const auto confirmAnswer = [this] {
        if (verify())
            accept();
    };
    connect(refresh, &QPushButton::clicked, this, &CaptchaDialog::refreshChallenge);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, confirmAnswer);
    connect(m_answer, &QLineEdit::returnPressed, this, confirmAnswer);
    // Has to follow the creation of the digit label and the answer field, because it writes to
    // both.
    refreshChallenge();
}

void CaptchaDialog::refreshChallenge()
{
    // The bound is exclusive, so the number runs from 0 to 9999. Padding to width 4 with zeros
    // keeps short numbers at four digits: 42 becomes "0042".
    const quint64 number = QRandomGenerator64::global()->bounded(quint64(10000));
    m_challenge = QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
    // The spaces are for display alone: "0042" is shown as "0 0 4 2", while m_challenge keeps the
    // unspaced form that verify() compares with.
    QStringList digits;
    for (const QChar digit : std::as_const(m_challenge))
        digits.append(QString(digit));
    m_digits->setText(digits.join(QLatin1Char(' ')));
    m_answer->clear();
}

bool CaptchaDialog::verify()
{
    if (m_answer->text().trimmed() == m_challenge) {
        m_message->setText(tr("验证通过。"));
        return true;
    }
    // Each wrong guess costs the digits it was made against. The refresh also empties the answer
    // field, so focus goes back there for the next try.
    refreshChallenge();
    m_message->setText(tr("验证码错误，已刷新"));
    m_answer->setFocus();
    return false;
}

// --- AuthDialog --------------------------------------------------------------

AuthDialog::AuthDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("commerceAuthDialog"));
    setWindowTitle(tr("登录 泰沃CAD Translator"));
    setModal(true);
    setFixedWidth(368);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(14);

    QLabel *heading = plainLabel(tr("登录 泰沃CAD Translator"), this);
    heading->setProperty("commerceHeading", true);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto *tabsFrame = new QFrame(this);
    tabsFrame->setObjectName(QStringLiteral("commerceAuthTabsFrame"));
    auto *tabsLayout = new QHBoxLayout(tabsFrame);
    tabsLayout->setContentsMargins(3, 3, 3, 3);
    tabsLayout->setSpacing(4);
    m_tabs = new QButtonGroup(this);
    // Exclusive checking lets selectMode() check one tab and have the previous one unchecked by
    // the group.
    m_tabs->setExclusive(true);
    const QStringList tabTexts = {tr("密码登录"), tr("验证码登录"), tr("注册"), tr("找回密码")};
    // The loop index becomes the button id, which is later cast to AuthMode and used as page
    // index. Tab texts, pages and enum values must therefore keep the same order.
    for (int id = 0; id < tabTexts.size(); ++id) {
        QPushButton *tab = button(tabTexts.at(id), "commerceAuthTab", tabsFrame);
        tab->setCheckable(true);
        tab->setAutoDefault(false);
        m_tabs->addButton(tab, id);
        tabsLayout->addWidget(tab, 1);
    }
    layout->addWidget(tabsFrame);

    m_pages = new QStackedWidget(this);
    // The order of these calls fixes the page indexes. The builders also assign the field members,
    // so they must run before the connections and the settings code below use them.
    m_pages->addWidget(buildPasswordPage());
    m_pages->addWidget(buildSmsPage());
    m_pages->addWidget(buildRegisterPage());
    m_pages->addWidget(buildResetPage());
    layout->addWidget(m_pages);

    auto *policyRow = new QHBoxLayout;
    policyRow->setSpacing(0);
    m_policyAgree = new QCheckBox(tr("我已阅读并同意"), this);
    m_policyAgree->setObjectName(QStringLiteral("commercePolicyAgree"));
    m_policyAgree->setCursor(Qt::PointingHandCursor);
    QPushButton *agreement = button(tr("《用户协议》"), "commerceTextButton", this, QStringLiteral("commerceUserAgreement"));
    QPushButton *privacy = button(tr("《隐私政策》"), "commerceTextButton", this, QStringLiteral("commercePrivacyPolicy"));
    policyRow->addWidget(m_policyAgree);
    policyRow->addWidget(agreement);
    policyRow->addWidget(privacy);
    policyRow->addStretch(1);
    layout->addLayout(policyRow);

    m_message = plainLabel(QString(), this);
    m_message->setObjectName(QStringLiteral("commerceAuthMessage"));
    m_message->setWordWrap(true);
    layout->addWidget(m_message);

    m_submit = button(tr("登录"), "commercePrimary", this, QStringLiteral("commerceAuthSubmit"));
    layout->addWidget(m_submit);
    QLabel *separator = caption(tr("────────  或  ────────"), this);
    separator->setAlignment(Qt::AlignCenter);
    layout->addWidget(separator);
    QPushButton *wechat = button(tr("微信登录"), "commerceSecondary", this, QStringLiteral("commerceWechatLogin"));
    layout->addWidget(wechat);

    // Return belongs to the fields that submit; no button is a default.
    for (QPushButton *b : findChildren<QPushButton *>())
        b->setAutoDefault(false);

    // Owned by this dialog and reused for each SMS request rather than built anew.
    m_captcha = new CaptchaDialog(this);
    m_cooldownTimer = new QTimer(this);
    m_cooldownTimer->setInterval(1000);

    // idClicked comes from user clicks, not from setChecked(), so selectMode() can check the tab
    // itself without being called again.
    connect(m_tabs, &QButtonGroup::idClicked, this, [this](int id) { selectMode(AuthMode(id)); });
    connect(m_submit, &QPushButton::clicked, this, &AuthDialog::submit);
    // One field per page submits on Return. On the registration page it is the password
    // confirmation, since the nickname after it is optional.
    for (QLineEdit *edit : {m_password, m_smsCode, m_registerConfirm, m_forgotConfirm})
        connect(edit, &QLineEdit::returnPressed, this, &AuthDialog::submit);
    connect(m_smsSend, &QPushButton::clicked, this, &AuthDialog::requestSmsCode);
    connect(m_forgotSend, &QPushButton::clicked, this, &AuthDialog::requestSmsCode);
    connect(agreement, &QPushButton::clicked, this, &AuthDialog::userAgreementRequested);
    connect(privacy, &QPushButton::clicked, this, &AuthDialog::privacyPolicyRequested);
    // This sign-in bypasses submit(), so it has to ask for the policy agreement itself.
    connect(wechat, &QPushButton::clicked, this, [this] {
        if (ensurePolicyAgreement())
            Q_EMIT wechatLoginRequested();
    });
    connect(m_cooldownTimer, &QTimer::timeout, this, &AuthDialog::updateCooldown);

    // The default QSettings object depends on the application's organisation and application
    // names, which must be set before this dialog is built. The name is filled in only if the flag
    // was stored as true.
    QSettings settings;
    m_remember->setChecked(settings.value(kRememberKey, false).toBool());
    if (m_remember->isChecked())
        m_username->setText(settings.value(kLastUserKey).toString());
    // Comes last because it touches the pages, tabs, submit button and message label.
    selectMode(AuthMode::PasswordLogin);
}

QWidget *AuthDialog::buildPasswordPage()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    layout->addWidget(caption(tr("账号"), page));
    m_username = field(QStringLiteral("commerceAuthUsername"), tr("手机号或账号"), page);
    layout->addWidget(m_username);
    layout->addSpacing(3);
    layout->addWidget(caption(tr("密码"), page));
    m_password = field(QStringLiteral("commerceAuthPassword"), tr("请输入密码"), page, true);
    layout->addWidget(m_password);
    m_remember = new QCheckBox(tr("记住账号"), page);
    m_remember->setObjectName(QStringLiteral("commerceRememberAccount"));
    m_remember->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_remember);
    return page;
}

QWidget *AuthDialog::buildSmsPage()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    layout->addWidget(caption(tr("手机号"), page));
    m_smsMobile = field(QStringLiteral("commerceAuthSmsMobile"), tr("请输入 11 位手机号"), page, false, 11);
    layout->addWidget(m_smsMobile);
    layout->addSpacing(3);
    layout->addWidget(caption(tr("短信验证码"), page));
    auto *row = new QHBoxLayout;
    m_smsCode = field(QStringLiteral("commerceAuthSmsCode"), tr("6 位数字"), page, false, 6);
    m_smsSend = button(tr("发送验证码"), "commerceSecondary", page, QStringLiteral("commerceAuthSendSms"));
    row->addWidget(m_smsCode, 1);
    row->addWidget(m_smsSend);
    layout->addLayout(row);
    return page;
}

QWidget *AuthDialog::buildRegisterPage()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    layout->addWidget(caption(tr("账号"), page));
    m_registerUsername = field(QStringLiteral("commerceRegisterUsername"), tr("手机号或账号"), page);
    layout->addWidget(m_registerUsername);
    layout->addWidget(caption(tr("密码"), page));
    m_registerPassword = field(QStringLiteral("commerceRegisterPassword"), tr("至少 8 位"), page, true);
    layout->addWidget(m_registerPassword);
    layout->addWidget(caption(tr("确认密码"), page));
    m_registerConfirm = field(QStringLiteral("commerceRegisterConfirm"), tr("再次输入密码"), page, true);
    layout->addWidget(m_registerConfirm);
    layout->addWidget(caption(tr("昵称"), page));
    m_registerNickname = field(QStringLiteral("commerceRegisterNickname"), tr("可选"), page);
    layout->addWidget(m_registerNickname);
    return page;
}

QWidget *AuthDialog::buildResetPage()
{
    auto *page = new QWidget(this);
    QVBoxLayout *layout = pageLayout(page);
    layout->addWidget(caption(tr("手机号"), page));
    m_forgotMobile = field(QStringLiteral("commerceForgotMobile"), tr("请输入 11 位手机号"), page, false, 11);
    layout->addWidget(m_forgotMobile);
    layout->addWidget(caption(tr("短信验证码"), page));
    auto *row = new QHBoxLayout;
    m_forgotCode = field(QStringLiteral("commerceForgotSmsCode"), tr("6 位数字"), page, false, 6);
    m_forgotSend = button(tr("发送验证码"), "commerceSecondary", page, QStringLiteral("commerceForgotSendSms"));
    row->addWidget(m_forgotCode, 1);
    row->addWidget(m_forgotSend);
    layout->addLayout(row);
    layout->addWidget(caption(tr("新密码"), page));
    m_forgotPassword = field(QStringLiteral("commerceForgotPassword"), tr("至少 8 位"), page, true);
    layout->addWidget(m_forgotPassword);
    layout->addWidget(caption(tr("确认密码"), page));
    m_forgotConfirm = field(QStringLiteral("commerceForgotConfirm"), tr("再次输入密码"), page, true);
    layout->addWidget(m_forgotConfirm);
    return page;
}

// Shows the dialog without blocking, so the outcome arrives through signals and setters, not a
// return value. Raising and activating matter when it is already open behind another window.
void AuthDialog::openForMode(AuthMode mode)
{
    selectMode(mode);
    m_message->clear();
    show();
    raise();
    activateWindow();
}

// Moves the whole dialog to one mode and drops the previous mode's message. The mode's integer
// value must be the index of a page added in the constructor, because the page is looked up and
// used without a null check.
void AuthDialog::selectMode(AuthMode mode)
{
    m_mode = mode;
    const int index = int(mode);
    m_pages->setCurrentIndex(index);
    // A stacked widget sizes itself for its largest page. Fixing the height to the current page
    // lets short forms such as the password one take less room than registration.
    m_pages->setFixedHeight(m_pages->widget(index)->sizeHint().height());
    if (QAbstractButton *tab = m_tabs->button(index))
        tab->setChecked(true);
    // Depends on m_mode having been set above, since submitText() reads it.
    m_submit->setText(submitText());
    showNormalMessage(QString());
}

QString AuthDialog::submitText() const
{
    switch (m_mode) {
    case AuthMode::Register:
        return tr("注册");
    case AuthMode::ResetPassword:
        return tr("重置密码");
    default:
        return tr("登录");
    }
}

void AuthDialog::setMessage(const QString &text, bool error)
{
    m_message->setText(text);
    m_message->setStyleSheet(error ? kErrorStyle : kNormalStyle);
}

void AuthDialog::showNormalMessage(const QString &text)
{
    setMessage(text, false);
}

void AuthDialog::refuse(const QString &text)
{
    setMessage(text, true);
}

// The pages are disabled along with the button because Return in a field also calls submit(). On
// release the button text is worked out again from the current mode.
void AuthDialog::setSubmitting(bool submitting)
{
    m_submit->setEnabled(!submitting);
    m_pages->setEnabled(!submitting);
    if (submitting)
        m_submit->setText(tr("提交中..."));
    else
        m_submit->setText(submitText());
}

// Returns true at once if the box is ticked; otherwise it asks, with No as the default button. A
// Yes ticks the box, so later actions do not ask again, and any other answer stops the caller.
bool AuthDialog::ensurePolicyAgreement()
{
    if (m_policyAgree->isChecked())
        return true;
    const auto answer = QMessageBox::question(
        this, tr("同意服务条款"), tr("继续操作需要阅读并同意《用户协议》和《隐私政策》。是否同意并继续？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    m_policyAgree->setChecked(true);
    return true;
}

// Only the reset page has its own number field for SMS codes; other modes read the one on the SMS
// sign-in page.
QString AuthDialog::mobileForCurrentMode() const
{
    return (m_mode == AuthMode::ResetPassword ? m_forgotMobile : m_smsMobile)->text().trimmed();
}

// The pending values describe one password attempt, from a valid submit() until success, closing
// or the next submit.
void AuthDialog::clearPendingRemembrance()
{
    m_pendingPassword = false;
    m_pendingRemember = false;
    m_pendingAccount.clear();
}

// Runs in a fixed order: clear the old message, get the agreement, drop the previous attempt's
// pending values, then validate. A failed check shows its reason and returns before authRequested
// is emitted.
void AuthDialog::submit()
{
    showNormalMessage(QString());
    if (!ensurePolicyAgreement())
        return;
    clearPendingRemembrance();

    AuthRequest request;
    request.mode = m_mode;
    switch (m_mode) {
    case AuthMode::PasswordLogin:
        request.account = m_username->text().trimmed();
        // The account is trimmed but the password is not, as spaces may be part of it.
        request.password = m_password->text();
        if (request.account.isEmpty() || request.password.isEmpty())
            return refuse(tr("请输入账号和密码。"));
        // Taken down now because the fields can change before the answer arrives;
        // authenticationSucceeded() uses these values to decide what to remember.
        m_pendingPassword = true;
        m_pendingRemember = m_remember->isChecked();
        m_pendingAccount = request.account;
        break;
    case AuthMode::SmsLogin:
        request.mobile = m_smsMobile->text().trimmed();
        request.code = m_smsCode->text().trimmed();
        if (!isMobile(request.mobile) || request.code.size() != 6)
            return refuse(tr("请输入正确的手机号和 6 位短信验证码。"));
        break;
    case AuthMode::Register:
        request.account = m_registerUsername->text().trimmed();
        request.password = m_registerPassword->text();
        request.nickname = m_registerNickname->text().trimmed();
        // The length is compared untrimmed: 7 characters are refused and 8 accepted. The repeated
        // password is compared only after this check passes.
        if (request.account.isEmpty() || request.password.size() < 8)
            return refuse(tr("请输入账号和至少 8 位密码。"));
        if (m_registerConfirm->text() != request.password)
            return refuse(tr("两次输入的密码不一致。"));
        break;
    case AuthMode::ResetPassword:
        request.mobile = m_forgotMobile->text().trimmed();
        request.code = m_forgotCode->text().trimmed();
        request.password = m_forgotPassword->text();
        if (!isMobile(request.mobile) || request.code.size() != 6 || request.password.size() < 8)
            return refuse(tr("请填写正确的手机号、验证码和至少 8 位新密码。"));
        if (m_forgotConfirm->text() != request.password)
            return refuse(tr("两次输入的新密码不一致。"));
        break;
    }
    Q_EMIT authRequested(request);
}

// A malformed number is reported even during the countdown; a valid one is then silently ignored
// until the countdown allows it. The number is copied before the captcha opens, so the signal
// carries exactly the text that was checked.
void AuthDialog::requestSmsCode()
{
    const QString mobile = mobileForCurrentMode();
    if (!isMobile(mobile))
        return refuse(tr("请输入正确的 11 位手机号。"));
    if (m_cooldownRemaining > 0)
        return;
    // exec() blocks here in its own event loop until the captcha is solved or cancelled;
    // cancelling sends nothing.
    if (m_captcha->exec() == QDialog::Accepted)
        Q_EMIT smsCodeRequested(mobile, m_mode);
}

// The countdown starts when the owner reports a sent code, not when one is requested, so a failed
// request leaves the buttons usable. The direct updateCooldown() call shows the first value
// without waiting a second for the timer.
void AuthDialog::notifySmsCodeSent()
{
    m_cooldownRemaining = kCooldownSeconds;
    m_cooldownTimer->start();
    updateCooldown();
    showNormalMessage(tr("短信验证码已发送。"));
}

// Shows the remaining value first and lowers it afterwards. Starting at 60, the immediate call
// shows 60 and leaves 59; the 59th tick shows 1 and leaves 0; the 60th finds 0, stops the timer
// and enables the buttons.
void AuthDialog::updateCooldown()
{
    const bool idle = m_cooldownRemaining <= 0;
    if (idle)
        m_cooldownTimer->stop();
    // Both send buttons follow one countdown, so switching between SMS sign-in and reset does not
    // get round the wait.
    for (QPushButton *send : {m_smsSend, m_forgotSend}) {
        send->setEnabled(idle);
        send->setText(idle ? tr("发送验证码") : tr("%1 秒后重试").arg(m_cooldownRemaining));
    }
    if (!idle)
        --m_cooldownRemaining;
}

// Prefers the name noted at submit over the field's present text. With no password attempt pending
// and an empty account field, stored settings stay as they are. Otherwise the name is saved if
// remembering is on, and both keys are removed if it is off or no name is known.
void AuthDialog::authenticationSucceeded()
{
    const QString name = !m_pendingAccount.isEmpty() ? m_pendingAccount : m_username->text().trimmed();
    const bool remember = m_pendingRemember || m_remember->isChecked();
    if (m_pendingPassword || !name.isEmpty()) {
        QSettings settings;
        if (remember && !name.isEmpty()) {
            settings.setValue(kRememberKey, true);
            settings.setValue(kLastUserKey, name);
        } else {
            settings.remove(kRememberKey);
            settings.remove(kLastUserKey);
        }
        // Writes the change out now instead of leaving it to a later automatic sync.
        settings.sync();
    }
    clearPendingRemembrance();
    clearSecrets();
}

// Empties passwords and SMS codes on all pages, not just the visible one. Account names, phone
// numbers and the nickname stay for the next attempt.
void AuthDialog::clearSecrets()
{
    for (QLineEdit *secret : {m_password, m_smsCode, m_registerPassword, m_registerConfirm, m_forgotCode,
                              m_forgotPassword, m_forgotConfirm})
        secret->clear();
}

// QDialog routes Escape and closing the window through reject(), so this one override covers both.
// The SMS countdown is left running, and reopening the dialog does not shorten it.
void AuthDialog::reject()
{
    clearPendingRemembrance();
    clearSecrets();
    QDialog::reject();
}

} // namespace TelvoCommerce
