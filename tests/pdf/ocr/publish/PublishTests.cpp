/*
 * Builds the inputs the publishing tests share: page rasters, recognised-text records and
 * generated scans. The scans are made by a script into a static folder that later callers reuse.
 * Their truth rows are turned into the same text records that tests build by hand.
 */
#include "PublishTests.h"

#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QFile>

namespace PublishTests {

plexa::pdf::PageBitmap bitmapOf(const QImage &image, double dpi)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    plexa::pdf::PageBitmap bitmap;
    bitmap.width = rgba.width();
    bitmap.height = rgba.height();
    bitmap.page_width = rgba.width() * 72.0 / dpi;
    bitmap.page_height = rgba.height() * 72.0 / dpi;
    bitmap.pixels.resize(std::size_t(rgba.width()) * std::size_t(rgba.height()) * 4);
    // The image's row stride need not equal width * 4, so rows go one by one into the packed
    // buffer.
    for (int y = 0; y < rgba.height(); ++y)
        std::copy_n(rgba.constScanLine(y), std::size_t(rgba.width()) * 4,
                    bitmap.pixels.data() + std::size_t(y) * std::size_t(rgba.width()) * 4);
    return bitmap;
}

plexa::pdf::PageBitmap blank(int width, int height, std::uint8_t grey)
{
    plexa::pdf::PageBitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.page_width = width * 72.0 / 300;
    bitmap.page_height = height * 72.0 / 300;
    bitmap.pixels.assign(std::size_t(width) * std::size_t(height) * 4, grey);
    // The fill wrote grey into the alpha bytes too; each fourth byte is set back to opaque.
    for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4)
        bitmap.pixels[i] = 255;
    return bitmap;
}

plexa::scan_pdf::ReconstructedText text(const char *utf8, double x0, double y0, double x1, double y1)
{
    plexa::scan_pdf::ReconstructedText t;
    t.text = utf8;
    t.confidence = 1;
    t.x0 = x0;
    t.y0 = y0;
    t.x1 = x1;
    t.y1 = y1;
    return t;
}

QString scanFixtures(QString *error)
{
    static std::unique_ptr<QTemporaryDir> dir;
    static QString failure;
    // Error output from a failed run is kept in failure, so the next caller gets it without
    // starting the script again.
    if (!dir && failure.isEmpty()) {
        auto made = TestSupport::makeTempDir();
        const auto run = TestSupport::makeScans(made->path(), {QStringLiteral("zh-en-a6")});
        if (run.exitCode == 0)
            dir = std::move(made);
        else
            failure = QString::fromUtf8(run.err);
    }
    if (!dir) {
        if (error)
            *error = QStringLiteral("make_scans.py failed: ") + failure;
        return {};
    }
    return dir->path();
}

std::vector<plexa::scan_pdf::ReconstructedText> truthTexts(const QString &tsvPath)
{
    std::vector<plexa::scan_pdf::ReconstructedText> texts;
    for (const QByteArray &row : TestSupport::readFile(tsvPath).split('\n')) {
        const QList<QByteArray> f = row.split('\t');
        // Skips rows without exactly five fields, such as the empty one after the last newline.
        if (f.size() == 5)
            texts.push_back(text(f[0].constData(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble()));
    }
    return texts;
}

} // namespace PublishTests
