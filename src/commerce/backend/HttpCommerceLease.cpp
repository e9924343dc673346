// The credential lease: GET "/v2/deepseek/key-lease" and its reader.

#include "commerce/backend/CommerceBillingReaders.h"
#include "commerce/backend/CommerceJson.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "translation/client/SecretText.h"

#include <QPointer>

#include <cmath>
#include <limits>

namespace TelvoCommerce {

namespace {

// Reads a field as text under one of several names; readCredentialLease relies on an empty result
// when it tests for a missing key.
QString text(const QJsonValue &value, const QStringList &keys)
{
    return jsonText(jsonFirstValue(value, keys));
}

// A finite value not below zero, plus one half and truncated; values past
// the field's range are held at its top instead of overflowing.
template <typename Int>
Int roundedCount(double value, Int fallback)
{
    // Callers pass NaN for a member that is absent or not a number, so this test also covers
    // missing fields.
    if (!std::isfinite(value) || value < 0)
        return fallback;
    // Halves go up: 2.5 gives 3 and 2.4 gives 2.
    const double whole = std::floor(value + 0.5);
    // For qint64 the maximum is not exact as a double and rounds up to 2^63. The test below must
    // therefore be ">=": converting 2^63 itself to qint64 would be undefined.
    constexpr double top = double(std::numeric_limits<Int>::max());
    if (whole >= top)
        return std::numeric_limits<Int>::max();
    return Int(whole);
}

// A ratio outside 0 to 1 is replaced, not clamped: 1.5 yields the fallback, while 0 and 1 are
// accepted as they are.
double ratio(const QJsonObject &scene, const char *member, double fallback)
{
    const double value = jsonNumber(scene.value(QLatin1StringView(member)), std::nan(""));
    return std::isfinite(value) && value >= 0 && value <= 1 ? value : fallback;
}

// Each member falls back on its own, so a scene that is missing, and arrives as an empty object,
// yields a complete set of defaults.
AiBudgetScenePolicy readScene(const QJsonObject &scene)
{
    // The type of the fallback picks the integer type and with it the ceiling: qint64(0) reads a
    // 64-bit count, a plain 0 reads an int.
    const auto count = [&scene](const char *member, auto fallback) {
        return roundedCount(jsonNumber(scene.value(QLatin1StringView(member)), std::nan("")), fallback);
    };
    AiBudgetScenePolicy policy;
    policy.estimatedTokensPerBillingUnit = count("estimatedTokensPerBillingUnit", qint64(0));
    policy.mediumThreshold = count("mediumThreshold", qint64(20000));
    policy.largeThreshold = count("largeThreshold", qint64(100000));
    policy.smallRetryRatio = ratio(scene, "smallRetryRatio", 0.1);
    policy.mediumRetryRatio = ratio(scene, "mediumRetryRatio", 0.07);
    policy.largeRetryRatio = ratio(scene, "largeRetryRatio", 0.05);
    policy.minRetryTokensPerFile = count("minRetryTokensPerFile", qint64(0));
    policy.maxRetryTokensPerFile = count("maxRetryTokensPerFile", qint64(0));
    policy.maxRetryRequestsPerFile = count("maxRetryRequestsPerFile", 0);
    policy.maxRepairUnitsPerFile = count("maxRepairUnitsPerFile", 0);
    return policy;
}

} // namespace

QUrl chatCompletionsUrlFromText(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (text.isEmpty())
        return {};
    const QUrl parsed(text, QUrl::TolerantMode);
    const QString path = parsed.path(QUrl::FullyDecoded);
    if (parsed.isValid() && (path.isEmpty() || path == QLatin1String("/")))
        text += QLatin1String("/chat/completions");
    else if (text.endsWith(QLatin1String("/v1")))
        text += QLatin1String("/chat/completions");
    return QUrl(text, QUrl::TolerantMode);
}

// Reads each member on its own, so an empty object gives a usable policy: disabled, enforcement
// off, retries allowed, 3 bytes per token and a safety factor of 1.15.
AiBudgetPolicy readAiBudgetPolicy(const QJsonObject &p)
{
    const auto member = [&p](const char *name) { return p.value(QLatin1StringView(name)); };
    AiBudgetPolicy policy;
    policy.version = jsonText(member("version"));
    policy.enabled = jsonBool(member("enabled"), false);
    policy.retryEnabled = jsonBool(member("retryEnabled"), true);
    policy.detailedTokenUsageReporting = jsonBool(member("detailedTokenUsageReporting"), false);
    // Matched without regard to case; a missing or unknown mode means Off, so enforcement needs an
    // explicit word.
    const QString mode = jsonText(member("enforcementMode")).toLower();
    if (mode == QLatin1String("shadow"))
        policy.enforcementMode = int(AiBudgetEnforcementMode::Shadow);
    else if (mode == QLatin1String("enforce"))
        policy.enforcementMode = int(AiBudgetEnforcementMode::Enforce);
    else
        policy.enforcementMode = int(AiBudgetEnforcementMode::Off);

    // Values below 1 take the default 3, while large ones are capped: 2.6 gives 3 and 40 gives 16.
    // The cap comes before the int conversion, which keeps that conversion in range.
    const double bytesPerToken = jsonNumber(member("utf8BytesPerToken"), std::nan(""));
    policy.utf8BytesPerToken = std::isfinite(bytesPerToken) && bytesPerToken >= 1
        ? int(std::min(std::round(bytesPerToken), 16.0))
        : 3;
    // Here an excess is replaced instead of capped: 5 gives 1.15, not 3.
    const double safety = jsonNumber(member("safetyFactor"), std::nan(""));
    policy.safetyFactor = std::isfinite(safety) && safety >= 1 && safety <= 3 ? safety : 1.15;

    const QJsonObject scenes = member("scenes").toObject();
    policy.cad = readScene(scenes.value(QLatin1StringView("cad")).toObject());
    policy.word = readScene(scenes.value(QLatin1StringView("word")).toObject());
    policy.excel = readScene(scenes.value(QLatin1StringView("excel")).toObject());
    policy.pdf = readScene(scenes.value(QLatin1StringView("pdf")).toObject());
    return policy;
}

// Builds the lease without judging it: a missing key leaves apiKey empty, and
// acquireDeepSeekCredential turns that into a failure. Both clock values are passed in, so the
// result depends on the arguments alone.
DeepSeekCredentialLease readCredentialLease(const QJsonValue &v, const QDateTime &now, const QDateTime &serviceTime)
{
    DeepSeekCredentialLease lease;
    // The key gets a named string so that it can be wiped; the UTF-8 bytes must be taken before
    // the wipe.
    QString key = text(v, {QStringLiteral("apiKey")});
    lease.apiKey = key.toUtf8();
    SecretText::wipe(key);
    lease.chatCompletionsUrl = chatCompletionsUrlFromText(
        text(v, {QStringLiteral("chatCompletionsUrl"), QStringLiteral("baseURL"), QStringLiteral("baseUrl")}));
    lease.model = text(v, {QStringLiteral("model")});
    lease.keyName = text(v, {QStringLiteral("keyName"), QStringLiteral("apiKeyMasked"), QStringLiteral("displayName")});
    lease.keyAlias = text(v, {QStringLiteral("keyAlias"), QStringLiteral("keyName")});
    lease.poolId = text(v, {QStringLiteral("poolId"), QStringLiteral("keyPool")});
    lease.policy = readAiBudgetPolicy(
        jsonFirstValue(v, {QStringLiteral("aiBudgetPolicy"), QStringLiteral("aiCostPolicy")}).toObject());
    lease.issuedAt = jsonTime(jsonFirstValue(v, {QStringLiteral("issuedAt"), QStringLiteral("issueTime"),
                                                  QStringLiteral("serverTime")}));
    // The service time may be invalid too, in which case issuedAt stays invalid and the expiry
    // below counts from the local clock.
    if (!lease.issuedAt.isValid())
        lease.issuedAt = serviceTime.toUTC();
    lease.expiresAt = jsonTime(jsonFirstValue(v, {QStringLiteral("expiresAt")}));
    // Without a stated expiry the lease runs 43200 seconds, twelve hours: issued at 08:00 UTC, it
    // ends at 20:00 UTC.
    if (!lease.expiresAt.isValid())
        lease.expiresAt = (lease.issuedAt.isValid() ? lease.issuedAt : now.toUTC()).addSecs(43200);
    lease.accountScope = text(v, {QStringLiteral("accountScope"), QStringLiteral("userId"), QStringLiteral("uid")});
    return lease;
}

void HttpCommerceBackend::acquireDeepSeekCredential(const QString &accessToken,
                                                    CommerceCallback<DeepSeekCredentialLease> callback)
{
    // The guard protects just the read of lastReplyDate. If the backend is gone, the callback
    // still runs and the reader gets an invalid service time.
    request(QStringLiteral("/v2/deepseek/key-lease"), Method::Get, accessToken, {},
            [guard = QPointer<HttpCommerceBackend>(this), callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok) {
                    callback(CommerceResult<DeepSeekCredentialLease>::failure(reply.error));
                    return;
                }
                DeepSeekCredentialLease lease = readCredentialLease(
                    reply.value, QDateTime::currentDateTimeUtc(), guard ? guard->lastReplyDate() : QDateTime());
                // A reply can succeed and still carry no key; it is reported as a failure so that
                // callers never receive a lease without one.
                if (lease.apiKey.isEmpty()) {
                    callback(CommerceResult<DeepSeekCredentialLease>::failure(
                        QStringLiteral("LEASE_MISSING_KEY"), QStringLiteral("DeepSeek key-lease 未返回 apiKey"), false,
                        false));
                    return;
                }
                callback(CommerceResult<DeepSeekCredentialLease>::success(std::move(lease)));
            });
}

} // namespace TelvoCommerce
