/*
 * Plays one fixed purchase story against a commerce backend, checks the outcome and turns it into
 * text lines that can be compared between runs. runContract makes the calls and stores their
 * results without testing for success; later calls reuse the token, order id and invoice id that
 * earlier ones returned. checkContractRun then holds the stored results against the exact figures
 * the demo account must give, while contractFields writes them out through Fields, masking values
 * that depend on the clock. Balance and order state carry over from step to step, so moving or
 * adding a call changes the figures expected further down.
 */
#include "ContractScenario.h"

#include "FakeBackendTests.h"

using namespace TelvoCommerce;

namespace {

// "prefix.name=value" lines of the compared fields.
class Fields
{
public:
    // Keeps a reference to the caller's list, which must outlive this object.
    explicit Fields(QStringList &out) : m_out(out) {}

    void add(const QString &name, const QString &value) { m_out.append(m_prefix + name + QLatin1Char('=') + value); }
    // Call sites cast enums and sizes to qint64 because a plain int would convert equally well to
    // qint64 and bool, which makes the overload ambiguous.
    void add(const QString &name, qint64 value) { add(name, QString::number(value)); }
    // The QString wrapper is essential: a bare "true" literal is a pointer, which C++ converts to
    // bool before it considers QString, so this overload would call itself without end.
    void add(const QString &name, bool value) { add(name, QString::fromLatin1(value ? "true" : "false")); }

    // Writes one result under its own prefix: success flag, error parts, then the value through
    // `write`. With name "order" the lines read "order.ok=true", "order.error=...",
    // "order.id=...". T is deduced from both the result and the writer, so pairing a result with
    // the wrong writer does not compile.
    template <typename T>
    void result(const QString &name, const CommerceResult<T> &r, void (Fields::*write)(const T &))
    {
        const QString outer = m_prefix;
        m_prefix = outer + name + QLatin1Char('.');
        add(QStringLiteral("ok"), r.ok);
        // The error line is written for successes too, so an error text left behind in a good
        // result would also show up as a difference.
        add(QStringLiteral("error"), QStringLiteral("%1|%2|%3|%4")
                                          .arg(r.error.code, r.error.message)
                                          .arg(int(r.error.retryable))
                                          .arg(int(r.error.authenticationExpired)));
        (this->*write)(r.value);
        // Without this the next result would be nested under the current name, as in
        // "byPhone.byKey.ok".
        m_prefix = outer;
    }

    // The access token is left out on purpose of comparison: two runs that were issued different
    // tokens still give the same lines.
    void session(const AccountSession &s) { profile(s.profile); }

    void profile(const AccountProfile &p)
    {
        add(QStringLiteral("userId"), p.userId);
        add(QStringLiteral("username"), p.username);
        add(QStringLiteral("nickname"), p.nickname);
        add(QStringLiteral("email"), p.email);
        add(QStringLiteral("gender"), p.gender);
        add(QStringLiteral("phone"), p.phone);
        add(QStringLiteral("provider"), qint64(p.authenticationProvider));
        // Related flags and numbers share one line, separated by blanks; flags are cast to int and
        // appear as 0 or 1. The position in the line is the only label, so a new value belongs at
        // the end.
        add(QStringLiteral("prompt"), QStringLiteral("%1 %2 %3 %4")
                                          .arg(int(p.bindPhoneRewardPrompt.present))
                                          .arg(int(p.bindPhoneRewardPrompt.enabled))
                                          .arg(int(p.bindPhoneRewardPrompt.shouldShow))
                                          .arg(p.bindPhoneRewardPrompt.freeQuotaPower));
        add(QStringLiteral("balancePoints"), p.balancePoints);
        add(QStringLiteral("prices"), QStringLiteral("%1 %2 %3 %4")
                                          .arg(p.documentPowerPerPage)
                                          .arg(p.excelPowerPerA4Page)
                                          .arg(p.cadPowerPerPage)
                                          .arg(p.pdfPowerPerPage));
        add(QStringLiteral("meter"), QStringLiteral("%1 %2 %3 %4")
                                         .arg(p.meterPolicy.cadCharsPerPage)
                                         .arg(p.meterPolicy.documentCharsPerPage)
                                         .arg(p.meterPolicy.excelCharsPerPage)
                                         .arg(p.meterPolicy.version));
    }

