#pragma once

// Scans fed in sideways or upside down: the page raster is read turned
// upright and its texts are written back in the page's own frame.

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <string>

namespace plexa::scan_pdf {

// Quarter turns clockwise (0..3) that set the page's text upright; 0 when
// unsure or when `tessdata_dir` lacks the orientation data.
int detect_page_upright_turns(const plexa::pdf::PageBitmap &page, const std::string &tessdata_dir, double dpi);

// The raster turned clockwise by `quarter_turns` (taken modulo 4), its size
// in points turning with it.
plexa::pdf::PageBitmap turn_page_bitmap(const plexa::pdf::PageBitmap &page, int quarter_turns);

// A text read on the raster turned clockwise by `quarter_turns` from a page
// raster of `width` x `height`: its box moves into the page raster's frame
// and it remembers the turn it reads in.
void move_text_to_page_frame(ReconstructedText &text, int quarter_turns, int width, int height);

} // namespace plexa::scan_pdf
