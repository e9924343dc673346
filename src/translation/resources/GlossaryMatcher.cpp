/*
 * Finds glossary terms in a text and swaps the chosen matches for numbered tokens, so that fixed
 * target terms can be put back after translation. prepare hashes a snapshot's terms and compiles
 * them into an index; protect looks up the whole text by its matching key, collects pattern
 * matches as candidates, picks ones that do not overlap, and returns either a finished translation
 * or a text with tokens. restore uses the returned token list to undo the step.
 */
#include "translation/resources/GlossaryMatcher.h"

#include "base/AsciiBytes.h"
#include "translation/resources/GlossaryMatchAccelerator.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

namespace {

// A QRegularExpression locks itself for every match, so threads sharing one
// queue on it; the fixed expressions are therefore compiled once per thread.
const QRegularExpression &mtextCodeExpression()
{
    // Matches a backslash code up to its semicolon, or a single brace. With the matches removed,
    // "{\H2.5;Pump}" leaves "Pump"; a code without a semicolon stays.
    thread_local const QRegularExpression expression(QStringLiteral("\\\\[A-Za-z][^;{}\\\\]*;|[{}]"));
    return expression;
}

const QRegularExpression &spaceRunExpression()
{
    thread_local const QRegularExpression expression(QStringLiteral("\\s+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}

const QRegularExpression &latinTermExpression()
{
    // The last class is optional, so a term may end in punctuation: "C++" qualifies. One character
    // outside the listed ASCII set disqualifies the term, which is then matched without boundary
    // checks.
    thread_local const QRegularExpression expression(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9 _./&+\\-]*[A-Za-z0-9]?$"));
    return expression;
}

const QRegularExpression &tokenShapeExpression()
{
    thread_local const QRegularExpression expression(QStringLiteral("^[A-Za-z0-9]+_[A-Z][0-9]+$"));
    return expression;
}

bool isAscii(const QString &text)
{
    for (QChar ch : text) {
        if (ch.unicode() >= 0x80)
            return false;
    }
    return true;
}

using zvk::ascii::is_space_unit;

// Same result as replacing "\s+" by one space, for ASCII text.
QString collapseAsciiSpace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (QChar ch : text) {
        if (is_space_unit(ch.unicode())) {
            if (!inRun)
                out.append(QLatin1Char(' '));
            inRun = true;
        } else {
            out.append(ch);
            inRun = false;
        }
    }
    return out;
}

// Decides what belongs to a word in the boundary checks. Beyond ASCII, Unicode letters and numbers
// count, ideographs included, so "PUMP" in "水PUMP" has no left boundary.
bool isWordCodePoint(char32_t cp)
{
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')
               || cp == '_';
    }
    return QChar::isLetterOrNumber(cp);
}

// The code point that ends just before pos.
char32_t codePointBefore(const QString &text, qsizetype pos)
{
    // pos must be at least 1. A low surrogate judged alone would be no letter, and the boundary
    // check would accept a match directly after a letter outside the BMP.
    const QChar last = text.at(pos - 1);
    if (last.isLowSurrogate() && pos >= 2 && text.at(pos - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(pos - 2), last);
    return last.unicode();
}

// The code point that starts at pos.
char32_t codePointAt(const QString &text, qsizetype pos)
{
    const QChar first = text.at(pos);
    if (first.isHighSurrogate() && pos + 1 < text.size() && text.at(pos + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(first, text.at(pos + 1));
    return first.unicode();
}

bool hasTokenShape(const QString &text, qsizetype from, qsizetype to)
{
    // Overlapping underscore pairs can reverse the range: for "___X" leftBoundaryHolds finds a
    // pair at 0 and asks for 2 to 1. mid would read the length -1 as the rest of the text.
    if (to < from)
        return false;
    return tokenShapeExpression().match(text.mid(from, to - from)).hasMatch();
}

bool leftBoundaryHolds(const QString &text, qsizetype start)
{
    if (start == 0 || !isWordCodePoint(codePointBefore(text, start)))
        return true;
    // Directly after a placeholder token such as __ZVK_P0__.
    if (start < 3 || text.at(start - 1) != u'_' || text.at(start - 2) != u'_')
        return false;
    // Looks for the token's opening pair. In "__ZVK_P0__PUMP" start is 10, the search runs back
    // from 7 to p = 0, and characters 2 to 7 give "ZVK_P0". The start < 3 test above keeps the
    // search position from going negative, which lastIndexOf would count from the end of the text.
    const qsizetype p = text.lastIndexOf(QLatin1String("__"), start - 3);
    return p >= 0 && hasTokenShape(text, p + 2, start - 2);
}

bool rightBoundaryHolds(const QString &text, qsizetype end)
{
    if (end >= text.size() || !isWordCodePoint(codePointAt(text, end)))
        return true;
    // Directly before a placeholder token.
    if (end + 2 > text.size() || text.at(end) != u'_' || text.at(end + 1) != u'_')
        return false;
    // In "PUMP__ZVK_P0__" end is 4; the search from 6 finds the closing pair at 12, with "ZVK_P0"
    // in between.
    const qsizetype q = text.indexOf(QLatin1String("__"), end + 2);
    return q >= 0 && hasTokenShape(text, end + 2, q);
}

QString leadingSpace(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    return text.left(i);
}

QString trailingSpace(const QString &text)
{
    qsizetype i = text.size();
    while (i > 0 && text.at(i - 1).isSpace())
        --i;
    return text.mid(i);
}

QStringList splitAtSpaceRuns(const QString &text)
{
    QStringList parts;
    QString part;
    for (QChar ch : text) {
        if (ch.isSpace()) {
            if (!part.isEmpty())
                parts.append(part);
            part.clear();
        } else {
            part.append(ch);
        }
    }
    if (!part.isEmpty())
        parts.append(part);
    return parts;
}

// Leaves out terms that are inactive or blank on either side, files whole-text terms by matching
// key and compiles the others. protect uses one number i for both patternTerms and the
// accelerator's patterns, so the two lists must stay in step.
std::shared_ptr<const GlossaryCompiledIndex> buildIndex(const QList<GlossaryTerm> &terms,
                                                       const QString &fingerprint,
                                                       bool withAccelerator)
{
    auto index = std::make_shared<GlossaryCompiledIndex>();
    index->fingerprint = fingerprint;
    QList<GlossaryMatchAccelerator::Pattern> accelerated;
    for (const GlossaryTerm &term : terms) {
        const QString source = term.sourceTerm.trimmed();
        const QString target = term.targetTerm.trimmed();
        if (!term.active || source.isEmpty() || target.isEmpty())
            continue;
        const QString mode = GlossaryMatcher::normalizeMatchMode(term.matchMode);
        GlossaryCompiledTerm compiled;
        compiled.sourceTerm = source;
        compiled.targetTerm = target;
        compiled.priority = term.priority;
        if (mode == u"whole") {
            index->wholeTextTerms[GlossaryMatcher::matchingKey(source)].append(compiled);
            continue;
        }
        QString pattern;
        GlossaryMatchAccelerator::Pattern literals;
        QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
        // A phrase matches in any letter case and with any white space between its words: "feed
        // pump" becomes feed\s+pump and finds "Feed  Pump", even across a line break. The words
        // are escaped singly, since escaping the joined text would turn \s+ into literal
        // characters.
        if (mode == u"phrase") {
            literals.literals = splitAtSpaceRuns(source);
            literals.phrase = true;
            QStringList escaped;
            for (const QString &part : std::as_const(literals.literals))
                escaped.append(QRegularExpression::escape(part));
            pattern = escaped.join(QLatin1String("\\s+"));
            options |= QRegularExpression::CaseInsensitiveOption;
        } else {
            pattern = QRegularExpression::escape(term.sourceTerm);
            literals.literals = QStringList{term.sourceTerm};
            if (mode == u"case-insensitive")
                options |= QRegularExpression::CaseInsensitiveOption;
        }
        literals.caseless = options.testFlag(QRegularExpression::CaseInsensitiveOption);
        compiled.pattern = QRegularExpression(pattern, options);
        // Skipping here, before either append, keeps patternTerms and accelerated the same length.
        if (!compiled.pattern.isValid())
            continue;
        compiled.latinBoundaries = latinTermExpression().match(source).hasMatch();
        index->patternTerms.append(compiled);
        accelerated.append(literals);
    }
    if (withAccelerator && !index->patternTerms.isEmpty())
        index->accelerator = std::make_shared<const GlossaryMatchAccelerator>(accelerated);
    return index;
}

// Private copies of an index's patterns for the calling thread, compiled the
// first time the thread needs each one, for the few indexes it used last.
class ThreadPatterns
{
public:
    // Entries are found by serial, so two different indexes must never share one, and i must be
    // valid in index.patternTerms. The returned reference holds until its entry is dropped, which
    // takes a call with a serial not yet in the cache.
    const QRegularExpression &get(const GlossaryCompiledIndex &index, quint64 serial, int i)
    {
        auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                  [serial](const Entry &e) { return e.serial == serial; });
        if (entry == m_entries.end()) {
            // Four entries are kept at most. A hit does not move an entry, so the one added
            // longest ago goes.
            if (m_entries.size() >= 4)
                m_entries.pop_back();
            m_entries.push_front({serial, std::vector<std::optional<QRegularExpression>>(index.patternTerms.size())});
            entry = m_entries.begin();
        }
        std::optional<QRegularExpression> &pattern = entry->patterns[i];
        if (!pattern) {
            const QRegularExpression &shared = index.patternTerms.at(i).pattern;
            // Built from the pattern text, because copies of a QRegularExpression are implicitly
            // shared and would lead back to the same compiled object and its lock.
            pattern.emplace(shared.pattern(), shared.patternOptions());
        }
        return *pattern;
    }

private:
    struct Entry
    {
        quint64 serial;
        std::vector<std::optional<QRegularExpression>> patterns;
    };
    std::deque<Entry> m_entries; // most recently added first
};

// Candidates only borrow the index's texts: copying a shared QString counts a
// reference on it, and worker threads doing that on the same popular terms
// would fight over one cache line. Results take owned copies.
QString borrowed(const QString &text)
{
    // The result points into text's buffer without owning it, so it must not outlive the index
    // that the text belongs to.
    return QString::fromRawData(text.constData(), text.size());
}

QString owned(const QString &text)
{
    return QString(text.constData(), text.size());
}

// Adds the candidates of one pattern term; find(from, &start, &length) gives
// the leftmost match at or after from.
template<typename Find>
void addPatternCandidates(const QString &text, const GlossaryCompiledTerm &term, Find find,
                          QList<GlossaryMatchCandidate> *candidates)
{
    qsizetype offset = 0;
    qsizetype start = 0;
    qsizetype length = 0;
    while (offset <= text.size() && find(offset, &start, &length)) {
        if (length == 0) {
            offset = start + 1;
            continue;
        }
        // Set before the boundary check, so a rejected match is stepped over as a whole. For
        // "pump" in "pumps pump" the match at 0 fails on the "s", the search resumes at 4 and
        // accepts the match at 6.
        offset = start + length;
        if (term.latinBoundaries
            && !(leftBoundaryHolds(text, start) && rightBoundaryHolds(text, start + length))) {
            continue;
        }
        GlossaryMatchCandidate candidate;
        candidate.start = start;
        candidate.length = length;
        candidate.priority = term.priority;
        candidate.targetTerm = borrowed(term.targetTerm);
        candidate.sourceTerm = borrowed(term.sourceTerm);
        candidates->append(candidate);
    }
}

void addRegexCandidates(const QString &text, const GlossaryCompiledTerm &term,
                        const QRegularExpression &pattern, QList<GlossaryMatchCandidate> *candidates)
{
    addPatternCandidates(
        text, term,
        [&](qsizetype from, qsizetype *start, qsizetype *length) {
            const QRegularExpressionMatch match = pattern.match(text, from);
            if (!match.hasMatch())
                return false;
            *start = match.capturedStart();
            *length = match.capturedLength();
            return true;
        },
        candidates);
}

// Pads to at least four digits: "ZVK" and 3 give "__ZVK_G0003__", while 12345 keeps five. With an
// ASCII alphanumeric prefix the result fits tokenShapeExpression, so terms beside it can still
// pass the boundary checks.
QString tokenFor(const QString &prefix, qsizetype number)
{
    return QLatin1String("__") + prefix + QLatin1String("_G")
           + QString::number(number).rightJustified(4, QLatin1Char('0')) + QLatin1String("__");
}

} // namespace

// Brings spellings of a language to one form: "ZH_cn" becomes "zh-cn" and then "zh-Hans". Codes
// without a rule come back in lower case with hyphens, "en_US" as "en-us". Normalising a result
// again changes nothing.
QString GlossaryMatcher::normalizeLanguage(const QString &code)
{
    const QString t = code.trimmed();
    const QString k = t.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (k.isEmpty() || k == u"auto" || k == u"all" || k == u"*")
        return QStringLiteral("auto");
    if (k == u"zh" || k == u"zh-cn" || k == u"zh-hans" || t == u"简体中文")
        return QStringLiteral("zh-Hans");
    if (k == u"zh-tw" || k == u"zh-hant" || t == u"繁体中文")
        return QStringLiteral("zh-Hant");
    return k;
}

// Folds aliases into one name, such as "cad" into "drawing". A name without a rule, "pdf" among
// them, is trimmed and keeps its letter case.
QString GlossaryMatcher::normalizeDomain(const QString &domain)
{
    const QString t = domain.trimmed();
    const QString k = t.toLower();
    if (k.isEmpty() || k == u"all" || k == u"common" || t == u"通用")
        return QStringLiteral("common");
    if (k == u"cad" || k == u"drawing" || t == u"图纸")
        return QStringLiteral("drawing");
    if (k == u"doc" || k == u"document" || t == u"文档")
        return QStringLiteral("document");
    if (k == u"ppt" || k == u"pptx")
        return QStringLiteral("pptx");
    if (k == u"txt" || k == u"text")
        return QStringLiteral("txt");
    return t;
}

// Anything unrecognised, an empty mode included, counts as phrase.
QString GlossaryMatcher::normalizeMatchMode(const QString &mode)
{
    const QString k = mode.trimmed().toLower();
    if (k == u"whole" || k == u"full" || k == u"entire")
        return QStringLiteral("whole");
    if (k == u"exact")
        return QStringLiteral("exact");
    if (k == u"case-insensitive")
        return QStringLiteral("case-insensitive");
    return QStringLiteral("phrase");
}

// Hashes the terms in list order, so another order gives another fingerprint. Values are
// normalised first: "zh-cn" and "zh-Hans" hash alike, as do priorities 10 and 15. Ids and notes
// are left out and have no effect.
QString GlossaryMatcher::semanticFingerprint(const QList<GlossaryTerm> &terms)
{
    QJsonArray array;
    for (const GlossaryTerm &term : terms) {
        QJsonObject object;
        object.insert(QLatin1String("source"), term.sourceTerm.trimmed());
        object.insert(QLatin1String("target"), term.targetTerm.trimmed());
        object.insert(QLatin1String("sourceLang"), normalizeLanguage(term.sourceLang));
        object.insert(QLatin1String("targetLang"), normalizeLanguage(term.targetLang));
        object.insert(QLatin1String("domain"), normalizeDomain(term.domain));
        object.insert(QLatin1String("matchMode"), normalizeMatchMode(term.matchMode));
        object.insert(QLatin1String("priority"), std::clamp(term.priority, 1, 10));
        array.append(object);
    }
    QJsonObject root;
    root.insert(QLatin1String("schema"), 2);
    root.insert(QLatin1String("terms"), array);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString GlossaryMatcher::matchingKey(const QString &text)
{
    // NFKC comes first because it turns full-width letters, backslashes and braces into the ASCII
    // forms that the next steps look for.
    QString key = text.normalized(QString::NormalizationForm_KC);
    if (key.contains(u'\\') || key.contains(u'{') || key.contains(u'}')) {
        // Must precede the removal of codes. Otherwise the expression would take "\PB;" in
        // "A\PB;C" for a code and lose the B; this way the key is "A B;C".
        key.replace(QLatin1String("\\P"), QLatin1String("\n"));
        key.remove(mtextCodeExpression());
    }
    if (isAscii(key))
        key = collapseAsciiSpace(key);
    else
        key.replace(spaceRunExpression(), QStringLiteral(" "));
    return key.trimmed();
}

void GlossaryMatcher::prepare(GlossarySnapshot *snapshot)
{
    if (!snapshot)
        return;
    // The index stores the fingerprint it was built for, so this has to be set first for
    // isPrepared to hold.
    snapshot->fingerprint = semanticFingerprint(snapshot->terms);
    snapshot->compiledIndex = buildIndex(snapshot->terms, snapshot->fingerprint, true);
}

// Compares stored fingerprints without hashing the terms again, so a later change to the terms
// goes unnoticed until prepare is called once more.
bool GlossaryMatcher::isPrepared(const GlossarySnapshot &snapshot)
{
    return snapshot.compiledIndex && snapshot.compiledIndex->fingerprint == snapshot.fingerprint;
}

GlossaryProtectionResult GlossaryMatcher::protect(const QString &text, const GlossarySnapshot &snapshot,
                                                  const QString &prefix)
{
    // An unprepared snapshot costs a temporary index per call; one text does
    // not repay building the accelerator. A prepared one is only borrowed:
    // the caller's snapshot keeps it alive, and counting a reference on it
    // from every worker thread would make them queue on one cache line.
    std::shared_ptr<const GlossaryCompiledIndex> temporary;
    if (!isPrepared(snapshot))
        temporary = buildIndex(snapshot.terms, semanticFingerprint(snapshot.terms), false);
    const GlossaryCompiledIndex *index = temporary ? temporary.get() : snapshot.compiledIndex.get();

    QList<GlossaryMatchCandidate> candidates;
    if (!index->wholeTextTerms.isEmpty()) {
        const auto found = index->wholeTextTerms.constFind(matchingKey(text));
        if (found != index->wholeTextTerms.constEnd()) {
            const bool plain = !text.contains(u'\\') && !text.contains(u'{') && !text.contains(u'}');
            for (const GlossaryCompiledTerm &term : found.value()) {
                GlossaryMatchCandidate candidate;
                candidate.start = 0;
                candidate.length = text.size();
                candidate.priority = term.priority;
                candidate.targetTerm = borrowed(term.targetTerm);
                candidate.sourceTerm = borrowed(term.sourceTerm);
                candidate.wholeText = true;
                // Text with backslashes or braces qualifies only if the source term stands in it
                // exactly once: in "{\H2.5;Pump}" the word can be exchanged while the codes around
                // it stay.
                candidate.directSafe = plain || text.count(term.sourceTerm) == 1;
                candidates.append(candidate);
            }
        }
    }

    if (const GlossaryMatchAccelerator *accelerator = index->accelerator.get()) {
        thread_local std::vector<int> hits;
        thread_local ThreadPatterns threadPatterns;
        accelerator->candidates(text, &hits);
        const bool wellFormed = !hits.empty() && GlossaryMatchAccelerator::isWellFormed(text);
        for (int i : hits) {
            const GlossaryCompiledTerm &term = index->patternTerms.at(i);
            // The direct scan needs well-formed text and a term that supports it; other hits run
            // this thread's own copy of the expression.
            if (wellFormed && accelerator->hasDirectMatch(i)) {
                addPatternCandidates(
                    text, term,
                    [&](qsizetype from, qsizetype *start, qsizetype *length) {
                        return accelerator->findDirect(i, text, from, start, length);
                    },
                    &candidates);
            } else {
                addRegexCandidates(text, term, threadPatterns.get(*index, accelerator->serial(), i),
                                   &candidates);
            }
        }
    } else {
        for (const GlossaryCompiledTerm &term : index->patternTerms)
            addRegexCandidates(text, term, term.pattern, &candidates);
    }

    GlossaryProtectionResult result;
    result.text = text;
    if (candidates.isEmpty())
        return result;

    // In "Feed Pump A" the term "Feed Pump" beats "Feed" even if "Feed" has the higher priority,
    // which decides only between matches of the same span. Full ties keep the order in which they
    // were collected, whole-text terms first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const GlossaryMatchCandidate &a, const GlossaryMatchCandidate &b) {
                         if (a.start != b.start)
                             return a.start < b.start;
                         if (a.length != b.length)
                             return a.length > b.length;
                         return a.priority > b.priority;
                     });
    QList<const GlossaryMatchCandidate *> selected;
    qint64 selectedEnd = 0;
    for (const GlossaryMatchCandidate &candidate : candidates) {
        // Goes from left to right: after a choice of [0, 9) a match at 5 is dropped and one at 9
        // is kept. selected points into candidates, so that list must not change from here on.
        if (selected.isEmpty() || candidate.start >= selectedEnd) {
            selected.append(&candidate);
            selectedEnd = candidate.start + candidate.length;
        }
    }

    const GlossaryMatchCandidate &first = *selected.first();
    if (selected.size() == 1 && first.wholeText && first.directSafe && first.start == 0
        && first.length == text.size()) {
        if (text.count(first.sourceTerm) == 1) {
            QString direct = text;
            direct.replace(text.indexOf(first.sourceTerm), first.sourceTerm.size(), first.targetTerm);
            result.directTranslation = direct;
        } else {
            // Reached only by text without backslashes or braces, since other text is directSafe
            // only with a count of 1. For example, "Feed Pump" matches " Feed  Pump" by key alone,
            // so the target replaces everything between the outer white space.
            result.directTranslation = leadingSpace(text) + first.targetTerm + trailingSpace(text);
        }
        return result;
    }

    QString protectedText;
    qint64 position = 0;
    for (qsizetype i = 0; i < selected.size(); ++i) {
        const GlossaryMatchCandidate &candidate = *selected.at(i);
        // Numbering restarts at 0 in every call, so a token has meaning only together with this
        // result's replacements. "Feed Pump A" with one match of length 9 and prefix "ZVK" becomes
        // "__ZVK_G0000__ A".
        const QString token = tokenFor(prefix, i);
        protectedText += QStringView(text).mid(position, candidate.start - position);
        protectedText += token;
        position = candidate.start + candidate.length;
        result.replacements.append({token, owned(candidate.targetTerm)});
    }
    protectedText += QStringView(text).mid(position);
    result.text = protectedText;
    return result;
}

GlossaryRestoreResult GlossaryMatcher::restore(const QString &text,
                                               const QList<GlossaryReplacement> &replacements)
{
    GlossaryRestoreResult result;
    result.text = text;
    for (const GlossaryReplacement &replacement : replacements) {
        // Each token has to occur exactly once. A lost or repeated one is left as it is and
        // reported, while the remaining tokens are still restored.
        const qsizetype count = result.text.count(replacement.token);
        if (count == 1) {
            result.text.replace(result.text.indexOf(replacement.token), replacement.token.size(),
                                replacement.targetTerm);
        } else {
            result.ok = false;
            result.errors.append(QStringLiteral("Glossary token %1 occurred %2 times")
                                     .arg(replacement.token, QString::number(count)));
        }
    }
    return result;
}
