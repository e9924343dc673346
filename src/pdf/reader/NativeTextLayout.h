#pragma once

#include "pdf/reader/TextLayoutTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Font;
}

// Spans and paragraphs of the native-stream route: text-show parts joined only
// where the content stream itself shows that they continue each other, and no
// table rule lies between them. Standard library only, no state, no errors.
namespace plexa::translation::layout {

// One text-show part of a prepared page. Baseline and advances are measured in
// the part's own frame (at `angle`).
struct NativeTextAtom
{
    std::uint64_t index = 0;
    std::string text; // trimmed of spaces, tabs, line feeds, carriage returns
    LayoutCorners corners{};
    double angle = 0;
    double size = 0;
    std::uint32_t color = 0;
    std::int32_t object_index = -1;
    bool barrier_split = false;
    // Identity of the part's font; only compared, never dereferenced.
    const plexa::pdfapi::Font *font = nullptr;
    std::int32_t render_mode = -1; // 0 fill
    std::int32_t part_id = -1;
    std::int32_t text_object = -1;
    std::string raw_bytes; // string operands as they stand in the content
    double baseline = 0;
    double start_advance = 0;
    double end_advance = 0;
    bool advance_known = false;
    bool leading_space = false;
    bool trailing_space = false;
};

struct NativeTextSpan
{
    std::uint64_t index = 0;
    std::string text;
    // One entry: its corners. After a join: the box in the span's frame,
    // (min u, min v), (max u, min v), (max u, max v), (min u, max v).
    LayoutCorners corners{};
    double angle = 0;
    double size = 0;
    std::uint32_t color = 0;
    std::int32_t object_index = -1;
    bool barrier_split = false; // a table rule kept it from its neighbour
    std::vector<std::uint64_t> atom_indices; // overprinted copies included
    bool joined = false;
};

// One line of the page for the paragraph chaining.
struct NativeTextRow : NativeTextAtom
{
    std::int32_t last_part_id = -1;
    std::int32_t last_text_object = -1;
    bool contiguous = false; // every part id from part_id to last_part_id, all supported
};

struct NativeTextParagraph
{
    std::vector<std::uint64_t> rows; // top row first; never empty
    std::string text;
};

// Spans in content order.
std::vector<NativeTextSpan> reconstruct_native_text(const std::vector<NativeTextAtom> &atoms,
                                                    const std::vector<NativeTextBarrier> &barriers);

// Every row in exactly one paragraph.
std::vector<NativeTextParagraph> reconstruct_native_paragraphs(const std::vector<NativeTextRow> &rows,
                                                               const std::vector<NativeTextBarrier> &barriers);

} // namespace plexa::translation::layout
