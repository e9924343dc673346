/*
 * Puts supplied translations onto one page and saves the document under another name. The page's
 * text objects are grouped into line units, and each unit whose id appears in the map gets a cover
 * and new text. It then either loses its source objects, if asked, or has its insertions taken
 * back. A unit that fails is counted and reported without ending the run. All edits stay in memory
 * until the page content is generated, after which the copy is saved and published.
 */
#include "DocTool.h"

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextPlacement.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <filesystem>

// doctool pdf place: the text-line units of one page, each listed in MAP
// (id -> translation) placed over its source (optionally covered, or with its
// source objects removed), the page regenerated and the file saved through a
// staged copy published onto OUT. One line per listed unit, then a summary.
// Exit 0 when OUT was written, 1 when the page failed (no OUT), 2 for usage.
namespace {

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

const char *const kPdfPlaceUsage
    = "pdf place --page N --translations MAP.json [--font FILE] [--cover] [--remove-sources] IN OUT";
const char *const kPdfPlaceDefaultFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// For "--font=a.ttf" the name is 6 characters long, so the value starts at index 7, just past the
// '='. An absent option and an empty value look the same to the caller.
QString pdfPlaceFlagValue(const QStringList &flags, const QString &name)
{
    for (const QString &flag : flags)
        if (flag.startsWith(name + QLatin1Char('=')))
            return flag.mid(name.size() + 1);
    return {};
}

int fail(const QString &message)
{
    DocTool::printError(QStringLiteral("pdf place: ") + message);
    return 1;
}

// Takes objects off the page and frees them.
void removeAll(pa::Page *page, std::vector<pa::PageObject *> &objects)
{
    // An object is destroyed only after the page has let go of it. If the removal is refused the
    // page still owns the object, and freeing it would leave the page with a dangling pointer.
    for (pa::PageObject *object : objects)
        if (pa::page_remove_object(page, object))
            pa::page_obj_destroy(object);
    objects.clear();
}

// Owns the PDF handles, so every early return releases them. The destructor works from the font
// and the text page to the page and then the document, because the later ones contain the earlier
// ones. Code that closes a handle itself must set the field to null, or it would be closed twice.
struct Handles
{
    pa::Document *document = nullptr;
    pa::Page *page = nullptr;
    pa::TextPage *text = nullptr;
    pa::Font *font = nullptr;
    ~Handles()
    {
        if (font)
            pa::font_close(font);
        if (text)
            pa::text_close_page(text);
        if (page)
            pa::close_page(page);
        if (document)
            pa::close_document(document);
    }
};

int runPlace(const QStringList &args)
{
    const DocTool::Options options =
        DocTool::parseOptions(args, {QStringLiteral("--cover"), QStringLiteral("--remove-sources")},
                              {QStringLiteral("--translations"), QStringLiteral("--font")});
    const QString mapPath = pdfPlaceFlagValue(options.flags, QStringLiteral("--translations"));
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page < 1 || mapPath.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kPdfPlaceUsage));
        return 2;
    }
    const bool cover = options.flags.contains(QStringLiteral("--cover"));
    const bool removeSources = options.flags.contains(QStringLiteral("--remove-sources"));
    const QString in = options.positional.at(0), out = options.positional.at(1);

    QFile mapFile(mapPath);
    if (!mapFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + mapPath);
    const QJsonDocument map = QJsonDocument::fromJson(mapFile.readAll());
    // Text that is not valid JSON gives a null document, so it ends here with the same message as
    // an array would.
    if (!map.isObject())
        return fail(QStringLiteral("the translations must be one JSON object of id to text"));
    // Declared before the handles and so destroyed after them: the document is loaded from this
    // memory and needs it for as long as it is open.
    std::vector<std::uint8_t> pdf, font;
    if (!read_file_bytes(in.toStdString(), pdf))
        return fail(QStringLiteral("cannot read ") + in);
    QString fontPath = pdfPlaceFlagValue(options.flags, QStringLiteral("--font"));
    if (fontPath.isEmpty())
        fontPath = QLatin1String(kPdfPlaceDefaultFont);
    if (!read_file_bytes(fontPath.toStdString(), font))
        return fail(QStringLiteral("cannot read the font ") + fontPath);

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    // Must stay below layer, so that the handles are closed while the PDF layer is still running.
    Handles h;
    // Each step is skipped when the one before it gave null, so the single test of h.text covers
    // an unreadable PDF, a page that does not load and a missing text page. --page 3 loads index
    // 2.
    h.document = pa::load_mem_document64(pdf.data(), pdf.size(), nullptr);
    h.page = h.document ? pa::load_page(h.document, options.page - 1) : nullptr;
    h.text = h.page ? pa::text_load_page(h.page) : nullptr;
    if (!h.text)
        return fail(QStringLiteral("no page %1 in %2").arg(options.page).arg(in));
    h.font = pa::text_load_font(h.document, font.data(), std::uint32_t(font.size()), pa::FONT_TRUETYPE, true);
    if (!h.font)
        return fail(QStringLiteral("no font in ") + fontPath);

    std::string error;
    std::vector<std::string> notes;
    // The units refer back to these entries through source_objects, so the vector has to stay
    // alive and unchanged while they are in use.
    std::vector<PageTextObject> objects =
        collect_page_text_objects(h.page, h.text, false, error, notes, false);
    const double width = pa::get_page_width(h.page), height = pa::get_page_height(h.page);
    std::vector<TextLineUnit> units =
        build_text_line_units(options.page - 1, objects, false, false, notes, nullptr, width, height);

    const QJsonObject translations = map.object();
    std::uint64_t placed = 0, failed = 0;
    // Walks the units, not the map: an id in the map that matches no unit is passed over without a
    // line.
    for (TextLineUnit &unit : units) {
        const QString id = QString::fromStdString(unit.id);
        if (!translations.contains(id))
            continue;
        unit.cover = cover;
        std::vector<pa::PageObject *> covers, inserted;
        std::string note, unitError;
        // The cover goes in first so that the text lies on top of it. If the cover fails, the text
        // is not attempted.
        bool ok = draw_source_cover(h.page, unit, covers, unitError, width, height)
                  && place_translated_text(h.document, h.page, h.font, unit,
                                           translations.value(id).toString().toStdString(), inserted, note, unitError);
        double size = 0;
        if (ok && !inserted.empty()) {
            pa::FsMatrix m;
            pa::page_obj_get_matrix(inserted.front(), &m);
            // The length of the matrix's first row gives the scale whatever the rotation: a = 10,
            // b = 0 and a = 6, b = 8 both give 10. Just the first inserted object is measured.
            size = std::hypot(double(m.a), double(m.b));
        }
        const int lines = ok ? int(inserted.size()) : 0;
        if (!ok) {
            // Takes back the partial text and the cover, so the source text of a failed unit is
            // not left hidden.
            removeAll(h.page, inserted);
            removeAll(h.page, covers);
            ++failed;
        } else {
            ++placed;
            // Sources are removed only once the translation is in place, so a failed unit keeps
            // its original text. The handles in source_objects must not be used after this.
            if (removeSources) {
                std::vector<pa::PageObject *> sources;
                for (const PageTextObject *object : unit.source_objects)
                    sources.push_back(object->object);
                removeAll(h.page, sources);
            }
        }
        DocTool::printJsonLine(QJsonObject{{"id", id},
                                           {"ok", ok},
                                           {"lines", lines},
                                           {"size", DocTool::point(size)},
                                           {"note", QString::fromStdString(note)},
                                           {"error", QString::fromStdString(unitError)}});
    }

    // Closed ahead of the content generation, and set to null so that the destructor does not
    // close it again.
    pa::text_close_page(h.text);
    h.text = nullptr;
    // Objects added or removed above reach the saved file only through the regenerated content
    // stream.
    if (!pa::page_generate_content(h.page))
        return fail(QStringLiteral("the page content could not be generated"));
    // The clock value keeps staged names of separate runs apart. The name extends OUT, so the copy
    // lies in the same directory: "b.pdf" becomes something like "b.pdf.place.123.pdf".
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path staged = QString(out + QStringLiteral(".place.%1.pdf").arg(qint64(ticks))).toStdString();
    if (!save_pdf_copy(h.document, staged, error))
        return fail(QString::fromStdString(error));
    std::vector<std::uint8_t> written;
    // Read while the copy still has its staged name; the bytes serve only for the size in the
    // summary.
    read_file_bytes(staged, written);
    if (!publish_translated_pdf(staged, out.toStdString(), error, true)) {
        // A separate error code keeps a failed clean-up from throwing or replacing the publishing
        // error that is reported next.
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        return fail(QString::fromStdString(error));
    }
    // Failed units do not change the exit status once OUT is written, so scripts should look at
    // "failed" as well.
    DocTool::printJsonLine(QJsonObject{{"page", options.page},
                                       {"placed", qint64(placed)},
                                       {"failed", qint64(failed)},
                                       {"bytesIn", qint64(pdf.size())},
                                       {"bytesOut", qint64(written.size())}});
    return 0;
}

const bool pdfPlaceRegistered = DocTool::registerCommand("pdf", "place", kPdfPlaceUsage, &runPlace);

} // namespace
