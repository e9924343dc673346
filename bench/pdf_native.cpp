// The native stream route on whole documents: every page of gnucobol.pdf (93
// TeX pages, parts without advance: parse only) and of a generated 100-page
// cairo document (every part removable) prepared, written with every removable
// part taken out, and all patches merged. Peers in the same run: `qpdf --empty
// --pages IN N -- OUT` for the same page and `qpdf IN OUT` for the file.
// Targets: prepare <= 1.5x the one-page copy; merge <= 3x the whole rewrite
// (fastest of three, in turn).
// Then the page check and the edit probe on a Letter TeX page and the stress
// drawing against the layer's own primitives on the same page: verify <= 1.3x
// (two renders at 0.5 px/pt + two text pages), probe <= 1.3x (two renders +
// one save + one load).
// Usage: bench_pdf_native [FILE.pdf ...]; given files get the first part
// only, without files the two documents and both checks run.

#include "BenchSupport.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/ScaledPageRender_p.h"
#include "pdf/reader/VectorEditProbe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

using Bytes = std::vector<std::uint8_t>;


// An open that fails gives an empty vector, the same as an empty file, so callers test empty()
// instead of a separate status.
Bytes readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

double seconds(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e9;
}

// A ratio exactly on the target passes. The word goes into the printout alone: "over" changes
// neither a return value nor the exit status.
const char *verdict(double ratio, double target)
{
    return ratio <= target ? "ok" : "over";
}

// Loads the bytes through the PDF layer just for the count. A load that fails counts as 0 pages,
// which benchDocument() turns into its "cannot read" message.
int pageCount(const Bytes &pdf)
{
    pa::Document *doc = pa::load_mem_document64(pdf.data(), pdf.size(), nullptr);
    const int count = doc ? pa::get_page_count(doc) : 0;
    pa::close_document(doc);
    return count;
}

// The fastest of `runs` timings of `work` and of `peer`, taken in turn so
// that both see the same load on the machine.
template <typename Work, typename Peer>
std::pair<double, double> fastest(int runs, Work work, Peer peer)
{
    // Both start far above a real timing, so the first run replaces them; with runs below 1 they
    // would come back as they are. The minimum is kept because other load on the machine can
    // lengthen a run but not shorten it.
    double best = 1e300, bestPeer = 1e300;
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        timer.start();
        work();
        best = std::min(best, seconds(timer));
        timer.start();
        peer();
        bestPeer = std::min(bestPeer, seconds(timer));
    }
    return {best, bestPeer};
}

