/*
 * Turns backend records into JSON reply objects and, in the other direction, request queries and
 * bodies into records. Each writer builds the fields it sends unconditionally in one literal, then
 * adds the optional keys, so a missing key tells the client "not known" where an empty or zero
 * value would be taken as real. The word helpers hold the enum spellings, and composite replies
 * are built from smaller ones, such as a session from a profile. The readers report no errors:
 * what they can't parse becomes a default value. Calls share no changing state and may come in any
 * order.
 */
#include "support/CommerceStandinWire.h"

namespace CommerceStandinWire {

namespace {

// Invalid times are left out: the readers then keep theirs invalid.
void putTime(QJsonObject &object, const QString &key, const QDateTime &time)
{
    // The time is converted to UTC first, so the text ends in "Z": 10:00 at UTC+8 goes out as
    // 02:00 with milliseconds.
    if (time.isValid())
        object.insert(key, time.toUTC().toString(Qt::ISODateWithMs));
}

// -1 means "not told" in the ledger; such counters are left out.
void putCount(QJsonObject &object, const QString &key, qint64 count)
{
    // Zero is a real count and is sent; only negative values drop the key.
    if (count >= 0)
        object.insert(key, count);
}

// An empty result means there is no word, and profile() then leaves the key out. The switch has no
// default label, so compilers that check enum switches can point out an enumerator added later.
QString providerWord(AuthenticationProvider provider)
{
    switch (provider) {
    case AuthenticationProvider::Password: return QStringLiteral("password");
    case AuthenticationProvider::Sms: return QStringLiteral("sms");
    case AuthenticationProvider::Register: return QStringLiteral("register");
    case AuthenticationProvider::Wechat: return QStringLiteral("wechat");
    case AuthenticationProvider::Unspecified: break;
    }
    return {};
}

// Used in both directions: ledgerRecord() writes these words and ledgerQuery() compares the
// requested type with them, so a changed spelling changes replies and accepted queries together.
// All has no word of its own and gives an empty string.
QString ledgerWord(LedgerFilter filter)
{
    switch (filter) {
    case LedgerFilter::Translation: return QStringLiteral("translation");
    case LedgerFilter::Recharge: return QStringLiteral("recharge");
    case LedgerFilter::Adjustment: return QStringLiteral("adjustment");
    case LedgerFilter::All: break;
    }
    return {};
}

// A status without a case of its own goes out as "pending", so the "status" key is never empty.
// These words are lower case, while the invoice words below are upper case.
QString orderStatusWord(CommerceOrderStatus status)
{
    switch (status) {
    case CommerceOrderStatus::Paid: return QStringLiteral("paid");
    case CommerceOrderStatus::Closed: return QStringLiteral("closed");
    case CommerceOrderStatus::Failed: return QStringLiteral("failed");
    case CommerceOrderStatus::Pending: break;
    }
    return QStringLiteral("pending");
}

// Works like orderStatusWord(): whatever is not listed falls through to "PENDING".
QString invoiceStatusWord(InvoiceRecordStatus status)
{
    switch (status) {
    case InvoiceRecordStatus::Processing: return QStringLiteral("PROCESSING");
    case InvoiceRecordStatus::Invoiced: return QStringLiteral("INVOICED");
    case InvoiceRecordStatus::Sent: return QStringLiteral("SENT");
    case InvoiceRecordStatus::Rejected: return QStringLiteral("REJECTED");
    case InvoiceRecordStatus::Cancelled: return QStringLiteral("CANCELLED");
    case InvoiceRecordStatus::Pending: break;
    }
    return QStringLiteral("PENDING");
}

// Only 1 means a company; 0, 2 or a negative number all give "PERSONAL". invoiceApplication() maps
// the words back to 1 and 0, so the two must change together.
QString invoiceTypeWord(int invoiceType)
{
    return invoiceType == 1 ? QStringLiteral("COMPANY") : QStringLiteral("PERSONAL");
}

// All the limits are written even when zero, so the reader sees the backend's exact policy and not
// its own defaults. budgetPolicy() calls this once for each scene.
QJsonObject scenePolicy(const AiBudgetScenePolicy &scene)
{
    return QJsonObject{
        {QStringLiteral("estimatedTokensPerBillingUnit"), scene.estimatedTokensPerBillingUnit},
        {QStringLiteral("mediumThreshold"), scene.mediumThreshold},
        {QStringLiteral("largeThreshold"), scene.largeThreshold},
        {QStringLiteral("smallRetryRatio"), scene.smallRetryRatio},
        {QStringLiteral("mediumRetryRatio"), scene.mediumRetryRatio},
        {QStringLiteral("largeRetryRatio"), scene.largeRetryRatio},
        {QStringLiteral("minRetryTokensPerFile"), scene.minRetryTokensPerFile},
        {QStringLiteral("maxRetryTokensPerFile"), scene.maxRetryTokensPerFile},
        {QStringLiteral("maxRetryRequestsPerFile"), scene.maxRetryRequestsPerFile},
        {QStringLiteral("maxRepairUnitsPerFile"), scene.maxRepairUnitsPerFile},
    };
}

QJsonObject budgetPolicy(const AiBudgetPolicy &policy)
{
    // The position in this list is the numeric enforcement mode: 0 is "off", 1 "shadow", 2
    // "enforce". Reordering the words would change the meaning of stored modes. A number outside
    // the list, such as 3 or -1, falls back to "off".
    static const QStringList modes{QStringLiteral("off"), QStringLiteral("shadow"), QStringLiteral("enforce")};
    return QJsonObject{
        {QStringLiteral("version"), policy.version},
        {QStringLiteral("enforcementMode"), modes.value(policy.enforcementMode, modes.first())},
        {QStringLiteral("enabled"), policy.enabled},
        {QStringLiteral("retryEnabled"), policy.retryEnabled},
        {QStringLiteral("utf8BytesPerToken"), policy.utf8BytesPerToken},
        {QStringLiteral("safetyFactor"), policy.safetyFactor},
        {QStringLiteral("detailedTokenUsageReporting"), policy.detailedTokenUsageReporting},
        {QStringLiteral("scenes"), QJsonObject{{QStringLiteral("cad"), scenePolicy(policy.cad)},
                                               {QStringLiteral("word"), scenePolicy(policy.word)},
                                               {QStringLiteral("excel"), scenePolicy(policy.excel)},
                                               {QStringLiteral("pdf"), scenePolicy(policy.pdf)}}},
    };
}

// Shared by the list of orders that can be invoiced and the items of an existing invoice, so both
// show an order in the same form. The order type is fixed to recharge, which is also what
// invoiceApplication() assumes when it reads items.
QJsonObject eligibleOrder(const InvoiceEligibleOrder &order)
{
    QJsonObject object{
        {QStringLiteral("orderType"), QStringLiteral("RECHARGE")},
        {QStringLiteral("orderId"), order.orderId},
        {QStringLiteral("orderNo"), order.orderNo},
        {QStringLiteral("displayName"), order.displayName},
        {QStringLiteral("amountCents"), order.amountCents},
    };
    // Added after the literal because the key must be absent, not empty, when there is no valid
    // payment time.
    putTime(object, QStringLiteral("paidAt"), order.paidAt);
    return object;
}

QJsonObject ledgerRecord(const LedgerRecord &record)
{
    // The reader files an entry by the words of its type and texts, so the
    // category goes out as the word of its filter.
    QJsonObject object{
        {QStringLiteral("id"), record.id},
        {QStringLiteral("type"), ledgerWord(record.category)},
        {QStringLiteral("typeLabel"), record.categoryLabel},
        {QStringLiteral("quantity"), record.quantityText},
        {QStringLiteral("pointsDelta"), record.pointsDelta},
        {QStringLiteral("balanceAfter"), record.balanceAfter},
        {QStringLiteral("description"), record.description},
    };
    putTime(object, QStringLiteral("occurredAt"), record.occurredAt);
    // With plannedFileCount 3, failedFileCount 0 and billablePageCount -1, the entry gets the
    // first two keys, including the zero, and no "billablePageCount".
    putCount(object, QStringLiteral("billablePageCount"), record.billablePageCount);
    putCount(object, QStringLiteral("plannedFileCount"), record.plannedFileCount);
    putCount(object, QStringLiteral("completedFileCount"), record.completedFileCount);
    putCount(object, QStringLiteral("failedFileCount"), record.failedFileCount);
    return object;
}

} // namespace

// session() uses this object as its base and inserts "token" and "expiresAt" beside these keys. A
// new top-level key here must not take either name, because insert() replaces an existing value.
QJsonObject profile(const AccountProfile &p)
{
    QJsonObject user{
        {QStringLiteral("userId"), p.userId},         {QStringLiteral("username"), p.username},
        {QStringLiteral("nickname"), p.nickname},     {QStringLiteral("email"), p.email},
        {QStringLiteral("gender"), p.gender},         {QStringLiteral("phone"), p.phone},
        {QStringLiteral("balancePoints"), p.balancePoints},
    };
    // The wire names differ from the record's: the document limit goes out under the "word" key,
    // and each limit gains the suffix "Limit".
    const BillingMeterPolicy &meter = p.meterPolicy;
    QJsonObject object{
        {QStringLiteral("user"), user},
        {QStringLiteral("billingRule"),
         QJsonObject{{QStringLiteral("cadCharsPerPageLimit"), meter.cadCharsPerPage},
                     {QStringLiteral("wordCharsPerPageLimit"), meter.documentCharsPerPage},
                     {QStringLiteral("excelCharsPerPageLimit"), meter.excelCharsPerPage},
                     {QStringLiteral("billingPolicyVersion"), meter.version}}},
    };
    const QString provider = providerWord(p.authenticationProvider);
    if (!provider.isEmpty())
        object.insert(QStringLiteral("authenticationProvider"), provider);
    // No prompt and a disabled prompt are different answers: without "present" the whole object is
    // missing, while a present but disabled prompt is sent with "enabled" false.
    const BindPhoneRewardPrompt &prompt = p.bindPhoneRewardPrompt;
    if (prompt.present)
        object.insert(QStringLiteral("bindPhoneRewardPrompt"),
                      QJsonObject{{QStringLiteral("enabled"), prompt.enabled},
                                  {QStringLiteral("shouldShow"), prompt.shouldShow},
                                  {QStringLiteral("freeQuotaPower"), prompt.freeQuotaPower}});
    // Pairing each key with its price keeps the test for an unset price in one place. A new price
    // needs only one more row.
    const QList<QPair<QString, qint64>> prices{{QStringLiteral("documentPowerPerPage"), p.documentPowerPerPage},
                                               {QStringLiteral("excelPowerPerA4Page"), p.excelPowerPerA4Page},
                                               {QStringLiteral("cadPowerPerPage"), p.cadPowerPerPage},
                                               {QStringLiteral("pdfPowerPerPage"), p.pdfPowerPerPage}};
    for (const auto &[key, price] : prices) {
        // Only exactly -1 counts as unset, unlike putCount(), which drops any negative value. A
        // price of 0 is therefore sent: prices of 2, -1, 0 and 5 give three keys, with the second
        // one missing.
        if (price != -1)
            object.insert(key, price);
    }
    return object;
}

// The sign-in reply is flat: the token sits beside "user" and "billingRule" and does not wrap
// them. Starting from profile() keeps the account fields equal in both replies.
QJsonObject session(const AccountSession &s)
{
    QJsonObject object = profile(s.profile);
    object.insert(QStringLiteral("token"), s.accessToken);
    putTime(object, QStringLiteral("expiresAt"), s.expiresAt);
    return object;
}

// The reply holds the user id and the new value, but not which field changed; the client has to
// know that from the request it made.
QJsonObject fieldUpdate(const AccountFieldUpdate &update)
{
    return QJsonObject{{QStringLiteral("user"), QJsonObject{{QStringLiteral("userId"), update.userId}}},
                       {QStringLiteral("value"), update.value}};
}

// The total comes from the page record and not from the number of entries sent, so a page of 20
// entries can report a total of 45. The balance and the expense figures are grouped under
// "summary", apart from the paging values.
QJsonObject ledgerPage(const LedgerPage &page)
{
    QJsonArray records;
    for (const LedgerRecord &record : page.records)
        records.append(ledgerRecord(record));
    return QJsonObject{
        {QStringLiteral("records"), records},
        {QStringLiteral("total"), page.total},
        {QStringLiteral("hasMore"), page.hasMore},
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("balance"), page.balance},
                                                {QStringLiteral("todayExpense"), page.todayExpense},
                                                {QStringLiteral("monthExpense"), page.monthExpense},
                                                {QStringLiteral("latestExpense"), page.latestExpense}}},
    };
}

