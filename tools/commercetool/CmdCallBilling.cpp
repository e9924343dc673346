// commercetool call lease|catalog|order|intent|confirm|orders|invoice-*|
// estimate|settle, and sanitize-form. Tokens come only from the variable
// named by --token-env; the leased key is printed as "[redacted]" with its
// length in bytes.

#include "BillingJson.h"
#include "CommerceTool.h"

#include "commerce/backend/PaymentFormSanitizer.h"

#include <QFile>
#include <QJsonArray>
#include <QMultiMap>

#include <cstdio>

using namespace TelvoCommerce;

namespace {

// Runs the billing operations of the command line, and a separate filter for payment forms,
// printing their outcomes as JSON lines. runBillingCall takes the operation from the registered
// command name, builds a backend of its own with the payment hosts for this run, obtains a token
// and selects a branch. The branch checks what it needs and passes a lambda to runCallBilling,
// which prints connectivity observations as they come and then the result through a toJson
// overload. The members at the end offer the same JSON layouts and usage parsing to code outside
// the unnamed namespace.
QString callBillingIsoTime(const QDateTime &time)
{
    // Unset times, such as paidAt on an order without a payment time, print as an empty string
    // instead of dropping the key.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Full encoding keeps spaces and non-ASCII characters percent-encoded, so a printed address can be
// copied as one word. An empty URL gives an empty string.
QString urlText(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// Shared by the four scenes of a lease policy, so cad, word, excel and pdf print with identical
// keys.
QJsonObject scenePolicyJson(const AiBudgetScenePolicy &s)
{
    return QJsonObject{{"estimatedTokensPerBillingUnit", s.estimatedTokensPerBillingUnit},
                       {"mediumThreshold", s.mediumThreshold},
                       {"largeThreshold", s.largeThreshold},
                       {"smallRetryRatio", s.smallRetryRatio},
                       {"mediumRetryRatio", s.mediumRetryRatio},
                       {"largeRetryRatio", s.largeRetryRatio},
                       {"minRetryTokensPerFile", s.minRetryTokensPerFile},
                       {"maxRetryTokensPerFile", s.maxRetryTokensPerFile},
                       {"maxRetryRequestsPerFile", s.maxRetryRequestsPerFile},
                       {"maxRepairUnitsPerFile", s.maxRepairUnitsPerFile}};
}

// The key itself is replaced by a fixed text, and its size shows whether one arrived: apiKeyBytes
// is 0 for an empty key. The policy is nested as an object of its own, with one sub-object per
// scene.
QJsonObject toJson(const DeepSeekCredentialLease &l)
{
    const AiBudgetPolicy &p = l.policy;
    return QJsonObject { { "apiKey", "[redacted]" }, { "apiKeyBytes", l.apiKey.size() },
        { "chatCompletionsUrl", urlText(l.chatCompletionsUrl) }, { "model", l.model },
        { "keyName", l.keyName }, { "expiresAt", callBillingIsoTime(l.expiresAt) },
        { "accountScope", l.accountScope }, { "keyAlias", l.keyAlias }, { "poolId", l.poolId },
        { "policy",
            QJsonObject { { "version", p.version }, { "enforcementMode", p.enforcementMode },
                { "enabled", p.enabled }, { "retryEnabled", p.retryEnabled },
                { "utf8BytesPerToken", p.utf8BytesPerToken }, { "safetyFactor", p.safetyFactor },
                { "cad", scenePolicyJson(p.cad) }, { "word", scenePolicyJson(p.word) },
                { "excel", scenePolicyJson(p.excel) }, { "pdf", scenePolicyJson(p.pdf) },
                { "detailedTokenUsageReporting", p.detailedTokenUsageReporting } } } };
}

// The plans are wrapped in an object instead of returned as a bare array, so further catalogue
// fields can be added without changing the outer shape. A catalogue without plans prints an empty
// array.
QJsonObject toJson(const CommerceCatalog &c)
{
    QJsonArray plans;
    for (const CommercePlan &p : c.plans)
        plans.append(QJsonObject{{"id", p.id},
                                 {"name", p.name},
                                 {"amountCents", p.amountCents},
                                 {"points", p.points},
                                 {"bonusPoints", p.bonusPoints},
                                 {"validityDays", p.validityDays},
                                 {"canPurchase", p.canPurchase},
                                 {"restrictionMessage", p.restrictionMessage},
                                 {"payType", p.payType}});
    return QJsonObject{{"plans", plans}};
}

// Amounts stay in cents, as an amountCents of 1250 prints 1250 and not 12.50. Kind and status are
// printed as enum integers, so renumbering them changes the output.
QJsonObject toJson(const CommerceOrder &o)
{
    return QJsonObject { { "id", o.id }, { "orderNumber", o.orderNumber }, { "kind", int(o.kind) },
        { "planId", o.planId }, { "displayName", o.displayName }, { "amountCents", o.amountCents },
        { "status", int(o.status) }, { "createdAt", callBillingIsoTime(o.createdAt) },
        { "paidAt", callBillingIsoTime(o.paidAt) } };
}

// Keeps the order of the list it is given; no sorting or filtering takes place. An empty list
// prints as [].
QJsonArray toJson(const QList<CommerceOrder> &orders)
{
    QJsonArray array;
    for (const CommerceOrder &o : orders)
        array.append(toJson(o));
    return array;
}

// The raw form is never printed: only whether one came, and its target.
QJsonObject toJson(const PaymentIntent &i)
{
    return QJsonObject { { "orderId", i.orderId }, { "orderNumber", i.orderNumber },
        { "amountCents", i.amountCents }, { "paymentUrl", urlText(i.paymentUrl) },
        { "hasPaymentForm", !i.paymentForm.isEmpty() }, { "paymentFormAction", urlText(i.paymentFormAction) },
        { "expiresAt", callBillingIsoTime(i.expiresAt) } };
}

// The order type is a constant here because the record is printed without a type field of its own.
// It is also used for the items of an invoice record, which therefore carry the same word.
QJsonObject toJson(const InvoiceEligibleOrder &o)
{
    return QJsonObject { { "orderType", "RECHARGE" }, { "orderId", o.orderId }, { "orderNo", o.orderNo },
        { "displayName", o.displayName }, { "amountCents", o.amountCents },
        { "paidAt", callBillingIsoTime(o.paidAt) } };
}

QJsonObject toJson(const InvoiceAvailableOrders &a)
{
    QJsonArray orders;
    for (const InvoiceEligibleOrder &o : a.rechargeOrders)
        orders.append(toJson(o));
    return QJsonObject{{"rechargeOrders", orders}};
}

// The items reuse the layout of the eligible orders, so an order looks the same before and after
// it was put on an invoice. Text such as rejectReason is printed even when it is empty.
QJsonObject toJson(const InvoiceRecord &r)
{
    QJsonArray items;
    for (const InvoiceEligibleOrder &o : r.items)
        items.append(toJson(o));
    return QJsonObject { { "id", r.id }, { "requestNo", r.requestNo }, { "amountCents", r.amountCents },
        { "status", int(r.status) }, { "createdAt", callBillingIsoTime(r.createdAt) },
        { "invoiceType", r.invoiceType }, { "email", r.email }, { "title", r.title }, { "taxNo", r.taxNo },
        { "remark", r.remark }, { "rejectReason", r.rejectReason },
        { "sentAt", callBillingIsoTime(r.sentAt) }, { "items", items } };
}

QJsonArray toJson(const QList<InvoiceRecord> &records)
{
    QJsonArray array;
    for (const InvoiceRecord &r : records)
        array.append(toJson(r));
    return array;
}

// Copies the figures as received and computes nothing. The balance numbers are printed even when
// balanceKnown is false, so a reader has to look at that flag before using them.
QJsonObject toJson(const BillingEstimate &e)
{
    return QJsonObject{{"units", e.units},
                       {"estimatedPower", e.estimatedPower},
                       {"currentBalance", e.currentBalance},
                       {"balanceAfter", e.balanceAfter},
                       {"balanceKnown", e.balanceKnown},
                       {"canAfford", e.canAfford},
                       {"reason", e.reason}};
}

// As with an estimate, remainingBalance has its own flag: a 0 printed with hasRemainingBalance
// false is not a reported balance of zero.
QJsonObject toJson(const BillingSettlement &s)
{
    return QJsonObject{{"status", s.status},
                       {"idempotencyKey", s.idempotencyKey},
                       {"chargedPower", s.chargedPower},
                       {"remainingBalance", s.remainingBalance},
                       {"hasRemainingBalance", s.hasRemainingBalance},
                       {"serverRecordId", s.serverRecordId}};
}

// "--name value" pairs; "--company" stands alone. Repeated names are kept.
struct CallBillingOptions
{
    // A multimap, because invoice-submit accepts --order several times. Operations that need one
    // value go through value().
    QMultiMap<QString, QString> values;
    bool company = false;
    QString error;

    bool has(const QString &name) const { return values.contains(name); }
    // Returns the most recently given value when a name was repeated, and an empty string when it
    // is absent. has() separates an absent option from an empty one.
    QString value(const QString &name) const { return values.value(name); }
};

// Reads the arguments from left to right and stops at the first one it cannot accept. The pairs
// before it remain in values, so the caller has to test error first.
CallBillingOptions callBillingParseOptions(const QStringList &args, const QStringList &known)
{
    CallBillingOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        // Tested before the general case because this flag takes no value. Its name is not in the
        // known list either, so without this branch it would be reported as an unknown argument.
        if (arg == QLatin1String("--company")) {
            options.company = true;
            continue;
        }
        // mid() past the end of a short argument returns an empty string, so the name can be cut
        // out before the prefix has been checked.
        const QString name = arg.mid(2);
        if (!arg.startsWith(QLatin1String("--")) || !known.contains(name)) {
            options.error = QStringLiteral("unknown argument '%1'").arg(arg);
            return options;
        }
        if (i + 1 >= args.size()) {
            options.error = QStringLiteral("%1 needs a value").arg(arg);
            return options;
        }
        // Inserting keeps earlier values of the same name, and the increment steps over the value
        // so that it is not read as an option.
        options.values.insert(name, args.at(++i));
    }
    return options;
}

// Starts one operation, waits for its answer and returns the exit status. T has to be spelled out
// by the caller, since it cannot be deduced from a lambda passed as a std::function. The toJson
// overload for T must be declared above this template to be found.
template<typename T>
int runCallBilling(const CommerceTool::Context &context, HttpCommerceBackend &backend,
    const std::function<void(CommerceCallback<T>)> &operation)
{
    // Connected before the operation starts so that observations made while it runs are printed
    // too. Each takes a line of its own, so a reader of the output must expect lines with an
    // "observation" key before the one with "ok". The handler captures nothing and so does not
    // depend on the locals below.
    QObject::connect(&backend, &ICommerceBackend::connectivityObserved, [](const BackendConnectivityObservation &o) {
        ToolSupport::printJsonLine(QJsonObject{{"observation", QJsonObject{{"kind", o.kind},
                                                                           {"requestSerial", qint64(o.requestSerial)},
                                                                           {"httpStatus", o.httpStatus},
                                                                           {"message", o.message}}}});
    });
    bool answered = false;
    CommerceResult<T> result;
    // The result is stored before the flag is raised, because the wait below watches the flag
    // alone.
    operation([&](CommerceResult<T> r) {
        result = std::move(r);
        answered = true;
    });
    // This check comes first: without an answer, result is default-constructed and its ok and
    // error fields say nothing about the request.
    if (!CommerceTool::waitForAnswer(context, [&answered] { return answered; }))
        return CommerceTool::NoAnswer;
    if (!result.ok)
        return CommerceTool::printFailure(context, result.error);
    ToolSupport::printJsonLine(QJsonObject{{"ok", true}, {"value", toJson(result.value)}});
    return CommerceTool::Done;
}

// The usage options of estimate and settle.
bool readUsage(const CallBillingOptions &options, UsageDescriptor *usage, QString *error)
{
    static const QMap<QString, BillingScene> scenes{{"cad", BillingScene::Cad},
                                                    {"document", BillingScene::Document},
                                                    {"excel", BillingScene::Excel},
                                                    {"pdf", BillingScene::Pdf},
                                                    {"custom", BillingScene::Custom}};
    // A missing --scene reads as an empty string, which is not in the table, so the option is in
    // effect required. On failure error is set and usage may be partly filled, so callers must not
    // use it then.
    const QString scene = options.value("scene");
    if (!scenes.contains(scene)) {
        *error = QStringLiteral("--scene must be cad, document, excel, pdf or custom");
        return false;
    }
    usage->scene = scenes.value(scene);
    // Stored whichever scene was chosen; it is empty when the option was not given.
    usage->customScene = options.value("custom-scene");
    // toLongLong sets this flag. Text such as "1.5", a number too large for 64 bits and the empty
    // string of a missing --units fail alike.
    bool ok = false;
    usage->units = options.value("units").toLongLong(&ok);
    if (!ok) {
        *error = QStringLiteral("--units needs a whole number");
        return false;
    }
    // The metadata key is added only when --chars was given, so "--chars 0" stays distinct from
    // leaving the option out.
    if (options.has("chars")) {
        const qint64 chars = options.value("chars").toLongLong(&ok);
        if (!ok) {
            *error = QStringLiteral("--chars needs a whole number");
            return false;
        }
        usage->metadata.insert(QStringLiteral("billableCharacters"), chars);
    }
    return true;
}

int runBillingCall(const CommerceTool::Context &context, const QStringList &args)
{
    // Takes what follows the first space of the command name: "call invoice-orders" gives
    // "invoice-orders". The operation is therefore not among args, which hold options only.
    const QString operation = context.command.section(QLatin1Char(' '), 1);
    // One list serves all the billing operations, so an option that belongs to another operation
    // is accepted and has no effect: "call catalog --plan X" runs as a plain catalog call.
    const CallBillingOptions options = callBillingParseOptions(args,
        { "token-env", "payment-hosts", "plan", "pay-type", "order", "email", "title", "tax-no", "remark",
            "id", "scene", "custom-scene", "units", "chars", "operation", "key" });
    if (!options.error.isEmpty())
        return CommerceTool::usageError(context, options.error);

    // Works on a copy of the shared backend's options. The hosts chosen for this run then apply to
    // the local backend below and leave context.backend as it was.
    HttpCommerceBackendOptions backendOptions = context.backend->options();
    // The option replaces the environment variable as a whole; the two are not merged. An option
    // with an empty value still counts as given and yields an empty host list.
    const QString hosts = options.has("payment-hosts") ? options.value("payment-hosts")
                                                       : qEnvironmentVariable("ZVK_COMMERCE_PAYMENT_HOSTS");
    // Skipping empty parts keeps stray commas from adding blank hosts: "a,,b" gives two entries,
    // and an unset variable gives none instead of one empty name.
    backendOptions.allowedPaymentHosts = hosts.split(QLatin1Char(','), Qt::SkipEmptyParts);
    HttpCommerceBackend backend(backendOptions);

    QString token;
    // Naming a variable is a firm choice: if it yields nothing the call ends with a usage error
    // and does not turn to the saved token.
    if (options.has("token-env")) {
        token = CommerceTool::secretFromEnvironment(options.value("token-env"));
        if (token.isEmpty())
            return CommerceTool::usageError(
                context, QStringLiteral("environment variable %1 holds no token").arg(options.value("token-env")));
    } else {
        token = CommerceTool::savedAccessToken();
    }
    // Starts as true so that a missing --pay-type passes the check with the default of 1. toInt
    // clears it for text that is not a whole number.
    bool ok = true;
    const int payType = options.has("pay-type") ? options.value("pay-type").toInt(&ok) : 1;
    if (!ok)
        return CommerceTool::usageError(context, QStringLiteral("--pay-type needs a whole number"));
    // Tests presence only, so an option given with an empty value counts as present.
    const auto need = [&](const char *name) { return options.has(QString::fromLatin1(name)); };

    // Stays in place if no branch matches, as would happen for a command added to the table below
    // without a branch here.
    int rc = CommerceTool::Usage;
    if (operation == QLatin1String("lease")) {
        rc = runCallBilling<DeepSeekCredentialLease>(
            context, backend, [&](auto cb) { backend.acquireDeepSeekCredential(token, cb); });
    } else if (operation == QLatin1String("catalog")) {
        rc = runCallBilling<CommerceCatalog>(
            context, backend, [&](auto cb) { backend.fetchCommerceCatalog(token, cb); });
    } else if (operation == QLatin1String("order")) {
        if (!need("plan"))
            return CommerceTool::usageError(context, QStringLiteral("--plan is required"));
        PurchaseRequest purchase;
        purchase.planId = options.value("plan");
        purchase.payType = payType;
        rc = runCallBilling<CommerceOrder>(
            context, backend, [&](auto cb) { backend.createCommerceOrder(token, purchase, cb); });
    } else if (operation == QLatin1String("intent") || operation == QLatin1String("confirm")) {
        // Both operations work on an existing order and share this check. The pay type goes only
        // into the intent; confirm sends just the order id.
        if (!need("order"))
            return CommerceTool::usageError(context, QStringLiteral("--order is required"));
        const QString order = options.value("order");
        if (operation == QLatin1String("intent"))
            rc = runCallBilling<PaymentIntent>(
                context, backend, [&](auto cb) { backend.createPaymentIntent(token, order, payType, cb); });
        else
            rc = runCallBilling<CommerceOrder>(
                context, backend, [&](auto cb) { backend.confirmCommerceOrder(token, order, cb); });
    } else if (operation == QLatin1String("orders")) {
        rc = runCallBilling<QList<CommerceOrder>>(
            context, backend, [&](auto cb) { backend.fetchCommerceOrders(token, cb); });
    } else if (operation == QLatin1String("invoice-orders")) {
        rc = runCallBilling<InvoiceAvailableOrders>(
            context, backend, [&](auto cb) { backend.fetchInvoiceAvailableOrders(token, cb); });
    } else if (operation == QLatin1String("invoice-submit")) {
        // Texts that were not given go into the application as empty strings; this branch has no
        // required-option check of its own.
        InvoiceApplication application;
        application.email = options.value("email");
        application.title = options.value("title");
        // The flag alone decides the type: 1 with --company, 0 without. A --tax-no is passed on in
        // both cases.
        application.invoiceType = options.company ? 1 : 0;
        application.taxNo = options.value("tax-no");
        application.remark = options.value("remark");
        // QMultiMap hands repeated values back newest first.
        const QStringList orders = options.values.values("order");
        // Walking backwards restores the order typed: "--order A --order B" is handed back as B, A
        // and is added as A, B. Without any --order the loop adds no items.
        for (auto it = orders.crbegin(); it != orders.crend(); ++it)
            application.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, *it});
        rc = runCallBilling<InvoiceRecord>(
            context, backend, [&](auto cb) { backend.submitInvoiceApplication(token, application, cb); });
    } else if (operation == QLatin1String("invoices")) {
        rc = runCallBilling<QList<InvoiceRecord>>(
            context, backend, [&](auto cb) { backend.fetchInvoiceRecords(token, cb); });
    } else if (operation == QLatin1String("invoice-detail")) {
        if (!need("id"))
            return CommerceTool::usageError(context, QStringLiteral("--id is required"));
        rc = runCallBilling<InvoiceRecord>(context, backend,
            [&](auto cb) { backend.fetchInvoiceRecordDetail(token, options.value("id"), cb); });
    } else if (operation == QLatin1String("estimate") || operation == QLatin1String("settle")) {
        // estimate and settle read their usage through the same function, so the same scene, units
        // and chars describe the same usage in both.
        UsageDescriptor usage;
        QString error;
        if (!readUsage(options, &usage, &error))
            return CommerceTool::usageError(context, error);
        if (operation == QLatin1String("estimate")) {
            rc = runCallBilling<BillingEstimate>(
                context, backend, [&](auto cb) { backend.estimateBilling(token, usage, cb); });
        } else {
            // Set for a settlement only; an estimate leaves the operation id at its default.
            usage.operationId = options.value("operation");
            rc = runCallBilling<BillingSettlement>(context, backend,
                [&](auto cb) { backend.settleBilling(token, usage, options.value("key"), cb); });
        }
    }
    // The lambdas above read token by reference, so it is overwritten after the chosen call has
    // ended. The status is already in rc by then.
    token.fill(QChar(0));
    return rc;
}

