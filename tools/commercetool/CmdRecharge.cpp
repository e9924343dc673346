// commercetool recharge and confirm: a points purchase and its payment
// confirmation through the recharge service, with the saved session.

#include "SavedSession.h"

#include "commerce/services/RechargeService.h"

using namespace TelvoCommerce;

namespace {

// The intent as "call intent" prints it, but the form only by its size: the
// raw form is never printed.
QJsonObject rechargeSessionJson(const PurchaseSession &session)
{
    QJsonObject intent = CommerceTool::intentJson(session.intent);
    intent.remove(QStringLiteral("hasPaymentForm"));
    // Counts UTF-8 bytes, not QString characters: a form holding just "é" gives "[2 bytes]", and
    // an empty one "[0 bytes]". The key always appears, which is why hasPaymentForm can be removed
    // above.
    intent.insert(QStringLiteral("paymentForm"),
                  QStringLiteral("[%1 bytes]").arg(session.intent.paymentForm.toUtf8().size()));
    intent.insert(QStringLiteral("localTest"), session.intent.localTest);
    return QJsonObject{{QStringLiteral("intent"), intent},
                       {QStringLiteral("order"), CommerceTool::orderJson(session.order)}};
}

// Takes the printed flag and the exit code from the same value, so they cannot disagree. Both
// commands use it for their failures; their success lines carry more data and are printed in
// place.
int printOutcome(bool ok, const QString &message)
{
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("ok"), ok}});
    return ok ? CommerceTool::Done : CommerceTool::Failed;
}

// Works in two waits, one for the catalog and one for the purchase. Both share the failure text,
// so an error in the first stage stops the run before a purchase is requested.
int runRecharge(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("plan"), QString(), QStringLiteral("ID")});
    parser.addOption({QStringLiteral("payment-hosts"), QString(), QStringLiteral("H,H")});
    int exit = CommerceTool::Usage;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;
    // A plan of blanks counts as missing and is refused before the session is restored. Trimming
    // is for this test alone; the service gets the text as typed.
    if (parser.value(QStringLiteral("plan")).trimmed().isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("--plan is required"));

    // The command builds its own backend because the payment hosts belong to the context a backend
    // is created from. The session and the service must both use this one, and it is declared
    // first so that it outlives them.
    HttpCommerceBackend backend(CommerceTool::withPaymentHosts(context, parser.value(QStringLiteral("payment-hosts"))));
    CommerceTool::SavedSession session(&backend);
    if (!session.restore(context, &exit))
        return exit;
    RechargeService recharge(&session.account, &backend);
    QString failure;
    bool ready = false;
    PurchaseSession purchase;
    // Plain notices are ignored here; an error text ends whichever wait is running. If several
    // errors arrive, the last one is reported.
    QObject::connect(&recharge, &RechargeService::commerceMessageChanged, [&failure](const QString &m, bool error) {
        if (error)
            failure = m;
    });
    QObject::connect(&recharge, &RechargeService::purchaseFailed, [&failure](const QString &m) { failure = m; });
    QObject::connect(&recharge, &RechargeService::purchaseReady, [&](const PurchaseSession &s) {
        purchase = s;
        ready = true;
    });

    // The plan is looked up in the catalog, as the recharge page does.
    bool catalogLoading = true;
    // The flag starts as true, so the first wait ends on a signal that loading has stopped. Had it
    // started as false, the wait would be over before the catalog arrived. The connection has to
    // precede refreshCatalog for the same reason.
    QObject::connect(&recharge, &RechargeService::catalogLoadingChanged, [&catalogLoading](bool on) {
        catalogLoading = on;
    });
    recharge.refreshCatalog();
    if (!CommerceTool::waitForAnswer(context, [&] { return !catalogLoading || !failure.isEmpty(); }))
        return CommerceTool::NoAnswer;
    if (!failure.isEmpty())
        return printOutcome(false, failure);
    recharge.purchasePoints(parser.value(QStringLiteral("plan")));
    if (!CommerceTool::waitForAnswer(context, [&] { return ready || !failure.isEmpty(); }))
        return CommerceTool::NoAnswer;
    // Tests ready and not the failure text, so a purchase that became ready is printed even if an
    // error message was reported as well.
    if (!ready)
        return printOutcome(false, failure);
    ToolSupport::printJsonLine(QJsonObject {
        { QStringLiteral("ok"), true }, { QStringLiteral("session"), rechargeSessionJson(purchase) } });
    return CommerceTool::Done;
}

