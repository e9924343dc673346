/*
 * Produces a repeatable fake translation of a text. translate first returns texts the engine
 * expects to be preserved, then marks the bytes of protected tokens and passes text and mask to
 * the converter for the target language. The converters walk the text, copy what they do not
 * convert and choose each replacement by a hash, so equal input gives equal output. No state is
 * kept between calls, and a target that is neither Chinese nor western gets the text back
 * unchanged.
 */
#include "support/PdfPseudoTranslation.h"

#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/ExpectedPreservation.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace PdfPseudoTranslation {

namespace {

// 64 common characters, each three UTF-8 bytes.
constexpr std::string_view kHan =
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起";
// toChinese cuts characters out by byte offset, index times 3, so a character of another length
// would shift those after it.
static_assert(kHan.size() == 64 * 3);

// The hash modulo 64 picks the index, so reordering the table changes the output that tests
// expect.
constexpr std::array<std::string_view, 64> kSyllables{
    "ba", "bo", "ka", "ke", "di", "do", "fa", "fe", "ga", "gu", "ha", "he", "ji", "jo", "ku", "la",
    "li", "lo", "ma", "me", "mi", "mo", "na", "ne", "ni", "no", "pa", "pe", "pi", "po", "ra", "re",
    "ri", "ro", "sa", "se", "si", "so", "ta", "te", "ti", "to", "va", "ve", "vi", "vo", "wa", "we",
    "xi", "xo", "ya", "ye", "yi", "yo", "za", "ze", "zi", "zo", "lu", "mu", "nu", "pu", "ru", "su"};

// FNV-1a in 32 bits, where the unsigned multiplication is meant to wrap around. The cast to
// unsigned char keeps bytes above 127 from being sign-extended, so the value is the same on every
// platform.
std::uint32_t fnv1a(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// ASCII only and independent of the locale, so a byte of a multi-byte character does not count as
// a letter.
bool isLetter(unsigned char b)
{
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool isAlnum(unsigned char b)
{
    return isLetter(b) || (b >= '0' && b <= '9');
}

// Chinese punctuation such as U+3002 lies outside these ranges and is therefore copied, not
// converted.
bool isHan(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
           || (c >= 0x20000 && c <= 0x323AF);
}

// The code point at `i` and its byte length; a stray byte reads as itself.
char32_t decode(const std::string &text, std::size_t i, std::size_t *length)
{
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as one byte, so the loop below stays
    // inside the string.
    if (n == 1 || i + n > text.size()) {
        *length = 1;
        return b;
    }
    // Keeps the payload bits of the lead byte. For E4 B8 AD, n is 3 and the mask 0x0F, which gives
    // 4, then 0x138, then 0x4E2D.
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    *length = n;
    return c;
}

std::vector<bool> protectedMask(const std::string &text, const std::vector<std::string> &tokens)
{
    std::vector<bool> mask(text.size(), false);
    for (const std::string &token : tokens) {
        // An empty token would match at every position and mark nothing.
        if (token.empty())
            continue;
        // The search resumes one byte further, not after the match, so overlapping matches count:
        // "aa" in "aaa" is found at 0 and 1 and protects all three bytes.
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1))
            for (std::size_t k = 0; k < token.size(); ++k)
                mask[at + k] = true;
    }
    return mask;
}

std::string toChinese(const std::string &text, const std::vector<bool> &mask)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && !mask[end] && isLetter(static_cast<unsigned char>(text[end])))
            ++end;
        const std::size_t n = end - i;
        // Covers a protected byte, a non-letter and a lone letter. Multi-byte characters stay
        // whole because each of their bytes is copied in turn.
        if (n < 2) {
            out += text[i];
            ++i;
            continue;
        }
        const std::uint32_t hash = fnv1a(std::string_view(text).substr(i, n));
        // Rounds up, so five letters give three characters. As 37 and 64 share no factor, the
        // first 64 picks for a word all differ.
        for (std::size_t k = 0; k < (n + 1) / 2; ++k)
            out += kHan.substr(((hash + k * 37) % 64) * 3, 3);
        i = end;
    }
    return out;
}

std::string toWestern(const std::string &text, const std::vector<bool> &mask)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        char32_t c = decode(text, i, &length);
        if (mask[i] || !isHan(c)) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // Separates the syllables from a preceding ASCII letter or digit, which they would
        // otherwise run into.
        if (!out.empty() && isAlnum(static_cast<unsigned char>(out.back())))
            out += ' ';
        std::size_t syllables = 0;
        // c holds the code point at i. It is refreshed only while text remains, and the bounds
        // test comes first, so an old value is not used at the end.
        while (i < text.size() && !mask[i] && isHan(c)) {
            // A space goes before the third, fifth and later odd syllables, so five Han characters
            // give words of two, two and one.
            if (syllables > 0 && syllables % 2 == 0)
                out += ' ';
            out += kSyllables[fnv1a(std::string_view(text).substr(i, length)) % 64];
            ++syllables;
            i += length;
            if (i < text.size())
                c = decode(text, i, &length);
        }
        if (i < text.size() && isAlnum(static_cast<unsigned char>(text[i])))
            out += ' ';
    }
    return out;
}

} // namespace

std::string translate(const std::string &text, const std::vector<std::string> &protectedTokens,
                      const std::string &targetLanguage)
{
    using plexa::translation::reporting::ExpectedPreservationKind;
    if (plexa::translation::reporting::classify_expected_preservation(text) != ExpectedPreservationKind::None)
        return text;
    const std::vector<bool> mask = protectedMask(text, protectedTokens);
    if (plexa::translation::quality::language_is_chinese(targetLanguage))
        return toChinese(text, mask);
    if (plexa::translation::quality::language_uses_western_script(targetLanguage))
        return toWestern(text, mask);
    return text;
}

// Converts to UTF-8 and back around the std::string version, so both give the same result.
QString translate(const QString &text, const QStringList &protectedTokens, const QString &targetLanguage)
{
    std::vector<std::string> tokens;
    for (const QString &token : protectedTokens)
        tokens.push_back(token.toStdString());
    return QString::fromStdString(translate(text.toStdString(), tokens, targetLanguage.toStdString()));
}

} // namespace PdfPseudoTranslation
