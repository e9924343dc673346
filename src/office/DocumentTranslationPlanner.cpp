/*
 * Turns the text units of an Office document into as few translation requests as possible, and the
 * answers back into one result per unit. createPlan() groups units by normalized text, splits
 * groups whose protected spans differ, settles texts that need no request and stores the rest by
 * request position. request() builds a request from that position on demand, and finalize() reads
 * its answer by the same position, undoes the glossary and protection steps in reverse order and
 * lets units share records. A unit's record number of 0 or more points into the records, -1 means
 * none, and -2 or less points into the answers.
 */
#include "office/DocumentTranslationPlanner.h"

#include "base/AsciiBytes.h"
#include "office/DocumentTextPatterns_p.h"

#include "translation/client/QualityScript.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <vector>

namespace {

// Limits in order: phrases returned by repeatedPhrases(), UTF-16 units in one such phrase, and
// locations described in one request's context. The last does not limit how many units share the
// request.
constexpr int kMaxPhrases = 500;
constexpr qsizetype kMaxPhraseLength = 160;
constexpr int kMaxLocations = 4;

using zvk::ascii::is_space_unit;

// Works on single characters without looking around, so "3.5" is cut into "3" and "5" and a
// thousands comma splits too. Tabs are not breaks.
bool isSegmentBreak(char16_t c)
{
    switch (c) {
    case u'\r': case u'\n': case u'.': case u'!': case u'?': case u',': case u';': case u':':
    case u'。': case u'！': case u'？': case u'，': case u'；': case u'：':
        return true;
    default:
        return false;
    }
}

// Covers ideographs of the basic plane only. Those beyond it still count as letters, and kana and
// hangul are not counted as ideographs.
bool isCjkIdeograph(char32_t c)
{
    return (c >= 0x3400 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff);
}

// Runs of letters (each one word, so a run of ideographs counts once) and
// ideographs of one piece.
struct PieceCounts
{
    int words = 0;
    int ideographs = 0;
};

// "main oil pump" gives 3 words and no ideographs; six ideographs in a row give 1 word and 6
// ideographs. The second count is needed because such text has no spaces between its words.
PieceCounts countPiece(QStringView piece)
{
    PieceCounts counts;
    bool inWord = false;
    const qsizetype n = piece.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = piece[i].unicode();
        // Joins a surrogate pair into one code point; its halves alone would not be seen as
        // letters and would end the word.
        if (QChar::isHighSurrogate(c) && i + 1 < n && piece[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), piece[i + 1].unicode());
            ++i;
        }
        const bool letter = QChar::isLetter(c);
        if (letter && !inWord)
            ++counts.words;
        inWord = letter;
        if (isCjkIdeograph(c))
            ++counts.ideographs;
    }
    return counts;
}

// The script a source language is written in, compiled once per script.
const QRegularExpression *sourceScriptPattern(const QString &sourceLanguage)
{
    const QString code = sourceLanguage.trimmed().toLower().replace(u'_', u'-');
    if (code.isEmpty() || code == QLatin1String("auto"))
        return nullptr;
    auto compiled = [](const char *pattern) {
        return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
    };
    static const QRegularExpression han = compiled("\\p{Han}");
    static const QRegularExpression japanese = compiled("[\\p{Han}\\p{Hiragana}\\p{Katakana}]");
    static const QRegularExpression hangul = compiled("\\p{Hangul}");
    static const QRegularExpression cyrillic = compiled("\\p{Cyrillic}");
    static const QRegularExpression latin = compiled("\\p{Latin}");
    // Compared as whole codes after lowering case and turning '_' into '-', so "uz_Cyrl" is found
    // here while plain "uz" ends at Latin.
    static const QSet<QString> cyrillicCodes = {
        QStringLiteral("be"), QStringLiteral("bg"),      QStringLiteral("kk"), QStringLiteral("ru"),
        QStringLiteral("sr-cyrl"), QStringLiteral("tg"), QStringLiteral("uk"), QStringLiteral("uz-cyrl")};
    struct Exact
    {
        // A row holds up to two codes; the unused place is null and is skipped in the lookup.
        const char *codes[2];
        QRegularExpression pattern;
    };
    static const Exact exact[] = {
        {{"ar", "ur"}, compiled("\\p{Arabic}")},   {{"am", nullptr}, compiled("\\p{Ethiopic}")},
        {{"bn", nullptr}, compiled("\\p{Bengali}")}, {{"el", nullptr}, compiled("\\p{Greek}")},
        {{"he", nullptr}, compiled("\\p{Hebrew}")},  {{"hi", "ne"}, compiled("\\p{Devanagari}")},
        {{"km", nullptr}, compiled("\\p{Khmer}")},   {{"kn", nullptr}, compiled("\\p{Kannada}")},
        {{"lo", nullptr}, compiled("\\p{Lao}")},     {{"my", nullptr}, compiled("\\p{Myanmar}")},
        {{"ta", nullptr}, compiled("\\p{Tamil}")},   {{"th", nullptr}, compiled("\\p{Thai}")},
    };
    if (code.startsWith(QLatin1String("zh")) || code == QLatin1String("chinese"))
        return &han;
    if (code.startsWith(QLatin1String("ja")) || code == QLatin1String("japanese"))
        return &japanese;
    if (code.startsWith(QLatin1String("ko")) || code == QLatin1String("korean"))
        return &hangul;
    if (cyrillicCodes.contains(code))
        return &cyrillic;
    for (const Exact &row : exact) {
        for (const char *c : row.codes) {
            if (c && code == QLatin1String(c))
                return &row.pattern;
        }
    }
    if (code == QLatin1String("russian"))
        return &cyrillic;
    // The answer for every code not listed above. A language in another script needs its own
    // entry, or its texts would count as lacking the source script and be kept untranslated.
    return &latin;
}

