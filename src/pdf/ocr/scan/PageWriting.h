#pragma once

// Writing one rewritten page into the output document: the cleaned raster
// (a full-page image, or small patches over a vector page) and one editable,
// searchable text object per text, in the document's one output font. Also
// the choice of that font, the layout check that keeps texts the font cannot
// show in their box, the share of the page the texts cover, and the debug
// dumps. Runs on the rewriter's thread; the document is used by one thread.

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/PdfiumParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::scan_pdf {

// The font every text object of one output document is drawn with. Owned by
// the rewriter, released with close_output_font.
struct OutputFont
{
    pdfapi::Font *handle = nullptr;
    std::vector<std::uint8_t> data; // the embedded file's bytes; empty for the standard font
    bool standard = false;          // the layer's built-in "Helvetica"
};

// The fonts probed, in order, when no font is requested.
const std::vector<std::string> &default_output_font_paths();

// Loads the requested font file unchanged, else the first regular file of
// `search`, else Helvetica (an error when `needs_unicode`). `font_name` gets
// the chosen path (empty when none) or "Helvetica".
bool load_output_font(pdfapi::Document *document, const std::string &requested_path, bool needs_unicode,
                      OutputFont &font, std::string &font_name, std::string &error,
                      const std::vector<std::string> &search = default_output_font_paths());
void close_output_font(OutputFont &font);

// Whether the text fits its box in `font` (box at least 0.25 pt each way,
// box width 0.3 to 3 times the estimated width) and the font has a glyph for
// every code point of it, so that erasing its ink never leaves it unreadable.
bool text_passes_layout_safety(pdfapi::Font *font, const ReconstructedText &text,
                               const plexa::pdf::PageBitmap &cleaned);

// The share (0..1) of the raster the texts' padded boxes cover; overlaps count twice.
double estimate_text_area_share(const std::vector<ReconstructedText> &texts, int width, int height);

// Rewrites page `page_index` (0-based): the whole page as the cleaned raster
// with rotation 0 and the rendered size, or, with `local_patches`, the vector
// content kept under patches of the raster. Texts are drawn over it in list
// order. `patched` is set only for a successful local-patch write.
bool write_reconstructed_page(pdfapi::Document *document, int page_index, const plexa::pdf::PageBitmap &cleaned,
                              const std::vector<ReconstructedText> &texts, pdfapi::Font *font, bool local_patches,
                              bool &patched, std::string &error);

// One visible text object at font size 1, stretched onto the text's box.
bool insert_editable_text_object(pdfapi::Document *document, pdfapi::Page *page, pdfapi::Font *font,
                                 const ReconstructedText &text, const plexa::pdf::PageBitmap &cleaned);

// Debug images, written only when PLEXA_SCAN_DEBUG_DIR names a folder;
// failures are silent. page-N-NAME.pgm (set pixels black) and page-N-cleaned.ppm.
void dump_debug_mask(const std::vector<std::uint8_t> &mask, int width, int height, int page_index,
                     const std::string &name);
void dump_debug_cleaned_page(const plexa::pdf::PageBitmap &cleaned, int page_index);

} // namespace plexa::scan_pdf
