#pragma once

// The PDF editing layer: new documents and pages, page objects made, changed,
// inserted and removed, page content generated, fonts loaded and embedded as
// subsets, documents saved. Same conventions as the reading layer (PdfApi.h):
// a null handle or false for a failure, one thread per document.
//
// Ownership: an object made by a create call belongs to the caller until
// page_insert_object gives it to the page; page_remove_object gives it back.
// The caller destroys what it owns with page_obj_destroy. A loaded font is
// the caller's handle, closed with font_close; the document keeps what the
// objects drawn with it need, so closing the font early is safe.
//
// Content generation keeps the page's own content byte for byte except the
// operators of removed or changed objects, and draws new and changed objects
// after it. Handles read from the page stay valid across generations.

#include "pdf/pdfapi/PdfApi.h"

#include <cstddef>
#include <cstdint>

namespace plexa::pdfapi {

// Font types for text_load_font.
constexpr int FONT_TYPE1 = 1;
constexpr int FONT_TRUETYPE = 2;

// Save flags. Every save is a full rewrite; the flags are accepted as given.
constexpr unsigned long SAVE_INCREMENTAL = 1;
constexpr unsigned long SAVE_NO_INCREMENTAL = 2;

// A destination for saved bytes: write_block is called with consecutive
// blocks and answers nonzero on success; a zero fails the save.
struct FileWrite
{
    int version = 1;
    int (*write_block)(FileWrite *self, const void *data, unsigned long size) = nullptr;
};

// An empty document, no pages.
Document *create_new_document();
// Copies pages of `src_doc` into `dest_doc` before `index` (past the end
// appends). `page_indices` null with length 0 takes every page. Pages keep
// their size, boxes, rotation, resources and content. False for a bad index,
// with nothing inserted.
bool import_pages_by_index(Document *dest_doc, Document *src_doc, const int *page_indices,
                           unsigned long length, int index);

// A new page of width x height points before `page_index` (past the end
// appends); the caller closes it with close_page.
Page *page_new(Document *document, int page_index, double width, double height);
void page_set_media_box(Page *page, float left, float bottom, float right, float top);
void page_set_crop_box(Page *page, float left, float bottom, float right, float top);
// Quarter turns, 0 to 3.
void page_set_rotation(Page *page, int rotate);

// A text object drawn with `font` (a loaded font of this document) at `font_size`.
PageObject *page_obj_create_text_obj(Document *document, Font *font, float font_size);
// A text object with the standard font `font` ("Helvetica").
PageObject *page_obj_new_text_obj(Document *document, const char *font, float font_size);
// Sets the text, UTF-16 with a terminating zero, of a new or a read text object.
bool text_set_text(PageObject *text_object, const unsigned short *text);
bool page_obj_set_matrix(PageObject *page_object, const FsMatrix *matrix);
bool page_obj_set_fill_color(PageObject *page_object, unsigned int r, unsigned int g, unsigned int b,
                             unsigned int a);
bool page_obj_set_stroke_color(PageObject *page_object, unsigned int r, unsigned int g, unsigned int b,
                               unsigned int a);

// A rectangle path in page space, black, painted only once path_set_draw_mode
// says how.
PageObject *page_obj_create_new_rect(float x, float y, float w, float h);
bool path_set_draw_mode(PageObject *path, int fillmode, bool stroke);

// An image object without an image until image_obj_set_bitmap.
PageObject *page_obj_new_image_obj(Document *document);
// Copies the bitmap's pixels (BGRA, BGRx, BGR or gray; alpha dropped) into the
// image; the bitmap may go afterwards. `pages` is accepted and not needed.
bool image_obj_set_bitmap(Page **pages, int count, PageObject *image_object, Bitmap *bitmap);
// The same pixels as a JPEG (DCTDecode) of `quality` 1..100: gray stays one
// component, colour is RGB. A JPEG scan written back as JPEG keeps its size.
bool image_obj_set_jpeg_bitmap(PageObject *image_object, Bitmap *bitmap, int quality);
// The bitmap (gray, or the colour's luma) thresholded at 128 as a 1-bit
// DeviceGray image: Group 4 fax (CCITTFaxDecode, as office scanners write
// their pages) when `fax`, else Flate. A 1-bit scan written back at 8 bits
// is eight times its size for the same ink.
bool image_obj_set_bilevel_bitmap(PageObject *image_object, Bitmap *bitmap, bool fax);
// Gives an image written by the calls above the colour space of `source`
// (an image of the same document) where that keeps every value: an
// ICC-based, CalGray or CalRGB space, or the base of an indexed one, with
// the written image's component count. The same objects are referred to, so
// a scan keeps its own ICC profile. False, and nothing changed, otherwise.
bool image_obj_set_color_space_of(PageObject *image_object, PageObject *source);
// The bitmap (gray, BGR, BGRx or BGRA) as indices into the palette of `source`,
// an indexed image of the same document: its colour space object and depth
// are kept. False, and nothing changed, when `source` is not indexed or a
// pixel's colour is no entry of its palette.
bool image_obj_set_indexed_bitmap(PageObject *image_object, Bitmap *bitmap, PageObject *source);
// `width` x `height` pixels of C M Y K ink amounts (0 none, 255 full; rows
// without padding, as image_obj_get_cmyk_samples gives them) in the colour
// space object and /Decode of `source`, an 8-bit CMYK image of the same
// document: a JPEG of `quality` 1..100 (an Adobe-style CMYK JPEG, samples
// inverted where the source's decode inverts them), or Flate for 0. False,
// and nothing changed, when `source` is no such image or the encoder fails.
bool image_obj_set_cmyk_samples(PageObject *image_object, const uint8_t *cmyk, int width, int height, int quality,
                                PageObject *source);
// The unit square to page space.
bool image_obj_set_matrix(PageObject *image_object, double a, double b, double c, double d, double e,
                          double f);

// The page takes the object; it is drawn by the next content generation.
void page_insert_object(Page *page, PageObject *page_object);
// Takes an object off the page (not out of a form); the caller owns it again.
bool page_remove_object(Page *page, PageObject *page_object);
// Frees an object the caller owns; one on a page is left alone.
void page_obj_destroy(PageObject *page_object);
// Writes the page's content from its objects (see the header comment).
bool page_generate_content(Page *page);
// Drops the entries of the page's own resources that its content no longer
// names: a page drawn anew keeps no stream of what it drew before. Call it
// after the page's last content generation.
bool page_remove_unreferenced_resources(Page *page);

// Loads a TrueType, OpenType or collection font from the caller's bytes
// (copied). A collection uses its face whose family names "SC", else face 0.
// The font is embedded as a subset of the glyphs used, when saved. Null for
// bytes that are no font.
Font *text_load_font(Document *document, const uint8_t *data, uint32_t size, int font_type, bool cid);
// "Helvetica", not embedded; null for another name.
Font *text_load_standard_font(Document *document, const char *font);
void font_close(Font *font);

// A mark with no parameters, innermost; returned for setting them.
PageObjectMark *page_obj_add_mark(PageObject *page_object, const char *name);
bool page_obj_mark_set_int_param(Document *document, PageObject *page_object, PageObjectMark *mark,
                                 const char *key, int value);

// Writes the whole document through `file_write` (flags accepted, always a
// full rewrite). False when the writer fails or the document cannot be written.
bool save_as_copy(Document *document, FileWrite *file_write, unsigned long flags);

// Characters set since the document was opened that the chosen font has no
// glyph for (drawn with glyph 0). White space the font lacks is drawn with its
// space glyph at the white space's own width and not counted.
int document_missing_glyph_count(Document *document);

// True when `font` (a font loaded by text_load_font or text_load_standard_font)
// draws the code point with a glyph of its own; white space it lacks counts as
// drawn, as text_set_text draws it with the space glyph.
bool font_has_glyph(Font *font, uint32_t code_point);

// Page space to the page's display space in points: the visible box's lower
// left corner at the origin, the page's rotation applied, y up.
bool page_get_display_matrix(Page *page, FsMatrix *matrix);
// Replaces the annotation's /Rect (normalised).
bool annot_set_rect(Annotation *annot, const FsRectF *rect);
// Multiplies the /Matrix of every appearance stream (/N, /R, /D, states
// included) by the linear part of `matrix`, so the appearance turns with it.
bool annot_transform_appearance(Annotation *annot, const FsMatrix *matrix);

} // namespace plexa::pdfapi
