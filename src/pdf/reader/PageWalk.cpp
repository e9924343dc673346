/*
 * Walks the objects of one PDF page through PDFium and passes paths, clips, text runs and images
 * to an IConsumer in page space. parse_page opens the page and its text layer, calls begin_page,
 * lets a PageWalker go through the object list and ends with end_page. The walker recurses into
 * forms, carrying the combined matrix down, and keeps its character index, glyph cache and
 * decoding budget for that one page. Each text run also adds one entry to the parser's glyph
 * outlines just before add_text is called, so the two sequences run in step. An object that throws
 * is logged and skipped.
 */
#include "pdf/reader/PdfiumParser_p.h"

#include "pdf/pdfapi/PdfApi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <numbers>
#include <unordered_map>

namespace plexa::pdf {

using namespace plexa::pdfapi;
using detail::Matrix;

namespace {

// Characters of the text layer by the object that drew them, built once per
// page so that a run's outlines do not scan the whole page again.
using CharIndex = std::unordered_map<PageObject *, std::vector<int>>;

// One pass over the text layer, so each object's list holds its character indices in ascending
// order. Without a text layer the index is empty, and characters that no object owns are left out.
CharIndex index_chars(TextPage *text_page)
{
    CharIndex index;
    const int count = text_page ? text_count_chars(text_page) : 0;
    for (int i = 0; i < count; ++i) {
        if (PageObject *owner = text_get_text_object(text_page, i))
            index[owner].push_back(i);
    }
    return index;
}

Point2D<double> map_single(const FsMatrix &m, float x, float y)
{
    // The sums stay in float and only the result is widened; double arithmetic here would give
    // slightly different coordinates. The matrix maps x to a*x + c*y + e and y to b*x + d*y + f.
    const float mx = m.a * x + m.c * y + m.e;
    const float my = m.b * x + m.d * y + m.f;
    return {double(mx), double(my)};
}

// One glyph outline as the layer gives it, in glyph space.
struct GlyphSegment
{
    // A segment that is neither a move, a line nor a curve point is passed over when the outline
    // is built.
    int type = SEGMENT_UNKNOWN;
    bool close = false;
    float x = 0, y = 0;
};
using GlyphSegments = std::vector<GlyphSegment>;

// Copies a glyph's segments out of the library. A glyph without a path, such as a space, gives an
// empty list.
GlyphSegments read_glyph(Font *font, unsigned int code, float size)
{
    GlyphSegments segments;
    GlyphPath *glyph = font_get_glyph_path(font, code, size);
    const int n = glyph ? glyph_path_count_glyph_segments(glyph) : 0;
    for (int j = 0; j < n; ++j) {
        GlyphSegment segment;
        if (PathSegment *s = glyph_path_get_glyph_path_segment(glyph, j)) {
            segment.type = path_segment_get_type(s);
            segment.close = path_segment_get_close(s);
            path_segment_get_point(s, &segment.x, &segment.y);
        } else {
            segment.type = -2; // a missing segment: skipped, and no curve's partner
        }
        segments.push_back(segment);
    }
    return segments;
}

// A glyph's contours built once in glyph space; `mapped` says how many
// points of each operation are real points (the others stay the literal origin).
struct GlyphOutline
{
    std::vector<std::vector<PathOp>> contours;
    // Runs parallel to `contours`: mapped[c][k] belongs to contours[c][k]. It is 3 for a full
    // curve, 1 for a move, a line or a lone curve point and 0 for a close.
    std::vector<std::vector<std::uint8_t>> mapped;
};

// Turns the flat segment list into separate contours. A move or a closing flag ends the current
// one, and whatever point comes next starts another.
void build_glyph_outline(const GlyphSegments &segments, GlyphOutline &out)
{
    const int n = int(segments.size());
    std::vector<PathOp> contour;
    std::vector<std::uint8_t> mapped;
    auto point = [](const GlyphSegment &s) { return Point2D<double>{double(s.x), double(s.y)}; };
    auto flush = [&] {
        if (!contour.empty()) {
            out.contours.push_back(std::move(contour));
            out.mapped.push_back(std::move(mapped));
        }
        // A moved-from vector has no defined contents, so both are cleared before reuse.
        contour.clear();
        mapped.clear();
    };
    auto add = [&](PathOp op, std::uint8_t points) {
        contour.push_back(op);
        mapped.push_back(points);
    };
    auto isBezier = [&](int j) { return j < n && segments[std::size_t(j)].type == SEGMENT_BEZIERTO; };
    for (int j = 0; j < n;) {
        const GlyphSegment &s = segments[std::size_t(j)];
        if (s.type == SEGMENT_MOVETO) {
            flush();
            add({0, {point(s)}}, 1);
            ++j;
        } else if (s.type == SEGMENT_LINETO) {
            // Without an open contour, as after a close, the line's end point has nothing to be
            // drawn from and serves as the start.
            if (contour.empty()) {
                add({0, {point(s)}}, 1);
            } else {
                add({1, {point(s)}}, 1);
                if (s.close) {
                    add({4, {}}, 0);
                    flush();
                }
            }
            ++j;
        } else if (s.type == SEGMENT_BEZIERTO) {
            // Only this one point is used up as the start, so the three points after it can still
            // form a whole curve.
            if (contour.empty()) {
                add({0, {point(s)}}, 1);
                ++j;
                continue;
            }
            bool closes = false;
            // A cubic curve arrives as three consecutive curve segments: two control points and
            // the end point. Each of them has to be present before the three are read as one
            // operation.
            if (isBezier(j + 1) && isBezier(j + 2)) {
                const GlyphSegment &s1 = segments[std::size_t(j + 1)], &s2 = segments[std::size_t(j + 2)];
                add({2, {point(s), point(s1), point(s2)}}, 3);
                // The closing flag is honoured on the first and the last point of the triple, not
                // on the middle one.
                closes = s.close || s2.close;
                j += 3;
            } else {
                // A curve point without its two partners keeps its place with one real point; the
                // count of 1 stops the other two from being transformed later.
                add({2, {point(s), {0, 0}, {0, 0}}}, 1);
                closes = s.close;
                ++j;
            }
            if (closes) {
                add({4, {}}, 0);
                flush();
            }
        } else {
            ++j;
        }
    }
    flush();
}

// Outlines per font, glyph and size, kept for one page: a label font draws the
// same few glyphs thousands of times.
class GlyphCache
{
public:
    // Reads and builds the outline on first use and hands out the stored one afterwards. The
    // reference stays valid as the cache grows, because an unordered_map does not move its
    // elements when it rehashes.
    const GlyphOutline &get(Font *font, unsigned int code, float size)
    {
        const Key key{font, code, size};
        auto found = cache_.find(key);
        if (found == cache_.end()) {
            found = cache_.emplace(key, GlyphOutline{}).first;
            build_glyph_outline(read_glyph(font, code, size), found->second);
        }
        return found->second;
    }

private:
    struct Key
    {
        Font *font;
        unsigned int code;
        float size;
        bool operator==(const Key &o) const { return font == o.font && code == o.code && size == o.size; }
    };
    struct Hash
    {
        std::size_t operator()(const Key &k) const
        {
            // Character codes are small numbers; the multiplication spreads them over the whole
            // word before they are mixed with the hashes of font and size.
            return std::hash<const void *>()(k.font) ^ (std::size_t(k.code) * 0x9E3779B97F4A7C15ull)
                   ^ std::hash<float>()(k.size);
        }
    };
    std::unordered_map<Key, GlyphOutline, Hash> cache_;
};

// The glyph's contours through the character matrix, in single precision as
// the layer computes, then widened; each contour copied at its exact size.
void append_glyph_contours(const GlyphOutline &glyph, const FsMatrix &m, GlyphContours &out)
{
    for (std::size_t c = 0; c < glyph.contours.size(); ++c) {
        // The contour is copied first and transformed in the copy, since the cached outline must
        // stay in glyph space for the next character.
        out.push_back(glyph.contours[c]);
        std::vector<PathOp> &contour = out.back();
        for (std::size_t k = 0; k < contour.size(); ++k) {
            for (std::uint8_t p = 0; p < glyph.mapped[c][k]; ++p) {
                auto &pt = contour[k].points[p];
                pt = map_single(m, float(pt.x), float(pt.y));
            }
        }
    }
}

// Appends the outlines of the given characters in their order, each through its own matrix, and
// tells whether `out` holds any contour. `out` is not cleared here. Characters with code 0 draw
// nothing.
bool outlines_of_chars(TextPage *text_page, const std::vector<int> &chars, Font *font, double font_size,
                       GlyphCache &cache, GlyphContours &out)
{
    for (const int i : chars) {
        const unsigned int code = text_get_unicode(text_page, i);
        if (code == 0)
            continue;
        FsMatrix m;
        text_get_matrix(text_page, i, &m);
        append_glyph_contours(cache.get(font, code, float(font_size)), m, out);
    }
    return !out.empty();
}

// Walks one page's object lists into the consumer.
class PageWalker
{
public:
    // The consumer and the store are held by reference and must outlive the walker. A consumer
    // that does not also implement IClipSink gives a null clip sink, and clips are then not read
    // at all.
    PageWalker(TextPage *text_page, IConsumer &consumer, std::vector<GlyphContours> &store, const Matrix &page)
        : text_page_(text_page)
        , consumer_(consumer)
        , clip_sink_(dynamic_cast<IClipSink *>(&consumer))
        , store_(store)
        , page_matrix_(page)
    {
    }