// The key is held as bytes and read as UTF-8 here, since JSON strings are text. The URL is written
// fully encoded, so reserved and non-ASCII characters stay percent-encoded and the client can
// parse it back to the same address.
QJsonObject lease(const DeepSeekCredentialLease &l)
{
    QJsonObject object{
        {QStringLiteral("apiKey"), QString::fromUtf8(l.apiKey)},
        {QStringLiteral("chatCompletionsUrl"), l.chatCompletionsUrl.toString(QUrl::FullyEncoded)},
        {QStringLiteral("model"), l.model},
        {QStringLiteral("keyName"), l.keyName},
        {QStringLiteral("accountScope"), l.accountScope},
        {QStringLiteral("keyAlias"), l.keyAlias},
        {QStringLiteral("poolId"), l.poolId},
        {QStringLiteral("aiBudgetPolicy"), budgetPolicy(l.policy)},
    };
    // Both times are optional: a lease without a valid expiry is sent without "expiresAt", not
    // with an empty string.
    putTime(object, QStringLiteral("expiresAt"), l.expiresAt);
    putTime(object, QStringLiteral("issuedAt"), l.issuedAt);
    return object;
}

QJsonObject catalog(const CommerceCatalog &c)
{
    QJsonArray plans;
    // The name, points and bonus points go out as "label", "power" and "givePower". A plan that
    // can't be bought stays in the list with "canPurchase" false and its reason, so the client can
    // still show it.
    for (const CommercePlan &plan : c.plans)
        plans.append(QJsonObject{
            {QStringLiteral("id"), plan.id},
            {QStringLiteral("label"), plan.name},
            {QStringLiteral("amountCents"), plan.amountCents},
            {QStringLiteral("power"), plan.points},
            {QStringLiteral("givePower"), plan.bonusPoints},
            {QStringLiteral("validityDays"), plan.validityDays},
            {QStringLiteral("canPurchase"), plan.canPurchase},
            {QStringLiteral("purchaseRestrictionReason"), plan.restrictionMessage},
        });
    // One pay type for the whole catalog, as the service offers it.
    const int payType = c.plans.isEmpty() ? 1 : c.plans.first().payType;
    // The first plan's pay type stands for all plans, and an empty catalog still offers pay type
    // 1, so "payWayList" has exactly one entry in either case. "isDefault" is the number 1 and not
    // a boolean.
    return QJsonObject{
        {QStringLiteral("payWayList"),
         QJsonArray{QJsonObject{{QStringLiteral("payType"), payType}, {QStringLiteral("isDefault"), 1}}}},
        {QStringLiteral("rechargeRule"), plans},
    };
}

