// The account commands: the session is the application's own, kept in the
// keyring by the account service (under the application identifier, or the
// one given with --app-id). Nothing printed carries the token.

#include "CommerceTool.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"

#include <QJsonArray>
#include <QMap>

using namespace TelvoCommerce;

namespace {

// The entry that sign-out looks for in the keyring. It has to be the one the account service saves
// under; with another name the read would find nothing and report the session as removed.
const QString kSessionAccount = QStringLiteral("active-session-v1");

// The form of the account state that sign-in and status share. Only the fields named here are
// printed, so a new one in the state stays out until it is added. The authentication provider goes
// out as its enumerator's number, and renumbering the enumerators would change the output.
QJsonObject stateJson(const AccountViewState &s)
{
    const BindPhoneRewardPrompt &prompt = s.bindPhoneRewardPrompt;
    const BillingMeterPolicy &meter = s.meterPolicy;
    return QJsonObject{
        {QStringLiteral("authenticated"), s.authenticated},
        {QStringLiteral("busy"), s.busy},
        {QStringLiteral("username"), s.username},
        {QStringLiteral("nickname"), s.nickname},
        {QStringLiteral("email"), s.email},
        {QStringLiteral("gender"), s.gender},
        {QStringLiteral("phone"), s.phone},
        {QStringLiteral("authenticationProvider"), static_cast<int>(s.authenticationProvider)},
        {QStringLiteral("bindPhoneRewardPrompt"),
         QJsonObject{{QStringLiteral("present"), prompt.present},
                     {QStringLiteral("enabled"), prompt.enabled},
                     {QStringLiteral("shouldShow"), prompt.shouldShow},
                     {QStringLiteral("freeQuotaPower"), prompt.freeQuotaPower}}},
        {QStringLiteral("balancePoints"), s.balancePoints},
        {QStringLiteral("documentPowerPerPage"), s.documentPowerPerPage},
        {QStringLiteral("excelPowerPerA4Page"), s.excelPowerPerA4Page},
        {QStringLiteral("cadPowerPerPage"), s.cadPowerPerPage},
        {QStringLiteral("pdfPowerPerPage"), s.pdfPowerPerPage},
        {QStringLiteral("meterPolicy"),
         QJsonObject{{QStringLiteral("cadCharsPerPage"), meter.cadCharsPerPage},
                     {QStringLiteral("documentCharsPerPage"), meter.documentCharsPerPage},
                     {QStringLiteral("excelCharsPerPage"), meter.excelCharsPerPage},
                     {QStringLiteral("version"), meter.version},
                     {QStringLiteral("takenAt"), meter.takenAt.toString(Qt::ISODateWithMs)}}}};
}

// "--name value" pairs among the allowed names; an error text otherwise.
QString accountParseOptions(
    const QStringList &args, const QStringList &allowed, QMap<QString, QString> *values)
{
    // An empty return means success. A repeated option keeps its last value, as insert replaces
    // the earlier one. After an error the map may already hold the pairs read before it.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // The allowed names and the map keys carry no dashes, so "--mode" is looked up as "mode".
        // The test for the dashes is needed as well: without it "xxmode" would pass, since its
        // first two characters are cut off unseen.
        if (!arg.startsWith(QLatin1String("--")) || !allowed.contains(arg.mid(2)))
            return QStringLiteral("unknown argument '%1'").arg(arg);
        if (i + 1 >= args.size())
            return QStringLiteral("%1 needs a value").arg(arg);
        // The value is taken as it stands, and the increment keeps the loop from reading it as the
        // next name.
        values->insert(arg.mid(2), args.at(++i));
    }
    return {};
}

// Writes the mode only on a match, so a caller's default survives a miss. The empty word that a
// missing option gives is refused like an unknown one, which makes --mode compulsory for sign-in.
bool accountAuthMode(const QString &word, AuthMode *mode)
{
    static const QMap<QString, AuthMode> modes{{QStringLiteral("password"), AuthMode::PasswordLogin},
                                               {QStringLiteral("sms"), AuthMode::SmsLogin},
                                               {QStringLiteral("register"), AuthMode::Register},
                                               {QStringLiteral("reset"), AuthMode::ResetPassword}};
    if (!modes.contains(word))
        return false;
    *mode = modes.value(word);
    return true;
}

// The account service of one command, on the command's backend and the keyring.
struct Account
{
    // Connects the handlers before a command can make a request, so an answer that comes at once
    // is recorded too. The handlers keep the address of this object, which therefore has to stay
    // where it was built until the command ends.
    explicit Account(const CommerceTool::Context &context) : service(context.backend)
    {
        service.setSecretStore(&store);
        QObject::connect(&service, &AccountService::profileMessageChanged,
                         [this](const QString &message, bool) { messages.append(message); });
        QObject::connect(&service, &AccountService::authenticationFinished, [this](bool ok, const QString &message) {
            finished = true;
            success = ok;
            finishMessage = message;
        });
    }

