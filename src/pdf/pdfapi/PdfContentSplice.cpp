// Content generation by splicing: the page's own content keeps every byte
// but the operators of removed and changed objects, wrapped in q ... Q; new
// and changed objects follow, each in a q ... Q of its own with an absolute
// matrix, its colours and its marks. Splicing always starts from the content
// read when editing began, so object handles stay valid across generations.

#include "pdf/pdfapi/PdfEdit_p.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace plexa::pdfapi {

namespace {

// Where an object's cut starts: a path keeps what builds it and loses only its
// painting operator (a clip on it stays); the rest lose operands and operator.
std::size_t cut_key(const PageObject *object)
{
    // Storing a cut and looking one up both go through this key, so the pieces of one show, which
    // share its start, find the same cut.
    return object->type == PAGEOBJ_PATH ? object->edit.opStart : object->edit.start;
}

// Gives the three channels only, since alpha has no colour operand and goes through alpha_state. A
// channel of 128 becomes 0.501961.
std::string color_operands(const Rgba &c)
{
    return pdf_number(c.r / 255.0) + ' ' + pdf_number(c.g / 255.0) + ' ' + pdf_number(c.b / 255.0);
}

std::string matrix_operands(const Matrix &m)
{
    return pdf_number(m.a) + ' ' + pdf_number(m.b) + ' ' + pdf_number(m.c) + ' ' + pdf_number(m.d) + ' '
           + pdf_number(m.e) + ' ' + pdf_number(m.f);
}

QPDFObjectHandle own_resources(Page *page)
{
    QPDFObjectHandle resources = page->dict.getKey("/Resources");
    if (!resources.isDictionary()) {
        // Inherited resources become the page's own before anything is added.
        resources = page->resources.isDictionary() ? page->resources.shallowCopy()
                                                   : QPDFObjectHandle::newDictionary();
        page->dict.replaceKey("/Resources", resources);
    }
    // The page keeps the same handle, so names added to the dictionary later show up in
    // page->resources as well.
    page->resources = resources;
    return resources;
}

// A graphics state giving the fill and stroke alpha, shared by name.
std::string alpha_state(Page *page, const Rgba &fill, const Rgba &stroke)
{
    QPDFObjectHandle resources = own_resources(page);
    QPDFObjectHandle states = resources.getKey("/ExtGState");
    if (!states.isDictionary()) {
        states = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/ExtGState", states);
    }
    // The name is built from both alphas, so fill 128 with stroke 255 gives /PxA128_255. Objects
    // with the same pair find the key already there and share one state.
    const std::string name = "/PxA" + std::to_string(fill.a) + "_" + std::to_string(stroke.a);
    if (!states.hasKey(name)) {
        QPDFObjectHandle state = QPDFObjectHandle::newDictionary();
        state.replaceKey("/ca", QPDFObjectHandle::newReal(fill.a / 255.0, 4, true));
        state.replaceKey("/CA", QPDFObjectHandle::newReal(stroke.a / 255.0, 4, true));
        states.replaceKey(name, state);
    }
    return name;
}

// Writes a character code as hex digits, two per byte. For a composite font it looks for the
// length whose first byte the font declares to start a code of that length: 0x8140 is too big for
// one byte, and if codeLength[0x81] is 2 it comes out as 8140. When no length matches, two bytes
// are used. A simple font always gets one byte.
std::string hex_code(const FontInfo &font, uint32_t code)
{
    int length = 1;
    if (font.composite) {
        length = 2;
        for (int n = 1; n <= 4; ++n) {
            // Skips lengths too short for the code. The n < 4 test comes first because shifting a
            // 32-bit value by 32 is undefined.
            if (n < 4 && code >> (8 * n))
                continue;
            const uint8_t first = uint8_t(code >> (8 * (n - 1)));
            if (font.codeLength[first] == n) {
                length = n;
                break;
            }
        }
    }
    char buffer[12];
    // Four bytes take a constant mask for the same reason: 1u << 32 would be undefined. The
    // longest result is eight digits and the terminator, which fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%0*" PRIX32, length * 2, code & (length == 4 ? 0xFFFFFFFFu : ((1u << (8 * length)) - 1)));
    return buffer;
}

// Opens the marks in list order. The test for skipping a mark must stay the same as in
// close_marks, or the BMC/BDC and EMC operators no longer pair up.
void open_marks(const PageObject *object, std::string &out)
{
    for (const auto &mark : object->marks) {
        if (!mark || mark->name.empty())
            continue;
        out += QPDFObjectHandle::newName("/" + mark->name).unparse();
        bool withParams = false;
        QPDFObjectHandle params = mark->params;
        try {
            withParams = params.isDictionary() && !params.getKeys().empty();
            if (withParams)
                out += ' ' + params.unparseResolved() + " BDC\n";
        } catch (const std::exception &) {
            // The text to append is built in full before it reaches out, so a throw leaves no
            // half-written operands and the mark can still be opened with BMC.
            withParams = false;
        }
        if (!withParams)
            out += " BMC\n";
    }
}

void close_marks(const PageObject *object, std::string &out)
{
    for (const auto &mark : object->marks)
        if (mark && !mark->name.empty())
            out += "EMC\n";
}

// Draws the text object as one TJ array. Scale, render mode and rise are written only when they
// differ from the PDF defaults, which hold here because the page's own content is closed off by
// its q ... Q.
void emit_text(Page *page, const PageObject *object, std::string &out)
{
    if (!object->font.info || object->chars.empty())
        return;
    const FontInfo &font = *object->font.info;
    const std::string name = resource_name(page, "/Font", object->font.dict, "PxF");
    const double size = object->fontSize;
    const double scale = object->edit.hScale;
    out += "q\n";
    if (object->fill.a != 255 || object->stroke.a != 255)
        out += alpha_state(page, object->fill, object->stroke) + " gs\n";
    out += color_operands(object->fill) + " rg " + color_operands(object->stroke) + " RG\nBT\n";
    out += name + ' ' + pdf_number(size) + " Tf\n";
    // Tz takes a percentage, so a scale of 0.8 is written as 80.
    if (scale != 1)
        out += pdf_number(scale * 100) + " Tz\n";
    if (object->renderMode)
        out += std::to_string(object->renderMode) + " Tr\n";
    if (object->rise != 0)
        out += pdf_number(object->rise) + " Ts\n";
    out += matrix_operands(object->matrix) + " Tm\n[";
    // Positions come from the pen: where a character starts elsewhere than
    // the previous glyph's advance puts it, an adjustment moves it there.
    const double unit = size * scale;
    double pen = 0;
    bool inString = false;
    for (const TextChar &c : object->chars) {
        // With size 10, scale 1 and a first glyph 500 wide, the pen stands at 5. If the next
        // character starts at 6, the gap is 1 and the adjustment is -100; it is negative because
        // TJ subtracts its numbers, in thousandths of the font size.
        const double gap = c.x - pen;
        if (std::fabs(gap) > 1e-6 && unit != 0) {
            if (inString)
                out += '>';
            inString = false;
            out += ' ' + pdf_number(-gap * 1000 / unit) + ' ';
        }
        if (!inString)
            out += '<';
        inString = true;
        out += hex_code(font, c.code);
        pen = c.x + font.width(c.code) / 1000 * unit;
    }
    if (inString)
        out += '>';
    out += "] TJ\nET\nQ\n";
}

void emit_path(Page *page, const PageObject *object, std::string &out)
{
    if (object->segments.empty())
        return;
    out += "q\n" + matrix_operands(object->matrix) + " cm\n";
    if (object->fill.a != 255 || object->stroke.a != 255)
        out += alpha_state(page, object->fill, object->stroke) + " gs\n";
    out += color_operands(object->fill) + " rg " + color_operands(object->stroke) + " RG\n";
    out += pdf_number(object->strokeWidth) + " w " + std::to_string(object->lineCap) + " J "
           + std::to_string(object->lineJoin) + " j [";
    for (float d : object->dash)
        out += pdf_number(d) + ' ';
    out += "] " + pdf_number(object->dashPhase) + " d\n";
    std::vector<const PathSegment *> curve;
    for (const PathSegment &s : object->segments) {
        const std::string point = pdf_number(s.x) + ' ' + pdf_number(s.y);
        if (s.type == SEGMENT_BEZIERTO) {
            // Three Bezier segments in a row make one c operator: two control points and the end
            // point. Closing is looked at only on the third, as the first two skip the rest of the
            // loop.
            curve.push_back(&s);
            if (curve.size() < 3)
                continue;
            for (const PathSegment *p : curve)
                out += pdf_number(p->x) + ' ' + pdf_number(p->y) + ' ';
            out += "c\n";
            curve.clear();
        } else {
            // A curve with fewer than three points is dropped when a line or move follows, so its
            // points cannot leak into a later curve.
            curve.clear();
            out += point + (s.type == SEGMENT_MOVETO ? " m\n" : " l\n");
        }
        if (s.close)
            out += "h\n";
    }
    const int fill = object->fillMode;
    const bool stroke = object->strokePath;
    // A path with neither fill nor stroke still needs an operator to end it, and gets n.
    const char *paint = fill == FILLMODE_WINDING ? (stroke ? "B" : "f")
                        : fill == FILLMODE_ALTERNATE ? (stroke ? "B*" : "f*")
                                                     : (stroke ? "S" : "n");
    out += std::string(paint) + "\nQ\n";
}

void emit_image(Page *page, const PageObject *object, std::string &out)
{
    QPDFObjectHandle stream = object->imageStream;
    if (!stream.isStream())
        return; // an inline image cannot be drawn again from its object
    const std::string name = resource_name(page, "/XObject", stream, "PxIm");
    // An image is painted into the unit square, so the matrix alone sets its place and size.
    out += "q\n" + matrix_operands(object->matrix) + " cm\n" + name + " Do\nQ\n";
}

bool changed_inside(const PageObject *object, int depth)
{
    // Bounds the recursion; forms nested deeper than this count as unchanged.
    if (depth > 64)
        return false;
    for (const auto &child : object->children)
        if (child->edit.changed || changed_inside(child.get(), depth + 1))
            return true;
    return false;
}

} // namespace

