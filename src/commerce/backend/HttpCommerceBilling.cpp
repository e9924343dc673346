// Billing estimate and settlement.

#include "commerce/backend/CommerceBillingReaders.h"
#include "commerce/backend/CommerceJson.h"
#include "commerce/backend/HttpCommerceBackend.h"

#include <QCryptographicHash>

#include <cmath>

namespace TelvoCommerce {

namespace {

QJsonValue field(const QJsonValue &value, const QStringList &keys)
{
    return jsonFirstValue(value, keys);
}

// Usage metadata reaches the wire only through the keys named here.
void addUsage(QJsonObject &body, const UsageDescriptor &usage)
{
    // Both the estimate and the settlement build their bodies through this function, so the two
    // describe the same usage in the same way.
    body.insert(QStringLiteral("scene"), billingSceneKey(usage));
    body.insert(QStringLiteral("pageCount"), usage.units);
    // Excel usage sends its units under both names, with the same value.
    if (usage.scene == BillingScene::Excel)
        body.insert(QStringLiteral("a4PageCount"), usage.units);
    const QVariant characters = usage.metadata.value(QStringLiteral("billableCharacters"));
    bool ok = false;
    qint64 count = characters.toLongLong(&ok);
    // Text such as "12.6" is not a whole number, so it is read as a double and rounded to 13. The
    // bound stays below the qint64 maximum of about 9.22e18, beyond which the rounded value would
    // not fit. Text that is no number gives 0.
    if (!ok) {
        const double number = characters.toDouble(&ok);
        count = ok && std::isfinite(number) && std::abs(number) < 9.2e18 ? qint64(std::llround(number)) : 0;
    }
    // Zero and negative counts are left out of the body rather than sent.
    if (count > 0)
        body.insert(QStringLiteral("characterCount"), count);
}

} // namespace

QString billingSceneKey(const UsageDescriptor &usage)
{
    if (usage.scene == BillingScene::Custom) {
        // A blank custom name falls back to "custom", so the scene is not sent empty.
        const QString custom = usage.customScene.trimmed();
        return custom.isEmpty() ? QStringLiteral("custom") : custom;
    }
    return billingSceneName(usage.scene);
}

QString settlementRequestId(const QString &idempotencyKey)
{
    const QString key = idempotencyKey.trimmed();
    // Keys of up to 64 characters go out unchanged. A longer one becomes "d-" and the first 32 hex
    // digits of its SHA-256, 34 characters in all. The same key gives the same id each time, so a
    // repeated settlement can be recognised.
    if (key.size() <= 64)
        return key;
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("d-") + QString::fromLatin1(digest.left(32));
}

QJsonObject billingEstimateBody(const UsageDescriptor &usage)
{
    QJsonObject body;
    addUsage(body, usage);
    return body;
}

QJsonObject billingSettlementBody(const UsageDescriptor &usage, const QString &idempotencyKey)
{
    QJsonObject body;
    body.insert(QStringLiteral("requestId"), settlementRequestId(idempotencyKey));
    addUsage(body, usage);
    // A missing entry, or one that is not a map, converts to an empty map and is left out.
    for (const char *name : {"aiUsageSummary", "billingGroup"}) {
        const QJsonObject map = QJsonObject::fromVariantMap(usage.metadata.value(QLatin1StringView(name)).toMap());
        if (!map.isEmpty())
            body.insert(QLatin1StringView(name), map);
    }
    return body;
}

BillingEstimate readBillingEstimate(const QJsonValue &v, qint64 requestedUnits)
{
    // Gaps in the reply are filled from what is known: units from the request, and the power from
    // the units, one for one. For 12 requested units, a reply of only {"currentPower":10} gives a
    // cost of 12 and a balance after of -2, hence not affordable, with the default reason.
    BillingEstimate estimate;
    estimate.units = jsonInteger(field(v, {QStringLiteral("pageCount"), QStringLiteral("a4PageCount"),
                                           QStringLiteral("billableUnits"), QStringLiteral("units")}),
                                 requestedUnits);
    estimate.estimatedPower = jsonInteger(field(v, {QStringLiteral("deductedPower"), QStringLiteral("deductPower"),
                                                    QStringLiteral("estimatedPower"), QStringLiteral("estimatedAmount")}),
                                          estimate.units);
    const std::optional<qint64> balance = jsonWholeNumber(field(
        v, {QStringLiteral("currentPower"), QStringLiteral("currentBalance"), QStringLiteral("balance"),
            QStringLiteral("power")}));
    // The balance fields are set only when the service gave a whole number; balanceKnown tells a
    // real 0 from no answer.
    if (balance) {
        estimate.balanceKnown = true;
        estimate.currentBalance = *balance;
        estimate.balanceAfter = *balance - estimate.estimatedPower;
    }
    const QJsonValue canAfford = field(v, {QStringLiteral("canAfford"), QStringLiteral("allowed")});
    // A boolean from the service overrules the sign of the computed balance, in either direction.
    estimate.canAfford = canAfford.isBool() ? canAfford.toBool() : estimate.balanceAfter >= 0;
    estimate.reason = jsonText(field(v, {QStringLiteral("reason"), QStringLiteral("message")}));
    if (!estimate.canAfford && estimate.reason.isEmpty())
        estimate.reason = QStringLiteral("余额不足");
    return estimate;
}

BillingSettlement readBillingSettlement(const QJsonValue &v, qint64 requestedUnits, const QString &idempotencyKey)
{
    BillingSettlement settlement;
    settlement.status = 1;
    settlement.idempotencyKey = idempotencyKey.trimmed();
    // Without a charge in the reply, the requested units are taken as the amount charged.
    settlement.chargedPower = jsonInteger(field(v, {QStringLiteral("deductedPower"), QStringLiteral("chargedPower"),
                                                    QStringLiteral("chargedAmount"), QStringLiteral("deductPower")}),
                                          requestedUnits);
    const std::optional<qint64> remaining = jsonWholeNumber(field(
        v, {QStringLiteral("remainingPower"), QStringLiteral("remainingBalance"), QStringLiteral("balance"),
            QStringLiteral("currentPower")}));
    // The flag lets a caller tell an empty account from a reply that names no balance.
    if (remaining) {
        settlement.remainingBalance = *remaining;
        settlement.hasRemainingBalance = true;
    }
    settlement.serverRecordId =
        jsonText(field(v, {QStringLiteral("requestId"), QStringLiteral("recordId"), QStringLiteral("id")}));
    return settlement;
}

void HttpCommerceBackend::estimateBilling(const QString &accessToken, const UsageDescriptor &usage,
                                          CommerceCallback<BillingEstimate> callback)
{
    // Zero units may be estimated, whereas settleBilling requires at least 1.
    if (usage.units < 0) {
        postResult(std::move(callback), CommerceResult<BillingEstimate>::failure(
                                            QStringLiteral("INVALID_BILLING_UNITS"),
                                            QStringLiteral("计费单位不能小于 0"), false, false));
        return;
    }
    // Copied because usage is a reference that may be gone when the reply arrives.
    const qint64 units = usage.units;
    request(QStringLiteral("/translation-billing/estimate"), Method::Post, accessToken, billingEstimateBody(usage),
            [units, callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok)
                    callback(CommerceResult<BillingEstimate>::failure(reply.error));
                else
                    callback(CommerceResult<BillingEstimate>::success(readBillingEstimate(reply.value, units)));
            });
}

void HttpCommerceBackend::settleBilling(const QString &accessToken, const UsageDescriptor &usage,
                                        const QString &idempotencyKey, CommerceCallback<BillingSettlement> callback)
{
    const QString key = idempotencyKey.trimmed();
    // The operation id is required here but is not put into the body; the request is identified by
    // the requestId derived from the key.
    if (usage.operationId.trimmed().isEmpty() || usage.units < 1 || key.isEmpty()) {
        postResult(std::move(callback), CommerceResult<BillingSettlement>::failure(
                                            QStringLiteral("INVALID_BILLING_SETTLEMENT"),
                                            QStringLiteral("结算操作号、计费单位和幂等键不能为空"), false, false));
        return;
    }
    const qint64 units = usage.units;
    // The callback captures the whole trimmed key, so the settlement returns that key even when a
    // digest was sent in its place.
    request(QStringLiteral("/translation-billing/consume"), Method::Post, accessToken,
            billingSettlementBody(usage, key),
            [units, key, callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok)
                    callback(CommerceResult<BillingSettlement>::failure(reply.error));
                else
                    callback(CommerceResult<BillingSettlement>::success(readBillingSettlement(reply.value, units, key)));
            });
}

} // namespace TelvoCommerce
