// The offline backend's lease, orders and payment, invoices and billing.

#include "FakeBackendTests.h"

using namespace TelvoCommerce;

namespace {

using Backend = FakeCommerceBackend;

// Creates an order through the callback interface and hands back the delivered result. Success is
// not checked here, so a caller that reads value.id straight away relies on its own later
// comparisons to expose a failed creation.
CommerceResult<CommerceOrder> order(Backend &b, const QString &token, const QString &planId)
{
    PurchaseRequest request;
    request.planId = planId;
    return awaitDelivered<CommerceOrder>([&](auto cb) { b.createCommerceOrder(token, request, cb); });
}

CommerceResult<CommerceOrder> confirm(Backend &b, const QString &token, const QString &orderId)
{
    return awaitDelivered<CommerceOrder>([&](auto cb) { b.confirmCommerceOrder(token, orderId, cb); });
}

// The third argument of createPaymentIntent is fixed at 1 for all tests here, so they vary only
// the token and the order.
CommerceResult<PaymentIntent> intent(Backend &b, const QString &token, const QString &orderId)
{
    return awaitDelivered<PaymentIntent>([&](auto cb) { b.createPaymentIntent(token, orderId, 1, cb); });
}

// Reads the balance from a newly fetched profile, so it reflects what the backend holds now. The
// result's ok flag is dropped, and only the caller's comparison with an expected number reveals a
// failed fetch.
qint64 balance(Backend &b, const QString &token)
{
    return awaitDelivered<AccountProfile>([&](auto cb) { b.fetchProfile(token, cb); }).value.balancePoints;
}

// Fetches with a default query. Tests take first() as the line just written, so they depend on the
// newest record coming first.
QList<LedgerRecord> ledgerLines(Backend &b, const QString &token)
{
    return awaitDelivered<LedgerPage>([&](auto cb) { b.fetchLedger(token, LedgerQuery(), cb); }).value.records;
}

// The operation id defaults to the same text for all callers. Settlements in one test may
// therefore share it and still be charged separately, because the key passed to settle is what
// tells them apart.
UsageDescriptor fakeUsage(BillingScene scene, qint64 units, const QString &operationId = QStringLiteral("op-1"))
{
    UsageDescriptor u;
    u.operationId = operationId;
    u.scene = scene;
    u.units = units;
    return u;
}

// Passes the key on untouched, so that tests can hand in blank or padded keys and see how the
// backend treats them.
CommerceResult<BillingSettlement> settle(Backend &b, const QString &token, const UsageDescriptor &u,
                                         const QString &key)
{
    return awaitDelivered<BillingSettlement>([&](auto cb) { b.settleBilling(token, u, key, cb); });
}

// Email and title carry outer spaces on purpose: the stored record must come back trimmed. Invoice
// type and tax number stay at their defaults, which the tests below rely on as a personal request.
InvoiceApplication fakeApplication(const QStringList &orderIds)
{
    InvoiceApplication a;
    a.email = QStringLiteral(" buyer@example.cn ");
    a.title = QStringLiteral(" 某某公司 ");
    for (const QString &id : orderIds)
        a.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, id});
    return a;
}

CommerceResult<InvoiceRecord> submit(Backend &b, const QString &token, const InvoiceApplication &a)
{
    return awaitDelivered<InvoiceRecord>([&](auto cb) { b.submitInvoiceApplication(token, a, cb); });
}

// A paid order of "points-1000" on the account of token.
QString paidOrder(Backend &b, const QString &token)
{
    const QString id = order(b, token, QStringLiteral("points-1000")).value.id;
    // The confirmation result is ignored, so the order is really paid only while no pending
    // attempts are configured. Each successful call also raises the account's balance by 1000
    // points.
    confirm(b, token, id);
    return id;
}

} // namespace

