// Loaded fonts: glyph choice as text is set, and the font resources written
// for them: Type0/Identity-H with widths, ToUnicode and a descriptor, and at
// save a HarfBuzz subset of the glyphs used (glyph ids renumbered, layout
// tables dropped). TrueType outlines become CIDFontType2 whose codes are the
// original glyph ids, mapped by a CIDToGIDMap; CID-keyed CFF becomes
// CIDFontType0 whose codes are the font's own CIDs, which the subset keeps.

#include "pdf/pdfapi/PdfEdit_p.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H
#include FT_TRUETYPE_TAGS_H
#include FT_TRUETYPE_TABLES_H

#include <hb-subset.h>
#include <hb.h>

#include <qpdf/QUtil.hh>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

namespace plexa::pdfapi {

namespace {

// The face is stored untyped in EmbeddedFont. This only casts it, so a null face comes back null
// and the caller has to test for that where it can happen.
FT_Face ft(const EmbeddedFont &font)
{
    return static_cast<FT_Face>(font.face);
}

// The advance white space should have, in thousandths of an em; a negative
// value for what is no white space. Figure and punctuation spaces take their
// glyphs' widths (`digit`, `period`).
double white_space_width(char32_t u, double space, double digit, double period)
{
    // Zero is a real answer here (U+200B takes no room), so callers test for >= 0 and not for
    // truth. The fixed cases are fractions of an em: U+2004 is a third, 333.33.
    switch (u) {
    case 0x09: case 0x20: case 0xA0: return space;
    case 0x2000: case 0x2002: return 500;
    case 0x2001: case 0x2003: return 1000;
    case 0x2004: return 1000.0 / 3;
    case 0x2005: return 250;
    case 0x2006: return 1000.0 / 6;
    case 0x2007: return digit;
    case 0x2008: return period;
    case 0x2009: case 0x202F: return 200;
    // The hair space: 1/24 em by the old typesetting rule, but the fonts that
    // have the glyph (WenQuanYi Micro Hei, DejaVu) give it 1/10 em, and text
    // laid out for one must keep its width in a font without it.
    case 0x200A: return 100;
    case 0x200B: return 0;
    case 0x205F: return 2000.0 / 9;
    case 0x3000: return 1000;
    default: return -1;
    }
}

// FT_LOAD_NO_SCALE yields the advance in font units without a size being set, and the division
// turns it into thousandths of an em: 1024 units in a 2048-unit em give 500. A glyph that cannot
// be loaded counts as 1000, the same figure describe writes as /DW. Each call overwrites the
// face's glyph slot.
double glyph_width(const EmbeddedFont &font, unsigned gid)
{
    FT_Face face = ft(font);
    if (!face || face->units_per_EM == 0 || FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE) != 0)
        return 1000;
    return face->glyph->metrics.horiAdvance * 1000.0 / face->units_per_EM;
}

// Keeps letters, digits, '-' and '_' so the result can follow a slash in a PDF name without
// escaping: "Noto Sans" becomes "NotoSans". A name with nothing left becomes "Font", so the result
// is never empty. The cast matters because isalnum is undefined for negative char values.
std::string pdf_name_text(const std::string &name)
{
    std::string out;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            out += c;
    return out.empty() ? std::string("Font") : out;
}

// The face of a collection to use: the one whose family names "SC", else the first.
long choose_face(FT_Library library, const std::string &bytes, long count)
{
    // Each face is opened just to read its family name and closed again; the caller reopens the
    // chosen index. A face that fails to open is skipped, not treated as an error.
    for (long i = 0; i < count; ++i) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte *>(bytes.data()), FT_Long(bytes.size()), i,
                               &face) != 0)
            continue;
        // The family name belongs to the face, so it has to be examined before FT_Done_Face. The
        // match is case-sensitive.
        const bool simplified = face->family_name && std::strstr(face->family_name, "SC");
        FT_Done_Face(face);
        if (simplified)
            return i;
    }
    return 0;
}

