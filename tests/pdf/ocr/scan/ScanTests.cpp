/*
 * Supplies input for scan tests: a synthetic line drawing, the path of an installed sample page,
 * and PDFs generated by a Python script. Drawings and other QImages can go through the bitmap
 * conversion to become the PageBitmap type of the PDF code. The functions share no state and can
 * be called in any order.
 */
#include "ScanTests.h"

#include "support/TestSupport.h"

#include <QFileInfo>
#include <QPainter>

#include <cstring>

namespace ScanTests {

// Produces tightly packed RGBA bytes, four per pixel, with no gap between rows. A null image gives
// zero width and height and an empty buffer.
plexa::pdf::PageBitmap bitmapFromImage(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    plexa::pdf::PageBitmap bitmap;
    bitmap.width = rgba.width();
    bitmap.height = rgba.height();
    // Widening to size_t before multiplying keeps large pages from overflowing int.
    bitmap.pixels.resize(std::size_t(rgba.width()) * std::size_t(rgba.height()) * 4);
    // Copying row by row through constScanLine keeps the result independent of the stride QImage
    // uses.
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(bitmap.pixels.data() + std::size_t(y) * std::size_t(rgba.width()) * 4, rgba.constScanLine(y),
                    std::size_t(rgba.width()) * 4);
    return bitmap;
}

QImage lineDrawing(int longSide)
{
    const int w = longSide;
    // Multiplying first keeps the integer ratio: a long side of 4000 gives a height of 2828, close
    // to landscape A-series proportions.
    const int h = longSide * 707 / 1000;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(Qt::black);
    pen.setWidth(2);
    p.setPen(pen);
    const int m = w / 40;
    p.drawRect(m, m, w - 2 * m, h - 2 * m);
    // Title block in the lower right corner.
    const int tx = w - m - w / 3;
    const int ty = h - m - h / 6;
    p.drawRect(tx, ty, w / 3, h / 6);
    // Three rules split the block into four rows of h / 24; the labels below sit 8 pixels above
    // these rules.
    for (int k = 1; k < 4; ++k)
        p.drawLine(tx, ty + k * h / 24, w - m, ty + k * h / 24);
    p.drawLine(tx + w / 9, ty, tx + w / 9, h - m);
    // A part outline with a hole, and dimension lines with arrows.
    pen.setWidth(3);
    p.setPen(pen);
    p.drawRect(w / 5, h / 4, w / 3, h / 3);
    p.drawEllipse(QPoint(w / 5 + w / 6, h / 4 + h / 6), h / 14, h / 14);
    pen.setWidth(1);
    p.setPen(pen);
    const int dy = h / 4 + h / 3 + h / 12;
    p.drawLine(w / 5, dy, w / 5 + w / 3, dy);
    p.drawLine(w / 5, h / 4 + h / 3 + 5, w / 5, dy + 10);
    p.drawLine(w / 5 + w / 3, h / 4 + h / 3 + 5, w / 5 + w / 3, dy + 10);
    const int dx = w / 5 - w / 20;
    p.drawLine(dx, h / 4, dx, h / 4 + h / 3);
    for (const QPoint &tip : {QPoint(w / 5, dy), QPoint(w / 5 + w / 3, dy)}) {
        // The left tip gets 1 and the right tip -1, so both arrowheads open inward along the
        // dimension line.
        const int s = tip.x() < w / 3 ? 1 : -1;
        p.drawLine(tip, tip + QPoint(s * 14, -4));
        p.drawLine(tip, tip + QPoint(s * 14, 4));
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(h / 45);
    p.setFont(font);
    p.drawText(QPoint(w / 5 + w / 7, dy - 6), QStringLiteral("480"));
    p.drawText(QPoint(dx - h / 20, h / 4 + h / 6), QStringLiteral("320"));
    p.drawText(QPoint(tx + 8, ty + h / 24 - 8), QStringLiteral("DWG NO. 4711-02"));
    p.drawText(QPoint(tx + 8, ty + 2 * h / 24 - 8), QStringLiteral("SCALE 1:10"));
    p.drawText(QPoint(tx + w / 9 + 8, ty + 3 * h / 24 - 8), QStringLiteral("FLANGE PLATE"));
    p.drawText(QPoint(m + 20, m + 40), QStringLiteral("NOTES: 1. BREAK ALL EDGES"));
    p.end();
    return image;
}

QString skimagePage()
{
    const QString path = QStringLiteral("/usr/lib/python3/dist-packages/skimage/data/page.png");
    // An empty result tells the caller that the sample is not installed.
    return QFileInfo::exists(path) ? path : QString();
}

QString makeFixturePdfs(const QString &dir)
{
    const TestSupport::ProcessResult r = TestSupport::run(
        TestSupport::python(), {TestSupport::sourceDir() + QStringLiteral("/tests/data/ocr/make_vector_pdfs.py"), dir});
    // Returns the script's stderr on failure and an empty string on success.
    if (r.exitCode != 0 || r.crashed || r.timedOut)
        return QStringLiteral("make_vector_pdfs.py failed: ") + QString::fromUtf8(r.err);
    return {};
}

} // namespace ScanTests
