// Font programs through FreeType: the embedded program, or a system font in
// place of one that is not embedded; glyph lookup, advances and outlines.

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include <cmath>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace plexa::pdfapi {

// A FreeType face together with what it depends on. FontInfo::font_face() builds one per font and
// keeps it. FreeType reads a memory face in place, so the bytes must stay unchanged and at the
// same address for as long as the face is open.
struct FontFace
{
    std::shared_ptr<void> library; // FT_Library, released after the face
    FT_Face face = nullptr;
    std::string bytes; // the program FreeType reads from
    // Set when a system font stands in for the PDF's own program. Codes, CIDs and glyph names then
    // say nothing about glyph order, so glyph_index() goes through Unicode instead.
    bool substitute = false;
    // Outlines by glyph index and font size. The unique_ptr keeps each path at a fixed address
    // while the map grows, so pointers already handed out stay good as long as the face lives.
    std::map<std::pair<unsigned, float>, std::unique_ptr<GlyphPath>> paths;

    // The destructor body runs before the members are destroyed, so the face is closed while its
    // library and its bytes still exist.
    ~FontFace()
    {
        if (face)
            FT_Done_Face(face);
    }
};

DocumentCore::~DocumentCore() = default;

// Defined here because FontFace is a complete type in this file, which destroying the owned face
// requires.
FontInfo::FontInfo() = default;
FontInfo::~FontInfo() = default;

} // namespace plexa::pdfapi

// One glyph's outline, already scaled to the font size it was requested at.
struct plexa::pdfapi::GlyphPath
{
    std::vector<PathSegment> segments;
};

