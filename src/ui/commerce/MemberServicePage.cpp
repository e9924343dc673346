/*
 * Shows the points balance, the recharge plans, the paid orders and the invoice panel on one
 * scrolling page, and turns clicks into signals. The constructor builds the widgets once. After
 * that the setters store what they receive, and the render and update methods redraw from the
 * stored account, catalog, orders and selected plan id. A recharge runs from the selected card
 * through the buy button and startRecharge(), which opens the payment dialog in its loading state
 * and then emits the request. Sign-in state, a running purchase and the selection together decide
 * whether the buy button is usable, so a change to one of them has to reach updatePresentation()
 * or the button directly.
 */
#include "ui/commerce/MemberServicePage.h"

#include "ui/commerce/BillingRulesDialog.h"
#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/CommerceWidgets.h"
#include "ui/commerce/EmbeddedPaymentPage.h"
#include "ui/commerce/InvoicePanel.h"
#include "ui/commerce/ServicePlanCard_p.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace TelvoCommerce {

namespace {

const char kErrorStyle[] = "color: #b42318;";
// Has to match the header labels set in buildLayout() and the cells 0 to 4 filled in
// renderOrders(). It is also the width of the one-cell row that stands in for an empty or loading
// table.
constexpr int kOrderColumns = 5;

// The item has no owner until QTableWidget::setItem() takes it, so pass the result straight to a
// table.
QTableWidgetItem *centredItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

// Calls the page's tr() so that the texts of this free function share the page's translation
// context. The switch has no default, which lets a compiler warn when a new status is left out.
QString orderStatusText(CommerceOrderStatus status)
{
    switch (status) {
    case CommerceOrderStatus::Pending:
        return MemberServicePage::tr("待支付");
    case CommerceOrderStatus::Paid:
        return MemberServicePage::tr("已支付");
    case CommerceOrderStatus::Closed:
        return MemberServicePage::tr("已关闭");
    case CommerceOrderStatus::Failed:
        return MemberServicePage::tr("失败");
    }
    // Reached only by a value outside the four enumerators.
    return QStringLiteral("--");
}

} // namespace

// Splits the amount into whole yuan and cents, and puts the sign back between the currency mark
// and the digits: -990 gives "￥-9.9".
QString formatPlanPrice(qint64 amountCents)
{
    // Integer arithmetic: cents never pass through a binary fraction.
    const qint64 magnitude = amountCents < 0 ? -amountCents : amountCents;
    QString text = QString::number(magnitude / 100);
    const qint64 cents = magnitude % 100;
    // Whole amounts get no decimal point: 1000 leaves a remainder of 0 and stays "10".
    if (cents != 0) {
        // Padding to two digits keeps the place value: 1005 leaves 5, which has to read "10.05"
        // and not "10.5".
        text += QLatin1Char('.') + QStringLiteral("%1").arg(cents, 2, 10, QLatin1Char('0'));
        // The remainder is not 0 here, so at most one trailing zero can occur: 990 becomes "9.90"
        // and then "9.9", while 1234 stays "12.34".
        if (text.endsWith(QLatin1Char('0')))
            text.chop(1);
    }
    return QStringLiteral("￥%1%2").arg(amountCents < 0 ? QStringLiteral("-") : QString(), text);
}

MemberServicePage::MemberServicePage(const BuildSettings &settings, QWidget *parent, const PaymentTimings &timings)
    : QWidget(parent)
    , m_settings(settings)
    , m_timings(timings)
{
    setObjectName(QStringLiteral("commerceMemberServicePage"));
    // Has to come first: the calls below write to the plan row, order table, balance, button and
    // message label that it creates. With no data stored yet, they draw the signed-out, empty
    // state.
    buildLayout();
    renderCatalog();
    renderOrders();
    updatePresentation();
}

