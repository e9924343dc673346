/*
 * Cuts a list of translation requests into batches by a greedy pass that compares the next request
 * with the one batch still open. The target language picks a script family, which sets the item
 * and size limits as well as the factors that estimate reply length from the script counts of the
 * source text. Two kinds of run are reordered before the cut: zh->ru requests by the fragment data
 * in their contexts, and en->zh requests by whether they look like short labels. Since only
 * neighbours can share a batch, that order decides what travels together. No state outlives a call
 * except constant tables and compiled patterns.
 */
#include "translation/client/TranslationBatching.h"

#include "base/AsciiBytes.h"

#include <QChar>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

bool isOneOf(const QString &value, std::initializer_list<QLatin1StringView> list)
{
    return std::any_of(list.begin(), list.end(), [&](QLatin1StringView item) { return value == item; });
}

bool isCyrillicBase(const QString &base)
{
    return isOneOf(base, {QLatin1StringView("ru"), QLatin1StringView("uk"), QLatin1StringView("bg"),
                          QLatin1StringView("be"), QLatin1StringView("mk"), QLatin1StringView("kk"),
                          QLatin1StringView("ky"), QLatin1StringView("tg")});
}

bool isOtherScriptBase(const QString &base)
{
    return isOneOf(base, {QLatin1StringView("ar"), QLatin1StringView("fa"), QLatin1StringView("ur"),
                          QLatin1StringView("he"), QLatin1StringView("yi"), QLatin1StringView("hi"),
                          QLatin1StringView("bn"), QLatin1StringView("ta"), QLatin1StringView("te"),
                          QLatin1StringView("th"), QLatin1StringView("el"), QLatin1StringView("ka"),
                          QLatin1StringView("hy")});
}


bool containsPlaceholderPrefix(const QString &text)
{
    return text.contains(QLatin1StringView("__ZVK_")) || text.contains(QLatin1StringView("__ZWK_"));
}

// The profile is trimmed first, so a blank one passes as "cad". Languages are compared by base
// code, so "en-US" matches "en". The kind must be Initial; repair requests never match, whatever
// their profile.
bool isInitialCadRequest(const TranslationRequest &request, QLatin1StringView source,
                         QLatin1StringView target)
{
    return request.kind == AiRequestKind::Initial && profileOrCad(request.profile.trimmed()) == QLatin1StringView("cad")
        && baseLanguageCode(request.sourceLanguage) == source
        && baseLanguageCode(request.targetLanguage) == target;
}

// One row of the estimate in requestWeight: code points of each source script are multiplied by
// their factor, and the sum is divided by `divisor`.
struct ReplyTokenFactors
{
    double han, latin, cyrillic, kanaHangul, other, divisor;
};

// Estimated reply tokens per source code point, by target script.
const ReplyTokenFactors *replyTokenFactors(ScriptFamily target)
{
    // The rows are static because the function hands out their addresses. ScriptFamily::Unknown
    // has no row and gives a null pointer, which the caller must test.
    static const ReplyTokenFactors chinese{1, 0.55, 0.5, 0.85, 0.35, 1.0};
    static const ReplyTokenFactors latin{2.2, 1, 0.8, 2.0, 1, 3.5};
    static const ReplyTokenFactors cyrillic{2.6, 1.2, 1, 2.2, 1, 2.2};
    static const ReplyTokenFactors japaneseKorean{1.2, 0.7, 0.7, 1, 0.5, 1.5};
    static const ReplyTokenFactors otherScript{2.2, 1.1, 1.1, 1.8, 1, 2.2};
    switch (target) {
    case ScriptFamily::Chinese: return &chinese;
    case ScriptFamily::Latin: return &latin;
    case ScriptFamily::Cyrillic: return &cyrillic;
    case ScriptFamily::JapaneseKorean: return &japaneseKorean;
    case ScriptFamily::OtherScript: return &otherScript;
    case ScriptFamily::Unknown: break;
    }
    return nullptr;
}

// Used when the source language code says nothing. The order of the tests matters: Han comes
// first, so Japanese text with two kanji is taken for Chinese whatever kana surround it. Text
// below every threshold, such as "M12", stays Unknown.
ScriptFamily guessedSourceFamily(const QString &text)
{
    const ScriptCharacterCounts counts = countScriptCharacters(text);
    if (counts.han >= 2)
        return ScriptFamily::Chinese;
    if (counts.cyrillic >= 3)
        return ScriptFamily::Cyrillic;
    if (counts.kanaHangul >= 2)
        return ScriptFamily::JapaneseKorean;
    if (counts.latin >= 4)
        return ScriptFamily::Latin;
    return ScriptFamily::Unknown;
}

