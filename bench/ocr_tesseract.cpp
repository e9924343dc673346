// Tesseract engines: 32 line crops (80 px and more) read in line mode through
// the recogniser against bare SetImage/SetSourceResolution/GetUTF8Text/Clear
// calls on the same crops; an "eng" engine on two instances against one; the
// structured engine's sparse pass over an A5 page at 300 dpi against the
// tesseract command on the same image (start-up included).
// usage: bench_ocr_tesseract [MODEL_DIR]   (default ../Resources/pdf-ocr-models)

#include "BenchSupport.h"

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr_p.h"

#include <tesseract/baseapi.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace plexa::ocr;

namespace {

// Paints the given lines in turn from top to bottom, starting over when they run out, so the list
// must not be empty. RGB888 gives the three bytes per pixel that toCrop copies.
QImage paintLines(int width, int height, int fontPixels, int lineStep, const QStringList &lines)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    // A pixel size does not depend on the screen's resolution, so the glyphs are equally tall on
    // each machine.
    font.setPixelSize(fontPixels);
    painter.setFont(font);
    painter.setPen(Qt::black);
    int i = 0;
    // y is the baseline, which starts a third of the font size below the first full height: 40 +
    // 13 = 53 for 40 px. With a step of 110 a page 2480 px high gets 23 baselines, 53 to 2473.
    for (int y = fontPixels + fontPixels / 3; y < height; y += lineStep)
        painter.drawText(fontPixels, y, lines[i++ % lines.size()]);
    return image;
}

TextCrop toCrop(const QImage &image)
{
    TextCrop crop{{}, image.width(), image.height()};
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        // QImage pads each scan line to a multiple of 4 bytes, so a width of 821 has 2463 bytes of
        // pixels in a line of 2464. Copying width * 3 bytes per row drops the padding, and the
        // bare calls below rely on that when they pass width * 3 as the row length.
        crop.pixels.insert(crop.pixels.end(), line, line + std::ptrdiff_t(image.width()) * 3);
    }
    return crop;
}

double seconds(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    // Painting text needs a QGuiApplication, and this lets it start without a display. The
    // variable is read when the application is created, so it must be set before that. A value set
    // by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string models = argc > 1 ? argv[1]
        : QString(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models")).toStdString();
    const std::string tessdata = models + "/tessdata";
    auto russian = create_tesseract_ocr_engine(models, "rus+eng");
    auto english = create_tesseract_ocr_engine(models, "eng");
    auto structured = plexa::scan_pdf::create_structured_tesseract_ocr_engine(models);
    // A separate instance on the same data and languages as the Russian engine, so that the ratio
    // compares the calling code and not the models.
    detail::TessApi bare = detail::create_tesseract_api(tessdata, "rus+eng");
    if (!russian || !english || !structured || !bare) {
        std::fprintf(stderr, "Tesseract data missing in %s (install tesseract-ocr-eng/-rus, then cmake)\n", tessdata.c_str());
        return 1;
    }

    const QStringList texts{QStringLiteral("Технические требования"), QStringLiteral("Material: Q235 steel, thickness 12 mm"),
                            QStringLiteral("Общий вид изделия"), QStringLiteral("BOLT M12-30A DN50MM 2024-02-29")};
    std::vector<TextCrop> lines;
    // The heights run through 80, 88 and 96 px and the texts through four, so a pair recurs after
    // 12 crops. The line step of 1000 is larger than the crop, which leaves one line of text in
    // each.
    for (int i = 0; i < 32; ++i)
        lines.push_back(toCrop(paintLines(820, 80 + i % 3 * 8, 40, 1000, {texts[i % texts.size()]})));

    // The engine on one instance (the Russian lane) against bare calls.
    const double engine = seconds([&] { russian->recognize(lines, OcrOptions{}); });
    // Set once and outside the timing. Clear drops the image and the results but not this setting.
    bare->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    const double bareCalls = seconds([&] {
        for (const TextCrop &crop : lines) {
            // The arguments after the size are bytes per pixel and bytes per row.
            bare->SetImage(crop.pixels.data(), crop.width, crop.height, 3, crop.width * 3);
            // The resolution belongs to the current image, so it has to follow SetImage, for each
            // crop anew.
            bare->SetSourceResolution(300);
            // GetUTF8Text runs the recognition and returns an array that the caller must free with
            // delete[]. The text itself is not needed.
            delete[] bare->GetUTF8Text();
            // Frees the image and the results but keeps the loaded language data, so the next crop
            // does not pay for loading it again.
            bare->Clear();
        }
    });
    std::printf("32 lines, mode 7: engine %.3f s, bare calls %.3f s, ratio %.3f (target <= 1.05)\n", engine, bareCalls,
                engine / bareCalls);

    // "eng": 16 crops in calls of at most 7 (one instance) against one call (two instances).
    const std::vector<TextCrop> sixteen(lines.begin(), lines.begin() + 16);
    english->recognize(sixteen, OcrOptions{}); // makes the second instance
    // The calls get crops 0 to 6, 7 to 13 and 14 to 15. std::min keeps the last range from running
    // past the end of the vector.
    const double one = seconds([&] {
        for (std::size_t i = 0; i < sixteen.size(); i += 7)
            english->recognize(std::vector<TextCrop>(sixteen.begin() + std::ptrdiff_t(i),
                                                     sixteen.begin() + std::ptrdiff_t(std::min(i + 7, sixteen.size()))),
                               OcrOptions{});
    });
    const double two = seconds([&] { english->recognize(sixteen, OcrOptions{}); });
    std::printf("eng, 16 lines: one instance %.3f s, two %.3f s, speed-up %.2f x (target >= 1.6)\n", one, two, one / two);

    // A5 at 300 dpi, sparse text.
    const QImage a5 = paintLines(1748, 2480, 40, 110, texts);
    QTemporaryDir scratch;
    const QString png = scratch.filePath(QStringLiteral("a5.png"));
    // PNG is lossless, so the command reads the same pixels that toCrop takes from the image in
    // memory.
    a5.save(png);
    const TextCrop page = toCrop(a5);
    std::size_t words = 0;
    OcrOptions wordLevel;
    wordLevel.granularity = OcrGranularity::word;
    const double sparse = seconds([&] {
        // The factory returns the general engine type. The cast to a reference throws
        // std::bad_cast, instead of yielding null, if the engine lacks the structured interface.
        words = dynamic_cast<plexa::scan_pdf::IStructuredOcrEngine &>(*structured).recognize_structured(page, wordLevel).size();
    });
    // The dash sends the text to standard output. The time covers loading the language data and
    // decoding the PNG, which the in-process call does not have to do, so this ratio has no
    // target.
    const double command = BenchSupport::runSeconds(
        QStringLiteral("/usr/bin/tesseract"),
        {png, QStringLiteral("-"), QStringLiteral("--psm"), QStringLiteral("11"), QStringLiteral("--tessdata-dir"),
         QString::fromStdString(tessdata), QStringLiteral("-l"), QStringLiteral("eng")});
    std::printf("A5 page, mode 11: recognize_structured %.3f s (%zu words), tesseract command %.3f s, ratio %.3f "
                "(reported)\n",
                sparse, words, command, sparse / command);
    return 0;
}