MemberServicePage::~MemberServicePage()
{
    // The profile must outlive every page on it: the web page goes first.
    if (m_paymentPage) {
        // Detaches the page from its view before deleting it, so the view is not left holding a
        // dead page while the dialog is torn down.
        m_paymentView->setPage(nullptr);
        delete m_paymentPage.data();
    }
    // The QPointer is null if no payment dialog was ever built or it is already gone, and deleting
    // null does nothing.
    delete m_paymentDialog.data();
}

// Creates the widgets top to bottom inside one scrolled body and connects them at the end. It runs
// once, from the constructor, and later updates change these widgets instead of rebuilding them;
// only the contents of the plan row and the table rows are replaced.
void MemberServicePage::buildLayout()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("commercePageScroll"));
    // The body follows the width of the viewport, which is why the horizontal scroll bar can be
    // switched off on the next line.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll);
    auto *body = new QWidget(m_scroll);
    body->setObjectName(QStringLiteral("commercePageBody"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(13, 13, 13, 14);
    layout->setSpacing(14);

    // Wallet band.
    auto *wallet = new QFrame(body);
    wallet->setObjectName(QStringLiteral("commerceWalletHero"));
    wallet->setFixedHeight(86);
    auto *walletLayout = new QHBoxLayout(wallet);
    walletLayout->setContentsMargins(30, 14, 30, 14);
    walletLayout->setSpacing(19);
    auto *walletTitle = plainTextLabel(tr("账户余额："), wallet);
    walletTitle->setObjectName(QStringLiteral("commerceWalletTitle"));
    walletLayout->addWidget(walletTitle, 1);
    auto *balanceRow = new QHBoxLayout;
    balanceRow->setSpacing(7);
    balanceRow->setAlignment(Qt::AlignCenter);
    m_balance = plainTextLabel(QStringLiteral("--"), wallet);
    m_balance->setObjectName(QStringLiteral("commerceWalletBalance"));
    auto *unit = plainTextLabel(tr("点"), wallet);
    unit->setObjectName(QStringLiteral("commerceWalletUnit"));
    balanceRow->addWidget(m_balance, 0, Qt::AlignCenter);
    balanceRow->addWidget(unit, 0, Qt::AlignBottom);
    walletLayout->addLayout(balanceRow, 1);
    layout->addWidget(wallet);

    // Link row.
    auto *links = new QHBoxLayout;
    links->setContentsMargins(6, 0, 0, 0);
    links->setSpacing(8);
    auto *rules = textButton(tr("扣点规则"), body);
    rules->setObjectName(QStringLiteral("commerceBillingRulesButton"));
    rules->setProperty("commerceServiceLink", true);
    links->addWidget(rules);
    links->addStretch(1);
    layout->addLayout(links);

    // Main card.
    auto *main = new QFrame(body);
    main->setObjectName(QStringLiteral("commerceServiceMainCard"));
    main->setProperty("commerceCard", true);
    auto *mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(19, 18, 19, 18);
    mainLayout->setSpacing(11);
    auto *mainHead = new QHBoxLayout;
    auto *heading = plainTextLabel(tr("点数充值"), main);
    heading->setProperty("commerceHeading", true);
    auto *refreshCatalog = new QPushButton(tr("刷新"), main);
    refreshCatalog->setObjectName(QStringLiteral("commerceRefreshCatalog"));
    refreshCatalog->setProperty("commerceSecondary", true);
    refreshCatalog->setProperty("commerceCatalogRefresh", true);
    refreshCatalog->setCursor(Qt::PointingHandCursor);
    mainHead->addWidget(heading);
    mainHead->addStretch(1);
    mainHead->addWidget(refreshCatalog);
    mainLayout->addLayout(mainHead);
    // Kept as a member because renderCatalog() empties and refills this row for each new catalog.
    m_planRow = new QHBoxLayout;
    m_planRow->setContentsMargins(0, 0, 0, 0);
    m_planRow->setSpacing(11);
    mainLayout->addLayout(m_planRow);
    m_buyButton = new QPushButton(tr("立即充值点数"), main);
    m_buyButton->setObjectName(QStringLiteral("commerceBuyPoints"));
    m_buyButton->setProperty("commerceServiceAction", true);
    m_buyButton->setFixedSize(118, 34);
    m_buyButton->setCursor(Qt::PointingHandCursor);
    mainLayout->addWidget(m_buyButton, 0, Qt::AlignRight);
    // One label serves hints, loading texts and errors alike, so a later showMessage() replaces
    // whatever was there.
    m_message = mutedLabel(tr("登录后获取后台可用套餐。"), main);
    m_message->setWordWrap(true);
    mainLayout->addWidget(m_message);
    layout->addWidget(main);

    // Orders card.
    auto *ordersCard = new QFrame(body);
    ordersCard->setProperty("commerceCard", true);
    auto *ordersLayout = new QVBoxLayout(ordersCard);
    ordersLayout->setContentsMargins(22, 18, 22, 20);
    auto *ordersHead = new QHBoxLayout;
    auto *ordersHeading = plainTextLabel(tr("充值订单"), ordersCard);
    ordersHeading->setProperty("commerceHeading", true);
    auto *invoice = textButton(tr("发票申请"), ordersCard);
    invoice->setObjectName(QStringLiteral("commerceOpenInvoice"));
    auto *refreshOrders = textButton(tr("刷新"), ordersCard);
    refreshOrders->setObjectName(QStringLiteral("commerceRefreshOrders"));
    ordersHead->addWidget(ordersHeading);
    ordersHead->addStretch(1);
    ordersHead->addWidget(invoice);
    ordersHead->addWidget(refreshOrders);
    ordersLayout->addLayout(ordersHead);
    m_orderTable = new QTableWidget(0, kOrderColumns, ordersCard);
    m_orderTable->setObjectName(QStringLiteral("commerceOrderTable"));
    m_orderTable->setHorizontalHeaderLabels({tr("订单号"), tr("项目/套餐"), tr("金额"), tr("时间"), tr("状态")});
    m_orderTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_orderTable->verticalHeader()->setVisible(false);
    m_orderTable->setSelectionMode(QAbstractItemView::NoSelection);
    m_orderTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_orderTable->setFocusPolicy(Qt::NoFocus);
    m_orderTable->setMinimumHeight(120);
    ordersLayout->addWidget(m_orderTable);
    layout->addWidget(ordersCard);
    // Built together with the page but hidden, so the invoice setters can fill it before the user
    // opens it. openInvoicePanel() brings it up below the orders card.
    m_invoicePanel = new InvoicePanel(body);
    m_invoicePanel->hide();
    layout->addWidget(m_invoicePanel);
    // Takes up spare height, so the cards stay at the top when the window is taller than the
    // content.
    layout->addStretch(1);
    // The scroll area takes ownership of the body here. The body's layout has to be installed
    // before this call for the content to show.
    m_scroll->setWidget(body);

    connect(refreshCatalog, &QPushButton::clicked, this, [this] {
        if (guardedAction())
            Q_EMIT catalogRefreshRequested();
    });
    connect(refreshOrders, &QPushButton::clicked, this, [this] {
        if (guardedAction())
            Q_EMIT ordersRefreshRequested();
    });
    connect(m_buyButton, &QPushButton::clicked, this, [this] {
        if (guardedAction())
            startRecharge();
    });
    // Billing rules open without a sign-in check; refreshing, buying and the invoice panel go
    // through guardedAction().
    connect(rules, &QPushButton::clicked, this, &MemberServicePage::openBillingRules);
    connect(invoice, &QPushButton::clicked, this, &MemberServicePage::openInvoicePanel);
    // Signal-to-signal connections pass the panel's requests on with their arguments untouched, so
    // whoever uses the page never has to connect to the panel itself.
    connect(m_invoicePanel, &InvoicePanel::availableOrdersRefreshRequested, this,
            &MemberServicePage::invoiceAvailableOrdersRefreshRequested);
    connect(m_invoicePanel, &InvoicePanel::recordsRefreshRequested, this,
            &MemberServicePage::invoiceRecordsRefreshRequested);
    connect(m_invoicePanel, &InvoicePanel::applicationSubmitRequested, this,
            &MemberServicePage::invoiceApplicationSubmitRequested);
    connect(m_invoicePanel, &InvoicePanel::detailRequested, this, &MemberServicePage::invoiceDetailRequested);
    connect(m_invoicePanel, &InvoicePanel::profileSaveRequested, this,
            &MemberServicePage::invoiceProfileSaveRequested);
    connect(m_invoicePanel, &InvoicePanel::profileClearRequested, this,
            &MemberServicePage::invoiceProfileClearRequested);
}

// Returns true when signed in. Otherwise it asks for sign-in and returns false, and the caller
// drops the click: nothing is remembered, so the user has to repeat the action after signing in.
bool MemberServicePage::guardedAction()
{
    if (m_account.authenticated)
        return true;
    Q_EMIT signInRequested();
    return false;
}

void MemberServicePage::showMessage(const QString &text, bool error)
{
    m_message->setText(text);
    // An empty style sheet removes the error colour of an earlier message, so every call sets both
    // text and colour.
    m_message->setStyleSheet(error ? QString::fromLatin1(kErrorStyle) : QString());
}

void MemberServicePage::setMessage(const QString &text, bool error)
{
    showMessage(text, error);
}

void MemberServicePage::openInvoicePanel()
{
    if (!guardedAction())
        return;
    m_invoicePanel->openPanel();
    // A panel that has just been shown gets its position only when the layout runs, so reading y()
    // waits for the next pass of the event loop.
    QTimer::singleShot(0, this, [page = QPointer<MemberServicePage>(this)] {
        // The panel may have been hidden again before the timer fires; scrolling to it would then
        // move the page for nothing.
        if (!page || !page->m_scroll || !page->m_invoicePanel || page->m_invoicePanel->isHidden())
            return;
        // The panel is a direct child of the scrolled body, so its y() is already the scroll value
        // that puts it at the top of the viewport.
        page->m_scroll->verticalScrollBar()->setValue(page->m_invoicePanel->y());
        page->m_invoicePanel->setFocus();
    });
    Q_EMIT invoiceRequested();
}

// This slot and the invoice setters after it store nothing in the page. The panel exists from
// construction on, so they can be called while it is hidden.
void MemberServicePage::setInvoiceAvailableOrdersLoading(bool loading)
{
    m_invoicePanel->setAvailableOrdersLoading(loading);
}

void MemberServicePage::setInvoiceAvailableOrders(const InvoiceAvailableOrders &orders)
{
    m_invoicePanel->setAvailableOrders(orders);
}

void MemberServicePage::setInvoiceRecordsLoading(bool loading)
{
    m_invoicePanel->setRecordsLoading(loading);
}

void MemberServicePage::setInvoiceRecords(const QList<InvoiceRecord> &records)
{
    m_invoicePanel->setRecords(records);
}

void MemberServicePage::setInvoiceSubmitting(bool submitting)
{
    m_invoicePanel->setSubmitting(submitting);
}

void MemberServicePage::setInvoiceApplicationSubmitted(const InvoiceRecord &record, const QString &message)
{
    m_invoicePanel->setApplicationSubmitted(record, message);
}

void MemberServicePage::setInvoiceDetailLoading(bool loading)
{
    m_invoicePanel->setDetailLoading(loading);
}

void MemberServicePage::setInvoiceDetail(const InvoiceRecord &record)
{
    m_invoicePanel->setDetail(record);
}

void MemberServicePage::setInvoiceMessage(const QString &text, bool error)
{
    m_invoicePanel->setMessage(text, error);
}

void MemberServicePage::setInvoiceProfile(const InvoiceProfile &profile)
{
    m_invoicePanel->setInvoiceProfile(profile);
}

void MemberServicePage::setAccountState(const AccountViewState &state)
{
    // Compared before m_account is overwritten, since the old state is gone afterwards. A mere
    // balance change leaves the order table alone.
    const bool signInChanged = m_account.authenticated != state.authenticated;
    m_account = state;
    m_invoicePanel->setAccountState(state);
    // The empty table names the sign-in state: keep it current.
    if (signInChanged && m_orders.isEmpty())
        renderOrders();
    updatePresentation();
    updateBillingRulesDialog();
}

void MemberServicePage::setCatalogLoading(bool loading)
{
    if (loading) {
        showMessage(tr("正在获取后台可用套餐..."), false);
        m_buyButton->setEnabled(false);
    } else {
        // A catalog load that ends during a purchase must not release the button, because
        // setPurchaseBusy() still holds it.
        m_buyButton->setEnabled(!m_purchaseBusy);
    }
}

void MemberServicePage::setCatalog(const CommerceCatalog &catalog)
{
    m_catalog = catalog;
    // Clears the loading text once there are plans to show. renderCatalog() ends in
    // updatePresentation(), which puts the sign-in hint back if nobody is signed in.
    if (!m_catalog.plans.isEmpty())
        showMessage(QString(), false);
    renderCatalog();
}

// Draws only at the start of a load. The stored orders are untouched, and the next renderOrders()
// replaces the placeholder row.
void MemberServicePage::setOrdersLoading(bool loading)
{
    if (!loading)
        return;
    m_orderTable->clearSpans();
    m_orderTable->clearContents();
    m_orderTable->setRowCount(1);
    m_orderTable->setItem(0, 0, centredItem(tr("加载中...")));
    m_orderTable->setSpan(0, 0, 1, kOrderColumns);
}

// Keeps only paid orders. A Pending order with a valid paid time stays and is listed as paid,
// while a Closed one without a paid time is dropped. The loop works on copies, so the caller's
// list keeps its statuses.
void MemberServicePage::setOrders(const QList<CommerceOrder> &orders)
{
    m_orders.clear();
    for (CommerceOrder order : orders) {
        // A valid paid time outweighs the status: such an order was paid.
        if (order.status != CommerceOrderStatus::Paid && !order.paidAt.isValid())
            continue;
        order.status = CommerceOrderStatus::Paid;
        m_orders.append(order);
    }
    renderOrders();
}

void MemberServicePage::setPurchaseBusy(bool busy)
{
    // Stored as well as applied, because updatePresentation() and setCatalogLoading() read it when
    // they decide about the button.
    m_purchaseBusy = busy;
    if (busy) {
        m_buyButton->setEnabled(false);
        m_buyButton->setText(tr("正在生成支付信息..."));
    } else {
        m_buyButton->setEnabled(!m_selectedPlanId.isEmpty());
        m_buyButton->setText(tr("立即充值点数"));
    }
}

// Empties a layout, nested ones included, but keeps the layout itself for reuse. Deleting a layout
// item does not delete its widget, so widgets are disposed of separately.
void MemberServicePage::clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // deleteLater() takes effect only back in the event loop; without hiding, the old
            // cards would stay visible next to the new ones until then.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout *child = item->layout()) {
            clearLayout(child);
        }
        delete item;
    }
}

