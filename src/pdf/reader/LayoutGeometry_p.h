#pragma once

// Internal to the text layout and its tests.

#include "base/AsciiBytes.h"
#include "pdf/reader/NativeTextLayout.h"
#include "pdf/reader/TextLayoutTypes.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace plexa::translation::layout::detail {

// Into (-180, 180] in one step; not-finite angles stay NaN and then fail every
// angle test.
inline double normalize_angle(double degrees)
{
    if (!std::isfinite(degrees))
        return std::nan("");
    double r = std::remainder(degrees, 360.0);
    if (r <= -180.0)
        r += 360.0;
    return r;
}

// Distance of two angles on the circle: |IEEE remainder(a - b, 360)|.
inline double angle_distance(double a, double b)
{
    return std::fabs(std::remainder(a - b, 360.0));
}

// A frame turned to the text direction: u along it, v across it.
struct Frame
{
    explicit Frame(double degrees)
    {
        const double radians = degrees * 3.14159265358979323846 / 180.0;
        c = std::cos(radians);
        s = std::sin(radians);
    }
    double u(const LayoutPoint &p) const { return p[0] * c + p[1] * s; }
    double v(const LayoutPoint &p) const { return -p[0] * s + p[1] * c; }
    LayoutPoint page(double u, double v) const { return {u * c - v * s, u * s + v * c}; }
    double c = 1, s = 0;
};

struct FrameBox
{
    double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
    double uc() const { return (u0 + u1) / 2; }
    double vc() const { return (v0 + v1) / 2; }
};

inline FrameBox frame_box(const Frame &frame, const LayoutCorners &corners)
{
    FrameBox box;
    for (std::size_t k = 0; k < corners.size(); ++k) {
        const double u = frame.u(corners[k]);
        const double v = frame.v(corners[k]);
        // The first corner seeds the box, so a NaN anywhere shows in the box.
        if (k == 0 || u < box.u0 || std::isnan(u))
            box.u0 = u;
        if (k == 0 || u > box.u1 || std::isnan(u))
            box.u1 = u;
        if (k == 0 || v < box.v0 || std::isnan(v))
            box.v0 = v;
        if (k == 0 || v > box.v1 || std::isnan(v))
            box.v1 = v;
    }
    return box;
}

// Byte classes of the C locale; bytes above 0x7F belong to none.
inline bool is_blank(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
inline bool is_white(unsigned char b) { return is_blank(b) || b == '\v' || b == '\f'; }
using zvk::ascii::is_digit;
using zvk::ascii::is_letter;
using zvk::ascii::is_lower;
using zvk::ascii::is_upper;

// Leading and trailing space, tab, line feed and carriage return removed.
std::string trim_blank(const std::string &text);

// The barriers of a page bucketed by their page bounds, so that a test needs
// only those that pass through its region. Barriers with non-finite ends, or
// too long to bucket, are always handed out.
class BarrierIndex
{
public:
    explicit BarrierIndex(const std::vector<NativeTextBarrier> &barriers);
    // Positions of the barriers whose bounds may meet the page bounds of the
    // box [u0, u1] x [v0, v1] of `frame`, ascending; every barrier when the box
    // is not finite.
    void query(const Frame &frame, double u0, double u1, double v0, double v1, std::vector<std::size_t> *out) const;

private:
    const std::vector<NativeTextBarrier> &m_barriers;
    double m_originX = 0, m_originY = 0, m_cell = 1;
    int m_columns = 0, m_rows = 0;
    std::vector<std::vector<std::size_t>> m_cells;
    std::vector<std::size_t> m_always;
    mutable std::vector<std::uint32_t> m_seen;
    mutable std::uint32_t m_stamp = 0;
};

} // namespace plexa::translation::layout::detail
