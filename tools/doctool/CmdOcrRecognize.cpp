/*
 * Runs one scanned page through text detection, layout analysis, region planning and recognition,
 * and prints a table of the outcome. Detected regions and the optional structured layout are
 * merged into one plan, which then loses its immutable layout regions before the recognizers see
 * it. The same plan, report and result vectors pass from step to step, so the order of the calls
 * matters. With --audit a second bypass and the audit work on the recognition results, and their
 * table takes the place of the votes. Output is written only after all steps succeed.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/PaddleV5Advisory.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr.h"
#include "pdf/ocr/scan/CompletenessAudit.h"
#include "pdf/ocr/scan/MultiPassRecognition_p.h"
#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/StructuredLayout.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <cstdio>
#include <sstream>

// doctool ocr recognize [--models DIR] [--dpi D] [--russian] [--min-confidence F] FILE.pdf PAGE | IMAGE:
// detection, layout and region plan as "ocr regions", the immutable layout
// regions taken out, then region recognition as the rewriter runs it on a
// scanned page (default lane, or the Russian lane with --russian). Standard
// output: the votes table; standard error: the page's log lines, the timing
// line last. With --audit, the immutable bypass and the completeness audit
// follow: the completeness table replaces the votes table, and a line of the
// audit's figures comes before the log lines.
namespace {

int runOcrRecognize(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--russian"), QStringLiteral("--audit")},
        {QStringLiteral("--models"), QStringLiteral("--dpi"), QStringLiteral("--min-confidence")});
    const QString usage = QStringLiteral("usage: doctool ocr recognize [--models DIR] [--dpi D] [--russian] "
                                         "[--min-confidence F] [--audit] FILE.pdf PAGE | IMAGE");
    if (!options.error.isEmpty() || options.positional.isEmpty() || options.positional.size() > 2) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    double dpi = 300;
    double minConfidence = 0.6;
    const bool russian = options.flags.contains(QStringLiteral("--russian"));
    const bool audit = options.flags.contains(QStringLiteral("--audit"));
    // The two switches were read above; this loop handles just the flags with numeric values and
    // leaves --models to ocrModelsDir.
    for (const QString &flag : options.flags) {
        const QString value = flag.section(QLatin1Char('='), 1);
        bool ok = true;
        if (flag.startsWith(QLatin1String("--dpi="))) {
            dpi = value.toDouble(&ok);
            if (!ok || dpi < 36 || dpi > 1200) {
                DocTool::printError(QStringLiteral("--dpi is a number from 36 to 1200"));
                return 2;
            }
        } else if (flag.startsWith(QLatin1String("--min-confidence="))) {
            minConfidence = value.toDouble(&ok);
            // The negated range test also refuses NaN, for which both comparisons are false.
            if (!ok || !(minConfidence >= 0 && minConfidence <= 1)) {
                DocTool::printError(QStringLiteral("--min-confidence is a number from 0 to 1"));
                return 2;
            }
        }
    }

    QString error;
    int exitCode = 0;
    // Failure is told by a non-empty error text, and the loader also picks the exit code that goes
    // with it.
    const plexa::pdf::PageBitmap page = DocTool::loadScanPage(options.positional, dpi, &error, &exitCode);
    if (!error.isEmpty()) {
        DocTool::printError(error);
        return exitCode;
    }

    const std::string models = DocTool::ocrModelsDir(options.flags).toStdString();
    // The lane names the languages for the layout and recognition steps. In the Russian lane it is
    // also the language list of both Tesseract engines; in the default lane the structured engine
    // is created without a list and uses its own default.
    const std::string lane = russian ? "rus+eng" : "ch+en";
    auto detector = plexa::ocr::create_paddle_text_detector(models);
    auto primary = russian ? plexa::ocr::create_tesseract_ocr_engine(models, lane)
                           : plexa::ocr::create_paddle_ocr_engine(models);
    auto structured = russian ? plexa::scan_pdf::create_structured_tesseract_ocr_engine(models, lane)
                              : plexa::scan_pdf::create_structured_tesseract_ocr_engine(models);
    // The advisory engine belongs to the default lane only; in the Russian lane the pointer stays
    // null.
    auto advisory = russian ? nullptr : plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(models);
    // Only the detector and the primary recognizer are required. The structured and advisory
    // engines may be null, and are handed on as plain pointers. If the detector exists when this
    // test fails, the recognizer must be the missing one, which is how the message is chosen.
    if (!detector || !primary) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: %1").arg(detector ? "recognizer" : "detector"));
        return 2;
    }

    plexa::scan_pdf::PageRewriteReport report;
    // The report counts pages from 0, so the argument "3" becomes 2. A single image is page 0.
    report.page_index = options.positional.size() == 2 ? options.positional.at(1).toInt() - 1 : 0;
    report.kind = plexa::scan_pdf::PageKind::scanned;
    std::ostringstream votes;
    std::string table;
    plexa::scan_pdf::CompletenessAudit figures;
    try {
        std::vector<plexa::ocr::TextRegion> detected;
        // Each detected region is cut at vertical rules before planning, so one region may add
        // several pieces to the list. The log goes to the report, and the null last argument asks
        // for no detection statistics.
        for (const auto &region : plexa::scan_pdf::detect_regions(page, *detector, 1536, 128, report.log, {}, nullptr))
            for (const auto &piece : plexa::scan_pdf::split_text_region_at_vertical_rules(page, region))
                detected.push_back(piece);
        std::vector<plexa::scan_pdf::StructuredLayoutRegion> layout;
        // A null or unstructured engine leaves layout empty, and the plan is then built from the
        // detected regions alone.
        if (auto *engine = dynamic_cast<plexa::scan_pdf::IStructuredOcrEngine *>(structured.get()))
            layout = plexa::scan_pdf::split_mixed_layout_regions(
                plexa::scan_pdf::build_structured_ocr_layout(page, *engine, lane, report.log));
        plexa::scan_pdf::OcrRegionPlan plan = plexa::scan_pdf::build_ocr_region_plan(detected, layout);
        // This must come before recognition, since it changes the plan whose regions and parallel
        // vectors are passed on below.
        plexa::scan_pdf::bypass_immutable_layout_regions(plan, report, minConfidence);
        std::vector<bool> accepted;
        std::vector<std::string> texts;
        // The votes table is written to the stream as recognition goes. accepted and texts go in
        // empty and are read again by the audit steps, together with the returned found.
        std::vector<plexa::scan_pdf::ReconstructedText> found = plexa::scan_pdf::detail::recognize_text_regions_into(
            &votes, page, plan.regions, plan.from_layout, plan.took_detected, plan.secondary_candidate,
            plan.readings, *primary, structured.get(), minConfidence, advisory.get(), !russian, russian, lane, report,
            accepted, texts, {});
        table = votes.str();
        if (audit) {
            // The bypass comes before the audit and the table, so that both work from the state it
            // leaves in the shared vectors.
            plexa::scan_pdf::bypass_immutable_recognized_regions(plan.regions, plan.readings, accepted, texts, found,
                                                                 report);
            figures = plexa::scan_pdf::audit_ocr_completeness(plan.regions, plan.from_layout, accepted, texts, found,
                                                              report.page_index);
            table = plexa::scan_pdf::completeness_table(plan.regions, plan.from_layout, accepted, texts, found);
        }
    } catch (const std::exception &e) {
        DocTool::printError(QString::fromUtf8(e.what()));
        return 1;
    }
    // Written by length, so percent signs in recognised text are not taken as formats and no
    // newline is added.
    std::fwrite(table.data(), 1, table.size(), stdout);
    if (audit)
        std::fprintf(stderr, "%s\n",
                     QStringLiteral("qualified=%1 missing=%2 required_extent=%3 recognized_extent=%4 coverage=%5")
                         .arg(figures.qualified_regions)
                         .arg(figures.missing_regions)
                         .arg(QString::number(figures.required_extent, 'f', 3),
                              QString::number(figures.recognized_extent, 'f', 3),
                              QString::number(figures.coverage, 'f', 6))
                         .toUtf8()
                         .constData());
    for (const std::string &line : report.log)
        std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}

// The value is never read; the initialiser is there for its call, which ties the two command words
// to the handler.
const bool ocrRecognizeRegistered = DocTool::registerCommand("ocr", "recognize",
    "ocr recognize [--models DIR] [--dpi D] [--russian] [--min-confidence F] [--audit] FILE.pdf PAGE | IMAGE "
    " "
    "votes of a scanned page's regions (--audit: its completeness table)",
    &runOcrRecognize);

} // namespace
