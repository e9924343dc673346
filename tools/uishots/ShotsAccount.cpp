// Shots of the account page and the invoice panel under the commerce style sheet.

#include "ShotRegistry.h"

#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/InvoicePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTextEdit>

using namespace TelvoCommerce;

namespace {

const QSize invoiceSize(1000, 700);

QDateTime shotTime(int day, int hour, int minute)
{
    return QDateTime(QDate(2026, 11, day), QTime(hour, minute), Qt::UTC);
}

AccountViewState signedIn()
{
    AccountViewState state;
    state.authenticated = true;
    state.username = QStringLiteral("demo");
    state.nickname = QStringLiteral("泰沃测试用户");
    return state;
}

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

std::unique_ptr<QWidget> invoiceApply()
{
    auto panel = invoicePanel();
    InvoiceAvailableOrders orders;
    orders.rechargeOrders = {eligible(1, 990), eligible(2, 4950), eligible(3, 990), eligible(4, 990)};
    panel->setAvailableOrders(orders);
    int ticked = 0;
    for (QCheckBox *box : panel->findChildren<QCheckBox *>(QStringLiteral("commerceInvoiceOrderCheckbox"))) {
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

std::unique_ptr<QWidget> invoiceRecords()
{
    auto panel = invoicePanel();
    panel->setApplicationSubmitted(InvoiceRecord(), QStringLiteral("发票申请已提交，可在申请记录中查看进度。"));
    panel->setRecords({record(1, InvoiceRecordStatus::Pending), record(2, InvoiceRecordStatus::Sent),
                       record(3, InvoiceRecordStatus::Rejected)});
    return panel;
}

std::unique_ptr<QWidget> invoiceDetail()
{
    auto panel = invoicePanel();
    InvoiceRecord r = record(3, InvoiceRecordStatus::Rejected);
    r.remark = QStringLiteral("开票地址：上海市浦东新区示例路 88 号");
    r.rejectReason = QStringLiteral("税号与抬头不一致，请核对后重新提交");
    panel->setDetail(r);
    return panel;
}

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

const bool registered = [] {
    UiShots::add({QStringLiteral("commerce-invoice-apply"), invoiceApply, invoiceSize});
    UiShots::add({QStringLiteral("commerce-invoice-records"), invoiceRecords, invoiceSize});
    UiShots::add({QStringLiteral("commerce-invoice-detail"), invoiceDetail, invoiceSize});
    UiShots::add({QStringLiteral("commerce-invoice-profile"), invoiceProfile});
    return true;
}();

} // namespace