// Compiled once; matching a const expression is thread-safe.
const QRegularExpression &compiled(QRegularExpression &expression)
{
    expression.optimize();
    return expression;
}

const QRegularExpression &placeholderTokenPattern()
{
    static QRegularExpression expression(QStringLiteral(R"(__Z(?:V|W)K_[PG]\d+__)"));
    // The initializer of `ready` runs a single time even when several threads arrive together, so
    // optimize() never runs on an expression that another thread is already matching with.
    static const QRegularExpression &ready = compiled(expression);
    return ready;
}

// Matches `%%` codes, backslash codes and braces. Codes with an argument are matched through their
// closing semicolon, so "\H2.5;PUMP" leaves "PUMP". `\P` stands before that alternative because P
// is also in its letter list, and a paragraph break would otherwise swallow the text up to the
// next semicolon.
const QRegularExpression &mtextControlPattern()
{
    static QRegularExpression expression(
        QStringLiteral(R"(%%[cCdDpPuUoOkK]|\\P|\\[ACFHQTWPSacfhqtwps][^;]*;|\\[LlOoKkXx]|[{}])"));
    static const QRegularExpression &ready = compiled(expression);
    return ready;
}

const QRegularExpression &urlOrMailPattern()
{
    static QRegularExpression expression(QStringLiteral(R"((?:https?://|www\.|\S+@\S+\.\S+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression &ready = compiled(expression);
    return ready;
}

bool isAsciiLetter(QChar c)
{
    return zvk::ascii::is_letter_unit(c.unicode());
}

bool isAsciiDigit(QChar c)
{
    return zvk::ascii::is_digit_unit(c.unicode());
}

// The requests in the order they will be cut, with a parallel list of batch classes. When
// `classes` is not empty it must have one entry per request, because planTranslationBatches reads
// both lists with the same index.
struct OrderedRequests
{
    QList<TranslationRequest> requests;
    QList<int> classes;       // empty: every request is of class 0
};

// Puts unstructured requests first in input order (class 0), then the structured ones (class 1).
// For example, the input B/1, plain, B/0, A/0, written as group/position, becomes plain, A/0, B/0,
// B/1.
OrderedRequests zhToRuOrder(const QList<TranslationRequest> &requests)
{
    struct Structured
    {
        // Index into the input list, so that sorting moves small records and the request is copied
        // just once afterwards.
        qsizetype index;
        FragmentGroupInfo info;
    };
    OrderedRequests ordered;
    QList<Structured> structured;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        FragmentGroupInfo info = fragmentGroupInfo(requests[i]);
        if (info.structured)
            structured.append(Structured{i, std::move(info)});
        else
            ordered.requests.append(requests[i]);
    }
    ordered.classes = QList<int>(ordered.requests.size(), 0);
    // Grouped requests come before ungrouped ones, then follow group id and position. Two
    // ungrouped requests compare as equal, and the stable sort then keeps their input order, as it
    // does for equal positions within a group.
    std::stable_sort(structured.begin(), structured.end(), [](const Structured &a, const Structured &b) {
        if (a.info.grouped != b.info.grouped)
            return a.info.grouped;
        if (!a.info.grouped)
            return false;
        if (a.info.groupId != b.info.groupId)
            return a.info.groupId < b.info.groupId;
        return a.info.position < b.info.position;
    });
    for (const Structured &s : std::as_const(structured)) {
        ordered.requests.append(requests[s.index]);
        ordered.classes.append(1); // every request here is an initial zh->ru CAD request
    }
    return ordered;
}

// Moves the short labels behind the other requests, keeping the input order within both parts. The
// class change between the parts later forces a batch boundary there.
OrderedRequests enToZhLabelOrder(const QList<TranslationRequest> &requests)
{
    OrderedRequests ordered;
    QList<TranslationRequest> labels;
    for (const TranslationRequest &request : requests) {
        if (isShortNaturalLanguageCadLabel(request.text))
            labels.append(request);
        else
            ordered.requests.append(request);
    }
    // Every request here is an initial en->zh CAD request.
    ordered.classes = QList<int>(ordered.requests.size(), 0);
    // The zeros were counted before the labels join `ordered.requests`, so the twos added here
    // line up with the labels appended on the next line.
    ordered.classes.append(QList<int>(labels.size(), 2));
    ordered.requests.append(labels);
    return ordered;
}

} // namespace

