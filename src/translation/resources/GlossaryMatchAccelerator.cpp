/*
 * Narrows a text down to the patterns that could match it, and matches the simpler ones without a
 * regular expression. The constructor first marks the patterns fit for direct matching, then
 * numbers the distinct folded literals, files each pattern under one of them, and builds an
 * Aho-Corasick automaton over them. A query folds the text the same way, runs it through the
 * automaton once and keeps the patterns whose literals were all seen. That is a necessary
 * condition, not a match, so a candidate still has to be matched, by the direct scan if it was
 * marked for it. Nothing changes after construction.
 */
#include "translation/resources/GlossaryMatchAccelerator.h"

#include "base/AsciiBytes.h"

#include <QChar>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

namespace {

void appendCodePoint(QString *out, char32_t cp)
{
    if (QChar::requiresSurrogates(cp)) {
        out->append(QChar(QChar::highSurrogate(cp)));
        out->append(QChar(QChar::lowSurrogate(cp)));
    } else {
        out->append(QChar(char16_t(cp)));
    }
}

// Characters that a caseless match compares with themselves only: ASCII is
// handled by rule, the rest are categories without case mappings.
bool hasFixedCaseRule(char32_t cp)
{
    if (cp < 0x80)
        return true;
    // Categories with case pairs must stay out: besides cased letters these include Number_Letter,
    // with Roman numerals such as U+2160 and U+2170, and Symbol_Other, with circled letters such
    // as U+24B6 and U+24D0. Leaving a category out costs speed only, since its patterns are just
    // not marked direct.
    switch (QChar::category(cp)) {
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
        return true;
    default:
        return false;
    }
}

using zvk::ascii::is_letter_unit;

// A pattern unit against a text unit. Under Unicode case rules the ASCII
// letters K and S also match the Kelvin sign and the long s.
bool unitMatches(char16_t pattern, char16_t text, bool caseless)
{
    if (pattern == text)
        return true;
    if (!caseless || !is_letter_unit(pattern))
        return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'K' is 0x4B and becomes 0x6B.
    // The pattern is known to be a letter at this point.
    const char16_t lower = pattern | 0x20;
    if (is_letter_unit(text) && char16_t(text | 0x20) == lower)
        return true;
    return (lower == 'k' && text == 0x212A) || (lower == 's' && text == 0x017F);
}

} // namespace

