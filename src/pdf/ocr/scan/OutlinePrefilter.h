#pragma once

// Thinning of the region plan before recognition: regions of implausible
// shape go on every page; on born-digital pages read for outline lettering
// only regions with linguistic support from the structured layout and a
// few of the most text-like others stay. Pure functions over the plan.

#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/OutlineTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstddef>
#include <vector>

namespace plexa::scan_pdf {

// Removes very elongated regions (aspect above 120) and thin ones (side of
// at most 6 px) above aspect 20; each counts in `rejected_candidates`.
void drop_implausible_region_shapes(OcrRegionPlan &plan, PageRewriteReport &report);

// Keeps the layout regions read with more than three letters, and admits as
// `secondary_candidate` the best-scoring others on the locator raster (score
// at least 0.48) within a budget that shrinks as primary regions grow. Counts
// removals in `rejected_candidates`, admissions in `secondary_recall`.
void prefilter_residual_outline_candidates(OcrRegionPlan &plan, const plexa::pdf::PageBitmap &locator,
                                           PageRewriteReport &report);

// The prefilter as a page runs it: when it would leave nothing of a
// non-empty plan, the plan and `rejected_candidates` are put back and the
// recognition stage's gates decide instead. Logs the outcome to `report.log`.
void run_residual_outline_prefilter(OcrRegionPlan &plan, const plexa::pdf::PageBitmap &locator,
                                    PageRewriteReport &report);

// Texts read over outline labels (`labels` in page points, y up, on a page
// of `page_width` x `page_height`; texts in pixels of a raster of `width` x
// `height`). The texts that share a label become one text over the whole of
// every label they touch, in the labels' colour, when between them they
// cover every inked stretch of those labels; otherwise they are all dropped
// and the labels stay as drawn. So do labels whose reading is unsure (a
// piece below `min_confidence`) or holds fewer characters than the labels
// have inked stretches (a garbled reading of small lettering). Texts
// touching no label, and texts from embedded evidence, pass unchanged.
// `dropped` counts the texts dropped.
std::vector<ReconstructedText> settle_texts_on_outline_labels(std::vector<ReconstructedText> texts,
                                                              const std::vector<plexa::pdf::OutlineLabel> &labels,
                                                              int width, int height, double page_width,
                                                              double page_height, std::size_t &dropped,
                                                              double min_confidence = 0);

} // namespace plexa::scan_pdf
