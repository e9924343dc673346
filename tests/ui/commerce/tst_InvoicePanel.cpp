#include "UiCommerceTests.h"
#include "tst_AccountStandin.h"

#include "commerce/services/InvoiceService.h"
#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/InvoicePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

using namespace TelvoCommerce;
using CommerceUiTest::child;

namespace {

// Used both to queue a reply and to count the requests that arrived, so the two sides of a test
// cannot drift apart.
const QByteArray kAvailablePath = "/translation-billing/invoice/available-orders";
const QByteArray kRecordsPath = "/translation-billing/invoice/my-requests";

// Looks the label up anew on each call, so QTRY_COMPARE can poll it and no label pointer is kept
// across a re-render.
QString text(QWidget *root, const char *label) { return child<QLabel>(root, label)->text(); }

// Drops the widgets that a re-render handed to deleteLater.
void flushDeletes()
{
    // The null receiver covers the pending deletions of all objects. Without this call
    // findChildren would still return widgets of the previous render, and counts such as the
    // number of order boxes would mix old and new ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A label with this text among the panel's current widgets (a new one
// shows once the event loop runs; those taken out are gone).
bool showsLabel(QWidget *panel, const QString &text)
{
    // Old labels must go first, or a text such as "加载中..." could be found in a render that has
    // already been replaced.
    flushDeletes();
    for (QLabel *label : panel->findChildren<QLabel *>()) {
        if (label->text() == text)
            return true;
    }
    return false;
}

// The returned pointers hold only until a re-render is flushed, so the tests call this again after
// a refresh instead of keeping the list.
QList<QCheckBox *> orderBoxes(QWidget *panel)
{
    flushDeletes();
    return panel->findChildren<QCheckBox *>(QStringLiteral("commerceInvoiceOrderCheckbox"));
}

// Finds a box by its key property and not by its position: for order "a" the key is "RECHARGE:a".
// The result is null when the order is not listed, and callers dereference it, so they first wait
// until the expected number of boxes is there.
QCheckBox *orderBox(QWidget *panel, const QString &orderId)
{
    for (QCheckBox *box : orderBoxes(panel)) {
        if (box->property("invoiceOrderKey").toString() == QStringLiteral("RECHARGE:") + orderId)
            return box;
    }
    return nullptr;
}

InvoiceEligibleOrder eligibleOrder(const QString &id, qint64 cents)
{
    InvoiceEligibleOrder o;
    o.orderId = id;
    o.orderNo = QStringLiteral("NO-") + id;
    o.displayName = QStringLiteral("点数充值");
    o.amountCents = cents;
    // Late enough in the UTC day to fall on the next date in China, so a display that forgot the
    // conversion shows the wrong day and not just the wrong hour.
    o.paidAt = QDateTime(QDate(2026, 3, 1), QTime(16, 30), Qt::UTC);
    return o;
}

// Fills the recharge list alone, which is why orderBox can build its key with the fixed
// "RECHARGE:" prefix.
InvoiceAvailableOrders availableOrders(const QList<InvoiceEligibleOrder> &list)
{
    InvoiceAvailableOrders available;
    available.rechargeOrders = list;
    return available;
}

// Reads the detail grid back as "caption=value" strings, one per filled row and from top to
// bottom, so a test can compare a whole render at once.
QStringList detailRows(QWidget *panel)
{
    flushDeletes();
    // The grid is reached from the item table next to it: the table's parent must have a layout
    // whose first entry is the grid. Placing anything before the grid in that layout breaks this
    // lookup.
    auto *grid = qobject_cast<QGridLayout *>(
        child<QWidget>(panel, "commerceInvoiceDetailItems")->parentWidget()->layout()->itemAt(0)->layout());
    QStringList rows;
    for (int row = 0; row < grid->rowCount(); ++row) {
        QLayoutItem *captionItem = grid->itemAtPosition(row, 0);
        QLayoutItem *valueItem = grid->itemAtPosition(row, 1);
        // QGridLayout does not lower its row count when items are taken out, so rows left empty by
        // an earlier render have to be skipped.
        if (!captionItem || !valueItem)
            continue;
        auto *caption = qobject_cast<QLabel *>(captionItem->widget());
        auto *value = qobject_cast<QLabel *>(valueItem->widget());
        rows.append(caption->text() + QLatin1Char('=') + value->text());
        // A value label that is not plain text adds a marker row, so a check of the size or of the
        // exact list fails too: eleven rows with one rich label come back as twelve.
        if (value->textFormat() != Qt::PlainText)
            rows.append(QStringLiteral("rich text!"));
    }
    return rows;
}

// The panel wired to the invoice and account services as the commerce
// coordinator wires them through the service page.
void wire(InvoicePanel &panel, InvoiceService &invoices, AccountService &account)
{
    // The way out: what the user asks for in the panel becomes a call on the service. The
    // connections must exist before the first click, since a signal without a receiver is lost.
    QObject::connect(&panel, &InvoicePanel::availableOrdersRefreshRequested, &invoices,
                     &InvoiceService::refreshAvailableOrders);
    QObject::connect(&panel, &InvoicePanel::recordsRefreshRequested, &invoices, &InvoiceService::refreshRecords);
    QObject::connect(&panel, &InvoicePanel::applicationSubmitRequested, &invoices, &InvoiceService::submitApplication);
    QObject::connect(&panel, &InvoicePanel::detailRequested, &invoices, &InvoiceService::loadRecordDetail);
    QObject::connect(&panel, &InvoicePanel::profileSaveRequested, &invoices, &InvoiceService::saveProfile);
    QObject::connect(&panel, &InvoicePanel::profileClearRequested, &invoices, &InvoiceService::clearProfile);
    // The way back: loading flags, data, messages and the profile go from the service into the
    // panel's setters.
    QObject::connect(&invoices, &InvoiceService::availableOrdersLoadingChanged, &panel,
                     &InvoicePanel::setAvailableOrdersLoading);
    QObject::connect(&invoices, &InvoiceService::availableOrdersChanged, &panel, &InvoicePanel::setAvailableOrders);
    QObject::connect(&invoices, &InvoiceService::recordsLoadingChanged, &panel, &InvoicePanel::setRecordsLoading);
    QObject::connect(&invoices, &InvoiceService::recordsChanged, &panel, &InvoicePanel::setRecords);
    QObject::connect(&invoices, &InvoiceService::submittingChanged, &panel, &InvoicePanel::setSubmitting);
    QObject::connect(&invoices, &InvoiceService::applicationSubmitted, &panel, &InvoicePanel::setApplicationSubmitted);
    QObject::connect(&invoices, &InvoiceService::detailLoadingChanged, &panel, &InvoicePanel::setDetailLoading);
    QObject::connect(&invoices, &InvoiceService::detailChanged, &panel, &InvoicePanel::setDetail);
    QObject::connect(&invoices, &InvoiceService::invoiceMessageChanged, &panel, &InvoicePanel::setMessage);
    QObject::connect(&invoices, &InvoiceService::profileChanged, &panel, &InvoicePanel::setInvoiceProfile);
    QObject::connect(&account, &AccountService::accountStateChanged, &panel, &InvoicePanel::setAccountState);
    // The signal above reports later changes only, so the present state is handed over once by
    // hand. The fixture is already signed in at this point, and openPanel leaves a signed-out
    // panel hidden, so the tests that open the panel depend on this line.
    panel.setAccountState(account.accountState());
}

} // namespace

// Each case builds the objects it needs itself, so no selection or profile carries over to the
// next. A slot ending in _data fills the table for the slot of the same name, which QTest then
// runs once per row.
class InvoicePanelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows pin down the format: two decimals, no thousands separators, the minus sign after
    // the currency mark, and exact digits up to both ends of qint64.
    void formatsYuan_data()
    {
        // The type of a streamed value must match its column, hence the qint64 casts in the rows.
        // A string literal is turned into a QString by QTest itself.
        QTest::addColumn<qint64>("cents");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "￥0.00";
        QTest::newRow("one cent") << qint64(1) << "￥0.01";
        QTest::newRow("150") << qint64(150) << "￥1.50";
        QTest::newRow("no separators") << qint64(123456789) << "￥1234567.89";
        // The sign cannot be taken from the whole yuan here: -1 / 100 is 0, which has no sign, yet
        // the text must keep the minus.
        QTest::newRow("minus one cent") << qint64(-1) << "￥-0.01";
        QTest::newRow("minus 150") << qint64(-150) << "￥-1.50";
        // The two limits rule out floating point, which cannot hold this many digits. The lowest
        // value also rules out plain negation, because its magnitude ends in 808 while the largest
        // qint64 ends in 807.
        QTest::newRow("max") << std::numeric_limits<qint64>::max() << "￥92233720368547758.07";
        QTest::newRow("min") << std::numeric_limits<qint64>::min() << "￥-92233720368547758.08";
    }
    void formatsYuan()
    {
        QFETCH(qint64, cents);
        QFETCH(QString, text);
        QCOMPARE(formatYuan(cents), text);
    }

