/*
 * Builds the query of a ledger page and turns the reply into records with totals and summary
 * figures. parseLedgerPage finds the entries with jsonList, passes each object among them to
 * parseLedgerRecord, then reads paging and summary values from the reply as a whole. Both parsers
 * look fields up through EntryFields, which returns the first present name of a list, so the order
 * inside each key list decides which value wins. Within a record the category has to be settled
 * first, because the billable count and the fallback description depend on it.
 */
#include "commerce/backend/CommerceLedgerReader.h"

#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/CommerceJson.h"
#include "commerce/backend/CommerceQuery.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace TelvoCommerce {

namespace {

// Passed as the default where "not told" must stay distinct from a real 0. NaN compares false with
// everything, so test it with std::isfinite or a negated comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty result means the filter does not narrow the list; ledgerQueryText then leaves the
// parameter out.
QString wireValue(LedgerFilter filter)
{
    switch (filter) {
    case LedgerFilter::Translation:
        return u"translation"_s;
    case LedgerFilter::Recharge:
        return u"recharge"_s;
    case LedgerFilter::Adjustment:
        return u"adjustment"_s;
    default:
        return {};
    }
}

QString wireValue(LedgerDateFilter filter)
{
    switch (filter) {
    case LedgerDateFilter::Today:
        return u"today"_s;
    case LedgerDateFilter::Month:
        return u"month"_s;
    case LedgerDateFilter::Week:
        return u"week"_s;
    default:
        return {};
    }
}

// The fields of one entry. Most entries are flat: their members are put in a
// table once, and each of the ~30 key lists is a few hash look-ups instead of
// a scan of the object per key (the ledger read took 5.7x the JSON parse
// before, 3x is the budget). Entries with nested objects go through
// jsonFirstValue, which also searches below.
class EntryFields
{
public:
    // A value that is not an object gives an empty table, so every look-up ends in Null and the
    // callers' defaults apply.
    explicit EntryFields(const QJsonValue &value) : m_value(value)
    {
        const QJsonObject object = value.toObject();
        m_present.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QJsonValue member = it.value();
            if (member.isObject()) {
                // From here on the table may be incomplete and must not be read; first() checks
                // this flag before anything else. Arrays do not set it, because jsonFirstValue
                // does not search inside them either.
                m_nested = true;
                return;
            }
            // What jsonFirstValue counts as present.
            if (member.isNull() || member.isUndefined() || (member.isString() && member.toString().trimmed().isEmpty()))
                continue;
            m_present.insert(it.key(), member);
        }
    }

    // Both paths must give the same answer for a flat entry, so a change to what jsonFirstValue
    // counts as present has to be made in the constructor too.
    QJsonValue first(const QStringList &names) const
    {
        if (m_nested)
            return jsonFirstValue(m_value, names);
        for (const QString &name : names) {
            const auto found = m_present.constFind(name);
            if (found != m_present.constEnd())
                return *found;
        }
        return QJsonValue::Null;
    }

private:
    QJsonValue m_value;
    QHash<QString, QJsonValue> m_present;
    bool m_nested = false;
};

QString textOf(const EntryFields &fields, const QStringList &names)
{
    return jsonText(fields.first(names));
}

// Only the first present name is parsed. With fileCount "abc" and files 3 the result is the
// default, not 3.
double numberOf(const EntryFields &fields, const QStringList &names, double defaultValue)
{
    return jsonNumber(fields.first(names), defaultValue);
}

// Rounded half away from zero; the default for what 64 bits cannot hold.
qint64 rounded(double number, qint64 defaultValue)
{
    // Wrapping the double reuses the range and NaN checks of jsonWholeNumber: 2.5 gives 3, while
    // 1e30 gives the default.
    return jsonWholeNumber(QJsonValue(number)).value_or(defaultValue);
}

// A count the entry tells: finite and not below zero, else -1.
qint64 countOf(const EntryFields &entry, const QStringList &names)
{
    const double number = numberOf(entry, names, kNaN);
    // Written as a negation so that NaN, the mark for a missing or unreadable count, is caught as
    // well; `number < 0` would let it through.
    if (!(number >= 0))
        return -1;
    return rounded(number, -1);
}

struct CategoryRule
{
    QRegularExpression pattern;
    LedgerFilter category;
    // Becomes the record's categoryLabel.
    QString label;
    // Becomes the record's description when the entry brings none of its own.
    QString title;
};