    void ledgerPage(const LedgerPage &page)
    {
        // The keyword is filled in last, so a percent sign followed by a digit inside it cannot be
        // taken for a placeholder by a later arg().
        add(QStringLiteral("query"), QStringLiteral("%1 %2 %3 %4 %5")
                                         .arg(page.query.page)
                                         .arg(page.query.pageSize)
                                         .arg(int(page.query.filter))
                                         .arg(int(page.query.dateFilter))
                                         .arg(page.query.keyword));
        add(QStringLiteral("summary"), QStringLiteral("%1 %2 %3 %4 %5 %6")
                                           .arg(page.balance)
                                           .arg(page.todayExpense)
                                           .arg(page.monthExpense)
                                           .arg(page.latestExpense)
                                           .arg(page.total)
                                           .arg(int(page.hasMore)));
        // The count comes before the records, so a missing or extra record shows at once and not
        // only as shifted lines. Records carry no index: their order is part of what is compared.
        add(QStringLiteral("records"), qint64(page.records.size()));
        for (const LedgerRecord &r : page.records) {
            // The line a payment adds takes its id from the time of payment;
            // the seeded lines keep theirs.
            const bool paymentLine = r.category == LedgerFilter::Recharge && r.id != QLatin1String("L-001");
            // With the seeded recharge and one payment in the page, the ids come out as "(time)"
            // for the payment and "L-001" for the seeded line. Records of other categories keep
            // their id in every case.
            add(QStringLiteral("record.id"), paymentLine ? QStringLiteral("(time)") : r.id);
            add(QStringLiteral("record.category"), qint64(r.category));
            add(QStringLiteral("record.quantityText"), r.quantityText);
            add(QStringLiteral("record.counts"), QStringLiteral("%1 %2 %3 %4")
                                                     .arg(r.billablePageCount)
                                                     .arg(r.plannedFileCount)
                                                     .arg(r.completedFileCount)
                                                     .arg(r.failedFileCount));
            add(QStringLiteral("record.pointsDelta"), r.pointsDelta);
            add(QStringLiteral("record.balanceAfter"), r.balanceAfter);
            add(QStringLiteral("record.description"), r.description);
        }
    }

    void catalog(const CommerceCatalog &c)
    {
        add(QStringLiteral("plans"), qint64(c.plans.size()));
        for (const CommercePlan &p : c.plans)
            add(QStringLiteral("plan"), QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                                            .arg(p.id, p.name)
                                            .arg(p.amountCents)
                                            .arg(p.points)
                                            .arg(p.bonusPoints)
                                            .arg(p.validityDays)
                                            .arg(int(p.canPurchase))
                                            .arg(p.restrictionMessage)
                                            .arg(p.payType));
    }

    void orders(const QList<CommerceOrder> &list)
    {
        add(QStringLiteral("orders"), qint64(list.size()));
        for (const CommerceOrder &o : list)
            order(o);
    }

    void invoices(const QList<InvoiceRecord> &list)
    {
        add(QStringLiteral("invoices"), qint64(list.size()));
        for (const InvoiceRecord &r : list)
            invoice(r);
    }

    void estimate(const BillingEstimate &e)
    {
        add(QStringLiteral("units"), e.units);
        add(QStringLiteral("estimatedPower"), e.estimatedPower);
        add(QStringLiteral("currentBalance"), e.currentBalance);
        add(QStringLiteral("balanceAfter"), e.balanceAfter);
        add(QStringLiteral("balanceKnown"), e.balanceKnown);
        add(QStringLiteral("canAfford"), e.canAfford);
        add(QStringLiteral("reason"), e.reason);
    }