    // 16:30 UTC is 00:30 of the next day in China, with the zone data or,
    // without it, at the fixed offset.
    void showsChinaTime()
    {
        const QDateTime utc(QDate(2026, 3, 1), QTime(16, 30), Qt::UTC);
        QCOMPARE(formatChinaTime(utc), QStringLiteral("2026-03-02 00:30"));
        QByteArray asked;
        // The lookup passed in returns an invalid zone, as a system without zone data would, which
        // forces the fixed offset. It also notes the id it was asked for.
        const QTimeZone fallback = chinaTimeZone([&asked](const QByteArray &id) {
            asked = id;
            return QTimeZone();
        });
        QCOMPARE(asked, QByteArray("Asia/Shanghai"));
        // Eight hours in seconds: 8 * 3600 = 28800.
        QCOMPARE(fallback.offsetFromUtc(utc), 28800);
        QCOMPARE(formatChinaTime(utc, fallback), QStringLiteral("2026-03-02 00:30"));
        // An invalid time has to come out as empty text, not as some default date.
        QCOMPARE(formatChinaTime(QDateTime(), fallback), QString());
    }

    // Through the invoice service on the stand-in (its "/translation-billing"
    // fallback): ticks survive a refresh for the orders that stay, the total
    // follows, and an empty list says so.
    void keepsAndPrunesSelection()
    {
        SignedInStandin f;
        // The fixture reports a failed setup as text. This is checked first because the lines
        // below use its account and backend.
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        InvoiceService invoices(f.account.get(), f.backend.get(), nullptr);
        InvoicePanel panel;
        wire(panel, invoices, *f.account);
        panel.openPanel();
        QVERIFY(panel.isVisible());

        f.standin->enqueueFor(QString::fromLatin1(kAvailablePath),
                              SignedInStandin::success(CommerceStandinWire::invoiceAvailableOrders(
                                  availableOrders({eligibleOrder(QStringLiteral("a"), 1000), eligibleOrder(QStringLiteral("b"), 2550),
                                          eligibleOrder(QStringLiteral("c"), 1)}))));
        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceRefreshAvailable"), Qt::LeftButton);
        // The answer comes in through the event loop, so this line has to poll. Once the boxes are
        // there, total and count belong to the same render and can be compared directly.
        QTRY_COMPARE(orderBoxes(&panel).size(), 3);
        // Newly listed orders start unticked.
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥0.00"));
        QCOMPARE(text(&panel, "commerceInvoiceSelectedCount"), QStringLiteral("未选择订单"));
        // The loop runs over pointers taken once, which works because ticking a box does not
        // rebuild the list.
        for (QCheckBox *box : orderBoxes(&panel))
            box->click();
        // 1000 + 2550 + 1 = 3551 cents. The odd single cent would reveal any rounding in the sum.
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥35.51"));
        QCOMPARE(text(&panel, "commerceInvoiceSelectedCount"), QStringLiteral("已选择 3 笔订单"));
        QCOMPARE(panel.buildApplication().items.size(), 3);
        // Paid at 16:30 UTC: shown in China's time.
        QVERIFY(showsLabel(&panel, QStringLiteral("2026-03-02 00:30")));

        // "b" is gone from the next list: its tick goes, "a" and "c" keep theirs.
        f.standin->enqueueFor(QString::fromLatin1(kAvailablePath),
                              SignedInStandin::success(CommerceStandinWire::invoiceAvailableOrders(
                                  availableOrders({eligibleOrder(QStringLiteral("c"), 1), eligibleOrder(QStringLiteral("a"), 1000)}))));
        // The new list also puts "c" before "a", so the check of the application below can tell
        // the service's order from the order in which the boxes were ticked.
        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceRefreshAvailable"), Qt::LeftButton);
        QTRY_COMPARE(orderBoxes(&panel).size(), 2);
        QVERIFY(orderBox(&panel, QStringLiteral("a"))->isChecked());
        QVERIFY(orderBox(&panel, QStringLiteral("c"))->isChecked());
        // What remains after "b" has gone: 1 + 1000 = 1001 cents.
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥10.01"));
        QCOMPARE(text(&panel, "commerceInvoiceSelectedCount"), QStringLiteral("已选择 2 笔订单"));
        // The application lists the ticked orders in the service's order.
        const InvoiceApplication application = panel.buildApplication();
        QCOMPARE(application.items.size(), 2);
        QCOMPARE(application.items.at(0).orderId, QStringLiteral("c"));
        QCOMPARE(application.items.at(1).orderId, QStringLiteral("a"));
        // Taking a tick away updates total and count at once as well: 1001 - 1 = 1000 cents.
        orderBox(&panel, QStringLiteral("c"))->click();
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥10.00"));
        QCOMPARE(text(&panel, "commerceInvoiceSelectedCount"), QStringLiteral("已选择 1 笔订单"));

        // The stand-in's own list: the demo account has no paid order.
        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceRefreshAvailable"), Qt::LeftButton);
        // No wait is needed here: the click reaches the service and its loading signal is back in
        // the panel before the event loop runs again.
        QVERIFY(showsLabel(&panel, QStringLiteral("加载中...")));
        QTRY_VERIFY(showsLabel(&panel, QStringLiteral("暂无可申请发票的订单")));
        QVERIFY(orderBoxes(&panel).isEmpty());
        // The tick on "a" has to go with its order; a leftover would keep ￥10.00 in the total.
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥0.00"));
        QCOMPARE(text(&panel, "commerceInvoiceSelectedCount"), QStringLiteral("未选择订单"));
        // Three clicks on refresh, three requests: neither wiring nor opening the panel asks for
        // the available orders by itself.
        QCOMPARE(f.requestsTo(kAvailablePath), 3);
    }

