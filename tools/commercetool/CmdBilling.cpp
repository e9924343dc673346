// The billing commands as the application runs them: estimate, settle and
// outbox go through the billing service on the outbox file in --data-dir (the
// application data folder by default); lease goes through the lease service.
// All take the session that "sign-in" saved in the keyring. The leased key is
// printed as "[redacted]" with its length in bytes.

#include "BillingJson.h"
#include "CommerceTool.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "commerce/services/PlatformSecretStore.h"

#include <QDir>
#include <QJsonArray>
#include <QStandardPaths>

#include <memory>
#include <optional>

using namespace TelvoCommerce;

namespace {

const QString kBillingOutboxFile = QStringLiteral("commerce-billing-outbox.sqlite");

// "--name value" pairs among `valued` (repeats kept) and bare `flags`.
struct Arguments
{
    // A multimap so that --meta can be repeated. For single options value() returns the latest
    // insertion, so "--units 5 --units 7" reads as 7.
    QMultiMap<QString, QString> values;
    QStringList flags;
    // Set when parsing stopped early. The values and flags then hold only what came before the bad
    // argument, so callers check this first.
    QString error;

    bool has(const QString &flag) const { return flags.contains(flag); }
};

Arguments parseArguments(const QStringList &args, const QStringList &valued, const QStringList &flags)
{
    Arguments parsed;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // The name is cut off before the dashes are checked, so it means nothing until
        // startsWith() below has passed. Without that test "xxunits" would be taken for "--units".
        const QString name = args.at(i).mid(2);
        if (!args.at(i).startsWith(QLatin1String("--")) || !(valued.contains(name) || flags.contains(name))) {
            parsed.error = QStringLiteral("unknown argument '%1'").arg(args.at(i));
            return parsed;
        }
        if (flags.contains(name)) {
            parsed.flags.append(name);
            continue;
        }
        if (i + 1 >= args.size()) {
            parsed.error = QStringLiteral("%1 needs a value").arg(args.at(i));
            return parsed;
        }
        // Steps over the value, so the loop does not read it as a name. The value is taken as it
        // stands, whatever it begins with, which lets a --meta text start with dashes.
        parsed.values.insert(name, args.at(++i));
    }
    return parsed;
}

