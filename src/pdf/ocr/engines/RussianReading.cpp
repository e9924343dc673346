/*
 * Decides whether two OCR readings of Russian text say the same thing, and whether one reading
 * looks like prose rather than a code or number. Both answers rest on russian_reading_key, which
 * decodes the UTF-8 and reduces it to upper-case letters and digits, with the digits also kept
 * apart and the Cyrillic characters counted. Agreement demands equal digits and tolerates a few
 * letter edits, measured by boundedEditDistance.
 */
#include "pdf/ocr/engines/TesseractOcr_p.h"

#include "base/AsciiBytes.h"
#include <algorithm>
#include <cstdlib>

namespace plexa::ocr {

namespace detail {

std::u32string decode_utf8_strict(std::string_view text)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        }
        // The length is checked against the remaining bytes first, so the loop cannot read past
        // the end; a stray continuation byte has length 0 and fails here too.
        bool valid = length != 0 && length <= text.size() - i;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
        // values above 0x10FFFF are dropped as well.
        if (valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(cp);
            i += length;
        } else {
            ++i; // only the first byte goes
        }
    }
    return out;
}

RussianReadingKey russian_reading_key(std::string_view text)
{
    RussianReadingKey key;
    for (const char32_t cp : decode_utf8_strict(text)) {
        if (cp >= '0' && cp <= '9') {
            key.key.push_back(cp);
            key.digits.push_back(char(cp));
        } else if (cp >= 'a' && cp <= 'z') {
            key.key.push_back(cp - 0x20);
        } else if (cp >= 'A' && cp <= 'Z') {
            key.key.push_back(cp);
        } else if (cp >= 0x430 && cp <= 0x44F) {
            key.key.push_back(cp - 0x20);
            ++key.cyrillic;
        } else if (cp >= 0x450 && cp <= 0x45F) {
            // This block lies 0x50 above its capitals, not 0x20: U+0451 becomes U+0401. Both
            // lower-case ranges must be tested before the wide range below, which would keep them
            // unchanged.
            key.key.push_back(cp - 0x50);
            ++key.cyrillic;
        } else if (cp >= 0x400 && cp <= 0x52F) {
            key.key.push_back(cp);
            ++key.cyrillic;
        }
    }
    return key;
}

} // namespace detail

namespace {


// Levenshtein distance of a and b when it is at most `limit`, else limit + 1.
std::size_t boundedEditDistance(const std::u32string &a, const std::u32string &b, std::size_t limit)
{
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        std::size_t rowMinimum = current[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            rowMinimum = std::min(rowMinimum, current[j]);
        }
        // Row minimums never fall from one row to the next, so the distance can no longer come
        // back within the limit.
        if (rowMinimum > limit)
            return limit + 1;
        std::swap(previous, current);
    }
    return previous[b.size()];
}

} // namespace

bool russian_ocr_readings_agree(std::string_view first, std::string_view second)
{
    const detail::RussianReadingKey a = detail::russian_reading_key(first);
    const detail::RussianReadingKey b = detail::russian_reading_key(second);
    if (a.cyrillic < 3 || b.cyrillic < 3)
        return false;
    if (a.key.size() < 6 || b.key.size() < 6)
        return false;
    // A differing digit is never excused as a misread letter, however long the text.
    if (a.digits != b.digits)
        return false;
    if (a.key == b.key)
        return true;
    const std::size_t longest = std::max(a.key.size(), b.key.size());
    // One edit is allowed up to 23 characters, two from 24 to 35, three from 36 on.
    const std::size_t allowed = longest < 12 ? 1 : std::min<std::size_t>(longest / 12, 3);
    // Each missing character costs at least one edit, so a larger gap settles the answer without
    // the table.
    const std::size_t lengthGap = longest - std::min(a.key.size(), b.key.size());
    if (lengthGap > allowed)
        return false;
    return boundedEditDistance(a.key, b.key, allowed) <= allowed;
}

bool has_russian_ocr_prose_signal(std::string_view text)
{
    const detail::RussianReadingKey key = detail::russian_reading_key(text);
    if (key.cyrillic < 3 || key.key.size() < 6)
        return false;
    const bool hasSpace = std::any_of(text.begin(), text.end(), zvk::ascii::is_space);
    if (!hasSpace && !key.digits.empty())
        return false;
    bool hasMark = false;
    bool hasLower = false;
    // The key has lost marks and case, so the text is decoded again. This matters only without a
    // space: "АБВ-ГДЕ" is refused as a code, while "кто-нибудь" passes for its lower-case letters.
    for (const char32_t cp : detail::decode_utf8_strict(text)) {
        hasMark = hasMark || cp == '-' || cp == '/';
        hasLower = hasLower || (cp >= 'a' && cp <= 'z') || (cp >= 0x430 && cp <= 0x45F);
    }
    return hasSpace || !hasMark || hasLower;
}

} // namespace plexa::ocr
