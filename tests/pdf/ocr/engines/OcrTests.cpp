#include "OcrTests.h"

#include "support/TestSupport.h"

#include <QTemporaryDir>

namespace OcrTests {

TextCrop whiteCrop(int width, int height)
{
    return TextCrop{std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3, 255), width, height};
}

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
    for (int x = 0; x < crop.width; ++x)
        out += crop.pixels[std::size_t(x) * 3] == 255 ? '.' : '#';
    return out;
}

TextCrop cropFromImage(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    TextCrop crop{{}, rgb.width(), rgb.height()};
    crop.pixels.reserve(std::size_t(rgb.width()) * std::size_t(rgb.height()) * 3);
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar *line = rgb.constScanLine(y);
        crop.pixels.insert(crop.pixels.end(), line, line + std::ptrdiff_t(rgb.width()) * 3);
    }
    return crop;
}

std::string syntheticModels(const char *name, QString *error)
{
    static QTemporaryDir dir;
    static QString failure;
    static bool made = false;
    if (!made) {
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