    // The types are found by their item data, 0 for personal and 1 for company, so the order of
    // the entries in the box does not matter to most steps. The first check fixes personal as the
    // type a new panel starts with.
    void taxFieldFollowsType()
    {
        InvoicePanel panel;
        auto *type = child<QComboBox>(&panel, "commerceInvoiceType");
        auto *tax = child<QLineEdit>(&panel, "commerceInvoiceTaxNo");
        QCOMPARE(type->currentData().toInt(), 0);
        QVERIFY(!tax->isEnabled());
        QCOMPARE(tax->placeholderText(), QStringLiteral("个人发票无需填写"));
        type->setCurrentIndex(type->findData(1));
        QVERIFY(tax->isEnabled());
        QCOMPARE(tax->placeholderText(), QStringLiteral("企业发票必填"));
        QTest::keyClicks(tax, QStringLiteral("91310000X"));
        QCOMPARE(panel.buildApplication().taxNo, QStringLiteral("91310000X"));
        type->setCurrentIndex(type->findData(0));
        QVERIFY(!tax->isEnabled());
        // Disabling the field would not be enough: a number left in it could still go out with a
        // personal application.
        QVERIFY(tax->text().isEmpty());
        QCOMPARE(panel.buildApplication().invoiceType, 0);
        type->setCurrentIndex(type->findData(1));
        QVERIFY(tax->isEnabled());
        // Going back to company does not bring the earlier number back; it has to be typed again.
        QVERIFY(tax->text().isEmpty());
        QCOMPARE(tax->placeholderText(), QStringLiteral("企业发票必填"));
    }

