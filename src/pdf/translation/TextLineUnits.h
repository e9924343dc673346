#pragma once

#include "pdf/reader/TextLineReconstructor.h"
#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TranslationProvider.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Page;
struct PageObject;
struct TextPage;
} // namespace plexa::pdfapi

namespace plexa::scan_pdf {
struct ReconstructedText;
} // namespace plexa::scan_pdf

// The editable text of one PDF page turned into translation units: the page's
// visible text objects are collected, OCR texts written back by the scan
// rewriter are marked, and the objects are regrouped into reading lines, one
// unit per line with what placement needs. Coordinates are page points, y up;
// angles in degrees. PDF layer calls must stay on the page's thread.
namespace plexa::translation {

// One text object of a page. The handle is owned by the page.
struct PageTextObject
{
    plexa::pdfapi::PageObject *object = nullptr;
    std::int32_t object_index = -1; // among the page's top-level objects
    std::string text;               // trimmed of spaces, tabs and line breaks
    double left = 0;
    double bottom = 0;
    double right = 0;
    double top = 0;
    std::array<double, 8> quad{}; // x1, y1, ..., x4, y4
    double angle = 0;             // (-180, 180]; 0 when the matrix is unreadable
    double font_size = 0;         // effective size; 0 when unknown
    std::int32_t fill_r = 0;
    std::int32_t fill_g = 0;
    std::int32_t fill_b = 0;
    std::int32_t fill_a = 255;
    bool ocr_text = false;
    bool keep_alone = false; // never joined with another text into one line
    // A space is drawn as its first or last glyph: a word break that the
    // trimmed text and the bounds (which take the space's advance) hide.
    bool leading_space = false;
    bool trailing_space = false;
    // A sign drawn in a gap of another object's line (list position of that
    // object, whose text holds the sign now); -1 for an object of its own.
    std::int32_t inset_host = -1;
};

// An extent in the frame of a line's baseline: u along it, v across it.
struct OrientedExtent
{
    double umin = 0;
    double umax = 0;
    double vmin = 0;
    double vmax = 0;
};

// One text line of a page. The source objects point into the caller's list
// of PageTextObject, which must outlive the unit and stay where it is.
struct TextLineUnit : TranslationUnit
{
    std::vector<PageTextObject *> source_objects; // in reading order
    std::int32_t alignment = 0;                   // 0 start, 1 centred, 2 end
    bool single_line = false;
    double source_size = 0; // points; 0 when unknown
    bool has_oriented_box = false;
    double umin = 0;
    double umax = 0;
    double vmin = 0;
    double vmax = 0;
    bool cover = false;
    bool ocr_text = false;
    std::int32_t fill_r = 0;
    std::int32_t fill_g = 0;
    std::int32_t fill_b = 0;
    std::int32_t fill_a = 255;
    double line_measure = 0; // weakest join score of the line, 0..1
    std::vector<OrientedExtent> line_boxes;
};

// The page report's entry for a unit before any route has handled it.
PdfRegionReport source_region_report(const TextLineUnit &unit);

// "p0001-r0001": page from 0, unit number from 1, each padded to four digits.
std::string pdf_unit_id(int page_index, std::size_t unit_number);

// The visible text objects among the page's top-level objects. Text in Form
// XObjects is never taken: with `refuse_form_text` such a form fails the page
// (empty list, `error` set), otherwise it stays on the page and leaves a note.
// On success `error` is left as it was. Text that is empty after trimming is
// taken only with `include_empty`.
std::vector<PageTextObject> collect_page_text_objects(plexa::pdfapi::Page *page, plexa::pdfapi::TextPage *text_page,
                                                      bool refuse_form_text, std::string &error,
                                                      std::vector<std::string> &notes, bool include_empty);

// Whether `object` is a form holding a text object, directly or in forms inside it.
bool form_contains_text(plexa::pdfapi::PageObject *object);

// Marks the objects that carry a text written back by OCR; each object is
// taken by at most one text, the last objects first. A text taken from the
// document's own embedded evidence is an exact line and stays alone.
void mark_ocr_text_objects(std::vector<PageTextObject> &objects,
                           const std::vector<plexa::scan_pdf::ReconstructedText> &texts);

// Office producers draw a sign their text font lacks (the diameter sign,
// superscript and subscript digits and the like) from another font, as an
// object of its own placed in the gap its host line left for it. Such a sign
// is folded into its host: the host's text takes the sign where it stands,
// spaced by the text layer's word-gap rule, and the sign is marked with
// `inset_host`. Signs beside no gap stay objects of their own.
void fold_inset_signs(std::vector<PageTextObject> &objects, plexa::pdfapi::TextPage *text_page);

// The object route's marks on a page's objects: the texts written back by
// OCR (every object when OCR read the whole page), then the folded signs.
// In that order: OCR texts are found by their text as written, and they
// neither take signs nor are folded into another line.
void mark_page_text_objects(std::vector<PageTextObject> &objects, plexa::pdfapi::TextPage *text_page,
                            const std::vector<plexa::scan_pdf::ReconstructedText> &ocr_texts, bool read_whole_by_ocr);

// Adds each folded sign of `objects` to the sources of the unit holding its
// host, right after the host.
void attach_inset_signs(std::vector<TextLineUnit> &units, std::vector<PageTextObject> &objects);

// The text-line units of a page in reading order, numbered from 1. Labels that
// are not language (axis labels; with `protect` compact codes and OLE
// placeholders too) are dropped with a note and stay on the page as drawn.
// `separate_objects` are list positions that must each form a line alone;
// `rules` are the page's drawn straight segments (table rules keep cells apart).
// Folded signs form no line of their own: they join their host's unit.
std::vector<TextLineUnit> build_text_line_units(int page_index, std::vector<PageTextObject> &objects,
                                                bool outline_page, bool protect, std::vector<std::string> &notes,
                                                const std::set<std::size_t> *separate_objects, double page_width,
                                                double page_height,
                                                const std::vector<layout::NativeTextBarrier> &rules = {});

} // namespace plexa::translation