// Rebuilds the plan row and chooses the selection anew: the first plan that can be bought. If the
// first of three plans is restricted, the second is selected. An earlier choice by the user does
// not survive a new catalog.
void MemberServicePage::renderCatalog()
{
    clearLayout(m_planRow);
    m_selectedPlanId.clear();
    for (const CommercePlan &plan : std::as_const(m_catalog.plans)) {
        // With 100 points and a bonus of 20 this reads "到账 100 点 + 20 点"; a bonus of 0 or less
        // leaves out the second part.
        const QString subtitle = plan.bonusPoints < 1 ? tr("到账 %1 点").arg(plan.points)
                                                      : tr("到账 %1 点 + %2 点").arg(plan.points).arg(plan.bonusPoints);
        QWidget *card = makePlanCard(plan.name, subtitle, formatPlanPrice(plan.amountCents), plan.id);
        // A disabled widget receives no mouse clicks. selectPlan() does not look at canPurchase,
        // so this is what keeps a restricted plan from being chosen.
        card->setEnabled(plan.canPurchase);
        // Tool tips render markup: a reason that looks like it is escaped.
        card->setToolTip(Qt::mightBeRichText(plan.restrictionMessage)
                             ? QStringLiteral("<qt>%1</qt>").arg(plan.restrictionMessage.toHtmlEscaped())
                             : plan.restrictionMessage);
        m_planRow->addWidget(card, 1);
        if (plan.canPurchase && m_selectedPlanId.isEmpty())
            m_selectedPlanId = plan.id;
    }
    if (m_catalog.plans.isEmpty()) {
        auto *empty = mutedLabel(tr("暂无可用套餐"), this);
        empty->setProperty("commerceEmptyState", true);
        m_planRow->addWidget(empty, 1);
    }
    // Runs after the loop because the selected id is known only then; it marks the matching card.
    updatePlanSelection();
    updatePresentation();
}

