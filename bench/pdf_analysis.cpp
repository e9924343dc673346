// The PDF translator's page stages against what they are held to, CPU seconds
// (the least of three runs) in the same run:
//   analysis of every page                 <= 2x pdftotext of the file;
//   scan-only qualification                <= 1.3x rendering its pages at the preview size;
//   text-line units of the stress drawing  < 0.3 s (3,000 labels, alignment over all pairs);
//   verification of a saved copy           <= 2x pdftotext of that copy.
// Usage: bench_pdf_analysis [FILE.pdf ...]; without files libtasn1.pdf,
// gnucobol.pdf, valgrind's manual and the stress drawing.

#include "BenchSupport.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/PdfDocumentAnalysis.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextLineUnits.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

// The start must be an earlier reading of the same process clock, since the result is a plain
// difference.
double cpuSince(double start)
{
    return BenchSupport::processCpuSeconds() - start;
}

// The least of three runs: the machine is shared, and a run only gets slower.
template <typename Run>
double best(Run run)
{
    // A negative time stands for failure and passes through: min keeps it and the loop condition
    // then ends the runs. Times of 0.4 and -1 give -1 without a third run, so callers need to test
    // just the sign.
    double least = run();
    for (int k = 0; k < 2 && least >= 0; ++k)
        least = std::min(least, run());
    return least;
}

double pdftotextSeconds(const QString &path)
{
    // The text goes to /dev/null, so writing an output file is not part of the yardstick.
    return best([&] { return BenchSupport::runCpuSeconds(QStringLiteral("pdftotext"), {path, QStringLiteral("/dev/null")}); });
}

// Renders every page as the qualification previews it (longer side near 1400 px).
double previewSeconds(const QString &path)
{
    // Opening the file is inside the measured time, as are the page size lookups.
    const double start = BenchSupport::processCpuSeconds();
    plexa::pdf::PdfiumParser reader;
    if (!reader.open(path.toStdString()))
        return -1;
    for (int page = 0; page < reader.page_count(); ++page) {
        double width = 0, height = 0;
        plexa::pdf::PageBitmap bitmap;
        // The clamp bounds the scale, so the longer side reaches 1400 px only between the limits.
        // A page of 595 x 842 asks for 1.66 and gets 1.5, about 1263 px; one 3370 long asks for
        // 0.42 and gets 0.5, 1685 px. One page that fails makes the whole measurement -1.
        if (!reader.page_size(page, width, height)
            || !reader.render_page(page, std::clamp(1400 / std::max(width, height), 0.5, 1.5), bitmap))
            return -1;
    }
    return cpuSince(start);
}

// Collects and builds the units of every page (the page and its text layer
// loaded beforehand, timed apart through `loadSeconds`); the unit count
// through `units`.
double unitSeconds(const QString &path, std::size_t *units, double *loadSeconds)
{
    // The buffer filled here stays in scope until after close_document.
    std::vector<std::uint8_t> bytes;
    pa::Document *document = plexa::pdf::load_document_from_file(path.toStdString(), bytes, nullptr);
    if (!document)
        return -1;
    // The load time is reset here but *units is only added to, so the caller must pass a count
    // that starts at zero.
    double seconds = 0;
    *loadSeconds = 0;
    for (int index = 0; index < pa::get_page_count(document); ++index) {
        double start = BenchSupport::processCpuSeconds();
        // Either load may give null. Such a page adds its load time and no units, and the loop
        // goes on with the next one.
        pa::Page *page = pa::load_page(document, index);
        pa::TextPage *text = page ? pa::text_load_page(page) : nullptr;
        *loadSeconds += cpuSince(start);
        if (text) {
            // Taking a new start here keeps the loading just measured out of the unit time.
            start = BenchSupport::processCpuSeconds();
            std::string error;
            std::vector<std::string> notes;
            std::vector<PageTextObject> objects = collect_page_text_objects(page, text, false, error, notes, false);
            *units += build_text_line_units(index, objects, false, true, notes, nullptr, pa::get_page_width(page),
                                            pa::get_page_height(page))
                          .size();
            // Read before the text page is closed, so the cleanup is in neither figure. The text
            // page is closed before the page it was loaded from.
            seconds += cpuSince(start);
            pa::text_close_page(text);
        }
        if (page)
            pa::close_page(page);
    }
    pa::close_document(document);
    return seconds;
}

