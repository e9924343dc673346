// Invoice endpoints: each path is tried short first, then under
// "/translation-billing" when the service answers not found.

#include "commerce/backend/CommerceBillingReaders.h"
#include "commerce/backend/CommerceJson.h"
#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/HttpCommerceBackend.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace TelvoCommerce {

namespace {

// Joins key lookup and text conversion in one step. The readers below treat an empty result as a
// missing field and then apply their own fallback.
QString text(const QJsonValue &value, const QStringList &keys)
{
    return jsonText(jsonFirstValue(value, keys));
}

QStringList invoicePaths(const QString &path)
{
    // Both candidates share one suffix: "/invoice/request" yields "/invoice/request" and
    // "/translation-billing/invoice/request". The list order is the order of the attempts.
    return {path, QStringLiteral("/translation-billing") + path};
}

// The word is compared in upper case, so "sent" and "SENT" agree, and both spellings of cancelled
// are accepted. An empty or unknown word ends as Pending, so a status this code does not know
// never makes the record unreadable.
InvoiceRecordStatus invoiceStatus(const QString &word)
{
    const QString upper = word.toUpper();
    if (upper == QLatin1String("PROCESSING"))
        return InvoiceRecordStatus::Processing;
    if (upper == QLatin1String("INVOICED"))
        return InvoiceRecordStatus::Invoiced;
    if (upper == QLatin1String("SENT"))
        return InvoiceRecordStatus::Sent;
    if (upper == QLatin1String("REJECTED"))
        return InvoiceRecordStatus::Rejected;
    if (upper == QLatin1String("CANCELLED") || upper == QLatin1String("CANCELED"))
        return InvoiceRecordStatus::Cancelled;
    return InvoiceRecordStatus::Pending;
}

// The code is read as Latin-1 and must stay plain ASCII, while the message is decoded as UTF-8
// because the callers pass Chinese literals.
CommerceError ownError(const char *code, const char *message)
{
    return CommerceError{QString::fromLatin1(code), QString::fromUtf8(message), false, false};
}

} // namespace

// Serves both the list of orders open for invoicing and the items inside an invoice record. It
// never rejects an entry itself: an entry without an id comes back with an empty orderId, and the
// callers drop it.
InvoiceEligibleOrder readInvoiceEligibleOrder(const QJsonValue &entry)
{
    InvoiceEligibleOrder order;
    // The order number is the last key, so an entry that holds just {"orderNo": "A7"} still gets
    // the id "A7" and is kept by the callers.
    order.orderId = text(entry, {QStringLiteral("orderId"), QStringLiteral("id"), QStringLiteral("uuid"),
                                 QStringLiteral("orderNo")});
    order.orderNo = text(entry, {QStringLiteral("orderNo"), QStringLiteral("orderNumber"), QStringLiteral("orderSn")});
    // The fallback also runs the other way: {"id": "42"} gives the order number "42".
    if (order.orderNo.isEmpty())
        order.orderNo = order.orderId;
    order.displayName = text(entry, {QStringLiteral("displayName"), QStringLiteral("name"), QStringLiteral("title")});
    if (order.displayName.isEmpty())
        order.displayName = QStringLiteral("点数充值");
    order.amountCents = jsonAmountCents(entry);
    // The creation time stands in when the entry has no payment time, so paidAt may hold the
    // moment the order was made.
    order.paidAt = jsonTime(jsonFirstValue(entry, {QStringLiteral("paidAt"), QStringLiteral("payTime"),
                                                   QStringLiteral("createdAt"), QStringLiteral("createTime")}));
    return order;
}

InvoiceAvailableOrders readInvoiceAvailableOrders(const QJsonValue &reply)
{
    InvoiceAvailableOrders available;
    for (const QJsonValue &entry : jsonList(reply, {QStringLiteral("rechargeOrders"), QStringLiteral("recharges"),
                                                    QStringLiteral("recharge"), QStringLiteral("orders")})) {
        InvoiceEligibleOrder order = readInvoiceEligibleOrder(entry);
        // An order without an id could not be invoiced anyway, since checkInvoiceApplication
        // refuses a blank order id.
        if (!order.orderId.isEmpty())
            available.rechargeOrders.append(order);
    }
    return available;
}

