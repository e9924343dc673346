#pragma once

// What a caller asks of one scanned-page rewrite. A plain aggregate that the
// PDF translator fills; the rewriter works on a clamped copy. Empty engine
// factories stand for the built-in engines over `model_dir`.

#include "pdf/ocr/engines/OcrEngine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

using OcrEngineFactory = std::function<std::unique_ptr<plexa::ocr::IOcrEngine>(const std::string &model_dir)>;
using TextDetectorFactory = std::function<std::unique_ptr<plexa::ocr::ITextDetector>(const std::string &model_dir)>;
// Page index from 0, stage name, done, total.
using RewriteProgress = std::function<void(int page, const std::string &stage, std::size_t done, std::size_t total)>;

struct RewriteOptions
{
    std::string model_dir;
    std::string source_language = "auto";
    std::string target_language = "zh-CN";
    std::string output_font_path;   // empty: the page writer's system font list
    double base_dpi = 300;          // scanned pages and the locator render; 96..600
    double high_dpi = 450;          // other pages; base_dpi..600
    std::int32_t tile_size = 1536;  // at least 128
    std::int32_t tile_overlap = 128; // 0..tile_size / 2
    double min_confidence = 0.75;
    double required_coverage = 0.95;
    std::int32_t mask_grow = 2;
    std::vector<std::int32_t> pages; // 0-based; empty: every page
    std::vector<double> source_dpi_ceilings; // by page; above 0: a qualified engineering raster
    bool allow_local_patches = true;
    bool require_local_patches = false;
    bool residual_outline_ocr = false;
    bool embedded_text_evidence = false;
    double max_patch_area_share = 0.25;
    std::uint64_t max_patch_texts = 500;
    bool review_mode = false;
    bool scanned_pages_only = true;
    bool allow_signed = false;
    bool overwrite = false;
    // Pages read at once, each by its own worker with its own detector and
    // layout reader; 0: as many as the cores and `memory_budget_mb` allow.
    // The output is the same whatever the count.
    std::int32_t page_workers = 0;
    double memory_budget_mb = 800; // the whole rewrite's peak, engines included
    // What the process holds now, in MB; empty: what the system counts.
    std::function<double()> resident_memory;
    RewriteProgress progress;
    OcrEngineFactory recognizer_factory;
    OcrEngineFactory structured_engine_factory;
    OcrEngineFactory advisory_engine_factory;
    OcrEngineFactory russian_recognizer_factory;
    OcrEngineFactory russian_structured_engine_factory;
    TextDetectorFactory detector_factory;
};

} // namespace plexa::scan_pdf
