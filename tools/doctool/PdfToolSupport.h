#pragma once

#include "pdf/pdfapi/PdfApi.h"

#include <QMap>
#include <QString>

#include <functional>
#include <memory>

// What the pdf subcommands share: an open document, its pages one by one, and
// the walk over page objects with their index paths ("3/0": the form at 3, its
// first child).
namespace DocTool {

struct PdfDocument
{
    PdfDocument();
    ~PdfDocument();
    PdfDocument(const PdfDocument &) = delete;
    PdfDocument &operator=(const PdfDocument &) = delete;

    // False with a message when the file is no PDF this layer opens.
    bool open(const QString &path, QString *error);
    plexa::pdfapi::Document *document = nullptr;
};

struct PdfPage
{
    PdfPage(plexa::pdfapi::Document *document, int index);
    ~PdfPage();
    PdfPage(const PdfPage &) = delete;
    PdfPage &operator=(const PdfPage &) = delete;
    plexa::pdfapi::Page *page = nullptr;
    plexa::pdfapi::TextPage *text = nullptr; // loaded on demand
    plexa::pdfapi::TextPage *textPage();
};

struct Options;

// The common start of a per-page subcommand: [--page N] [flags] FILE parsed,
// the document opened, the pages chosen. Returns -1 to go on, else the exit
// status (2 usage, 1 with the message printed).
int openPages(const QStringList &args, const QStringList &knownFlags, const QString &usage, PdfDocument *doc,
              Options *options, int *first, int *last, int positionals = 1, const QStringList &valueOptions = {});

// Pages to visit: every page, or the one asked for (1-based); false with a
// message when it does not exist.
bool selectPages(plexa::pdfapi::Document *document, int page, int *first, int *last, QString *error);

using ObjectVisitor = std::function<void(plexa::pdfapi::PageObject *object, const QString &path)>;
// Every object in content order, form children right after their form.
void walkObjects(plexa::pdfapi::Page *page, const ObjectVisitor &visit);
// Index paths of every object, for naming a character's object.
QMap<plexa::pdfapi::PageObject *, QString> objectPaths(plexa::pdfapi::Page *page);

QString objectTypeName(int type);

// The text a text object shows, as the text page reads it.
QString textObjectText(plexa::pdfapi::PageObject *object, plexa::pdfapi::TextPage *text);

} // namespace DocTool