    // The dialog keeps itself open on a malformed e-mail or an empty profile,
    // focusing the field at fault; only a good save or "清除" reaches out.
    void profileDialogChecks()
    {
        InvoicePanel panel;
        QSignalSpy saves(&panel, &InvoicePanel::profileSaveRequested);
        QSignalSpy clears(&panel, &InvoicePanel::profileClearRequested);
        auto *edit = child<QPushButton>(&panel, "commerceInvoiceEditProfile");
        // The script below only takes notes, and they are compared after the click. A QCOMPARE
        // inside the lambda would return from the lambda alone and let the test run on.
        QStringList seen;
        UiTest::ModalAnswerer answerer;
        // The script has to be set before the click, because the dialog runs inside the click,
        // which returns once the dialog has closed.
        answerer.answerWith([&seen](QWidget *modal) {
            auto *company = child<QLineEdit>(modal, "commerceInvoiceProfileCompany");
            auto *email = child<QLineEdit>(modal, "commerceInvoiceProfileEmail");
            // Nothing saved yet: nothing to clear.
            for (QPushButton *button : modal->findChildren<QPushButton *>())
                if (button->text() == QStringLiteral("清除"))
                    seen << QStringLiteral("clear:%1").arg(button->isEnabled());
            UiTest::clickButton(modal, QStringLiteral("保存"));
            // The flags are written as 1 or 0, so "empty:1:1" means that the dialog is still open
            // and the company field has the focus.
            seen << QStringLiteral("empty:%1:%2").arg(modal->isVisible()).arg(modal->focusWidget() == company);
            // An address whose domain has no dot counts as malformed.
            email->setText(QStringLiteral("finance@example"));
            UiTest::clickButton(modal, QStringLiteral("保存"));
            seen << QStringLiteral("mail:%1:%2").arg(modal->isVisible()).arg(modal->focusWidget() == email);
            // The spaces around the address and the bank name are there on purpose: both values
            // must arrive trimmed, and the address must pass the check despite them.
            email->setText(QStringLiteral(" finance@example.com "));
            child<QLineEdit>(modal, "commerceInvoiceProfileBank")->setText(QStringLiteral("  示例银行 "));
            // This save is accepted, closes the dialog and so lets the click below return.
            UiTest::clickButton(modal, QStringLiteral("保存"));
        });
        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(answerer.failures().isEmpty());
        QCOMPARE(answerer.records().first().title, QStringLiteral("开票信息"));
        QCOMPARE(seen, (QStringList{QStringLiteral("clear:0"), QStringLiteral("empty:1:1"), QStringLiteral("mail:1:1")}));
        // Three presses on save, one signal: the two refused attempts must not reach the service.
        QCOMPARE(saves.size(), 1);
        const auto saved = saves.first().first().value<InvoiceProfile>();
        QCOMPARE(saved.email, QStringLiteral("finance@example.com"));
        QCOMPARE(saved.bankName, QStringLiteral("示例银行"));
        // An e-mail and a bank name are enough for a save; the company name may stay empty.
        QVERIFY(saved.companyName.isEmpty());
        // The panel's own copy waits for the service.
        QVERIFY(!child<QPushButton>(&panel, "commerceInvoiceUseProfile")->isEnabled());

        // Pre-filled from the profile; "取消" sends nothing, "清除" asks to clear.
        panel.setInvoiceProfile(saved);
        QString prefilled;
        answerer.answerWith([&prefilled](QWidget *modal) {
            prefilled = child<QLineEdit>(modal, "commerceInvoiceProfileEmail")->text();
            UiTest::clickButton(modal, QStringLiteral("取消"));
        });
        QTest::mouseClick(edit, Qt::LeftButton);
        QCOMPARE(prefilled, saved.email);
        answerer.answer(QStringLiteral("清除"));
        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(answerer.failures().isEmpty());
        // Still the one save from the first round, so neither cancelling nor clearing sent the
        // profile again.
        QCOMPARE(saves.size(), 1);
        QCOMPARE(clears.size(), 1);
    }

