// The whole PDF pipeline (PdfTranslator::translate) against the loopback
// service answering at once, on libtasn1.pdf (36 pages), gnucobol.pdf (93),
// valgrind's manual (397, fonts not embedded), the PDF layer's stress drawing
// and a 2,000-page file; beside each, pdftotext and pdftoppm -r 72 of the
// same file. Targets, from the result's own times:
//   time outside provider and OCR   <= 10 x (pdftotext + pdftoppm -r 72)
//                                    and < 200 ms per page (one core)
//   stress drawing                   <= 2 x pdftoppm -r 150
//   peak RSS of the 2,000-page run   < 1 GiB
// and the output's growth per file. Last, one A5 scan on channel 2 with its
// OCR time apart (the real models; skipped without them).
//
// bench_pdf_translate [--skip-scan]

#include "BenchSupport.h"

#include "pdf/translation/PdfTranslator.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "support/ChatCompletionsServer.h"
#include "support/OcrModels.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

using namespace plexa::translation;

namespace {

// CPU of the calling thread, where the whole pipeline runs (the client's
// network workers and the loopback service have threads of their own): a
// figure the machine's other load barely moves.
double threadCpuSeconds()
{
    timespec now{};
    // This clock counts the calling thread alone, so two readings can be subtracted only when both
    // come from the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What one run of translate() yields: the pipeline's own result, which carries its stage times,
// beside the wall time, thread CPU and peak memory measured around the call.
struct Figures
{
    PdfTranslateResult result;
    double wall = 0;
    double cpu = 0;
    long peakKiB = -1;
};

// Builds the client and translator first and starts the clocks after that, so the wall and CPU
// figures cover the translate call and not the setup. The languages are copied from the options,
// which keeps client and pipeline on the same pair.
Figures translate(const ChatCompletionsServer &server, const QString &input, const QString &output,
                  PdfTranslateOptions options)
{
    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options o;
    o.apiKey = "sk-bench";
    o.endpoint = server.url();
    o.sourceLanguage = QString::fromStdString(options.source_language);
    o.targetLanguage = QString::fromStdString(options.target_language);
    const PdfTranslator translator(std::make_shared<TelvoPdf::TelvoPdfDeepSeekLeaseClient>(o));
    // main gives each file of its loop the same output path. Without this removal, a run that
    // wrote nothing would have its growth computed from the output of the file before it.
    QFile::remove(output);
    // VmHWM is a high-water mark of the whole process: unless it is reset, a small file would
    // report the peak of a larger one that ran earlier.
    BenchSupport::resetPeakRss();
    QElapsedTimer timer;
    timer.start();
    const double cpu = threadCpuSeconds();
    Figures figures;
    figures.result = translator.translate(input.toStdString(), output.toStdString(), options);
    // The CPU clock is read before anything else, so that fetching the wall time and the memory
    // figure adds nothing to it.
    figures.cpu = threadCpuSeconds() - cpu;
    figures.wall = timer.nsecsElapsed() / 1e9;
    figures.peakKiB = BenchSupport::statusKiB("VmHWM");
    return figures;
}

// Prints the pipeline's own wall times per stage. They explain a result but do not decide it: the
// verdict in main rests on thread CPU.
void printStages(const PdfTranslateResult &r)
{
    std::printf("    stages (wall): analysis %.3f s, preflight %.3f s, ocr %.3f s, extraction %.3f s, provider %.3f s, "
                "layout %.3f s, write %.3f s, verify %.3f s; total %.3f s\n",
                r.analysis_seconds, r.preflight_seconds, r.ocr_seconds, r.extraction_seconds, r.provider_seconds,
                r.layout_seconds, r.write_seconds, r.verify_seconds, r.total_seconds);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the QGuiApplication, which picks its platform plugin while it is
    // constructed; offscreen lets the bench run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool skipScan = app.arguments().contains(QStringLiteral("--skip-scan"));
    QTemporaryDir scratch;
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "loopback service: %s\n", qPrintable(error));
        return 1;
    }
    // Set before the first translate() call, so the first request already meets the echoing
    // handler.
    server.setHandler(&ChatCompletionsServer::pdfEcho);

    struct Input
    {
        QString name;
        QString path;
    };
    QList<Input> inputs;
    for (const QString &doc : {QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
                               QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz"),
                               QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf.gz")}) {
        // An empty path means there is no document to measure. It is reported and left out of the
        // inputs, so it does not count as a missed target.
        const QString plain = BenchSupport::plainDocument(doc, scratch);
        if (plain.isEmpty())
            std::printf("%s: missing, skipped\n", qPrintable(doc));
        else
            inputs.append({QFileInfo(plain).fileName(), plain});
    }
    // The path is kept because the loop below recognises the stress drawing by comparing paths,
    // and then applies another target and resolution.
    const QString stress = BenchSupport::writeScratchFile(scratch, QStringLiteral("stress-drawing.pdf"), BenchSupport::stressDrawing());
    inputs.append({QStringLiteral("stress drawing"), stress});
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             {QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/data/pdf/make_translation_pdfs.py"),
                              scratch.path(), QStringLiteral("many-pages")});
    inputs.append({QStringLiteral("2,000 pages"), scratch.filePath(QStringLiteral("many-pages.pdf"))});