// The tests run from specific to general, and a code that none of them recognises counts as Latin.
// The whole code is searched for "cyrl" because the base drops the script part: "sr-Cyrl" has the
// base "sr" and would otherwise end up as Latin.
ScriptFamily scriptFamilyOf(const QString &languageCode)
{
    const QString base = baseLanguageCode(languageCode);
    if (base == QLatin1StringView("zh"))
        return ScriptFamily::Chinese;
    if (base == QLatin1StringView("ja") || base == QLatin1StringView("ko"))
        return ScriptFamily::JapaneseKorean;
    if (base.isEmpty() || base == QLatin1StringView("und") || base == QLatin1StringView("auto"))
        return ScriptFamily::Unknown;
    if (isCyrillicBase(base) || languageCode.trimmed().toLower().contains(QLatin1StringView("cyrl")))
        return ScriptFamily::Cyrillic;
    if (isOtherScriptBase(base))
        return ScriptFamily::OtherScript;
    return ScriptFamily::Latin;
}

// Cuts at the first dash, so "zh-Hant-TW" gives "zh". A code without a dash is returned whole, and
// a blank one gives an empty string, which scriptFamilyOf reads as Unknown.
QString baseLanguageCode(const QString &code)
{
    QString c = code.trimmed().toLower();
    const qsizetype dash = c.indexOf(QLatin1Char('-'));
    if (dash >= 0)
        c.truncate(dash);
    return c;
}

ScriptCharacterCounts countScriptCharacters(const QString &text)
{
    ScriptCharacterCounts counts;
    const QChar *p = text.constData();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i].unicode();
        // A surrogate pair is joined into one code point and its second half skipped, so a rare
        // Han character counts once as Han. The bound on i + 1 covers a text that ends in a lone
        // high surrogate, which is then looked up by itself.
        if (p[i].isHighSurrogate() && i + 1 < n && p[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(p[i], p[i + 1]);
            ++i;
        }
        switch (QChar::script(c)) {
        case QChar::Script_Han: ++counts.han; break;
        case QChar::Script_Latin: ++counts.latin; break;
        case QChar::Script_Cyrillic: ++counts.cyrillic; break;
        case QChar::Script_Hangul:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana: ++counts.kanaHangul; break;
        default: ++counts.other; break;
        }
    }
    return counts;
}

// Weighs the code points by script, divides, rounds up and adds 14 for the item itself. Ten Han
// characters for a Latin target give 10 * 2.2 / 3.5 = 6.29, rounded up to 7, so 21. Empty text
// still weighs 14. An unknown target weighs 0, matching batchLimitsFor, which sets no token limit
// for it.
qint64 requestWeight(const TranslationRequest &request)
{
    const ReplyTokenFactors *f = replyTokenFactors(scriptFamilyOf(request.targetLanguage));
    if (!f)
        return 0;
    const ScriptCharacterCounts c = countScriptCharacters(request.text);
    const double s = (c.han * f->han + c.latin * f->latin + c.cyrillic * f->cyrillic
                      + c.kanaHangul * f->kanaHangul + c.other * f->other)
                   / f->divisor;
    return std::max<qint64>(1, qint64(std::ceil(s) + 14.0));
}

