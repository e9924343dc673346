/*
 * Puts recognised texts back into a PDF page as editable text over a cleaned raster, in one of two
 * ways chosen in write_reconstructed_page. The full way replaces the page's content with one
 * image, reusing the original scan's pixel grid and storage form when a single covering scan is
 * found, else the whole cleaned raster. The local way lays small cleaned patches over the
 * recognised boxes and keeps the page's other content. Both end in draw_texts_and_generate, so the
 * images lie beneath the texts and their buffers must live until then. Text boxes are in pixels of
 * the cleaned raster, y down.
 */
#include "pdf/ocr/scan/PageWriting.h"

#include "pdf/ocr/scan/OcrText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace plexa::scan_pdf {

namespace {

namespace fs = std::filesystem;

// A rough text width in ems that does not ask the font: code points from U+2E80 up count as 1,
// lower ones as 0.55. Two Latin letters and one Chinese character give 0.55 + 0.55 + 1 = 2.1.
double width_units(const std::vector<std::uint32_t> &code_points)
{
    double units = 0;
    for (const std::uint32_t cp : code_points)
        units += cp >= 0x2E80 ? 1.0 : 0.55;
    return units;
}

// Both are read at size 1, so they are fractions of the font size. A metric the font cannot give
// is replaced on its own; with both missing, ascent minus descent is 1.
void ascent_descent(pdfapi::Font *font, double &ascent, double &descent)
{
    float a = 0;
    float d = 0;
    ascent = pdfapi::font_get_ascent(font, 1.0f, &a) ? a : 0.8;
    descent = pdfapi::font_get_descent(font, 1.0f, &d) ? d : -0.2;
}

double round_half_away(double v)
{
    return std::round(v); // std::round rounds halves away from zero
}

// BGRA copy of [left, right) x [top, bottom) of an RGBA raster, opaque. Not
// zeroed first: every byte is written, and a page-sized fill costs as much
// as the copy.
std::unique_ptr<std::uint8_t[]> bgra_copy(const plexa::pdf::PageBitmap &raster, int left, int top, int right,
                                          int bottom)
{
    const int w = right - left;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(w) * static_cast<std::size_t>(bottom - top) * 4]);
    std::uint8_t *o = out.get();
    for (int y = top; y < bottom; ++y) {
        // The row start uses the raster's full width, though only w pixels are copied. Output rows
        // are packed without padding, which new_image counts on for its stride of width * 4.
        const std::uint8_t *p = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + left) * 4;
        for (int x = 0; x < w; ++x, p += 4, o += 4) {
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
            o[3] = 255;
        }
    }
    return out;
}

// Whether every pixel of [left, right) x [top, bottom) is gray: a gray scan
// renders so, and its patches and page are written gray again.
bool is_gray(const plexa::pdf::PageBitmap &raster, int left, int top, int right, int bottom)
{
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t *p = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + left) * 4;
        for (int x = left; x < right; ++x, p += 4)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

// One byte a pixel, taken from the red channel alone, so callers first ask is_gray about the same
// rectangle. Rows are packed, matching the stride of `width` that new_image uses for gray.
std::unique_ptr<std::uint8_t[]> gray_copy(const plexa::pdf::PageBitmap &raster, int left, int top, int right,
                                          int bottom)
{
    const int w = right - left;
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(w) * static_cast<std::size_t>(bottom - top)]);
    std::uint8_t *o = out.get();
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t *p = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + left) * 4;
        for (int x = 0; x < w; ++x, p += 4)
            *o++ = p[0];
    }
    return out;
}

// Widens packed three-byte rows, as scan_with_patches and cmyk_to_bgr leave them, to the opaque
// four-byte form new_image takes for colour.
std::unique_ptr<std::uint8_t[]> bgr_to_bgra(const std::uint8_t *bgr, int width, int height)
{
    const std::size_t n = std::size_t(width) * std::size_t(height);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n * 4]);
    for (std::size_t i = 0; i < n; ++i) {
        out[i * 4] = bgr[i * 3];
        out[i * 4 + 1] = bgr[i * 3 + 1];
        out[i * 4 + 2] = bgr[i * 3 + 2];
        out[i * 4 + 3] = 255;
    }
    return out;
}

// An image object over a BGRA buffer; the bitmap (kept in `bitmaps`, over
// the buffer kept in `buffers`) lives until the content is generated.
struct ImagePieces
{
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<pdfapi::Bitmap *> bitmaps;
    // The body runs before the members are destroyed, so the bitmaps go while the buffers they
    // point into still exist.
    ~ImagePieces()
    {
        for (pdfapi::Bitmap *b : bitmaps)
            pdfapi::bitmap_destroy(b);
    }
};

// Returns an image object that is not yet on the page: the caller has to insert or destroy it.
// Null on failure, with the buffer and any bitmap left to `pieces`. The buffer holds packed rows,
// one byte a pixel when `gray`, else four.
pdfapi::PageObject *new_image(pdfapi::Document *document, pdfapi::Page *page, ImagePieces &pieces,
                              std::unique_ptr<std::uint8_t[]> buffer, int width, int height, bool gray = false)
{
    // Stored before the bitmap is made, because the bitmap points into it. When the vector grows,
    // only the owning pointers move, not the bytes.
    pieces.buffers.push_back(std::move(buffer));
    pdfapi::Bitmap *bitmap = pdfapi::bitmap_create_ex(width, height, gray ? pdfapi::BITMAP_GRAY : pdfapi::BITMAP_BGRA,
                                                      pieces.buffers.back().get(), gray ? width : width * 4);
    if (!bitmap)
        return nullptr;
    pieces.bitmaps.push_back(bitmap);
    pdfapi::PageObject *image = pdfapi::page_obj_new_image_obj(document);
    if (!image)
        return nullptr;
    pdfapi::Page *pages[] = {page};
    if (!pdfapi::image_obj_set_bitmap(pages, 1, image, bitmap)) {
        pdfapi::page_obj_destroy(image);
        return nullptr;
    }
    return image;
}