// Returns false when the file cannot be read or opened, or when a page write or a merge fails; a
// missed target still returns true. The timings of the three stages stay in separate sums, so a
// slow write cannot hide in the prepare figure.
bool benchDocument(const QString &path, const QTemporaryDir &scratch)
{
    const Bytes source = readBytes(path);
    const int pages = pageCount(source);
    // Also guards the averages below, which divide by the page count and by the source size.
    if (source.empty() || pages < 1) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    NativeStreamDocument document;
    std::string error;
    QElapsedTimer timer;
    timer.start();
    if (!document.open(source, &error)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), error.c_str());
        return false;
    }
    const double openSeconds = seconds(timer);
    double prepareSeconds = 0, writeSeconds = 0, copySeconds = 0;
    int prepared = 0, removed = 0;
    std::vector<NativeStreamPatch> patches;
    // One name for every page: each qpdf copy replaces the last, so the scratch directory does not
    // fill up with copies.
    const QString onePage = scratch.filePath(QStringLiteral("one-page.pdf"));
    for (int i = 0; i < pages; ++i) {
        timer.restart();
        std::unique_ptr<NativeStreamPage> page = document.prepare(i, &error);
        prepareSeconds += seconds(timer);
        // Runs even when prepare() gave no page, so both sums cover the same pages and their ratio
        // equals that of the averages. prepare() counts pages from 0 and qpdf from 1, hence i + 1.
        copySeconds += BenchSupport::runSeconds(QStringLiteral("qpdf"),
                                                {QStringLiteral("--empty"), QStringLiteral("--pages"), path,
                                                 QString::number(i + 1), QStringLiteral("--"), onePage});
        if (!page)
            continue;
        // A page that cannot be prepared is skipped without failing the document: it adds no
        // patch, and the printed "prepared" count falls below the page count.
        ++prepared;
        std::set<int> selected;
        // Part ids run from 0 without gaps as far as this loop is concerned: the first id without
        // info ends it. Parts that do not support removal stay out of the set and so stay on the
        // page.
        for (int id = 0; page->part_info(id); ++id)
            if (page->supports_part(id))
                selected.insert(id);
        removed += int(selected.size());
        // Carries the 0-based page index, which ties the one-page PDF written below to its place
        // in the whole document for merge().
        NativeStreamPatch patch{i, {}};
        timer.restart();
        // The empty second argument means no overlay, so this times the removal of parts alone.
        // The sum is later divided by the prepared pages, not by the page count, since skipped
        // pages never get here.
        const bool written = page->write(selected, {}, &patch.pdf, &error);
        writeSeconds += seconds(timer);
        if (!written) {
            std::fprintf(stderr, "%s page %d: %s\n", qPrintable(path), i + 1, error.c_str());
            return false;
        }
        patches.push_back(std::move(patch));
    }
    Bytes merged;
    bool mergedOk = true;
    // merge() stands before && so that it runs in all three rounds even after one has failed; a
    // later success cannot turn mergedOk back to true. The lambdas capture by reference, so the
    // result and the flag reach this function although fastest() takes its arguments by value.
    const auto [mergeSeconds, rewriteSeconds] = fastest(
        3, [&] { mergedOk = document.merge(source, patches, &merged, &error) && mergedOk; },
        [&] { BenchSupport::runSeconds(QStringLiteral("qpdf"), {path, scratch.filePath(QStringLiteral("rewrite.pdf"))}); });
    if (!mergedOk) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), error.c_str());
        return false;
    }
    QFile out(scratch.filePath(QStringLiteral("merged.pdf")));
    if (out.open(QIODevice::WriteOnly))
        out.write(reinterpret_cast<const char *>(merged.data()), qint64(merged.size()));

    // A peer time of zero or less gives ratio 0 instead of a division by it. Example: 100 pages
    // with 2.0 s of prepare and 1.6 s of qpdf are 20 and 16 ms a page, ratio 1.25.
    const double prepareRatio = copySeconds > 0 ? prepareSeconds / copySeconds : 0;
    const double mergeRatio = rewriteSeconds > 0 ? mergeSeconds / rewriteSeconds : 0;
    std::printf("%s: %d pages, %d prepared, %d parts removed, open %.3f s\n", qPrintable(QFileInfo(path).fileName()),
                pages, prepared, removed, openSeconds);
    std::printf("  prepare: %.1f ms a page   qpdf one-page copy: %.1f ms a page   ratio %.2f   target <= 1.5   %s\n",
                prepareSeconds * 1000 / pages, copySeconds * 1000 / pages, prepareRatio,
                verdict(prepareRatio, 1.5));
    std::printf("  write: %.1f ms a page\n", prepared ? writeSeconds * 1000 / prepared : 0.0);
    std::printf("  merge of %d patches: %.3f s   qpdf rewrite: %.3f s   ratio %.2f   target <= 3   %s\n",
                int(patches.size()), mergeSeconds, rewriteSeconds, mergeRatio, verdict(mergeRatio, 3));
    std::printf("  size: %zu -> %zu bytes (%.2fx)\n", source.size(), merged.size(),
                double(merged.size()) / double(source.size()));
    return true;
}

// Derives from the layer's writer so that the callback, which is handed the base pointer, can cast
// back to reach the buffer.
struct SaveSink : pa::FileWrite
{
    Bytes bytes;
};

// The save may arrive in several blocks, so each is appended in order. The cast holds only for a
// writer that really is a SaveSink.
int appendBlock(pa::FileWrite *self, const void *data, unsigned long size)
{
    auto *sink = static_cast<SaveSink *>(self);
    const auto *begin = static_cast<const std::uint8_t *>(data);
    sink->bytes.insert(sink->bytes.end(), begin, begin + size);
    return 1;
}