namespace plexa::pdfapi {

namespace {

// Returns the document's FreeType library, starting it on first use. A failed start is not stored,
// so a later call tries again.
FT_Library freetype_of(DocumentCore *core)
{
    if (!core)
        return nullptr;
    if (!core->freetype) {
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            return nullptr;
        // The deleter travels with the shared pointer: the library is shut down when the last
        // holder lets go, be it the document or a face that copied the pointer.
        core->freetype = std::shared_ptr<void>(library, [](void *l) { FT_Done_FreeType(static_cast<FT_Library>(l)); });
    }
    return static_cast<FT_Library>(core->freetype.get());
}

// Fonts installed with the layer's packages, in place of what is not embedded.
// Faces of Noto Sans CJK's collection file: JP, KR, SC, TC.
int cjk_face(const FontInfo &info)
{
    const std::string &name = info.baseFont;
    // The tests run in order and the first match wins, whether it comes from the collection or
    // from the name. Adobe-Korea1 gives face 1 even when the name carries no KR.
    if (info.collection == "Adobe-Japan1" || name.find("JP") != std::string::npos)
        return 0;
    if (info.collection == "Adobe-Korea1" || name.find("KR") != std::string::npos)
        return 1;
    if (info.collection == "Adobe-CNS1" || name.find("TC") != std::string::npos)
        return 3;
    return 2; // simplified Chinese unless the font says otherwise
}

// Chooses an installed font file from marks in the base font name, matched with case.
// TimesNewRoman-BoldItalic contains Times, Bold and Italic, so it becomes
// LiberationSerif-BoldItalic.ttf. An empty result means no substitute should be used.
std::string substitute_path(const FontInfo &info)
{
    const std::string &name = info.baseFont;
    auto has = [&](const char *part) { return name.find(part) != std::string::npos; };
    // CJK is settled before the Latin families, since those files would not have the glyphs. Only
    // the weight is chosen here; cjk_face() picks the regional face within the file.
    const bool cjk = info.collection == "Adobe-GB1" || info.collection == "Adobe-CNS1"
                     || info.collection == "Adobe-Japan1" || info.collection == "Adobe-Korea1"
                     || has("CJK") || has("Song") || has("Hei") || has("Kai") || has("Ming") || has("Gothic")
                     || has("Mincho");
    if (cjk)
        return has("Bold") ? "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"
                           : "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    // The empty path makes font_face() return null, so a symbol font is not drawn with a text
    // face.
    if (has("Symbol") || has("Dingbats"))
        return {};
    const bool bold = has("Bold") || has("Black") || has("Heavy");
    const bool italic = has("Italic") || has("Oblique");
    // Fixed pitch is tested before serif, so a name containing both Mono and Serif gets the
    // monospaced family.
    std::string family = has("Courier") || has("Mono") ? "LiberationMono"
                         : has("Times") || has("Serif") || has("Roman") ? "LiberationSerif"
                                                                         : "LiberationSans";
    const char *style = bold && italic ? "-BoldItalic" : bold ? "-Bold" : italic ? "-Italic" : "-Regular";
    return "/usr/share/fonts/truetype/liberation2/" + family + style + ".ttf";
}

} // namespace

// Opens the embedded program, or else a system font, and caches the outcome. The FontInfo owns the
// result, and null means the font has no usable face.
FontFace *FontInfo::font_face() const
{
    if (faceTried)
        return face.get();
    // Set before the work starts, so a failure is remembered too: later calls return null at once
    // instead of decoding the program or searching the disk again.
    faceTried = true;
    // Type 3 glyphs are content streams: no program, and no substitute either.
    if (type3)
        return nullptr;
    FT_Library library = freetype_of(core);
    if (!library)
        return nullptr;
    auto loaded = std::make_unique<FontFace>();
    // The face shares ownership of the library, because FT_Done_Face needs it alive. core is not
    // null here, since freetype_of() has returned a library from it.
    loaded->library = core->freetype;
    try {
        QPDFObjectHandle desc = descriptor;
        if (desc.isDictionary()) {
            // The first key that holds a stream decides. If that program cannot be used, the next
            // step is the substitute, not another key.
            for (const char *key : {"/FontFile2", "/FontFile3", "/FontFile"}) {
                QPDFObjectHandle program = desc.getKey(key);
                if (!program.isStream())
                    continue;
                // Over the cap the program is refused and the face substituted.
                read_stream_capped(program, kMaxFontProgramBytes, loaded->bytes);
                break;
            }
        }
    } catch (const std::exception &) {
        // A partly decoded program is dropped so that it is not offered to FreeType below.
        loaded->bytes.clear();
    }
    // The buffer is handed over without a copy. It sits inside the heap-allocated FontFace, so
    // moving the unique_ptr into the member later does not move the bytes.
    if (!loaded->bytes.empty()
        && FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte *>(loaded->bytes.data()),
                              FT_Long(loaded->bytes.size()), 0, &loaded->face) != 0)
        loaded->face = nullptr;
    // Reached when there was no program, when it was over the cap, or when FreeType could not open
    // it.
    if (!loaded->face) {
        loaded->bytes.clear();
        const std::string path = substitute_path(*this);
        std::error_code error;
        // The file must exist before FreeType is asked to open it. Only a .ttc collection needs a
        // face number; a single font file uses 0.
        if (path.empty() || !std::filesystem::exists(path, error)
            || FT_New_Face(library, path.c_str(), path.size() > 4 && path.compare(path.size() - 4, 4, ".ttc") == 0
                                                      ? cjk_face(*this) : 0,
                           &loaded->face) != 0) {
            // Cleared so that the FontFace destructor, which runs on this return, does not close a
            // face that was not opened.
            loaded->face = nullptr;
            return nullptr;
        }
        loaded->substitute = true;
    }
    face = std::move(loaded);
    return face.get();
}