// Helvetica's widths for WinAnsi codes 32..255, from Liberation Sans (same
// metrics), read once per process.
const std::array<double, 256> &helvetica_widths()
{
    static std::array<double, 256> widths{};
    static std::once_flag once;
    // Concurrent first callers wait here until the table is filled; afterwards it is only read, so
    // the returned reference needs no lock.
    std::call_once(once, [] {
        // This value stays for every code that cannot be measured: when FreeType or the font file
        // fails to open, when the encoding has no name for the code, or when the font has no glyph
        // for it.
        widths.fill(556);
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            return;
        FT_Face face = nullptr;
        const char *path = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
        const char *const *names = encoding_table("WinAnsiEncoding");
        if (names && FT_New_Face(library, path, 0, &face) == 0 && face->units_per_EM) {
            for (int code = 32; code < 256; ++code) {
                const std::u32string text = names[code] ? glyph_name_to_unicode(names[code]) : std::u32string();
                // Only glyph names that stand for exactly one character can be looked up. Others
                // get glyph 0, which the next test rejects, leaving the default width.
                const FT_UInt gid = text.size() == 1 ? FT_Get_Char_Index(face, text.front()) : 0;
                if (gid && FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE) == 0)
                    widths[std::size_t(code)] = face->glyph->metrics.horiAdvance * 1000.0 / face->units_per_EM;
            }
            FT_Done_Face(face);
        }
        FT_Done_FreeType(library);
    });
    return widths;
}

// newName expects the leading slash as part of the text, so callers pass names without it.
QPDFObjectHandle name(const std::string &text)
{
    return QPDFObjectHandle::newName("/" + text);
}

