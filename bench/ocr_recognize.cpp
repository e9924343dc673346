// Region recognition of the generated A5 zh-en scan (1748 x 2480 px at
// 300 dpi) with the real engines, against its targets:
//   recognize_text_regions outside its passes     target: at most 10% of the engines' time
//   duplicate search (passes outside the engines)  target: at most 1% of the engines' time
// The engines' time is the general, english, independent and advisor seconds
// of the timing line; the engines' own share of them is measured around each
// engine call. Prints regions, crops per pass and inferences saved.
// usage: bench_ocr_recognize [MODEL_DIR]   (default ../Resources/pdf-ocr-models)

#include "pdf/ocr/engines/PaddleV5Advisory.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/MultiPassRecognition.h"
#include "pdf/ocr/scan/RegionPlan.h"
#include "pdf/ocr/scan/StructuredLayout.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>

using namespace plexa::scan_pdf;

namespace {

// Times an engine's own recognize calls; a structured engine stays reachable
// as the lexicon the vote uses.
class TimedEngine : public plexa::ocr::IOcrEngine, public IWordLexicon
{
public:
    // Keeps a reference without owning the engine, so the wrapped engine must outlive this object.
    explicit TimedEngine(plexa::ocr::IOcrEngine &inner) : m_inner(inner) {}
    // Adds the wall time of each forwarded call to the running total, so calls of 0.2 s and 0.3 s
    // leave 0.5 s. A call that throws adds nothing.
    std::vector<plexa::ocr::RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                      const plexa::ocr::OcrOptions &options) override
    {
        QElapsedTimer timer;
        timer.start();
        auto out = m_inner.recognize(crops, options);
        inside += timer.nsecsElapsed() / 1e9;
        return out;
    }
    // The wrapper itself is always an IWordLexicon, whatever it wraps, so the inner engine is
    // asked at run time and one without a lexicon answers false. Lookups are not added to the
    // engine time.
    bool is_dictionary_word(std::string_view word) override
    {
        auto *lexicon = dynamic_cast<IWordLexicon *>(&m_inner);
        return lexicon && lexicon->is_dictionary_word(word);
    }
    // A plain sum with no locking: it relies on calls to one wrapper not overlapping.
    double inside = 0;

private:
    plexa::ocr::IOcrEngine &m_inner;
};