// Maps a character code to a glyph index in the loaded face, with 0 for no glyph. A substitute is
// searched by Unicode, a composite font by CID, and a simple font by glyph name and then by the
// face's character tables.
unsigned FontInfo::glyph_index(uint32_t code) const
{
    FontFace *f = font_face();
    if (!f)
        return 0;
    FT_Face ft = f->face;
    const std::u32string text = unicode(code);
    // Looks up the first character of the code's text, so a code that stands for the two letters
    // fi finds the glyph of f. Selecting a charmap changes the shared face, which is why each
    // lookup here selects its own before asking.
    auto by_unicode = [&]() -> unsigned {
        if (text.empty() || FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0)
            return 0;
        return FT_Get_Char_Index(ft, text.front());
    };
    if (f->substitute)
        return by_unicode();
    if (composite) {
        const uint32_t c = cid(code);
        QPDFObjectHandle gidMap = cidToGid;
        // The map stream holds two bytes per CID, high byte first. CID 5 reads bytes 10 and 11,
        // and the values 0x01 and 0x2C give glyph 300.
        if (subtype == "/CIDFontType2" && gidMap.isStream()) {
            try {
                std::string map;
                // With truncate set, a map longer than the cap is still used for the CIDs that
                // fit.
                read_stream_capped(gidMap, kMaxCidToGidMapBytes, map, true);
                // Both bytes must be present: a 12-byte map covers CIDs 0 to 5, and CID 6 falls
                // through to glyph 0.
                if (std::size_t(c) * 2 + 1 < map.size())
                    return (std::uint8_t(map[c * 2]) << 8) | std::uint8_t(map[c * 2 + 1]);
            } catch (const std::exception &) {
            }
            return 0;
        }
        // Without a map stream the CID itself is the glyph index, and a value past the last glyph
        // becomes 0.
        return c < unsigned(ft->num_glyphs) ? c : 0;
    }
    const std::string name = code < glyphNames.size() ? glyphNames[code] : std::string();
    // The encoding's glyph name comes first because it identifies the glyph directly. Index 0
    // means the name is unknown, and the search goes on.
    if (FT_HAS_GLYPH_NAMES(ft) && !name.empty()) {
        if (unsigned g = FT_Get_Name_Index(ft, name.c_str()))
            return g;
    }
    // TrueType: the symbol table at 0xF000 + code, the Unicode table, the Mac table.
    for (int i = 0; i < ft->num_charmaps; ++i) {
        FT_CharMap map = ft->charmaps[i];
        if (map->platform_id == 3 && map->encoding_id == 0 && FT_Set_Charmap(ft, map) == 0) {
            if (unsigned g = FT_Get_Char_Index(ft, 0xF000 + code))
                return g;
            // The symbol table may also be keyed by the bare code, without the 0xF000 offset.
            if (unsigned g = FT_Get_Char_Index(ft, code))
                return g;
        }
    }
    // Comes after the symbol table, whose direct mapping of codes takes priority over a detour
    // through Unicode text.
    if (unsigned g = by_unicode())
        return g;
    // The last resort is a Macintosh table, asked with the raw code.
    for (int i = 0; i < ft->num_charmaps; ++i) {
        FT_CharMap map = ft->charmaps[i];
        if (map->platform_id == 1 && FT_Set_Charmap(ft, map) == 0)
            if (unsigned g = FT_Get_Char_Index(ft, code))
                return g;
    }
    return 0;
}

// The advance from the font program, in thousandths of an em. width() calls this for simple fonts
// that bring no widths. Without a face or a glyph the default width is returned, and that answer
// is cached as well.
double FontInfo::face_advance(uint32_t code) const
{
    if (code < 256 && small && small->hasAdvance[code])
        return small->advance[code];
    auto cached = advanceCache.find(code);
    if (cached != advanceCache.end())
        return cached->second;
    double advance = defaultWidth;
    FontFace *f = font_face();
    if (f && f->face->units_per_EM > 0) {
        const unsigned g = glyph_index(code);
        // FT_LOAD_NO_SCALE leaves the metrics in font units, so the em size converts them: 1024
        // units in a 2048-unit em give 500. Glyph 0 is skipped so that a code without a glyph
        // keeps the default width.
        if (g && FT_Load_Glyph(f->face, g, FT_LOAD_NO_SCALE) == 0)
            advance = f->face->glyph->metrics.horiAdvance * 1000.0 / f->face->units_per_EM;
    }
    // Codes below 256 use flat arrays with a flag per code, and larger ones a map.
    if (code < 256) {
        small_cache().advance[code] = advance;
        small_cache().hasAdvance[code] = true;
    } else {
        advanceCache[code] = advance;
    }
    return advance;
}

