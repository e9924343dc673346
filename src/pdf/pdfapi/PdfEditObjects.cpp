// Page objects made and changed by the editing calls; ownership between the
// caller and the page.

#include "pdf/pdfapi/PdfBitmap_p.h"
#include "pdf/pdfapi/PdfColor_p.h"
#include "pdf/pdfapi/PdfEdit_p.h"
#include "pdf/pdfapi/PdfFax_p.h"

#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>

namespace plexa::pdfapi {

// Used by page_obj_new_text_obj to turn a font name into a loaded font. A null result is tolerated
// there, because new_text refuses it.
std::shared_ptr<EmbeddedFont> standard_font(DocumentCore *core, const std::string &name);

namespace {

// A call changed an object: one read from the content is drawn anew.
void changed(PageObject *object)
{
    // An object made by these calls has no operator in the content to take out, so its flag stays
    // false.
    if (object->edit.fromContent())
        object->edit.changed = true;
}

// Decodes zero-terminated UTF-16 into code points for text_set_text. A surrogate without its
// partner becomes U+FFFD, so bad input still yields one character per broken unit and never fails.
std::u32string from_utf16(const unsigned short *text)
{
    std::u32string out;
    for (std::size_t i = 0; text[i]; ++i) {
        char32_t u = text[i];
        // Reading text[i + 1] stays inside the string: text[i] is not zero here, so the next unit
        // is at worst the terminator, which fails the low surrogate test.
        if (u >= 0xD800 && u < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i steps over
            // the low half, which would otherwise be read again as a lone surrogate.
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
        }
        out.push_back(u);
    }
    return out;
}

// The caller owns the result: with onPage false, page_insert_object will take it and
// page_obj_destroy will delete it. The document is held weakly, so an object kept by the caller
// does not keep a closed document alive. A null core is allowed and is what rectangles use.
PageObject *new_object(int type, std::shared_ptr<DocumentCore> core)
{
    auto *object = new PageObject;
    object->type = type;
    object->edit.onPage = false;
    object->edit.document = core;
    return object;
}

// Shared end of both text creation calls. It refuses a font loaded for another document, a failed
// font lookup and a NaN or infinite size, before anything is allocated.
PageObject *new_text(Document *document, std::shared_ptr<EmbeddedFont> font, float font_size)
{
    if (!document || !font || font->owner != document->core.get() || !std::isfinite(font_size))
        return nullptr;
    PageObject *object = new_object(PAGEOBJ_TEXT, document->core);
    // The info and dict handles are copied before the font is moved into edit.font below; after
    // that move the local pointer is empty.
    object->font = Font{font->info, font->dict};
    object->fontSize = font_size;
    object->edit.font = std::move(font);
    // Opaque black. The object has no characters yet, so its bounds are first worked out when
    // text_set_text fills it.
    object->fill = {0, 0, 0, 255};
    return object;
}

// `target` must point at a colour inside `object`. Components are unsigned, so the upper limit is
// the one range to check, and a bad value leaves the old colour whole. Bounds are not refreshed
// because colour does not move them.
bool set_color(PageObject *object, Rgba *target, unsigned r, unsigned g, unsigned b, unsigned a)
{
    if (!object || r > 255 || g > 255 || b > 255 || a > 255)
        return false;
    *target = {r, g, b, a};
    changed(object);
    return true;
}

// An image stream as this layer writes it, 8 bits a sample.
void describe_image(QPDFObjectHandle dict, const Bitmap &bitmap, bool gray)
{
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(bitmap.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(bitmap.height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(gray ? "/DeviceGray" : "/DeviceRGB"));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
}

// What every writer of gray or colour pixels checks first: a live image
// object and a bitmap whose rows hold its pixels. Gives the owning document
// (none when a check fails) and the bitmap's bytes a pixel.
std::shared_ptr<DocumentCore> image_target(PageObject *image_object, const Bitmap *bitmap, int &bpp)
{
    // Zero and negative sizes stop here, so the size_t casts in the writers' row arithmetic start
    // from positive numbers.
    if (!image_object || image_object->type != PAGEOBJ_IMAGE || !bitmap || !bitmap->data || bitmap->width <= 0
        || bitmap->height <= 0)
        return nullptr;
    // The lock fails once the document is closed, and also for an object that was never tied to
    // one. The returned shared pointer keeps the document alive while the caller builds its
    // stream.
    std::shared_ptr<DocumentCore> core = image_object->edit.document.lock();
    if (!core)
        return nullptr;
    // Formats other than gray and BGR fall through to 4 bytes, the unknown one included, which is
    // why the next test names it. The stride may be larger than the pixels need: 10 BGR pixels
    // take 30 bytes, so a stride of 32 passes and 28 does not.
    bpp = bitmap->format == BITMAP_GRAY ? 1 : bitmap->format == BITMAP_BGR ? 3 : 4;
    if (bitmap->format == BITMAP_UNKNOWN || bitmap->stride < bitmap->width * bpp)
        return nullptr;
    return core;
}

// The image object draws `stream` from now on.
void adopt_image_stream(PageObject *image_object, QPDFObjectHandle stream, const Bitmap &bitmap)
{
    image_object->imageStream = stream;
    image_object->inlineImage = false;
    image_object->pixelWidth = bitmap.width;
    image_object->pixelHeight = bitmap.height;
    changed(image_object);
}

} // namespace

// Recomputes the page-space box from the object's present state. Call it after changing the
// matrix, the characters, the segments or the stroke setting. The box is cleared first, so an
// object with nothing to measure ends with hasBounds false and not with its old box.
void refresh_bounds(PageObject *object)
{
    object->hasBounds = false;
    object->bounds = {};
    switch (object->type) {
    case PAGEOBJ_TEXT: {
        // The reading rule: ink with the pen's extent.
        Rect box;
        // The untransformed box is stored too, and hasLocalBox tells whether it is valid. When
        // there is no box, localBox keeps its old value and must not be read.
        object->hasLocalBox = text_object_box(*object, &box);
        if (object->hasLocalBox) {
            object->localBox = box;
            extend_mapped(&object->bounds, &object->hasBounds, object->matrix, box);
        }
        return;
    }
    case PAGEOBJ_PATH: {
        Rect box;
        bool has = false;
        for (const PathSegment &s : object->segments)
            extend(&box, &has, s.x, s.y);
        if (!has)
            return;
        // A stroke reaches half its width beyond the path on each side: width 2 around 0..10 gives
        // -1..11. The margin is added before the matrix is applied, so it is scaled along with the
        // path.
        if (object->strokePath) {
            const double half = object->strokeWidth / 2;
            box = {box.left - half, box.bottom - half, box.right + half, box.top + half};
        }
        extend_mapped(&object->bounds, &object->hasBounds, object->matrix, box);
        return;
    }
    // An image is drawn into the unit square, so its matrix alone gives size and place: 200 0 0
    // 100 50 50 covers 50..250 across and 50..150 up. The pixel size plays no part.
    case PAGEOBJ_IMAGE:
        extend_mapped(&object->bounds, &object->hasBounds, object->matrix, Rect{0, 0, 1, 1});
        return;
    default:
        return;
    }
}

// Takes a font already in use and loads it from its dictionary for this document. Null is returned
// when new_text rejects the loaded font or the size.
PageObject *page_obj_create_text_obj(Document *document, Font *font, float font_size)
{
    if (!document || !font)
        return nullptr;
    return new_text(document, embedded_font(document->core.get(), font->dict), font_size);
}

PageObject *page_obj_new_text_obj(Document *document, const char *font, float font_size)
{
    if (!document || !font)
        return nullptr;
    return new_text(document, standard_font(document->core.get(), font), font_size);
}

// Replaces the whole text, laying the characters out from 0 along the baseline. Two width sources
// are used: the loaded font of a new object, or the page's own font for an object read from
// content. An empty string is accepted and leaves the object with no characters.
bool text_set_text(PageObject *text_object, const unsigned short *text)
{
    if (!text_object || text_object->type != PAGEOBJ_TEXT || !text || !text_object->font.info)
        return false;
    const std::u32string points = from_utf16(text);
    std::vector<TextChar> chars;
    double pen = 0;
    const double size = text_object->fontSize;
    if (EmbeddedFont *font = text_object->edit.font.get()) {
        for (char32_t u : points) {
            const EmbeddedFont::Glyph g = font->glyph_for(u);
            // The character is still added with the glyph the font gave back. The document's count
            // is how a caller can learn that something could not be shown.
            if (g.missing && font->owner && font->owner->edit)
                ++font->owner->edit->missingGlyphs;
            TextChar c;
            c.code = g.code;
            c.x = pen;
            // Glyph advances are in thousandths of the font size: 500 at size 12 moves the pen by
            // 6.
            c.advance = g.advance / 1000 * size;
            pen += c.advance;
            chars.push_back(c);
        }
    } else {
        // A font of the page: its codes for the text, where it has them.
        const FontInfo &pageFont = *text_object->font.info;
        // Text read from the page may have been drawn stretched or squeezed, so its advances carry
        // that scaling: width 500 at size 12 and scale 0.8 gives 4.8. The loaded-font branch above
        // applies no such factor.
        const double scale = text_object->edit.hScale;
        for (char32_t u : points) {
            TextChar c;
            c.code = pageFont.code_for_unicode(u);
            c.x = pen;
            c.advance = pageFont.width(c.code) / 1000 * size * scale;
            pen += c.advance;
            chars.push_back(c);
        }
    }
    // edit.pen stays the drawn show's advance: a cut keeps the line with it.
    text_object->chars = std::move(chars);
    text_object->spacesBefore.clear();
    changed(text_object);
    // Must follow the swap of the characters, since the box is measured from them.
    refresh_bounds(text_object);
    return true;
}

// Sets the matrix outright; it is not multiplied onto the old one. Forms and shadings are refused.
bool page_obj_set_matrix(PageObject *page_object, const FsMatrix *matrix)
{
    if (!page_object || !matrix || page_object->type == PAGEOBJ_FORM || page_object->type == PAGEOBJ_SHADING)
        return false;
    const Matrix m{matrix->a, matrix->b, matrix->c, matrix->d, matrix->e, matrix->f};
    // The six values are checked before the matrix is stored, so a NaN or infinity leaves the
    // object as it was and cannot spread into its bounds.
    for (double v : {m.a, m.b, m.c, m.d, m.e, m.f})
        if (!std::isfinite(v))
            return false;
    page_object->matrix = m;
    changed(page_object);
    refresh_bounds(page_object);
    return true;
}

// Convenience form for images that hands over to page_obj_set_matrix.
bool image_obj_set_matrix(PageObject *image_object, double a, double b, double c, double d, double e, double f)
{
    if (!image_object || image_object->type != PAGEOBJ_IMAGE)
        return false;
    // Narrowing to float loses digits, and a double too large for a float, such as 1e39, becomes
    // infinite and is then refused by the finite check.
    const FsMatrix m{float(a), float(b), float(c), float(d), float(e), float(f)};
    return page_obj_set_matrix(image_object, &m);
}

bool page_obj_set_fill_color(PageObject *page_object, unsigned int r, unsigned int g, unsigned int b,
                             unsigned int a)
{
    // The null test has to come first: the address of the colour member is formed from the pointer
    // before set_color can look at it.
    return page_object && set_color(page_object, &page_object->fill, r, g, b, a);
}

bool page_obj_set_stroke_color(PageObject *page_object, unsigned int r, unsigned int g, unsigned int b,
                               unsigned int a)
{
    return page_object && set_color(page_object, &page_object->stroke, r, g, b, a);
}

// No document is needed, so the rectangle can be inserted into a page of whichever document;
// page_insert_object checks the document for text and images alone. The caller owns it until then.
PageObject *page_obj_create_new_rect(float x, float y, float w, float h)
{
    for (float v : {x, y, w, h})
        if (!std::isfinite(v))
            return nullptr;
    PageObject *object = new_object(PAGEOBJ_PATH, nullptr);
    auto point = [&](float px, float py, int type) {
        PathSegment s;
        s.x = px, s.y = py, s.type = type;
        object->segments.push_back(s);
    };
    point(x, y, SEGMENT_MOVETO);
    point(x + w, y, SEGMENT_LINETO);
    point(x + w, y + h, SEGMENT_LINETO);
    point(x, y + h, SEGMENT_LINETO);
    // Closing the last segment draws the fourth side back to the start, so four points are enough.
    object->segments.back().close = true;
    // Both colours start as opaque black. Which of them is painted depends on the fill mode and
    // stroke flag that path_set_draw_mode sets.
    object->fill = {0, 0, 0, 255};
    object->stroke = {0, 0, 0, 255};
    refresh_bounds(object);
    return object;
}

// Accepts the modes from FILLMODE_NONE to FILLMODE_WINDING and relies on their values being in
// order.
bool path_set_draw_mode(PageObject *path, int fillmode, bool stroke)
{
    if (!path || path->type != PAGEOBJ_PATH || fillmode < FILLMODE_NONE || fillmode > FILLMODE_WINDING)
        return false;
    path->fillMode = fillmode;
    path->strokePath = stroke;
    changed(path);
    // Turning the stroke on or off changes the box by half the stroke width on each side.
    refresh_bounds(path);
    return true;
}

// The image has no pixels until one of the image_obj_set calls gives it a stream. Its document is
// recorded here because those calls need it to create that stream.
PageObject *page_obj_new_image_obj(Document *document)
{
    if (!document)
        return nullptr;
    PageObject *object = new_object(PAGEOBJ_IMAGE, document->core);
    refresh_bounds(object);
    return object;
}

// Stores the pixels losslessly. The first two parameters are unnamed and ignored.
bool image_obj_set_bitmap(Page **, int, PageObject *image_object, Bitmap *bitmap)
{
    int bpp = 0;
    std::shared_ptr<DocumentCore> core = image_target(image_object, bitmap, bpp);
    if (!core)
        return false;
    try {
        // Copied now: the caller's buffer may go once this returns.
        // A gray bitmap stays one component: a gray scan written as RGB is
        // three times its size for the same pixels.
        const bool gray = bpp == 1;
        const int components = gray ? 1 : 3;
        QPDFObjectHandle stream = core->qpdf.newStream();
        set_deflated_data(stream, [&](Pipeline &flate) {
            // One row buffer is reused for the whole image, so the copy in memory stays one row
            // high. Padding at the end of the source rows is left out: a 100 pixel BGRA row of 400
            // bytes or more becomes 300.
            std::vector<unsigned char> row(std::size_t(bitmap->width) * std::size_t(components));
            for (int y = 0; y < bitmap->height; ++y) {
                const uint8_t *src = bitmap->data + std::size_t(y) * std::size_t(bitmap->stride);
                if (gray) {
                    std::copy(src, src + bitmap->width, row.begin());
                } else {
                    for (int x = 0; x < bitmap->width; ++x) {
                        const uint8_t *p = src + std::size_t(x) * bpp;
                        unsigned char *d = row.data() + std::size_t(x) * 3;
                        // Bitmap pixels are blue first and the PDF samples red first, so the ends
                        // are swapped. The fourth byte of 4-byte formats is dropped.
                        d[0] = p[2], d[1] = p[1], d[2] = p[0];
                    }
                }
                flate.write(row.data(), row.size());
            }
        });
        describe_image(stream.getDict(), *bitmap, gray);
        adopt_image_stream(image_object, stream, *bitmap);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Same contract as image_obj_set_bitmap, but lossy. The encoding is done before the document is
// touched, so a failed encode adds no stream to it.
bool image_obj_set_jpeg_bitmap(PageObject *image_object, Bitmap *bitmap, int quality)
{
    if (quality < 1 || quality > 100)
        return false;
    int bpp = 0;
    std::shared_ptr<DocumentCore> core = image_target(image_object, bitmap, bpp);
    if (!core)
        return false;
    const bool gray = bpp == 1;
    std::string encoded;
    if (!encode_jpeg(*bitmap, quality, encoded))
        return false;
    try {
        QPDFObjectHandle stream = core->qpdf.newStream(encoded);
        describe_image(stream.getDict(), *bitmap, gray);
        // The bytes handed to newStream are already compressed, so the filter has to be named
        // here; without it a reader would take the JPEG data for raw samples.
        stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/DCTDecode"));
        adopt_image_stream(image_object, stream, *bitmap);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Reduces the bitmap to black and white at a fixed threshold, then stores it as Group 4 fax or as
// deflated 1-bit samples.
bool image_obj_set_bilevel_bitmap(PageObject *image_object, Bitmap *bitmap, bool fax)
{
    int bpp = 0;
    std::shared_ptr<DocumentCore> core = image_target(image_object, bitmap, bpp);
    if (!core)
        return false;
    // Packed rows with a set bit for black: the fax codec's convention; the
    // Flate form stores their complement (DeviceGray 1 is white).
    const std::size_t rowBytes = (std::size_t(bitmap->width) + 7) / 8;
    // Starts at zero, meaning white, because the loop below only sets bits for dark pixels. Rows
    // begin on a byte: 10 pixels take (10 + 7) / 8 = 2 bytes.
    std::string packed(rowBytes * std::size_t(bitmap->height), '\0');
    for (int y = 0; y < bitmap->height; ++y) {
        const uint8_t *src = bitmap->data + std::size_t(y) * std::size_t(bitmap->stride);
        unsigned char *row = reinterpret_cast<unsigned char *>(packed.data()) + std::size_t(y) * rowBytes;
        for (int x = 0; x < bitmap->width; ++x, src += bpp) {
            // The weights are for blue, green and red in that order and add up to 1000. Pure red
            // gives 299 * 255 / 1000 = 76 and turns black; pure green gives 149 and stays white.
            const unsigned luma = bpp == 1 ? src[0] : (114u * src[0] + 587u * src[1] + 299u * src[2]) / 1000u;
            // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
            if (luma < 128)
                row[x >> 3] |= static_cast<unsigned char>(0x80u >> (x & 7));
        }
    }
    try {
        QPDFObjectHandle stream;
        if (fax) {
            std::string encoded;
            if (!encode_fax_g4(reinterpret_cast<const uint8_t *>(packed.data()), bitmap->width, bitmap->height,
                               encoded))
                return false;
            stream = core->qpdf.newStream(encoded);
            stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/CCITTFaxDecode"));
            QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
            parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
            parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(bitmap->width));
            parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(bitmap->height));
            // With this false the decoder gives 0 for black, which is what DeviceGray shows as
            // black. Both branches can therefore share the dictionary written below.
            parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(false));
            stream.getDict().replaceKey("/DecodeParms", parms);
        } else {
            for (char &c : packed)
                c = char(~static_cast<unsigned char>(c));
            stream = core->qpdf.newStream();
            set_deflated_data(stream, packed);
        }
        describe_image(stream.getDict(), *bitmap, true);
        // Must come after describe_image, which has just written 8.
        stream.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
        adopt_image_stream(image_object, stream, *bitmap);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Writes the pixels as indexes into the source image's own palette, keeping its colour space and
// sample depth. It succeeds when each pixel matches a palette colour exactly; otherwise the object
// is left unchanged and the caller can choose another form.
bool image_obj_set_indexed_bitmap(PageObject *image_object, Bitmap *bitmap, PageObject *source)
{
    if (!image_object || image_object->type != PAGEOBJ_IMAGE || !bitmap || !bitmap->data || bitmap->width <= 0
        || bitmap->height <= 0 || !source || source->type != PAGEOBJ_IMAGE || source->inlineImage
        || !source->imageStream.isStream())
        return false;
    std::shared_ptr<DocumentCore> core = image_object->edit.document.lock();
    // Formats are named one by one here, so an unlisted one gives 0 and is refused below together
    // with a closed document.
    const int bpp = bitmap->format == BITMAP_GRAY                                         ? 1
                    : bitmap->format == BITMAP_BGR                                        ? 3
                    : bitmap->format == BITMAP_BGRX || bitmap->format == BITMAP_BGRA ? 4
                                                                                          : 0;
    if (!core || !bpp || bitmap->stride < bitmap->width * bpp)
        return false;
    try {
        QPDFObjectHandle dict = source->imageStream.getDict();
        QPDFObjectHandle definition = dict.getKey("/ColorSpace");
        const std::shared_ptr<const ColorSpace> space = resolve_color_space(definition, QPDFObjectHandle());
        // A missing or non-integer depth becomes 0, which the next test refuses. That test also
        // refuses a source with its own /Decode, since the indexes would then mean something else,
        // and one from another document, whose colour space could not be referred to from this
        // one.
        const int bits = dict.getKey("/BitsPerComponent").isInteger() ? int(dict.getKey("/BitsPerComponent").getIntValue()) : 0;
        if (space->kind != ColorSpace::Indexed || !space->base || (bits != 1 && bits != 2 && bits != 4 && bits != 8)
            || !dict.getKey("/Decode").isNull() || source->imageStream.getOwningQPDF() != &core->qpdf)
            return false;
        // Each palette entry as the samples decode it; the first of equal
        // entries stands for them.
        const int n = std::max(1, space->base->components);
        // The palette may be shorter than the depth allows: 4 bits permit 16 entries, but 30
        // lookup bytes at 3 components hold 10, so 10 are used.
        const int entries = std::min<int>(1 << bits, int(space->lookup.size() / std::size_t(n)));
        std::vector<std::pair<uint32_t, int>> palette;
        for (int i = 0; i < entries; ++i) {
            const Rgba c = to_rgb(*space, {double(i)}, 255);
            const uint32_t key = c.r << 16 | c.g << 8 | c.b;
            if (std::none_of(palette.begin(), palette.end(), [&](const auto &e) { return e.first == key; }))
                palette.emplace_back(key, i);
        }
        // Sorted by colour for the binary search below. Each colour occurs once, with its lowest
        // index.
        std::sort(palette.begin(), palette.end());
        const std::size_t rowBytes = (std::size_t(bitmap->width) * std::size_t(bits) + 7) / 8;
        std::string packed(rowBytes * std::size_t(bitmap->height), '\0');
        for (int y = 0; y < bitmap->height; ++y) {
            const uint8_t *src = bitmap->data + std::size_t(y) * std::size_t(bitmap->stride);
            unsigned char *row = reinterpret_cast<unsigned char *>(packed.data()) + std::size_t(y) * rowBytes;
            for (int x = 0; x < bitmap->width; ++x, src += bpp) {
                // Builds the same red, green, blue key as the palette loop. Multiplying repeats a
                // gray value in the three places: 0x80 becomes 0x808080.
                const uint32_t key = bpp == 1 ? uint32_t(src[0]) * 0x010101u
                                              : uint32_t(src[2]) << 16 | uint32_t(src[1]) << 8 | src[0];
                // Pairing the key with index 0 makes the search land on that colour's entry
                // whatever its index, since no index is below 0.
                const auto it = std::lower_bound(palette.begin(), palette.end(), std::pair<uint32_t, int>(key, 0));
                if (it == palette.end() || it->first != key)
                    return false; // a colour the palette cannot show
                const std::size_t bit = std::size_t(x) * std::size_t(bits);
                // With 4 bits, x = 2 starts at bit 8 and is shifted by 4, the high half of byte 1;
                // x = 3 starts at bit 12 and is shifted by 0. The permitted depths divide 8, so a
                // sample never crosses a byte.
                row[bit / 8] |= static_cast<unsigned char>(it->second << (8 - bits - int(bit % 8)));
            }
        }
        QPDFObjectHandle stream = core->qpdf.newStream();
        set_deflated_data(stream, packed);
        describe_image(stream.getDict(), *bitmap, false);
        // Replaces the DeviceRGB and 8 bits that describe_image wrote. Left in place, they would
        // make a reader take the indexes for colours.
        stream.getDict().replaceKey("/ColorSpace", definition);
        stream.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
        adopt_image_stream(image_object, stream, *bitmap);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Takes width * height * 4 bytes without row padding. Quality 0 stores them losslessly, 1 to 100
// as JPEG. The source supplies the colour space and sample convention, and must belong to the same
// document since its objects are reused.
bool image_obj_set_cmyk_samples(PageObject *image_object, const uint8_t *cmyk, int width, int height, int quality,
                                PageObject *source)
{
    if (!image_object || image_object->type != PAGEOBJ_IMAGE || !cmyk || width <= 0 || height <= 0
        || quality < 0 || quality > 100 || !source || source->type != PAGEOBJ_IMAGE || source->inlineImage
        || !source->imageStream.isStream())
        return false;
    std::shared_ptr<DocumentCore> core = image_object->edit.document.lock();
    if (!core || source->imageStream.getOwningQPDF() != &core->qpdf)
        return false;
    try {
        QPDFObjectHandle dict = source->imageStream.getDict();
        bool inverted = false;
        if (!cmyk_image_form(dict, &inverted))
            return false;
        // Stored in the source's convention, so that its /Decode (and any
        // reader's idea of an Adobe JPEG) gives the same colours.
        const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
        // A private copy, so the inversion below does not alter the caller's samples.
        std::string stored(reinterpret_cast<const char *>(cmyk), size);
        if (inverted)
            for (char &v : stored)
                v = char(255 - static_cast<unsigned char>(v));
        QPDFObjectHandle stream;
        if (quality > 0) {
            std::string encoded;
            if (!encode_cmyk_jpeg(reinterpret_cast<const uint8_t *>(stored.data()), width, height, quality, encoded))
                return false;
            stream = core->qpdf.newStream(encoded);
            stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/DCTDecode"));
        } else {
            stream = core->qpdf.newStream();
            set_deflated_data(stream, stored);
        }
        // Carries just the width and height, the two fields describe_image and adopt_image_stream
        // read. The DeviceRGB written by the first is replaced straight after.
        Bitmap shape;
        shape.width = width;
        shape.height = height;
        describe_image(stream.getDict(), shape, false);
        // The same objects: a scan keeps its own ICC profile.
        stream.getDict().replaceKey("/ColorSpace", dict.getKey("/ColorSpace"));
        // Copied along with the colour space because the samples were put into the convention this
        // array expects.
        if (!dict.getKey("/Decode").isNull())
            stream.getDict().replaceKey("/Decode", dict.getKey("/Decode"));
        adopt_image_stream(image_object, stream, shape);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Gives an image the calibrated or ICC colour space of another, in place of the plain device space
// a pixel writer stored. Call it after the pixels are set: a later writer would put the device
// space back.
bool image_obj_set_color_space_of(PageObject *image_object, PageObject *source)
{
    if (!image_object || image_object->type != PAGEOBJ_IMAGE || !image_object->imageStream.isStream() || !source
        || source->type != PAGEOBJ_IMAGE)
        return false;
    try {
        QPDFObjectHandle target = image_object->imageStream.getDict();
        QPDFObjectHandle written = target.getKey("/ColorSpace");
        // Anything but the two plain device spaces counts as 0 and is refused, so an indexed or
        // already calibrated image is left alone.
        const int components = written.isNameAndEquals("/DeviceGray") ? 1
                               : written.isNameAndEquals("/DeviceRGB") ? 3
                                                                       : 0;
        QPDFObjectHandle dict = imageDictOf(source);
        if (!components || !dict.isDictionary())
            return false;
        QPDFObjectHandle resources = source->inlineImage ? source->imageResources : QPDFObjectHandle();
        const auto named = [&](QPDFObjectHandle space) {
            // A name of the resources' colour spaces stands for its definition.
            if (space.isName() && resources.isDictionary() && resources.getKey("/ColorSpace").isDictionary()
                && resources.getKey("/ColorSpace").hasKey(space.getName()))
                return resources.getKey("/ColorSpace").getKey(space.getName());
            return space;
        };
        // Inline images may use the short key /CS. Their colour space may also be a mere name,
        // which has meaning only with the resources they were drawn with.
        QPDFObjectHandle space = named(dict.hasKey("/ColorSpace") ? dict.getKey("/ColorSpace") : dict.getKey("/CS"));
        // An indexed space is described by its base, because the target holds full samples and not
        // indexes. The base may be a name too, hence the second lookup.
        if (space.isArray() && space.getArrayNItems() == 4
            && (space.getArrayItem(0).isNameAndEquals("/Indexed") || space.getArrayItem(0).isNameAndEquals("/I")))
            space = named(space.getArrayItem(1));
        // The accepted families are arrays of a name and its parameters. A source in a plain
        // device space ends here with false, and the target keeps what it has.
        if (!space.isArray() || space.getArrayNItems() != 2)
            return false;
        QPDFObjectHandle family = space.getArrayItem(0);
        QPDFObjectHandle parameters = space.getArrayItem(1);
        int n = 0;
        if (family.isNameAndEquals("/ICCBased") && parameters.isStream()
            && parameters.getDict().getKey("/N").isInteger())
            n = int(parameters.getDict().getKey("/N").getIntValue());
        else if (family.isNameAndEquals("/CalGray") && parameters.isDictionary())
            n = 1;
        else if (family.isNameAndEquals("/CalRGB") && parameters.isDictionary())
            n = 3;
        // Objects of another document would not be written with this one.
        if (n != components || (parameters.isIndirect()
                                && parameters.getOwningQPDF() != image_object->imageStream.getOwningQPDF()))
            return false;
        target.replaceKey("/ColorSpace", space);
    } catch (const std::exception &) {
        return false;
    }
    // The stream's dictionary was edited in place, so adopt_image_stream is not involved and the
    // change has to be marked here.
    changed(image_object);
    return true;
}

bool page_remove_unreferenced_resources(Page *page)
{
    if (!page || !page->dict.isDictionary())
        return false;
    try {
        QPDFPageObjectHelper(page->dict).removeUnreferencedResources();
        // The call above may have given the page a different resource dictionary, so the cached
        // handle is fetched again.
        QPDFObjectHandle resources = page->dict.getKey("/Resources");
        if (resources.isDictionary())
            page->resources = resources;
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Passes ownership to the page. A refusal is silent and leaves the object with the caller;
// edit.onPage tells which happened. Objects already on a page are refused, since two lists would
// otherwise delete the same object.
void page_insert_object(Page *page, PageObject *page_object)
{
    if (!page || !page_object || page_object->edit.onPage)
        return;
    // Text and images made for another document (or one since closed) would
    // draw with fonts and streams this one lacks.
    const bool madeForDocument = page_object->type == PAGEOBJ_TEXT || page_object->type == PAGEOBJ_IMAGE;
    // A closed document locks to null, which differs from the core of the page. Paths skip the
    // test, as does an object that came from page content.
    if (madeForDocument && !page_object->edit.fromContent() && page_object->edit.document.lock() != page->core)
        return;
    page_edit(page);
    page_object->edit.onPage = true;
    page->objects.emplace_back(page_object);
}

// Hands the object back to the caller, who must then insert it again or call page_obj_destroy.
bool page_remove_object(Page *page, PageObject *page_object)
{
    if (!page || !page_object)
        return false;
    PageEdit &edit = page_edit(page);
    auto &objects = page->objects;
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](const std::unique_ptr<PageObject> &o) { return o.get() == page_object; });
    // Objects inside a form stay: editing a form's content is not supported.
    if (it == objects.end())
        return false;
    cut_object(page, edit, page_object);
    // Released before the erase, which would otherwise delete the object the caller is about to
    // own.
    it->release();
    objects.erase(it);
    page_object->edit.onPage = false;
    return true;
}

// Does nothing for an object a page owns, because the page's list deletes that one itself. Null is
// accepted.
void page_obj_destroy(PageObject *page_object)
{
    if (page_object && !page_object->edit.onPage)
        delete page_object;
}

// The returned handle points into the object's mark list and is not to be freed by the caller. It
// serves as the key for page_obj_mark_set_int_param.
PageObjectMark *page_obj_add_mark(PageObject *page_object, const char *name)
{
    if (!page_object || !name || !*name)
        return nullptr;
    auto mark = std::make_shared<PageObjectMark>();
    mark->name = name;
    mark->params = QPDFObjectHandle::newDictionary();
    PageObjectMark *handle = mark.get();
    page_object->marks.push_back(std::move(mark));
    changed(page_object);
    return handle;
}

// Finds the mark by address among those of this object, so a handle belonging to another object
// gives false.
bool page_obj_mark_set_int_param(Document *, PageObject *page_object, PageObjectMark *mark, const char *key,
                                 int value)
{
    if (!page_object || !mark || !key || !*key)
        return false;
    for (auto &held : page_object->marks) {
        if (held.get() != mark)
            continue;
        try {
            auto *writable = const_cast<PageObjectMark *>(held.get());
            if (page_object->edit.fromContent() && held.use_count() > 1) {
                // Marks read from content are shared by the objects inside them.
                auto copy = std::make_shared<PageObjectMark>(*held);
                QPDFObjectHandle params = held->params;
                // Copying the mark copies just a handle to the same dictionary. Without this
                // second copy the new value would show up in the other objects that share the
                // mark.
                copy->params = params.isDictionary() ? params.shallowCopy() : QPDFObjectHandle::newDictionary();
                writable = copy.get();
                held = std::move(copy);
            }
            if (!writable->params.isDictionary())
                writable->params = QPDFObjectHandle::newDictionary();
            else if (writable->params.isIndirect())
                writable->params = writable->params.shallowCopy();
            // The caller gives the key without its slash: "MCID" is stored as "/MCID". An existing
            // value under that key is replaced.
            writable->params.replaceKey(std::string("/") + key, QPDFObjectHandle::newInteger(value));
        } catch (const std::exception &) {
            return false;
        }
        changed(page_object);
        return true;
    }
    return false;
}

} // namespace plexa::pdfapi
