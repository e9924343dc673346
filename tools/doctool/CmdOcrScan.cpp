/*
 * Offers four separate commands that each run one scan stage and print its figures: page
 * classification, raster assessment, image variants and text normalisation. The first walks the
 * PDF's page objects, the second judges bitmaps scaled to a common size, the third works on one
 * image crop, and the last filters standard input line by line. They share no state, only the PDF
 * test, the preview size and the row printer of the raster command. Wrong usage returns 2 and
 * unreadable input or unwritable output 1, while a bad page inside a PDF still gets its row.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/scan/EngineeringRaster.h"
#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/PageClassification.h"
#include "pdf/reader/PdfiumParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

// The scan stages by hand:
//   doctool ocr classify FILE.pdf                  page signals and class, one line per page
//   doctool ocr raster FILE.pdf|IMAGE [--dpi D]    engineering raster assessment of 1400 px previews
//   doctool ocr variants IMAGE OUTDIR              the OCR image variants as PNG files, and the analysis
//   doctool ocr text                               role, match key and normalised form of each stdin line
namespace {

using namespace plexa::scan_pdf;

// Length in pixels of the longer side of each bitmap that the raster command assesses.
constexpr double kPreviewLongSide = 1400;

// Goes by the first five bytes, not by the file extension. A file that cannot be opened, or is
// shorter than that, counts as no PDF.
bool isPdf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(5) == "%PDF-";
}

int runOcrClassify(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {});
    if (!options.error.isEmpty() || options.positional.size() != 1) {
        DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool ocr classify FILE.pdf") : options.error);
        return 2;
    }
    plexa::pdf::PdfiumParser parser;
    if (!parser.open(options.positional.first().toStdString())) {
        DocTool::printError(QStringLiteral("cannot open %1 as PDF").arg(options.positional.first()));
        return 1;
    }
    std::printf("page\tkind\tvisible_characters\ttext_objects\tpath_objects\tpath_operations\timages\t"
                "image_area_share\tlargest_image_share\tlargest_image_dpi\toutline_groups\n");
    for (int page = 0; page < parser.page_count(); ++page) {
        // A new consumer for each page keeps the counts of one page out of the next.
        SignalConsumer consumer;
        PageSignals signals; // zeros for a page that cannot be walked
        PageKind kind = PageKind::unknown;
        // The signals are copied only after a complete walk. If the walk fails, what the consumer
        // gathered so far is dropped and the row shows zeros with the unknown kind.
        if (parser.parse_page(page, consumer)) {
            signals = consumer.signals;
            kind = classify_page(signals);
        }
        // The casts make the counters match %llu whatever integer type they have.
        std::printf("%d\t%s\t%llu\t%llu\t%llu\t%llu\t%llu\t%.3f\t%.3f\t%.1f\t%zu\n", page + 1, page_kind_name(kind),
                    static_cast<unsigned long long>(signals.visible_characters),
                    static_cast<unsigned long long>(signals.text_objects),
                    static_cast<unsigned long long>(signals.path_objects),
                    static_cast<unsigned long long>(signals.path_operations),
                    static_cast<unsigned long long>(signals.images), signals.image_area_share,
                    signals.largest_image_share, signals.largest_image_dpi, signals.outline_text.boxes.size());
    }
    return 0;
}

// Used for images and PDF pages alike; the order of the values must match the header lines printed
// in runOcrRaster.
void printAssessment(int page, const EngineeringRasterAssessment &a)
{
    std::printf("%d\t%s\t%d\t%.1f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n", page,
                engineering_raster_verdict_name(a.verdict), a.score, a.dpi, a.white_ratio, a.ink_ratio,
                a.midtone_ratio, a.edge_density, a.axis_edge_ratio, a.line_run_ratio, a.white_cell_ratio);
}

int runOcrRaster(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: doctool ocr raster FILE.pdf|IMAGE [--dpi D]");
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--dpi")});
    if (!options.error.isEmpty() || options.positional.size() != 1) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    // Zero stands for "not given", which is why the flag itself must be above 0.
    double givenDpi = 0;
    for (const QString &flag : options.flags) {
        if (flag.startsWith(QLatin1String("--dpi="))) {
            bool ok = false;
            // Skips the six characters of "--dpi=".
            givenDpi = flag.mid(6).toDouble(&ok);
            // Written as a negation so that NaN, which is not above 0, is refused too.
            if (!ok || !(givenDpi > 0) || givenDpi > 2400) {
                DocTool::printError(QStringLiteral("--dpi needs a number above 0 and up to 2400"));
                return 2;
            }
        }
    }
    const QString path = options.positional.first();
    // Checked first because isPdf cannot tell an unreadable file from one that is not a PDF.
    if (!QFileInfo(path).isFile()) {
        DocTool::printError(QStringLiteral("cannot read %1").arg(path));
        return 1;
    }
    if (!isPdf(path)) {
        QImage image(path);
        if (image.isNull()) {
            DocTool::printError(QStringLiteral("cannot read %1 as PDF or image").arg(path));
            return 1;
        }
        // An image without a stated resolution is taken as a 300 dpi scan.
        double dpi = givenDpi > 0 ? givenDpi : image.dotsPerMeterX() > 0 ? image.dotsPerMeterX() * 0.0254 : 300.0;
        // Smaller images are enlarged as well: 2800x2100 gets the scale 0.5 and becomes 1400x1050,
        // 700x350 gets 2 and becomes 1400x700. The dpi above stays that of the source image.
        const double scale = kPreviewLongSide / std::max(image.width(), image.height());
        // The lower limit of 1 keeps very thin images valid: at 5000x1 the scale is 0.28, and the
        // height would round to 0.
        image = image.scaled(std::max(1, qRound(image.width() * scale)), std::max(1, qRound(image.height() * scale)),
                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGBA8888);
        plexa::pdf::PageBitmap bitmap;
        bitmap.width = image.width();
        bitmap.height = image.height();
        bitmap.pixels.resize(std::size_t(image.width()) * std::size_t(image.height()) * 4);
        // Copied row by row, so the tightly packed bitmap does not depend on how QImage lays out
        // its lines.
        for (int y = 0; y < image.height(); ++y)
            std::copy_n(image.constScanLine(y), std::size_t(image.width()) * 4,
                        bitmap.pixels.begin() + std::ptrdiff_t(std::size_t(y) * std::size_t(image.width()) * 4));
        std::printf("page\tverdict\tscore\tdpi\twhite\tink\tmidtone\tedge\taxis\trun\tcells\n");
        printAssessment(1, classify_engineering_raster(bitmap, dpi));
        return 0;
    }
    plexa::pdf::PdfiumParser parser;
    if (!parser.open(path.toStdString())) {
        DocTool::printError(QStringLiteral("cannot open %1 as PDF").arg(path));
        return 1;
    }
    std::printf("page\tverdict\tscore\tdpi\twhite\tink\tmidtone\tedge\taxis\trun\tcells\n");
    for (int page = 0; page < parser.page_count(); ++page) {
        // Without --dpi, the resolution of the page's largest image, else that of the preview.
        double width = 0;
        double height = 0;
        parser.page_size(page, width, height);
        // Pixels per point for the render. A page of 612x792 points gets 1400/792, about 1.768,
        // and the preview resolution used as a fallback below is then 72 times that, about 127
        // dpi. An unknown size gives 0, which prevents the division and later the render.
        const double scale = width > 0 && height > 0 ? kPreviewLongSide / std::max(width, height) : 0;
        double dpi = givenDpi;
        if (!(dpi > 0)) {
            SignalConsumer consumer;
            // A failed walk leaves dpi at 0, so the fallback below applies just as for a page
            // without images.
            if (parser.parse_page(page, consumer))
                dpi = consumer.signals.largest_image_dpi;
            if (!(dpi > 0))
                dpi = 72 * scale;
        }
        plexa::pdf::PageBitmap bitmap;
        // A render that failed may have touched the bitmap, so it is replaced by an empty one, and
        // the page keeps its place in the table.
        if (!(scale > 0) || !parser.render_page(page, scale, bitmap))
            bitmap = plexa::pdf::PageBitmap{}; // judged as unusable: not_engineering, zeros
        printAssessment(page + 1, classify_engineering_raster(bitmap, dpi));
    }
    return 0;
}

int runOcrVariants(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {});
    if (!options.error.isEmpty() || options.positional.size() != 2) {
        DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool ocr variants IMAGE OUTDIR")
                                                    : options.error);
        return 2;
    }
    const plexa::ocr::TextCrop crop = DocTool::loadCrop(options.positional.at(0));
    if (!crop.usable()) {
        DocTool::printError(QStringLiteral("cannot read image %1").arg(options.positional.at(0)));
        return 1;
    }
    const QDir out(options.positional.at(1));
    // Creates missing parent directories too, and succeeds if the directory already exists.
    if (!QDir().mkpath(out.path())) {
        DocTool::printError(QStringLiteral("cannot create %1").arg(out.path()));
        return 1;
    }
    for (const OcrImageVariant &variant : make_ocr_variants(crop, true)) {
        // Wraps the variant's pixels without a copy. The line length is given because the rows are
        // packed, while QImage by default expects lines aligned to four bytes: at width 5 a row
        // has 15 bytes, not 16.
        const QImage image(variant.image.pixels.data(), variant.image.width, variant.image.height,
                           qsizetype(variant.image.width) * 3, QImage::Format_RGB888);
        const QString file = out.filePath(QString::fromStdString(variant.name) + QStringLiteral(".png"));
        if (!image.save(file, "PNG")) {
            DocTool::printError(QStringLiteral("cannot write %1").arg(file));
            return 1;
        }
    }
    // Analyses the crop as loaded, not a variant, and is printed only after all variants are
    // saved.
    const ImageAnalysis a = analyze_image(crop);
    std::printf("low=%d median=%d high=%d contrast_range=%.1f mean_gradient=%.3f colour_ratio=%.4f "
                "light_background=%d low_contrast=%d dark_background=%d\n",
                a.low, a.median, a.high, a.contrast_range, a.mean_gradient, a.colour_ratio, int(a.light_background),
                int(a.low_contrast), int(a.dark_background));
    return 0;
}

int runOcrText(const QStringList &args)
{
    // Any argument is an error, since the text comes from standard input alone.
    if (!args.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool ocr text < LINES"));
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        // The steps run from the inside out: whitespace first, then line artifacts, then units,
        // each on the result of the one before. The role and the match key are taken from the raw
        // line instead.
        const std::string normalised =
            normalize_ocr_engineering_units(normalize_ocr_line_artifacts(normalize_ocr_whitespace(line)));
        std::printf("%s\t%s\t%s\n", ocr_text_role_name(classify_ocr_text_role(line)), ocr_match_key(line).c_str(),
                    normalised.c_str());
    }
    return 0;
}

// These four constants exist for the calls in their initialisers, each of which makes one handler
// known under "ocr".
const bool registeredClassify = DocTool::registerCommand(
    "ocr", "classify", "ocr classify FILE.pdf  page signals and page class, one line per page", &runOcrClassify);
const bool registeredRaster = DocTool::registerCommand(
    "ocr", "raster", "ocr raster FILE.pdf|IMAGE [--dpi D]  engineering raster assessment of 1400 px previews",
    &runOcrRaster);
const bool registeredVariants = DocTool::registerCommand(
    "ocr", "variants", "ocr variants IMAGE OUTDIR  OCR image variants as PNG files, and the image analysis",
    &runOcrVariants);
const bool registeredText = DocTool::registerCommand(
    "ocr", "text", "ocr text  role, match key and normalised form of each line of standard input", &runOcrText);

} // namespace
