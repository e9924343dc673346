#pragma once

#include "pdf/translation/TranslationProvider.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What one PDF translation run takes (options), reports while it runs
// (progress events) and gives back (a result with one report per page and
// one per unit). Plain records: UTF-8 strings, vectors and numbers.
namespace plexa::translation {

struct PdfTranslateProgress
{
    std::string stage; // "preflight", "analyze", "ocr", "extract", "translate", "layout", "verify", "complete", "failed"
    int page = -1;     // from 0; -1 for the whole document
    int page_count = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double elapsed_seconds = 0;
    std::string message;
};

struct PdfTranslateOptions
{
    std::string source_language = "auto";
    std::string target_language = "zh-CN";
    int channel = 1; // 0 vector only, 1 vector plus regional OCR, 2 smart
    std::string ocr_model_dir;
    std::string font_path;
    std::vector<std::pair<std::string, std::string>> glossary; // pairs with an empty source are ignored
    bool translate_scanned_pages = true;
    bool allow_scanned_only = true;
    bool outline_ocr = true;
    bool protect_tokens = false;
    std::string ocr_cache_dir;
    bool allow_signed = false;
    bool overwrite = false;
    int failure_policy = 0; // 0 preserve, 1 strict
    double publication_threshold = 0.8;
    bool review_mode = false;
    bool refuse_form_text = true;
    bool native_stream = true;
    // The private folder the run stages its files in (see PdfWritePlace.h);
    // empty for the user's cache.
    std::string write_folder;
    std::function<void(const PdfTranslateProgress &)> progress;
};

// Region statuses; every region that does not end as translated is preserved.
inline constexpr std::string_view region_preserved = "preserved";
inline constexpr std::string_view region_translated = "translated";
inline constexpr std::string_view region_expected_preserved = "expected_preserved";
inline constexpr std::string_view region_translation_failed = "translation_failed";
inline constexpr std::string_view region_layout_failed = "layout_failed";
inline constexpr std::string_view region_verification_failed = "verification_failed";
inline constexpr std::string_view region_visual_guard_preserved = "visual_guard_preserved";

struct PdfRegionReport
{
    std::string id;
    std::string source;
    std::string candidate;
    std::string status = std::string(region_preserved);
    std::string detail;
    std::uint64_t source_chars = 0;
    std::uint64_t source_objects = 0;
    double line_measure = 1.0;
};

struct PdfPageReport
{
    int page = 0;
    std::string kind;
    std::string route;
    std::uint64_t text_objects = 0;
    std::uint64_t units = 0;
    std::uint64_t translated_units = 0;
    std::uint64_t preserved_units = 0;
    std::uint64_t expected_preserved_units = 0;
    std::uint64_t removed_source_objects = 0;
    std::uint64_t source_chars = 0;
    std::uint64_t native_source_chars = 0;
    std::uint64_t ocr_source_chars = 0;
    std::uint64_t translated_chars = 0;
    bool probe_measured = false;
    bool visual_guard = false;
    double mean_rgb_error = 0;
    double changed_pixel_ratio = 0;
    double extraction_seconds = 0;
    double provider_seconds = 0;
    double layout_seconds = 0;
    double completeness = 1.0;
    std::vector<PdfRegionReport> regions;
    std::vector<std::string> notes;
};

struct PdfTranslateResult
{
    bool ok = false;
    int rejection = 0; // 1 scanned-only not supported, 2 engineering raster needs regional OCR
    std::string output_path;
    std::string error;
    int page_count = 0;
    int scan_pages_rewritten = 0;
    int regional_pages_rewritten = 0;
    int regional_pages_patched = 0;
    int vector_pages = 0;
    int ocr_pages = 0;
    bool ocr_cache_hit = false;
    bool review_required = false;
    // Where a run in review mode kept its review copy (the output's name
    // with "_review" before the suffix): a run below the publication
    // threshold, or one that failed after its translation was verified.
    // Nothing is then written at the output. Empty when none was kept.
    std::string review_path;
    TranslationTokenUsage usage;
    TranslationTokenUsage retry_usage;
    TranslationDiagnostics diagnostics;
    std::uint64_t translated_units = 0;
    std::uint64_t preserved_units = 0;
    std::uint64_t expected_preserved_units = 0;
    std::uint64_t removed_source_objects = 0;
    std::uint64_t source_chars = 0;
    std::uint64_t native_source_chars = 0;
    std::uint64_t ocr_source_chars = 0;
    std::uint64_t translated_chars = 0;
    double preflight_seconds = 0;
    double analysis_seconds = 0;
    double ocr_seconds = 0;
    double ocr_rewrite_seconds = 0;
    double ocr_init_seconds = 0;
    double ocr_render_seconds = 0;
    double ocr_detect_seconds = 0;
    double ocr_structured_seconds = 0;
    double ocr_recognize_seconds = 0;
    double extraction_seconds = 0;
    double provider_seconds = 0;
    double layout_seconds = 0;
    double write_seconds = 0;
    double verify_seconds = 0;
    double total_seconds = 0;
    double completeness = 1.0;
    bool output_reopened = false;
    bool output_verified = false;
    std::vector<std::string> notes;
    std::vector<PdfPageReport> pages;
};

// Code points above U+0020 of valid UTF-8; the byte length of anything else.
std::uint64_t count_pdf_chars(std::string_view text);

// translated / source, 1.0 when there is nothing to translate.
double pdf_completeness(std::uint64_t translated_chars, std::uint64_t source_chars);

} // namespace plexa::translation
