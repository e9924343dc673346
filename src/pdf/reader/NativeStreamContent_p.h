#pragma once

// The text-show operators of one page's content and the parts they show, as
// the native stream document edits them. Internal to the PDF engine.

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace plexa::translation {

// One removable run of a text-show operand.
struct TextShowPart
{
    int id = -1;          // 0, 1, ... over the page for parts with a string; -1 otherwise
    int text_object = -1; // 0-based BT ... ET index; -1 for a lone large gap
    std::string text;     // raw string bytes, undecoded
    // Text-space units per unit of font size and horizontal scaling.
    std::optional<double> advance;
    QPDFObjectHandle array; // the part's TJ elements
    // advance × 1000: written negated as a TJ adjustment it moves the pen as far.
    std::optional<double> advance_thousandths;
};

// One Tj or TJ: its operand and operator as a byte span of the page content.
struct TextShowSegment
{
    std::size_t offset = 0;
    std::size_t length = 0;
    std::vector<TextShowPart> parts;
};

struct ParsedTextShows
{
    std::vector<TextShowSegment> segments;
    std::size_t content_size = 0; // the length qpdf reported for the concatenated content
};

// The value of a finite integer or real; throws std::runtime_error("invalid number").
double number_value(QPDFObjectHandle object);

// Parses the page's content; throws std::runtime_error on content the
// editor does not fully understand (the message names the reason).
ParsedTextShows parse_text_shows(QPDFPageObjectHelper &page);

} // namespace plexa::translation
