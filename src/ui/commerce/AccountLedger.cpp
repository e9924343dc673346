// The points card of the account page: figure tiles, the settlement outbox
// hint and the ledger table with its filters and pager.

#include "ui/commerce/AccountPage.h"

#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/CommerceWidgets.h"

#include <QButtonGroup>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>

namespace TelvoCommerce {

namespace {

const QColor kCredit(QStringLiteral("#147c72"));
const QColor kCharge(QStringLiteral("#b42318"));
const QColor kNeutral(QStringLiteral("#667680"));
constexpr int kColumns = 6;

// Text and colour are chosen together, so the sign shown and its colour cannot disagree.
struct SignedAmount
{
    QString text;
    QColor color;
};

QString points(qint64 value)
{
    return AccountPage::tr("%1 点").arg(value);
}

// |value| without the overflow of the lowest qint64.
quint64 magnitude(qint64 value)
{
    return value < 0 ? quint64(0) - quint64(value) : quint64(value);
}

// The plus sign comes from the format and the number from magnitude, so a delta of -50 is shown as
// +50.
SignedAmount credit(qint64 delta)
{
    return {AccountPage::tr("+%1 点").arg(magnitude(delta)), kCredit};
}

SignedAmount charge(qint64 delta)
{
    return {AccountPage::tr("-%1 点").arg(magnitude(delta)), kCharge};
}

bool containsAny(const QString &text, const QStringList &words)
{
    for (const QString &word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

// Recharges and translations are credits and charges whatever the sign the
// service gave; other entries are read from their words, then their sign.
SignedAmount signedAmount(const LedgerRecord &record)
{
    const qint64 delta = record.pointsDelta;
    // Tested before the category, so a zero entry carries no sign and stays neutral even as a
    // translation or recharge.
    if (delta == 0)
        return {points(0), kNeutral};
    if (record.category == LedgerFilter::Translation)
        return charge(delta);
    if (record.category == LedgerFilter::Recharge)
        return credit(delta);
    static const QStringList creditWords = {QStringLiteral("充值"), QStringLiteral("赠送"), QStringLiteral("返还"),
                                            QStringLiteral("退款"), QStringLiteral("到账")};
    static const QStringList chargeWords = {QStringLiteral("扣"), QStringLiteral("消费"), QStringLiteral("翻译")};
    // The space keeps a word from arising across the seam between label and description.
    const QString words = record.categoryLabel + QLatin1Char(' ') + record.description;
    // Credit words are tried first: an entry that mentions both 翻译 and 退款 shows as a credit,
    // though 翻译 is also a charge word.
    if (containsAny(words, creditWords))
        return credit(delta);
    if (containsAny(words, chargeWords))
        return charge(delta);
    return delta > 0 ? credit(delta) : charge(delta);
}

// Builds the text from the counts and falls back to the record's own text when they give nothing.
// A negative count means there is no figure to show. With 12 pages, 3 planned and 2 completed
// files it reads 12页（2/3）; without a page count it is 2/3, and with just 3 planned files it is
// 3个文件.
QString quantityText(const LedgerRecord &record)
{
    QString text;
    if (record.billablePageCount >= 0)
        text = AccountPage::tr("%1页").arg(record.billablePageCount);
    if (record.plannedFileCount >= 1 && record.completedFileCount >= 0) {
        // The cap keeps progress from passing the plan: 5 completed of 3 planned reads 3/3.
        const QString progress = QStringLiteral("%1/%2")
                                     .arg(qMin(record.completedFileCount, record.plannedFileCount))
                                     .arg(record.plannedFileCount);
        text = text.isEmpty() ? progress : AccountPage::tr("%1（%2）").arg(text, progress);
    } else if (record.plannedFileCount >= 0) {
        text = AccountPage::tr("%1个文件").arg(record.plannedFileCount);
    }
    if (!text.isEmpty())
        return text;
    // A text of blanks alone also becomes "--", so the cell does not look empty.
    return record.quantityText.trimmed().isEmpty() ? QStringLiteral("--") : record.quantityText;
}

// The cell can be neither selected nor edited, as its flags hold nothing but enabled. The caller
// must hand it to the table with setItem, which takes ownership.
QTableWidgetItem *ledgerCell(const QString &text, bool centred = false)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    if (centred)
        item->setTextAlignment(Qt::AlignCenter);
    return item;
}

} // namespace

// Creates the card's widgets and stores those that change later in members. It has to run before
// the other ledger and outbox methods, which use these members without a null check. The widgets
// belong to their Qt parents, and the returned section is for the caller to place.
QWidget *AccountPage::buildLedgerCard(QWidget *parent)
{
    auto *section = new QFrame(parent);
    section->setObjectName(QStringLiteral("commerceAccountLedgerSection"));
    section->setProperty("commerceCard", true);
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(22, 0, 22, 22);
    column->setSpacing(16);

    auto *tiles = new QHBoxLayout;
    struct Tile
    {
        QString caption;
        QString objectName;
        // Address of the page member that receives the label, so one loop can create the tiles and
        // fill four different members.
        QLabel **value;
    };
    const QList<Tile> tileList = {
        {tr("当前余额"), QStringLiteral("commerceAccountBalance"), &m_balance},
        {tr("今日消耗"), QStringLiteral("commerceAccountTodaySpend"), &m_todaySpend},
        {tr("本月消耗"), QStringLiteral("commerceAccountMonthSpend"), &m_monthSpend},
        {tr("最近扣费"), QStringLiteral("commerceAccountLatestSpend"), &m_latestSpend},
    };
    // Set inside the loop by the balance tile and used for the connection further down; it would
    // stay null if that tile left the list.
    QPushButton *recharge = nullptr;
    for (const Tile &tile : tileList) {
        auto *frame = new QFrame(section);
        frame->setProperty("commerceCard", true);
        auto *tileColumn = new QVBoxLayout(frame);
        tileColumn->setContentsMargins(14, 12, 14, 12);
        tileColumn->addWidget(mutedLabel(tile.caption, frame));
        QLabel *value = plainTextLabel(tr("-- 点"), frame);
        value->setObjectName(tile.objectName);
        value->setProperty("commerceMetric", true);
        *tile.value = value;
        // The tile is recognised by the member it fills, not by its caption, which changes with
        // the language.
        if (tile.value == &m_balance) {
            auto *valueRow = new QHBoxLayout;
            valueRow->addWidget(value);
            valueRow->addStretch();
            recharge = textButton(tr("充值"), frame);
            recharge->setObjectName(QStringLiteral("commerceAccountRechargeLink"));
            recharge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
            valueRow->addWidget(recharge, 0, Qt::AlignBottom);
            tileColumn->addLayout(valueRow);
        } else {
            tileColumn->addWidget(value);
        }
        tiles->addWidget(frame, 1);
    }
    column->addLayout(tiles);

    m_outboxHint = new QFrame(section);
    m_outboxHint->setObjectName(QStringLiteral("commerceBillingOutboxHint"));
    m_outboxHint->setStyleSheet(QStringLiteral(
        "QFrame#commerceBillingOutboxHint { background: #fff8e8; border: 1px solid #ead6a1; border-radius: 8px; }"));
    auto *hintRow = new QHBoxLayout(m_outboxHint);
    hintRow->setContentsMargins(12, 9, 10, 9);
    m_outboxMessage = plainTextLabel(QString(), m_outboxHint);
    m_outboxMessage->setObjectName(QStringLiteral("commerceBillingOutboxMessage"));
    m_outboxMessage->setWordWrap(true);
    hintRow->addWidget(m_outboxMessage, 1);
    m_outboxRetry = secondaryCompactButton(tr("重试待结算"), m_outboxHint);
    m_outboxRetry->setObjectName(QStringLiteral("commerceBillingOutboxRetry"));
    hintRow->addWidget(m_outboxRetry);
    // Hidden at first; setBillingOutboxSummary decides when there is something to tell.
    m_outboxHint->hide();
    column->addWidget(m_outboxHint);

    auto *filterRow = new QHBoxLayout;
    m_filters = new QButtonGroup(this);
    m_filters->setExclusive(true);
    const QList<std::pair<QString, LedgerFilter>> filters = {
        {tr("全部"), LedgerFilter::All},
        {tr("翻译扣费"), LedgerFilter::Translation},
        {tr("充值"), LedgerFilter::Recharge},
        {tr("退款/调整"), LedgerFilter::Adjustment},
    };
    for (const auto &[text, filter] : filters) {
        auto *button = new QPushButton(text, section);
        button->setCheckable(true);
        button->setProperty("commerceFilter", true);
        button->setCursor(Qt::PointingHandCursor);
        button->setChecked(filter == LedgerFilter::All);
        // The enum value serves as the button id and is cast back when the button is clicked, so
        // the order of the buttons is free.
        m_filters->addButton(button, int(filter));
        filterRow->addWidget(button);
    }
    filterRow->addStretch();
    m_dateFilter = new QComboBox(section);
    m_dateFilter->setObjectName(QStringLiteral("commerceLedgerDateFilter"));
    m_dateFilter->setProperty("commerceField", true);
    // Here the order is not free: the index of the chosen entry is cast straight to
    // LedgerDateFilter, so entries and enum values must stay in step.
    m_dateFilter->addItems({tr("全部时间"), tr("今天"), tr("本月"), tr("近 7 天")});
    filterRow->addWidget(m_dateFilter);
    m_search = new QLineEdit(section);
    m_search->setObjectName(QStringLiteral("commerceLedgerSearch"));
    m_search->setProperty("commerceField", true);
    m_search->setMaximumWidth(240);
    m_search->setPlaceholderText(tr("搜索业务、说明或金额"));
    filterRow->addWidget(m_search);
    QPushButton *refresh = secondaryCompactButton(tr("刷新"), section);
    refresh->setObjectName(QStringLiteral("commerceLedgerRefresh"));
    filterRow->addWidget(refresh);
    column->addLayout(filterRow);

    m_table = new QTableWidget(0, kColumns, section);
    m_table->setObjectName(QStringLiteral("commerceLedgerTable"));
    m_table->setHorizontalHeaderLabels({tr("时间"), tr("业务类型"), tr("数量"), tr("扣费点数"), tr("余额"), tr("说明")});
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Quantity and description share the spare width. The modes set here for columns 2 and 5
    // override the general one above, and fitLedgerColumns leaves them alone.
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setMinimumHeight(240);
    // Every account refresh refills the ledger, also while another page
    // shows: its columns fit their contents only while it is shown, so a
    // refill of the hidden table measures no cell.
    fitLedgerColumns(false);
    m_table->installEventFilter(this);
    column->addWidget(m_table);
    renderLedgerState(tr("暂无记录"), false);

    auto *pagerRow = new QHBoxLayout;
    m_pager = mutedLabel(tr("第 %1 页 · 每页 %2 行").arg(1).arg(ledgerPageSize), section);
    m_pager->setObjectName(QStringLiteral("commerceLedgerPager"));
    pagerRow->addWidget(m_pager);
    pagerRow->addStretch();
    m_previous = secondaryCompactButton(tr("上一页"), section);
    m_previous->setObjectName(QStringLiteral("commerceLedgerPrevious"));
    m_next = secondaryCompactButton(tr("下一页"), section);
    m_next->setObjectName(QStringLiteral("commerceLedgerNext"));
    // Both stay off until an answer tells whether there are other pages.
    m_previous->setEnabled(false);
    m_next->setEnabled(false);
    pagerRow->addWidget(m_previous);
    pagerRow->addWidget(m_next);
    column->addLayout(pagerRow);

    m_searchTimer = new QTimer(this);
    m_searchTimer->setObjectName(QStringLiteral("commerceLedgerSearchTimer"));
    // Fires once per start, so one pause in typing leads to one query.
    m_searchTimer->setSingleShot(true);
    m_searchTimer->setInterval(searchDelayMs);

    // Connected after the widgets have their first values; otherwise filling the date box would
    // already emit a query while the card is being built.
    connect(recharge, &QPushButton::clicked, this, &AccountPage::rechargeRequested);
    connect(m_outboxRetry, &QPushButton::clicked, this, &AccountPage::billingOutboxRetryRequested);
    connect(refresh, &QPushButton::clicked, this, &AccountPage::refreshRequested);
    // A changed filter goes back to page 1, since the current page number may not exist in the new
    // result. The date filter and the search do the same.
    connect(m_filters, &QButtonGroup::idClicked, this, [this](int id) {
        m_query.filter = static_cast<LedgerFilter>(id);
        requestLedgerPage(1, true);
    });
    connect(m_dateFilter, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_query.dateFilter = static_cast<LedgerDateFilter>(index);
        requestLedgerPage(1, true);
    });
    // Starting a running timer begins its interval anew, so the query waits until typing has
    // paused for searchDelayMs. The overload without arguments is named because QTimer has several
    // and textChanged carries a string.
    connect(m_search, &QLineEdit::textChanged, m_searchTimer, qOverload<>(&QTimer::start));
    connect(m_searchTimer, &QTimer::timeout, this, [this] {
        m_query.keyword = m_search->text().trimmed();
        requestLedgerPage(1, true);
    });
    // Goes back one page but not below the first: page 3 leads to 2, and pages 2 and 1 lead to 1.
    connect(m_previous, &QPushButton::clicked, this,
            [this] { requestLedgerPage(m_query.page <= 2 ? 1 : m_query.page - 1, false); });
    connect(m_next, &QPushButton::clicked, this,
            [this] { requestLedgerPage(m_query.page < 0 ? 1 : m_query.page + 1, false); });
    return section;
}

// Switches the four narrow columns between following their contents and keeping their width.
// Interactive mode keeps the present width and does not measure cells when the table is refilled.
void AccountPage::fitLedgerColumns(bool fitted)
{
    for (int column : {0, 1, 3, 4})
        m_table->horizontalHeader()->setSectionResizeMode(column, fitted ? QHeaderView::ResizeToContents
                                                                         : QHeaderView::Interactive);
}

// Sends the query and loads nothing itself; the answer comes back through setLedgerPage or
// setLedgerError. The filter, date and keyword already in m_query go along, so paging keeps them.
// A reset or a page below 2 asks for page 1.
void AccountPage::requestLedgerPage(int page, bool reset)
{
    m_query.page = (reset || page < 2) ? 1 : page;
    m_query.pageSize = ledgerPageSize;
    Q_EMIT ledgerQueryRequested(m_query);
}

// Shows a message in place of the records: one row whose first cell spans the whole width. The
// previous rows are discarded, so the records have to be set again afterwards.
void AccountPage::renderLedgerState(const QString &text, bool error)
{
    m_table->clearSpans();
    m_table->clearContents();
    m_table->setRowCount(1);
    QTableWidgetItem *item = ledgerCell(text, true);
    if (error)
        item->setForeground(kCharge);
    m_table->setItem(0, 0, item);
    m_table->setSpan(0, 0, 1, kColumns);
}

// Call it with false before setLedgerPage, not after: it turns the next button on without knowing
// whether more records follow, and setLedgerPage then corrects that from hasMore. Ending the
// loading state does not remove the loading row; the page or the error message that follows
// replaces it.
void AccountPage::setLedgerLoading(bool loading)
{
    if (loading) {
        renderLedgerState(tr("加载中..."), false);
        m_previous->setEnabled(false);
        m_next->setEnabled(false);
        return;
    }
    m_previous->setEnabled(m_query.page >= 2);
    m_next->setEnabled(true);
}

void AccountPage::setLedgerError(const QString &message)
{
    // Touches the table alone; the figures and the pager keep their last values.
    renderLedgerState(message, true);
}

void AccountPage::setLedgerPage(const LedgerPage &ledger)
{
    // Adopts the query that was answered, so the pager and the next request start from what the
    // table shows.
    m_query = ledger.query;
    m_summary.balance = ledger.balance;
    m_summary.todaySpend = ledger.todayExpense;
    m_summary.monthSpend = ledger.monthExpense;
    m_summary.latestSpend = ledger.latestExpense;
    // Must be set before the refresh below, which shows figures just for a valid summary.
    m_summary.valid = m_state.authenticated;
    // Set directly because refreshLedgerSummaryPresentation covers the three spending labels but
    // not the balance.
    m_balance->setText(points(ledger.balance));
    refreshLedgerSummaryPresentation();

    m_pager->setText(tr("第 %1 页 · 每页 %2 行 · 共 %3 条").arg(m_query.page).arg(m_query.pageSize).arg(ledger.total));
    m_previous->setEnabled(m_query.page >= 2);
    m_next->setEnabled(ledger.hasMore);
    if (ledger.records.isEmpty()) {
        renderLedgerState(m_state.authenticated ? tr("暂无账单记录") : tr("请先登录账号"), false);
        return;
    }
    renderLedgerRecords(ledger.records);
}

void AccountPage::renderLedgerRecords(const QList<LedgerRecord> &records)
{
    // The span of an earlier message row has to go first, or the first record would show its time
    // across the full width and hide its other cells.
    m_table->clearSpans();
    m_table->clearContents();
    // Shrinks or grows the table to the records, so no row of a longer previous page is left over.
    m_table->setRowCount(int(records.size()));
    for (int row = 0; row < records.size(); ++row) {
        const LedgerRecord &record = records.at(row);
        m_table->setItem(row, 0, ledgerCell(formatChinaTime(record.occurredAt)));
        m_table->setItem(row, 1, ledgerCell(record.categoryLabel));
        m_table->setItem(row, 2, ledgerCell(quantityText(record), true));
        const SignedAmount amount = signedAmount(record);
        QTableWidgetItem *amountItem = ledgerCell(amount.text, true);
        amountItem->setForeground(amount.color);
        m_table->setItem(row, 3, amountItem);
        m_table->setItem(row, 4, ledgerCell(points(record.balanceAfter), true));
        m_table->setItem(row, 5, ledgerCell(record.description));
    }
}

// Can be called again whenever the login state or the summary changes, as it reads just members.
// Signed out or without a valid summary the three labels return to the placeholder, so no figures
// of an earlier session remain.
void AccountPage::refreshLedgerSummaryPresentation()
{
    if (m_state.authenticated && m_summary.valid) {
        m_todaySpend->setText(points(m_summary.todaySpend));
        m_monthSpend->setText(points(m_summary.monthSpend));
        // A latest charge of 0 or less means there is none to show, whereas 0 for today or this
        // month is a real figure and appears as 0 点.
        m_latestSpend->setText(m_summary.latestSpend > 0 ? points(m_summary.latestSpend) : tr("-- 点"));
        return;
    }
    for (QLabel *label : {m_todaySpend, m_monthSpend, m_latestSpend})
        label->setText(tr("-- 点"));
}

// Decides from the counts whether the hint shows, what it says and whether a retry is possible.
// Records in flight take precedence over pending ones, and those over permanent failures. With 2
// in flight and 3 pending it reports the 2 being synchronised and keeps the retry button off.
void AccountPage::setBillingOutboxSummary(const BillingOutboxSummary &summary)
{
    if (!m_state.authenticated) {
        m_outboxHint->hide();
        return;
    }
    // With nothing pending or in flight, permanent failures are the one reason left to show the
    // hint.
    if (summary.pending <= 0 && summary.inFlight <= 0) {
        m_outboxHint->setVisible(summary.permanentlyFailed > 0);
        if (summary.permanentlyFailed <= 0)
            return;
    } else {
        m_outboxHint->show();
    }
    QString message;
    if (summary.inFlight >= 1) {
        message = tr("正在同步 %1 笔本地待确认账单...").arg(summary.inFlight);
    } else if (summary.pending >= 1) {
        const QString lastError = summary.lastErrorMessage.isEmpty()
            ? QString()
            : tr("上次错误：%1").arg(summary.lastErrorMessage);
        // The error text goes in last, so a percent sign followed by a digit in it is not taken
        // for a placeholder.
        message = tr("%1 笔扣费已安全保存在本地，等待后台确认。%2").arg(summary.pending).arg(lastError);
    } else {
        message = tr("%1 笔结算被后台永久拒绝，请核对账单或联系支持。").arg(summary.permanentlyFailed);
    }
    m_outboxMessage->setText(message);
    // Permanent failures alone do not enable the button, since a retry concerns pending records.
    m_outboxRetry->setEnabled(summary.pending > 0 && summary.inFlight == 0);
}

// Replaces the message and its colour but does not show a hidden hint. Blank text is ignored, so
// the message that stands is kept.
void AccountPage::setBillingOutboxMessage(const QString &text, bool error)
{
    if (text.trimmed().isEmpty())
        return;
    m_outboxMessage->setText(text);
    const QString style = error ? QStringLiteral("color: #b42318;") : QStringLiteral("color: #6d5315;");
    // Setting a style sheet makes Qt restyle the label even when nothing differs, so an equal one
    // is skipped.
    if (m_outboxMessage->styleSheet() != style)
        m_outboxMessage->setStyleSheet(style);
}

void AccountPage::setBillingOutboxFlushing(bool flushing)
{
    // Ending a flush enables the button without looking at the counts; the next
    // setBillingOutboxSummary sets it from them.
    m_outboxRetry->setEnabled(!flushing);
    m_outboxRetry->setText(flushing ? tr("正在同步...") : tr("重试待结算"));
}

} // namespace TelvoCommerce
