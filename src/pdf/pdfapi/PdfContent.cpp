/*
 * Turns a page's content stream into a list of page objects: paths, text, images, shadings and
 * forms. The qpdf parser hands each token to an Interpreter, which collects operands until an
 * operator arrives and then runs it; an operator either changes the graphics state or builds an
 * object, and addObject stamps the current state and the source offsets on it. A form XObject is
 * read by a child Interpreter into the children of its own object, in the form's coordinates. The
 * text box helpers at the end measure text from the glyph positions that showText stored. Damage
 * that makes the parser throw ends the reading, and the objects gathered so far are kept.
 */
#include "pdf/pdfapi/PdfColor_p.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace plexa::pdfapi {

namespace {

constexpr int kMaxFormDepth = 32;
// Further operands of one operator are dropped, so that damaged content made of endless numbers
// does not grow the list without bound.
constexpr std::size_t kMaxOperands = 4096;

// What q saves and Q restores, copied whole, and what a form inherits. The colour spaces, the clip
// and the font are shared and const: a change puts in a new pointer, so saved copies and objects
// already made keep what they had.
struct GraphicsState
{
    Matrix ctm;
    std::shared_ptr<const ColorSpace> fillSpace, strokeSpace;
    Rgba fill, stroke;
    double lineWidth = 1;
    int lineCap = 0, lineJoin = 0;
    std::vector<float> dash;
    float dashPhase = 0;
    // The clip's points are already mapped by the matrix in force when it was set, so a later cm
    // does not move them.
    std::shared_ptr<const ClipPath> clip;
    QPDFObjectHandle fontDict;
    std::shared_ptr<const FontInfo> font;
    // hScale is a factor, not the percentage of the operator; 1 is unscaled.
    double fontSize = 0, charSpacing = 0, wordSpacing = 0, hScale = 1, leading = 0, rise = 0;
    int renderMode = 0;
};

class Interpreter : public QPDFObjectHandle::ParserCallbacks
{
public:
    Interpreter(std::vector<std::unique_ptr<PageObject>> *out, QPDFObjectHandle resources,
                GraphicsState state, std::shared_ptr<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>> fonts,
                std::vector<QPDFObjGen> formStack, DocumentCore *core)
        : m_out(out), m_resources(resources), m_fonts(std::move(fonts)), m_formStack(std::move(formStack)), m_core(core)
    {
        m_state = std::move(state);
        // A page starts with no spaces and gets gray for both; a form passes its parent's state,
        // where both are set, and keeps them.
        if (!m_state.fillSpace)
            m_state.fillSpace = m_state.strokeSpace = std::make_shared<ColorSpace>();
    }

    void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override
    {
        if (object.isOperator()) {
            const std::string op = object.getOperatorValue();
            m_opStart = offset, m_opEnd = offset + length;
            // Between BI and ID the names and values belong to the image's dictionary, so a stray
            // operator there is ignored. After ID the parser delivers the image bytes as one
            // object and then EI, which builds the image.
            if (m_inInlineDict && op != "ID") {
                m_operands.clear();
                return;
            }
            run(op);
            m_operands.clear();
            // Lets an operator without operands be told apart: addObject then starts its range at
            // the operator itself.
            m_operandStart = ObjectEdit::npos;
            return;
        }
        if (object.isInlineImage()) {
            m_inlineData = true;
            m_inlineBytes = std::make_shared<const std::string>(object.getInlineImageValue());
            return;
        }
        if (m_inInlineDict) {
            m_inlineItems.push_back(object);
            return;
        }
        // Only the first operand sets the start, so that the range covers all of them.
        if (m_operands.empty())
            m_operandStart = offset;
        if (m_operands.size() < kMaxOperands)
            m_operands.push_back(object);
    }

    void handleEOF() override {}

private:
    double num(std::size_t i) const
    {
        if (i >= m_operands.size())
            return 0;
        return number_or(m_operands[i], 0);
    }
    // Operand i counted from the end: operators read their last operands.
    double arg(std::size_t count, std::size_t i) const
    {
        if (m_operands.size() < count)
            return 0;
        // Surplus operands in front are ignored: for 9 1 0 0 RG there are four, and arg(3, 0)
        // reads index 4 - 3 + 0 = 1, the value 1.
        return num(m_operands.size() - count + i);
    }

    void run(const std::string &op);
    void paint(int fillMode, bool stroke, bool close);
    void showText(const std::vector<QPDFObjectHandle> &items);
    void doXObject(const std::string &name);
    void addObject(std::unique_ptr<PageObject> object);
    void setColor(bool fill, const std::vector<double> &values);
    std::shared_ptr<const ColorSpace> colorSpace(QPDFObjectHandle definition);
    void beginMark(bool withProperties);
    void applyExtGState(const std::string &name);
    void finishInlineImage();

    void moveText(double tx, double ty)
    {
        // The move is in the units of the line matrix: with a scale of 2 and an origin at 100, a
        // move of 10 leads to 10 * 2 + 100 = 120. It starts from the line matrix, so how far the
        // text shown on the line has got plays no part.
        m_lineMatrix = Matrix{1, 0, 0, 1, tx, ty}.then(m_lineMatrix);
        m_textMatrix = m_lineMatrix;
    }

