/*
 * Builds the frame around the commerce pages: a navigation rail beside a column that holds a
 * connection banner and a stack of pages. Page changes go through showPage, which keeps the stack,
 * the title and the checked rail button in step and then announces the page. Requests travel
 * outwards as the shell's own signals, mostly by signal-to-signal connections, and results come
 * back through setters that hand them to the page concerned. The shell itself keeps little state:
 * the current page, the last account state, the translation title and a serial that tells an old
 * banner timer from a current one. It does no service work of its own.
 */
#include "ui/commerce/CommerceShell.h"

#include "ui/commerce/AccountPage.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/SettingsPage.h"
#include "ui/commerce/SupportPage.h"
#include "ui/commerce/TutorialDialog.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace TelvoCommerce {

namespace {

// Applies to the recovered notice alone; the other visible banner states stay until the next state
// call replaces them.
constexpr int kRecoveredBannerMs = 3000;

// Draws one rail icon in a single colour, chosen by kind 0 to 6; another kind gives a fully
// transparent pixmap. The bitmap has 40 device pixels a side at ratio 2, so the coordinates below
// run from 0 to 20.
QPixmap navigationPixmap(int kind, const QColor &color)
{
    QPixmap pixmap(40, 40);
    pixmap.setDevicePixelRatio(2.0);
    // A new pixmap holds undefined pixels, so it has to be cleared before the first shape is
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    switch (kind) {
    case 0: {
        painter.drawEllipse(QRectF(2, 2, 16, 14));
        const QPointF tail[] = {{5, 13}, {3.2, 18.5}, {9.4, 15.6}};
        painter.drawPolygon(tail, 3);
        break;
    }
    case 1: {
        const QPointF star[] = {{10, 1.2}, {12.2, 7.8}, {18.8, 10}, {12.2, 12.2},
                                {10, 18.8}, {7.8, 12.2}, {1.2, 10}, {7.8, 7.8}};
        painter.drawPolygon(star, 8);
        break;
    }
    case 2: {
        painter.drawEllipse(QRectF(6, 1.5, 8, 8));
        QPainterPath body(QPointF(2.5, 18.5));
        body.cubicTo(QPointF(2.8, 13.3), QPointF(5.8, 11), QPointF(10, 11));
        body.cubicTo(QPointF(14.2, 11), QPointF(17.2, 13.3), QPointF(17.5, 18.5));
        body.closeSubpath();
        painter.drawPath(body);
        break;
    }
    case 3: {
        const QPointF crown[] = {{2, 5.5}, {6.4, 8.7}, {9.8, 2}, {13.3, 8.7}, {18, 5.5}, {16.7, 15}, {3.3, 15}};
        painter.drawPolygon(crown, 7);
        painter.drawRect(QRectF(3, 16.5, 14, 2));
        break;
    }
    case 4:
        painter.drawRect(QRectF(2, 3, 5, 15));
        painter.drawRect(QRectF(8.5, 6, 3, 12));
        painter.drawRect(QRectF(13, 8, 5, 10));
        break;
    case 5: {
        const QPointF page[] = {{3, 1}, {12, 1}, {17, 6}, {17, 19}, {3, 19}};
        painter.drawPolygon(page, 5);
        // The fold is drawn as translucent white lines over the page already filled in the icon
        // colour, so the brush and pen may only change after the polygon.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, 150), 1.2));
        painter.drawLine(QPointF(12, 1.5), QPointF(12, 6));
        painter.drawLine(QPointF(12, 6), QPointF(16.5, 6));
        break;
    }
    case 6: {
        // With the origin at the centre, eight turns of 45 degrees place the teeth evenly around
        // the full circle. The saved transform has to come back before the rings, whose rectangles
        // are given in plain icon coordinates.
        painter.save();
        painter.translate(10, 10);
        for (int tooth = 0; tooth < 8; ++tooth) {
            painter.drawRoundedRect(QRectF(-1.7, -9.5, 3.4, 5), 0.8, 0.8);
            painter.rotate(45);
        }
        painter.restore();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(color, 3.2));
        // The circle's radius is 5.8 and the pen is 3.2 wide, so the ring covers radii 4.2 to 7.4.
        // The teeth reach from 4.5 to 9.5 and therefore join it without a gap.
        painter.drawEllipse(QRectF(4.2, 4.2, 11.6, 11.6));
        painter.setPen(QPen(color, 2));
        painter.drawEllipse(QRectF(8, 8, 4, 4));
        break;
    }
    default:
        break;
    }
    return pixmap;
}