// Which consistency terms occur in a text, ignoring letter case: terms are
// indexed by their first UTF-16 unit, case-folded as the case-insensitive
// search folds it, so a text only checks the terms that can start somewhere
// in it. The final word is QString::contains, so the index only saves work.
class TermIndex
{
public:
    // Holds a reference to the list, so the terms must outlive the index and stay unchanged. Marks
    // start at -1 and the first search runs as generation 1, so no term looks already seen.
    explicit TermIndex(const QList<DocumentTerm> &terms)
        : m_terms(terms)
        , m_seen(terms.size(), -1)
    {
        for (int i = 0; i < int(terms.size()); ++i) {
            const QString &source = terms.at(i).source;
            // An empty source has no first unit and half of a surrogate pair cannot be case-folded
            // alone, so these terms are tested against every text.
            if (source.isEmpty() || source.front().isSurrogate())
                m_alwaysChecked.push_back(i);
            else
                m_byFirst[QChar::toCaseFolded(source.front().unicode())].append(i);
        }
    }

    // The returned pointers lead into the caller's term list. Passing the index is not enough to
    // be listed: it shows that the first unit occurs, and contains() then checks the entire
    // source.
    QList<const DocumentTerm *> occurringIn(const QString &text)
    {
        QList<const DocumentTerm *> listed;
        if (m_terms.isEmpty())
            return listed;
        // Raising the generation invalidates all earlier marks at once, so m_seen need not be
        // cleared for each text. Within a search the mark keeps a term from being added again when
        // its first letter recurs.
        ++m_generation;
        std::vector<int> candidates = m_alwaysChecked;
        if (!m_byFirst.isEmpty()) {
            for (const QChar c : text) {
                const auto found = m_byFirst.constFind(QChar::toCaseFolded(c.unicode()));
                if (found == m_byFirst.cend())
                    continue;
                for (const int i : found.value()) {
                    if (m_seen[i] == m_generation)
                        continue;
                    m_seen[i] = m_generation;
                    candidates.push_back(i);
                }
            }
        }
        // Candidates come in the order their first letters appear in the text. Sorting puts them
        // back in the order of the term list, so two texts with the same terms list them alike and
        // can share one context.
        std::sort(candidates.begin(), candidates.end());
        for (const int i : candidates) {
            const DocumentTerm &term = m_terms.at(i);
            if (text.contains(term.source, Qt::CaseInsensitive))
                listed.append(&term);
        }
        return listed;
    }

private:
    const QList<DocumentTerm> &m_terms;
    QHash<char16_t, QList<int>> m_byFirst;
    std::vector<int> m_alwaysChecked;
    std::vector<int> m_seen;
    int m_generation = 0;
};

// Units that may share one translation: the same normalized text, the same
// protected spans and the same control runs.
struct UnitGroup
{
    // Ascending, because units are visited in document order. The first one supplies the text that
    // is sent and the group's place among the requests.
    QList<int> unitIndices;
    bool strictCodes = true;
    // Of the first unit's text, into the protections splitting made; a
    // group of one unit is protected when its request is made, so the
    // planner never holds every text's protection at once.
    qsizetype protection = -1;
};

// The separator keeps neighbouring parts from running together. One answer is restored with the
// first unit's spans, so units may share it only when control runs and spans agree in content and
// order; spans that differ in letter case alone already split a group, although the normalized
// texts are equal.
QString protectionSignature(const ProtectedDocumentText &protection)
{
    QString signature = protection.leadingControl + QChar(0x1e) + protection.trailingControl;
    for (const DocumentProtectionToken &replacement : protection.replacements)
        signature += QChar(0x1e) + replacement.span;
    return signature;
}