// Also builds the entries of orders(), so a single order and a listed one look the same.
QJsonObject order(const CommerceOrder &o)
{
    QJsonObject object{
        {QStringLiteral("orderId"), o.id},
        {QStringLiteral("orderNo"), o.orderNumber},
        {QStringLiteral("planId"), o.planId},
        {QStringLiteral("displayName"), o.displayName},
        {QStringLiteral("amountCents"), o.amountCents},
        {QStringLiteral("status"), orderStatusWord(o.status)},
    };
    putTime(object, QStringLiteral("createdAt"), o.createdAt);
    // An order without a valid payment time has no "paidAt" key; "status" is always there to tell
    // its state.
    putTime(object, QStringLiteral("paidAt"), o.paidAt);
    return object;
}

// The total is the length of the list itself, as this reply has no paging: three orders give 3,
// and an empty list gives an empty array and 0.
QJsonObject orders(const QList<CommerceOrder> &list)
{
    QJsonArray records;
    for (const CommerceOrder &o : list)
        records.append(order(o));
    return QJsonObject{{QStringLiteral("records"), records}, {QStringLiteral("total"), records.size()}};
}

QJsonObject paymentIntent(const PaymentIntent &intent)
{
    // localTest stays with the offline backend: the service has no such flag.
    QJsonObject object{
        {QStringLiteral("orderId"), intent.orderId},
        {QStringLiteral("orderNo"), intent.orderNumber},
        {QStringLiteral("amountCents"), intent.amountCents},
        {QStringLiteral("payUrl"), intent.paymentUrl.toString(QUrl::FullyEncoded)},
    };
    // The form is optional, but "payUrl" is always sent, as an empty string when the intent has no
    // URL. A client can therefore test for the key "payForm" to learn whether a form was supplied.
    if (!intent.paymentForm.isEmpty())
        object.insert(QStringLiteral("payForm"), intent.paymentForm);
    putTime(object, QStringLiteral("expiresAt"), intent.expiresAt);
    return object;
}

