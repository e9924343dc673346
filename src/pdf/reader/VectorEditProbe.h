#pragma once

// Before the PDF translator lets the editing layer regenerate a vector page's
// content, the probe asks whether that keeps everything but the edited text
// looking the same: it edits the first text object of a scratch copy of the
// page, saves and reopens it, and compares the renderings outside that text.

#include <cstdint>
#include <string>

namespace plexa::pdfapi {
struct Document;
} // namespace plexa::pdfapi

namespace plexa::translation {

struct VectorPageEditSafety
{
    bool measured = false; // pixels were compared, or the page had no text
    bool had_text = false; // a text object with a non-empty box exists
    bool stable = false;   // the page passed, or had no text
    double mean_channel_error = 0;  // per colour channel, 0..255
    double changed_pixel_ratio = 0; // share of pixels with a channel off by more than 32
    std::uint64_t compared_pixels = 0;
    std::string error; // why the probe could not run; empty otherwise
};

// `document` is only read; `scale` is in pixels per point (the translator uses 0.5).
VectorPageEditSafety probe_vector_page_edit_safety(plexa::pdfapi::Document *document, int page_index,
                                                   double scale);

} // namespace plexa::translation