    // With sizes only, glyph outlines and image pixels are skipped; runs and images are still
    // reported.
    void set_sizes_only(bool sizes_only) { sizes_only_ = sizes_only; }

    void walk(const std::vector<PageObject *> &objects, int depth, const Matrix &current);

private:
    // The object's matrix followed by `current`, when the object has one.
    static bool object_matrix(PageObject *object, const Matrix &current, Matrix *out);

    // Segments of a path or a clip sub-path; `closing` false for clips, which
    // ignore the closing flags of curves.
    template <typename SegmentAt>
    static void append_segments(int n, SegmentAt segment_at, const Matrix &m, bool line_closes, bool curve_closes,
                                std::vector<PathOp> &ops);
    // Draw mode, width, cap, dashes and colours of a path.
    static PathStyle path_style(PageObject *path);
    // The stroke's width on the page and the shape of its pen under `m`.
    static void stroke_geometry(const Matrix &m, PathStyle &style);
    // The text layer's characters of a text object (see visit_text).
    std::wstring object_text(const std::vector<int> &chars) const;
    static std::string base_font_name(Font *font);
    // Where an image lands: false when it has neither matrix nor bounds.
    static bool image_geometry(PageObject *image, const Matrix &current, ImageInfo &info);
    // The image's pixels as RGBA into `info`, within the page's decoding budget.
    void decode_image(PageObject *image, ImageInfo &info);