// Without terms the text comes back unchanged with no replacements and no direct translation, and
// the matcher is not called.
GlossaryProtectionResult glossaryProtect(const QString &text, const GlossarySnapshot &glossary)
{
    if (glossary.terms.isEmpty())
        return GlossaryProtectionResult{text, {}, {}};
    return GlossaryMatcher::protect(text, glossary, QStringLiteral("ZWK"));
}

// An empty wholeText means that nothing was translated. Each unit then keeps its own text, which
// matters because units of a group may differ in letter case and spacing.
void resolveGroup(DocumentTranslationPlan *plan, const QList<DocumentTextUnit> &units, const UnitGroup &group,
                  DocumentUnitDisposition disposition, const QString &wholeText)
{
    for (const int i : group.unitIndices) {
        plan->resolvedTexts.insert(i, wholeText.isEmpty() ? units.at(i).text : wholeText);
        plan->dispositions[i] = disposition;
    }
}

// A JSON string as QJsonDocument writes it in compact form: quotes,
// backslashes and control characters escaped, everything else as is.
void appendJsonString(QString *out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    out->append(u'"');
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out->append(QLatin1String("\\\"")); break;
        case u'\\': out->append(QLatin1String("\\\\")); break;
        case u'\b': out->append(QLatin1String("\\b")); break;
        case u'\f': out->append(QLatin1String("\\f")); break;
        case u'\n': out->append(QLatin1String("\\n")); break;
        case u'\r': out->append(QLatin1String("\\r")); break;
        case u'\t': out->append(QLatin1String("\\t")); break;
        default:
            if (u < 0x20) {
                const char escaped[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xf], 0};
                out->append(QLatin1String(escaped));
            } else {
                out->append(c);
            }
        }
    }
    out->append(u'"');
}

// The compact JSON context of a request, written directly: through
// QJsonObject and QJsonDocument it cost more than the rest of planning
// together (bench_office_plan). Keys in QJsonDocument's order.
QString requestContext(const QList<DocumentTextUnit> &units, const UnitGroup &group,
                       const QList<const DocumentTerm *> &terms)
{
    QString json;
    json.reserve(160);
    json.append(QLatin1String("{\"consistency_terms\":["));
    for (qsizetype t = 0; t < terms.size(); ++t) {
        json.append(QLatin1String(t ? ",{\"source\":" : "{\"source\":"));
        appendJsonString(&json, terms.at(t)->source);
        json.append(QLatin1String(",\"target\":"));
        appendJsonString(&json, terms.at(t)->target);
        json.append(u'}');
    }
    json.append(QLatin1String("],\"locations\":["));
    // A text used in 40 places is described by its first four.
    const qsizetype shown = std::min<qsizetype>(group.unitIndices.size(), kMaxLocations);
    for (qsizetype n = 0; n < shown; ++n) {
        const DocumentTextUnit &unit = units.at(group.unitIndices.at(n));
        json.append(QLatin1String(n ? ",{\"context\":" : "{\"context\":"));
        appendJsonString(&json, unit.context());
        json.append(QLatin1String(",\"kind\":"));
        // The numeric value of the kind goes into the context, so renumbering the enumeration
        // would change the text of requests.
        json.append(QString::number(qint32(unit.kind)));
        json.append(QLatin1String(",\"part\":"));
        appendJsonString(&json, unit.partPath);
        json.append(u'}');
    }
    json.append(QLatin1String("]}"));
    return json;
}

} // namespace