// An invalid time gives a null string, which JSON shows as "". Fields that should be null instead,
// such as nextAttemptAt, test the time themselves.
QString billingIsoTime(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QJsonObject summaryJson(const BillingOutboxSummary &s)
{
    return QJsonObject{{QStringLiteral("pending"), s.pending},
                       {QStringLiteral("inFlight"), s.inFlight},
                       {QStringLiteral("settled"), s.settled},
                       {QStringLiteral("permanentlyFailed"), s.permanentlyFailed},
                       {QStringLiteral("lastErrorMessage"), s.lastErrorMessage}};
}

// Unset values take two forms that readers of the rows must tell apart: nextAttemptAt and
// lastErrorCode become null, while an unset settledAt becomes "". The scene is printed as its
// number here, unlike in a bill-run journal, which holds its name.
QJsonObject rowJson(const BillingOutboxRecord &r)
{
    return QJsonObject { { QStringLiteral("localId"), r.localId },
        { QStringLiteral("idempotencyKey"), r.idempotencyKey },
        { QStringLiteral("operationId"), r.usage.operationId },
        { QStringLiteral("scene"), int(r.usage.scene) },
        { QStringLiteral("customScene"), r.usage.customScene }, { QStringLiteral("units"), r.usage.units },
        { QStringLiteral("state"), BillingOutboxRepository::stateKey(r.state) },
        { QStringLiteral("attemptCount"), r.attemptCount },
        { QStringLiteral("nextAttemptAt"),
            r.nextAttemptAt.isValid() ? QJsonValue(billingIsoTime(r.nextAttemptAt)) : QJsonValue() },
        { QStringLiteral("createdAt"), billingIsoTime(r.createdAt) },
        { QStringLiteral("updatedAt"), billingIsoTime(r.updatedAt) },
        { QStringLiteral("settledAt"), billingIsoTime(r.settledAt) },
        { QStringLiteral("serverRecordId"), r.serverRecordId },
        { QStringLiteral("chargedPower"), r.chargedPower },
        { QStringLiteral("lastErrorCode"),
            r.lastErrorCode.isEmpty() ? QJsonValue() : QJsonValue(r.lastErrorCode) },
        { QStringLiteral("lastErrorMessage"), r.lastErrorMessage } };
}

// The account restored from the keyring, as the application starts it.
struct Session
{
    explicit Session(const CommerceTool::Context &context) : account(context.backend)
    {
        account.setSecretStore(&store);
    }

    // True means only that the account has stopped being busy, not that someone is signed in. A
    // command without a session learns that later, from a refusal, a failure or an empty account
    // scope. False means the wait ended with the account still busy.
    bool restore(const CommerceTool::Context &context)
    {
        account.start();
        return CommerceTool::waitForAnswer(context, [this] { return !account.isBusy(); });
    }

    // Declared before the account, which keeps a pointer to it: members are destroyed in reverse,
    // so the store is still there while the account goes away.
    PlatformSecretStore store;
    AccountService account;
};

// The billing service of one command on the outbox file, with every billing
// message kept in order.
struct Billing
{
    // With sending off the service only reads the outbox: the sign-in's own
    // flush would otherwise resend due rows while a summary is being read.
    Billing(const CommerceTool::Context &context, const QString &dataDir, bool sending = true)
        : context(context)
        , session(context)
        , repository(QDir(dataDir).filePath(kBillingOutboxFile))
        , service(&session.account, context.backend, &repository, sending)
    {
        // Connected in the constructor, before restore() starts the account, so that messages of
        // the flush after sign-in are recorded too. lastErrorSeen stays set once an error came,
        // even if later messages are harmless; runSettle clears it to watch a single call.
        QObject::connect(&service, &BillingService::billingMessageChanged, [this](const QString &message, bool error) {
            messages.append(QJsonObject{{QStringLiteral("error"), error}, {QStringLiteral("message"), message}});
            lastErrorSeen = lastErrorSeen || error;
        });
        // The service reports only changes, so the latest state is kept here for runOutbox to wait
        // on.
        QObject::connect(&service, &BillingService::flushingChanged, [this](bool on) { flushing = on; });
        // Said once, by whichever command met the damage.
        QObject::connect(&service, &BillingService::outboxRecovered, [this](const QString &notice) {
            recoveries.append(QJsonObject{{QStringLiteral("error"), true}, {QStringLiteral("message"), notice}});
            // The lambda captures only this, so the member has to be named through it. Plain
            // "context" would mean the constructor's parameter, which is not captured.
            ToolSupport::printError(QStringLiteral("commercetool %1: %2").arg(this->context.command, notice));
        });
    }

    // Runs on every return after the object is built, while the service and the session it uses
    // still exist.
    ~Billing() { CommerceTool::finishOpenSettlements(context, service); }

    const CommerceTool::Context &context;
    // Session and repository come before the service because the service holds pointers to both.
    // Moving them below it would hand over objects not yet built, and would destroy them while the
    // service still lives.
    Session session;
    BillingOutboxRepository repository;
    BillingService service;
    QJsonArray messages;
    QJsonArray recoveries; // outboxRecovered notices, also among messages
    bool lastErrorSeen = false;
    bool flushing = false;
};

// --data-dir, made when missing; empty with an error printed when it cannot be.
QString dataDirectory(const CommerceTool::Context &context, const Arguments &args)
{
    QString dir = args.values.value(QStringLiteral("data-dir"));
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        // The exit code from usageError is dropped, since the caller sees only the empty string
        // and returns CommerceTool::Usage itself.
        CommerceTool::usageError(context, QStringLiteral("cannot use the data folder '%1'").arg(dir));
        return {};
    }
    return dir;
}

