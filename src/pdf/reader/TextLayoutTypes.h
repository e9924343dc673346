#pragma once

#include <array>

// Page geometry shared by the text layout: PDF page points, y upwards.
namespace plexa::translation::layout {

using LayoutPoint = std::array<double, 2>; // x, y
// The corners of a rotated box; their order is free unless a producer says so.
using LayoutCorners = std::array<LayoutPoint, 4>;

} // namespace plexa::translation::layout
