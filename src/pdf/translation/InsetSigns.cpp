#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextLineUnits_p.h"

#include "pdf/ocr/scan/OcrText.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/LayoutGeometry_p.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

namespace inset {

constexpr double kRadians = 3.14159265358979323846 / 180.0;
// The text layer reads a gap wider than this (of the font size) as a space.
constexpr double kWordGap = 0.15;
// How far a sign may reach into the host's glyphs: of the font size, and of
// the sign's own width.
constexpr double kOverlap = 0.35;
constexpr double kCover = 0.3;

// Signs a text font often lacks: Latin-1 signs, super- and subscripts,
// letterlike signs, arrows, mathematical and technical signs (the diameter
// sign among them), geometric shapes (tolerance frames).
bool is_sign(char32_t c)
{
    return (c >= 0xB0 && c <= 0xBE && c != 0xBA) || c == 0xD7 || c == 0xF7 || (c >= 0x2030 && c <= 0x2037)
           || (c >= 0x2070 && c <= 0x209F) || (c >= 0x2100 && c <= 0x214F) || (c >= 0x2190 && c <= 0x23FF)
           || (c >= 0x25A0 && c <= 0x25FF);
}

bool is_blank(char32_t c)
{
    return c == ' ' || c == '\t' || c == 0xA0;
}

// A short text of signs alone: what a producer draws from a fallback font.
bool sign_text(const std::string &text)
{
    // Page texts come from UTF-16 and are valid UTF-8: the lenient decoder
    // drops nothing of them.
    const std::vector<std::uint32_t> codes = scan_pdf::decode_utf8_code_points(text);
    if (codes.empty() || codes.size() > 3)
        return false;
    return std::all_of(codes.begin(), codes.end(), [](std::uint32_t c) { return is_sign(char32_t(c)); });
}

// An object's extent in the frame at `angle`: u along the baseline, v across.
struct Extent
{
    double u0 = INFINITY, u1 = -INFINITY, v0 = INFINITY, v1 = -INFINITY;
    void add(double x, double y, double c, double s)
    {
        const double u = x * c + y * s, v = -x * s + y * c;
        u0 = std::min(u0, u), u1 = std::max(u1, u);
        v0 = std::min(v0, v), v1 = std::max(v1, v);
    }
    double uc() const { return (u0 + u1) / 2; }
    double vc() const { return (v0 + v1) / 2; }
};

Extent extent_of(const PageTextObject &object, double c, double s)
{
    Extent e;
    for (std::size_t k = 0; k < 4; ++k)
        e.add(object.quad[2 * k], object.quad[2 * k + 1], c, s);
    return e;
}

double size_of(const PageTextObject &object, const Extent &e)
{
    return object.font_size > 0 ? object.font_size : std::max(e.v1 - e.v0, 1e-6);
}

// The one-line object whose extent holds the sign along the baseline and
// whose band it shares; the nearest across the line when several do.
std::ptrdiff_t host_of(const std::vector<PageTextObject> &objects, std::size_t sign,
                       const std::vector<char> &is_sign_object)
{
    const PageTextObject &s = objects[sign];
    const double cx = (s.left + s.right) / 2, cy = (s.bottom + s.top) / 2;
    std::ptrdiff_t best = -1;
    double best_offset = INFINITY;
    for (std::size_t h = 0; h < objects.size(); ++h) {
        const PageTextObject &host = objects[h];
        // The sign's centre lies within the host's page box first: the
        // cheap test that leaves out nearly every object of a page.
        if (!(cx >= host.left && cx <= host.right && cy >= host.bottom && cy <= host.top))
            continue;
        if (h == sign || is_sign_object[h] || host.ocr_text || host.keep_alone || host.text.empty()
            || layout::detail::angle_distance(host.angle, s.angle) > 3.0)
            continue;
        const double a = host.angle * kRadians, c = std::cos(a), sn = std::sin(a);
        const Extent he = extent_of(host, c, sn), se = extent_of(s, c, sn);
        const double size = size_of(host, he), sign_size = size_of(s, se);
        if (!(he.v1 - he.v0 <= 1.8 * size) || std::max(size, sign_size) > 1.8 * std::min(size, sign_size))
            continue;
        const double offset = std::fabs(se.vc() - he.vc());
        if (!(offset <= 0.6 * size) || !(se.uc() > he.u0 && se.uc() < he.u1) || se.u0 < he.u0 - 0.1 * size
            || se.u1 > he.u1 + 0.1 * size)
            continue;
        if (offset < best_offset)
            best = std::ptrdiff_t(h), best_offset = offset;
    }
    return best;
}

struct Glyph
{
    char32_t code = 0;
    double u0 = 0, u1 = 0;
};

struct Piece
{
    std::string text;
    double u0 = 0, u1 = 0;
    bool blank = false;
    bool sign = false;
};

// The host's text with its signs where they stand, or empty when a sign
// covers the host's own glyphs rather than a gap between them.
std::string folded_text(const PageTextObject &host, const std::vector<Glyph> &glyphs,
                        std::vector<const PageTextObject *> signs)
{
    const double a = host.angle * kRadians, c = std::cos(a), s = std::sin(a);
    const double size = size_of(host, extent_of(host, c, s));
    std::vector<Piece> pieces;
    pieces.reserve(glyphs.size() + signs.size());
    for (const Glyph &g : glyphs) {
        Piece piece;
        detail::append_utf8(piece.text, std::uint32_t(g.code));
        piece.u0 = g.u0, piece.u1 = g.u1, piece.blank = is_blank(g.code);
        pieces.push_back(std::move(piece));
    }
    for (const PageTextObject *sign : signs) {
        const Extent e = extent_of(*sign, c, s);
        // A copy drawn over the sign (a bold made by overprinting) reads once.
        if (std::any_of(pieces.begin(), pieces.end(), [&](const Piece &p) {
                return p.sign && p.text == sign->text && std::fabs(p.u0 - e.u0) <= 0.05 * size;
            }))
            continue;
        // The sign fills a gap: it barely reaches into the host's glyphs
        // (blank ones take no room, it may stand on them).
        double covered = 0;
        for (const Piece &p : pieces)
            if (!p.blank && !p.sign)
                covered += std::max(0.0, std::min(p.u1, e.u1) - std::max(p.u0, e.u0));
        if (covered > std::min(kOverlap * size, kCover * (e.u1 - e.u0)))
            return {};
        const auto at = std::find_if(pieces.begin(), pieces.end(),
                                     [&](const Piece &p) { return (p.u0 + p.u1) / 2 > e.uc(); });
        Piece piece;
        piece.text = sign->text;
        piece.u0 = e.u0, piece.u1 = e.u1, piece.sign = true;
        pieces.insert(at, std::move(piece));
    }
    std::string text;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece &p = pieces[k];
        if (k > 0 && !p.blank && !pieces[k - 1].blank && p.u0 - pieces[k - 1].u1 > kWordGap * size)
            text += ' ';
        text += p.text;
    }
    return layout::detail::trim_blank(text);
}

} // namespace inset

} // namespace