// The usage of estimate or settle (with --operation and, for settle, any
// --meta) and the data folder; empty after printing a usage error.
struct UsageCommand
{
    UsageDescriptor usage;
    QString dir;
};

std::optional<UsageCommand> readUsageCommand(const CommerceTool::Context &context, const QStringList &argList,
                                             bool settle)
{
    QStringList valued{"scene", "custom-scene", "units", "chars", "operation", "data-dir"};
    if (settle)
        valued.append(QStringLiteral("meta"));
    const Arguments args = parseArguments(argList, valued, {});
    // Each step below runs only while this is empty, so the first problem is the one reported and
    // later ones cannot replace it.
    QString error = args.error;
    UsageCommand command;
    // settle needs the id because runSettle recognises its own answer and its own outbox row by
    // it. estimate may go without, and the usage then has an empty operation id.
    if (error.isEmpty() && settle && !args.values.contains(QStringLiteral("operation")))
        error = QStringLiteral("--operation is required");
    if (error.isEmpty())
        CommerceTool::readUsageOptions(args.values, &command.usage, &error);
    // QMultiMap hands repeated values back newest first; a later one wins.
    const QStringList metas = args.values.values(QStringLiteral("meta"));
    // Going backwards restores the order of the command line. For "--meta a=1 --meta a=2" values()
    // gives a=2, a=1; reversed, a=1 is inserted first and a=2 then overwrites it.
    for (auto it = metas.crbegin(); error.isEmpty() && it != metas.crend(); ++it) {
        const qsizetype equals = it->indexOf(QLatin1Char('='));
        // Below 1 covers both a missing sign (-1) and an empty key (0). Only the first sign splits
        // the text: "k=a=b" gives key "k" with value "a=b", and "k=" gives an empty value.
        if (equals < 1)
            error = QStringLiteral("--meta needs KEY=VALUE");
        else
            command.usage.metadata.insert(it->left(equals), it->mid(equals + 1));
    }
    if (!error.isEmpty()) {
        CommerceTool::usageError(context, error);
        return std::nullopt;
    }
    command.usage.operationId = args.values.value(QStringLiteral("operation"));
    command.dir = dataDirectory(context, args);
    if (command.dir.isEmpty())
        return std::nullopt;
    return command;
}

int runEstimate(const CommerceTool::Context &context, const QStringList &argList)
{
    const std::optional<UsageCommand> command = readUsageCommand(context, argList, false);
    if (!command)
        return CommerceTool::Usage;
    const UsageDescriptor &usage = command->usage;

    Billing billing(context, command->dir);
    if (!billing.session.restore(context))
        return CommerceTool::NoAnswer;
    std::optional<BillingEstimate> estimate;
    std::optional<CommerceError> failure;
    // Both outcomes are connected before the request is made, because the service may answer
    // during the call. Either one ends the wait, and failure is checked first, so *estimate is
    // read only when it has been set.
    QObject::connect(&billing.service, &BillingService::estimateReady,
                     [&](const UsageDescriptor &, const BillingEstimate &e) { estimate = e; });
    QObject::connect(&billing.service, &BillingService::estimateFailed,
                     [&](const UsageDescriptor &, const QString &code, const QString &message) {
                         failure = CommerceError{code, message, false, false};
                     });
    billing.service.estimateUsage(usage);
    if (!CommerceTool::waitForAnswer(context, [&] { return estimate || failure; }))
        return CommerceTool::NoAnswer;
    if (failure)
        return CommerceTool::printFailure(context, *failure);
    ToolSupport::printJsonLine(
        QJsonObject{{QStringLiteral("estimate"), CommerceTool::estimateJson(*estimate)}, {QStringLiteral("ok"), true}});
    return CommerceTool::Done;
}

