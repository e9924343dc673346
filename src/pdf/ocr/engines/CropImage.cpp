/*
 * Prepares RGB crops of text for recognition and tidies the text that comes back. Pixels are
 * interleaved, three bytes each, row after row without padding, and every offset here relies on
 * that. Resampling works out taps for columns once and for rows once per output row, then blends
 * four neighbours per channel, for the float planes and the enlarged images alike. Word splitting
 * finds blank column runs and cuts the pieces with the same column copy other callers can use.
 * Nothing is kept between calls, and a crop that cannot be used yields an empty result or leaves
 * the buffer as it was.
 */
#include "pdf/ocr/engines/CropImage_p.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace plexa::ocr::detail {

double sample_bilinear(const TextCrop &crop, double sx, double sy, int c)
{
    const int w = crop.width;
    const int h = crop.height;
    sx = std::clamp(sx, 0.0, double(w - 1));
    sy = std::clamp(sy, 0.0, double(h - 1));
    const int x0 = int(std::floor(sx));
    const int y0 = int(std::floor(sy));
    const int x1 = std::min(x0 + 1, w - 1);
    const int y1 = std::min(y0 + 1, h - 1);
    const double fx = sx - x0;
    const double fy = sy - y0;
    const auto at = [&](int x, int y) {
        return double(crop.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(c)]);
    };
    const double top = at(x0, y0) * (1.0 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1.0 - fx) + at(x1, y1) * fx;
    return top * (1.0 - fy) + bottom * fy;
}

// `size` must be at least 1, or the clamp bounds cross. At the far edge both neighbours coincide:
// size 4, stride 3, s = 3.4 clamps to 3 and gives offsets 9 and 9 with fraction 0.
BilinearTap bilinear_tap(double s, int size, std::size_t stride)
{
    s = std::clamp(s, 0.0, double(size - 1));
    const int first = int(std::floor(s));
    BilinearTap tap;
    tap.first = std::size_t(first) * stride;
    tap.second = std::size_t(std::min(first + 1, size - 1)) * stride;
    tap.fraction = s - first;
    return tap;
}

// `scaled` must not exceed `width`: it is not checked, and a longer row would run into the next
// one. Columns from `scaled` on keep what the buffer held.
void fill_planes(const TextCrop &crop, int height, int scaled, int width, bool reversed, std::vector<float> &buffer)
{
    if (!crop.usable() || scaled < 1 || height < 1)
        return;
    const std::size_t plane = std::size_t(height) * std::size_t(width);
    const std::size_t row = std::size_t(crop.width) * 3;
    std::vector<BilinearTap> columns(static_cast<std::size_t>(scaled));
    // Maps sample centres to source centres: 100 columns scaled to 50 put sample 0 at 0.5 * 100 /
    // 50 - 0.5 = 0.5, halfway between pixels 0 and 1. When enlarging, the first positions fall
    // below 0 and are clamped.
    for (int x = 0; x < scaled; ++x)
        columns[std::size_t(x)] = bilinear_tap((x + 0.5) * crop.width / scaled - 0.5, crop.width, 3);
    for (int y = 0; y < height; ++y) {
        const BilinearTap rows = bilinear_tap((y + 0.5) * crop.height / height - 0.5, crop.height, row);
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t *upper = crop.pixels.data() + rows.first + std::size_t(c);
            const std::uint8_t *lower = crop.pixels.data() + rows.second + std::size_t(c);
            float *out = buffer.data() + std::size_t(reversed ? 2 - c : c) * plane + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < scaled; ++x) {
                const double v = blend_bilinear(upper, lower, columns[std::size_t(x)], rows);
                // Byte 0 becomes -1, 51 becomes -0.6 and 255 becomes 1.
                out[x] = float((v / 255.0 - 0.5) * 2.0);
            }
        }
    }
}

TextCrop crop_columns(const TextCrop &crop, int begin, int end)
{
    if (!crop.usable() || begin < 0 || begin >= end || end > crop.width)
        return {};
    TextCrop out;
    out.width = end - begin;
    out.height = crop.height;
    out.pixels.reserve(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < crop.height; ++y) {
        const auto row = crop.pixels.begin() + std::ptrdiff_t((std::size_t(y) * std::size_t(crop.width) + std::size_t(begin)) * 3);
        out.pixels.insert(out.pixels.end(), row, row + std::ptrdiff_t(out.width) * 3);
    }
    return out;
}

