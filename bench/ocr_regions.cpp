// Text-region detection, fragment joins and ownership on A4 pages at 300 dpi
// (2480 x 3508 px), against their targets:
//   detect_regions outside the detector's calls        target: at most 5% of the detector time
//   build_structured_ocr_layout outside the engine      target: at most 5% of the engine time
//   merge of 50,000 detector candidates                 target: under 1 s
//   coalesce + merge + de-duplication of 5,000 texts    target: under 1 s in all
//   refine_text_ownership of 300 texts                  target: under 0.2 s
// The detector is PaddleOCR's when a model folder is given, else a stand-in
// that spends 40 ms per call; likewise the structured engine is Tesseract's
// or a stand-in spending 200 ms per call. The structured layout reads the
// generated zh-en A4 scan (tests/data/ocr/make_scans.py), the rest a page of
// letter-like marks. Usage: bench_ocr_regions [MODEL_DIR]

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/StructuredLayout.h"
#include "pdf/ocr/scan/TextFragments.h"
#include "pdf/ocr/scan/TextOwnership.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

using namespace plexa::scan_pdf;
using plexa::ocr::TextCrop;
using plexa::ocr::TextRegion;

namespace {

// Both sizes serve a4Page, the random ranges in main and the width and height passed along with
// page.pixels, so the raster and the size stated for it stay in step.
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

double seconds(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e9;
}

// Times the detector's own calls.
class TimedDetector : public plexa::ocr::ITextDetector
{
public:
    // The inner detector is borrowed and must outlive this wrapper. Null selects the built-in
    // timed reply instead.
    explicit TimedDetector(plexa::ocr::ITextDetector *inner) : m_inner(inner) {}
    void keep_working_memory(bool keep) override
    {
        if (m_inner)
            m_inner->keep_working_memory(keep);
    }
    std::vector<TextRegion> detect(const TextCrop &image) override
    {
        QElapsedTimer timer;
        timer.start();
        std::vector<TextRegion> boxes;
        if (m_inner) {
            boxes = m_inner->detect(image);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            // A box is placed only where it fits whole. An image of 1536 x 1536 gets columns at x
            // = 20 to 1320 and rows at y = 20 to 1460, so 6 x 25 = 150 boxes.
            for (int y = 20; y + 30 < image.height; y += 60)
                for (int x = 20; x + 200 < image.width; x += 260)
                    boxes.push_back({double(x), double(y), x + 200.0, y + 30.0, 0.8});
        }
        // The sum runs over the life of the object, with no lock around it. main subtracts it from
        // the wall time of the whole call, which has a meaning only when the detect calls follow
        // one another and do not overlap.
        inside += seconds(timer);
        return boxes;
    }
    // Without an inner detector the null test decides, and the answer is false.
    bool last_detection_truncated() const override { return m_inner && m_inner->last_detection_truncated(); }
    double inside = 0;

private:
    plexa::ocr::ITextDetector *m_inner;
};

// Times the structured engine's own calls.
class TimedStructuredEngine : public IStructuredOcrEngine
{
public:
    // Borrowed like the detector above: the caller keeps the engine alive, and null selects the
    // fixed reply of recognize_structured.
    explicit TimedStructuredEngine(IStructuredOcrEngine *inner) : m_inner(inner) {}
    std::vector<StructuredOcrWord> recognize_structured(const TextCrop &image,
                                                        const plexa::ocr::OcrOptions &options) override
    {
        QElapsedTimer timer;
        timer.start();
        std::vector<StructuredOcrWord> words;
        if (m_inner) {
            words = m_inner->recognize_structured(image, options);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // One word per 100 px of height, as long as its 40 px fit. A page 3508 px high gets y
            // = 200 to 3400, which is 33 words.
            for (int y = 200; y + 40 < image.height; y += 100)
                words.push_back({"NOTES 12", 0.9, 150, double(y), 400, y + 40.0});
        }
        inside += seconds(timer);
        return words;
    }
    double inside = 0;

private:
    IStructuredOcrEngine *m_inner;
};

// The generated zh-en A4 scan at 300 dpi; empty when it cannot be made.
plexa::pdf::PageBitmap scannedA4Page()
{
    plexa::pdf::PageBitmap page;
    // The folder and the PDF in it are deleted on return, so the page has to be rendered to pixels
    // before that. The parser is declared later and therefore closes first.
    QTemporaryDir scratch;
    QProcess make;
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(ZVK_BENCH_DIR "/../tests/data/ocr/make_scans.py"), scratch.path(),
                QStringLiteral("zh-en-a4")});
    // -1 waits without a time limit. A Python that cannot be started makes the wait return false,
    // so that case ends here as well as a script that reports an error.
    if (!make.waitForFinished(-1) || make.exitCode() != 0) {
        std::fprintf(stderr, "make_scans.py failed: %s\n", make.readAllStandardError().constData());
        return page;
    }
    plexa::pdf::PdfiumParser parser;
    // PDF units are 1/72 inch, so 300 / 72 gives 300 pixels per inch. A page that failed to render
    // is reset, because main recognises failure by a width of 0.
    if (!parser.open(scratch.filePath(QStringLiteral("zh-en-a4.pdf")).toStdString())
        || !parser.render_page(0, 300.0 / 72.0, page))
        page = {};
    return page;
}

