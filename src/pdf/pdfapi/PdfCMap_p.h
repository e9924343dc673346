#pragma once

// CMap files: code spaces, code to CID and code to Unicode ranges, as found in
// ToUnicode streams, embedded encodings and the predefined CMaps.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plexa::pdfapi {

struct CMapData
{
    struct CodeSpace
    {
        int bytes = 1;
        uint32_t low = 0, high = 0;
    };
    std::vector<CodeSpace> codeSpaces;
    std::map<uint32_t, uint32_t> cids;             // code -> CID (single codes)
    struct CidRange { uint32_t low, high, cid; };
    std::vector<CidRange> cidRanges;
    std::map<uint32_t, std::u32string> unicode;    // code -> text
    std::string useCMap;                           // a /usecmap parent's name
    bool vertical = false;

    // Byte length by first byte, from the code spaces (0 where none fits).
    void fill_code_lengths(std::vector<uint8_t> *lengths) const;
    bool cid_for(uint32_t code, uint32_t *cid) const;
};

// The most characters one code may map to: ligatures and decomposed
// letters take a few, no real font more than this. A longer mapping is
// refused (the code reads as unmapped) so that one glyph cannot stand for
// kilobytes of text.
inline constexpr std::size_t kMaxCodeCharacters = 32;

// Parses CMap text; what it does not understand it skips.
void parse_cmap(const std::string &text, CMapData *out);

// Takes from a parent CMap (usecmap) what `cmap` does not state itself.
void merge_parent_cmap(CMapData *cmap, const CMapData &parent);

// UTF-16BE bytes to code points (unpaired surrogates dropped).
std::u32string utf16be_to_utf32(const std::string &bytes);

} // namespace plexa::pdfapi
