/*
 * Flattens the objects of a page into one list of characters and answers reads on it by index. A
 * builder walks the objects in order, forms included, places their characters in page space, and
 * puts generated spaces and line breaks where the pen jumps. Loading builds the whole list before
 * handing it to the caller, who owns it and gives it back to the close function. Later reads leave
 * that list as it is, so an index keeps its meaning. Objects are only pointed to, not owned.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace plexa::pdfapi {

namespace {

// One code point on the page. A code that maps to several code points, such as a ligature, makes
// several entries with the same geometry.
struct PageChar
{
    char32_t unicode = 0;
    bool generated = false;
    // The object's own text reads a space before this character (the
    // adjustment before it was a word space; see spacesBefore).
    bool objectSpace = false;
    // Null for generated characters, which is how the per-object read leaves them out.
    PageObject *object = nullptr;
    double originX = 0, originY = 0;
    Rect box;      // ink
    Rect loose;    // the pen's advance over ascent and descent
    Matrix matrix; // glyph space (font size excluded) to page space
    double fontSize = 0;
};

// Fractions of an em: a gap wider than this is a word break; a baseline
// moved by more than half a line is a new line.
constexpr double kSpaceGap = 0.15;
constexpr double kLineShift = 0.5;

} // namespace

} // namespace plexa::pdfapi

// What the caller holds between load and close; the indexes taken by the read functions are
// positions in chars.
struct plexa::pdfapi::TextPage
{
    std::vector<PageChar> chars;
    // Positions of each object's characters, built on the first per-object
    // read: scanning the page per object made reading every label of a page
    // quadratic (bench_pdf_analysis, the stress drawing's 3,000 labels).
    std::unordered_map<const PageObject *, std::vector<std::size_t>> objectChars;
    // Set after the single indexing pass and not reset, so chars must not change once text has
    // been read by object.
    bool objectCharsIndexed = false;
};

namespace plexa::pdfapi {

namespace {

// Runs once over a page. The last drawn character is remembered across objects and forms, so a gap
// between two objects is judged like one inside an object.
class TextPageBuilder
{
public:
    explicit TextPageBuilder(TextPage *out) : m_out(out) {}

    // Characters the objects draw, to size the text page once.
    static std::size_t count(const std::vector<std::unique_ptr<PageObject>> &objects, int depth)
    {
        // Only sizes a reservation, so it need not be exact: a code with several code points adds
        // more, and generated characters are not in it.
        std::size_t n = 0;
        for (const auto &object : objects)
            n += object->chars.size() + (depth < 64 ? count(object->children, depth + 1) : 0);
        return n;
    }

    void walk(const std::vector<std::unique_ptr<PageObject>> &objects, const Matrix &parent, int depth)
    {
        for (const auto &object : objects) {
            // A child's matrix applies first, then its form's, then the parents'. The depth limit
            // bounds the recursion; a form met at depth 64 is passed over.
            if (object->type == PAGEOBJ_FORM && depth < 64)
                walk(object->children, object->matrix.then(parent), depth + 1);
            else if (object->type == PAGEOBJ_TEXT)
                addText(object.get(), object->matrix.then(parent));
        }
    }

private:
    void addText(PageObject *object, const Matrix &m)
    {
        const FontInfo &font = *object->font.info;
        const double size = object->fontSize;
        const bool vertical = object->vertical;
        // Font metrics are in thousandths of an em: a descent of -200 at size 12 gives -2.4,
        // before the rise is added.
        const double lo = font.descent / 1000 * size + object->rise;
        const double hi = font.ascent / 1000 * size + object->rise;
        // Line direction and em in page space: along x, or down y in vertical writing.
        double dirX = vertical ? -m.c : m.a, dirY = vertical ? -m.d : m.b;
        // The direction is made a unit vector so that the products in separate() are true
        // distances; a collapsed matrix falls back to the x axis rather than dividing by zero.
        const double len = std::hypot(dirX, dirY);
        if (len > 0)
            dirX /= len, dirY /= len;
        else
            dirX = 1, dirY = 0;
        // Measured across the line, not along it, so horizontal scaling leaves it alone: size 10
        // under a matrix that doubles y gives 20.
        const double em = std::fabs(size) * (vertical ? std::hypot(m.a, m.b) : std::hypot(m.c, m.d));
        // This cursor only moves forward with k, so spacesBefore has to be in ascending order.
        auto space = object->spacesBefore.begin();
        for (std::size_t k = 0; k < object->chars.size(); ++k) {
            const TextChar &c = object->chars[k];
            std::u32string text = font.unicode(c.code);
            // A code the font maps to no text stands for itself.
            if (text.empty() && c.code < 0x110000 && (c.code < 0xD800 || c.code > 0xDFFF))
                text = std::u32string(1, char32_t(c.code));
            // Surrogate codes and codes past U+10FFFF end up as U+0000. The text is thus never
            // empty, which front() and back() below depend on, and the drawn character keeps an
            // entry.
            if (text.empty())
                text = std::u32string(1, char32_t(0));
            PageChar pc;
            pc.object = object;
            pc.fontSize = size;
            // The glyph's scale along the line: the horizontal scaling the pen used.
            const double nominal = font.width(c.code) / 1000 * size;
            // With a width of 500 at size 10 the nominal advance is 5; a pen advance of 2.5 then
            // gives a scale of 0.5. A zero width gives no ratio and counts as 1.
            const double scaleX = !vertical && nominal != 0 ? c.advance / nominal : 1;
            const Matrix glyph{std::isfinite(scaleX) && scaleX != 0 ? scaleX : 1, 0, 0, 1, c.x + c.glyphDx,
                               c.y + c.glyphDy + object->rise};
            pc.matrix = glyph.then(m);
            // The origin is the pen's position, without the glyph's own offset that the matrix
            // includes; in vertical writing it leaves out the rise too.
            m.apply(c.x, c.y + (vertical ? 0 : object->rise), &pc.originX, &pc.originY);
            // Keeps the distances measured from this origin in separate() real numbers.
            if (!std::isfinite(pc.originX) || !std::isfinite(pc.originY))
                pc.originX = pc.originY = 0;
            pc.loose = map_box(m, loose_box(c, vertical, lo, hi));
            Rect ink;
            if (font.ink_box(c.code, &ink)) {
                // Scales thousandths of an em to the font size, and hides the loop's k inside this
                // block: at size 12 an ink edge at 50 lies at 0.6.
                const double k = size / 1000;
                pc.box = map_box(pc.matrix, Rect{ink.left * k, ink.bottom * k, ink.right * k, ink.top * k});
            } else {
                // Without an ink box from the font, the loose box serves for both.
                pc.box = pc.loose;
            }
            double endX = 0, endY = 0;
            if (vertical)
                m.apply(c.x, c.y + c.vAdvance, &endX, &endY);
            else
                m.apply(c.x + c.advance, c.y + object->rise, &endX, &endY);
            // Has to come before the character is appended and before m_last is replaced: it
            // compares the two and appends what belongs between them.
            separate(pc, dirX, dirY, em, text.front());
            while (space != object->spacesBefore.end() && *space < k)
                ++space;
            pc.objectSpace = space != object->spacesBefore.end() && *space == k;
            for (char32_t u : text) {
                pc.unicode = u;
                m_out->chars.push_back(pc);
                // Only the first code point of a code carries the space, or the per-object read
                // could insert one inside a ligature.
                pc.objectSpace = false;
            }
            // Holds the last code point, so text ending in a space suppresses a generated one. An
            // end that is not finite falls back to the origin.
            m_last = Last{true, pc.originX, pc.originY, std::isfinite(endX) ? endX : pc.originX,
                          std::isfinite(endY) ? endY : pc.originY, dirX, dirY, em, text.back()};
        }
    }

    // The axis-aligned box around a rectangle through a matrix; empty at the
    // origin when nothing finite comes out.
    static Rect map_box(const Matrix &m, const Rect &r)
    {
        Rect out;
        bool has = false;
        // All four corners are mapped because a rotation or a flip can make any of them the
        // extreme one.
        for (auto [px, py] : {std::pair{r.left, r.bottom}, {r.right, r.bottom}, {r.left, r.top}, {r.right, r.top}}) {
            double x, y;
            m.apply(px, py, &x, &y);
            if (!std::isfinite(x) || !std::isfinite(y))
                continue;
            // The first finite corner starts the box; growing it from the default would pull in
            // the page's origin.
            if (!has)
                out = {x, y, x, y}, has = true;
            out = {std::min(out.left, x), std::min(out.bottom, y), std::max(out.right, x), std::max(out.top, y)};
        }
        return out;
    }

    // Generated characters between the last drawn character and this one.
    void separate(const PageChar &next, double dirX, double dirY, double em, char32_t first)
    {
        // Nothing is generated before the first drawn character of the page.
        if (!m_last.valid)
            return;
        // The larger em decides, so a small superscript beside large text stays on its line: with
        // ems of 12 and 7 the limit is 6.
        const double height = std::max(em, m_last.em);
        const double dx = next.originX - m_last.originX, dy = next.originY - m_last.originY;
        // The cross product of the last direction and the step between origins, which is the
        // distance off the old baseline. For text along x, a step down of 14 at em 12 exceeds 6
        // and starts a new line.
        const double across = std::fabs(-m_last.dirY * dx + m_last.dirX * dy);
        // True when the directions differ by more than about 8 degrees. The absolute value makes
        // an exactly opposite direction count as the same line.
        const bool turned = std::fabs(dirX * m_last.dirX + dirY * m_last.dirY) < 0.99;
        // Generated characters are empty boxes at the end of the last drawn one, with no object
        // and a font size of 0.
        PageChar g;
        g.generated = true;
        g.originX = m_last.endX, g.originY = m_last.endY;
        g.box = g.loose = {g.originX, g.originY, g.originX, g.originY};
        g.matrix = Matrix{1, 0, 0, 1, g.originX, g.originY};
        if (turned || (height > 0 && across > kLineShift * height)) {
            // A line break takes two entries, and so two indexes.
            for (char32_t u : {U'\r', U'\n'}) {
                g.unicode = u;
                m_out->chars.push_back(g);
            }
            return;
        }
        // Measured from the pen's end, not the last origin, so the character's own width does not
        // count. At em 10 a gap above 1.5 becomes a space; a step backwards is negative and adds
        // nothing.
        const double along = m_last.dirX * (next.originX - m_last.endX) + m_last.dirY * (next.originY - m_last.endY);
        const bool spaced = first == U' ' || m_last.unicode == U' ';
        if (!spaced && em > 0 && along > kSpaceGap * em) {
            g.unicode = U' ';
            m_out->chars.push_back(g);
        }
    }

    // Describes drawn characters only; generated ones never replace it.
    struct Last
    {
        bool valid = false;
        double originX = 0, originY = 0, endX = 0, endY = 0, dirX = 1, dirY = 0, em = 0;
        char32_t unicode = 0;
    };

    TextPage *m_out;
    Last m_last;
};

// The bounds check shared by the reads by index: null for a null page, a negative index or one
// past the end.
const PageChar *char_at(TextPage *text_page, int index)
{
    if (!text_page || index < 0 || std::size_t(index) >= text_page->chars.size())
        return nullptr;
    return &text_page->chars[std::size_t(index)];
}

// Lets the geometry reads refuse bad values before they write, so their outputs stay untouched on
// failure.
bool finite_all(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

// Null for a null page; otherwise the caller owns the result and releases it with text_close_page.
TextPage *text_load_page(Page *page)
{
    if (!page)
        return nullptr;
    auto text = std::make_unique<TextPage>();
    const auto &objects = page_objects(page);
    // Room for the drawn characters and about one generated break in eight.
    const std::size_t drawn = TextPageBuilder::count(objects, 0);
    text->chars.reserve(drawn + drawn / 8);
    TextPageBuilder(text.get()).walk(objects, Matrix{}, 0);
    return text.release();
}

void text_close_page(TextPage *text_page)
{
    delete text_page;
}

// A null page gives -1, which tells it from an empty page's 0.
int text_count_chars(TextPage *text_page)
{
    return text_page ? int(std::min<std::size_t>(text_page->chars.size(), INT32_MAX)) : -1;
}

// Returns 0 for a bad index, but also for a drawn character without text.
unsigned int text_get_unicode(TextPage *text_page, int index)
{
    const PageChar *c = char_at(text_page, index);
    return c ? unsigned(c->unicode) : 0;
}

int text_is_generated(TextPage *text_page, int index)
{
    const PageChar *c = char_at(text_page, index);
    return c ? (c->generated ? 1 : 0) : -1;
}

bool text_get_char_box(TextPage *text_page, int index, double *left, double *right, double *bottom, double *top)
{
    const PageChar *c = char_at(text_page, index);
    if (!c || !left || !right || !bottom || !top
        || !finite_all({c->box.left, c->box.right, c->box.bottom, c->box.top}))
        return false;
    *left = c->box.left, *right = c->box.right, *bottom = c->box.bottom, *top = c->box.top;
    return true;
}

bool text_get_loose_char_box(TextPage *text_page, int index, FsRectF *rect)
{
    const PageChar *c = char_at(text_page, index);
    if (!c || !rect)
        return false;
    const FsRectF r{float(c->loose.left), float(c->loose.top), float(c->loose.right), float(c->loose.bottom)};
    // Checked after narrowing: a finite double such as 1e300 becomes infinite as a float.
    if (!finite_all({r.left, r.top, r.right, r.bottom}))
        return false;
    *rect = r;
    return true;
}

bool text_get_char_origin(TextPage *text_page, int index, double *x, double *y)
{
    const PageChar *c = char_at(text_page, index);
    if (!c || !x || !y || !finite_all({c->originX, c->originY}))
        return false;
    *x = c->originX, *y = c->originY;
    return true;
}

bool text_get_matrix(TextPage *text_page, int index, FsMatrix *matrix)
{
    const PageChar *c = char_at(text_page, index);
    if (!c || !matrix)
        return false;
    const Matrix &m = c->matrix;
    const FsMatrix f{float(m.a), float(m.b), float(m.c), float(m.d), float(m.e), float(m.f)};
    if (!finite_all({f.a, f.b, f.c, f.d, f.e, f.f}))
        return false;
    *matrix = f;
    return true;
}

// Null for a generated character as well as for a bad index.
PageObject *text_get_text_object(TextPage *text_page, int index)
{
    const PageChar *c = char_at(text_page, index);
    return c ? c->object : nullptr;
}

// The sign is dropped, as a negative size only mirrors the glyphs.
double text_get_font_size(TextPage *text_page, int index)
{
    const PageChar *c = char_at(text_page, index);
    return c && std::isfinite(c->fontSize) ? std::fabs(c->fontSize) : 0;
}

namespace {

// Appends a code point as UTF-16; false when it does not fit in `room` units.
bool put_utf16(char32_t u, unsigned short *out, std::size_t *used, std::size_t room)
{
    // U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00. A pair is written whole
    // or not at all.
    if (u >= 0x10000 && u < 0x110000) {
        if (*used + 2 > room)
            return false;
        u -= 0x10000;
        out[(*used)++] = static_cast<unsigned short>(0xD800 + (u >> 10));
        out[(*used)++] = static_cast<unsigned short>(0xDC00 + (u & 0x3FF));
        return true;
    }
    if (*used + 1 > room)
        return false;
    // Values beyond U+10FFFF become the replacement character.
    out[(*used)++] = static_cast<unsigned short>(u < 0x10000 ? u : 0xFFFD);
    return true;
}

} // namespace

// The count limits both the characters read and the UTF-16 units written, so result needs room for
// count + 1 units. The returned length includes the terminator; 0 means bad arguments, with result
// untouched.
int text_get_text(TextPage *text_page, int start_index, int count, unsigned short *result)
{
    if (!text_page || !result || start_index < 0 || count < 0 || std::size_t(start_index) > text_page->chars.size())
        return 0;
    std::size_t used = 0;
    const std::size_t end = std::min(text_page->chars.size(), std::size_t(start_index) + std::size_t(count));
    // Stops at the first character that does not fit: three emoji with a count of 3 give one pair,
    // and the return value is 3.
    for (std::size_t i = std::size_t(start_index); i < end; ++i)
        if (!put_utf16(text_page->chars[i].unicode, result, &used, std::size_t(count)))
            break;
    result[used] = 0;
    return int(used + 1);
}

Font *text_obj_get_font(PageObject *text)
{
    return text && text->type == PAGEOBJ_TEXT && text->font.info ? &text->font : nullptr;
}

const void *font_get_identity(Font *font)
{
    // Fonts that share one info give the same pointer, so it serves for comparison.
    return font ? font->info.get() : nullptr;
}

// Returns the size needed with the terminator, 10 for "Helvetica", and copies only when the buffer
// holds it all. A first call with a null buffer can ask for the size.
std::size_t font_get_base_font_name(Font *font, char *buffer, std::size_t length)
{
    if (!font || !font->info || font->info->baseFont.empty())
        return 0;
    const std::string &name = font->info->baseFont;
    if (buffer && length >= name.size() + 1)
        std::copy(name.c_str(), name.c_str() + name.size() + 1, buffer);
    return name.size() + 1;
}

// Lengths here are in bytes, not units: "Ab" returns 6 with its terminator. Without a text page
// the object's codes are read directly, and codes the font maps to no text are dropped instead of
// standing for themselves.
unsigned long text_obj_get_text(PageObject *text_object, TextPage *text_page, unsigned short *buffer,
                                unsigned long length)
{
    if (!text_object || text_object->type != PAGEOBJ_TEXT)
        return 0;
    std::vector<unsigned short> units;
    // A word space the show's adjustments make, unless a space is drawn there.
    const auto read_space = [&units](char32_t next) {
        // Adds no space at the start of the text or next to a space already there.
        if (!units.empty() && units.back() != u' ' && next != U' ')
            units.push_back(u' ');
    };
    if (text_page) {
        // The page's characters of this object, as the text page reads them.
        if (!text_page->objectCharsIndexed) {
            // Positions are added in ascending order, so an object's text keeps the order of the
            // page.
            for (std::size_t i = 0; i < text_page->chars.size(); ++i)
                if (text_page->chars[i].object)
                    text_page->objectChars[text_page->chars[i].object].push_back(i);
            text_page->objectCharsIndexed = true;
        }
        const auto owned = text_page->objectChars.find(text_object);
        // Used for an object with no characters on this page; the result is then the terminator
        // alone, 2 bytes.
        const std::vector<std::size_t> none;
        for (const std::size_t i : owned == text_page->objectChars.end() ? none : owned->second) {
            const PageChar &c = text_page->chars[i];
            if (c.objectSpace)
                read_space(c.unicode);
            std::size_t used = 0;
            unsigned short pair[2];
            put_utf16(c.unicode, pair, &used, 2);
            units.insert(units.end(), pair, pair + used);
        }
    } else {
        auto space = text_object->spacesBefore.begin();
        for (std::size_t k = 0; k < text_object->chars.size(); ++k) {
            const TextChar &c = text_object->chars[k];
            const std::u32string text = text_object->font.info->unicode(c.code);
            while (space != text_object->spacesBefore.end() && *space < k)
                ++space;
            // A space before a code without text is dropped along with the code.
            if (space != text_object->spacesBefore.end() && *space == k && !text.empty())
                read_space(text.front());
            for (char32_t u : text) {
                std::size_t used = 0;
                unsigned short pair[2];
                put_utf16(u, pair, &used, 2);
                units.insert(units.end(), pair, pair + used);
            }
        }
    }
    units.push_back(0);
    const unsigned long bytes = static_cast<unsigned long>(units.size() * 2);
    if (buffer && length >= bytes)
        std::copy(units.begin(), units.end(), buffer);
    return bytes;
}

} // namespace plexa::pdfapi
