/*
 * Decides from spelling alone whether a source text is one that may stay untranslated.
 * classify_expected_preservation asks its predicates in a fixed order, and the first that accepts
 * gives the kind. The email and company tests compare upper-cased letter runs from upper_words, so
 * case and punctuation do not matter to them; the two code tests count letters, digits and marks
 * instead. No state passes between calls apart from constant word lists.
 */
#include "pdf/translation/ExpectedPreservation.h"

#include "pdf/reader/LayoutGeometry_p.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace plexa::translation::reporting {

namespace {

using layout::detail::is_digit;
using layout::detail::is_letter;
using layout::detail::is_lower;
using layout::detail::is_upper;
using layout::detail::is_white;

unsigned char byte_at(std::string_view text, std::size_t i)
{
    // Without the cast, a UTF-8 byte above 0x7F would be negative where char is signed. There is
    // no bounds check: callers keep i below text.size().
    return static_cast<unsigned char>(text[i]);
}

bool is_alnum(unsigned char b)
{
    return is_letter(b) || is_digit(b);
}

bool is_address_byte(unsigned char b)
{
    return is_alnum(b) || b == '%' || b == '+' || b == '-' || b == '.' || b == '_';
}

bool is_code_mark(unsigned char b)
{
    switch (b) {
    case '#': case '%': case '+': case '-': case '.': case '/': case ':': case '_':
        return true;
    default:
        return false;
    }
}

bool is_code_word_byte(unsigned char b)
{
    return is_alnum(b) || b == '%' || b == '-' || b == '.' || b == '/' || b == ':' || b == '_';
}

// Maximal runs of ASCII letters, upper-cased; every other byte separates.
std::vector<std::string> upper_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (is_letter(b)) {
            word += is_lower(b) ? char(b - 'a' + 'A') : char(b);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value; clearing it lets the next word start
            // empty.
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

bool is_email_address(std::string_view text)
{
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    std::size_t begin = at;
    while (begin > 0 && is_address_byte(byte_at(text, begin - 1)))
        --begin;
    std::size_t end = at + 1;
    while (end < text.size() && is_address_byte(byte_at(text, end)))
        ++end;
    if (begin == at || end == at + 1)
        return false;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const std::size_t dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot == domain.size() - 1)
        return false;
    std::string rest(text.substr(0, begin));
    rest += text.substr(end);
    const std::vector<std::string> words = upper_words(rest);
    static const std::array<std::vector<std::string>, 5> allowed{{
        {"EMAIL"}, {"MAIL"}, {"E", "MAIL"}, {"EMAIL", "ADDRESS"}, {"E", "MAIL", "ADDRESS"},
    }};
    return words.empty() || std::find(allowed.begin(), allowed.end(), words) != allowed.end();
}

bool is_company_name(std::string_view text)
{
    const std::vector<std::string> words = upper_words(text);
    // A suffix alone is not a name: "Ltd." gives one word and fails, "North Pump Ltd." gives three
    // and passes.
    if (words.size() < 2)
        return false;
    static const std::array<std::string_view, 14> suffixes{"LTD",  "LLC",  "LLP",  "INC",     "PLC",
                                                           "SAS",  "SPA",  "CORP", "GMBH",    "LTDA",
                                                           "SARL", "LIMITED", "CORPORATION", "INCORPORATED"};
    return std::find(suffixes.begin(), suffixes.end(), words.back()) != suffixes.end();
}

bool is_single_token_code(std::string_view text)
{
    std::size_t upper = 0;
    std::size_t lower = 0;
    std::size_t digits = 0;
    std::size_t marks = 0;
    std::size_t runs = 0;
    std::size_t shortest = 0;
    std::size_t run = 0;
    // Ends the current letter run. With no run open it does nothing, so doubled marks add no empty
    // run and shortest cannot drop to 0.
    const auto close_run = [&] {
        if (run == 0)
            return;
        shortest = runs == 0 ? run : std::min(shortest, run);
        ++runs;
        run = 0;
    };
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (is_white(b))
            return false;
        upper += is_upper(b);
        lower += is_lower(b);
        digits += is_digit(b);
        marks += is_code_mark(b);
        if (is_letter(b))
            ++run;
        else
            close_run();
    }
    close_run();
    if (upper + lower == 0)
        return false;
    // With a digit, one capital or one mark is enough: "AB12" and "a-1" pass, "ab12" does not.
    if (digits > 0)
        return upper > 0 || marks > 0;
    // Without digits the shape must be that of an abbreviation. "A/B-C" has 2 marks, 3 runs and a
    // shortest run of 1, so it passes; "START/STOP/RESET" fails because its shortest run is 4.
    return lower == 0 && marks >= 2 && runs >= 3 && shortest <= 2;
}

bool is_multi_word_code(std::string_view text)
{
    std::size_t mixed = 0;
    std::size_t short_upper = 0;
    std::size_t ordinary = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_code_word_byte(byte_at(text, i))) {
            ++i;
            continue;
        }
        std::size_t letters = 0;
        std::size_t lower = 0;
        std::size_t digits = 0;
        for (; i < text.size() && is_code_word_byte(byte_at(text, i)); ++i) {
            letters += is_letter(byte_at(text, i));
            lower += is_lower(byte_at(text, i));
            digits += is_digit(byte_at(text, i));
        }
        if (letters == 0)
            continue;
        // Digits are tested first, so "Rev2" counts as mixed despite its lower case. A single
        // lower-case letter, like the x in "M8 x 40", falls through all three branches and neither
        // helps nor blocks.
        if (digits > 0)
            ++mixed;
        else if (letters <= 5 && lower == 0)
            ++short_upper;
        else if (letters >= 2 && (lower > 0 || letters > 5))
            ++ordinary;
    }
    // One ordinary word rules the text out. "DN50 PN16 EPDM" has 2 mixed words and 1 short
    // upper-case word, so it passes; "Pump DN50 PN16" fails on "Pump".
    return ordinary == 0 && mixed >= 2 && mixed + short_upper >= 3;
}

} // namespace

ExpectedPreservationKind classify_expected_preservation(std::string_view text)
{
    // Order matters where rules overlap: "X200 LTD" is a company name because that test runs
    // before the code tests.
    if (is_email_address(text))
        return ExpectedPreservationKind::EmailAddress;
    if (is_company_name(text))
        return ExpectedPreservationKind::CompanyName;
    if (is_single_token_code(text) || is_multi_word_code(text))
        return ExpectedPreservationKind::ModelOrDrawingCode;
    return ExpectedPreservationKind::None;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view expected_preservation_label(ExpectedPreservationKind kind)
{
    switch (kind) {
    case ExpectedPreservationKind::EmailAddress:
        return "email address";
    case ExpectedPreservationKind::ModelOrDrawingCode:
        return "model or drawing code";
    case ExpectedPreservationKind::CompanyName:
        return "company name";
    default:
        return {};
    }
}

} // namespace plexa::translation::reporting