// Paints hollow marks, 12 px wide with 6 px between them, in 55 rows of 126. The first row starts
// at y = 100 and the last at y = 3340, the same 55 rows at which lineTexts places its boxes.
plexa::pdf::PageBitmap a4Page()
{
    plexa::pdf::PageBitmap page;
    page.width = kWidth;
    page.height = kHeight;
    // Four bytes per pixel, all 255, which is opaque white: 2480 x 3508 x 4 = 34,799,360 bytes.
    // Widening to size_t comes before the multiplication.
    page.pixels.assign(std::size_t(kWidth) * kHeight * 4, 255);
    // Rows of letter-like marks, 30 px tall, 60 px apart.
    for (int y = 100; y + 30 < kHeight - 100; y += 60)
        for (int x = 100; x + 12 < kWidth - 100; x += 18)
            for (int dy = 0; dy < 30; ++dy)
                for (int dx = 0; dx < 12; ++dx)
                    if (dy < 3 || dy > 26 || dx < 3 || dx > 8) {
                        // Only the border of the mark is inked, 3 px thick, which leaves a hole of
                        // 6 x 24 px. The fourth byte keeps its 255.
                        std::uint8_t *p = page.pixels.data() + (std::size_t(y + dy) * kWidth + x + dx) * 4;
                        p[0] = p[1] = p[2] = 20;
                    }
    return page;
}

