#pragma once

// Fonts as the content interpreter and the text page need them: splitting a
// string into codes, advances, vertical metrics. Built once per font
// dictionary and page walk; read-only afterwards.

#include "pdf/pdfapi/PdfApi_p.h"
#include "pdf/pdfapi/PdfCMap_p.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plexa::pdfapi {

struct FontFace;

struct FontInfo
{
    FontInfo();
    ~FontInfo();
    DocumentCore *core = nullptr;        // for FreeType; outlives the font
    QPDFObjectHandle descriptor;         // the font descriptor (descendant's for Type0)
    std::string subtype;                 // "/Type1", "/TrueType", "/CIDFontType2", ...
    QPDFObjectHandle cidToGid;           // CIDFontType2 /CIDToGIDMap
    std::string collection;              // composite: "Adobe-GB1", ...
    mutable std::unique_ptr<FontFace> face; // the program, loaded on first use
    mutable bool faceTried = false;

    std::string baseFont;  // without the subset tag's slash ("ABCDEF+Helvetica")
    bool composite = false; // Type0: codes of one or more bytes through a CMap
    // Code space of a composite font: byte lengths by first byte (1..4).
    std::vector<uint8_t> codeLength = std::vector<uint8_t>(256, 2);
    double defaultWidth = 1000;  // composite /DW, or the simple font's missing width
    std::map<uint32_t, double> widths; // advances in thousandths of an em
    bool hasWidths = false;
    double ascent = 800, descent = -200; // thousandths of an em

    std::map<uint32_t, std::u32string> toUnicode; // the font's ToUnicode map
    std::vector<std::string> glyphNames;          // simple font: code -> glyph name
    std::shared_ptr<const CMapData> encoding;     // composite: code -> CID (null: identity)
    bool ucs2Codes = false;                       // composite codes are UTF-16 (Uni*-UCS2/UTF16)
    std::shared_ptr<const std::vector<char32_t>> cidToUnicode; // by CID, from the collection

    // Type 3: glyph space to text space, and the glyph procedures by name.
    bool type3 = false;
    Matrix fontMatrix{0.001, 0, 0, 0.001, 0, 0};
    QPDFObjectHandle charProcs;

    // Vertical writing (composite fonts with a vertical CMap): the pen moves
    // down by w1y; a glyph hangs from the pen at its position vector (vx, vy).
    // Thousandths of an em; vx defaults to half the horizontal width.
    bool vertical = false;
    double defaultVy = 880, defaultW1y = -1000;
    struct VerticalMetric { double w1y, vx, vy; };
    std::map<uint32_t, VerticalMetric> verticalMetrics; // by CID, from /W2
    // w1y, vx, vy of a code.
    VerticalMetric vertical_metric(uint32_t code) const;

    // The glyph's ink box in thousandths of an em (glyph origin at 0, 0);
    // false for a glyph without ink or without a program to measure.
    bool ink_box(uint32_t code, Rect *box) const;
    struct InkEntry { bool has = false; Rect box; };
    mutable std::map<uint32_t, InkEntry> inkCache;

    // Codes below 256 (every code of a simple font): what unicode(),
    // face_advance() and ink_box() found, kept on first use.
    struct SmallCodeCache
    {
        std::u32string text[256];
        double advance[256] = {};
        InkEntry ink[256];
        bool hasText[256] = {}, hasAdvance[256] = {}, hasInk[256] = {};
    };
    mutable std::unique_ptr<SmallCodeCache> small;
    SmallCodeCache &small_cache() const;

    // Reads the code starting at `pos`; returns its byte length (0 at the end).
    std::size_t next_code(const std::string &bytes, std::size_t pos, uint32_t *code) const;
    double width(uint32_t code) const;
    // Advance in thousandths of an em from the face; defaultWidth without one.
    double face_advance(uint32_t code) const;
    mutable std::map<uint32_t, double> advanceCache;
    // The loaded face (embedded or a system substitute); null when none.
    FontFace *font_face() const;
    // Glyph index in font_face() for a code; 0 when none.
    unsigned glyph_index(uint32_t code) const;
    // The code whose text is this code point, else the code point itself.
    uint32_t code_for_unicode(char32_t u) const;
    uint32_t cid(uint32_t code) const;
    // The text a code stands for; empty when the font does not say.
    std::u32string unicode(uint32_t code) const;
    // The advance of the font's space in thousandths of an em; a typical
    // space's when the font has none that reads as one (TeX's text fonts).
    double space_width() const;
    mutable double spaceWidthCache = -1;
};

// A glyph name to its text: the Adobe Glyph List, "uniXXXX", "uXXXX[XX]".
std::u32string glyph_name_to_unicode(const std::string &name);
// The font program's own encoding as glyph names by code, where it has one.
void builtin_glyph_names(const FontInfo &font, std::vector<std::string> *names);
// A simple-font encoding by name ("WinAnsiEncoding"): 256 glyph names or nulls.
const char *const *encoding_table(const std::string &name);
// A predefined CMap by name from the installed collection files; null when absent.
std::shared_ptr<const CMapData> predefined_cmap(const std::string &name);
// CID to Unicode for a character collection ("Adobe-GB1"); null when absent.
std::shared_ptr<const std::vector<char32_t>> collection_to_unicode(const std::string &collection);

// Inflated font streams are read only up to a cap: a small stream may
// inflate to gigabytes. A ToUnicode or encoding CMap, a font program, a
// CIDToGIDMap (two bytes for each of at most 65536 CIDs).
inline constexpr std::size_t kMaxCMapStreamBytes = std::size_t(16) << 20;
inline constexpr std::size_t kMaxFontProgramBytes = std::size_t(64) << 20;
inline constexpr std::size_t kMaxCidToGidMapBytes = std::size_t(2) * 65536;

// The decoded data of `stream` into `out`. Past `cap` bytes the read stops:
// with `truncate` the first `cap` bytes are kept and the call succeeds, else
// the stream is refused (false, `out` empty). False as well for data that
// does not decode.
bool read_stream_capped(QPDFObjectHandle stream, std::size_t cap, std::string &out, bool truncate = false);

// Never null: a dictionary that is no font gives a default simple font.
std::shared_ptr<const FontInfo> load_font(QPDFObjectHandle fontDict, DocumentCore *core = nullptr);

} // namespace plexa::pdfapi