namespace {

// A Type 3 glyph's box from its procedure's d1 operator, in glyph space.
bool type3_glyph_box(const FontInfo &font, uint32_t code, Rect *box)
{
    QPDFObjectHandle procs = font.charProcs;
    if (code >= font.glyphNames.size() || font.glyphNames[code].empty() || !procs.isDictionary())
        return false;
    QPDFObjectHandle proc = procs.getKey("/" + font.glyphNames[code]);
    if (!proc.isStream())
        return false;
    std::string text;
    // 512 bytes are enough, as the operator stands at the start. Truncation is allowed, so a long
    // glyph procedure still yields its first tokens.
    if (!read_stream_capped(proc, 512, text, true))
        return false;
    // The operator comes first: six numbers and d1 (d0 states no box).
    std::vector<double> numbers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        const std::string token = text.substr(pos, end - pos);
        pos = end;
        if (token.empty())
            break;
        if (token == "d1")
            break;
        if (token == "d0")
            return false;
        char *stop = nullptr;
        const double v = std::strtod(token.c_str(), &stop);
        // A token that is neither a finite number nor one of the two operators means the procedure
        // does not open as expected, so no box is reported.
        if (stop == token.c_str() || *stop || !std::isfinite(v))
            return false;
        numbers.push_back(v);
        if (numbers.size() > 6)
            return false;
    }
    // The first two numbers are the advance and the last four the box: 500 0 10 -20 480 700 d1
    // gives left 10, bottom -20, right 480, top 700. A box shrunk to a single point is refused; a
    // flat one is kept.
    if (numbers.size() != 6 || (numbers[2] == numbers[4] && numbers[3] == numbers[5]))
        return false;
    *box = {std::min(numbers[2], numbers[4]), std::min(numbers[3], numbers[5]), std::max(numbers[2], numbers[4]),
            std::max(numbers[3], numbers[5])};
    return true;
}

} // namespace

// The extent of a glyph's marks in thousandths of an em. False means no ink or no known box, as
// for a space, and leaves the output untouched. Both outcomes are cached.
bool FontInfo::ink_box(uint32_t code, Rect *box) const
{
    if (code < 256 && small && small->hasInk[code]) {
        // hasInk says the code was looked up before, while has says the lookup found a box.
        if (!small->ink[code].has)
            return false;
        *box = small->ink[code].box;
        return true;
    }
    auto cached = inkCache.find(code);
    if (cached == inkCache.end()) {
        InkEntry entry;
        try {
            if (type3) {
                Rect glyph;
                if (type3_glyph_box(*this, code, &glyph)) {
                    // Glyph space to thousandths of an em of text space.
                    const Matrix m{fontMatrix.a * 1000, fontMatrix.b * 1000, fontMatrix.c * 1000,
                                   fontMatrix.d * 1000, fontMatrix.e * 1000, fontMatrix.f * 1000};
                    // The matrix may rotate or skew, so two opposite corners are not enough; the
                    // box is the extent of all four after the transform.
                    for (auto [px, py] : {std::pair{glyph.left, glyph.bottom}, {glyph.right, glyph.top},
                                          {glyph.left, glyph.top}, {glyph.right, glyph.bottom}}) {
                        double x, y;
                        m.apply(px, py, &x, &y);
                        // The first corner seeds the box. Starting from zeros would stretch it to
                        // the origin.
                        if (!entry.has)
                            entry.box = {x, y, x, y}, entry.has = true;
                        entry.box = {std::min(entry.box.left, x), std::min(entry.box.bottom, y),
                                     std::max(entry.box.right, x), std::max(entry.box.top, y)};
                    }
                }
            } else if (FontFace *f = font_face(); f && f->face->units_per_EM > 0) {
                const unsigned g = glyph_index(code);
                FT_BBox bbox;
                // A blank glyph loads without error but has no points, so it is left without ink.
                // The outline stays in font units because scaling is off.
                if (g && FT_Load_Glyph(f->face, g, FT_LOAD_NO_SCALE) == 0
                    && f->face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && f->face->glyph->outline.n_points > 0
                    && FT_Outline_Get_BBox(&f->face->glyph->outline, &bbox) == 0) {
                    const double k = 1000.0 / f->face->units_per_EM;
                    entry.box = {bbox.xMin * k, bbox.yMin * k, bbox.xMax * k, bbox.yMax * k};
                    // Extent in one direction is enough to count as ink, so a perfectly thin line
                    // still has a box.
                    entry.has = bbox.xMax > bbox.xMin || bbox.yMax > bbox.yMin;
                }
            }
        } catch (const std::exception &) {
            entry.has = false;
        }
        if (entry.has && !(std::isfinite(entry.box.left) && std::isfinite(entry.box.right)
                           && std::isfinite(entry.box.bottom) && std::isfinite(entry.box.top)))
            entry.has = false;
        if (code < 256) {
            small_cache().ink[code] = entry;
            small_cache().hasInk[code] = true;
            if (!entry.has)
                return false;
            *box = entry.box;
            return true;
        }
        cached = inkCache.emplace(code, entry).first;
    }
    if (!cached->second.has)
        return false;
    *box = cached->second.box;
    return true;
}

