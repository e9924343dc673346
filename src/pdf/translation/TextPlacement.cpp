/*
 * Fits a translated text into the place of its source line on a PDF page, and covers the source
 * with a white rectangle where the unit asks for one. The text is decoded, cut into tokens and
 * wrapped at growing line counts, with rough em widths deciding which count allows the largest
 * type. The chosen lines become text objects at size 1, whose measured ink yields one scale for
 * them all. Matrices are set and objects inserted after that scale is accepted, so an earlier
 * failure puts no text on the page. A fallback font is loaded when a line needs it.
 */
#include "pdf/translation/TextPlacement.h"
#include "pdf/translation/PdfPublication.h"

#include "pdf/pdfapi/PdfEdit.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

constexpr double kRadians = 3.14159265358979323846 / 180.0;
constexpr double kNarrow = 0.55; // em of a code point below the CJK blocks, and of a space
// From this code point on, a character counts as one em wide and is a token of its own, so a line
// may break on either side of it.
constexpr char32_t kWide = 0x2E80;
// Upper limit on wrapping for units that have neither an oriented box nor the single-line mark.
constexpr std::size_t kMostLines = 6;

// Strict decoding: a bad lead, a missing continuation, a value above U+10FFFF
// or an encoded surrogate fails the whole text.
bool decode(std::string_view text, std::u32string &out)
{
    // On failure `out` keeps the code points read so far, so callers must go by the return value.
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            length = 1, value = lead;
        } else if (lead >= 0xC0 && lead <= 0xDF) {
            length = 2, value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4, value = lead & 0x07u;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // text fails instead of reading past it.
        if (length > text.size() - i)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E4 B8 AD starts as 4, becomes 0x138, then
            // 0x4E2D.
            value = (value << 6) | (b & 0x3Fu);
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        out.push_back(value);
        i += length;
    }
    return true;
}

double em_of(char32_t cp)
{
    return cp < kWide ? kNarrow : 1.0;
}

bool is_break(char32_t cp)
{
    return cp == 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D;
}

// The smallest piece wrapping may move to another line: a run of narrow characters, or one wide
// character. `width` is in em and leaves out the space before it, which counts only if the token
// does not start a line.
struct Token
{
    std::u32string text;
    double width = 0;
    bool spaced = false; // white space came before it
};

// Splits at white space and around wide characters. "ab 中文" gives "ab" (1.1 em), "中" (1 em,
// spaced) and "文" (1 em, not spaced). A run of white space shrinks to one `spaced` mark, and white
// space at the end is dropped; text of nothing but white space gives no tokens.
std::vector<Token> layout_tokens(const std::u32string &points)
{
    std::vector<Token> tokens;
    Token word;
    bool pending = false;
    // Safe to call with no word open; resetting `word` also clears `spaced`, which the next word
    // sets from `pending` at its first character.
    auto flush = [&] {
        if (!word.text.empty())
            tokens.push_back(std::move(word));
        word = Token{};
    };
    for (const char32_t cp : points) {
        if (is_break(cp)) {
            flush();
            pending = true;
        } else if (cp < kWide) {
            if (word.text.empty())
                word.spaced = pending;
            pending = false;
            word.text.push_back(cp);
            word.width += kNarrow;
        } else {
            flush();
            tokens.push_back(Token{std::u32string(1, cp), 1.0, pending});
            pending = false;
        }
    }
    flush();
    return tokens;
}

struct Line
{
    std::u32string text;
    double width = 0;
};

