#pragma once

// Text rules applied to OCR readings of engineering drawings: whitespace,
// look-alike punctuation, typical misreadings, tokens, comparison keys, dates
// and the reading's role. Pure functions over UTF-8 bytes; letter, digit,
// space and case are the ASCII classes (bytes of 0x80 and above belong to
// none). Reentrant; nothing fails except on memory exhaustion.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::scan_pdf {

enum class OcrTextRole : std::uint32_t {
    natural = 0,   // natural language only: to be translated
    immutable = 1, // codes, numbers, addresses, company names, labelled numbers
    mixed = 2,     // words together with codes or numbers
    uncertain = 3, // empty, or nothing recognisable
};

// "natural", "immutable", "mixed", "uncertain"; any other value gives "uncertain".
const char *ocr_text_role_name(OcrTextRole role);
OcrTextRole classify_ocr_text_role(std::string_view text);

// Pipe and length sizes read with letters for digits: "dn5Omm" -> "DN50MM".
std::string normalize_ocr_engineering_units(std::string text);
// Look-alike dashes and quotation marks replaced by their ASCII forms.
std::string normalize_ocr_equivalent_punctuation(std::string text);
// Punctuation, a stray last lower-case letter, mixed-case words and
// lower-case third letters in mostly upper-case lines.
std::string normalize_ocr_line_artifacts(std::string text);
// Three digit groups (year first or last) naming a day of 1900..2200.
bool is_valid_ocr_calendar_date(const std::string &text);

// Trimmed of bytes up to 0x20, TAB/LF/CR turned to spaces, runs of spaces collapsed.
std::string normalize_ocr_whitespace(std::string text);
// Runs of non-space bytes with , ; [ ] { } ( ) stripped from their ends; empty ones dropped.
std::vector<std::string> split_ocr_tokens(std::string_view text);
// The last of at least two tokens is a company suffix ("LTD", "GMBH", ...).
bool ends_with_company_suffix(const std::vector<std::string> &tokens);
// "DWG NO. 12345": short upper-case label tokens, NO/NUM/NUMBER, a number.
bool is_labelled_number(const std::vector<std::string> &tokens);
// ASCII text: its letters and digits upper-cased; other text: bytes up to 0x20 removed.
std::string ocr_match_key(std::string_view text);
// Lenient: a byte that starts no valid sequence is skipped alone; overlong
// forms pass, surrogates and values above U+10FFFF do not.
std::vector<std::uint32_t> decode_utf8_code_points(std::string_view text);

} // namespace plexa::scan_pdf
