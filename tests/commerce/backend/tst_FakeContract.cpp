// One customer's whole run against a commerce backend: sign-in, profile,
// ledger, estimate, purchase, settlement and invoice. Written against the
// interface so that any backend serving the demo data can run it.

#include "FakeBackendTests.h"

using namespace TelvoCommerce;

namespace {

QStringList ledgerIds(ICommerceBackend &backend, const QString &token, LedgerFilter filter, const QString &keyword)
{
    LedgerQuery query;
    query.filter = filter;
    query.keyword = keyword;
    const auto page = awaitResult<LedgerPage>([&](auto cb) { backend.fetchLedger(token, query, cb); });
    QStringList ids;
    for (const LedgerRecord &r : page.value.records)
        ids.append(r.id);
    return ids;
}

} // namespace

class FakeContractTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void demoCustomerRun()
    {
        FakeCommerceBackend fake;
        fake.setPaymentConfirmationPendingAttempts(2);
        ICommerceBackend &backend = fake;

        AuthRequest byKey;
        byKey.account = QStringLiteral("DEMO");
        byKey.password = QStringLiteral("kite-harbor77");
        AuthRequest byPhone = byKey;
        byPhone.account = QStringLiteral("13800138000");
        QVERIFY(awaitResult<AccountSession>([&](auto cb) { backend.authenticate(byPhone, cb); }).ok);
        const auto session = awaitResult<AccountSession>([&](auto cb) { backend.authenticate(byKey, cb); });
        QVERIFY(session.ok);
        const QString token = session.value.accessToken;

        const auto profile = awaitResult<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); });
        QCOMPARE(profile.value, session.value.profile);
        QCOMPARE(profile.value.balancePoints, 4752);

        QCOMPARE(ledgerIds(backend, token, LedgerFilter::All, {}), (QStringList{"L-004", "L-003", "L-001"}));
        QCOMPARE(ledgerIds(backend, token, LedgerFilter::Recharge, {}), QStringList{"L-001"});
        QCOMPARE(ledgerIds(backend, token, LedgerFilter::All, QStringLiteral("扣费")), QStringList{"L-004"});

        UsageDescriptor big;
        big.operationId = QStringLiteral("estimate-1");
        big.units = 5000;
        const auto estimate = awaitResult<BillingEstimate>([&](auto cb) { backend.estimateBilling(token, big, cb); });
        QCOMPARE(estimate.value.balanceAfter, -248);
        QCOMPARE(estimate.value.reason, QStringLiteral("余额不足"));

        PurchaseRequest purchase;
        purchase.planId = QStringLiteral("points-1000");
        const auto order = awaitResult<CommerceOrder>([&](auto cb) { backend.createCommerceOrder(token, purchase, cb); });
        QVERIFY(order.ok);
        const auto intent = awaitResult<PaymentIntent>([&](auto cb) {
            backend.createPaymentIntent(token, order.value.id, purchase.payType, cb);
        });
        QVERIFY(intent.value.localTest);
        QCOMPARE(intent.value.orderId, order.value.id);
        CommerceOrderStatus status = CommerceOrderStatus::Pending;
        int attempts = 0;
        while (status == CommerceOrderStatus::Pending && attempts < 5) {
            ++attempts;
            status = awaitResult<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder(token, order.value.id, cb); })
                         .value.status;
        }
        QCOMPARE(attempts, 3);
        QCOMPARE(status, CommerceOrderStatus::Paid);
        QCOMPARE(awaitResult<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); }).value.balancePoints, 5752);
        LedgerQuery recharges;
        recharges.filter = LedgerFilter::Recharge;
        const auto rechargePage = awaitResult<LedgerPage>([&](auto cb) { backend.fetchLedger(token, recharges, cb); });
        QCOMPARE(rechargePage.value.records.first().pointsDelta, 1000);
        QCOMPARE(rechargePage.value.records.first().balanceAfter, 5752);

        UsageDescriptor cad;
        cad.operationId = QStringLiteral("cad-run-1");
        cad.units = 10;
        const auto settled = awaitResult<BillingSettlement>([&](auto cb) {
            backend.settleBilling(token, cad, QStringLiteral("cad-run-1"), cb);
        });
        QCOMPARE(settled.value.remainingBalance, 5742);
        const auto replayed = awaitResult<BillingSettlement>([&](auto cb) {
            backend.settleBilling(token, cad, QStringLiteral("cad-run-1"), cb);
        });
        QCOMPARE(replayed.value, settled.value);
        QCOMPARE(awaitResult<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); }).value.balancePoints, 5742);

        InvoiceApplication invoice;
        invoice.email = QStringLiteral("buyer@example.cn");
        invoice.title = QStringLiteral("个人");
        invoice.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, order.value.id});
        const auto applied = awaitResult<InvoiceRecord>([&](auto cb) { backend.submitInvoiceApplication(token, invoice, cb); });
        QVERIFY(applied.ok);
        QCOMPARE(applied.value.amountCents, 990);
        QCOMPARE(applied.value.items.first().orderId, order.value.id);
        const auto again = awaitResult<InvoiceRecord>([&](auto cb) { backend.submitInvoiceApplication(token, invoice, cb); });
        QCOMPARE(again.error.code, QStringLiteral("INVOICE_ORDER_UNAVAILABLE"));
    }
};

std::unique_ptr<QObject> makeFakeContractTest()
{
    return std::make_unique<FakeContractTest>();
}

#include "tst_FakeContract.moc"