// Reads one record for three callers: the submit reply, each row of the record list and the detail
// reply. Missing fields stay empty or take a default, and no error is raised here, so callers that
// need an id or number must test for it.
InvoiceRecord readInvoiceRecord(const QJsonValue &v)
{
    InvoiceRecord record;
    record.id = text(v, {QStringLiteral("id"), QStringLiteral("requestId"), QStringLiteral("invoiceRequestId"),
                         QStringLiteral("uuid")});
    record.requestNo = text(v, {QStringLiteral("requestNo"), QStringLiteral("invoiceRequestNo"), QStringLiteral("applyNo"),
                                QStringLiteral("no")});
    // The number falls back on the id but not the reverse. A record with just a request number
    // therefore has an empty id, which fetchInvoiceRecordDetail would refuse.
    if (record.requestNo.isEmpty())
        record.requestNo = record.id;
    record.amountCents = jsonAmountCents(v);
    record.status = invoiceStatus(text(v, {QStringLiteral("status"), QStringLiteral("state")}));
    record.createdAt = jsonTime(jsonFirstValue(v, {QStringLiteral("createdAt"), QStringLiteral("requestedAt"),
                                                   QStringLiteral("applyTime"), QStringLiteral("createdTime")}));
    // Uses the same coding as checkInvoiceApplication, where 1 is a company invoice. A missing or
    // different word counts as 0, personal.
    record.invoiceType =
        text(v, {QStringLiteral("invoiceType"), QStringLiteral("type")}).toUpper() == QLatin1String("COMPANY") ? 1 : 0;
    record.email = text(v, {QStringLiteral("email")});
    record.title = text(v, {QStringLiteral("title")});
    record.taxNo = text(v, {QStringLiteral("taxNo"), QStringLiteral("taxNumber"), QStringLiteral("taxId")});
    record.remark = text(v, {QStringLiteral("remark")});
    record.rejectReason =
        text(v, {QStringLiteral("rejectReason"), QStringLiteral("rejectedReason"), QStringLiteral("reason")});
    record.sentAt = jsonTime(
        jsonFirstValue(v, {QStringLiteral("sentAt"), QStringLiteral("sendTime"), QStringLiteral("sentTime")}));
    QJsonArray entries = jsonList(v, {QStringLiteral("items"), QStringLiteral("orders"), QStringLiteral("orderItems"),
                                      QStringLiteral("details"), QStringLiteral("invoiceItems")});
    // Recharge orders are looked up apart from the other item lists, so a record that carries both
    // "items" and "rechargeOrders" keeps the entries of both, with the recharge orders last.
    const QJsonValue recharge = jsonFirstValue(v, {QStringLiteral("rechargeOrders")});
    if (recharge.isArray()) {
        for (const QJsonValue &entry : recharge.toArray())
            entries.append(entry);
    }
    // The const view lets the loop read the array without detaching it, which a range-for over a
    // non-const Qt container can do.
    for (const QJsonValue &entry : std::as_const(entries)) {
        InvoiceEligibleOrder order = readInvoiceEligibleOrder(entry);
        if (!order.orderId.isEmpty())
            record.items.append(order);
    }
    return record;
}

QList<InvoiceRecord> readInvoiceRecords(const QJsonValue &reply)
{
    QList<InvoiceRecord> records;
    for (const QJsonValue &entry : jsonList(reply, {QStringLiteral("records"), QStringLiteral("requests"),
                                                    QStringLiteral("list"), QStringLiteral("items"),
                                                    QStringLiteral("rows")})) {
        InvoiceRecord record = readInvoiceRecord(entry);
        // Either handle is enough to keep a row. It is dropped when both the id and the request
        // number are empty, since nothing could then refer to it.
        if (!record.id.isEmpty() || !record.requestNo.isEmpty())
            records.append(record);
    }
    return records;
}

