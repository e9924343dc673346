/*
 * Loads page rasters and image pieces for the OCR subcommands, and finds their model folder.
 * loadScanPage takes either a PDF with a page number, which it renders, or a single image, which
 * it reads through loadCrop and widens from three to four bytes per pixel. cutCrop then works on
 * the packed RGB layout that loadCrop produces: rows from top to bottom with no padding between
 * them.
 */
#include "OcrToolSupport.h"

#include <QCoreApplication>
#include <QImage>

#include <algorithm>

namespace DocTool {

QString ocrModelsDir(const QStringList &flags)
{
    // The flag is matched in its joined form, so "--models=/tmp/m" gives "/tmp/m"; the first match
    // wins, and 9 is the length of "--models=".
    for (const QString &flag : flags) {
        if (flag.startsWith(QLatin1String("--models=")))
            return flag.mid(9);
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models");
}

plexa::ocr::TextCrop loadCrop(const QString &path)
{
    // An unreadable file gives a null QImage of size 0 x 0, so nothing is reserved, the loops do
    // not run and the crop comes back empty.
    const QImage image(path);
    plexa::ocr::TextCrop crop{{}, image.width(), image.height()};
    crop.pixels.reserve(std::size_t(image.width()) * std::size_t(image.height()) * 3);
    // Pixel by pixel rather than convertToFormat(), which hands large images to
    // Qt's thread pool: the tool stays on one thread outside the engines.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb rgb = image.pixel(x, y);
            crop.pixels.insert(crop.pixels.end(), {std::uint8_t(qRed(rgb)), std::uint8_t(qGreen(rgb)), std::uint8_t(qBlue(rgb))});
        }
    }
    return crop;
}

plexa::ocr::TextCrop cutCrop(const plexa::ocr::TextCrop &image, const QRect &rect)
{
    // Clamping comes first, so the row arithmetic below stays inside the image: a rect at x = -5
    // and 20 wide becomes x = 0 and 15 wide.
    const QRect area = rect.intersected(QRect(0, 0, image.width, image.height));
    plexa::ocr::TextCrop crop{{}, area.width(), area.height()};
    if (area.isEmpty() || !image.usable())
        return {};
    // QRect::bottom() is the last row inside the rectangle, hence <=. In an image 100 pixels wide,
    // row 2 from left = 10 starts at byte (2 * 100 + 10) * 3 = 630.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto row = image.pixels.begin()
            + std::ptrdiff_t((std::size_t(y) * std::size_t(image.width) + std::size_t(area.left())) * 3);
        crop.pixels.insert(crop.pixels.end(), row, row + std::ptrdiff_t(area.width()) * 3);
    }
    return crop;
}

plexa::pdf::PageBitmap loadScanPage(const QStringList &positional, double dpi, QString *error, int *exitCode)
{
    plexa::pdf::PageBitmap page;
    *exitCode = 1;
    // Exactly two positionals select the PDF route; any other number is treated as an image path,
    // with value(0) yielding an empty path for an empty list. *exitCode is already 1 and becomes 2
    // just for a bad page number, so it means something only when *error is set.
    if (positional.size() == 2) {
        bool ok = false;
        const int number = positional.at(1).toInt(&ok);
        plexa::pdf::PdfiumParser parser;
        if (!parser.open(positional.at(0).toStdString())) {
            *error = QStringLiteral("cannot open PDF %1").arg(positional.at(0));
            return {};
        }
        if (!ok || number < 1 || number > parser.page_count()) {
            *error = QStringLiteral("no page %1 (1..%2)").arg(positional.at(1)).arg(parser.page_count());
            *exitCode = 2;
            return {};
        }
        // Pages are 0-based here, and scale 1 is 72 dpi, the PDF point: 144 dpi renders at scale
        // 2.
        if (!parser.render_page(number - 1, dpi / 72.0, page)) {
            *error = QStringLiteral("cannot render page %1").arg(number);
            return {};
        }
        return page;
    }
    const plexa::ocr::TextCrop image = loadCrop(positional.value(0));
    if (!image.usable()) {
        *error = QStringLiteral("cannot read image %1").arg(positional.value(0));
        return {};
    }
    page.width = image.width;
    page.height = image.height;
    page.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
    // Pixel i moves from byte i * 3 to byte i * 4, and its fourth byte, alpha, is set to opaque.
    for (std::size_t i = 0, n = std::size_t(image.width) * std::size_t(image.height); i < n; ++i) {
        std::copy_n(image.pixels.data() + i * 3, 3, page.pixels.data() + i * 4);
        page.pixels[i * 4 + 3] = 255;
    }
    return page;
}

} // namespace DocTool