// Style sheet rules that select on a dynamic property are not evaluated again when the property
// changes. Removing and reapplying the style forces that, so call this after setProperty, not
// before.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

// A checked button uses the On pixmaps and a hovered one the Active pixmaps, so the accent colour
// marks both the current page and the button under the mouse. Only an unchecked, unhovered button
// gets the idle grey.
QIcon CommerceShell::navigationIcon(int kind)
{
    const QColor idle(QStringLiteral("#3f3f46"));
    const QColor accent(QStringLiteral("#4c55c9"));
    QIcon icon;
    icon.addPixmap(navigationPixmap(kind, idle), QIcon::Normal, QIcon::Off);
    const QPixmap lit = navigationPixmap(kind, accent);
    icon.addPixmap(lit, QIcon::Normal, QIcon::On);
    icon.addPixmap(lit, QIcon::Active, QIcon::Off);
    icon.addPixmap(lit, QIcon::Active, QIcon::On);
    return icon;
}

// The order of construction matters. buildRail creates the button group and the identity labels,
// the column needs the finished stack, and connectPages needs the pages and both dialogs.
// updateIdentity and showPage come last because they write to widgets from all of these without
// null checks.
CommerceShell::CommerceShell(const BuildSettings &settings, QWidget *parent, const PaymentTimings &paymentTimings)
    : QWidget(parent)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("commerceShell"));
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(commerceStyleSheet());

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildRail());

    // The stack's pages exist before the column is built into the layout.
    m_stack = new QStackedWidget(this);
    m_accountPage = new AccountPage(m_stack);
    m_servicePage = new MemberServicePage(m_settings, m_stack, paymentTimings);
    auto *placeholder = new QWidget(m_stack);
    auto *placeholderLayout = new QVBoxLayout(placeholder);
    auto *placeholderLabel = new QLabel(tr("正在接入现有翻译工作区..."), placeholder);
    placeholderLabel->setTextFormat(Qt::PlainText);
    placeholderLabel->setAlignment(Qt::AlignCenter);
    placeholderLabel->setProperty("commerceMuted", true);
    placeholderLayout->addWidget(placeholderLabel, 0, Qt::AlignCenter);
    m_supportPage = new SupportPage(m_settings, m_stack);
    m_settingsPage = new SettingsPage(m_settings, m_stack);
    auto *glossaryPlaceholder = new QWidget(m_stack);
    // The order of these calls must match the numeric values of Page, because showPage and
    // hostWorkspace use int(page) directly as the stack index. A page inserted in the middle
    // shifts those after it and needs the same change in the enum.
    m_stack->addWidget(m_accountPage);
    m_stack->addWidget(m_servicePage);
    m_stack->addWidget(placeholder);
    m_stack->addWidget(m_supportPage);
    m_stack->addWidget(m_settingsPage);
    m_stack->addWidget(glossaryPlaceholder);

    layout->addWidget(buildWorkspaceColumn(), 1);

    m_authDialog = new AuthDialog(this);
    m_tutorialDialog = new TutorialDialog(m_settings, this);

    connectPages();
    updateIdentity();
    // The first call sets the stack, title and checked button together. Code outside cannot have
    // connected to pageChanged yet, so it has to take the starting page as given.
    showPage(Page::Translation);
}

CommerceShell::~CommerceShell()
{
    // The WeChat window is parented to the top-level window, which may outlive us.
    if (m_wechatDialog)
        delete m_wechatDialog.data();
}

