/*
 * Cleans up and classifies lines of recognised text with byte-level string functions that share no
 * mutable state. The normalisers take a string by value and return a mended one: whitespace,
 * typographic punctuation, stray letter case, and digits misread in millimetre sizes.
 * classify_ocr_text_role then combines the helpers: it collapses whitespace, settles non-ASCII
 * text and addresses on the whole line, splits the rest into tokens, and derives a role from what
 * kinds of token occur. Letter and digit tests look at one byte at a time, so text with bytes of
 * 0x80 and above gets its own branch in the role and the match key.
 */
#include "pdf/ocr/scan/OcrText.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/scan/AsciiBytes_p.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace plexa::scan_pdf {

using detail::is_alnum;
using detail::is_digit;
using detail::is_letter;
using detail::is_lower;
using detail::is_space;
using detail::is_upper;
using detail::to_upper;

namespace {

// The copy has the same length as the text, so a position found in it also indexes the original;
// repair_size_word relies on this to test the upper-case form and cut from the word as read.
std::string upper_copy(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = to_upper(c);
    return out;
}

bool has_high_byte(std::string_view text)
{
    // The cast matters: where char is signed, a byte of 0x80 or above is negative and the
    // comparison would never hold.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The number class: a digit, no letter, nothing of 0x80 and above.
bool is_number_token(std::string_view token)
{
    // Punctuation is passed over, so "12.5" and "10-20" count as numbers, while "--" does not
    // because no digit was seen.
    bool digit = false;
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (is_letter(b) || b >= 0x80)
            return false;
        digit = digit || is_digit(b);
    }
    return digit;
}

// Brackets count here although is_token_edge strips them from the ends of a token: they reach this
// test only from inside one, as in "A(1)B".
bool is_code_symbol(unsigned char b)
{
    switch (b) {
    case '-': case '/': case '.': case '*': case '_': case ':':
    case '(': case ')': case '+': case '$': case '~': case '#':
        return true;
    default:
        return false;
    }
}

// A single byte that is neither alphanumeric nor a code symbol rules the token out. Otherwise it
// needs a letter and a digit, plus either a symbol or letter runs of at most three: "AB-12" and
// "ABC12" pass on this rule, "ABCD12" does not, though the engineering-identifier test may still
// accept it.
bool is_code_token(std::string_view token)
{
    bool letter = false;
    bool digit = false;
    bool symbol = false;
    int letter_run = 0;
    int longest_letter_run = 0;
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (!is_alnum(b) && !is_code_symbol(b))
            return false;
        letter = letter || is_letter(b);
        digit = digit || is_digit(b);
        symbol = symbol || is_code_symbol(b);
        // Any byte that is not a letter resets the run, so "AB1CD" has a longest run of two, not
        // four.
        letter_run = is_letter(b) ? letter_run + 1 : 0;
        longest_letter_run = std::max(longest_letter_run, letter_run);
    }
    if (plexa::ocr::is_compact_engineering_identifier(token))
        return true;
    return letter && digit && (symbol || longest_letter_run <= 3);
}

bool is_token_edge(char c)
{
    switch (c) {
    case ',': case ';': case '[': case ']': case '{': case '}': case '(': case ')':
        return true;
    default:
        return false;
    }
}

// Body of a size word: digits, and I L O Q S read in their place.
bool repair_size_body(std::string &body)
{
    // The body is changed in place even when a later character makes the repair fail, so callers
    // must pass a copy and drop it on false.
    for (char &c : body) {
        switch (to_upper(c)) {
        case 'I': case 'L': c = '1'; break;
        case 'O': case 'Q': c = '0'; break;
        case 'S': c = '5'; break;
        default:
            if (!is_digit(static_cast<unsigned char>(c)))
                return false;
        }
    }
    return true;
}

// The repaired form of one letter-and-digit word, or the word itself.
std::string repair_size_word(const std::string &word)
{
    const std::string up = upper_copy(word);
    const std::size_t n = up.size();
    // The length test comes first, since n - 2 would wrap around for a shorter word.
    if (n < 2 || up.compare(n - 2, 2, "MM") != 0)
        return word;
    // Only the digits of the size are mended: the prefix and the unit keep
    // the case they were read in ("mm" is not "MM").
    std::string prefix;
    std::string body;
    // The length limits leave two to four characters for the body: "DN1OOmm" has seven, giving the
    // prefix "DN", the body "1OO" and the result "DN100mm". A five-character "DN5mm" falls to the
    // next branch, where the body "N5" cannot be repaired and the word comes back unchanged.
    if (up.compare(0, 2, "DN") == 0 && n >= 6 && n <= 8) {
        prefix = word.substr(0, 2);
        body = word.substr(2, n - 4);
    } else if (up[0] == 'D' && n >= 5 && n <= 7) {
        prefix = word.substr(0, 1);
        body = word.substr(1, n - 3);
    } else if (n >= 3 && n <= 7
               && std::any_of(up.begin(), up.end() - 2, [](char c) { return is_digit(static_cast<unsigned char>(c)); })) {
        // Without a prefix, one real digit must already be present; otherwise a word made only of
        // look-alike letters before "MM" would turn into a number. "5Omm" becomes "50mm".
        body = word.substr(0, n - 2);
    } else {
        return word;
    }
    if (!repair_size_body(body))
        return word;
    return prefix + body + word.substr(n - 2);
}

} // namespace