    void visit(PageObject *object, int depth, const Matrix &current);
    void visit_form(PageObject *form, int depth, const Matrix &current);
    void visit_clip(PageObject *path, const Matrix &current);
    void visit_path(PageObject *path, const Matrix &current);
    void visit_text(PageObject *text, const Matrix &current);
    void visit_image(PageObject *image, const Matrix &current);

    // May be null when the page has no text layer; visit_text then reports nothing.
    TextPage *text_page_;
    IConsumer &consumer_;
    IClipSink *clip_sink_;
    // Receives one entry for each text run, empty ones included.
    std::vector<GlyphContours> &store_;
    Matrix page_matrix_;
    CharIndex chars_;
    // A flag of its own, because an empty index is a valid result and must not cause another scan.
    bool chars_indexed_ = false;
    GlyphCache glyphs_;
    bool sizes_only_ = false;
    // Pixels charged against the page's budget so far, across nested forms too.
    std::uint64_t decoded_pixels_ = 0;
};

void PageWalker::walk(const std::vector<PageObject *> &objects, int depth, const Matrix &current)
{
    // The page's own objects are at depth 0, so forms nested up to 16 deep are walked. The limit
    // also ends a form that contains itself.
    if (depth > 16) {
        std::fprintf(stderr, "pdfium: form recursion depth limit reached\n");
        return;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i])
            continue;
        // Caught for each object, so one that fails costs only itself and its siblings still come
        // through. This covers exceptions thrown by the consumer as well.
        try {
            visit(objects[i], depth, current);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "pdfium: object %zu parse failed: %s\n", i, e.what());
        } catch (...) {
            std::fprintf(stderr, "pdfium: object %zu parse failed (unknown)\n", i);
        }
    }
}

// The object's own matrix is applied first, then the surrounding one. On failure `out` stays
// untouched, so callers can preset it to `current` as a fallback.
bool PageWalker::object_matrix(PageObject *object, const Matrix &current, Matrix *out)
{
    FsMatrix m;
    if (!page_obj_get_matrix(object, &m))
        return false;
    *out = detail::concat(detail::widen(m), current);
    return true;
}

