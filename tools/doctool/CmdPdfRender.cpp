/*
 * Rasterises one PDF page through the PDF API and saves the pixels as a PNG, then prints the size
 * and the drawing time. Control runs straight down: open and select the page, work out the pixel
 * size from the dpi, fill and draw the bitmap, wrap it as an image and save it.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>

#include <cmath>
#include <memory>

using namespace plexa::pdfapi;

// doctool pdf render [--page N] [--dpi D] FILE OUT.png: one page (the first
// unless asked) on white, written as PNG.
namespace {

int runPdfRender(const QStringList &args)
{
    DocTool::PdfDocument doc;
    DocTool::Options options;
    int first = 0, last = -1;
    // A status of zero or more is a finished exit code to pass on; a negative one means the
    // document is open and first is set.
    const int status = DocTool::openPages(args, {}, QStringLiteral("pdf render [--page N] [--dpi D] FILE OUT.png"),
                                          &doc, &options, &first, &last, 2, {QStringLiteral("--dpi")});
    if (status >= 0)
        return status;
    double dpi = 150;
    for (const QString &flag : options.flags) {
        if (flag.startsWith(QLatin1String("--dpi="))) {
            bool ok = false;
            // Six is the length of "--dpi=". If the option is repeated, the last one counts.
            dpi = flag.mid(6).toDouble(&ok);
            // Written as !(dpi > 0) so that a NaN is refused as well.
            if (!ok || !(dpi > 0) || dpi > 2400) {
                DocTool::printError(QStringLiteral("--dpi needs a number above 0 and up to 2400"));
                return 2;
            }
        }
    }
    DocTool::PdfPage page(doc.document, first);
    if (!page.page) {
        DocTool::printError(QStringLiteral("page %1 cannot be read").arg(first + 1));
        return 1;
    }
    // Whole pixels up, as pdftoppm sizes its pages, so that the two compare.
    const double w = std::ceil(get_page_width_f(page.page) * dpi / 72 - 1e-6);
    // A length of 792 points at 150 dpi is exactly 1650 pixels, and the small subtraction keeps
    // rounding noise from making it 1651; 595 points give 1239.58 and become 1240.
    const double h = std::ceil(get_page_height_f(page.page) * dpi / 72 - 1e-6);
    // Also refuses NaN sizes. The limit equals 20000 x 20000 pixels, about 1.6 GB at four bytes
    // each, and keeps both casts to int in range.
    if (!(w >= 1 && h >= 1 && w * h <= 400e6)) {
        DocTool::printError(QStringLiteral("page %1 is too large or empty at %2 dpi").arg(first + 1).arg(dpi));
        return 1;
    }
    // The QImage below uses this buffer without copying it, so the bitmap must stay alive until
    // the save is done.
    std::unique_ptr<Bitmap, void (*)(Bitmap *)> bitmap(bitmap_create(int(w), int(h), 1), &bitmap_destroy);
    if (!bitmap) {
        DocTool::printError(QStringLiteral("no memory for a %1 x %2 bitmap").arg(w).arg(h));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    // The background has to be filled before the page is drawn over it.
    bitmap_fill_rect(bitmap.get(), 0, 0, int(w), int(h), 0xFFFFFFFF);
    render_page_bitmap(bitmap.get(), page.page, 0, 0, int(w), int(h), 0, 0);
    // Taken before the save, so PNG encoding is not counted.
    const qint64 ms = timer.elapsed();
    // BGRA bytes are QImage's ARGB32 on a little-endian machine.
    const QImage image(static_cast<const uchar *>(bitmap_get_buffer(bitmap.get())), int(w), int(h),
                       bitmap_get_stride(bitmap.get()), QImage::Format_ARGB32);
    const QString out = options.positional.at(1);
    if (!image.save(out, "PNG")) {
        DocTool::printError(QStringLiteral("cannot write %1").arg(out));
        return 1;
    }
    DocTool::printJsonLine(QJsonObject{{"page", first + 1}, {"width", int(w)}, {"height", int(h)}, {"ms", ms}});
    return 0;
}

const bool pdfRenderRegistered = DocTool::registerCommand(
    "pdf", "render", "pdf render [--page N] [--dpi D] FILE OUT.png  one page on white as PNG", &runPdfRender);

} // namespace
