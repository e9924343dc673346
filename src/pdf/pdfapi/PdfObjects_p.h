#pragma once

// The page objects the content interpreter builds. A page owns its objects; a
// form object owns its children, whose matrices and bounds are relative to the
// form object's space.

#include "pdf/pdfapi/PdfColor_p.h"
#include "pdf/pdfapi/PdfEditObject_p.h"
#include "pdf/pdfapi/PdfFont_p.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct plexa::pdfapi::PathSegment
{
    float x = 0, y = 0;
    int type = 0; // SEGMENT_LINETO, SEGMENT_BEZIERTO, SEGMENT_MOVETO
    bool close = false;
};

struct plexa::pdfapi::PageObjectMark
{
    std::string name;        // without the slash
    QPDFObjectHandle params; // a dictionary or null
};

struct plexa::pdfapi::Font
{
    std::shared_ptr<const FontInfo> info;
    QPDFObjectHandle dict;
};

struct plexa::pdfapi::ClipPath
{
    // Each path in page space (form space inside a form).
    std::vector<std::vector<PathSegment>> paths;
};

namespace plexa::pdfapi {

// One character a show operator drew.
struct TextChar
{
    uint32_t code = 0;
    double x = 0;       // pen position along the text line, text-matrix space
    double advance = 0; // in the same units
    // Vertical writing: the pen's height, its move (negative: down) and where
    // the glyph's own origin lies from the pen. Zero in horizontal writing.
    double y = 0, vAdvance = 0, glyphDx = 0, glyphDy = 0;
};

} // namespace plexa::pdfapi

struct plexa::pdfapi::PageObject
{
    int type = PAGEOBJ_UNKNOWN;
    Matrix matrix;
    bool hasBounds = false;
    Rect bounds;
    // The object's own box before its matrix (text space, the image's unit
    // square, form space): bounds are this box mapped by the matrix.
    bool hasLocalBox = false;
    Rect localBox;
    std::vector<std::shared_ptr<const PageObjectMark>> marks;
    std::shared_ptr<const ClipPath> clip;
    Rgba fill, stroke;
    double strokeWidth = 1;
    int lineCap = 0, lineJoin = 0;
    std::vector<float> dash;
    float dashPhase = 0;

    // path
    std::vector<PathSegment> segments;
    int fillMode = 0; // FILLMODE_NONE, FILLMODE_ALTERNATE, FILLMODE_WINDING
    bool strokePath = false;

    // text
    Font font; // info null when the object is no text
    double fontSize = 0, rise = 0;
    int renderMode = 0;
    bool vertical = false; // written top to bottom
    std::vector<TextChar> chars;
    // Characters a show adjustment wide enough for a word space came before
    // (ascending indexes into chars): the object's text reads a space there.
    std::vector<std::size_t> spacesBefore;

    // image
    int pixelWidth = 0, pixelHeight = 0;
    QPDFObjectHandle imageStream; // null for an inline image
    bool inlineImage = false;
    // An inline image: its dictionary with the full key and value names, its
    // bytes as the content holds them, and the resources its names refer to.
    QPDFObjectHandle inlineDict;
    std::shared_ptr<const std::string> inlineData;
    QPDFObjectHandle imageResources;

    // form
    std::vector<std::unique_ptr<PageObject>> children;

    ObjectEdit edit;
};

namespace plexa::pdfapi {

// Walks a page's content into objects. Damage stops the walk where it is; the
// objects read so far stay.
std::vector<std::unique_ptr<PageObject>> interpret_page(QPDFObjectHandle page, QPDFObjectHandle resources,
                                                        DocumentCore *core);

// A character's pen box in text space: its advance over the font's descent
// `lo` and ascent `hi` (rise included); in vertical writing the glyph's width
// across the pen's move.
// Grows `r` (empty while *has is false) by a point; non-finite points are skipped.
void extend(Rect *r, bool *has, double x, double y);
// Grows `r` by a rectangle of object space mapped by `m`.
void extend_mapped(Rect *r, bool *has, const Matrix &m, const Rect &box);
Rect loose_box(const TextChar &c, bool vertical, double lo, double hi);

// A text object's own box in text space: the ink of its glyphs together with
// the pen's extent over the font's ascent and descent (see loose_box); false
// without characters. Text objects made by the layer follow the same rule.
bool text_object_box(const PageObject &object, Rect *out);

// An inline image's own dictionary or an image XObject's stream dictionary;
// null for an image without either.
QPDFObjectHandle imageDictOf(PageObject *image);

// The page's objects, read on first use.
std::vector<std::unique_ptr<PageObject>> &page_objects(Page *page);

} // namespace plexa::pdfapi
