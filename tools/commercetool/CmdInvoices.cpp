// commercetool invoices: both invoice lists through the invoice service, or a
// submission followed by the lists the service reloads after it.

#include "SavedSession.h"

#include "commerce/services/InvoiceService.h"

using namespace TelvoCommerce;

namespace {

// Turns the command line into one invoice request, waits for its answer and prints it as JSON. Bad
// options end the run before the saved session is restored, and the service then works on that
// session's account and store. Handlers are connected before the request starts; they set local
// flags or keep an error text, and the wait watches those variables. A submission is printed as
// soon as it is reported, the two lists at the end, and the exit code tells failure from a missing
// answer.
int runInvoices(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("submit"), QString()});
    parser.addOption({QStringLiteral("company"), QString()});
    parser.addOption({QStringLiteral("email"), QString(), QStringLiteral("E")});
    parser.addOption({QStringLiteral("title"), QString(), QStringLiteral("T")});
    parser.addOption({QStringLiteral("tax-no"), QString(), QStringLiteral("X")});
    parser.addOption({QStringLiteral("order"), QString(), QStringLiteral("ID")});
    // Starts as Usage, so a false return from the option parser gives that code unless the helper
    // stores another one. The session restore below reuses the same variable.
    int exit = CommerceTool::Usage;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;
    const bool submit = parser.isSet(QStringLiteral("submit"));
    // The form options are refused without --submit instead of being silently ignored: "invoices
    // --company" stops with "--company goes with --submit".
    for (const char *name : {"company", "email", "title", "tax-no", "order"}) {
        if (!submit && parser.isSet(QLatin1String(name)))
            return CommerceTool::usageError(context, QStringLiteral("--%1 goes with --submit").arg(QLatin1String(name)));
    }

    CommerceTool::SavedSession session(context.backend);
    if (!session.restore(context, &exit))
        return exit;
    InvoiceService invoices(&session.account, context.backend, &session.store);
    // Only what follows this command's own request counts.
    bool ordersIn = false;
    bool recordsIn = false;
    bool submitted = false;
    QString failure;
    QObject::connect(&invoices, &InvoiceService::availableOrdersChanged, [&ordersIn] { ordersIn = true; });
    QObject::connect(&invoices, &InvoiceService::recordsChanged, [&recordsIn] { recordsIn = true; });
    // The first error text is kept, because a later one may be only a consequence of it. Messages
    // that are not errors are dropped.
    QObject::connect(&invoices, &InvoiceService::invoiceMessageChanged, [&failure](const QString &m, bool error) {
        if (error && failure.isEmpty())
            failure = m;
    });
    QObject::connect(&invoices, &InvoiceService::applicationSubmitted, [&submitted](const InvoiceRecord &record) {
        submitted = true;
        ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("submitted"), CommerceTool::invoiceRecordJson(record)}});
    });

    if (submit) {
        InvoiceApplication application;
        application.invoiceType = parser.isSet(QStringLiteral("company")) ? 1 : 0;
        application.email = parser.value(QStringLiteral("email"));
        application.title = parser.value(QStringLiteral("title"));
        application.taxNo = parser.value(QStringLiteral("tax-no"));
        // The option can be repeated: "--order A --order B" gives two items, both of the Recharge
        // type. Without it the item list stays empty.
        for (const QString &order : parser.values(QStringLiteral("order")))
            application.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, order});
        invoices.submitApplication(application);
    } else {
        invoices.refreshAll();
    }
    // An error ends the wait at once. Otherwise both lists must have arrived and, with --submit,
    // the submission must have been reported too, so lists that arrive before that report do not
    // end the run early.
    const auto finished = [&] {
        return !failure.isEmpty() || (ordersIn && recordsIn && (submitted || !submit));
    };
    if (!CommerceTool::waitForAnswer(context, finished))
        return CommerceTool::NoAnswer;
    // Tested before the lists are printed. An error that comes after an accepted submission
    // therefore gives two lines, the "submitted" one and this one with ok false.
    if (!failure.isEmpty()) {
        ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), failure}, {QStringLiteral("ok"), false}});
        return CommerceTool::Failed;
    }
    ToolSupport::printJsonLine(
        QJsonObject{{QStringLiteral("availableOrders"), CommerceTool::invoiceOrdersJson(invoices.availableOrders())},
                    {QStringLiteral("records"), CommerceTool::invoiceRecordsJson(invoices.records())}});
    return CommerceTool::Done;
}

// Registration is a side effect of initialising this constant; nothing else in the file refers to
// runInvoices.
const bool invoicesRegistered = CommerceTool::registerCommand("invoices",
    "invoices [--submit --email E --title T [--company --tax-no X] --order ID...]: the invoiceable orders "
    "and the"
    " invoice requests, after a submission when asked",
    &runInvoices);

} // namespace
