// Shots of the account page and the invoice panel under the commerce style sheet.

#include "ShotRegistry.h"

#include "ui/commerce/AccountPage.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/InvoicePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

using namespace TelvoCommerce;

namespace {

const QSize invoiceSize(1000, 700);
const QSize accountSize(1100, 860);

// Fixed times in November 2026, in UTC, keep the sample data the same from run to run:
// shotTime(16, 9, 12) is 16 November, 09:12.
QDateTime shotTime(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 11, day), QTime(hour, minute), Qt::UTC);
}

// Only the identity is filled in, which is enough for the invoice panel; demoState() adds contact
// details and a balance for the account page.
AccountViewState signedIn()
{
    AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("demo");
    state.nickname = QStringLiteral("泰沃测试用户");
    return state;
}

// An order that can be invoiced, varied by n. The 5,000 point name belongs to n == 2, so callers
// pass 4950 cents with that number and 990 with the others. Order 2 is paid on 3 November at 03:30
// UTC.
InvoiceEligibleOrder eligible(int n, qint64 cents)
{
    InvoiceEligibleOrder order;
    order.orderId = QStringLiteral("order-%1").arg(n);
    order.orderNo = QStringLiteral("T2026110%1093011").arg(n);
    order.displayName = n == 2 ? QStringLiteral("5,000 点") : QStringLiteral("1,000 点");
    order.amountCents = cents;
    order.paidAt = shotTime(n + 1, 1 + n, 30);
    return order;
}

// An invoice application whose amount follows n, not the items: 4950, 5940 and 6930 cents for n =
// 1, 2 and 3. The creation day moves with n too, from 11 to 13 November. Remark and reject reason
// stay unset for the caller to add.
InvoiceRecord record(int n, InvoiceRecordStatus status)
{
    InvoiceRecord r;
    r.id = QStringLiteral("invoice-%1").arg(n);
    r.requestNo = QStringLiteral("INV2026111%1100512").arg(n);
    r.amountCents = 990 * n + 3960;
    r.status = status;
    r.createdAt = shotTime(10 + n, 2, 5);
    r.invoiceType = 1;
    r.email = QStringLiteral("finance@example.com");
    r.title = QStringLiteral("上海示例工程设计有限公司");
    r.taxNo = QStringLiteral("91310000MA1FL0000X");
    r.items = {eligible(1, 990), eligible(2, 4950)};
    return r;
}

// The common start of the panel shots: styled, signed in, given a saved profile and opened. It
// returns the concrete type so that each shot can go on calling the panel's setters before handing
// it over as a plain QWidget.
std::unique_ptr<InvoicePanel> invoicePanel()
{
    auto panel = std::make_unique<InvoicePanel>();
    panel->setStyleSheet(commerceStyleSheet());
    panel->setAccountState(signedIn());
    InvoiceProfile profile;
    profile.companyName = QStringLiteral("上海示例工程设计有限公司");
    profile.taxNo = QStringLiteral("91310000MA1FL0000X");
    profile.address = QStringLiteral("上海市浦东新区示例路 88 号");
    profile.email = QStringLiteral("finance@example.com");
    panel->setInvoiceProfile(profile);
    panel->openPanel();
    return panel;
}

// The application form filled in as a user would leave it before submitting. The fields are
// reached by object name, so renaming one in the panel means renaming it here: findChild() gives
// null for an unknown name, and the result is used directly.
std::unique_ptr<QWidget> invoiceApply()
{
    auto panel = invoicePanel();
    InvoiceAvailableOrders orders;
    orders.rechargeOrders = {eligible(1, 990), eligible(2, 4950), eligible(3, 990), eligible(4, 990)};
    panel->setAvailableOrders(orders);
    int ticked = 0;
    for (QCheckBox *box : panel->findChildren<QCheckBox *>(QStringLiteral("commerceInvoiceOrderCheckbox"))) {
        // The counter goes up for each box, so it ticks the first three found and leaves the
        // fourth. With the orders above in sequence, that selects 990 + 4950 + 990 = 6930 cents.
        if (ticked++ < 3)
            box->setChecked(true);
    }
    panel->findChild<QComboBox *>(QStringLiteral("commerceInvoiceType"))->setCurrentIndex(1);
    panel->findChild<QLineEdit *>(QStringLiteral("commerceInvoiceEmail"))->setText(QStringLiteral("finance@example.com"));
    panel->findChild<QLineEdit *>(QStringLiteral("commerceInvoiceTitle"))
        ->setText(QStringLiteral("上海示例工程设计有限公司"));
    panel->findChild<QLineEdit *>(QStringLiteral("commerceInvoiceTaxNo"))->setText(QStringLiteral("91310000MA1FL0000X"));
    panel->findChild<QTextEdit *>(QStringLiteral("commerceInvoiceRemark"))
        ->setPlainText(QStringLiteral("开票地址：上海市浦东新区示例路 88 号"));
    panel->setMessage(QStringLiteral("已填入保存的开票信息。"), false);
    return panel;
}