// The quality a JPEG was saved at, from its first quantisation table against
// the reference luminance table the usual encoders scale; `fallback` when
// the data carries none.
int estimate_jpeg_quality(const std::vector<std::uint8_t> &jpeg, int fallback)
{
    // Listed in the zigzag order in which a JPEG stores its tables, so entry k compares directly
    // with stored entry k.
    static const int reference[64] = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                                      26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                                      56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                                      95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    std::size_t i = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return fallback;
    // Walks the marker segments behind the two-byte start marker. A segment's big-endian length
    // counts its own two bytes but not the two of the marker, hence the step of 2 + length. The
    // walk ends at the start of the coded scan (DA) or at a length that runs past the data.
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const int marker = jpeg[i + 1];
        const std::size_t length = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xDA || length < 2 || i + 2 + length > jpeg.size())
            break;
        if (marker == 0xDB && length >= 2 + 65) {
            const std::uint8_t *table = jpeg.data() + i + 4;
            // A set high nibble means 16-bit entries, so the table needs 1 + 128 bytes instead of
            // 1 + 64.
            const bool wide = (table[0] >> 4) != 0;
            if (wide && length < 2 + 129)
                break;
            double scale = 0; // percent of the reference table
            for (int k = 0; k < 64; ++k) {
                const int q = wide ? table[1 + 2 * k] << 8 | table[2 + 2 * k] : table[1 + k];
                scale += 100.0 * q / reference[k];
            }
            scale /= 64;
            // Inverts the encoders' scaling rule from the average percentage: entries at half the
            // reference give scale 50 and quality (200 - 50) / 2 = 75, entries at twice it give
            // scale 200 and 5000 / 200 = 25. The two branches meet at quality 50 for scale 100.
            const double quality = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
            return std::clamp(static_cast<int>(std::lround(quality)), 1, 100);
        }
        i += 2 + length;
    }
    return fallback;
}

// The one upright image that covers the whole page: a scan. Its pixel grid,
// its place in the display space and how it is stored are kept when the page
// is written again.
struct PageScan
{
    // The size in the image's own pixels, which may differ from the cleaned raster's.
    int width = 0;
    int height = 0;
    pdfapi::FsMatrix placement; // unit square to display space
    bool jpeg = false;
    // Matters only with `jpeg`, when find_page_scan replaces it by an estimate from the source
    // data.
    int quality = 85;
    // 1-bit: written back at 1 bit, as fax when the source is a fax or
    // JBIG2, else as 1-bit Flate.
    bool bilevel = false;
    bool fax = false;
    // A palette scan: its palette is tried first, and it is never
    // thresholded to 1 bit.
    bool indexed = false;
    // Null is also how scan_with_patches and write_scan_samples recognise a CMYK scan, so `cmyk`
    // must be filled whenever this is null.
    pdfapi::Bitmap *samples = nullptr; // decoded, gray or BGR; null for a CMYK scan
    // A CMYK scan's ink amounts, C M Y K a pixel: written back as CMYK, as
    // an RGB copy would lose its black and grow by its colour conversion.
    pdfapi::Samples cmyk;
    // The source image, taken off the page and kept until the new one has
    // taken over its colour space.
    pdfapi::PageObject *object = nullptr;
    // The source image has to be off the page by now, or the page and this struct would both own
    // it; write_full_raster takes it off. Hand the struct on by reference, since a copy would
    // release the same handles again.
    ~PageScan()
    {
        if (samples)
            pdfapi::bitmap_destroy(samples);
        pdfapi::page_obj_destroy(object);
    }
};

// Fills `scan` and returns true when the page can be rewritten on its scan's own grid. On false
// the caller embeds the whole cleaned raster instead; `scan` may then be partly filled, but its
// `object` is still null.
bool find_page_scan(pdfapi::Page *page, bool haveDisplay, const pdfapi::FsMatrix &toDisplay, double wpt, double hpt,
                    PageScan &scan)
{
    // With b and c zero and a and d positive there is no turn, skew or mirroring, so a placement
    // is just a scale and an offset on each axis. The mapping here and in scan_with_patches relies
    // on that.
    const auto upright = [](const pdfapi::FsMatrix &m) { return m.b == 0 && m.c == 0 && m.a > 0 && m.d > 0; };
    if (!haveDisplay || !upright(toDisplay))
        return false;
    pdfapi::PageObject *found = nullptr;
    const int count = pdfapi::page_count_objects(page);
    for (int i = 0; i < count; ++i) {
        pdfapi::PageObject *object = pdfapi::page_get_object(page, i);
        const int type = pdfapi::page_obj_get_type(object);
        // A form can hold images and texts of its own that this flat walk does not see, so it
        // rules out a single scan.
        if (type == pdfapi::PAGEOBJ_FORM)
            return false;
        // Texts and paths beside the image do not rule a scan out; write_full_raster takes them
        // off the page with the rest.
        if (type != pdfapi::PAGEOBJ_IMAGE)
            continue;
        if (found)
            return false;
        found = object;
    }
    pdfapi::FsMatrix m;
    unsigned int w = 0, h = 0;
    if (!found || !pdfapi::page_obj_get_matrix(found, &m) || !upright(m)
        || !pdfapi::image_obj_get_image_pixel_size(found, &w, &h) || w < 1 || h < 1 || w > 60000 || h > 60000)
        return false;
    // The image's matrix followed by the display matrix. With a display scale of 1 and offset -6,
    // an image 600 wide at m.e = 6 lands at p.e = 0 with p.a = 600.
    pdfapi::FsMatrix p;
    p.a = toDisplay.a * m.a;
    p.d = toDisplay.d * m.d;
    p.e = toDisplay.a * m.e + toDisplay.e;
    p.f = toDisplay.d * m.f + toDisplay.f;
    // Content outside the image would be lost with the page's other objects.
    const double slackX = wpt * 0.01, slackY = hpt * 0.01;
    // The image may fall short by 1% of the page at each edge: on a 600 x 800 point page that is 6
    // points left and right, 8 at top and bottom.
    if (p.e > slackX || p.f > slackY || p.e + p.a < wpt - slackX || p.f + p.d < hpt - slackY)
        return false;
    std::vector<std::string> filters;
    for (int k = 0;; ++k) {
        char filter[32] = {};
        const unsigned long length = pdfapi::image_obj_get_image_filter(found, k, filter, sizeof filter);
        if (length == 0)
            break;
        // A name too long for the buffer is kept as an empty string, so that the number of
        // filters, and with it `single`, stays right.
        filters.push_back(length <= sizeof filter ? std::string(filter) : std::string());
    }
    const bool single = filters.size() == 1;
    // Filters are undone in order, so the last one yields the pixels and names the image codec.
    const std::string name = filters.empty() ? std::string() : filters.back();
    // The layer decodes a fax or JBIG2 image only as the one filter, never
    // JPX: anything else would come back as zero samples, a black page.
    const bool image_codec = name == "CCITTFaxDecode" || name == "CCF" || name == "JBIG2Decode";
    if (name == "JPXDecode" || (image_codec && !single))
        return false;
    scan.indexed = pdfapi::image_obj_get_color_space(found) == pdfapi::COLORSPACE_INDEXED;
    // Ink amounts are asked for first; gray or BGR samples are decoded only when there are none.
    // Their size must equal the stated one, because scan_with_patches walks them by scan.width and
    // scan.height.
    if (!pdfapi::image_obj_get_cmyk_samples(found, scan.cmyk)) {
        scan.samples = pdfapi::image_obj_get_bitmap(found);
        if (!scan.samples || pdfapi::bitmap_get_width(scan.samples) != int(w)
            || pdfapi::bitmap_get_height(scan.samples) != int(h))
            return false;
    }
    // One bit per component is not enough: a palette image or one that decodes to colour would
    // lose its colours if written back as black and white.
    scan.bilevel = !scan.indexed && scan.samples && pdfapi::image_obj_get_bits_per_component(found) == 1
                   && pdfapi::bitmap_get_format(scan.samples) == pdfapi::BITMAP_GRAY;
    // JBIG2, which the layer cannot encode, becomes fax, its nearest kin.
    scan.fax = scan.bilevel && (name == "CCITTFaxDecode" || name == "CCF" || name == "JBIG2Decode");
    // A JPEG wrapped in a further filter does not count as one here, as its raw data would not
    // start with the JPEG itself.
    scan.jpeg = single && (name == "DCTDecode" || name == "DCT");
    if (scan.jpeg) {
        std::vector<std::uint8_t> raw;
        pdfapi::image_obj_get_image_data_raw(found, raw);
        scan.quality = estimate_jpeg_quality(raw, 85);
    }
    scan.width = int(w);
    scan.height = int(h);
    scan.placement = p;
    // Set last, so a rejected page leaves it null and the destructor of PageScan does not claim an
    // image the page still owns.
    scan.object = found;
    return true;
}