// Unlike the other lists, this reply has no "total", and its array is named after the order type.
QJsonObject invoiceAvailableOrders(const InvoiceAvailableOrders &available)
{
    QJsonArray orders;
    for (const InvoiceEligibleOrder &o : available.rechargeOrders)
        orders.append(eligibleOrder(o));
    return QJsonObject{{QStringLiteral("rechargeOrders"), orders}};
}

// The items are built first because the literal below takes the finished array. "rejectReason" is
// sent for every status, even when empty, so the status word and not this key tells whether an
// invoice was rejected.
QJsonObject invoiceRecord(const InvoiceRecord &r)
{
    QJsonArray items;
    for (const InvoiceEligibleOrder &o : r.items)
        items.append(eligibleOrder(o));
    QJsonObject object{
        {QStringLiteral("id"), r.id},
        {QStringLiteral("requestNo"), r.requestNo},
        {QStringLiteral("amountCents"), r.amountCents},
        {QStringLiteral("status"), invoiceStatusWord(r.status)},
        {QStringLiteral("invoiceType"), invoiceTypeWord(r.invoiceType)},
        {QStringLiteral("email"), r.email},
        {QStringLiteral("title"), r.title},
        {QStringLiteral("taxNo"), r.taxNo},
        {QStringLiteral("remark"), r.remark},
        {QStringLiteral("rejectReason"), r.rejectReason},
        {QStringLiteral("items"), items},
    };
    // An invoice without a valid sending time goes out without "sentAt".
    putTime(object, QStringLiteral("createdAt"), r.createdAt);
    putTime(object, QStringLiteral("sentAt"), r.sentAt);
    return object;
}