    void order(const CommerceOrder &o)
    {
        add(QStringLiteral("id"), o.id);
        add(QStringLiteral("kind"), qint64(o.kind));
        add(QStringLiteral("planId"), o.planId);
        add(QStringLiteral("displayName"), o.displayName);
        add(QStringLiteral("amountCents"), o.amountCents);
        add(QStringLiteral("status"), qint64(o.status));
        // Only whether a payment time exists is written, since the time itself differs from run to
        // run. The order id above is written in full, so runs match only when they number orders
        // alike.
        add(QStringLiteral("paid"), o.paidAt.isValid());
    }

    void intent(const PaymentIntent &i)
    {
        add(QStringLiteral("orderId"), i.orderId);
        add(QStringLiteral("amountCents"), i.amountCents);
        add(QStringLiteral("paymentUrl"), i.paymentUrl.toString());
        add(QStringLiteral("paymentForm"), i.paymentForm);
        add(QStringLiteral("paymentFormAction"), i.paymentFormAction.toString());
    }

    void settlement(const BillingSettlement &s)
    {
        add(QStringLiteral("status"), qint64(s.status));
        add(QStringLiteral("idempotencyKey"), s.idempotencyKey);
        add(QStringLiteral("chargedPower"), s.chargedPower);
        add(QStringLiteral("remainingBalance"), s.remainingBalance);
        add(QStringLiteral("hasRemainingBalance"), s.hasRemainingBalance);
        add(QStringLiteral("serverRecordId"), s.serverRecordId);
    }

    void eligible(const InvoiceEligibleOrder &o)
    {
        // The "order." in these names keeps an item apart from the invoice around it: "applied.id"
        // is the invoice, "applied.order.id" the order it covers.
        add(QStringLiteral("order.type"), qint64(o.orderType));
        add(QStringLiteral("order.id"), o.orderId);
        add(QStringLiteral("order.displayName"), o.displayName);
        add(QStringLiteral("order.amountCents"), o.amountCents);
        add(QStringLiteral("order.paid"), o.paidAt.isValid());
    }

    void invoiceable(const InvoiceAvailableOrders &available)
    {
        add(QStringLiteral("orders"), qint64(available.rechargeOrders.size()));
        for (const InvoiceEligibleOrder &o : available.rechargeOrders)
            eligible(o);
    }

    void invoice(const InvoiceRecord &r)
    {
        add(QStringLiteral("id"), r.id);
        add(QStringLiteral("amountCents"), r.amountCents);
        add(QStringLiteral("status"), qint64(r.status));
        add(QStringLiteral("invoiceType"), qint64(r.invoiceType));
        add(QStringLiteral("email"), r.email);
        add(QStringLiteral("title"), r.title);
        add(QStringLiteral("taxNo"), r.taxNo);
        add(QStringLiteral("remark"), r.remark);
        add(QStringLiteral("rejectReason"), r.rejectReason);
        add(QStringLiteral("items"), qint64(r.items.size()));
        for (const InvoiceEligibleOrder &o : r.items)
            eligible(o);
    }

private:
    QStringList &m_out;
    QString m_prefix;
};

// Page, page size and date filter keep the defaults of LedgerQuery; the scenario varies just the
// category and the keyword.
LedgerQuery ledgerQuery(LedgerFilter filter, const QString &keyword)
{
    LedgerQuery query;
    query.filter = filter;
    query.keyword = keyword;
    return query;
}

QStringList recordIds(const LedgerPage &page)
{
    QStringList ids;
    for (const LedgerRecord &r : page.records)
        ids.append(r.id);
    return ids;
}

} // namespace