    // Times outside provider and OCR: the pipeline thread's CPU (the provider
    // answers at once and no page needs OCR), against poppler's CPU.
    std::printf("%-20s %6s %8s %8s %8s %9s %9s %8s %9s %8s\n", "file", "pages", "wall s", "cpu s", "ms/page",
                "poppler s", "x poppler", "peak MiB", "grow KiB", "verdict");
    bool allMet = true;
    for (const Input &input : inputs) {
        PdfTranslateOptions options;
        options.source_language = "en";
        options.target_language = "zh-CN";
        options.review_mode = true; // publish whatever the pages allow, and count it
        options.publication_threshold = 0;
        const QString output = scratch.filePath(QStringLiteral("out.pdf"));
        const Figures f = translate(server, input.path, output, options);
        const PdfTranslateResult &r = f.result;
        // At least 1, so a failed run that reports no pages does not divide by zero in the
        // per-page figures.
        const double pages = std::max(1, r.page_count);
        const bool isStress = input.path == stress;
        const double text =
            BenchSupport::runCpuSeconds(QStringLiteral("pdftotext"), {input.path, scratch.filePath("t.txt")});
        // The stress drawing is rendered at 150 dpi and the documents at 72, as their targets are
        // defined against different work.
        const double ppm = BenchSupport::runCpuSeconds(
            QStringLiteral("pdftoppm"), {QStringLiteral("-r"), isStress ? QStringLiteral("150") : QStringLiteral("72"),
                                         QStringLiteral("-png"), input.path, scratch.filePath("r")});
        // pdftoppm leaves numbered PNG files, thousands of them for the longest input; they go at
        // once so that they don't pile up in the scratch folder from file to file.
        for (const QString &png : QDir(scratch.path()).entryList({QStringLiteral("r*.png")}))
            QFile::remove(scratch.filePath(png));
        // The stress target is set against rendering alone, so pdftotext's time is measured but
        // left out there.
        const double poppler = isStress ? ppm : text + ppm;
        const double factor = f.cpu / poppler;
        // Whole KiB, rounded toward zero: a change below 1024 bytes prints 0. When no output
        // exists its size counts as 0, and the figure is the input's size as a negative number.
        const qint64 growth = (QFileInfo(output).size() - QFileInfo(input.path).size()) / 1024;
        // Documents must hold both limits. With 36 pages and 3.6 s of CPU a page costs 100 ms,
        // which is under 200 ms, but the target is met only if poppler needed at least 0.36 s.
        bool met = r.ok && (isStress ? factor <= 2.0 : factor <= 10.0 && f.cpu / pages < 0.2);
        // peakKiB is in KiB, so 1024 * 1024 is 1 GiB. The page count selects the long file here,
        // not its name.
        if (r.page_count >= 2000)
            met = met && f.peakKiB < 1024 * 1024;
        allMet = allMet && met;
        std::printf("%-20s %6d %8.2f %8.2f %8.1f %9.2f %9.2f %8ld %9lld %8s\n", qPrintable(input.name),
                    r.page_count, f.wall, f.cpu, 1000 * f.cpu / pages, poppler, factor, f.peakKiB / 1024,
                    static_cast<long long>(growth), met ? "met" : "MISSED");
        if (!r.ok)
            std::printf("    error: %s\n", r.error.c_str());
        std::printf("    units %llu translated %llu preserved %llu; %s target: %s\n",
                    static_cast<unsigned long long>(r.source_chars ? r.translated_units + r.preserved_units : 0),
                    static_cast<unsigned long long>(r.translated_units),
                    static_cast<unsigned long long>(r.preserved_units), isStress ? "stress" : "document",
                    isStress ? "<= 2 x pdftoppm -r 150 (CPU)" : "<= 10 x (pdftotext + pdftoppm -r 72) and < 200 ms/page (CPU)");
        printStages(r);
        // Shows each file's figures as soon as they exist, even when stdout is a pipe or a file.
        std::fflush(stdout);
    }
    std::printf("peak RSS target of the 2,000-page run: < 1024 MiB\n");

    if (!skipScan) {
        QString modelsError;
        const QString models = TestSupport::ocrModelsDir(&modelsError);
        if (models.isEmpty()) {
            std::printf("A5 scan: skipped (%s)\n", qPrintable(modelsError));
        } else {
            // Writes the scan into the scratch folder, from where the translate() call below reads
            // it by name.
            TestSupport::makeScans(scratch.path(), {QStringLiteral("zh-en-a5")});
            PdfTranslateOptions options;
            options.source_language = "zh-CN";
            options.target_language = "en";
            options.channel = 2;
            options.ocr_model_dir = models.toStdString();
            options.review_mode = true;
            const Figures f = translate(server, scratch.filePath(QStringLiteral("zh-en-a5.pdf")),
                                        scratch.filePath(QStringLiteral("scan-out.pdf")), options);
            const PdfTranslateResult &r = f.result;
            // The remainder is taken from wall times here, unlike in the table: a total of 9 s
            // with 7 s of OCR and 0.5 s of provider leaves 1.5 s. The scan has no target and does
            // not touch allMet.
            std::printf("A5 scan, channel 2: %s, total %.2f s, OCR %.2f s (rewrite %.2f, engines %.2f, render %.2f, "
                        "detect %.2f, structured %.2f, recognize %.2f), outside provider and OCR %.2f s, "
                        "%llu units translated\n",
                        r.ok ? "ok" : r.error.c_str(), r.total_seconds, r.ocr_seconds, r.ocr_rewrite_seconds,
                        r.ocr_init_seconds, r.ocr_render_seconds, r.ocr_detect_seconds, r.ocr_structured_seconds,
                        r.ocr_recognize_seconds, r.total_seconds - r.provider_seconds - r.ocr_seconds,
                        static_cast<unsigned long long>(r.translated_units));
        }
    }
    // Missed targets change this line but not the exit code, which stays 0; a script has to read
    // the text.
    std::printf("%s\n", allMet ? "all targets met" : "some targets missed");
    return 0;
}