// The total counts the records given here, as in orders(), so it always agrees with the array.
QJsonObject invoiceRecords(const QList<InvoiceRecord> &records)
{
    QJsonArray list;
    for (const InvoiceRecord &r : records)
        list.append(invoiceRecord(r));
    return QJsonObject{{QStringLiteral("records"), list}, {QStringLiteral("total"), list.size()}};
}

QJsonObject estimate(const BillingEstimate &e)
{
    QJsonObject object{
        {QStringLiteral("pageCount"), e.units},
        {QStringLiteral("deductedPower"), e.estimatedPower},
        {QStringLiteral("canAfford"), e.canAfford},
        {QStringLiteral("reason"), e.reason},
    };
    // The balance is sent only when it is known; otherwise a default of 0 could look like an empty
    // account. "canAfford" is sent either way.
    if (e.balanceKnown)
        object.insert(QStringLiteral("currentPower"), e.currentBalance);
    return object;
}

QJsonObject settlement(const BillingSettlement &s)
{
    QJsonObject object{
        {QStringLiteral("recordId"), s.serverRecordId},
        {QStringLiteral("deductedPower"), s.chargedPower},
    };
    // The same rule as in estimate(): a remaining balance of 0 is sent when the flag says it is
    // real, and no key is sent when it is not known.
    if (s.hasRemainingBalance)
        object.insert(QStringLiteral("remainingPower"), s.remainingBalance);
    return object;
}

