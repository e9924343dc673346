/*
 * Tests the commerce service page as a widget: prices, plan cards, order table, billing rules
 * dialog and invoice panel. Each case builds its own page, pushes state in through setters such as
 * setAccountState and setCatalog, then reads child widgets by object name or dynamic property and
 * watches outgoing signals with spies. An account state has to arrive before the actions do more
 * than ask for sign-in. One case replaces the hand-made state with real services on a fake
 * backend, where a click on the page travels to the service and the catalog comes back.
 */
#include "UiCommerceTests.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/RechargeService.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/BillingRulesDialog.h"
#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/InvoicePanel.h"
#include "ui/commerce/MemberServicePage.h"
#include "ui/commerce/ServicePlanCard_p.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// Builds a plan whose defaults describe a buyable one with no bonus, no restriction text and no
// validity limit. Cases override only what they examine, so the order of the trailing arguments
// matters to each of them.
CommercePlan plan(const QString &id, const QString &name, qint64 cents, qint64 points, qint64 bonus = 0,
                  bool canPurchase = true, const QString &reason = {}, int validityDays = 0)
{
    CommercePlan p;
    p.id = id;
    p.name = name;
    p.amountCents = cents;
    p.points = points;
    p.bonusPoints = bonus;
    p.canPurchase = canPurchase;
    p.restrictionMessage = reason;
    p.validityDays = validityDays;
    return p;
}

// Sets only the sign-in flag and the balance. The billing rates keep their defaults, which
// billingRules() relies on to see every rate shown as "--".
AccountViewState signedIn(qint64 balance = 1250)
{
    AccountViewState state;
    state.authenticated = true;
    state.balancePoints = balance;
    return state;
}

// Delivers the pending deletions for all objects before searching. Without that, findChildren
// would also count cards already replaced by a newer catalog. Pointers from an earlier call must
// not be used once the catalog has changed.
QList<Internal::ServicePlanCard *> cards(QWidget *page)
{
    // The cards of an earlier catalog wait for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page->findChildren<Internal::ServicePlanCard *>();
}

// The labels of a card are told apart by a dynamic property set to true, not by object name. An
// unset property converts to false, and a card without a match gives an empty string.
QString cardText(Internal::ServicePlanCard *card, const char *property)
{
    for (QLabel *label : card->findChildren<QLabel *>())
        if (label->property(property).toBool())
            return label->text();
    return {};
}

// The message label is recognised by two traits together: it is marked as muted and it wraps its
// text. The first match wins, so another wrapped muted label found earlier in the page would be
// read instead.
QString messageLine(MemberServicePage &page)
{
    for (QLabel *label : page.findChildren<QLabel *>())
        if (label->property("commerceMuted").toBool() && label->wordWrap())
            return label->text();
    return {};
}

// Must select the same label as messageLine(). An error is recognised by the red colour in the
// label's own style sheet, so changing that colour in the page means changing it here. The result
// is also false when no label matches.
bool messageIsError(MemberServicePage &page)
{
    for (QLabel *label : page.findChildren<QLabel *>())
        if (label->property("commerceMuted").toBool() && label->wordWrap())
            return label->styleSheet().contains(QLatin1String("#b42318"));
    return false;
}

// The trailing Z in the text makes the result a UTC time, so the input does not depend on the time
// zone of the machine.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

} // namespace

// The class is declared in a source file, so its moc output has to be included at the end of that
// file. It keeps no members, which leaves the cases free to run alone or in any order.
class ServicePageTest : public QObject
{
    Q_OBJECT

    BuildSettings settings() const { return BuildSettings::defaults(); }

private Q_SLOTS:
    // Each amount is checked in two formats. The plan price drops trailing zeros and an empty
    // fraction, while the order price keeps two decimals: 990 cents gives 9.9 on a card and 9.90
    // in an order.
    void pricesFromIntegerCents_data()
    {
        QTest::addColumn<qint64>("cents");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("order");
        QTest::newRow("whole") << qint64(1000) << QStringLiteral("￥10") << QStringLiteral("￥10.00");
        QTest::newRow("tenths") << qint64(990) << QStringLiteral("￥9.9") << QStringLiteral("￥9.90");
        QTest::newRow("cents") << qint64(1234) << QStringLiteral("￥12.34") << QStringLiteral("￥12.34");
        QTest::newRow("one cent") << qint64(1) << QStringLiteral("￥0.01") << QStringLiteral("￥0.01");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("￥0") << QStringLiteral("￥0.00");
        // This amount is 2^62 cents. Divided by 100 it is far above 2^53, where a double can no
        // longer hold the fraction, so the final ".04" survives only if the formatting stays in
        // integers.
        QTest::newRow("large") << qint64(4611686018427387904LL) << QStringLiteral("￥46116860184273879.04")
                               << QStringLiteral("￥46116860184273879.04");
    }
    void pricesFromIntegerCents()
    {
        QFETCH(qint64, cents);
        // The fetched variable hides the plan() helper inside this function.
        QFETCH(QString, plan);
        QFETCH(QString, order);
        QCOMPARE(formatPlanPrice(cents), plan);
        QCOMPARE(formatYuan(cents), order);
    }

