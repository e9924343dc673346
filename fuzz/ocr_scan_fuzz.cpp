// libFuzzer target for the scan stages' text rules and raster measures: texts
// as raw bytes (invalid UTF-8, control bytes, high bytes), rasters and crops
// of fuzzed size and content with fuzzed boxes (NaN, infinite, outside, huge).
// Checks the invariants the later stages rely on.
#include "pdf/ocr/scan/EngineeringRaster.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrText.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace plexa::scan_pdf;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Covers space and tab through carriage return by plain comparison, so a negative char from a high
// byte is harmless here, whereas std::isspace needs a value in the unsigned char range.
bool isSpaceByte(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

void fuzzText(const std::string &text)
{
    // A decoded value must be a Unicode scalar value even for malformed input: at most 0x10FFFF
    // and outside the surrogates 0xD800 to 0xDFFF.
    for (std::uint32_t cp : decode_utf8_code_points(text))
        check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));

    // Normalizing twice must give the same text as normalizing once.
    const std::string spaced = normalize_ocr_whitespace(text);
    check(normalize_ocr_whitespace(spaced) == spaced);
    // The casts matter where char is signed: a byte such as 0xC3 would otherwise be negative and
    // fail the comparison with 0x20.
    check(spaced.empty() || (static_cast<unsigned char>(spaced.front()) > 0x20 && static_cast<unsigned char>(spaced.back()) > 0x20));
    check(spaced.find("  ") == std::string::npos);

    for (const std::string &token : split_ocr_tokens(text)) {
        check(!token.empty());
        for (char c : token)
            check(!isSpaceByte(c));
    }
    // Unit normalization has to keep the byte length, while the two rewrites after it may shorten
    // the text but not lengthen it.
    check(normalize_ocr_engineering_units(text).size() == text.size());
    check(normalize_ocr_line_artifacts(text).size() <= text.size());
    check(normalize_ocr_equivalent_punctuation(text).size() <= text.size());
    for (char c : ocr_match_key(text))
        check(static_cast<unsigned char>(c) > 0x20);
    check(static_cast<std::uint32_t>(classify_ocr_text_role(text)) <= 3);
    // The result is ignored, as with the calls on tokens below: these run only to expose crashes
    // on odd input.
    is_valid_ocr_calendar_date(text);
    const auto tokens = split_ocr_tokens(text);
    ends_with_company_suffix(tokens);
    is_labelled_number(tokens);
    is_safe_isolated_text_character(text, false, 0.99);
}

void fuzzRaster(FuzzedDataProvider &data)
{
    const int width = data.ConsumeIntegralInRange<int>(-2, 80);
    const int height = data.ConsumeIntegralInRange<int>(-2, 80);
    // Four bytes a pixel, with negative sides counted as zero: 80 by 80 wants 25600 bytes, and -2
    // by 80 wants none.
    const std::size_t want = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0)) * 4;
    // The buffer may miss the wanted length by up to 8 bytes either way. If want is 0 and the
    // offset is negative, the sum wraps to a huge size_t, which ConsumeBytes cuts to the bytes
    // that remain.
    std::vector<unsigned char> pixels = data.ConsumeBytes<unsigned char>(want + data.ConsumeIntegralInRange<int>(-8, 8));
    plexa::ocr::TextRegion box;
    box.x0 = data.ConsumeFloatingPoint<double>();
    box.y0 = data.ConsumeFloatingPoint<double>();
    box.x1 = data.ConsumeFloatingPoint<double>();
    box.y1 = data.ConsumeFloatingPoint<double>();
    estimate_text_foreground(pixels, width, height, box);
    region_starts_with_diameter_symbol(pixels, width, height, box);
    is_credible_ocr_text_evidence("I", box, 0, 0, 0, 0, 0);

    plexa::pdf::PageBitmap page;
    page.width = width;
    page.height = height;
    page.pixels.assign(pixels.begin(), pixels.end());
    const EngineeringRasterAssessment a = classify_engineering_raster(page, data.ConsumeFloatingPoint<double>());
    check(a.score >= 0 && a.score <= 12);

    plexa::ocr::TextCrop crop;
    crop.width = width;
    crop.height = height;
    // Three quarters of a four-byte-per-pixel buffer leaves three bytes per pixel: a 2 by 2 raster
    // goes from 16 bytes to 12. A buffer of the wrong length stays wrong here too.
    crop.pixels.assign(pixels.begin(), pixels.begin() + std::ptrdiff_t(pixels.size() * 3 / 4));
    const std::vector<OcrImageVariant> variants = make_ocr_variants(crop, true);
    // The variants come as a full set of four or not at all, and each must keep the crop's size
    // and be usable.
    check(variants.empty() || variants.size() == 4);
    for (const OcrImageVariant &v : variants)
        check(v.image.width == width && v.image.height == height && v.image.usable());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    FuzzedDataProvider data(bytes, size);
    // One flag sends the rest of the input to a single side, so raster and text cases do not
    // compete for bytes.
    if (data.ConsumeBool())
        fuzzRaster(data);
    else
        fuzzText(data.ConsumeRandomLengthString(4096));
    return 0;
}