// Draws each word from the caller's generator, so the texts depend on what was drawn from it
// before.
std::vector<ReconstructedText> lineTexts(int count, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> word(0, 5);
    static const char *words[] = {"GENERAL", "NOTES", "ITEM", "12", "DN50", "SEE"};
    std::vector<ReconstructedText> texts;
    for (int k = 0; k < count; ++k) {
        const int line = k / 10;
        const int col = k % 10;
        ReconstructedText t;
        t.text = words[word(rng)];
        t.confidence = 0.9;
        t.x0 = 100 + col * 230;
        t.x1 = t.x0 + 224;
        t.y0 = 100 + (line % 55) * 60 + (line / 55) * 2;
        t.y1 = t.y0 + 30;
        texts.push_back(t);
    }
    return texts;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const plexa::pdf::PageBitmap page = a4Page();

    // Owns the detector that TimedDetector merely points to, so it is declared before the wrapper
    // and destroyed after it.
    std::unique_ptr<plexa::ocr::ITextDetector> paddle;
    if (argc > 1) {
        paddle = plexa::ocr::create_paddle_text_detector(argv[1]);
        if (!paddle) {
            std::fprintf(stderr, "no text detector in %s\n", argv[1]);
            return 1;
        }
    }
    TimedDetector detector(paddle.get());
    std::vector<std::string> log;
    DetectionStats stats;
    QElapsedTimer timer;
    timer.start();
    const auto regions = detect_regions(page, detector, 1536, 128, log, {}, &stats);
    // Read before printing, so that console output does not count as time outside the detector.
    const double total = seconds(timer);
    // The percentage is taken of the detector's time, not of the total: 0.84 s in all with 0.80 s
    // inside the detector is 0.04 / 0.80 = 5%.
    std::printf("detect_regions (%s): %zu regions, %llu tiles, %llu passes, detector %.3f s, outside %.3f s = %.2f%%"
                "  target: <= 5%%\n",
                paddle ? "PaddleOCR" : "stand-in", regions.size(), (unsigned long long)stats.tiles,
                (unsigned long long)stats.inference_passes, detector.inside, total - detector.inside,
                100 * (total - detector.inside) / detector.inside);

    const plexa::pdf::PageBitmap scan = scannedA4Page();
    if (scan.width == 0) {
        std::fprintf(stderr, "cannot render the generated A4 scan\n");
        return 1;
    }
    std::unique_ptr<plexa::ocr::IOcrEngine> tesseract;
    // A second view of the object that tesseract owns. It stays null without a model folder, which
    // makes the wrapper answer by itself.
    IStructuredOcrEngine *structured = nullptr;
    if (argc > 1) {
        tesseract = create_structured_tesseract_ocr_engine(argv[1]);
        // A dynamic_cast of a null pointer is null too, so the one test below covers both a
        // factory that returned nothing and an engine without the structured interface.
        structured = dynamic_cast<IStructuredOcrEngine *>(tesseract.get());
        if (!structured) {
            std::fprintf(stderr, "no structured engine in %s\n", argv[1]);
            return 1;
        }
    }
    TimedStructuredEngine engine(structured);
    timer.restart();
    const auto layout = build_structured_ocr_layout(scan, engine, "ch+en", log);
    const double layoutTotal = seconds(timer);
    std::printf("build_structured_ocr_layout (%s, %d x %d scan): %zu regions, engine %.3f s, outside %.3f s = %.2f%%"
                "  target: <= 5%%\n",
                structured ? "Tesseract" : "stand-in", scan.width, scan.height, layout.size(), engine.inside,
                layoutTotal - engine.inside, 100 * (layoutTotal - engine.inside) / engine.inside);

    // The fixed seed repeats the same boxes in each run of a build, so the kept counts can be
    // compared. The generator is used again for lineTexts, so another number of candidates also
    // changes the words there.
    std::mt19937 rng(7);
    // The margins leave room for the box and its jitter: the right edge reaches at most 2180 + 240
    // + 6 = 2426 and the bottom at most 3468 + 30 + 6 = 3504. Left and top can go down to -6.
    std::uniform_real_distribution<double> x(0, kWidth - 300);
    std::uniform_real_distribution<double> y(0, kHeight - 40);
    std::uniform_real_distribution<double> jitter(-6, 6);
    std::uniform_real_distribution<double> score(0.3, 1.0);
    std::vector<TextRegion> candidates;
    // About three variants' worth of boxes per line piece.
    while (candidates.size() < 50000) {
        // The three boxes share one origin and differ by up to 6 px per edge, so they overlap
        // heavily. The size is tested once per three boxes, so the loop ends at 50,001 and not at
        // 50,000. Braces evaluate their values from left to right, which fixes the order of the
        // draws.
        const double x0 = x(rng);
        const double y0 = y(rng);
        for (int v = 0; v < 3; ++v)
            candidates.push_back({x0 + jitter(rng), y0 + jitter(rng), x0 + 240 + jitter(rng), y0 + 30 + jitter(rng),
                                  score(rng)});
    }
    timer.restart();
    const auto merged = merge_detected_candidates(candidates);
    std::printf("merge of %zu candidates: %.3f s (%zu kept)  target: < 1 s\n", candidates.size(), seconds(timer),
                merged.size());

    const auto texts = lineTexts(5000, rng);
    timer.restart();
    // Each step takes the result of the one before, and the timer covers the three together. The
    // pixels are those of a4Page, hence kWidth and kHeight and not the size of the scan.
    const auto coalesced = coalesce_adjacent_text_fragments(page.pixels, kWidth, kHeight, texts);
    const auto joined = merge_overlapping_text_fragments(coalesced);
    const auto unique = deduplicate_reconstructed_text(joined);
    std::printf("coalesce + merge + de-duplication of %zu texts: %.3f s (%zu left)  target: < 1 s\n", texts.size(),
                seconds(timer), unique.size());

    // 300 tall boxes of two lines each: every one is analysed.
    std::vector<ReconstructedText> tall;
    // Six columns and 50 rows of boxes, 90 px tall at a step of 60 px. Box 0 spans y = 100 to 190
    // and holds the marks at 100 to 130 and at 160 to 190. Box 6 starts at 160, so it shares its
    // first line with the second line of box 0.
    for (int k = 0; k < 300; ++k) {
        ReconstructedText t;
        t.text = "ABCDEFGHIJKLMNOP";
        t.x0 = 100 + (k % 6) * 380;
        t.x1 = t.x0 + 360;
        t.y0 = 100 + (k / 6) * 60;
        t.y1 = t.y0 + 90;
        tall.push_back(t);
    }
    // 600 identical boxes in the blank margin, since the marks begin at 100. They are two thirds
    // of the 900 texts, so the usual height in the list is 20 px and the tall boxes stand out with
    // 4.5 times that.
    for (int k = 0; k < 600; ++k) {
        ReconstructedText t;
        t.text = "AB";
        t.x0 = 10;
        t.x1 = 40;
        t.y0 = 10;
        t.y1 = 30;
        tall.push_back(t);
    }
    std::uint64_t refined = 0;
    std::uint64_t rejected = 0;
    timer.restart();
    refine_text_ownership(page.pixels, kWidth, kHeight, tall, &refined, &rejected, nullptr);
    std::printf("refine_text_ownership of 300 analysed texts: %.3f s (refined %llu, rejected %llu)  target: < 0.2 s\n",
                seconds(timer), (unsigned long long)refined, (unsigned long long)rejected);
    // The targets are printed for the reader. A slow run still exits with 0, and 1 is kept for
    // missing models or a missing scan.
    return 0;
}
