// Embedded text evidence, the completeness audit and block completion,
// against their targets:
//   reconstruct_embedded_source_text, 3,000 annotations, A1 page at 450 dpi   target: under 2 s
//   audit_ocr_completeness of 5,000 regions and texts                         target: under 1 s
//   complete_structured_multiline_blocks outside the engine, zh-en A5 page    target: at most 5% of the engine time
// The block engine is the English structured Tesseract engine when a model
// folder is given, else a stand-in that spends 40 ms of CPU per call.
// Usage: bench_ocr_evidence [MODEL_DIR] (with OMP_THREAD_LIMIT=1 on a shared
// machine: Tesseract's OpenMP threads spin when cores are busy).

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/CompletenessAudit.h"
#include "pdf/ocr/scan/EmbeddedTextEvidence.h"
#include "pdf/reader/PdfiumParser.h"

#include "BenchSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace plexa::scan_pdf;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

namespace {

double seconds(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e9;
}

void paint(plexa::pdf::PageBitmap &page, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            std::uint8_t *p = page.pixels.data() + (std::size_t(y) * std::size_t(page.width) + std::size_t(x)) * 4;
            p[0] = p[1] = p[2] = 20;
        }
}

// A1 (1684 x 2384 pt) at 450 dpi, 60 x 50 labels of ten letter-like marks
// 40 px tall, each under one annotation.
void evidenceFigure()
{
    plexa::pdf::PageBitmap page;
    page.page_width = 1684;
    page.page_height = 2384;
    const double scale = 450.0 / 72.0;
    page.width = int(page.page_width * scale + 0.5);
    page.height = int(page.page_height * scale + 0.5);
    page.pixels.assign(std::size_t(page.width) * std::size_t(page.height) * 4, 255);
    std::vector<plexa::pdf::EmbeddedTextEvidence> evidence;
    for (int row = 0; row < 50; ++row) {
        for (int col = 0; col < 60; ++col) {
            const int x = 40 + col * 175;
            const int y = 60 + row * 296;
            // S-like marks: no stroke runs the whole height, as a rule would.
            for (int k = 0; k < 10; ++k) {
                const int left = x + k * 14;
                paint(page, left, y, left + 11, y + 3);
                paint(page, left, y + 19, left + 11, y + 22);
                paint(page, left, y + 37, left + 11, y + 40);
                paint(page, left, y, left + 3, y + 21);
                paint(page, left + 8, y + 19, left + 11, y + 40);
            }
            plexa::pdf::EmbeddedTextEvidence e;
            e.text = L"HOLE %%c25 THRU";
            e.x_min = (x - 4) / scale;
            e.x_max = (x + 142) / scale;
            e.y_max = page.page_height - (y - 8) / scale;
            e.y_min = page.page_height - (y + 52) / scale;
            evidence.push_back(e);
        }
    }
    QElapsedTimer timer;
    timer.start();
    const EmbeddedSourceTextResult result = reconstruct_embedded_source_text(evidence, page);
    std::printf("reconstruct_embedded_source_text, %zu annotations on %d x %d px: %.3f s (accepted %zu, rejected %llu, "
                "deferred %llu, recovered %llu)  target: < 2 s\n",
                evidence.size(), page.width, page.height, seconds(timer), result.texts.size(),
                (unsigned long long)result.rejected, (unsigned long long)result.deferred,
                (unsigned long long)result.recovered);
}

// 500 lines of ten evidence regions, each read by one text.
void auditFigure()
{
    std::vector<TextRegion> regions;
    std::vector<ReconstructedText> texts;
    std::vector<std::string> winners;
    for (int k = 0; k < 5000; ++k) {
        const double x = 100 + (k % 10) * 230;
        const double y = 100 + (k / 10) * 40;
        regions.push_back({x, y, x + 200, y + 30, 0.9});
        ReconstructedText t;
        t.text = "GENERAL NOTES";
        t.confidence = 0.9;
        t.x0 = x + 2;
        t.y0 = y + 1;
        t.x1 = x + 200;
        t.y1 = y + 30;
        texts.push_back(t);
        winners.push_back(t.text);
    }
    const std::vector<bool> structured(regions.size(), false);
    const std::vector<bool> evidence(regions.size(), true);
    QElapsedTimer timer;
    timer.start();
    const CompletenessAudit audit = audit_ocr_completeness(regions, structured, evidence, winners, texts, 0);
    std::printf("audit_ocr_completeness of %zu regions and texts: %.3f s (accepted %zu, coverage %.3f)  target: < 1 s\n",
                regions.size(), seconds(timer), audit.accepted.size(), audit.coverage);
}