    // Shows how a saved profile fills the form: the type follows the tax number, giving company
    // when there is one and personal when there is none. The button can be used only while the
    // profile has some content.
    void usesSavedProfile()
    {
        InvoicePanel panel;
        auto *use = child<QPushButton>(&panel, "commerceInvoiceUseProfile");
        auto *type = child<QComboBox>(&panel, "commerceInvoiceType");
        auto *email = child<QLineEdit>(&panel, "commerceInvoiceEmail");
        auto *title = child<QLineEdit>(&panel, "commerceInvoiceTitle");
        auto *remark = child<QTextEdit>(&panel, "commerceInvoiceRemark");
        QVERIFY(!use->isEnabled());

        // A tax number alone: company type, title kept, e-mail emptied.
        InvoiceProfile taxOnly;
        taxOnly.taxNo = QStringLiteral("91310000MA1FL0000X");
        panel.setInvoiceProfile(taxOnly);
        QVERIFY(use->isEnabled());
        // Old values are put in to show that the fields differ: the title survives a profile
        // without a company name, while the e-mail is overwritten even by an empty one.
        email->setText(QStringLiteral("old@example.com"));
        title->setText(QStringLiteral("原抬头"));
        use->click();
        QCOMPARE(type->currentData().toInt(), 1);
        QCOMPARE(title->text(), QStringLiteral("原抬头"));
        QCOMPARE(child<QLineEdit>(&panel, "commerceInvoiceTaxNo")->text(), taxOnly.taxNo);
        QVERIFY(email->text().isEmpty());
        QCOMPARE(text(&panel, "commerceInvoiceMessage"), QStringLiteral("已填入保存的开票信息。"));
        // The profile has no address or bank data, so nothing is added to the remark.
        QVERIFY(remark->toPlainText().isEmpty());

        // Contact lines only: personal, and applying twice appends them again
        // below the remark already typed.
        InvoiceProfile contact;
        contact.address = QStringLiteral("上海市示例路 1 号");
        contact.bankAccount = QStringLiteral("6222");
        contact.email = QStringLiteral("a@b.cn");
        panel.setInvoiceProfile(contact);
        // The spaces show that the typed remark is trimmed before the profile lines are put below
        // it.
        remark->setPlainText(QStringLiteral("  备注  "));
        use->click();
        QCOMPARE(type->currentData().toInt(), 0);
        QCOMPARE(email->text(), QStringLiteral("a@b.cn"));
        // The address and the account each get a captioned line. The bank name is not set and adds
        // none, not even an empty one.
        QCOMPARE(remark->toPlainText(), QStringLiteral("备注\n开票地址：上海市示例路 1 号\n银行账号：6222"));
        use->click();
        QCOMPARE(remark->toPlainText(), QStringLiteral("备注\n开票地址：上海市示例路 1 号\n银行账号：6222\n"
                                                       "开票地址：上海市示例路 1 号\n银行账号：6222"));

        // An empty profile counts as no profile and disables the button again.
        panel.setInvoiceProfile(InvoiceProfile());
        QVERIFY(!use->isEnabled());
    }