// Tokens into `lines` lines of similar width, never more lines than tokens.
std::vector<Line> wrap(const std::vector<Token> &tokens, std::size_t lines)
{
    // Width still to be shared out, in em; each finished line is taken off, so the later lines aim
    // at the average of what is left.
    double remaining = 0;
    for (const Token &t : tokens)
        remaining += t.width + (t.spaced ? kNarrow : 0);
    const std::size_t target = std::min(lines, tokens.size());
    std::vector<Line> out;
    Line current;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (!current.text.empty()) {
            // Lines still to make, the current one included. The result can have fewer lines than
            // asked for, so callers must use its size.
            const std::size_t to_make = target > out.size() ? target - out.size() : 0;
            const std::size_t left = tokens.size() - i;
            const double add = t.width + (t.spaced ? kNarrow : 0);
            // Breaks before the token that would push the line over the average. Four unspaced
            // tokens of 1 em in two lines: the average is 2, the third token would make 3, so the
            // lines get two tokens each. The last line takes whatever remains.
            if (to_make >= 2 && left >= to_make && current.width + add > remaining / double(to_make)) {
                remaining -= current.width;
                out.push_back(std::move(current));
                current = Line{};
            }
        }
        // The space is written only inside a line; at a break or at the start of the text it
        // vanishes.
        if (t.spaced && !current.text.empty()) {
            current.text.push_back(U' ');
            current.width += kNarrow;
        }
        current.text += t.text;
        current.width += t.width;
    }
    if (!current.text.empty())
        out.push_back(std::move(current));
    return out;
}

// UTF-16 with a terminating zero; a space becomes two hair spaces, which
// extract as white space and draw nothing.
std::vector<unsigned short> line_utf16(const std::u32string &text)
{
    std::vector<unsigned short> out;
    for (const char32_t cp : text) {
        if (cp == U' ') {
            out.push_back(0x200A);
            out.push_back(0x200A);
        } else if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<unsigned short>(0xD800 + (v >> 10)));
            out.push_back(static_cast<unsigned short>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<unsigned short>(cp));
        }
    }
    // The text call receives just the pointer, so this zero is what ends the string.
    out.push_back(0);
    return out;
}

// One drawn line: its text objects (more than one where a fallback font
// draws some characters), each at its offset along the line in em, and the
// ink box of them all at size 1.
struct Placed
{
    struct Part
    {
        pa::PageObject *object = nullptr;
        double offset = 0;
    };
    std::vector<Part> parts;
    double left = 0, bottom = 0, right = 0, top = 0;
};

// Frees the objects of the lines from `first` on and drops those lines. It must not be given lines
// with objects already inserted into the page.
void destroy_from(std::vector<Placed> &placed, std::size_t first)
{
    for (std::size_t k = first; k < placed.size(); ++k)
        for (const Placed::Part &part : placed[k].parts)
            pa::page_obj_destroy(part.object);
    placed.resize(std::min(first, placed.size()));
}

// For a line still being built, which is not in the `placed` list yet and so is not reached by
// destroy_from.
void destroy_parts(const std::vector<Placed::Part> &parts)
{
    for (const Placed::Part &part : parts)
        pa::page_obj_destroy(part.object);
}

// The whole file of the first installed fallback font, read once.
const std::vector<std::uint8_t> &fallback_font_bytes()
{
    // Concurrent first callers wait for one read. If neither file can be read the list stays
    // empty, and later calls do not try again.
    static std::once_flag once;
    static std::vector<std::uint8_t> bytes;
    std::call_once(once, [] {
        for (const char *path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                 "/usr/share/fonts/truetype/freefont/FreeSans.ttf"}) {
            if (read_file_bytes(path, bytes))
                return;
            bytes.clear();
        }
    });
    return bytes;
}

// The runs of one line by the font that draws them; white space goes with
// the run it stands in. False when a character neither font has.
bool font_runs(const std::u32string &text, pa::Font *font, pa::Font *second,
               std::vector<std::pair<std::u32string, pa::Font *>> &runs)
{
    runs.clear();
    for (const char32_t cp : text) {
        pa::Font *by = nullptr;
        // White space stays with the run before it and needs no glyph. If only "Ω" is lacking, "a
        // Ω b" becomes "a ", "Ω " and "b"; the space at a run's end is later turned into a gap.
        if (is_break(cp) && !runs.empty())
            by = runs.back().second;
        else if (pa::font_has_glyph(font, cp))
            by = font;
        else if (second && pa::font_has_glyph(second, cp))
            by = second;
        else
            return false;
        if (runs.empty() || runs.back().second != by)
            runs.emplace_back(std::u32string(), by);
        runs.back().first.push_back(cp);
    }
    return true;
}

