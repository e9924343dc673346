#pragma once

// Internal to the text rules of this folder.

#include <QString>
#include <QStringView>

#include <memory>
#include <utility>
#include <vector>

// "Does the text contain this needle?" for many needles: plain searches while
// they are few or the text is short, then a suffix automaton of the text, so
// that a long text with thousands of distinct runs stays linear
// (bench_cad_text_rules). Answers are those of QString::contains, case-sensitive.
// One object per call site; not shared between threads.
class TextSubstringIndex
{
public:
    explicit TextSubstringIndex(const QString &text);
    ~TextSubstringIndex();

    bool contains(QStringView needle) const;

private:
    struct State
    {
        int link = -1;
        int length = 0;
        std::vector<std::pair<char16_t, int>> next;   // sorted by character
    };

    void build() const;
    static int transition(const State &state, char16_t c);
    static void setTransition(State &state, char16_t c, int target);

    QString m_text;
    mutable int m_searches = 0;
    mutable std::unique_ptr<std::vector<State>> m_states;
};
