// The PDF reading layer against poppler's tools on the same files in the same
// run: walk + text page of every page (target: at most 2x pdftotext) and
// rendering at 150 dpi (target: at most 1x pdftoppm -r 150, PPM).
// Usage: bench_pdf_read [FILE.pdf ...]; without files, Debian's manuals.

#include "BenchSupport.h"
#include "pdf/pdfapi/PdfApi.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <functional>

using namespace plexa::pdfapi;

namespace {

// Counts the object itself plus everything nested in it: a form holding two plain objects gives 3.
// An object without children skips the loop and ends the recursion.
int walk(PageObject *object)
{
    int n = 1;
    for (int i = 0; i < form_obj_count_objects(object); ++i)
        n += walk(form_obj_get_object(object, static_cast<unsigned long>(i)));
    // The bounds are not used; asking for them puts their computation into the measured time, as a
    // real reader of the page would need them.
    float l, b, r, t;
    page_obj_get_bounds(object, &l, &b, &r, &t);
    return n;
}

// Seconds to open the document and visit each page; -1 when it does not open.
double timePages(const QByteArray &bytes, const std::function<void(Page *)> &visit)
{
    // Started before the load, so parsing the file and closing the document count too. That
    // matches the command-line peers, which open the file in each run. The visitor must be done
    // with the page when it returns, as the page is closed right after.
    QElapsedTimer timer;
    timer.start();
    Document *doc = load_mem_document64(bytes.constData(), std::size_t(bytes.size()), nullptr);
    if (!doc)
        return -1;
    for (int p = 0; p < get_page_count(doc); ++p) {
        Page *page = load_page(doc, p);
        visit(page);
        close_page(page);
    }
    close_document(doc);
    return timer.nsecsElapsed() / 1e9;
}

// Every page's objects walked and its text page read.
double readSeconds(const QByteArray &bytes, long long *chars)
{
    return timePages(bytes, [chars](Page *page) {
        for (int i = 0; i < page_count_objects(page); ++i)
            walk(page_get_object(page, i));
        // Opened and closed inside the visit, so that it never outlives its page. The count is
        // added to the caller's total, which must start at 0.
        TextPage *text = text_load_page(page);
        *chars += text_count_chars(text);
        text_close_page(text);
    });
}

// Every page at 150 dpi on white.
double renderSeconds(const QByteArray &bytes)
{
    return timePages(bytes, [](Page *page) {
        // Page sizes are in points, 72 to the inch. A Letter page of 612 x 792 becomes 1275 x 1650
        // pixels; an A4 width of 595 gives 1239.58, rounded to 1240.
        const int w = int(std::lround(get_page_width_f(page) * 150 / 72));
        const int h = int(std::lround(get_page_height_f(page) * 150 / 72));
        Bitmap *bitmap = bitmap_create(w, h, 1);
        // A page paints just its own marks, so the bitmap needs an opaque white ground first.
        bitmap_fill_rect(bitmap, 0, 0, w, h, 0xFFFFFFFF);
        render_page_bitmap(bitmap, page, 0, 0, w, h, 0, 0);
        bitmap_destroy(bitmap);
    });
}

// Missing manuals are left out without a message. The valgrind manual is listed plain and
// compressed, as either may be installed. Unpacked copies lie in scratch, which therefore has to
// outlive the returned list.
QStringList defaultFiles(QTemporaryDir &scratch)
{
    QStringList files;
    for (const QString &path : {QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf"),
                                QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf.gz"),
                                QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf"),
                                QStringLiteral("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"),
                                QStringLiteral("/usr/share/doc/bzip2/manual.pdf.gz"),
                                QStringLiteral("/usr/share/doc/fontconfig/fontconfig-user.pdf.gz"),
                                QStringLiteral("/usr/share/doc/nettle-dev/nettle.pdf.gz"),
                                QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz")}) {
        const QString plain = BenchSupport::plainDocument(path, scratch);
        if (!plain.isEmpty())
            files << plain;
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    init_library();
    QTemporaryDir scratch;
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    // The stress drawing joins the default set only; it is written to disk because the peers need
    // a path.
    if (files.isEmpty()) {
        files = defaultFiles(scratch);
        QFile stress(scratch.filePath("stress-drawing.pdf"));
        if (stress.open(QIODevice::WriteOnly) && stress.write(BenchSupport::stressDrawing()) > 0) {
            stress.close();
            files << stress.fileName();
        }
    }
    // An optional extra: the path is empty when the tool is not installed, and its row is then
    // left out.
    const QString mutool = QStandardPaths::findExecutable(QStringLiteral("mutool"));
    std::printf("%-34s %9s %9s %6s   %9s %9s %6s\n", "file", "read s", "pdftotext", "ratio", "render s",
                "pdftoppm", "ratio");
    int failures = 0;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        // Read in full before the timing, so the layer's figures start from memory.
        const QByteArray bytes = file.readAll();
        long long chars = 0;
        const double read = readSeconds(bytes, &chars);
        // The text goes to /dev/null, so that writing an output file does not weigh on the peer.
        const double text = BenchSupport::runSeconds(QStringLiteral("pdftotext"), {path, QStringLiteral("/dev/null")});
        const double render = renderSeconds(bytes);
        const double ppm = BenchSupport::runSeconds(
            QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("150"), path, scratch.filePath("ppm")});
        std::printf("%-34s %9.3f %9.3f %6.2f   %9.3f %9.3f %6.2f   (%lld chars; targets: read <= 2x, render <= 1x)\n",
                    qPrintable(QFileInfo(path).fileName().left(34)), read, text, read / text, render, ppm,
                    render / ppm, chars);
        if (!mutool.isEmpty()) {
            // Printed for comparison, without a ratio or a target.
            const double draw = BenchSupport::runSeconds(
                mutool, {QStringLiteral("draw"), QStringLiteral("-r"), QStringLiteral("150"), QStringLiteral("-o"),
                         scratch.filePath("mu%d.ppm"), path});
            std::printf("%-34s mutool draw -r 150: %.3f s\n", "", draw);
        }
        // Negative times are timePages() reporting that the document did not open. A missed target
        // does not count as a failure.
        if (read < 0 || render < 0)
            ++failures;
    }
    destroy_library();
    return failures ? 1 : 0;
}
