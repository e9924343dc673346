/*
 * Corrects misread words in place, walking a text from one letter run to the next and leaving all
 * that lies between untouched. One entry point tries the word with a letter taken out against the
 * dictionary; the other first collects the accepted words of the whole page and then looks for a
 * near one among them. Both give up on a word as soon as two different replacements are possible.
 */
#include "pdf/ocr/scan/LexiconRepair.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/OcrVoting.h"

#include <algorithm>
#include <set>

namespace plexa::scan_pdf {

namespace {

constexpr std::size_t kMinWordLetters = 4;

struct Word
{
    std::size_t begin;
    std::size_t end;
};

// The next run of ASCII letters at or after `from`; begin == end at the end of the text.
Word next_word(const std::string &text, std::size_t from)
{
    std::size_t b = from;
    while (b < text.size() && !detail::is_letter(text[b]))
        ++b;
    std::size_t e = b;
    while (e < text.size() && detail::is_letter(text[e]))
        ++e;
    return {b, e};
}

std::string upper(std::string word)
{
    std::transform(word.begin(), word.end(), word.begin(), [](char c) { return detail::to_upper(c); });
    return word;
}

// The one dictionary word among the deletions of the positions `deletable`
// accepts; empty when none or two different ones.
template<typename Deletable>
std::string unique_deletion(const std::string &word, IWordLexicon &lexicon, Deletable deletable)
{
    // Different positions may give the same word: taking either L out of VALLVE leaves VALVE,
    // which is one answer and not two. The comparison is case-sensitive, so candidates that differ
    // only in case count as two.
    std::string found;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (!deletable(i))
            continue;
        std::string candidate = word;
        candidate.erase(i, 1);
        if (!lexicon.is_dictionary_word(candidate))
            continue;
        if (found.empty())
            found = std::move(candidate);
        else if (candidate != found)
            return {};
    }
    return found;
}

std::string deletion_repair(const std::string &word, IWordLexicon &lexicon)
{
    // Only the second letter of an equal pair is tried, ignoring case. Words under 9 letters stop
    // here, since dropping any letter of a short word too easily gives another word. An ambiguous
    // result also comes back empty, but the wider search of a long word tries the same deletions
    // again and so stays ambiguous.
    std::string doubled = unique_deletion(word, lexicon, [&](std::size_t i) {
        return i >= 1 && detail::to_upper(word[i - 1]) == detail::to_upper(word[i]);
    });
    if (!doubled.empty() || word.size() < 9)
        return doubled;
    return unique_deletion(word, lexicon, [](std::size_t) { return true; });
}

// The one vocabulary word at distance 1 of `word` (upper case); empty otherwise.
std::string vocabulary_match(const std::string &word, const std::set<std::string> &vocabulary)
{
    std::string found;
    for (const std::string &v : vocabulary) {
        // The edit distance is at least the difference in length, so this skips the costlier call.
        // Distance 0 is no match either: it occurs when the lexicon refuses this spelling but
        // accepted the same letters in another case.
        const std::size_t gap = v.size() > word.size() ? v.size() - word.size() : word.size() - v.size();
        if (gap > 1 || bounded_edit_distance(word, v, 1) != 1)
            continue;
        if (found.empty())
            found = v;
        else if (v != found)
            return {};
    }
    return found;
}

} // namespace

std::string repair_words_with_lexicon(std::string text, IWordLexicon &lexicon)
{
    for (std::size_t pos = 0;;) {
        const Word w = next_word(text, pos);
        if (w.begin == w.end)
            return text;
        const std::string word = text.substr(w.begin, w.end - w.begin);
        pos = w.end;
        if (word.size() < kMinWordLetters || lexicon.is_dictionary_word(word))
            continue;
        const std::string repaired = deletion_repair(word, lexicon);
        if (repaired.empty())
            continue;
        text.replace(w.begin, word.size(), repaired);
        // The text may have become shorter, so `w.end` no longer fits. Going on after the
        // replacement also keeps it from being repaired a second time.
        pos = w.begin + repaired.size();
    }
}

void repair_words_from_page_vocabulary(std::vector<ReconstructedText> &texts, IWordLexicon &lexicon)
{
    // The vocabulary is complete before the first change, so neither the order of the texts nor an
    // earlier repair affects what a word can become.
    std::set<std::string> vocabulary;
    for (const ReconstructedText &t : texts) {
        if (t.from_embedded_evidence)
            continue;
        for (Word w = next_word(t.text, 0); w.begin != w.end; w = next_word(t.text, w.end)) {
            const std::string word = t.text.substr(w.begin, w.end - w.begin);
            if (word.size() >= kMinWordLetters && lexicon.is_dictionary_word(word))
                vocabulary.insert(upper(word));
        }
    }
    for (ReconstructedText &t : texts) {
        if (t.from_embedded_evidence)
            continue;
        for (std::size_t pos = 0;;) {
            const Word w = next_word(t.text, pos);
            if (w.begin == w.end)
                break;
            const std::string word = t.text.substr(w.begin, w.end - w.begin);
            pos = w.end;
            if (word.size() < kMinWordLetters || lexicon.is_dictionary_word(word))
                continue;
            const std::string match = vocabulary_match(upper(word), vocabulary);
            if (match.empty())
                continue;
            // The replacement is upper case whatever the case of the misread word: with VALVE on
            // the page, a rejected "valye" becomes "VALVE".
            t.text.replace(w.begin, word.size(), match);
            pos = w.begin + match.size();
        }
    }
}

} // namespace plexa::scan_pdf
