#pragma once

// Internal to the text layout and its tests: the plain pairwise forms, kept
// as oracles for the indexed forms the public functions use.

#include "pdf/reader/NativeTextLayout.h"
#include "pdf/reader/TextLineReconstructor.h"

namespace plexa::translation::layout::detail {

// Score of two pieces, -1 when they must not pair; does not depend on their order.
double pair_score(const TextLineReconstructionOptions &options, const TextAtom &a, const TextAtom &b);
bool is_short_code(const std::string &text);

// Every pair scored, every barrier scanned.
std::vector<TextLine> reconstruct_lines_pairwise(const TextLineReconstructionOptions &options,
                                                 const std::vector<TextAtom> &atoms);
// Each part compared with every earlier entry, every barrier scanned.
std::vector<NativeTextSpan> reconstruct_native_text_pairwise(const std::vector<NativeTextAtom> &atoms,
                                                             const std::vector<NativeTextBarrier> &barriers);
// Every ordered pair of rows tested, every row searched for columns beside.
std::vector<NativeTextParagraph> reconstruct_native_paragraphs_pairwise(const std::vector<NativeTextRow> &rows,
                                                                        const std::vector<NativeTextBarrier> &barriers);

} // namespace plexa::translation::layout::detail
