/*
 * Answers repeated substring queries on one fixed text, by plain search at first and by a suffix
 * automaton once a long text has been queried often enough. contains makes that switch and calls
 * build a single time; afterwards a query costs one transition per needle character, whatever the
 * text length.
 */
#include "cad/analysis/TextSubstringIndex_p.h"

#include <algorithm>

namespace {

// Below these, plain searches cost less than building the automaton.
constexpr qsizetype kShortText = 4096;
constexpr int kPlainSearches = 32;

} // namespace

TextSubstringIndex::TextSubstringIndex(const QString &text)
    : m_text(text)
{
}

TextSubstringIndex::~TextSubstringIndex() = default;

int TextSubstringIndex::transition(const State &state, char16_t c)
{
    const auto it = std::lower_bound(state.next.begin(), state.next.end(), c,
                                     [](const std::pair<char16_t, int> &edge, char16_t key) { return edge.first < key; });
    return it != state.next.end() && it->first == c ? it->second : -1;
}

// Inserts at the lower bound to keep the edges sorted, which the binary search in transition
// needs.
void TextSubstringIndex::setTransition(State &state, char16_t c, int target)
{
    const auto it = std::lower_bound(state.next.begin(), state.next.end(), c,
                                     [](const std::pair<char16_t, int> &edge, char16_t key) { return edge.first < key; });
    if (it != state.next.end() && it->first == c)
        it->second = target;
    else
        state.next.insert(it, {c, target});
}

void TextSubstringIndex::build() const
{
    auto states = std::make_unique<std::vector<State>>();
    // A suffix automaton has fewer than 2n states for n characters, so the vector does not regrow.
    states->reserve(size_t(2 * m_text.size() + 1));
    states->push_back(State{});
    int last = 0;
    for (QChar ch : m_text) {
        const char16_t c = ch.unicode();
        const int current = int(states->size());
        states->push_back(State{-1, (*states)[size_t(last)].length + 1, {}});
        int p = last;
        while (p >= 0 && transition((*states)[size_t(p)], c) < 0) {
            setTransition((*states)[size_t(p)], c, current);
            p = (*states)[size_t(p)].link;
        }
        if (p < 0) {
            (*states)[size_t(current)].link = 0;
        } else {
            const int q = transition((*states)[size_t(p)], c);
            if ((*states)[size_t(p)].length + 1 == (*states)[size_t(q)].length) {
                (*states)[size_t(current)].link = q;
            } else {
                // q also holds strings longer than p's longest plus c, so the shorter ones split
                // off into a clone with q's edges and link. In "abb", the second b separates "b"
                // from "ab".
                const int clone = int(states->size());
                State copy = (*states)[size_t(q)];
                copy.length = (*states)[size_t(p)].length + 1;
                states->push_back(std::move(copy));
                while (p >= 0 && transition((*states)[size_t(p)], c) == q) {
                    setTransition((*states)[size_t(p)], c, clone);
                    p = (*states)[size_t(p)].link;
                }
                (*states)[size_t(q)].link = clone;
                (*states)[size_t(current)].link = clone;
            }
        }
        last = current;
    }
    // Set only when complete, as contains takes a non-null pointer for a finished automaton.
    m_states = std::move(states);
}

bool TextSubstringIndex::contains(QStringView needle) const
{
    if (!m_states) {
        // Short texts leave the counter alone; for long ones the 33rd search triggers the build.
        if (m_text.size() < kShortText || ++m_searches <= kPlainSearches)
            return QStringView(m_text).contains(needle);
        build();
    }
    // Every path from state 0 spells a substring, so no end check is needed, and an empty needle
    // yields true.
    int state = 0;
    for (QChar c : needle) {
        state = transition((*m_states)[size_t(state)], c.unicode());
        if (state < 0)
            return false;
    }
    return true;
}