// Fills the rail from top to bottom, with a stretch between the identity button and the
// navigation. It also creates m_navigation and sets m_translationTitle, which the constructor's
// later steps and showPage rely on.
QWidget *CommerceShell::buildRail()
{
    auto *rail = new QFrame(this);
    rail->setObjectName(QStringLiteral("commerceNavigationRail"));
    rail->setFixedWidth(122);
    auto *layout = new QVBoxLayout(rail);
    layout->setContentsMargins(8, 14, 8, 10);
    layout->setSpacing(6);

    m_identityButton = new QPushButton(rail);
    m_identityButton->setObjectName(QStringLiteral("commerceIdentityButton"));
    m_identityButton->setFixedHeight(86);
    m_identityButton->setCursor(Qt::PointingHandCursor);
    auto *identity = new QVBoxLayout(m_identityButton);
    identity->setContentsMargins(5, 5, 5, 5);
    identity->setSpacing(2);
    identity->setAlignment(Qt::AlignCenter);
    m_avatar = new QLabel(tr("人"), m_identityButton);
    m_avatar->setObjectName(QStringLiteral("commerceBrandAvatar"));
    m_level = new QLabel(tr("未登录"), m_identityButton);
    m_level->setObjectName(QStringLiteral("commerceIdentityLevel"));
    m_name = new QLabel(tr("未登录"), m_identityButton);
    m_name->setObjectName(QStringLiteral("commerceIdentityName"));
    for (QLabel *label : {m_avatar, m_level, m_name}) {
        // The name label later shows a nickname or user name, and plain text keeps any markup in
        // it from being interpreted.
        label->setTextFormat(Qt::PlainText);
        // The labels lie on top of the button and would otherwise take the mouse events, leaving
        // it clickable only in the gaps between them.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        identity->addWidget(label, 0, Qt::AlignHCenter);
    }
    m_avatar->setAlignment(Qt::AlignCenter);
    m_level->setAlignment(Qt::AlignCenter);
    m_name->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_identityButton);
    layout->addStretch(1);

    // The group must exist before the first makeNavigationButton call, which adds to it. Being
    // exclusive, it unchecks the previous button whenever another one is checked.
    m_navigation = new QButtonGroup(this);
    m_navigation->setExclusive(true);

    QPushButton *support = makeNavigationButton(tr("智能客服"), Page::Support, navigationIcon(0));
    support->setObjectName(QStringLiteral("commerceSupportNavigation"));
    connect(support, &QPushButton::clicked, this, &CommerceShell::customerSupportRequested);
    layout->addWidget(support);

    // This button stays out of the group and is not checkable: it opens a dialog over the current
    // page, so the highlighted page must not change.
    auto *tutorial = new QPushButton(navigationIcon(1), tr("新手引导"), rail);
    tutorial->setObjectName(QStringLiteral("commerceTutorialNavigation"));
    tutorial->setProperty("commerceNav", true);
    tutorial->setIconSize(QSize(16, 16));
    tutorial->setCursor(Qt::PointingHandCursor);
    connect(tutorial, &QPushButton::clicked, this, [this] {
        // Directly connected listeners run before the dialog opens, so they can still prepare for
        // it.
        Q_EMIT tutorialRequested();
        m_tutorialDialog->setWindowModality(Qt::WindowModal);
        m_tutorialDialog->open();
        // When the dialog is already open, raising and activating it brings the existing window
        // forward.
        m_tutorialDialog->raise();
        m_tutorialDialog->activateWindow();
    });
    layout->addWidget(tutorial);

    layout->addWidget(makeNavigationButton(tr("我的账户"), Page::Account, navigationIcon(2)));
    layout->addWidget(makeNavigationButton(tr("会员服务"), Page::MemberService, navigationIcon(3)));

    QPushButton *glossary = makeNavigationButton(tr("术语管理"), Page::Glossary, navigationIcon(4));
    glossary->setObjectName(QStringLiteral("commerceGlossaryNavigation"));
    connect(glossary, &QPushButton::clicked, this, &CommerceShell::glossaryRequested);
    layout->addWidget(glossary);

    m_translationTitle = tr("文档翻译");
    layout->addWidget(makeNavigationButton(m_translationTitle, Page::Translation, navigationIcon(5)));

    QPushButton *settings = makeNavigationButton(QString(), Page::Settings, navigationIcon(6));
    settings->setObjectName(QStringLiteral("commerceSettingsNavigation"));
    // The button has an icon and no text, so the tooltip is what names it for the user.
    settings->setToolTip(tr("配置"));
    settings->setIconSize(QSize(18, 18));
    settings->setFixedSize(36, 36);
    layout->addWidget(settings);

    // The button's own clicked (the signals above) comes before the group's.
    connect(m_navigation, &QButtonGroup::idClicked, this, [this](int id) { showPage(static_cast<Page>(id)); });
    return rail;
}

// Makes a checkable button whose group id is int(page). That id is what the group's click handler
// turns back into a Page, and what setTranslationTitle and updateNavigation use to find the
// button. Callers may replace the object name afterwards; the id must stay.
QPushButton *CommerceShell::makeNavigationButton(const QString &text, Page page, const QIcon &icon)
{
    auto *button = new QPushButton(icon, text, this);
    button->setObjectName(QStringLiteral("commercePageNavigation%1").arg(int(page)));
    button->setCheckable(true);
    button->setProperty("commerceNav", true);
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    m_navigation->addButton(button, int(page));
    return button;
}

