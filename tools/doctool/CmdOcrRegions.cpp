/*
 * Builds the region plan of one page, prints it as a tab-separated table and can draw it over the
 * page. The page comes from a rendered PDF page or an image file, and both end in the same
 * four-byte pixel bitmap, which detection, layout and overlay share. Detection is required, while
 * the structured layout step is skipped if its engine is not available. The two stages are timed
 * one after the other with the same start variable. The table is printed before the overlay is
 * written, so a failed overlay returns 1 after full output.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/StructuredLayout.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"
#include "pdf/reader/PdfiumParser.h"

#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>

// doctool ocr regions [--models DIR] [--dpi D] [--overlay OUT.png] FILE.pdf PAGE | IMAGE:
// the region plan of a scanned page, one line per entry in plan order:
// index, box, score, source ("detected" or "layout"), number of readings and
// the first reading. Standard error: the page's log lines, then the counters
// and stage times. The overlay marks detected regions red and layout regions blue.
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back, so a change of the system time cannot distort a stage time.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int runOcrRegions(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {}, {QStringLiteral("--models"), QStringLiteral("--dpi"), QStringLiteral("--overlay")});
    const QString usage =
        QStringLiteral("usage: doctool ocr regions [--models DIR] [--dpi D] [--overlay OUT.png] FILE.pdf PAGE | IMAGE");
    if (!options.error.isEmpty() || options.positional.isEmpty() || options.positional.size() > 2) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    double dpi = 300;
    QString overlay;
    for (const QString &flag : options.flags) {
        const QString value = flag.section(QLatin1Char('='), 1);
        if (flag.startsWith(QLatin1String("--dpi="))) {
            bool ok = false;
            dpi = value.toDouble(&ok);
            if (!ok || dpi < 36 || dpi > 1200) {
                DocTool::printError(QStringLiteral("--dpi is a number from 36 to 1200"));
                return 2;
            }
        } else if (flag.startsWith(QLatin1String("--overlay="))) {
            overlay = value;
        }
    }

    plexa::pdf::PageBitmap page;
    // Two arguments mean a PDF and a page number, one means an image file.
    if (options.positional.size() == 2) {
        bool ok = false;
        const int number = options.positional.at(1).toInt(&ok);
        plexa::pdf::PdfiumParser parser;
        if (!parser.open(options.positional.at(0).toStdString())) {
            DocTool::printError(QStringLiteral("cannot open PDF %1").arg(options.positional.at(0)));
            return 1;
        }
        // The number is judged after the file is opened because its upper limit, also shown in the
        // message, is the page count.
        if (!ok || number < 1 || number > parser.page_count()) {
            DocTool::printError(QStringLiteral("no page %1 (1..%2)").arg(options.positional.at(1)).arg(parser.page_count()));
            return 2;
        }
        // The parser counts pages from 0 and takes a scale relative to 72 units per inch. At 300
        // dpi the scale is about 4.167, so a page 612 points wide becomes 2550 pixels wide.
        if (!parser.render_page(number - 1, dpi / 72.0, page)) {
            DocTool::printError(QStringLiteral("cannot render page %1").arg(number));
            return 1;
        }
    } else {
        const plexa::ocr::TextCrop image = DocTool::loadCrop(options.positional.at(0));
        if (!image.usable()) {
            DocTool::printError(QStringLiteral("cannot read image %1").arg(options.positional.at(0)));
            return 1;
        }
        page.width = image.width;
        page.height = image.height;
        // Widening to size_t before multiplying keeps the product from overflowing int on large
        // images.
        page.pixels.resize(std::size_t(image.width) * std::size_t(image.height) * 4);
        // Spreads three-byte pixels into four-byte ones with full opacity. Pixel 2 is read from
        // bytes 6 to 8 and written to bytes 8 to 10, with 255 in byte 11.
        for (std::size_t i = 0, n = std::size_t(image.width) * std::size_t(image.height); i < n; ++i) {
            std::copy_n(image.pixels.data() + i * 3, 3, page.pixels.data() + i * 4);
            page.pixels[i * 4 + 3] = 255;
        }
    }

    const std::string models = DocTool::ocrModelsDir(options.flags).toStdString();
    auto detector = plexa::ocr::create_paddle_text_detector(models);
    if (!detector) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: detector"));
        return 2;
    }
    auto engine = plexa::scan_pdf::create_structured_tesseract_ocr_engine(models);
    // Null if the engine is missing or has no structured interface. The pointer borrows from
    // engine, which has to stay alive until the layout is built.
    auto *structured = dynamic_cast<plexa::scan_pdf::IStructuredOcrEngine *>(engine.get());

    std::vector<std::string> log;
    plexa::scan_pdf::DetectionStats stats;
    // Started after the engines are created, so the time to create them is not part of detect_s.
    auto start = Clock::now();
    std::vector<plexa::ocr::TextRegion> detected;
    try {
        // The detection time also includes this cutting at vertical rules. The counters printed at
        // the end are collected in stats.
        for (const auto &region : plexa::scan_pdf::detect_regions(page, *detector, 1536, 128, log, {}, &stats))
            for (const auto &piece : plexa::scan_pdf::split_text_region_at_vertical_rules(page, region))
                detected.push_back(piece);
    } catch (const std::exception &e) {
        DocTool::printError(QString::fromUtf8(e.what()));
        return 1;
    }
    const double detectSeconds = secondsSince(start);
    // Restarted so that the second time covers the layout stage alone; without a structured engine
    // it is close to zero.
    start = Clock::now();
    std::vector<plexa::scan_pdf::StructuredLayoutRegion> layout;
    if (structured)
        layout = plexa::scan_pdf::split_mixed_layout_regions(
            plexa::scan_pdf::build_structured_ocr_layout(page, *structured, "ch+en", log));
    const double structuredSeconds = secondsSince(start);
    const plexa::scan_pdf::OcrRegionPlan plan = plexa::scan_pdf::build_ocr_region_plan(detected, layout);

    // regions, readings and from_layout are parallel: entry i of each belongs to the same region.
    // A region may have no reading, and its last column is then empty.
    for (std::size_t i = 0; i < plan.regions.size(); ++i) {
        const auto &r = plan.regions[i];
        const auto &readings = plan.readings[i];
        std::printf("%zu\t%.1f\t%.1f\t%.1f\t%.1f\t%.3f\t%s\t%zu\t%s\n", i, r.x0, r.y0, r.x1, r.y1, r.score,
                    plan.from_layout[i] ? "layout" : "detected", readings.size(),
                    readings.empty() ? "" : readings.front().text.c_str());
    }
    for (const std::string &line : log)
        std::fprintf(stderr, "%s\n", line.c_str());
    // This goes to standard error, so standard output holds nothing but the table.
    std::fprintf(stderr, "tiles=%llu inference_passes=%llu detect_s=%.3f structured_s=%.3f\n",
                 static_cast<unsigned long long>(stats.tiles), static_cast<unsigned long long>(stats.inference_passes),
                 detectSeconds, structuredSeconds);

    if (!overlay.isEmpty()) {
        // This QImage only wraps the page's pixels, so page must outlive it. The conversion below
        // makes a separate image to paint on, and the page itself stays unchanged.
        QImage image(page.pixels.data(), page.width, page.height, page.width * 4, QImage::Format_RGBA8888);
        QImage out = image.convertToFormat(QImage::Format_RGB32);
        QPainter painter(&out);
        for (std::size_t i = 0; i < plan.regions.size(); ++i) {
            const auto &r = plan.regions[i];
            painter.setPen(QPen(plan.from_layout[i] ? Qt::blue : Qt::red, 2));
            // Plan boxes are drawn without scaling, as they are in the pixels of the page bitmap.
            painter.drawRect(QRectF(QPointF(r.x0, r.y0), QPointF(r.x1, r.y1)));
        }
        // Painting has to be finished before the image is saved.
        painter.end();
        // QImage picks the file format from the extension of the given name.
        if (!out.save(overlay)) {
            DocTool::printError(QStringLiteral("cannot write %1").arg(overlay));
            return 1;
        }
    }
    return 0;
}

const bool ocrRegionsRegistered = DocTool::registerCommand("ocr", "regions",
    "ocr regions [--models DIR] [--dpi D] [--overlay OUT.png] FILE.pdf PAGE | IMAGE  region plan of a "
    "scanned page",
    &runOcrRegions);

} // namespace