    std::vector<std::unique_ptr<PageObject>> *m_out;
    QPDFObjectHandle m_resources;
    std::shared_ptr<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>> m_fonts;
    // The forms being read, from the outermost inwards; a form found in here would be drawing
    // itself.
    std::vector<QPDFObjGen> m_formStack;
    DocumentCore *m_core;
    // Text matrices, path and marks stand outside this state, so q and Q do not touch them.
    GraphicsState m_state;
    std::vector<GraphicsState> m_saved;
    std::vector<QPDFObjectHandle> m_operands;
    std::vector<PathSegment> m_path;
    // The current point is the first control point of a v curve, and h goes back to the start
    // point.
    double m_startX = 0, m_startY = 0, m_curX = 0, m_curY = 0;
    int m_pendingClip = 0; // 0 none, 1 even-odd, 2 non-zero
    Matrix m_textMatrix, m_lineMatrix;
    // The marked-content sequences open now, outermost first. Objects copy the list but share the
    // marks.
    std::vector<std::shared_ptr<const PageObjectMark>> m_marks;
    bool m_inInlineDict = false, m_inlineData = false;
    // Keys and values of the inline image's dictionary in turn, as they were read.
    std::vector<QPDFObjectHandle> m_inlineItems;
    std::shared_ptr<const std::string> m_inlineBytes;
    // Where the operator being run and its operands lie, for the editing calls.
    std::size_t m_opStart = ObjectEdit::npos, m_opEnd = ObjectEdit::npos;
    std::size_t m_operandStart = ObjectEdit::npos, m_inlineStart = ObjectEdit::npos;
};

void Interpreter::addObject(std::unique_ptr<PageObject> object)
{
    // Everything is copied from the state at the moment of drawing. Fields that decide the range
    // below, above all inlineImage, must be set before the call.
    object->marks = m_marks;
    object->clip = m_state.clip;
    object->fill = m_state.fill;
    object->stroke = m_state.stroke;
    object->strokeWidth = m_state.lineWidth;
    object->lineCap = m_state.lineCap;
    object->lineJoin = m_state.lineJoin;
    object->dash = m_state.dash;
    object->dashPhase = m_state.dashPhase;
    // For /Im1 Do with its name at offset 100, the start is 100, opStart 105 and the end 107. An
    // inline image runs from its BI to the end of EI, as the operator being run is then EI.
    object->edit.start = object->inlineImage ? m_inlineStart
                         : m_operandStart != ObjectEdit::npos ? m_operandStart : m_opStart;
    object->edit.opStart = object->inlineImage ? m_inlineStart : m_opStart;
    object->edit.end = m_opEnd;
    m_out->push_back(std::move(object));
}

} // namespace

void extend(Rect *r, bool *has, double x, double y)
{
    // A point that is not finite would spoil the box for good, since every later minimum and
    // maximum builds on it.
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    // The first point replaces the box; otherwise the origin of a default Rect would count as part
    // of it.
    if (!*has) {
        *r = {x, y, x, y};
        *has = true;
        return;
    }
    r->left = std::min(r->left, x), r->right = std::max(r->right, x);
    r->bottom = std::min(r->bottom, y), r->top = std::max(r->top, y);
}

// Bounds of a rectangle in object space, mapped by `m`.
void extend_mapped(Rect *r, bool *has, const Matrix &m, const Rect &box)
{
    double x, y;
    // All four corners are needed once the matrix turns or skews: the unit square turned by 45
    // degrees maps (0, 0) and (1, 1) onto the same x, and only the other two corners show its
    // width.
    for (auto [px, py] : {std::pair{box.left, box.bottom}, {box.right, box.bottom},
                          {box.left, box.top}, {box.right, box.top}}) {
        m.apply(px, py, &x, &y);
        extend(r, has, x, y);
    }
}