const char *ocr_text_role_name(OcrTextRole role)
{
    switch (role) {
    case OcrTextRole::natural: return "natural";
    case OcrTextRole::immutable: return "immutable";
    case OcrTextRole::mixed: return "mixed";
    default: return "uncertain";
    }
}

std::string normalize_ocr_whitespace(std::string text)
{
    // Trimming drops every byte up to 0x20, control characters included. Inside the text only tab,
    // line feed and carriage return become spaces; other control bytes stay.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
        // The test looks at what was written, after the conversion to a space, so a mixed run such
        // as space, tab, space leaves a single space.
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out.push_back(c);
    }
    return out;
}

// Cuts at whitespace, then strips separators and brackets from both ends of each piece: "(DN50),
// [A]" gives "DN50" and "A". A piece made only of such characters vanishes, so the result can be
// empty for text that is not.
std::vector<std::string> split_ocr_tokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t begin = i;
        while (i < text.size() && !is_space(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t end = i;
        while (begin < end && is_token_edge(text[begin]))
            ++begin;
        while (end > begin && is_token_edge(text[end - 1]))
            --end;
        if (begin < end)
            tokens.emplace_back(text.substr(begin, end - begin));
    }
    return tokens;
}

bool ends_with_company_suffix(const std::vector<std::string> &tokens)
{
    static const std::array<std::string_view, 10> suffixes = {
        "CORP", "CORPORATION", "GMBH", "INC", "INCORPORATED", "LIMITED", "LLC", "LLP", "LTD", "PLC"};
    // A suffix with nothing before it names no company, so a lone "LTD" is not matched.
    if (tokens.size() < 2)
        return false;
    const std::string last = upper_copy(tokens.back());
    return std::find(suffixes.begin(), suffixes.end(), last) != suffixes.end();
}

// Accepts one to three short upper-case tokens, then a number label, then a number, as in "DWG NO.
// 12". The leading tokens are tested in the case they were read, while the label is compared in
// upper case with trailing dots and colons removed.
bool is_labelled_number(const std::vector<std::string> &tokens)
{
    const std::size_t n = tokens.size();
    if (n < 3 || n > 5 || !is_number_token(tokens[n - 1]))
        return false;
    std::string label = upper_copy(tokens[n - 2]);
    while (!label.empty() && (label.back() == '.' || label.back() == ':'))
        label.pop_back();
    if (label != "NO" && label != "NUM" && label != "NUMBER")
        return false;
    // Covers only the tokens before the label; writing the bound as t + 2 < n avoids an unsigned
    // subtraction.
    for (std::size_t t = 0; t + 2 < n; ++t) {
        const std::string &token = tokens[t];
        if (token.size() < 2 || token.size() > 3)
            return false;
        for (char c : token) {
            const auto b = static_cast<unsigned char>(c);
            if (!is_upper(b) && !is_digit(b) && b != '_' && b != '-')
                return false;
        }
    }
    return true;
}

// Builds a key for comparing readings. ASCII text is reduced to upper-case letters and digits, so
// "dn-50 a" and "DN50A" share a key, and text of punctuation alone gives an empty one. With any
// high byte present, only spaces and control bytes are removed, and case and punctuation remain
// significant.
std::string ocr_match_key(std::string_view text)
{
    std::string key;
    key.reserve(text.size());
    if (has_high_byte(text)) {
        for (char c : text)
            if (static_cast<unsigned char>(c) > 0x20)
                key.push_back(c);
        return key;
    }
    for (char c : text)
        if (is_alnum(static_cast<unsigned char>(c)))
            key.push_back(to_upper(c));
    return key;
}

