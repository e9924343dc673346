// The page reader's walk (parse_page of every page into a consumer that keeps
// nothing) against pdftotext on the same file in the same run (target: at
// most 2.5x); the stress drawing with 10x its labels (target: at most 12x the
// plain one); and the share of image decoding in the walk of an A4 page
// holding one 2480 x 3508 RGB image.
// Usage: bench_pdf_walk [FILE.pdf ...]; without files, valgrind's manual.

#include "BenchSupport.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace plexa::pdf;

namespace {

struct NullConsumer : IConsumer
{
    std::size_t calls = 0;
    void begin_page(double, double) override {}
    void add_path(const PathOp *, std::size_t, const PathStyle &) override { ++calls; }
    void add_text(const TextRun &, const TextStyle &) override { ++calls; }
    void add_image(const ImageInfo &) override { ++calls; }
    void end_page() override {}
};

// Seconds to open the file and walk every page; -1 when it does not open.
double walkSeconds(const QString &path, std::size_t *calls)
{
    QElapsedTimer timer;
    timer.start();
    PdfiumParser reader;
    if (!reader.open(QFile::encodeName(path).toStdString()))
        return -1;
    NullConsumer consumer;
    for (int p = 0; p < reader.page_count(); ++p)
        reader.parse_page(p, consumer);
    *calls = consumer.calls;
    return timer.nsecsElapsed() / 1e9;
}

// An A4 page drawing one uncompressed 2480 x 3508 RGB image over the page.
QByteArray scannedPage()
{
    const int w = 2480, h = 3508;
    QByteArray samples(qsizetype(w) * h * 3, '\0');
    for (qsizetype i = 0; i < samples.size(); ++i)
        samples[i] = char((i * 7) & 0xFF);
    const QByteArray content = "q 595 0 0 842 0 0 cm /Im1 Do Q";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
        " /Resources << /XObject << /Im1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceRGB /BitsPerComponent 8"
        " /Length " + QByteArray::number(samples.size()) + " >>\nstream\n" + samples + "\nendstream"};
    return BenchSupport::pdfFromObjects(objects);
}

// Seconds the layer spends decoding the page's image alone.
double decodeSeconds(const QString &path)
{
    using namespace plexa::pdfapi;
    std::vector<std::uint8_t> bytes;
    Document *doc = load_document_from_file(path.toStdString(), bytes, nullptr);
    if (!doc)
        return -1;
    Page *page = load_page(doc, 0);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < page_count_objects(page); ++i) {
        PageObject *object = page_get_object(page, i);
        if (page_obj_get_type(object) == PAGEOBJ_IMAGE)
            bitmap_destroy(image_obj_get_bitmap(object));
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    close_page(page);
    close_document(doc);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    PdfiumParser keepsLayerStarted;
    QTemporaryDir scratch;
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    if (files.isEmpty()) {
        const QString manual =
            BenchSupport::plainDocument(QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf.gz"), scratch);
        if (!manual.isEmpty())
            files << manual;
    }
    int failures = 0;
    std::printf("%-34s %9s %9s %6s\n", "file", "walk s", "pdftotext", "ratio");
    for (const QString &path : files) {
        std::size_t calls = 0;
        const double walk = walkSeconds(path, &calls);
        const double text = BenchSupport::runSeconds(QStringLiteral("pdftotext"), {path, QStringLiteral("/dev/null")});
        std::printf("%-34s %9.3f %9.3f %6.2f   (%zu calls; target: walk <= 2.5x pdftotext)\n",
                    qPrintable(QFileInfo(path).fileName().left(34)), walk, text, walk / text, calls);
        if (walk < 0)
            ++failures;
    }

    const QString plain = BenchSupport::writeScratchFile(scratch, QStringLiteral("stress.pdf"), BenchSupport::stressDrawing(3000));
    const QString labelled = BenchSupport::writeScratchFile(scratch, QStringLiteral("stress-10x.pdf"), BenchSupport::stressDrawing(30000));
    std::size_t plainCalls = 0, labelledCalls = 0;
    const double plainWalk = walkSeconds(plain, &plainCalls);
    const double labelledWalk = walkSeconds(labelled, &labelledCalls);
    std::printf("stress drawing %.3f s, with 10x labels %.3f s: %.2fx (target: <= 12x)\n", plainWalk, labelledWalk,
                labelledWalk / plainWalk);

    const QString scan = BenchSupport::writeScratchFile(scratch, QStringLiteral("scan.pdf"), scannedPage());
    std::size_t scanCalls = 0;
    const double scanWalk = walkSeconds(scan, &scanCalls);
    const double decode = decodeSeconds(scan);
    std::printf("A4 page, one 2480 x 3508 RGB image: walk %.3f s, image decoding %.3f s (%.0f%% of the walk)\n",
                scanWalk, decode, 100 * decode / scanWalk);
    if (plainWalk < 0 || labelledWalk < 0 || scanWalk < 0 || decode < 0)
        ++failures;
    return failures ? 1 : 0;
}
