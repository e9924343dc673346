/*
 * Builds the account page's profile card and keeps it in step with the signed-in account. Data
 * comes in through setAccountState, which stores one snapshot in m_state, and
 * refreshStatePresentation rewrites the labels, buttons and figures from it. Nickname saves, SMS
 * code requests and phone binds share one shape: the control is locked, a signal goes out, and a
 * matching set...Result call unlocks it and shows the outcome. Those results do not alter m_state,
 * so a new nickname or number appears only after another setAccountState. Signing out drops any
 * edit or countdown still open.
 */
#include "ui/commerce/AccountPage.h"

#include "ui/commerce/CommerceWidgets.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace TelvoCommerce {

namespace {

const QString kErrorStyle = QStringLiteral("color: #b42318;");
// The avatar of nobody: the same figure the rail shows signed out.
const QString kPlaceholderLetter = QStringLiteral("人");
// Counted as QString counts, in UTF-16 units, so a character stored as a surrogate pair uses two
// of the 32. The same limit decides which names may be saved and which are shortened for display.
constexpr int kNicknameMaxLength = 32;

QLineEdit *accountField(QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setProperty("commerceField", true);
    return edit;
}

QFrame *card(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("commerceCard", true);
    return frame;
}

// The first character (a whole surrogate pair when it is one), upper-cased.
QString initialOf(const QString &name)
{
    // The size test comes first so that at(0) is never reached on an empty name; left(1) then
    // simply gives an empty string. "anna" yields "A", while a name that opens with a surrogate
    // pair keeps both units, since half a pair is not a character.
    const qsizetype length = name.size() > 1 && name.at(0).isHighSurrogate() ? 2 : 1;
    return name.left(length).toUpper();
}

} // namespace

QString maskedMobile(const QString &phone)
{
    // This is a free function, so it borrows AccountPage::tr to have the text looked up in the
    // page's translation context.
    if (phone.isEmpty())
        return AccountPage::tr("未绑定手机");
    // Only the length and the first character are tested. Three leading and four trailing
    // characters stay, which hides the middle four of eleven: 13812345678 becomes 138****5678. A
    // number with a country prefix fails the length test and is shown whole.
    if (phone.size() == 11 && phone.startsWith(QLatin1Char('1')))
        return phone.left(3) + QStringLiteral("****") + phone.right(4);
    return phone;
}