std::vector<TextCrop> split_word_crops(const TextCrop &crop)
{
    // Widened to 64 bits so that five times the height cannot overflow.
    if (!crop.usable() || std::int64_t(crop.width) < 5 * std::int64_t(crop.height))
        return {};
    std::vector<bool> ink(std::size_t(crop.width), false);
    for (int y = 0; y < crop.height; ++y) {
        const std::uint8_t *row = crop.pixels.data() + std::size_t(y) * std::size_t(crop.width) * 3;
        for (int x = 0; x < crop.width; ++x) {
            const std::uint8_t *p = row + std::size_t(x) * 3;
            // The darkest channel decides, so pure red (255, 0, 0) counts as ink. One such pixel
            // marks the whole column.
            if (std::min({p[0], p[1], p[2]}) <= 204)
                ink[std::size_t(x)] = true;
        }
    }
    const auto firstInk = std::find(ink.begin(), ink.end(), true);
    if (firstInk == ink.end())
        return {};
    const int first = int(firstInk - ink.begin());
    // Distance from the right end turned back into an index: width 10 with ink last in column 7
    // gives 10 - 1 - 2 = 7. Ink is known to exist here, so the search succeeds.
    const int last = crop.width - 1 - int(std::find(ink.rbegin(), ink.rend(), true) - ink.rbegin());
    // Height 40 needs 7 blank columns (7.2 rounded); height 10 would give 2, raised to 3.
    const int gap = std::max(int(std::lround(0.18 * crop.height)), 3);

    std::vector<std::pair<int, int>> segments; // [start, end)
    int start = first;
    int x = first;
    while (x <= last) {
        if (ink[std::size_t(x)]) {
            ++x;
            continue;
        }
        int runEnd = x;
        while (runEnd <= last && !ink[std::size_t(runEnd)])
            ++runEnd;
        // Narrower runs, such as the space between letters, leave `start` alone and stay inside
        // the segment.
        if (runEnd - x >= gap) {
            segments.emplace_back(start, x);
            start = runEnd;
        }
        x = runEnd;
    }
    // The loop closes a segment only at a wide gap, so the last one is added here.
    segments.emplace_back(start, last + 1);
    // Done before counting, so that one-column marks do not pass for words.
    std::erase_if(segments, [](const auto &s) { return s.second - s.first < 2; });
    if (segments.size() < 2 || segments.size() > 40)
        return {};

    // Stays below `gap`, so padding takes in blank columns but not a neighbour's ink: height 40
    // pads by 3 against a gap of 7.
    const int pad = std::max(int(std::lround(0.08 * crop.height)), 1);
    std::vector<TextCrop> words;
    for (const auto &[begin, end] : segments) {
        TextCrop word = crop_columns(crop, std::max(begin - pad, 0), std::min(end + pad, crop.width));
        if (!word.usable())
            return {};
        words.push_back(std::move(word));
    }
    return words;
}

int count_visible(std::string_view text, bool ascii_only)
{
    int count = 0;
    for (const char ch : text) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and fail the next
        // test.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // Counts bytes, not characters: a two-byte UTF-8 letter adds 2.
            count += ascii_only ? 0 : 1;
        } else if (c != ' ' && (c < '\t' || c > '\r')) {
            ++count;
        }
    }
    return count;
}

std::vector<std::uint8_t> enlarge_pixels(const std::uint8_t *pixels, int width, int height, int channels,
                                         int factor)
{
    const int outWidth = width * factor;
    const int outHeight = height * factor;
    const auto step = std::size_t(channels);
    std::vector<std::uint8_t> out(std::size_t(outWidth) * std::size_t(outHeight) * step);
    const std::size_t row = std::size_t(width) * step;
    std::vector<BilinearTap> columns(static_cast<std::size_t>(outWidth));
    for (int x = 0; x < outWidth; ++x)
        columns[std::size_t(x)] = bilinear_tap((x + 0.5) * width / outWidth - 0.5, width, step);
    // One running pointer suffices because the loops go row, column, channel, the order in which
    // the bytes are stored.
    std::uint8_t *o = out.data();
    for (int y = 0; y < outHeight; ++y) {
        const BilinearTap rows = bilinear_tap((y + 0.5) * height / outHeight - 0.5, height, row);
        const std::uint8_t *upper = pixels + rows.first;
        const std::uint8_t *lower = pixels + rows.second;
        for (const BilinearTap &column : columns)
            for (std::size_t c = 0; c < step; ++c) {
                // The cast alone would truncate: 99.6 must give 100, not 99.
                const double v = std::round(blend_bilinear(upper + c, lower + c, column, rows));
                *o++ = std::uint8_t(std::clamp(v, 0.0, 255.0));
            }
    }
    return out;
}

TextCrop enlarge_crop(const TextCrop &crop, int factor)
{
    if (!crop.usable() || factor < 1)
        return {};
    TextCrop out;
    out.width = crop.width * factor;
    out.height = crop.height * factor;
    out.pixels = enlarge_pixels(crop.pixels.data(), crop.width, crop.height, 3, factor);
    return out;
}

std::string trim_recognized_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\r')
            out += c;
    }
    // ASCII classes: bytes of 0x80 and above are never space, whatever the locale.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const auto first = std::find_if_not(out.begin(), out.end(), space);
    const auto last = std::find_if_not(out.rbegin(), out.rend(), space).base();
    // With nothing but white space, `first` is the end and `last` the beginning, so the comparison
    // also guards against a reversed range.
    return first < last ? std::string(first, last) : std::string();
}

} // namespace plexa::ocr::detail