// Saves a copy of `path` and verifies it against one text of each page.
double verifySeconds(const QString &path, const QTemporaryDir &scratch, QString *copy)
{
    // The analysis of the original supplies the page count and page sizes the copy is checked
    // against. It runs before the clock starts, like all the preparation here.
    const PdfDocumentAnalysis analysis = analyze_pdf_document(path.toStdString());
    // One entry per page in page order. A page without text gets an empty list instead of being
    // left out, which would shift the entries of the pages after it.
    std::vector<std::vector<std::string>> manifest;
    {
        // The block ends the reader's life before the same file is loaded again for saving.
        plexa::pdf::PdfiumParser reader;
        if (!analysis.ok || !reader.open(path.toStdString()))
            return -1;
        for (int page = 0; page < reader.page_count(); ++page) {
            // Runs of white space, line breaks included, become single spaces before the first 40
            // characters are taken as the text expected on the page.
            const QString text = QString::fromStdWString(reader.page_text(page)).simplified().left(40);
            manifest.push_back(text.isEmpty() ? std::vector<std::string>{} : std::vector{text.toStdString()});
        }
    }
    std::vector<std::uint8_t> bytes;
    pa::Document *document = plexa::pdf::load_document_from_file(path.toStdString(), bytes, nullptr);
    *copy = scratch.filePath(QFileInfo(path).completeBaseName() + QStringLiteral(".saved.pdf"));
    std::string error;
    // A null document short-circuits the save. The document is closed whether or not the save
    // worked, and before the copy is reopened for verification.
    const bool saved = document && save_pdf_copy(document, copy->toStdString(), error);
    if (document)
        pa::close_document(document);
    if (!saved)
        return -1;
    // The clock starts once the copy is on disk, so analysis, manifest and saving are not charged
    // to verification. The outcome is read from verified and error.
    const double start = BenchSupport::processCpuSeconds();
    bool reopened = false, verified = false;
    verify_translated_pdf(copy->toStdString(), analysis.page_count, analysis.page_sizes, manifest, reopened, verified,
                          error);
    const double seconds = cpuSince(start);
    if (!verified)
        std::printf("  verification failed: %s\n", error.c_str());
    // A copy that fails verification gives -1, however fast the check was, and main counts that as
    // a failure.
    return verified ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // This reader opens nothing and lives until main returns, so one exists even while unitSeconds
    // and the later part of verifySeconds call the pdfapi functions without a reader of their own.
    plexa::pdf::PdfiumParser keepsLayerStarted;
    QTemporaryDir scratch;
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    if (files.isEmpty())
        files = BenchSupport::plainDocuments({QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
                                              QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz"),
                                              QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf.gz")},
                                             scratch);
    const QString stress = BenchSupport::writeScratchFile(scratch, QStringLiteral("stress-drawing.pdf"), BenchSupport::stressDrawing());
    // The stress drawing joins the list even when files are named on the command line, so it is
    // always analysed too.
    files << stress;
    int failures = 0;

    std::printf("%-26s %6s %10s %10s %6s\n", "analysis", "pages", "analyze s", "pdftotext", "ratio");
    for (const QString &path : files) {
        PdfDocumentAnalysis analysis;
        // The lambda assigns to the outer variable, so the page count and ok flag used below come
        // from the last run, while the time is the least of all.
        const double seconds = best([&] {
            const double start = BenchSupport::processCpuSeconds();
            analysis = analyze_pdf_document(path.toStdString());
            return cpuSince(start);
        });
        const double text = pdftotextSeconds(path);
        std::printf("%-26s %6d %10.3f %10.3f %6.2f   (target: <= 2x)\n", qPrintable(QFileInfo(path).fileName().left(26)),
                    analysis.page_count, seconds, text, seconds / text);
        // The condition adds at most one per file: 0.9 s against 0.4 s of pdftotext is over the
        // 0.8 s allowed and counts once.
        failures += !analysis.ok || seconds > 2 * text;
    }

    // ZVK_BENCH_DIR is set when the program is built, so the fixtures are found from any working
    // directory.
    const QString fixtures = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/data/pdf/translation/");
    std::printf("\n%-26s %10s %10s %6s\n", "qualification", "qualify s", "preview s", "ratio");
    for (const QString &name : {QStringLiteral("line-drawing.pdf"), QStringLiteral("scan-only.pdf")}) {
        const std::filesystem::path path = QString(fixtures + name).toStdString();
        // The qualification takes the finished analysis as input, so it is made once, outside the
        // timed runs.
        const PdfDocumentAnalysis analysis = analyze_pdf_document(path);
        ScanOnlyQualification q;
        const double seconds = best([&] {
            const double start = BenchSupport::processCpuSeconds();
            q = qualify_scan_only_document(path, analysis);
            return cpuSince(start);
        });
        const double preview = best([&] { return previewSeconds(fixtures + name); });
        std::printf("%-26s %10.3f %10.3f %6.2f   (target: <= 1.3x; %s)\n", qPrintable(name), seconds, preview,
                    seconds / preview, q.qualified ? "qualified" : "refused");
        // A failed preview has to be tested by its sign. Whether the document qualified is printed
        // but does not count.
        failures += preview < 0 || seconds > 1.3 * preview;
    }

    std::size_t units = 0;
    double loadTime = 0;
    // Loading is reported beside the unit time and is not held to the 0.3 s.
    const double unitTime = unitSeconds(stress, &units, &loadTime);
    std::printf("\ntext-line units of the stress drawing: %zu units in %.3f s (target: < 0.3 s;"
                " loading the page and its text layer %.3f s more)\n",
                units, unitTime, loadTime);
    // Without the test for a negative value, the -1 of a document that failed to load would pass
    // as under 0.3 s.
    failures += unitTime < 0 || unitTime >= 0.3;

    std::printf("\n%-26s %10s %10s %6s\n", "verification", "verify s", "pdftotext", "ratio");
    // Just paths containing "gnucobol" are verified, so with other files on the command line this
    // table stays empty.
    for (const QString &path : files) {
        if (!path.contains(QLatin1String("gnucobol")))
            continue;
        QString copy;
        const double seconds = verifySeconds(path, scratch, &copy);
        // The yardstick reads the saved copy and not the original, as that is the file the
        // verification has to read.
        const double text = pdftotextSeconds(copy);
        std::printf("%-26s %10.3f %10.3f %6.2f   (target: <= 2x)\n", qPrintable(QFileInfo(copy).fileName().left(26)),
                    seconds, text, seconds / text);
        failures += seconds < 0 || seconds > 2 * text;
    }
    // Any missed target or failed stage above makes the exit status 1.
    return failures ? 1 : 0;
}