// Overwrites names with those of the embedded program's own encoding. Codes the program does not
// map keep the name they had, and a substitute is ignored because its encoding belongs to another
// font.
void builtin_glyph_names(const FontInfo &font, std::vector<std::string> *names)
{
    FontFace *f = font.font_face();
    if (!f || f->substitute || !FT_HAS_GLYPH_NAMES(f->face))
        return;
    FT_Face ft = f->face;
    // The first of these encodings the face offers is used alone; the return below prevents mixing
    // two of them.
    for (FT_Encoding encoding : {FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_ADOBE_STANDARD, FT_ENCODING_ADOBE_EXPERT}) {
        if (FT_Select_Charmap(ft, encoding) != 0)
            continue;
        char name[128];
        for (uint32_t code = 0; code < 256 && code < names->size(); ++code) {
            const FT_UInt g = FT_Get_Char_Index(ft, code);
            if (g && FT_Get_Glyph_Name(ft, g, name, sizeof name) == 0 && name[0] && std::string(name) != ".notdef")
                (*names)[code] = name;
        }
        return;
    }
}

// The width of a space in thousandths of an em, worked out once. A negative cache value means not
// yet computed.
double FontInfo::space_width() const
{
    if (spaceWidthCache < 0) {
        constexpr double kTypicalSpace = 250;
        const uint32_t code = code_for_unicode(U' ');
        // code_for_unicode() hands back the character itself when it finds nothing, so the code is
        // mapped back to text to confirm that it really is a space.
        const double w = unicode(code) == U" " ? width(code) : 0;
        spaceWidthCache = std::isfinite(w) && w > 0 ? w : kTypicalSpace;
    }
    return spaceWidthCache;
}

// The reverse of unicode(): searches /ToUnicode, then the glyph names of a simple font. Mappings
// to several characters are skipped. With no match the character's own value is returned as the
// code, so a caller that needs certainty must check it.
uint32_t FontInfo::code_for_unicode(char32_t u) const
{
    for (const auto &[code, text] : toUnicode)
        if (text.size() == 1 && text.front() == u)
            return code;
    if (!composite) {
        for (uint32_t code = 0; code < glyphNames.size(); ++code)
            if (!glyphNames[code].empty() && glyph_name_to_unicode(glyphNames[code]) == std::u32string(1, u))
                return code;
    }
    return u;
}

namespace {

// State passed through FT_Outline_Decompose to the callbacks below, which append scaled segments
// to out. Each callback returns 0 to let the walk continue.
struct Decomposer
{
    std::vector<PathSegment> *out;
    double scale;
    // The current point in unscaled font units. FreeType does not pass a curve's start, and
    // conic_to() needs it.
    FT_Vector last{0, 0};