namespace {

// The object's own box, and its bounds as that box through the matrix.
void set_local_box(PageObject *object, const Rect &box)
{
    object->localBox = box;
    object->hasLocalBox = true;
    // Uses the object's matrix, which must be set before. The bounds are widened, not replaced.
    extend_mapped(&object->bounds, &object->hasBounds, object->matrix, box);
}

// Ends a path for all painting operators. The order matters: the object is added first with the
// old clip, then a pending W or W* takes effect for what follows, and last the path is cleared. An
// empty path makes no object and no clip.
void Interpreter::paint(int fillMode, bool stroke, bool close)
{
    if (close && !m_path.empty())
        m_path.back().close = true;
    if ((fillMode || stroke) && !m_path.empty()) {
        auto object = std::make_unique<PageObject>();
        object->type = PAGEOBJ_PATH;
        // The segments stay in the coordinates they were written in, and the matrix takes them to
        // the page or form space.
        object->matrix = m_state.ctm;
        object->segments = m_path;
        object->fillMode = fillMode;
        object->strokePath = stroke;
        Rect box;
        bool has = false;
        // Control points count as well. A Bezier curve stays within the hull of its points, so the
        // box covers it, though it may be larger than the curve.
        for (const PathSegment &s : m_path)
            extend(&box, &has, s.x, s.y);
        if (has) {
            if (stroke) {
                // A line from (0, 0) to (10, 0) of width 2 gets the box -1..11 by -1..1. Without
                // this a horizontal line would have no height.
                const double half = m_state.lineWidth / 2;
                box = {box.left - half, box.bottom - half, box.right + half, box.top + half};
            }
            set_local_box(object.get(), box);
        }
        addObject(std::move(object));
    }
    if (m_pendingClip && !m_path.empty()) {
        // A new clip made from a copy of the old one, as objects already added and saved states
        // still point to that.
        auto clip = std::make_shared<ClipPath>(m_state.clip ? *m_state.clip : ClipPath{});
        std::vector<PathSegment> mapped = m_path;
        for (PathSegment &s : mapped) {
            double x, y;
            // Mapped now, because the matrix may change before the clip is used.
            m_state.ctm.apply(s.x, s.y, &x, &y);
            s.x = float(x), s.y = float(y);
        }
        clip->paths.push_back(std::move(mapped));
        m_state.clip = std::move(clip);
    }
    m_pendingClip = 0;
    m_path.clear();
}

std::shared_ptr<const ColorSpace> Interpreter::colorSpace(QPDFObjectHandle definition)
{
    return resolve_color_space(definition, m_resources);
}

void Interpreter::setColor(bool fill, const std::vector<double> &values)
{
    const ColorSpace &space = fill ? *m_state.fillSpace : *m_state.strokeSpace;
    Rgba &target = fill ? m_state.fill : m_state.stroke;
    // The alpha is handed through, as it is set by gs and not by the colour operators.
    target = to_rgb(space, values, target.a);
}

void Interpreter::beginMark(bool withProperties)
{
    auto mark = std::make_shared<PageObjectMark>();
    const std::size_t n = m_operands.size();
    // An index of n stands for no tag. The mark is pushed even without a name or properties, so
    // that its EMC has something to take off.
    const std::size_t tagIndex = withProperties ? (n >= 2 ? n - 2 : n) : (n >= 1 ? n - 1 : n);
    if (tagIndex < n && m_operands[tagIndex].isName())
        mark->name = m_operands[tagIndex].getName().substr(1);
    if (withProperties && n >= 1) {
        QPDFObjectHandle props = m_operands[n - 1];
        // The properties are either written in place or named, and then found under /Properties in
        // the resources.
        if (props.isName() && m_resources.isDictionary()) {
            QPDFObjectHandle named = m_resources.getKey("/Properties");
            props = named.isDictionary() ? named.getKey(props.getName()) : QPDFObjectHandle::newNull();
        }
        if (props.isDictionary())
            mark->params = props;
    }
    m_marks.push_back(std::move(mark));
}

void Interpreter::applyExtGState(const std::string &name)
{
    QPDFObjectHandle states = m_resources.isDictionary() ? m_resources.getKey("/ExtGState") : QPDFObjectHandle();
    QPDFObjectHandle gs = states.isDictionary() ? states.getKey(name) : QPDFObjectHandle();
    if (!gs.isDictionary())
        return;
    // Only the entries present change the state. An opacity of 0.5 is kept as 128, in the alpha of
    // the fill colour for /ca and of the stroke colour for /CA.
    if (gs.hasKey("/LW"))
        m_state.lineWidth = std::max(0.0, number_or(gs.getKey("/LW"), m_state.lineWidth));
    if (gs.hasKey("/ca"))
        m_state.fill.a = channel(number_or(gs.getKey("/ca"), 1));
    if (gs.hasKey("/CA"))
        m_state.stroke.a = channel(number_or(gs.getKey("/CA"), 1));
    QPDFObjectHandle font = gs.getKey("/Font");
    if (font.isArray() && font.getArrayNItems() == 2) {
        m_state.fontDict = font.getArrayItem(0);
        m_state.font = load_font(m_state.fontDict, m_core);
        m_state.fontSize = number_or(font.getArrayItem(1), 0);
    }
}

// Shows the strings of Tj, ', " or TJ, with the numbers between them as adjustments. Glyphs are
// placed along a pen that starts at 0, in text space with font size and horizontal scaling already
// applied. The show becomes one object, or several where a gap is very wide, and at the end the
// text matrix moves on so that the next show continues there.
void Interpreter::showText(const std::vector<QPDFObjectHandle> &items)
{
    // Text shown before a font was set still needs one, as widths and codes are read through it
    // below; the state keeps it for later shows.
    if (!m_state.font)
        m_state.font = load_font(QPDFObjectHandle::newNull(), m_core);
    const FontInfo &font = *m_state.font;
    const GraphicsState &s = m_state;
    // Displacements before the first string move the object's origin, as
    // viewers place such text: the object starts where its first glyph does.
    double lead = 0;
    std::size_t first = 0;
    // Adjustments count backwards: for [-500 (A)] at size 10 the adjustment is -5, and the object
    // starts 5 units further on.
    for (; first < items.size() && QPDFObjectHandle(items[first]).isNumber(); ++first) {
        const double adjust = number_or(items[first], 0) / 1000 * s.fontSize;
        lead -= font.vertical ? adjust : adjust * s.hScale;
    }
    if (!std::isfinite(lead))
        lead = 0;
    const auto along = [&font](double d) {
        return font.vertical ? Matrix{1, 0, 0, 1, 0, d} : Matrix{1, 0, 0, 1, d, 0};
    };
    // A show is read as a reader of the page sees it: an adjustment wider than
    // a third of the font's space is a word space (TeX sets its spaces so),
    // and one of kPieceGap ems or more starts a piece of its own at its own
    // position (cairo and plotters jump to the next table cell so), as far
    // apart as the line reconstruction never joins.
    constexpr double kPieceGap = 2000; // thousandths of an em
    const auto start_piece = [&](double at) {
        auto piece = std::make_unique<PageObject>();
        piece->type = PAGEOBJ_TEXT;
        // Offset along the line first, then the text matrix, then the current matrix. The rise is
        // not part of it; it is kept on the piece and added when boxes are measured.
        piece->matrix = along(lead + at).then(m_textMatrix).then(s.ctm);
        piece->font = Font{s.font, s.fontDict};
        piece->fontSize = s.fontSize;
        piece->rise = s.rise;
        piece->renderMode = s.renderMode;
        piece->vertical = font.vertical;
        return piece;
    };
    std::unique_ptr<PageObject> object = start_piece(0);
    std::vector<std::unique_ptr<PageObject>> pieces; // those before `object`
    // The pen: along x in horizontal writing, down y in vertical writing.
    double pen = 0, base = 0;
    double widening = 0; // thousandths of an em the adjustments since the last glyph added
    for (std::size_t i = first; i < items.size(); ++i) {
        QPDFObjectHandle item = items[i];
        if (item.isNumber()) {
            const double value = number_or(item, 0);
            const double adjust = value / 1000 * s.fontSize;
            // The two signs differ by direction. A horizontal pen gains from negative numbers, a
            // vertical one runs towards negative y and gains from positive ones; widening is
            // positive for a gap in both cases.
            pen -= font.vertical ? adjust : adjust * s.hScale;
            widening += font.vertical ? value : -value;
            continue;
        }
        if (!item.isString())
            continue;
        const std::string bytes = item.getStringValue();
        uint32_t code = 0;
        for (std::size_t pos = 0, len; (len = font.next_code(bytes, pos, &code)) > 0; pos += len) {
            // Looked at when the next glyph arrives, so adjustments at the end of a show open no
            // gap, and several in a row are added up first. With a space 300 wide the limit is
            // 100: -250 notes a word space before this glyph's index, -2500 starts a new piece.
            if (widening > 0 && !object->chars.empty() && std::isfinite(pen)) {
                if (widening >= kPieceGap) {
                    pieces.push_back(std::move(object));
                    object = start_piece(pen);
                    base = pen;
                } else if (widening > font.space_width() / 3) {
                    object->spacesBefore.push_back(object->chars.size());
                }
            }
            widening = 0;
            TextChar c;
            c.code = code;
            const double w0 = font.width(code) / 1000;
            // Word spacing applies to the one-byte code 32 alone; a two-byte code of the same
            // value gets none.
            const double spacing = s.charSpacing + (len == 1 && code == 32 ? s.wordSpacing : 0);
            double move = 0;
            if (font.vertical) {
                // The glyph is shifted by the vertical origin vx, vy while the pen stays on the
                // line. The pen goes down, so spacing is subtracted: with w1y -1000, size 12 and
                // spacing 1 the move is -13.
                const FontInfo::VerticalMetric v = font.vertical_metric(code);
                c.y = pen - base;
                c.advance = w0 * s.fontSize;
                c.glyphDx = -v.vx / 1000 * s.fontSize;
                c.glyphDy = -v.vy / 1000 * s.fontSize;
                move = v.w1y / 1000 * s.fontSize - spacing;
                c.vAdvance = v.w1y / 1000 * s.fontSize;
            } else {
                c.x = pen - base;
                // The advance leaves the spacing out, the pen's move includes it: a width of 500
                // at size 12 with character spacing 1 gives an advance of 6 and a move of 7.
                c.advance = w0 * s.fontSize * s.hScale;
                move = (w0 * s.fontSize + spacing) * s.hScale;
            }
            // One unusable width leaves the pen in place instead of losing the position of all
            // glyphs after it.
            if (!std::isfinite(move))
                move = 0;
            pen += move;
            object->chars.push_back(c);
        }
    }
    // The lead was kept out of the pen so that glyph positions start at 0; now it counts, as the
    // text matrix has to pass the whole show. This must come after the last start_piece, which
    // reads the old text matrix.
    pen += lead;
    m_textMatrix = along(pen).then(m_textMatrix);
    pieces.push_back(std::move(object));
    for (auto &piece : pieces) {
        // A show of adjustments or empty strings draws nothing and gives no object, but it has
        // moved the text matrix above.
        if (piece->chars.empty())
            continue;
        // Every piece carries the whole show's advance: cutting one takes the
        // show out and the others are drawn anew, each at its own position.
        piece->edit.pen = pen;
        piece->edit.hScale = s.hScale;
        Rect box;
        if (text_object_box(*piece, &box))
            set_local_box(piece.get(), box);
        addObject(std::move(piece));
    }
}

void Interpreter::doXObject(const std::string &name)
{
    QPDFObjectHandle xobjects = m_resources.isDictionary() ? m_resources.getKey("/XObject") : QPDFObjectHandle();
    QPDFObjectHandle x = xobjects.isDictionary() ? xobjects.getKey(name) : QPDFObjectHandle();
    if (!x.isStream())
        return;
    QPDFObjectHandle dict = x.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (subtype.isNameAndEquals("/Image")) {
        auto object = std::make_unique<PageObject>();
        object->type = PAGEOBJ_IMAGE;
        object->matrix = m_state.ctm;
        object->imageStream = x;
        // Clamped before the conversion, since a number beyond the range of int has no defined
        // result.
        object->pixelWidth = int(std::clamp(number_or(dict.getKey("/Width"), 0), 0.0, 1e9));
        object->pixelHeight = int(std::clamp(number_or(dict.getKey("/Height"), 0), 0.0, 1e9));
        // An image fills the unit square of its own space: with the matrix 200 0 0 100 50 60 the
        // bounds run from (50, 60) to (250, 160).
        set_local_box(object.get(), Rect{0, 0, 1, 1});
        addObject(std::move(object));
        return;
    }
    if (!subtype.isNameAndEquals("/Form"))
        return;
    // A form drawing itself, directly or through others, ends here.
    const QPDFObjGen id = x.getObjGen();
    if (int(m_formStack.size()) >= kMaxFormDepth
        || std::find(m_formStack.begin(), m_formStack.end(), id) != m_formStack.end())
        return;
    Matrix formMatrix;
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
        double v[6];
        // An entry that is not a number falls back to that of the identity matrix.
        for (int i = 0; i < 6; ++i)
            v[i] = number_or(m.getArrayItem(i), i == 0 || i == 3 ? 1 : 0);
        formMatrix = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    auto object = std::make_unique<PageObject>();
    object->type = PAGEOBJ_FORM;
    object->matrix = formMatrix.then(m_state.ctm);
    GraphicsState inner = m_state;
    // The children are placed in the form's own space, and the form object's matrix takes them
    // further. Keeping the current matrix here would apply it twice.
    inner.ctm = Matrix{};
    // The outer clip is in the outer coordinates and stays with the form object, which gets it
    // from addObject.
    inner.clip.reset();
    QPDFObjectHandle resources = dict.getKey("/Resources");
    std::vector<QPDFObjGen> stack = m_formStack;
    stack.push_back(id);
    // A form without resources of its own uses those of the content that draws it. The font cache
    // is shared, the form stack is a copy, so the same form may be drawn again later.
    Interpreter child(&object->children, resources.isDictionary() ? resources : m_resources, inner, m_fonts,
                      std::move(stack), m_core);
    // Children also carry the marks open around the form. It is a copy, so unbalanced marks within
    // the form leave the outer list as it is.
    child.m_marks = m_marks;
    try {
        x.parseAsContents(&child);
    } catch (const std::exception &) {
        // Keep what the form drew before its damage.
    }
    Rect inside;
    bool hasInside = false;
    // Child bounds are upright boxes in form space, so two corners are enough. If no child has
    // bounds, the form is still added, without a box.
    for (const auto &c : object->children) {
        if (c->hasBounds) {
            extend(&inside, &hasInside, c->bounds.left, c->bounds.bottom);
            extend(&inside, &hasInside, c->bounds.right, c->bounds.top);
        }
    }
    if (hasInside)
        set_local_box(object.get(), inside);
    addObject(std::move(object));
}

// Inline images abbreviate keys and values; the decoder reads full names.
QPDFObjectHandle expand_inline_name(const std::string &name)
{
    static const std::map<std::string, std::string> names = {
        {"/BPC", "/BitsPerComponent"}, {"/CS", "/ColorSpace"}, {"/D", "/Decode"}, {"/DP", "/DecodeParms"},
        {"/F", "/Filter"}, {"/H", "/Height"}, {"/W", "/Width"}, {"/IM", "/ImageMask"}, {"/I", "/Interpolate"},
        {"/G", "/DeviceGray"}, {"/RGB", "/DeviceRGB"}, {"/CMYK", "/DeviceCMYK"}, {"/AHx", "/ASCIIHexDecode"},
        {"/A85", "/ASCII85Decode"}, {"/LZW", "/LZWDecode"}, {"/Fl", "/FlateDecode"}, {"/RL", "/RunLengthDecode"},
        {"/CCF", "/CCITTFaxDecode"}, {"/DCT", "/DCTDecode"}};
    auto it = names.find(name);
    // Names not in the table pass unchanged, full names among them.
    return QPDFObjectHandle::newName(it == names.end() ? name : it->second);
}

QPDFObjectHandle expand_inline_value(QPDFObjectHandle value)
{
    if (value.isName())
        return expand_inline_name(value.getName());
    if (value.isArray()) {
        std::vector<QPDFObjectHandle> items;
        // At most 64 entries are taken over.
        for (int i = 0; i < value.getArrayNItems() && i < 64; ++i) {
            QPDFObjectHandle item = value.getArrayItem(i);
            // Only names of filters and colour spaces are abbreviated, not the
            // palette or numbers that follow an /Indexed.
            if (i == 0 && item.isNameAndEquals("/I"))
                items.push_back(QPDFObjectHandle::newName("/Indexed"));
            else
                items.push_back(item.isName() && i == 0 ? expand_inline_name(item.getName()) : item);
        }
        QPDFObjectHandle out = QPDFObjectHandle::newArray(items);
        // [/AHx /Fl] becomes [/ASCIIHexDecode /FlateDecode]. In [/I /G 1 ...] only the first name
        // changes: the shared table reads /I as the key /Interpolate, hence the case of its own
        // above, and /G can stay short because the colour space code accepts it.
        if (items.size() > 1 && value.getArrayItem(0).isName() && value.getArrayItem(0).getName() != "/I"
            && value.getArrayItem(0).getName() != "/Indexed") {
            // A filter array: every entry is a filter name.
            for (int i = 1; i < int(items.size()); ++i)
                if (items[std::size_t(i)].isName())
                    out.setArrayItem(i, expand_inline_name(items[std::size_t(i)].getName()));
        }
        return out;
    }
    return value;
}

void Interpreter::finishInlineImage()
{
    auto object = std::make_unique<PageObject>();
    object->type = PAGEOBJ_IMAGE;
    object->inlineImage = true;
    object->matrix = m_state.ctm;
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    // Keys and values go in pairs; a last key without a value is left out, as is a pair whose key
    // is not a name.
    for (std::size_t i = 0; i + 1 < m_inlineItems.size(); i += 2) {
        if (!m_inlineItems[i].isName())
            continue;
        const std::string key = expand_inline_name(m_inlineItems[i].getName()).getName();
        dict.replaceKey(key, expand_inline_value(m_inlineItems[i + 1]));
        const double v = std::clamp(number_or(m_inlineItems[i + 1], 0), 0.0, 1e9);
        if (key == "/Width")
            object->pixelWidth = int(v);
        else if (key == "/Height")
            object->pixelHeight = int(v);
    }
    object->inlineDict = dict;
    object->inlineData = m_inlineBytes;
    // The colour space may be a name that only these resources explain.
    object->imageResources = m_resources;
    set_local_box(object.get(), Rect{0, 0, 1, 1});
    m_inlineItems.clear();
    m_inlineBytes.reset();
    addObject(std::move(object));
}

// Operands an operator needs; with fewer it is skipped, as damage.
std::size_t operands_needed(const std::string &op)
{
    static const std::map<std::string, std::size_t> needed = {
        {"cm", 6}, {"w", 1}, {"J", 1}, {"j", 1}, {"d", 2}, {"gs", 1}, {"m", 2}, {"l", 2}, {"c", 6},
        {"v", 4}, {"y", 4}, {"re", 4}, {"g", 1}, {"G", 1}, {"rg", 3}, {"RG", 3}, {"k", 4}, {"K", 4},
        {"cs", 1}, {"CS", 1}, {"Tc", 1}, {"Tw", 1}, {"Tz", 1}, {"TL", 1}, {"Ts", 1}, {"Tr", 1},
        {"Tf", 2}, {"Td", 2}, {"TD", 2}, {"Tm", 6}, {"Tj", 1}, {"'", 1}, {"\"", 3}, {"TJ", 1},
        {"Do", 1}, {"BMC", 1}, {"BDC", 2}};
    auto it = needed.find(op);
    // Operators not in the table run with any count, such as sc and scn, whose operands depend on
    // the colour space.
    return it == needed.end() ? 0 : it->second;
}

void Interpreter::run(const std::string &op)
{
    GraphicsState &s = m_state;
    const std::size_t n = m_operands.size();
    if (n < operands_needed(op)) {
        // A marked-content end must still balance a begin that was skipped.
        if (op == "BMC" || op == "BDC")
            m_marks.push_back(std::make_shared<PageObjectMark>());
        return;
    }
    auto point = [&](double x, double y, int type) {
        PathSegment seg;
        seg.x = float(x), seg.y = float(y), seg.type = type;
        // Tested after narrowing, as a finite double may be too large for a float. Such a point is
        // left out of the path.
        if (std::isfinite(seg.x) && std::isfinite(seg.y))
            m_path.push_back(seg);
    };
    // One- and two-letter operators as one number; bytes read unsigned, as
    // damaged content may hold any.
    const int b0 = op.empty() ? 0 : static_cast<uint8_t>(op[0]);
    const int b1 = op.size() < 2 ? 0 : static_cast<uint8_t>(op[1]);
    switch (op.size() == 1 ? b0 : op.size() == 2 ? (b0 << 8 | b1) : 0) {
    case 'q':
        if (m_saved.size() < 256)
            m_saved.push_back(s);
        return;
    case 'Q':
        // A Q without a matching q is ignored.
        if (!m_saved.empty()) {
            s = std::move(m_saved.back());
            m_saved.pop_back();
        }
        return;
    case ('c' << 8 | 'm'):
        if (n >= 6) {
            const Matrix m{arg(6, 0), arg(6, 1), arg(6, 2), arg(6, 3), arg(6, 4), arg(6, 5)};
            // The new matrix applies first: after a move by 10, a scaling by 2 takes x = 1 to 2
            // and then to 12.
            s.ctm = m.then(s.ctm);
        }
        return;
    case 'w':
        s.lineWidth = std::max(0.0, arg(1, 0));
        return;
    case 'J':
        s.lineCap = std::clamp(int(arg(1, 0)), 0, 2);
        return;
    case 'j':
        s.lineJoin = std::clamp(int(arg(1, 0)), 0, 2);
        return;
    case 'd':
        if (n >= 2 && m_operands[n - 2].isArray()) {
            s.dash.clear();
            QPDFObjectHandle a = m_operands[n - 2];
            for (int i = 0; i < a.getArrayNItems() && i < 64; ++i)
                s.dash.push_back(float(std::max(0.0, number_or(a.getArrayItem(i), 0))));
            s.dashPhase = float(arg(1, 0));
        }
        return;
    case ('g' << 8 | 's'):
        if (n >= 1 && m_operands[n - 1].isName())
            applyExtGState(m_operands[n - 1].getName());
        return;
    case 'm':
        m_startX = m_curX = arg(2, 0), m_startY = m_curY = arg(2, 1);
        point(m_curX, m_curY, SEGMENT_MOVETO);
        return;
    case 'l':
        m_curX = arg(2, 0), m_curY = arg(2, 1);
        point(m_curX, m_curY, SEGMENT_LINETO);
        return;
    case 'c':
        point(arg(6, 0), arg(6, 1), SEGMENT_BEZIERTO);
        point(arg(6, 2), arg(6, 3), SEGMENT_BEZIERTO);
        m_curX = arg(6, 4), m_curY = arg(6, 5);
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        return;
    case 'v':
        // The current point doubles as the first control point. From (0, 0), 1 2 3 4 v stores (0,
        // 0), (1, 2), (3, 4); every curve takes three segments, the last being its end.
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        point(arg(4, 0), arg(4, 1), SEGMENT_BEZIERTO);
        m_curX = arg(4, 2), m_curY = arg(4, 3);
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        return;
    case 'y':
        point(arg(4, 0), arg(4, 1), SEGMENT_BEZIERTO);
        // Here the end point doubles as the second control point: 1 2 3 4 y stores (1, 2), (3, 4),
        // (3, 4).
        m_curX = arg(4, 2), m_curY = arg(4, 3);
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        return;
    case 'h':
        if (!m_path.empty())
            m_path.back().close = true;
        m_curX = m_startX, m_curY = m_startY;
        return;
    case ('r' << 8 | 'e'): {
        const double x = arg(4, 0), y = arg(4, 1), w = arg(4, 2), h = arg(4, 3);
        // 10 20 30 40 re gives the corners (10, 20), (40, 20), (40, 60), (10, 60), the last one
        // closed.
        point(x, y, SEGMENT_MOVETO);
        point(x + w, y, SEGMENT_LINETO);
        point(x + w, y + h, SEGMENT_LINETO);
        point(x, y + h, SEGMENT_LINETO);
        if (!m_path.empty())
            m_path.back().close = true;
        m_startX = m_curX = x, m_startY = m_curY = y;
        return;
    }
    // The arguments are fill rule, stroke and close; s and b first close the path.
    case 'S': paint(FILLMODE_NONE, true, false); return;
    case 's': paint(FILLMODE_NONE, true, true); return;
    case 'f':
    case 'F': paint(FILLMODE_WINDING, false, false); return;
    case ('f' << 8 | '*'): paint(FILLMODE_ALTERNATE, false, false); return;
    case 'B': paint(FILLMODE_WINDING, true, false); return;
    case ('B' << 8 | '*'): paint(FILLMODE_ALTERNATE, true, false); return;
    case 'b': paint(FILLMODE_WINDING, true, true); return;
    case ('b' << 8 | '*'): paint(FILLMODE_ALTERNATE, true, true); return;
    case 'n': paint(FILLMODE_NONE, false, false); return;
    // Only noted here; the next painting operator applies it after drawing.
    case 'W': m_pendingClip = 2; return;
    case ('W' << 8 | '*'): m_pendingClip = 1; return;
    case 'g':
        // The space is set along with the colour, so that a later sc reads its operands as gray.
        s.fillSpace = std::make_shared<ColorSpace>();
        setColor(true, {arg(1, 0)});
        return;
    case 'G':
        s.strokeSpace = std::make_shared<ColorSpace>();
        setColor(false, {arg(1, 0)});
        return;
    case ('r' << 8 | 'g'):
    case ('R' << 8 | 'G'): {
        auto space = std::make_shared<ColorSpace>();
        space->kind = ColorSpace::Rgb, space->components = 3;
        (op == "rg" ? s.fillSpace : s.strokeSpace) = space;
        setColor(op == "rg", {arg(3, 0), arg(3, 1), arg(3, 2)});
        return;
    }
    case 'k':
    case 'K': {
        auto space = std::make_shared<ColorSpace>();
        space->kind = ColorSpace::Cmyk, space->components = 4;
        (op == "k" ? s.fillSpace : s.strokeSpace) = space;
        setColor(op == "k", {arg(4, 0), arg(4, 1), arg(4, 2), arg(4, 3)});
        return;
    }
    case ('c' << 8 | 's'):
    case ('C' << 8 | 'S'):
        if (n >= 1) {
            auto space = colorSpace(m_operands[n - 1]);
            const bool fill = op == "cs";
            (fill ? s.fillSpace : s.strokeSpace) = space;
            // The initial colour of a space: black, or index 0.
            std::vector<double> initial(std::size_t(std::max(1, space->components)), 0.0);
            // All zeros would be white in CMYK, and for a tint no ink at all.
            if (space->kind == ColorSpace::Cmyk)
                initial = {0, 0, 0, 1};
            if (space->kind == ColorSpace::Tint)
                initial = {1};
            setColor(fill, initial);
        }
        return;
    default:
        break;
    }
    if (op == "sc" || op == "scn" || op == "SC" || op == "SCN") {
        std::vector<double> values;
        // The pattern name that scn may carry is skipped, leaving the numbers.
        for (QPDFObjectHandle o : m_operands)
            if (o.isNumber())
                values.push_back(number_or(o, 0));
        const bool fill = op[0] == 's';
        // In a pattern space the colour stays the black that cs set, since there are no values to
        // convert.
        if ((fill ? s.fillSpace : s.strokeSpace)->kind == ColorSpace::Other)
            return;
        setColor(fill, values);
    } else if (op == "BT") {
        m_textMatrix = m_lineMatrix = Matrix{};
    } else if (op == "ET") {
    } else if (op == "Tc") {
        s.charSpacing = arg(1, 0);
    } else if (op == "Tw") {
        s.wordSpacing = arg(1, 0);
    } else if (op == "Tz") {
        s.hScale = arg(1, 0) / 100;
    } else if (op == "TL") {
        s.leading = arg(1, 0);
    } else if (op == "Ts") {
        s.rise = arg(1, 0);
    } else if (op == "Tr") {
        s.renderMode = std::clamp(int(arg(1, 0)), 0, 7);
    } else if (op == "Tf") {
        if (n >= 2 && m_operands[n - 2].isName()) {
            QPDFObjectHandle fonts = m_resources.isDictionary() ? m_resources.getKey("/Font") : QPDFObjectHandle();
            QPDFObjectHandle dict = fonts.isDictionary() ? fonts.getKey(m_operands[n - 2].getName())
                                                         : QPDFObjectHandle::newNull();
            s.fontDict = dict;
            // An indirect font is loaded once and found again by its object number, also from
            // other pages when a document is given. A direct dictionary has no number and is
            // loaded each time.
            if (dict.isIndirect()) {
                auto &cached = (*m_fonts)[dict.getObjGen()];
                if (!cached)
                    cached = load_font(dict, m_core);
                s.font = cached;
            } else {
                s.font = load_font(dict, m_core);
            }
        }
        s.fontSize = arg(1, 0);
    } else if (op == "Td") {
        moveText(arg(2, 0), arg(2, 1));
    } else if (op == "TD") {
        // The leading is kept positive for going down: 0 -14 TD sets it to 14, and T* then moves
        // by -14.
        s.leading = -arg(2, 1);
        moveText(arg(2, 0), arg(2, 1));
    } else if (op == "Tm") {
        if (n >= 6) {
            m_lineMatrix = m_textMatrix = {arg(6, 0), arg(6, 1), arg(6, 2), arg(6, 3), arg(6, 4), arg(6, 5)};
        }
    } else if (op == "T*") {
        moveText(0, -s.leading);
    } else if (op == "Tj") {
        if (n >= 1)
            showText({m_operands[n - 1]});
    } else if (op == "'") {
        moveText(0, -s.leading);
        if (n >= 1)
            showText({m_operands[n - 1]});
    } else if (op == "\"") {
        if (n >= 3) {
            // Both spacings stay in force after this show, as if set by Tw and Tc.
            s.wordSpacing = arg(3, 0);
            s.charSpacing = arg(3, 1);
            moveText(0, -s.leading);
            showText({m_operands[n - 1]});
        }
    } else if (op == "TJ") {
        if (n >= 1 && m_operands[n - 1].isArray())
            showText(m_operands[n - 1].getArrayAsVector());
    } else if (op == "Do") {
        if (n >= 1 && m_operands[n - 1].isName())
            doXObject(m_operands[n - 1].getName());
    } else if (op == "BI") {
        // Remembered now, because by the time of EI the operator offset has moved on.
        m_inlineStart = m_opStart;
        m_inInlineDict = true;
        m_inlineItems.clear();
    } else if (op == "ID") {
        m_inInlineDict = false;
    } else if (op == "EI") {
        finishInlineImage();
    } else if (op == "sh") {
        auto object = std::make_unique<PageObject>();
        object->type = PAGEOBJ_SHADING;
        object->matrix = s.ctm;
        // A shading paints all of the clip, so its bounds come from the clip's points, which are
        // already mapped. Without a clip it has none.
        if (s.clip) {
            for (const auto &path : s.clip->paths)
                for (const PathSegment &seg : path)
                    extend(&object->bounds, &object->hasBounds, seg.x, seg.y);
        }
        addObject(std::move(object));
    } else if (op == "BMC") {
        beginMark(false);
    } else if (op == "BDC") {
        beginMark(true);
    } else if (op == "EMC") {
        if (!m_marks.empty())
            m_marks.pop_back();
    }
}

} // namespace

