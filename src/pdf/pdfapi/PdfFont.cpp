/*
 * Turns a PDF font dictionary into a FontInfo and answers questions about character codes from it.
 * load_font() fills the record in a fixed order, since later steps rely on the descriptor, default
 * width and widths set by earlier ones. When text is read, next_code() cuts a code from the
 * string; cid() then leads to widths and vertical metrics, while unicode() prefers /ToUnicode and
 * falls back on glyph names or the CID collection. Text for codes below 256 is cached on first use
 * inside const methods. CMap and font streams are decoded through a sink that stops at a byte cap.
 */
#include "pdf/pdfapi/PdfFont_p.h"

#include <cmath>
#include <set>

namespace plexa::pdfapi {

// Reads one code at pos and returns how many bytes it took. Zero is returned only at the end of
// the string, so a loop that adds the result keeps moving.
std::size_t FontInfo::next_code(const std::string &bytes, std::size_t pos, uint32_t *code) const
{
    if (pos >= bytes.size())
        return 0;
    if (!composite) {
        *code = static_cast<uint8_t>(bytes[pos]);
        return 1;
    }
    // The first byte alone decides the length. If it has no length, or the code would run past the
    // end, two bytes are taken, or one if just one is left.
    std::size_t length = codeLength[static_cast<uint8_t>(bytes[pos])];
    if (length == 0 || pos + length > bytes.size())
        length = bytes.size() - pos < 2 ? 1 : 2;
    // Bytes combine high byte first: 0x12 0x34 becomes 0x1234.
    uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[pos + i]);
    *code = value;
    return length;
}

// Without a CMap, as for the Identity encodings, the code is its own CID. A code the CMap does not
// cover becomes CID 0. Simple fonts get their code back unchanged.
uint32_t FontInfo::cid(uint32_t code) const
{
    uint32_t value = code;
    if (composite && encoding && !encoding->cid_for(code, &value))
        value = 0;
    return value;
}

// Created on first use, so a font that is not asked about codes below 256 does not carry the
// arrays.
FontInfo::SmallCodeCache &FontInfo::small_cache() const
{
    if (!small)
        small = std::make_unique<SmallCodeCache>();
    return *small;
}

namespace {

std::u32string unicode_uncached(const FontInfo &font, uint32_t code);

} // namespace

std::u32string FontInfo::unicode(uint32_t code) const
{
    if (code >= 256)
        return unicode_uncached(*this, code);
    SmallCodeCache &cache = small_cache();
    // The flag is separate from the text because an empty string is a valid answer and should not
    // be worked out again.
    if (!cache.hasText[code]) {
        cache.text[code] = unicode_uncached(*this, code);
        cache.hasText[code] = true;
    }
    return cache.text[code];
}

namespace {

std::u32string unicode_uncached(const FontInfo &font, uint32_t code)
{
    const auto &toUnicode = font.toUnicode;
    const bool composite = font.composite;
    const auto &glyphNames = font.glyphNames;
    const bool ucs2Codes = font.ucs2Codes;
    const auto &cidToUnicode = font.cidToUnicode;
    auto cid = [&font](uint32_t c) { return font.cid(c); };
    auto mapped = toUnicode.find(code);
    // /ToUnicode wins over everything derived from the encoding, and may give several characters
    // for one code.
    if (mapped != toUnicode.end())
        return mapped->second;
    if (!composite) {
        if (code < glyphNames.size() && !glyphNames[code].empty())
            return glyph_name_to_unicode(glyphNames[code]);
        return {};
    }
    if (ucs2Codes) {
        // Half of a surrogate pair is not a character by itself, so it yields no text.
        if (code >= 0xD800 && code < 0xE000)
            return {};
        return std::u32string(1, char32_t(code));
    }
    const uint32_t c = cid(code);
    // A zero entry in the collection's table means that CID has no known character.
    if (cidToUnicode && c < cidToUnicode->size() && (*cidToUnicode)[c])
        return std::u32string(1, (*cidToUnicode)[c]);
    return {};
}

} // namespace

FontInfo::VerticalMetric FontInfo::vertical_metric(uint32_t code) const
{
    const uint32_t c = cid(code);
    auto it = verticalMetrics.find(c);
    if (it != verticalMetrics.end())
        return it->second;
    // Without an entry in /W2 the origin sits at half the glyph's width. width() gets the code and
    // not c, because it does the CID mapping itself.
    return {defaultW1y, width(code) / 2, defaultVy};
}