// The raster around a text that the cleaning may have changed: its box with
// the padding the patches use.
struct PixelRect
{
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The padding grows with the text's height: a box 40 pixels high gets 10 when `ownership_refined`
// is set, else 18, and never less than 3. Edges round outward and are clamped to the raster, so a
// box beyond it gives an empty rectangle, which callers have to skip.
PixelRect patch_rect(const ReconstructedText &text, int W, int H)
{
    int pad = static_cast<int>(round_half_away(std::max(text.y1 - text.y0, 1.0)
                                               * (text.ownership_refined ? 0.25 : 0.45)));
    if (pad < 4)
        pad = 3;
    return {std::clamp(static_cast<int>(std::floor(text.x0)) - pad, 0, W),
            std::clamp(static_cast<int>(std::floor(text.y0)) - pad, 0, H),
            std::clamp(static_cast<int>(std::ceil(text.x1)) + pad, 0, W),
            std::clamp(static_cast<int>(std::ceil(text.y1)) + pad, 0, H)};
}

// Ink amounts (0 none, 255 full) of an RGB colour, undoing the layer's
// CMYK to RGB reading (r = (1 - c)(1 - k)): paper stays no ink, black is
// black ink alone.
void cmyk_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t *out)
{
    // The strongest channel fixes the black ink, and the rest is expressed relative to it. For
    // (200, 100, 50) top is 200, so K = 55, C = 0, M = (255 * 100 + 100) / 200 = 128 and Y = 191.
    // Pure black is handled apart, as it would divide by zero.
    const int top = std::max({int(r), int(g), int(b)});
    if (top == 0) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 255;
        return;
    }
    const auto ink = [top](int v) { return static_cast<std::uint8_t>((255 * (top - v) + top / 2) / top); };
    out[0] = ink(r);
    out[1] = ink(g);
    out[2] = ink(b);
    out[3] = static_cast<std::uint8_t>(255 - top);
}

// The scan's own samples with the cleaned raster drawn over the texts'
// patches, on the scan's pixel grid: outside the patches the page stays as
// it was. Gray, BGR, or C M Y K for a CMYK scan.
std::unique_ptr<std::uint8_t[]> scan_with_patches(const PageScan &scan, const plexa::pdf::PageBitmap &cleaned,
                                                  const std::vector<ReconstructedText> &texts, double wpt,
                                                  double hpt, bool &gray)
{
    const int W = cleaned.width;
    const int H = cleaned.height;
    const int sw = scan.width;
    const int sh = scan.height;
    const bool cmyk = !scan.samples;
    // Follows how the scan was decoded, not how the cleaned raster looks, so that patch pixels
    // have the same layout as the samples around them.
    gray = !cmyk && pdfapi::bitmap_get_format(scan.samples) == pdfapi::BITMAP_GRAY;
    const int bpp = cmyk ? 4 : gray ? 1 : 3;
    const auto *src = cmyk ? scan.cmyk.data() : static_cast<const std::uint8_t *>(pdfapi::bitmap_get_buffer(scan.samples));
    // Rows of a decoded bitmap may be padded, so its own stride is used; the output rows are
    // packed.
    const int srcStride = cmyk ? sw * 4 : pdfapi::bitmap_get_stride(scan.samples);
    // Scan pixel (i, j), top row first, to raster coordinates.
    const double xScale = scan.placement.a / sw * W / wpt;
    // Where the image starts in the raster. Both axes scale from points to raster pixels by W /
    // wpt and H / hpt.
    const double xOffset = scan.placement.e * W / wpt;
    const double yScale = scan.placement.d / sh * H / hpt;
    // Display space grows upward and the raster downward, so the offset is measured from the
    // page's top edge to the image's top edge, which lies at f + d.
    const double yOffset = (hpt - scan.placement.f - scan.placement.d) * H / hpt;
    // One flag per scan pixel. Overlapping boxes just set a flag again, so each pixel is composed
    // once however many texts share it.
    std::vector<char> patched(std::size_t(sw) * std::size_t(sh), 0);
    for (const ReconstructedText &text : texts) {
        const PixelRect r = patch_rect(text, W, H);
        if (r.right <= r.left || r.bottom <= r.top)
            continue;
        // From raster pixels back to scan pixels, rounding outward so that a partly touched pixel
        // is included. With xScale 0.5 and no offset, raster columns 10 to 13 become scan columns
        // 20 to 26. A patch beside the image clamps to an empty span.
        const int i0 = std::clamp(static_cast<int>(std::floor((r.left - xOffset) / xScale)), 0, sw);
        const int i1 = std::clamp(static_cast<int>(std::ceil((r.right - xOffset) / xScale)), 0, sw);
        const int j0 = std::clamp(static_cast<int>(std::floor((r.top - yOffset) / yScale)), 0, sh);
        const int j1 = std::clamp(static_cast<int>(std::ceil((r.bottom - yOffset) / yScale)), 0, sh);
        for (int j = j0; j < j1 && i0 < i1; ++j)
            std::fill(patched.begin() + std::ptrdiff_t(std::size_t(j) * sw + i0),
                      patched.begin() + std::ptrdiff_t(std::size_t(j) * sw + i1), char(1));
    }
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[std::size_t(sw) * std::size_t(sh) * bpp]);
    // Takes raster coordinates in which pixel n spans n to n + 1, so its centre is at n + 0.5. An
    // x of 10.25 becomes 9.75 and mixes columns 9 and 10 at 0.25 and 0.75. The clamping repeats
    // the edge pixels instead of reading outside the raster.
    const auto sample = [&](double x, double y, int channel) {
        // Bilinear over pixel centres of the RGBA raster.
        x = std::clamp(x - 0.5, 0.0, double(W - 1));
        y = std::clamp(y - 0.5, 0.0, double(H - 1));
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
        const double fx = x - x0, fy = y - y0;
        const auto at = [&](int px, int py) {
            return double(cleaned.pixels[(std::size_t(py) * W + px) * 4 + channel]);
        };
        const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
        const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
        return static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
    };
    for (int j = 0; j < sh; ++j) {
        const std::uint8_t *s = src + std::size_t(j) * srcStride;
        std::uint8_t *o = out.get() + std::size_t(j) * sw * bpp;
        // The centre of the scan row, not its edge, is mapped; without the half, patches would sit
        // half a scan pixel off.
        const double y = (j + 0.5) * yScale + yOffset;
        for (int i = 0; i < sw; ++i, s += bpp, o += bpp) {
            if (!patched[std::size_t(j) * sw + i]) {
                // The scan's own bytes are taken over exactly, with no resampling or colour
                // conversion.
                std::copy(s, s + bpp, o);
                continue;
            }
            const double x = (i + 0.5) * xScale + xOffset;
            if (gray) {
                o[0] = sample(x, y, 0);
            } else if (cmyk) {
                cmyk_of(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), o);
            } else { // BGR from RGBA
                o[0] = sample(x, y, 2);
                o[1] = sample(x, y, 1);
                o[2] = sample(x, y, 0);
            }
        }
    }
    return out;
}

