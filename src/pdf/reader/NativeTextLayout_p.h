#pragma once

// Internal to the text layout and its tests.

#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/NativeTextLayout.h"

namespace plexa::translation::layout::detail {

// A table cell border between L and R: a rule crossing their gap, with rules
// parallel to the text within 2.5 sizes above and below. `index` (optional)
// narrows the barriers scanned to those that can pass.
bool barrier_between(const NativeTextAtom &l, const NativeTextAtom &r, const std::vector<NativeTextBarrier> &barriers,
                     const BarrierIndex *index);
// Whether R may follow L in one span.
bool can_join(const NativeTextAtom &l, const NativeTextAtom &r, const std::vector<NativeTextBarrier> &barriers,
              const BarrierIndex *index);

std::vector<NativeTextSpan> build_native_spans(const std::vector<NativeTextAtom> &atoms,
                                               const std::vector<NativeTextBarrier> &barriers, bool indexed);
std::vector<NativeTextParagraph> build_native_paragraphs(const std::vector<NativeTextRow> &rows,
                                                         const std::vector<NativeTextBarrier> &barriers, bool indexed);

} // namespace plexa::translation::layout::detail