void PageWalker::visit(PageObject *object, int depth, const Matrix &current)
{
    const int type = page_obj_get_type(object);
    switch (type) {
    case PAGEOBJ_TEXT:
        visit_text(object, current);
        break;
    case PAGEOBJ_PATH:
        visit_path(object, current);
        break;
    case PAGEOBJ_IMAGE:
        visit_image(object, current);
        break;
    case PAGEOBJ_FORM:
        visit_form(object, depth, current);
        break;
    // Shadings are known but have no counterpart in the consumer, so they pass without a message.
    case PAGEOBJ_SHADING:
        break;
    default:
        std::fprintf(stderr, "pdfium: unknown page object type %d\n", type);
        break;
    }
}

void PageWalker::visit_form(PageObject *form, int depth, const Matrix &current)
{
    // A form without a matrix leaves its children in the surrounding space.
    Matrix child = current;
    object_matrix(form, current, &child);
    const int n = form_obj_count_objects(form);
    if (n <= 0)
        return;
    std::vector<PageObject *> children;
    children.reserve(std::size_t(n));
    // Missing children may enter the list as null; walk skips them.
    for (int i = 0; i < n; ++i)
        children.push_back(form_obj_get_object(form, static_cast<unsigned long>(i)));
    walk(children, depth + 1, child);
}

// Shared by paths and clips, which differ only in how a segment is fetched and which closing flags
// count. Points are mapped to the page in double, and a closing flag becomes a separate operation
// of kind 4 after the segment that carries it.
template <typename SegmentAt>
void PageWalker::append_segments(int n, SegmentAt segment_at, const Matrix &m, bool line_closes, bool curve_closes,
                                 std::vector<PathOp> &ops)
{
    auto point = [&](PathSegment *s) {
        float x = 0, y = 0;
        path_segment_get_point(s, &x, &y);
        return m.map(double(x), double(y));
    };
    for (int j = 0; j < n;) {
        PathSegment *s = segment_at(j);
        // A segment the library does not return is passed over, and the rest of the path is still
        // read.
        if (!s) {
            ++j;
            continue;
        }
        const int type = path_segment_get_type(s);
        if (type == SEGMENT_MOVETO) {
            ops.push_back({0, {point(s)}});
            ++j;
        } else if (type == SEGMENT_LINETO) {
            ops.push_back({1, {point(s)}});
            if (line_closes && path_segment_get_close(s))
                ops.push_back({4, {}});
            ++j;
        } else if (type == SEGMENT_BEZIERTO) {
            // Both partners must lie within the list: with 4 segments a curve can start at index
            // 1, as 1 + 2 is below 4, but not at index 2.
            PathSegment *s1 = j + 2 < n ? segment_at(j + 1) : nullptr;
            PathSegment *s2 = j + 2 < n ? segment_at(j + 2) : nullptr;
            PathSegment *closer = s;
            if (s1 && s2 && path_segment_get_type(s1) == SEGMENT_BEZIERTO
                && path_segment_get_type(s2) == SEGMENT_BEZIERTO) {
                ops.push_back({2, {point(s), point(s1), point(s2)}});
                // A whole curve closes by the flag of its end point, a lone point by its own.
                closer = s2;
                j += 3;
            } else {
                ops.push_back({2, {point(s), {0, 0}, {0, 0}}});
                ++j;
            }
            if (curve_closes && path_segment_get_close(closer))
                ops.push_back({4, {}});
        } else {
            ++j;
        }
    }
}

// Gathers the sub-paths of the object's clip into one ClipPath. The points go through `current`
// alone, without the path's own matrix. The caller must have checked clip_sink_.
void PageWalker::visit_clip(PageObject *path, const Matrix &current)
{
    pdfapi::ClipPath *clip = page_obj_get_clip_path(path);
    if (!clip)
        return;
    const int paths = clip_path_count_paths(clip);
    ClipPath out;
    for (int p = 0; p < paths; ++p) {
        const int n = clip_path_count_path_segments(clip, p);
        append_segments(n, [&](int j) { return clip_path_get_path_segment(clip, p, j); }, current, true, false,
                        out.ops);
    }
    // An empty clip is not reported, so the consumer is not told of a clip without geometry.
    if (!out.ops.empty())
        clip_sink_->add_clip_path(out);
}

