#pragma once

// The PDF engine's page reader: one document in memory, walked page by page
// into a consumer, rendered, and read for its text and annotation evidence.
//
// Page space: PDF points, origin at the bottom left of the page as displayed,
// y upwards, the page's /Rotate applied. Colours are AutoCAD Color Index values.
//
// A reader is used by one thread at a time; readers may live on different
// threads, but the caller keeps work with the PDF layer on one thread at a time.

#include "pdf/reader/Point2D.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Document;
struct Page;
struct PageObject;
struct TextPage;
struct Font;
} // namespace plexa::pdfapi

namespace plexa::pdf {

// One path operation. Kinds: 0 move-to, 1 line-to, 2 cubic (two control
// points, then the end point), 3 rectangle (two opposite corners), 4 close.
struct PathOp
{
    std::uint8_t kind = 0;
    Point2D<double> points[3]{};
};

struct PathStyle
{
    bool stroke = false;
    bool fill = false;
    bool even_odd = false;
    double width = 1.0;          // in the object's own units
    bool round_cap = false;
    std::vector<double> dash;    // in the object's own units
    std::uint8_t stroke_color = 7;
    std::uint8_t fill_color = 7;
    std::uint32_t stroke_rgb = 0;  // 0xRRGGBB as drawn; black when not stroked
    std::uint32_t fill_rgb = 0;    // 0xRRGGBB as drawn; black when not filled
    double page_width = 1.0;     // stroke width in page units
    double axis_ratio = 1.0;     // smaller over larger scale of the object's matrix
    double axis_angle = 0.0;     // degrees, direction of the larger-scale axis
};

struct TextRun
{
    std::wstring text;                             // one code point per character
    double matrix[6] = {1, 0, 0, 1, 0, 0};         // a b c d e f; (e, f) is the origin
    double font_size = 0;                          // as the object states it, unscaled
    std::string font_name;                         // base font without the leading "/"
    std::uint8_t color = 7;                        // always 7: the fill colour is in TextStyle
};

struct TextStyle
{
    double scale = 1.0;  // always 1.0; kept for the record's layout
    bool active = true;  // always true; kept for the record's layout
    bool visible = true; // render mode is not 3
    std::uint8_t color = 7;
};

struct ImageInfo
{
    Point2D<double> top_left;  // where the unit square's (0, 1) lands
    Point2D<double> origin;    // where (0, 0) lands
    Point2D<double> x_axis;    // image of (1, 0) minus origin
    Point2D<double> y_axis;    // image of (0, 1) minus origin
    double width = 0;
    double height = 0;
    double rotation = 0;       // degrees of x_axis
    std::vector<std::uint8_t> rgba; // empty when the image comes as geometry only
    std::int32_t pixel_width = 0;
    std::int32_t pixel_height = 0;
};

struct ClipPath
{
    std::vector<PathOp> ops; // every sub-path of one object's clip
    PathStyle style;         // always at its defaults
};

// Receives one page of `parse_page`. Arguments live only for the call.
class IConsumer
{
public:
    virtual ~IConsumer() = default;
    virtual void begin_page(double width, double height) = 0;
    virtual void add_path(const PathOp *ops, std::size_t count, const PathStyle &style) = 0;
    virtual void add_text(const TextRun &run, const TextStyle &style) = 0;
    virtual void add_image(const ImageInfo &image) = 0;
    virtual void end_page() = 0;
};

// A consumer that also derives from this receives the clip paths of path objects.
class IClipSink
{
public:
    virtual ~IClipSink() = default;
    virtual void add_clip_path(const ClipPath &clip) = 0;
};

// A rendered page: RGBA rows of width × 4 bytes, top row first.
struct PageBitmap
{
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double page_width = 0;  // points, display orientation
    double page_height = 0;
};

// Text a page keeps in a Square annotation titled "AutoCAD SHX Text".
struct EmbeddedTextEvidence
{
    std::uint8_t kind = 0;
    std::wstring text;
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
};

using GlyphContours = std::vector<std::vector<PathOp>>;

inline constexpr std::uint64_t kMaxDecodedPixelsPerPage = 40'000'000;

class PdfiumParser
{
public:
    // The first living reader starts the PDF layer, the last one stops it.
    PdfiumParser();
    ~PdfiumParser();
    PdfiumParser(const PdfiumParser &) = delete;
    PdfiumParser &operator=(const PdfiumParser &) = delete;

    // False for a missing, unreadable, empty or refused file; no document then.
    bool open(const std::string &path);
    bool open(const std::filesystem::path &path);
    // After a failed open: the file is an encrypted PDF that needs a password.
    bool needs_password() const;
    void close();
    int page_count() const;

    // Walks one page into the consumer; false (consumer untouched) when the
    // page cannot be loaded. A bad object is reported on standard error and skipped.
    // Images are decoded up to kMaxDecodedPixelsPerPage pixels a page; the
    // rest come by geometry and pixel size only, with a note on standard error.
    bool parse_page(int page, IConsumer &consumer);
    // A walk that only counts and measures: images give their pixel size
    // without decoding (ImageInfo::rgba stays empty) and text runs get no
    // glyph outlines. It needs no memory for samples, however large the
    // images are. Off by default.
    void set_sizes_only(bool sizes_only);
    // Glyph outlines of the index-th text run of the last walk, in page space.
    GlyphContours run_glyph_outlines(std::size_t index) const;

    std::wstring page_text(int page) const;
    int page_rotation(int page) const;
    bool page_size(int page, double &width, double &height) const;
    bool render_page(int page, double scale, PageBitmap &bitmap) const;
    std::vector<EmbeddedTextEvidence> embedded_text_evidence(int page) const;

private:
    struct Private;
    pdfapi::Page *load_page(int page) const;

    Private *d;
};

// Reads the whole file into `bytes` and opens the document from it; null when
// the path is no readable, non-empty regular file or the layer refuses it.
// `bytes` stays untouched and alive until the document is closed. The layer
// must be started (a living PdfiumParser, or pdfapi::init_library).
pdfapi::Document *load_document_from_file(const std::filesystem::path &path, std::vector<std::uint8_t> &bytes,
                                          const char *password);

// The outlines of the characters the text page attributes to `object`, at
// `font_size`, in unrotated page space; true when at least one contour came out.
bool get_glyph_outlines(pdfapi::TextPage *text_page, pdfapi::PageObject *object, pdfapi::Font *font,
                        double font_size, GlyphContours &out);

std::uint8_t nearest_aci(unsigned int r, unsigned int g, unsigned int b);

// The text layer's characters in order, zeros left out; empty for a null page.
std::wstring page_text_utf16(pdfapi::Page *page);

// 0 usable, 1 unreliable, 2 empty.
int assess_text_quality(const std::wstring &text, const std::wstring &second_text, const std::string &font_name);

} // namespace plexa::pdf