// Returns the number after the first "name=" in the line: "general=1.25" gives 1.25. A name that
// is absent captures nothing and gives 0. The name goes into the pattern unescaped and unanchored,
// so it must hold no regex characters and must not be the tail of an earlier key.
double timingValue(const QString &line, const char *name)
{
    const QRegularExpression re(QStringLiteral("%1=([0-9.]+)").arg(QLatin1String(name)));
    return re.match(line).captured(1).toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string models = argc > 1 ? argv[1]
                                        : QString(QCoreApplication::applicationDirPath()
                                           + QStringLiteral("/../Resources/pdf-ocr-models")).toStdString();
    QTemporaryDir scratch;
    QProcess make;
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(ZVK_BENCH_DIR "/../tests/data/ocr/make_scans.py"), scratch.path(),
                QStringLiteral("zh-en-a5")});
    // Waits without a time limit; a false result also covers a script that could not be started.
    if (!make.waitForFinished(-1) || make.exitCode() != 0) {
        std::fprintf(stderr, "make_scans.py failed: %s\n", make.readAllStandardError().constData());
        return 1;
    }
    plexa::pdf::PdfiumParser parser;
    plexa::pdf::PageBitmap page;
    // Page sizes are in points, 72 to the inch, so 300 / 72 gives about 4.17 pixels a point.
    if (!parser.open(scratch.filePath(QStringLiteral("zh-en-a5.pdf")).toStdString())
        || !parser.render_page(0, 300.0 / 72.0, page)) {
        std::fprintf(stderr, "cannot render the A5 page\n");
        return 1;
    }
    auto detector = plexa::ocr::create_paddle_text_detector(models);
    auto primary = plexa::ocr::create_paddle_ocr_engine(models);
    auto structured = create_structured_tesseract_ocr_engine(models);
    auto advisory = create_paddle_v5_advisory_ocr_engine(models);
    // dynamic_cast of a null pointer is null, so the test below catches both a missing engine and
    // one without the layout interface. The advisory engine is left out of that test because the
    // run can do without it.
    auto *layoutEngine = dynamic_cast<IStructuredOcrEngine *>(structured.get());
    if (!detector || !primary || !layoutEngine) {
        std::fprintf(stderr, "engines missing in %s\n", models.c_str());
        return 1;
    }

    PageRewriteReport report;
    report.kind = PageKind::scanned;
    std::vector<plexa::ocr::TextRegion> detected;
    // Each detected region is replaced by the pieces it yields at vertical rules, so the plan is
    // built from pieces, not from the detector's own boxes.
    for (const auto &region : detect_regions(page, *detector, 1536, 128, report.log, {}, nullptr))
        for (const auto &piece : split_text_region_at_vertical_rules(page, region))
            detected.push_back(piece);
    // Layout uses the bare structured engine before any wrapper or timer exists, so its cost
    // enters neither the engine time nor the recognition time.
    OcrRegionPlan plan =
        build_ocr_region_plan(detected, split_mixed_layout_regions(build_structured_ocr_layout(page, *layoutEngine, "ch+en", report.log)));
    bypass_immutable_layout_regions(plan, report, 0.6);

    TimedEngine timedPrimary(*primary);
    TimedEngine timedIndependent(*structured);
    // Stays null without an advisory engine; the null is passed on to recognition and counts as 0
    // s in the engine sum.
    std::unique_ptr<TimedEngine> timedAdvisory = advisory ? std::make_unique<TimedEngine>(*advisory) : nullptr;
    std::vector<bool> accepted;
    std::vector<std::string> texts;
    QElapsedTimer timer;
    timer.start();
    const auto released = recognize_text_regions(page, plan.regions, plan.from_layout, plan.took_detected,
                                                 plan.secondary_candidate, plan.readings, timedPrimary,
                                                 &timedIndependent, 0.6, timedAdvisory.get(), true, false, "ch+en",
                                                 report, accepted, texts, {});
    const double recognizeSeconds = timer.nsecsElapsed() / 1e9;

    // Takes the last log entry as the timing line, so nothing may be logged between recognition
    // and this read. With another entry last, the names would not be found and the passes would
    // sum to 0.
    const QString line = QString::fromStdString(report.log.back());
    const double passes = timingValue(line, "general") + timingValue(line, "english")
                          + timingValue(line, "independent") + timingValue(line, "advisor");
    // Measured inside the calls that the passes make, so the passes minus this sum is the work
    // done around the engines.
    const double engines = timedPrimary.inside + timedIndependent.inside + (timedAdvisory ? timedAdvisory->inside : 0);
    // Prints the timing line from after its first "; ", so "a; b; c" shows as "b; c".
    std::printf("A5 zh-en page %d x %d: %zu regions, %zu released; %s\n", page.width, page.height,
                plan.regions.size(), released.size(), qPrintable(line.section(QLatin1String("; "), 1)));
    std::printf("advisory engine: %s\n", advisory ? "v5" : "none (no rec_en_v5.onnx)");
    std::printf("recognize_text_regions %.3f s, passes %.3f s, engines %.3f s\n", recognizeSeconds, passes, engines);
    // With 5.5 s in total and 5.0 s of passes, this prints 0.500 s = 10.00%.
    std::printf("outside the passes: %.3f s = %.2f%% of the passes  target: <= 10%%\n", recognizeSeconds - passes,
                100 * (recognizeSeconds - passes) / passes);
    // The base here is the engine time, not the passes: 5.00 s of passes around 4.96 s of engines
    // gives 0.0400 s = 0.806%.
    std::printf("duplicate search (passes outside the engines): %.4f s = %.3f%% of the engines  target: <= 1%%\n",
                passes - engines, 100 * (passes - engines) / engines);
    // Missed targets do not change the exit code; only a failed setup returns 1.
    return 0;
}