// The records view just after an application: the submission notice comes first, with an empty
// record, then three records in three different states.
std::unique_ptr<QWidget> invoiceRecords()
{
    auto panel = invoicePanel();
    panel->setApplicationSubmitted(InvoiceRecord(), QStringLiteral("发票申请已提交，可在申请记录中查看进度。"));
    panel->setRecords({record(1, InvoiceRecordStatus::Pending), record(2, InvoiceRecordStatus::Sent),
                       record(3, InvoiceRecordStatus::Rejected)});
    return panel;
}

// Uses a rejected record because that is the one that carries a reject reason; both texts are
// added here since record() leaves them out.
std::unique_ptr<QWidget> invoiceDetail()
{
    auto panel = invoicePanel();
    InvoiceRecord r = record(3, InvoiceRecordStatus::Rejected);
    r.remark = QStringLiteral("开票地址：上海市浦东新区示例路 88 号");
    r.rejectReason = QStringLiteral("税号与抬头不一致，请核对后重新提交");
    panel->setDetail(r);
    return panel;
}

// Fills the phone and bank fields too, which the profile in invoicePanel() leaves blank. The
// dialog is built without the panel, so it needs the style sheet set on itself.
std::unique_ptr<QWidget> invoiceProfile()
{
    InvoiceProfile profile;
    profile.companyName = QStringLiteral("上海示例工程设计有限公司");
    profile.taxNo = QStringLiteral("91310000MA1FL0000X");
    profile.address = QStringLiteral("上海市浦东新区示例路 88 号");
    profile.phone = QStringLiteral("021-55550000");
    profile.bankName = QStringLiteral("示例银行上海分行");
    profile.bankAccount = QStringLiteral("6222 0000 0000 0000");
    profile.email = QStringLiteral("finance@example.com");
    auto dialog = std::make_unique<InvoiceProfileDialog>(profile);
    dialog->setStyleSheet(commerceStyleSheet());
    return dialog;
}

// Holds what the ledger rows share. All fall on 16 November at 12 minutes past the given hour;
// page counts, file counts and quantity text differ by kind of row and are set by demoLedger().
LedgerRecord ledgerLine(int hour, LedgerFilter category, const QString &label, qint64 delta, qint64 balance,
                        const QString &description)
{
    LedgerRecord record;
    record.occurredAt = shotTime(16, hour, 12);
    record.category = category;
    record.categoryLabel = label;
    record.pointsDelta = delta;
    record.balanceAfter = balance;
    record.description = description;
    return record;
}

AccountViewState demoState()
{
    AccountViewState state = signedIn();
    state.email = QStringLiteral("demo@example.com");
    state.phone = QStringLiteral("13800138000");
    // Must agree with the balance in demoLedger() and with the balance after its newest row.
    state.balancePoints = 4752;
    return state;
}

std::unique_ptr<AccountPage> accountPage(const AccountViewState &state)
{
    auto page = std::make_unique<AccountPage>();
    page->setStyleSheet(commerceStyleSheet());
    page->setAccountState(state);
    return page;
}