// "  Main\tVALVE " becomes "main valve". Two texts with the same key are candidates for one
// request, so whatever is flattened here is not kept apart unless the protected spans differ.
QString DocumentTranslationPlanner::normalizedKey(const QString &text)
{
    const QString normalized = compatibilityNormalized(text);
    // Collapsing never makes the text longer, so the normalized size is enough; the unwritten rest
    // is cut off before the string is read.
    QString collapsed(normalized.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(collapsed.data());
    qsizetype length = 0;
    bool inSpace = false;
    for (const QChar c : normalized) {
        if (is_space_unit(c.unicode())) {
            if (!inSpace)
                out[length++] = u' ';
            inSpace = true;
            continue;
        }
        out[length++] = c.unicode();
        inSpace = false;
    }
    collapsed.truncate(length);
    return collapsed.trimmed().toCaseFolded();
}

// Finds phrases that occur as pieces of at least two units and so get no help from grouping equal
// texts. The result runs from the longest phrase to the shortest.
QStringList DocumentTranslationPlanner::repeatedPhrases(const QList<DocumentTextUnit> &units)
{
    struct Seen
    {
        QString surface;  // the last spelling seen
        const DocumentTextUnit *firstUnit = nullptr; // where it was first seen
        bool severalUnits = false;
        qsizetype order = 0;
    };
    QHash<QString, Seen> seen;
    for (const DocumentTextUnit &unit : units) {
        QString unitKey; // normalized unit text, made once a piece qualifies
        const QStringView text(unit.text);
        qsizetype start = 0;
        const qsizetype n = text.size();
        // A text that ends in a break leaves an empty last piece, which is skipped. Setting start
        // to end + 1 passes n after the last piece and ends the loop.
        while (start <= n) {
            qsizetype end = start;
            while (end < n && !isSegmentBreak(text[end].unicode()))
                ++end;
            const QStringView piece = text.mid(start, end - start);
            start = end + 1;
            if (piece.isEmpty())
                continue;
            const QString simplified = piece.toString().simplified();
            if (simplified.size() > kMaxPhraseLength)
                continue;
            const PieceCounts counts = countPiece(simplified);
            // Short pieces are dropped: "oil pump" has two words and is skipped, "main oil pump"
            // is kept. Either count alone is enough.
            if (counts.words < 3 && counts.ideographs < 6)
                continue;
            const QString key = normalizedKey(simplified);
            if (unitKey.isNull())
                unitKey = normalizedKey(unit.text);
            // A piece that makes up the whole unit is left out, since createPlan() groups such
            // units anyway. The break character counts in this comparison: the piece "Press the
            // button" of "Press the button." differs from its unit and stays.
            if (key == unitKey)
                continue;
            auto found = seen.find(key);
            if (found == seen.end()) {
                // The size before the insertion serves as a running number for first appearance.
                seen.insert(key, Seen{simplified, &unit, false, seen.size()});
                continue;
            }
            found->surface = simplified;
            // Repeats inside one unit do not count. Units are told apart by address, which holds
            // because the list is not changed here.
            if (found->firstUnit != &unit)
                found->severalUnits = true;
        }
    }
    // Pointers into the hash stay valid because nothing is inserted after this point.
    std::vector<const Seen *> repeated;
    for (const Seen &entry : std::as_const(seen)) {
        if (entry.severalUnits)
            repeated.push_back(&entry);
    }
    // Hash iteration order is not fixed. Breaking ties by first appearance, which is unique, makes
    // the result the same for the same input.
    std::sort(repeated.begin(), repeated.end(), [](const Seen *a, const Seen *b) {
        if (a->surface.size() != b->surface.size())
            return a->surface.size() > b->surface.size();
        return a->order < b->order;
    });
    QStringList phrases;
    for (const Seen *entry : repeated) {
        if (phrases.size() == kMaxPhrases)
            break;
        phrases.append(entry->surface);
    }
    return phrases;
}

// Success shows in plan.ok, set at the very end. If one text cannot be protected, planning stops
// and returns a partly filled plan with the error, so callers must test ok before using the rest.
DocumentTranslationPlan DocumentTranslationPlanner::createPlan(const QList<DocumentTextUnit> &units,
                                                               const QString &sourceLanguage,
                                                               const QString &targetLanguage,
                                                               const QList<DocumentTerm> &terms,
                                                               const GlossarySnapshot &glossary)
{
    DocumentTranslationPlan plan;
    plan.dispositions.fill(DocumentUnitDisposition::translated, units.size());

    // Normalized texts in order of first appearance.
    QHash<QString, int> groupOfKey;
    QList<QList<int>> byKey;
    for (int i = 0; i < int(units.size()); ++i) {
        const DocumentTextUnit &unit = units.at(i);
        const QString key = normalizedKey(unit.text);
        // Blank text is kept as it is and never reaches a request.
        if (key.isEmpty()) {
            plan.resolvedTexts.insert(i, unit.text);
            plan.dispositions[i] = DocumentUnitDisposition::noLetters;
            continue;
        }
        // With "Main Valve" at 0 and "main  valve" at 5 the second finds the first one's entry,
        // giving the index list {0, 5}.
        const auto found = groupOfKey.constFind(key);
        if (found != groupOfKey.cend()) {
            byKey[found.value()].append(i);
            continue;
        }
        groupOfKey.insert(key, int(byKey.size()));
        byKey.append(QList<int>{i});
    }
    // Counts distinct normalized texts before splitting and before any are settled without a
    // request, so it can be above or below the number of requests.
    plan.canonicalCount = int(byKey.size());
    groupOfKey = {}; // the normalized texts are not needed past here

    // Split each normalized text by protected spans and control runs.
    QList<UnitGroup> groups;
    QList<ProtectedDocumentText> splitProtections;
    groups.reserve(byKey.size());
    for (const QList<int> &indices : std::as_const(byKey)) {
        // Decided once for all units of a normalized text: a single sheet name among them switches
        // strict codes off for the whole set, so they are compared and sent under one rule.
        const bool strictCodes = std::none_of(indices.cbegin(), indices.cend(), [&](int i) {
            return units.at(i).kind == DocumentUnitKind::SheetName;
        });
        if (indices.size() == 1) {
            groups.append(UnitGroup{indices, strictCodes});
            continue;
        }
        QHash<QString, qsizetype> groupOfText;      // exact text -> groups index
        QHash<QString, qsizetype> groupOfSignature; // protection signature -> groups index
        // Exact repeats join their group through groupOfText without being protected again; other
        // spellings are protected once and compared by signature.
        for (const int i : indices) {
            const QString &text = units.at(i).text;
            const auto sameText = groupOfText.constFind(text);
            if (sameText != groupOfText.cend()) {
                groups[sameText.value()].unitIndices.append(i);
                continue;
            }
            ProtectedDocumentText protection = DocumentProtection::protect(text, strictCodes);
            const QString signature = protectionSignature(protection);
            const auto sameSpans = groupOfSignature.constFind(signature);
            if (sameSpans != groupOfSignature.cend()) {
                groups[sameSpans.value()].unitIndices.append(i);
                groupOfText.insert(text, sameSpans.value());
                continue;
            }
            // Both maps store the index the new group is about to get, so they must be filled
            // before the append.
            groupOfSignature.insert(signature, groups.size());
            groupOfText.insert(text, groups.size());
            splitProtections.append(std::move(protection));
            groups.append(UnitGroup{{i}, strictCodes, splitProtections.size() - 1});
        }
    }
    byKey = {};
    // Groups split off a normalized text come after the next texts' groups.
    std::vector<qsizetype> order(groups.size());
    for (qsizetype g = 0; g < groups.size(); ++g)
        order[g] = g;
    // If text A is at units 0 and 2 with different spans and text B at unit 1, groups arise in the
    // order 0, 2, 1 and are sorted to 0, 1, 2. Requests thus follow the document.
    std::stable_sort(order.begin(), order.end(), [&groups](qsizetype a, qsizetype b) {
        return groups.at(a).unitIndices.first() < groups.at(b).unitIndices.first();
    });
    plan.requestTexts.reserve(groups.size());
    plan.requestContexts.reserve(groups.size());
    plan.plannedRequests.reserve(groups.size(), units.size());
    plan.dispositions.reserve(units.size());

    // A snapshot without its index would build one for every text.
    GlossarySnapshot preparedGlossary;
    // Points at the caller's snapshot or at the prepared local copy, so a snapshot that already
    // has its index is not copied.
    const GlossarySnapshot *activeGlossary = &glossary;
    if (!glossary.terms.isEmpty() && !GlossaryMatcher::isPrepared(glossary)) {
        preparedGlossary = glossary;
        GlossaryMatcher::prepare(&preparedGlossary);
        activeGlossary = &preparedGlossary;
    }
    const QRegularExpression *script = sourceScriptPattern(sourceLanguage);
    TermIndex termIndex(terms);
    // Cells of one sort in one part mostly carry the same context: one copy
    // shared by all of them, where a copy each cost more than their texts.
    QHash<QString, qint32> contexts;
    plan.sourceLanguage = sourceLanguage;
    plan.targetLanguage = targetLanguage;

    for (const qsizetype g : order) {
        UnitGroup &group = groups[g];
        const QString &canonicalText = units.at(group.unitIndices.first()).text;
        ProtectedDocumentText protectedHere;
        if (group.protection < 0)
            protectedHere = DocumentProtection::protect(canonicalText, group.strictCodes);
        // A reference in both cases, so the protection can be moved into the plan below without a
        // copy.
        ProtectedDocumentText &protection =
            group.protection < 0 ? protectedHere : splitProtections[group.protection];
        if (!protection.ok) {
            plan.error = protection.error;
            return plan;
        }
        // One character of the source script is enough, so mixed text still goes on. The search
        // form is needed because an unpaired surrogate would make the match fail and the text look
        // foreign.
        const bool sourceMatched =
            !script || script->match(DocumentTextPatterns::searchable(canonicalText)).hasMatch();
        const bool hasSpans = !protection.replacements.isEmpty();
        // The reason recorded when nothing translatable is left: protected spans if there are any,
        // otherwise a text without letters.
        const DocumentUnitDisposition frozen =
            hasSpans ? DocumentUnitDisposition::protectedOnly : DocumentUnitDisposition::noLetters;
        // Stands before the glossary step, so a text without the source script keeps its wording
        // even if a glossary entry would cover it.
        if (!sourceMatched) {
            resolveGroup(&plan, units, group,
                         protection.fullyProtected ? frozen : DocumentUnitDisposition::noSourceScript, {});
            continue;
        }
        // Looks at the text before protection, so an entry for the whole text is found in its
        // original spelling and wins over the fully protected case below.
        const QString wholeText = glossaryProtect(canonicalText, *activeGlossary).directTranslation;
        if (!wholeText.isEmpty()) {
            resolveGroup(&plan, units, group, DocumentUnitDisposition::translated, wholeText);
            continue;
        }
        if (protection.fullyProtected) {
            resolveGroup(&plan, units, group, frozen, {});
            continue;
        }

        // Applied on top of the protected text, so the glossary's marks lie outermost and
        // finalize() has to undo them first. Terms for the context are looked up in the original
        // text instead, where no marks hide them.
        const GlossaryProtectionResult glossaryText = glossaryProtect(protection.text, *activeGlossary);
        QString context = requestContext(units, group, termIndex.occurringIn(canonicalText));
        auto known = contexts.constFind(context);
        if (known == contexts.cend()) {
            // Drops the spare capacity reserved while building, since this copy stays for the life
            // of the plan. The list and the hash key then share its data.
            context.squeeze();
            plan.contexts.append(context);
            known = contexts.insert(std::move(context), qint32(plan.contexts.size() - 1));
        }
        // Context number, text and planned request are each appended once per group, and the
        // common position is what ties them together. A path that skips one of the three would
        // shift all later answers.
        plan.requestContexts.push_back(known.value());
        // Most texts go as they are: the unit's own copy is shared, not made again.
        plan.requestTexts.append(glossaryText.text == canonicalText ? canonicalText : glossaryText.text);
        for (const int i : group.unitIndices)
            plan.dispositions[i] = DocumentUnitDisposition::translated;
        plan.plannedRequests.append(group.unitIndices, std::move(protection), glossaryText.replacements);
        // Frees the group's list at once, as the plan now has its own copy.
        group.unitIndices = {};
    }
    plan.ok = true;
    return plan;
}

// Pads to seven digits: position 42 gives "doc0000042", and larger numbers simply grow wider.
// finalize() builds the same ids to match answers, so the format must be the same on both sides.
QString DocumentTranslationPlan::requestId(qsizetype position)
{
    return QStringLiteral("doc%1").arg(position, 7, 10, QLatin1Char('0'));
}

// Built on demand from the plan's shared parts. A position out of range gives a default request
// without an id.
TranslationRequest DocumentTranslationPlan::request(qsizetype position) const
{
    static const QString profile = QStringLiteral("document");
    TranslationRequest request;
    if (position < 0 || position >= requestCount())
        return request;
    request.id = requestId(position);
    request.text = requestTexts.at(position);
    request.context = contexts.value(requestContexts[size_t(position)]);
    request.sourceLanguage = sourceLanguage;
    request.targetLanguage = targetLanguage;
    request.profile = profile;
    request.budgetKey = budgetKey;
    request.kind = AiRequestKind::Initial;
    return request;
}

// A negative count means up to the end, and the range is cut to what exists: with 10 requests,
// from 8 and count 5 gives positions 8 and 9.
QList<TranslationRequest> DocumentTranslationPlan::requests(qsizetype from, qsizetype count) const
{
    from = std::clamp<qsizetype>(from, 0, requestCount());
    const qsizetype end = count < 0 ? requestCount() : std::min(requestCount(), from + count);
    QList<TranslationRequest> made;
    made.reserve(end - from);
    for (qsizetype k = from; k < end; ++k)
        made.append(request(k));
    return made;
}

// All index lists lie end to end in m_units, and m_firstUnit holds their borders: the lists {0, 5}
// and {2} are stored as 0, 5, 2 with borders 0, 2, 3. The returned view is good until the next
// append.
std::span<const qint32> DocumentPlannedRequests::unitIndices(qsizetype request) const
{
    if (request < 0 || request >= size())
        return {};
    const size_t first = size_t(m_firstUnit[size_t(request)]);
    const size_t end = size_t(m_firstUnit[size_t(request) + 1]);
    return std::span<const qint32>(m_units.data() + first, end - first);
}

// Requests that have nothing to restore have no entry and share one static empty value, so callers
// need no special case. The same holds for the glossary replacements.
const ProtectedDocumentText &DocumentPlannedRequests::protection(qsizetype request) const
{
    static const ProtectedDocumentText none;
    const auto found = m_restore.constFind(qint32(request));
    return found == m_restore.cend() ? none : found->protection;
}

const QList<GlossaryReplacement> &DocumentPlannedRequests::glossaryReplacements(qsizetype request) const
{
    static const QList<GlossaryReplacement> none;
    const auto found = m_restore.constFind(qint32(request));
    return found == m_restore.cend() ? none : found->glossaryReplacements;
}

void DocumentPlannedRequests::reserve(qsizetype requests, qsizetype units)
{
    // One more than the requests, for the border after the last list.
    m_firstUnit.reserve(size_t(requests) + 1);
    m_units.reserve(size_t(units));
}

void DocumentPlannedRequests::append(const QList<int> &unitIndices, ProtectedDocumentText protection,
                                     QList<GlossaryReplacement> glossaryReplacements)
{
    const qint32 position = qint32(size());
    m_units.insert(m_units.end(), unitIndices.cbegin(), unitIndices.cend());
    m_firstUnit.push_back(qint32(m_units.size()));
    // Many texts carry neither spans, control runs nor glossary terms, and for those the unit list
    // is enough.
    if (protection.replacements.isEmpty() && protection.leadingControl.isEmpty()
        && protection.trailingControl.isEmpty() && glossaryReplacements.isEmpty())
        return;
    // The text to send is already in requestTexts; what restoring needs are the spans and control
    // runs.
    protection.text.clear();
    m_restore.insert(position, Restore{std::move(protection), std::move(glossaryReplacements)});
}

DocumentUnitResults::DocumentUnitResults(qsizetype unitCount, qsizetype records)
    : m_recordOf(size_t(qMax<qsizetype>(unitCount, 0)), -1)
{
    m_records.reserve(records);
}

qint32 DocumentUnitResults::record(qsizetype unit) const
{
    return unit >= 0 && unit < size() ? m_recordOf[size_t(unit)] : -1;
}

// Decodes a record number: 4 is position 4 of the records, -2 is answer 0 and -5 is answer 3. For
// a unit without a result it returns null and leaves position untouched.
const DocumentResultTable *DocumentUnitResults::recordTable(qsizetype unit, qsizetype *position) const
{
    const qint32 found = record(unit);
    if (found >= 0) {
        *position = found;
        return &m_records;
    }
    if (found < -1) {
        *position = -2 - qsizetype(found);
        return &m_answers;
    }
    return nullptr;
}

// One running number over both tables, records first: with 4 records, answer 3 has slot 7. Units
// that share a result have the same slot. Adding a record moves the slots of all answers, so take
// them after the last set().
qsizetype DocumentUnitResults::slot(qsizetype unit) const
{
    const qint32 found = record(unit);
    return found >= 0 ? found : found < -1 ? m_records.size() + (-2 - qsizetype(found)) : -1;
}

// Calls get only when the unit has a result and otherwise returns none. The return type comes from
// none, so each reader passes a default of exactly the type it returns.
template<typename Read, typename Value>
Value DocumentUnitResults::read(qsizetype unit, Read get, Value none) const
{
    qsizetype position = 0;
    const DocumentResultTable *table = recordTable(unit, &position);
    return table ? get(*table, position) : none;
}

TranslationResult DocumentUnitResults::value(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.at(p); }, TranslationResult());
}

