#pragma once

#include "pdf/reader/NativeTextLayout.h"
#include "pdf/translation/TextLineUnits.h"

#include <string>
#include <vector>

namespace plexa::pdfapi {
struct Page;
struct TextPage;
} // namespace plexa::pdfapi

// Translation units of a native-stream mapping page: built from exactly the
// text-show parts the content stream can drop, joined into lines only where
// the stream shows that parts continue each other and no table rule lies
// between them, and into paragraphs of several source lines. PDF layer calls
// stay on the page's thread.
namespace plexa::translation {

class NativeStreamPage;

// Straight stroked segments of the page (page space): text is never joined
// across them, on either route.
std::vector<layout::NativeTextBarrier> native_stream_barriers(plexa::pdfapi::Page *page);

// Fills `objects` (one per text object of the mapping page) and `units`, in
// reading order, whose source objects point into `objects`: the caller keeps
// that list in place while it uses the units. Fails only when text inside a
// Form XObject is refused, with `error` set. With `protect_tokens` a unit
// joined from several lines protects the tokens of its whole text.
bool build_native_stream_units(plexa::pdfapi::Page *page, plexa::pdfapi::TextPage *text_page,
                               const NativeStreamPage &native, int page_index, bool refuse_form_text,
                               bool protect_tokens, std::vector<std::string> &notes, std::string &error,
                               std::vector<PageTextObject> &objects, std::vector<TextLineUnit> &units);

// Per unit: it has source parts, each removable and owned by this unit alone.
std::vector<bool> native_stream_unit_support(const std::vector<TextLineUnit> &units, const NativeStreamPage &native);

// Placement in the unit's own frame on one line: no cover, `single_line`, and
// an oriented box and source size from the source objects when it has no box.
void ensure_oriented_box(TextLineUnit &unit);

} // namespace plexa::translation