AccountPage::AccountPage(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("commerceAccountPage"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("commercePageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the width of the viewport, and with the horizontal bar switched off
    // anything wider could not be scrolled to. Long content therefore has to wrap or be shortened,
    // as the nickname is.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("commercePageBody"));
    body->setAttribute(Qt::WA_StyledBackground, true);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 18);
    column->setSpacing(8);
    column->addWidget(buildProfileCard(body));
    column->addWidget(buildLedgerCard(body));
    column->addStretch();
    scroll->setWidget(body);

    m_query.page = 1;
    m_query.pageSize = ledgerPageSize;
    // Must stay last: the refresh writes to widgets of both cards through member pointers that are
    // null until the cards have been built.
    refreshStatePresentation();
}

QWidget *AccountPage::buildProfileCard(QWidget *parent)
{
    QFrame *section = card(parent);
    section->setObjectName(QStringLiteral("commerceAccountProfileSection"));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(22, 18, 22, 0);
    column->setSpacing(12);

    auto *headingRow = new QHBoxLayout;
    QLabel *heading = plainTextLabel(tr("账号资料"), section);
    heading->setProperty("commerceHeading", true);
    headingRow->addWidget(heading);
    m_profileMessage = mutedLabel(tr("登录后自动同步后台资料"), section);
    m_profileMessage->setObjectName(QStringLiteral("commerceAccountProfileMessage"));
    m_profileMessage->setWordWrap(true);
    headingRow->addWidget(m_profileMessage, 1);
    QPushButton *invoice = secondaryCompactButton(tr("发票申请"), section);
    invoice->setObjectName(QStringLiteral("commerceAccountInvoice"));
    headingRow->addWidget(invoice);
    column->addLayout(headingRow);

    QFrame *identity = card(section);
    auto *identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(16, 12, 0, 12);
    identityRow->setSpacing(12);
    m_avatar = plainTextLabel(kPlaceholderLetter, identity);
    m_avatar->setObjectName(QStringLiteral("commerceAvatarTile"));
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setFixedSize(48, 48);
    identityRow->addWidget(m_avatar);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(5);
    m_nickname = plainTextLabel(QStringLiteral("--"), identity);
    m_nickname->setObjectName(QStringLiteral("commerceAccountNickname"));
    m_nickname->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    m_nickname->setToolTip(tr("双击编辑昵称"));
    // QLabel has no double-click signal, so eventFilter catches the event and opens the editor.
    m_nickname->installEventFilter(this);
    m_nicknameEdit = textButton(tr("编辑"), identity);
    m_nicknameEdit->setObjectName(QStringLiteral("commerceAccountNicknameEdit"));
    m_nicknameEditor = accountField(identity);
    m_nicknameEditor->setObjectName(QStringLiteral("commerceAccountNicknameEditor"));
    m_nicknameEditor->setMaximumWidth(260);
    m_nicknameEditor->hide();
    m_nicknameSave = textButton(tr("保存"), identity);
    m_nicknameSave->setObjectName(QStringLiteral("commerceAccountNicknameSave"));
    m_nicknameSave->hide();
    m_nicknameCancel = textButton(tr("取消"), identity);
    m_nicknameCancel->setObjectName(QStringLiteral("commerceAccountNicknameCancel"));
    m_nicknameCancel->hide();
    // The casts give the braced list a single element type; labels, buttons and line edits would
    // not deduce to one.
    for (QWidget *w : {static_cast<QWidget *>(m_nickname), static_cast<QWidget *>(m_nicknameEdit),
                       static_cast<QWidget *>(m_nicknameEditor), static_cast<QWidget *>(m_nicknameSave),
                       static_cast<QWidget *>(m_nicknameCancel)})
        nameRow->addWidget(w);
    nameRow->addStretch();
    names->addLayout(nameRow);

    auto *detailRow = new QHBoxLayout;
    detailRow->setSpacing(6);
    m_username = mutedLabel(QStringLiteral("@--"), identity);
    m_username->setObjectName(QStringLiteral("commerceAccountUsername"));
    m_phone = mutedLabel(tr("未绑定手机"), identity);
    m_phone->setObjectName(QStringLiteral("commerceAccountPhone"));
    m_phoneToggle = textButton(tr("绑定"), identity);
    m_phoneToggle->setObjectName(QStringLiteral("commerceAccountPhoneToggle"));
    m_emailSeparator = mutedLabel(QStringLiteral("·"), identity);
    m_email = mutedLabel(QString(), identity);
    m_email->setObjectName(QStringLiteral("commerceAccountEmail"));
    detailRow->addWidget(m_username);
    detailRow->addWidget(mutedLabel(QStringLiteral("·"), identity));
    detailRow->addWidget(m_phone);
    detailRow->addWidget(m_phoneToggle);
    detailRow->addWidget(m_emailSeparator);
    detailRow->addWidget(m_email);
    detailRow->addStretch();
    names->addLayout(detailRow);
    identityRow->addLayout(names, 1);

    m_action = secondaryCompactButton(tr("登录"), identity);
    m_action->setObjectName(QStringLiteral("commerceAccountAction"));
    identityRow->addWidget(m_action);
    column->addWidget(identity);
    column->addWidget(buildPhoneEditor(section));

    // The state is read at the moment of the click, not when the connection is made, so the same
    // button follows later sign-ins and sign-outs without being reconnected.
    connect(invoice, &QPushButton::clicked, this, [this] {
        if (m_state.authenticated)
            Q_EMIT invoiceRequested();
        else
            Q_EMIT signInRequested();
    });
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_state.authenticated)
            Q_EMIT logoutRequested();
        else
            Q_EMIT signInRequested();
    });
    connect(m_nicknameEdit, &QPushButton::clicked, this, &AccountPage::beginNicknameEdit);
    connect(m_nicknameSave, &QPushButton::clicked, this, [this] { finishNicknameEdit(true); });
    connect(m_nicknameCancel, &QPushButton::clicked, this, [this] { finishNicknameEdit(false); });
    connect(m_nicknameEditor, &QLineEdit::returnPressed, this, [this] { finishNicknameEdit(true); });
    // isVisibleTo(this) asks whether the editor is open within the page, whereas isVisible() would
    // also be false whenever the page itself is not on screen.
    connect(m_phoneToggle, &QPushButton::clicked, this, [this] { showPhoneEditor(!m_phoneEditor->isVisibleTo(this)); });
    return section;
}

