// Text layout of a PDF page at growing sizes: reading lines, native spans and
// native paragraphs of a generated sheet of labels at a few angles in a table
// whose cell borders are the barriers. Prints each figure beside its target:
// 20,000 pieces in under 1 s per function, and 20,000 at most 6x the time of
// 5,000. The plain pairwise forms run at the smaller sizes for comparison.
// Times are CPU seconds of the one thread that runs them.
#include "pdf/reader/NativeTextLayout.h"
#include "pdf/reader/TextLayout_p.h"
#include "pdf/reader/TextLineReconstructor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace plexa::translation::layout;

namespace {

const double kPi = 3.14159265358979323846;
const double kCell = 160; // a cell of the table, in points
const char *const kWords[] = {"PUMP", "Valve", "DN50", "flange", "to", "the", "A", "SECTION", "seal", "B2"};

LayoutPoint turn(double u, double v, double degrees)
{
    const double r = degrees * kPi / 180;
    return {u * std::cos(r) - v * std::sin(r), u * std::sin(r) + v * std::cos(r)};
}

struct Sheet
{
    std::vector<TextAtom> atoms;
    std::vector<NativeTextAtom> parts;
    std::vector<NativeTextRow> rows;
    std::vector<NativeTextBarrier> barriers;
};

// Cells of a square table, each with one label of 1 to 4 rows of 1 to 3 words
// at 0, 90, 30 or -45 degrees; `pieces` words in all. Every word is one piece
// for the lines, one part for the spans (now and then drawn twice), and every
// row of a label one row for the paragraphs.
Sheet makeSheet(std::size_t pieces)
{
    static const double angles[] = {0, 90, 30, -45};
    std::mt19937 random(12345);
    Sheet sheet;
    const std::size_t cells = pieces / 5 + 1;
    const int side = int(std::ceil(std::sqrt(double(cells))));
    int partId = 0, textObject = 0;
    for (int cy = 0; cy < side && sheet.atoms.size() < pieces; ++cy)
        for (int cx = 0; cx < side && sheet.atoms.size() < pieces; ++cx) {
            const double x0 = cx * kCell, y0 = cy * kCell;
            // The cell's left and bottom borders; the last row and column close the table.
            sheet.barriers.push_back({x0, y0, x0, y0 + kCell});
            sheet.barriers.push_back({x0, y0, x0 + kCell, y0});
            if (cx == side - 1)
                sheet.barriers.push_back({x0 + kCell, y0, x0 + kCell, y0 + kCell});
            if (cy == side - 1)
                sheet.barriers.push_back({x0, y0 + kCell, x0 + kCell, y0 + kCell});
            const double angle = angles[random() % 4];
            const double size = 6 + double(random() % 3);
            const int rowCount = 1 + int(random() % 4);
            // Label origin near the cell centre, in the label's frame.
            const LayoutPoint centre = {x0 + kCell / 2, y0 + kCell / 2};
            const LayoutPoint origin = turn(centre[0], centre[1], -angle);
            for (int r = 0; r < rowCount && sheet.atoms.size() < pieces; ++r) {
                double u = origin[0] - 40;
                const double baseline = origin[1] + 20 - r * 1.2 * size;
                const int words = 1 + int(random() % 3);
                NativeTextRow row;
                std::string rowText;
                const int firstPart = partId;
                const double rowStart = u;
                for (int w = 0; w < words && sheet.atoms.size() < pieces; ++w) {
                    const std::string word = kWords[random() % 10];
                    const double width = double(word.size()) * 0.55 * size;
                    const LayoutCorners corners = {turn(u, baseline - 0.2 * size, angle),
                                                   turn(u + width, baseline - 0.2 * size, angle),
                                                   turn(u + width, baseline + 0.8 * size, angle),
                                                   turn(u, baseline + 0.8 * size, angle)};
                    TextAtom atom;
                    atom.index = sheet.atoms.size();
                    atom.text = word;
                    atom.corners = corners;
                    atom.angle = angle;
                    atom.size = size;
                    atom.color = 0x000000FF;
                    atom.object_index = int(sheet.atoms.size());
                    sheet.atoms.push_back(atom);

                    NativeTextAtom part;
                    part.index = atom.index;
                    part.text = word;
                    part.raw_bytes = word;
                    part.corners = corners;
                    part.angle = angle;
                    part.size = size;
                    part.color = 0x000000FF;
                    part.object_index = partId;
                    part.font = reinterpret_cast<const plexa::pdfapi::Font *>(&kWords);
                    part.render_mode = 0;
                    part.part_id = partId++;
                    part.text_object = textObject;
                    part.baseline = baseline;
                    part.start_advance = u;
                    part.end_advance = u + width;
                    part.advance_known = true;
                    part.trailing_space = w + 1 < words;
                    sheet.parts.push_back(part);
                    if (random() % 10 == 0) // an overprinted copy
                        sheet.parts.push_back(part);
                    rowText += (w ? " " : "") + word;
                    u += width + 0.3 * size;
                }
                static_cast<NativeTextAtom &>(row) = sheet.parts.back();
                row.index = sheet.rows.size();
                row.text = rowText;
                row.corners = {turn(rowStart, baseline - 0.2 * size, angle), turn(u, baseline - 0.2 * size, angle),
                               turn(u, baseline + 0.8 * size, angle), turn(rowStart, baseline + 0.8 * size, angle)};
                row.part_id = firstPart;
                row.start_advance = rowStart;
                row.last_part_id = partId - 1;
                row.text_object = textObject;
                row.last_text_object = textObject;
                row.contiguous = true;
                sheet.rows.push_back(row);
                ++textObject;
            }
        }
    return sheet;
}

// CPU time of this thread: on a shared machine, wall time also counts the
// waits for a core.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The fastest of at least five runs and one second, in CPU time.
double seconds(const std::function<std::size_t()> &run, std::size_t *result)
{
    double best = 1e300, spent = 0;
    for (int k = 0; k < 5 || spent < 1.0; ++k) {
        const double start = threadSeconds();
        *result = run();
        const double t = threadSeconds() - start;
        best = std::min(best, t);
        spent += t;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const bool withPairwise = !(argc > 1 && std::string(argv[1]) == "--no-pairwise");
    const std::size_t sizes[] = {1000, 5000, 20000};
    const char *names[] = {"reconstruct (lines)", "reconstruct_native_text", "reconstruct_native_paragraphs"};
    double times[3][3] = {};
    bool ok = true;
    for (int s = 0; s < 3; ++s) {
        Sheet sheet = makeSheet(sizes[s]);
        sheet.parts.resize(sizes[s]); // copies included, the same count of pieces
        // Rows hold 2 words on average: a larger sheet for as many rows.
        sheet.rows = makeSheet(sizes[s] * 5 / 2).rows;
        sheet.rows.resize(std::min(sheet.rows.size(), sizes[s]));
        std::size_t out = 0;
        const TextLineReconstructor reconstructor;
        times[0][s] = seconds([&] { return reconstructor.reconstruct(sheet.atoms).size(); }, &out);
        std::printf("%-31s %6zu pieces: %8.4f s  -> %zu lines\n", names[0], sheet.atoms.size(), times[0][s], out);
        times[1][s] = seconds([&] { return reconstruct_native_text(sheet.parts, sheet.barriers).size(); }, &out);
        std::printf("%-31s %6zu pieces: %8.4f s  -> %zu spans (%zu barriers)\n", names[1], sheet.parts.size(),
                    times[1][s], out, sheet.barriers.size());
        times[2][s] = seconds([&] { return reconstruct_native_paragraphs(sheet.rows, sheet.barriers).size(); }, &out);
        std::printf("%-31s %6zu pieces: %8.4f s  -> %zu paragraphs\n", names[2], sheet.rows.size(), times[2][s], out);
        if (withPairwise && sizes[s] <= 5000) {
            double t = seconds([&] { return detail::reconstruct_lines_pairwise({}, sheet.atoms).size(); }, &out);
            std::printf("  pairwise lines                %6zu pieces: %8.4f s\n", sheet.atoms.size(), t);
            t = seconds([&] { return detail::reconstruct_native_text_pairwise(sheet.parts, sheet.barriers).size(); },
                        &out);
            std::printf("  pairwise spans                %6zu pieces: %8.4f s\n", sheet.parts.size(), t);
            t = seconds(
                [&] { return detail::reconstruct_native_paragraphs_pairwise(sheet.rows, sheet.barriers).size(); }, &out);
            std::printf("  pairwise paragraphs           %6zu pieces: %8.4f s\n", sheet.rows.size(), t);
        }
    }
    std::printf("\n%-31s %12s %10s %14s %10s\n", "function", "20k time", "target", "20k/5k ratio", "target");
    for (int f = 0; f < 3; ++f) {
        const double ratio = times[f][1] > 0 ? times[f][2] / times[f][1] : 0;
        const bool pass = times[f][2] < 1.0 && ratio <= 6.0;
        ok = ok && pass;
        std::printf("%-31s %10.4f s %10s %14.2f %10s  %s\n", names[f], times[f][2], "< 1 s", ratio, "<= 6",
                    pass ? "ok" : "MISSED");
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
