#pragma once

#include "base/AsciiBytes.h"

namespace plexa::scan_pdf::detail {

using zvk::ascii::is_alnum;
using zvk::ascii::is_digit;
using zvk::ascii::is_letter;
using zvk::ascii::is_lower;
using zvk::ascii::is_space;
using zvk::ascii::is_upper;
using zvk::ascii::to_lower;
using zvk::ascii::to_upper;

} // namespace plexa::scan_pdf::detail