QWidget *AccountPage::buildPhoneEditor(QWidget *parent)
{
    m_phoneEditor = card(parent);
    m_phoneEditor->setObjectName(QStringLiteral("commerceAccountPhoneEditor"));
    auto *column = new QVBoxLayout(m_phoneEditor);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);
    QLabel *title = plainTextLabel(tr("更换手机号"), m_phoneEditor);
    title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    column->addWidget(title);
    column->addWidget(mutedLabel(tr("输入手机号并完成短信验证"), m_phoneEditor));
    m_mobileField = accountField(m_phoneEditor);
    m_mobileField->setObjectName(QStringLiteral("commerceAccountPhoneMobile"));
    m_mobileField->setMaxLength(11);
    m_mobileField->setPlaceholderText(tr("请输入 11 位手机号"));
    column->addWidget(m_mobileField);
    auto *codeRow = new QHBoxLayout;
    m_codeField = accountField(m_phoneEditor);
    m_codeField->setObjectName(QStringLiteral("commerceAccountPhoneCode"));
    m_codeField->setMaxLength(6);
    m_codeField->setPlaceholderText(tr("6 位数字"));
    codeRow->addWidget(m_codeField, 1);
    m_sendCode = secondaryCompactButton(tr("发送验证码"), m_phoneEditor);
    m_sendCode->setObjectName(QStringLiteral("commerceAccountPhoneSend"));
    codeRow->addWidget(m_sendCode);
    column->addLayout(codeRow);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton *cancel = secondaryCompactButton(tr("取消"), m_phoneEditor);
    cancel->setObjectName(QStringLiteral("commerceAccountPhoneCancel"));
    m_confirmBind = primaryCompactButton(tr("确认更换"), m_phoneEditor);
    m_confirmBind->setObjectName(QStringLiteral("commerceAccountPhoneConfirm"));
    buttons->addWidget(cancel);
    buttons->addWidget(m_confirmBind);
    column->addLayout(buttons);
    m_phoneEditor->hide();

    // The timer belongs to the page and not to the editor frame, and closing the editor does not
    // stop it. Cancelling and reopening therefore does not shorten the wait for another code.
    m_cooldownTimer = new QTimer(this);
    m_cooldownTimer->setObjectName(QStringLiteral("commerceAccountPhoneCooldown"));
    m_cooldownTimer->setInterval(1000);
    connect(m_cooldownTimer, &QTimer::timeout, this, &AccountPage::tickCooldown);
    connect(cancel, &QPushButton::clicked, this, [this] { showPhoneEditor(false); });
    // The button is locked before the signal goes out. That blocks a second click while the
    // request is pending, and if a receiver answers during the emit, its result is not overwritten
    // afterwards. setPhoneSmsResult or stopCooldown ends the sending state.
    connect(m_sendCode, &QPushButton::clicked, this, [this] {
        m_sendCode->setEnabled(false);
        m_sendCode->setText(tr("发送中..."));
        Q_EMIT phoneSmsCodeRequested(m_mobileField->text().trimmed());
    });
    // Locked before the emit for the same reason as the send button; setPhoneBindResult unlocks
    // it, and so does a refresh in the signed-out state.
    connect(m_confirmBind, &QPushButton::clicked, this, [this] {
        m_confirmBind->setEnabled(false);
        m_confirmBind->setText(tr("正在绑定..."));
        Q_EMIT phoneBindRequested(m_mobileField->text().trimmed(), m_codeField->text().trimmed());
    });
    return m_phoneEditor;
}

