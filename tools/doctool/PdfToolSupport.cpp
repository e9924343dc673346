/*
 * Opens PDFs for the subcommands, chooses the pages to visit and walks their objects. A subcommand
 * starts with openPages, which parses the arguments, opens the document and yields a 0-based page
 * range; it then makes a PdfPage for each index and calls walkObjects or objectPaths on it.
 * PdfDocument and PdfPage release their handles in their destructors, so a page must be destroyed
 * before the document it came from.
 */
#include "PdfToolSupport.h"
#include "DocTool.h"

#include <QFile>

#include <vector>

using namespace plexa::pdfapi;

namespace DocTool {

// The library is started here and shut down in the destructor, whether or not open() succeeds, so
// no call into it may outlive this object.
PdfDocument::PdfDocument()
{
    init_library();
}

PdfDocument::~PdfDocument()
{
    // The document has to be closed while the library is still up. The pointer is still null here
    // if open() failed or was never called.
    close_document(document);
    destroy_library();
}

bool PdfDocument::open(const QString &path, QString *error)
{
    // Tested separately so that a wrong path gets its own message instead of the general one for
    // unreadable PDFs.
    if (!QFile::exists(path)) {
        *error = QStringLiteral("no such file: %1").arg(path);
        return false;
    }
    document = load_document(QFile::encodeName(path).constData(), nullptr);
    if (!document) {
        *error = QStringLiteral("not a readable PDF (damaged, encrypted or no PDF): %1").arg(path);
        return false;
    }
    return true;
}

PdfPage::PdfPage(Document *document, int index)
    : page(load_page(document, index))
{
}

PdfPage::~PdfPage()
{
    // The text page was loaded from the page, so it is closed first.
    text_close_page(text);
    close_page(page);
}

// Loads the text page on the first call and keeps it; the destructor closes it, so callers must
// not.
TextPage *PdfPage::textPage()
{
    if (!text)
        text = text_load_page(page);
    return text;
}

bool selectPages(Document *document, int page, int *first, int *last, QString *error)
{
    // Converts the 1-based request to an inclusive 0-based range: with 10 pages, page 3 gives
    // 2..2, and page 0, meaning all, gives 0..9. An empty document gives 0..-1, over which a loop
    // from first to last does nothing.
    const int count = get_page_count(document);
    if (page > count) {
        *error = QStringLiteral("page %1 does not exist (the document has %2)").arg(page).arg(count);
        return false;
    }
    *first = page > 0 ? page - 1 : 0;
    *last = page > 0 ? page - 1 : count - 1;
    return true;
}

int openPages(const QStringList &args, const QStringList &knownFlags, const QString &usage, PdfDocument *doc,
              Options *options, int *first, int *last, int positionals, const QStringList &valueOptions)
{
    *options = parseOptions(args, knownFlags, valueOptions);
    // A parse error is reported in preference to the usage line. `positionals` must be at least 1,
    // since the first positional is opened as the PDF below.
    if (!options->error.isEmpty() || options->positional.size() != positionals) {
        printError(options->error.isEmpty() ? QStringLiteral("usage: doctool ") + usage : options->error);
        return 2;
    }
    QString error;
    if (!doc->open(options->positional.first(), &error)
        || !selectPages(doc->document, options->page, first, last, &error)) {
        printError(error);
        return 1;
    }
    // -1 cannot be confused with the exit statuses 1 and 2. The document stays open, owned by the
    // caller's `doc`.
    return -1;
}

namespace {

void walkChildren(PageObject *form, const QString &path, const ObjectVisitor &visit)
{
    const int n = form_obj_count_objects(form);
    for (int i = 0; i < n; ++i) {
        PageObject *child = form_obj_get_object(form, static_cast<unsigned long>(i));
        const QString childPath = path + QLatin1Char('/') + QString::number(i);
        visit(child, childPath);
        // The visitor sees a form before its children, and nested forms extend the path: child 2
        // of the form at "3/0" is "3/0/2".
        if (page_obj_get_type(child) == PAGEOBJ_FORM)
            walkChildren(child, childPath, visit);
    }
}

} // namespace

void walkObjects(Page *page, const ObjectVisitor &visit)
{
    const int n = page_count_objects(page);
    for (int i = 0; i < n; ++i) {
        PageObject *object = page_get_object(page, i);
        visit(object, QString::number(i));
        if (page_obj_get_type(object) == PAGEOBJ_FORM)
            walkChildren(object, QString::number(i), visit);
    }
}

QMap<PageObject *, QString> objectPaths(Page *page)
{
    // The keys are handles belonging to the page, so the map is useful only while that page stays
    // open.
    QMap<PageObject *, QString> paths;
    walkObjects(page, [&paths](PageObject *object, const QString &path) { paths.insert(object, path); });
    return paths;
}

QString objectTypeName(int type)
{
    switch (type) {
    case PAGEOBJ_TEXT:
        return QStringLiteral("text");
    case PAGEOBJ_PATH:
        return QStringLiteral("path");
    case PAGEOBJ_IMAGE:
        return QStringLiteral("image");
    case PAGEOBJ_SHADING:
        return QStringLiteral("shading");
    case PAGEOBJ_FORM:
        return QStringLiteral("form");
    default:
        return QStringLiteral("unknown");
    }
}

QString textObjectText(PageObject *object, TextPage *text)
{
    // The first call, without a buffer, asks for the size in bytes; the second fills the buffer.
    // "Hi" takes 6 bytes, that is 3 UTF-16 units including the closing zero, at which fromUtf16()
    // stops because it is given no length.
    const unsigned long length = text_obj_get_text(object, text, nullptr, 0);
    if (length < 2)
        return {};
    std::vector<unsigned short> buffer(length / 2, 0);
    text_obj_get_text(object, text, buffer.data(), length);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

} // namespace DocTool
