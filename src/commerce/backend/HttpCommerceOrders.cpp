// Points catalog, orders and payment intents, and the payment URL check.

#include "commerce/backend/CommerceBillingReaders.h"
#include "commerce/backend/CommerceJson.h"
#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/backend/PaymentFormSanitizer.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace TelvoCommerce {

namespace {

// Reads a field as text under one of several names; an empty result is how the readers below
// notice a missing field.
QString text(const QJsonValue &value, const QStringList &keys)
{
    return jsonText(jsonFirstValue(value, keys));
}

qint64 count(const QJsonValue &value, const QStringList &keys, qint64 fallback)
{
    return jsonInteger(jsonFirstValue(value, keys), fallback);
}

// Clamps before narrowing, so 3000000000 becomes 2147483647 instead of wrapping to a negative
// number.
int intCount(const QJsonValue &value, const QStringList &keys, int fallback)
{
    return int(std::clamp<qint64>(count(value, keys, fallback), std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
}

// Takes the message as a QString because createPaymentIntent may pass on the text reported by the
// form sanitizer.
CommerceError ownError(const char *code, const QString &message)
{
    return CommerceError{QString::fromLatin1(code), message, false, false};
}

} // namespace

// Converts an amount in yuan to cents by working on the digits, without a double, so no binary
// rounding creeps in. Halves round away from zero: "12.345" gives 1235 and "-12.345" gives -1235.
// Text that is not a number, or a result beyond qint64, gives nullopt.
std::optional<qint64> centsFromYuanText(const QString &raw)
{
    // The exponent is limited to six digits, which keeps its conversion and the shift computed
    // from it far from overflow.
    static const QRegularExpression decimal(
        QStringLiteral("^([+-]?)([0-9]*)(?:\\.([0-9]*))?(?:[eE]([+-]?[0-9]{1,6}))?$"));
    QString textValue = raw.trimmed();
    // Grouping commas are dropped wherever they stand, so "1,234.50" is read as 1234.50.
    textValue.remove(QLatin1Char(','));
    const QRegularExpressionMatch match = decimal.match(textValue);
    // Both digit groups are optional in the pattern, so "5." and ".5" pass; this test refuses text
    // such as "." or "+" that has no digit at all.
    if (!match.hasMatch() || (match.capturedLength(2) == 0 && match.capturedLength(3) == 0))
        return std::nullopt;
    const bool negative = match.captured(1) == QLatin1String("-");
    // value = digits x 10^(exponent - fraction digits); cents shift it by two.
    QString digits = match.captured(2) + match.captured(3);
    // For "1.5e3" the digits are "15" and the shift is 2 - 1 + 3 = 4, which gives 150000 cents, or
    // 1500 yuan.
    qint64 shift = 2 - match.capturedLength(3) + (match.capturedLength(4) ? match.captured(4).toLongLong() : 0);
    // At least one digit is kept, so zero remains "0". "0.05" has the digits "005", which shrink
    // to "5" with a shift of 0: five cents.
    while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
        digits.remove(0, 1);
    bool roundUp = false;
    if (shift < 0) {
        const qsizetype drop = std::min<qint64>(-shift, digits.size());
        // The first dropped digit decides the rounding. "0.005" drops its single digit 5 and
        // rounds up to one cent. When more places are dropped than there are digits, as in
        // "0.0005", the value is below a tenth of a cent and no rounding up takes place.
        if (-shift <= digits.size())
            roundUp = digits.at(digits.size() - drop).unicode() >= '5';
        digits.chop(drop);
        if (digits.isEmpty())
            digits = QStringLiteral("0");
        shift = 0;
    }
    qint64 cents = 0;
    for (const QChar c : digits) {
        // Each step is checked for overflow, so an overlong number ends as nullopt and not as a
        // wrapped amount.
        if (qMulOverflow(cents, qint64(10), &cents) || qAddOverflow(cents, qint64(c.unicode() - '0'), &cents))
            return std::nullopt;
    }
    if (roundUp && qAddOverflow(cents, qint64(1), &cents))
        return std::nullopt;
    // Stopping at zero matters for text like "0e999999", which would otherwise loop about a
    // million times. A nonzero amount overflows after at most nineteen steps and leaves through
    // the return below.
    for (qint64 i = 0; i < shift && cents != 0; ++i) {
        if (qMulOverflow(cents, qint64(10), &cents))
            return std::nullopt;
    }
    // The sum was built as a non-negative value, so negating it cannot overflow.
    return negative ? -cents : cents;
}

// Finds the amount for orders, plans, payment intents and invoice records alike. A cents field is
// preferred over a yuan field: {"amountCents": 1990} and {"amount": "19.9"} both give 1990.
qint64 jsonAmountCents(const QJsonValue &object)
{
    const QJsonValue centsField = jsonFirstValue(
        object, {QStringLiteral("amountCents"), QStringLiteral("priceCents"), QStringLiteral("moneyCents")});
    // A cents field that is not a finite whole number is passed over, and the yuan fields get
    // their turn.
    if (std::isfinite(jsonNumber(centsField, std::nan("")))) {
        if (const std::optional<qint64> cents = jsonWholeNumber(centsField))
            return *cents;
    }
    const QJsonValue yuanField = jsonFirstValue(
        object, {QStringLiteral("amount"), QStringLiteral("price"), QStringLiteral("money"), QStringLiteral("payAmount"),
                 QStringLiteral("paidAmount"), QStringLiteral("orderAmount"), QStringLiteral("totalAmount"),
                 QStringLiteral("sellPrice"), QStringLiteral("salesPrice"), QStringLiteral("originalPrice")});
    // A missing or unreadable amount becomes 0, so callers cannot tell it from a real zero.
    // readCommerceCatalog drops such plans.
    return centsFromYuanText(jsonText(yuanField)).value_or(0);
}

namespace {

// Words that deny payment. A substring test alone reads "unpaid" or
// "not_paid" as paid, so these are tested first.
bool statusSaysNotPaid(const QString &word)
{
    // The waiting states of the payment providers and the service as well:
    // WAIT_BUYER_PAY, NOTPAY, USERPAYING, pending, 待付款.
    static const QRegularExpression notPaid(
        QStringLiteral("unpaid|unsuccessful|incomplete|unfinished|wait|pending|paying|notpay|nopay|unpay"
                       "|not[^a-z]*(?:success|paid|completed?|finish|done|pay)|未支付|待支付|未付款|待付款|支付中|未成功"),
        QRegularExpression::CaseInsensitiveOption);
    // The pattern is not anchored, so one waiting word anywhere decides. In the "not" branch only
    // non-letters may stand before the second word: "not_paid" and "not paid" match, "nothing
    // paid" does not.
    return notPaid.match(word).hasMatch();
}

} // namespace

// Sorts free status text into four states by substring, and the order of the tests carries the
// meaning: denials of payment first, then paid, closed and failed. "TRADE_SUCCESS" gives Paid,
// "TRADE_CLOSED" Closed and "payment_failed" Failed.
CommerceOrderStatus orderStatusFromText(const QString &statusText)
{
    static const QRegularExpression paid(QStringLiteral("success|paid|completed|complete|finish|done|已支付|已完成|成功"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression closed(QStringLiteral("cancel|closed|expired|取消|关闭|过期"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression failed(QStringLiteral("fail|failed|失败"), QRegularExpression::CaseInsensitiveOption);
    const QString word = statusText.toLower();
    // The number code has to match in full: "1" is paid, while "10" matches nothing below and ends
    // as Pending.
    if (word == QLatin1String("1"))
        return CommerceOrderStatus::Paid;
    // Must stay ahead of the paid test, because "unpaid" contains "paid" and "incomplete" contains
    // "complete".
    if (statusSaysNotPaid(word))
        return CommerceOrderStatus::Pending;
    // Tested before closed and failed, so text that names both, such as "paid, closed", counts as
    // paid.
    if (paid.match(word).hasMatch())
        return CommerceOrderStatus::Paid;
    if (closed.match(word).hasMatch())
        return CommerceOrderStatus::Closed;
    if (failed.match(word).hasMatch())
        return CommerceOrderStatus::Failed;
    // Empty and unknown text stays Pending, so an unfamiliar word never settles an order either
    // way.
    return CommerceOrderStatus::Pending;
}

namespace {

// Fields about payment are listed ahead of the general status and state. An empty result means
// that the object names no state, which readCommerceOrders tests for.
QString orderStatusText(const QJsonValue &object)
{
    return text(object, {QStringLiteral("payStatus"), QStringLiteral("payState"), QStringLiteral("paymentStatus"),
                         QStringLiteral("orderStatus"), QStringLiteral("status"), QStringLiteral("state")});
}

} // namespace

// Reads an order from the submit reply, the payment result or a row of the list. The fallback id
// is for a caller that already knows which order it asked about; the others pass an empty string
// so that a missing id stays visible.
CommerceOrder readCommerceOrder(const QJsonValue &o, ProductKind kind, const QString &fallbackId)
{
    CommerceOrder order;
    order.kind = kind;
    // The order number keys follow the id keys, so a reply with just {"orderNo": "A7"} gets "A7"
    // as both id and number.
    order.id = text(o, {QStringLiteral("orderId"), QStringLiteral("id"), QStringLiteral("uuid"), QStringLiteral("orderNo"),
                        QStringLiteral("orderSn"), QStringLiteral("orderNumber"), QStringLiteral("tradeNo"),
                        QStringLiteral("outTradeNo")});
    if (order.id.isEmpty())
        order.id = fallbackId;
    order.orderNumber = text(o, {QStringLiteral("orderNo"), QStringLiteral("orderSn"), QStringLiteral("orderNumber"),
                                 QStringLiteral("tradeNo"), QStringLiteral("outTradeNo")});
    if (order.orderNumber.isEmpty())
        order.orderNumber = order.id;
    order.planId = text(o, {QStringLiteral("planId"), QStringLiteral("rechargeId"), QStringLiteral("rechargeID"),
                            QStringLiteral("ruleId")});
    order.displayName = text(o, {QStringLiteral("displayName"), QStringLiteral("title"), QStringLiteral("name"),
                                 QStringLiteral("label"), QStringLiteral("planName"), QStringLiteral("goodsName"),
                                 QStringLiteral("productName")});
    if (order.displayName.isEmpty())
        order.displayName = QStringLiteral("点数充值");
    order.amountCents = jsonAmountCents(o);
    // The comparison needs a JSON true: the number 1 or the string "true" does not count. A false
    // flag does not decide either; the status text is read then.
    if (jsonFirstValue(o, {QStringLiteral("paid"), QStringLiteral("isPaid")}) == QJsonValue(true))
        order.status = CommerceOrderStatus::Paid;
    else
        order.status = orderStatusFromText(orderStatusText(o));
    order.createdAt = jsonTime(jsonFirstValue(o, {QStringLiteral("createdAt"), QStringLiteral("createTime"),
                                                  QStringLiteral("createdTime")}));
    // Unlike the invoice reader, this one does not borrow the creation time, so an order without a
    // payment time keeps an invalid paidAt.
    order.paidAt = jsonTime(jsonFirstValue(o, {QStringLiteral("paidAt"), QStringLiteral("payTime"),
                                               QStringLiteral("paidTime"), QStringLiteral("paymentTime")}));
    return order;
}

// Settles one payment type for the whole catalog, then reads the plans and stamps that type on
// each of them.
CommerceCatalog readCommerceCatalog(const QJsonValue &v)
{
    int payType = 1;
    for (const QJsonValue &way : jsonList(v, {QStringLiteral("payWayList")})) {
        const int type = intCount(way, {QStringLiteral("payType")}, 1);
        // Type 2 wins as soon as it is met, default or not. Otherwise the last entry marked as
        // default decides: a list with just {"payType": 3, "isDefault": 1} gives 3, and a list
        // without a default keeps 1.
        if (type == 2) {
            payType = 2;
            break;
        }
        const QJsonValue isDefault = jsonFirstValue(way, {QStringLiteral("isDefault")});
        // The mark has to be the JSON number 1; a boolean true is not taken as a default.
        if (isDefault.isDouble() && isDefault.toDouble() == 1)
            payType = type;
    }
    CommerceCatalog catalog;
    for (const QJsonValue &entry : jsonList(v, {QStringLiteral("rechargeRule"), QStringLiteral("plans")})) {
        CommercePlan plan;
        plan.id = text(entry, {QStringLiteral("id"), QStringLiteral("planId"), QStringLiteral("rechargeID")});
        plan.points = count(entry, {QStringLiteral("power"), QStringLiteral("basePoints"), QStringLiteral("points")}, 0);
        plan.bonusPoints = count(entry, {QStringLiteral("givePower"), QStringLiteral("bonusPoints")}, 0);
        plan.amountCents = jsonAmountCents(entry);
        plan.validityDays = intCount(entry, {QStringLiteral("validityDays"), QStringLiteral("validDays")}, 0);
        // Just an explicit boolean blocks the purchase; a missing field or one of another type
        // leaves the plan purchasable.
        const QJsonValue canPurchase = jsonFirstValue(entry, {QStringLiteral("canPurchase")});
        plan.canPurchase = canPurchase.isBool() ? canPurchase.toBool() : true;
        plan.restrictionMessage =
            text(entry, {QStringLiteral("purchaseRestrictionReason"), QStringLiteral("restrictionMessage")});
        plan.payType = payType;
        plan.name = text(entry, {QStringLiteral("label"), QStringLiteral("title"), QStringLiteral("name")});
        // The substitute name counts the bonus in: 1000 points with 200 extra is shown as "1200
        // 点".
        if (plan.name.isEmpty())
            plan.name = QStringLiteral("%1 点").arg(plan.points + plan.bonusPoints);
        // A plan needs an id, which the order request sends, and a price of at least one cent.
        // This also removes plans whose price could not be read, since those arrive as 0.
        if (!plan.id.isEmpty() && plan.amountCents >= 1)
            catalog.plans.append(plan);
    }
    return catalog;
}

// Reads the recharge list, newest first. confirmCommerceOrder falls back on it, so the status
// given to a row here can decide whether a payment counts as confirmed.
QList<CommerceOrder> readCommerceOrders(const QJsonValue &v)
{
    QList<CommerceOrder> orders;
    const QJsonArray list = jsonList(v, {QStringLiteral("records"), QStringLiteral("list"), QStringLiteral("items"),
                                         QStringLiteral("rows"), QStringLiteral("orders"),
                                         QStringLiteral("rechargeOrders"), QStringLiteral("data")});
    for (const QJsonValue &entry : list) {
        // No fallback id is passed, so a row without an id or number shows up empty and is
        // skipped.
        CommerceOrder order = readCommerceOrder(entry, ProductKind::PointsRecharge, QString());
        if (order.id.isEmpty())
            continue;
        // The list holds recharge records: one without any state counts as
        // paid. One with a state is what that state says, so a waiting,
        // closed or unknown state never confirms a payment through the list.
        if (orderStatusText(entry).isEmpty()
            && jsonFirstValue(entry, {QStringLiteral("paid"), QStringLiteral("isPaid")}) != QJsonValue(false))
            order.status = CommerceOrderStatus::Paid;
        orders.append(order);
    }
    // The sort is stable, so orders with the same creation time, and those without one, keep the
    // order of the reply.
    std::stable_sort(orders.begin(), orders.end(), [](const CommerceOrder &a, const CommerceOrder &b) {
        // Dated orders go before undated ones. Settling this first means that dates are compared
        // just when both are valid, which keeps the ordering consistent, as the sort requires.
        if (a.createdAt.isValid() != b.createdAt.isValid())
            return a.createdAt.isValid();
        return a.createdAt.isValid() && a.createdAt > b.createdAt;
    });
    return orders;
}

// Accepts the named host itself and its subdomains, without regard to case.
bool paymentHostMatches(const QString &host, const QString &rawPattern)
{
    QString pattern = rawPattern.trimmed().toLower();
    // Leading dots are removed so that ".example.com" and "example.com" mean the same; a pattern
    // with nothing left matches no host.
    while (pattern.startsWith(QLatin1Char('.')))
        pattern.remove(0, 1);
    if (pattern.isEmpty())
        return false;
    const QString h = host.toLower();
    // The added dot makes the match end at a label boundary: "example.com" accepts
    // "pay.example.com" but not "myexample.com".
    return h == pattern || h.endsWith(QLatin1Char('.') + pattern);
}

// Decides whether a payment address may be used, for plain links and form targets alike. An empty
// URL is invalid and so refused, which lets createPaymentIntent pass an unset address.
bool HttpCommerceBackend::paymentUrlAllowed(const QUrl &url) const
{
    // An address with a user part before the host is refused whatever its host is.
    if (!url.isValid() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    // This scheme is accepted by itself; the host rules below apply to https addresses.
    if (scheme == QLatin1String("alipay"))
        return true;
    if (scheme != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    // The service's own host needs no entry in the allowed list, and its subdomains pass as well.
    if (paymentHostMatches(host, m_options.baseUrl.host(QUrl::FullyDecoded)))
        return true;
    return std::any_of(m_options.allowedPaymentHosts.begin(), m_options.allowedPaymentHosts.end(),
                       [&host](const QString &pattern) { return paymentHostMatches(host, pattern); });
}

// A reply without usable plans is still a success, with an empty catalog; only a failed request
// reaches the caller as an error.
void HttpCommerceBackend::fetchCommerceCatalog(const QString &accessToken, CommerceCallback<CommerceCatalog> callback)
{
    request(QStringLiteral("/translation-billing/recharge/center"), Method::Get, accessToken, {},
            [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok)
                    callback(CommerceResult<CommerceCatalog>::failure(reply.error));
                else
                    callback(CommerceResult<CommerceCatalog>::success(readCommerceCatalog(reply.value)));
            });
}

// Submits the chosen plan and turns the reply into an order. The purchase is captured by value
// because the reply is handled later, when the caller's reference may no longer be valid.
void HttpCommerceBackend::createCommerceOrder(const QString &accessToken, const PurchaseRequest &purchase,
                                              CommerceCallback<CommerceOrder> callback)
{
    const QJsonObject body{{QStringLiteral("id"), purchase.planId}, {QStringLiteral("payType"), purchase.payType}};
    request(QStringLiteral("/translation-billing/recharge/submit-order"), Method::Post, accessToken, body,
            [purchase, callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok) {
                    callback(CommerceResult<CommerceOrder>::failure(reply.error));
                    return;
                }
                CommerceOrder order = readCommerceOrder(reply.value, purchase.kind, QString());
                // The reply may leave the plan out, so the requested one is filled in.
                if (order.planId.isEmpty())
                    order.planId = purchase.planId;
                // Without an id the order cannot be paid or checked, since createPaymentIntent and
                // confirmCommerceOrder both send one. A successful reply lacking it is therefore
                // reported as a failure.
                if (order.id.isEmpty()) {
                    callback(CommerceResult<CommerceOrder>::failure(
                        ownError("ORDER_MISSING_ID", QStringLiteral("后台创建订单成功但未返回订单 ID"))));
                    return;
                }
                callback(CommerceResult<CommerceOrder>::success(std::move(order)));
            });
}

// Asks for the payment data of an order and accepts it as a link, a QR code or an HTML form.
// Whatever form it takes, its address must pass paymentUrlAllowed before the caller sees a
// success.
void HttpCommerceBackend::createPaymentIntent(const QString &accessToken, const QString &orderId, int payType,
                                              CommerceCallback<PaymentIntent> callback)
{
    const QJsonObject body{{QStringLiteral("orderId"), orderId}, {QStringLiteral("payType"), payType}};
    request(QStringLiteral("/translation-billing/recharge/prepay"), Method::Post, accessToken, body,
            [this, guard = QPointer<HttpCommerceBackend>(this), orderId,
             callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                // This test must come before paymentUrlAllowed, which reads members of the
                // backend. If the backend is gone, the callback is not called at all.
                if (!guard)
                    return;
                if (!reply.ok) {
                    callback(CommerceResult<PaymentIntent>::failure(reply.error));
                    return;
                }
                const QJsonValue &v = reply.value;
                PaymentIntent intent;
                intent.orderId = orderId;
                intent.orderNumber =
                    text(v, {QStringLiteral("orderNo"), QStringLiteral("orderSn"), QStringLiteral("orderNumber")});
                intent.amountCents = jsonAmountCents(v);
                QString urlText;
                // The reply may be a bare string, which is then the address itself. An object is
                // searched for its link fields first and for a QR code after that.
                if (v.isString()) {
                    urlText = v.toString().trimmed();
                } else {
                    urlText = text(v, {QStringLiteral("payUrl"), QStringLiteral("payURL"), QStringLiteral("url"),
                                       QStringLiteral("paymentUrl"), QStringLiteral("paymentURL"),
                                       QStringLiteral("codeUrl"), QStringLiteral("codeURL")});
                    if (urlText.isEmpty()) {
                        const QJsonValue qr = jsonFirstValue(v, {QStringLiteral("qrCode"), QStringLiteral("qrcode")});
                        // The QR code can be a string or an object with the address inside, so
                        // both shapes are read.
                        urlText = qr.isString()
                            ? qr.toString().trimmed()
                            : text(qr, {QStringLiteral("code_url"), QStringLiteral("codeUrl"), QStringLiteral("codeURL"),
                                        QStringLiteral("url"), QStringLiteral("payUrl"), QStringLiteral("paymentUrl")});
                    }
                }
                if (!urlText.isEmpty())
                    intent.paymentUrl = QUrl(urlText, QUrl::TolerantMode);
                const QString form =
                    text(v, {QStringLiteral("payForm"), QStringLiteral("paymentForm"), QStringLiteral("html")});
                // A form that is present must pass on its own: if it is rejected the whole intent
                // fails, even when the reply also holds an acceptable link.
                if (!form.isEmpty()) {
                    const SanitizedPaymentForm sanitized = sanitizePaymentForm(form);
                    if (!sanitized.error.isEmpty() || !sanitized.action.isValid() || sanitized.html.isEmpty()
                        || !paymentUrlAllowed(sanitized.action)) {
                        callback(CommerceResult<PaymentIntent>::failure(ownError(
                            "PAYMENT_FORM_REJECTED", sanitized.error.isEmpty()
                                                         ? QStringLiteral("支付表单未通过安全域名校验")
                                                         : sanitized.error)));
                        return;
                    }
                    intent.paymentForm = form;
                    intent.paymentFormAction = sanitized.action;
                }
                intent.expiresAt = jsonTime(jsonFirstValue(v, {QStringLiteral("expiresAt"), QStringLiteral("expireAt")}));
                // One usable way to pay is enough: an allowed link, or a form whose target is
                // allowed. An unset link fails the first test and leaves the decision to the form.
                if (!paymentUrlAllowed(intent.paymentUrl)
                    && !(!intent.paymentForm.isEmpty() && paymentUrlAllowed(intent.paymentFormAction))) {
                    callback(CommerceResult<PaymentIntent>::failure(
                        ownError("PAYMENT_URL_REJECTED", QStringLiteral("后台未返回可用的支付宝支付信息"))));
                    return;
                }
                callback(CommerceResult<PaymentIntent>::success(std::move(intent)));
            });
}

// Looks up one order's payment result, and searches the order list when that endpoint answers not
// found. Success means that the order was read, not that it was paid: the caller has to look at
// its status.
void HttpCommerceBackend::confirmCommerceOrder(const QString &accessToken, const QString &orderId,
                                               CommerceCallback<CommerceOrder> callback)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("orderId"), orderId);
    query.addQueryItem(QStringLiteral("from"), QStringLiteral("recharge"));
    request(QStringLiteral("/pay/getPayResult?") + query.toString(QUrl::FullyEncoded), Method::Get, accessToken, {},
            [guard = QPointer<HttpCommerceBackend>(this), accessToken, orderId,
             callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!guard)
                    return;
                if (reply.ok) {
                    // The requested id is passed as the fallback, so a reply that names no order
                    // still yields one under the id the caller knows.
                    callback(CommerceResult<CommerceOrder>::success(
                        readCommerceOrder(reply.value, ProductKind::PointsRecharge, orderId)));
                    return;
                }
                // Just a 404 leads to the list. Other errors are reported as they are, so a
                // network fault or a refused token does not start a second request.
                if (reply.error.code != QLatin1String("HTTP_404")) {
                    callback(CommerceResult<CommerceOrder>::failure(reply.error));
                    return;
                }
                // The callback is copied here because the enclosing lambda is const and cannot
                // move it out. The guard was tested above, before this call on the backend.
                guard->fetchCommerceOrders(accessToken, [orderId, callback](CommerceResult<QList<CommerceOrder>> list) {
                    if (!list.ok) {
                        callback(CommerceResult<CommerceOrder>::failure(list.error));
                        return;
                    }
                    for (const CommerceOrder &order : std::as_const(list.value)) {
                        // The caller may hold either the id or the order number, so both are
                        // compared, and the first match in the sorted list is delivered.
                        if (order.id == orderId || order.orderNumber == orderId) {
                            callback(CommerceResult<CommerceOrder>::success(order));
                            return;
                        }
                    }
                    callback(CommerceResult<CommerceOrder>::failure(
                        ownError("ORDER_NOT_FOUND", QStringLiteral("支付订单不存在"))));
                });
            });
}

// Asks for a single page with a page size of 100 and requests no further one, so sorting, and the
// search in confirmCommerceOrder, cover just the orders in that reply.
void HttpCommerceBackend::fetchCommerceOrders(const QString &accessToken,
                                              CommerceCallback<QList<CommerceOrder>> callback)
{
    request(QStringLiteral("/translation-billing/recharge/orders?page=1&pageSize=100"), Method::Get, accessToken, {},
            [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                if (!reply.ok)
                    callback(CommerceResult<QList<CommerceOrder>>::failure(reply.error));
                else
                    callback(CommerceResult<QList<CommerceOrder>>::success(readCommerceOrders(reply.value)));
            });
}

} // namespace TelvoCommerce