// First match decides; a refund of a drawing is an adjustment.
const QList<CategoryRule> &categoryRules()
{
    static const auto options = QRegularExpression::CaseInsensitiveOption;
    // Patterns match anywhere in the text, even inside a word, so the order of the rules carries
    // meaning. "pdf charge" is a translation only because the document rule stands before the one
    // holding "charge". The last pattern also takes an "r" at the start of a word followed by at
    // least six digits, such as "r123456".
    static const QList<CategoryRule> rules{
        {QRegularExpression(u"refund|return|adjust|manual|补偿|退款|调整|返还"_s, options), LedgerFilter::Adjustment,
         u"退款/调整"_s, u"账务调整"_s},
        {QRegularExpression(u"cad|dxf|dwg|drawing|draw|图纸"_s, options), LedgerFilter::Translation, u"图纸翻译"_s,
         u"图纸翻译扣费"_s},
        {QRegularExpression(u"doc|document|pdf|word|excel|ppt|xlsx|docx|txt|text|文档"_s, options),
         LedgerFilter::Translation, u"文档翻译"_s, u"文档翻译"_s},
        {QRegularExpression(u"asr|audio|voice|speech|语音"_s, options), LedgerFilter::Translation, u"语音识别"_s,
         u"语音识别"_s},
        {QRegularExpression(u"recharge|top.?up|charge|充值|购买|加点|套餐|\\br\\d{6,}"_s, options),
         LedgerFilter::Recharge, u"充值"_s, u"点数充值"_s},
    };
    return rules;
}

const QRegularExpression &progressPattern()
{
    // Not anchored, so "3 / 5" is also found inside a longer text. The first number is the
    // completed count, the second the planned one.
    static const QRegularExpression pattern(u"(\\d+)\\s*/\\s*(\\d+)"_s);
    return pattern;
}

// A whole page/size product can pass 32 bits; it is compared in 64.
bool morePagesThan(const LedgerQuery &query, int total)
{
    // With 20 per page and a total of 45, page 2 gives 40 < 45, so more follows; page 3 gives 60
    // and ends the list. The query is used as passed, without the clamping done in
    // ledgerQueryText.
    return qint64(query.page) * qint64(query.pageSize) < qint64(total);
}