// Starts the payment confirmation for one order and follows it through three signals. Progress is
// printed as it comes; the first final outcome sets done, which ends the wait, and confirmed then
// decides between the order and a failure line.
int runConfirm(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("order"), QString(), QStringLiteral("ID")});
    // Defaults are given as text, so they pass through the same number check below as values typed
    // by the user.
    parser.addOption({QStringLiteral("attempts"), QString(), QStringLiteral("N"), QStringLiteral("10")});
    parser.addOption({QStringLiteral("interval-ms"), QString(), QStringLiteral("N"), QStringLiteral("3000")});
    int exit = CommerceTool::Usage;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;
    if (parser.value(QStringLiteral("order")).trimmed().isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("--order is required"));
    // Two flags are needed because a failed toInt also returns 0, which could not be told from a
    // typed 0. Values such as "3s" or "1.5" clear the flag and end in a usage error.
    bool attemptsOk = false;
    bool intervalOk = false;
    const int attempts = parser.value(QStringLiteral("attempts")).toInt(&attemptsOk);
    const int intervalMs = parser.value(QStringLiteral("interval-ms")).toInt(&intervalOk);
    if (!attemptsOk || !intervalOk)
        return CommerceTool::usageError(context, QStringLiteral("--attempts and --interval-ms need whole numbers"));

    CommerceTool::SavedSession session(context.backend);
    if (!session.restore(context, &exit))
        return exit;
    RechargeService recharge(&session.account, context.backend);
    // Set before confirmPayment, so that the confirmation starts with the requested limits.
    recharge.setPaymentConfirmationPolicy(attempts, intervalMs);
    bool done = false;
    bool confirmed = false;
    QString message;
    CommerceOrder paid;
    // Notices become progress lines until an outcome is known; an error is itself an outcome. Once
    // done is set, further messages are ignored, so they neither replace the final text nor print
    // progress after it.
    QObject::connect(&recharge, &RechargeService::commerceMessageChanged, [&](const QString &m, bool error) {
        if (done)
            return;
        if (!error) {
            ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), m}, {QStringLiteral("progress"), true}});
            return;
        }
        done = true;
        message = m;
    });
    // Does not test done first, unlike the handler above: a confirmation that arrives right after
    // an error still counts, and its order and message replace the error text.
    QObject::connect(&recharge, &RechargeService::paymentConfirmed, [&](const CommerceOrder &order, const QString &m) {
        done = confirmed = true;
        paid = order;
        message = m;
    });
    // Leaves confirmed untouched, so the outcome below is a failure unless a confirmation was also
    // received.
    QObject::connect(&recharge, &RechargeService::paymentConfirmationFailed, [&](const QString &m) {
        done = true;
        message = m;
    });
    recharge.confirmPayment(parser.value(QStringLiteral("order")));
    // No answer means that neither outcome was reported in time, which says nothing about whether
    // the order was paid. Progress lines may already have been printed.
    if (!CommerceTool::waitForAnswer(context, [&done] { return done; }))
        return CommerceTool::NoAnswer;
    if (!confirmed)
        return printOutcome(false, message);
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), message},
                                           {QStringLiteral("ok"), true},
                                           {QStringLiteral("order"), CommerceTool::orderJson(paid)}});
    return CommerceTool::Done;
}

// The second registration runs only if the first returned true, so the constant is true when both
// commands were registered.
const bool rechargeRegistered
    = CommerceTool::registerCommand("recharge",
          "recharge --plan ID [--payment-hosts H,H]: creates the order and its payment intent", &runRecharge)
    && CommerceTool::registerCommand("confirm",
        "confirm --order ID [--attempts N] [--interval-ms N]: waits until the order is paid", &runConfirm);

} // namespace
