// The PDF editing layer on Debian's manuals: every text object of every page
// replaced by Chinese text in Noto Sans CJK, content generated, the document
// saved. Targets: under 50 ms a page (no renders); the save at most 3x
// `qpdf --object-streams=preserve --compress-streams=y IN OUT` on the same
// file in the same run; the file grows by at most 1.1x what `hb-subset` makes
// of the same font and characters, plus the replaced text.
// Usage: bench_pdf_edit [FILE.pdf ...]; without files, gnucobol.pdf and nettle.pdf.

#include "BenchSupport.h"
#include "pdf/pdfapi/PdfEdit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

using namespace plexa::pdfapi;

namespace {

// The same file serves both sides: main reads it whole for the editing layer and passes its path
// to hb-subset.
const char *kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
// The index goes to hb-subset alone, as text_load_font is given none. The size comparison holds as
// long as both end up with the same face.
const int kNotoSimplifiedFace = 2; // the face the layer picks: its family names "SC"

// Common characters the replacement texts are drawn from.
const QString kPool = QString::fromUtf8(
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行"
    "学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外"
    "天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者"
    "最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根"
    "论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认");

// Collects the saved document in memory, so the save time has no disk writing in it.
struct Sink : FileWrite
{
    QByteArray bytes;
};

// The save hands back the FileWrite it was given, and the cast is valid because replaceAll passes
// a Sink. Blocks are appended in the order they come; the 1 reports success.
int append(FileWrite *self, const void *data, unsigned long size)
{
    static_cast<Sink *>(self)->bytes.append(static_cast<const char *>(data), qsizetype(size));
    return 1;
}

// The counters are added to while editing, so each file needs a fresh Result.
struct Result
{
    int pages = 0, objects = 0;
    double editSeconds = 0, saveSeconds = 0;
    qint64 bytesIn = 0, bytesOut = 0, replacedTextBytes = 0;
    QString used; // the characters written
    QByteArray out;
};

// Loads, edits, saves and closes one document. False means that the document or the font did not
// load or that the save failed; on a failed load the remaining fields keep their initial values.
bool replaceAll(const QByteArray &bytes, const QByteArray &font, Result *result)
{
    Document *doc = load_mem_document64(bytes.constData(), std::size_t(bytes.size()), nullptr);
    if (!doc)
        return false;
    // Starts after the document is loaded, so parsing it is not charged to the edit, while loading
    // the font is.
    QElapsedTimer timer;
    timer.start();
    Font *noto = text_load_font(doc, reinterpret_cast<const uint8_t *>(font.constData()), uint32_t(font.size()),
                                FONT_TRUETYPE, true);
    if (!noto) {
        close_document(doc);
        return false;
    }
    QSet<QChar> used;
    // Runs on across objects and pages, so successive texts take different stretches of the pool,
    // and the modulo starts it again at the end. Restarting for each object would use far fewer
    // characters and make the embedded font too small a test.
    int pick = 0;
    for (int p = 0; p < get_page_count(doc); ++p) {
        Page *page = load_page(doc, p);
        // The objects are gathered before any is replaced, because removing and inserting change
        // the list that the index walks.
        std::vector<PageObject *> texts;
        for (int i = 0; i < page_count_objects(page); ++i)
            if (page_obj_get_type(page_get_object(page, i)) == PAGEOBJ_TEXT)
                texts.push_back(page_get_object(page, i));
        for (PageObject *old : texts) {
            // About one Chinese character for two of the original's.
            const unsigned long length = text_obj_get_text(old, nullptr, nullptr, 0);
            // The length is in bytes of UTF-16 with the terminator. Ten letters report 22, which
            // gives 11 - 1 = 10 characters and a count of 5. One letter would give 0, and max
            // raises it to 1 so that no object is replaced by empty text.
            const int count = std::max(1, int(length / 2 - 1) / 2);
            QString chinese;
            for (int c = 0; c < count; ++c)
                chinese += kPool.at(pick++ % kPool.size());
            for (QChar ch : chinese)
                used.insert(ch);
            // text_set_text takes no length, so the text must end in a zero unit.
            std::vector<unsigned short> units(chinese.utf16(), chinese.utf16() + chinese.size());
            units.push_back(0);
            // Position and size are copied out while the old object still exists. The size starts
            // at 1, so there is a usable value if the call does not set one.
            FsMatrix matrix;
            float size = 1;
            page_obj_get_matrix(old, &matrix);
            text_obj_get_font_size(old, &size);
            PageObject *text = page_obj_create_text_obj(doc, noto, size);
            text_set_text(text, units.data());
            page_obj_set_matrix(text, &matrix);
            // Removing detaches the object from the page and destroying frees it, in that order;
            // old must not be used afterwards. The new text is inserted last and then belongs to
            // the page.
            page_remove_object(page, old);
            page_obj_destroy(old);
            page_insert_object(page, text);
            result->replacedTextBytes += 4 * count; // two bytes a code, as hex
            ++result->objects;
        }
        // Once per page, after all its replacements and before it is closed: until the content is
        // generated, the changes are not in the page's content stream and would be missing from
        // the saved file.
        page_generate_content(page);
        close_page(page);
        ++result->pages;
    }
    result->editSeconds = timer.nsecsElapsed() / 1e9;
    // Content generation thus counts as editing, and the second reading covers the save alone.
    timer.restart();
    Sink sink;
    sink.write_block = &append;
    const bool saved = save_as_copy(doc, &sink, SAVE_NO_INCREMENTAL);
    result->saveSeconds = timer.nsecsElapsed() / 1e9;
    // The font is released after the save, which still needs it to write the embedded data.
    font_close(noto);
    close_document(doc);
    result->bytesIn = bytes.size();
    result->bytesOut = sink.bytes.size();
    result->out = sink.bytes;
    // The set has removed duplicates, so each character appears once, in no particular order. That
    // suits hb-subset, which needs just the set of characters.
    for (QChar c : used)
        result->used += c;
    return saved;
}

// A manual that is not installed is reported and skipped. If none can be used the list is empty,
// which main counts as a failure.
QStringList defaultFiles(QTemporaryDir &scratch)
{
    QStringList files;
    for (const QString &path : {QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz"),
                                QStringLiteral("/usr/share/doc/nettle-dev/nettle.pdf.gz")}) {
        if (!QFile::exists(path)) {
            std::fprintf(stderr, "missing %s (packages gnucobol3, nettle-dev)\n", qPrintable(path));
            continue;
        }
        const QString plain = BenchSupport::plainDocument(path, scratch);
        if (!plain.isEmpty())
            files << plain;
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before the first document is loaded; destroy_library at the end follows once
    // replaceAll has closed the last one.
    init_library();
    QTemporaryDir scratch;
    QStringList files;
    for (int i = 1; i < argc; ++i)
        files << QString::fromLocal8Bit(argv[i]);
    if (files.isEmpty())
        files = defaultFiles(scratch);
    QFile fontFile(QString::fromUtf8(kNoto));
    if (!fontFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s (package fonts-noto-cjk)\n", kNoto);
        return 1;
    }
    const QByteArray font = fontFile.readAll();
    // Without this a run with nothing to measure would report success.
    int failures = files.isEmpty() ? 1 : 0;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        Result r;
        // The temporary from readAll() lives until replaceAll returns, by which time the document
        // made from it is closed.
        if (!replaceAll(file.readAll(), font, &r)) {
            std::fprintf(stderr, "editing %s failed\n", qPrintable(path));
            ++failures;
            continue;
        }
        // qpdf reads the same input file, so both figures depend on the same content and the same
        // load of the machine.
        const double qpdf = BenchSupport::runSeconds(
            QStringLiteral("qpdf"), {QStringLiteral("--object-streams=preserve"), QStringLiteral("--compress-streams=y"),
                                     path, scratch.filePath(QStringLiteral("qpdf.pdf"))});
        const QString subsetPath = scratch.filePath(QStringLiteral("subset.otf"));
        // Subsets the font to exactly the characters written, which gives the size an embedded
        // font needs at least roughly to have.
        BenchSupport::runSeconds(QStringLiteral("hb-subset"),
                                 {QStringLiteral("--font-file=") + QString::fromUtf8(kNoto),
                                  QStringLiteral("--face-index=%1").arg(kNotoSimplifiedFace),
                                  QStringLiteral("--text=") + r.used, QStringLiteral("--output-file=") + subsetPath});
        const qint64 hbSize = QFileInfo(subsetPath).size();
        const qint64 growth = r.bytesOut - r.bytesIn;
        // With a subset of 100,000 bytes and 20,000 bytes of replaced text, the file may grow by
        // 130,000.
        const double allowed = 1.1 * double(hbSize) + double(r.replacedTextBytes);
        // Editing and saving are spread over the pages together; a document without pages gives 0
        // instead of a division by zero.
        const double perPage = r.pages ? (r.editSeconds + r.saveSeconds) * 1000 / r.pages : 0;
        std::printf("%s: %d pages, %d text objects, %d characters\n", qPrintable(QFileInfo(path).fileName()), r.pages,
                    r.objects, int(r.used.size()));
        std::printf("  per page (edit + generate + save): %.1f ms   target < 50 ms\n", perPage);
        std::printf("  save: %.3f s   qpdf: %.3f s   ratio %.2f   target <= 3\n", r.saveSeconds, qpdf,
                    qpdf > 0 ? r.saveSeconds / qpdf : 0.0);
        std::printf("  growth: %lld bytes   hb-subset: %lld bytes   allowed 1.1x + text (%lld): %.0f   %s\n",
                    growth, hbSize, r.replacedTextBytes, allowed, growth <= allowed ? "ok" : "over");
        QFile out(scratch.filePath(QStringLiteral("edited.pdf")));
        if (out.open(QIODevice::WriteOnly))
            out.write(r.out);
    }
    destroy_library();
    // Failures count files that could not be read or edited, or an empty list. A missed target is
    // printed and leaves the status at 0.
    return failures ? 1 : 0;
}
