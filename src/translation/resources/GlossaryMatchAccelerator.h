#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

// Makes protecting many texts against a large snapshot cheap without changing
// a single result of the index's regular expressions:
// - every match of a pattern contains each of its literals up to case, so a
//   pattern with a literal missing from the case-folded text cannot match and
//   is never run; the literals of all patterns are found in one pass over the
//   text (Aho-Corasick over UTF-16 units);
// - a pattern made only of characters whose caseless matching is fixed (ASCII,
//   and uncased letters, digits, punctuation and symbols such as Han) is
//   matched by a direct scan with the regular expression engine's rules for
//   case and "\s" under Unicode properties, which also spares the lock that
//   every QRegularExpression match takes.
// Immutable after construction; read by many threads at once.
class GlossaryMatchAccelerator
{
public:
    struct Pattern
    {
        QStringList literals; // phrase: the parts between white space; else the one literal
        bool phrase = false;  // literals joined by runs of white space
        bool caseless = false;
    };

    explicit GlossaryMatchAccelerator(const QList<Pattern> &patterns);

    // Simple (one code point to one code point) Unicode case folding.
    static QString fold(QStringView text);
    // No unpaired surrogate: the texts the direct scan may read.
    static bool isWellFormed(QStringView text);
    // Membership of "\s" under Unicode properties.
    static bool isPatternSpace(char32_t cp);

    // Indices of the patterns whose literals all occur in text, ascending.
    void candidates(QStringView text, std::vector<int> *out) const;

    // Whether pattern i can be matched by findDirect in a well-formed text.
    bool hasDirectMatch(int i) const { return m_direct[i]; }
    // The leftmost match of pattern i starting at or after from, found the
    // way the regular expression finds it.
    bool findDirect(int i, QStringView text, qsizetype from, qsizetype *start, qsizetype *length) const;

    // Unique among all accelerators the process ever made; names the index
    // in per-thread caches.
    quint64 serial() const { return m_serial; }

private:
    struct Edge
    {
        char16_t unit;
        int target;
    };

    int child(int node, char16_t unit) const;
    qsizetype matchAt(int i, QStringView text, qsizetype at) const;

    std::vector<Pattern> m_patterns;
    std::vector<bool> m_direct;

    // The literal automaton over folded UTF-16 units.
    std::vector<int> m_edgeBegin;  // per node: first edge; one extra entry at the end
    std::vector<Edge> m_edges;     // per node sorted by unit
    std::vector<int> m_fail;       // longest proper suffix that is a trie node
    std::vector<int> m_outputLink; // nearest node on the fail chain with a literal, -1 when none
    std::vector<int> m_nodeLiteral; // literal ending at the node, -1 when none

    // Patterns by their rarest literal, and every pattern's literals.
    std::vector<std::vector<int>> m_patternsByKeyLiteral;
    std::vector<std::vector<int>> m_patternLiterals; // sorted
    std::vector<int> m_always;                       // patterns without literals
    quint64 m_serial = 0;
};
