/*
 * Builds the images and model folders that the OCR tests share. Crops are tightly packed RGB
 * bytes, three per pixel, row after row, and the helpers here index or append to that one layout.
 * Pages are painted as QImages first, and cropFromImage() turns such a page into the crop form.
 * The synthetic models are the only state kept between calls.
 */
#include "OcrTests.h"

#include "pdf/ocr/engines/PaddleTextDetector.h"
#include "support/TestSupport.h"

#include <QFont>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace OcrTests {

TextCrop whiteCrop(int width, int height)
{
    return TextCrop{std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3, 255), width, height};
}

// Nothing is clipped: the rectangle must lie inside the crop, as an x past the width would land in
// the next row.
void fillRect(TextCrop &crop, int x0, int y0, int x1, int y1, std::uint8_t grey)
{
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            for (int c = 0; c < 3; ++c)
                crop.pixels[(std::size_t(y) * std::size_t(crop.width) + std::size_t(x)) * 3 + std::size_t(c)] = grey;
        }
    }
}

std::string inkColumns(const TextCrop &crop)
{
    std::string out;
    // Reads only the red byte of the top row, so ink further down does not show, while a grey of
    // 254 already counts as '#'.
    for (int x = 0; x < crop.width; ++x)
        out += crop.pixels[std::size_t(x) * 3] == 255 ? '.' : '#';
    return out;
}

TextCrop cropFromImage(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    TextCrop crop{{}, rgb.width(), rgb.height()};
    crop.pixels.reserve(std::size_t(rgb.width()) * std::size_t(rgb.height()) * 3);
    // Copied row by row because QImage pads its scan lines to 4 bytes: 5 RGB pixels take 15 bytes
    // of a 16-byte line.
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar *line = rgb.constScanLine(y);
        crop.pixels.insert(crop.pixels.end(), line, line + std::ptrdiff_t(rgb.width()) * 3);
    }
    return crop;
}

QStringList sixLineTexts()
{
    return {QStringLiteral("技术要求"), QStringLiteral("Material: Q235 steel, thickness 12 mm"),
            QStringLiteral("图纸编号 ZX-2024-015 比例 1:2"), QStringLiteral("BOLT M12-30A DN50MM 2024-02-29"),
            QStringLiteral("Технические требования"), QStringLiteral("表面处理 镀锌 Ra 3.2")};
}

QImage sixLinePage()
{
    QImage page(900, 520, QImage::Format_RGB888);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.setPen(Qt::black);
    QFont font;
    // Latin in DejaVu Sans, Chinese from Noto Sans CJK SC.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    const QStringList lines = sixLineTexts();
    int baseline = 70;
    for (int i = 0; i < lines.size(); ++i) {
        font.setPixelSize(i == 0 ? 42 : 34);
        painter.setFont(font);
        painter.drawText(i == 0 ? 330 : 40, baseline, lines[i]);
        baseline += 80;
    }
    return page;
}

QImage printedLines(const QStringList &lines, int width, int pixelSize, int lineStep,
                    std::vector<PrintedLine> *printed)
{
    QImage page(width, lineStep * int(lines.size()) + pixelSize, QImage::Format_RGB888);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.setPen(Qt::black);
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixelSize);
    painter.setFont(font);
    // With pixelSize 30 and lineStep 60 the first baseline is 40, leaving 20 rows of the band for
    // descenders. A lineStep too small for this puts ink into the next line's band and falsifies
    // both ink boxes.
    int baseline = pixelSize + pixelSize / 3;
    for (const QString &line : lines) {
        painter.drawText(pixelSize, baseline, line);
        baseline += lineStep;
    }
    painter.end();
    if (printed) {
        // Where the ink of each line band really is.
        int top = 0;
        for (const QString &line : lines) {
            // Starts null, and uniting with a null rectangle gives the other one; a line with no
            // dark pixel keeps a null box.
            QRect ink;
            for (int y = top; y < std::min(top + lineStep, page.height()); ++y) {
                const uchar *row = page.constScanLine(y);
                for (int x = 0; x < page.width(); ++x) {
                    if (row[x * 3] < 128)
                        ink |= QRect(x, y, 1, 1);
                }
            }
            printed->push_back({line, ink});
            top += lineStep;
        }
    }
    return page;
}

TextCrop paddedBoxCrop(const TextCrop &image, const plexa::ocr::TextRegion &box)
{
    // Both margins follow the height, so long and short lines of one size get equal padding. At
    // factors 0.55 and 0.38, a box 20 high gets 11 and 8 pixels.
    const double h = box.y1 - box.y0;
    const int padX = std::max(1, int(std::lround(plexa::ocr::kDetectedCropMarginX * h)));
    const int padY = std::max(1, int(std::lround(plexa::ocr::kDetectedCropMarginY * h)));
    // Rounded outwards, then cut at the image edges, so a box near an edge gets less margin. The
    // box must overlap the image for the size to be positive.
    const int x0 = std::max(0, int(std::floor(box.x0)) - padX);
    const int y0 = std::max(0, int(std::floor(box.y0)) - padY);
    const int x1 = std::min(image.width, int(std::ceil(box.x1)) + padX);
    const int y1 = std::min(image.height, int(std::ceil(box.y1)) + padY);
    TextCrop crop{{}, x1 - x0, y1 - y0};
    for (int y = y0; y < y1; ++y) {
        const auto row = image.pixels.begin() + std::ptrdiff_t((std::size_t(y) * std::size_t(image.width) + std::size_t(x0)) * 3);
        crop.pixels.insert(crop.pixels.end(), row, row + std::ptrdiff_t(crop.width) * 3);
    }
    return crop;
}

std::string syntheticModels(const char *name, QString *error)
{
    // Static, so the folder outlives every returned path and is removed at process exit.
    static QTemporaryDir dir;
    static QString failure;
    static bool made = false;
    if (!made) {
        // Set before the script runs: a failure is remembered and reported to each later caller,
        // not retried.
        made = true;
        const TestSupport::ProcessResult result = TestSupport::run(
            TestSupport::python(),
            {TestSupport::sourceDir() + QStringLiteral("/tests/data/ocr/make_models.py"), dir.path()});
        if (result.exitCode != 0)
            failure = QStringLiteral("make_models.py failed (needs python3-onnx): ") + QString::fromUtf8(result.err);
    }
    if (!failure.isEmpty()) {
        *error = failure;
        return {};
    }
    return QString(dir.path() + QLatin1Char('/') + QLatin1String(name)).toStdString();
}

} // namespace OcrTests