// Needs a backend in its seeded state, with no orders or invoices yet. A second run on the same
// backend would start from the changed balance and find the first run's order, and
// checkContractRun would fail. Nothing here stops on an error: after a failed sign-in the
// remaining calls still go out with whatever token the result holds.
ContractRun runContract(ICommerceBackend &backend)
{
    ContractRun run;
    AuthRequest byKey;
    // The account is named "demo" in the profile; signing in with capitals checks that the case of
    // the name does not matter.
    byKey.account = QStringLiteral("DEMO");
    byKey.password = QStringLiteral("kite-harbor77");
    AuthRequest byPhone = byKey;
    byPhone.account = QStringLiteral("13800138000");
    run.byPhone = awaitDelivered<AccountSession>([&](auto cb) { backend.authenticate(byPhone, cb); });
    run.byKey = awaitDelivered<AccountSession>([&](auto cb) { backend.authenticate(byKey, cb); });
    // The token comes from the second sign-in, so all later calls run in that session and the one
    // opened by phone number is not used again.
    const QString token = run.byKey.value.accessToken;

    run.profile = awaitDelivered<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); });
    // checkContractRun reads these pages by index: 0 is unfiltered, 1 holds recharges, 2 is the
    // keyword search. Keep the order when adding a query.
    for (const LedgerQuery &query : {ledgerQuery(LedgerFilter::All, {}), ledgerQuery(LedgerFilter::Recharge, {}),
                                     ledgerQuery(LedgerFilter::All, QStringLiteral("扣费"))})
        run.ledgers.append(awaitDelivered<LedgerPage>([&](auto cb) { backend.fetchLedger(token, query, cb); }));

    UsageDescriptor big;
    big.operationId = QStringLiteral("estimate-1");
    // Chosen to exceed the seeded balance: 4752 - 5000 = -248, so the estimate must report that
    // the account cannot afford it. This has to run before the recharge, because 5752 would cover
    // the 5000.
    big.units = 5000;
    run.estimate = awaitDelivered<BillingEstimate>([&](auto cb) { backend.estimateBilling(token, big, cb); });

    run.catalog = awaitDelivered<CommerceCatalog>([&](auto cb) { backend.fetchCommerceCatalog(token, cb); });
    PurchaseRequest purchase;
    purchase.planId = QStringLiteral("points-1000");
    run.order = awaitDelivered<CommerceOrder>([&](auto cb) { backend.createCommerceOrder(token, purchase, cb); });
    const QString orderId = run.order.value.id;
    run.intent = awaitDelivered<PaymentIntent>(
        [&](auto cb) { backend.createPaymentIntent(token, orderId, purchase.payType, cb); });
    // Asks until the order leaves Pending, and gives up after five tries so that a backend which
    // never reports payment cannot hang the test. Every answer is kept, since the number of
    // Pending replies is checked as well.
    while (run.confirmations.size() < 5) {
        run.confirmations.append(
            awaitDelivered<CommerceOrder>([&](auto cb) { backend.confirmCommerceOrder(token, orderId, cb); }));
        if (run.confirmations.last().value.status != CommerceOrderStatus::Pending)
            break;
    }
    // Read again after payment to see the points arrive: 4752 + 1000 = 5752.
    run.afterRecharge = awaitDelivered<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); });
    const LedgerQuery recharges = ledgerQuery(LedgerFilter::Recharge, {});
    run.recharges = awaitDelivered<LedgerPage>([&](auto cb) { backend.fetchLedger(token, recharges, cb); });
    run.orders = awaitDelivered<QList<CommerceOrder>>([&](auto cb) { backend.fetchCommerceOrders(token, cb); });

    UsageDescriptor cad;
    cad.operationId = QStringLiteral("cad-run-1");
    cad.units = 10;
    run.settled = awaitDelivered<BillingSettlement>(
        [&](auto cb) { backend.settleBilling(token, cad, QStringLiteral("cad-run-1"), cb); });
    // Repeats the settlement with the same idempotency key. The backend must return the first
    // settlement again and not charge another 10 points; the profile fetched next shows whether
    // the balance moved twice.
    run.replayed = awaitDelivered<BillingSettlement>(
        [&](auto cb) { backend.settleBilling(token, cad, QStringLiteral("cad-run-1"), cb); });
    run.afterSettlement = awaitDelivered<AccountProfile>([&](auto cb) { backend.fetchProfile(token, cb); });

    // Must come before the application below, which uses up the only paid order.
    run.invoiceable =
        awaitDelivered<InvoiceAvailableOrders>([&](auto cb) { backend.fetchInvoiceAvailableOrders(token, cb); });
    InvoiceApplication invoice;
    invoice.email = QStringLiteral("buyer@example.cn");
    invoice.title = QStringLiteral("个人");
    invoice.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, orderId});
    run.applied = awaitDelivered<InvoiceRecord>([&](auto cb) { backend.submitInvoiceApplication(token, invoice, cb); });
    // The same order is submitted a second time and has to be refused, as it already belongs to an
    // invoice.
    run.appliedAgain =
        awaitDelivered<InvoiceRecord>([&](auto cb) { backend.submitInvoiceApplication(token, invoice, cb); });
    run.invoices = awaitDelivered<QList<InvoiceRecord>>([&](auto cb) { backend.fetchInvoiceRecords(token, cb); });
    // The blanks around the id are deliberate: the lookup has to find the invoice despite them.
    const QString invoiceId = QLatin1Char(' ') + run.applied.value.id + QLatin1Char(' ');
    run.invoiceDetail =
        awaitDelivered<InvoiceRecord>([&](auto cb) { backend.fetchInvoiceRecordDetail(token, invoiceId, cb); });
    return run;
}

