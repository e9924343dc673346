#pragma once

// ASCII byte classes of the C locale. Deliberately not <cctype>: under the
// process locale the application sets, those calls may count bytes of 0x80
// and above as letters or space, which would change decisions on UTF-8 text.

namespace zvk::ascii {

constexpr bool is_upper(unsigned char b) { return b >= 'A' && b <= 'Z'; }
constexpr bool is_lower(unsigned char b) { return b >= 'a' && b <= 'z'; }
constexpr bool is_letter(unsigned char b) { return is_upper(b) || is_lower(b); }
constexpr bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr bool is_alnum(unsigned char b) { return is_letter(b) || is_digit(b); }
// Space, TAB, LF, VT, FF and CR.
constexpr bool is_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The same classes for a UTF-16 code unit (QChar::unicode()): a unit above
// 0x7F is in none of them, where a cast to a byte would wrap it into one.
constexpr bool is_space_unit(char16_t u) { return u < 0x80 && is_space(static_cast<unsigned char>(u)); }
constexpr bool is_letter_unit(char16_t u) { return u < 0x80 && is_letter(static_cast<unsigned char>(u)); }
constexpr bool is_digit_unit(char16_t u) { return u < 0x80 && is_digit(static_cast<unsigned char>(u)); }
constexpr bool is_alnum_unit(char16_t u) { return u < 0x80 && is_alnum(static_cast<unsigned char>(u)); }

constexpr char to_upper(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return is_lower(b) ? static_cast<char>(b - 'a' + 'A') : c;
}
constexpr char to_lower(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return is_upper(b) ? static_cast<char>(b - 'A' + 'a') : c;
}

} // namespace zvk::ascii
