// libFuzzer target for the PDF text layout and the script checks: pieces,
// parts, rows and rules from the input (NaN and infinite coordinates, zero and
// negative sizes, centres chained within the reading-order band, huge ids),
// texts as raw bytes (invalid UTF-8). Checks that every piece comes back once,
// and that the indexed forms give exactly what the pairwise ones give.
#include "pdf/reader/NativeTextLayout.h"
#include "pdf/reader/TextLayout_p.h"
#include "pdf/reader/TextLineReconstructor.h"
#include "pdf/reader/TranslationQuality.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace plexa::translation::layout;
namespace quality = plexa::translation::quality;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Ten of the sixteen choices land within 10 of base in steps of 0.25. Quarters are exact in
// binary, so equal coordinates and exact ties come up often; the other choices give extreme
// values.
double number(FuzzedDataProvider &in, double base)
{
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 10:
        return std::numeric_limits<double>::quiet_NaN();
    case 11:
        return std::numeric_limits<double>::infinity();
    case 12:
        return -std::numeric_limits<double>::infinity();
    // Squaring 1e300 overflows to infinity, and squaring the -1e-300 below underflows to zero
    // although the value itself is not zero.
    case 13:
        return 1e300;
    case 14:
        return -1e-300;
    case 15:
        return in.ConsumeFloatingPoint<double>();
    default:
        return base + in.ConsumeIntegralInRange<int>(-40, 40) * 0.25;
    }
}

// Half the texts come from a short list that includes empty and blank entries; the rest are up to
// 12 raw bytes, which need not be valid UTF-8.
std::string text(FuzzedDataProvider &in)
{
    static const char *const words[] = {"A", "B2", "REFERENCE", "to the", "1. Item one two", "\xE2\x80\xA2 x",
                                        "\xE6\xB3\xB5", "", "  ", "a) b", "end."};
    if (in.ConsumeBool())
        return words[in.ConsumeIntegralInRange<std::size_t>(0, std::size(words) - 1)];
    return in.ConsumeRandomLengthString(12);
}

// Either a plain box along `angle` near (x, y), or corners from the input.
LayoutCorners corners(FuzzedDataProvider &in, double x, double y, double angle, double size)
{
    if (in.ConsumeBool()) {
        // The box is w by h with its first corner at (x, y), turned by angle. For angle 90, w 5
        // and h 10, the second corner is about (x, y + 5) and the third about (x - 10, y + 5). A
        // NaN or infinite angle makes the corners NaN.
        const double r = angle * 3.14159265358979323846 / 180, c = std::cos(r), s = std::sin(r);
        const double w = 5 + in.ConsumeIntegralInRange<int>(0, 30);
        // A size that is not finite, not positive or at least 1e6 falls back to a height of 10, so
        // the box stays plain while the part keeps its odd size.
        const double h = std::isfinite(size) && size > 0 && size < 1e6 ? size : 10;
        const double u[4] = {0, w, w, 0}, v[4] = {0, 0, h, h};
        LayoutCorners out;
        for (int k = 0; k < 4; ++k)
            out[std::size_t(k)] = {x + u[k] * c - v[k] * s, y + u[k] * s + v[k] * c};
        return out;
    }
    LayoutCorners out;
    for (LayoutPoint &p : out)
        p = {number(in, x), number(in, y)};
    return out;
}

// Fills the fields that TextAtom and NativeTextRow have in common. The angle and size are set
// before the corners, which are built from them.
template<typename T>
void fillPart(FuzzedDataProvider &in, T *a, std::size_t k, double x, double y)
{
    // The index equals the loop position, which lets the caller use returned atom indices directly
    // as subscripts into its seen counts.
    a->index = k;
    a->text = text(in);
    a->angle = in.ConsumeBool() ? double(in.ConsumeIntegralInRange<int>(-2, 2) * 90) : number(in, 0);
    a->size = in.ConsumeBool() ? 10 : number(in, 10);
    a->corners = corners(in, x, y, a->angle, a->size);
    a->color = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint32_t>();
    a->object_index = in.ConsumeBool() ? std::int32_t(k) : in.ConsumeIntegral<std::int32_t>();
}

