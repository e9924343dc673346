#pragma once

#include "pdf/ocr/scan/PageClassification.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// What every page of a PDF is made of (native text, paths, images, outline
// text), the class of each page and of the whole document; and, for a
// document of scans only, whether it is a clean engineering-drawing raster.
// Failures are values; each call opens and releases its own reader and must
// run where the PDF layer may be used (one thread at a time).
namespace plexa::translation {

enum class PdfDocumentKind : std::uint8_t {
    pure_vector = 0,
    mixed_vector_scan = 1,
    scanned_only = 2,
    uncertain = 3,
};

// "pure-vector", "mixed-vector-scan", "scanned-only"; anything else "uncertain".
const char *pdf_document_kind_name(PdfDocumentKind kind);

struct PdfDocumentAnalysis
{
    bool ok = false;
    int page_count = 0;
    int scanned_pages = 0;
    int mixed_pages = 0;
    int born_digital_pages = 0;
    int unknown_pages = 0;
    PdfDocumentKind document_kind = PdfDocumentKind::uncertain;
    std::vector<std::uint8_t> page_kinds;
    std::vector<plexa::scan_pdf::PageSignals> page_signals;
    std::vector<std::uint64_t> embedded_text_evidence; // text-line-like annotations per page
    std::vector<std::pair<double, double>> page_sizes;
    std::string error;
};

struct ScanOnlyQualification
{
    bool qualified = false;
    int qualifying_pages = 0;
    int blank_pages = 0;
    int min_score = 0;            // smallest score of a qualifying page; 0 when none
    std::vector<double> page_dpi; // per rated page, clamped to 135..300
    std::string summary;          // per-page entries, or the failure text
};

PdfDocumentAnalysis analyze_pdf_document(const std::filesystem::path &input);
ScanOnlyQualification qualify_scan_only_document(const std::filesystem::path &input,
                                                 const PdfDocumentAnalysis &analysis);

} // namespace plexa::translation