std::vector<std::uint32_t> decode_utf8_code_points(std::string_view text)
{
    std::vector<std::uint32_t> out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // The bytes left after the lead are checked before a length is set, so a sequence cut off
        // by the end of the text keeps length 0 and the loop below never reads past the end.
        const std::size_t after = n - i - 1;
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead >= 0xC0 && lead <= 0xDF && after >= 1) {
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF && after >= 2) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF7 && after >= 3) {
            length = 4;
            value = lead & 0x07u;
        }
        bool valid = length != 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            // Each continuation byte adds six bits: E2 80 93 starts with 2, becomes 0x80, then
            // 0x2013.
            if (b < 0x80 || b > 0xBF)
                valid = false;
            else
                value = (value << 6) | (b & 0x3Fu);
        }
        // Four-byte leads up to 0xF7 can encode values beyond the Unicode range, and three-byte
        // forms can encode surrogates; neither is a character.
        if (valid && (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
            valid = false;
        if (!valid) {
            ++i; // only the lead byte goes; the next byte gets its own chance
            continue;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

std::string normalize_ocr_equivalent_punctuation(std::string text)
{
    // Every source is E2 80 xx or E2 88 92; each becomes one ASCII byte, and
    // an ASCII byte never starts a source, so one left-to-right pass equals
    // replacing source by source.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            char replacement = 0;
            if (b1 == 0x80 && b2 >= 0x90 && b2 <= 0x94)
                replacement = '-'; // U+2010..U+2014
            else if (b1 == 0x88 && b2 == 0x92)
                replacement = '-'; // U+2212
            else if (b1 == 0x80 && (b2 == 0x98 || b2 == 0x99))
                replacement = '\''; // U+2018, U+2019
            else if (b1 == 0x80 && (b2 == 0x9C || b2 == 0x9D))
                replacement = '"'; // U+201C, U+201D
            if (replacement) {
                out.push_back(replacement);
                // Skips two of the three source bytes; the loop's own increment takes the third.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string normalize_ocr_line_artifacts(std::string text)
{
    text = normalize_ocr_equivalent_punctuation(std::move(text));

    // A stray lower-case letter after an upper-case line: "NOTEx".
    if (text.size() >= 5 && is_lower(static_cast<unsigned char>(text.back()))) {
        int upper = 0;
        bool lower = false;
        // The last character is left out of the count because it is the one on trial. "NOTEx" has
        // four capitals and no other lower-case letter, so it is cut to "NOTE"; "NOTes" is kept.
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            upper += is_upper(b) ? 1 : 0;
            lower = lower || is_lower(b);
        }
        if (upper >= 4 && !lower)
            text.pop_back();
    }

    // Letter runs: mixed-case words of six or more, then (in a mostly
    // upper-case line) three-letter runs ending in one lower-case letter.
    const auto for_each_letter_run = [&text](auto &&visit) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (!is_letter(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && is_letter(static_cast<unsigned char>(text[end])))
                ++end;
            visit(i, end);
            i = end;
        }
    };
    // Three leading capitals mark the word as upper-case with misread letters: "VALVes" becomes
    // "VALVES", while "Valves" is left alone. Visitors may change case but not length, since the
    // walk continues from the end it found beforehand.
    for_each_letter_run([&text](std::size_t begin, std::size_t end) {
        if (end - begin < 6)
            return;
        for (std::size_t k = begin; k < begin + 3; ++k)
            if (!is_upper(static_cast<unsigned char>(text[k])))
                return;
        if (std::none_of(text.begin() + long(begin), text.begin() + long(end),
                         [](char c) { return is_lower(static_cast<unsigned char>(c)); }))
            return;
        for (std::size_t k = begin; k < end; ++k)
            text[k] = to_upper(text[k]);
    });

    std::size_t letters = 0;
    std::size_t upper = 0;
    for (char c : text) {
        letters += is_letter(static_cast<unsigned char>(c)) ? 1 : 0;
        upper += is_upper(static_cast<unsigned char>(c)) ? 1 : 0;
    }
    // Integer form of "at least 80% capitals", counted after the word repair above. "THe MAIN
    // PUMP" has 10 of 11, and 50 >= 44, so its first word becomes "THE".
    if (letters >= 8 && 5 * upper >= 4 * letters) {
        // Units are written in their own case even in upper-case lines.
        static constexpr std::string_view kUnits[] = {"MPa", "GPa", "TPa", "MHz", "GHz", "THz", "MWh", "GWh", "TWh",
                                                      "MVA", "MWe", "MWt", "KPa"};
        for_each_letter_run([&text](std::size_t begin, std::size_t end) {
            if (end - begin == 3
                && std::find(std::begin(kUnits), std::end(kUnits), std::string_view(text).substr(begin, 3))
                       != std::end(kUnits))
                return;
            if (end - begin == 3 && is_upper(static_cast<unsigned char>(text[begin]))
                && is_upper(static_cast<unsigned char>(text[begin + 1]))
                && is_lower(static_cast<unsigned char>(text[begin + 2])))
                text[begin + 2] = to_upper(text[begin + 2]);
        });
    }
    return text;
}

// Repairs each alphanumeric run separately, so in "DN 5Omm" only the second run is a size word and
// the result is "DN 50mm".
std::string normalize_ocr_engineering_units(std::string text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_alnum(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_alnum(static_cast<unsigned char>(text[end])))
            ++end;
        const std::string repaired = repair_size_word(text.substr(i, end - i));
        text.replace(i, end - i, repaired); // same length
        i = end;
    }
    return text;
}

// Accepts three digit groups with the month in the middle and a four-digit year first or last.
// Whitespace is ignored and the two separators may differ, so "12.03.2024", "2024-3-12" and "12.
// 03/2024" all pass.
bool is_valid_ocr_calendar_date(const std::string &text)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!is_space(static_cast<unsigned char>(c)))
            compact.push_back(c);
    if (compact.empty() || !is_digit(static_cast<unsigned char>(compact[0])))
        return false;

    struct Group
    {
        long long value = 0;
        std::size_t digits = 0;
    };
    std::vector<Group> groups;
    std::size_t i = 0;
    while (i < compact.size()) {
        Group group;
        while (i < compact.size() && is_digit(static_cast<unsigned char>(compact[i]))) {
            // Saturates: any group this long is out of every range anyway.
            group.value = std::min(group.value * 10 + (compact[i] - '0'), 1000000000LL);
            // Counted apart from the value because the year is recognised by its written length:
            // "0024" has four digits, is taken as the year, and then fails the range check.
            ++group.digits;
            ++i;
        }
        groups.push_back(group);
        if (groups.size() > 3)
            return false;
        if (i == compact.size())
            break;
        const char separator = compact[i];
        if (separator != '-' && separator != '.' && separator != '/')
            return false;
        ++i;
        // Only one trailing separator gets through: in "12.03.2024.." the second dot stands where
        // a digit is required.
        if (i == compact.size())
            break; // a trailing separator ends the text
        if (!is_digit(static_cast<unsigned char>(compact[i])))
            return false;
    }
    if (groups.size() != 3)
        return false;
    long long year = 0;
    long long day = 0;
    if (groups[0].digits == 4) {
        year = groups[0].value;
        day = groups[2].value;
    } else if (groups[2].digits == 4) {
        year = groups[2].value;
        day = groups[0].value;
    } else {
        return false;
    }
    const long long month = groups[1].value;
    // The month must be checked before it indexes the table of days below.
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // 29 February passes in 2000 and 2024 but not in 2100, which is divisible by 100 and not by
    // 400.
    const int limit = month == 2 && leap ? 29 : days[month - 1];
    return day <= limit;
}

