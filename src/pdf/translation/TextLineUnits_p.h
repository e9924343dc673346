#pragma once

// Internal to the text-line units and their tests.

#include <cstdint>
#include <string>

namespace plexa::translation {
struct PageTextObject;
}

namespace plexa::translation::detail {

// Upper-case words without punctuation, as drawn for titles on outline pages.
bool is_title_like_label(const std::string &text);
// X12, Y3, NX10: a grid or axis reference, not language.
bool is_geometric_axis_label(const std::string &text);
// One to three capitals (QTY excepted): a schematic code, not language.
bool is_compact_schematic_code(const std::string &text);
// The stand-in text of an embedded OLE object whose content is not in the PDF.
bool is_windows_ole_placeholder(const std::string &text);
// The object's fill as 0xRRGGBBAA, each channel clamped to 0..255.
std::uint32_t packed_fill_colour(const PageTextObject &object);
// Appends code point `c` to `out` in UTF-8.
void append_utf8(std::string &out, std::uint32_t c);

} // namespace plexa::translation::detail
