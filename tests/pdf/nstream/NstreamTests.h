#pragma once

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/NativeStreamDocument.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Shared helpers of the native stream tests.
namespace NstreamTest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const QByteArray &data);
QByteArray toQByteArray(const Bytes &data);

// A Type1 Helvetica with WinAnsi encoding and its widths for codes 32 to 126.
std::string helveticaFont();
// A one-page PDF drawing `content` with /F1 = helveticaFont(), optionally
// with one more page key ("/Rotate", "90").
Bytes helveticaPage(const std::string &content, double width = 595, double height = 842,
                    const std::string &key = {}, const std::string &value = {});

// The concatenated content of one page, as qpdf reads it.
std::string pageContent(const Bytes &pdf, int page = 0);
// Replaces a page's /Contents by an array of streams, one per piece.
Bytes splitContents(const Bytes &pdf, const std::vector<std::string> &pieces);

// Opens `pdf` and prepares `page`; fails the current test on error.
std::unique_ptr<plexa::translation::NativeStreamPage> prepare(const Bytes &pdf, int page = 0,
                                                              std::string *error = nullptr);
// "id@textObject:text:advance" per part with an id, '|' between; bytes
// outside printable ASCII as \xHH, advance with 3 decimals or "-", "*" after
// a supported part.
std::string describeParts(const plexa::translation::NativeStreamPage &page);

// One page of a document opened through the reading layer; closes both.
class LoadedPage
{
public:
    explicit LoadedPage(const Bytes &pdf, int index = 0);
    ~LoadedPage();
    LoadedPage(const LoadedPage &) = delete;
    LoadedPage &operator=(const LoadedPage &) = delete;
    plexa::pdfapi::Document *document() const { return document_; }
    plexa::pdfapi::Page *page() const { return page_; }

private:
    Bytes bytes_;
    plexa::pdfapi::Document *document_ = nullptr;
    plexa::pdfapi::Page *page_ = nullptr;
};

// The document saved through the editing layer.
Bytes save(plexa::pdfapi::Document *document);

// An overlay page (595 x 842 unless given) with one Helvetica text at (x, y),
// marked as a replacement with `id` unless `id` is negative.
Bytes overlayPage(const char16_t *text, double x, double y, int id, double width = 595, double height = 842);

// Runs a tool and answers its standard output; fails the test on a non-zero exit.
QByteArray runTool(const QString &program, const QStringList &args);

} // namespace NstreamTest

std::unique_ptr<QObject> makeNativeStreamDocumentTest();
std::unique_ptr<QObject> makeNativeStreamVerifyTest();
std::unique_ptr<QObject> makeVectorEditProbeTest();
std::unique_ptr<QObject> makeRealPagesTest();
std::unique_ptr<QObject> makeDocToolTest();
