/*
 * Repairs and tests recognised dimension texts, mostly by working on code points instead of bytes.
 * decode_utf8 turns the bytes into code points and drops what it cannot decode, the callers fold,
 * filter or check these, and encode_utf8 writes them back. The part code test and the symbol
 * repair work on the raw bytes instead. Nothing is remembered between calls apart from two
 * compiled patterns, which are only read.
 */
#include "pdf/ocr/engines/DimensionText.h"

#include "base/AsciiBytes.h"
#include "pdf/ocr/engines/Utf8_p.h"

#include <regex>

namespace plexa::ocr {

namespace detail {

// Decodes leniently: a stray continuation byte or an invalid lead is skipped alone, a broken
// sequence is skipped at its full stated length, and a sequence cut off by the end stops the
// decoding. Overlong forms are decoded like others, so a caller that needs well-formed input has
// to encode the result again and compare, as validate_dimension_text does.
std::vector<std::uint32_t> decode_utf8(std::string_view bytes)
{
    std::vector<std::uint32_t> out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            ++i;
            continue;
        }
        // Written as a subtraction because i is below the size here, so it cannot wrap.
        if (length > bytes.size() - i)
            break;
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        if (valid)
            out.push_back(cp);
        i += length;
    }
    return out;
}

std::string encode_utf8(const std::vector<std::uint32_t> &code_points)
{
    std::string out;
    out.reserve(code_points.size());
    for (const std::uint32_t cp : code_points) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0xFFFF) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // decode_utf8 yields at most 21 bits, so the three bits kept here lose nothing of its
            // values.
            out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool is_dimension_code_point(std::uint32_t cp)
{
    if (cp >= '0' && cp <= '9')
        return true;
    switch (cp) {
    case 0x09: case 0x20: case '*': case '+': case '-': case '.': case 'X': case 'x':
    case 0xB0: case 0xB1: case 0xD7: case 0xF8:
        return true;
    default:
        return false;
    }
}

std::string keep_dimension_code_points(std::string_view text)
{
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t cp : decode_utf8(text)) {
        if (is_dimension_code_point(cp))
            kept.push_back(cp);
    }
    return encode_utf8(kept);
}

} // namespace detail

namespace {


} // namespace

std::string normalize_digits(std::string_view text)
{
    std::vector<std::uint32_t> cps = detail::decode_utf8(text);
    for (std::uint32_t &cp : cps) {
        // Full-width digits lie at a fixed distance from the ASCII ones: 0xFF15 - 0xFEE0 = 0x35,
        // which is '5'.
        if (cp >= 0xFF10 && cp <= 0xFF19)
            cp -= 0xFEE0;
        else if (cp == 0xFF0E)
            cp = '.';
        else if (cp == 0xFF0D)
            cp = '-';
        else if (cp == 0xFF0B)
            cp = '+';
    }
    return detail::encode_utf8(cps);
}

bool validate_dimension_text(std::string_view text)
{
    if (text.empty())
        return false;
    const std::vector<std::uint32_t> cps = detail::decode_utf8(text);
    // Encoding back must give the same bytes, which dropped bytes and overlong forms do not. The
    // bytes C0 B0 decode to '0' but encode to the single byte 30, so such a text fails.
    if (cps.empty() || detail::encode_utf8(cps) != text)
        return false;
    for (const std::uint32_t cp : cps) {
        if (!detail::is_dimension_code_point(cp))
            return false;
    }
    return true;
}

bool is_compact_engineering_identifier(std::string_view text)
{
    int letters = 0, digits = 0, separators = 0, spaces = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (zvk::ascii::is_letter(c)) {
            ++letters;
        } else if (zvk::ascii::is_digit(c)) {
            ++digits;
        } else if (zvk::ascii::is_space(c)) {
            ++spaces;
        } else {
            switch (c) {
            case '_': case ':': case '+': case '$': case '-': case '/': case '*': case '.':
            case '(': case ')':
                ++separators;
                break;
            default:
                return false;
            }
        }
    }
    // "M12-30A" has 2 letters, 4 digits and 1 separator and just reaches the sum of six; "M12-30"
    // stops at five and fails.
    return spaces <= 1 && letters >= 1 && digits >= 2 && separators >= 1 && letters + digits >= 6;
}

std::string normalize_cad_dimension_symbols(std::string_view text)
{
    std::string result(text);
    bool hasLetter = false;
    for (const char ch : result)
        hasLetter = hasLetter || zvk::ascii::is_letter(static_cast<unsigned char>(ch));
    // Without both a '*' and a letter the text comes back unchanged, so a plain "10+5" keeps its
    // plus sign.
    if (result.find('*') == std::string::npos || !hasLetter)
        return result;

    // Function-local statics: compiled once, thread-safe.
    static const std::regex misreadTimes("([A-Za-z0-9])([\\x80-\\xFF]+)([$+])([0-9])");
    static const std::regex misreadZero("(.*\\*[0-9]+)[pPqQ]$");

    // Has to run before the loop below, since the pattern needs the '$' or '+' still in place. A
    // run of non-ASCII bytes between a letter or digit and such a sign is taken for a times sign:
    // "A*2×$10" becomes "A*2*$10", which the loop turns into "A*2*Φ10".
    result = std::regex_replace(result, misreadTimes, "$1*$3$4");

    std::string withDiameter;
    withDiameter.reserve(result.size() + 4);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const char c = result[i];
        if ((c == '$' || c == '+') && i + 1 < result.size()
            && zvk::ascii::is_digit(static_cast<unsigned char>(result[i + 1]))) {
            withDiameter += "\xCE\xA6"; // Φ
        } else {
            withDiameter += c;
        }
    }
    result = std::move(withDiameter);

    // Only digits may stand between the '*' and the final letter, so "A4*Φ10P" stays as it is. The
    // match points into result; str(1) copies the text out before the assignment overwrites it.
    std::smatch match;
    if (std::regex_match(result, match, misreadZero))
        result = match.str(1) + "0";
    return result;
}

} // namespace plexa::ocr