    // Declared before the service and so destroyed after it, because the service is given its
    // address.
    PlatformSecretStore store;
    AccountService service;
    // Profile messages in the order they arrived, without the flag sent along with each. Status
    // prints the whole list, sign-out only the last.
    QStringList messages;
    // Commands wait for this flag and read success and finishMessage only after it is set.
    bool finished = false;
    bool success = false;
    QString finishMessage;
};

// Turns the options into one request, starts the authentication and waits for its outcome. Only
// the mode is checked here: a missing account, mobile number or nickname goes to the service as an
// empty string, and the service's answer decides.
int runSignIn(const CommerceTool::Context &context, const QStringList &args)
{
    QMap<QString, QString> options;
    const QString error = accountParseOptions(
        args, { "mode", "account", "mobile", "nickname", "password-env", "code-env" }, &options);
    if (!error.isEmpty())
        return CommerceTool::usageError(context, error);
    AuthRequest request;
    if (!accountAuthMode(options.value(QStringLiteral("mode")), &request.mode))
        return CommerceTool::usageError(context, QStringLiteral("--mode must be password, sms, register or reset"));
    request.account = options.value(QStringLiteral("account"));
    request.mobile = options.value(QStringLiteral("mobile"));
    request.nickname = options.value(QStringLiteral("nickname"));
    // The option gives the name of an environment variable. A password typed as an argument would
    // show up in the process list and the shell history.
    if (options.contains(QStringLiteral("password-env")))
        request.password = CommerceTool::secretFromEnvironment(options.value(QStringLiteral("password-env")));
    if (options.contains(QStringLiteral("code-env")))
        request.code = CommerceTool::secretFromEnvironment(options.value(QStringLiteral("code-env")));

    Account account(context);
    // No restore first: a restore under way would hold the sign-in back.
    account.service.authenticate(request);
    // Wiped before the wait, so this function does not hold the secrets while the answer is
    // pending. The returns below would otherwise each need their own wiping.
    SecretText::wipe(request.password);
    SecretText::wipe(request.code);
    if (!CommerceTool::waitForAnswer(context, [&account] { return account.finished; }))
        return CommerceTool::NoAnswer;
    if (!account.success) {
        ToolSupport::printJsonLine(
            QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("message"), account.finishMessage}});
        return CommerceTool::Failed;
    }
    // Being signed in and having the session saved are separate facts, so persisted is reported
    // beside ok.
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("ok"), true},
                                           {QStringLiteral("message"), account.finishMessage},
                                           {QStringLiteral("persisted"), account.service.isSessionPersisted()},
                                           {QStringLiteral("state"), stateJson(account.service.accountState())}});
    return CommerceTool::Done;
}

int runSmsCode(const CommerceTool::Context &context, const QStringList &args)
{
    QMap<QString, QString> options;
    const QString error = accountParseOptions(args, { "mobile", "mode" }, &options);
    if (!error.isEmpty())
        return CommerceTool::usageError(context, error);
    // The option may be left out here, unlike in sign-in. It is parsed only when given, so the
    // default stays in place and an unknown word is still refused.
    AuthMode mode = AuthMode::SmsLogin;
    if (options.contains(QStringLiteral("mode"))
        && !accountAuthMode(options.value(QStringLiteral("mode")), &mode))
        return CommerceTool::usageError(context, QStringLiteral("--mode must be password, sms, register or reset"));
    Account account(context);
    bool answered = false;
    bool ok = false;
    QString message;
    // This answer has a signal of its own, so the finished flag of Account plays no part. The
    // connection comes before the request, so that a refusal sent at once is not missed.
    QObject::connect(&account.service, &AccountService::authenticationSmsFinished,
                     [&](bool success, const QString &text) {
                         answered = true;
                         ok = success;
                         message = text;
                     });
    account.service.requestAuthenticationSms(options.value(QStringLiteral("mobile")), mode);
    if (!CommerceTool::waitForAnswer(context, [&answered] { return answered; }))
        return CommerceTool::NoAnswer;
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("message"), message}});
    return ok ? CommerceTool::Done : CommerceTool::Failed;
}

