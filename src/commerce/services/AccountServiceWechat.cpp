// The WeChat OAuth sign-in of the account service. Every accepted state comes
// from the service's own reply and is used once, so the code exchange only
// follows callbacks of a sign-in this service started.

#include "commerce/services/AccountService.h"

#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace TelvoCommerce {

namespace {

// The outermost object has depth 0, so depths 0 to 4 are searched and a call with depth 5 finds
// nothing.
constexpr int kMaxSearchDepth = 4;

// Decodes percent sequences as UTF-8 and leaves a literal "+" alone: "a%2Bb" and "a+b" both give
// "a+b".
QString percentDecoded(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8())).trimmed();
}

// The "state" item of the query exactly as written in the URL text.
QString rawStateValue(const QString &url)
{
    const qsizetype question = url.indexOf(QLatin1Char('?'));
    if (question < 0)
        return {};
    // The fragment is cut off so that it does not stick to the last item. For
    // "p?x=1&state=a%2Bb#f" the query is the 15 characters "x=1&state=a%2Bb" and the result is
    // "a%2Bb", still encoded.
    const qsizetype hash = url.indexOf(QLatin1Char('#'), question + 1);
    const QString query = url.mid(question + 1, hash < 0 ? -1 : hash - question - 1);
    for (const QString &part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? part : part.left(equals);
        if (key == QLatin1String("state"))
            return equals < 0 ? QString() : part.mid(equals + 1).trimmed();
    }
    return {};
}

} // namespace

QJsonValue findJsonValue(const QJsonValue &value, const QStringList &keys, int depth)
{
    // Null also stands for "not found", which is why members holding null are passed over. Arrays
    // are not entered.
    if (depth > kMaxSearchDepth || !value.isObject())
        return QJsonValue(QJsonValue::Null);
    const QJsonObject object = value.toObject();
    for (const QString &key : keys) {
        const auto it = object.constFind(key);
        if (it != object.constEnd() && !it->isNull())
            return *it;
    }
    // QJsonObject iterates in ascending key order.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it->isObject())
            continue;
        // Each nested object is searched to its full depth before the next one: in
        // {"a":{"b":{"url":1}},"c":{"url":2}} the key "url" yields 1.
        const QJsonValue found = findJsonValue(*it, keys, depth + 1);
        if (!found.isNull())
            return found;
    }
    return QJsonValue(QJsonValue::Null);
}

void addWechatStateVariants(QSet<QString> &states, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    // For "a%20b" the set ends up with "a%20b", "a b" and "a+b", so a callback matches whichever
    // way its spaces were encoded.
    states.insert(trimmed);
    states.insert(QString(trimmed).replace(QLatin1Char(' '), QLatin1Char('+')));
    const QString decoded = percentDecoded(trimmed);
    if (!decoded.isEmpty()) {
        states.insert(decoded);
        states.insert(QString(decoded).replace(QLatin1Char(' '), QLatin1Char('+')));
    }
}

bool AccountService::isWechatOAuthStateAllowed(const QString &state, const QStringList &expectedStates) const
{
    // Nothing is expected before a sign-in was started or after its states were used, so every
    // callback is refused then.
    if (expectedStates.isEmpty())
        return false;
    QSet<QString> variants;
    addWechatStateVariants(variants, state);
    return std::any_of(variants.cbegin(), variants.cend(),
                       [&expectedStates](const QString &variant) { return expectedStates.contains(variant); });
}

void AccountService::startWechatLogin()
{
    if (m_busy)
        return;
    // States of an earlier attempt stop counting as soon as a new one begins, even if the new
    // request fails.
    m_expectedWechatStates.clear();
    // Not tied to the generation: the page may still be opened after a
    // sign-out.
    QPointer<AccountService> self(this);
    m_backend->requestWechatLoginUrl([self](CommerceResult<QJsonObject> result) {
        if (!self)
            return;
        if (!result.ok) {
            Q_EMIT self->authenticationFinished(false, result.error.message);
            return;
        }
        self->onWechatLoginUrl(result.value);
    });
}