// Stacks the top bar, the banner and the pages, and gives the pages all remaining height. It takes
// m_stack as it finds it, so the constructor has to create the stack first.
QWidget *CommerceShell::buildWorkspaceColumn()
{
    auto *column = new QWidget(this);
    column->setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *topBar = new QFrame(column);
    topBar->setObjectName(QStringLiteral("commerceTopBar"));
    topBar->setFixedHeight(64);
    auto *top = new QHBoxLayout(topBar);
    top->setContentsMargins(26, 0, 24, 0);
    m_pageTitle = new QLabel(tr("文档翻译"), topBar);
    m_pageTitle->setObjectName(QStringLiteral("commercePageTitle"));
    m_pageTitle->setTextFormat(Qt::PlainText);
    top->addWidget(m_pageTitle);
    top->addStretch(1);
    m_accountStatus = new QPushButton(tr("● 在线  ·  未登录  ·  -- 点"), topBar);
    m_accountStatus->setObjectName(QStringLiteral("commerceAccountStatus"));
    top->addWidget(m_accountStatus);
    // A hidden bar takes no room in the layout, but its widgets must still exist: showPage and
    // updateIdentity write to the title and the status button without checking for null.
    topBar->hide();
    layout->addWidget(topBar);

    m_banner = new QFrame(column);
    m_banner->setObjectName(QStringLiteral("commerceBackendConnectionBanner"));
    m_banner->setFixedHeight(40);
    m_banner->setProperty("connectionState", QStringLiteral("offline"));
    auto *banner = new QHBoxLayout(m_banner);
    banner->setContentsMargins(16, 4, 12, 4);
    banner->setSpacing(10);
    m_bannerLabel = new QLabel(tr("账户服务暂时不可用，请检查网络"), m_banner);
    m_bannerLabel->setObjectName(QStringLiteral("commerceOfflineBanner"));
    m_bannerLabel->setTextFormat(Qt::PlainText);
    banner->addWidget(m_bannerLabel, 1);
    m_bannerRetry = new QPushButton(tr("立即重试"), m_banner);
    m_bannerRetry->setObjectName(QStringLiteral("commerceBackendConnectionRetry"));
    m_bannerRetry->setCursor(Qt::PointingHandCursor);
    connect(m_bannerRetry, &QPushButton::clicked, this, &CommerceShell::backendConnectionRetryRequested);
    banner->addWidget(m_bannerRetry);
    // A child hidden explicitly does not reappear when its parent is shown, so
    // setBackendConnectionState has to show both the label and the banner.
    m_bannerLabel->hide();
    m_banner->hide();
    layout->addWidget(m_banner);

    layout->addWidget(m_stack, 1);
    return column;
}