// Annotations keep their place on the page when its space changes from the
// old page space to the display space: rectangles map through the change,
// and on a turned page the appearances turn with it.
void move_annotations(pdfapi::Page *page, const pdfapi::FsMatrix &m)
{
    // An unchanged space leaves the annotations untouched, which spares them the rounding to
    // float.
    const bool identity = m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == 0 && m.f == 0;
    if (identity)
        return;
    // Scaling and shifting are covered by the new rectangle alone; a turn or mirroring also has to
    // reach the appearance.
    const bool turned = !(m.b == 0 && m.c == 0 && m.a > 0 && m.d > 0);
    const int count = pdfapi::page_get_annot_count(page);
    for (int i = 0; i < count; ++i) {
        pdfapi::Annotation *annot = pdfapi::page_get_annot(page, i);
        if (!annot)
            continue;
        pdfapi::FsRectF r;
        if (pdfapi::annot_get_rect(annot, &r)) {
            double xs[4];
            double ys[4];
            // Four corners are mapped because a turn changes which of them is the smallest. With b
            // = -1, c = 1, f = 612 and the rest 0, a rectangle of x 10..110 and y 20..50 becomes x
            // 20..50 and y 502..602.
            const double cx[4] = {r.left, r.right, r.left, r.right};
            const double cy[4] = {r.bottom, r.bottom, r.top, r.top};
            for (int k = 0; k < 4; ++k) {
                xs[k] = m.a * cx[k] + m.c * cy[k] + m.e;
                ys[k] = m.b * cx[k] + m.d * cy[k] + m.f;
            }
            // Fields go in the order left, top, right, bottom, with top the larger y as in PDF
            // space.
            const pdfapi::FsRectF moved{float(*std::min_element(xs, xs + 4)), float(*std::max_element(ys, ys + 4)),
                                        float(*std::max_element(xs, xs + 4)), float(*std::min_element(ys, ys + 4))};
            pdfapi::annot_set_rect(annot, &moved);
            if (turned)
                pdfapi::annot_transform_appearance(annot, &m);
        }
        // The handle from page_get_annot is closed on each pass, also when the rectangle could not
        // be read.
        pdfapi::page_close_annot(annot);
    }
}

// The texts over what the page holds, then the page's new content; the
// messages name the mode.
bool draw_texts_and_generate(pdfapi::Document *document, pdfapi::Page *page, pdfapi::Font *font,
                             const std::vector<ReconstructedText> &texts, const plexa::pdf::PageBitmap &cleaned,
                             const char *text_error, const char *generate_error, std::string &error)
{
    // One text that cannot be inserted fails the whole page: the content is not regenerated,
    // though earlier texts are already on the page in memory.
    for (const ReconstructedText &text : texts)
        if (!insert_editable_text_object(document, page, font, text, cleaned)) {
            error = text_error;
            return false;
        }
    // The image buffers and bitmaps of the caller's ImagePieces must still be alive here.
    if (!pdfapi::page_generate_content(page)) {
        error = generate_error;
        return false;
    }
    return true;
}

// The composed samples as the scan stored its own.
pdfapi::PageObject *write_scan_samples(pdfapi::Document *document, pdfapi::Page *page, ImagePieces &pieces,
                                       const PageScan &scan, std::unique_ptr<std::uint8_t[]> pixels, bool gray)
{
    const int sw = scan.width;
    const int sh = scan.height;
    if (!scan.samples) {
        // CMYK as the scan stored it; a JPEG the encoder refuses is kept
        // losslessly, and only a scan neither form takes goes to RGB.
        pdfapi::PageObject *image = pdfapi::page_obj_new_image_obj(document);
        if (!image)
            return nullptr;
        // For a JPEG scan the first call tries its quality, and the second, with quality 0, is the
        // lossless form. Other CMYK scans go straight to the second.
        if ((scan.jpeg && pdfapi::image_obj_set_cmyk_samples(image, pixels.get(), sw, sh, scan.quality, scan.object))
            || pdfapi::image_obj_set_cmyk_samples(image, pixels.get(), sw, sh, 0, scan.object))
            return image;
        pdfapi::page_obj_destroy(image);
        const std::size_t n = std::size_t(sw) * std::size_t(sh);
        // From here the CMYK scan goes on as BGR. `gray` and `bilevel` are false without decoded
        // samples, so the steps below read three bytes a pixel, as this buffer holds.
        std::unique_ptr<std::uint8_t[]> bgr(new std::uint8_t[n * 3]);
        pdfapi::cmyk_to_bgr(pixels.get(), n, bgr.get());
        pixels = std::move(bgr);
    }
    if (scan.bilevel && gray) {
        // The buffer moves to `pieces` first, as in new_image, so that it outlives the bitmap laid
        // over it.
        pieces.buffers.push_back(std::move(pixels));
        pdfapi::Bitmap *bitmap =
            pdfapi::bitmap_create_ex(sw, sh, pdfapi::BITMAP_GRAY, pieces.buffers.back().get(), sw);
        if (!bitmap)
            return nullptr;
        pieces.bitmaps.push_back(bitmap);
        pdfapi::PageObject *image = pdfapi::page_obj_new_image_obj(document);
        // A scan that should be fax but cannot be encoded so is tried again as plain 1-bit. For
        // other scans the retry is skipped, since it would repeat the same call.
        if (image && !pdfapi::image_obj_set_bilevel_bitmap(image, bitmap, scan.fax)
            && !(scan.fax && pdfapi::image_obj_set_bilevel_bitmap(image, bitmap, false))) {
            pdfapi::page_obj_destroy(image);
            return nullptr;
        }
        return image;
    }
    if (!scan.jpeg && scan.indexed) {
        // A palette scan keeps its palette when every composed colour is
        // one of it; else it is written in its palette's base, gray or colour.
        pdfapi::Bitmap *samples = gray ? pdfapi::bitmap_create_ex(sw, sh, pdfapi::BITMAP_GRAY, pixels.get(), sw)
                                       : pdfapi::bitmap_create_ex(sw, sh, pdfapi::BITMAP_BGR, pixels.get(), sw * 3);
        // The palette comes from the source image, which is why scan.object must still exist.
        pdfapi::PageObject *image = samples ? pdfapi::page_obj_new_image_obj(document) : nullptr;
        const bool indexed = image && pdfapi::image_obj_set_indexed_bitmap(image, samples, scan.object);
        // This bitmap only borrows `pixels`, which stay owned here because the lossless path below
        // needs them when the palette does not fit.
        if (samples)
            pdfapi::bitmap_destroy(samples);
        if (indexed)
            return image;
        pdfapi::page_obj_destroy(image);
    }
    // new_image knows gray and BGRA only, so colour samples are widened first.
    if (!scan.jpeg)
        return gray ? new_image(document, page, pieces, std::move(pixels), sw, sh, true)
                    : new_image(document, page, pieces, bgr_to_bgra(pixels.get(), sw, sh), sw, sh);
    pieces.buffers.push_back(std::move(pixels));
    pdfapi::Bitmap *bitmap = pdfapi::bitmap_create_ex(sw, sh, gray ? pdfapi::BITMAP_GRAY : pdfapi::BITMAP_BGR,
                                                      pieces.buffers.back().get(), gray ? sw : sw * 3);
    if (!bitmap)
        return nullptr;
    pieces.bitmaps.push_back(bitmap);
    pdfapi::PageObject *image = pdfapi::page_obj_new_image_obj(document);
    // Without a JPEG encoder the scan is still written, losslessly.
    pdfapi::Page *pages[] = {page};
    // The second call runs only after the first has failed. If both fail, the image is destroyed
    // here, since it is not on a page that would own it.
    if (image && !pdfapi::image_obj_set_jpeg_bitmap(image, bitmap, scan.quality)
        && !pdfapi::image_obj_set_bitmap(pages, 1, image, bitmap)) {
        pdfapi::page_obj_destroy(image);
        return nullptr;
    }
    return image;
}

