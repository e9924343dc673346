#pragma once

// The page objects the content interpreter builds. A page owns its objects; a
// form object owns its children, whose matrices and bounds are relative to the
// form object's space.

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

struct Rgba
{
    unsigned r = 0, g = 0, b = 0, a = 255;
};

// One character a show operator drew.
struct TextChar
{
    uint32_t code = 0;
    double x = 0;       // pen position along the text line, text-matrix space
    double advance = 0; // in the same units
};

} // namespace plexa::pdfapi

struct plexa::pdfapi::PageObject
{
    int type = PAGEOBJ_UNKNOWN;
    Matrix matrix;
    bool hasBounds = false;
    Rect bounds;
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
    std::vector<TextChar> chars;

    // image
    int pixelWidth = 0, pixelHeight = 0;
    QPDFObjectHandle imageStream; // null for an inline image
    bool inlineImage = false;

    // form
    std::vector<std::unique_ptr<PageObject>> children;

    ObjectEdit edit;
};

namespace plexa::pdfapi {

// Walks a page's content into objects. Damage stops the walk where it is; the
// objects read so far stay.
std::vector<std::unique_ptr<PageObject>> interpret_page(QPDFObjectHandle page, QPDFObjectHandle resources,
                                                        DocumentCore *core);

// The page's objects, read on first use.
std::vector<std::unique_ptr<PageObject>> &page_objects(Page *page);

} // namespace plexa::pdfapi