// Starts from the caller's settings and tightens them by target script, then again for repairs.
// The early returns leave `scriptAware` false and the token limit at its maximum, so such a
// request by itself is held only to the item and payload limits.
RequestBatchLimits batchLimitsFor(const TranslationRequest &request, int batchSize,
                                  int batchMaxCharacters, int maxTokens)
{
    RequestBatchLimits limits;
    limits.maxItems = batchSize;
    limits.maxSourceCharacters = batchMaxCharacters;
    limits.maxPayloadCharacters = batchMaxCharacters;

    const ScriptFamily target = scriptFamilyOf(request.targetLanguage);
    if (target == ScriptFamily::Unknown)
        return limits;

    const QString profile = profileOrCad(request.profile.trimmed());
    // Every kind other than Initial counts as a repair. An Initial request counts as one only
    // through its profile.
    bool repair = true;
    if (request.kind == AiRequestKind::Initial) {
        repair = isOneOf(profile, {QLatin1StringView("cad-quality-repair"),
                                   QLatin1StringView("cad-soft-quality-repair"),
                                   QLatin1StringView("document-quality-repair")});
        if (!repair
            && !isOneOf(profile, {QLatin1StringView("cad"), QLatin1StringView("document"),
                                  QLatin1StringView("document-phrase")}))
            return limits; // file names, industry detection: plain limits
    }
    limits.scriptAware = true;

    ScriptFamily source = scriptFamilyOf(request.sourceLanguage);
    if (source == ScriptFamily::Unknown)
        source = guessedSourceFamily(request.text);

    int itemCap = 0;
    int characterCap = 0;
    switch (target) {
    case ScriptFamily::JapaneseKorean: itemCap = 25; characterCap = 8000; break;
    case ScriptFamily::Latin:
        if (baseLanguageCode(request.targetLanguage) == QLatin1StringView("en")) {
            itemCap = 28; characterCap = 8500;
        } else {
            itemCap = 24; characterCap = 7500;
        }
        break;
    case ScriptFamily::Chinese: itemCap = 30; characterCap = 9000; break;
    case ScriptFamily::Cyrillic:
        // Only a Cyrillic target looks at the source family. An Unknown source keeps the 22 items
        // of the other non-Chinese sources but gets a smaller character cap, 5500 instead of 6500.
        if (source == ScriptFamily::Chinese) {
            itemCap = 18; characterCap = 4500;
        } else if (source != ScriptFamily::Unknown) {
            itemCap = 22; characterCap = 6500;
        } else {
            itemCap = 22; characterCap = 5500;
        }
        break;
    case ScriptFamily::OtherScript: itemCap = 20; characterCap = 6500; break;
    case ScriptFamily::Unknown: break;
    }
    limits.maxItems = std::min(batchSize, itemCap);
    limits.maxSourceCharacters = std::min(batchMaxCharacters, characterCap);
    int m = limits.maxSourceCharacters;
    // Context gets half as much room again as the text, up to a fixed ceiling: 4500 source
    // characters allow 6750 of payload, while 8500 would give 12750 and are held to 12000.
    limits.maxPayloadCharacters = std::min(std::max(m, m * 3 / 2), 12000);
    // The reply may use 72% of the token setting, but the limit never falls below 256: a setting
    // of 300 would give about 216 and is raised to 256.
    limits.maxResponseTokens = std::max<qint64>(256, qint64(std::floor(maxTokens * 0.72)));

    // Repairs go out in smaller batches, and these steps work on the limits computed above. For
    // zh->ru with generous settings, 18 items become 12 and then 10, and 4500 source characters
    // become 4500 * 65 / 100 = 2925, already under the cap of 3000.
    if (repair) {
        limits.maxItems = std::min(limits.maxItems, 12);
        limits.maxSourceCharacters = std::max(256, limits.maxSourceCharacters * 65 / 100);
        if (target == ScriptFamily::Cyrillic && source == ScriptFamily::Chinese) {
            limits.maxItems = std::min(limits.maxItems, 10);
            limits.maxSourceCharacters = std::min(limits.maxSourceCharacters, 3000);
        }
        if (request.kind == AiRequestKind::ProtectionRepair || containsPlaceholderPrefix(request.text)) {
            limits.maxItems = std::min(limits.maxItems, 10);
            limits.maxSourceCharacters = std::min(limits.maxSourceCharacters, 3500);
        }
        // Payload and token limits are set anew because the source limit has just shrunk. Payload
        // is now twice the source limit, so 2925 gives 5850, with a ceiling of 7000.
        m = limits.maxSourceCharacters;
        limits.maxPayloadCharacters = std::min(std::max(m, 2 * m), 7000);
        limits.maxResponseTokens = std::max<qint64>(256, qint64(std::floor(maxTokens * 0.55)));
    }
    return limits;
}

bool isInitialCadZhToRuRequest(const TranslationRequest &request)
{
    return isInitialCadRequest(request, QLatin1StringView("zh"), QLatin1StringView("ru"));
}

bool isInitialCadEnToZhRequest(const TranslationRequest &request)
{
    return isInitialCadRequest(request, QLatin1StringView("en"), QLatin1StringView("zh"));
}