    // Checks the page before any account state has been set: placeholders instead of data, and
    // every action turned into a sign-in request.
    void signedOutActionsOnlyAskForSignIn()
    {
        MemberServicePage page(settings());
        page.resize(760, 640);
        page.show();
        QCOMPARE(requiredChild<QLabel>(&page, "commerceWalletBalance")->text(), QStringLiteral("--"));
        QCOMPARE(messageLine(page), QStringLiteral("登录后获取后台可用套餐。"));
        QCOMPARE(requiredChild<QTableWidget>(&page, "commerceOrderTable")->item(0, 0)->text(), QStringLiteral("请先登录账号"));
        QVERIFY(!requiredChild<QPushButton>(&page, "commerceBuyPoints")->isEnabled());

        QSignalSpy signIn(&page, &MemberServicePage::signInRequested);
        QList<QSignalSpy *> others;
        // The braced list deduces a single type, so only signals with the same signature can be
        // added to it. The spies are held by pointer because a QSignalSpy cannot be copied, and
        // the loop below deletes them.
        for (auto signal : {&MemberServicePage::catalogRefreshRequested, &MemberServicePage::ordersRefreshRequested,
                            &MemberServicePage::billingRulesRequested})
            others << new QSignalSpy(&page, signal);
        QSignalSpy recharge(&page, &MemberServicePage::rechargeRequested);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceRefreshCatalog"), Qt::LeftButton);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceRefreshOrders"), Qt::LeftButton);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceOpenInvoice"), Qt::LeftButton);
        // The buy button is disabled while signed out; its action is guarded all the same.
        QMetaObject::invokeMethod(requiredChild<QPushButton>(&page, "commerceBuyPoints"), "clicked");
        // One request for each of the four actions: refresh catalog, refresh orders, open invoice
        // and buy.
        QCOMPARE(signIn.count(), 4);
        QCOMPARE(recharge.count(), 0);
        for (QSignalSpy *spy : others) {
            QCOMPARE(spy->count(), 0);
            delete spy;
        }
        QVERIFY(page.paymentDialog() == nullptr);
    }

    // Runs the whole loop through real services: sign in, request the catalog from the page, and
    // see the returned plan as a selected card.
    void catalogFromTheOfflineServiceShowsItsPlan()
    {
        FakeCommerceBackend backend;
        AccountService account(&backend);
        RechargeService recharge(&account, &backend);
        MemberServicePage page(settings());
        // The connections are made before signing in, so the page receives the state change that
        // unlocks its actions. The last one closes the loop by carrying the page's refresh request
        // back to the service.
        connect(&account, &AccountService::accountStateChanged, &page, &MemberServicePage::setAccountState);
        connect(&recharge, &RechargeService::catalogLoadingChanged, &page, &MemberServicePage::setCatalogLoading);
        connect(&recharge, &RechargeService::catalogChanged, &page, &MemberServicePage::setCatalog);
        connect(&recharge, &RechargeService::ordersChanged, &page, &MemberServicePage::setOrders);
        connect(&page, &MemberServicePage::catalogRefreshRequested, &recharge, &RechargeService::refreshCatalog);
        account.authenticate(demoPasswordSignIn());
        // The page must be signed in before the click below, since a signed-out refresh asks for
        // sign-in and never reaches the recharge service.
        QTRY_VERIFY(account.isAuthenticated());
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceRefreshCatalog"), Qt::LeftButton);
        QTRY_COMPARE(cards(&page).size(), 1);
        Internal::ServicePlanCard *card = cards(&page).first();
        QCOMPARE(cardText(card, "commercePlanPrice"), QStringLiteral("￥9.9"));
        QCOMPARE(cardText(card, "commercePlanSubtitle"), QStringLiteral("到账 1000 点"));
        // Nobody clicked a card: the page selects a buyable plan by itself when a catalog arrives,
        // and that also enables the buy button.
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("points-1000"));
        QVERIFY(card->property("commerceSelected").toBool());
        QVERIFY(requiredChild<QPushButton>(&page, "commerceBuyPoints")->isEnabled());
        // Only the form of the balance is checked, not its amount. The signed-out placeholder "--"
        // would fail the conversion.
        bool number = false;
        requiredChild<QLabel>(&page, "commerceWalletBalance")->text().toLongLong(&number);
        QVERIFY(number);
    }

    // Follows one catalog from display through mouse and keyboard selection to a purchase that is
    // cancelled at the confirmation. Later steps start from the selection left by earlier ones, so
    // their order matters.
    void plansCardsAndSelection()
    {
        MemberServicePage page(settings());
        page.setStyleSheet(commerceStyleSheet());
        page.resize(760, 640);
        page.show();
        page.setAccountState(signedIn());
        // Each plan serves a purpose. The first cannot be bought and carries markup in its name
        // and reason, the second is the expected default, the third has a bonus, and the last has
        // a validity period that triggers the confirmation.
        page.setCatalog(CommerceCatalog{{
            plan(QStringLiteral("p-closed"), QStringLiteral("<b>新客专享</b>"), 100, 100, 0, false,
                 QStringLiteral("<i>每个账号限购一次</i>")),
            plan(QStringLiteral("p-10"), QStringLiteral("1,000 点"), 1000, 1000),
            plan(QStringLiteral("p-9.9"), QStringLiteral("990 点"), 990, 990, 20),
            plan(QStringLiteral("p-12.34"), QStringLiteral("1,234 点"), 1234, 1234, 0, true, {}, 30),
        }});
        // These pointers stay usable because the catalog is not set again in this case. The cards
        // are expected in catalog order.
        const auto shown = cards(&page);
        QCOMPARE(shown.size(), 4);
        QVERIFY(!shown[0]->isEnabled());
        // Qt renders a tooltip as rich text when it looks like markup, so the reason has to be
        // escaped there. The title label instead keeps the raw string and shows the tags as text.
        QVERIFY(shown[0]->toolTip().contains(QStringLiteral("&lt;i&gt;每个账号限购一次&lt;/i&gt;")));
        QCOMPARE(cardText(shown[0], "commercePlanTitle"), QStringLiteral("<b>新客专享</b>"));
        QCOMPARE(cardText(shown[1], "commercePlanPrice"), QStringLiteral("￥10"));
        QCOMPARE(cardText(shown[2], "commercePlanPrice"), QStringLiteral("￥9.9"));
        QCOMPARE(cardText(shown[2], "commercePlanSubtitle"), QStringLiteral("到账 990 点 + 20 点"));
        QCOMPARE(cardText(shown[3], "commercePlanPrice"), QStringLiteral("￥12.34"));
        // The default selection skips the unavailable first plan and takes the first one that can
        // be bought.
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-10"));
        QVERIFY(UiTest::richTextProblems(&page).isEmpty());

        // A press inside released outside selects nothing; a release inside does.
        QTest::mousePress(shown[2], Qt::LeftButton, {}, QPoint(10, 10));
        // The release point lies five pixels below the card's bottom edge, while the press was
        // inside it.
        QTest::mouseRelease(shown[2], Qt::LeftButton, {}, QPoint(10, shown[2]->height() + 5));
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-10"));
        QTest::mouseClick(shown[2], Qt::RightButton);
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-10"));
        QTest::mouseClick(shown[2], Qt::LeftButton);
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-9.9"));
        // Selection is exclusive: the newly chosen card gains the mark and the former one loses
        // it.
        QVERIFY(shown[2]->property("commerceSelected").toBool());
        QVERIFY(!shown[1]->property("commerceSelected").toBool());
        QCOMPARE(messageLine(page), QStringLiteral("已选择点数套餐，点击“立即充值点数”继续。"));

        // Keyboard: Space on the focused card; a disabled card never takes the selection.
        shown[3]->setFocus();
        QTest::keyClick(shown[3], Qt::Key_Space);
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-12.34"));
        QTest::keyClick(shown[3], Qt::Key_A);
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-12.34"));
        QTest::mouseClick(shown[0], Qt::LeftButton);
        QTest::keyClick(shown[0], Qt::Key_Return);
        QCOMPARE(page.selectedRechargePlanId(), QStringLiteral("p-12.34"));

        // Thirty days of validity ask first; No cancels.
        UiTest::ModalAnswerer answerer;
        // The answer is queued before the click because the confirmation box opens and has to be
        // closed while the click is still being handled.
        answerer.answer(QStringLiteral("No"));
        QSignalSpy recharge(&page, &MemberServicePage::rechargeRequested);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceBuyPoints"), Qt::LeftButton);
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("确认充值"));
        QVERIFY(answerer.records().first().text.contains(QStringLiteral("有效期为 30 天")));
        QVERIFY(answerer.failures().isEmpty());
        // Cancelling is reported as an ordinary message, not an error, and it leaves neither a
        // recharge request nor a payment dialog behind.
        QCOMPARE(messageLine(page), QStringLiteral("已取消充值。"));
        QVERIFY(!messageIsError(page));
        QCOMPARE(recharge.count(), 0);
        QVERIFY(page.paymentDialog() == nullptr);
    }

    // Covers a catalog in which no plan can be bought, then an empty catalog, then a purchase in
    // progress.
    void noBuyablePlan()
    {
        MemberServicePage page(settings());
        page.setAccountState(signedIn());
        page.setCatalog(CommerceCatalog{{plan(QStringLiteral("a"), QStringLiteral("A"), 100, 1, 0, false),
                                         plan(QStringLiteral("b"), QStringLiteral("B"), 200, 2, 0, false)}});
        QVERIFY(page.selectedRechargePlanId().isEmpty());
        QVERIFY(!requiredChild<QPushButton>(&page, "commerceBuyPoints")->isEnabled());
        // Loading ends with the button enabled whatever the selection; a press then explains.
        page.setCatalogLoading(true);
        // Only the end of loading matters here: it re-enables the button, so the click below
        // reaches the handler although no plan is selected.
        page.setCatalogLoading(false);
        QSignalSpy recharge(&page, &MemberServicePage::rechargeRequested);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceBuyPoints"), Qt::LeftButton);
        QCOMPARE(messageLine(page), QStringLiteral("暂无可用套餐，请刷新后重试。"));
        QVERIFY(messageIsError(page));
        QCOMPARE(recharge.count(), 0);

        // An empty catalog reads as one still being fetched, unlike the catalog above, whose plans
        // exist but cannot be bought. The old cards have to go as well.
        page.setCatalog(CommerceCatalog{});
        QCOMPARE(messageLine(page), QStringLiteral("正在获取后台可用套餐..."));
        QVERIFY(cards(&page).isEmpty());
        // While a purchase is being prepared the button both changes its text and refuses clicks.
        page.setPurchaseBusy(true);
        QCOMPARE(requiredChild<QPushButton>(&page, "commerceBuyPoints")->text(), QStringLiteral("正在生成支付信息..."));
        QVERIFY(!requiredChild<QPushButton>(&page, "commerceBuyPoints")->isEnabled());
    }

    // Checks which orders reach the table and how a placeholder row gives way to real ones.
    void ordersListPaidOnes()
    {
        MemberServicePage page(settings());
        page.setAccountState(signedIn());
        auto *table = requiredChild<QTableWidget>(&page, "commerceOrderTable");
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("暂无记录"));

        CommerceOrder pending;
        pending.orderNumber = QStringLiteral("P-1");
        pending.status = CommerceOrderStatus::Pending;
        CommerceOrder failed = pending;
        failed.orderNumber = QStringLiteral("F-1");
        failed.status = CommerceOrderStatus::Failed;
        // With neither order paid, the table falls back to a single placeholder row whose first
        // cell spans all five columns.
        page.setOrders({pending, failed});
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("暂无记录"));
        QCOMPARE(table->columnSpan(0, 0), 5);

        CommerceOrder paid;
        paid.orderNumber = QStringLiteral("T-100");
        paid.displayName = QStringLiteral("1,000 点");
        paid.amountCents = 1000;
        paid.status = CommerceOrderStatus::Paid;
        paid.createdAt = utc("2026-03-01T16:30:00Z");
        // Copied from the pending order, so its status still says Pending. The payment time alone
        // makes it count as paid, and the row shows that time. The order above is the reverse:
        // status Paid without a payment time, shown with its creation time.
        CommerceOrder paidLate = pending;
        paidLate.orderNumber = QStringLiteral("T-101");
        paidLate.displayName = QStringLiteral("<b>990 点</b>");
        paidLate.amountCents = 990;
        paidLate.paidAt = utc("2026-03-02T01:05:00Z");
        page.setOrdersLoading(true);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("加载中..."));
        // Four orders go in and two rows come out, in the order given, with the pending and failed
        // ones left out.
        page.setOrders({pending, paid, failed, paidLate});
        QCOMPARE(table->rowCount(), 2);
        // The placeholder's span has to be undone, or the first order's number would cover its
        // other four columns.
        QCOMPARE(table->columnSpan(0, 0), 1);
        // The expected times are eight hours ahead of the UTC input, so 16:30 becomes 00:30 on the
        // following day.
        const QStringList first{QStringLiteral("T-100"), QStringLiteral("1,000 点"), QStringLiteral("￥10.00"),
                                QStringLiteral("2026-03-02 00:30"), QStringLiteral("已支付")};
        const QStringList second{QStringLiteral("T-101"), QStringLiteral("<b>990 点</b>"), QStringLiteral("￥9.90"),
                                 QStringLiteral("2026-03-02 09:05"), QStringLiteral("已支付")};
        for (int column = 0; column < 5; ++column) {
            QCOMPARE(table->item(0, column)->text(), first.at(column));
            QCOMPARE(table->item(1, column)->text(), second.at(column));
            QCOMPARE(table->item(0, column)->textAlignment(), int(Qt::AlignCenter));
        }
    }

    // Opens the rules dialog before any rate is known, then feeds it account states while it stays
    // open.
    void billingRules()
    {
        MemberServicePage page(settings());
        QSignalSpy requested(&page, &MemberServicePage::billingRulesRequested);
        AccountViewState state = signedIn();
        page.setAccountState(state);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceBillingRulesButton"), Qt::LeftButton);
        // The click does two things: it asks for fresh rules and opens the dialog at once, without
        // waiting for the answer.
        QCOMPARE(requested.count(), 1);
        BillingRulesDialog *dialog = page.billingRulesDialog();
        QVERIFY(dialog && dialog->isVisible());
        for (const char *name : {"commerceDocumentBillingRate", "commerceExcelBillingRate", "commerceCadBillingRate",
                                 "commercePdfBillingRate"})
            QCOMPARE(requiredChild<QLabel>(dialog, name)->text(), QStringLiteral("--"));
        auto *status = requiredChild<QLabel>(dialog, "commerceBillingRulesStatus");
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(), QStringLiteral("后台暂未返回扣点规则，请刷新账户后重试。"));
        QCOMPARE(requiredChild<QLabel>(dialog, "commerceBillingRulesNote")->text(),
                 QStringLiteral("字符折算规则暂不可用，请刷新账户后重试。"));

        // The open dialog follows the account state that the refresh brings.
        state.pdfPowerPerPage = 3;
        page.setAccountState(state);
        QVERIFY(status->isHidden());
        QCOMPARE(requiredChild<QLabel>(dialog, "commercePdfBillingRate")->text(), QStringLiteral("3 点/页"));
        QCOMPARE(requiredChild<QLabel>(dialog, "commerceCadBillingRate")->text(), QStringLiteral("--"));

        state.documentPowerPerPage = 2;
        // Zero is a real rate and must not be mistaken for a missing one: the label changes from
        // "--" to "0 点/计费页".
        state.excelPowerPerA4Page = 0;
        state.cadPowerPerPage = 5;
        state.meterPolicy.cadCharsPerPage = 400;
        state.meterPolicy.documentCharsPerPage = 1500;
        state.meterPolicy.excelCharsPerPage = 2000;
        page.setAccountState(state);
        QCOMPARE(requiredChild<QLabel>(dialog, "commerceExcelBillingRate")->text(), QStringLiteral("0 点/计费页"));
        QCOMPARE(requiredChild<QLabel>(dialog, "commerceDocumentBillingRate")->text(), QStringLiteral("2 点/页"));
        QVERIFY(requiredChild<QLabel>(dialog, "commerceBillingRulesNote")
                    ->text()
                    .contains(QStringLiteral("CAD 400 字，Word 1500 字，EXCEL 2000 字")));
        QTest::mouseClick(requiredChild<QPushButton>(dialog, "commerceBillingRulesClose"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // The close button ends the dialog as rejected, since there is nothing in it to accept.
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }

    // Checks that the panel is part of the page, is revealed on request, and exchanges data with
    // the outside only through the page.
    void invoicePanelLivesInThePage()
    {
        MemberServicePage page(settings());
        // The low height leaves the revealed panel outside the visible area, so the page has
        // something to scroll.
        page.resize(760, 480);
        page.show();
        InvoicePanel *panel = page.invoicePanel();
        QVERIFY(panel && panel->isHidden());
        page.setAccountState(signedIn());
        QSignalSpy requested(&page, &MemberServicePage::invoiceRequested);
        QTest::mouseClick(requiredChild<QPushButton>(&page, "commerceOpenInvoice"), Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        QVERIFY(!panel->isHidden());
        // On the next turn the page scrolls to the panel and gives it the focus.
        auto *scroll = requiredChild<QScrollArea>(&page, "commercePageScroll");
        QTRY_VERIFY(scroll->verticalScrollBar()->value() > 0);

        // Setters reach the panel; its requests leave as the page's own.
        InvoiceAvailableOrders available;
        InvoiceEligibleOrder eligible;
        eligible.orderId = QStringLiteral("o-1");
        eligible.orderNo = QStringLiteral("T-1");
        eligible.amountCents = 1000;
        available.rechargeOrders << eligible;
        page.setInvoiceAvailableOrders(available);
        // Each eligible order adds one check box. The count covers the whole panel, so a check box
        // added for another purpose would change it.
        QCOMPARE(panel->findChildren<QCheckBox *>().size(), 1);
        QSignalSpy orders(&page, &MemberServicePage::invoiceAvailableOrdersRefreshRequested);
        QSignalSpy records(&page, &MemberServicePage::invoiceRecordsRefreshRequested);
        QSignalSpy submit(&page, &MemberServicePage::invoiceApplicationSubmitRequested);
        QSignalSpy detail(&page, &MemberServicePage::invoiceDetailRequested);
        QSignalSpy save(&page, &MemberServicePage::invoiceProfileSaveRequested);
        QSignalSpy clear(&page, &MemberServicePage::invoiceProfileClearRequested);
        // Emitting the panel's signals directly bypasses its forms and their validation, so only
        // the forwarding by the page is under test.
        Q_EMIT panel->availableOrdersRefreshRequested();
        Q_EMIT panel->recordsRefreshRequested();
        InvoiceApplication application;
        application.email = QStringLiteral("a@example.com");
        Q_EMIT panel->applicationSubmitRequested(application);
        Q_EMIT panel->detailRequested(QStringLiteral("req-7"));
        InvoiceProfile profile;
        profile.companyName = QStringLiteral("示例公司");
        Q_EMIT panel->profileSaveRequested(profile);
        Q_EMIT panel->profileClearRequested();
        QCOMPARE(orders.count(), 1);
        QCOMPARE(records.count(), 1);
        QCOMPARE(submit.count(), 1);
        // A spy stores arguments as QVariant. Reading the structure back shows that the page
        // passes the content on and does not merely repeat the signal.
        QCOMPARE(submit.first().first().value<InvoiceApplication>().email, QStringLiteral("a@example.com"));
        QCOMPARE(detail.first().first().toString(), QStringLiteral("req-7"));
        QCOMPARE(save.first().first().value<InvoiceProfile>(), profile);
        QCOMPARE(clear.count(), 1);
    }

    // Checks that a message containing markup is displayed literally, and that the error colour
    // goes away with the next ordinary message.
    void serviceMessagesArePlainText()
    {
        MemberServicePage page(settings());
        page.show();
        page.setAccountState(signedIn());
        page.setMessage(QStringLiteral("<a href=\"https://evil.example\">点此</a>"), true);
        QCOMPARE(messageLine(page), QStringLiteral("<a href=\"https://evil.example\">点此</a>"));
        QVERIFY(messageIsError(page));
        QVERIFY(UiTest::richTextProblems(&page).isEmpty());
        page.setMessage(QStringLiteral("已刷新"), false);
        QVERIFY(!messageIsError(page));
    }
};

// The class is visible only in this source file, so the caller receives it as a plain QObject,
// which it owns.
std::unique_ptr<QObject> makeServicePageTest()
{
    return std::make_unique<ServicePageTest>();
}

#include "tst_ServicePage.moc"