// Starts from a default LedgerQuery and overwrites only what the query states in a readable form,
// so "page=abc" or a missing page keeps the default. Ranges are not checked here: "page=0" or a
// huge page size is passed on as given.
LedgerQuery ledgerQuery(const QUrlQuery &query)
{
    // Full decoding turns percent sequences into characters, which lets a non-ASCII keyword arrive
    // as text. A plus sign stays a plus sign, because QUrlQuery does not read it as a space. An
    // absent key gives an empty string.
    const auto item = [&query](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    LedgerQuery q;
    bool ok = false;
    const int page = item("page").toInt(&ok);
    if (ok)
        q.page = page;
    const int pageSize = item("pageSize").toInt(&ok);
    if (ok)
        q.pageSize = pageSize;
    // "type" wins over "businessType" unless it is empty: "type=&businessType=recharge" filters by
    // recharge.
    const QString type = item("type").isEmpty() ? item("businessType") : item("type");
    // All is left out because its word is empty and stands for no restriction. An unknown type
    // matches nothing and keeps the record's default filter. The comparison is case-sensitive, so
    // "Recharge" does not match.
    for (LedgerFilter filter : {LedgerFilter::Translation, LedgerFilter::Recharge, LedgerFilter::Adjustment}) {
        if (type == ledgerWord(filter))
            q.filter = filter;
    }
    // Any other date word, or none, keeps the default date filter.
    const QString date = item("dateFilter");
    if (date == QLatin1String("today"))
        q.dateFilter = LedgerDateFilter::Today;
    else if (date == QLatin1String("month"))
        q.dateFilter = LedgerDateFilter::Month;
    else if (date == QLatin1String("week"))
        q.dateFilter = LedgerDateFilter::Week;
    q.keyword = item("keyword");
    return q;
}

UsageDescriptor usage(const QJsonObject &body)
{
    UsageDescriptor u;
    // A body without "requestId" gives an empty operation id.
    u.operationId = body.value(QStringLiteral("requestId")).toString();
    // A page count that is missing, not a number or not whole, such as 2.5 or "3", becomes 0.
    u.units = body.value(QStringLiteral("pageCount")).toInteger();
    const QString scene = body.value(QStringLiteral("scene")).toString();
    static const QHash<QString, BillingScene> scenes{{QStringLiteral("cad"), BillingScene::Cad},
                                                     {QStringLiteral("document"), BillingScene::Document},
                                                     {QStringLiteral("excel"), BillingScene::Excel},
                                                     {QStringLiteral("pdf"), BillingScene::Pdf}};
    // A known word selects its scene. Any other word becomes Custom and is kept in customScene:
    // "slides" gives Custom with "slides", while the plain word "custom" gives Custom and leaves
    // customScene alone.
    u.scene = scenes.value(scene, BillingScene::Custom);
    if (u.scene == BillingScene::Custom && scene != QLatin1String("custom"))
        u.customScene = scene;
    // Missing, zero and negative counts all leave the metadata entry out. The name changes on the
    // way in, from "characterCount" to "billableCharacters".
    const qint64 characters = body.value(QStringLiteral("characterCount")).toInteger();
    if (characters > 0)
        u.metadata.insert(QStringLiteral("billableCharacters"), characters);
    // These values keep their wire names and are taken over whole, nested members included. Only
    // JSON objects are accepted; a string, array or null is dropped, so a reader of the metadata
    // finds a map or nothing.
    for (const char *key : {"aiUsageSummary", "billingGroup"}) {
        const QJsonValue value = body.value(QString::fromLatin1(key));
        if (value.isObject())
            u.metadata.insert(QString::fromLatin1(key), value.toObject().toVariantMap());
    }
    return u;
}

InvoiceApplication invoiceApplication(const QJsonObject &body)
{
    InvoiceApplication a;
    a.email = body.value(QStringLiteral("email")).toString();
    // The case of the word does not matter: "company" and "COMPANY" both give 1. A missing or
    // unknown type gives 0, which invoiceRecord() writes back as "PERSONAL".
    a.invoiceType = body.value(QStringLiteral("invoiceType")).toString().toUpper() == QLatin1String("COMPANY") ? 1 : 0;
    a.title = body.value(QStringLiteral("title")).toString();
    a.taxNo = body.value(QStringLiteral("taxNo")).toString();
    a.remark = body.value(QStringLiteral("remark")).toString();
    // Every array element yields one item, so the item count matches the request. An element
    // without a string "orderId" gives an item with an empty id, left to the receiver to judge. A
    // missing array gives no items.
    for (const QJsonValue &item : body.value(QStringLiteral("items")).toArray())
        a.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge,
                                              item.toObject().value(QStringLiteral("orderId")).toString()});
    return a;
}

} // namespace CommerceStandinWire
