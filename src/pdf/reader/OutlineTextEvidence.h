#pragma once

// Evidence of lettering drawn as vector outlines: the small glyph-shaped
// sub-paths of one page, grouped into rows and columns of similar size.
// Everything is in page space (points); nothing is rendered.

#include "pdf/reader/PdfiumParser.h"
#include "pdf/reader/Point2D.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plexa::pdf {

struct OutlineGlyphCandidate
{
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
    std::size_t path = 0; // index of the path among the page's add_path calls
    bool complex = false; // a curve or at least 5 segments
    std::uint32_t rgb = 0; // 0xRRGGBB: the fill colour, or the stroke colour of an unfilled path
};

struct OutlineTextBox
{
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
    std::size_t members = 0;
    bool vertical = false; // a column rather than a row
};

// One horizontal run of glyph candidates of one colour, joined across
// letter and word gaps: a label as the plotter drew it.
struct OutlineLabel
{
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
    std::uint32_t rgb = 0; // 0xRRGGBB
    // The label's inked stretches along x, in order, overlapping glyphs merged.
    std::vector<std::pair<double, double>> spans;
};

struct OutlineTextEvidence
{
    std::size_t candidate_paths = 0;
    std::size_t glyph_candidates = 0;
    std::size_t complex_candidates = 0;
    std::size_t grouped_paths = 0;
    std::size_t grouped_candidates = 0;
    std::size_t groups = 0;
    std::size_t run_paths = 0;
    double grouped_path_share = 0;
    double confidence = 0;
    std::vector<OutlineTextBox> boxes; // rows first, then columns
    std::vector<OutlineLabel> labels;  // every candidate in exactly one label
};

// One page at a time: begin_page, add_path for every path object, finish.
class OutlineTextEvidenceCollector
{
public:
    // x is the page width, y the page height; forgets the previous page.
    void begin_page(const Point2D<double> &page_size);
    void add_path(const PathOp *ops, std::size_t count, const PathStyle &style);
    // Does not change the collector; may be called more than once.
    OutlineTextEvidence finish() const;

private:
    double page_width_ = 0;
    double page_height_ = 0;
    std::size_t paths_seen_ = 0;
    std::size_t candidate_paths_ = 0;
    std::size_t run_paths_ = 0;
    std::vector<OutlineGlyphCandidate> candidates_;
};

// Whether the page's outline lettering is worth OCR, given its path objects,
// visible non-blank native characters and native text zones (cells of a 4 × 4
// grid where a visible run starts).
bool qualifies_for_outline_ocr(const OutlineTextEvidence &evidence, std::size_t path_objects,
                               std::size_t native_chars, std::size_t native_text_zones);

} // namespace plexa::pdf
