/*
 * Swaps matching text objects on one page for new ones and saves the document under another name.
 * The run has three phases: check the arguments and load the document and font, collect the
 * matches and replace them in memory, then regenerate the page content and stream the document
 * through SaveSink into a QSaveFile. OUT is not opened until the replacing has succeeded, so an
 * earlier failure leaves it as it was. Ownership of page objects moves between this code and the
 * page during the swap, which makes the order of calls there matter.
 */
#include "DocTool.h"
#include "PdfToolSupport.h"

#include "pdf/pdfapi/PdfEdit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>

#include <vector>

using namespace plexa::pdfapi;

// doctool pdf replace --page N --find TEXT --replace TEXT [--font FILE]
// [--mark NAME:ID] IN OUT: every text object of the page whose trimmed text
// is TEXT gives way to one with the same matrix, size and fill colour in the
// given font; OUT is written through a temporary file and a rename.
namespace {

const char *kPdfReplaceUsage
    = "pdf replace --page N --find TEXT --replace TEXT [--font FILE] [--mark NAME:ID] IN OUT";
// Used when --font is absent or empty. The file must exist on the machine, or the command stops
// with "cannot read the font".
const char *kPdfReplaceDefaultFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

QString pdfReplaceValue(const DocTool::Options &options, const QString &name)
{
    const QString prefix = name + QLatin1Char('=');
    for (const QString &flag : options.flags)
        if (flag.startsWith(prefix))
            return flag.mid(prefix.size());
    return {};
}

// Asks for the length first with no buffer, then fetches the text. The length counts bytes while
// the buffer holds 16-bit units: a length of 6 gives 6 / 2 + 1 = 4 units. The extra unit stays
// zero, so fromUtf16, which reads up to the first zero, stops inside the buffer even when the
// length is 0.
QString objectText(PageObject *object, TextPage *textPage)
{
    const unsigned long length = text_obj_get_text(object, textPage, nullptr, 0);
    std::vector<unsigned short> buffer(length / 2 + 1, 0);
    text_obj_get_text(object, textPage, buffer.data(), length);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

// The save call only knows the FileWrite base, so the target file travels in this derived struct.
// writeBlock may cast back because it is installed only on a SaveSink.
struct SaveSink : FileWrite
{
    QSaveFile *file = nullptr;
};

int writeBlock(FileWrite *self, const void *data, unsigned long size)
{
    QSaveFile *file = static_cast<SaveSink *>(self)->file;
    // A short write counts as failure, and 0 tells the saver so.
    return file->write(static_cast<const char *>(data), qint64(size)) == qint64(size) ? 1 : 0;
}

int runPdfReplace(const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    const DocTool::Options options = DocTool::parseOptions(
        args, {}, {QStringLiteral("--find"), QStringLiteral("--replace"), QStringLiteral("--font"), QStringLiteral("--mark")});
    const QString find = pdfReplaceValue(options, QStringLiteral("--find"));
    const QString replacement = pdfReplaceValue(options, QStringLiteral("--replace"));
    const QString fontPath = pdfReplaceValue(options, QStringLiteral("--font")).isEmpty()
        ? QString::fromUtf8(kPdfReplaceDefaultFont)
        : pdfReplaceValue(options, QStringLiteral("--font"));
    const QString markSpec = pdfReplaceValue(options, QStringLiteral("--mark"));
    // The page is required, as there is no default. A --find of blanks alone is refused because
    // both sides are trimmed before comparing, and it would match each text object made up of
    // blanks.
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page < 1 || find.trimmed().isEmpty()
        || replacement.isEmpty()) {
        DocTool::printError(options.error.isEmpty()
                ? QStringLiteral("usage: doctool ") + QLatin1String(kPdfReplaceUsage)
                : options.error);
        return 2;
    }
    QString markName;
    int markId = 0;
    if (!markSpec.isEmpty()) {
        bool ok = false;
        markName = markSpec.section(QLatin1Char(':'), 0, 0);
        // Takes everything after the first colon. "Span:7" gives the name Span and the id 7;
        // "Span" leaves nothing to convert and "Span:7:1" leaves "7:1", so both are refused.
        markId = markSpec.section(QLatin1Char(':'), 1).toInt(&ok);
        if (markName.isEmpty() || !ok) {
            DocTool::printError(QStringLiteral("--mark needs NAME:ID with a whole number ID"));
            return 2;
        }
    }
    const QString in = options.positional.at(0), out = options.positional.at(1);
    // Canonical paths see through links and relative spellings. They are empty for a file that
    // does not exist, so the exists test keeps two missing files from counting as the same one.
    if (QFileInfo(in).canonicalFilePath() == QFileInfo(out).canonicalFilePath() && QFileInfo::exists(out)) {
        DocTool::printError(QStringLiteral("OUT must not be IN: the input is never written"));
        return 1;
    }
    DocTool::PdfDocument doc;
    QString error;
    int first = 0, last = 0;
    // The page is looked up only if the document opened; either step fills error.
    if (!doc.open(in, &error) || !DocTool::selectPages(doc.document, options.page, &first, &last, &error)) {
        DocTool::printError(error);
        return 1;
    }
    QFile fontFile(fontPath);
    if (!fontFile.open(QIODevice::ReadOnly)) {
        DocTool::printError(QStringLiteral("cannot read the font: %1").arg(fontPath));
        return 1;
    }
    const QByteArray fontBytes = fontFile.readAll();
    Font *font = text_load_font(doc.document, reinterpret_cast<const uint8_t *>(fontBytes.constData()),
                                uint32_t(fontBytes.size()), FONT_TRUETYPE, true);
    if (!font) {
        DocTool::printError(QStringLiteral("not a usable font: %1").arg(fontPath));
        return 1;
    }
    // Closes the font on each return below. It is declared after doc, so it goes before the
    // document does.
    std::unique_ptr<Font, void (*)(Font *)> fontHolder(font, &font_close);
    DocTool::PdfPage page(doc.document, first);
    TextPage *textPage = page.textPage();
    // Matches are gathered before anything changes, because removing and inserting objects while
    // walking by index would shift the positions. Objects nested in a form are not looked into.
    std::vector<PageObject *> matches;
    for (int i = 0; i < page_count_objects(page.page); ++i) {
        PageObject *object = page_get_object(page.page, i);
        if (page_obj_get_type(object) == PAGEOBJ_TEXT && objectText(object, textPage).trimmed() == find.trimmed())
            matches.push_back(object);
    }
    if (matches.empty()) {
        DocTool::printError(QStringLiteral("no text object on page %1 reads \"%2\"").arg(options.page).arg(find));
        return 1;
    }
    // The text page refers to the objects about to go.
    text_close_page(page.text);
    // Cleared so that the closed text page cannot be reached through page again.
    page.text = nullptr;
    std::vector<unsigned short> units(replacement.utf16(), replacement.utf16() + replacement.size());
    // The call that sets the text takes no length, so the UTF-16 units need a closing zero.
    units.push_back(0);
    const QByteArray mark = markName.toUtf8();
    for (PageObject *old : matches) {
        FsMatrix matrix;
        float size = 0;
        unsigned r = 0, g = 0, b = 0, a = 255;
        page_obj_get_matrix(old, &matrix);
        text_obj_get_font_size(old, &size);
        page_obj_get_fill_color(old, &r, &g, &b, &a);
        PageObject *text = page_obj_create_text_obj(doc.document, font, size);
        // The chain stops at the first call that fails, so a null text is not passed on to the
        // setters.
        bool ok = text && text_set_text(text, units.data()) && page_obj_set_matrix(text, &matrix)
                  && page_obj_set_fill_color(text, r, g, b, a);
        if (ok && !mark.isEmpty()) {
            PageObjectMark *added = page_obj_add_mark(text, mark.constData());
            // With --mark Span:7 the new object carries a mark named Span whose integer parameter
            // "id" is 7.
            ok = added && page_obj_mark_set_int_param(doc.document, text, added, "id", markId);
        }
        if (!ok || !page_remove_object(page.page, old)) {
            // The new object is not on the page yet, so it is still ours to free. Earlier matches
            // may already be replaced in memory, but nothing has been saved.
            page_obj_destroy(text);
            DocTool::printError(QStringLiteral("could not replace a text object on page %1").arg(options.page));
            return 1;
        }
        // Once removed, the old object belongs to this code and must be destroyed here. The new
        // one passes to the page on insertion and must not be freed afterwards.
        page_obj_destroy(old);
        page_insert_object(page.page, text);
    }
    // Writes the object changes back into the page's content; it has to come before the save for
    // them to reach OUT.
    if (!page_generate_content(page.page)) {
        DocTool::printError(QStringLiteral("could not write the content of page %1").arg(options.page));
        return 1;
    }
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly)) {
        DocTool::printError(QStringLiteral("cannot write %1: %2").arg(out, file.errorString()));
        return 1;
    }
    SaveSink sink;
    sink.write_block = &writeBlock;
    sink.file = &file;
    // commit renames the temporary file to OUT and runs only after a complete save. On failure an
    // existing OUT keeps its old content.
    if (!save_as_copy(doc.document, &sink, SAVE_NO_INCREMENTAL) || !file.commit()) {
        file.cancelWriting();
        DocTool::printError(QStringLiteral("could not save %1").arg(out));
        return 1;
    }
    // Sizes are read after the commit, so bytesOut is that of the finished file.
    DocTool::printJsonLine(QJsonObject{
        {"page", options.page},
        {"replaced", qint64(matches.size())},
        {"bytesIn", QFileInfo(in).size()},
        {"bytesOut", QFileInfo(out).size()},
        {"ms", timer.elapsed()},
    });
    return 0;
}

const bool pdfReplaceRegistered = DocTool::registerCommand("pdf", "replace",
    "pdf replace --page N --find TEXT --replace TEXT [--font FILE] [--mark NAME:ID] IN OUT"
    "  replace text objects, save OUT",
    &runPdfReplace);

} // namespace