QWidget *MemberServicePage::makePlanCard(const QString &title, const QString &subtitle, const QString &price,
                                         const QString &planId)
{
    auto *card = new Internal::ServicePlanCard(title, subtitle, price, planId, this);
    // The id is captured by copy, so the handler does not depend on the catalog entry the card was
    // made from.
    card->setClickHandler([this, planId] { selectPlan(planId); });
    return card;
}

void MemberServicePage::selectPlan(const QString &planId)
{
    // The id is the whole selection; cards and button are derived from it by the two update calls
    // below. updatePresentation() comes last and can replace the hint just shown, for instance
    // when signed out.
    m_selectedPlanId = planId;
    showMessage(tr("已选择点数套餐，点击“立即充值点数”继续。"), false);
    updatePlanSelection();
    updatePresentation();
}

void MemberServicePage::updatePlanSelection()
{
    // Finds the cards by their properties instead of keeping a list of them. QLabel and other
    // frames are QFrame too, hence the check for "commercePlan".
    const QList<QFrame *> frames = findChildren<QFrame *>();
    for (QFrame *frame : frames) {
        if (!frame->property("commercePlan").toBool())
            continue;
        frame->setProperty("commerceSelected", frame->property("commercePlanId").toString() == m_selectedPlanId);
        // Qt does not re-evaluate style sheet selectors when a dynamic property changes, so the
        // style has to be removed and applied again for the selected look to appear.
        frame->style()->unpolish(frame);
        frame->style()->polish(frame);
        frame->update();
    }
}

