/*
 * Builds seeded random input for text layout tests and turns layout results into strings that can
 * be compared. Small builders lay out a box in an unrotated u/v frame and rotate it about the
 * origin, and the generators call them and then overwrite single fields to reach edge cases. All
 * randomness comes from the caller's engine, so the order of draws shapes the result: adding,
 * dropping or moving one changes everything generated after it for the same seed. The hostile flag
 * adds draws of its own, so hostile and plain runs from one seed diverge.
 */
#include "LayoutTests.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace LayoutTests {

namespace {

const double kPi = 3.14159265358979323846;

// Seventeen significant digits are enough to tell any two different doubles apart, so equal
// strings mean equal values. The longest output is well under 40 characters.
std::string number(double value)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// The list must not be empty: the bounds are inclusive, and size() - 1 would wrap around.
// Repeating an entry in a list raises its odds.
template<typename T>
const T &pick(std::mt19937 &random, const std::vector<T> &items)
{
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
}

double uniform(std::mt19937 &random, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random);
}

bool chance(std::mt19937 &random, double p)
{
    return std::uniform_real_distribution<double>(0, 1)(random) < p;
}

// Mixes non-finite values with finite ones that break arithmetic: the square of 1e300 overflows to
// infinity, and the square of -1e-300 underflows to zero.
double hostileNumber(std::mt19937 &random)
{
    static const std::vector<double> values = {std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity(),
                                               0.0,
                                               -5.0,
                                               1e300,
                                               -1e-300};
    return pick(random, values);
}

// Includes empty and blank text, a three-byte UTF-8 character and two bytes that are not valid
// UTF-8. The generators derive widths from byte length, so the three-byte character counts as
// three.
const std::vector<std::string> kWords = {"A",      "B2",   "12C",     "REFERENCE", "SECTION", "pump", "valve",
                                         "flange", "  ",   "",        "DN50",      "welded",  "to",   "the",
                                         "plate",  "and",  "SCALE",   "1:50",      "\xE6\xB3\xB5", "ab",
                                         "\xFF\xFE", "x"};

} // namespace

// Rotates about the origin, from the first axis towards the second: {1, 0} turned by 90 becomes
// {0, 1}, up to rounding in the cosine.
LayoutPoint turn(const LayoutPoint &p, double degrees)
{
    const double r = degrees * kPi / 180;
    return {p[0] * std::cos(r) - p[1] * std::sin(r), p[0] * std::sin(r) + p[1] * std::cos(r)};
}

// Corners run from (u0, v0) along the width, then along the height, then back. The start point
// rotates too: box(0, 0, 10, 2, 90) gives about (0, 0), (0, 10), (-2, 10), (-2, 0).
LayoutCorners box(double u0, double v0, double width, double height, double angle)
{
    return {turn({u0, v0}, angle), turn({u0 + width, v0}, angle), turn({u0 + width, v0 + height}, angle),
            turn({u0, v0 + height}, angle)};
}

// The size also serves as the box height. Callers that need the two to differ overwrite the field
// afterwards.
TextAtom atom(std::uint64_t index, const std::string &text, double u0, double v0, double width, double size,
              double angle)
{
    TextAtom a;
    a.index = index;
    a.text = text;
    a.corners = box(u0, v0, width, size, angle);
    a.angle = angle;
    a.size = size;
    a.object_index = int(index);
    return a;
}

// The pointers serve as identities only and must never be dereferenced, since they address plain
// chars. The static array keeps them stable between calls; numbers that differ by 8 share one, and
// zero or less gives null.
const plexa::pdfapi::Font *font(int n)
{
    static char identities[8];
    return n <= 0 ? nullptr : reinterpret_cast<const plexa::pdfapi::Font *>(&identities[n % 8]);
}