// The scan written back on its own pixel grid and in its own form: a JPEG as
// a JPEG near its quality, a 1-bit scan at 1 bit, other scans losslessly.
// Null on failure.
pdfapi::PageObject *write_scan_image(pdfapi::Document *document, pdfapi::Page *page, ImagePieces &pieces,
                                     const PageScan &scan, const plexa::pdf::PageBitmap &cleaned,
                                     const std::vector<ReconstructedText> &texts, double wpt, double hpt)
{
    bool gray = false;
    // Also decides `gray`, which tells write_scan_samples how many bytes a pixel takes.
    std::unique_ptr<std::uint8_t[]> pixels = scan_with_patches(scan, cleaned, texts, wpt, hpt, gray);
    if (!pixels)
        return nullptr;
    pdfapi::PageObject *image = write_scan_samples(document, page, pieces, scan, std::move(pixels), gray);
    // An ICC profile (or calibrated space) is kept with the values it gives meaning to.
    if (image)
        pdfapi::image_obj_set_color_space_of(image, scan.object);
    return image;
}

bool write_full_raster(pdfapi::Document *document, pdfapi::Page *page, const plexa::pdf::PageBitmap &cleaned,
                       const std::vector<ReconstructedText> &texts, pdfapi::Font *font, std::string &error)
{
    // Read before the rotation and the boxes change below: it has to describe the page as it was,
    // for finding the scan and for moving the annotations.
    pdfapi::FsMatrix toDisplay;
    const bool haveDisplay = pdfapi::page_get_display_matrix(page, &toDisplay);

    const float wpt = static_cast<float>(cleaned.page_width);
    const float hpt = static_cast<float>(cleaned.page_height);
    const int w = cleaned.width;
    const int h = cleaned.height;
    // Checked before any pixel is read. A raster too small for its size leads to neither image
    // path, and the function ends with the embedding error.
    const bool rasterOk = w >= 1 && h >= 1 && cleaned.pixels.size() >= static_cast<std::size_t>(w) * h * 4;
    PageScan scan;
    const bool haveScan = rasterOk && find_page_scan(page, haveDisplay, toDisplay, wpt, hpt, scan);

    // Handles are collected first, because removing objects while walking by index would shift the
    // ones still to come.
    std::vector<pdfapi::PageObject *> objects;
    const int count = pdfapi::page_count_objects(page);
    for (int i = 0; i < count; ++i)
        objects.push_back(pdfapi::page_get_object(page, i));
    // An object is destroyed only once it is off the page. The scan's image is removed too but
    // kept alive, as its palette and colour space are read later; PageScan frees it.
    for (pdfapi::PageObject *object : objects)
        if (object && pdfapi::page_remove_object(page, object) && !(haveScan && object == scan.object))
            pdfapi::page_obj_destroy(object);

    // Has to use the old matrix together with the new boxes below; without it, annotations on a
    // turned or shifted page would end up in the wrong place.
    if (haveDisplay)
        move_annotations(page, toDisplay);
    // The page becomes an unturned one, as large in points as the cleaned raster says, with its
    // corner at 0, 0. This comes before the texts are placed, since they are mapped onto the page
    // as it then stands.
    pdfapi::page_set_rotation(page, 0);
    pdfapi::page_set_media_box(page, 0, 0, wpt, hpt);
    pdfapi::page_set_crop_box(page, 0, 0, wpt, hpt);

    // Declared at this level so that the buffers last until draw_texts_and_generate has returned.
    ImagePieces pieces;
    pdfapi::PageObject *image = nullptr;
    bool placed = false;
    if (haveScan) {
        image = write_scan_image(document, page, pieces, scan, cleaned, texts, wpt, hpt);
        const pdfapi::FsMatrix &p = scan.placement;
        // The new image takes exactly the place of the old one, so margins the scan did not cover
        // stay uncovered.
        placed = image && pdfapi::image_obj_set_matrix(image, p.a, 0, 0, p.d, p.e, p.f);
    } else if (rasterOk) {
        image = is_gray(cleaned, 0, 0, w, h)
                    ? new_image(document, page, pieces, gray_copy(cleaned, 0, 0, w, h), w, h, true)
                    : new_image(document, page, pieces, bgra_copy(cleaned, 0, 0, w, h), w, h);
        // An image fills the unit square, so scaling by the page's width and height stretches the
        // raster over the whole page.
        placed = image && pdfapi::image_obj_set_matrix(image, wpt, 0, 0, hpt, 0, 0);
    }
    // Reached with no image, or with one whose matrix could not be set and which is still owned
    // here. The page has lost its old objects by now, so a false result must not be taken as an
    // untouched page.
    if (!placed) {
        if (image)
            pdfapi::page_obj_destroy(image);
        error = "failed to embed reconstructed page raster";
        return false;
    }
    // Inserted before the texts, as later objects are painted over earlier ones. The page owns the
    // image from here, so the failure path below does not destroy it.
    pdfapi::page_insert_object(page, image);

    if (!draw_texts_and_generate(document, page, font, texts, cleaned, "failed to insert editable text object",
                                 "PDFium failed to regenerate page content", error))
        return false;
    // The old scan would stay in the file beside the new one.
    pdfapi::page_remove_unreferenced_resources(page);
    return true;
}

