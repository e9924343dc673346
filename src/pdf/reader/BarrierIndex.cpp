/*
 * Narrows a list of barriers to those that may touch a rectangle, using a uniform grid in page
 * axes. Construction files barriers under the cells their bounding boxes cover and keeps apart
 * those that do not suit the grid; a query collects both kinds as positions in the list. The
 * answer is a set of candidates, so an exact test is still the caller's job. Queries share the
 * stamps that filter out repeats, so one index must not be queried from two threads at once.
 */
#include "pdf/reader/LayoutGeometry_p.h"

#include <algorithm>
#include <cmath>

namespace plexa::translation::layout::detail {

namespace {

constexpr std::size_t kGridFrom = 24;   // fewer barriers are simply scanned
constexpr int kCellsAcross = 128;       // across the larger side of all barriers
constexpr long kMostCellsPerBarrier = 512;

// An infinite or NaN end has no cell; such a barrier is kept in m_always and is part of every
// answer.
bool finite(const NativeTextBarrier &b)
{
    return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
}

} // namespace

BarrierIndex::BarrierIndex(const std::vector<NativeTextBarrier> &barriers)
    : m_barriers(barriers)
{
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool any = false;
    for (const NativeTextBarrier &b : barriers) {
        if (!finite(b))
            continue;
        const double lx = std::min(b.x0, b.x1), hx = std::max(b.x0, b.x1);
        const double ly = std::min(b.y0, b.y1), hy = std::max(b.y0, b.y1);
        // The first finite barrier sets the bounds, so the zeros above do not stretch them to the
        // origin.
        minX = any ? std::min(minX, lx) : lx, maxX = any ? std::max(maxX, hx) : hx;
        minY = any ? std::min(minY, ly) : ly, maxY = any ? std::max(maxY, hy) : hy;
        any = true;
    }
    const double extent = std::max(maxX - minX, maxY - minY);
    // Leaving m_cells empty is what makes query() return all barriers. Barriers all on one point
    // have no extent to divide.
    if (barriers.size() < kGridFrom || !any || !std::isfinite(extent) || !(extent > 0)) {
        for (std::size_t k = 0; k < barriers.size(); ++k)
            m_always.push_back(k);
        return;
    }
    m_cell = extent / kCellsAcross;
    m_originX = minX, m_originY = minY;
    // The extra column holds the far edge: an area of 640 by 320 has cells of 5, hence 129 columns
    // and 65 rows.
    m_columns = int(std::floor((maxX - minX) / m_cell)) + 1;
    m_rows = int(std::floor((maxY - minY) / m_cell)) + 1;
    m_cells.resize(std::size_t(m_columns) * std::size_t(m_rows));
    // Stamp 0 means not met by any query, so a query's own stamp must not be 0.
    m_seen.assign(barriers.size(), 0);
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        const NativeTextBarrier &b = barriers[k];
        if (!finite(b)) {
            m_always.push_back(k);
            continue;
        }
        // The ends of a barrier come in either order, hence min and max; the clamp catches
        // rounding at the edges.
        const int c0 = std::clamp(int(std::floor((std::min(b.x0, b.x1) - m_originX) / m_cell)), 0, m_columns - 1);
        const int c1 = std::clamp(int(std::floor((std::max(b.x0, b.x1) - m_originX) / m_cell)), 0, m_columns - 1);
        const int r0 = std::clamp(int(std::floor((std::min(b.y0, b.y1) - m_originY) / m_cell)), 0, m_rows - 1);
        const int r1 = std::clamp(int(std::floor((std::max(b.y0, b.y1) - m_originY) / m_cell)), 0, m_rows - 1);
        // A box of 23 by 23 cells makes 529 and is set apart, while a level line across the whole
        // grid takes about 129 and stays in.
        if (long(c1 - c0 + 1) * long(r1 - r0 + 1) > kMostCellsPerBarrier) {
            m_always.push_back(k); // a long diagonal would fill the grid
            continue;
        }
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c)
                m_cells[std::size_t(r) * std::size_t(m_columns) + std::size_t(c)].push_back(k);
    }
}

void BarrierIndex::query(const Frame &frame, double u0, double u1, double v0, double v1,
                         std::vector<std::size_t> *out) const
{
    // Replaces what the vector held. With the grid in use, the m_always entries come first and the
    // rest in cell order, so positions are not sorted.
    out->clear();
    double lx = 0, hx = 0, ly = 0, hy = 0;
    // The frame may be turned against the page, so all four corners are needed for the box in page
    // axes.
    const LayoutPoint corners[4] = {frame.page(u0, v0), frame.page(u1, v0), frame.page(u1, v1), frame.page(u0, v1)};
    for (int k = 0; k < 4; ++k) {
        lx = k ? std::min(lx, corners[k][0]) : corners[k][0];
        hx = k ? std::max(hx, corners[k][0]) : corners[k][0];
        ly = k ? std::min(ly, corners[k][1]) : corners[k][1];
        hy = k ? std::max(hy, corners[k][1]) : corners[k][1];
    }
    // Without a grid or a finite box nothing can be ruled out.
    if (m_cells.empty() || !std::isfinite(lx) || !std::isfinite(hx) || !std::isfinite(ly) || !std::isfinite(hy)) {
        for (std::size_t k = 0; k < m_barriers.size(); ++k)
            out->push_back(k);
        return;
    }
    // The tests run in the frame, the cells in page axes: a margin for rounding.
    const double margin = 1e-9 * (1 + std::max({std::fabs(lx), std::fabs(hx), std::fabs(ly), std::fabs(hy)}));
    lx -= margin, hx += margin, ly -= margin, hy += margin;
    *out = m_always;
    // Kept as doubles until compared with the grid, since a value far outside it may not fit an
    // int.
    const double fc0 = std::floor((lx - m_originX) / m_cell), fc1 = std::floor((hx - m_originX) / m_cell);
    const double fr0 = std::floor((ly - m_originY) / m_cell), fr1 = std::floor((hy - m_originY) / m_cell);
    if (fc1 < 0 || fr1 < 0 || fc0 >= m_columns || fr0 >= m_rows)
        return;
    const int c0 = int(std::max(fc0, 0.0)), c1 = int(std::min(fc1, double(m_columns - 1)));
    const int r0 = int(std::max(fr0, 0.0)), r1 = int(std::min(fr1, double(m_rows - 1)));
    // A new stamp per query spares clearing m_seen. When the counter wraps to 0, old stamps could
    // match again, so they are wiped once.
    if (++m_stamp == 0) {
        std::fill(m_seen.begin(), m_seen.end(), 0);
        m_stamp = 1;
    }
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
            for (std::size_t k : m_cells[std::size_t(r) * std::size_t(m_columns) + std::size_t(c)]) {
                if (m_seen[k] == m_stamp)
                    continue;
                // Marked before the box test, so a barrier spanning several cells is tested once
                // even if rejected.
                m_seen[k] = m_stamp;
                const NativeTextBarrier &b = m_barriers[k];
                // Sharing a cell does not mean overlapping, so the boxes are compared; ones that
                // merely touch are kept.
                if (std::max(b.x0, b.x1) < lx || std::min(b.x0, b.x1) > hx || std::max(b.y0, b.y1) < ly
                    || std::min(b.y0, b.y1) > hy)
                    continue;
                out->push_back(k);
            }
}

} // namespace plexa::translation::layout::detail