PathStyle PageWalker::path_style(PageObject *path)
{
    PathStyle style;
    int fill_mode = 0;
    bool stroke = false;
    // If the mode cannot be read, the path counts as neither filled nor stroked.
    if (!path_get_draw_mode(path, &fill_mode, &stroke)) {
        fill_mode = 0;
        stroke = false;
    }
    style.fill = fill_mode != 0;
    style.even_odd = fill_mode == FILLMODE_ALTERNATE;
    style.stroke = stroke;
    float width = 0;
    // A missing or zero width leaves the style's default in place.
    if (page_obj_get_stroke_width(path, &width) && width > 0)
        style.width = double(width);
    if (style.stroke)
        style.round_cap = page_obj_get_line_cap(path) == 1;
    const int dashes = page_obj_get_dash_count(path);
    if (dashes >= 1) {
        std::vector<float> values(std::size_t(dashes), 0.0f);
        if (page_obj_get_dash_array(path, values.data(), values.size()))
            style.dash.assign(values.begin(), values.end());
    }
    unsigned int r = 0, g = 0, b = 0, a = 0;
    // Each channel is capped at 255 so it cannot spill into its neighbour: 255, 128, 0 packs to
    // 0xFF8000.
    const auto packed = [](unsigned int r, unsigned int g, unsigned int b) {
        return std::uint32_t(std::min(r, 255u)) << 16 | std::uint32_t(std::min(g, 255u)) << 8
               | std::uint32_t(std::min(b, 255u));
    };
    // Colours are read only for what the path really draws; otherwise the style keeps its
    // defaults.
    if (style.stroke && page_obj_get_stroke_color(path, &r, &g, &b, &a)) {
        style.stroke_color = nearest_aci(r, g, b);
        style.stroke_rgb = packed(r, g, b);
    }
    if (style.fill && page_obj_get_fill_color(path, &r, &g, &b, &a)) {
        style.fill_color = nearest_aci(r, g, b);
        style.fill_rgb = packed(r, g, b);
    }
    return style;
}

// A round pen under a matrix becomes an ellipse whose half axes scale with the matrix's singular
// values. S is the sum of their squares and det their product up to sign, which gives the squares
// as (S + D) / 2 and (S - D) / 2. For a = 2, d = 1 and b = c = 0: S = 5, D = 3, so 2 and 1, a page
// width of twice the stroke's and an axis ratio of 0.5.
void PageWalker::stroke_geometry(const Matrix &m, PathStyle &style)
{
    const double S = m.a * m.a + m.b * m.b + m.c * m.c + m.d * m.d;
    const double det = m.a * m.d - m.b * m.c;
    // Rounding can push the difference just below zero when both scales are equal, and the root
    // would then be NaN.
    const double D = std::sqrt(std::max(S * S - 4 * det * det, 0.0));
    const double s_max = std::sqrt(std::max((S + D) / 2, 0.0));
    const double s_min = std::sqrt(std::max((S - D) / 2, 0.0));
    if (s_max > 0) {
        style.page_width = s_max * style.width;
        if (s_min > 0)
            style.axis_ratio = s_min / s_max;
    }
    // With equal scales the pen stays round and has no long axis, so the angle keeps its default.
    if (D > 1e-9 && s_max > s_min) {
        // The eigenvector of M Mᵀ for s_max², read from its second row; when
        // that row vanishes (the long axis is exactly vertical) from its first.
        const double cross = m.a * m.b + m.c * m.d;
        double x = s_max * s_max - (m.b * m.b + m.d * m.d), y = cross;
        // For a = 1, d = 2 and b = c = 0 the second row gives 0 and 0; the first then gives 0 and
        // 4 - 1 = 3, an angle of 90 degrees.
        if (std::abs(x) + std::abs(y) <= 1e-12 * S) {
            x = cross;
            y = s_max * s_max - (m.a * m.a + m.c * m.c);
        }
        style.axis_angle = std::atan2(y, x) * 180.0 / std::numbers::pi;
    }
}

void PageWalker::visit_path(PageObject *path, const Matrix &current)
{
    // Preset because object_matrix leaves it alone when the path has no matrix.
    Matrix m = current;
    object_matrix(path, current, &m);
    // The clip is reported before the path it applies to, and even when the path turns out to have
    // no operations.
    if (clip_sink_)
        visit_clip(path, current);

    const int n = path_count_segments(path);
    std::vector<PathOp> ops;
    ops.reserve(n > 0 ? std::size_t(n) : 0);
    append_segments(n, [&](int j) { return path_get_path_segment(path, j); }, m, true, true, ops);
    if (ops.empty())
        return;

    PathStyle style = path_style(path);
    // Only a stroke has a pen, so the page width and axes of a mere fill stay at their defaults.
    if (style.stroke)
        stroke_geometry(m, style);
    // The operations live in a local vector; the consumer must copy what it wants to keep.
    consumer_.add_path(ops.data(), ops.size(), style);
}