// Joins the pages and dialogs to the shell. Most connections pass a signal straight on, arguments
// included, so whoever serves the shell needs no knowledge of its pages; sign-in, page switches
// and the legal page are handled here. Call it once only, since a second call would deliver each
// request twice.
void CommerceShell::connectPages()
{
    // A successful sign-in closes the dialog with accept, which does not emit rejected, so
    // signInDismissed stands for a dialog closed without success.
    connect(m_authDialog, &QDialog::rejected, this, &CommerceShell::signInDismissed);
    connect(m_identityButton, &QPushButton::clicked, this, [this] { showPage(Page::Account); });
    connect(m_accountStatus, &QPushButton::clicked, this, [this] { showPage(Page::Account); });
    connect(m_accountPage, &AccountPage::signInRequested, this, &CommerceShell::openSignIn);
    connect(m_servicePage, &MemberServicePage::signInRequested, this, &CommerceShell::openSignIn);

    connect(m_accountPage, &AccountPage::logoutRequested, this, &CommerceShell::logoutRequested);
    connect(m_accountPage, &AccountPage::refreshRequested, this, &CommerceShell::profileRefreshRequested);
    connect(m_accountPage, &AccountPage::nicknameUpdateRequested, this, &CommerceShell::nicknameUpdateRequested);
    connect(m_accountPage, &AccountPage::phoneSmsCodeRequested, this, &CommerceShell::phoneSmsCodeRequested);
    connect(m_accountPage, &AccountPage::phoneBindRequested, this, &CommerceShell::phoneBindRequested);
    connect(m_accountPage, &AccountPage::ledgerQueryRequested, this, &CommerceShell::ledgerQueryRequested);
    connect(m_accountPage, &AccountPage::billingOutboxRetryRequested, this,
            &CommerceShell::billingOutboxRetryRequested);
    // On the account page this request only leads to the member page. The shell's own
    // rechargeRequested comes from the service page, so no purchase starts here.
    connect(m_accountPage, &AccountPage::rechargeRequested, this, [this] { showPage(Page::MemberService); });
    // The page is switched first, so the invoice panel opens on a page that is already current.
    connect(m_accountPage, &AccountPage::invoiceRequested, this, [this] {
        showPage(Page::MemberService);
        m_servicePage->openInvoicePanel();
    });

    connect(m_servicePage, &MemberServicePage::rechargeRequested, this, &CommerceShell::rechargeRequested);
    connect(m_servicePage, &MemberServicePage::catalogRefreshRequested, this, &CommerceShell::catalogRefreshRequested);
    connect(m_servicePage, &MemberServicePage::ordersRefreshRequested, this, &CommerceShell::ordersRefreshRequested);
    connect(m_servicePage, &MemberServicePage::invoiceRequested, this, &CommerceShell::invoiceRequested);
    connect(m_servicePage, &MemberServicePage::invoiceAvailableOrdersRefreshRequested, this,
            &CommerceShell::invoiceAvailableOrdersRefreshRequested);
    connect(m_servicePage, &MemberServicePage::invoiceRecordsRefreshRequested, this,
            &CommerceShell::invoiceRecordsRefreshRequested);
    connect(m_servicePage, &MemberServicePage::invoiceApplicationSubmitRequested, this,
            &CommerceShell::invoiceApplicationSubmitRequested);
    connect(m_servicePage, &MemberServicePage::invoiceDetailRequested, this, &CommerceShell::invoiceDetailRequested);
    connect(m_servicePage, &MemberServicePage::invoiceProfileSaveRequested, this,
            &CommerceShell::invoiceProfileSaveRequested);
    connect(m_servicePage, &MemberServicePage::invoiceProfileClearRequested, this,
            &CommerceShell::invoiceProfileClearRequested);
    connect(m_servicePage, &MemberServicePage::paymentConfirmationRequested, this,
            &CommerceShell::paymentConfirmationRequested);
    // The billing rules have no signal of their own on the shell; asking for them triggers the
    // same profile refresh as the account page's refresh.
    connect(m_servicePage, &MemberServicePage::billingRulesRequested, this, &CommerceShell::profileRefreshRequested);

    // The settings page and the service page share these two outgoing signals, so a listener
    // cannot tell which one asked. That is why setInvoiceProfile answers both.
    connect(m_settingsPage, &SettingsPage::invoiceProfileSaveRequested, this,
            &CommerceShell::invoiceProfileSaveRequested);
    connect(m_settingsPage, &SettingsPage::invoiceProfileClearRequested, this,
            &CommerceShell::invoiceProfileClearRequested);

    connect(m_authDialog, &AuthDialog::authRequested, this, &CommerceShell::authRequested);
    connect(m_authDialog, &AuthDialog::smsCodeRequested, this, &CommerceShell::smsCodeRequested);
    connect(m_authDialog, &AuthDialog::wechatLoginRequested, this, &CommerceShell::wechatLoginRequested);
    connect(m_authDialog, &AuthDialog::userAgreementRequested, this,
            [this] { openPrivacyPage(tr("用户协议"), tr("无法打开用户协议页面，请稍后重试。")); });
    connect(m_authDialog, &AuthDialog::privacyPolicyRequested, this,
            [this] { openPrivacyPage(tr("隐私政策"), tr("无法打开隐私政策页面，请稍后重试。")); });
}

// Opens the web page in the system's browser. If the system reports that it could not, a modal
// warning appears over the sign-in dialog, with a text that depends on which link was clicked.
void CommerceShell::openPrivacyPage(const QString &title, const QString &failureText)
{
    // The agreement and the policy are one page of the product web site.
    if (QDesktopServices::openUrl(m_settings.productPage(QStringLiteral("/privacy.html"))))
        return;
    QMessageBox::warning(m_authDialog, title, failureText, QMessageBox::Ok);
}

// Stores the title as well as showing it, because showPage reads the stored copy each time the
// translation page is opened. The heading changes at once only if that page is current; otherwise
// it would overwrite another page's title.
void CommerceShell::setTranslationTitle(const QString &title)
{
    m_translationTitle = title;
    m_navigation->button(int(Page::Translation))->setText(title);
    if (m_currentPage == Page::Translation)
        m_pageTitle->setText(title);
}

