#pragma once

// Numbers in the rewriter's log and error texts: six decimals with a '.',
// whatever the process locale says.

#include <charconv>
#include <string>

namespace plexa::scan_pdf::detail {

inline std::string six_decimals(double value)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

} // namespace plexa::scan_pdf::detail
