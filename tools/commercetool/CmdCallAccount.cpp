// commercetool call OPERATION: runs one account operation of the backend and
// prints its record. Tokens, passwords and codes come only from environment
// variables; the session's token is printed as "[redacted]".

#include "CommerceTool.h"

#include "translation/client/SecretText.h"

#include <QJsonArray>
#include <QMap>

using namespace TelvoCommerce;
using namespace Qt::Literals::StringLiterals;

namespace {

// Turns an operation word such as sign-in or ledger, with its options, into one backend request,
// waits for the answer and prints it as a JSON line. runAccountCall checks the word and the
// options against one table, obtains a token where that table calls for it, and hands a lambda to
// runCallAccount. That template starts the request, waits until the callback raises a flag, and
// prints the result through the valueJson overload for its type. The command registers itself
// during static initialization, and two CommerceTool members at the end open the call and the
// message list to other code.
QString callAccountIsoTime(const QDateTime &time)
{
    // An invalid time becomes an empty string, so the JSON key is still present. Valid times are
    // converted to UTC first: 10:00 at +08:00 prints as 02:00:00.000Z.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Builds the same object for a profile fetched on its own and for the one nested in a session.
// Enums go out as their integer values, so renumbering the enumerators changes what readers of the
// output see. QJsonObject keeps its keys sorted, so the order written here does not decide the
// printed order.
QJsonObject profileJson(const AccountProfile &p)
{
    const BindPhoneRewardPrompt &prompt = p.bindPhoneRewardPrompt;
    const BillingMeterPolicy &meter = p.meterPolicy;
    return QJsonObject{
        {u"userId"_s, p.userId},
        {u"username"_s, p.username},
        {u"nickname"_s, p.nickname},
        {u"email"_s, p.email},
        {u"gender"_s, p.gender},
        {u"phone"_s, p.phone},
        {u"authenticationProvider"_s, int(p.authenticationProvider)},
        {u"bindPhoneRewardPrompt"_s,
         QJsonObject{{u"present"_s, prompt.present},
                     {u"enabled"_s, prompt.enabled},
                     {u"shouldShow"_s, prompt.shouldShow},
                     {u"freeQuotaPower"_s, prompt.freeQuotaPower}}},
        {u"balancePoints"_s, p.balancePoints},
        {u"documentPowerPerPage"_s, p.documentPowerPerPage},
        {u"excelPowerPerA4Page"_s, p.excelPowerPerA4Page},
        {u"cadPowerPerPage"_s, p.cadPowerPerPage},
        {u"pdfPowerPerPage"_s, p.pdfPowerPerPage},
        {u"meterPolicy"_s,
         QJsonObject{{u"cadCharsPerPage"_s, meter.cadCharsPerPage},
                     {u"documentCharsPerPage"_s, meter.documentCharsPerPage},
                     {u"excelCharsPerPage"_s, meter.excelCharsPerPage},
                     {u"version"_s, meter.version}}},
    };
}

// The token field is a fixed text and s.accessToken is not read at all, so neither its value nor
// its length can reach the output.
QJsonObject callAccountSessionJson(const AccountSession &s)
{
    return QJsonObject { { u"accessToken"_s, u"[redacted]"_s },
        { u"expiresAt"_s, callAccountIsoTime(s.expiresAt) }, { u"profile"_s, profileJson(s.profile) } };
}

// An empty list gives an empty array, not null. The button address is written fully
// percent-encoded, which keeps it plain ASCII and usable as it stands.
QJsonArray messagesJson(const QList<AppStartupMessage> &messages)
{
    QJsonArray array;
    for (const AppStartupMessage &m : messages)
        array.append(QJsonObject { { u"id"_s, m.id }, { u"title"_s, m.title }, { u"message"_s, m.message },
            { u"buttonText"_s, m.buttonText }, { u"buttonUrl"_s, m.buttonUrl.toString(QUrl::FullyEncoded) },
            { u"startsAt"_s, callAccountIsoTime(m.startsAt) },
            { u"expiresAt"_s, callAccountIsoTime(m.expiresAt) }, { u"frequency"_s, int(m.frequency) },
            { u"priority"_s, m.priority } });
    return array;
}

// The page and pageSize printed are those of the query carried in the result, not the options
// typed on the command line. The totals stand beside the records as received; nothing is summed
// here.
QJsonObject ledgerJson(const LedgerPage &page)
{
    QJsonArray records;
    for (const LedgerRecord &r : page.records)
        records.append(QJsonObject { { u"id"_s, r.id }, { u"occurredAt"_s, callAccountIsoTime(r.occurredAt) },
            { u"category"_s, int(r.category) }, { u"categoryLabel"_s, r.categoryLabel },
            { u"quantityText"_s, r.quantityText }, { u"billablePageCount"_s, r.billablePageCount },
            { u"plannedFileCount"_s, r.plannedFileCount }, { u"completedFileCount"_s, r.completedFileCount },
            { u"failedFileCount"_s, r.failedFileCount }, { u"pointsDelta"_s, r.pointsDelta },
            { u"balanceAfter"_s, r.balanceAfter }, { u"description"_s, r.description } });
    return QJsonObject{{u"page"_s, page.query.page},
                       {u"pageSize"_s, page.query.pageSize},
                       {u"records"_s, records},
                       {u"balance"_s, page.balance},
                       {u"todayExpense"_s, page.todayExpense},
                       {u"monthExpense"_s, page.monthExpense},
                       {u"latestExpense"_s, page.latestExpense},
                       {u"total"_s, page.total},
                       {u"hasMore"_s, page.hasMore}};
}

// The valueJson overloads let runCallAccount print any of its result types with one expression. An
// overload for a new result type has to be declared above that template, because ordinary name
// lookup inside it sees just what came before.
QJsonValue valueJson(const AccountSession &v)
{
    return callAccountSessionJson(v);
}
QJsonValue valueJson(const AccountProfile &v) { return profileJson(v); }
QJsonValue valueJson(const QList<AppStartupMessage> &v) { return messagesJson(v); }
QJsonValue valueJson(const AccountFieldUpdate &v) { return QJsonObject{{u"userId"_s, v.userId}, {u"value"_s, v.value}}; }
QJsonValue valueJson(const LedgerPage &v) { return ledgerJson(v); }
// Serves the two SMS requests, whose success carries no record: they print value as a plain true
// or false.
QJsonValue valueJson(bool v) { return v; }
// Used for the wechat-url answer, which arrives as raw JSON instead of a typed record. With no
// known fields to pick from, it goes through redacted before it is printed.
QJsonValue valueJson(const QJsonObject &v) { return CommerceTool::redacted(v); }

// The options of one call: "--name value" pairs only.
struct CallAccountOptions
{
    // One value is kept per name, so a repeated option replaces the earlier one: "--page 1 --page
    // 2" leaves "2".
    QMap<QString, QString> values;
    QString error;

    // Does not remove the entry, so the same option can be read again. An absent option and one
    // given an empty value both return an empty string; has() tells them apart.
    QString take(const QString &name) const { return values.value(name); }
    bool has(const QString &name) const { return values.contains(name); }
};

// Stops at the first bad argument and reports it in error, leaving the pairs read so far in
// values. The caller must therefore test error before it uses the values.
CallAccountOptions callAccountParseOptions(const QStringList &args, const QStringList &allowed)
{
    CallAccountOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // The prefix is tested before the name is looked up, so a bare word such as "page" is
        // refused even though page may be an allowed name.
        if (!arg.startsWith("--"_L1) || !allowed.contains(arg.mid(2))) {
            options.error = u"unknown argument '%1'"_s.arg(arg);
            return options;
        }
        if (i + 1 >= args.size()) {
            options.error = u"%1 needs a value"_s.arg(arg);
            return options;
        }
        // The increment steps over the value, so the loop resumes at the next option. The value is
        // taken as it is, even if it begins with two dashes.
        options.values.insert(arg.mid(2), args.at(++i));
    }
    return options;
}

// Runs the operation started by `start` and prints its result.
template<typename T>
int runCallAccount(
    const CommerceTool::Context &context, const std::function<void(CommerceCallback<T>)> &start)
{
    // These locals are filled by the callback through references. The flag is set after the result
    // has been moved in, so once the wait sees it the result is complete.
    bool answered = false;
    CommerceResult<T> result;
    start([&](CommerceResult<T> r) {
        result = std::move(r);
        answered = true;
    });
    // Without an answer the result is still default-constructed, so this return must come before
    // result.ok or result.error is looked at.
    if (!CommerceTool::waitForAnswer(context, [&answered] { return answered; }))
        return CommerceTool::NoAnswer;
    if (!result.ok)
        return CommerceTool::printFailure(context, result.error);
    // A successful bool request that carries true prints {"ok":true,"value":true}.
    ToolSupport::printJsonLine(QJsonObject{{u"ok"_s, true}, {u"value"_s, valueJson(result.value)}});
    return CommerceTool::Done;
}

std::optional<AuthMode> callAccountAuthMode(const QString &word)
{
    static const QMap<QString, AuthMode> modes{{u"password"_s, AuthMode::PasswordLogin},
                                               {u"sms"_s, AuthMode::SmsLogin},
                                               {u"register"_s, AuthMode::Register},
                                               {u"reset"_s, AuthMode::ResetPassword}};
    // The lookup needs this test: value() on a missing key returns a value-initialized AuthMode,
    // which could pass for a real mode. An empty word, as left by a missing --mode, also gives
    // nullopt.
    if (!modes.contains(word))
        return std::nullopt;
    return modes.value(word);
}

// A secret named by an option; empty when the option is absent.
QString secretOption(const CallAccountOptions &options, const QString &name)
{
    // The option carries the name of an environment variable, not the secret, so the secret does
    // not appear among the command's arguments.
    return options.has(name) ? CommerceTool::secretFromEnvironment(options.take(name)) : QString();
}

int runAccountCall(const CommerceTool::Context &context, const QStringList &arguments)
{
    // Has to come first, because first() must not be called on an empty list.
    if (arguments.isEmpty())
        return CommerceTool::usageError(context, u"usage: call OPERATION [OPTIONS]"_s);
    const QString operation = arguments.first();
    const QStringList rest = arguments.mid(1);
    HttpCommerceBackend *backend = context.backend;

    // Lists the options each operation accepts, and also decides whether it needs a session,
    // through the presence of token-env. An empty list, as for wechat-url, means that any option
    // is an error. A new operation needs an entry here and a branch below; without the branch it
    // would run as ledger.
    static const QMap<QString, QStringList> allowed{
        {u"sign-in"_s, {u"mode"_s, u"account"_s, u"mobile"_s, u"nickname"_s, u"password-env"_s, u"code-env"_s}},
        {u"sms-code"_s, {u"mobile"_s, u"mode"_s}},
        {u"wechat-url"_s, {}},
        {u"profile"_s, {u"token-env"_s}},
        {u"messages"_s, {u"token-env"_s}},
        {u"nickname"_s, {u"token-env"_s, u"value"_s}},
        {u"phone-sms"_s, {u"token-env"_s, u"mobile"_s}},
        {u"phone-bind"_s, {u"token-env"_s, u"mobile"_s, u"code-env"_s}},
        {u"ledger"_s, {u"token-env"_s, u"page"_s, u"page-size"_s, u"filter"_s, u"date"_s, u"keyword"_s}},
    };
    if (!allowed.contains(operation))
        return CommerceTool::usageError(context, u"unknown operation '%1'"_s.arg(operation));
    const CallAccountOptions options = callAccountParseOptions(rest, allowed.value(operation));
    if (!options.error.isEmpty())
        return CommerceTool::usageError(context, options.error);

    const bool needsSession = allowed.value(operation).contains(u"token-env"_s);
    QString token;
    if (needsSession) {
        // An explicit --token-env takes precedence over the saved token. If the named variable
        // yields nothing the call stops with a usage error instead of falling back to the saved
        // one.
        token = options.has(u"token-env"_s) ? secretOption(options, u"token-env"_s) : CommerceTool::savedAccessToken();
        if (token.isEmpty())
            return CommerceTool::usageError(context, u"%1 needs --token-env naming a variable that holds the token"_s
                                                         .arg(operation));
    }
    // Declared after token and before the first branch, so the wipe runs on each later return
    // while token still exists. Operations without a session pass through here with an empty
    // token.
    const auto wipeToken = qScopeGuard([&token] { SecretText::wipe(token); });

    if (operation == "sign-in"_L1) {
        const std::optional<AuthMode> mode = callAccountAuthMode(options.take(u"mode"_s));
        if (!mode)
            return CommerceTool::usageError(context, u"--mode must be password, sms, register or reset"_s);
        // The fields are filled by position and most of them are strings, so swapping two would
        // still compile. The order is mode, account, mobile, password, nickname, code. The request
        // is not const because its secrets are wiped below.
        AuthRequest request{*mode, options.take(u"account"_s), options.take(u"mobile"_s),
                            secretOption(options, u"password-env"_s), options.take(u"nickname"_s),
                            secretOption(options, u"code-env"_s)};
        // The status is stored instead of returned directly so that the password and code can be
        // wiped once the call has ended.
        const int status = runCallAccount<AccountSession>(context,
            [&](CommerceCallback<AccountSession> callback) { backend->authenticate(request, callback); });
        SecretText::wipe(request.password);
        SecretText::wipe(request.code);
        return status;
    }
    if (operation == "sms-code"_L1) {
        // A missing --mode means SMS login here, while an unknown word gives nullopt and is
        // refused. In sign-in, a missing mode is an error as well.
        const std::optional<AuthMode> mode
            = options.has(u"mode"_s) ? callAccountAuthMode(options.take(u"mode"_s)) : AuthMode::SmsLogin;
        if (!mode)
            return CommerceTool::usageError(context, u"--mode must be password, sms, register or reset"_s);
        return runCallAccount<bool>(context, [&](CommerceCallback<bool> callback) {
            backend->requestAuthenticationSms(options.take(u"mobile"_s), *mode, callback);
        });
    }
    if (operation == "wechat-url"_L1)
        return runCallAccount<QJsonObject>(context,
            [&](CommerceCallback<QJsonObject> callback) { backend->requestWechatLoginUrl(callback); });
    if (operation == "profile"_L1)
        return runCallAccount<AccountProfile>(context,
            [&](CommerceCallback<AccountProfile> callback) { backend->fetchProfile(token, callback); });
    if (operation == "messages"_L1)
        return runCallAccount<QList<AppStartupMessage>>(
            context, [&](CommerceCallback<QList<AppStartupMessage>> callback) {
                backend->fetchStartupMessages(token, callback);
            });
    if (operation == "nickname"_L1)
        return runCallAccount<AccountFieldUpdate>(
            context, [&](CommerceCallback<AccountFieldUpdate> callback) {
                backend->updateNickname(token, options.take(u"value"_s), callback);
            });
    if (operation == "phone-sms"_L1)
        return runCallAccount<bool>(context, [&](CommerceCallback<bool> callback) {
            backend->requestPhoneBindSms(token, options.take(u"mobile"_s), callback);
        });
    // Follows the pattern of sign-in: the code lives in a local variable that the lambda reads by
    // reference, and it is wiped after the call, before the status is returned.
    if (operation == "phone-bind"_L1) {
        QString code = secretOption(options, u"code-env"_s);
        const int status
            = runCallAccount<AccountFieldUpdate>(context, [&](CommerceCallback<AccountFieldUpdate> callback) {
                  backend->bindPhone(token, options.take(u"mobile"_s), code, callback);
              });
        SecretText::wipe(code);
        return status;
    }

    // ledger
    LedgerQuery query;
    // Starts as true because toInt runs just for options that were given; without them the query
    // keeps its own defaults. The page size is parsed only if the page was good, since a second
    // toInt would overwrite the failure: "--page x --page-size 20" must still be refused.
    bool ok = true;
    if (options.has(u"page"_s))
        query.page = options.take(u"page"_s).toInt(&ok);
    if (ok && options.has(u"page-size"_s))
        query.pageSize = options.take(u"page-size"_s).toInt(&ok);
    if (!ok)
        return CommerceTool::usageError(context, u"--page and --page-size need whole numbers"_s);
    static const QMap<QString, LedgerFilter> filters{{u"all"_s, LedgerFilter::All},
                                                     {u"translation"_s, LedgerFilter::Translation},
                                                     {u"recharge"_s, LedgerFilter::Recharge},
                                                     {u"adjustment"_s, LedgerFilter::Adjustment}};
    static const QMap<QString, LedgerDateFilter> dates{{u"all"_s, LedgerDateFilter::All},
                                                       {u"today"_s, LedgerDateFilter::Today},
                                                       {u"week"_s, LedgerDateFilter::Week},
                                                       {u"month"_s, LedgerDateFilter::Month}};
    // An absent filter or date is replaced by the word "all" and then checked like typed input,
    // while an explicitly empty value fails that check.
    const QString filter = options.has(u"filter"_s) ? options.take(u"filter"_s) : u"all"_s;
    const QString date = options.has(u"date"_s) ? options.take(u"date"_s) : u"all"_s;
    if (!filters.contains(filter))
        return CommerceTool::usageError(context, u"--filter must be all, translation, recharge or adjustment"_s);
    if (!dates.contains(date))
        return CommerceTool::usageError(context, u"--date must be all, today, week or month"_s);
    // The maps are read only after both words were found in them, so value() cannot fall back to a
    // default enumerator.
    query.filter = filters.value(filter);
    query.dateFilter = dates.value(date);
    query.keyword = options.take(u"keyword"_s);
    return runCallAccount<LedgerPage>(context,
        [&](CommerceCallback<LedgerPage> callback) { backend->fetchLedger(token, query, callback); });
}

// Initializing this constant is what registers the command. One name covers the account
// operations, and runAccountCall takes the operation from the first argument.
const bool callAccountRegistered = CommerceTool::registerCommand("call",
    "call sign-in --mode password|sms|register|reset [--account A] [--mobile M] [--nickname N]"
    " [--password-env NAME] [--code-env NAME]\n"
    "  call sms-code --mobile M [--mode password|sms|register|reset] | call wechat-url\n"
    "  call profile|messages --token-env NAME | call nickname --token-env NAME --value N\n"
    "  call phone-sms --token-env NAME --mobile M | call phone-bind --token-env NAME --mobile M --code-env "
    "NAME\n"
    "  call ledger --token-env NAME [--page N] [--page-size N] [--filter all|translation|recharge|adjustment]"
    " [--date all|today|week|month] [--keyword K]",
    &runAccountCall);

} // namespace

// Gives other code the same path as the command line, with the operation word first in arguments.
// The returned value is the command's status, and results and errors are printed in the same way.
int CommerceTool::runAccountOperation(const Context &context, const QStringList &arguments)
{
    return runAccountCall(context, arguments);
}

// messagesJson has internal linkage, so this member is how other source files obtain the same
// message layout.
QJsonArray CommerceTool::startupMessagesJson(const QList<AppStartupMessage> &messages)
{
    return messagesJson(messages);
}