// Builds the UTF-16 units of an object's characters and decodes them. Zeros at the end are
// dropped, while zeros in between go to the decoder.
std::wstring PageWalker::object_text(const std::vector<int> &chars) const
{
    std::vector<unsigned short> units;
    units.reserve(chars.size());
    for (const int i : chars) {
        const unsigned int code = text_get_unicode(text_page_, i);
        // Codes above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
        // 0xD83D and 0xDE00. Anything past 0x10FFFF is no character and turns into U+FFFD.
        if (code >= 0x10000 && code <= 0x10FFFF) {
            units.push_back(static_cast<unsigned short>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<unsigned short>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<unsigned short>(code < 0x10000 ? code : 0xFFFD));
        }
    }
    std::size_t count = units.size();
    while (count > 0 && units[count - 1] == 0)
        --count;
    return detail::decode_utf16(units.data(), count);
}

std::string PageWalker::base_font_name(Font *font)
{
    // The first call asks for the length, the second fills a buffer one byte longer; the name is
    // then cut at its first zero byte.
    const std::size_t length = font_get_base_font_name(font, nullptr, 0);
    if (length == 0)
        return {};
    std::string name(length + 1, '\0');
    font_get_base_font_name(font, name.data(), length + 1);
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    // PDF writes names with a leading slash, which is not part of the font's name.
    if (!name.empty() && name.front() == '/')
        name.erase(0, 1);
    return name;
}

