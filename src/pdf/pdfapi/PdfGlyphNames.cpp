/*
 * Turns names into text and tables: glyph names into Unicode, encoding names into static glyph
 * tables, and CMap or collection names into data read from the installed poppler files. A glyph
 * name is tried against the sorted glyph list first and then against the hexadecimal forms. The
 * two file loaders share one mutex but have a cache each; they look there first, read the file
 * unlocked on a miss, and store the result, null included, so an absent file is not searched for
 * again.
 */
#include "pdf/pdfapi/PdfFont_p.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace plexa::pdfapi {

#include "pdf/pdfapi/PdfGlyphTables.inc"

namespace {

// Reads exactly `length` digits of either case; a range past the end or any other character fails
// and leaves `*out` alone.
bool parse_hex(const std::string &s, std::size_t from, std::size_t length, uint32_t *out)
{
    if (length == 0 || from + length > s.size())
        return false;
    uint32_t v = 0;
    for (std::size_t i = from; i < from + length; ++i) {
        const char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        v = v * 16 + uint32_t(d);
    }
    *out = v;
    return true;
}

// Surrogates and values above 0x10FFFF are no characters of their own and are refused; zero
// passes.
bool usable(uint32_t cp)
{
    return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF);
}

// An unreadable file gives the same empty string as an empty one, and the callers go on from that.
std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Where Debian's poppler-data keeps the predefined CMaps and CID maps.
const char *const kCMapRoot = "/usr/share/poppler/cMap";
const char *const kCidToUnicodeRoot = "/usr/share/poppler/cidToUnicode";

std::mutex &cache_mutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Names are matched without a leading slash; any other name gives null.
const char *const *encoding_table(const std::string &name)
{
    if (name == "StandardEncoding")
        return kStandardEncoding;
    if (name == "WinAnsiEncoding")
        return kWinAnsiEncoding;
    if (name == "MacRomanEncoding")
        return kMacRomanEncoding;
    if (name == "MacExpertEncoding")
        return kMacExpertEncoding;
    if (name == "SymbolEncoding")
        return kSymbolEncoding;
    if (name == "ZapfDingbatsEncoding")
        return kZapfDingbatsEncoding;
    return nullptr;
}

std::u32string glyph_name_to_unicode(const std::string &fullName)
{
    // "a.sc" and "f_i" forms: the part before a period, ligature parts joined.
    std::string name = fullName.substr(0, fullName.find('.'));
    // ".notdef" ends here: nothing stands before its period, so it has no text.
    if (name.empty())
        return {};
    if (name.find('_') != std::string::npos) {
        std::u32string joined;
        std::size_t start = 0;
        // "f_i" yields "f" from 0 to 1 and "i" from 2 to 3, then start is 4 and the loop ends. The
        // parts hold no underscore, so the recursion goes one level deep. A part without text adds
        // nothing.
        while (start <= name.size()) {
            const std::size_t end = std::min(name.find('_', start), name.size());
            joined += glyph_name_to_unicode(name.substr(start, end - start));
            start = end + 1;
        }
        return joined;
    }
    const auto *end = std::end(kGlyphList);
    // The binary search needs kGlyphList sorted in strcmp order; an entry out of place would not
    // be found.
    const auto *it = std::lower_bound(std::begin(kGlyphList), end, name,
                                      [](const GlyphListEntry &e, const std::string &n) {
                                          return std::strcmp(e.name, n.c_str()) < 0;
                                      });
    if (it != end && name == it->name) {
        std::u32string text;
        // An entry can hold several code points; zero slots are unused and skipped.
        for (char32_t cp : it->cp)
            if (cp)
                text += cp;
        return text;
    }
    uint32_t cp = 0;
    // Groups of four digits, one character each: "uni00410042" gives "AB". One bad group discards
    // the whole name.
    if (name.size() >= 7 && name.compare(0, 3, "uni") == 0 && (name.size() - 3) % 4 == 0) {
        std::u32string text;
        for (std::size_t i = 3; i < name.size(); i += 4) {
            if (!parse_hex(name, i, 4, &cp) || !usable(cp))
                return {};
            text += char32_t(cp);
        }
        return text;
    }
    // Four to six digits for a single code point, as in "u1F600".
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u' && parse_hex(name, 1, name.size() - 1, &cp)
        && usable(cp))
        return std::u32string(1, char32_t(cp));
    return {};
}

namespace {

std::shared_ptr<const CMapData> predefined_cmap_at(const std::string &name, int depth)
{
    // The name becomes a path component below, so separators and ".." are refused to keep the
    // lookup inside the CMap directories.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos || depth > 8)
        return nullptr;
    static std::map<std::string, std::shared_ptr<const CMapData>> cache;
    {
        // The lock is dropped before the file is read because the parent lookup recurses into this
        // function and std::mutex is not recursive. Two threads may therefore parse the same CMap;
        // the later store replaces the earlier one.
        std::lock_guard<std::mutex> lock(cache_mutex());
        auto it = cache.find(name);
        if (it != cache.end())
            return it->second;
    }
    std::shared_ptr<CMapData> cmap;
    std::error_code error;
    // With the error code, a missing root gives an empty iteration instead of an exception. The
    // first subdirectory holding a regular file of this name wins.
    for (const auto &dir : std::filesystem::directory_iterator(kCMapRoot, error)) {
        const auto path = dir.path() / name;
        if (!std::filesystem::is_regular_file(path, error))
            continue;
        cmap = std::make_shared<CMapData>();
        parse_cmap(read_file(path), cmap.get());
        // Parents supply what a CMap does not state, through every level; a
        // chain that comes back to itself ends at the depth limit.
        if (!cmap->useCMap.empty() && cmap->useCMap != name) {
            if (auto parent = predefined_cmap_at(cmap->useCMap, depth + 1))
                merge_parent_cmap(cmap.get(), *parent);
        }
        break;
    }
    // Stored after the parent has been merged, since from here on the CMap is shared and read as
    // const.
    std::lock_guard<std::mutex> lock(cache_mutex());
    cache[name] = cmap;
    return cmap;
}

} // namespace

std::shared_ptr<const CMapData> predefined_cmap(const std::string &name)
{
    return predefined_cmap_at(name, 0);
}

std::shared_ptr<const std::vector<char32_t>> collection_to_unicode(const std::string &collection)
{
    if (collection.empty() || collection.find('/') != std::string::npos || collection.find("..") != std::string::npos)
        return nullptr;
    static std::map<std::string, std::shared_ptr<const std::vector<char32_t>>> cache;
    {
        std::lock_guard<std::mutex> lock(cache_mutex());
        auto it = cache.find(collection);
        if (it != cache.end())
            return it->second;
    }
    std::shared_ptr<std::vector<char32_t>> table;
    const std::string text = read_file(std::filesystem::path(kCidToUnicodeRoot) / collection);
    if (!text.empty()) {
        // One hexadecimal code point a line, line n for CID n.
        table = std::make_shared<std::vector<char32_t>>();
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line) && table->size() < 200000) {
            uint32_t cp = 0;
            // A line that does not parse still pushes a 0, otherwise all later CIDs would shift by
            // one. The length stops at the first blank or carriage return, so "4E00\r" reads four
            // digits; without one, npos is cut to the line's size.
            table->push_back(parse_hex(line, 0, std::min<std::size_t>(line.find_first_of(" \r\t"), line.size()), &cp)
                                     && usable(cp) ? char32_t(cp) : 0);
        }
    }
    std::lock_guard<std::mutex> lock(cache_mutex());
    cache[collection] = table;
    return table;
}

} // namespace plexa::pdfapi