void MemberServicePage::updatePresentation()
{
    m_balance->setText(m_account.authenticated ? QString::number(m_account.balancePoints) : QStringLiteral("--"));
    // All three conditions are needed: signed in, no purchase running and a plan selected.
    m_buyButton->setEnabled(m_account.authenticated && !m_purchaseBusy && !m_selectedPlanId.isEmpty());
    if (!m_account.authenticated)
        showMessage(tr("登录后获取后台可用套餐。"), false);
    else if (m_catalog.plans.isEmpty())
        showMessage(tr("正在获取后台可用套餐..."), false);
}

// Confirms plans with a limited validity, opens the payment dialog and sends the request. The
// caller has already checked the sign-in through guardedAction().
void MemberServicePage::startRecharge()
{
    if (m_selectedPlanId.isEmpty()) {
        showMessage(tr("暂无可用套餐，请刷新后重试。"), true);
        return;
    }
    const auto plan = std::find_if(m_catalog.plans.cbegin(), m_catalog.plans.cend(),
                                   [this](const CommercePlan &p) { return p.id == m_selectedPlanId; });
    // Copied before the question opens: exec() runs a nested event loop in which setCatalog() can
    // change m_selectedPlanId and invalidate the iterator above. The purchase stays with the plan
    // the user was asked about.
    const QString planId = m_selectedPlanId;
    // Plans with a validity of 0 days or less go ahead without a question.
    if (plan != m_catalog.plans.cend() && plan->validityDays > 0) {
        QMessageBox question(
            QMessageBox::Question, tr("确认充值"),
            tr("该充值套餐有效期为 %1 天，点数到账后需在有效期内使用。是否继续充值？").arg(plan->validityDays),
            QMessageBox::Yes | QMessageBox::No, this);
        question.setTextFormat(Qt::PlainText);
        question.setDefaultButton(QMessageBox::No);
        // Anything but an explicit Yes cancels, including closing the box; No is the default
        // button, so a stray Enter does not buy.
        if (question.exec() != QMessageBox::Yes) {
            showMessage(tr("已取消充值。"), false);
            return;
        }
    }
    // The catalog may have been replaced while the question was open.
    const auto current = std::find_if(m_catalog.plans.cbegin(), m_catalog.plans.cend(),
                                      [&planId](const CommercePlan &p) { return p.id == planId; });
    // The dialog enters its loading state before the request goes out, because a directly
    // connected slot may answer inside the emit. If the plan has left the catalog meanwhile, the
    // amount passed is 0 and the request still carries its id.
    showPurchaseLoading(ProductKind::PointsRecharge, current != m_catalog.plans.cend() ? current->amountCents : 0);
    Q_EMIT rechargeRequested(planId);
}