// QVERIFY and QCOMPARE leave this function at the first mismatch but do not stop the caller, which
// has to ask QTest::currentTestFailed() if it must not go on.
void checkContractRun(const ContractRun &run)
{
    QVERIFY(run.byPhone.ok);
    QVERIFY(run.byKey.ok);
    QVERIFY(!run.byKey.value.accessToken.isEmpty());
    QCOMPARE(run.byPhone.value.profile.userId, QStringLiteral("fake-user-1"));
    QCOMPARE(run.profile.value.userId, QStringLiteral("fake-user-1"));
    QCOMPARE(run.profile.value.username, QStringLiteral("demo"));
    QCOMPARE(run.profile.value.balancePoints, 4752);
    QCOMPARE(run.profile.value.meterPolicy.cadCharsPerPage, 25000);

    // Guards the indexing below: on a different size the function returns before ledgers[0] to
    // ledgers[2] are touched.
    QCOMPARE(run.ledgers.size(), 3);
    QCOMPARE(recordIds(run.ledgers[0].value), (QStringList{"L-004", "L-003", "L-001"}));
    QCOMPARE(recordIds(run.ledgers[1].value), QStringList{"L-001"});
    QCOMPARE(recordIds(run.ledgers[2].value), QStringList{"L-004"});
    QCOMPARE(run.ledgers[0].value.latestExpense, 48);

    QCOMPARE(run.estimate.value.balanceAfter, -248);
    QVERIFY(!run.estimate.value.canAfford);
    QCOMPARE(run.estimate.value.reason, QStringLiteral("余额不足"));

    QVERIFY(run.order.ok);
    QCOMPARE(run.order.value.amountCents, 990);
    QCOMPARE(run.intent.value.orderId, run.order.value.id);
    // Only the path is compared here, so the check holds for any host; contractFields writes the
    // whole URL.
    QCOMPARE(run.intent.value.paymentUrl.path(), QStringLiteral("/pay/") + run.order.value.id);
    // Three answers mean the first two were Pending, because the loop in runContract ends at the
    // first other status. The size also guards the two index accesses that follow.
    QCOMPARE(run.confirmations.size(), 3);
    QCOMPARE(run.confirmations[1].value.status, CommerceOrderStatus::Pending);
    QCOMPARE(run.confirmations[2].value.status, CommerceOrderStatus::Paid);
    QCOMPARE(run.afterRecharge.value.balancePoints, 5752);
    // The new payment must be listed ahead of the seeded L-001, and its running balance must match
    // the profile.
    QCOMPARE(run.recharges.value.records.first().pointsDelta, 1000);
    QCOMPARE(run.recharges.value.records.first().balanceAfter, 5752);

    QVERIFY(run.settled.ok);
    QCOMPARE(run.settled.value.chargedPower, 10);
    // 5752 - 10 = 5742. The same figure is expected after the replay, which proves that the key
    // was charged once.
    QCOMPARE(run.settled.value.remainingBalance, 5742);
    QCOMPARE(run.replayed.value, run.settled.value);
    QCOMPARE(run.afterSettlement.value.balancePoints, 5742);

    QCOMPARE(run.invoiceable.value.rechargeOrders.size(), 1);
    QVERIFY(run.applied.ok);
    QCOMPARE(run.applied.value.amountCents, 990);
    QCOMPARE(run.applied.value.items.first().orderId, run.order.value.id);
    QCOMPARE(run.appliedAgain.error.code, QStringLiteral("INVOICE_ORDER_UNAVAILABLE"));

    QCOMPARE(run.catalog.value.plans.size(), 1);
    QCOMPARE(run.catalog.value.plans.first().id, QStringLiteral("points-1000"));
    QCOMPARE(run.orders.value.size(), 1);
    QCOMPARE(run.orders.value.first().status, CommerceOrderStatus::Paid);
    // One invoice after two applications: the refused one must leave no record.
    QCOMPARE(run.invoices.value.size(), 1);
    QCOMPARE(run.invoiceDetail.value.id, run.applied.value.id);
}