// Strips placeholders and formatting codes, then counts runs of ASCII letters and digits. It takes
// `text` by value because the cleaning changes it. The line break test must come first, since
// simplified() turns breaks into plain spaces.
bool isShortNaturalLanguageCadLabel(QString text)
{
    // More than one line (or an MTEXT paragraph break) is never a label.
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))
        || text.contains(QLatin1StringView("\\P")))
        return false;
    // A placeholder becomes a space so that its neighbours stay apart: "PUMP__ZVK_P1__ROOM" gives
    // two words. Formatting codes are removed without a space, because they may sit inside a word.
    text.replace(placeholderTokenPattern(), QStringLiteral(" "));
    text.remove(mtextControlPattern());
    text = text.simplified();
    if (text.isEmpty() || text.size() > 80)
        return false;
    if (urlOrMailPattern().match(text).hasMatch())
        return false;

    // A run made only of letters, at least four of them, counts as a word; a run with both letters
    // and digits sets `mixed`. Any other character, including a non-ASCII letter, ends a run.
    int runs = 0;
    int words = 0;
    bool mixed = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (!isAsciiLetter(text[i]) && !isAsciiDigit(text[i])) {
            ++i;
            continue;
        }
        int letters = 0;
        int digits = 0;
        for (; i < n && (isAsciiLetter(text[i]) || isAsciiDigit(text[i])); ++i)
            isAsciiLetter(text[i]) ? ++letters : ++digits;
        if (++runs > 6)
            return false;
        if (digits == 0 && letters >= 4)
            ++words;
        if (letters > 0 && digits > 0)
            mixed = true;
    }
    if (runs < 2)
        return false;
    // "PUMP ROOM 2" passes with two words, and "VALVE V12" with one word and a mixed run. "PIPE
    // 100" has one word but no mixed run and fails.
    return words >= 2 || (words == 1 && mixed);
}

// True only for more than 20 requests that are all initial en->zh CAD requests and include at
// least one label. The cheap tests come first, so the texts are examined only when the rest holds.
bool needsCadLabelSeparation(const QList<TranslationRequest> &requests)
{
    if (requests.size() <= 20)
        return false;
    if (!std::all_of(requests.begin(), requests.end(), isInitialCadEnToZhRequest))
        return false;
    return std::any_of(requests.begin(), requests.end(), [](const TranslationRequest &request) {
        return isShortNaturalLanguageCadLabel(request.text);
    });
}

QString profileOrCad(const QString &profile)
{
    return profile.trimmed().isEmpty() ? QStringLiteral("cad") : profile;
}