// pageIndex counts from 0 and picks the page for prepare(); from then on the work is on one-page
// documents, whose page is 0. The result tells whether both pages loaded, while the check's
// outcome, the probe's outcome and the ratios are just printed.
bool benchChecks(const char *name, const Bytes &pdf, int pageIndex, int runs)
{
    NativeStreamDocument document;
    std::string error;
    // A failed open and a failed prepare both end as a null pointer, so one test and one message
    // cover the two.
    std::unique_ptr<NativeStreamPage> prepared = document.open(pdf, &error) ? document.prepare(pageIndex, &error)
                                                                             : nullptr;
    if (!prepared) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return false;
    }
    // The one-page copy and its mapping, both read through the layer.
    const Bytes mapping = prepared->mapping_pdf();
    Bytes copy;
    // With no parts selected and no overlay, write() takes nothing out and yields the plain
    // one-page copy. This buffer and the mapping's stay alive until both documents are closed at
    // the end.
    if (!prepared->write({}, {}, &copy, &error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return false;
    }
    pa::Document *sourceDoc = pa::load_mem_document64(copy.data(), copy.size(), nullptr);
    pa::Document *mappingDoc = pa::load_mem_document64(mapping.data(), mapping.size(), nullptr);
    pa::Page *sourcePage = sourceDoc ? pa::load_page(sourceDoc, 0) : nullptr;
    pa::Page *mappingPage = mappingDoc ? pa::load_page(mappingDoc, 0) : nullptr;
    bool ok = sourcePage && mappingPage;
    if (ok) {
        bool verified = true;
        // An empty part set tells the check that nothing was taken out. As with the merge, the
        // call stands before && so that each run does the full work and one failure sticks.
        const auto [verify, primitives] = fastest(
            runs, [&] { verified = verify_native_stream_page(sourcePage, mappingPage, {}, &error) && verified; },
            [&] {
                // New renderings in each run, so that their allocation counts every time and no
                // run profits from the one before.
                ScaledRendering a, b;
                render_scaled_page(sourcePage, 0.5, &a);
                render_scaled_page(mappingPage, 0.5, &b);
                pa::text_close_page(pa::text_load_page(sourcePage));
                pa::text_close_page(pa::text_load_page(mappingPage));
            });
        const double ratio = verify / primitives;
        std::printf("%s: verify %.1f ms (%s)   two renders + two text pages %.1f ms   ratio %.2f   target <= 1.3   %s\n",
                    name, verify * 1000, verified ? "passed" : error.c_str(), primitives * 1000, ratio,
                    verdict(ratio, 1.3));

        VectorPageEditSafety safety;
        // The probe gets the document and not the loaded page, because it covers saving and
        // reloading as well. safety holds the result of the last run.
        const auto [probe, probePrimitives] = fastest(
            runs, [&] { safety = probe_vector_page_edit_safety(sourceDoc, 0, 0.5); },
            [&] {
                ScaledRendering a, b;
                render_scaled_page(sourcePage, 0.5, &a);
                // The sink must outlive the reopened document, which was loaded from its bytes;
                // both end inside this lambda, the document first.
                SaveSink sink;
                sink.write_block = &appendBlock;
                pa::save_as_copy(sourceDoc, &sink, pa::SAVE_NO_INCREMENTAL);
                pa::Document *reopened = pa::load_mem_document64(sink.bytes.data(), sink.bytes.size(), nullptr);
                pa::Page *page = reopened ? pa::load_page(reopened, 0) : nullptr;
                render_scaled_page(page, 0.5, &b);
                if (page)
                    pa::close_page(page);
                pa::close_document(reopened);
            });
        const double probeRatio = probe / probePrimitives;
        std::printf("%s: probe %.1f ms (%s)   two renders + save + load %.1f ms   ratio %.2f   target <= 1.3   %s\n",
                    name, probe * 1000, safety.stable ? "stable" : "unstable", probePrimitives * 1000, probeRatio,
                    verdict(probeRatio, 1.3));
    }
    // Pages go before the documents they belong to, and either may be null when a load failed.
    if (mappingPage)
        pa::close_page(mappingPage);
    if (sourcePage)
        pa::close_page(sourcePage);
    pa::close_document(mappingDoc);
    pa::close_document(sourceDoc);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the first call into the layer; both ways out of main() pair it with
    // destroy_library().
    pa::init_library();
    QTemporaryDir scratch;
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    int failures = 0;
    // Taken before the default documents are appended, since the list is no longer empty after
    // that.
    const bool given = !files.isEmpty();
    if (!given) {
        const QString gnucobol =
            BenchSupport::plainDocument(QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz"), scratch);
        if (gnucobol.isEmpty())
            std::fprintf(stderr, "missing gnucobol.pdf (package gnucobol3)\n");
        else
            files << gnucobol;
        const QString cairo = scratch.filePath(QStringLiteral("cairo-100.pdf"));
        BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                                 {QStringLiteral("-c"), QString::fromUtf8(BenchSupport::kHundredPageCairoScript), cairo});
        // The script's outcome is judged by its file: size() is 0 for a missing file as well as
        // for an empty one.
        if (QFileInfo(cairo).size() > 0)
            files << cairo;
        else
            std::fprintf(stderr, "python3-cairo wrote no document\n");
        // Adds one failure whether one or both default documents are missing; the one that is
        // there is still measured.
        failures += files.size() < 2;
    }
    for (const QString &path : files)
        failures += !benchDocument(path, scratch);
    if (given) {
        pa::destroy_library();
        return failures ? 1 : 0;
    }

    // The checks need a real TeX page, so a missing manual counts as a failure, but the stress
    // drawing is still run.
    const Bytes letter = readBytes(QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf"));
    if (letter.empty()) {
        std::fprintf(stderr, "missing libtasn1.pdf (package libtasn1-doc)\n");
        ++failures;
    } else {
        // Its page 6: a full page of TeX text.
        failures += !benchChecks("libtasn1.pdf page 6 (Letter)", letter, 5, 7);
    }
    const QByteArray stress = BenchSupport::stressDrawing();
    failures += !benchChecks("stress drawing (A1)", Bytes(stress.begin(), stress.end()), 0, 2);
    pa::destroy_library();
    return failures ? 1 : 0;
}
