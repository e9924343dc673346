/*
 * Turns JSON replies of an account backend into profiles, sessions, startup messages and field
 * updates. Each value is looked up under several alternative names, and a missing or unusable one
 * becomes a fixed fallback instead of an error; only a session without a token fails.
 * parseAccountSession builds on parseAccountProfile, and parseStartupMessages finds its array
 * through jsonList, then filters and sorts. The functions share nothing but constant name lists,
 * so they can be called in any order.
 */
#include "commerce/backend/CommerceAccountReaders.h"

#include "commerce/backend/CommerceJson.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace TelvoCommerce {

namespace {

// Stands for "no usable number". Zero could be a value the backend really sent, while NaN turns
// into nullopt in roundedNumber and lets each caller choose its own fallback.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The names are read as Latin-1, so they must stay plain ASCII. Callers keep the result in a
// static list, which is then built once and not for each reply.
QStringList keys(std::initializer_list<const char *> names)
{
    QStringList list;
    list.reserve(qsizetype(names.size()));
    for (const char *name : names)
        list.append(QString::fromLatin1(name));
    return list;
}

QString textOf(const QJsonValue &value, const QStringList &names)
{
    return jsonText(jsonFirstValue(value, names));
}

// An empty object counts as absent, so callers fall back to the reply instead of reading nothing
// from it.
bool isFilledObject(const QJsonValue &value)
{
    return value.isObject() && !value.toObject().isEmpty();
}

// A non-empty "user", "profile" or "account" object, else the reply.
QJsonValue profileRoot(const QJsonValue &reply)
{
    static const QStringList rootKeys = keys({"user", "profile", "account"});
    // "account" may also hold a plain string, since it is one of the user name keys too. A string
    // is no filled object, so the reply itself then stays the root.
    const QJsonValue root = jsonFirstValue(reply, rootKeys);
    return isFilledObject(root) ? root : reply;
}

// Rounded half away from zero; nullopt for NaN, infinities and values
// beyond 64 bits.
std::optional<qint64> roundedNumber(double number)
{
    return jsonWholeNumber(QJsonValue(number));
}

// -1 means that no price was given, which keeps it apart from 0, a real price of nothing.
// Fractions are rounded, so 2.5 becomes 3.
qint64 price(const QJsonValue &reply, const QStringList &names)
{
    return roundedNumber(jsonNumber(jsonFirstValue(reply, names), kNaN)).value_or(-1);
}

qint64 charLimit(const QJsonValue &source, const QStringList &names)
{
    const double number = jsonNumber(jsonFirstValue(source, names), kNaN);
    // Written as a negated comparison so that NaN lands here too; "number < 1" would let it
    // through. The test runs before rounding, so 0.6 gives 0 and does not round up to a limit of
    // 1. A result of 0 means that no limit was given.
    if (!(number >= 1))
        return 0;
    return roundedNumber(number).value_or(0);
}

// The order of the tests decides for words that fit more than one: "sms_register" is Sms and
// "password_register" is Register. The short words "wx" and "account" must match exactly, because
// as substrings they could turn up in unrelated values.
AuthenticationProvider provider(const QJsonValue &reply)
{
    static const QStringList providerKeys =
        keys({"authenticationProvider", "authProvider", "loginProvider", "loginType", "authType", "provider"});
    const QString word = textOf(reply, providerKeys).toLower();
    if (word.contains(QLatin1String("wechat")) || word.contains(QLatin1String("weixin")) || word == QLatin1String("wx"))
        return AuthenticationProvider::Wechat;
    if (word.contains(QLatin1String("sms")))
        return AuthenticationProvider::Sms;
    if (word.contains(QLatin1String("register")))
        return AuthenticationProvider::Register;
    if (word.contains(QLatin1String("password")) || word == QLatin1String("account"))
        return AuthenticationProvider::Password;
    return AuthenticationProvider::Unspecified;
}

BindPhoneRewardPrompt rewardPrompt(const QJsonValue &reply)
{
    BindPhoneRewardPrompt prompt;
    static const QStringList promptKey = keys({"bindPhoneRewardPrompt"});
    const QJsonValue found = jsonFirstValue(reply, promptKey);
    if (!isFilledObject(found))
        return prompt;
    const QJsonObject object = found.toObject();
    // Set only for a filled object, so a caller can tell a prompt that was sent with everything
    // off from one that was not sent.
    prompt.present = true;
    prompt.enabled = jsonBool(object.value(QLatin1StringView("enabled")), false);
    prompt.shouldShow = jsonBool(object.value(QLatin1StringView("shouldShow")), false);
    // A negative, missing or oversized amount becomes 0: -5 is lifted to 0 by the maximum, and a
    // number beyond 64 bits by value_or.
    prompt.freeQuotaPower =
        std::max<qint64>(0, roundedNumber(jsonNumber(object.value(QLatin1StringView("freeQuotaPower")), 0)).value_or(0));
    return prompt;
}

// Accepts a word or a number and falls back to Once, the least frequent choice, for anything else.
// The word "weekly" gives Once, and so does the string "2", since digits are read only from a JSON
// number. 1.4 rounds to 1 and gives Daily.
StartupMessageFrequency frequency(const QJsonValue &value)
{
    if (value.isString()) {
        const QString word = value.toString().trimmed().toLower();
        if (word == QLatin1String("always"))
            return StartupMessageFrequency::Always;
        if (word == QLatin1String("daily"))
            return StartupMessageFrequency::Daily;
        return StartupMessageFrequency::Once;
    }
    if (value.isDouble()) {
        const std::optional<qint64> number = roundedNumber(value.toDouble());
        if (number == 2)
            return StartupMessageFrequency::Always;
        if (number == 1)
            return StartupMessageFrequency::Daily;
    }
    return StartupMessageFrequency::Once;
}

AppStartupMessage startupMessage(const QJsonValue &element)
{
    static const QStringList idKeys = keys({"id", "messageId", "_id"});
    static const QStringList titleKeys = keys({"title", "name", "heading"});
    static const QStringList messageKeys = keys({"message", "content", "body", "text"});
    static const QStringList buttonTextKeys = keys({"buttonText", "actionText", "label", "action"});
    static const QStringList buttonUrlKeys = keys({"buttonUrl", "actionUrl", "url", "link"});
    static const QStringList frequencyKeys = keys({"frequency", "times"});
    static const QStringList priorityKeys = keys({"priority", "level"});
    static const QStringList startKeys = keys({"startsAt", "startAt", "startTime", "publishAt"});
    static const QStringList endKeys = keys({"expiresAt", "endAt", "endTime", "deadline"});

    // An element that is no object reads as an empty one.
    const QJsonValue object = element.isObject() ? element : QJsonValue(QJsonObject());
    AppStartupMessage message;
    message.id = textOf(object, idKeys);
    message.title = textOf(object, titleKeys);
    message.message = textOf(object, messageKeys);
    message.buttonText = textOf(object, buttonTextKeys);
    message.buttonUrl = QUrl(textOf(object, buttonUrlKeys), QUrl::TolerantMode);
    message.frequency = frequency(jsonFirstValue(object, frequencyKeys));
    const std::optional<qint64> priority = roundedNumber(jsonNumber(jsonFirstValue(object, priorityKeys), kNaN));
    // A number outside the int range would change its value in the cast. It is ignored, and the
    // message keeps its default priority.
    if (priority && *priority >= std::numeric_limits<int>::min() && *priority <= std::numeric_limits<int>::max())
        message.priority = int(*priority);
    message.startsAt = jsonTime(jsonFirstValue(object, startKeys));
    message.expiresAt = jsonTime(jsonFirstValue(object, endKeys));
    return message;
}

// Higher priority comes first, then messages with a start time before those without, then the
// later start, then the greater id. Ids compare as text, so "9" comes before "10". Equal messages
// give false both ways, as the sort requires.
bool shownBefore(const AppStartupMessage &a, const AppStartupMessage &b)
{
    if (a.priority != b.priority)
        return a.priority > b.priority;
    const bool aStarts = a.startsAt.isValid();
    const bool bStarts = b.startsAt.isValid();
    if (aStarts != bStarts)
        return aStarts;
    if (aStarts)
        return a.startsAt > b.startsAt;
    return a.id > b.id;
}

// Looks for an array at this level first, under the given names, and only then inside the wrapper
// objects. For {"data":{"page":{"rows":[...]}}} it goes from the reply to "data" and "page" and
// returns "rows" at depth 2.
QJsonArray listAt(const QJsonValue &value, const QStringList &names, int depth)
{
    if (value.isArray())
        return value.toArray();
    // Limits how deep nested wrappers are followed. The array test above runs first, so an array
    // is still accepted one level below the last object searched.
    if (depth > 4 || !value.isObject())
        return {};
    const QJsonObject object = value.toObject();
    for (const QString &name : names) {
        const QJsonValue member = object.value(name);
        if (member.isArray())
            return member.toArray();
    }
    static const QStringList wrappers = keys({"data", "result", "payload", "page", "pagination"});
    for (const QString &wrapper : wrappers) {
        const QJsonArray found = listAt(object.value(wrapper), names, depth + 1);
        // An empty array under one wrapper does not end the search, because a later wrapper may
        // hold the filled list.
        if (!found.isEmpty())
            return found;
    }
    return {};
}

} // namespace