bool DocumentUnitResults::success(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.success(p); }, false);
}

// A unit without a result also reports Translated, so the origin means something only together
// with success().
TranslationOrigin DocumentUnitResults::origin(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.origin(p); },
                TranslationOrigin::Translated);
}

QString DocumentUnitResults::translatedText(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.translatedText(p); }, QString());
}

QStringView DocumentUnitResults::translatedView(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.translatedView(p); },
                QStringView());
}

QString DocumentUnitResults::errorMessage(qsizetype unit) const
{
    return read(unit, [](const DocumentResultTable &t, qsizetype p) { return t.errorMessage(p); }, QString());
}

// Always appends, so setting a unit again leaves its former record in place for units that share
// it. The returned number can be passed to share().
qint32 DocumentUnitResults::set(qsizetype unit, const TranslationResult &result)
{
    if (unit < 0 || unit >= size())
        return -1;
    m_records.append(result);
    m_recordOf[size_t(unit)] = qint32(m_records.size() - 1);
    return m_recordOf[size_t(unit)];
}

// Accepts numbers that point at an existing record or answer. Anything else, -1 included, is
// ignored and the unit keeps what it had.
void DocumentUnitResults::share(qsizetype unit, qint32 record)
{
    if (unit < 0 || unit >= size())
        return;
    if ((record >= 0 && record < m_records.size()) || (record < -1 && -2 - qsizetype(record) < m_answers.size()))
        m_recordOf[size_t(unit)] = record;
}