// Flattens a run into lines whose order is fixed by the calls below, so two runs can be compared
// as plain lists. A result added to ContractRun is not compared until it gets a line here.
QStringList contractFields(const ContractRun &run)
{
    QStringList out;
    Fields f(out);
    f.result(QStringLiteral("byPhone"), run.byPhone, &Fields::session);
    f.result(QStringLiteral("byKey"), run.byKey, &Fields::session);
    f.result(QStringLiteral("profile"), run.profile, &Fields::profile);
    // All three pages share the name "ledger" and are told apart by position and by their query
    // line.
    for (const auto &page : run.ledgers)
        f.result(QStringLiteral("ledger"), page, &Fields::ledgerPage);
    f.result(QStringLiteral("estimate"), run.estimate, &Fields::estimate);
    f.result(QStringLiteral("catalog"), run.catalog, &Fields::catalog);
    f.result(QStringLiteral("order"), run.order, &Fields::order);
    f.result(QStringLiteral("intent"), run.intent, &Fields::intent);
    // One block per answer, so a backend that needs a different number of confirmations yields a
    // list of another length.
    for (const auto &confirmation : run.confirmations)
        f.result(QStringLiteral("confirmation"), confirmation, &Fields::order);
    f.result(QStringLiteral("afterRecharge"), run.afterRecharge, &Fields::profile);
    f.result(QStringLiteral("recharges"), run.recharges, &Fields::ledgerPage);
    f.result(QStringLiteral("orders"), run.orders, &Fields::orders);
    f.result(QStringLiteral("settled"), run.settled, &Fields::settlement);
    f.result(QStringLiteral("replayed"), run.replayed, &Fields::settlement);
    f.result(QStringLiteral("afterSettlement"), run.afterSettlement, &Fields::profile);
    f.result(QStringLiteral("invoiceable"), run.invoiceable, &Fields::invoiceable);
    f.result(QStringLiteral("applied"), run.applied, &Fields::invoice);
    // This result is expected to fail, yet its value is written like the others; compared runs
    // must therefore agree on what a refused application returns besides the error.
    f.result(QStringLiteral("appliedAgain"), run.appliedAgain, &Fields::invoice);
    f.result(QStringLiteral("invoices"), run.invoices, &Fields::invoices);
    f.result(QStringLiteral("invoiceDetail"), run.invoiceDetail, &Fields::invoice);
    return out;
}