QJsonArray jsonList(const QJsonValue &value, const QStringList &keys)
{
    return listAt(value, keys, 0);
}

// Personal fields and the balance are read from the nested user object if there is one; prices,
// sign-in provider and reward prompt are read from the whole reply. Missing fields never fail the
// call, so a caller has to check whatever it cannot do without.
AccountProfile parseAccountProfile(const QJsonValue &reply)
{
    static const QStringList userIdKeys = keys({"userId", "uid", "id"});
    static const QStringList usernameKeys = keys({"username", "userName", "account", "mobile"});
    static const QStringList nicknameKeys = keys({"nickname", "nickName", "displayName", "wechatNickname"});
    static const QStringList emailKeys = keys({"email"});
    static const QStringList genderKeys = keys({"gender", "sex"});
    static const QStringList phoneKeys = keys({"phone", "mobile", "phoneNumber"});
    static const QStringList balanceKeys = keys({"balancePoints", "power", "balance", "points"});
    static const QStringList documentKeys = keys({"documentPowerPerPage", "documentPerPage", "docPowerPerPage"});
    static const QStringList excelKeys = keys({"excelPowerPerA4Page", "excelPowerPerPage", "excelPerPage"});
    static const QStringList cadKeys = keys({"cadPowerPerPage", "cadPerPage", "drawingPowerPerPage"});
    static const QStringList pdfKeys = keys({"pdfPowerPerPage", "pdfPerPage"});
    static const QStringList ruleKeys = keys({"billingRule", "billingPolicy", "translationBillingRule"});
    static const QStringList cadLimitKeys = keys({"cadCharsPerPageLimit", "cadCharactersPerPage", "cadCharsPerPage"});
    static const QStringList documentLimitKeys =
        keys({"wordCharsPerPageLimit", "wordCharactersPerPage", "wordCharsPerPage", "documentCharsPerPageLimit",
              "documentCharactersPerPage", "documentCharsPerPage"});
    static const QStringList excelLimitKeys = keys({"excelCharsPerPageLimit", "excelCharactersPerPage",
                                                    "excelCharsPerPage", "excelCharsPerA4PageLimit",
                                                    "excelCharactersPerA4Page"});
    static const QStringList versionKeys =
        keys({"billingPolicyVersion", "billingRuleVersion", "ruleVersion", "version"});

    AccountProfile profile;
    const QJsonValue root = profileRoot(reply);
    profile.userId = textOf(root, userIdKeys);
    profile.username = textOf(root, usernameKeys);
    profile.nickname = textOf(root, nicknameKeys);
    profile.email = textOf(root, emailKeys);
    const QString gender = textOf(root, genderKeys);
    // Assigned only when the reply has a value, so that the default of the profile survives a
    // missing gender.
    if (!gender.isEmpty())
        profile.gender = gender;
    profile.phone = textOf(root, phoneKeys);
    profile.authenticationProvider = provider(reply);
    profile.bindPhoneRewardPrompt = rewardPrompt(reply);
    // A missing or unusable balance reads as 0, unlike the prices below, where -1 marks the gap.
    profile.balancePoints = roundedNumber(jsonNumber(jsonFirstValue(root, balanceKeys), 0)).value_or(0);

    profile.documentPowerPerPage = price(reply, documentKeys);
    profile.excelPowerPerA4Page = price(reply, excelKeys);
    profile.cadPowerPerPage = price(reply, cadKeys);
    profile.pdfPowerPerPage = price(reply, pdfKeys);

    const QJsonValue rule = jsonFirstValue(reply, ruleKeys);
    // One source serves all limits and the version. If the rule object is filled, a limit that
    // stands only at the top of the reply is not picked up and reads as 0.
    const QJsonValue source = isFilledObject(rule) ? rule : reply;
    profile.meterPolicy.cadCharsPerPage = charLimit(source, cadLimitKeys);
    profile.meterPolicy.documentCharsPerPage = charLimit(source, documentLimitKeys);
    profile.meterPolicy.excelCharsPerPage = charLimit(source, excelLimitKeys);
    profile.meterPolicy.version = textOf(source, versionKeys);
    // The local clock at the time of parsing, in UTC, not a time sent by the backend.
    profile.meterPolicy.takenAt = QDateTime::currentDateTimeUtc();
    return profile;
}