// Old text objects that a recognised box covers for at least 35% of their
// own device area are taken off the page; paths and images always stay.
void remove_covered_text_objects(pdfapi::Page *page, const plexa::pdf::PageBitmap &cleaned,
                                 const std::vector<ReconstructedText> &texts)
{
    const int W = cleaned.width;
    const int H = cleaned.height;
    // The negated comparisons also turn away a size that is not a number.
    if (texts.empty() || !(cleaned.page_width > 0) || !(cleaned.page_height > 0))
        return;
    std::vector<pdfapi::PageObject *> marked;
    const int count = pdfapi::page_count_objects(page);
    for (int i = 0; i < count; ++i) {
        pdfapi::PageObject *object = pdfapi::page_get_object(page, i);
        if (!object || pdfapi::page_obj_get_type(object) != pdfapi::PAGEOBJ_TEXT)
            continue;
        float l = 0, b = 0, r = 0, t = 0;
        // Objects without a real extent, such as blank texts, are left on the page.
        if (!pdfapi::page_obj_get_bounds(object, &l, &b, &r, &t) || !(r > l) || !(t > b))
            continue;
        const double cx[4] = {l, l, r, r};
        const double cy[4] = {b, t, b, t};
        // The box is gathered from all four corners, because on a turned page the lower left
        // corner need not map to the lower left on the raster.
        double minX = W, minY = H, maxX = 0, maxY = 0;
        bool mapped = true;
        for (int k = 0; k < 4 && mapped; ++k) {
            int dx = 0;
            int dy = 0;
            mapped = pdfapi::page_to_device(page, 0, 0, W, H, 0, cx[k], cy[k], &dx, &dy);
            minX = std::min(minX, double(dx));
            minY = std::min(minY, double(dy));
            maxX = std::max(maxX, double(dx));
            maxY = std::max(maxY, double(dy));
        }
        if (!mapped)
            continue;
        // At least 1 pixel, so a tiny object does not divide by zero.
        const double area = std::max((maxY - minY) * (maxX - minX), 1.0);
        for (const ReconstructedText &text : texts) {
            const double ix = std::max(std::min(maxX, text.x1) - std::max(text.x0, minX), 0.0);
            const double iy = std::max(std::min(maxY, text.y1) - std::max(text.y0, minY), 0.0);
            // The share is taken of the old object, not of the recognised box, so a short word
            // inside a long line counts as fully covered. Of an object of 100 x 20 pixels, an
            // overlap of 80 x 10 is 0.4 and removes it, while 60 x 10 is 0.3 and does not. Boxes
            // are tested one by one and their overlaps are not added up.
            if (ix * iy / area >= 0.35) {
                marked.push_back(object);
                break;
            }
        }
    }
    // Removal waits until the walk is over, so the indexes used above stay valid.
    for (pdfapi::PageObject *object : marked)
        if (pdfapi::page_remove_object(page, object))
            pdfapi::page_obj_destroy(object);
}

bool write_local_patches(pdfapi::Document *document, pdfapi::Page *page, const plexa::pdf::PageBitmap &cleaned,
                         const std::vector<ReconstructedText> &texts, pdfapi::Font *font, std::string &error)
{
    // A patch merely hides what lies beneath it. Without this step the old text would stay in the
    // page and could be selected or found beside the new one.
    remove_covered_text_objects(page, cleaned, texts);

    const int W = cleaned.width;
    const int H = cleaned.height;
    ImagePieces pieces;
    const auto fail_patch = [&] {
        error = "failed to overlay cleaned vector-page text patch";
        return false;
    };
    for (const ReconstructedText &text : texts) {
        // Tested inside the loop, so a page without texts needs no raster and simply has its
        // content regenerated.
        if (W < 1 || H < 1 || cleaned.pixels.size() < static_cast<std::size_t>(W) * H * 4)
            return fail_patch();
        // The same rectangle as in scan_with_patches, so both ways of writing cover the same
        // surroundings of a text.
        const auto [left, top, right, bottom] = patch_rect(text, W, H);
        if (right - left < 1 || bottom - top < 1)
            continue;
        // Decided for each patch by itself: one coloured stamp on the page does not make the other
        // patches colour images.
        const bool gray = is_gray(cleaned, left, top, right, bottom);
        pdfapi::PageObject *image =
            gray ? new_image(document, page, pieces, gray_copy(cleaned, left, top, right, bottom), right - left,
                             bottom - top, true)
                 : new_image(document, page, pieces, bgra_copy(cleaned, left, top, right, bottom), right - left,
                             bottom - top);
        if (!image)
            return fail_patch();
        // Three corners of the patch are mapped to the page, and the image's unit square is
        // spanned from the bottom left one: its x axis runs to the bottom right, its y axis to the
        // top left. Using corners instead of a width and height keeps the patch in place on a page
        // with a rotation.
        double blx = 0, bly = 0, brx = 0, bry = 0, tlx = 0, tly = 0;
        if (!pdfapi::device_to_page(page, 0, 0, W, H, 0, left, bottom, &blx, &bly)
            || !pdfapi::device_to_page(page, 0, 0, W, H, 0, right, bottom, &brx, &bry)
            || !pdfapi::device_to_page(page, 0, 0, W, H, 0, left, top, &tlx, &tly)
            || !pdfapi::image_obj_set_matrix(image, brx - blx, bry - bly, tlx - blx, tly - bly, blx, bly)) {
            pdfapi::page_obj_destroy(image);
            return fail_patch();
        }
        // The page owns the patch from here; until now each failure had to destroy it.
        pdfapi::page_insert_object(page, image);
    }
    return draw_texts_and_generate(document, page, font, texts, cleaned,
                                   "failed to insert editable OCR text over vector page",
                                   "PDFium failed to regenerate locally patched vector page", error);
}

// The debug folder, created on demand; empty when unset or not creatable.
fs::path debug_dir()
{
    // An empty path is what both dump functions take as the sign to write nothing.
    const char *dir = std::getenv("PLEXA_SCAN_DEBUG_DIR");
    if (!dir || !*dir)
        return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return {};
    return fs::path(dir);
}

} // namespace