void fold_inset_signs(std::vector<PageTextObject> &objects, pa::TextPage *text_page)
{
    if (!text_page)
        return;
    std::vector<char> is_sign_object(objects.size(), 0);
    bool any = false;
    for (std::size_t k = 0; k < objects.size(); ++k)
        if (objects[k].inset_host < 0 && !objects[k].ocr_text && !objects[k].keep_alone
            && inset::sign_text(objects[k].text))
            is_sign_object[k] = 1, any = true;
    if (!any)
        return;
    std::map<std::size_t, std::vector<std::size_t>> signs_of_host;
    for (std::size_t k = 0; k < objects.size(); ++k)
        if (is_sign_object[k]) {
            const std::ptrdiff_t host = inset::host_of(objects, k, is_sign_object);
            if (host >= 0)
                signs_of_host[std::size_t(host)].push_back(k);
        }
    if (signs_of_host.empty())
        return;

    // The hosts' drawn glyphs in content order, along their own baselines.
    std::map<pa::PageObject *, std::size_t> host_by_object;
    for (const auto &[host, signs] : signs_of_host)
        host_by_object[objects[host].object] = host;
    std::map<std::size_t, std::vector<inset::Glyph>> glyphs;
    const int count = pa::text_count_chars(text_page);
    for (int i = 0; i < count; ++i) {
        if (pa::text_is_generated(text_page, i) != 0)
            continue;
        const auto found = host_by_object.find(pa::text_get_text_object(text_page, i));
        pa::FsRectF box;
        if (found == host_by_object.end() || !pa::text_get_loose_char_box(text_page, i, &box))
            continue;
        const PageTextObject &host = objects[found->second];
        const double a = host.angle * inset::kRadians, c = std::cos(a), s = std::sin(a);
        inset::Extent e;
        e.add(box.left, box.bottom, c, s);
        e.add(box.right, box.bottom, c, s);
        e.add(box.right, box.top, c, s);
        e.add(box.left, box.top, c, s);
        glyphs[found->second].push_back({char32_t(pa::text_get_unicode(text_page, i)), e.u0, e.u1});
    }

    for (auto &[host, signs] : signs_of_host) {
        std::vector<const PageTextObject *> sources;
        for (const std::size_t k : signs)
            sources.push_back(&objects[k]);
        const std::string text = inset::folded_text(objects[host], glyphs[host], sources);
        if (text.empty())
            continue;
        objects[host].text = text;
        for (const std::size_t k : signs)
            objects[k].inset_host = std::int32_t(host);
    }
}

void mark_page_text_objects(std::vector<PageTextObject> &objects, pa::TextPage *text_page,
                            const std::vector<plexa::scan_pdf::ReconstructedText> &ocr_texts, bool read_whole_by_ocr)
{
    if (read_whole_by_ocr) {
        for (PageTextObject &object : objects)
            object.ocr_text = true;
    } else {
        mark_ocr_text_objects(objects, ocr_texts);
    }
    fold_inset_signs(objects, text_page);
}

void attach_inset_signs(std::vector<TextLineUnit> &units, std::vector<PageTextObject> &objects)
{
    std::map<const PageTextObject *, std::vector<PageTextObject *>> signs;
    for (PageTextObject &object : objects)
        if (object.inset_host >= 0 && std::size_t(object.inset_host) < objects.size())
            signs[&objects[std::size_t(object.inset_host)]].push_back(&object);
    if (signs.empty())
        return;
    for (TextLineUnit &unit : units)
        for (std::size_t k = 0; k < unit.source_objects.size(); ++k) {
            const auto found = signs.find(unit.source_objects[k]);
            if (found == signs.end())
                continue;
            unit.source_objects.insert(unit.source_objects.begin() + std::ptrdiff_t(k) + 1, found->second.begin(),
                                       found->second.end());
            k += found->second.size();
        }
}

} // namespace plexa::translation
