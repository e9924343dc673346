#include "pdf/translation/PdfRunRecords.h"

namespace plexa::translation {

std::uint64_t count_pdf_chars(std::string_view text)
{
    std::uint64_t count = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4;
            value = lead & 0x07u;
        } else {
            return n;
        }
        if (length > n - i)
            return n;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < 0x80 || b > 0xBF)
                return n;
            value = (value << 6) | (b & 0x3Fu);
        }
        if (value > 0x10FFFF)
            return n;
        if (value > 0x20)
            ++count;
        i += length;
    }
    return count;
}

double pdf_completeness(std::uint64_t translated_chars, std::uint64_t source_chars)
{
    if (source_chars == 0)
        return 1.0;
    return static_cast<double>(translated_chars) / static_cast<double>(source_chars);
}

} // namespace plexa::translation