// Builds the whole session first and tests the token last. Without a token the result is a
// failure, even if the profile was complete, and the session is dropped.
CommerceResult<AccountSession> parseAccountSession(const QJsonValue &reply, const QString &identity)
{
    static const QStringList tokenKeys = keys(
        {"token", "accessToken", "authToken", "accountToken", "jwt", "jwtToken", "bearerToken", "authorization"});
    static const QStringList expiryKeys = keys({"expiresAt", "expireAt", "expiredAt", "tokenExpiresAt", "expiration"});
    static const QRegularExpression bearer(QStringLiteral("^Bearer\\s+"), QRegularExpression::CaseInsensitiveOption);

    AccountSession session;
    // The token may arrive as a ready header value: "Bearer abc" is stored as "abc", whatever the
    // case of the prefix.
    session.accessToken = textOf(reply, tokenKeys).remove(bearer).trimmed();
    session.expiresAt = jsonTime(jsonFirstValue(reply, expiryKeys));
    session.profile = parseAccountProfile(reply);
    // The user name must be settled before the nickname, which falls back to it. If the reply has
    // neither, both become the identity the caller passed in; in the other order the nickname
    // would stay empty.
    if (session.profile.username.isEmpty())
        session.profile.username = identity;
    if (session.profile.nickname.isEmpty())
        session.profile.nickname = session.profile.username;
    if (session.accessToken.isEmpty())
        return CommerceResult<AccountSession>::failure(QStringLiteral("AUTH_MISSING_TOKEN"),
                                                       QStringLiteral("后台认证成功但未返回 token"), false, false);
    return CommerceResult<AccountSession>::success(std::move(session));
}