// The part of `text` in `font` at size 1, with its ink box; null when the
// object cannot be made or draws a glyph the font lacks.
pa::PageObject *make_part(pa::Document *document, pa::Font *font, const std::u32string &text,
                          const TextLineUnit &unit, double box[4], bool &missing)
{
    missing = false;
    const std::vector<unsigned short> utf16 = line_utf16(text);
    // The count belongs to the whole document, so only a change between here and the check below
    // points to this text.
    const int missing_before = pa::document_missing_glyph_count(document);
    // Size 1 lets the scale in the matrix serve directly as the type size in points.
    pa::PageObject *object = pa::page_obj_create_text_obj(document, font, 1.0f);
    // Channels are clamped before the cast, as a negative value would turn into a huge unsigned
    // one.
    const bool made = object && pa::text_set_text(object, utf16.data())
                      && pa::page_obj_set_fill_color(object, unsigned(std::clamp(unit.fill_r, 0, 255)),
                                                     unsigned(std::clamp(unit.fill_g, 0, 255)),
                                                     unsigned(std::clamp(unit.fill_b, 0, 255)),
                                                     unsigned(std::clamp(unit.fill_a, 0, 255)));
    if (!made) {
        if (object)
            pa::page_obj_destroy(object);
        return nullptr;
    }
    // A glyph the font lacks would draw as an empty box yet still extract
    // as the right text, passing every searchable check.
    if (pa::document_missing_glyph_count(document) != missing_before) {
        pa::page_obj_destroy(object);
        missing = true;
        return nullptr;
    }
    float l = 0, b = 0, r = 0, t = 0;
    if (pa::page_obj_get_bounds(object, &l, &b, &r, &t) && r > l && t > b)
        box[0] = l, box[1] = b, box[2] = r, box[3] = t;
    else
        box[0] = 0, box[1] = -0.2, box[2] = kNarrow * double(text.size()), box[3] = 0.8;
    return object;
}

} // namespace

// Width estimate in em, 0 for empty or invalid text. Every white space character counts 0.55,
// unlike in wrapping, where a run of them counts once: "Hi 中" gives 3 * 0.55 + 1 = 2.65.
double translation_em_width(std::string_view text)
{
    std::u32string points;
    if (!decode(text, points))
        return 0;
    double width = 0;
    for (const char32_t cp : points)
        width += em_of(cp);
    return width;
}

