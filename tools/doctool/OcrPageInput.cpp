/*
 * Turns command arguments into page input for the OCR tools: a bitmap from a PDF page or an image
 * file, texts with boxes from a TSV file, and values from "--name=value" flags. The bitmap has to
 * be loaded before the TSV is read, because the ink colour of each text is estimated from its
 * pixels. The functions that can fail return false and leave a message in error.
 */
#include "OcrPageInput.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/scan/OcrEvidenceTests.h"

#include <QFile>

bool DocTool::loadPageRaster(const QStringList &positional, double dpi, plexa::pdf::PageBitmap &page, QString &error)
{
    if (positional.size() == 2) {
        bool ok = false;
        const int number = positional.at(1).toInt(&ok);
        plexa::pdf::PdfiumParser parser;
        if (!parser.open(positional.at(0).toStdString())) {
            error = QStringLiteral("cannot open PDF %1").arg(positional.at(0));
            return false;
        }
        if (!ok || number < 1 || number > parser.page_count()) {
            error = QStringLiteral("no page %1 (1..%2)").arg(positional.at(1)).arg(parser.page_count());
            return false;
        }
        // PDF space has 72 points to the inch, so the scale is dpi / 72: 144 dpi gives 2.0.
        if (!parser.render_page(number - 1, dpi / 72.0, page)) {
            error = QStringLiteral("cannot render page %1").arg(number);
            return false;
        }
        return true;
    }
    const plexa::ocr::TextCrop image = loadCrop(positional.value(0));
    if (!image.usable()) {
        error = QStringLiteral("cannot read image %1").arg(positional.value(0));
        return false;
    }
    page = plexa::pdf::PageBitmap{};
    page.width = image.width;
    page.height = image.height;
    // The size in points is worked back from the pixels, so dpi must not be 0: 1700 pixels at 200
    // dpi make 612 points.
    page.page_width = image.width * 72.0 / dpi;
    page.page_height = image.height * 72.0 / dpi;
    page.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
    // Widens three bytes a pixel to four: pixel 2 is copied from bytes 6 to 8 into bytes 8 to 10,
    // and byte 11 gets the opaque alpha 255.
    for (std::size_t i = 0, n = std::size_t(image.width) * std::size_t(image.height); i < n; ++i) {
        std::copy_n(image.pixels.data() + i * 3, 3, page.pixels.data() + i * 4);
        page.pixels[i * 4 + 3] = 255;
    }
    return true;
}

bool DocTool::readTextsTsv(const QString &path, const plexa::pdf::PageBitmap &page,
                           std::vector<plexa::scan_pdf::ReconstructedText> &texts, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    int line = 0;
    for (const QByteArray &row : file.readAll().split('\n')) {
        ++line;
        if (row.trimmed().isEmpty())
            continue;
        const QList<QByteArray> f = row.split('\t');
        bool ok = f.size() == 5;
        double box[4] = {};
        // ok ends the loop at the first field that is not a number, and a wrong field count skips
        // it altogether, so f is not read past its end.
        for (int k = 0; ok && k < 4; ++k)
            box[k] = f[k + 1].trimmed().toDouble(&ok);
        // Written as !(a > b) so that a NaN coordinate is refused as well as an empty or reversed
        // box.
        if (!ok || !(box[2] > box[0]) || !(box[3] > box[1])) {
            error = QStringLiteral("%1:%2: expected text, x0, y0, x1, y1 with x0 < x1 and y0 < y1").arg(path).arg(line);
            return false;
        }
        plexa::scan_pdf::ReconstructedText t;
        t.text = f[0].toStdString();
        t.confidence = 1.0;
        t.x0 = box[0];
        t.y0 = box[1];
        t.x1 = box[2];
        t.y1 = box[3];
        const plexa::scan_pdf::InkColor ink =
            plexa::scan_pdf::estimate_text_foreground(page.pixels, page.width, page.height, {t.x0, t.y0, t.x1, t.y1, 1.0});
        t.ink_red = ink.red;
        t.ink_green = ink.green;
        t.ink_blue = ink.blue;
        texts.push_back(std::move(t));
    }
    return true;
}

bool DocTool::numberFlag(const QStringList &flags, const char *name, double low, double high, double &value,
                         QString &error)
{
    const QString prefix = QStringLiteral("--%1=").arg(QLatin1String(name));
    for (const QString &flag : flags) {
        if (!flag.startsWith(prefix))
            continue;
        bool ok = false;
        const double v = flag.mid(prefix.size()).toDouble(&ok);
        if (!ok || v < low || v > high) {
            error = QStringLiteral("--%1 is a number from %2 to %3").arg(QLatin1String(name)).arg(low).arg(high);
            return false;
        }
        // The loop goes on after a match, so repeated flags are all checked and the last one wins;
        // without a match, value keeps what the caller put in.
        value = v;
    }
    return true;
}

QString DocTool::flagValue(const QStringList &flags, const char *name)
{
    // The first match is returned, unlike numberFlag, where the last one counts. An absent flag
    // and a bare "--name=" both give an empty string.
    const QString prefix = QStringLiteral("--%1=").arg(QLatin1String(name));
    for (const QString &flag : flags)
        if (flag.startsWith(prefix))
            return flag.mid(prefix.size());
    return {};
}