// Reports one text run: its characters and font, its matrix on the page and, unless only sizes are
// wanted, its glyph outlines.
void PageWalker::visit_text(PageObject *text, const Matrix &current)
{
    if (!text_page_)
        return;
    TextRun run;
    float size = 0;
    // An unreadable size becomes 0, which also rules out outlines below, but the run is still
    // reported.
    if (!text_obj_get_font_size(text, &size))
        size = 0;
    run.font_size = double(size);
    Matrix m;
    if (object_matrix(text, current, &m)) {
        const double values[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
        std::copy(values, values + 6, run.matrix);
    }

    // The object's characters of the text layer, as text_obj_get_text gives
    // them, read through the page's index: asking the layer per object
    // scans the whole page each time (115x for 10x the labels of the
    // stress drawing in bench_pdf_walk).
    if (!chars_indexed_) {
        chars_ = index_chars(text_page_);
        chars_indexed_ = true;
    }
    const auto owned = chars_.find(text);
    if (owned != chars_.end())
        run.text = object_text(owned->second);

    Font *font = text_obj_get_font(text);
    if (font)
        run.font_name = base_font_name(font);

    GlyphContours contours;
    if (font && size > 0 && !sizes_only_) {
        if (owned != chars_.end())
            outlines_of_chars(text_page_, owned->second, font, double(size), glyphs_, contours);
        // Character matrices come from the page's text layer, so the outlines go on through the
        // page matrix and not through `current`, which also carries the matrices of enclosing
        // forms.
        for (auto &contour : contours) {
            for (PathOp &op : contour) {
                for (auto &p : op.points)
                    p = page_matrix_.map(p.x, p.y);
            }
        }
    }
    // Stored even when empty and before add_text: the nth entry belongs to the nth run, and a
    // consumer finds its run's outlines at the end of the store.
    store_.push_back(std::move(contours));

    TextStyle style;
    // Rendering mode 3 is PDF's invisible text, as found over scanned pages.
    style.visible = text_obj_get_text_render_mode(text) != 3;
    unsigned int r = 0, g = 0, b = 0, a = 0;
    if (page_obj_get_fill_color(text, &r, &g, &b, &a))
        style.color = nearest_aci(r, g, b);
    consumer_.add_text(run, style);
}

bool PageWalker::image_geometry(PageObject *image, const Matrix &current, ImageInfo &info)
{
    Matrix m;
    if (object_matrix(image, current, &m)) {
        // PDF draws an image into the unit square, so the matrix itself holds the answer: (0, 0)
        // lands on (e, f), (0, 1) on (c + e, d + f), and the two axes are (a, b) and (c, d).
        info.origin = {m.e, m.f};
        info.top_left = {m.c + m.e, m.d + m.f};
        info.x_axis = {m.a, m.b};
        info.y_axis = {m.c, m.d};
    } else {
        float l = 0, b = 0, r = 0, t = 0;
        if (!page_obj_get_bounds(image, &l, &b, &r, &t))
            return false;
        // Without a matrix the bounds stand in for the unit square, and three mapped corners yield
        // the same origin and axes.
        info.origin = current.map(l, b);
        info.top_left = current.map(l, t);
        const Point2D<double> right = current.map(r, b);
        info.x_axis = {right.x - info.origin.x, right.y - info.origin.y};
        info.y_axis = {info.top_left.x - info.origin.x, info.top_left.y - info.origin.y};
    }
    info.width = std::hypot(info.x_axis.x, info.x_axis.y);
    info.height = std::hypot(info.y_axis.x, info.y_axis.y);
    // The angle of the bottom edge in degrees: an x axis of (0, 200) gives a width of 200 and a
    // rotation of 90.
    info.rotation = std::atan2(info.x_axis.y, info.x_axis.x) * 180.0 / std::numbers::pi;
    return true;
}

void PageWalker::decode_image(PageObject *image, ImageInfo &info)
{
    // Decoding costs about 10 bytes a pixel at its peak (samples, bitmap,
    // RGBA): past the page's budget an image is given by geometry only.
    unsigned int pw = 0, ph = 0;
    if (image_obj_get_image_pixel_size(image, &pw, &ph)) {
        const std::uint64_t pixels = std::uint64_t(pw) * std::uint64_t(ph);
        // Compares with what is left of the budget and does not add first, so a huge image cannot
        // wrap the sum; the minimum keeps the subtraction from going below zero. With a limit of
        // 100 and 70 used, 30 pixels still pass and 31 do not.
        if (pixels > kMaxDecodedPixelsPerPage - std::min(decoded_pixels_, kMaxDecodedPixelsPerPage)) {
            std::fprintf(stderr,
                         "pdfium: image of %u x %u pixels exceeds the page's decoding limit of %llu pixels, "
                         "geometry only\n",
                         pw, ph, static_cast<unsigned long long>(kMaxDecodedPixelsPerPage));
            // The size is still reported. A refused image is not charged, so a smaller one later
            // on the page may fit.
            info.pixel_width = std::int32_t(std::min<unsigned int>(pw, INT32_MAX));
            info.pixel_height = std::int32_t(std::min<unsigned int>(ph, INT32_MAX));
            return;
        }
        // Charged before decoding, so an image whose bitmap then fails counts too.
        decoded_pixels_ += pixels;
    }
    std::unique_ptr<Bitmap, void (*)(Bitmap *)> bitmap(image_obj_get_bitmap(image), &bitmap_destroy);
    if (!bitmap) {
        std::fprintf(stderr, "pdfium: image bitmap unavailable, geometry only\n");
        return;
    }
    const int w = bitmap_get_width(bitmap.get());
    const int h = bitmap_get_height(bitmap.get());
    const int stride = bitmap_get_stride(bitmap.get());
    const int format = bitmap_get_format(bitmap.get());
    const auto *buffer = static_cast<const std::uint8_t *>(bitmap_get_buffer(bitmap.get()));
    if (!buffer || w < 1 || h < 1) {
        bitmap.reset();
        std::fprintf(stderr, "pdfium: image bitmap invalid, geometry only\n");
        return;
    }
    info.pixel_width = w;
    info.pixel_height = h;
    info.rgba.assign(std::size_t(w) * 4 * std::size_t(h), 0);
    if (format < 1 || format > 5) {
        bitmap.reset();
        std::fprintf(stderr, "pdfium: unsupported bitmap format %d\n", format);
        return;
    }
    // Source rows lie `stride` bytes apart and may be padded, while the target rows are packed at
    // four bytes a pixel.
    for (int row = 0; row < h; ++row)
        detail::convert_row_to_rgba(buffer + std::ptrdiff_t(row) * stride, format, w,
                                    info.rgba.data() + std::size_t(row) * std::size_t(w) * 4);
}

void PageWalker::visit_image(PageObject *image, const Matrix &current)
{
    ImageInfo info;
    if (!image_geometry(image, current, info)) {
        std::fprintf(stderr, "pdfium: image bounds unavailable, skipped\n");
        return;
    }
    // The pixel size comes from the image's own data, without decoding and without touching the
    // budget.
    if (sizes_only_) {
        unsigned int w = 0, h = 0;
        if (image_obj_get_image_pixel_size(image, &w, &h)) {
            info.pixel_width = std::int32_t(std::min<unsigned int>(w, INT32_MAX));
            info.pixel_height = std::int32_t(std::min<unsigned int>(h, INT32_MAX));
        }
    } else {
        decode_image(image, info);
    }
    consumer_.add_image(info);
}

} // namespace