// Inserts a white rectangle over the unit's box and its source objects, and lists it in `covers`.
// A unit without the cover mark returns true with nothing added, so success alone does not mean
// that a cover exists.
bool draw_source_cover(pa::Page *page, const TextLineUnit &unit, std::vector<pa::PageObject *> &covers,
                       std::string &error, double page_width, double page_height)
{
    if (!unit.cover)
        return true;
    double ux0 = unit.x0, uy0 = unit.y0, ux1 = unit.x1, uy1 = unit.y1;
    for (const PageTextObject *object : unit.source_objects) {
        if (!object)
            continue;
        ux0 = std::min(ux0, object->left);
        uy0 = std::min(uy0, object->bottom);
        ux1 = std::max(ux1, object->right);
        uy1 = std::max(uy1, object->top);
    }
    const double w = std::max(ux1 - ux0, 0.0);
    const double h = std::max(uy1 - uy0, 0.0);
    // Margins grow with the height within limits: a height of 12 gives 4.2 sideways and 8.4 up and
    // down, a height of 40 is held to 10 and 16.
    const double mx = std::clamp(0.35 * h, 1.0, 10.0);
    const double my = std::clamp(0.7 * h, 1.5, 16.0);
    // Clipped to the page, whose corner is taken to be at 0, 0.
    const double ex0 = std::max(ux0 - mx, 0.0), ey0 = std::max(uy0 - my, 0.0);
    const double ex1 = std::min(ux1 + mx, page_width), ey1 = std::min(uy1 + my, page_height);
    double x = unit.x0, y = unit.y0, cw = unit.x1 - unit.x0, ch = unit.y1 - unit.y0;
    // If clipping leaves nothing, the unit's own box is used without margins.
    if (w > 0 && h > 0 && ex1 - ex0 > 0 && ey1 - ey0 > 0)
        x = ex0, y = ey0, cw = ex1 - ex0, ch = ey1 - ey0;
    // Written as a negated comparison so that NaN sizes fail as well.
    if (!(cw > 0) || !(ch > 0)) {
        error = "invalid source cover metrics for " + unit.id;
        return false;
    }
    pa::PageObject *rect = pa::page_obj_create_new_rect(float(x), float(y), float(cw), float(ch));
    if (!rect || !pa::page_obj_set_fill_color(rect, 255, 255, 255, 255)
        || !pa::path_set_draw_mode(rect, pa::FILLMODE_WINDING, false)) {
        // Until it is inserted the rectangle belongs to this function, so a failed setup must free
        // it.
        if (rect)
            pa::page_obj_destroy(rect);
        error = "failed to insert source cover for " + unit.id;
        return false;
    }
    pa::page_insert_object(page, rect);
    covers.push_back(rect);
    return true;
}

// Closes the font, so a pointer obtained from font() must not be used after this object is gone.
FallbackFont::~FallbackFont()
{
    if (m_font)
        pa::font_close(m_font);
}

// Loads the font on the first call and returns the same pointer afterwards. A failed first try is
// remembered too: the result stays null.
pa::Font *FallbackFont::font()
{
    if (!m_tried) {
        m_tried = true;
        const std::vector<std::uint8_t> &bytes = fallback_font_bytes();
        if (m_document && !bytes.empty())
            m_font = pa::text_load_font(m_document, bytes.data(), std::uint32_t(bytes.size()), pa::FONT_TRUETYPE, true);
    }
    return m_font;
}