std::string pdf_number(double value)
{
    if (!std::isfinite(value))
        return "0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    // A tiny negative value such as -0.0000001 rounds to -0.000000 and is stripped down to this.
    if (text == "-0")
        text = "0";
    return text;
}

// Returns the name, slash included, under which the value stands in the given resource category.
// An indirect object already listed there is found by object and generation number and keeps its
// name; a direct value gets a new name on each call.
std::string resource_name(Page *page, const std::string &category, QPDFObjectHandle value, const char *prefix)
{
    QPDFObjectHandle resources = own_resources(page);
    QPDFObjectHandle group = resources.getKey(category);
    if (!group.isDictionary()) {
        group = QPDFObjectHandle::newDictionary();
        resources.replaceKey(category, group);
    }
    if (value.isIndirect()) {
        for (const std::string &key : group.getKeys()) {
            QPDFObjectHandle held = group.getKey(key);
            if (held.isIndirect() && held.getObjGen() == value.getObjGen())
                return key;
        }
    }
    DocumentEdit &edit = document_edit(page->core.get());
    std::string name;
    // The counter belongs to the document, but the page may already use a name of this form, so
    // taken names are passed over.
    do {
        name = std::string("/") + prefix + std::to_string(edit.nextName++);
    } while (group.hasKey(name));
    group.replaceKey(name, value);
    return name;
}