// Makes no backend call: the form comes from standard input and the outcome goes out as one JSON
// line.
int runSanitizeForm(const CommerceTool::Context &context, const QStringList &args)
{
    if (!args.isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("usage: sanitize-form < FORM.html"));
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return CommerceTool::usageError(context, QStringLiteral("cannot read standard input"));
    // Reads up to the end of the input before any work starts, so at a terminal it waits until the
    // input is closed. Bytes that are not valid UTF-8 become replacement characters.
    const SanitizedPaymentForm form = sanitizePaymentForm(QString::fromUtf8(input.readAll()));
    // Printed for a refused form as well, so the reason in "error" reaches the reader; the exit
    // status below separates the two outcomes.
    ToolSupport::printJsonLine(QJsonObject{{"action", urlText(form.action)},
                                           {"error", form.error},
                                           {"html", QString::fromUtf8(form.html)}});
    return form.error.isEmpty() ? CommerceTool::Done : CommerceTool::Failed;
}

// The lambda is called at once, during static initialization, to register the commands. The text
// after "call " must equal the word compared in runBillingCall, since the operation is cut from
// that name. The constant holds the result of the last registration alone.
const bool callBillingRegistered = [] {
    static const QList<QPair<const char *, const char *>> calls{
        {"call lease", "call lease --token-env NAME"},
        {"call catalog", "call catalog --token-env NAME"},
        {"call order", "call order --token-env NAME --plan ID [--pay-type N]"},
        {"call intent", "call intent --token-env NAME --order ID [--pay-type N] [--payment-hosts H,H]"},
        {"call confirm", "call confirm --token-env NAME --order ID"},
        {"call orders", "call orders --token-env NAME"},
        {"call invoice-orders", "call invoice-orders --token-env NAME"},
        {"call invoice-submit", "call invoice-submit --token-env NAME --email E --title T [--company --tax-no X]"
                                " [--remark R] --order ID [--order ID]..."},
        {"call invoices", "call invoices --token-env NAME"},
        {"call invoice-detail", "call invoice-detail --token-env NAME --id ID"},
        {"call estimate", "call estimate --token-env NAME --scene cad|document|excel|pdf|custom [--custom-scene S]"
                          " --units N [--chars N]"},
        {"call settle", "call settle --token-env NAME --operation OP --key KEY --scene ... --units N [--chars N]"},
    };
    for (const auto &[name, usage] : calls)
        CommerceTool::registerCommand(name, usage, &runBillingCall);
    return CommerceTool::registerCommand("sanitize-form", "sanitize-form < FORM.html", &runSanitizeForm);
}();

} // namespace