// Validates the form and builds the request body in one pass. The checks run as email, title, tax
// number, items, and the first failure returns at once, so their order decides which message the
// user sees. The body is filled only after all checks pass; submitInvoiceApplication tells the two
// outcomes apart by error.code.
InvoiceApplicationCheck checkInvoiceApplication(const InvoiceApplication &application)
{
    static const QRegularExpression email(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    InvoiceApplicationCheck check;
    const QString address = application.email.trimmed();
    const QString title = application.title.trimmed();
    const bool company = application.invoiceType == 1;
    // A tax number left over on a personal application is discarded here, so the body carries an
    // empty taxNo in that case instead of the typed one.
    const QString taxNo = company ? application.taxNo.trimmed() : QString();
    if (!email.match(address).hasMatch()) {
        check.error = ownError("INVALID_INVOICE_EMAIL", "请输入有效的发票接收邮箱");
        return check;
    }
    if (title.isEmpty()) {
        check.error = ownError("INVALID_INVOICE_TITLE", "请填写发票抬头");
        return check;
    }
    if (company && taxNo.isEmpty()) {
        check.error = ownError("INVALID_INVOICE_TAX_NO", "企业发票请填写税号");
        return check;
    }
    if (application.items.isEmpty()) {
        check.error = ownError("INVOICE_ITEMS_EMPTY", "请至少选择一笔可开发票订单");
        return check;
    }
    QJsonArray items;
    for (const InvoiceApplicationItem &item : application.items) {
        const QString orderId = item.orderId.trimmed();
        // One blank id refuses the whole application; skipping it would invoice fewer orders than
        // the user selected.
        if (orderId.isEmpty()) {
            check.error = ownError("INVALID_INVOICE_ORDER", "发票订单 ID 不能为空");
            return check;
        }
        items.append(QJsonObject{{QStringLiteral("orderType"), QStringLiteral("RECHARGE")},
                                 {QStringLiteral("orderId"), orderId}});
    }
    check.body = QJsonObject{{QStringLiteral("email"), address},
                             {QStringLiteral("invoiceType"), company ? QStringLiteral("COMPANY") : QStringLiteral("PERSONAL")},
                             {QStringLiteral("title"), title},
                             {QStringLiteral("taxNo"), taxNo},
                             {QStringLiteral("remark"), application.remark.trimmed()},
                             {QStringLiteral("items"), items}};
    return check;
}

// Encodes the id so that it stays a single path segment: "a/b" becomes "a%2Fb" and adds no extra
// level. The encoded bytes are plain ASCII, so the Latin-1 conversion loses nothing.
QString invoicePathSegment(const QString &requestId)
{
    return QString::fromLatin1(requestId.trimmed().toUtf8().toPercentEncoding("-._~"));
}

// Errors are handed on unchanged. A successful reply whose entries all lack an id is still a
// success, with an empty list.
void HttpCommerceBackend::fetchInvoiceAvailableOrders(const QString &accessToken,
                                                      CommerceCallback<InvoiceAvailableOrders> callback)
{
    requestWithNotFoundFallback(invoicePaths(QStringLiteral("/invoice/available-orders")), Method::Get, accessToken, {},
                                [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                                    if (!reply.ok)
                                        callback(CommerceResult<InvoiceAvailableOrders>::failure(reply.error));
                                    else
                                        callback(CommerceResult<InvoiceAvailableOrders>::success(
                                            readInvoiceAvailableOrders(reply.value)));
                                });
}

// Sends the body built by checkInvoiceApplication and reads the reply as the new record. The
// record is passed on as read, so its id may be empty if the reply names none.
void HttpCommerceBackend::submitInvoiceApplication(const QString &accessToken, const InvoiceApplication &application,
                                                   CommerceCallback<InvoiceRecord> callback)
{
    const InvoiceApplicationCheck check = checkInvoiceApplication(application);
    // A failed check ends here without a network request, and the refusal reaches the caller
    // through postResult.
    if (!check.error.code.isEmpty()) {
        postResult(std::move(callback), CommerceResult<InvoiceRecord>::failure(check.error));
        return;
    }
    requestWithNotFoundFallback(invoicePaths(QStringLiteral("/invoice/request")), Method::Post, accessToken, check.body,
                                [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                                    if (!reply.ok)
                                        callback(CommerceResult<InvoiceRecord>::failure(reply.error));
                                    else
                                        callback(CommerceResult<InvoiceRecord>::success(readInvoiceRecord(reply.value)));
                                });
}

// Delivers the rows that readInvoiceRecords keeps, so the list can be shorter than the one in the
// reply.
void HttpCommerceBackend::fetchInvoiceRecords(const QString &accessToken,
                                              CommerceCallback<QList<InvoiceRecord>> callback)
{
    requestWithNotFoundFallback(invoicePaths(QStringLiteral("/invoice/my-requests")), Method::Get, accessToken, {},
                                [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
                                    if (!reply.ok)
                                        callback(CommerceResult<QList<InvoiceRecord>>::failure(reply.error));
                                    else
                                        callback(CommerceResult<QList<InvoiceRecord>>::success(
                                            readInvoiceRecords(reply.value)));
                                });
}

void HttpCommerceBackend::fetchInvoiceRecordDetail(const QString &accessToken, const QString &requestId,
                                                   CommerceCallback<InvoiceRecord> callback)
{
    // Without this test a blank id would leave the path "/invoice/my-requests/", which no longer
    // names a single record.
    if (requestId.trimmed().isEmpty()) {
        postResult(std::move(callback), CommerceResult<InvoiceRecord>::failure(
                                            ownError("INVALID_INVOICE_REQUEST_ID", "发票申请 ID 不能为空")));
        return;
    }
    // The id is encoded before the two candidate paths are built, so both carry the same segment:
    // "R 7" gives "/invoice/my-requests/R%207".
    requestWithNotFoundFallback(
        invoicePaths(QStringLiteral("/invoice/my-requests/") + invoicePathSegment(requestId)), Method::Get, accessToken,
        {}, [callback = std::move(callback)](CommerceResult<QJsonValue> reply) {
            if (!reply.ok)
                callback(CommerceResult<InvoiceRecord>::failure(reply.error));
            else
                callback(CommerceResult<InvoiceRecord>::success(readInvoiceRecord(reply.value)));
        });
}

} // namespace TelvoCommerce
