/*
 * Gives plain read access to the objects drawn on a page: their geometry, colours, marks, paths,
 * text settings, image data and clips. The page's content is interpreted on the first request and
 * the list kept in the page; the getters then hand out borrowed pointers into that tree, so a
 * handle must not outlive its page. A null or wrongly typed handle gives a neutral answer (-1, 0,
 * null or false), and the QPDF lookups for marks and images turn exceptions into such answers.
 * Names and image bytes of unknown length are fetched in two calls, first for the size and then
 * with a buffer.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <qpdf/Pipeline.hh>

#include <cmath>
#include <cstring>

namespace plexa::pdfapi {

std::vector<std::unique_ptr<PageObject>> &page_objects(Page *page)
{
    // The flag is set before the walk, so a page whose interpretation throws is not walked again:
    // later calls return the list as it stands.
    if (!page->objectsRead) {
        page->objectsRead = true;
        page->objects = interpret_page(page->dict, page->resources, page->core.get());
    }
    return page->objects;
}

int page_count_objects(Page *page)
{
    // The first call pays for interpreting the whole page. Objects inside a form are not counted
    // here; the form counts as one.
    return page ? int(page_objects(page).size()) : -1;
}

PageObject *page_get_object(Page *page, int index)
{
    if (!page || index < 0)
        return nullptr;
    // Bound by reference: the list owns its objects through unique_ptr, and the caller gets a
    // borrowed pointer.
    auto &objects = page_objects(page);
    return std::size_t(index) < objects.size() ? objects[std::size_t(index)].get() : nullptr;
}

int form_obj_count_objects(PageObject *form_object)
{
    // Counts direct children; a form nested in this one is a single child with its own list. -1
    // tells "not a form" from an empty form's 0.
    return form_object && form_object->type == PAGEOBJ_FORM ? int(form_object->children.size()) : -1;
}

PageObject *form_obj_get_object(PageObject *form_object, unsigned long index)
{
    // The index is unsigned, so the upper bound is the whole range check.
    if (!form_object || form_object->type != PAGEOBJ_FORM || index >= form_object->children.size())
        return nullptr;
    return form_object->children[index].get();
}

int page_obj_get_type(PageObject *page_object)
{
    return page_object ? page_object->type : PAGEOBJ_UNKNOWN;
}

namespace {

// Tests each value after narrowing to float, because the getters hand out floats: 1e39 is a finite
// double but lies beyond float's range of about 3.4e38 and becomes infinity. Callers run this
// before writing, so a refused call leaves their outputs untouched.
bool finite_floats(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(float(v)))
            return false;
    return true;
}

// All four outputs are required; with one of them missing, nothing is written.
bool give_color(const Rgba &c, unsigned int *r, unsigned int *g, unsigned int *b, unsigned int *a)
{
    if (!r || !g || !b || !a)
        return false;
    *r = c.r, *g = c.g, *b = c.b, *a = c.a;
    return true;
}

} // namespace

// For a child of a form the matrix leads to the form's space, not the page's; a caller who wants
// page coordinates must also apply the matrices of the enclosing forms.
bool page_obj_get_matrix(PageObject *page_object, FsMatrix *matrix)
{
    if (!page_object || !matrix)
        return false;
    const Matrix &m = page_object->matrix;
    if (!finite_floats({m.a, m.b, m.c, m.d, m.e, m.f}))
        return false;
    *matrix = {float(m.a), float(m.b), float(m.c), float(m.d), float(m.e), float(m.f)};
    return true;
}

bool page_obj_get_bounds(PageObject *page_object, float *left, float *bottom, float *right, float *top)
{
    // An object without bounds fails here instead of reporting a rectangle of zeros, which would
    // pass for a real position.
    if (!page_object || !left || !bottom || !right || !top || !page_object->hasBounds)
        return false;
    const Rect &r = page_object->bounds;
    if (!finite_floats({r.left, r.bottom, r.right, r.top}))
        return false;
    *left = float(r.left), *bottom = float(r.bottom), *right = float(r.right), *top = float(r.top);
    return true;
}

// Maps the four corners of the object's own box by its matrix, which keeps the tilt that the
// upright rectangle of page_obj_get_bounds loses.
bool page_obj_get_rotated_bounds(PageObject *page_object, FsQuadPointsF *quad_points)
{
    if (!page_object || !quad_points || !page_object->hasLocalBox)
        return false;
    const Rect &r = page_object->localBox;
    double x[4], y[4];
    // Corners run left-bottom, right-bottom, right-top, left-top in the object's own space. A unit
    // square under the matrix 0 2 -2 0 10 10, a quarter turn at double size, gives (10,10),
    // (10,12), (8,12), (8,10).
    const double px[4] = {r.left, r.right, r.right, r.left}, py[4] = {r.bottom, r.bottom, r.top, r.top};
    for (int i = 0; i < 4; ++i)
        page_object->matrix.apply(px[i], py[i], &x[i], &y[i]);
    if (!finite_floats({x[0], y[0], x[1], y[1], x[2], y[2], x[3], y[3]}))
        return false;
    *quad_points = {float(x[0]), float(y[0]), float(x[1]), float(y[1]),
                    float(x[2]), float(y[2]), float(x[3]), float(y[3])};
    return true;
}

bool page_obj_get_fill_color(PageObject *o, unsigned int *r, unsigned int *g, unsigned int *b, unsigned int *a)
{
    return o && give_color(o->fill, r, g, b, a);
}

bool page_obj_get_stroke_color(PageObject *o, unsigned int *r, unsigned int *g, unsigned int *b, unsigned int *a)
{
    return o && give_color(o->stroke, r, g, b, a);
}

// The width as stored; the object's matrix is not applied to it.
bool page_obj_get_stroke_width(PageObject *page_object, float *width)
{
    if (!page_object || !width || !finite_floats({page_object->strokeWidth}))
        return false;
    *width = float(page_object->strokeWidth);
    return true;
}

int page_obj_get_line_cap(PageObject *page_object)
{
    return page_object ? page_object->lineCap : -1;
}

int page_obj_get_line_join(PageObject *page_object)
{
    return page_object ? page_object->lineJoin : -1;
}

int page_obj_get_dash_count(PageObject *page_object)
{
    return page_object ? int(page_object->dash.size()) : -1;
}

// The array must hold at least page_obj_get_dash_count entries; a shorter one is refused, not
// partly filled. Entries past the dash count are left alone.
bool page_obj_get_dash_array(PageObject *page_object, float *dash_array, std::size_t dash_count)
{
    if (!page_object || !dash_array || dash_count < page_object->dash.size())
        return false;
    // A non-finite length becomes 0 instead of being dropped, so the remaining entries keep their
    // places in the pattern.
    for (std::size_t i = 0; i < page_object->dash.size(); ++i)
        dash_array[i] = std::isfinite(page_object->dash[i]) ? page_object->dash[i] : 0.0f;
    return true;
}

bool page_obj_get_dash_phase(PageObject *page_object, float *phase)
{
    if (!page_object || !phase)
        return false;
    *phase = std::isfinite(page_object->dashPhase) ? page_object->dashPhase : 0.0f;
    return true;
}

int page_obj_count_marks(PageObject *page_object)
{
    return page_object ? int(page_object->marks.size()) : -1;
}

// The mark is held by the object through a shared pointer; the caller borrows it and must not free
// it.
PageObjectMark *page_obj_get_mark(PageObject *page_object, unsigned long index)
{
    if (!page_object || index >= page_object->marks.size())
        return nullptr;
    // The layer hands out mutable handles; reading them never changes a mark.
    return const_cast<PageObjectMark *>(page_object->marks[index].get());
}

// Sizes are in bytes, not in UTF-16 units. A call with a null buffer reports the size needed, and
// a second one with a buffer that large gets the text.
bool page_obj_mark_get_name(PageObjectMark *mark, unsigned short *buffer, unsigned long buflen,
                            unsigned long *out_buflen)
{
    if (!mark || !out_buflen)
        return false;
    // Names are bytes; each becomes one UTF-16 unit (Latin-1), as PDF names are read.
    const std::string &name = mark->name;
    // One extra unit for the terminating zero: "Span" needs (4 + 1) * 2 = 10 bytes.
    const unsigned long needed = (name.size() + 1) * 2;
    *out_buflen = needed;
    // A buffer that is too small is left untouched and the call still returns true, so the caller
    // has to compare its size with *out_buflen.
    if (buffer && buflen >= needed) {
        // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, where a
        // signed char would give 0xFFE9.
        for (std::size_t i = 0; i < name.size(); ++i)
            buffer[i] = static_cast<unsigned char>(name[i]);
        buffer[name.size()] = 0;
    }
    return true;
}

int page_obj_mark_count_params(PageObjectMark *mark)
{
    if (!mark)
        return -1;
    try {
        // A mark without a property dictionary has 0 parameters; -1 is kept for a null handle.
        return mark->params.isDictionary() ? int(mark->params.getKeys().size()) : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

bool page_obj_mark_get_param_int_value(PageObjectMark *mark, const char *key, int *out_value)
{
    if (!mark || !key || !out_value)
        return false;
    try {
        if (!mark->params.isDictionary())
            return false;
        // The key is passed without its slash, "MCID" for /MCID, while QPDF's dictionary keys
        // include it.
        QPDFObjectHandle value = mark->params.getKey(std::string("/") + key);
        if (!value.isInteger())
            return false;
        // QPDF's integers are 64 bits wide; a value that does not fit an int is refused, since
        // narrowing would yield a different number.
        const long long v = value.getIntValue();
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        *out_value = int(v);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

int path_count_segments(PageObject *path)
{
    return path && path->type == PAGEOBJ_PATH ? int(path->segments.size()) : -1;
}

PathSegment *path_get_path_segment(PageObject *path, int index)
{
    if (!path || path->type != PAGEOBJ_PATH || index < 0 || std::size_t(index) >= path->segments.size())
        return nullptr;
    // Points into the object's segment vector, so it stays valid just as long as that vector is
    // not changed.
    return &path->segments[std::size_t(index)];
}

bool path_segment_get_point(PathSegment *segment, float *x, float *y)
{
    if (!segment || !x || !y)
        return false;
    *x = segment->x, *y = segment->y;
    return true;
}

int path_segment_get_type(PathSegment *segment)
{
    return segment ? segment->type : SEGMENT_UNKNOWN;
}

bool path_segment_get_close(PathSegment *segment)
{
    return segment && segment->close;
}

bool path_get_draw_mode(PageObject *path, int *fillmode, bool *stroke)
{
    if (!path || path->type != PAGEOBJ_PATH || !fillmode || !stroke)
        return false;
    *fillmode = path->fillMode;
    *stroke = path->strokePath;
    return true;
}

// The size set in the text state, without the scaling of the object's matrix: size 1 under a
// matrix that scales by 12 reports 1.
bool text_obj_get_font_size(PageObject *text, float *size)
{
    if (!text || text->type != PAGEOBJ_TEXT || !size || !std::isfinite(float(text->fontSize)))
        return false;
    *size = float(text->fontSize);
    return true;
}

int text_obj_get_text_render_mode(PageObject *text)
{
    return text && text->type == PAGEOBJ_TEXT ? text->renderMode : -1;
}

bool image_obj_get_image_pixel_size(PageObject *image, unsigned int *width, unsigned int *height)
{
    if (!image || image->type != PAGEOBJ_IMAGE || !width || !height)
        return false;
    *width = unsigned(image->pixelWidth);
    *height = unsigned(image->pixelHeight);
    return true;
}

// The image must not be null. With neither an inline dictionary nor a stream the handle is empty,
// so callers test isDictionary() before looking up keys.
QPDFObjectHandle imageDictOf(PageObject *image)
{
    return image->inlineImage ? image->inlineDict
           : image->imageStream.isStream() ? image->imageStream.getDict()
                                           : QPDFObjectHandle();
}

// Gives the filter at `index` in the order the dictionary lists them. The result is the byte count
// including the terminator, whether or not the buffer was large enough to be filled; 0 means no
// such filter, so a caller can count up from 0 until it gets 0.
unsigned long image_obj_get_image_filter(PageObject *image, int index, void *buffer, unsigned long buflen)
{
    if (!image || image->type != PAGEOBJ_IMAGE || index < 0)
        return 0;
    try {
        QPDFObjectHandle dict = imageDictOf(image);
        if (!dict.isDictionary())
            return 0;
        QPDFObjectHandle filter = dict.getKey("/Filter");
        // /Filter is either one name, which answers to index 0 alone, or an array. Past the
        // array's end the empty handle fails the isName test below.
        if (filter.isArray())
            filter = index < filter.getArrayNItems() ? filter.getArrayItem(index) : QPDFObjectHandle();
        else if (index > 0)
            return 0;
        if (!filter.isName())
            return 0;
        // The slash is dropped: /DCTDecode gives "DCTDecode", 9 characters and a needed size of
        // 10.
        const std::string name = filter.getName().substr(1);
        const unsigned long needed = static_cast<unsigned long>(name.size() + 1);
        if (buffer && buflen >= needed)
            std::memcpy(buffer, name.c_str(), needed);
        return needed;
    } catch (const std::exception &) {
        return 0;
    }
}

namespace {

// Appends what passes through to a vector: the stream's bytes land in the
// caller's memory without a copy of their own.
class RawImageSink : public Pipeline
{
public:
    // Last in its chain, hence no next pipeline. The vector is held by reference and must outlive
    // the sink.
    explicit RawImageSink(std::vector<uint8_t> &out)
        : Pipeline("raw image", nullptr)
        , m_out(out)
    {
    }
    void write(unsigned char const *data, size_t len) override { m_out.insert(m_out.end(), data, data + len); }
    // Nothing is buffered, so there is nothing to flush.
    void finish() override {}

private:
    std::vector<uint8_t> &m_out;
};

} // namespace

int image_obj_get_bits_per_component(PageObject *image)
{
    if (!image || image->type != PAGEOBJ_IMAGE)
        return 0;
    try {
        QPDFObjectHandle dict = imageDictOf(image);
        if (!dict.isDictionary())
            return 0;
        // Checked ahead of the depth entry: a stencil mask has one bit per sample whatever else
        // its dictionary says. Both the full and the abbreviated inline key are tried.
        for (const char *key : {"/ImageMask", "/IM"})
            if (dict.getKey(key).isBool() && dict.getKey(key).getBoolValue())
                return 1;
        for (const char *key : {"/BitsPerComponent", "/BPC"})
            if (dict.getKey(key).isInteger())
                return int(dict.getKey(key).getIntValue());
        // JPX carries its depth inside; a JPEG is 8 bits.
        return 8;
    } catch (const std::exception &) {
        return 0;
    }
}

// Reads the complete data on each call, even one that just asks for the size; the vector overload
// avoids the second read. A result of 0 means either failure or an image without data.
unsigned long image_obj_get_image_data_raw(PageObject *image, void *buffer, unsigned long buflen)
{
    std::vector<uint8_t> raw;
    if (!image_obj_get_image_data_raw(image, raw))
        return 0;
    const unsigned long needed = static_cast<unsigned long>(raw.size());
    if (buffer && buflen >= needed)
        std::memcpy(buffer, raw.data(), needed);
    return needed;
}

// Delivers the bytes still encoded by the image's filters. `out` is emptied first and is empty
// again after any failure.
bool image_obj_get_image_data_raw(PageObject *image, std::vector<uint8_t> &out)
{
    out.clear();
    if (!image || image->type != PAGEOBJ_IMAGE)
        return false;
    try {
        if (image->inlineImage) {
            if (!image->inlineData)
                return false;
            out.assign(image->inlineData->begin(), image->inlineData->end());
            return true;
        }
        if (!image->imageStream.isStream())
            return false;
        // /Length merely sizes the reservation, and the pipe decides how much arrives. The 4 GiB
        // limit keeps a damaged length from asking for an absurd block.
        QPDFObjectHandle length = image->imageStream.getDict().getKey("/Length");
        if (length.isInteger() && length.getIntValue() > 0 && length.getIntValue() < (1LL << 32))
            out.reserve(std::size_t(length.getIntValue()));
        RawImageSink sink(out);
        // Nothing is decoded, so the answer (whether it was) says nothing;
        // a failed read throws.
        image->imageStream.pipeStreamData(&sink, 0, qpdf_dl_none);
        return true;
    } catch (const std::exception &) {
        // A read that throws midway may have appended part of the data; no truncated image is left
        // behind.
        out.clear();
        return false;
    }
}

ClipPath *page_obj_get_clip_path(PageObject *page_object)
{
    // Null when the object has no clip; clip_path_count_paths turns that into -1.
    return page_object ? const_cast<ClipPath *>(page_object->clip.get()) : nullptr;
}

int clip_path_count_paths(ClipPath *clip_path)
{
    return clip_path ? int(clip_path->paths.size()) : -1;
}

int clip_path_count_path_segments(ClipPath *clip_path, int path_index)
{
    if (!clip_path || path_index < 0 || std::size_t(path_index) >= clip_path->paths.size())
        return -1;
    return int(clip_path->paths[std::size_t(path_index)].size());
}

PathSegment *clip_path_get_path_segment(ClipPath *clip_path, int path_index, int segment_index)
{
    // The count is -1 for a bad path, which is below any valid index, so this comparison covers
    // both lookups. With 4 segments, index 3 passes and 4 does not; a negative index would slip
    // through and needs its own test.
    if (clip_path_count_path_segments(clip_path, path_index) <= segment_index || segment_index < 0)
        return nullptr;
    return &clip_path->paths[std::size_t(path_index)][std::size_t(segment_index)];
}

} // namespace plexa::pdfapi