// The toJson overloads are local to this file, so this member and those after it give other code
// the same layouts under distinct names.
QJsonObject CommerceTool::orderJson(const CommerceOrder &order)
{
    return toJson(order);
}

QJsonObject CommerceTool::intentJson(const PaymentIntent &intent)
{
    return toJson(intent);
}

QJsonObject CommerceTool::invoiceOrdersJson(const InvoiceAvailableOrders &orders)
{
    return toJson(orders);
}

QJsonObject CommerceTool::invoiceRecordJson(const InvoiceRecord &record)
{
    return toJson(record);
}

QJsonArray CommerceTool::invoiceRecordsJson(const QList<InvoiceRecord> &records)
{
    return toJson(records);
}

// The record forms and usage options above, shared with the billing service
// commands.
QJsonObject CommerceTool::estimateJson(const BillingEstimate &estimate)
{
    return toJson(estimate);
}

QJsonObject CommerceTool::settlementJson(const BillingSettlement &settlement)
{
    return toJson(settlement);
}

// Callers outside this file get the form with the key already replaced, just as the lease command
// prints it.
QJsonObject CommerceTool::leaseJson(const DeepSeekCredentialLease &lease)
{
    return toJson(lease);
}

// Wraps the given pairs in an options object so that both paths share one set of checks and
// messages. Names that readUsage does not look at are ignored. On false, error holds the message
// and usage may be partly filled.
bool CommerceTool::readUsageOptions(const QMultiMap<QString, QString> &values, UsageDescriptor *usage, QString *error)
{
    CallBillingOptions options;
    options.values = values;
    return readUsage(options, usage, error);
}