// Builds the CMap that lets a reader turn codes back into text. Codes are two-byte hex and the
// text is UTF-16BE, so one code may map to several characters. Code 0x41 for U+1F600 gives v =
// 0xF600, hence the surrogates D83D and DE00 and the line "<0041> <D83DDE00>".
std::string to_unicode_cmap(const std::map<uint32_t, std::u32string> &map)
{
    std::string out = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<uint32_t, std::u32string>> entries(map.begin(), map.end());
    // A bfchar block may hold at most 100 entries, so 250 mappings are written as blocks of 100,
    // 100 and 50. An empty map writes no block at all.
    for (std::size_t at = 0; at < entries.size(); at += 100) {
        const std::size_t n = std::min<std::size_t>(100, entries.size() - at);
        out += std::to_string(n) + " beginbfchar\n";
        char buffer[16];
        for (std::size_t i = at; i < at + n; ++i) {
            // The mask holds the code to four hex digits, matching the two-byte codespace declared
            // above and keeping the text within the buffer.
            std::snprintf(buffer, sizeof buffer, "<%04X> <", unsigned(entries[i].first & 0xFFFF));
            out += buffer;
            for (char32_t u : entries[i].second) {
                if (u >= 0x10000) {
                    const char32_t v = u - 0x10000;
                    std::snprintf(buffer, sizeof buffer, "%04X%04X", unsigned(0xD800 + (v >> 10)),
                                  unsigned(0xDC00 + (v & 0x3FF)));
                } else {
                    std::snprintf(buffer, sizeof buffer, "%04X", unsigned(u));
                }
                out += buffer;
            }
            out += ">\n";
        }
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return out;
}

// Writes the /W form "first code, array of widths" with one array for each run of consecutive
// codes: codes 3, 4 and 7 become [3 [w3 w4] 7 [w7]]. This relies on codeGlyphs iterating in
// ascending code order.
QPDFObjectHandle width_array(const EmbeddedFont &font)
{
    QPDFObjectHandle w = QPDFObjectHandle::newArray();
    QPDFObjectHandle run;
    uint32_t next = 0;
    for (const auto &[code, gid] : font.codeGlyphs) {
        (void)gid;
        auto it = font.info->widths.find(code);
        const double width = it == font.info->widths.end() ? 1000 : it->second;
        if (!run.isInitialized() || code != next) {
            run = QPDFObjectHandle::newArray();
            w.appendItem(QPDFObjectHandle::newInteger(code));
            // The run is appended while still empty. QPDF handles to an array share the same
            // object, so the widths added to run below also appear inside w.
            w.appendItem(run);
        }
        run.appendItem(QPDFObjectHandle::newReal(width, 2, true));
        next = code + 1;
    }
    return w;
}

// Makes the six capital letters and plus sign that PDF requires before a subset font's name. They
// are derived from the code and glyph pairs in map order, so the same glyphs give the same tag on
// every save, and a changed set normally gives another.
std::string subset_tag(const EmbeddedFont &font)
{
    uint64_t hash = 1469598103934665603ull;
    for (const auto &[code, gid] : font.codeGlyphs)
        hash = (hash ^ (uint64_t(code) << 20 ^ gid)) * 1099511628211ull;
    std::string tag;
    for (int i = 0; i < 6; ++i, hash /= 26)
        tag += char('A' + hash % 26);
    return tag + "+";
}

// The subset program; empty when HarfBuzz cannot make one.
struct Subset
{
    std::string program;
    // Holds only the glyphs in codeGlyphs; embed reads it to build the CIDToGIDMap for TrueType
    // fonts.
    std::map<unsigned, unsigned> newGlyph; // old glyph id to new
};

// Runs HarfBuzz in steps (input, plan, execution), and a failure at any of them leaves program
// empty, which is what embed tests. Every HarfBuzz object created here is released here, each
// inside the branch that got it.
Subset make_subset(const EmbeddedFont &font)
{
    Subset result;
    // Read-only mode makes the blob point into font.bytes without copying, so the bytes must stay
    // unchanged until the blob and the face made from it are destroyed.
    hb_blob_t *blob = hb_blob_create(font.bytes.data(), unsigned(font.bytes.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    hb_face_t *face = hb_face_create(blob, unsigned(font.faceIndex));
    hb_subset_input_t *input = hb_subset_input_create_or_fail();
    if (input) {
        hb_set_t *glyphs = hb_subset_input_glyph_set(input);
        // Glyph 0 is requested explicitly because codes without a mapping end up on it in embed's
        // map.
        hb_set_add(glyphs, 0);
        for (const auto &[code, gid] : font.codeGlyphs)
            hb_set_add(glyphs, gid);
        // Layout tables serve shaping, which the written codes no longer need.
        hb_set_t *drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
        for (hb_tag_t tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
                             HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('M', 'A', 'T', 'H')})
            hb_set_add(drop, tag);
        // A CFF that is not CID-keyed is addressed by glyph id, so its ids stay.
        hb_subset_input_set_flags(input, font.cff && !font.cidKeyed ? HB_SUBSET_FLAGS_RETAIN_GIDS
                                                                    : HB_SUBSET_FLAGS_DEFAULT);
        if (hb_subset_plan_t *plan = hb_subset_plan_create_or_fail(face, input)) {
            // The map belongs to the plan, so it is copied into the result before the plan is
            // destroyed. A glyph the plan does not map is recorded as 0.
            const hb_map_t *mapping = hb_subset_plan_old_to_new_glyph_mapping(plan);
            for (const auto &[code, gid] : font.codeGlyphs) {
                const hb_codepoint_t mapped = hb_map_get(mapping, gid);
                result.newGlyph[gid] = mapped == HB_MAP_VALUE_INVALID ? 0 : mapped;
            }
            if (hb_face_t *subset = hb_subset_plan_execute_or_fail(plan)) {
                // A CIDFontType0C stream holds the bare CFF table, without the OpenType wrapper,
                // while FontFile2 takes the whole TrueType file.
                hb_blob_t *out = font.cff ? hb_face_reference_table(subset, HB_TAG('C', 'F', 'F', ' '))
                                          : hb_face_reference_blob(subset);
                unsigned length = 0;
                const char *data = hb_blob_get_data(out, &length);
                // The bytes are copied into the result because data is owned by the blob released
                // just below.
                if (data && length)
                    result.program.assign(data, length);
                hb_blob_destroy(out);
                hb_face_destroy(subset);
            }
            hb_subset_plan_destroy(plan);
        }
        hb_subset_input_destroy(input);
    }
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    return result;
}

// The first call builds the CIDFont and its descriptor; later calls find them through
// /DescendantFonts and renew only /W and /ToUnicode, the parts that grow with the glyphs used. The
// face and info must be set, which holds for fonts from text_load_font but not for the standard
// font.
void describe(DocumentCore *core, EmbeddedFont &font)
{
    QPDFObjectHandle cidFont;
    QPDFObjectHandle descendants = font.dict.getKey("/DescendantFonts");
    if (descendants.isArray() && descendants.getArrayNItems() == 1)
        cidFont = descendants.getArrayItem(0);
    FT_Face face = ft(font);
    const double unit = face->units_per_EM ? 1000.0 / face->units_per_EM : 1;
    if (!cidFont.isDictionary()) {
        QPDFObjectHandle descriptor = QPDFObjectHandle::newDictionary();
        descriptor.replaceKey("/Type", name("FontDescriptor"));
        descriptor.replaceKey("/FontName", name(font.postscriptName));
        // Flag value 4 is the Symbolic bit: the glyphs are not limited to the standard Latin
        // character set.
        descriptor.replaceKey("/Flags", QPDFObjectHandle::newInteger(4));
        QPDFObjectHandle bbox = QPDFObjectHandle::newArray();
        // The face gives its box in font units and PDF wants thousandths of an em, hence the
        // scaling: -410 in a 2048-unit em becomes -200.
        for (FT_Pos v : {face->bbox.xMin, face->bbox.yMin, face->bbox.xMax, face->bbox.yMax})
            bbox.appendItem(QPDFObjectHandle::newInteger(std::lround(double(v) * unit)));
        descriptor.replaceKey("/FontBBox", bbox);
        descriptor.replaceKey("/ItalicAngle", QPDFObjectHandle::newInteger(0));
        descriptor.replaceKey("/Ascent", QPDFObjectHandle::newInteger(std::lround(font.info->ascent)));
        descriptor.replaceKey("/Descent", QPDFObjectHandle::newInteger(std::lround(font.info->descent)));
        descriptor.replaceKey("/CapHeight", QPDFObjectHandle::newInteger(std::lround(font.info->ascent)));
        descriptor.replaceKey("/StemV", QPDFObjectHandle::newInteger(80));
        cidFont = QPDFObjectHandle::newDictionary();
        cidFont.replaceKey("/Type", name("Font"));
        cidFont.replaceKey("/Subtype", name(font.cff ? "CIDFontType0" : "CIDFontType2"));
        cidFont.replaceKey("/BaseFont", name(font.postscriptName));
        cidFont.replaceKey("/CIDSystemInfo",
                           QPDFObjectHandle::parse("<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"));
        cidFont.replaceKey("/FontDescriptor", core->qpdf.makeIndirectObject(descriptor));
        cidFont.replaceKey("/DW", QPDFObjectHandle::newInteger(1000));
        // The handle is replaced by the indirect one before it goes into the array, so the /W
        // written below lands in the object the array refers to.
        cidFont = core->qpdf.makeIndirectObject(cidFont);
        QPDFObjectHandle array = QPDFObjectHandle::newArray();
        array.appendItem(cidFont);
        font.dict.replaceKey("/DescendantFonts", array);
    }
    cidFont.replaceKey("/W", width_array(font));
    font.dict.replaceKey("/ToUnicode", core->qpdf.newStream(to_unicode_cmap(font.info->toUnicode)));
    // Stays set until glyph_for meets a code not used before.
    font.describedAll = true;
}

// Needs describe to have run, since it takes the CIDFont and descriptor from the dictionary. When
// no subset can be made, embeddedAll stays false and the next save with programs tries again.
void embed(DocumentCore *core, EmbeddedFont &font)
{
    const Subset subset = make_subset(font);
    if (subset.program.empty())
        return; // left unembedded: a reader substitutes, nothing is lost
    QPDFObjectHandle cidFont = font.dict.getKey("/DescendantFonts").getArrayItem(0);
    QPDFObjectHandle descriptor = cidFont.getKey("/FontDescriptor");
    // The tag goes before the stored PostScript name and not the current /BaseFont, so repeated
    // saves replace the tag instead of stacking another. The same name has to appear in both font
    // dictionaries and the descriptor.
    const std::string base = subset_tag(font) + font.postscriptName;
    font.dict.replaceKey("/BaseFont", name(base));
    cidFont.replaceKey("/BaseFont", name(base));
    descriptor.replaceKey("/FontName", name(base));
    QPDFObjectHandle program = core->qpdf.newStream(subset.program);
    if (font.cff) {
        program.getDict().replaceKey("/Subtype", name("CIDFontType0C"));
        descriptor.replaceKey("/FontFile3", program);
    } else {
        descriptor.replaceKey("/FontFile2", program);
        // Codes are the font's glyph ids; the map gives the subset's.
        const uint32_t last = font.codeGlyphs.empty() ? 0 : font.codeGlyphs.rbegin()->first;
        // Two bytes per code, high byte first, up to the highest code used; the zero fill sends
        // unused codes to glyph 0. If the last code is 300 the map has 602 bytes, and new glyph
        // 258 for that code puts 1 at byte 600 and 2 at byte 601.
        std::string map(std::size_t(last + 1) * 2, '\0');
        for (const auto &[code, gid] : font.codeGlyphs) {
            auto it = subset.newGlyph.find(gid);
            const unsigned mapped = it == subset.newGlyph.end() ? 0 : it->second;
            map[std::size_t(code) * 2] = char(mapped >> 8);
            map[std::size_t(code) * 2 + 1] = char(mapped & 0xFF);
        }
        cidFont.replaceKey("/CIDToGIDMap", core->qpdf.newStream(map));
    }
    font.embeddedAll = true;
}

// Keyed by object number and generation, which is how embedded_font finds the font again from a
// dictionary; the dictionary must therefore already be indirect. The map's shared pointer keeps
// the font alive after its Font handles are closed.
std::shared_ptr<EmbeddedFont> register_font(DocumentCore *core, std::shared_ptr<EmbeddedFont> font)
{
    document_edit(core).fonts[font->dict.getObjGen()] = font;
    return font;
}

} // namespace

EmbeddedFont::~EmbeddedFont()
{
    // The face goes before the library because FT_Done_FreeType also destroys the library's faces.
    // Both go before the bytes member, which the face reads from and which is destroyed only after
    // this body.
    if (face)
        FT_Done_Face(static_cast<FT_Face>(face));
    if (library)
        FT_Done_FreeType(static_cast<FT_Library>(library));
}

// Picks the code to write for a character and records its use. width is what the font gives the
// code, advance is what the text should move by; they differ only for white space borrowed from
// the space glyph. For loaded fonts the recorded code, width and text are what finish_fonts
// writes, so it has to run after the text is set.
EmbeddedFont::Glyph EmbeddedFont::glyph_for(char32_t u)
{
    Glyph g;
    if (standard) {
        const FontInfo &font = *info;
        uint32_t code = font.code_for_unicode(u);
        // The code counts only if its glyph name leads back to the same character, so a fallback
        // code for an unencodable character is not mistaken for a match.
        const bool known = code < font.glyphNames.size() && !font.glyphNames[code].empty()
                           && glyph_name_to_unicode(font.glyphNames[code]) == std::u32string(1, u);
        const double space = font.width(32);
        const double ws = white_space_width(u, space, font.width('0'), font.width('.'));
        if (!known && ws >= 0)
            code = 32, g.advance = ws;
        else if (!known)
            code = 0, g.missing = true;
        g.code = code;
        g.width = font.width(code);
        if (known || g.missing)
            g.advance = g.width;
        return g;
    }
    FT_Face f = ft(*this);
    unsigned gid = FT_Get_Char_Index(f, u);
    const unsigned spaceGid = FT_Get_Char_Index(f, ' ');
    double advance = -1;
    bool asSpace = false;
    if (gid == 0) {
        const double ws = white_space_width(u, spaceGid ? glyph_width(*this, spaceGid) : 0,
                                            glyph_width(*this, FT_Get_Char_Index(f, '0')),
                                            glyph_width(*this, FT_Get_Char_Index(f, '.')));
        // Without a space glyph there is nothing to stand in, so even known white space is then
        // reported as missing.
        if (ws >= 0 && spaceGid) {
            // White space the font lacks: its space glyph, pulled to the right advance.
            gid = spaceGid, advance = ws, asSpace = true;
        } else {
            g.missing = true;
        }
    }
    // A missing character continues with glyph 0 and is recorded like the others, so the glyph
    // drawn for it has a width and is in the subset. It gets no ToUnicode entry.
    uint32_t code = gid;
    if (cff && cidKeyed) {
        FT_UInt cid = 0;
        // If FreeType cannot give the CID, the glyph id stays as the code.
        if (FT_Get_CID_From_Glyph_Index(f, gid, &cid) == 0)
            code = cid;
    }
    g.code = code;
    auto known = info->widths.find(code);
    g.width = known != info->widths.end() ? known->second : glyph_width(*this, gid);
    g.advance = advance >= 0 ? advance : g.width;
    // The first use of a code stores its width; width_array later reads it from here.
    if (known == info->widths.end())
        info->widths[code] = g.width;
    // The first character to use a code keeps it, so when two characters share a glyph, extracted
    // text shows the one set first. Borrowed white space is recorded as a plain space, whatever
    // character asked for it.
    if (!g.missing && !info->toUnicode.count(code))
        info->toUnicode[code] = asSpace ? std::u32string(1, U' ') : std::u32string(1, u);
    // emplace reports true only for a new code. Clearing both flags makes the next finish_fonts
    // rewrite the widths and the program; text using known codes costs nothing there.
    if (codeGlyphs.emplace(code, gid).second)
        describedAll = embeddedAll = false;
    return g;
}

// Finds the loaded font behind a dictionary, or null. A direct dictionary has no object number to
// look up, and a document without edit state has no loaded fonts.
std::shared_ptr<EmbeddedFont> embedded_font(DocumentCore *core, QPDFObjectHandle dict)
{
    if (!core || !core->edit || !dict.isIndirect())
        return nullptr;
    auto it = core->edit->fonts.find(dict.getObjGen());
    return it == core->edit->fonts.end() ? nullptr : it->second;
}

std::shared_ptr<EmbeddedFont> standard_font(DocumentCore *core, const std::string &fontName)
{
    if (!core || fontName != "Helvetica")
        return nullptr;
    // A document gets one standard font, shared by later requests; the flag alone identifies it
    // because no other name passes the test above.
    for (const auto &[id, font] : document_edit(core).fonts)
        if (font->standard)
            return font;
    try {
        auto font = std::make_shared<EmbeddedFont>();
        font->owner = core;
        font->standard = true;
        font->postscriptName = fontName;
        QPDFObjectHandle dict = QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding"
            " /FirstChar 32 /LastChar 255 >>");
        QPDFObjectHandle widths = QPDFObjectHandle::newArray();
        const auto &table = helvetica_widths();
        // The 224 entries must match /FirstChar 32 and /LastChar 255 above, since a reader finds a
        // width by its offset from the first code.
        for (int code = 32; code < 256; ++code)
            widths.appendItem(QPDFObjectHandle::newReal(table[std::size_t(code)], 1, true));
        dict.replaceKey("/Widths", widths);
        font->dict = core->qpdf.makeIndirectObject(dict);
        // load_font is given the finished dictionary, so /Widths has to be in place first. The
        // const is cast away to let the next line set the vertical metrics.
        font->info = std::const_pointer_cast<FontInfo>(load_font(font->dict, core));
        font->info->ascent = 718, font->info->descent = -207; // Helvetica's AFM
        return register_font(core, std::move(font));
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Returns null for data that is no usable font. The library and face are handed to the
// EmbeddedFont as soon as they exist, so its destructor frees them on every early return.
// Registration comes last, so a failed load leaves nothing in the document's font map.
Font *text_load_font(Document *document, const uint8_t *data, uint32_t size, int, bool)
{
    if (!document || !data || size == 0)
        return nullptr;
    DocumentCore *core = document->core.get();
    auto font = std::make_shared<EmbeddedFont>();
    font->owner = core;
    // The bytes are copied before any face is opened: FreeType reads from the buffer for as long
    // as the face lives, and make_subset reads it again at save.
    font->bytes.assign(reinterpret_cast<const char *>(data), size);
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return nullptr;
    font->library = library;
    FT_Face probe = nullptr;
    // Index -1 asks FreeType only how many faces the data holds; the real face is opened below
    // once one is chosen.
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte *>(font->bytes.data()),
                           FT_Long(font->bytes.size()), -1, &probe) != 0)
        return nullptr;
    const long faces = probe->num_faces;
    FT_Done_Face(probe);
    font->faceIndex = int(faces > 1 ? choose_face(library, font->bytes, faces) : 0);
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte *>(font->bytes.data()),
                           FT_Long(font->bytes.size()), font->faceIndex, &face) != 0)
        return nullptr;
    font->face = face;
    // Only OpenType programs (TrueType or CFF outlines) can be subset.
    FT_ULong length = 0;
    // With a null buffer the call only reports the table's length, so success means that the table
    // exists.
    font->cff = FT_Load_Sfnt_Table(face, TTAG_CFF, 0, nullptr, &length) == 0;
    const bool glyf = FT_Load_Sfnt_Table(face, TTAG_glyf, 0, nullptr, &length) == 0;
    // The later code relies on these checks: it divides by units_per_EM, and FT_Get_Char_Index
    // needs the Unicode charmap selected to accept characters.
    if (!FT_IS_SFNT(face) || (!font->cff && !glyf) || face->num_glyphs <= 0 || face->units_per_EM == 0
        || FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
        return nullptr;
    FT_Bool cidKeyed = 0;
    font->cidKeyed = font->cff && FT_Get_CID_Is_Internally_CID_Keyed(face, &cidKeyed) == 0 && cidKeyed;
    const char *ps = FT_Get_Postscript_Name(face);
    font->postscriptName = pdf_name_text(ps ? ps : (face->family_name ? face->family_name : ""));
    auto info = std::make_shared<FontInfo>();
    info->core = core;
    info->composite = true;
    info->subtype = font->cff ? "/CIDFontType0" : "/CIDFontType2";
    info->baseFont = font->postscriptName;
    info->defaultWidth = 1000;
    info->hasWidths = true;
    info->faceTried = true; // the program is written at save; nothing to read before
    const double unit = 1000.0 / face->units_per_EM;
    auto *os2 = static_cast<TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // The OS/2 typographic values are used only when they have the expected sign, otherwise the
    // face's own. An ascender of 1800 in a 2048-unit em becomes about 879.
    info->ascent = (os2 && os2->sTypoAscender > 0 ? os2->sTypoAscender : face->ascender) * unit;
    info->descent = (os2 && os2->sTypoDescender < 0 ? os2->sTypoDescender : face->descender) * unit;
    font->info = info;
    try {
        QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
        dict.replaceKey("/Type", name("Font"));
        dict.replaceKey("/Subtype", name("Type0"));
        dict.replaceKey("/BaseFont", name(font->postscriptName));
        dict.replaceKey("/Encoding", name("Identity-H"));
        // Made indirect at once, so that pages can refer to it and register_font has a key. The
        // descendant font, widths and ToUnicode are added by describe.
        font->dict = core->qpdf.makeIndirectObject(dict);
        info->descriptor = QPDFObjectHandle::newNull();
    } catch (const std::exception &) {
        return nullptr;
    }
    register_font(core, font);
    // The caller owns this handle and releases it with font_close.
    return new Font{font->info, font->dict};
}