// The common path for rail clicks, the identity button and switches made by code. The current page
// is stored first, as updateNavigation reads it, and the signal goes out last, so listeners see a
// finished switch. pageChanged is also emitted when the page was already current.
void CommerceShell::showPage(Page page)
{
    m_currentPage = page;
    m_stack->setCurrentIndex(int(page));
    switch (page) {
    case Page::Account: m_pageTitle->setText(tr("我的账户")); break;
    case Page::MemberService: m_pageTitle->setText(tr("会员服务")); break;
    case Page::Translation: m_pageTitle->setText(m_translationTitle); break;
    case Page::Support: m_pageTitle->setText(tr("智能客服")); break;
    case Page::Settings: m_pageTitle->setText(tr("设置")); break;
    case Page::Glossary: m_pageTitle->setText(tr("术语管理")); break;
    }
    updateNavigation();
    Q_EMIT pageChanged(page);
}

// Needed when the switch did not come from the rail, for example from the identity button.
// setChecked does not emit clicked, so the group's handler does not run and showPage is not
// entered again.
void CommerceShell::updateNavigation()
{
    if (QAbstractButton *button = m_navigation->button(int(m_currentPage)))
        button->setChecked(true);
}

// Derives the identity texts from m_accountState. The nickname wins over the user name: signed in
// with no nickname and user name "anna", the name reads "anna" and the avatar "A". If both are
// empty, the avatar falls back to its default character.
void CommerceShell::updateIdentity()
{
    const AccountViewState &state = m_accountState;
    const QString displayName = state.authenticated
                                    ? (!state.nickname.isEmpty() ? state.nickname : state.username)
                                    : tr("未登录");
    m_avatar->setText(state.authenticated && !displayName.isEmpty() ? displayName.left(1).toUpper() : tr("人"));
    // Busy is tested first, so a session being restored is not shown as signed out. Once signed in
    // and idle, the level label is left empty.
    if (state.busy)
        m_level->setText(tr("正在恢复账户"));
    else if (!state.authenticated)
        m_level->setText(tr("未登录"));
    else
        m_level->clear();
    m_name->setText(displayName);
    const QString who = state.busy ? tr("正在恢复账户") : displayName;
    // Signed out, a dash stands in for the balance, so that it cannot be mistaken for a real
    // balance of zero.
    const QString points = state.authenticated ? tr("%1 点").arg(state.balancePoints) : tr("-- 点");
    m_accountStatus->setText(tr("● 在线  ·  %1  ·  %2").arg(who, points));
}

// The stored copy is replaced first because updateIdentity reads it. The signal comes last, so a
// listener finds both pages and the rail already showing the new state.
void CommerceShell::setAccountState(const AccountViewState &state)
{
    m_accountState = state;
    m_accountPage->setAccountState(m_accountState);
    m_servicePage->setAccountState(m_accountState);
    updateIdentity();
    Q_EMIT accountStateChanged(m_accountState);
}

// Swaps the widget in one stack slot, with hosted recording the caller's widget for that slot. A
// null widget, or the one already hosted, changes nothing. A workspace that gets replaced is taken
// out but not deleted; it remains a child of the stack, and is destroyed with it, unless the
// caller gives it another parent.
void CommerceShell::hostWorkspace(int index, QWidget *widget, QPointer<QWidget> &hosted)
{
    if (!widget || widget == hosted)
        return;
    QWidget *previous = m_stack->widget(index);
    if (previous) {
        // Removal moves the later pages down by one, and the insertion at the same index moves
        // them back. With slot 2 replaced, the page at 3 is briefly at 2, so no page may be chosen
        // by index between the two calls.
        m_stack->removeWidget(previous);
        // The placeholder is ours; a workspace hosted before belongs to the caller.
        if (previous != hosted)
            previous->deleteLater();
    }
    hosted = widget;
    m_stack->insertWidget(index, widget);
    // Removing the visible widget makes the stack select another one, so the slot has to be
    // selected again. The logical page has not changed, and therefore pageChanged is not emitted.
    if (int(m_currentPage) == index)
        m_stack->setCurrentIndex(index);
}

void CommerceShell::setTranslationWorkspace(QWidget *widget)
{
    hostWorkspace(int(Page::Translation), widget, m_translationWorkspace);
}

void CommerceShell::setGlossaryWorkspace(QWidget *widget)
{
    hostWorkspace(int(Page::Glossary), widget, m_glossaryWorkspace);
}