    void add(double x, double y, int type)
    {
        PathSegment s;
        s.x = float(x * scale), s.y = float(y * scale), s.type = type;
        if (!std::isfinite(s.x) || !std::isfinite(s.y))
            s.x = s.y = 0;
        out->push_back(s);
    }
    // FreeType has no callback for the end of a contour, so the last segment is marked when the
    // next contour starts and once more after the walk. A lone move is left unmarked.
    void closeContour()
    {
        if (!out->empty() && out->back().type != SEGMENT_MOVETO)
            out->back().close = true;
    }
};

int move_to(const FT_Vector *to, void *user)
{
    auto *d = static_cast<Decomposer *>(user);
    // Must come before the new move is added, or the last segment would no longer belong to the
    // contour being closed.
    d->closeContour();
    d->add(to->x, to->y, SEGMENT_MOVETO);
    d->last = *to;
    return 0;
}

int line_to(const FT_Vector *to, void *user)
{
    auto *d = static_cast<Decomposer *>(user);
    d->add(to->x, to->y, SEGMENT_LINETO);
    d->last = *to;
    return 0;
}

int conic_to(const FT_Vector *control, const FT_Vector *to, void *user)
{
    // A quadratic as the cubic through the same points.
    auto *d = static_cast<Decomposer *>(user);
    // Each cubic control point lies two thirds of the way from an end point to the quadratic's
    // control. From 0 to 60 with the control at 30, they land at 20 and 40.
    const double x0 = d->last.x, y0 = d->last.y;
    d->add(x0 + 2.0 / 3 * (control->x - x0), y0 + 2.0 / 3 * (control->y - y0), SEGMENT_BEZIERTO);
    d->add(to->x + 2.0 / 3 * (control->x - to->x), to->y + 2.0 / 3 * (control->y - to->y), SEGMENT_BEZIERTO);
    d->add(to->x, to->y, SEGMENT_BEZIERTO);
    d->last = *to;
    return 0;
}

// A cubic takes three entries, two controls and then the end point, the same layout conic_to()
// produces.
int cubic_to(const FT_Vector *c1, const FT_Vector *c2, const FT_Vector *to, void *user)
{
    auto *d = static_cast<Decomposer *>(user);
    d->add(c1->x, c1->y, SEGMENT_BEZIERTO);
    d->add(c2->x, c2->y, SEGMENT_BEZIERTO);
    d->add(to->x, to->y, SEGMENT_BEZIERTO);
    d->last = *to;
    return 0;
}

} // namespace

// Takes a Unicode character, despite the parameter's name, and returns its outline scaled to
// font_size. The face's cache owns the path, so callers must not free it. A blank glyph gives a
// path with no segments, not null.
GlyphPath *font_get_glyph_path(Font *font, uint32_t glyph, float font_size)
{
    if (!font || !font->info || !std::isfinite(font_size) || font_size <= 0)
        return nullptr;
    const FontInfo &info = *font->info;
    FontFace *f = info.font_face();
    if (!f || f->face->units_per_EM == 0)
        return nullptr;
    const unsigned index = info.glyph_index(info.code_for_unicode(char32_t(glyph)));
    if (index == 0)
        return nullptr;
    // The size is part of the key because segments are stored scaled. The slot is created empty
    // and stays empty on failure, so the next call tries again.
    auto &slot = f->paths[{index, font_size}];
    if (slot)
        return slot.get();
    if (FT_Load_Glyph(f->face, index, FT_LOAD_NO_SCALE) != 0
        || f->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return nullptr;
    auto path = std::make_unique<GlyphPath>();
    // At size 12 in a 2048-unit em, a coordinate of 1024 becomes 6.
    Decomposer decomposer{&path->segments, double(font_size) / f->face->units_per_EM};
    FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
    if (FT_Outline_Decompose(&f->face->glyph->outline, &funcs, &decomposer) != 0)
        return nullptr;
    decomposer.closeContour();
    slot = std::move(path);
    return slot.get();
}

// A null path gives -1, which keeps it apart from the 0 of a blank glyph.
int glyph_path_count_glyph_segments(GlyphPath *glyph_path)
{
    return glyph_path ? int(glyph_path->segments.size()) : -1;
}

PathSegment *glyph_path_get_glyph_path_segment(GlyphPath *glyph_path, int index)
{
    if (!glyph_path || index < 0 || std::size_t(index) >= glyph_path->segments.size())
        return nullptr;
    return &glyph_path->segments[std::size_t(index)];
}

// Ascent is stored in thousandths of an em: 750 at size 12 gives 9.
bool font_get_ascent(Font *font, float font_size, float *ascent)
{
    if (!font || !font->info || !ascent || !std::isfinite(font_size))
        return false;
    *ascent = float(font->info->ascent / 1000 * font_size);
    return true;
}

// The sign is kept, so a descent of -250 at size 12 gives -3, below the baseline.
bool font_get_descent(Font *font, float font_size, float *descent)
{
    if (!font || !font->info || !descent || !std::isfinite(font_size))
        return false;
    *descent = float(font->info->descent / 1000 * font_size);
    return true;
}

} // namespace plexa::pdfapi