// The box starts a fifth of the size below the baseline: size 10 on baseline 100 spans 98 to 108.
// Positions and advances are in the unrotated frame, while the corners are rotated.
NativeTextAtom part(std::uint64_t index, const std::string &text, double u0, double width, double baseline,
                    double size, std::int32_t partId, std::int32_t textObject, double angle)
{
    NativeTextAtom a;
    a.index = index;
    a.text = text;
    a.raw_bytes = text;
    a.corners = box(u0, baseline - 0.2 * size, width, size, angle);
    a.angle = angle;
    a.size = size;
    a.object_index = partId;
    a.font = font(1);
    a.render_mode = 0;
    a.part_id = partId;
    a.text_object = textObject;
    a.baseline = baseline;
    a.start_advance = u0;
    a.end_advance = u0 + width;
    a.advance_known = false;
    return a;
}

NativeTextRow row(std::uint64_t index, const std::string &text, double u0, double width, double baseline,
                  double size, std::int32_t partId, std::int32_t textObject, double angle)
{
    NativeTextRow r;
    // Assigning through the base reference fills only the atom part of the row. The row's own
    // fields are set below, as for a row made of a single part.
    static_cast<NativeTextAtom &>(r) = part(index, text, u0, width, baseline, size, partId, textObject, angle);
    r.last_part_id = partId;
    r.last_text_object = textObject;
    r.contiguous = true;
    return r;
}

// Takes its end points in the same unrotated frame as the text builders, so a barrier can be
// placed relative to text of the same angle.
NativeTextBarrier segment(double u0, double v0, double u1, double v1, double angle)
{
    const LayoutPoint a = turn({u0, v0}, angle), b = turn({u1, v1}, angle);
    return {a[0], a[1], b[0], b[1]};
}

// Keeps lines and atom indices in the order given, so a change of order shows up as a difference.
// Atoms 3 and 10 with text "A B2" give "3,10,|A B2". Without geometry, only grouping and text are
// compared.
std::vector<std::string> describe(const std::vector<TextLine> &lines, bool withGeometry)
{
    std::vector<std::string> out;
    for (const TextLine &line : lines) {
        std::string s;
        for (std::uint64_t i : line.atom_indices)
            s += std::to_string(i) + ",";
        s += "|" + line.text;
        if (withGeometry)
            for (double v : {line.angle, line.confidence, line.min_x, line.min_y, line.max_x, line.max_y, line.min_u,
                             line.max_u, line.min_v, line.max_v, line.size})
                s += "|" + number(v);
        out.push_back(s);
    }
    return out;
}