void MemberServicePage::renderOrders()
{
    // The placeholder row spans all columns. If that span stayed, the first order would show only
    // its order number.
    m_orderTable->clearSpans();
    m_orderTable->clearContents();
    if (m_orders.isEmpty()) {
        m_orderTable->setRowCount(1);
        m_orderTable->setItem(0, 0, centredItem(m_account.authenticated ? tr("暂无记录") : tr("请先登录账号")));
        m_orderTable->setSpan(0, 0, 1, kOrderColumns);
        return;
    }
    m_orderTable->setRowCount(int(m_orders.size()));
    for (int row = 0; row < m_orders.size(); ++row) {
        const CommerceOrder &order = m_orders.at(row);
        // The creation time is preferred; an order without a valid one shows when it was paid.
        const QDateTime time = order.createdAt.isValid() ? order.createdAt : order.paidAt;
        m_orderTable->setItem(row, 0, centredItem(order.orderNumber));
        m_orderTable->setItem(row, 1, centredItem(order.displayName));
        m_orderTable->setItem(row, 2, centredItem(formatYuan(order.amountCents)));
        m_orderTable->setItem(row, 3, centredItem(formatChinaTime(time)));
        m_orderTable->setItem(row, 4, centredItem(orderStatusText(order.status)));
    }
}

// Created on first use, then kept and reused as a child of the page.
void MemberServicePage::ensureBillingRulesDialog()
{
    if (!m_billingRules)
        m_billingRules = new BillingRulesDialog(this);
}

// Does nothing until the dialog exists, so setAccountState() can call it on every change without
// creating one.
void MemberServicePage::updateBillingRulesDialog()
{
    if (m_billingRules)
        m_billingRules->showAccount(m_account);
}

void MemberServicePage::openBillingRules()
{
    ensureBillingRulesDialog();
    // Fills in the current account before the dialog appears, since a newly created one has not
    // been given it yet.
    updateBillingRulesDialog();
    // open() returns at once, unlike exec(), so the request below goes out while the dialog is
    // already on screen.
    m_billingRules->open();
    Q_EMIT billingRulesRequested();
}

} // namespace TelvoCommerce