bool text_object_box(const PageObject &object, Rect *out)
{
    // On false, *out is left unchanged.
    if (!object.font.info || object.chars.empty())
        return false;
    const FontInfo &font = *object.font.info;
    const double size = object.fontSize;
    // The pen's extent over ascent and descent, with the ink of every glyph
    // that has some. Each char's advance already holds the horizontal scaling.
    const double lo = font.descent / 1000 * size + object.rise;
    const double hi = font.ascent / 1000 * size + object.rise;
    const double inkScaleY = size / 1000;
    Rect box;
    bool has = false;
    for (const TextChar &c : object.chars) {
        const Rect pen = loose_box(c, object.vertical, lo, hi);
        extend(&box, &has, pen.left, pen.bottom);
        extend(&box, &has, pen.right, pen.top);
        Rect ink;
        if (font.ink_box(c.code, &ink)) {
            // The glyph's horizontal scale: its advance over its nominal width.
            const double nominal = font.width(c.code) / 1000 * size;
            // With horizontal scaling 0.5, a width of 500 at size 12 has the nominal width 6 but
            // an advance of 3, so the ink is narrowed by 0.5 as well. A zero width gives no ratio
            // and leaves the ink unscaled.
            const double scaleX = !object.vertical && nominal != 0 && std::isfinite(c.advance / nominal)
                                      ? c.advance / nominal : 1;
            const double inkScaleX = inkScaleY * scaleX;
            const double gx = c.x + c.glyphDx, gy = c.y + c.glyphDy + object.rise;
            extend(&box, &has, gx + ink.left * inkScaleX, gy + ink.bottom * inkScaleY);
            extend(&box, &has, gx + ink.right * inkScaleX, gy + ink.top * inkScaleY);
        }
    }
    if (has)
        *out = box;
    return has;
}

