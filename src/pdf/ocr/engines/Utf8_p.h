#pragma once

// Internal to the OCR engines and their tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ocr::detail {

// Lenient decoder: stray continuation bytes and 0xF8..0xFF are dropped, a lead
// whose sequence holds a non-continuation byte skips the whole claimed length,
// and a sequence running past the end stops decoding. Overlong forms,
// surrogates and values above U+10FFFF pass.
std::vector<std::uint32_t> decode_utf8(std::string_view bytes);
// Shortest form of each code point, unvalidated.
std::string encode_utf8(const std::vector<std::uint32_t> &code_points);

bool is_dimension_code_point(std::uint32_t cp);
// The text with every code point outside the dimension alphabet removed.
std::string keep_dimension_code_points(std::string_view text);

} // namespace plexa::ocr::detail