// Brings a plain list of answers into request order before the real work. Answers whose ids
// already line up are taken as they are.
DocumentUnitResults DocumentTranslationPlanner::finalize(const QList<DocumentTextUnit> &units,
                                                         const DocumentTranslationPlan &plan,
                                                         const QList<TranslationResult> &results,
                                                         QStringList *failures, QStringList *warnings)
{
    const qsizetype requestCount = std::min(plan.requestCount(), plan.plannedRequests.size());
    bool inOrder = results.size() >= requestCount;
    for (qsizetype k = 0; inOrder && k < requestCount; ++k)
        inOrder = results.at(k).id == DocumentTranslationPlan::requestId(k);
    if (inOrder)
        return finalize(units, plan, DocumentResultTable(results), failures, warnings);
    // If an id occurs twice the later answer wins. A request whose id is absent gets a default
    // result, and answers with unknown ids are dropped.
    QHash<QString, qsizetype> byId;
    byId.reserve(results.size());
    for (qsizetype i = 0; i < results.size(); ++i)
        byId.insert(results.at(i).id, i);
    DocumentResultTable ordered;
    ordered.reserve(requestCount);
    for (qsizetype k = 0; k < requestCount; ++k) {
        const qsizetype found = byId.value(DocumentTranslationPlan::requestId(k), -1);
        ordered.append(found >= 0 ? results.at(found) : TranslationResult());
    }
    return finalize(units, plan, std::move(ordered), failures, warnings);
}

