#pragma once

#include "ToolSupport.h"
#include "commerce/backend/HttpCommerceBackend.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace TelvoCommerce {
class BillingService;
}

// A commercetool subcommand. It gets the backend built from the global
// options and the arguments after its name, and returns the exit status.
// Each registers itself from its own source file:
//   static const bool registered = CommerceTool::registerCommand("request", "...", &runRequest);
namespace CommerceTool {

enum Exit { Done = 0, Failed = 1, Usage = 2, Deferred = 3, NoAnswer = 4 };

struct Context
{
    QString command;
    TelvoCommerce::HttpCommerceBackend *backend = nullptr;
    int waitMs = 60000;
};

using Runner = int (*)(const Context &context, const QStringList &args);

bool registerCommand(const char *name, const char *usage, Runner runner);

// A usage error: "commercetool COMMAND: message" on stderr; returns Usage.
int usageError(const Context &context, const QString &message);

// Prints a failed result (JSON line and stderr line); returns Failed.
int printFailure(const Context &context, const TelvoCommerce::CommerceError &error);

// Prints every connectivity observation of the backend as a JSON line.
void printObservations(const Context &context);

// Runs the event loop until `done` is true or the wait ends; false when no
// answer came in time (then stderr says so).
bool waitForAnswer(const Context &context, const std::function<bool()> &done);

// Before a command ends: sends nothing more and runs the event loop until the
// service's open settlements are answered or the wait ends; those still open
// then are put back for a retry after their delay, not sent again at once by
// the next process.
void finishOpenSettlements(const Context &context, TelvoCommerce::BillingService &service);

// A copy with every member whose name looks like a secret replaced by
// "[redacted]", at any depth.
QJsonValue redacted(const QJsonValue &value);

// Reads a secret from the environment variable `name`; an unset or empty
// variable gives an empty text.
QString secretFromEnvironment(const QString &name);

// The token of the session that "sign-in" saved in the keyring (under the
// application identifier, or --app-id); empty when there is none.
QString savedAccessToken();

// "call OPERATION ARGS...", for commands that print what a call prints.
int runAccountOperation(const Context &context, const QStringList &arguments);

// The records as "call" prints them.
QJsonObject orderJson(const TelvoCommerce::CommerceOrder &order);
QJsonObject intentJson(const TelvoCommerce::PaymentIntent &intent);
QJsonObject invoiceOrdersJson(const TelvoCommerce::InvoiceAvailableOrders &orders);
QJsonObject invoiceRecordJson(const TelvoCommerce::InvoiceRecord &record);
QJsonArray invoiceRecordsJson(const QList<TelvoCommerce::InvoiceRecord> &records);
QJsonArray startupMessagesJson(const QList<TelvoCommerce::AppStartupMessage> &messages);

} // namespace CommerceTool
