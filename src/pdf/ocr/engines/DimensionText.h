#pragma once

#include <string>
#include <string_view>

// Repairs and tests for recognised engineering texts (dimensions, part codes).
// Pure functions over UTF-8 bytes; none keeps state or throws.
namespace plexa::ocr {

// Full-width digits and '．', '－', '＋' folded to ASCII. Bytes that are not
// well-formed UTF-8 are dropped (a truncated tail ends the text).
std::string normalize_digits(std::string_view text);

// True for a non-empty, well-formed text made only of the dimension alphabet:
// tab, space, 0-9, '*', '+', '-', '.', 'X', 'x', '°', '±', '×', 'ø'.
bool validate_dimension_text(std::string_view text);

// A compact code such as "M12-30A": ASCII letters, digits and separators
// (_ : + $ - / * . ( )), at most one space, a letter, two digits, a separator
// and at least six letters and digits together.
bool is_compact_engineering_identifier(std::string_view text);

// Repairs multiplication and diameter signs of a text that holds a '*' and a
// letter: "A2×$10" -> "A2*Φ10", "A4*10P" -> "A4*100".
std::string normalize_cad_dimension_symbols(std::string_view text);

} // namespace plexa::ocr
