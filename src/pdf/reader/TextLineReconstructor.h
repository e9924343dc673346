#pragma once

#include "pdf/reader/TextLayoutTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// Groups the positioned text pieces of one PDF page into reading lines. Every
// decision is made in a frame turned to the text direction (u along the text,
// v across it), so slanted and vertical labels form lines as horizontal text
// does. Standard library only; no input makes it fail.
namespace plexa::translation::layout {

// The defaults are the values the PDF translator uses.
struct TextLineReconstructionOptions
{
    double max_angle_difference = 3.0;      // degrees
    double max_center_offset = 0.6;         // across the text, of the mean size
    double max_gap = 2.0;                   // empty gap along the text, of the mean size
    double max_overlap = 0.35;              // overlap along the text, of the mean size
    double max_size_ratio = 1.8;            // larger size / smaller size
    double min_pair_score = 0.72;           // a candidate pair scores at least this
    double max_line_center_deviation = 0.6; // of the line's median size
    double space_gap = 0.16;                // of the line's median size
};

struct TextAtom
{
    std::uint64_t index = 0; // the caller's identifier, reported by the lines
    std::string text;        // UTF-8
    LayoutCorners corners{};
    double angle = 0;   // degrees counter-clockwise
    double size = 0;    // font size in page units; 0 or less when unknown
    std::uint32_t color = 0; // red << 24 | green << 16 | blue << 8 | alpha
    std::uint8_t style = 0;  // pieces pair only within one class
    std::int32_t object_index = -1; // position of the text object, -1 unknown
    bool isolated = false;          // never pairs
    // A space drawn at the start or the end of the piece: a word break
    // whatever the gap, as the page's text layer reads it.
    bool leading_space = false;
    bool trailing_space = false;
};

struct TextLine
{
    std::vector<std::uint64_t> atom_indices; // along the line; never empty
    std::string text;
    double angle = 0; // (-180, 180]
    double confidence = 1.0;
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    double min_u = 0, max_u = 0, min_v = 0, max_v = 0; // in the frame at `angle`
    double size = 1e-6;                                // median size
};

// Immutable after construction; one reconstructor may serve several threads.
class TextLineReconstructor
{
public:
    explicit TextLineReconstructor(TextLineReconstructionOptions options = {});

    // Lines in reading order: top to bottom, left to right within a 1-unit band.
    // Pieces a rule separates, or that stand in different columns of a table
    // (edges lined up over at least three rows, a gap wider than a word
    // space between them), never share a line.
    std::vector<TextLine> reconstruct(const std::vector<TextAtom> &atoms,
                                      const std::vector<NativeTextBarrier> &rules = {}) const;

    const TextLineReconstructionOptions &options() const { return m_options; }

private:
    TextLineReconstructionOptions m_options;
};

} // namespace plexa::translation::layout