// The flags are part of the string even without geometry: span 0 of atoms 1 and 6 with text
// "DN50", split by a barrier, gives "0:1,6,|DN50|split".
std::vector<std::string> describe(const std::vector<NativeTextSpan> &spans, bool withGeometry)
{
    std::vector<std::string> out;
    for (const NativeTextSpan &span : spans) {
        std::string s = std::to_string(span.index) + ":";
        for (std::uint64_t i : span.atom_indices)
            s += std::to_string(i) + ",";
        s += "|" + span.text + (span.barrier_split ? "|split" : "") + (span.joined ? "|joined" : "");
        if (withGeometry) {
            for (const LayoutPoint &p : span.corners)
                s += "|" + number(p[0]) + " " + number(p[1]);
            s += "|" + number(span.angle) + "|" + number(span.size);
        }
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> describe(const std::vector<NativeTextParagraph> &paragraphs)
{
    std::vector<std::string> out;
    for (const NativeTextParagraph &p : paragraphs) {
        std::string s;
        for (std::uint64_t i : p.rows)
            s += std::to_string(i) + ",";
        out.push_back(s + "|" + p.text);
    }
    return out;
}

// Lays out runs of one to five pieces that share a base angle and a style, until count atoms
// exist.
std::vector<TextAtom> randomAtoms(std::mt19937 &random, std::size_t count, bool hostile)
{
    // Zero is listed twice to make level text more common. The entries around 180 let the jitter
    // below cross the half turn, where nearly equal directions have very different numbers.
    static const std::vector<double> angles = {0, 0, 90, -90, 30, -45, 179, -179, 180};
    // Multiples of the piece height; the negative one makes neighbours overlap.
    static const std::vector<double> gaps = {0.05, 0.1, 0.3, 0.5, 1.5, 1.99, 2.5, -0.2};
    std::vector<TextAtom> atoms;
    // The area grows in step with count, so density stays about the same: 99 atoms get a side of
    // 400.
    const double side = 40 * std::sqrt(double(count) + 1);
    while (atoms.size() < count) {
        const double angle = pick(random, angles) + (chance(random, 0.5) ? uniform(random, -1.5, 1.5) : 0);
        // One run in ten has size zero; the others get 8, 10, 12.5 or 15.625.
        const double size = chance(random, 0.1) ? 0.0 : 8 * std::pow(1.25, double(random() % 4));
        double u = uniform(random, 0, side);
        const double v = uniform(random, 0, side);
        const int pieces = 1 + int(random() % 5);
        const std::uint8_t style = chance(random, 0.1) ? 1 : 0;
        for (int k = 0; k < pieces && atoms.size() < count; ++k) {
            const std::string &text = pick(random, kWords);
            const double pieceSize = size * (chance(random, 0.2) ? uniform(random, 0.6, 1.6) : 1);
            // Empty text counts as one character and the size as at least 5, so no box collapses.
            // Five bytes at size 10 are 27.5 wide.
            const double width = std::max<double>(1.0, double(text.size())) * 0.55 * std::max(pieceSize, 5.0);
            const double height = std::max(pieceSize, 5.0);
            // Indices run 3, 10, 17 and so on, so code that confuses an index with a position
            // gives a visibly different result. Each piece gets a little offset and tilt of its
            // own.
            TextAtom a = atom(atoms.size() * 7 + 3, text, u, v + uniform(random, -0.3, 0.3) * height, width,
                              height, angle + uniform(random, -0.3, 0.3));
            // Undoes the lower limit of 5 for the reported size only, so an atom can report size
            // zero and still have a box 5 high.
            a.size = pieceSize;
            a.style = style;
            a.isolated = chance(random, 0.03);
            a.color = chance(random, 0.1) ? 0xFF0000FFu : 0x000000FFu;
            a.object_index = chance(random, 0.1) ? -1 : int(atoms.size());
            // Damage comes after the atom is built and touches single fields. The running u stays
            // finite, so later pieces of the run are placed normally.
            if (hostile && chance(random, 0.05))
                a.corners[random() % 4][random() % 2] = hostileNumber(random);
            if (hostile && chance(random, 0.05))
                a.size = hostileNumber(random);
            if (hostile && chance(random, 0.03))
                a.angle = hostileNumber(random);
            atoms.push_back(a);
            u += width + pick(random, gaps) * height;
        }
    }
    return atoms;
}

// Builds runs on a shared baseline with one font per run, adds overprinted copies, and finally
// disturbs the order.
std::vector<NativeTextAtom> randomParts(std::mt19937 &random, std::size_t count, bool hostile)
{
    static const std::vector<double> angles = {0, 90, -30, 180};
    static const std::vector<double> gaps = {0.0, 0.05, 0.1, 0.3, 0.5, 1.0};
    std::vector<NativeTextAtom> parts;
    const double side = 30 * std::sqrt(double(count) + 1);
    int partId = 0, textObject = 0;
    while (parts.size() < count) {
        const double angle = pick(random, angles);
        // Half the runs use 10, a quarter 10.004 and a quarter 12, giving sizes that are equal,
        // nearly equal and clearly different.
        const double size = chance(random, 0.5) ? 10 : (chance(random, 0.5) ? 10.004 : 12);
        double u = uniform(random, 0, side);
        const double baseline = uniform(random, 0, side);
        const int run = 1 + int(random() % 6);
        const auto *runFont = font(chance(random, 0.05) ? 0 : 1 + int(random() % 3));
        for (int k = 0; k < run && parts.size() < count; ++k) {
            const std::string &text = pick(random, kWords);
            const double width = std::max<double>(1.0, double(text.size())) * 5.5;
            NativeTextAtom a = part(parts.size() * 5 + 1, text, u, width, baseline, size, partId++, textObject, angle);
            a.font = runFont;
            a.render_mode = chance(random, 0.05) ? 3 : 0;
            a.leading_space = chance(random, 0.15);
            a.trailing_space = chance(random, 0.15);
            a.advance_known = chance(random, 0.7);
            // Usually the advance ends exactly at the box edge, otherwise up to 1 away from it.
            // This is drawn independently of whether the advance is marked as known.
            a.end_advance = u + width + (chance(random, 0.7) ? 0 : uniform(random, -1, 1));
            // Must come before part_id may be reset to -1, so that the object index keeps the real
            // number.
            a.object_index = chance(random, 0.05) ? -1 : a.part_id;
            if (chance(random, 0.05))
                a.part_id = -1;
            // Affects the next part only, because this one already holds its text object number.
            if (chance(random, 0.3))
                ++textObject;
            if (hostile && chance(random, 0.05))
                a.corners[random() % 4][random() % 2] = hostileNumber(random);
            if (hostile && chance(random, 0.05))
                a.size = hostileNumber(random);
            if (hostile && chance(random, 0.03))
                a.baseline = hostileNumber(random);
            // The largest value of the type, where adding one to find the following part would
            // overflow.
            if (hostile && chance(random, 0.02))
                a.part_id = std::numeric_limits<std::int32_t>::max();
            parts.push_back(a);
            // Overprinted copies: coincident, a hair apart, or clearly apart;
            // some without text.
            while (chance(random, 0.15) && parts.size() < count) {
                // Each copy starts from the original, so shifts do not add up over several copies.
                // It keeps the part and text object numbers but gets an index of its own.
                NativeTextAtom copy = a;
                copy.index = parts.size() * 5 + 1;
                const double shift = pick(random, std::vector<double>{0.0, 0.0, 0.002, 0.05});
                // The shift is along page x, whatever the angle of the text.
                for (LayoutPoint &p : copy.corners)
                    p[0] += shift;
                if (chance(random, 0.3))
                    copy.text.clear();
                // The copy is not stored yet, so back() is the element before it. After an empty
                // one the text is sometimes put back, so a copy with text can follow one without.
                if (chance(random, 0.2) && parts.back().text.empty())
                    copy.text = a.text;
                parts.push_back(copy);
            }
            u += width + pick(random, gaps) * size;
        }
        ++textObject;
    }
    parts.resize(count);
    // Content order differs from reading order now and then.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
        if (chance(random, 0.05))
            std::swap(parts[k], parts[k + 1]);
    return parts;
}

// Builds blocks of up to six baselines, with part and text object numbers rising in the order the
// rows are created.
std::vector<NativeTextRow> randomRows(std::mt19937 &random, std::size_t count, bool hostile)
{
    // Mixes sentence ends, list markers with and without text, unfinished phrases and blank rows.
    static const std::vector<std::string> lines = {
        "welded to the", "flange plate", "welded to flanges.", "1. Remove the cover plate", "and clean the seat",
        "2. Refit the cover", "\xE2\x80\xA2 bolt", "a) first", "3.", "of the pump", "seal", "ring",
        "checked between", "the housing and", "the cover", "", "  ", "NOTE:", "in the", "to"};
    // Multiples of the size; 1.2 makes up half the entries, so evenly spaced blocks are common.
    static const std::vector<double> spacings = {1.2, 1.2, 1.2, 1.25, 1.5, 2.0};
    std::vector<NativeTextRow> rows;
    const double side = 40 * std::sqrt(double(count) + 1);
    int partId = 0, textObject = 0;
    while (rows.size() < count) {
        const double angle = chance(random, 0.8) ? 0 : 90;
        const double size = chance(random, 0.8) ? 10 : 10.005;
        const double x = uniform(random, 0, side);
        double baseline = uniform(random, 0, side);
        const int n = 1 + int(random() % 6);
        const double spacing = pick(random, spacings);
        // Now and then a second column on the same baselines.
        const bool twin = chance(random, 0.2);
        for (int k = 0; k < n && rows.size() < count; ++k) {
            // Columns are created alternately, left then right on each baseline, so neighbours in
            // a column are not neighbours in the list. The limit on count can cut off the last
            // right-hand row.
            for (int column = 0; column < (twin ? 2 : 1) && rows.size() < count; ++column) {
                const std::string &text = pick(random, lines);
                const double u0 = x + column * 200 + (chance(random, 0.1) ? 3 : 0);
                const double width = std::max<double>(2.0, double(text.size())) * 5;
                NativeTextRow r = row(rows.size() * 3 + 2, text, u0, width, baseline, size, partId, textObject, angle);
                const int parts = 1 + int(random() % 3);
                // A row covers one to three part numbers and the next one continues after them:
                // with partId 4 and three parts, the last is 6 and the next row starts at 7.
                r.last_part_id = partId + parts - 1;
                r.last_text_object = textObject + (chance(random, 0.2) ? 1 : 0);
                partId += parts;
                // The next row starts either in the text object where this one ended or in the
                // following one.
                textObject = r.last_text_object + (chance(random, 0.5) ? 1 : 0);
                r.contiguous = chance(random, 0.95);
                r.barrier_split = chance(random, 0.03);
                r.font = font(chance(random, 0.03) ? 0 : 1);
                if (hostile && chance(random, 0.05))
                    r.corners[random() % 4][random() % 2] = hostileNumber(random);
                if (hostile && chance(random, 0.05))
                    r.baseline = hostileNumber(random);
                if (hostile && chance(random, 0.05))
                    r.size = hostileNumber(random);
                rows.push_back(r);
            }
            // Moves down the page: size 10 at spacing 1.2 steps by 12, or now and then by 14. The
            // local baseline is used, so a hostile value in a row does not spread.
            baseline -= spacing * size + (chance(random, 0.1) ? 2 : 0);
        }
        // Sometimes leaves a gap of one part number between blocks.
        partId += chance(random, 0.3) ? 1 : 0;
    }
    for (std::size_t k = 0; k + 1 < rows.size(); ++k)
        if (chance(random, 0.1))
            std::swap(rows[k], rows[k + 1]);
    return rows;
}

std::vector<NativeTextBarrier> randomBarriers(std::mt19937 &random, std::size_t count, bool hostile)
{
    std::vector<NativeTextBarrier> barriers;
    const double side = 40 * std::sqrt(double(count) * 8 + 1);
    for (std::size_t k = 0; k < count; ++k) {
        const double a = uniform(random, 0, side), b = uniform(random, 0, side);
        // Drawn even when the slanted case below does not use it, so each case takes its end point
        // draws from the same place in the sequence.
        const double length = uniform(random, 5, side / 2);
        NativeTextBarrier barrier;
        // Horizontal and vertical barriers are at least 5 long. Slanted ones reach up to 50 either
        // way on each axis and can be very short.
        switch (random() % 3) {
        case 0:
            barrier = {a, b, a + length, b};
            break;
        case 1:
            barrier = {a, b, a, b + length};
            break;
        default:
            barrier = {a, b, a + uniform(random, -50, 50), b + uniform(random, -50, 50)};
        }
        if (hostile && chance(random, 0.05))
            barrier.y1 = hostileNumber(random);
        barriers.push_back(barrier);
    }
    return barriers;
}

} // namespace LayoutTests