// The order of the tests decides the role: whole-line tests come first, and token counts are used
// only when none of them applies.
OcrTextRole classify_ocr_text_role(std::string_view text)
{
    const std::string normalized = normalize_ocr_whitespace(std::string(text));
    if (normalized.empty())
        return OcrTextRole::uncertain;
    if (has_high_byte(normalized))
        return OcrTextRole::natural;

    // Upper-casing makes the address prefixes match in any case, and the trimming above lets them
    // be tested at position 0. An "@" counts only when a dot follows somewhere after it.
    const std::string up = upper_copy(normalized);
    const std::size_t at = up.find('@');
    if ((at != std::string::npos && up.find('.', at + 1) != std::string::npos)
        || up.rfind("HTTP://", 0) == 0 || up.rfind("HTTPS://", 0) == 0 || up.rfind("WWW.", 0) == 0)
        return OcrTextRole::immutable;

    const std::vector<std::string> tokens = split_ocr_tokens(normalized);
    if (tokens.empty())
        return OcrTextRole::uncertain;
    // Must precede the counting, which would see the ordinary words in a company name or a number
    // label and could call the line natural or mixed.
    if (ends_with_company_suffix(tokens) || is_labelled_number(tokens))
        return OcrTextRole::immutable;

    std::size_t numbers = 0;
    std::size_t codes = 0;
    std::size_t words = 0;
    // Each token falls into at most one class, the first that fits. One without letters or digits,
    // such as a lone "-", is normally counted nowhere and so does not affect the role.
    for (const std::string &token : tokens) {
        if (is_number_token(token))
            ++numbers;
        else if (is_code_token(token))
            ++codes;
        else if (std::any_of(token.begin(), token.end(), [](char c) { return is_letter(static_cast<unsigned char>(c)); }))
            ++words;
    }
    if (numbers + codes + words == 0)
        return OcrTextRole::uncertain;
    // One word is enough to rule out immutable. Numbers and codes alone, as in "DN50 100", reach
    // the last return.
    if (words > 0)
        return numbers + codes > 0 ? OcrTextRole::mixed : OcrTextRole::natural;
    return OcrTextRole::immutable;
}

} // namespace plexa::scan_pdf