// Sign-in requests from the account and service pages both end here, and the dialog starts in
// password mode whatever mode was used last.
void CommerceShell::openSignIn()
{
    m_authDialog->openForMode(AuthMode::PasswordLogin);
}

bool CommerceShell::isSignInVisible() const
{
    return m_authDialog->isVisible();
}

void CommerceShell::setAuthSubmitting(bool busy)
{
    m_authDialog->setSubmitting(busy);
}

// Ends a sign-in attempt. A failure leaves the dialog as it is, with the message marked as an
// error and input no longer submitting, so the user can try again. A success closes it.
void CommerceShell::reportAuthResult(bool success, const QString &message)
{
    // Has to be read before accept hides the dialog. A success that arrives with no dialog on
    // screen must not pull the user away from the current page.
    const bool wasVisible = m_authDialog->isVisible();
    m_authDialog->setSubmitting(false);
    m_authDialog->setMessage(message, !success);
    if (!success)
        return;
    m_authDialog->authenticationSucceeded();
    m_authDialog->accept();
    if (wasVisible)
        showPage(Page::Account);
}

// Shows the message either way, but tells the dialog that a code was sent only on success. The
// submitting state is not touched, so a sign-in under way is unaffected.
void CommerceShell::reportSmsCodeResult(bool success, const QString &message)
{
    m_authDialog->setMessage(message, !success);
    if (success)
        m_authDialog->notifySmsCodeSent();
}

// Maps a connection state to the banner's text, style and retry button. Initial and Connected hide
// it; the other states show it, with a non-empty message taking the place of the default text.
void CommerceShell::setBackendConnectionState(BackendConnectionState state, const QString &message)
{
    // Counted on every call, including those that only hide the banner, so that an earlier
    // recovery timer can tell it is out of date.
    const quint64 serial = ++m_bannerSerial;
    if (state == BackendConnectionState::Initial || state == BackendConnectionState::Connected) {
        m_bannerLabel->hide();
        m_banner->hide();
        return;
    }
    QString property;
    QString defaultText;
    bool retryEnabled = true;
    bool retryVisible = true;
    switch (state) {
    case BackendConnectionState::Reconnecting:
        property = QStringLiteral("reconnecting");
        defaultText = tr("正在重新连接账户服务…");
        // While reconnecting, the button stays visible but disabled, so a second retry cannot be
        // requested during the first. After recovery it is hidden altogether.
        retryEnabled = false;
        break;
    case BackendConnectionState::Degraded:
        property = QStringLiteral("degraded");
        defaultText = tr("账户服务暂时繁忙，请稍后重试");
        break;
    case BackendConnectionState::Recovered:
        property = QStringLiteral("recovered");
        defaultText = tr("账户服务连接已恢复");
        retryEnabled = false;
        retryVisible = false;
        break;
    // Takes Offline and any state without a case of its own, so an unlisted state shows the
    // offline banner.
    default:
        property = QStringLiteral("offline");
        defaultText = tr("无法连接账户服务器，请检查网络");
        break;
    }
    m_bannerRetry->setEnabled(retryEnabled);
    m_bannerRetry->setVisible(retryVisible);
    m_banner->setProperty("connectionState", property);
    // Must follow the property change, or the banner would keep the look of the previous state.
    repolish(m_banner);
    m_bannerLabel->setText(message.isEmpty() ? defaultText : message);
    m_bannerLabel->show();
    m_banner->show();
    if (state == BackendConnectionState::Recovered) {
        // Say a recovery has serial 5 and an offline state arrives a second later with serial 6.
        // The timer then finds 6 instead of 5 and leaves the offline banner alone. With this as
        // context, the timer does nothing if the shell is destroyed first.
        QTimer::singleShot(kRecoveredBannerMs, this, [this, serial] {
            if (m_bannerSerial != serial)
                return;
            m_bannerLabel->hide();
            m_banner->hide();
        });
    }
}

// A two-state form of the call above. Going back online hides the banner at once, without the
// recovery notice, and the message is then ignored.
void CommerceShell::setBackendOffline(bool offline, const QString &message)
{
    setBackendConnectionState(offline ? BackendConnectionState::Offline : BackendConnectionState::Connected, message);
}