// Tried in this order by load_output_font, where the first existing file wins. The list mixes
// systems, as paths foreign to the running one are simply not found. DejaVu Sans comes last
// because it lacks Chinese characters.
const std::vector<std::string> &default_output_font_paths()
{
    static const std::vector<std::string> paths = {
        "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
        "/System/Library/Fonts/STHeiti Medium.ttc",
        "C:/Windows/Fonts/msyh.ttc",
        "C:/Windows/Fonts/simsun.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    };
    return paths;
}

// A requested path is used as it is, and if it cannot be read the call fails instead of searching
// on. With no request the first file found in `search` is taken, and with none found Helvetica
// serves, unless `needs_unicode` is set. `font` is changed only on success, and its handle is then
// to be given to close_output_font.
bool load_output_font(pdfapi::Document *document, const std::string &requested_path, bool needs_unicode,
                      OutputFont &font, std::string &font_name, std::string &error,
                      const std::vector<std::string> &search)
{
    std::string path = requested_path;
    if (path.empty()) {
        for (const std::string &candidate : search) {
            // The error code keeps an unreadable or missing candidate from throwing; it just
            // counts as not found.
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) {
                path = candidate;
                break;
            }
        }
    }
    // Set before loading, so after a failed read it still names the file that was tried.
    font_name = path;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::streamoff size = -1;
        if (in) {
            in.seekg(0, std::ios::end);
            size = in.tellg();
            in.seekg(0, std::ios::beg);
        }
        // The upper limit is 4 GiB, because the size is handed on as a 32-bit number. A failed
        // tellg gives -1 and is caught by the same test.
        if (!in || size <= 0 || size >= std::streamoff(4294967296LL)) {
            error = "failed to read output font: " + path;
            return false;
        }
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char *>(data.data()), size);
        // The count is compared as well, so a file that became shorter since it was measured is
        // refused.
        if (in.bad() || (in.fail() && !in.eof()) || in.gcount() != size) {
            error = "failed to read output font: " + path;
            return false;
        }
        pdfapi::Font *handle = pdfapi::text_load_font(document, data.data(), static_cast<std::uint32_t>(data.size()),
                                                      pdfapi::FONT_TRUETYPE, true);
        if (!handle) {
            error = "PDFium failed to embed output font: " + path;
            return false;
        }
        font.handle = handle;
        // Moving a vector hands over its heap block, so the bytes keep the address that
        // text_load_font was given.
        font.data = std::move(data);
        font.standard = false;
        return true;
    }
    // The standard Helvetica below has no glyphs for most scripts, so a document that needs them
    // stops here.
    if (needs_unicode) {
        error = "no embeddable Unicode font was found; pass --font <path>";
        return false;
    }
    pdfapi::Font *handle = pdfapi::text_load_standard_font(document, "Helvetica");
    if (!handle) {
        error = "failed to load standard PDF Helvetica font";
        return false;
    }
    font.handle = handle;
    font.data.clear();
    font.standard = true;
    font_name = "Helvetica";
    return true;
}

// The handle is closed before its data is cleared. Resetting the handle makes a second call
// harmless.
void close_output_font(OutputFont &font)
{
    if (font.handle)
        pdfapi::font_close(font.handle);
    font.handle = nullptr;
    font.data.clear();
    font.standard = false;
}

// Tells whether a text can be replaced without spoiling the page: its box must have a real size,
// the box's proportions must roughly fit the text, and the font must have a glyph for each
// character.
bool text_passes_layout_safety(pdfapi::Font *font, const ReconstructedText &text,
                               const plexa::pdf::PageBitmap &cleaned)
{
    // From raster pixels to points. The max avoids dividing by zero for an empty raster.
    const double boxWidth = (text.x1 - text.x0) * cleaned.page_width / std::max(cleaned.width, 1);
    const double boxHeight = (text.y1 - text.y0) * cleaned.page_height / std::max(cleaned.height, 1);
    if (!(boxWidth > 0.25) || !(boxHeight > 0.25))
        return false;
    double ascent = 0;
    double descent = 0;
    ascent_descent(font, ascent, descent);
    // The font size at which ascent and descent together fill the box's height.
    const double size = boxHeight / std::max(ascent - descent, 0.1);
    const std::vector<std::uint32_t> code_points = decode_utf8_code_points(text.text);
    const double estimated = size * width_units(code_points);
    if (!(estimated > 0))
        return false;
    // Above 1 the text would be stretched, below 1 squeezed. In a box of 100 x 12 points with
    // ascent 0.8 and descent -0.2 the size is 12; ten Latin letters are estimated at 66 points,
    // and the ratio 1.5 passes. Two letters give 13.2 points and 7.6, which is refused.
    const double ratio = boxWidth / estimated;
    if (ratio < 0.3 || ratio > 3.0)
        return false;
    // Erasing ink the new text cannot show would lose it from the page.
    for (const std::uint32_t cp : code_points)
        if (!pdfapi::font_has_glyph(font, cp))
            return false;
    return true;
}

// The share of the raster, 0 to 1, that the padded boxes take. Overlaps count for each box, so the
// result can be too high but is capped at 1. A raster without size counts as fully covered.
double estimate_text_area_share(const std::vector<ReconstructedText> &texts, int width, int height)
{
    if (width < 1 || height < 1)
        return 1.0;
    double sum = 0;
    for (const ReconstructedText &t : texts) {
        // At least 2 pixels a side. A box of 200 x 50 gets 9, so clear of the edges it counts as
        // 218 x 68 pixels, about 1.5% of a 1000 x 1000 raster.
        const double pad = std::max(std::max(t.y1 - t.y0, 1.0) * 0.18, 2.0);
        const double x0 = std::clamp(t.x0 - pad, 0.0, double(width));
        const double y0 = std::clamp(t.y0 - pad, 0.0, double(height));
        const double x1 = std::clamp(t.x1 + pad, 0.0, double(width));
        const double y1 = std::clamp(t.y1 + pad, 0.0, double(height));
        sum += std::max(x1 - x0, 0.0) * std::max(y1 - y0, 0.0);
    }
    return std::min(sum / (double(width) * double(height)), 1.0);
}

// `page_index` starts at 0, while the message counts from 1. `patched` becomes true only when
// local patches were written successfully; if the page cannot be loaded, it keeps the value it
// had.
bool write_reconstructed_page(pdfapi::Document *document, int page_index, const plexa::pdf::PageBitmap &cleaned,
                              const std::vector<ReconstructedText> &texts, pdfapi::Font *font, bool local_patches,
                              bool &patched, std::string &error)
{
    pdfapi::Page *page = pdfapi::load_page(document, page_index);
    if (!page) {
        error = "failed to load output page " + std::to_string(page_index + 1);
        return false;
    }
    patched = false;
    const bool ok = local_patches ? write_local_patches(document, page, cleaned, texts, font, error)
                                  : write_full_raster(document, page, cleaned, texts, font, error);
    // Closed on success and failure alike, after the chosen writer has finished with the page and
    // the objects it inserted.
    pdfapi::close_page(page);
    if (ok && local_patches)
        patched = true;
    return ok;
}