Font *text_load_standard_font(Document *document, const char *font)
{
    if (!document || !font)
        return nullptr;
    std::shared_ptr<EmbeddedFont> loaded = standard_font(document->core.get(), font);
    return loaded ? new Font{loaded->info, loaded->dict} : nullptr;
}

// Frees only the handle. The registered EmbeddedFont stays with the document, because text already
// set still needs it at save; a null handle is allowed.
void font_close(Font *font)
{
    delete font;
}

// Brings the written resources up to date with the glyphs used. Without program only the
// dictionaries are renewed. describe has to come before embed, which reads what it builds. Fonts
// with no recorded codes are skipped, and the flags make a repeated call without new glyphs do no
// work.
void finish_fonts(DocumentCore *core, bool program)
{
    if (!core || !core->edit)
        return;
    for (auto &[id, font] : core->edit->fonts) {
        if (font->standard || font->codeGlyphs.empty())
            continue;
        if (!font->describedAll)
            describe(core, *font);
        if (program && !font->embeddedAll)
            embed(core, *font);
    }
}

// -1 means no document; a document with no edit state reports 0.
int document_missing_glyph_count(Document *document)
{
    if (!document)
        return -1;
    return document->core->edit ? document->core->edit->missingGlyphs : 0;
}

// Answers as glyph_for would, but records nothing, so asking about a character adds no glyph to
// the subset. A font that was not loaded into the document through this code gives false.
bool font_has_glyph(Font *font, uint32_t code_point)
{
    if (!font || !font->info)
        return false;
    std::shared_ptr<EmbeddedFont> loaded = embedded_font(font->info->core, font->dict);
    if (!loaded)
        return false;
    const char32_t u = code_point;
    if (loaded->standard) {
        const FontInfo &info = *loaded->info;
        const uint32_t code = info.code_for_unicode(u);
        const bool known = code < info.glyphNames.size() && !info.glyphNames[code].empty()
                           && glyph_name_to_unicode(info.glyphNames[code]) == std::u32string(1, u);
        // Only the sign of the width matters here, so zeros stand in for the space, digit and
        // period widths.
        return known || white_space_width(u, 0, 0, 0) >= 0;
    }
    FT_Face f = ft(*loaded);
    if (!f)
        return false;
    if (FT_Get_Char_Index(f, u) != 0)
        return true;
    // White space the font lacks is drawn with its space glyph (glyph_for).
    return white_space_width(u, 0, 0, 0) >= 0 && FT_Get_Char_Index(f, ' ') != 0;
}

} // namespace plexa::pdfapi