    // A refused application shows the service's message in red; an accepted
    // one switches to the records, which the service reloads; "详情" opens the
    // detail with its eleven rows.
    void submitsAndShowsRecordAndDetail()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        const QString paid = f.paidOrder();
        QVERIFY(!paid.isEmpty());
        InvoiceService invoices(f.account.get(), f.backend.get(), nullptr);
        InvoicePanel panel;
        wire(panel, invoices, *f.account);
        panel.openPanel();
        // Created after the panel was opened, so the counts below start from here.
        QSignalSpy recordRequests(&panel, &InvoicePanel::recordsRefreshRequested);
        // Called on the service directly and not through the panel, so it does not show up in
        // recordRequests.
        invoices.refreshAll();
        QTRY_COMPARE(orderBoxes(&panel).size(), 1);
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥0.00"));
        orderBoxes(&panel).first()->click();
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥9.90"));

        auto *submit = child<QPushButton>(&panel, "commerceInvoiceSubmit");
        // Sent without an e-mail. The message is there right after the click, so the refusal does
        // not wait for an answer from the backend.
        QTest::mouseClick(submit, Qt::LeftButton);
        QCOMPARE(text(&panel, "commerceInvoiceMessage"), QStringLiteral("请输入有效的发票接收邮箱"));
        QCOMPARE(child<QLabel>(&panel, "commerceInvoiceMessage")->styleSheet(), QStringLiteral("color: #b42318;"));

