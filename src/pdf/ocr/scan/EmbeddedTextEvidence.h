#pragma once

// Text that a born-digital page carries a second time: the contents of the
// "AutoCAD SHX Text" annotations CAD exports lay over their outline
// lettering, and the page's own native text runs. Either is used only where
// the raster confirms it. Pure functions; pages may run concurrently.

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <vector>

namespace plexa::scan_pdf {

// The evidence texts a page keeps (accepted = texts.size()) and what became
// of the rest: rejected at intake or lost after deferral, deferred by the
// first ownership pass, recovered by the second.
struct EmbeddedSourceTextResult
{
    std::vector<ReconstructedText> texts;
    std::uint64_t rejected = 0;
    std::uint64_t deferred = 0;
    std::uint64_t recovered = 0;
};

// Cleans each annotation's contents (CAD %% codes, control bytes), places it
// on the raster and keeps the single-line ones whose box holds text ink and
// owns its pixels. An unusable bitmap rejects every item.
EmbeddedSourceTextResult reconstruct_embedded_source_text(const std::vector<plexa::pdf::EmbeddedTextEvidence> &evidence,
                                                          const plexa::pdf::PageBitmap &page);

// Texts without `deferred` copied; deferred ones kept only when narrowed,
// owned (>= 0.74), of a plausible character aspect and confirmed by the
// raster. The counters (each may be null) are set to 0 first.
std::vector<ReconstructedText> retain_verified_deferred_embedded_text(const std::vector<std::uint8_t> &pixels,
                                                                      int width, int height,
                                                                      const std::vector<ReconstructedText> &texts,
                                                                      std::uint64_t *retained,
                                                                      std::uint64_t *dropped);

// Evidence lines stacked into each other are cut at the midpoint of their
// evidence centres; only y0 and y1 change.
void separate_overlapping_embedded_text_lines(std::vector<ReconstructedText> &texts);

// How much the box looks like one line of text on the raster; -1 when it
// does not (no usable raster, under 7 px, blank, solid, too few strokes).
double score_raster_text_evidence(const plexa::pdf::PageBitmap &page, const plexa::ocr::TextRegion &region);

// The raster box (score 1.0) of each native text run, from an estimate of
// its advance; runs with no advance or of implausible size give none.
std::vector<plexa::ocr::TextRegion> estimate_native_text_object_bounds(const std::vector<plexa::pdf::TextRun> &runs,
                                                                       const plexa::pdf::PageBitmap &page,
                                                                       double page_width, double page_height);

} // namespace plexa::scan_pdf
