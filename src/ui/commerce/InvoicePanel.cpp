/*
 * Shows orders that can be invoiced, collects an application for the ticked ones, and lists past
 * applications with a detail page. The panel loads and stores nothing itself: it emits request
 * signals, and its setters bring the results back and redraw. Three stacked pages share one index,
 * while two tab buttons cover the first two. The selection is a set of order keys kept apart from
 * the check boxes, so it outlives a rebuild of the list. A modal dialog edits the saved invoice
 * details, which can then be copied into the form.
 */
#include "ui/commerce/InvoicePanel.h"

#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/CommerceWidgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace TelvoCommerce {

namespace {

const QString kErrorStyle = QStringLiteral("color: #b42318;");

// A light shape test: text, one @, then text with a dot inside, and no white space. "name@host"
// fails for want of a dot after the @. The static keeps the expression from being built anew on
// each call.
const QRegularExpression &emailPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    return pattern;
}

QLabel *boldLabel(const QString &text, QWidget *parent)
{
    QLabel *label = plainTextLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: 700;"));
    return label;
}

QLineEdit *fieldEdit(const QString &objectName, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setProperty("commerceField", true);
    if (!objectName.isEmpty())
        edit->setObjectName(objectName);
    return edit;
}

QLabel *emptyStateLabel(const QString &text, QWidget *parent)
{
    QLabel *label = mutedLabel(text, parent);
    label->setProperty("commerceEmptyState", true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QFrame *section(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setProperty("commerceInvoiceSection", true);
    return frame;
}

// Builds a read-only table with no rows yet. Selection and focus are off, but widgets placed in
// cells, such as the detail buttons, still take clicks. The number of headers fixes the number of
// columns.
QTableWidget *plainTable(const QString &objectName, const QStringList &headers, QWidget *parent)
{
    auto *table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(objectName);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    return table;
}

// Setting the flags to enabled alone drops the item's default editable and selectable flags. The
// item has no owner until the caller hands it to a table with setItem.
QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

// Compares with a default-constructed profile, so one filled field is enough to make it count as
// not empty.
bool isEmptyProfile(const InvoiceProfile &profile)
{
    return profile == InvoiceProfile();
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("--") : text;
}

} // namespace

// A free function that borrows the panel's translation context through InvoicePanel::tr.
QString invoiceStatusText(InvoiceRecordStatus status)
{
    switch (status) {
    case InvoiceRecordStatus::Pending:
        return InvoicePanel::tr("待处理");
    case InvoiceRecordStatus::Processing:
        return InvoicePanel::tr("处理中");
    case InvoiceRecordStatus::Invoiced:
        return InvoicePanel::tr("已开票");
    case InvoiceRecordStatus::Sent:
        return InvoicePanel::tr("已发送");
    case InvoiceRecordStatus::Rejected:
        return InvoicePanel::tr("已驳回");
    case InvoiceRecordStatus::Cancelled:
        return InvoicePanel::tr("已取消");
    }
    // Reached when the value matches none of the cases. With no default label in the switch,
    // compilers can warn when a new status is added and not handled here.
    return QStringLiteral("--");
}

// The three build functions create the widgets that the later connections and render calls use, so
// they have to run first. The closing calls bring the tax field, the order list and the table into
// their empty state before data arrives.
InvoicePanel::InvoicePanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("commerceInvoicePanel"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new QFrame(this);
    card->setProperty("commerceCard", true);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(22, 20, 22, 22);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    QLabel *heading = plainTextLabel(tr("发票申请"), card);
    heading->setProperty("commerceHeading", true);
    titles->addWidget(heading);
    titles->addWidget(mutedLabel(tr("仅展示后台返回的可申请订单"), card));
    header->addLayout(titles, 1);
    m_applyTab = new QPushButton(tr("申请发票"), card);
    m_applyTab->setObjectName(QStringLiteral("commerceInvoiceApplyTab"));
    m_recordsTab = new QPushButton(tr("申请记录"), card);
    m_recordsTab->setObjectName(QStringLiteral("commerceInvoiceRecordsTab"));
    // The group keeps one tab checked at a time and gives them the ids 0 and 1, which showTab
    // receives and compares with the view constants.
    m_tabs = new QButtonGroup(this);
    m_tabs->setExclusive(true);
    int id = 0;
    for (QPushButton *tab : {m_applyTab, m_recordsTab}) {
        tab->setCheckable(true);
        tab->setProperty("commerceInvoiceTab", true);
        tab->setCursor(Qt::PointingHandCursor);
        m_tabs->addButton(tab, id++);
        header->addWidget(tab);
    }
    m_applyTab->setChecked(true);
    QPushButton *collapse = textButton(tr("收起"), card);
    collapse->setObjectName(QStringLiteral("commerceInvoiceCollapse"));
    header->addWidget(collapse);
    column->addLayout(header);

    // Pages are selected by index through ApplyView, RecordsView and DetailView, so the order in
    // which they are added must agree with those constants.
    m_views = new QStackedWidget(card);
    m_views->setObjectName(QStringLiteral("commerceInvoiceViews"));
    m_views->addWidget(buildApplyView());
    m_views->addWidget(buildRecordsView());
    m_views->addWidget(buildDetailView());
    column->addWidget(m_views, 1);

    // idClicked follows user clicks and not setChecked, so showTab can check a tab without calling
    // itself again. A click on the tab that is already checked still arrives, which lets the
    // records tab lead back from the detail page.
    connect(m_tabs, &QButtonGroup::idClicked, this, &InvoicePanel::showTab);
    connect(collapse, &QPushButton::clicked, this, [this] {
        hide();
        Q_EMIT closeRequested();
    });
    connect(m_type, &QComboBox::currentIndexChanged, this, &InvoicePanel::syncTaxField);
    // The application is read from the form at the moment of the click and travels with the
    // signal.
    connect(m_submit, &QPushButton::clicked, this, [this] { Q_EMIT applicationSubmitRequested(buildApplication()); });

    syncTaxField();
    renderAvailableOrders();
    renderRecords();
    // Stays disabled until setInvoiceProfile brings a profile with some content.
    m_useProfile->setEnabled(false);
}

QWidget *InvoicePanel::buildApplyView()
{
    auto *view = new QWidget(this);
    auto *row = new QHBoxLayout(view);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    QFrame *orders = section(view);
    auto *ordersColumn = new QVBoxLayout(orders);
    ordersColumn->setContentsMargins(14, 14, 14, 14);
    auto *ordersHeader = new QHBoxLayout;
    ordersHeader->addWidget(boldLabel(tr("可申请订单"), orders));
    ordersHeader->addStretch();
    QPushButton *refresh = textButton(tr("刷新"), orders);
    refresh->setObjectName(QStringLiteral("commerceInvoiceRefreshAvailable"));
    ordersHeader->addWidget(refresh);
    ordersColumn->addLayout(ordersHeader);
    // Just the container is made here. Its rows come from renderAvailableOrders, which clears and
    // refills this layout.
    m_orderList = new QVBoxLayout;
    m_orderList->setContentsMargins(0, 0, 0, 0);
    m_orderList->setSpacing(10);
    ordersColumn->addLayout(m_orderList, 1);
    // Stretch 11 here and 9 for the form below: of 1000 px to share, the orders get 550 and the
    // form 450, as far as minimum sizes allow.
    row->addWidget(orders, 11);

    QFrame *form = section(view);
    auto *formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(14, 14, 14, 14);
    formColumn->setSpacing(12);

    auto *totalFrame = new QFrame(form);
    totalFrame->setProperty("commerceInvoiceTotal", true);
    auto *totalColumn = new QVBoxLayout(totalFrame);
    totalColumn->setContentsMargins(14, 10, 14, 10);
    totalColumn->addWidget(mutedLabel(tr("已选金额"), totalFrame));
    m_total = plainTextLabel(formatYuan(0), totalFrame);
    m_total->setObjectName(QStringLiteral("commerceInvoiceTotal"));
    totalColumn->addWidget(m_total);
    m_count = mutedLabel(tr("未选择订单"), totalFrame);
    m_count->setObjectName(QStringLiteral("commerceInvoiceSelectedCount"));
    totalColumn->addWidget(m_count);
    formColumn->addWidget(totalFrame);

    auto *profileRow = new QHBoxLayout;
    profileRow->addWidget(mutedLabel(tr("可调用本机保存的开票信息"), form), 1);
    QPushButton *edit = textButton(tr("编辑"), form);
    edit->setObjectName(QStringLiteral("commerceInvoiceEditProfile"));
    profileRow->addWidget(edit);
    m_useProfile = secondaryCompactButton(tr("使用开票信息"), form);
    m_useProfile->setObjectName(QStringLiteral("commerceInvoiceUseProfile"));
    profileRow->addWidget(m_useProfile);
    formColumn->addLayout(profileRow);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    m_email = fieldEdit(QStringLiteral("commerceInvoiceEmail"), form);
    m_email->setPlaceholderText(tr("用于接收电子发票"));
    m_type = new QComboBox(form);
    m_type->setObjectName(QStringLiteral("commerceInvoiceType"));
    m_type->setProperty("commerceField", true);
    // The item data, not the text or the position, is the invoice type: buildApplication sends it,
    // syncTaxField tests it for 1, and applySavedInvoiceProfile looks it up.
    m_type->addItem(tr("个人"), 0);
    m_type->addItem(tr("企业"), 1);
    m_title = fieldEdit(QStringLiteral("commerceInvoiceTitle"), form);
    m_title->setPlaceholderText(tr("个人姓名或企业名称"));
    m_taxNo = fieldEdit(QStringLiteral("commerceInvoiceTaxNo"), form);
    m_remark = new QTextEdit(form);
    m_remark->setObjectName(QStringLiteral("commerceInvoiceRemark"));
    // Pasted text loses its formatting, in keeping with toPlainText, which is how the remark is
    // read.
    m_remark->setAcceptRichText(false);
    m_remark->setPlaceholderText(tr("可填写开票备注"));
    m_remark->setMaximumHeight(82);
    grid->addWidget(mutedLabel(tr("邮箱"), form), 0, 0);
    grid->addWidget(mutedLabel(tr("发票类型"), form), 0, 1);
    grid->addWidget(m_email, 1, 0);
    grid->addWidget(m_type, 1, 1);
    grid->addWidget(mutedLabel(tr("发票抬头"), form), 2, 0);
    grid->addWidget(mutedLabel(tr("税号"), form), 2, 1);
    grid->addWidget(m_title, 3, 0);
    grid->addWidget(m_taxNo, 3, 1);
    grid->addWidget(mutedLabel(tr("备注"), form), 4, 0, 1, 2);
    grid->addWidget(m_remark, 5, 0, 1, 2);
    formColumn->addLayout(grid);

    auto *submitRow = new QHBoxLayout;
    m_message = plainTextLabel(QString(), form);
    m_message->setObjectName(QStringLiteral("commerceInvoiceMessage"));
    m_message->setWordWrap(true);
    submitRow->addWidget(m_message, 1);
    m_submit = new QPushButton(tr("提交申请"), form);
    m_submit->setObjectName(QStringLiteral("commerceInvoiceSubmit"));
    m_submit->setProperty("commercePrimary", true);
    m_submit->setCursor(Qt::PointingHandCursor);
    submitRow->addWidget(m_submit);
    formColumn->addLayout(submitRow);
    formColumn->addStretch();
    row->addWidget(form, 9);

    // The signal is forwarded as it is; the answer is expected through setAvailableOrders.
    connect(refresh, &QPushButton::clicked, this, &InvoicePanel::availableOrdersRefreshRequested);
    connect(edit, &QPushButton::clicked, this, &InvoicePanel::editInvoiceProfile);
    connect(m_useProfile, &QPushButton::clicked, this, &InvoicePanel::applySavedInvoiceProfile);
    return view;
}

QWidget *InvoicePanel::buildRecordsView()
{
    auto *view = new QWidget(this);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    auto *header = new QHBoxLayout;
    header->addWidget(boldLabel(tr("我的发票记录"), view));
    header->addStretch();
    QPushButton *refresh = textButton(tr("刷新"), view);
    refresh->setObjectName(QStringLiteral("commerceInvoiceRefreshRecords"));
    header->addWidget(refresh);
    column->addLayout(header);
    // The headers set the column numbers that renderRecords writes to: 0 to 3 hold text and 4
    // holds the detail button.
    m_recordsTable = plainTable(QStringLiteral("commerceInvoiceRecordsTable"),
                                {tr("申请单号"), tr("总金额"), tr("状态"), tr("申请时间"), tr("操作")}, view);
    column->addWidget(m_recordsTable, 1);
    connect(refresh, &QPushButton::clicked, this, &InvoicePanel::recordsRefreshRequested);
    return view;
}

QWidget *InvoicePanel::buildDetailView()
{
    auto *view = new QWidget(this);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    auto *header = new QHBoxLayout;
    header->addWidget(boldLabel(tr("发票详情"), view));
    header->addStretch();
    QPushButton *back = textButton(tr("返回记录"), view);
    back->setObjectName(QStringLiteral("commerceInvoiceBackToRecords"));
    header->addWidget(back);
    column->addLayout(header);
    m_detailMessage = plainTextLabel(QString(), view);
    m_detailMessage->setObjectName(QStringLiteral("commerceInvoiceDetailMessage"));
    m_detailMessage->setWordWrap(true);
    column->addWidget(m_detailMessage);

    QFrame *frame = section(view);
    auto *inner = new QVBoxLayout(frame);
    inner->setContentsMargins(14, 14, 14, 14);
    m_detailGrid = new QGridLayout;
    m_detailGrid->setHorizontalSpacing(14);
    m_detailGrid->setVerticalSpacing(8);
    // The value column takes the spare width, so the captions in column 0 stay as narrow as their
    // text.
    m_detailGrid->setColumnStretch(1, 1);
    inner->addLayout(m_detailGrid);
    inner->addWidget(boldLabel(tr("订单明细"), frame));
    m_detailItems = plainTable(QStringLiteral("commerceInvoiceDetailItems"),
                               {tr("订单类型"), tr("项目"), tr("订单号"), tr("金额")}, frame);
    inner->addWidget(m_detailItems, 1);
    column->addWidget(frame, 1);

    // Does the same as the records tab: it checks the tab, switches the page and asks for a fresh
    // list.
    connect(back, &QPushButton::clicked, this, [this] {
        m_recordsTab->setChecked(true);
        m_views->setCurrentIndex(RecordsView);
        Q_EMIT recordsRefreshRequested();
    });
    return view;
}

int InvoicePanel::currentView() const
{
    return m_views->currentIndex();
}

// The identity of an order within the selection: id 42 becomes "RECHARGE:42". Check boxes, the
// selection set and the pruning in setAvailableOrders must all build keys here, or ticks would no
// longer find their orders.
QString InvoicePanel::orderKey(InvoiceOrderType type, const QString &orderId)
{
    Q_UNUSED(type); // recharge orders are the only kind
    return QStringLiteral("RECHARGE:%1").arg(orderId);
}

// Signing out empties the selection, orders and records before drawing, so the lists and the total
// show nothing of the previous account. Signing in just enables the panel; openPanel shows it.
void InvoicePanel::setAccountState(const AccountViewState &state)
{
    m_accountState = state;
    setEnabled(state.authenticated);
    if (state.authenticated)
        return;
    m_selectedKeys.clear();
    m_rechargeOrders.clear();
    m_records.clear();
    renderAvailableOrders();
    renderRecords();
    hide();
}

// Does nothing while signed out. Otherwise it opens on the apply page, whichever page was last in
// view.
void InvoicePanel::openPanel()
{
    if (!m_accountState.authenticated)
        return;
    show();
    showTab(ApplyView);
}

// Opening the records requests a fresh list, while opening the apply page requests nothing. An id
// other than RecordsView leads to the apply page.
void InvoicePanel::showTab(int id)
{
    if (id == RecordsView) {
        m_recordsTab->setChecked(true);
        m_views->setCurrentIndex(RecordsView);
        Q_EMIT recordsRefreshRequested();
        return;
    }
    m_applyTab->setChecked(true);
    m_views->setCurrentIndex(ApplyView);
}

// Replaces the rows with a placeholder but leaves the orders and the selection alone, so the total
// stands and the ticks return with the next render. Passing false changes nothing; the placeholder
// goes when the list is next drawn.
void InvoicePanel::setAvailableOrdersLoading(bool loading)
{
    if (!loading)
        return;
    clearLayout(m_orderList);
    m_orderList->addWidget(emptyStateLabel(tr("加载中..."), this));
}

void InvoicePanel::setAvailableOrders(const InvoiceAvailableOrders &orders)
{
    m_rechargeOrders = orders.rechargeOrders;
    QSet<QString> present;
    for (const InvoiceEligibleOrder &order : std::as_const(m_rechargeOrders))
        present.insert(orderKey(order.orderType, order.orderId));
    // Ticks survive a refresh for orders that are still offered. With A and B ticked and a new
    // list of B and C, B stays ticked, A is dropped and C starts unticked.
    m_selectedKeys.intersect(present);
    renderAvailableOrders();
}

void InvoicePanel::renderAvailableOrders()
{
    clearLayout(m_orderList);
    if (m_rechargeOrders.isEmpty()) {
        m_orderList->addWidget(emptyStateLabel(tr("暂无可申请发票的订单"), this));
    } else {
        renderOrderGroup(tr("充值订单"), m_rechargeOrders);
        m_orderList->addStretch();
    }
    // Runs in both branches, because the orders behind the total may have changed even if the list
    // is now empty.
    renderSelectedTotal();
}

void InvoicePanel::renderOrderGroup(const QString &title, const QList<InvoiceEligibleOrder> &orders)
{
    // m_orderList is a layout nested in another, so parentWidget() climbs to the section frame
    // that holds them both. New widgets need that frame as their parent.
    QWidget *host = m_orderList->parentWidget();
    auto *header = new QHBoxLayout;
    header->addWidget(boldLabel(title, host));
    header->addStretch();
    header->addWidget(mutedLabel(tr("%1 笔").arg(orders.size()), host));
    m_orderList->addLayout(header);

    for (const InvoiceEligibleOrder &order : orders) {
        const QString key = orderKey(order.orderType, order.orderId);
        auto *frame = new QFrame(host);
        frame->setProperty("commerceInvoiceOrder", true);
        auto *row = new QHBoxLayout(frame);
        row->setContentsMargins(10, 8, 10, 8);
        auto *box = new QCheckBox(frame);
        box->setObjectName(QStringLiteral("commerceInvoiceOrderCheckbox"));
        box->setProperty("invoiceOrderKey", key);
        box->setCursor(Qt::PointingHandCursor);
        // Set before toggled is connected, so restoring a tick does not run the handler.
        box->setChecked(m_selectedKeys.contains(key));
        row->addWidget(box);
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        names->addWidget(boldLabel(order.displayName, frame));
        names->addWidget(mutedLabel(order.orderNo, frame));
        row->addLayout(names, 1);
        row->addWidget(boldLabel(formatYuan(order.amountCents), frame));
        row->addWidget(mutedLabel(order.paidAt.isValid() ? formatChinaTime(order.paidAt) : QStringLiteral("--"), frame));
        m_orderList->addWidget(frame);
        // The key is captured by value because the order is a reference that ends with the loop.
        // The handler redraws the total and not the rows, so the box being clicked is not
        // destroyed under its own signal.
        connect(box, &QCheckBox::toggled, this, [this, key](bool checked) {
            if (checked)
                m_selectedKeys.insert(key);
            else
                m_selectedKeys.remove(key);
            renderSelectedTotal();
        });
    }
}

// Walks the orders and not the key set, since a QSet has no fixed order. The result follows the
// order of the list, and a key without a matching order adds nothing.
QList<InvoiceEligibleOrder> InvoicePanel::selectedOrders() const
{
    QList<InvoiceEligibleOrder> selected;
    for (const InvoiceEligibleOrder &order : m_rechargeOrders) {
        if (m_selectedKeys.contains(orderKey(order.orderType, order.orderId)))
            selected.append(order);
    }
    return selected;
}

void InvoicePanel::renderSelectedTotal()
{
    const QList<InvoiceEligibleOrder> selected = selectedOrders();
    // Sums whole cents in 64 bits, free of rounding: 1999 and 501 give 2500, which is turned into
    // yuan for display alone.
    qint64 sum = 0;
    for (const InvoiceEligibleOrder &order : selected)
        sum += order.amountCents;
    m_total->setText(formatYuan(sum));
    m_count->setText(selected.isEmpty() ? tr("未选择订单") : tr("已选择 %1 笔订单").arg(selected.size()));
}

// Collects the form as it stands, with outer white space trimmed. It checks nothing, so empty
// fields and an empty item list pass through to the receiver of the signal. Each item carries the
// order's type and id, without the amount.
InvoiceApplication InvoicePanel::buildApplication() const
{
    InvoiceApplication application;
    application.email = m_email->text().trimmed();
    application.invoiceType = m_type->currentData().toInt();
    application.title = m_title->text().trimmed();
    application.taxNo = m_taxNo->text().trimmed();
    application.remark = m_remark->toPlainText().trimmed();
    for (const InvoiceEligibleOrder &order : selectedOrders())
        application.items.append({order.orderType, order.orderId});
    return application;
}

void InvoicePanel::syncTaxField()
{
    if (m_type->currentData().toInt() == 1) {
        m_taxNo->setEnabled(true);
        m_taxNo->setPlaceholderText(tr("企业发票必填"));
        return;
    }
    m_taxNo->setEnabled(false);
    m_taxNo->setPlaceholderText(tr("个人发票无需填写"));
    // Without this, a tax number typed for a company would still go out with a personal
    // application, because buildApplication reads the field even when it is disabled.
    m_taxNo->clear();
}

// Draws the placeholder over the table and keeps m_records. Passing false does nothing; setRecords
// replaces the placeholder.
void InvoicePanel::setRecordsLoading(bool loading)
{
    if (loading)
        showRecordsSpanRow(tr("加载中..."));
}

void InvoicePanel::setRecords(const QList<InvoiceRecord> &records)
{
    m_records = records;
    renderRecords();
}

// Shows one message across the full width: a single row whose first cell spans all columns, here 1
// row by 5. Old spans go first so that they cannot overlap the new one.
void InvoicePanel::showRecordsSpanRow(const QString &text)
{
    m_recordsTable->clearSpans();
    m_recordsTable->clearContents();
    m_recordsTable->setRowCount(1);
    QTableWidgetItem *item = cell(text);
    item->setTextAlignment(Qt::AlignCenter);
    m_recordsTable->setItem(0, 0, item);
    m_recordsTable->setSpan(0, 0, 1, m_recordsTable->columnCount());
}

void InvoicePanel::renderRecords()
{
    if (m_records.isEmpty()) {
        showRecordsSpanRow(tr("暂无发票申请记录"));
        return;
    }
    // Spans belong to the view and do not go away with the contents. If the placeholder's span
    // stayed, the first record would show its request number across the row and hide its other
    // four columns.
    m_recordsTable->clearSpans();
    m_recordsTable->clearContents();
    m_recordsTable->setRowCount(int(m_records.size()));
    for (int row = 0; row < m_records.size(); ++row) {
        const InvoiceRecord &record = m_records.at(row);
        m_recordsTable->setItem(row, 0, cell(record.requestNo));
        m_recordsTable->setItem(row, 1, cell(formatYuan(record.amountCents)));
        m_recordsTable->setItem(row, 2, cell(invoiceStatusText(record.status)));
        m_recordsTable->setItem(row, 3, cell(formatChinaTime(record.createdAt)));
        QPushButton *detail = textButton(tr("详情"), m_recordsTable);
        detail->setObjectName(QStringLiteral("commerceInvoiceDetailButton"));
        detail->setProperty("invoiceRequestId", record.id);
        // A copy for the handler, because record refers into m_records, which the next setRecords
        // replaces while the button may still exist.
        const QString id = record.id;
        connect(detail, &QPushButton::clicked, this, [this, id] {
            // The page changes before the answer is there; setDetailLoading and setDetail fill it
            // afterwards.
            m_views->setCurrentIndex(DetailView);
            Q_EMIT detailRequested(id);
        });
        m_recordsTable->setCellWidget(row, 4, detail);
    }
}

// Keeps a second application from being sent by the button while one is under way. The fields stay
// editable.
void InvoicePanel::setSubmitting(bool submitting)
{
    m_submit->setEnabled(!submitting);
    m_submit->setText(submitting ? tr("提交中...") : tr("提交申请"));
}

// Finishes a successful submission: it drops the selection, keeps the form's text for a further
// application, and moves to the records with a request for a fresh list.
void InvoicePanel::setApplicationSubmitted(const InvoiceRecord &record, const QString &message)
{
    Q_UNUSED(record);
    m_selectedKeys.clear();
    // The list is rebuilt when the service's fresh orders arrive; until then
    // the boxes must not show a selection the total no longer counts.
    for (QCheckBox *box : findChildren<QCheckBox *>(QStringLiteral("commerceInvoiceOrderCheckbox"))) {
        // The toggled handler would otherwise work out the total once per box; the single call
        // after the loop is enough.
        const QSignalBlocker blocker(box);
        box->setChecked(false);
    }
    renderSelectedTotal();
    setMessage(message, false);
    m_recordsTab->setChecked(true);
    m_views->setCurrentIndex(RecordsView);
    Q_EMIT recordsRefreshRequested();
}

void InvoicePanel::setDetailLoading(bool loading)
{
    if (!loading)
        return;
    // Removes the red of an earlier error, which would otherwise colour the loading text.
    m_detailMessage->setStyleSheet(QString());
    m_detailMessage->setText(tr("加载中..."));
    m_views->setCurrentIndex(DetailView);
}

// Rebuilds the whole detail page from one record and brings it to the front. The captions and
// values are made anew each time, while the item table is reused and resized.
void InvoicePanel::setDetail(const InvoiceRecord &record)
{
    m_detailMessage->clear();
    m_detailMessage->setStyleSheet(QString());
    // takeAt hands over the layout item but not its widget, so each is disposed of separately.
    // deleteLater waits for the event loop, and hiding the widget keeps the old text from showing
    // beneath the new until then.
    while (QLayoutItem *item = m_detailGrid->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Rows appear in this order. Tax number, remark, reject reason and sending time may be missing
    // and then show a dash.
    const QList<QPair<QString, QString>> rows = {
        {tr("申请单号"), record.requestNo},
        {tr("状态"), invoiceStatusText(record.status)},
        {tr("总金额"), formatYuan(record.amountCents)},
        {tr("申请时间"), formatChinaTime(record.createdAt)},
        {tr("发票类型"), record.invoiceType == 1 ? tr("企业") : tr("个人")},
        {tr("接收邮箱"), record.email},
        {tr("发票抬头"), record.title},
        {tr("税号"), orDash(record.taxNo)},
        {tr("备注"), orDash(record.remark)},
        {tr("驳回原因"), orDash(record.rejectReason)},
        {tr("发送时间"), record.sentAt.isValid() ? formatChinaTime(record.sentAt) : QStringLiteral("--")},
    };
    QWidget *host = m_detailGrid->parentWidget();
    for (int row = 0; row < rows.size(); ++row) {
        m_detailGrid->addWidget(mutedLabel(rows.at(row).first, host), row, 0, Qt::AlignTop);
        QLabel *value = plainTextLabel(rows.at(row).second, host);
        value->setObjectName(QStringLiteral("commerceInvoiceDetailValue"));
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_detailGrid->addWidget(value, row, 1);
    }
    m_detailItems->clearContents();
    m_detailItems->setRowCount(int(record.items.size()));
    for (int row = 0; row < record.items.size(); ++row) {
        const InvoiceEligibleOrder &item = record.items.at(row);
        m_detailItems->setItem(row, 0, cell(tr("充值订单")));
        m_detailItems->setItem(row, 1, cell(item.displayName));
        m_detailItems->setItem(row, 2, cell(item.orderNo));
        m_detailItems->setItem(row, 3, cell(formatYuan(item.amountCents)));
    }
    m_views->setCurrentIndex(DetailView);
}

// Writes to the label on the apply page. An error that arrives while the detail page is in front
// is repeated there, because the first label is then out of sight. Other messages leave the detail
// page's label untouched.
void InvoicePanel::setMessage(const QString &text, bool error)
{
    m_message->setText(text);
    m_message->setStyleSheet(error ? kErrorStyle : QString());
    if (error && m_views->currentIndex() == DetailView) {
        m_detailMessage->setText(text);
        m_detailMessage->setStyleSheet(kErrorStyle);
    }
}

void InvoicePanel::setInvoiceProfile(const InvoiceProfile &profile)
{
    m_profile = profile;
    m_useProfile->setEnabled(!isEmptyProfile(profile));
}

// Runs the dialog modally and passes the user's choice on as a signal. m_profile does not change
// here; it follows when setInvoiceProfile is called. The outcome is asked instead of exec()'s
// result, because clearing and cancelling both close the dialog through reject(). Any outcome
// other than Saved or Cleared emits nothing.
void InvoicePanel::editInvoiceProfile()
{
    InvoiceProfileDialog dialog(m_profile, this);
    dialog.exec();
    if (dialog.outcome() == InvoiceProfileDialog::Saved)
        Q_EMIT profileSaveRequested(dialog.profile());
    else if (dialog.outcome() == InvoiceProfileDialog::Cleared)
        Q_EMIT profileClearRequested();
}

// Builds one line edit per profile field. The captions, the values and the pointers in profile()
// are parallel lists joined by index, so a new field must take the same place in all three. The
// company has to stay first and the email last, since trySave finds them by position.
InvoiceProfileDialog::InvoiceProfileDialog(const InvoiceProfile &profile, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("commerceInvoiceProfileDialog"));
    setWindowTitle(tr("开票信息"));
    auto *column = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    const QList<std::pair<QString, QString>> rows = {
        {tr("公司/抬头"), QStringLiteral("commerceInvoiceProfileCompany")},
        {tr("税号"), QStringLiteral("commerceInvoiceProfileTaxNo")},
        {tr("地址"), QStringLiteral("commerceInvoiceProfileAddress")},
        {tr("电话"), QStringLiteral("commerceInvoiceProfilePhone")},
        {tr("开户行"), QStringLiteral("commerceInvoiceProfileBank")},
        {tr("银行账号"), QStringLiteral("commerceInvoiceProfileBankAccount")},
        {tr("电子邮箱"), QStringLiteral("commerceInvoiceProfileEmail")},
    };
    const QStringList values = {profile.companyName, profile.taxNo,       profile.address, profile.phone,
                                profile.bankName,    profile.bankAccount, profile.email};
    for (int i = 0; i < rows.size(); ++i) {
        QLineEdit *edit = fieldEdit(rows.at(i).second, this);
        edit->setText(values.at(i));
        form->addRow(plainTextLabel(rows.at(i).first, this), edit);
        m_edits.append(edit);
    }
    column->addLayout(form);
    auto *buttons = new QDialogButtonBox(this);
    // The role affects where the button is placed and does not close the dialog. Closing is left
    // to the connections below, so trySave can keep the dialog open.
    QPushButton *save = buttons->addButton(tr("保存"), QDialogButtonBox::ApplyRole);
    QPushButton *clear = buttons->addButton(tr("清除"), QDialogButtonBox::ResetRole);
    // Depends on the profile passed in and not on what is typed: there is something to clear only
    // if something was saved.
    clear->setEnabled(!isEmptyProfile(profile));
    QPushButton *cancel = buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    save->setDefault(true);
    column->addWidget(buttons);

    connect(save, &QPushButton::clicked, this, &InvoiceProfileDialog::trySave);
    connect(clear, &QPushButton::clicked, this, [this] {
        // Recorded before reject(), as this is what tells clearing from cancelling once the dialog
        // has closed.
        m_outcome = Cleared;
        reject();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Reads the edits back in the order the constructor made them. Trimming means a form holding
// nothing but spaces yields an empty profile.
InvoiceProfile InvoiceProfileDialog::profile() const
{
    InvoiceProfile profile;
    QString *fields[] = {&profile.companyName, &profile.taxNo,       &profile.address, &profile.phone,
                         &profile.bankName,    &profile.bankAccount, &profile.email};
    for (int i = 0; i < m_edits.size(); ++i)
        *fields[i] = m_edits.at(i)->text().trimmed();
    return profile;
}

// Closes the dialog only when the input holds up. A missing email is accepted but a malformed one
// is not, and an entirely blank form is refused too, since removing the details is the clear
// button's task. On refusal the focus moves to the field concerned and the outcome stays as it
// was.
void InvoiceProfileDialog::trySave()
{
    QLineEdit *email = m_edits.last();
    const QString mail = email->text().trimmed();
    if (!mail.isEmpty() && !emailPattern().match(mail).hasMatch()) {
        email->setFocus();
        return;
    }
    if (isEmptyProfile(profile())) {
        m_edits.first()->setFocus();
        return;
    }
    m_outcome = Saved;
    accept();
}

void InvoicePanel::applySavedInvoiceProfile()
{
    if (isEmptyProfile(m_profile)) {
        setMessage(tr("请先编辑并保存开票信息。"), true);
        return;
    }
    // A company name or a tax number makes it a company invoice. A profile with just a phone
    // number gives 0, personal; one with a tax number gives 1.
    const int type = (!m_profile.companyName.isEmpty() || !m_profile.taxNo.isEmpty()) ? 1 : 0;
    const int index = m_type->findData(type);
    // findData returns -1 when no item carries the value, and the first item is used then.
    m_type->setCurrentIndex(index < 0 ? 0 : index);
    // currentIndexChanged is emitted only if the index moves. The direct call puts the tax field
    // in the right state either way, before the number is filled in.
    syncTaxField();
    m_email->setText(m_profile.email);
    // A typed title or tax number is kept when the profile has none, whereas the email above is
    // replaced in any case.
    if (!m_profile.companyName.isEmpty())
        m_title->setText(m_profile.companyName);
    if (!m_profile.taxNo.isEmpty())
        m_taxNo->setText(m_profile.taxNo);

    QStringList lines;
    // Read first because setPlainText below replaces the whole remark. The user's text leads and
    // each filled detail follows on its own line: one line of remark plus an address and a phone
    // number makes three lines.
    const QString existing = m_remark->toPlainText().trimmed();
    if (!existing.isEmpty())
        lines.append(existing);
    const QList<QPair<QString, QString>> parts = {
        {tr("开票地址：%1"), m_profile.address},
        {tr("电话：%1"), m_profile.phone},
        {tr("开户行：%1"), m_profile.bankName},
        {tr("银行账号：%1"), m_profile.bankAccount},
    };
    for (const auto &part : parts) {
        if (!part.second.isEmpty())
            lines.append(part.first.arg(part.second));
    }
    m_remark->setPlainText(lines.join(QLatin1Char('\n')));
    setMessage(tr("已填入保存的开票信息。"), false);
}

// Empties a layout but keeps the layout itself for refilling. It looks one level deep, which
// covers the group header that renderOrderGroup adds as a bare layout; the widgets of a layout
// nested further down would be missed. Order rows sit in a frame, so their contents go with it.
void InvoicePanel::clearLayout(QBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout *nested = item->layout()) {
            while (QLayoutItem *inner = nested->takeAt(0)) {
                if (QWidget *widget = inner->widget()) {
                    widget->hide();
                    widget->deleteLater();
                }
                delete inner;
            }
        }
        // Also frees a nested layout, which is its own layout item, and stretches, which have
        // neither widget nor layout.
        delete item;
    }
}

} // namespace TelvoCommerce