double FontInfo::width(uint32_t code) const
{
    // The table is keyed by CID for composite fonts and by code for simple ones.
    if (composite)
        code = cid(code);
    auto it = widths.find(code);
    if (it != widths.end())
        return it->second;
    // A simple font without /Widths, such as a standard font, is measured from its face. A
    // composite font goes straight to its default width.
    if (!hasWidths && !composite)
        return face_advance(code);
    return defaultWidth;
}

namespace {

void read_simple_widths(QPDFObjectHandle font, FontInfo *info)
{
    QPDFObjectHandle widths = font.getKey("/Widths");
    if (!widths.isArray())
        return;
    const long long first = font.getKey("/FirstChar").isInteger() ? font.getKey("/FirstChar").getIntValue() : 0;
    const int n = widths.getArrayNItems();
    for (int i = 0; i < n && i < 256; ++i) {
        const long long code = first + i;
        // Entries that fall outside one byte are skipped, while the rest of the array still
        // counts.
        if (code < 0 || code > 255)
            continue;
        // An item that is not a number takes the default width, so the descriptor with
        // /MissingWidth must have been read before.
        info->widths[uint32_t(code)] = number_or(widths.getArrayItem(i), info->defaultWidth);
    }
    info->hasWidths = true;
}

// /W: [c [w1 w2 ...]] and [cfirst clast w] runs.
void read_cid_widths(QPDFObjectHandle array, FontInfo *info)
{
    if (!array.isArray())
        return;
    const int n = array.getArrayNItems();
    // Counts entries over the whole array, so a run with a huge last CID cannot fill memory.
    long long entries = 0;
    for (int i = 0; i + 1 < n;) {
        QPDFObjectHandle first = array.getArrayItem(i);
        QPDFObjectHandle second = array.getArrayItem(i + 1);
        if (!first.isInteger())
            break;
        const long long start = first.getIntValue();
        // In [1 [500 600] 10 12 700], the list gives CID 1 width 500 and CID 2 width 600, and the
        // run gives CIDs 10 to 12 width 700.
        if (second.isArray()) {
            for (int k = 0; k < second.getArrayNItems() && entries < 1000000; ++k, ++entries)
                info->widths[uint32_t(start + k)] = number_or(second.getArrayItem(k), info->defaultWidth);
            i += 2;
        } else if (i + 2 < n && second.isInteger()) {
            const long long end = second.getIntValue();
            const double w = number_or(array.getArrayItem(i + 2), info->defaultWidth);
            for (long long c = start; c <= end && entries < 1000000; ++c, ++entries)
                info->widths[uint32_t(c)] = w;
            i += 3;
        } else {
            // Once an item has the wrong type the grouping is lost, so reading stops and the
            // widths found so far are kept.
            break;
        }
    }
    info->hasWidths = true;
}

// /W2: [c [w1y vx vy ...]] and [cfirst clast w1y vx vy] runs.
void read_vertical_metrics(QPDFObjectHandle cidFont, FontInfo *info)
{
    QPDFObjectHandle dw2 = cidFont.getKey("/DW2");
    if (dw2.isArray() && dw2.getArrayNItems() == 2) {
        // /DW2 lists the origin's height first and the advance second, whereas /W2 puts the
        // advance first.
        info->defaultVy = number_or(dw2.getArrayItem(0), 880);
        info->defaultW1y = number_or(dw2.getArrayItem(1), -1000);
    }
    QPDFObjectHandle array = cidFont.getKey("/W2");
    if (!array.isArray())
        return;
    const int n = array.getArrayNItems();
    long long entries = 0;
    for (int i = 0; i + 1 < n;) {
        QPDFObjectHandle first = array.getArrayItem(i);
        QPDFObjectHandle second = array.getArrayItem(i + 1);
        if (!first.isInteger())
            break;
        const long long start = first.getIntValue();
        if (second.isArray()) {
            const int m = second.getArrayNItems();
            // Three numbers describe one CID, so k / 3 is the offset from the start: with start
            // 120, items 3 to 5 belong to CID 121. An incomplete group at the end is ignored.
            for (int k = 0; k + 2 < m && entries < 1000000; k += 3, ++entries)
                info->verticalMetrics[uint32_t(start + k / 3)] = {number_or(second.getArrayItem(k), -1000),
                                                                  number_or(second.getArrayItem(k + 1), 500),
                                                                  number_or(second.getArrayItem(k + 2), 880)};
            i += 2;
        } else if (i + 4 < n && second.isInteger()) {
            const long long end = second.getIntValue();
            const FontInfo::VerticalMetric v{number_or(array.getArrayItem(i + 2), -1000),
                                             number_or(array.getArrayItem(i + 3), 500),
                                             number_or(array.getArrayItem(i + 4), 880)};
            for (long long c = start; c <= end && entries < 1000000; ++c, ++entries)
                info->verticalMetrics[uint32_t(c)] = v;
            i += 5;
        } else {
            break;
        }
    }
}

// A Type 3 font: widths in glyph space through /FontMatrix, glyph names from
// /Encoding, metrics from /FontBBox.
void read_type3(QPDFObjectHandle font, FontInfo *info)
{
    info->type3 = true;
    QPDFObjectHandle m = font.getKey("/FontMatrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
        double v[6];
        for (int i = 0; i < 6; ++i)
            v[i] = number_or(m.getArrayItem(i), 0);
        // A matrix with no area would flatten every glyph, so the FontInfo's default matrix stays
        // in place.
        if (v[0] * v[3] - v[1] * v[2] != 0)
            info->fontMatrix = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    info->charProcs = font.getKey("/CharProcs");
    // Widths arrive in glyph space and the rest of the code expects thousandths of an em. With a
    // matrix of 0.01 the scale is 10, and a width of 50 becomes 500. This must run once, after
    // read_simple_widths().
    const double scale = info->fontMatrix.a * 1000;
    for (auto &[code, w] : info->widths)
        w *= scale;
    Rect bbox;
    if (read_rect(font.getKey("/FontBBox"), &bbox) && bbox.height() > 0) {
        double x, top, bottom;
        info->fontMatrix.apply(0, bbox.top, &x, &top);
        info->fontMatrix.apply(0, bbox.bottom, &x, &bottom);
        // The box is used only when it is upright and less than ten ems high; otherwise ascent and
        // descent keep their earlier values.
        if (std::isfinite(top) && std::isfinite(bottom) && top > bottom && top - bottom < 10) {
            info->ascent = top * 1000;
            info->descent = bottom * 1000;
        }
    }
}

void read_descriptor(QPDFObjectHandle descriptor, FontInfo *info)
{
    if (!descriptor.isDictionary())
        return;
    const double ascent = number_or(descriptor.getKey("/Ascent"), 0);
    const double descent = number_or(descriptor.getKey("/Descent"), 0);
    // A zero or far-fetched value leaves the default alone, and so does a descent with a positive
    // sign.
    if (ascent > 0 && ascent < 5000)
        info->ascent = ascent;
    if (descent < 0 && descent > -5000)
        info->descent = descent;
    // Composite fonts take their default from /DW, which must not be overwritten here.
    if (!info->composite)
        info->defaultWidth = number_or(descriptor.getKey("/MissingWidth"), 0);
}

// A CMap stream over the cap is refused whole: a partial map would read
// some codes and not others.
std::string stream_text(QPDFObjectHandle stream)
{
    std::string text;
    if (!read_stream_capped(stream, kMaxCMapStreamBytes, text))
        text.clear();
    return text;
}

void read_simple_encoding(QPDFObjectHandle font, FontInfo *info)
{
    // Base encoding: the named one, else Standard (Symbol and Dingbats have their own).
    std::string base = "StandardEncoding";
    if (info->baseFont.find("Symbol") != std::string::npos)
        base = "SymbolEncoding";
    else if (info->baseFont.find("Dingbats") != std::string::npos)
        base = "ZapfDingbatsEncoding";
    else if (font.getKey("/Subtype").isNameAndEquals("/TrueType"))
        base = "WinAnsiEncoding";
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    // /Encoding may be a name itself or a dictionary with an optional base. A name without a known
    // table leaves the choice made above.
    QPDFObjectHandle named = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
    if (named.isName() && encoding_table(named.getName().substr(1)))
        base = named.getName().substr(1);
    const char *const *table = encoding_table(base);
    info->glyphNames.assign(256, std::string());
    for (int i = 0; i < 256; ++i)
        if (table[i])
            info->glyphNames[std::size_t(i)] = table[i];
    // An embedded Type 1 program without a named base encoding brings its own.
    QPDFObjectHandle descriptor = info->descriptor;
    const bool type1Program = descriptor.isDictionary()
                              && (descriptor.getKey("/FontFile").isStream() || descriptor.getKey("/FontFile3").isStream());
    // Laid over the base names, so codes the program leaves out keep theirs. It opens the face,
    // which needs info->descriptor to be set already.
    if (type1Program && !named.isName() && !info->subtype.empty() && info->subtype != "/TrueType")
        builtin_glyph_names(*info, &info->glyphNames);
    QPDFObjectHandle differences = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (!differences.isArray())
        return;
    // A number sets the code and each name after it takes the next one: [65 /A /B 200 /bullet]
    // names 65, 66 and 200. This comes last, so it overrides both the base table and the program's
    // encoding.
    long long code = 0;
    for (int i = 0; i < differences.getArrayNItems(); ++i) {
        QPDFObjectHandle item = differences.getArrayItem(i);
        if (item.isInteger())
            code = item.getIntValue();
        else if (item.isName() && code >= 0 && code < 256)
            info->glyphNames[std::size_t(code++)] = item.getName().substr(1);
    }
}

void read_composite_encoding(QPDFObjectHandle font, QPDFObjectHandle cidFont, FontInfo *info)
{
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    if (encoding.isName()) {
        const std::string name = encoding.getName().substr(1);
        // The Identity encodings need no CMap: the pointer stays null and cid() returns the code.
        if (name != "Identity-H" && name != "Identity-V") {
            info->encoding = predefined_cmap(name);
            // In these CMaps, such as UniGB-UCS2-H, the code is itself the Unicode value, so
            // unicode_uncached() can return it directly.
            info->ucs2Codes = name.rfind("Uni", 0) == 0
                              && (name.find("UCS2") != std::string::npos || name.find("UTF16") != std::string::npos);
        }
    } else if (encoding.isStream()) {
        auto cmap = std::make_shared<CMapData>();
        parse_cmap(stream_text(encoding), cmap.get());
        // A parent by /UseCMap (a name or another embedded CMap) or usecmap, nested.
        QPDFObjectHandle parent = encoding.getDict().getKey("/UseCMap");
        // Remembers the streams already visited, starting with this one, so CMaps that name each
        // other as parent end the loop. The depth limit bounds long chains.
        std::set<QPDFObjGen> seen{encoding.getObjGen()};
        for (int depth = 0; depth < 8; ++depth) {
            std::shared_ptr<const CMapData> found;
            if (parent.isStream() && seen.insert(parent.getObjGen()).second) {
                auto embedded = std::make_shared<CMapData>();
                parse_cmap(stream_text(parent), embedded.get());
                QPDFObjectHandle next = parent.getDict().getKey("/UseCMap");
                // The dictionary entry takes precedence; the usecmap name inside the CMap's text
                // is used when that entry is absent.
                parent = next.isNull() && !embedded->useCMap.empty()
                             ? QPDFObjectHandle::newName("/" + embedded->useCMap) : next;
                found = embedded;
            } else if (parent.isName()) {
                found = predefined_cmap(parent.getName().substr(1));
                parent = QPDFObjectHandle::newNull(); // a predefined CMap brings its own parents
            } else if (!cmap->useCMap.empty() && depth == 0) {
                found = predefined_cmap(cmap->useCMap);
                parent = QPDFObjectHandle::newNull();
            }
            if (!found)
                break;
            merge_parent_cmap(cmap.get(), *found);
        }
        if (encoding.getDict().getKey("/WMode").isInteger() && encoding.getDict().getKey("/WMode").getIntValue() == 1)
            cmap->vertical = true;
        info->encoding = cmap;
    }
    if (encoding.isName()) {
        const std::string name = encoding.getName();
        // For Identity-V the name is the only sign of vertical writing, since no CMap was loaded.
        info->vertical = name.size() > 2 && name.compare(name.size() - 2, 2, "-V") == 0;
    }
    if (info->encoding && info->encoding->vertical)
        info->vertical = true;
    // Done after the parents are merged, so that next_code() also knows the lengths they
    // contribute.
    if (info->encoding)
        info->encoding->fill_code_lengths(&info->codeLength);
    QPDFObjectHandle system = cidFont.isDictionary() ? cidFont.getKey("/CIDSystemInfo") : QPDFObjectHandle();
    if (system.isDictionary() && system.getKey("/Registry").isString() && system.getKey("/Ordering").isString()) {
        // Registry and ordering are joined, as in Adobe-Japan1, the form that substitute_path()
        // and cjk_face() compare with.
        const std::string collection = system.getKey("/Registry").getStringValue() + "-"
                                       + system.getKey("/Ordering").getStringValue();
        info->collection = collection;
        // Adobe-Identity gives its CIDs no fixed characters, so there is no table to fetch.
        if (collection != "Adobe-Identity")
            info->cidToUnicode = collection_to_unicode(collection);
    }
}

} // namespace

// Builds the record and returns it even for a damaged font, so the result is not null. An
// exception ends the reading, and whatever was filled in before it stays.
std::shared_ptr<const FontInfo> load_font(QPDFObjectHandle font, DocumentCore *core)
{
    auto info = std::make_shared<FontInfo>();
    info->core = core;
    info->defaultWidth = 0;
    try {
        if (!font.isDictionary())
            return info;
        QPDFObjectHandle base = font.getKey("/BaseFont");
        if (base.isName())
            info->baseFont = base.getName().substr(1);
        if (font.getKey("/Subtype").isName())
            info->subtype = font.getKey("/Subtype").getName();
        if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
            info->composite = true;
            info->defaultWidth = 1000;
            QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
            QPDFObjectHandle cid = descendants.isArray() && descendants.getArrayNItems() > 0
                                       ? descendants.getArrayItem(0)
                                       : QPDFObjectHandle::newNull();
            if (cid.isDictionary()) {
                // Read before /W, whose unreadable items fall back on this width.
                info->defaultWidth = number_or(cid.getKey("/DW"), 1000);
                read_cid_widths(cid.getKey("/W"), info.get());
                read_descriptor(cid.getKey("/FontDescriptor"), info.get());
                info->descriptor = cid.getKey("/FontDescriptor");
                // Replaces /Type0 with the descendant's subtype, which glyph_index() compares with
                // /CIDFontType2.
                if (cid.getKey("/Subtype").isName())
                    info->subtype = cid.getKey("/Subtype").getName();
                info->cidToGid = cid.getKey("/CIDToGIDMap");
                read_vertical_metrics(cid, info.get());
            }
            read_composite_encoding(font, cid, info.get());
        } else {
            read_descriptor(font.getKey("/FontDescriptor"), info.get());
            // Must be set before the encoding is read: that step may open the face, and
            // font_face() tries just once.
            info->descriptor = font.getKey("/FontDescriptor");
            read_simple_widths(font, info.get());
            read_simple_encoding(font, info.get());
            if (font.getKey("/Subtype").isNameAndEquals("/Type3"))
                read_type3(font, info.get());
        }
        QPDFObjectHandle toUnicode = font.getKey("/ToUnicode");
        if (toUnicode.isStream()) {
            CMapData cmap;
            parse_cmap(stream_text(toUnicode), &cmap);
            info->toUnicode = std::move(cmap.unicode);
        }
    } catch (const std::exception &) {
    }
    return info;
}

