/*
 * Answers questions about single pages through PDFium: a rendered RGBA bitmap, the size, the
 * rotation, the plain text and the text that AutoCAD leaves in annotations. Each PdfiumParser
 * method here loads its page by index and hands it to a PageCloser, which closes it on every way
 * out. page_text_utf16 instead works on a page the caller has open. assess_text_quality needs no
 * page and only grades strings already extracted.
 */
#include "pdf/reader/PdfiumParser_p.h"

#include "pdf/pdfapi/PdfApi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cwctype>
#include <memory>

namespace plexa::pdf {

using namespace plexa::pdfapi;

namespace {

// Closes the page at the end of the scope. It is declared before bitmaps and annotations, so these
// are released first, while their page is still open.
struct PageCloser
{
    Page *page;
    ~PageCloser() { close_page(page); }
};

std::wstring trimmed(const std::wstring &text)
{
    // Blank means control characters, the space and DEL. The unsigned conversion keeps a negative
    // wchar_t from passing as one; a no-break space is not trimmed.
    auto blank = [](wchar_t c) { return std::uint32_t(c) < 33 || c == 127; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::wstring annotation_string(Annotation *annot, const char *key)
{
    // The first call only asks for the length in bytes, terminator included. Two bytes or fewer
    // mean an empty value, and an odd count cannot be UTF-16.
    const unsigned long n = annot_get_string_value(annot, key, nullptr, 0);
    if (n <= 2 || n % 2 != 0)
        return {};
    std::vector<unsigned short> units(n / 2, 0);
    const unsigned long m = annot_get_string_value(annot, key, units.data(), n);
    if (m < 3 || m > n)
        return {};
    // Ten bytes are five units, of which the last is normally the terminator and is dropped before
    // decoding.
    std::size_t count = m / 2;
    if (count > 0 && units[count - 1] == 0)
        --count;
    return detail::decode_utf16(units.data(), count);
}

// Pixels for `points` at `scale`, halves away from zero, at least 1; false past the int range.
bool pixel_extent(double points, double scale, int *pixels)
{
    const double rounded = std::round(points * scale);
    // Written as a negation so that NaN fails too. 612 points at scale 1.5 give 918 pixels; at a
    // scale of 0.0001 the result rounds to 0 and becomes 1.
    if (!(rounded <= double(INT_MAX)))
        return false;
    *pixels = rounded < 1 ? 1 : int(rounded);
    return true;
}

} // namespace

// Draws the page on white and copies it row by row into tightly packed RGBA. The result is reset
// first, so its width, height and pixels stay empty on failure, though the page size may already
// be set.
bool PdfiumParser::render_page(int page_index, double scale, PageBitmap &bitmap) const
{
    bitmap = PageBitmap{};
    if (!(scale > 0))
        return false;
    Page *page = load_page(page_index);
    if (!page)
        return false;
    PageCloser closer{page};
    bitmap.page_width = double(get_page_width_f(page));
    bitmap.page_height = double(get_page_height_f(page));
    int w = 0, h = 0;
    // Computed in double and bounded: a large scale would overflow an int.
    if (!pixel_extent(bitmap.page_width, scale, &w) || !pixel_extent(bitmap.page_height, scale, &h))
        return false;
    std::unique_ptr<Bitmap, void (*)(Bitmap *)> rendered(bitmap_create(w, h, 1), &bitmap_destroy);
    if (!rendered)
        return false;
    // PDFium paints only what the page contains, so the paper has to be filled in before.
    bitmap_fill_rect(rendered.get(), 0, 0, w, h, 0xFFFFFFFF);
    render_page_bitmap(rendered.get(), page, 0, 0, w, h, 0, 0);

    const int stride = bitmap_get_stride(rendered.get());
    const int format = bitmap_get_format(rendered.get());
    const auto *buffer = static_cast<const std::uint8_t *>(bitmap_get_buffer(rendered.get()));
    // The rows are read as four bytes a pixel; a shorter stride would make the copy run past the
    // end of a row. The product is formed in 64 bits to avoid overflow.
    if (!buffer || stride < 0 || std::int64_t(stride) < std::int64_t(w) * 4)
        return false;
    bitmap.width = w;
    bitmap.height = h;
    const std::size_t row_bytes = std::size_t(w) * 4;
    bitmap.pixels.assign(row_bytes * std::size_t(h), 0);
    if (format >= 1 && format <= 4) {
        for (int row = 0; row < h; ++row)
            detail::convert_row_to_rgba(buffer + std::ptrdiff_t(row) * stride, format, w,
                                        bitmap.pixels.data() + std::size_t(row) * row_bytes);
    }
    return bitmap.width >= 1 && bitmap.height >= 1 && !bitmap.pixels.empty();
}

bool PdfiumParser::page_size(int page_index, double &width, double &height) const
{
    // Zeroed before loading, so a failed call does not leave the caller's old values in place.
    width = 0;
    height = 0;
    Page *page = load_page(page_index);
    if (!page)
        return false;
    PageCloser closer{page};
    width = double(get_page_width_f(page));
    height = double(get_page_height_f(page));
    return width > 0 && height > 0;
}

int PdfiumParser::page_rotation(int page_index) const
{
    Page *page = load_page(page_index);
    // A page that cannot be loaded gives the same answer as an unrotated one.
    if (!page)
        return 0;
    PageCloser closer{page};
    return page_get_rotation(page);
}

std::wstring PdfiumParser::page_text(int page_index) const
{
    Page *page = load_page(page_index);
    if (!page)
        return {};
    PageCloser closer{page};
    return page_text_utf16(page);
}

// The page stays the caller's; only the text page opened here is closed here.
std::wstring page_text_utf16(Page *page)
{
    if (!page)
        return {};
    TextPage *text_page = text_load_page(page);
    if (!text_page)
        return {};
    std::wstring text;
    const int count = text_count_chars(text_page);
    if (count > 0) {
        text.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            // Characters with code 0 are left out, so positions in the result need not match
            // character indices of the text layer.
            if (const unsigned int code = text_get_unicode(text_page, i))
                text.push_back(wchar_t(code));
        }
    }
    text_close_page(text_page);
    return text;
}

// AutoCAD exports text in SHX fonts as line work and adds square annotations that carry the
// wording. Their contents are returned with their boxes in page space, clipped to the page.
std::vector<EmbeddedTextEvidence> PdfiumParser::embedded_text_evidence(int page_index) const
{
    std::vector<EmbeddedTextEvidence> result;
    Page *page = load_page(page_index);
    if (!page)
        return result;
    PageCloser closer{page};
    const double W = double(get_page_width_f(page));
    const double H = double(get_page_height_f(page));
    const detail::Matrix matrix = detail::page_matrix(page_get_rotation(page), W, H);
    const int count = std::max(page_get_annot_count(page), 0);
    result.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Annotation *annot = page_get_annot(page, i);
        if (!annot)
            continue;
        // Closes the annotation on each `continue` below.
        std::unique_ptr<Annotation, void (*)(Annotation *)> owner(annot, &page_close_annot);
        if (annot_get_subtype(annot) != ANNOT_SQUARE)
            continue;
        if (trimmed(annotation_string(annot, "T")) != L"AutoCAD SHX Text")
            continue;
        std::wstring contents = trimmed(annotation_string(annot, "Contents"));
        if (contents.empty())
            continue;
        FsRectF rect;
        if (!annot_get_rect(annot, &rect))
            continue;
        // Text and rectangle have been copied out by now, so the annotation can be closed before
        // the geometry work.
        owner.reset();
        const double x0 = std::min(rect.left, rect.right), x1 = std::max(rect.left, rect.right);
        const double y0 = std::min(rect.top, rect.bottom), y1 = std::max(rect.top, rect.bottom);
        if (!(x1 - x0 > 0.0001 && y1 - y0 > 0.0001))
            continue;
        // A rotated page changes which corner is lowest and leftmost, so all four are mapped and
        // the box is taken anew.
        const Point2D<double> corners[4] = {matrix.map(x0, y0), matrix.map(x1, y0), matrix.map(x1, y1),
                                            matrix.map(x0, y1)};
        double lx = corners[0].x, hx = lx, ly = corners[0].y, hy = ly;
        for (const auto &p : corners) {
            lx = std::min(lx, p.x), hx = std::max(hx, p.x);
            ly = std::min(ly, p.y), hy = std::max(hy, p.y);
        }
        EmbeddedTextEvidence evidence;
        evidence.text = std::move(contents);
        // Clamping collapses a box that lies wholly off the page: on a width of 600, a box from
        // 610 to 650 becomes 600 to 600, and the test below drops it.
        evidence.x_min = std::max(0.0, std::min(W, lx));
        evidence.x_max = std::min(W, std::max(0.0, hx));
        evidence.y_min = std::max(0.0, std::min(H, ly));
        evidence.y_max = std::min(H, std::max(0.0, hy));
        if (evidence.x_max > evidence.x_min && evidence.y_max > evidence.y_min)
            result.push_back(std::move(evidence));
    }
    return result;
}

// Grades extracted text: 2 when there is none, 1 when it is doubtful, 0 when nothing speaks
// against it. The first test that applies decides.
int assess_text_quality(const std::wstring &text, const std::wstring &second_text, const std::string &font_name)
{
    if (text.empty())
        return 2;
    if (text.find(wchar_t(0xFFFD)) != std::wstring::npos)
        return 1;
    if (second_text.empty())
        return 1;
    std::size_t ordinary = 0;
    for (const wchar_t c : text) {
        const auto code = std::uint32_t(c);
        // Private-use codes, control characters and the box, block and geometric shapes count as
        // not ordinary, as they often stand for glyphs without a proper mapping.
        if ((code >= 0xE000 && code <= 0xF8FF) || std::iswcntrl(std::wint_t(c)) || (code >= 0x2500 && code <= 0x25FF))
            continue;
        ++ordinary;
    }
    // Four ordinary characters out of ten give 0.4 and a doubtful grade; exactly half still
    // passes.
    if (double(ordinary) / double(text.size()) < 0.5)
        return 1;
    std::string lower(font_name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    // Searched anywhere in the name, so a subset prefix such as "ABCDEF+" does not hide a symbol
    // font.
    for (const char *name : {"symbol", "zapfdingbats", "monotype"}) {
        if (lower.find(name) != std::string::npos)
            return 1;
    }
    return 0;
}

} // namespace plexa::pdf
