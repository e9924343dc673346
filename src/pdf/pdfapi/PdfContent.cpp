#include "pdf/pdfapi/PdfObjects_p.h"

#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace plexa::pdfapi {

namespace {

constexpr int kMaxFormDepth = 32;
constexpr std::size_t kMaxOperands = 4096;

unsigned channel(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 255;
    return unsigned(std::lround(v * 255));
}

// A colour space reduced to what is needed to turn operands into RGB.
struct ColorSpace
{
    enum Kind { Gray, Rgb, Cmyk, Indexed, Tint, Other } kind = Gray;
    int components = 1;
    std::string lookup; // Indexed: the palette, in the base space
    std::shared_ptr<const ColorSpace> base;
};

Rgba to_rgb(const ColorSpace &space, const std::vector<double> &v, unsigned alpha)
{
    auto at = [&](std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    switch (space.kind) {
    case ColorSpace::Gray:
        return {channel(at(0)), channel(at(0)), channel(at(0)), alpha};
    case ColorSpace::Rgb:
        return {channel(at(0)), channel(at(1)), channel(at(2)), alpha};
    case ColorSpace::Cmyk: {
        const double k = at(3);
        return {channel((1 - at(0)) * (1 - k)), channel((1 - at(1)) * (1 - k)),
                channel((1 - at(2)) * (1 - k)), alpha};
    }
    case ColorSpace::Indexed: {
        if (!space.base)
            break;
        const int n = std::max(1, space.base->components);
        const long long index = std::llround(at(0));
        std::vector<double> entry(std::size_t(n), 0.0);
        if (index >= 0 && std::size_t((index + 1) * n) <= space.lookup.size()) {
            for (int i = 0; i < n; ++i)
                entry[i] = static_cast<uint8_t>(space.lookup[std::size_t(index * n + i)]) / 255.0;
        }
        return to_rgb(*space.base, entry, alpha);
    }
    case ColorSpace::Tint: // separation and DeviceN: full tint is full ink
        return {channel(1 - at(0)), channel(1 - at(0)), channel(1 - at(0)), alpha};
    case ColorSpace::Other:
        break;
    }
    return {0, 0, 0, alpha};
}

struct GraphicsState
{
    Matrix ctm;
    std::shared_ptr<const ColorSpace> fillSpace, strokeSpace;
    Rgba fill, stroke;
    double lineWidth = 1;
    int lineCap = 0, lineJoin = 0;
    std::vector<float> dash;
    float dashPhase = 0;
    std::shared_ptr<const ClipPath> clip;
    QPDFObjectHandle fontDict;
    std::shared_ptr<const FontInfo> font;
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
        if (!m_state.fillSpace)
            m_state.fillSpace = m_state.strokeSpace = std::make_shared<ColorSpace>();
    }

    void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override
    {
        if (object.isOperator()) {
            const std::string op = object.getOperatorValue();
            m_opStart = offset, m_opEnd = offset + length;
            if (m_inInlineDict && op != "ID") {
                m_operands.clear();
                return;
            }
            run(op);
            m_operands.clear();
            m_operandStart = ObjectEdit::npos;
            return;
        }
        if (object.isInlineImage()) {
            m_inlineData = true;
            return;
        }
        if (m_inInlineDict) {
            m_inlineItems.push_back(object);
            return;
        }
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
        return num(m_operands.size() - count + i);
    }

    void run(const std::string &op);
    void paint(int fillMode, bool stroke, bool close);
    void showText(const std::vector<QPDFObjectHandle> &items);
    void doXObject(const std::string &name);
    void addObject(std::unique_ptr<PageObject> object);
    void setColor(bool fill, const std::vector<double> &values);
    std::shared_ptr<const ColorSpace> colorSpace(QPDFObjectHandle definition, int depth = 0);
    void beginMark(bool withProperties);
    void applyExtGState(const std::string &name);
    void finishInlineImage();

    void moveText(double tx, double ty)
    {
        m_lineMatrix = Matrix{1, 0, 0, 1, tx, ty}.then(m_lineMatrix);
        m_textMatrix = m_lineMatrix;
    }

    std::vector<std::unique_ptr<PageObject>> *m_out;
    QPDFObjectHandle m_resources;
    std::shared_ptr<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>> m_fonts;
    std::vector<QPDFObjGen> m_formStack;
    DocumentCore *m_core;
    GraphicsState m_state;
    std::vector<GraphicsState> m_saved;
    std::vector<QPDFObjectHandle> m_operands;
    std::vector<PathSegment> m_path;
    double m_startX = 0, m_startY = 0, m_curX = 0, m_curY = 0;
    int m_pendingClip = 0; // 0 none, 1 even-odd, 2 non-zero
    Matrix m_textMatrix, m_lineMatrix;
    std::vector<std::shared_ptr<const PageObjectMark>> m_marks;
    bool m_inInlineDict = false, m_inlineData = false;
    std::vector<QPDFObjectHandle> m_inlineItems;
    // Where the operator being run and its operands lie, for the editing calls.
    std::size_t m_opStart = ObjectEdit::npos, m_opEnd = ObjectEdit::npos;
    std::size_t m_operandStart = ObjectEdit::npos, m_inlineStart = ObjectEdit::npos;
};

void Interpreter::addObject(std::unique_ptr<PageObject> object)
{
    object->marks = m_marks;
    object->clip = m_state.clip;
    object->fill = m_state.fill;
    object->stroke = m_state.stroke;
    object->strokeWidth = m_state.lineWidth;
    object->lineCap = m_state.lineCap;
    object->lineJoin = m_state.lineJoin;
    object->dash = m_state.dash;
    object->dashPhase = m_state.dashPhase;
    object->edit.start = object->inlineImage ? m_inlineStart
                         : m_operandStart != ObjectEdit::npos ? m_operandStart : m_opStart;
    object->edit.opStart = object->inlineImage ? m_inlineStart : m_opStart;
    object->edit.end = m_opEnd;
    m_out->push_back(std::move(object));
}

void extend(Rect *r, bool *has, double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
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
    for (auto [px, py] : {std::pair{box.left, box.bottom}, {box.right, box.bottom},
                          {box.left, box.top}, {box.right, box.top}}) {
        m.apply(px, py, &x, &y);
        extend(r, has, x, y);
    }
}

void Interpreter::paint(int fillMode, bool stroke, bool close)
{
    if (close && !m_path.empty())
        m_path.back().close = true;
    if ((fillMode || stroke) && !m_path.empty()) {
        auto object = std::make_unique<PageObject>();
        object->type = PAGEOBJ_PATH;
        object->matrix = m_state.ctm;
        object->segments = m_path;
        object->fillMode = fillMode;
        object->strokePath = stroke;
        Rect box;
        bool has = false;
        for (const PathSegment &s : m_path)
            extend(&box, &has, s.x, s.y);
        if (has) {
            if (stroke) {
                const double half = m_state.lineWidth / 2;
                box = {box.left - half, box.bottom - half, box.right + half, box.top + half};
            }
            extend_mapped(&object->bounds, &object->hasBounds, object->matrix, box);
        }
        addObject(std::move(object));
    }
    if (m_pendingClip && !m_path.empty()) {
        auto clip = std::make_shared<ClipPath>(m_state.clip ? *m_state.clip : ClipPath{});
        std::vector<PathSegment> mapped = m_path;
        for (PathSegment &s : mapped) {
            double x, y;
            m_state.ctm.apply(s.x, s.y, &x, &y);
            s.x = float(x), s.y = float(y);
        }
        clip->paths.push_back(std::move(mapped));
        m_state.clip = std::move(clip);
    }
    m_pendingClip = 0;
    m_path.clear();
}

std::shared_ptr<const ColorSpace> Interpreter::colorSpace(QPDFObjectHandle definition, int depth)
{
    auto space = std::make_shared<ColorSpace>();
    if (depth > 4)
        return space;
    if (definition.isName()) {
        const std::string name = definition.getName();
        if (name == "/DeviceGray" || name == "/G" || name == "/CalGray")
            return space;
        if (name == "/DeviceRGB" || name == "/RGB" || name == "/CalRGB")
            return space->kind = ColorSpace::Rgb, space->components = 3, space;
        if (name == "/DeviceCMYK" || name == "/CMYK")
            return space->kind = ColorSpace::Cmyk, space->components = 4, space;
        if (name == "/Pattern")
            return space->kind = ColorSpace::Other, space->components = 0, space;
        QPDFObjectHandle named = m_resources.isDictionary() ? m_resources.getKey("/ColorSpace") : QPDFObjectHandle();
        if (named.isDictionary() && named.hasKey(name))
            return colorSpace(named.getKey(name), depth + 1);
        return space;
    }
    if (!definition.isArray() || definition.getArrayNItems() == 0)
        return space;
    QPDFObjectHandle family = definition.getArrayItem(0);
    const std::string kind = family.isName() ? family.getName() : std::string();
    if (kind == "/ICCBased") {
        QPDFObjectHandle stream = definition.getArrayItem(1);
        const long long n = stream.isStream() && stream.getDict().getKey("/N").isInteger()
                                ? stream.getDict().getKey("/N").getIntValue() : 3;
        space->components = int(n);
        space->kind = n == 1 ? ColorSpace::Gray : n == 4 ? ColorSpace::Cmyk : ColorSpace::Rgb;
    } else if (kind == "/CalRGB" || kind == "/Lab") {
        space->kind = ColorSpace::Rgb, space->components = 3;
    } else if (kind == "/CalGray") {
        space->kind = ColorSpace::Gray;
    } else if (kind == "/Indexed" || kind == "/I") {
        space->kind = ColorSpace::Indexed;
        space->base = colorSpace(definition.getArrayItem(1), depth + 1);
        QPDFObjectHandle lookup = definition.getArrayItem(3);
        if (lookup.isString())
            space->lookup = lookup.getStringValue();
        else if (lookup.isStream()) {
            auto data = lookup.getStreamData(qpdf_dl_generalized);
            space->lookup.assign(reinterpret_cast<const char *>(data->getBuffer()), data->getSize());
        }
    } else if (kind == "/Separation") {
        space->kind = ColorSpace::Tint;
    } else if (kind == "/DeviceN") {
        space->kind = ColorSpace::Tint;
        QPDFObjectHandle names = definition.getArrayItem(1);
        space->components = names.isArray() ? std::max(1, names.getArrayNItems()) : 1;
    } else if (kind == "/Pattern") {
        space->kind = ColorSpace::Other, space->components = 0;
    }
    return space;
}

void Interpreter::setColor(bool fill, const std::vector<double> &values)
{
    const ColorSpace &space = fill ? *m_state.fillSpace : *m_state.strokeSpace;
    Rgba &target = fill ? m_state.fill : m_state.stroke;
    target = to_rgb(space, values, target.a);
}

void Interpreter::beginMark(bool withProperties)
{
    auto mark = std::make_shared<PageObjectMark>();
    const std::size_t n = m_operands.size();
    const std::size_t tagIndex = withProperties ? (n >= 2 ? n - 2 : n) : (n >= 1 ? n - 1 : n);
    if (tagIndex < n && m_operands[tagIndex].isName())
        mark->name = m_operands[tagIndex].getName().substr(1);
    if (withProperties && n >= 1) {
        QPDFObjectHandle props = m_operands[n - 1];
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

void Interpreter::showText(const std::vector<QPDFObjectHandle> &items)
{
    if (!m_state.font)
        m_state.font = load_font(QPDFObjectHandle::newNull(), m_core);
    const FontInfo &font = *m_state.font;
    const GraphicsState &s = m_state;
    auto object = std::make_unique<PageObject>();
    object->type = PAGEOBJ_TEXT;
    object->matrix = m_textMatrix.then(s.ctm);
    object->font = Font{s.font, s.fontDict};
    object->fontSize = s.fontSize;
    object->rise = s.rise;
    object->renderMode = s.renderMode;
    double pen = 0;
    for (QPDFObjectHandle item : items) {
        if (item.isNumber()) {
            pen -= number_or(item, 0) / 1000 * s.fontSize * s.hScale;
            continue;
        }
        if (!item.isString())
            continue;
        const std::string bytes = item.getStringValue();
        uint32_t code = 0;
        for (std::size_t pos = 0, len; (len = font.next_code(bytes, pos, &code)) > 0; pos += len) {
            TextChar c;
            c.code = code;
            c.x = pen;
            const double w0 = font.width(code) / 1000;
            c.advance = w0 * s.fontSize * s.hScale;
            double tx = (w0 * s.fontSize + s.charSpacing + (len == 1 && code == 32 ? s.wordSpacing : 0)) * s.hScale;
            if (!std::isfinite(tx))
                tx = 0;
            pen += tx;
            object->chars.push_back(c);
        }
    }
    m_textMatrix = Matrix{1, 0, 0, 1, pen, 0}.then(m_textMatrix);
    if (object->chars.empty())
        return;
    object->edit.pen = pen;
    object->edit.hScale = s.hScale;
    // Pen extent over ascent and descent, until glyph ink refines it.
    const double lo = font.descent / 1000 * s.fontSize + s.rise;
    const double hi = font.ascent / 1000 * s.fontSize + s.rise;
    for (const TextChar &c : object->chars)
        extend_mapped(&object->bounds, &object->hasBounds, object->matrix,
                      Rect{std::min(c.x, c.x + c.advance), lo, std::max(c.x, c.x + c.advance), hi});
    addObject(std::move(object));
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
        object->pixelWidth = int(std::clamp(number_or(dict.getKey("/Width"), 0), 0.0, 1e9));
        object->pixelHeight = int(std::clamp(number_or(dict.getKey("/Height"), 0), 0.0, 1e9));
        extend_mapped(&object->bounds, &object->hasBounds, object->matrix, Rect{0, 0, 1, 1});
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
        for (int i = 0; i < 6; ++i)
            v[i] = number_or(m.getArrayItem(i), i == 0 || i == 3 ? 1 : 0);
        formMatrix = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    auto object = std::make_unique<PageObject>();
    object->type = PAGEOBJ_FORM;
    object->matrix = formMatrix.then(m_state.ctm);
    GraphicsState inner = m_state;
    inner.ctm = Matrix{};
    inner.clip.reset();
    QPDFObjectHandle resources = dict.getKey("/Resources");
    std::vector<QPDFObjGen> stack = m_formStack;
    stack.push_back(id);
    Interpreter child(&object->children, resources.isDictionary() ? resources : m_resources, inner, m_fonts,
                      std::move(stack), m_core);
    child.m_marks = m_marks;
    try {
        x.parseAsContents(&child);
    } catch (const std::exception &) {
        // Keep what the form drew before its damage.
    }
    for (const auto &c : object->children) {
        if (c->hasBounds)
            extend_mapped(&object->bounds, &object->hasBounds, object->matrix, c->bounds);
    }
    addObject(std::move(object));
}

void Interpreter::finishInlineImage()
{
    auto object = std::make_unique<PageObject>();
    object->type = PAGEOBJ_IMAGE;
    object->inlineImage = true;
    object->matrix = m_state.ctm;
    for (std::size_t i = 0; i + 1 < m_inlineItems.size(); i += 2) {
        if (!m_inlineItems[i].isName())
            continue;
        const std::string key = m_inlineItems[i].getName();
        const double v = std::clamp(number_or(m_inlineItems[i + 1], 0), 0.0, 1e9);
        if (key == "/W" || key == "/Width")
            object->pixelWidth = int(v);
        else if (key == "/H" || key == "/Height")
            object->pixelHeight = int(v);
    }
    extend_mapped(&object->bounds, &object->hasBounds, object->matrix, Rect{0, 0, 1, 1});
    m_inlineItems.clear();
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
        if (!m_saved.empty()) {
            s = std::move(m_saved.back());
            m_saved.pop_back();
        }
        return;
    case ('c' << 8 | 'm'):
        if (n >= 6) {
            const Matrix m{arg(6, 0), arg(6, 1), arg(6, 2), arg(6, 3), arg(6, 4), arg(6, 5)};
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
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        point(arg(4, 0), arg(4, 1), SEGMENT_BEZIERTO);
        m_curX = arg(4, 2), m_curY = arg(4, 3);
        point(m_curX, m_curY, SEGMENT_BEZIERTO);
        return;
    case 'y':
        point(arg(4, 0), arg(4, 1), SEGMENT_BEZIERTO);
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
        point(x, y, SEGMENT_MOVETO);
        point(x + w, y, SEGMENT_LINETO);
        point(x + w, y + h, SEGMENT_LINETO);
        point(x, y + h, SEGMENT_LINETO);
        if (!m_path.empty())
            m_path.back().close = true;
        m_startX = m_curX = x, m_startY = m_curY = y;
        return;
    }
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
    case 'W': m_pendingClip = 2; return;
    case ('W' << 8 | '*'): m_pendingClip = 1; return;
    case 'g':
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
        for (QPDFObjectHandle o : m_operands)
            if (o.isNumber())
                values.push_back(number_or(o, 0));
        const bool fill = op[0] == 's';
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

std::vector<std::unique_ptr<PageObject>> interpret_page(QPDFObjectHandle page, QPDFObjectHandle resources,
                                                        DocumentCore *core)
{
    std::vector<std::unique_ptr<PageObject>> objects;
    auto fonts = std::make_shared<std::map<QPDFObjGen, std::shared_ptr<const FontInfo>>>();
    Interpreter interpreter(&objects, resources, GraphicsState{}, fonts, {}, core);
    try {
        QPDFPageObjectHelper(page).parseContents(&interpreter);
    } catch (const std::exception &) {
        // Damaged content: the objects read so far stay.
    }
    return objects;
}

} // namespace plexa::pdfapi
