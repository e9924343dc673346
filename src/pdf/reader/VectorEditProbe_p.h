#pragma once

// Internals of the vector page edit probe, for its tests.

#include "pdf/reader/VectorEditProbe.h"

#include <functional>
#include <optional>

namespace plexa::pdfapi {
struct Page;
} // namespace plexa::pdfapi

namespace plexa::translation {

// Pixels left out of the comparison: columns x0 to x1 and rows y0 to y1, ends exclusive.
struct ExcludedRect
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The edited object's box (points) grown by a margin of twice its height,
// kept within 6 to 36 points, in the pixels of a `width` x `height` rendering.
std::optional<ExcludedRect> probe_excluded_rect(plexa::pdfapi::Page *page, double left, double bottom, double right,
                                                double top, int width, int height);

// The probe with the content regeneration step given: the default is the
// editing layer's page_generate_content.
VectorPageEditSafety probe_vector_page_edit_safety(plexa::pdfapi::Document *document, int page_index, double scale,
                                                   const std::function<bool(plexa::pdfapi::Page *)> &regenerate);

} // namespace plexa::translation