// Compares bits, not values: a NaN matches an identical NaN, where == would report a difference,
// and 0.0 does not match -0.0.
bool same(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The two results must agree line by line and in the same order. The sizes are checked first
// because the loop subscripts b by a's length.
void compareLines(const std::vector<TextLine> &a, const std::vector<TextLine> &b)
{
    check(a.size() == b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        check(a[k].atom_indices == b[k].atom_indices && a[k].text == b[k].text);
        check(same(a[k].angle, b[k].angle) && same(a[k].confidence, b[k].confidence) && same(a[k].size, b[k].size));
        check(same(a[k].min_u, b[k].min_u) && same(a[k].max_v, b[k].max_v) && same(a[k].min_x, b[k].min_x));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 120);
    // Chained centres: every piece 0.6 above the one before, far apart along x.
    const bool chained = in.ConsumeBool();

    std::vector<TextAtom> atoms;
    // Stops when the input runs out, since an empty provider returns fixed values and would only
    // add near-identical pieces.
    for (std::size_t k = 0; k < count && in.remaining_bytes() > 0; ++k) {
        TextAtom a;
        // Chained piece 8 sits at (300, 4.8). Its neighbours are 0.6 away in y but 300 or more in
        // x, and the next piece at the same x is seven steps on, 4.2 higher in y.
        const double x = chained ? double(k % 7) * 300 : double(in.ConsumeIntegralInRange<int>(0, 20)) * 12;
        const double y = chained ? double(k) * 0.6 : double(in.ConsumeIntegralInRange<int>(0, 20)) * 6;
        fillPart(in, &a, k, x, y);
        a.style = in.ConsumeIntegralInRange<std::uint8_t>(0, 1);
        a.isolated = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        atoms.push_back(a);
    }
    const std::vector<TextLine> lines = TextLineReconstructor().reconstruct(atoms);
    std::vector<int> seen(atoms.size(), 0);
    for (const TextLine &line : lines) {
        check(!line.atom_indices.empty());
        // The range test comes first, so a bad index aborts before seen is touched. The increment
        // then catches a piece used twice, and the loop after this one catches a piece left out.
        for (std::uint64_t i : line.atom_indices)
            check(i < seen.size() && ++seen[i] == 1);
    }
    for (int s : seen)
        check(s == 1);
    // The reference form gets default options, to match the default-constructed reconstructor
    // above; different options would make the comparison meaningless.
    compareLines(lines, detail::reconstruct_lines_pairwise({}, atoms));

    std::vector<NativeTextBarrier> barriers;
    const std::size_t barrierCount = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t k = 0; k < barrierCount && in.remaining_bytes() > 0; ++k) {
        const double x = double(in.ConsumeIntegralInRange<int>(0, 20)) * 12;
        const double y = double(in.ConsumeIntegralInRange<int>(0, 20)) * 6;
        // The four coordinates are drawn independently, so nothing puts them in order, and some
        // may be NaN or infinite.
        barriers.push_back({number(in, x), number(in, y), number(in, x), number(in, y)});
    }

    std::vector<NativeTextAtom> parts;
    std::vector<NativeTextRow> rows;
    const std::size_t partCount = in.ConsumeIntegralInRange<std::size_t>(0, 100);
    for (std::size_t k = 0; k < partCount && in.remaining_bytes() > 0; ++k) {
        NativeTextRow r;
        const double x = double(in.ConsumeIntegralInRange<int>(0, 20)) * 12;
        const double y = double(in.ConsumeIntegralInRange<int>(0, 20)) * 6;
        fillPart(in, &r, k, x, y);
        // The array only supplies three distinct addresses. No Font lives there, so the layout may
        // compare these pointers but must not dereference them.
        static char fonts[3];
        r.font = reinterpret_cast<const plexa::pdfapi::Font *>(&fonts[in.ConsumeIntegralInRange<int>(0, 2)]);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            r.font = nullptr;
        r.render_mode = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 1 : 0;
        r.part_id = in.ConsumeBool() ? std::int32_t(k) : in.ConsumeIntegral<std::int32_t>();
        // Dividing by 2 puts neighbouring parts in one text object: parts 4 and 5 both get 2.
        r.text_object = in.ConsumeBool() ? std::int32_t(k / 2) : in.ConsumeIntegral<std::int32_t>();
        r.raw_bytes = in.ConsumeBool() ? r.text : in.ConsumeRandomLengthString(4);
        r.baseline = number(in, y);
        r.start_advance = number(in, x);
        r.end_advance = number(in, x + 10);
        r.advance_known = in.ConsumeBool();
        r.leading_space = in.ConsumeBool();
        r.trailing_space = in.ConsumeBool();
        r.barrier_split = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        r.last_part_id = in.ConsumeBool() ? r.part_id : in.ConsumeIntegral<std::int32_t>();
        // INT32_MAX is kept as it is, because adding 1 to it would be signed overflow.
        r.last_text_object = in.ConsumeBool() || r.text_object == INT32_MAX ? r.text_object : r.text_object + 1;
        r.contiguous = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        parts.push_back(r);
        // Rows receive each piece once. The overprinted copies below go to parts only, so the two
        // lists can differ in length.
        rows.push_back(r);
        // An overprinted copy now and then.
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
            NativeTextAtom copy = parts.back();
            // The complement keeps the copy's index far from the loop positions: for k = 3 it is
            // 18446744073709551612.
            copy.index = ~std::uint64_t(k);
            if (in.ConsumeBool())
                copy.text.clear();
            parts.push_back(copy);
        }
    }
    // The indexed form and the pairwise one get the same parts and barriers, and must return the
    // same spans in the same order.
    const std::vector<NativeTextSpan> spans = reconstruct_native_text(parts, barriers);
    const std::vector<NativeTextSpan> plainSpans = detail::reconstruct_native_text_pairwise(parts, barriers);
    check(spans.size() == plainSpans.size());
    std::size_t taken = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        check(spans[k].atom_indices == plainSpans[k].atom_indices && spans[k].text == plainSpans[k].text);
        check(spans[k].barrier_split == plainSpans[k].barrier_split && !spans[k].atom_indices.empty());
        taken += spans[k].atom_indices.size();
    }
    // Spans may leave parts out, so this is only an upper bound; paragraphs further down must
    // account for exactly as many rows as were given.
    check(taken <= parts.size());

    const std::vector<NativeTextParagraph> paragraphs = reconstruct_native_paragraphs(rows, barriers);
    const std::vector<NativeTextParagraph> plainParagraphs = detail::reconstruct_native_paragraphs_pairwise(rows, barriers);
    check(paragraphs.size() == plainParagraphs.size());
    std::size_t rowsTaken = 0;
    for (std::size_t k = 0; k < paragraphs.size(); ++k) {
        check(paragraphs[k].rows == plainParagraphs[k].rows && paragraphs[k].text == plainParagraphs[k].text);
        check(!paragraphs[k].rows.empty());
        rowsTaken += paragraphs[k].rows.size();
    }
    check(rowsTaken == rows.size());

    // The script checks on raw bytes.
    static const char *const languages[] = {"zh", "zh-Hans", "yue", "en", "EN_gb", "fr", "ja", "", "-", "ru"};
    // The bound 9 is the last subscript of the ten languages, so it has to change along with the
    // list.
    const std::string from = languages[in.ConsumeIntegralInRange<int>(0, 9)];
    const std::string to = languages[in.ConsumeIntegralInRange<int>(0, 9)];
    const std::string source = in.ConsumeRandomLengthString(200);
    const std::string translation = in.ConsumeRandomLengthString(200);
    std::vector<std::string> protectedTokens;
    while (in.remaining_bytes() > 0 && protectedTokens.size() < 4)
        protectedTokens.push_back(in.ConsumeRandomLengthString(20));
    const quality::TranslationQualityOptions options{4, 0.2, 0.0};
    quality::text_requires_translation_for_direction(source, from, to);
    const auto assessment = quality::assess_directional_translation(source, translation, from, to, protectedTokens,
                                                                    options);
    // The ratio must be a finite number for an empty source too, so a division by a zero length
    // must not show through.
    check(std::isfinite(assessment.ratio) && assessment.ratio >= 0);
    check(assessment.retained_source_words <= assessment.source_words);
    quality::acceptable_after_targeted_retry(source, translation, from, to, protectedTokens, options);
    const auto verdict = quality::assess_final_rescue_translation(source, translation, from, to, protectedTokens);
    // The verdict is checked as a number, so an enumerator beyond 4 would need this bound raised.
    check(int(verdict) >= 0 && int(verdict) <= 4);
    // A text must be equivalent to itself even when its bytes are invalid UTF-8. For two different
    // texts either answer is accepted, so the next call ignores it.
    check(quality::searchable_text_equivalent(translation, translation));
    quality::searchable_text_equivalent(source, translation);
    return 0;
}