// Times the engine's own calls; the stand-in reads the notes block.
class TimedEngine : public plexa::ocr::IOcrEngine
{
public:
    explicit TimedEngine(plexa::ocr::IOcrEngine *inner) : m_inner(inner) {}
    std::vector<RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                          const plexa::ocr::OcrOptions &options) override
    {
        const double start = BenchSupport::processCpuSeconds();
        std::vector<RecognizedText> out;
        if (m_inner) {
            out = m_inner->recognize(crops, options);
        } else {
            // Busy, not asleep: the figures are CPU seconds.
            while (BenchSupport::processCpuSeconds() - start < 0.04) {
            }
            out.assign(crops.size(), {"Notes: 1. Remove all burrs.\n2. Surface roughness Ra 3.2.", 0.9});
        }
        inside += BenchSupport::processCpuSeconds() - start;
        return out;
    }
    double inside = 0;

private:
    plexa::ocr::IOcrEngine *m_inner;
};

ReconstructedText text(const std::string &value, double x0, double y0, double x1, double y1)
{
    ReconstructedText t;
    t.text = value;
    t.confidence = 0.8;
    t.x0 = x0;
    t.y0 = y0;
    t.x1 = x1;
    t.y1 = y1;
    return t;
}

// The notes block of the generated zh-en A5 page as two regions side by
// side, its lines read in pieces, the page's other lines as they are.
int blockFigure(const char *modelDir)
{
    std::unique_ptr<plexa::ocr::IOcrEngine> tesseract;
    if (modelDir) {
        tesseract = create_structured_tesseract_ocr_engine(modelDir, "eng");
        if (!tesseract) {
            std::fprintf(stderr, "no English Tesseract data in %s\n", modelDir);
            return 1;
        }
    }
    QTemporaryDir scratch;
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(ZVK_BENCH_DIR "/../tests/data/ocr/make_scans.py"), scratch.path(),
                           QStringLiteral("zh-en-a5")})
        != 0) {
        std::fprintf(stderr, "make_scans.py failed\n");
        return 1;
    }
    plexa::pdf::PdfiumParser parser;
    plexa::pdf::PageBitmap page;
    if (!parser.open(scratch.filePath(QStringLiteral("zh-en-a5.pdf")).toStdString())
        || !parser.render_page(0, 300.0 / 72.0, page)) {
        std::fprintf(stderr, "cannot render the zh-en A5 page\n");
        return 1;
    }
    QFile truth(scratch.filePath(QStringLiteral("zh-en-a5.tsv")));
    if (!truth.open(QIODevice::ReadOnly))
        return 1;
    std::vector<ReconstructedText> fragments;
    std::vector<ReconstructedText> notes;
    for (const QByteArray &line : truth.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != 5)
            continue;
        ReconstructedText t = text(f[0].toStdString(), f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble());
        if (t.text.rfind("Notes:", 0) == 0 || t.text.rfind("2. Surface", 0) == 0)
            notes.push_back(t);
        else
            fragments.push_back(t);
    }
    if (notes.size() != 2)
        return 1;
    const auto piece = [](const ReconstructedText &line, const std::string &value, double from, double to) {
        const double w = line.x1 - line.x0;
        return text(value, line.x0 + from * w, line.y0, line.x0 + to * w, line.y1);
    };
    fragments.push_back(piece(notes[0], "Notes: 1. Remove", 0, 0.58));
    fragments.push_back(piece(notes[1], "2. Surface", 0, 0.35));
    fragments.push_back(piece(notes[1], "roughness", 0.38, 0.7));
    const double mid = (notes[0].x0 + notes[0].x1) / 2;
    const std::vector<TextRegion> regions{{notes[0].x0 - 5, notes[0].y0 - 6, mid, notes[1].y1 + 6, 0.9},
                                          {mid + 2, notes[0].y0 - 6, notes[1].x1 + 5, notes[1].y1 + 6, 0.8}};
    TimedEngine engine(tesseract.get());
    std::vector<std::string> log;
    // CPU seconds: on a shared machine waiting for a core would swamp a few milliseconds.
    const double start = BenchSupport::processCpuSeconds();
    const auto out = complete_structured_multiline_blocks(page, regions, {true, true}, &engine, fragments, log);
    const double total = BenchSupport::processCpuSeconds() - start;
    std::printf("complete_structured_multiline_blocks (%s), %d x %d px: engine %.3f s, outside %.3f s CPU = %.2f%% "
                "(%zu texts, %s)  target: <= 5%%\n",
                tesseract ? "Tesseract eng" : "stand-in", page.width, page.height, engine.inside,
                total - engine.inside, 100 * (total - engine.inside) / engine.inside, out.size(),
                log.empty() ? "no block completed" : "1 block completed");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    evidenceFigure();
    auditFigure();
    return blockFigure(argc > 1 ? argv[1] : nullptr);
}