// Returns false only when the page cannot be loaded; trouble with single objects is logged by the
// walker and does not change the result.
bool PdfiumParser::parse_page(int page_index, IConsumer &consumer)
{
    Page *page = load_page(page_index);
    if (!page)
        return false;
    // The text page refers to the page: it is closed first, also when
    // begin_page or end_page throw.
    struct Closer
    {
        Page *page;
        TextPage *text = nullptr;
        ~Closer()
        {
            if (text)
                text_close_page(text);
            close_page(page);
        }
    } closer{page};
    // May stay null, in which case the page is walked without its text.
    closer.text = text_load_page(page);

    const double width = double(get_page_width_f(page));
    const double height = double(get_page_height_f(page));
    consumer.begin_page(width, height);
    const Matrix page_matrix = detail::page_matrix(page_get_rotation(page), width, height);
    // Emptied before the walk, since the walker only appends and entries of the previous page
    // would shift the pairing with the runs.
    d->glyph_outlines.clear();

    const int count = page_count_objects(page);
    std::vector<PageObject *> objects;
    objects.reserve(count > 0 ? std::size_t(count) : 0);
    for (int i = 0; i < count; ++i)
        objects.push_back(page_get_object(page, i));

    PageWalker walker(closer.text, consumer, d->glyph_outlines, page_matrix);
    walker.set_sizes_only(d->sizes_only);
    // The walk starts with the page matrix, so whatever is composed from it on the way down ends
    // in page space.
    walker.walk(objects, 0, page_matrix);
    consumer.end_page();
    return true;
}

// Takes effect with the next parse_page, which passes the setting to its walker before walking.
void PdfiumParser::set_sizes_only(bool sizes_only)
{
    d->sizes_only = sizes_only;
}

// The outlines of one text object, outside a page walk. It scans the whole text layer on each call
// and uses a cache of its own, so it suits single objects. The points are left as the character
// matrices give them; unlike the stored outlines they do not go through the page matrix.
bool get_glyph_outlines(TextPage *text_page, PageObject *object, Font *font, double font_size, GlyphContours &out)
{
    out.clear();
    if (!text_page || !object || !font || !(font_size > 0))
        return false;
    std::vector<int> chars;
    const int count = text_count_chars(text_page);
    for (int i = 0; i < count; ++i) {
        if (text_get_text_object(text_page, i) == object)
            chars.push_back(i);
    }
    GlyphCache cache;
    return outlines_of_chars(text_page, chars, font, font_size, cache, out);
}

// Picks the palette entry with the smallest squared RGB distance. On a tie the earlier entry wins,
// and index 7 stands for both black and white. For 200, 30, 30 the distance to red is 55² + 30² +
// 30² = 4825, the smallest, so the result is 1.
std::uint8_t nearest_aci(unsigned int r, unsigned int g, unsigned int b)
{
    struct Entry
    {
        std::uint8_t index;
        int r, g, b;
    };
    static constexpr Entry palette[] = {
        {7, 0, 0, 0},       {1, 255, 0, 0},     {2, 255, 255, 0},   {3, 0, 255, 0},    {4, 0, 255, 255},
        {5, 0, 0, 255},     {6, 255, 0, 255},   {7, 255, 255, 255}, {8, 128, 128, 128}, {9, 192, 192, 192},
        {250, 102, 102, 102}, {251, 128, 128, 64}, {252, 128, 128, 0}, {253, 0, 128, 128}, {254, 128, 0, 128},
    };
    std::uint8_t best = 7;
    // Negative means nothing has been compared yet, so the first entry is taken whatever its
    // distance.
    long long best_distance = -1;
    for (const Entry &e : palette) {
        const long long dr = (long long)r - e.r, dg = (long long)g - e.g, db = (long long)b - e.b;
        const long long distance = dr * dr + dg * dg + db * db;
        if (best_distance < 0 || distance < best_distance) {
            best_distance = distance;
            best = e.index;
        }
    }
    return best;
}

} // namespace plexa::pdf