// The caller must pass a finite number. Clamping comes before the cast because converting a double
// outside the range of int is undefined behaviour.
int clampedTotal(double number)
{
    const double whole = std::round(number);
    return int(std::clamp(whole, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

} // namespace

QString ledgerQueryText(const LedgerQuery &query)
{
    // Out-of-range values are corrected rather than refused: page 0 is sent as 1 and a page size
    // of 500 as 100.
    QList<QPair<QString, QString>> items{{u"page"_s, QString::number(std::max(query.page, 1))},
                                         {u"pageSize"_s, QString::number(std::clamp(query.pageSize, 1, 100))},
                                         {u"aggregation"_s, u"folder"_s}};
    const QString type = wireValue(query.filter);
    if (!type.isEmpty()) {
        // The same value goes out under both names.
        items.append({u"type"_s, type});
        items.append({u"businessType"_s, type});
    }
    const QString date = wireValue(query.dateFilter);
    if (!date.isEmpty())
        items.append({u"dateFilter"_s, date});
    const QString keyword = query.keyword.trimmed();
    if (!keyword.isEmpty())
        items.append({u"keyword"_s, keyword});
    return commerceQueryText(items);
}

QString ledgerCountText(double number)
{
    const double a = std::fabs(number);
    // NaN and infinities give an empty text.
    if (!std::isfinite(a))
        return {};
    const double whole = std::round(a);
    // The tolerance hides floating-point noise: 2.99999999 is shown as "3".
    if (std::fabs(a - whole) <= 1e-7)
        return QString::number(whole, 'f', 0);
    QString text = QString::number(a, 'f', 6);
    while (text.endsWith(u'0'))
        text.chop(1);
    // Reached when six decimals round to nothing: 3.0000002 passes the tolerance test, prints as
    // "3.000000", loses its zeros and would otherwise stay "3.".
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

LedgerRecord parseLedgerRecord(const QJsonObject &object)
{
    // These lists are static so that they are built once, not for each entry. Names go from
    // preferred to fallback; moving one changes the result for entries that carry several of them.
    static const QStringList idKeys{u"id"_s, u"recordId"_s, u"requestId"_s, u"orderId"_s};
    static const QStringList timeKeys{u"occurredAt"_s, u"createdAt"_s, u"createTime"_s, u"time"_s, u"timestamp"_s};
    static const QStringList sceneKeys{u"scene"_s,  u"type"_s,         u"module"_s,  u"category"_s, u"bizType"_s,
                                       u"businessType"_s, u"service"_s, u"channel"_s, u"filter"_s};
    static const QStringList categoryTextKeys{
        u"content"_s,   u"description"_s, u"remark"_s,      u"memo"_s,        u"title"_s,       u"name"_s,
        u"label"_s,     u"typeLabel"_s,   u"orderType"_s,   u"orderNo"_s,     u"tradeType"_s,   u"bizTypeName"_s,
        u"businessTypeName"_s, u"sceneName"_s, u"moduleName"_s, u"categoryName"_s};
    static const QStringList fallbackLabelKeys{u"typeLabel"_s, u"label"_s, u"title"_s, u"name"_s};
    static const QStringList fileQuantityKeys{u"fileCount"_s, u"files"_s};
    static const QStringList pageQuantityKeys{u"pageCount"_s, u"pages"_s, u"layoutCount"_s, u"layouts"_s};
    static const QStringList unitQuantityKeys{u"chargedUnits"_s, u"billingUnits"_s, u"quantity"_s,
                                              u"count"_s,        u"countText"_s,    u"units"_s};
    static const QStringList billablePageKeys{u"billablePageCount"_s, u"chargedPageCount"_s, u"totalPageCount"_s,
                                              u"pageCount"_s, u"pages"_s, u"layoutCount"_s, u"layouts"_s};
    static const QStringList billableUnitKeys{u"billableUnits"_s};
    static const QStringList plannedKeys{u"plannedFileCount"_s, u"totalFileCount"_s, u"fileCount"_s, u"files"_s};
    static const QStringList completedKeys{u"completedFileCount"_s, u"settledFileCount"_s, u"processedFileCount"_s,
                                           u"successFileCount"_s, u"succeededFileCount"_s};
    static const QStringList failedKeys{u"failedFileCount"_s, u"failureFileCount"_s, u"errorFileCount"_s};
    static const QStringList progressKeys{u"quantity"_s, u"countText"_s, u"progress"_s, u"fileProgress"_s};
    static const QStringList deltaKeys{u"pointsDelta"_s, u"deductedPower"_s, u"chargedPower"_s, u"usedPower"_s,
                                       u"power"_s,       u"points"_s,        u"point"_s,        u"amount"_s,
                                       u"changePower"_s, u"change"_s,        u"delta"_s,        u"num"_s};
    static const QStringList balanceKeys{u"balanceAfter"_s, u"remainingPower"_s, u"afterBalance"_s,
                                         u"balance"_s,      u"currentBalance"_s, u"currentPower"_s,
                                         u"remaining"_s,    u"remain"_s,         u"remainPower"_s};
    static const QStringList descriptionKeys{u"description"_s, u"content"_s,     u"remark"_s,      u"memo"_s,
                                             u"message"_s,     u"title"_s,       u"name"_s,        u"label"_s,
                                             u"orderName"_s,   u"goodsName"_s,   u"productName"_s, u"fileName"_s,
                                             u"filename"_s};

    const EntryFields entry{QJsonValue(object)};
    LedgerRecord record;
    record.id = textOf(entry, idKeys);
    record.occurredAt = jsonTime(entry.first(timeKeys));

    const QString scene = textOf(entry, sceneKeys);
    QStringList words{scene};
    // One list per key, because a look-up stops at the first present name while the category rules
    // need every text. An entry with type "consume" and title "Refund of drawing" is searched as
    // "consume refund of drawing" and becomes an adjustment.
    static const QList<QStringList> categoryTextLists = [] {
        QList<QStringList> lists;
        for (const QString &key : categoryTextKeys)
            lists.append(QStringList{key});
        return lists;
    }();
    for (const QStringList &key : categoryTextLists) {
        const QString text = textOf(entry, key);
        if (!text.isEmpty())
            words.append(text);
    }
    const QString categoryText = words.join(u' ').toLower();
    QString title;
    bool matched = false;
    for (const CategoryRule &rule : categoryRules()) {
        if (rule.pattern.match(categoryText).hasMatch()) {
            record.category = rule.category;
            record.categoryLabel = rule.label;
            title = rule.title;
            matched = true;
            break;
        }
    }
    // An entry no rule recognises still gets a category and a label that is not empty: its own
    // label text, else its scene, else a fixed wording.
    if (!matched) {
        record.category = LedgerFilter::Adjustment;
        title = textOf(entry, fallbackLabelKeys);
        if (title.isEmpty())
            title = scene;
        if (title.isEmpty())
            title = u"账务变动"_s;
        record.categoryLabel = title;
    }

    const double files = numberOf(entry, fileQuantityKeys, kNaN);
    const double pages = numberOf(entry, pageQuantityKeys, kNaN);
    // Files win over pages: fileCount 3 with pageCount 10 shows only the 3 files.
    if (std::isfinite(files)) {
        record.quantityText = u"%1 文件"_s.arg(ledgerCountText(files));
    } else if (std::isfinite(pages)) {
        record.quantityText = u"%1 页"_s.arg(ledgerCountText(pages));
    } else {
        // A readable number is reformatted, so "1,200" becomes "1200"; any other text, such as
        // "3/5", is shown as it came.
        const QJsonValue units = entry.first(unitQuantityKeys);
        const double number = jsonNumber(units, kNaN);
        if (std::isfinite(number))
            record.quantityText = ledgerCountText(number);
        else
            record.quantityText = jsonText(units);
        if (record.quantityText.isEmpty())
            record.quantityText = u"--"_s;
    }

    record.billablePageCount = countOf(entry, billablePageKeys);
    // Units stand in for pages only in translation entries and only when no page count could be
    // read, so the category must already be set here.
    if (record.billablePageCount == -1 && record.category == LedgerFilter::Translation)
        record.billablePageCount = countOf(entry, billableUnitKeys);
    record.plannedFileCount = countOf(entry, plannedKeys);
    record.completedFileCount = countOf(entry, completedKeys);
    record.failedFileCount = countOf(entry, failedKeys);

    // A progress text fills only the counts still at -1. With completedFileCount 2 and progress
    // "3/5", completed stays 2 and planned becomes 5.
    if (record.completedFileCount == -1 || record.plannedFileCount == -1) {
        const QRegularExpressionMatch match = progressPattern().match(textOf(entry, progressKeys));
        if (match.hasMatch()) {
            bool ok = false;
            // toLongLong fails on digits beyond 64 bits; `ok` then leaves the count at -1.
            const qint64 done = match.captured(1).toLongLong(&ok);
            if (ok && record.completedFileCount == -1)
                record.completedFileCount = done;
            const qint64 planned = match.captured(2).toLongLong(&ok);
            if (ok && record.plannedFileCount == -1)
                record.plannedFileCount = planned;
        }
    }

    // The sign is kept and halves round away from zero, so "-12.5" gives -13. A missing delta or
    // balance reads as 0 and cannot be told from a real 0.
    record.pointsDelta = rounded(numberOf(entry, deltaKeys, 0), 0);
    record.balanceAfter = rounded(numberOf(entry, balanceKeys, 0), 0);

    record.description = textOf(entry, descriptionKeys);
    // Accepts the ASCII and the full-width colon; whatever follows the colon is dropped from the
    // description.
    if (record.description.startsWith(u"翻译计费:"_s) || record.description.startsWith(u"翻译计费："_s))
        record.description = u"翻译计费"_s;
    else if (record.description.isEmpty())
        record.description = title;
    return record;
}

LedgerPage parseLedgerPage(const QJsonValue &reply, const LedgerQuery &query)
{
    static const QStringList listKeys{u"records"_s, u"list"_s, u"items"_s, u"rows"_s};
    static const QStringList totalKeys{u"total"_s, u"totalCount"_s, u"count"_s};
    static const QStringList moreKeys{u"hasNext"_s, u"hasMore"_s};
    static const QStringList summaryKeys{u"summary"_s, u"billingSummary"_s};
    static const QStringList summaryBalanceKeys{u"balance"_s, u"currentPower"_s};
    static const QStringList balanceKeys{u"balance"_s};
    static const QStringList todayKeys{u"todayExpense"_s, u"todaySpend"_s};
    static const QStringList monthKeys{u"monthExpense"_s, u"monthSpend"_s};
    static const QStringList latestKeys{u"latestExpense"_s, u"latestSpend"_s};

    LedgerPage page;
    page.query = query;
    for (const QJsonValue &element : jsonList(reply, listKeys)) {
        // Elements that are not objects are skipped and so do not count in the fallback total
        // below.
        if (element.isObject())
            page.records.append(parseLedgerRecord(element.toObject()));
    }
    // A reply that wraps its values in an object takes the nested path of EntryFields, so the
    // fields below are found there as well.
    const EntryFields fields(reply);
    const double total = numberOf(fields, totalKeys, double(page.records.size()));
    // A reply without a readable total counts the records of this page. The finite check is needed
    // because clampedTotal cannot take NaN or infinity.
    page.total = clampedTotal(std::isfinite(total) ? total : double(page.records.size()));
    const QJsonValue more = fields.first(moreKeys);
    // Only a real boolean is believed; a text "true" or a number 1 is ignored and the answer is
    // computed from the total.
    page.hasMore = more.isBool() ? more.toBool() : morePagesThan(query, page.total);

    // Without a summary this wraps Null, so the expenses below become 0. They are read from the
    // summary alone, while the balance has a second chance in the whole reply.
    const EntryFields summary(fields.first(summaryKeys));
    double balance = numberOf(summary, summaryBalanceKeys, kNaN);
    if (!std::isfinite(balance))
        balance = numberOf(fields, balanceKeys, 0);
    page.balance = rounded(balance, 0);
    page.todayExpense = rounded(numberOf(summary, todayKeys, 0), 0);
    page.monthExpense = rounded(numberOf(summary, monthKeys, 0), 0);
    page.latestExpense = rounded(numberOf(summary, latestKeys, 0), 0);
    return page;
}

} // namespace TelvoCommerce