// Being signed out is a valid answer: the exit code is Done either way, and the authenticated
// field tells the difference.
int runStatus(const CommerceTool::Context &context, const QStringList &args)
{
    if (!args.isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("takes no arguments"));
    Account account(context);
    account.service.start();
    // Waits for the service to come to rest instead of for one certain signal, then reads the
    // state from it.
    if (!CommerceTool::waitForAnswer(context, [&account] { return !account.service.isBusy(); }))
        return CommerceTool::NoAnswer;
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("authenticated"), account.service.isAuthenticated()},
                                           {QStringLiteral("messages"), QJsonArray::fromStringList(account.messages)},
                                           {QStringLiteral("state"), stateJson(account.service.accountState())},
                                           {QStringLiteral("userId"), account.service.stableUserId()}});
    return CommerceTool::Done;
}

int runSignOut(const CommerceTool::Context &context, const QStringList &args)
{
    if (!args.isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("takes no arguments"));
    Account account(context);
    // The restore gives the service the token to end; its profile request
    // becomes stale with the sign-out.
    account.service.start();
    account.service.logout();
    // The keyring is read again after the logout, so removed tells what is stored there now and
    // not what the service set out to do.
    const CommerceResult<QByteArray> left = account.store.read(accountSecretService(), kSessionAccount);
    QByteArray bytes = left.value;
    SecretText::wipe(bytes);
    // Only the not-found error shows that the entry is gone. A keyring that cannot be read fails
    // as well, and that must give false.
    const bool removed = !left.ok && left.error.code == QLatin1String("SECRET_NOT_FOUND");
    // ok is true in either case, so a caller that cares about the saved session has to look at
    // removed. With no messages the index is -1, for which value returns an empty string.
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("ok"), true},
                                           {QStringLiteral("message"), account.messages.value(account.messages.size() - 1)},
                                           {QStringLiteral("removed"), removed}});
    return CommerceTool::Done;
}

// The shared operation runner expects the operation's name first: "--page 2" arrives here without
// it and is passed on as "ledger --page 2".
int runLedger(const CommerceTool::Context &context, const QStringList &args)
{
    return CommerceTool::runAccountOperation(context, QStringList{QStringLiteral("ledger")} + args);
}

// Gets the address of the login page, prints it and ends; the sign-in itself is not awaited.
int runWechatUrl(const CommerceTool::Context &context, const QStringList &args)
{
    if (!args.isEmpty())
        return CommerceTool::usageError(context, QStringLiteral("takes no arguments"));
    Account account(context);
    bool ready = false;
    QString url;
    QStringList states;
    QObject::connect(&account.service, &AccountService::wechatLoginUrlReady,
                     [&](const QString &authUrl, const QStringList &expected) {
                         ready = true;
                         url = authUrl;
                         states = expected;
                     });
    account.service.startWechatLogin();
    // Either signal ends the wait: the address, or an authentication that finished without one.
    // Waiting for the address alone would run on after an early failure.
    if (!CommerceTool::waitForAnswer(context, [&] { return ready || account.finished; }))
        return CommerceTool::NoAnswer;
    // The address is tested first, so it counts as success even if the finished flag is set as
    // well. Without it, finishMessage holds the reason.
    if (!ready) {
        ToolSupport::printJsonLine(
            QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("message"), account.finishMessage}});
        return CommerceTool::Failed;
    }
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("authUrl"), url},
                                           {QStringLiteral("expectedStates"), QJsonArray::fromStringList(states)}});
    return CommerceTool::Done;
}

// The chain registers from left to right and stops at the first call that returns false, so one
// refused name also leaves out the commands after it. It runs during static initialisation, before
// main.
const bool accountRegistered
    = CommerceTool::registerCommand("sign-in",
          "sign-in --mode password|sms|register|reset [--account A] [--mobile M]"
          " [--nickname N] [--password-env NAME] [--code-env NAME]: signs in and saves"
          " the session in the keyring",
          &runSignIn)
    && CommerceTool::registerCommand(
        "sms-code", "sms-code --mobile M [--mode password|sms|register|reset]", &runSmsCode)
    && CommerceTool::registerCommand("status", "status: restores the saved session", &runStatus)
    && CommerceTool::registerCommand(
        "sign-out", "sign-out: signs out and removes the saved session", &runSignOut)
    && CommerceTool::registerCommand("ledger",
        "ledger [--page N] [--page-size N] [--filter all|translation|recharge|adjustment]"
        " [--date all|today|week|month] [--keyword K]: with the saved session",
        &runLedger)
    && CommerceTool::registerCommand(
        "wechat-url", "wechat-url: the WeChat page and the states it may return", &runWechatUrl);

} // namespace

// Opens a store of its own and reads the keyring anew on each call. The result is the session's
// secret, so callers have to keep it out of what they print.
QString CommerceTool::savedAccessToken()
{
    PlatformSecretStore store;
    return AccountService::savedAccessToken(&store);
}
