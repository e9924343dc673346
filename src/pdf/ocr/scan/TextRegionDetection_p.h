#pragma once

// Tiled text-region detection of the scanned-page rewriter and the small
// page-bitmap helpers of its detection stage. Internal to the rewriter and
// its tests. Single-threaded: the detector serves one caller at a time.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

// Owned and zeroed by the caller; detection only adds to it.
struct DetectionStats
{
    std::uint64_t tiles = 0;            // tile visits, quadrant sub-tiles included
    std::uint64_t inference_passes = 0; // detector calls, throwing ones included
    std::uint64_t blank_tiles = 0;      // visits left to no call: plain paper
    std::uint64_t copied_variants = 0;  // variants left out as near copies of the tile's original
};

// Start offsets of tiles of `tile` px along an axis of `length` px, the
// last tile ending at the edge.
std::vector<int> tile_starts(int length, int tile, int overlap);

// RGB copy of a rectangle of an RGBA page (rectangle clamped to the page).
plexa::ocr::TextCrop crop_page_bitmap(const plexa::pdf::PageBitmap &page, int width, int height, int x0, int y0,
                                      int x1, int y1);

// Paints each box white (outer pixel edges: floor of x0/y0, ceiling of x1/y1).
void whiten_regions(plexa::pdf::PageBitmap &page, const std::vector<plexa::ocr::TextRegion> &boxes);

// Detection areas in page pixels around outline-lettering groups, padded
// by their thickness; areas mostly inside a larger one are left out.
std::vector<plexa::ocr::TextRegion> outline_text_regions(const plexa::pdf::OutlineTextEvidence &evidence,
                                                          const plexa::pdf::PageBitmap &page, double page_width,
                                                          double page_height);

// Share (0..1) of the width x height rectangle covered by the union of the regions.
double region_coverage(const std::vector<plexa::ocr::TextRegion> &regions, int width, int height);

// Runs the detector on three contrast variants of overlapping tiles of the
// page (or of the given areas), splits tiles the detector truncated, and
// merges all boxes into page pixels in reading order. A tile of plain paper
// (no 4 x 4 block mean 24 grey levels off the tile's median) and a variant
// within 8 levels of the tile's original in every channel are not run. A detector error
// (std::exception) costs one variant of one tile and one `log` line.
std::vector<plexa::ocr::TextRegion> detect_regions(const plexa::pdf::PageBitmap &page,
                                                   plexa::ocr::ITextDetector &detector, int tile_size, int overlap,
                                                   std::vector<std::string> &log,
                                                   const std::vector<plexa::ocr::TextRegion> &areas,
                                                   DetectionStats *stats);

// The merge step of detect_regions: score order, IoU 0.45 absorption,
// reading order.
std::vector<plexa::ocr::TextRegion> merge_detected_candidates(std::vector<plexa::ocr::TextRegion> candidates);

// `piece` is a word or a cut-off end of `line`: the line at least twice as
// wide as high, the piece at most 0.6 of its width with at least 0.9 of that
// inside the line's columns, and rows overlapping by at least 0.6 of the
// lower of the two heights.
bool same_line_piece(const plexa::ocr::TextRegion &line, const plexa::ocr::TextRegion &piece);

// The merged regions without those that are a piece of another (in order):
// one line read once, not also word by word beside itself.
std::vector<plexa::ocr::TextRegion> absorb_line_pieces(std::vector<plexa::ocr::TextRegion> regions);

// The candidates without those flagged as cut by a tile edge (cut[i] != 0)
// that an uncut candidate covers by at least half their area.
std::vector<plexa::ocr::TextRegion> drop_tile_cut_candidates(std::vector<plexa::ocr::TextRegion> candidates,
                                                             const std::vector<char> &cut);

} // namespace plexa::scan_pdf