// Returns the messages that are valid at the given time, in display order. The caller supplies the
// time, so the same reply and time give the same list.
QList<AppStartupMessage> parseStartupMessages(const QJsonValue &reply, const QDateTime &now)
{
    static const QStringList listKeys = keys({"items", "messages", "rows"});
    QList<AppStartupMessage> messages;
    for (const QJsonValue &element : jsonList(reply, listKeys)) {
        AppStartupMessage message = startupMessage(element);
        // Also drops list elements that were no objects, since they come back without any text. A
        // message with only a button or a link goes as well.
        if (message.id.isEmpty() && message.title.isEmpty() && message.message.isEmpty())
            continue;
        // Both limits are inclusive: a message that expires or starts exactly at now is still
        // shown. An invalid time sets no limit on its side.
        if (message.expiresAt.isValid() && message.expiresAt < now)
            continue;
        if (message.startsAt.isValid() && message.startsAt > now)
            continue;
        messages.append(std::move(message));
    }
    // Messages that shownBefore ranks as equal keep the order of the reply, which a plain sort
    // would not promise.
    std::stable_sort(messages.begin(), messages.end(), shownBefore);
    return messages;
}

// Only the user id is taken from the reply. The value is the one that was sent, with outer spaces
// removed, so it does not show what the backend stored.
AccountFieldUpdate parseAccountFieldUpdate(const QJsonValue &reply, const QString &sentValue)
{
    static const QStringList userIdKeys = keys({"userId", "uid", "id"});
    AccountFieldUpdate update;
    update.userId = textOf(profileRoot(reply), userIdKeys);
    update.value = sentValue.trimmed();
    return update;
}

} // namespace TelvoCommerce