// One page of a longer ledger: 4 rows of 34, hence hasMore. Rows run newest first, and each
// balance is the one below it plus its own change: 4716 + 100 = 4816, 4816 - 16 = 4800, 4800 - 48
// = 4752. Change one amount and the balances above it must follow.
LedgerPage demoLedger()
{
    LedgerPage ledger;
    ledger.balance = 4752;
    ledger.todayExpense = 48;
    ledger.monthExpense = 312;
    ledger.latestExpense = 48;
    ledger.total = 34;
    ledger.hasMore = true;
    LedgerRecord drawing = ledgerLine(9, LedgerFilter::Translation, QStringLiteral("图纸翻译"), -48, 4752,
                                      QStringLiteral("CAD 图纸翻译扣费：总平面图.dwg 等 3 个文件"));
    drawing.billablePageCount = 12;
    drawing.plannedFileCount = 3;
    drawing.completedFileCount = 3;
    LedgerRecord document = ledgerLine(7, LedgerFilter::Translation, QStringLiteral("文档翻译"), -16, 4800,
                                       QStringLiteral("Word 文档翻译扣费"));
    document.billablePageCount = 8;
    LedgerRecord refund = ledgerLine(5, LedgerFilter::Adjustment, QStringLiteral("退款/调整"), 100, 4816,
                                     QStringLiteral("任务失败返还"));
    // Refunds and recharges have no pages to count, so they carry their quantity as text.
    refund.quantityText = QStringLiteral("--");
    LedgerRecord recharge = ledgerLine(3, LedgerFilter::Recharge, QStringLiteral("充值"), 5000, 4716,
                                       QStringLiteral("点数充值到账"));
    recharge.quantityText = QStringLiteral("5,000 点");
    ledger.records = {drawing, document, refund, recharge};
    return ledger;
}

std::unique_ptr<QWidget> accountSignedOut()
{
    return accountPage(AccountViewState());
}

// The fullest account shot: contact details, ledger rows, and two pending billing entries with the
// last error message.
std::unique_ptr<QWidget> accountWithLedger()
{
    auto page = accountPage(demoState());
    page->setLedgerPage(demoLedger());
    BillingOutboxSummary summary;
    summary.pending = 2;
    summary.lastErrorMessage = QStringLiteral("账户服务暂时繁忙，请稍后重试");
    page->setBillingOutboxSummary(summary);
    return page;
}

// Tries to finish an edit with a 33 character nickname and shows what the page makes of it. The
// steps depend on their order: the editor must be open before it is filled, and filled before the
// edit is finished.
std::unique_ptr<QWidget> accountNicknameEdit()
{
    auto page = accountPage(demoState());
    page->setLedgerPage(demoLedger());
    page->show();
    page->beginNicknameEdit();
    page->findChild<QLineEdit *>(QStringLiteral("commerceAccountNicknameEditor"))
        ->setText(QString(33, QLatin1Char('x')));
    page->finishNicknameEdit(true);
    return page;
}

// The phone editor after a code was sent. The new number differs from the one in demoState(), so
// the two can be told apart in the picture.
std::unique_ptr<QWidget> accountPhoneEditor()
{
    auto page = accountPage(demoState());
    page->setLedgerPage(demoLedger());
    page->showPhoneEditor(true);
    page->findChild<QLineEdit *>(QStringLiteral("commerceAccountPhoneMobile"))->setText(QStringLiteral("13912345678"));
    page->setPhoneSmsResult(true, QStringLiteral("验证码已发送"));
    return page;
}

// Goes through a load that starts, ends and then fails. No ledger page is set, so the error stands
// without rows from demoLedger().
std::unique_ptr<QWidget> accountLedgerError()
{
    auto page = accountPage(demoState());
    page->setLedgerLoading(true);
    page->setLedgerLoading(false);
    page->setLedgerError(QStringLiteral("无法连接账户服务器，请检查网络"));
    return page;
}

// Initializing this constant is what registers the shots, before main() runs. Only function
// pointers are stored at that point; the widgets are built later, when make is called, because a
// QWidget needs a running QApplication.
const bool accountRegistered = [] {
    UiShots::add({QStringLiteral("commerce-account-signed-out"), accountSignedOut, accountSize});
    UiShots::add({QStringLiteral("commerce-account"), accountWithLedger, accountSize});
    UiShots::add({QStringLiteral("commerce-account-nickname-edit"), accountNicknameEdit, accountSize});
    UiShots::add({QStringLiteral("commerce-account-phone-editor"), accountPhoneEditor, accountSize});
    UiShots::add({QStringLiteral("commerce-account-ledger-error"), accountLedgerError, accountSize});
    UiShots::add({QStringLiteral("commerce-invoice-apply"), invoiceApply, invoiceSize});
    UiShots::add({QStringLiteral("commerce-invoice-records"), invoiceRecords, invoiceSize});
    UiShots::add({QStringLiteral("commerce-invoice-detail"), invoiceDetail, invoiceSize});
    // No size given, so the dialog is shown at its own.
    UiShots::add({QStringLiteral("commerce-invoice-profile"), invoiceProfile});
    return true;
}();

} // namespace
