#pragma once

// The PDF reading layer: one function per call of the PDF library the engine
// was written against, with the same arguments, results and failure
// conventions (a null handle, or false with the out-parameters untouched).
// Names follow one rule: the group first, then the call, in snake case.
//
// Handles are opaque. A document is used by one thread at a time; distinct
// documents may be used on different threads at once. A page, text page or
// object handle belongs to its document's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plexa::pdfapi {

struct Document;
struct Page;
struct PageObject;
struct PageObjectMark;
struct PathSegment;
struct ClipPath;
struct Font;
struct TextPage;
struct GlyphPath;
struct Bitmap;
struct Annotation;

// An affine matrix as the layer hands it out: x' = a x + c y + e, y' = b x + d y + f.
struct FsMatrix
{
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// A rectangle as the layer hands it out (note the order: top before bottom).
struct FsRectF
{
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Four corners: (x1, y1) bottom left, then bottom right, top right, top left
// of the object's own box, in its holder's space.
struct FsQuadPointsF
{
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0, x4 = 0, y4 = 0;
};

// Page object types.
constexpr int PAGEOBJ_UNKNOWN = 0;
constexpr int PAGEOBJ_TEXT = 1;
constexpr int PAGEOBJ_PATH = 2;
constexpr int PAGEOBJ_IMAGE = 3;
constexpr int PAGEOBJ_SHADING = 4;
constexpr int PAGEOBJ_FORM = 5;

// Path segment types and fill modes.
constexpr int SEGMENT_UNKNOWN = -1;
constexpr int SEGMENT_LINETO = 0;
constexpr int SEGMENT_BEZIERTO = 1;
constexpr int SEGMENT_MOVETO = 2;
constexpr int FILLMODE_NONE = 0;
constexpr int FILLMODE_ALTERNATE = 1;
constexpr int FILLMODE_WINDING = 2;

// Library start and stop, counted: the first start sets the layer up, the
// stop that brings the count to zero releases what no document holds. A
// document keeps what it uses alive, so a stop never pulls anything from
// under an open document; a stop without a start does nothing.
void init_library();
void destroy_library();
// Number of starts not yet matched by a stop.
int library_use_count();

// Opens a document from the caller's buffer, which must stay unchanged and
// alive until close_document. A null or empty password tries the empty one.
// Null for a damaged, non-PDF or encrypted document the password does not open.
Document *load_mem_document(const void *data_buf, int size, const char *password);
Document *load_mem_document64(const void *data_buf, std::size_t size, const char *password);
// Opens a file; the layer keeps its own copy of the bytes.
Document *load_document(const char *file_path, const char *password);
// Pages still open stay usable until closed.
void close_document(Document *document);

// Why the last document load on this thread failed (LOAD_ERR_SUCCESS after one
// that opened): LOAD_ERR_PASSWORD for an encrypted document the password does not
// open, LOAD_ERR_FORMAT for one that is damaged or no PDF, LOAD_ERR_FILE for no bytes.
inline constexpr int LOAD_ERR_SUCCESS = 0;
inline constexpr int LOAD_ERR_FILE = 2;
inline constexpr int LOAD_ERR_FORMAT = 3;
inline constexpr int LOAD_ERR_PASSWORD = 4;
int get_last_error();

int get_page_count(Document *document);
// Signature fields that carry a value (/Sig with /V).
int get_signature_count(Document *document);

// Null for a missing document or an index outside the pages.
Page *load_page(Document *document, int page_index);
void close_page(Page *page);

// Size in points of the crop box (within the media box), in display
// orientation: width and height swap on a quarter or three-quarter turn.
float get_page_width_f(Page *page);
float get_page_height_f(Page *page);
double get_page_width(Page *page);
double get_page_height(Page *page);
// Rotation in quarter turns, 0 to 3; -1 for a null page.
int page_get_rotation(Page *page);
// The boxes as the page dictionary (or an ancestor) states them; false when absent.
bool page_get_media_box(Page *page, float *left, float *bottom, float *right, float *top);
bool page_get_crop_box(Page *page, float *left, float *bottom, float *right, float *top);

// Page space to a device rectangle (start, size, in pixels, y down) shown
// with an extra `rotate` quarter turns, and back.
bool page_to_device(Page *page, int start_x, int start_y, int size_x, int size_y, int rotate,
                    double page_x, double page_y, int *device_x, int *device_y);
bool device_to_page(Page *page, int start_x, int start_y, int size_x, int size_y, int rotate,
                    int device_x, int device_y, double *page_x, double *page_y);

// Page objects, in content order, read on first use. Form objects hold their
// children, whose matrices and bounds are relative to the form object's space.
int page_count_objects(Page *page);
PageObject *page_get_object(Page *page, int index);
int form_obj_count_objects(PageObject *form_object);
PageObject *form_obj_get_object(PageObject *form_object, unsigned long index);

int page_obj_get_type(PageObject *page_object);
// The object's space to its holder's: the page, or the form it belongs to.
bool page_obj_get_matrix(PageObject *page_object, FsMatrix *matrix);
// Text: the glyphs' ink together with the pen's extent over the font's
// ascent and descent, so that a text without ink (spaces) still has a box.
bool page_obj_get_bounds(PageObject *page_object, float *left, float *bottom, float *right, float *top);
// The object's own box (text space for text, the unit square for an image,
// form space for a form) turned by its matrix: a turned object gets a turned
// quadrilateral rather than the axis-aligned box around it.
bool page_obj_get_rotated_bounds(PageObject *page_object, FsQuadPointsF *quad_points);
// Colours as 0..255 channels; alpha from the graphics state.
bool page_obj_get_fill_color(PageObject *page_object, unsigned int *r, unsigned int *g, unsigned int *b,
                             unsigned int *a);
bool page_obj_get_stroke_color(PageObject *page_object, unsigned int *r, unsigned int *g, unsigned int *b,
                               unsigned int *a);
bool page_obj_get_stroke_width(PageObject *page_object, float *width);
int page_obj_get_line_cap(PageObject *page_object);
int page_obj_get_line_join(PageObject *page_object);
int page_obj_get_dash_count(PageObject *page_object);
bool page_obj_get_dash_array(PageObject *page_object, float *dash_array, std::size_t dash_count);
bool page_obj_get_dash_phase(PageObject *page_object, float *phase);

// Marked-content marks the object lies within, outermost first.
int page_obj_count_marks(PageObject *page_object);
PageObjectMark *page_obj_get_mark(PageObject *page_object, unsigned long index);
// The name as UTF-16LE with a terminating zero; `*out_buflen` gets the byte
// length needed, and the name is written when `buflen` holds it.
bool page_obj_mark_get_name(PageObjectMark *mark, unsigned short *buffer, unsigned long buflen,
                            unsigned long *out_buflen);
int page_obj_mark_count_params(PageObjectMark *mark);
bool page_obj_mark_get_param_int_value(PageObjectMark *mark, const char *key, int *out_value);

// Path segments in the object's space.
int path_count_segments(PageObject *path);
PathSegment *path_get_path_segment(PageObject *path, int index);
bool path_segment_get_point(PathSegment *segment, float *x, float *y);
int path_segment_get_type(PathSegment *segment);
bool path_segment_get_close(PathSegment *segment);
bool path_get_draw_mode(PageObject *path, int *fillmode, bool *stroke);

bool text_obj_get_font_size(PageObject *text, float *size);
// Text render mode 0..7; -1 for what is no text object.
int text_obj_get_text_render_mode(PageObject *text);

bool image_obj_get_image_pixel_size(PageObject *image, unsigned int *width, unsigned int *height);
// The image's samples, decoded on this call: BITMAP_GRAY for one gray
// component, a palette over one (and stencil masks: painted samples black),
// else BITMAP_BGR; the caller
// destroys it. JPX images, and JBIG2 or fax images behind another filter,
// which the layer does not decode, give a bitmap of the right size with
// zero samples. Null when the object is
// no image or its data cannot be read.
Bitmap *image_obj_get_bitmap(PageObject *image);
// Bits per component of the image's samples as stored (1 for a stencil
// mask); 0 for no image.
int image_obj_get_bits_per_component(PageObject *image);
// The family of the image's colour space (COLORSPACE_*; UNKNOWN for a
// stencil mask, no colour space or no image).
int image_obj_get_color_space(PageObject *image);
// Decoded samples the layer hands out: the decoder's own buffer, not a
// copy, so a large scan's samples are held once.
struct Samples
{
    std::shared_ptr<uint8_t> bytes;
    std::size_t length = 0;
    uint8_t *data() const { return bytes.get(); }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    uint8_t &operator[](std::size_t index) const { return bytes.get()[index]; }
    void clear() { bytes.reset(), length = 0; }
};
// An 8-bit CMYK image XObject's samples as ink amounts (0 none, 255 full),
// C M Y K a pixel, rows top down, its /Decode applied: DeviceCMYK or an ICC
// profile of four components with the default or the inverted decode (see
// image_obj_set_cmyk_samples). False, `out` empty, for any other image.
bool image_obj_get_cmyk_samples(PageObject *image, Samples &out);
// `pixels` C M Y K ink amounts as B G R, converted as the layer draws CMYK.
void cmyk_to_bgr(const uint8_t *cmyk, std::size_t pixels, uint8_t *bgr);
// The name of filter `index` of the image's stream ("DCTDecode", no slash)
// with a terminating zero; returns the length needed (0 for no such filter)
// and writes it when `buflen` holds it.
unsigned long image_obj_get_image_filter(PageObject *image, int index, void *buffer, unsigned long buflen);
// The image's stream data as stored, no filter undone; returns the length
// and writes it when `buflen` holds it. 0 for no image.
unsigned long image_obj_get_image_data_raw(PageObject *image, void *buffer, unsigned long buflen);
// The same into `out` in one read of the stream. False for no image.
bool image_obj_get_image_data_raw(PageObject *image, std::vector<uint8_t> &out);

// The clip in force for the object, in page space (form space in a form);
// null when nothing clips it. Owned by the object.
ClipPath *page_obj_get_clip_path(PageObject *page_object);
int clip_path_count_paths(ClipPath *clip_path);
int clip_path_count_path_segments(ClipPath *clip_path, int path_index);
PathSegment *clip_path_get_path_segment(ClipPath *clip_path, int path_index, int segment_index);

// The font of a text object, owned by it; null for what is no text object.
Font *text_obj_get_font(PageObject *text);
// The same value for every text object drawn with one font dictionary of the
// document (handles of text_obj_get_font differ per object); only compared.
// Null for no font.
const void *font_get_identity(Font *font);
// The font's /BaseFont with a terminating zero; returns the length needed
// (0 without a name) and writes it when `length` holds it.
std::size_t font_get_base_font_name(Font *font, char *buffer, std::size_t length);
// The text of a text object as UTF-16LE with a terminating zero; returns the
// byte length needed and writes it when `length` holds it.
unsigned long text_obj_get_text(PageObject *text_object, TextPage *text_page, unsigned short *buffer,
                                unsigned long length);

// The page's characters in content order (form contents included), one per
// code point, with a generated CR LF at a line change and a generated space
// at a gap wider than 0.15 em. A text page refers to its page: close it first.
TextPage *text_load_page(Page *page);
void text_close_page(TextPage *text_page);
int text_count_chars(TextPage *text_page);
// The code point; 0 for a bad index.
unsigned int text_get_unicode(TextPage *text_page, int index);
// 1 for a generated character, 0 for a drawn one, -1 for a bad index.
int text_is_generated(TextPage *text_page, int index);
// The glyph's ink box (page space); a glyph without ink gives its advance
// over the font's ascent and descent. Note the order: left, right, bottom, top.
bool text_get_char_box(TextPage *text_page, int index, double *left, double *right, double *bottom, double *top);
// The pen's box: the advance over the font's ascent and descent, page space.
bool text_get_loose_char_box(TextPage *text_page, int index, FsRectF *rect);
// The pen position the glyph was drawn at (vertical writing: its top centre).
bool text_get_char_origin(TextPage *text_page, int index, double *x, double *y);
// The glyph's space to page space without the font size: a glyph path at
// the font size lands on the ink through it.
bool text_get_matrix(TextPage *text_page, int index, FsMatrix *matrix);
// The text object that drew the character; null for a generated one.
PageObject *text_get_text_object(TextPage *text_page, int index);
double text_get_font_size(TextPage *text_page, int index);
// Up to `count` characters from `start_index` as UTF-16 into `result`, which
// holds count + 1 units: a character beyond the basic plane takes two units,
// and the text stops where one would not fit. Returns the units written with
// the terminating zero; 0 for a bad start or count.
int text_get_text(TextPage *text_page, int start_index, int count, unsigned short *result);

// A glyph's outline at a font size, in glyph space (the font size applied, no
// other matrix): `glyph` is the code point the text page gives, or a code the
// font maps to none. Conics come as cubics; the last segment of each contour
// closes. Owned by the font; null when the font has no such glyph.
GlyphPath *font_get_glyph_path(Font *font, uint32_t glyph, float font_size);
int glyph_path_count_glyph_segments(GlyphPath *glyph_path);
PathSegment *glyph_path_get_glyph_path_segment(GlyphPath *glyph_path, int index);
bool font_get_ascent(Font *font, float font_size, float *ascent);
bool font_get_descent(Font *font, float font_size, float *descent);

// Annotation subtypes.
constexpr int ANNOT_UNKNOWN = 0;
constexpr int ANNOT_TEXT = 1;
constexpr int ANNOT_LINK = 2;
constexpr int ANNOT_FREETEXT = 3;
constexpr int ANNOT_LINE = 4;
constexpr int ANNOT_SQUARE = 5;
constexpr int ANNOT_CIRCLE = 6;
constexpr int ANNOT_POLYGON = 7;
constexpr int ANNOT_POLYLINE = 8;
constexpr int ANNOT_HIGHLIGHT = 9;
constexpr int ANNOT_UNDERLINE = 10;
constexpr int ANNOT_SQUIGGLY = 11;
constexpr int ANNOT_STRIKEOUT = 12;
constexpr int ANNOT_STAMP = 13;
constexpr int ANNOT_CARET = 14;
constexpr int ANNOT_INK = 15;
constexpr int ANNOT_POPUP = 16;
constexpr int ANNOT_FILEATTACHMENT = 17;
constexpr int ANNOT_SOUND = 18;
constexpr int ANNOT_MOVIE = 19;
constexpr int ANNOT_WIDGET = 20;
constexpr int ANNOT_SCREEN = 21;
constexpr int ANNOT_PRINTERMARK = 22;
constexpr int ANNOT_TRAPNET = 23;
constexpr int ANNOT_WATERMARK = 24;
constexpr int ANNOT_THREED = 25;
constexpr int ANNOT_RICHMEDIA = 26;
constexpr int ANNOT_XFAWIDGET = 27;
constexpr int ANNOT_REDACT = 28;

// Annotations listed by the page (/Annots entries that are dictionaries).
int page_get_annot_count(Page *page);
// The annotation at an index below the count; the caller closes it with
// page_close_annot. It stays readable after its page closes.
Annotation *page_get_annot(Page *page, int index);
void page_close_annot(Annotation *annot);
// ANNOT_*; ANNOT_UNKNOWN for a subtype not listed, -1 for a null annotation.
int annot_get_subtype(Annotation *annot);
// A string entry ("Contents", "T", key without the slash) as UTF-16LE with a
// terminating zero; returns the byte length needed (2 for an absent or
// non-text entry, 0 for a null annotation or key) and writes it when
// `buflen` holds it.
unsigned long annot_get_string_value(Annotation *annot, const char *key, unsigned short *buffer,
                                     unsigned long buflen);
// The /Rect, normalised (left <= right, bottom <= top); false when absent or damaged.
bool annot_get_rect(Annotation *annot, FsRectF *rect);

// Colour space families.
constexpr int COLORSPACE_UNKNOWN = 0;
constexpr int COLORSPACE_DEVICEGRAY = 1;
constexpr int COLORSPACE_DEVICERGB = 2;
constexpr int COLORSPACE_DEVICECMYK = 3;
constexpr int COLORSPACE_CALGRAY = 4;
constexpr int COLORSPACE_CALRGB = 5;
constexpr int COLORSPACE_LAB = 6;
constexpr int COLORSPACE_ICCBASED = 7;
constexpr int COLORSPACE_SEPARATION = 8;
constexpr int COLORSPACE_DEVICEN = 9;
constexpr int COLORSPACE_INDEXED = 10;
constexpr int COLORSPACE_PATTERN = 11;

// Bitmap formats.
constexpr int BITMAP_UNKNOWN = 0;
constexpr int BITMAP_GRAY = 1;
constexpr int BITMAP_BGR = 2;
constexpr int BITMAP_BGRX = 3;
constexpr int BITMAP_BGRA = 4;

// A BGRA bitmap (BGRx without alpha) owned by the layer, rows top down.
Bitmap *bitmap_create(int width, int height, int alpha);
// `format` BITMAP_GRAY, BGR, BGRX or BGRA; with a buffer the caller's memory
// is used (rows `stride` bytes apart), else the layer's.
Bitmap *bitmap_create_ex(int width, int height, int format, void *first_scan, int stride);
void bitmap_destroy(Bitmap *bitmap);
// Fills a rectangle with 0xAARRGGBB.
bool bitmap_fill_rect(Bitmap *bitmap, int left, int top, int width, int height, unsigned long color);
void *bitmap_get_buffer(Bitmap *bitmap);
int bitmap_get_width(Bitmap *bitmap);
int bitmap_get_height(Bitmap *bitmap);
int bitmap_get_stride(Bitmap *bitmap);
int bitmap_get_format(Bitmap *bitmap);

// Draws the page into the device rectangle (start, size) of the bitmap,
// turned by `rotate` extra quarter turns, over what the bitmap holds.
// Annotations are not drawn; `flags` is accepted and ignored.
void render_page_bitmap(Bitmap *bitmap, Page *page, int start_x, int start_y, int size_x, int size_y,
                        int rotate, int flags);

} // namespace plexa::pdfapi