// From here on the setters hand results to the page that shows them, and the shell keeps no copy.
void CommerceShell::setProfileMessage(const QString &message, bool error) { m_accountPage->setProfileMessage(message, error); }
void CommerceShell::setLedgerLoading(bool loading) { m_accountPage->setLedgerLoading(loading); }
void CommerceShell::setLedgerPage(const LedgerPage &page) { m_accountPage->setLedgerPage(page); }
void CommerceShell::setLedgerError(const QString &message) { m_accountPage->setLedgerError(message); }
void CommerceShell::setBillingOutboxSummary(const BillingOutboxSummary &summary) { m_accountPage->setBillingOutboxSummary(summary); }
void CommerceShell::setBillingOutboxMessage(const QString &message, bool error) { m_accountPage->setBillingOutboxMessage(message, error); }
void CommerceShell::setBillingOutboxFlushing(bool flushing) { m_accountPage->setBillingOutboxFlushing(flushing); }
void CommerceShell::setNicknameResult(bool success, const QString &message) { m_accountPage->setNicknameResult(success, message); }
void CommerceShell::setPhoneSmsResult(bool success, const QString &message) { m_accountPage->setPhoneSmsResult(success, message); }
void CommerceShell::setPhoneBindResult(bool success, const QString &message) { m_accountPage->setPhoneBindResult(success, message); }

// Catalog, order, purchase and payment results belong to the service page, whichever page led the
// user there.
void CommerceShell::setCommerceCatalogLoading(bool loading) { m_servicePage->setCatalogLoading(loading); }
void CommerceShell::setCommerceCatalog(const CommerceCatalog &catalog) { m_servicePage->setCatalog(catalog); }
void CommerceShell::setCommerceOrdersLoading(bool loading) { m_servicePage->setOrdersLoading(loading); }
void CommerceShell::setCommerceOrders(const QList<CommerceOrder> &orders) { m_servicePage->setOrders(orders); }
void CommerceShell::setCommerceMessage(const QString &message, bool error) { m_servicePage->setMessage(message, error); }
void CommerceShell::setPurchaseBusy(bool busy) { m_servicePage->setPurchaseBusy(busy); }
void CommerceShell::showPurchaseSession(const PurchaseSession &session) { m_servicePage->showPurchaseSession(session); }
void CommerceShell::setPurchaseError(const QString &message) { m_servicePage->setPurchaseError(message); }
void CommerceShell::setPaymentConfirming(bool busy) { m_servicePage->setPaymentConfirming(busy); }
void CommerceShell::setPaymentConfirmed(const CommerceOrder &order, const QString &message) { m_servicePage->setPaymentConfirmed(order, message); }
void CommerceShell::setPaymentConfirmationError(const QString &message) { m_servicePage->setPaymentConfirmationError(message); }

void CommerceShell::setInvoiceAvailableOrdersLoading(bool loading) { m_servicePage->setInvoiceAvailableOrdersLoading(loading); }
void CommerceShell::setInvoiceAvailableOrders(const InvoiceAvailableOrders &orders) { m_servicePage->setInvoiceAvailableOrders(orders); }
void CommerceShell::setInvoiceRecordsLoading(bool loading) { m_servicePage->setInvoiceRecordsLoading(loading); }
void CommerceShell::setInvoiceRecords(const QList<InvoiceRecord> &records) { m_servicePage->setInvoiceRecords(records); }
void CommerceShell::setInvoiceSubmitting(bool submitting) { m_servicePage->setInvoiceSubmitting(submitting); }
void CommerceShell::setInvoiceApplicationSubmitted(const InvoiceRecord &record, const QString &message) { m_servicePage->setInvoiceApplicationSubmitted(record, message); }
void CommerceShell::setInvoiceDetailLoading(bool loading) { m_servicePage->setInvoiceDetailLoading(loading); }
void CommerceShell::setInvoiceDetail(const InvoiceRecord &record) { m_servicePage->setInvoiceDetail(record); }

void CommerceShell::setInvoiceMessage(const QString &message, bool error)
{
    // The service page gets each message, error or not; a plain notice goes no further.
    m_servicePage->setInvoiceMessage(message, error);
    // A save or clear of the invoice profile from the settings page waits on
    // these: a refusal must not leave it saying "正在保存..." for good.
    if (error)
        m_settingsPage->setInvoiceServiceMessage(message);
}

// Either page can ask for a save or a clear, so both receive the resulting profile and neither is
// left with the old one.
void CommerceShell::setInvoiceProfile(const InvoiceProfile &profile)
{
    m_servicePage->setInvoiceProfile(profile);
    m_settingsPage->setInvoiceProfile(profile);
}

void CommerceShell::setOdaCacheCleanupAvailable(bool available) { m_settingsPage->setOdaCacheCleanupAvailable(available); }

} // namespace TelvoCommerce