void AccountService::onWechatLoginUrl(const QJsonObject &reply)
{
    static const QStringList urlKeys = {
        QStringLiteral("authUrl"),          QStringLiteral("authURL"),          QStringLiteral("url"),
        QStringLiteral("loginUrl"),         QStringLiteral("loginURL"),         QStringLiteral("authorizationUrl"),
        QStringLiteral("authorizationURL"), QStringLiteral("redirectUrl"),      QStringLiteral("redirectURL")};
    const QJsonValue found = findJsonValue(reply, urlKeys, 0);
    // A match that is not a string is treated like a missing link; the search does not go on to
    // further keys.
    const QString url = found.isString() ? found.toString().trimmed() : QString();
    if (url.isEmpty()) {
        Q_EMIT authenticationFinished(false, QStringLiteral("后台未返回微信授权链接"));
        return;
    }

    QStringList candidates;
    const QString queryState = QUrlQuery(QUrl(url, QUrl::TolerantMode))
                                   .queryItemValue(QStringLiteral("state"), QUrl::PrettyDecoded)
                                   .trimmed();
    if (!queryState.isEmpty())
        candidates.append(queryState);
    // The parsed value and the text as written can differ in their encoding, so both feed the
    // accepted set.
    const QString raw = rawStateValue(url);
    if (!raw.isEmpty()) {
        candidates.append(raw);
        const QString decoded = percentDecoded(raw);
        if (!decoded.isEmpty())
            candidates.append(decoded);
    }

    QSet<QString> accepted;
    for (const QString &candidate : std::as_const(candidates))
        addWechatStateVariants(accepted, candidate);
    // Each key gets its own search, so all three can contribute instead of the first one found
    // hiding the others.
    for (const char *key : {"oauthState", "sessionState", "state"}) {
        const QJsonValue value = findJsonValue(reply, {QString::fromLatin1(key)}, 0);
        if (value.isString())
            addWechatStateVariants(accepted, value.toString());
    }

    // Without a state no callback could be matched to this sign-in, so the link is not offered at
    // all.
    if (accepted.isEmpty()) {
        Q_EMIT authenticationFinished(false, QStringLiteral("后台未返回 OAuth state，无法安全发起微信登录"));
        return;
    }
    m_expectedWechatStates = QStringList(accepted.cbegin(), accepted.cend());
    // A QSet has no defined order; sorting gives the same list for the same states.
    std::sort(m_expectedWechatStates.begin(), m_expectedWechatStates.end());
    Q_EMIT wechatLoginUrlReady(url, m_expectedWechatStates);
}

void AccountService::authenticateWithWechatCode(const QString &code, const QString &state)
{
    if (m_busy)
        return;
    const QString trimmedCode = code.trimmed();
    // A callback without a code leaves the expected states in place, so a complete one can still
    // follow.
    if (trimmedCode.isEmpty()) {
        Q_EMIT authenticationFinished(false, QStringLiteral("微信登录回调缺少 code"));
        return;
    }
    if (!isWechatOAuthStateAllowed(state, m_expectedWechatStates)) {
        // A wrong state ends the attempt: the states are dropped and a further callback needs a
        // new start.
        m_expectedWechatStates.clear();
        Q_EMIT authenticationFinished(false, QStringLiteral("微信登录 state 校验失败，请重新发起登录"));
        return;
    }
    // Spent before the request goes out, so the same callback cannot be used twice, whatever the
    // exchange brings.
    m_expectedWechatStates.clear();
    // Only now is the current session given up; callbacks refused above leave it untouched.
    prepareSignIn();
    QPointer<AccountService> self(this);
    const quint64 generation = m_generation;
    m_backend->requestWechatSession(trimmedCode, [self, generation](CommerceResult<AccountSession> result) {
        if (!self || generation != self->m_generation)
            return;
        self->finishSignIn(std::move(result), AuthenticationProvider::Wechat);
    });
}

void AccountService::cancelWechatLogin()
{
    // With no expected states left, a callback from the page already opened fails the state check.
    m_expectedWechatStates.clear();
}

void AccountService::reportWechatLoginError(const QString &message)
{
    Q_EMIT authenticationFinished(false, message);
}

} // namespace TelvoCommerce
