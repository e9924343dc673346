/*
 * Judges a translation by counting rather than by meaning: how many source words survive in it,
 * how many Han characters remain, and whether it is the source again apart from case and spacing.
 * The code point and word helpers feed the counts, the two assess functions turn them into a ratio
 * and an accepted flag, and the retry and final rescue functions call
 * assess_directional_translation and refine its answer. The direction decides the measure: Chinese
 * to a western script is judged on Han characters and letters, other pairs on retained ASCII
 * words. No call changes what a later one returns, so the order of calls is free.
 */
#include "pdf/reader/TranslationQuality.h"

#include "base/AsciiBytes.h"
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace plexa::translation::quality {

namespace {

// The defaults describe an undecodable byte: not valid and one byte long, so a caller that steps
// by `length` still moves forward.
struct CodePoint
{
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Lenient UTF-8: a lead byte without its continuation bytes is skipped alone;
// overlong forms and surrogates are taken as they decode.
CodePoint decode_at(const std::string &text, std::size_t i)
{
    const unsigned char lead = (unsigned char)text[i];
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t n = 0;
    char32_t value = 0;
    // The high bits of the lead byte give the sequence length, the low bits the top of the value:
    // 0xE4 is 1110 0100, so n is 3 and value starts at 4.
    if ((lead & 0xE0) == 0xC0)
        n = 2, value = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        n = 3, value = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        n = 4, value = lead & 0x07;
    else
        return {};
    // A sequence cut off by the end of the string counts as one invalid byte. Since i is below the
    // size, the subtraction cannot wrap.
    if (text.size() - i < n)
        return {};
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = (unsigned char)text[i + k];
        if ((b & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits: E4 B8 AD goes from 4 to 0x138 and then to 0x4E2D.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, n, true};
}

// Invalid bytes are visited too, so each visitor has to test cp.valid itself. The second argument
// is the byte offset, with which a visitor can copy the original bytes.
template<typename Visit>
void for_each_code_point(const std::string &text, Visit visit)
{
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_at(text, i);
        visit(cp, i);
        i += cp.length;
    }
}

// Ideographs only: kana, hangul and CJK punctuation such as U+3002 lie outside the ranges, so a
// Chinese full stop left in a translation is not counted as residue.
bool is_han(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
           || (c >= 0x20000 && c <= 0x323AF);
}

bool is_ascii_letter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The range from 0x0370 takes in Greek and Cyrillic, to match languages such as el and ru in
// language_uses_western_script. ASCII digits and punctuation do not count, so an answer made of
// numbers alone has no letters.
bool is_western_letter(char32_t c)
{
    if (is_ascii_letter(c))
        return true;
    if (is_han(c))
        return false;
    return (c >= 0x00C0 && c <= 0x02AF) || (c >= 0x0370 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0x2DFF)
           || (c >= 0xA640 && c <= 0xA7FF);
}

// Includes the no-break space and the ideographic space U+3000, so a text still matches when
// another kind of space comes back. The zero-width space U+200B is not in the list.
bool is_searchable_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
           || c == 0x3000;
}

std::size_t count_han(const std::string &text)
{
    std::size_t count = 0;
    for_each_code_point(text, [&](const CodePoint &cp, std::size_t) { count += cp.valid && is_han(cp.value); });
    return count;
}

std::size_t count_western_letters(const std::string &text)
{
    std::size_t count = 0;
    for_each_code_point(text,
                        [&](const CodePoint &cp, std::size_t) { count += cp.valid && is_western_letter(cp.value); });
    return count;
}

// Runs of ASCII letters and digits, lower-cased; runs with a digit and runs
// shorter than `min_length` are no words.
std::vector<std::string> words_of(const std::string &text, std::size_t min_length)
{
    std::vector<std::string> words;
    std::string run;
    bool digit = false;
    // Resets `digit` along with the run, or one rejected run would spoil the next. With min_length
    // 4, "Pump P101 flow" gives "pump" and "flow".
    auto finish = [&] {
        if (!run.empty() && !digit && run.size() >= min_length)
            words.push_back(run);
        run.clear();
        digit = false;
    };
    for (char c : text) {
        const unsigned char b = (unsigned char)c;
        if (zvk::ascii::is_alnum(b)) {
            digit = digit || (b >= '0' && b <= '9');
            run += (b >= 'A' && b <= 'Z') ? char(b - 'A' + 'a') : char(b);
        } else {
            finish();
        }
    }
    // The last run has no separator after it and would be lost without this call.
    finish();
    return words;
}

// Lower-cases ASCII and reduces each run of white space to one space. That space is written only
// before the next visible byte, so leading and trailing space vanish: "  Main  Valve " becomes
// "main valve".
std::string normalised(const std::string &text)
{
    std::string out;
    bool pendingSpace = false;
    for (char c : text) {
        const unsigned char b = (unsigned char)c;
        if (zvk::ascii::is_space(b)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
        out += (b >= 'A' && b <= 'Z') ? char(b - 'A' + 'a') : char(b);
    }
    return out;
}

// A blank source never counts as unchanged, even when the translation is blank too.
bool is_unchanged(const std::string &source, const std::string &translation)
{
    const std::string normalisedSource = normalised(source);
    return !normalisedSource.empty() && normalisedSource == normalised(translation);
}

// Script and region are cut off at the first separator: "zh-Hans" and "ZH_TW" both give "zh".
std::string primary_subtag(const std::string &language)
{
    std::string tag;
    for (char c : language) {
        if (c == '-' || c == '_')
            break;
        tag += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return tag;
}

// The test runs one way only. English to Chinese, or Chinese to a language missing from the
// western list, is false and gets the word measure.
bool chinese_to_western(const std::string &source_language, const std::string &target_language)
{
    return language_is_chinese(source_language) && language_uses_western_script(target_language);
}

// The source words, protected words left out, that the translation repeats;
// each occurrence in the translation is used once.
struct Retained
{
    // Counts occurrences, not distinct words. The character totals are sums of word lengths,
    // without spaces or punctuation.
    std::size_t sourceWords = 0;
    std::size_t sourceChars = 0;
    std::vector<std::string> words;
    std::size_t chars = 0;
};

Retained retained_source_words(const std::string &source, const std::string &translation,
                               const std::vector<std::string> &protected_tokens, std::size_t min_length)
{
    // Tokens are split by the same words_of as the texts, so a token of several words protects
    // each of them separately, wherever it occurs.
    std::unordered_set<std::string> protectedWords;
    for (const std::string &token : protected_tokens)
        for (std::string &word : words_of(token, min_length))
            protectedWords.insert(std::move(word));
    // Holds how often each word is still free to be matched. For "open valve valve" against a
    // translation with one "valve" and min_length 4, sourceWords is 3 and sourceChars 14, but only
    // one word with 5 characters is retained.
    std::unordered_map<std::string, std::size_t> available;
    for (std::string &word : words_of(translation, min_length))
        ++available[std::move(word)];
    Retained retained;
    for (const std::string &word : words_of(source, min_length)) {
        if (protectedWords.count(word))
            continue;
        ++retained.sourceWords;
        retained.sourceChars += word.size();
        auto it = available.find(word);
        if (it != available.end() && it->second > 0) {
            --it->second;
            retained.words.push_back(word);
            retained.chars += word.size();
        }
    }
    return retained;
}

std::string without_space(const std::string &text)
{
    std::string out;
    for_each_code_point(text, [&](const CodePoint &cp, std::size_t at) {
        if (!cp.valid || !is_searchable_space(cp.value))
            out.append(text, at, cp.length); // undecodable bytes are copied
    });
    return out;
}

// Only ASCII is reduced to letters and digits; other code points stay unless they are spaces,
// punctuation such as U+3002 included. Unlike in without_space, undecodable bytes are dropped.
std::string letters_and_digits(const std::string &text)
{
    std::string out;
    for_each_code_point(text, [&](const CodePoint &cp, std::size_t at) {
        if (!cp.valid)
            return;
        if (cp.value < 0x80 ? zvk::ascii::is_alnum((unsigned char)cp.value) : !is_searchable_space(cp.value))
            out.append(text, at, cp.length);
    });
    return out;
}

} // namespace

const char *final_rescue_verdict_name(FinalRescueVerdict verdict)
{
    switch (verdict) {
    case FinalRescueVerdict::success:
        return "success";
    case FinalRescueVerdict::mixed:
        return "mixed";
    case FinalRescueVerdict::rejected_unchanged:
        return "rejected_unchanged";
    case FinalRescueVerdict::rejected_no_target:
        return "rejected_no_target";
    case FinalRescueVerdict::rejected_change:
        return "rejected_change";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "";
}

bool language_is_chinese(const std::string &language)
{
    const std::string tag = primary_subtag(language);
    return tag == "zh" || tag == "yue";
}

// Looks the primary subtag up in a fixed list, which holds Cyrillic and Greek languages as well as
// Latin ones. Adding a language here also moves its translations from Chinese over to the Han
// measure.
bool language_uses_western_script(const std::string &language)
{
    static const std::unordered_set<std::string> western = {
        "af", "az", "be", "bg", "cs", "de", "el", "en", "es", "fil", "fr", "hr", "ht", "hu", "id", "it",
        "kk", "ms", "nl", "pl", "pt", "ro", "ru", "so", "sr", "sv", "tg", "tr", "uk", "uz", "vi"};
    const std::string tag = primary_subtag(language);
    return !tag.empty() && western.count(tag) > 0;
}

bool text_requires_translation_for_direction(const std::string &text, const std::string &source_language,
                                             const std::string &target_language)
{
    // Chinese text without a Han character, such as "DN 50", leaves nothing to translate into a
    // western script. Other directions return true without a look at the text.
    if (chinese_to_western(source_language, target_language))
        return count_han(text) > 0;
    return true;
}

TranslationQualityAssessment assess_cross_script_translation(const std::string &source, const std::string &translation,
                                                             const std::vector<std::string> &protected_tokens,
                                                             TranslationQualityOptions options)
{
    TranslationQualityAssessment a;
    a.translation_han_chars = count_han(translation);
    a.unchanged = is_unchanged(source, translation);
    const Retained retained = retained_source_words(source, translation, protected_tokens, options.min_word_length);
    a.source_words = retained.sourceWords;
    a.retained_source_words = retained.words.size();
    a.source_word_chars = retained.sourceChars;
    a.retained_source_word_chars = retained.chars;
    // Weighted by length, so a long retained word costs more than a short one: 5 of 14 characters
    // give 0.36, over the default limit of 0.2. Without source words the ratio stays 0.
    if (a.source_word_chars > 0)
        a.ratio = double(a.retained_source_word_chars) / double(a.source_word_chars);
    // Unchanged text fails only if it has countable words; numbers, codes and protected words may
    // come back as they were. The comparison is strict, so a limit of 0 would reject even a ratio
    // of 0.
    if (a.source_words > 0 && a.unchanged)
        a.accepted = false;
    else
        a.accepted = a.ratio < options.max_retained_source_ratio;
    return a;
}

TranslationQualityAssessment assess_directional_translation(const std::string &source, const std::string &translation,
                                                            const std::string &source_language,
                                                            const std::string &target_language,
                                                            const std::vector<std::string> &protected_tokens,
                                                            TranslationQualityOptions options)
{
    if (!chinese_to_western(source_language, target_language))
        return assess_cross_script_translation(source, translation, protected_tokens, options);
    TranslationQualityAssessment a;
    a.unchanged = is_unchanged(source, translation);
    a.source_han_chars = count_han(source);
    a.translation_han_chars = count_han(translation);
    a.translation_letters = count_western_letters(translation);
    // Without Han in the source there is nothing to divide by, and `accepted` keeps its default of
    // true even for unchanged text.
    if (a.source_han_chars == 0)
        return a;
    a.ratio = double(a.translation_han_chars) / double(a.source_han_chars);
    // With the default limit of 0.0 a single Han character left over is enough to reject. The
    // ratio passes 1 when the answer holds more Han than the source.
    if (a.unchanged || a.translation_letters == 0 || a.ratio > options.max_residual_han_ratio) {
        a.accepted = false;
        return a;
    }
    // One word repeated over and over is a runaway answer.
    const std::vector<std::string> words = words_of(translation, 2);
    // Two words are too few to show a repetition. An answer without ASCII words, such as one
    // wholly in Cyrillic, is accepted here as well.
    if (words.size() < 3)
        return a;
    std::unordered_map<std::string, std::size_t> counts;
    std::size_t most = 0;
    for (const std::string &word : words)
        most = std::max(most, ++counts[word]);
    // A word may occur twice in any answer; from three times on it must make up less than half of
    // the words. Three of 7 pass because 7 > 6, three of 6 do not.
    a.accepted = most <= 2 || words.size() > 2 * most;
    return a;
}

bool acceptable_after_targeted_retry(const std::string &source, const std::string &translation,
                                     const std::string &source_language, const std::string &target_language,
                                     const std::vector<std::string> &protected_tokens,
                                     TranslationQualityOptions options)
{
    const TranslationQualityAssessment a = assess_directional_translation(source, translation, source_language,
                                                                          target_language, protected_tokens, options);
    if (a.accepted)
        return true;
    // Only a Chinese target gets this relief, and it always takes the word measure, so
    // retained_source_words is filled in. The answer must hold some Han and exactly one retained
    // word.
    if (!language_is_chinese(target_language) || a.unchanged || a.translation_han_chars == 0
        || a.retained_source_words != 1)
        return false;
    // One short residue word (a unit, a name) is tolerated.
    const Retained retained = retained_source_words(source, translation, protected_tokens, options.min_word_length);
    // The assessment keeps counts but not the words, so they are collected again. With the default
    // minimum of 4, only a word of exactly four letters passes.
    return retained.words.size() == 1 && retained.words.front().size() < 5;
}

FinalRescueVerdict assess_final_rescue_translation(const std::string &source, const std::string &translation,
                                                   const std::string &source_language,
                                                   const std::string &target_language,
                                                   const std::vector<std::string> &protected_tokens)
{
    // The limits are fixed here and equal the defaults of TranslationQualityOptions, so a caller
    // cannot loosen the last check.
    const TranslationQualityAssessment a = assess_directional_translation(
        source, translation, source_language, target_language, protected_tokens, TranslationQualityOptions{4, 0.2, 0.0});
    // Stricter than the assessment, which accepts unchanged text without countable words; here
    // that is rejected too.
    if (a.unchanged)
        return FinalRescueVerdict::rejected_unchanged;
    if (chinese_to_western(source_language, target_language)) {
        if (a.translation_letters == 0)
            return FinalRescueVerdict::rejected_no_target;
        return a.accepted ? FinalRescueVerdict::success : FinalRescueVerdict::rejected_change;
    }
    if (language_is_chinese(target_language)) {
        // Comes before the accepted test, because an answer that merely drops the source words has
        // a ratio of 0 and would pass it.
        if (a.translation_han_chars < 2)
            return FinalRescueVerdict::rejected_no_target;
        if (a.accepted)
            return FinalRescueVerdict::success;
        // Characters of the source words that are gone from the translation. Retained words are a
        // part of the source words, so this cannot wrap. Each counted word has at least 4
        // characters, so a result below 4 means that none was replaced.
        const std::size_t translated = a.source_word_chars - a.retained_source_word_chars;
        if (translated < 4)
            return FinalRescueVerdict::rejected_change;
        // Asks for one Han character per four replaced letters, rounded up. With 40 source
        // characters and 20 retained, the ratio is 0.5 and (20 + 3) / 4 = 5 Han characters are
        // enough for `mixed`.
        if (a.ratio > 0.65 || a.translation_han_chars < (translated + 3) / 4)
            return FinalRescueVerdict::rejected_change;
        return FinalRescueVerdict::mixed;
    }
    return a.accepted ? FinalRescueVerdict::success : FinalRescueVerdict::rejected_change;
}

bool searchable_text_equivalent(const std::string &expected, const std::string &extracted)
{
    const std::string wanted = without_space(expected);
    // Nothing but space was expected, so there is nothing to find.
    if (wanted.empty())
        return true;
    // Containment is enough, as the extracted text may hold more than the expected piece. Case
    // still has to match.
    if (without_space(extracted).find(wanted) != std::string::npos)
        return true;
    // Second try without ASCII punctuation: "A-12" is not in "A 12" once spaces are gone, but the
    // core "A12" is.
    const std::string core = letters_and_digits(expected);
    // A core of one byte, such as the "a" of "(a)", would match nearly any text. The size is in
    // bytes, so a single Han character is long enough.
    if (core.size() < 2)
        return false;
    return letters_and_digits(extracted).find(core) != std::string::npos;
}

} // namespace plexa::translation::quality