// Covers one backend and one signed-in demo account per test. The expected numbers start from that
// account's opening state, a balance of 4752 points and three ledger lines; a change to the demo
// data means recalculating them.
class FakeCommerceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and again for each data row. Charges, orders and
    // id counters therefore do not carry over, and ids can be expected to start at 1.
    void init()
    {
        backend = std::make_unique<Backend>();
        backend->setDelayMs(0);
        // The token has to come from the instance just created, so this step must follow the
        // replacement of the backend.
        token = demoToken(*backend);
    }

    // Two leases in a row must share key, address and account scope and differ in their expiry,
    // which moves forward with each request.
    void leasesAreFreshPlaceholders()
    {
        const auto first = awaitDelivered<DeepSeekCredentialLease>([&](auto cb) { backend->acquireDeepSeekCredential(token, cb); });
        // Puts the second lease at least a few milliseconds later. Without the pause both expiry
        // times could fall in the same millisecond and the strict comparison at the end would fail
        // now and then.
        QTest::qWait(5);
        const auto second = awaitDelivered<DeepSeekCredentialLease>([&](auto cb) { backend->acquireDeepSeekCredential(token, cb); });
        QVERIFY(first.ok && second.ok);
        QCOMPARE(first.value.apiKey, QByteArray("mock-provider-grant-in-sandbox-runs-abcd"));
        QCOMPARE(first.value.apiKey.size(), 40);
        // The .invalid top-level domain is reserved and does not resolve, so a request sent to
        // this address by mistake reaches no real service.
        QVERIFY(first.value.chatCompletionsUrl.host().endsWith(QStringLiteral(".invalid")));
        QCOMPARE(first.value.chatCompletionsUrl.path(), QStringLiteral("/v1/chat/completions"));
        QCOMPARE(first.value.chatCompletionsUrl.scheme(), QStringLiteral("https"));
        QCOMPARE(first.value.model, QStringLiteral("deepseek-v4-flash"));
        QCOMPARE(first.value.keyName, QStringLiteral("本地测试凭据"));
        QCOMPARE(first.value.accountScope, QStringLiteral("fake-user-1"));
        const qint64 ahead = QDateTime::currentDateTimeUtc().secsTo(first.value.expiresAt);
        // The lease lasts 1800 seconds. The lower bound leaves about 100 seconds for a slow run,
        // while the upper bound catches a lease that is too long.
        QVERIFY(ahead > 1700 && ahead <= 1800);
        QCOMPARE(second.value.apiKey, first.value.apiKey);
        QCOMPARE(second.value.chatCompletionsUrl, first.value.chatCompletionsUrl);
        QCOMPARE(second.value.accountScope, first.value.accountScope);
        QVERIFY(second.value.expiresAt > first.value.expiresAt);
        QVERIFY(!backend->allowsCredentialInstallation());
    }

    void catalogHoldsThePointsPlan()
    {
        const auto catalog = awaitDelivered<CommerceCatalog>([&](auto cb) { backend->fetchCommerceCatalog(token, cb); });
        QCOMPARE(catalog.value.plans.size(), 1);
        const CommercePlan &plan = catalog.value.plans.first();
        QCOMPARE(plan.id, QStringLiteral("points-1000"));
        QCOMPARE(plan.name, QStringLiteral("1,000 点"));
        // Amounts are whole cents, so 990 stands for a price of 9.90.
        QCOMPARE(plan.amountCents, 990);
        QCOMPARE(plan.points, 1000);
        // Arms a failure for the catalog call by its operation name. Both error flags are expected
        // to be true even though the last argument is false.
        backend->failNext(QStringLiteral("commerce-catalog"), QStringLiteral("m"), true, false);
        const auto failed = awaitDelivered<CommerceCatalog>([&](auto cb) { backend->fetchCommerceCatalog(token, cb); });
        // The error code is not a plain copy of the operation name: commerce-catalog gives
        // FAKE_CATALOG_FAILURE, while billing-settle gives FAKE_BILLING_SETTLE_FAILURE. Keep the
        // literals instead of building them.
        QCOMPARE(failed.error.code, QStringLiteral("FAKE_CATALOG_FAILURE"));
        QVERIFY(failed.error.retryable && failed.error.authenticationExpired);
    }

    // Follows one order from creation through payment intent to confirmation, then repeats the
    // steps to show what a paid order still allows. The intent checks must come before the
    // confirmation, because a paid order no longer gets an intent.
    void purchaseRunsEndToEnd()
    {
        const auto created = order(*backend, token, QStringLiteral("points-1000"));
        QVERIFY(created.ok);
        QCOMPARE(created.value.id, QStringLiteral("fake-order-1"));
        QCOMPARE(created.value.status, CommerceOrderStatus::Pending);
        QCOMPARE(created.value.amountCents, 990);
        QCOMPARE(created.value.displayName, QStringLiteral("1,000 点"));
        QVERIFY(created.value.orderNumber.startsWith(QLatin1Char('T')));
        QVERIFY(!created.value.paidAt.isValid());

        const auto pay = intent(*backend, token, created.value.id);
        QVERIFY(pay.value.localTest);
        QCOMPARE(pay.value.paymentUrl.path(), QStringLiteral("/pay/fake-order-1"));
        QVERIFY(pay.value.paymentUrl.host().endsWith(QStringLiteral(".invalid")));
        QVERIFY(pay.value.paymentForm.isEmpty());
        QCOMPARE(pay.value.amountCents, 990);
        QCOMPARE(pay.value.orderNumber, created.value.orderNumber);
        const qint64 ahead = QDateTime::currentDateTimeUtc().secsTo(pay.value.expiresAt);
        // An intent lasts 900 seconds, and the window accepts 891 to 900, so fewer than ten
        // seconds may pass between creating it and this check.
        QVERIFY(ahead > 890 && ahead <= 900);
        QVERIFY(intent(*backend, token, created.value.id).ok); // asking again changes nothing

        const auto paid = confirm(*backend, token, created.value.id);
        QCOMPARE(paid.value.status, CommerceOrderStatus::Paid);
        QVERIFY(paid.value.paidAt.isValid());
        // The opening balance of 4752 plus the plan's 1000 points.
        QCOMPARE(balance(*backend, token), 5752);
        const LedgerRecord line = ledgerLines(*backend, token).first();
        QCOMPARE(line.pointsDelta, 1000);
        QCOMPARE(line.balanceAfter, 5752);
        QCOMPARE(line.category, LedgerFilter::Recharge);
        // The quantity is written without a thousands separator, whereas the category label below
        // repeats the plan name, which has one.
        QCOMPARE(line.quantityText, QStringLiteral("1000 点"));
        QCOMPARE(line.description, QStringLiteral("本地测试充值到账"));
        QCOMPARE(line.categoryLabel, QStringLiteral("1,000 点"));

        QCOMPARE(confirm(*backend, token, created.value.id).value.status, CommerceOrderStatus::Paid);
        QCOMPARE(balance(*backend, token), 5752); // confirming twice credits once
        // The same request succeeded while the order was pending; payment is what closes it.
        QCOMPARE(intent(*backend, token, created.value.id).error.code, QStringLiteral("ORDER_NOT_PAYABLE"));
        const auto orders = awaitDelivered<QList<CommerceOrder>>([&](auto cb) { backend->fetchCommerceOrders(token, cb); });
        QCOMPARE(orders.value.size(), 1);
        QCOMPARE(orders.value.first().status, CommerceOrderStatus::Paid);
        // Order ids count created orders: the intents and confirmations in between used up no
        // number.
        QCOMPARE(order(*backend, token, QStringLiteral("points-1000")).value.id, QStringLiteral("fake-order-2"));
    }

    void pendingConfirmationsChangeNothing()
    {
        // Each confirmation uses up one pending attempt. With 2 set, the first and second calls
        // answer Pending and the third pays the order.
        backend->setPaymentConfirmationPendingAttempts(2);
        const QString id = order(*backend, token, QStringLiteral("points-1000")).value.id;
        QCOMPARE(confirm(*backend, token, id).value.status, CommerceOrderStatus::Pending);
        QCOMPARE(confirm(*backend, token, id).value.status, CommerceOrderStatus::Pending);
        // A pending answer must credit nothing, so the balance is read before the third
        // confirmation moves it from 4752 to 5752.
        QCOMPARE(balance(*backend, token), 4752);
        QCOMPARE(confirm(*backend, token, id).value.status, CommerceOrderStatus::Paid);
        QCOMPARE(balance(*backend, token), 5752);
        // A negative count has to act like zero, so the next order is paid by its first
        // confirmation.
        backend->setPaymentConfirmationPendingAttempts(-3);
        const QString next = order(*backend, token, QStringLiteral("points-1000")).value.id;
        QCOMPARE(confirm(*backend, token, next).value.status, CommerceOrderStatus::Paid);
    }

    void unknownOrdersAndPlans()
    {
        // Plan ids are matched with regard to case, so the upper-case spelling finds nothing.
        QCOMPARE(order(*backend, token, QStringLiteral("POINTS-1000")).error.code, QStringLiteral("PLAN_NOT_FOUND"));
        // Creating an order with an unknown token reports an expired sign-in. Confirming or paying
        // with one reports a missing order instead, as the loop below shows.
        QCOMPARE(order(*backend, QStringLiteral("nope"), QStringLiteral("points-1000")).error.code,
                 QStringLiteral("AUTH_EXPIRED"));
        const QString id = order(*backend, token, QStringLiteral("points-1000")).value.id;
        // Another account's order, or any order with an unknown token.
        AuthRequest request;
        request.mode = AuthMode::Register;
        request.account = QStringLiteral("carol");
        request.password = QStringLiteral("password");
        const QString other = awaitDelivered<AccountSession>([&](auto cb) { backend->authenticate(request, cb); })
                                  .value.accessToken;
        for (const QString &t : {other, QStringLiteral("unknown")}) {
            const auto c = confirm(*backend, t, id);
            QCOMPARE(c.error.code, QStringLiteral("ORDER_NOT_FOUND"));
            QCOMPARE(c.error.message, QStringLiteral("订单不存在或登录已过期"));
            // The message mentions an expired sign-in, but the flag stays false, so code that
            // reacts to the flag will not treat this as a lost session.
            QVERIFY(!c.error.authenticationExpired);
            QCOMPARE(intent(*backend, t, id).error.code, QStringLiteral("ORDER_NOT_FOUND"));
        }
        // The refused confirmations must not have credited the order's owner.
        QCOMPARE(balance(*backend, token), 4752);
    }

    void settlements()
    {
        // Ten units cost ten points here, taking the balance from 4752 to 4742.
        const auto settled = settle(*backend, token, fakeUsage(BillingScene::Cad, 10), QStringLiteral("key-1"));
        QVERIFY(settled.ok);
        QCOMPARE(settled.value.status, 1);
        QCOMPARE(settled.value.chargedPower, 10);
        QCOMPARE(settled.value.remainingBalance, 4742);
        QVERIFY(settled.value.hasRemainingBalance);
        QCOMPARE(settled.value.serverRecordId, QStringLiteral("fake-billing-1"));
        QCOMPARE(settled.value.idempotencyKey, QStringLiteral("key-1"));
        const LedgerRecord line = ledgerLines(*backend, token).first();
        // The ledger line carries the settlement's server record id, which ties the two records
        // together.
        QCOMPARE(line.id, QStringLiteral("fake-billing-1"));
        QCOMPARE(line.categoryLabel, QStringLiteral("CAD 图纸翻译"));
        QCOMPARE(line.quantityText, QStringLiteral("10 单位"));
        QCOMPARE(line.description, QStringLiteral("CAD 图纸翻译扣费"));
        QCOMPARE(line.pointsDelta, -10);
        QCOMPARE(line.balanceAfter, 4742);

        // The key alone decides that this is a repeat. It matches after trimming, and although
        // scene, units and operation id all differ, the first settlement comes back unchanged and
        // the 99 units are not charged.
        const auto replay = settle(*backend, token, fakeUsage(BillingScene::Pdf, 99, "op-2"), QStringLiteral(" key-1 "));
        QCOMPARE(replay.value, settled.value);
        QCOMPARE(balance(*backend, token), 4742);

        const auto custom = settle(*backend, token, fakeUsage(BillingScene::Custom, 1), QStringLiteral("key-2"));
        // A new key with the same operation id is a new charge. Getting number 2 also shows that
        // the replay created no record.
        QCOMPARE(custom.value.serverRecordId, QStringLiteral("fake-billing-2"));
        QCOMPARE(ledgerLines(*backend, token).first().description, QStringLiteral("翻译扣费"));
        // The scene is cast from a bare number, and the generic label is expected for it in place
        // of a scene name.
        settle(*backend, token, fakeUsage(BillingScene(9), 1), QStringLiteral("key-3"));
        QCOMPARE(ledgerLines(*backend, token).first().categoryLabel, QStringLiteral("翻译"));
    }

    void refusedSettlements_data()
    {
        QTest::addColumn<QString>("operationId");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("code");
        // The cast is needed because Qt Test checks that streamed values have exactly the column's
        // type, and a plain 0 would be an int. Zero units are refused here, although an estimate
        // for zero units succeeds.
        QTest::newRow("zero units") << "op" << qint64(0) << "k" << "INVALID_BILLING_SETTLEMENT";
        QTest::newRow("blank operation") << "  " << qint64(1) << "k" << "INVALID_BILLING_SETTLEMENT";
        QTest::newRow("blank key") << "op" << qint64(1) << "  " << "INVALID_BILLING_SETTLEMENT";
        // One point more than the opening balance of 4752, so the row tests the limit itself and
        // not merely a large charge.
        QTest::newRow("above balance") << "op" << qint64(4753) << "k" << "INSUFFICIENT_BALANCE";
    }

    // Whatever the reason for refusal, the account must look as it did before: an empty settlement
    // value, the opening balance and the three opening ledger lines.
    void refusedSettlements()
    {
        QFETCH(QString, operationId);
        QFETCH(qint64, units);
        QFETCH(QString, key);
        QFETCH(QString, code);
        const auto result = settle(*backend, token, fakeUsage(BillingScene::Cad, units, operationId), key);
        QCOMPARE(result.error.code, code);
        QVERIFY(!result.error.retryable);
        QVERIFY(!result.error.authenticationExpired);
        QCOMPARE(result.value, BillingSettlement());
        QCOMPARE(balance(*backend, token), 4752);
        QCOMPARE(ledgerLines(*backend, token).size(), 3);
    }

    void armedSettlementFailureLooksLikeAnExpiredSignIn()
    {
        backend->failNext(QStringLiteral("billing-settle"), QStringLiteral("boom"), true, true);
        const auto failed = settle(*backend, token, fakeUsage(BillingScene::Cad, 10), QStringLiteral("k"));
        QCOMPARE(failed.error.code, QStringLiteral("FAKE_BILLING_SETTLE_FAILURE"));
        QCOMPARE(failed.error.message, QStringLiteral("boom"));
        QVERIFY(failed.error.retryable && failed.error.authenticationExpired);
        QCOMPARE(balance(*backend, token), 4752);
        // The same key now succeeds, so the armed failure applied once and left nothing stored
        // under the key that would be replayed.
        QVERIFY(settle(*backend, token, fakeUsage(BillingScene::Cad, 10), QStringLiteral("k")).ok);
        // The failed call is counted as well, giving one failure plus one success.
        QCOMPARE(backend->callCount(QStringLiteral("billing-settle")), 2);
    }

    void estimates()
    {
        const auto tooMuch = awaitDelivered<BillingEstimate>([&](auto cb) {
            backend->estimateBilling(token, fakeUsage(BillingScene::Cad, 5000), cb);
        });
        // Too little balance is an answer, not an error: the call succeeds, canAfford is false,
        // and the balance after it may go negative, here 4752 - 5000 = -248.
        QVERIFY(tooMuch.ok);
        QVERIFY(!tooMuch.value.canAfford);
        QCOMPARE(tooMuch.value.balanceAfter, -248);
        QCOMPARE(tooMuch.value.currentBalance, 4752);
        QCOMPARE(tooMuch.value.estimatedPower, 5000);
        QVERIFY(tooMuch.value.balanceKnown);
        QCOMPARE(tooMuch.value.reason, QStringLiteral("余额不足"));
        const auto nothing = awaitDelivered<BillingEstimate>([&](auto cb) {
            backend->estimateBilling(token, fakeUsage(BillingScene::Cad, 0), cb);
        });
        QVERIFY(nothing.value.canAfford);
        QVERIFY(nothing.value.reason.isEmpty());
        const auto negative = awaitDelivered<BillingEstimate>([&](auto cb) {
            backend->estimateBilling(token, fakeUsage(BillingScene::Cad, -1), cb);
        });
        // Only the negative amount turns into an error; zero units above were affordable and gave
        // no reason.
        QCOMPARE(negative.error.code, QStringLiteral("INVALID_BILLING_UNITS"));
        // None of the three estimates may change the balance.
        QCOMPARE(balance(*backend, token), 4752);
    }

    // An order can be invoiced once it is paid, and a submitted application takes it off the
    // available list even while the invoice itself is still pending.
    void invoicesTakeEachOrderOnce()
    {
        const QString paid = paidOrder(*backend, token);
        order(*backend, token, QStringLiteral("points-1000")); // pending: never offered
        // Fetches anew on each call, so the same expression can be compared before and after a
        // submission.
        auto available = [&] {
            return awaitDelivered<InvoiceAvailableOrders>([&](auto cb) { backend->fetchInvoiceAvailableOrders(token, cb); })
                .value.rechargeOrders;
        };
        QCOMPARE(available().size(), 1);
        QCOMPARE(available().first().orderId, paid);
        QCOMPARE(available().first().amountCents, 990);

        // The order id is padded with spaces and must still match the paid order.
        InvoiceApplication personal = fakeApplication({QStringLiteral(" %1 ").arg(paid)});
        personal.taxNo = QStringLiteral("91110000");
        const auto first = submit(*backend, token, personal);
        QVERIFY(first.ok);
        QCOMPARE(first.value.id, QStringLiteral("fake-invoice-1"));
        QVERIFY(first.value.requestNo.startsWith(QStringLiteral("INV")));
        QCOMPARE(first.value.requestNo.size(), 3 + 17);
        QCOMPARE(first.value.email, QStringLiteral("buyer@example.cn"));
        QCOMPARE(first.value.title, QStringLiteral("某某公司"));
        QVERIFY(first.value.taxNo.isEmpty()); // a personal request keeps no tax number
        QCOMPARE(first.value.amountCents, 990);
        QCOMPARE(first.value.items.size(), 1);
        QCOMPARE(first.value.status, InvoiceRecordStatus::Pending);
        QVERIFY(available().isEmpty());

        const auto again = submit(*backend, token, fakeApplication({paid}));
        QCOMPARE(again.error.code, QStringLiteral("INVOICE_ORDER_UNAVAILABLE"));
        QCOMPARE(again.error.message, QStringLiteral("所选订单已不可申请发票，请刷新后重试"));
        const QString second = paidOrder(*backend, token);
        // The id ends in 3 although this is only the second accepted application, so invoice
        // numbers cannot be derived from the number of records.
        QCOMPARE(submit(*backend, token, fakeApplication({second})).value.id, QStringLiteral("fake-invoice-3"));

        const auto records = awaitDelivered<QList<InvoiceRecord>>([&](auto cb) { backend->fetchInvoiceRecords(token, cb); });
        QCOMPARE(records.value.size(), 2);
        // Records come newest first.
        QCOMPARE(records.value.first().id, QStringLiteral("fake-invoice-3"));
        auto detail = [&](const QString &id) {
            return awaitDelivered<InvoiceRecord>([&](auto cb) { backend->fetchInvoiceRecordDetail(token, id, cb); });
        };
        QCOMPARE(detail(QStringLiteral(" fake-invoice-1 ")).value.requestNo, first.value.requestNo);
        // Details are looked up by record id only. The request number belongs to an existing
        // invoice and still finds nothing.
        QCOMPARE(detail(first.value.requestNo).error.code, QStringLiteral("INVOICE_REQUEST_NOT_FOUND"));
    }

    // Each row spoils one part of an otherwise acceptable application. Type 0 is a personal
    // request and type 1 a company request, which needs a tax number.
    void refusedApplications_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("taxNo");
        QTest::addColumn<int>("items"); // 0 none, 1 the paid order, 2 it twice, 3 a pending order
        QTest::addColumn<QString>("code");
        QTest::newRow("no dot after at") << "a@example" << "t" << 0 << "" << 1 << "INVALID_INVOICE_EMAIL";
        QTest::newRow("blank title") << "a@b.cn" << "  " << 0 << "" << 1 << "INVALID_INVOICE_TITLE";
        QTest::newRow("company without tax") << "a@b.cn" << "t" << 1 << " " << 1 << "INVALID_INVOICE_TAX_NO";
        QTest::newRow("no items") << "a@b.cn" << "t" << 0 << "" << 0 << "INVOICE_ITEMS_EMPTY";
        // The order is available, but naming it twice within one application is refused as well.
        QTest::newRow("same order twice") << "a@b.cn" << "t" << 0 << "" << 2 << "INVOICE_ORDER_UNAVAILABLE";
        QTest::newRow("pending order") << "a@b.cn" << "t" << 0 << "" << 3 << "INVOICE_ORDER_UNAVAILABLE";
        // The one accepted row: an empty code means that no error is expected.
        QTest::newRow("company") << "a@b.cn" << "t" << 1 << " 9111 " << 1 << "";
    }

    void refusedApplications()
    {
        QFETCH(QString, email);
        QFETCH(QString, title);
        QFETCH(int, type);
        QFETCH(QString, taxNo);
        QFETCH(int, items);
        QFETCH(QString, code);
        const QString paid = paidOrder(*backend, token);
        // Both a paid and a pending order exist in every row, so that a refusal depends on the
        // chosen items and not on missing data.
        const QString pending = order(*backend, token, QStringLiteral("points-1000")).value.id;
        QStringList ids;
        if (items == 1 || items == 2)
            ids.append(paid);
        // With 2 both conditions apply, and the same id ends up in the list twice.
        if (items == 2)
            ids.append(paid);
        if (items == 3)
            ids.append(pending);
        InvoiceApplication a = fakeApplication(ids);
        a.email = email;
        a.title = title;
        a.invoiceType = type;
        a.taxNo = taxNo;
        const auto result = submit(*backend, token, a);
        QCOMPARE(result.error.code, code);
        const auto records = awaitDelivered<QList<InvoiceRecord>>([&](auto cb) { backend->fetchInvoiceRecords(token, cb); });
        // A refused application must leave no record behind.
        QCOMPARE(records.value.size(), code.isEmpty() ? 1 : 0);
        // A company request keeps its tax number, trimmed from " 9111 "; a personal one has it
        // cleared.
        if (code.isEmpty())
            QCOMPARE(result.value.taxNo, QStringLiteral("9111"));
    }

private:
    std::unique_ptr<Backend> backend;
    QString token;
};

// The test class is defined in this source file only, so a runner obtains it as a plain QObject
// and owns the result.
std::unique_ptr<QObject> makeFakeCommerceTest()
{
    return std::make_unique<FakeCommerceTest>();
}

#include "tst_FakeCommerce.moc"
