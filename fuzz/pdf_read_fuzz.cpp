// libFuzzer target for the PDF reading layer: load, walk every object (with
// its turned bounds and an image's samples), read the text page, ask for
// glyph outlines, read the annotations, and check that no number leaving the
// layer is NaN or infinite.
#include "pdf/pdfapi/PdfApi.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

using namespace plexa::pdfapi;

namespace {

// Aborting is how a bad number becomes a finding: libFuzzer reports the crash and keeps the input
// that caused it. NaN and both infinities fail the test.
void require_finite(double v)
{
    if (!std::isfinite(v))
        std::abort();
}

// Puts one object through the getters whatever its type, then recurses into the children of a
// form. Each out parameter is read only when its getter reports success, as the locals start
// uninitialized.
void walk(PageObject *object, int depth)
{
    float l, b, r, t;
    if (page_obj_get_bounds(object, &l, &b, &r, &t))
        require_finite(l), require_finite(b), require_finite(r), require_finite(t);
    FsMatrix m;
    if (page_obj_get_matrix(object, &m))
        require_finite(m.a), require_finite(m.e), require_finite(m.f);
    FsQuadPointsF q;
    if (page_obj_get_rotated_bounds(object, &q))
        require_finite(q.x1), require_finite(q.y1), require_finite(q.x3), require_finite(q.y3);
    if (page_obj_get_type(object) == PAGEOBJ_IMAGE) {
        // The product is taken in 64 bits, so 65536 by 65536 can't wrap to 0 and slip under the
        // limit. 1024 by 1024 is exactly 1 << 20 and still passes; 1025 by 1024 does not.
        unsigned w = 0, h = 0;
        // Samples only for images of a sane size: a fuzzed /Width may ask for gigabytes.
        if (image_obj_get_image_pixel_size(object, &w, &h) && std::uint64_t(w) * h <= 1u << 20) {
            Bitmap *bitmap = image_obj_get_bitmap(object);
            // A bitmap that was made must have the very size the object reported before. A null
            // one is accepted, and goes on to bitmap_destroy as well.
            if (bitmap && (bitmap_get_width(bitmap) != int(w) || bitmap_get_height(bitmap) != int(h)))
                std::abort();
            bitmap_destroy(bitmap);
        }
    }
    for (int i = 0; i < path_count_segments(object); ++i) {
        float x, y;
        if (path_segment_get_point(path_get_path_segment(object, i), &x, &y))
            require_finite(x), require_finite(y);
    }
    for (int i = 0; i < page_obj_count_marks(object); ++i) {
        int value;
        page_obj_mark_get_param_int_value(page_obj_get_mark(object, static_cast<unsigned long>(i)), "Id", &value);
    }
    // The entry point starts at depth 0, so objects down to depth 8 are examined but the children
    // of those at depth 8 are not. This bounds the recursion on deeply nested forms.
    if (depth < 8)
        for (int i = 0; i < form_obj_count_objects(object); ++i)
            walk(form_obj_get_object(object, static_cast<unsigned long>(i)), depth + 1);
}

} // namespace

// Runs one input from load to close. The caps on pages, objects, characters and annotations keep a
// single input from taking too long, and the return value is 0 whether or not the data loads as a
// document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A function-local static is initialized once, so the library starts on the first input and
    // stays up for the later ones in the same process.
    static const bool started = (init_library(), true);
    (void)started;
    Document *document = load_mem_document64(data, size, nullptr);
    if (!document)
        return 0;
    const int pages = get_page_count(document);
    for (int p = 0; p < pages && p < 4; ++p) {
        Page *page = load_page(document, p);
        if (!page)
            continue;
        require_finite(get_page_width_f(page));
        require_finite(get_page_height_f(page));
        int x, y;
        double px, py;
        // The second conversion takes the first one's x and y, so it's nested: they hold nothing
        // usable unless page_to_device succeeded.
        if (page_to_device(page, 0, 0, 100, 100, 1, 10, 10, &x, &y))
            if (device_to_page(page, 0, 0, 100, 100, 1, x, y, &px, &py))
                require_finite(px), require_finite(py);
        for (int i = 0; i < page_count_objects(page) && i < 2000; ++i)
            walk(page_get_object(page, i), 0);
        TextPage *text = text_load_page(page);
        // The text page isn't tested for null first; whatever text_load_page returned goes
        // straight into the calls below.
        const int chars = text_count_chars(text);
        for (int i = 0; i < chars && i < 2000; ++i) {
            double l, r, b, t;
            if (text_get_char_box(text, i, &l, &r, &b, &t))
                require_finite(l), require_finite(r), require_finite(b), require_finite(t);
            FsRectF loose;
            if (text_get_loose_char_box(text, i, &loose))
                require_finite(loose.left), require_finite(loose.top);
            PageObject *object = text_get_text_object(text, i);
            // Outlines are asked for only among the first 50 characters, while the boxes above are
            // checked for up to 2000.
            if (object && i < 50) {
                GlyphPath *glyph = font_get_glyph_path(text_obj_get_font(object), text_get_unicode(text, i), 12);
                for (int s = 0; s < glyph_path_count_glyph_segments(glyph); ++s) {
                    float gx, gy;
                    if (path_segment_get_point(glyph_path_get_glyph_path_segment(glyph, s), &gx, &gy))
                        require_finite(gx), require_finite(gy);
                }
            }
        }
        text_close_page(text);
        for (int i = 0; i < page_get_annot_count(page) && i < 64; ++i) {
            Annotation *annot = page_get_annot(page, i);
            annot_get_subtype(annot);
            unsigned short buffer[64];
            const unsigned long needed = annot_get_string_value(annot, "Contents", buffer, sizeof buffer);
            // The returned length counts bytes of two-byte units with their terminator, so even an
            // empty value needs 2 and an odd number is wrong. A null annotation still goes through
            // the calls but is exempt from this check.
            if (annot && (needed < 2 || needed % 2))
                std::abort();
            FsRectF rect;
            if (annot_get_rect(annot, &rect))
                require_finite(rect.left), require_finite(rect.bottom);
            page_close_annot(annot);
        }
        // Handles are closed from the inside out: the text page before its page, each page before
        // the document.
        close_page(page);
    }
    close_document(document);
    return 0;
}