namespace {

// Not derived from std::exception, so handlers for decoding errors do not mistake the cap for one.
struct CapReached
{
};

// Keeps what is written up to the cap, then stops the decoding by a throw.
class CappedSink : public Pipeline
{
public:
    CappedSink(std::string &out, std::size_t cap) : Pipeline("capped font stream", nullptr), m_out(out), m_cap(cap) {}
    void write(unsigned char const *data, size_t len) override
    {
        // With a cap of 512 and 500 bytes held, a block of 40 adds 12 and then throws. Data that
        // ends exactly at the cap is not over it. The inner min keeps the unsigned subtraction
        // from wrapping.
        const std::size_t room = m_cap - std::min(m_cap, m_out.size());
        m_out.append(reinterpret_cast<const char *>(data), std::min(room, len));
        if (len > room) {
            // Set before the throw, because read_stream_capped() judges by this flag and not by
            // which exception reached it.
            over = true;
            throw CapReached{};
        }
    }
    void finish() override {}
    bool over = false;

private:
    std::string &m_out;
    std::size_t m_cap;
};

} // namespace

// Decodes a stream into out, up to cap bytes. Over the cap, truncate decides between keeping the
// first cap bytes with true and clearing out with false. A failed decode also clears out and
// returns false.
bool read_stream_capped(QPDFObjectHandle stream, std::size_t cap, std::string &out, bool truncate)
{
    out.clear();
    if (!stream.isStream())
        return false;
    CappedSink sink(out, cap);
    bool ok = false;
    try {
        bool attempted = false;
        // The generalized level undoes general-purpose filters such as Flate and LZW. Warnings are
        // suppressed, since the return value tells the caller enough.
        ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
    } catch (const CapReached &) {
    } catch (const std::exception &) {
        // An error after the cap was reached is not a failure of its own; the check below handles
        // it as an overrun.
        if (!sink.over) {
            out.clear();
            return false;
        }
    }
    if (sink.over) {
        if (truncate)
            return true;
        out.clear();
        return false;
    }
    if (!ok)
        out.clear();
    return ok;
}

} // namespace plexa::pdfapi
