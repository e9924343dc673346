/*
 * Lays out the phone binding dialog and drives its two requests, one for an SMS code and one for
 * the binding itself. Each click checks the input, disables its button and emits a signal; the
 * owner must answer through setSmsResult() or setBindResult(), because only the answer settles
 * that button again. A sent code starts a one-second timer that counts the resend wait down in the
 * send button's own text. Progress, errors and results share one message line, so the latest text
 * replaces the one before.
 */
#include "ui/commerce/PhoneBindingRewardDialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace TelvoCommerce {

namespace {

constexpr int kCooldownSeconds = 60;

const char kDialogStyle[] = R"css(
QDialog { background: #ffffff; }
QLabel#phoneBindingRewardKicker { color: #8b5f16; font-size: 11px; font-weight: 700; }
QLabel#phoneBindingRewardTitle { color: #18232a; font-size: 19px; font-weight: 800; }
QLabel#phoneBindingRewardDescription { color: #5c6e75; font-size: 12px; }
QFrame#phoneBindingRewardBody { background: #f8faf9; border: 1px solid #d8e2dc; border-radius: 9px; }
QLineEdit {
    min-height: 38px; border: 1px solid #cbd7da; border-radius: 8px; background: #ffffff;
    padding: 0 11px; color: #1d2a30; selection-background-color: #0f8f7a;
}
QLineEdit:focus { border: 1px solid #0f8f7a; }
QLabel#phoneBindingRewardMessage { color: #687b83; font-size: 11px; font-weight: 600; }
QLabel#phoneBindingRewardMessage[error="true"] { color: #c64545; }
QPushButton { border-radius: 7px; font-weight: 700; padding: 0; }
QPushButton#phoneBindingRewardClose { color: #66787f; background: transparent; border: none; font-size: 20px; }
QPushButton#phoneBindingRewardClose:hover { background: #edf2f0; }
QPushButton#phoneBindingRewardSend, QPushButton#phoneBindingRewardLater {
    color: #314047; background: #ffffff; border: 1px solid #cbd7da;
}
QPushButton#phoneBindingRewardSend:hover, QPushButton#phoneBindingRewardLater:hover {
    color: #0d5f58; border: 1px solid #147c72; background: #f4faf9;
}
QPushButton#phoneBindingRewardBind { color: #ffffff; background: #c95d5d; border: 1px solid #c95d5d; }
QPushButton#phoneBindingRewardBind:hover { background: #b94f4f; }
QPushButton:disabled { color: #8f9ca1; background: #edf1f1; border: 1px solid #d8e0e1; }
)css";

// Accepts exactly 11 digits: a 1, then 3 to 9, then nine more. "13800000000" passes, while
// "12800000000" fails on its second digit.
bool isValidBindingMobile(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^1[3-9]\\d{9}$"));
    return pattern.match(text.trimmed()).hasMatch();
}

// Sizes a button to its current text plus 26 px, but never below the minimum. With a minimum of
// 90, a text 50 px wide gives 90 and one 80 px wide gives 106. The size is fixed, so call it again
// after changing the text.
void fitButtonWidth(QPushButton *button, int minimum)
{
    const int width = std::max(minimum, button->fontMetrics().horizontalAdvance(button->text()) + 26);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setFixedSize(width, 32);
}

// Plain text format keeps markup in a text from being rendered; this matters for the message line,
// whose text can come from the caller.
QLabel *namedLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The object name is what the style sheet selects on. Auto-default is off because QDialog would
// otherwise let Enter in an input field click a button, possibly the close button.
QPushButton *namedButton(const QString &text, const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// A reward below 1 selects the sentence without a number, so a caller that has no amount can pass
// 0.
PhoneBindingRewardDialog::PhoneBindingRewardDialog(qint64 rewardPoints, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("phoneBindingRewardDialog"));
    setWindowTitle(tr("绑定手机号"));
    setModal(true);
    setFixedWidth(520);
    setStyleSheet(QString::fromUtf8(kDialogStyle));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->addWidget(namedLabel(tr("账号安全"), QStringLiteral("phoneBindingRewardKicker"), this));
    header->addStretch(1);
    QPushButton *close = namedButton(QStringLiteral("×"), QStringLiteral("phoneBindingRewardClose"), this);
    close->setAccessibleName(tr("关闭绑定手机号窗口"));
    close->setFixedSize(26, 26);
    header->addWidget(close);
    layout->addLayout(header);

    layout->addWidget(namedLabel(tr("绑定手机号，领取免费积分"), QStringLiteral("phoneBindingRewardTitle"), this));
    const QString reward = rewardPoints >= 1 ? tr("绑定成功后可按当前活动规则领取 %1 点免费积分。").arg(rewardPoints)
                                             : tr("绑定成功后可按当前活动规则领取免费积分。");
    QLabel *description = namedLabel(reward + tr("积分由后台自动发放，可用于图纸和文档翻译。"),
                                     QStringLiteral("phoneBindingRewardDescription"), this);
    description->setWordWrap(true);
    layout->addWidget(description);

    auto *body = new QFrame(this);
    body->setObjectName(QStringLiteral("phoneBindingRewardBody"));
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(14, 14, 14, 13);
    bodyLayout->setSpacing(10);
    m_mobile = new QLineEdit(body);
    m_mobile->setObjectName(QStringLiteral("phoneBindingRewardMobile"));
    m_mobile->setPlaceholderText(tr("请输入 11 位手机号"));
    m_mobile->setMaxLength(11);
    // The validator has to let unfinished numbers through while the user types, so "138" is
    // acceptable here. It only blocks wrong beginnings such as "12"; sendCode() and bind() check
    // the full number.
    m_mobile->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^1[3-9]\\d{0,9}$")), m_mobile));
    bodyLayout->addWidget(m_mobile);
    auto *codeRow = new QHBoxLayout;
    codeRow->setSpacing(9);
    m_code = new QLineEdit(body);
    m_code->setObjectName(QStringLiteral("phoneBindingRewardCode"));
    m_code->setPlaceholderText(tr("6 位验证码"));
    m_code->setMaxLength(6);
    m_code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^\\d{0,6}$")), m_code));
    m_send = namedButton(tr("发送验证码"), QStringLiteral("phoneBindingRewardSend"), body);
    codeRow->addWidget(m_code, 1);
    codeRow->addWidget(m_send);
    bodyLayout->addLayout(codeRow);
    m_message = namedLabel(tr("手机号仅用于账号安全验证和积分到账。"), QStringLiteral("phoneBindingRewardMessage"), body);
    m_message->setWordWrap(true);
    bodyLayout->addWidget(m_message);
    layout->addWidget(body);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *later = namedButton(tr("稍后再说"), QStringLiteral("phoneBindingRewardLater"), this);
    m_bind = namedButton(tr("立即绑定"), QStringLiteral("phoneBindingRewardBind"), this);
    buttons->addWidget(later);
    buttons->addWidget(m_bind);
    layout->addLayout(buttons);

    fitButtonWidth(m_send, 90);
    fitButtonWidth(later, 64);
    fitButtonWidth(m_bind, 76);

    m_cooldownTimer = new QTimer(this);
    m_cooldownTimer->setInterval(1000);
    connect(m_cooldownTimer, &QTimer::timeout, this, &PhoneBindingRewardDialog::tick);
    connect(m_send, &QPushButton::clicked, this, &PhoneBindingRewardDialog::sendCode);
    connect(m_bind, &QPushButton::clicked, this, &PhoneBindingRewardDialog::bind);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(later, &QPushButton::clicked, this, &QDialog::reject);
    // The zero timer sets the focus once the event loop runs, after construction is over. With the
    // field as its context, the call is dropped if the field is gone by then.
    QTimer::singleShot(0, m_mobile, [mobile = m_mobile] { mobile->setFocus(); });
}

void PhoneBindingRewardDialog::sendCode()
{
    const QString mobile = m_mobile->text().trimmed();
    if (!isValidBindingMobile(mobile)) {
        setMessage(tr("请输入有效的 11 位手机号"), true);
        return;
    }
    // Button and message change before the emit, so that an answer given inside a directly
    // connected slot is not overwritten afterwards.
    m_send->setEnabled(false);
    setMessage(tr("正在发送验证码…"), false);
    Q_EMIT sendCodeRequested(mobile);
}

// Checks the number again, since it may have been edited after the code was sent, and then the
// code. The first failing check sets the message and nothing is emitted.
void PhoneBindingRewardDialog::bind()
{
    const QString mobile = m_mobile->text().trimmed();
    const QString code = m_code->text().trimmed();
    // The field's validator also accepts fewer digits, even none, so the full length of six is
    // enforced here.
    static const QRegularExpression codePattern(QStringLiteral("^\\d{6}$"));
    if (!isValidBindingMobile(mobile)) {
        setMessage(tr("请输入有效的 11 位手机号"), true);
        return;
    }
    if (!codePattern.match(code).hasMatch()) {
        setMessage(tr("请输入 6 位数字验证码"), true);
        return;
    }
    m_bind->setEnabled(false);
    setMessage(tr("正在绑定手机号…"), false);
    Q_EMIT bindRequested(mobile, code);
}

// Answers sendCodeRequested(). Success leaves the button to the countdown, which keeps it
// disabled; failure enables it at once for another try.
void PhoneBindingRewardDialog::setSmsResult(bool success, const QString &message)
{
    setMessage(message, !success);
    if (success)
        startSmsCooldown();
    else
        m_send->setEnabled(true);
}

// The label is updated at once, so "60s" shows without waiting for the first tick. Calling this
// during a countdown starts it again from 60.
void PhoneBindingRewardDialog::startSmsCooldown()
{
    m_smsCooldownRemaining = kCooldownSeconds;
    updateSmsButton();
    m_cooldownTimer->start();
}

// Runs once a second: 60 becomes 59 and so on, and 1 becomes 0, where the button is released and
// the timer stops. Values below 2 go straight to 0, so the count can't turn negative.
void PhoneBindingRewardDialog::tick()
{
    m_smsCooldownRemaining = m_smsCooldownRemaining < 2 ? 0 : m_smsCooldownRemaining - 1;
    updateSmsButton();
    if (m_smsCooldownRemaining == 0)
        m_cooldownTimer->stop();
}

// Derives text, width and enabled state from the remaining seconds alone. The width is fitted
// again because the countdown text and the normal text differ in length.
void PhoneBindingRewardDialog::updateSmsButton()
{
    m_send->setText(m_smsCooldownRemaining > 0 ? tr("%1s 后重发").arg(m_smsCooldownRemaining) : tr("发送验证码"));
    fitButtonWidth(m_send, 90);
    m_send->setEnabled(m_smsCooldownRemaining == 0);
}

// Answers bindRequested(). Success closes the dialog as accepted; failure keeps it open with the
// input intact and enables the button again.
void PhoneBindingRewardDialog::setBindResult(bool success, const QString &message)
{
    setMessage(message, !success);
    if (success)
        accept();
    else
        m_bind->setEnabled(true);
}

void PhoneBindingRewardDialog::setMessage(const QString &text, bool error)
{
    m_message->setText(text);
    m_message->setProperty("error", error);
    // A style sheet doesn't reevaluate its [error="true"] selector when a dynamic property
    // changes, so without this pair the old colour would stay.
    m_message->style()->unpolish(m_message);
    m_message->style()->polish(m_message);
}

} // namespace TelvoCommerce