        child<QLineEdit>(&panel, "commerceInvoiceEmail")->setText(QStringLiteral(" finance@example.com "));
        // Markup as a title: the detail further down must show these characters as they are, not
        // an image.
        child<QLineEdit>(&panel, "commerceInvoiceTitle")->setText(QStringLiteral("<img src=x>"));
        // Requests made earlier must not count, so the later check looks at the increase over this
        // number.
        const int recordsBefore = f.requestsTo(kRecordsPath);
        QSignalSpy delivered(&invoices, &InvoiceService::recordsChanged);
        QTest::mouseClick(submit, Qt::LeftButton);
        // While the application is on its way the button is locked, so a second click cannot send
        // the same orders again.
        QVERIFY(!submit->isEnabled());
        QCOMPARE(submit->text(), QStringLiteral("提交中..."));
        QTRY_COMPARE(panel.currentView(), int(InvoicePanel::RecordsView));
        QVERIFY(submit->isEnabled());
        QCOMPARE(submit->text(), QStringLiteral("提交申请"));
        QVERIFY(child<QPushButton>(&panel, "commerceInvoiceRecordsTab")->isChecked());
        QCOMPARE(text(&panel, "commerceInvoiceMessage"), QStringLiteral("发票申请已提交，可在申请记录中查看进度。"));
        // The red left by the refusal has to be taken off again for a success message.
        QVERIFY(child<QLabel>(&panel, "commerceInvoiceMessage")->styleSheet().isEmpty());
        // The submitted order must lose its tick, or it would stay in the total of the next
        // application.
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥0.00"));
        // Changing to the records view is what makes the panel ask for the records, once.
        QCOMPARE(recordRequests.size(), 1);
        auto *table = child<QTableWidget>(&panel, "commerceInvoiceRecordsTable");
        // The panel's request and the service's own reload: only the later
        // answer is delivered.
        QTRY_COMPARE(delivered.size(), 1);
        QTRY_VERIFY(f.requestsTo(kRecordsPath) >= recordsBefore + 2);
        // The order now belongs to an application, so the reloaded list no longer offers it.
        QTRY_VERIFY(orderBoxes(&panel).isEmpty());
        QCOMPARE(table->rowCount(), 1);
        QVERIFY(table->item(0, 0)->text().startsWith(QStringLiteral("INV")));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("￥9.90"));
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("待处理"));
        // Enabled and nothing else: the cells can be neither edited nor selected.
        QCOMPARE(table->item(0, 0)->flags(), Qt::ItemIsEnabled);

        QSignalSpy details(&panel, &InvoicePanel::detailRequested);
        // There is a single record, so the first button found belongs to it. The button carries
        // the request id as a property, and the signal must hand on that very id.
        QPushButton *detail = table->findChild<QPushButton *>(QStringLiteral("commerceInvoiceDetailButton"));
        QTest::mouseClick(detail, Qt::LeftButton);
        // The view changes at once, before the detail has arrived; its rows are awaited below.
        QCOMPARE(panel.currentView(), int(InvoicePanel::DetailView));
        QCOMPARE(details.size(), 1);
        QCOMPARE(details.first().first().toString(), detail->property("invoiceRequestId").toString());
        QTRY_COMPARE(detailRows(&panel).size(), 11);
        const QStringList rows = detailRows(&panel);
        QVERIFY(rows.at(0).startsWith(QStringLiteral("申请单号=INV")));
        // The time of application depends on the moment of the run, so that row is compared with
        // itself to keep the list complete, and the pattern below checks its form. Values that are
        // not set show as "--".
        QCOMPARE(rows.mid(1), (QStringList{QStringLiteral("状态=待处理"), QStringLiteral("总金额=￥9.90"),
                                           rows.at(3), QStringLiteral("发票类型=个人"),
                                           QStringLiteral("接收邮箱=finance@example.com"),
                                           QStringLiteral("发票抬头=<img src=x>"), QStringLiteral("税号=--"),
                                           QStringLiteral("备注=--"), QStringLiteral("驳回原因=--"),
                                           QStringLiteral("发送时间=--")}));
        QVERIFY(rows.at(3).contains(QRegularExpression(QStringLiteral("^申请时间=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))));
        auto *items = child<QTableWidget>(&panel, "commerceInvoiceDetailItems");
        QCOMPARE(items->rowCount(), 1);
        QCOMPARE(items->item(0, 0)->text(), QStringLiteral("充值订单"));
        QCOMPARE(items->item(0, 3)->text(), QStringLiteral("￥9.90"));

        // An error while the detail shows appears there too.
        invoices.loadRecordDetail(QStringLiteral("no-such-request"));
        QTRY_COMPARE(text(&panel, "commerceInvoiceDetailMessage"), QStringLiteral("发票申请记录不存在"));
        QCOMPARE(child<QLabel>(&panel, "commerceInvoiceDetailMessage")->styleSheet(), QStringLiteral("color: #b42318;"));

        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceBackToRecords"), Qt::LeftButton);
        QCOMPARE(panel.currentView(), int(InvoicePanel::RecordsView));
        // Both ways into the records view ask for fresh records, after submitting and on going
        // back. The apply tab does not, so the count stays at 2.
        QCOMPARE(recordRequests.size(), 2);
        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceApplyTab"), Qt::LeftButton);
        QCOMPARE(panel.currentView(), int(InvoicePanel::ApplyView));
        QCOMPARE(recordRequests.size(), 2);
    }

    void rendersRecordStatuses()
    {
        InvoicePanel panel;
        auto *table = child<QTableWidget>(&panel, "commerceInvoiceRecordsTable");
        // An empty table still has one row, a message that spans all five columns.
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("暂无发票申请记录"));
        QCOMPARE(table->columnSpan(0, 0), 5);
        panel.setRecordsLoading(true);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("加载中..."));
        panel.setRecordsLoading(false);
        // The end of loading alone does not redraw the table. The loading text stays until records
        // are set.
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("加载中..."));

        QList<InvoiceRecord> records;
        const QStringList texts = {QStringLiteral("待处理"), QStringLiteral("处理中"), QStringLiteral("已开票"),
                                   QStringLiteral("已发送"), QStringLiteral("已驳回"), QStringLiteral("已取消"),
                                   QStringLiteral("--")};
        // The values 0 to 5 have a text of their own, while 7 lies outside them and must show
        // "--". Texts are matched by row, so status 7 sits in row 6.
        for (int status : {0, 1, 2, 3, 4, 5, 7}) {
            InvoiceRecord record;
            record.id = QStringLiteral("r%1").arg(status);
            record.requestNo = QStringLiteral("<b>INV%1</b>").arg(status);
            record.status = static_cast<InvoiceRecordStatus>(status);
            // -150 cents must give ￥-1.50 in the table too.
            record.amountCents = -150;
            // On the last evening of the year in UTC, China is already in the next one, so the
            // conversion has to carry through day, month and year.
            record.createdAt = QDateTime(QDate(2026, 12, 31), QTime(16, 30), Qt::UTC);
            records.append(record);
        }
        panel.setRecords(records);
        QCOMPARE(table->rowCount(), 7);
        // The span of the message row has to be undone, or the first record's number would cover
        // its other columns.
        QCOMPARE(table->columnSpan(0, 0), 1);
        for (int row = 0; row < 7; ++row) {
            QCOMPARE(table->item(row, 2)->text(), texts.at(row));
            QCOMPARE(table->item(row, 1)->text(), QStringLiteral("￥-1.50"));
            QCOMPARE(table->item(row, 3)->text(), QStringLiteral("2027-01-01 00:30"));
        }
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("<b>INV0</b>"));

        // A copy of the record with status 7, which is why the detail below shows "--" as its
        // status.
        InvoiceRecord company = records.last();
        company.invoiceType = 1;
        company.taxNo = QStringLiteral("9131");
        company.rejectReason = QStringLiteral("抬头有误");
        company.sentAt = QDateTime(QDate(2027, 1, 2), QTime(1, 0), Qt::UTC);
        // The loading flag by itself brings up the detail view, before there is anything to show
        // in it.
        panel.setDetailLoading(true);
        QCOMPARE(panel.currentView(), int(InvoicePanel::DetailView));
        QCOMPARE(text(&panel, "commerceInvoiceDetailMessage"), QStringLiteral("加载中..."));
        panel.setDetail(company);
        QVERIFY(text(&panel, "commerceInvoiceDetailMessage").isEmpty());
        const QStringList rows = detailRows(&panel);
        QCOMPARE(rows.size(), 11);
        QVERIFY(rows.contains(QStringLiteral("状态=--")));
        QVERIFY(rows.contains(QStringLiteral("发票类型=企业")));
        QVERIFY(rows.contains(QStringLiteral("税号=9131")));
        QVERIFY(rows.contains(QStringLiteral("驳回原因=抬头有误")));
        // 01:00 UTC plus eight hours is 09:00 on the same day.
        QVERIFY(rows.contains(QStringLiteral("发送时间=2027-01-02 09:00")));
        // Takes in the whole panel, including labels that no line above compares. Several values
        // set here contain markup.
        QCOMPARE(UiTest::richTextProblems(&panel), QStringList());
    }

    // Signing out empties and hides the open panel; signing in again shows
    // empty lists until the service delivers.
    void signOutEmptiesAndHides()
    {
        SignedInStandin f;
        QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
        InvoiceService invoices(f.account.get(), f.backend.get(), nullptr);
        InvoicePanel panel;
        wire(panel, invoices, *f.account);
        panel.setAvailableOrders(availableOrders({eligibleOrder(QStringLiteral("a"), 1000)}));
        InvoiceRecord record;
        record.requestNo = QStringLiteral("INV1");
        panel.setRecords({record});
        // Ticked so that signing out has a selection and a total to clear, not only lists.
        orderBoxes(&panel).first()->click();
        panel.openPanel();
        QVERIFY(panel.isVisible());
        QVERIFY(panel.isEnabled());

        f.account->logout();
        // The panel learns of the sign-out through the account service's signal, so this is
        // awaited; the checks after it see the result of the same change.
        QTRY_VERIFY(!panel.isVisible());
        QVERIFY(!panel.isEnabled());
        QVERIFY(orderBoxes(&panel).isEmpty());
        QCOMPARE(text(&panel, "commerceInvoiceTotal"), QStringLiteral("￥0.00"));
        auto *table = child<QTableWidget>(&panel, "commerceInvoiceRecordsTable");
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("暂无发票申请记录"));
        panel.openPanel();
        // Opening does nothing while signed out, even when it is called directly.
        QVERIFY(!panel.isVisible());

        // The spy has to exist before the sign-in starts, or a quick answer could be missed.
        QSignalSpy signedIn(f.account.get(), &AccountService::authenticationFinished);
        AuthRequest demo;
        demo.account = QStringLiteral("demo");
        demo.password = QStringLiteral("kite-harbor77");
        f.account->authenticate(demo);
        QVERIFY(signedIn.wait(TestSupport::kEventWaitMs));
        QTRY_VERIFY(panel.isEnabled());
        panel.openPanel();
        QVERIFY(panel.isVisible());
        // What was shown before the sign-out must not come back with the next sign-in.
        QVERIFY(orderBoxes(&panel).isEmpty());
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("暂无发票申请记录"));

        // Created this late so that the hiding caused by the sign-out is not counted. Collapsing
        // hides the panel itself and reports it once.
        QSignalSpy closes(&panel, &InvoicePanel::closeRequested);
        QTest::mouseClick(child<QPushButton>(&panel, "commerceInvoiceCollapse"), Qt::LeftButton);
        QVERIFY(!panel.isVisible());
        QCOMPARE(closes.size(), 1);
    }
};

// Callers get a plain QObject, which is all QTest needs to run the slots, so the class can stay
// private to its source file. The moc include below is needed because a Q_OBJECT class is defined
// here and not in a header.
std::unique_ptr<QObject> makeInvoicePanelTest() { return std::make_unique<InvoicePanelTest>(); }

#include "tst_InvoicePanel.moc"