void cut_object(Page *page, PageEdit &edit, const PageObject *object)
{
    (void)page;
    if (!object->edit.fromContent() || object->edit.end > edit.original.size())
        return;
    const std::size_t key = cut_key(object);
    // The first cut for a show stands; its other pieces have nothing to add.
    if (edit.cuts.count(key))
        return;
    PageEdit::Cut cut;
    cut.end = object->edit.end;
    if (object->type == PAGEOBJ_PATH) {
        // The operator n ends the path without painting it, and a clip set on it still takes
        // effect.
        cut.replacement = "n";
    } else if (object->type == PAGEOBJ_TEXT) {
        // The show's advance stays, so the text after it on the line stays put.
        const double unit = object->fontSize * object->edit.hScale;
        // A pen of 25 at size 10 and scale 1 gives 2500, written as [-2500] TJ, which moves 25 to
        // the right without showing anything.
        const double advance = unit != 0 ? object->edit.pen * 1000 / unit : 0;
        const std::string show = "[" + pdf_number(-advance) + "] TJ";
        const std::string op = edit.original.substr(object->edit.opStart, object->edit.end - object->edit.opStart);
        if (op == "'") {
            cut.replacement = "T* " + show;
        } else if (op == "\"") {
            // aw ac string ": the spacings and the line move stay.
            std::string aw = "0", ac = "0";
            try {
                // The brackets turn the operand bytes into one array that can be parsed. Operands
                // are then counted from the end, where the string comes last.
                QPDFObjectHandle operands = QPDFObjectHandle::parse(
                    "[" + edit.original.substr(object->edit.start, object->edit.opStart - object->edit.start) + "]");
                const int n = operands.getArrayNItems();
                if (n >= 3) {
                    aw = pdf_number(number_or(operands.getArrayItem(n - 3), 0));
                    ac = pdf_number(number_or(operands.getArrayItem(n - 2), 0));
                }
            } catch (const std::exception &) {
            }
            // With spacings 2 and 1, a pen of 12 and a unit of 12, this gives 2 Tw 1 Tc T* [-1000]
            // TJ.
            cut.replacement = aw + " Tw " + ac + " Tc T* " + show;
        } else {
            cut.replacement = show;
        }
    }
    edit.cuts[key] = cut;
}

