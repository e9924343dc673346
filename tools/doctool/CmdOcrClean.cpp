/*
 * Removes the ink of listed texts from a page image, to try the cleanup step on its own. Arguments
 * are checked first, then the page raster is loaded and the text list is read against it. The
 * cleanup changes the raster's pixels in place, and the same buffer then feeds the debug dumps and
 * the saved image. Exit status 2 means bad arguments, 1 a failure to read or write.
 */
#include "DocTool.h"
#include "OcrPageInput.h"

#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/TextMasks.h"

#include <QImage>

#include <cmath>
#include <cstdio>

// doctool ocr clean IMAGE | FILE.pdf PAGE --texts TEXTS.tsv --out OUT.png [--dpi D] [--grow G]:
// erases the texts' old ink from the page raster as the rewriter does, prints
// the mask and ink counts and writes the cleaned image. PLEXA_SCAN_DEBUG_DIR
// adds the two masks (PGM) and the cleaned page (PPM).
namespace {

int runOcrClean(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {}, {QStringLiteral("--texts"), QStringLiteral("--out"), QStringLiteral("--dpi"), QStringLiteral("--grow")});
    const QString usage = QStringLiteral(
        "usage: doctool ocr clean IMAGE | FILE.pdf PAGE --texts TEXTS.tsv --out OUT.png [--dpi D] [--grow G]");
    const QString texts = DocTool::flagValue(options.flags, "texts");
    const QString out = DocTool::flagValue(options.flags, "out");
    // The parser's own error takes precedence; the usage text covers missing or surplus arguments.
    // Two positional arguments mean a PDF and a page, one means an image.
    if (!options.error.isEmpty() || options.positional.isEmpty() || options.positional.size() > 2 || texts.isEmpty()
        || out.isEmpty()) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    double dpi = 300;
    double grow = 2;
    QString error;
    // A negative grow is accepted down to -100. Both flags are checked before any file is opened.
    if (!DocTool::numberFlag(options.flags, "dpi", 36, 1200, dpi, error)
        || !DocTool::numberFlag(options.flags, "grow", -100, 100, grow, error)) {
        DocTool::printError(error);
        return 2;
    }

    plexa::pdf::PageBitmap page;
    std::vector<plexa::scan_pdf::ReconstructedText> list;
    // The page must be loaded first because reading the texts takes it as input. If loading fails,
    // the texts are not read and `error` holds the loader's message.
    if (!DocTool::loadPageRaster(options.positional, dpi, page, error)
        || !DocTool::readTextsTsv(texts, page, list, error)) {
        DocTool::printError(error);
        return 1;
    }
    // PAGE counts from 1 and the index from 0, so "3" becomes 2; a plain image uses 0. The index
    // goes to the debug dumps, while the loader gets the arguments themselves.
    const int pageIndex = options.positional.size() == 2 ? options.positional.at(1).toInt() - 1 : 0;
    // Works directly on page.pixels, so the original ink is gone afterwards. grow is rounded to a
    // whole number, halves away from zero: 1.5 gives 2.
    const plexa::scan_pdf::InkCleanup cleanup =
        plexa::scan_pdf::clean_text_ink(page.pixels, page.width, page.height, list, int(std::lround(grow)));
    plexa::scan_pdf::dump_debug_mask(cleanup.mask.cleanup_mask, page.width, page.height, pageIndex, "cleanup-mask");
    plexa::scan_pdf::dump_debug_mask(cleanup.mask.protected_mask, page.width, page.height, pageIndex,
                                     "protected-mask");
    plexa::scan_pdf::dump_debug_cleaned_page(page, pageIndex);

    // The QImage borrows the pixel buffer without copying it, so `page` must outlive it. The row
    // length of width * 4 means RGBA rows without padding.
    const QImage image(page.pixels.data(), page.width, page.height, page.width * 4, QImage::Format_RGBA8888);
    // The conversion drops the alpha channel, so the file holds plain RGB.
    if (!image.convertToFormat(QImage::Format_RGB888).save(out)) {
        DocTool::printError(QStringLiteral("cannot write %1").arg(out));
        return 1;
    }
    std::printf("protected=%llu cleanup=%llu before=%llu restored=%llu after=%llu ratio=%.4f\n",
                static_cast<unsigned long long>(cleanup.mask.protected_pixel_count),
                static_cast<unsigned long long>(cleanup.mask.cleanup_pixel_count),
                static_cast<unsigned long long>(cleanup.before), static_cast<unsigned long long>(cleanup.restored),
                static_cast<unsigned long long>(cleanup.after), cleanup.ratio);
    return 0;
}

const bool ocrCleanRegistered = DocTool::registerCommand("ocr", "clean",
    "ocr clean IMAGE | FILE.pdf PAGE --texts TEXTS.tsv --out OUT.png [--dpi D] [--grow G]  erase old text "
    "ink",
    &runOcrClean);

} // namespace