int runSettle(const CommerceTool::Context &context, const QStringList &argList)
{
    const std::optional<UsageCommand> command = readUsageCommand(context, argList, true);
    if (!command)
        return CommerceTool::Usage;
    const UsageDescriptor &usage = command->usage;

    Billing billing(context, command->dir);
    if (!billing.session.restore(context))
        return CommerceTool::NoAnswer;
    // Answers and rows are matched on the trimmed id, so " op-1 " given on the command line is
    // looked for as "op-1".
    const QString operation = usage.operationId.trimmed();
    std::optional<BillingSettlement> settlement;
    QObject::connect(&billing.service, &BillingService::settlementReady,
                     [&](const UsageDescriptor &u, const BillingSettlement &s) {
                         // The same signal can report other rows, sent by the flush that sign-in
                         // started. Without this test one of those could be printed as the outcome
                         // of this charge.
                         if (u.operationId == operation)
                             settlement = s;
                     });
    // What the start-up flush said is not this settlement's, but for a
    // recovery of the outbox this settlement is stored in.
    billing.messages = billing.recoveries;
    // Has to be cleared right before settleUsage, since the check after the call takes a set flag
    // to mean that this very call was refused.
    billing.lastErrorSeen = false;
    billing.service.settleUsage(usage);
    // A refusal of the settlement itself comes during the call. An error
    // later may be another row's, from a flush still running: this charge's
    // own outcome is what ends the wait, or the process would leave it in flight.
    const auto ownRowInFlight = [&] {
        const CommerceResult<QList<BillingOutboxRecord>> rows =
            billing.repository.records(billing.service.signedInAccountScope());
        for (const BillingOutboxRecord &row : rows.value) {
            if (row.usage.operationId == operation && row.state == BillingOutboxState::InFlight)
                return true;
        }
        return false;
    };
    // All three conditions are needed to give up without waiting: no settlement came, an error
    // did, and the charge's own row is not being sent. If the row is in flight, the error belonged
    // to something else and the wait goes on for the real outcome.
    const bool refusedAtOnce = !settlement && billing.lastErrorSeen && !ownRowInFlight();
    if (!refusedAtOnce && !CommerceTool::waitForAnswer(context, [&] { return settlement.has_value(); }))
        return CommerceTool::NoAnswer;
    QJsonObject line{{QStringLiteral("billingMessages"), billing.messages}};
    // Reached without a settlement only after a refusal at once, since a wait that ended without
    // one has already returned NoAnswer. The collected messages are then the only explanation the
    // caller gets.
    if (!settlement) {
        line.insert(QStringLiteral("ok"), false);
        ToolSupport::printJsonLine(line);
        return CommerceTool::Failed;
    }
    // Status 0 and 1 are success, as in the tally of bill-run. Of the rest, 2 and 3 exit as
    // Deferred and anything else as Failed, and both print "ok" as false.
    const int status = settlement->status;
    line.insert(QStringLiteral("ok"), status == 0 || status == 1);
    line.insert(QStringLiteral("settlement"), CommerceTool::settlementJson(*settlement));
    ToolSupport::printJsonLine(line);
    if (status == 0 || status == 1)
        return CommerceTool::Done;
    return status == 2 || status == 3 ? CommerceTool::Deferred : CommerceTool::Failed;
}