GlossaryMatchAccelerator::GlossaryMatchAccelerator(const QList<Pattern> &patterns)
    : m_patterns(patterns.cbegin(), patterns.cend())
{
    static std::atomic<quint64> lastSerial{0};
    // The increment is atomic, so accelerators built on different threads get different numbers.
    // The first is 1, which leaves 0 unused.
    m_serial = ++lastSerial;

    m_direct.assign(m_patterns.size(), false);
    for (size_t p = 0; p < m_patterns.size(); ++p) {
        bool direct = !m_patterns[p].literals.isEmpty();
        for (const QString &literal : std::as_const(m_patterns[p].literals)) {
            // Well-formedness is checked before the loop below, which reads literal.at(i + 1)
            // after a high surrogate without a bounds test. An empty literal is refused because
            // findDirect accepts only matches longer than zero.
            if (literal.isEmpty() || !isWellFormed(literal)) {
                direct = false;
                break;
            }
            for (qsizetype i = 0; i < literal.size() && direct; ++i) {
                const char32_t cp = literal.at(i).isHighSurrogate()
                                        ? QChar::surrogateToUcs4(literal.at(i), literal.at(i + 1))
                                        : char32_t(literal.at(i).unicode());
                // Steps over the low half of the pair just read. Once direct is false the loop
                // condition keeps it false for the remaining literals as well.
                if (QChar::requiresSurrogates(cp))
                    ++i;
                // Phrase parts never hold white space; a part that did would
                // let "\s+" backtrack into it.
                direct = hasFixedCaseRule(cp) && !(m_patterns[p].phrase && isPatternSpace(cp));
            }
        }
        m_direct[p] = direct;
    }

    // Distinct folded literals, and how many patterns use each.
    QHash<QString, int> literalIds;
    std::vector<QString> literalTexts;
    std::vector<int> useCount;
    m_patternLiterals.resize(m_patterns.size());
    for (size_t p = 0; p < m_patterns.size(); ++p) {
        for (const QString &literal : std::as_const(m_patterns[p].literals)) {
            // Literals that differ only in case share one id, so "Valve" and "VALVE" are a single
            // entry in the automaton.
            const QString folded = fold(literal);
            if (folded.isEmpty())
                continue;
            auto found = literalIds.constFind(folded);
            if (found == literalIds.constEnd()) {
                found = literalIds.insert(folded, int(literalTexts.size()));
                literalTexts.push_back(folded);
                useCount.push_back(0);
            }
            m_patternLiterals[p].push_back(found.value());
        }
        auto &ids = m_patternLiterals[p];
        // Sorting is required by std::includes in candidates(). Removing repeats also makes
        // useCount count patterns rather than occurrences, so a phrase with the same word twice
        // adds one.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (int id : ids)
            ++useCount[id];
    }
    m_patternsByKeyLiteral.resize(literalTexts.size());
    for (size_t p = 0; p < m_patterns.size(); ++p) {
        const auto &ids = m_patternLiterals[p];
        // With no usable literal there is nothing to look for in a text, so the pattern is a
        // candidate for every text.
        if (ids.empty()) {
            m_always.push_back(int(p));
            continue;
        }
        // The rarest literal wakes the fewest patterns up.
        const int key = *std::min_element(ids.begin(), ids.end(), [&](int a, int b) {
            // If "steel" is used by 40 patterns and "flange" by 3, a pattern with both is filed
            // under "flange". Among equally rare literals the longer one is preferred.
            if (useCount[a] != useCount[b])
                return useCount[a] < useCount[b];
            return literalTexts[a].size() > literalTexts[b].size();
        });
        // Each pattern is filed under one literal or in m_always, never both, which is why
        // candidates() needs no check for repeated patterns.
        m_patternsByKeyLiteral[key].push_back(int(p));
    }

    // The trie, built with ordered maps and flattened into sorted edge runs.
    std::vector<std::map<char16_t, int>> children(1);
    m_nodeLiteral.assign(1, -1);
    for (size_t a = 0; a < literalTexts.size(); ++a) {
        int node = 0;
        for (QChar ch : literalTexts[a]) {
            const char16_t unit = ch.unicode();
            auto found = children[node].find(unit);
            if (found == children[node].end()) {
                // The new node's number is the size before growth, so children and m_nodeLiteral
                // have to grow together.
                const int created = int(children.size());
                children[node].emplace(unit, created);
                children.emplace_back();
                m_nodeLiteral.push_back(-1);
                node = created;
            } else {
                node = found->second;
            }
        }
        // Literal texts are distinct and not empty, so no end node is assigned twice and the root
        // never carries a literal.
        m_nodeLiteral[node] = int(a);
    }
    const int nodeCount = int(children.size());
    m_edgeBegin.assign(nodeCount + 1, 0);
    for (int n = 0; n < nodeCount; ++n) {
        // A std::map iterates in key order, which gives the sorted runs child() searches. If the
        // root has two edges and node 1 has one, m_edgeBegin starts 0, 2, 3. This must be finished
        // before the link loop below, which calls child().
        m_edgeBegin[n] = int(m_edges.size());
        for (const auto &[unit, target] : children[n])
            m_edges.push_back({unit, target});
    }
    m_edgeBegin[nodeCount] = int(m_edges.size());

    // Failure and output links, breadth first.
    m_fail.assign(nodeCount, 0);
    m_outputLink.assign(nodeCount, -1);
    std::deque<int> queue;
    // Nodes one step below the root keep failure link 0 and output link -1, as their only proper
    // suffix is empty.
    for (const auto &entry : children[0])
        queue.push_back(entry.second);
    while (!queue.empty()) {
        const int node = queue.front();
        queue.pop_front();
        for (const auto &[unit, target] : children[node]) {
            // A failure link leads to a shallower node, and breadth-first order has already
            // settled those. With "she" and "he", the node for "sh" fails to "h", so the node for
            // "she" tries 'e' from there and fails to "he".
            int f = m_fail[node];
            int next = child(f, unit);
            while (next < 0 && f != 0) {
                f = m_fail[f];
                next = child(f, unit);
            }
            m_fail[target] = (next >= 0 && next != target) ? next : 0;
            const int failNode = m_fail[target];
            // Skips failure nodes without a literal, so a query visits only nodes that report
            // something. In the example the output link of "she" is "he".
            m_outputLink[target] = m_nodeLiteral[failNode] >= 0 ? failNode : m_outputLink[failNode];
            queue.push_back(target);
        }
    }
}

QString GlossaryMatchAccelerator::fold(QStringView text)
{
    QString folded;
    folded.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x80) {
            folded.append(QChar(u >= 'A' && u <= 'Z' ? char16_t(u + 32) : u));
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            appendCodePoint(&folded, QChar::toCaseFolded(QChar::surrogateToUcs4(u, text[i + 1].unicode())));
            ++i;
        } else if (QChar::isSurrogate(u)) {
            folded.append(QChar(u)); // a lone surrogate stays as it is
        } else {
            // This folds the Kelvin sign to k and the long s to s, in line with unitMatches.
            // Otherwise the filter could drop a pattern that the direct scan would match.
            appendCodePoint(&folded, QChar::toCaseFolded(char32_t(u)));
        }
    }
    return folded;
}

