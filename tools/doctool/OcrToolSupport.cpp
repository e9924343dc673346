#include "OcrToolSupport.h"

#include <QCoreApplication>
#include <QImage>

namespace DocTool {

QString ocrModelsDir(const QStringList &flags)
{
    for (const QString &flag : flags) {
        if (flag.startsWith(QLatin1String("--models=")))
            return flag.mid(9);
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models");
}

plexa::ocr::TextCrop loadCrop(const QString &path)
{
    const QImage image = QImage(path).convertToFormat(QImage::Format_RGB888);
    plexa::ocr::TextCrop crop{{}, image.width(), image.height()};
    crop.pixels.reserve(std::size_t(image.width()) * std::size_t(image.height()) * 3);
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        crop.pixels.insert(crop.pixels.end(), line, line + std::ptrdiff_t(image.width()) * 3);
    }
    return crop;
}

plexa::ocr::TextCrop cutCrop(const plexa::ocr::TextCrop &image, const QRect &rect)
{
    const QRect area = rect.intersected(QRect(0, 0, image.width, image.height));
    plexa::ocr::TextCrop crop{{}, area.width(), area.height()};
    if (area.isEmpty() || !image.usable())
        return {};
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto row = image.pixels.begin()
            + std::ptrdiff_t((std::size_t(y) * std::size_t(image.width) + std::size_t(area.left())) * 3);
        crop.pixels.insert(crop.pixels.end(), row, row + std::ptrdiff_t(area.width()) * 3);
    }
    return crop;
}

} // namespace DocTool