int runOutbox(const CommerceTool::Context &context, const QStringList &argList)
{
    // --include-deferred is read only inside the flush branch, so without --flush it is accepted
    // but changes nothing.
    const Arguments args = parseArguments(argList, {"data-dir"}, {"flush", "include-deferred", "rows"});
    if (!args.error.isEmpty())
        return CommerceTool::usageError(context, args.error);
    const QString dir = dataDirectory(context, args);
    if (dir.isEmpty())
        return CommerceTool::Usage;

    const bool flush = args.has(QStringLiteral("flush"));
    Billing billing(context, dir, flush);
    if (!billing.session.restore(context))
        return CommerceTool::NoAnswer;
    if (flush) {
        // The sign-in's own flush goes first; then the one asked for.
        if (!CommerceTool::waitForAnswer(context, [&] { return !billing.flushing; }))
            return CommerceTool::NoAnswer;
        // The wait that follows watches the same flag as the one before, so it relies on the
        // service announcing the start of this flush before the call returns. Otherwise the
        // summary would be read while rows are still being sent.
        billing.service.flushOutbox(args.has(QStringLiteral("include-deferred")));
        if (!CommerceTool::waitForAnswer(context, [&] { return !billing.flushing; }))
            return CommerceTool::NoAnswer;
    }
    // Read again at this point so that the summary shows the outbox after the flush, or as it was
    // found when none was asked for.
    billing.service.refreshOutboxSummary();
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("summary"), summaryJson(billing.service.outboxSummary())}});
    if (args.has(QStringLiteral("rows"))) {
        // Rows belong to an account scope. When there is none, no rows are printed and the command
        // still ends as Done, with the summary as its only output.
        const QString scope = billing.session.account.stableAccountScopeForBillingService();
        if (!scope.isEmpty()) {
            const CommerceResult<QList<BillingOutboxRecord>> rows = billing.repository.records(scope);
            // The summary line is already out by now, so a failed read leaves that line followed
            // by the failure, and the exit code tells the two results apart.
            if (!rows.ok)
                return CommerceTool::printFailure(context, rows.error);
            for (const BillingOutboxRecord &row : rows.value)
                ToolSupport::printJsonLine(rowJson(row));
        }
    }
    return CommerceTool::Done;
}

int runLease(const CommerceTool::Context &context, const QStringList &argList)
{
    const Arguments args = parseArguments(argList, {}, {"force"});
    if (!args.error.isEmpty())
        return CommerceTool::usageError(context, args.error);
    // A session alone is enough here: no outbox is opened, which is why this command has no
    // --data-dir.
    Session session(context);
    if (!session.restore(context))
        return CommerceTool::NoAnswer;
    DeepSeekLeaseService leases(&session.account, context.backend);
    std::optional<CommerceResult<DeepSeekCredentialLease>> result;
    leases.acquireDeepSeekCredential(args.has(QStringLiteral("force")),
                                     [&result](CommerceResult<DeepSeekCredentialLease> r) { result = std::move(r); });
    if (!CommerceTool::waitForAnswer(context, [&] { return result.has_value(); }))
        return CommerceTool::NoAnswer;
    if (!result->ok)
        return CommerceTool::printFailure(context, result->error);
    QJsonObject lease = CommerceTool::leaseJson(result->value);
    lease.insert(QStringLiteral("generation"), qint64(result->value.generation));
    // The key is wiped only after leaseJson has run, since its length is taken from it. Nothing
    // below needs the key itself, so it does not stay in memory while the line is printed.
    SecretText::wipe(result->value.apiKey);
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("lease"), lease}, {QStringLiteral("ok"), true}});
    return CommerceTool::Done;
}

// Runs before main(), like the registration of the run commands. The chain stops at the first
// command that is not accepted, and those after it are then not registered either.
const bool billingRegistered
    = CommerceTool::registerCommand("estimate",
          "estimate --scene cad|document|excel|pdf|custom [--custom-scene C] --units N"
          " [--chars N] [--operation OP] [--data-dir DIR]: through the billing service",
          &runEstimate)
    && CommerceTool::registerCommand("settle",
        "settle --operation OP --scene S [--custom-scene C] --units N [--chars N]"
        " [--meta KEY=VALUE]... [--data-dir DIR]: stored in the outbox, then sent;"
        " exit 0 settled or nothing to charge, 3 deferred, 1 refused or no outcome",
        &runSettle)
    && CommerceTool::registerCommand("outbox",
        "outbox [--flush] [--include-deferred] [--rows] [--data-dir DIR]: the summary"
        " of the outbox after an optional flush, and its rows",
        &runOutbox)
    && CommerceTool::registerCommand(
        "lease", "lease [--force]: the credential lease through the lease service", &runLease);

} // namespace