bool page_generate_content(Page *page)
{
    if (!page)
        return false;
    DocumentCore *core = page->core.get();
    PageEdit &edit = page_edit(page);
    if (!edit.readable)
        return false;
    try {
        bool originalLeft = false;
        std::vector<const PageObject *> drawn;
        // Cuts first: the pieces of one show share its cut, and a piece
        // before a changed one must be drawn anew as well.
        for (const auto &object : page->objects) {
            if (object->type == PAGEOBJ_FORM && changed_inside(object.get(), 0))
                return false; // a form's own content is not edited
            if (object->edit.fromContent() && object->edit.changed)
                cut_object(page, edit, object.get());
        }
        for (const auto &object : page->objects) {
            if (!object->edit.fromContent()) {
                drawn.push_back(object.get());
                continue;
            }
            // The stored cut decides here, not the changed flag, so an unchanged piece of a cut
            // show is drawn again too.
            if (edit.cuts.count(cut_key(object.get())))
                drawn.push_back(object.get());
            else
                originalLeft = true;
        }
        finish_fonts(core, false);
        std::string out;
        // With every object of the content gone, only the new ones are drawn.
        if (originalLeft || edit.cuts.empty()) {
            out.reserve(edit.original.size() + 64);
            // One q more than leadingQ is written, so with a count of zero the content still gets
            // its own pair; the Q loop below does likewise with trailingQ.
            for (std::size_t i = 0; i <= edit.leadingQ; ++i)
                out += "q\n";
            std::size_t at = 0;
            for (const auto &[start, cut] : edit.cuts) {
                // The walk relies on cuts coming in ascending order. One that starts inside the
                // previous cut is skipped, since its bytes are already gone.
                if (start < at || cut.end > edit.original.size())
                    continue;
                out.append(edit.original, at, start - at);
                // The spaces keep the replacement from running into the tokens on either side.
                out += ' ' + cut.replacement + ' ';
                at = cut.end;
            }
            out.append(edit.original, at, std::string::npos);
            // Without the line break, a comment or token ending the content would swallow the
            // first Q.
            out += '\n';
            for (std::size_t i = 0; i <= edit.trailingQ; ++i)
                out += "Q\n";
        }
        for (const PageObject *object : drawn) {
            open_marks(object, out);
            if (object->type == PAGEOBJ_TEXT)
                emit_text(page, object, out);
            else if (object->type == PAGEOBJ_PATH)
                emit_path(page, object, out);
            else if (object->type == PAGEOBJ_IMAGE)
                emit_image(page, object, out);
            close_marks(object, out);
        }
        // The stream is replaced only once the whole text is built, so an exception while drawing
        // leaves the old /Contents in place. edit.original is not touched, and the offsets stored
        // in the objects remain valid for the next call.
        page->dict.replaceKey("/Contents", core->qpdf.newStream(out));
    } catch (const std::exception &) {
        return false;
    }
    touch(core);
    return true;
}

} // namespace plexa::pdfapi
