#pragma once

#include <array>

// Page geometry shared by the text layout: PDF page points, y upwards.
namespace plexa::translation::layout {

using LayoutPoint = std::array<double, 2>; // x, y
// The corners of a rotated box; their order is free unless a producer says so.
using LayoutCorners = std::array<LayoutPoint, 4>;

// A straight stroked segment of the page; table rules are the ones that
// matter: one crossing the band of a line between two pieces keeps them apart.
struct NativeTextBarrier
{
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

} // namespace plexa::translation::layout