Rect loose_box(const TextChar &c, bool vertical, double lo, double hi)
{
    if (vertical) {
        // For width 1000, size 12, vx 500 and w1y -1000 the box runs from -6 to 6 across and from
        // -12 to 0 down. Ascent and descent are not used here.
        const double left = c.x + c.glyphDx;
        return {std::min(left, left + c.advance), std::min(c.y, c.y + c.vAdvance), std::max(left, left + c.advance),
                std::max(c.y, c.y + c.vAdvance)};
    }
    // Minimum and maximum keep the sides in order when a negative size or scaling makes the
    // advance negative.
    return {std::min(c.x, c.x + c.advance), lo, std::max(c.x, c.x + c.advance), hi};
}

std::vector<std::unique_ptr<PageObject>> interpret_page(QPDFObjectHandle page, QPDFObjectHandle resources,
                                                        DocumentCore *core)
{
    std::vector<std::unique_ptr<PageObject>> objects;
    // The document's font cache, without owning it; a fresh one without a document.
    auto fonts = core ? std::shared_ptr<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>>(
                            std::shared_ptr<void>(), &core->fonts)
                      : std::make_shared<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>>();
    // Starts with the identity matrix, so objects are in the page's own space; the page's rotation
    // and origin are not applied here. Both objects and core must outlive the interpreter, which
    // holds plain pointers to them.
    Interpreter interpreter(&objects, resources, GraphicsState{}, fonts, {}, core);
    try {
        QPDFPageObjectHelper(page).parseContents(&interpreter);
    } catch (const std::exception &) {
        // Damaged content: the objects read so far stay.
    }
    return objects;
}

} // namespace plexa::pdfapi