// Needs the units the plan was made from, in the same order, since the plan refers to them by
// index. Settled texts are stored first, then each request's answer is spread over its units.
DocumentUnitResults DocumentTranslationPlanner::finalize(const QList<DocumentTextUnit> &units,
                                                         const DocumentTranslationPlan &plan,
                                                         DocumentResultTable results, QStringList *failures,
                                                         QStringList *warnings)
{
    const qsizetype requestCount = std::min(plan.requestCount(), plan.plannedRequests.size());
    // A request past the answers has none: an empty failed one.
    while (results.size() < requestCount)
        results.append(TranslationResult());

    DocumentUnitResults byUnit(units.size(), plan.resolvedTexts.size());
    byUnit.adoptAnswers(std::move(results));
    // The reference stays good through the loops below, because set() adds to the records and
    // leaves the answers alone.
    const DocumentResultTable &answers = byUnit.answers();
    for (auto it = plan.resolvedTexts.cbegin(); it != plan.resolvedTexts.cend(); ++it) {
        if (it.key() < 0 || it.key() >= units.size())
            continue;
        TranslationResult result;
        result.translatedText = it.value();
        result.confidence = 1.0;
        result.success = true;
        byUnit.set(it.key(), result);
    }

    for (qsizetype k = 0; k < requestCount; ++k) {
        const std::span<const qint32> unitIndices = plan.plannedRequests.unitIndices(k);
        const bool success = answers.success(k);
        RestoredDocumentText restored;
        if (success) {
            // Reverse order of createPlan(): the glossary marks were put into the protected text,
            // so they are resolved first and the protected spans after them. Both sets of errors
            // are joined, and a fault in either makes the whole text unusable.
            const GlossaryRestoreResult glossary = GlossaryMatcher::restore(
                answers.translatedText(k), plan.plannedRequests.glossaryReplacements(k));
            restored = DocumentProtection::restore(glossary.text, plan.plannedRequests.protection(k));
            restored.violations.append(glossary.errors);
            restored.ok = restored.ok && glossary.ok;
            // One warning per request with the number of units it touches, whereas failures get
            // one line per unit.
            if (!restored.ok && warnings) {
                warnings->append(QStringLiteral("%1 Office text location(s) retained their original text because "
                                                "protected content could not be restored safely: %2")
                                     .arg(unitIndices.size())
                                     .arg(restored.violations.join(QStringLiteral("; "))));
            }
        }
        // The request's units share its answer as it came, or one record with
        // its restored text (none for a failure), unless each keeps its own.
        qint32 shared = success && restored.ok && restored.text == answers.translatedView(k)
            ? DocumentUnitResults::answerRecord(k)
            : -1;
        for (const int i : unitIndices) {
            if (i < 0 || i >= units.size())
                continue;
            const DocumentTextUnit &unit = units.at(i);
            // Each unit falls back to its own source text, which may differ in case or spacing
            // within the group, so no record is shared. The success flag stays as answered;
            // confidence 0, the message and SourceKept mark the fallback.
            if (success && !restored.ok) {
                TranslationResult result = answers.at(k);
                result.translatedText = unit.text;
                result.confidence = 0.0;
                result.errorMessage = QStringLiteral("document_protection_fallback: %1")
                                          .arg(restored.violations.join(QStringLiteral("; ")));
                result.origin = TranslationOrigin::SourceKept;
                byUnit.set(i, result);
                continue;
            }
            if (!success && failures)
                failures->append(QStringLiteral("%1: %2").arg(unit.key(), answers.errorMessage(k)));
            // For units {0, 5} whose restored text differs from the answer, unit 0 creates the
            // record below and unit 5 takes over its number here.
            if (shared != -1) {
                byUnit.share(i, shared);
                continue;
            }
            // For a failed request the text is cleared while the error details stay, so no partial
            // answer is passed on as a translation.
            TranslationResult result = answers.at(k);
            if (success)
                result.translatedText = restored.text;
            else
                result.translatedText.clear();
            shared = byUnit.set(i, result);
        }
    }
    return byUnit;
}