// `*object` is written only on success; on false it keeps what the caller had in it. A valid JSON
// array is refused as well.
bool contextObject(const QString &context, QJsonObject *object)
{
    if (context.trimmed().isEmpty())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(context.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

// Adds to `info` and never clears it, so several contexts can be read into the same record. Text
// that holds no JSON object leaves it unchanged.
void readFragmentGroup(FragmentGroupInfo &info, const QString &jsonText)
{
    QJsonObject object;
    if (!contextObject(jsonText, &object))
        return;

    const QJsonValue group = object.value(QLatin1StringView("fragment_group"));
    if (group.isObject()) {
        // Set before the id and position are checked: a group object with unusable details still
        // marks the request as structured, though not as grouped.
        info.structured = true;
        const QJsonObject groupObject = group.toObject();
        const QString id = groupObject.value(QLatin1StringView("group_id")).toString().trimmed();
        int position = -1;
        const QJsonValue positionValue = groupObject.value(QLatin1StringView("position"));
        if (positionValue.isDouble()) {
            const double d = positionValue.toDouble();
            // JSON numbers arrive as doubles. A fraction such as 2.5 is refused, and the range is
            // tested before the cast because converting a double outside the range of int is
            // undefined. A refused value leaves -1, which fails the test below.
            if (std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int>::min()
                && d <= std::numeric_limits<int>::max())
                position = int(d);
        }
        // The first usable group wins. fragmentGroupInfo reads `context` before `nearbyContext`,
        // so the nearby one supplies the group only when the request's own context has none.
        if (!id.isEmpty() && position >= 0 && !info.grouped) {
            info.grouped = true;
            info.groupId = id;
            info.position = position;
        }
    }
    if (object.value(QLatin1StringView("cad_technical_expression")).isObject())
        info.structured = true;
}

FragmentGroupInfo fragmentGroupInfo(const TranslationRequest &request)
{
    FragmentGroupInfo info;
    readFragmentGroup(info, request.context);
    readFragmentGroup(info, request.nearbyContext);
    if (containsPlaceholderPrefix(request.text))
        info.structured = true;
    return info;
}

// Fills one open batch at a time and closes it when the next request does not fit, without going
// back to earlier batches. The result can differ from the input order, so callers must not match
// results to requests by input position.
QList<PlannedTranslationBatch> planTranslationBatches(const QList<TranslationRequest> &requests,
                                                      int batchSize, int batchMaxCharacters,
                                                      int maxTokens)
{
    QList<PlannedTranslationBatch> batches;
    if (requests.isEmpty())
        return batches;

    // Fragment groups of zh->ru runs travel together in group order; short
    // en->zh labels get batches of their own.
    OrderedRequests ordered;
    // A single request of another kind turns the reordering off for the whole list, because both
    // orders assign classes on the assumption that all requests are of one kind.
    if (requests.size() >= 2
        && std::all_of(requests.begin(), requests.end(), isInitialCadZhToRuRequest))
        ordered = zhToRuOrder(requests);
    else if (needsCadLabelSeparation(requests))
        ordered = enToZhLabelOrder(requests);
    else
        ordered.requests = requests;

    PlannedTranslationBatch open;
    for (qsizetype i = 0; i < ordered.requests.size(); ++i) {
        const TranslationRequest &request = ordered.requests[i];
        const int batchClass = ordered.classes.isEmpty() ? 0 : ordered.classes[i];
        RequestBatchLimits limits = batchLimitsFor(request, batchSize, batchMaxCharacters, maxTokens);
        // Label batches get lower caps on top of the usual ones. The std::min calls keep any
        // smaller limit that the settings already impose.
        if (batchClass == 2) {
            limits.maxItems = std::min(limits.maxItems, 20);
            limits.maxSourceCharacters = std::min(limits.maxSourceCharacters, 3000);
            limits.maxPayloadCharacters = std::min(limits.maxPayloadCharacters, 4500);
        }
        const qint64 textLength = request.text.size();
        // Only `context` counts towards the payload, not `nearbyContext`. Lengths are in UTF-16
        // units, whereas the weight is based on code points.
        const qint64 payloadLength = textLength + request.context.size();
        const qint64 weight = requestWeight(request);

        bool startNew = open.requests.isEmpty();
        if (!startNew) {
            // The limits are tightened on a trial copy, since the newcomer may be stricter than
            // the requests already in the batch. The copy is kept only if the request joins;
            // otherwise the closed batch keeps the limits it was filled under.
            RequestBatchLimits tightened = open.limits;
            tightened.maxItems = std::min(tightened.maxItems, limits.maxItems);
            tightened.maxSourceCharacters = std::min(tightened.maxSourceCharacters, limits.maxSourceCharacters);
            tightened.maxPayloadCharacters = std::min(tightened.maxPayloadCharacters, limits.maxPayloadCharacters);
            tightened.maxResponseTokens = std::min(tightened.maxResponseTokens, limits.maxResponseTokens);
            tightened.scriptAware = tightened.scriptAware || limits.scriptAware;
            // The sums include the newcomer, so a batch may reach a limit exactly but not pass it.
            // With a token limit of 256, a batch at 64 + 100 = 164 refuses another request of
            // weight 100, as 264 is too much.
            bool full = open.requests.size() >= tightened.maxItems
                || open.payloadCharacters + payloadLength > tightened.maxPayloadCharacters;
            if (tightened.scriptAware)
                full = full || open.sourceCharacters + textLength > tightened.maxSourceCharacters
                    || open.responseTokens + weight > tightened.maxResponseTokens;
            // Profiles are compared as written, so a blank profile and "cad" do not share a batch.
            // All requests of a batch therefore have the same profile string and the same class.
            if (full || request.profile != open.requests.first().profile || batchClass != open.batchClass) {
                batches.append(std::move(open));
                startNew = true;
            } else {
                open.limits = tightened;
            }
        }
        // The first request of a batch is taken without any size check, so one that exceeds the
        // limits is still sent. The fresh object also replaces the moved-from one, resetting its
        // sums before anything is added.
        if (startNew) {
            open = PlannedTranslationBatch();
            open.limits = limits;
            open.batchClass = batchClass;
            open.responseTokens = kBatchReplyOverheadTokens;
        }
        open.requests.append(request);
        open.sourceCharacters += textLength;
        open.payloadCharacters += payloadLength;
        open.responseTokens += weight;
    }
    // The loop closes a batch only when a later request arrives, so the last one has to be added
    // here.
    if (!open.requests.isEmpty())
        batches.append(std::move(open));
    return batches;
}