bool GlossaryMatchAccelerator::isWellFormed(QStringView text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar ch = text[i];
        if (!ch.isSurrogate())
            continue;
        // The bound is tested before text[i + 1] is read, so a high surrogate at the very end is
        // reported as unpaired.
        if (!ch.isHighSurrogate() || i + 1 >= size || !text[i + 1].isLowSurrogate())
            return false;
        ++i;
    }
    return true;
}

bool GlossaryMatchAccelerator::isPatternSpace(char32_t cp)
{
    // White space, Unicode separators, and the horizontal and vertical space
    // characters.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
           || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029
           || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

int GlossaryMatchAccelerator::child(int node, char16_t unit) const
{
    // The extra entry at the end of m_edgeBegin gives the last node an end too. A node without
    // edges has an empty range and yields -1.
    const auto begin = m_edges.begin() + m_edgeBegin[node];
    const auto end = m_edges.begin() + m_edgeBegin[node + 1];
    const auto found = std::lower_bound(begin, end, unit,
                                        [](const Edge &e, char16_t u) { return e.unit < u; });
    return (found != end && found->unit == unit) ? found->target : -1;
}

void GlossaryMatchAccelerator::candidates(QStringView text, std::vector<int> *out) const
{
    const QString folded = fold(text);
    // The buffer keeps its capacity between calls and belongs to one thread, so no lock is needed.
    // Every accelerator used on that thread shares it, so it must be cleared first.
    thread_local std::vector<int> seen;
    seen.clear();
    int state = 0;
    for (QChar ch : folded) {
        const char16_t unit = ch.unicode();
        int next = child(state, unit);
        // On a mismatch the state falls back to ever shorter suffixes of the text read so far
        // until one continues with this unit or the root is reached. The text itself is never
        // reread.
        while (next < 0 && state != 0) {
            state = m_fail[state];
            next = child(state, unit);
        }
        state = next >= 0 ? next : 0;
        // Several literals can end at the same place: after "she" the walk reports "she" and then
        // "he" through the output link. It ends at -1.
        for (int node = m_nodeLiteral[state] >= 0 ? state : m_outputLink[state]; node >= 0;
             node = m_outputLink[node]) {
            seen.push_back(m_nodeLiteral[node]);
        }
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());

    // The previous contents of out are replaced, so callers can reuse one vector.
    out->assign(m_always.begin(), m_always.end());
    for (int literal : seen) {
        for (int pattern : m_patternsByKeyLiteral[literal]) {
            const auto &needed = m_patternLiterals[pattern];
            // The key literal was seen, but the others may not have been. Both ranges are sorted
            // and free of repeats, as this linear test expects.
            if (std::includes(seen.begin(), seen.end(), needed.begin(), needed.end()))
                out->push_back(pattern);
        }
    }
    std::sort(out->begin(), out->end());
}

// Returns the length of the match beginning exactly at that position, or -1. For "gate" and
// "valve" in "gate  valve", pos goes from 4 over two spaces to 6 and ends at 11. No second attempt
// with a shorter run is needed, as parts of direct patterns hold no white space.
qsizetype GlossaryMatchAccelerator::matchAt(int i, QStringView text, qsizetype at) const
{
    const Pattern &pattern = m_patterns[i];
    const qsizetype size = text.size();
    qsizetype pos = at;
    for (qsizetype k = 0; k < pattern.literals.size(); ++k) {
        if (k > 0) {
            // "\s+" is greedy and the next part starts with no space, so it
            // takes the whole run.
            const qsizetype runStart = pos;
            // Testing single units is enough because every character isPatternSpace accepts lies
            // below U+10000.
            while (pos < size && isPatternSpace(text[pos].unicode()))
                ++pos;
            // At least one space is required between parts, so "gatevalve" does not match.
            if (pos == runStart)
                return -1;
        }
        const QString &literal = pattern.literals.at(k);
        if (pos + literal.size() > size)
            return -1;
        for (qsizetype j = 0; j < literal.size(); ++j) {
            if (!unitMatches(literal.at(j).unicode(), text[pos + j].unicode(), pattern.caseless))
                return -1;
        }
        pos += literal.size();
    }
    return pos - at;
}

bool GlossaryMatchAccelerator::findDirect(int i, QStringView text, qsizetype from, qsizetype *start,
                                          qsizetype *length) const
{
    // Trying positions in ascending order gives the leftmost match. In well-formed text a match
    // cannot begin in the middle of a surrogate pair, as no direct literal starts with a low
    // surrogate. When nothing is found, start and length are left untouched.
    for (qsizetype at = from; at < text.size(); ++at) {
        const qsizetype matched = matchAt(i, text, at);
        if (matched > 0) {
            *start = at;
            *length = matched;
            return true;
        }
    }
    return false;
}