// Estimates a layout from em widths, builds its lines as objects, measures them, then places them.
// On success `inserted` lists the new objects in line order and `note` may describe a wrap or
// reduction. On failure `error` is set; if a matrix could not be set halfway, `inserted` still
// lists the parts already on the page.
bool place_translated_text(pa::Document *document, pa::Page *page, pa::Font *font, const TextLineUnit &unit,
                           const std::string &translation, std::vector<pa::PageObject *> &inserted,
                           std::string &note, std::string &error, FallbackFont *fallback)
{
    note.clear();
    inserted.clear();
    const std::string &id = unit.id;

    std::u32string points;
    if (!decode(translation, points) || points.empty()) {
        error = "translation is empty or invalid UTF-8 for " + id;
        return false;
    }

    double width = unit.x1 - unit.x0;
    double height = unit.y1 - unit.y0;
    if (!(width > 0) || !(height > 0)) {
        error = "invalid layout metrics for " + id;
        return false;
    }
    // An oriented box is measured along and across the baseline, so its sides replace those of the
    // upright box. An empty or reversed extent falls back to the upright box.
    const bool oriented = unit.has_oriented_box && unit.umin < unit.umax && unit.vmin < unit.vmax;
    if (oriented) {
        width = unit.umax - unit.umin;
        height = unit.vmax - unit.vmin;
    }
    const double oriented_height = height;

    const double a = unit.angle * kRadians;
    const double cos_a = std::cos(a), sin_a = std::sin(a);
    // Shares of the text's length and height that fall on the page's x and y axes. In an oriented
    // box the text lies straight, hence 1 and 0.
    const double cu = oriented ? 1.0 : std::fabs(cos_a);
    const double su = oriented ? 0.0 : std::fabs(sin_a);
    // Whether lines run mostly along x and so are stacked in y; otherwise they share out the
    // width. Oriented boxes take the first case.
    const bool along_x = cu >= su;

    const std::vector<Token> tokens = layout_tokens(points);
    if (tokens.empty()) {
        error = "translation could not be wrapped safely for " + id;
        return false;
    }

    // With two or more source line boxes, each new line goes into the box of the same index. There
    // must never be more lines than boxes, which the limit on `most` ensures.
    const bool by_line = oriented && unit.line_boxes.size() >= 2;
    double line_box_height = 0;
    std::size_t most = 1;
    if (by_line) {
        most = std::min(unit.line_boxes.size(), tokens.size());
        // The estimate uses the smallest height and width among the boxes, since a line's length
        // is not yet matched to its own box.
        line_box_height = std::numeric_limits<double>::infinity();
        double line_box_width = std::numeric_limits<double>::infinity();
        for (const OrientedExtent &box : unit.line_boxes) {
            line_box_height = std::min(line_box_height, box.vmax - box.vmin);
            line_box_width = std::min(line_box_width, box.umax - box.umin);
        }
        line_box_height = std::min(line_box_height, oriented_height);
        width = std::min(width, line_box_width);
    } else if (!oriented && !unit.single_line) {
        most = std::min(tokens.size(), kMostLines);
    }

    std::vector<Line> best;
    double best_size = 0;
    // Tries each line count and keeps the largest type; on a tie the fewer lines stay. Ten wide
    // characters in a box of 100 by 40 reach size 10 on one line, 20 on two, and at most 13.3 on
    // three.
    for (std::size_t n = 1; n <= most; ++n) {
        std::vector<Line> lines = wrap(tokens, n);
        if (lines.empty())
            continue;
        const double k = double(lines.size());
        double w = width, h = by_line ? line_box_height * double(n) : height;
        (along_x ? h : w) /= k;
        double size = std::numeric_limits<double>::infinity();
        for (const Line &line : lines) {
            const double e = std::max(line.width, 0.1);
            // Text of e by 1 em at size s covers s * (cu * e + su) by s * (su * e + cu) once
            // rotated. With 200 by 20 and e = 10, level text gets min(20, 20) = 20, upright text
            // min(200, 2) = 2.
            size = std::min(size, std::min(w / (cu * e + su), h / (su * e + cu)));
        }
        // Once a layout reaches this cap, more lines cannot beat it, so the text is not split
        // further than needed.
        if (by_line && unit.source_size > 0)
            size = std::min(size, 1.05 * unit.source_size);
        if (std::isfinite(size) && size > best_size) {
            best_size = size;
            best = std::move(lines);
        }
    }
    if (best.empty()) {
        error = "translated text could not be laid out for " + id;
        return false;
    }

    // Objects made from here on belong to this function until inserted, so every failure below has
    // to free them.
    std::vector<Placed> placed;
    placed.reserve(best.size());
    std::vector<std::pair<std::u32string, pa::Font *>> runs;
    for (const Line &line : best) {
        bool lacking = false;
        for (const char32_t cp : line.text)
            lacking = lacking || (!is_break(cp) && !pa::font_has_glyph(font, cp));
        // The fallback is asked for only when a visible character lacks a glyph, which spares
        // loading it for other texts.
        pa::Font *second = lacking && fallback ? fallback->font() : nullptr;
        if (!lacking)
            runs.assign(1, {line.text, font});
        else if (!second || !font_runs(line.text, font, second, runs)) {
            destroy_from(placed, 0);
            error = "translated text has characters the output font cannot draw for " + id;
            return false;
        }
        Placed p;
        // Runs follow one another at their ink's edge and a small bearing;
        // white space at a run's edge adds its width (in em).
        constexpr double kBearing = 0.06, kSpace = 0.28;
        // Where the ink so far ends, plus a space if the run ended in one. Ink bounds do not show
        // that space, so it is added by hand.
        double pen = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const std::u32string &text = runs[r].first;
            double box[4];
            bool missing = false;
            pa::PageObject *object = make_part(document, runs[r].second, text, unit, box, missing);
            if (!object) {
                destroy_parts(p.parts);
                destroy_from(placed, 0);
                error = missing ? "translated text has characters the output font cannot draw for " + id
                                : "failed to create translated text object for " + id;
                return false;
            }
            double offset = 0;
            // Subtracting box[0] puts the ink, not the origin, at the gap. After a pen of 2.28, a
            // run whose ink starts at 0.05 gets offset 2.29, and its ink begins at 2.34.
            if (r > 0)
                offset = pen + kBearing - box[0] + (is_break(text.front()) ? kSpace : 0);
            p.parts.push_back({object, offset});
            if (r == 0) {
                p.left = box[0], p.bottom = box[1], p.right = box[2], p.top = box[3];
            } else {
                p.bottom = std::min(p.bottom, box[1]), p.top = std::max(p.top, box[3]);
                p.right = offset + box[2];
            }
            pen = offset + box[2] + (is_break(text.back()) ? kSpace : 0);
        }
        placed.push_back(std::move(p));
    }

    const double k = double(placed.size());
    // One scale for all lines, set by the tightest. Ink of 8 by 0.9 in a space of 100 by 18 allows
    // min(20, 12.5) = 12.5. Measured ink replaces the em estimate here, so the result may differ
    // from `best_size`.
    double z = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < placed.size(); ++j) {
        const Placed &p = placed[j];
        const double bw = p.right - p.left, bh = p.top - p.bottom;
        const double ew = oriented ? bw : cu * bw + su * bh;
        const double eh = oriented ? bh : su * bw + cu * bh;
        double aw = width, ah = height;
        if (by_line) {
            aw = unit.line_boxes[j].umax - unit.line_boxes[j].umin;
            ah = unit.line_boxes[j].vmax - unit.line_boxes[j].vmin;
        } else {
            (along_x ? ah : aw) /= k;
        }
        z = std::min(z, std::min(ah / eh, aw / ew));
    }
    // Keeps text near its source size where the box would allow more. Upright units that may wrap
    // are bounded by their box alone.
    if ((oriented || unit.single_line) && unit.source_size > 0)
        z = std::min(z, 1.05 * unit.source_size);

    const double reference = by_line ? line_box_height : oriented ? oriented_height : along_x ? height : width;
    // The smallest accepted size is 30 percent of the reference, but never above 2 points: a
    // reference of 12 requires 2, one of 5 requires 1.5.
    if (!std::isfinite(z) || !(z > 0) || z < std::min(0.3 * reference, 2.0)) {
        destroy_from(placed, 0);
        error = "translated text remains unreadably small after wrapping in " + id + ": " + translation.substr(0, 120);
        return false;
    }

    for (std::size_t j = 0; j < placed.size(); ++j) {
        const Placed &p = placed[j];
        const double jj = double(j);
        double e = 0, f = 0;
        if (oriented) {
            double su0 = unit.umin, sw = unit.umax - unit.umin, sh = oriented_height / k;
            // The first line takes the highest slot: with vmin 0, height 30 and three lines, the
            // slots start at 20, 10 and 0.
            double sv0 = unit.vmin + sh * (k - 1 - jj);
            if (by_line) {
                const OrientedExtent &box = unit.line_boxes[j];
                su0 = box.umin, sw = box.umax - box.umin, sv0 = box.vmin, sh = box.vmax - box.vmin;
            }
            // Taking off the scaled ink edge makes the ink, not the object's origin, touch the
            // start of the box.
            double u = su0 - z * p.left;
            if (unit.alignment == 1)
                u = su0 + (sw - z * (p.right - p.left)) / 2 - z * p.left;
            else if (unit.alignment == 2)
                u = su0 + sw - z * p.right;
            const double v = sv0 + (sh - z * (p.top - p.bottom)) / 2 - z * p.bottom;
            // Turns the baseline frame back into page coordinates about the page origin, so the
            // unit's u and v extents must be measured about that same origin and with the same
            // angle.
            e = cos_a * u - sin_a * v;
            f = sin_a * u + cos_a * v;
        } else {
            // Bounds of the rotated ink box with its origin at 0, 0; the shift that brings them
            // into the slot becomes the object's position.
            double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
            double min_y = min_x, max_y = -min_x;
            const double xs[2] = {z * p.left, z * p.right}, ys[2] = {z * p.bottom, z * p.top};
            for (const double x : xs)
                for (const double y : ys) {
                    const double px = cos_a * x - sin_a * y, py = sin_a * x + cos_a * y;
                    min_x = std::min(min_x, px), max_x = std::max(max_x, px);
                    min_y = std::min(min_y, py), max_y = std::max(max_y, py);
                }
            if (along_x) {
                const double sl = unit.x0, sw = width, sh = height / k;
                const double sb = unit.y0 + sh * (k - 1 - jj);
                f = sb + (sh - (max_y - min_y)) / 2 - min_y;
                // When the text runs leftwards its start is at the right edge, so start and end
                // alignment trade sides.
                const bool forward = cos_a >= 0;
                if (unit.alignment == 1)
                    e = sl + (sw - (max_x - min_x)) / 2 - min_x;
                else if ((unit.alignment == 2) == forward)
                    e = sl + sw - max_x;
                else
                    e = sl - min_x;
            } else {
                const double sw = width / k, sb = unit.y0, sh = height;
                const double sl = sin_a >= 0 ? unit.x0 + sw * (k - 1 - jj) : unit.x0 + sw * jj;
                e = sl + (sw - (max_x - min_x)) / 2 - min_x;
                // The same rule for steep text: running upwards it starts at the bottom of the
                // box, running downwards at the top.
                const bool forward = sin_a >= 0;
                if (unit.alignment == 1)
                    f = sb + (sh - (max_y - min_y)) / 2 - min_y;
                else if ((unit.alignment == 2) == forward)
                    f = sb + sh - max_y;
                else
                    f = sb - min_y;
            }
        }
        for (std::size_t q = 0; q < p.parts.size(); ++q) {
            const Placed::Part &part = p.parts[q];
            pa::FsMatrix matrix;
            matrix.a = float(z * cos_a), matrix.b = float(z * sin_a);
            matrix.c = float(-z * sin_a), matrix.d = float(z * cos_a);
            // The offset is in em along the baseline, so it is scaled and rotated as well: at 90
            // degrees, size 10 and offset 2, the part moves 20 points up and not sideways.
            matrix.e = float(e + z * cos_a * part.offset), matrix.f = float(f + z * sin_a * part.offset);
            if (!pa::page_obj_set_matrix(part.object, &matrix)) {
                // Frees this part, the rest of its line and all later lines. Parts before it are
                // already on the page and must not be destroyed here.
                for (std::size_t later = q; later < p.parts.size(); ++later)
                    pa::page_obj_destroy(p.parts[later].object);
                destroy_from(placed, j + 1);
                error = "failed to insert translated text for " + id;
                return false;
            }
            pa::page_insert_object(page, part.object);
            inserted.push_back(part.object);
        }
    }

    // At most one note is given, with wrapping first. The second concerns one-line results that
    // were free to wrap: with a reference of 20, a size below 11 is reported.
    if (placed.size() >= 2)
        note = "wrapped translation " + id + " into " + std::to_string(placed.size()) + " lines";
    else if (!oriented && !unit.single_line && z < 0.55 * reference)
        note = "reduced translated text size to fit " + id;
    return true;
}

} // namespace plexa::translation