bool AccountPage::eventFilter(QObject *watched, QEvent *event)
{
    // The table's show and hide are only observed. Control falls through to the base class, so the
    // table still receives the event itself.
    if (watched == m_table && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        fitLedgerColumns(event->type() == QEvent::Show);
    if (watched == m_nickname && event->type() == QEvent::MouseButtonDblClick) {
        beginNicknameEdit();
        return true;
    }
    // The type test must precede the cast, because only key events are QKeyEvent objects.
    // Returning true consumes Escape, so it cancels the edit and does not travel on to a parent or
    // dialog.
    if (watched == m_nicknameEditor && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        finishNicknameEdit(false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Compares the old and new accounts before m_state is overwritten. The cached figures survive only
// when both states are signed in under the same trimmed username, so a sign-in, a sign-out or a
// switch of user empties them, while a plain refresh of one account keeps them.
void AccountPage::setAccountState(const AccountViewState &state)
{
    const bool sameAccount = m_state.authenticated && state.authenticated
        && m_state.username.trimmed() == state.username.trimmed();
    if (!sameAccount)
        m_summary = SummaryCache();
    m_state = state;
    refreshStatePresentation();
}

QString AccountPage::displayName() const
{
    if (!m_state.authenticated)
        return QStringLiteral("--");
    // Falls back to the username when there is no nickname. Both may be empty, in which case the
    // avatar shows the placeholder letter.
    return m_state.nickname.isEmpty() ? m_state.username : m_state.nickname;
}

// Can be called repeatedly, since it derives everything from m_state. While signed in it leaves
// the text typed into the nickname and phone fields alone, so a background refresh does not wipe
// an edit in progress.
void AccountPage::refreshStatePresentation()
{
    const bool signedIn = m_state.authenticated;
    const bool busy = m_state.busy;
    const QString name = displayName();
    // The service may hand out a longer name than it lets us set: shown in
    // full it would widen the page past the window.
    const bool elided = name.size() > kNicknameMaxLength;
    QString shownName = name;
    if (elided) {
        // One place is kept for the ellipsis: a 40-letter name becomes 31 letters plus the
        // ellipsis, 32 in all. If the 31st unit is the first half of a surrogate pair, the cut
        // moves back to 30 so the pair is not split.
        qsizetype cut = kNicknameMaxLength - 1;
        if (name.at(cut - 1).isHighSurrogate())
            --cut;
        shownName = name.left(cut) + QChar(0x2026);
    }
    m_nickname->setText(shownName);
    // The tooltip carries the full name when the label had to shorten it.
    m_nickname->setToolTip(elided ? name + QLatin1Char('\n') + tr("双击编辑昵称") : tr("双击编辑昵称"));
    m_username->setText(signedIn ? QStringLiteral("@%1").arg(m_state.username) : QStringLiteral("@--"));
    m_avatar->setText(signedIn && !name.isEmpty() ? initialOf(name) : kPlaceholderLetter);
    m_action->setText(signedIn ? tr("退出登录") : tr("登录"));

    // Busy takes precedence over the sign-in state. For an idle, signed-in account the text is
    // empty, which clears whatever setProfileMessage last showed; a message meant to stay visible
    // must be set after the state, not before.
    const QString message = busy ? tr("正在恢复账户") : (signedIn ? QString() : tr("登录后自动同步后台资料"));
    m_profileMessage->setText(message);
    m_profileMessage->setVisible(!message.isEmpty());

    const QString email = m_state.email.trimmed();
    const bool showEmail = signedIn && !email.isEmpty();
    m_email->setText(showEmail ? email : QString());
    m_email->setVisible(showEmail);
    m_emailSeparator->setVisible(showEmail);

    m_phone->setText(maskedMobile(m_state.phone));
    updatePhoneToggleText();
    m_phoneToggle->setEnabled(!busy);
    m_nicknameEdit->setVisible(signedIn);
    m_nicknameEdit->setEnabled(signedIn && !busy);

    m_balance->setText(signedIn ? tr("%1 点").arg(m_state.balancePoints) : tr("-- 点"));
    refreshLedgerSummaryPresentation();

    if (signedIn)
        return;
    // Only the signed-out state gets this far. Requests may still be pending for the account that
    // left, so locked controls are released here and do not wait for an answer. Ending the
    // countdown and clearing the code keep the next account from inheriting either.
    m_outboxHint->hide();
    setNicknameControlsEnabled(true);
    closeNicknameEditor();
    m_nicknameEdit->hide();
    m_phoneEditor->hide();
    m_confirmBind->setEnabled(true);
    m_confirmBind->setText(tr("绑定手机号"));
    stopCooldown();
    m_codeField->clear();
}

// Reads the editor's visibility as it is now, so a caller that opens or closes the editor has to
// do that first, as showPhoneEditor does.
void AccountPage::updatePhoneToggleText()
{
    if (m_phoneEditor->isVisibleTo(this))
        m_phoneToggle->setText(tr("收起"));
    else
        m_phoneToggle->setText(m_state.phone.isEmpty() ? tr("绑定") : tr("更换"));
}

void AccountPage::setProfileMessage(const QString &text, bool error)
{
    m_profileMessage->setText(text);
    // Text made only of spaces hides the label too, so it takes no room in the heading row.
    m_profileMessage->setVisible(!text.trimmed().isEmpty());
    // Every account refresh reports twice; an unchanged sheet would still
    // restyle the label.
    const QString style = error ? kErrorStyle : QString();
    if (m_profileMessage->styleSheet() != style)
        m_profileMessage->setStyleSheet(style);
}

void AccountPage::beginNicknameEdit()
{
    // The nickname label reacts to a double-click even when nobody is signed in, so the check has
    // to be here and not only on the edit button.
    if (!m_state.authenticated)
        return;
    // Prefilled with the full name, not the shortened label text, so saving cannot store the
    // ellipsis.
    m_nicknameEditor->setText(displayName());
    m_nickname->hide();
    m_nicknameEdit->hide();
    m_nicknameEditor->show();
    m_nicknameSave->show();
    m_nicknameCancel->show();
    // Runs on every edit, yet the filter does not pile up: Qt moves a filter that is already
    // installed instead of adding it twice.
    m_nicknameEditor->installEventFilter(this);
    m_nicknameEditor->setFocus();
    m_nicknameEditor->selectAll();
}

void AccountPage::closeNicknameEditor()
{
    m_nicknameEditor->hide();
    m_nicknameSave->hide();
    m_nicknameCancel->hide();
    m_nickname->show();
    m_nicknameEdit->setVisible(m_state.authenticated);
}

void AccountPage::setNicknameControlsEnabled(bool enabled)
{
    m_nicknameEditor->setEnabled(enabled);
    m_nicknameSave->setEnabled(enabled);
    m_nicknameCancel->setEnabled(enabled);
}

// Enter, the two buttons and Escape all end here. A save that passes the checks leaves the editor
// open but locked until setNicknameResult arrives; a refused one leaves it open with the typed
// text for correction.
void AccountPage::finishNicknameEdit(bool save)
{
    // Ignores calls made while no edit is open, since this is also a public slot.
    if (!m_nicknameEditor->isVisibleTo(this))
        return;
    const QString text = m_nicknameEditor->text().trimmed();
    if (!save) {
        closeNicknameEditor();
        return;
    }
    if (text.isEmpty()) {
        setProfileMessage(tr("昵称不能为空"), true);
        m_nicknameEditor->setFocus();
        return;
    }
    // The field itself has no maximum length, so a long entry is reported and not silently cut.
    // The check uses the trimmed text: 32 units pass, 33 are refused, and surrounding spaces do
    // not count.
    if (text.size() > kNicknameMaxLength) {
        setProfileMessage(tr("昵称不能超过 32 个字符"), true);
        m_nicknameEditor->setFocus();
        return;
    }
    // Nothing changed, so no request is sent. The comparison is with the stored nickname, not the
    // displayed name: an account without a nickname that confirms its prefilled username does send
    // it.
    if (text == m_state.nickname) {
        closeNicknameEditor();
        return;
    }
    // Locking comes before the emit so that a receiver answering at once has its unlock take
    // effect last. It also stops Enter from sending the name twice.
    setNicknameControlsEnabled(false);
    setProfileMessage(tr("正在保存昵称..."), false);
    Q_EMIT nicknameUpdateRequested(text);
}

void AccountPage::setNicknameResult(bool ok, const QString &message)
{
    // Comes first because a disabled field cannot take the focus that the failure path gives back.
    // After a failure the typed name stays for another try.
    setNicknameControlsEnabled(true);
    setProfileMessage(message, !ok);
    if (ok) {
        closeNicknameEditor();
        return;
    }
    m_nicknameEditor->setFocus();
}

void AccountPage::showPhoneEditor(bool show)
{
    if (!m_state.authenticated) {
        Q_EMIT signInRequested();
        return;
    }
    m_phoneEditor->setVisible(show);
    // Closing discards the code but keeps the mobile number, so reopening the editor does not mean
    // typing it again.
    if (!show)
        m_codeField->clear();
    updatePhoneToggleText();
}

void AccountPage::setPhoneSmsResult(bool ok, const QString &message)
{
    setProfileMessage(message, !ok);
    if (!ok) {
        m_sendCode->setEnabled(true);
        m_sendCode->setText(tr("发送验证码"));
        return;
    }
    // The first second is shown here because the timer's first tick comes only after a full
    // interval. A failed request starts no countdown, so it can be repeated immediately.
    m_cooldownLeft = smsCooldownSeconds;
    m_sendCode->setEnabled(false);
    m_sendCode->setText(tr("%1s 后重发").arg(m_cooldownLeft));
    m_cooldownTimer->start();
}

void AccountPage::tickCooldown()
{
    // Stops at 1 so that the button never reads 0s: it shows 60 at the start, 1 after 59 ticks,
    // and the 60th tick makes it available again.
    if (m_cooldownLeft < 2) {
        stopCooldown();
        return;
    }
    --m_cooldownLeft;
    m_sendCode->setText(tr("%1s 后重发").arg(m_cooldownLeft));
}

// Also used on sign-out, when no countdown may be running; stopping an idle timer does nothing,
// and the button still returns from its sending state.
void AccountPage::stopCooldown()
{
    m_cooldownLeft = 0;
    m_cooldownTimer->stop();
    m_sendCode->setEnabled(true);
    m_sendCode->setText(tr("发送验证码"));
}

void AccountPage::setPhoneBindResult(bool ok, const QString &message)
{
    m_confirmBind->setEnabled(true);
    m_confirmBind->setText(m_state.phone.isEmpty() ? tr("绑定手机号") : tr("确认更换"));
    setProfileMessage(message, !ok);
    // After a failure the editor stays open with the number and code in place, so the user can
    // correct them and confirm again.
    if (!ok)
        return;
    showPhoneEditor(false);
    // Closing the editor does not clear the number, so it is removed here once the bind has
    // succeeded.
    m_mobileField->clear();
    m_codeField->clear();
}

} // namespace TelvoCommerce
