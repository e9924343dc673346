#pragma once

// Internal to the native-stream units and their tests.

#include "pdf/reader/NativeTextLayout.h"
#include "pdf/translation/TextLineUnits.h"

#include <cstddef>
#include <functional>
#include <set>
#include <vector>

namespace plexa::translation::detail {

// The paragraph-chaining row of unit `k`: `atoms[i]` describes `objects[i]`,
// into which the unit's source objects point; `supports` tells which part
// ids the page can remove.
layout::NativeTextRow native_text_row(const TextLineUnit &unit, std::size_t k,
                                      const std::vector<layout::NativeTextAtom> &atoms,
                                      const PageTextObject *objects, const std::set<std::size_t> &separate_atoms,
                                      const std::function<bool(int)> &supports);

} // namespace plexa::translation::detail