// Builds a text object at size 1, measures it, and then sets a matrix that stretches it over the
// text's box, turned the way the text reads. False when the text is empty or a PDF call fails, and
// the object is then destroyed.
bool insert_editable_text_object(pdfapi::Document *document, pdfapi::Page *page, pdfapi::Font *font,
                                 const ReconstructedText &text, const plexa::pdf::PageBitmap &cleaned)
{
    double ascent = 0;
    double descent = 0;
    ascent_descent(font, ascent, descent);
    pdfapi::PageObject *object = pdfapi::page_obj_create_text_obj(document, font, 1.0f);
    if (!object)
        return false;
    // For use until page_insert_object; after that the page owns the object.
    const auto fail = [&] {
        pdfapi::page_obj_destroy(object);
        return false;
    };
    const std::vector<std::uint32_t> code_points = decode_utf8_code_points(text.text);
    std::vector<unsigned short> utf16;
    for (std::uint32_t cp : code_points) {
        // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // which splits into D83D and DE00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            utf16.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
            utf16.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
        } else {
            utf16.push_back(static_cast<unsigned short>(cp));
        }
    }
    // Has to be tested before the terminator is added, which would make the list look filled.
    if (utf16.empty())
        return fail();
    utf16.push_back(0);
    if (!pdfapi::text_set_text(object, utf16.data())
        || !pdfapi::page_obj_set_fill_color(object, text.ink_red, text.ink_green, text.ink_blue, 255))
        return fail();

    float l = 0, b = 0, r = 0, t = 0;
    double left = 0, bottom = 0, right = 0, top = 0;
    // Measured while the object has no matrix yet, so the bounds are in its own units at size 1.
    // Extents close to zero are refused, as they become divisors below.
    if (pdfapi::page_obj_get_bounds(object, &l, &b, &r, &t) && r - l > 1e-5 && t - b > 1e-5) {
        left = l, bottom = b, right = r, top = t;
    } else {
        // Estimated from the font's metrics and width_units instead. With at least one code point
        // the width is 0.55 or more.
        left = 0, bottom = descent, top = ascent, right = width_units(code_points);
    }

    const int W = cleaned.width;
    const int H = cleaned.height;
    if (W < 1 || H < 1)
        return fail();
    // Raster to page, by whole pixels, as device_to_page is given integers. W and H themselves are
    // allowed, since a box may end on the raster's far edge.
    const auto map = [&](double x, double y, double &px, double &py) {
        const int dx = static_cast<int>(std::clamp(round_half_away(x), 0.0, double(W)));
        const int dy = static_cast<int>(std::clamp(round_half_away(y), 0.0, double(H)));
        return pdfapi::device_to_page(page, 0, 0, W, H, 0, dx, dy, &px, &py);
    };
    // Baseline start, baseline end and top of the start, on the page as it reads.
    double ax[3] = {text.x0, text.x1, text.x0};
    double ay[3] = {text.y1, text.y1, text.y0};
    // The box is stored in the page's frame, so for a turned text another corner is the start of
    // its baseline. After one clockwise turn would set it upright, the text runs upward on the
    // page: it starts at (x1, y1), ends at (x1, y0), and its tops point towards x0.
    switch (text.quarter_turns % 4) {
    case 1: ax[0] = text.x1, ay[0] = text.y1, ax[1] = text.x1, ay[1] = text.y0, ax[2] = text.x0, ay[2] = text.y1; break;
    case 2: ax[0] = text.x1, ay[0] = text.y0, ax[1] = text.x0, ay[1] = text.y0, ax[2] = text.x1, ay[2] = text.y1; break;
    case 3: ax[0] = text.x0, ay[0] = text.y0, ax[1] = text.x0, ay[1] = text.y1, ax[2] = text.x1, ay[2] = text.y0; break;
    default: break;
    }
    double p0x = 0, p0y = 0, p1x = 0, p1y = 0, p2x = 0, p2y = 0;
    if (!map(ax[0], ay[0], p0x, p0y) || !map(ax[1], ay[1], p1x, p1y) || !map(ax[2], ay[2], p2x, p2y))
        return fail();
    // Solves for the matrix that takes (left, bottom), (right, bottom) and (left, top) to the
    // three page points. For bounds 0..5 by -0.2..0.8 and a box of x 100..150, y 700..712, a = 50
    // / 5 = 10, d = 12, e = 100 and f = 700 + 12 * 0.2 = 702.4. Width and height scale
    // independently, so the text fills its box exactly.
    pdfapi::FsMatrix m;
    m.a = static_cast<float>((p1x - p0x) / (right - left));
    m.b = static_cast<float>((p1y - p0y) / (right - left));
    m.c = static_cast<float>((p2x - p0x) / (top - bottom));
    m.d = static_cast<float>((p2y - p0y) / (top - bottom));
    m.e = static_cast<float>(p0x - double(m.a) * left - double(m.c) * bottom);
    m.f = static_cast<float>(p0y - double(m.b) * left - double(m.d) * bottom);
    if (!pdfapi::page_obj_set_matrix(object, &m))
        return fail();
    pdfapi::page_insert_object(page, object);
    return true;
}

// Writes the mask as a binary PGM picture if the debug folder is set, else does nothing; failures
// are silent. Page index 2 with the name "ink" gives page-3-ink.pgm.
void dump_debug_mask(const std::vector<std::uint8_t> &mask, int width, int height, int page_index,
                     const std::string &name)
{
    const fs::path dir = debug_dir();
    if (dir.empty() || width <= 0 || height <= 0 || mask.size() < static_cast<std::size_t>(width) * height)
        return;
    std::ofstream out(dir / ("page-" + std::to_string(page_index + 1) + "-" + name + ".pgm"),
                      std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    out << "P5\n" << width << ' ' << height << "\n255\n";
    std::vector<char> bytes(static_cast<std::size_t>(width) * height);
    // Marked pixels come out black on white, whatever their non-zero value.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = mask[i] ? char(0) : char(255);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the cleaned raster as a binary PPM picture under the same conditions as dump_debug_mask.
void dump_debug_cleaned_page(const plexa::pdf::PageBitmap &cleaned, int page_index)
{
    const fs::path dir = debug_dir();
    if (dir.empty() || cleaned.pixels.empty())
        return;
    std::ofstream out(dir / ("page-" + std::to_string(page_index + 1) + "-cleaned.ppm"),
                      std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    out << "P6\n" << cleaned.width << ' ' << cleaned.height << "\n255\n";
    std::vector<char> bytes;
    bytes.reserve(cleaned.pixels.size() / 4 * 3);
    // PPM has no alpha, so three of every four bytes are kept. The bound leaves out an incomplete
    // pixel at the end.
    for (std::size_t i = 0; i + 4 <= cleaned.pixels.size(); i += 4)
        bytes.insert(bytes.end(), cleaned.pixels.begin() + std::ptrdiff_t(i), cleaned.pixels.begin() + std::ptrdiff_t(i + 3));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace plexa::scan_pdf
