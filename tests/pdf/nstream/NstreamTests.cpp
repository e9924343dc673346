/*
 * Supplies the native stream tests with input PDFs, with ways to read results back and with
 * wrappers around the layers they exercise. Pages are built with PdfBuilder, content streams are
 * read and rearranged with qpdf, and overlays are made and saved through the editing layer. PDF
 * files pass between the helpers as plain byte vectors, so the output of one can be the input of
 * the next. The prepared page and LoadedPage are the exceptions, being objects that hold their own
 * state.
 */
#include "NstreamTests.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QTest>

#include <cstdio>

namespace NstreamTest {

using plexa::translation::NativeStreamDocument;
using plexa::translation::NativeStreamPage;

Bytes bytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

// The explicit size keeps NUL bytes that occur inside a PDF; a terminated string would end at the
// first one.
QByteArray toQByteArray(const Bytes &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

std::string helveticaFont()
{
    // Entry i is the width of code 32 + i in thousandths of the font size, 95 entries in all. The
    // advances expected by the tests are sums of these numbers: "Hello" is 722 + 556 + 222 + 222 +
    // 556 = 2278, so a change here breaks them.
    static const int widths[] = {
        278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, // 32-47
        556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, // 48-63
        1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, // 64-79
        667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556, // 80-95
        333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556, // 96-111
        556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};     // 112-126
    std::string list;
    for (int w : widths)
        list += std::to_string(w) + ' ';
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 "
           "/LastChar 126 /Widths [ "
           + list + "] >>";
}

Bytes helveticaPage(const std::string &content, double width, double height, const std::string &key,
                    const std::string &value)
{
    PdfBuilder builder;
    PdfBuilder::Ref page = builder.addPage(content, width, height);
    builder.addResource(page, "/Font", "/F1", helveticaFont());
    // With an empty key the page dictionary stays as the builder made it and `value` is ignored.
    if (!key.empty())
        builder.setPageKey(page, key, value);
    return bytes(builder.save());
}

namespace {

// qpdf reads from the caller's buffer instead of copying it, so `pdf` has to outlive the returned
// object.
std::unique_ptr<QPDF> load(const Bytes &pdf)
{
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("test", reinterpret_cast<const char *>(pdf.data()), pdf.size());
    return q;
}

} // namespace

std::string pageContent(const Bytes &pdf, int page)
{
    std::unique_ptr<QPDF> q = load(pdf);
    Pl_Buffer buffer("content");
    // Pages count from 0 here, and at() throws for a page that does not exist.
    QPDFPageDocumentHelper(*q).getAllPages().at(static_cast<std::size_t>(page)).pipeContents(&buffer);
    std::shared_ptr<Buffer> b = buffer.getBufferSharedPointer();
    return b ? std::string(reinterpret_cast<const char *>(b->getBuffer()), b->getSize()) : std::string();
}

Bytes splitContents(const Bytes &pdf, const std::vector<std::string> &pieces)
{
    std::unique_ptr<QPDF> q = load(pdf);
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (const std::string &piece : pieces)
        array.appendItem(QPDFObjectHandle::newStream(q.get(), piece));
    // Only the first page changes. Its former content is dropped, so the pieces alone make up what
    // the page draws.
    QPDFPageDocumentHelper(*q).getAllPages().at(0).getObjectHandle().replaceKey("/Contents", array);
    QPDFWriter writer(*q);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> b = writer.getBufferSharedPointer();
    return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

std::unique_ptr<NativeStreamPage> prepare(const Bytes &pdf, int page, std::string *error)
{
    // This document ends with the function, so the tests use the returned page after its document
    // is gone.
    NativeStreamDocument document;
    std::string message;
    if (!document.open(pdf, &message)) {
        if (error)
            *error = message;
        return nullptr;
    }
    std::unique_ptr<NativeStreamPage> prepared = document.prepare(page, &message);
    // Assigned on success too, so a string reused by the caller does not keep the text of an
    // earlier failure.
    if (error)
        *error = message;
    return prepared;
}

std::string describeParts(const NativeStreamPage &page)
{
    std::string out;
    // Asks for ids from 0 upwards and stops at the first unknown one, which relies on the ids
    // having no holes.
    for (int id = 0;; ++id) {
        const plexa::translation::NativeStreamPartInfo *info = page.part_info(id);
        if (!info)
            break;
        char advance[32] = "-";
        if (info->advance)
            std::snprintf(advance, sizeof advance, "%.3f", *info->advance);
        if (!out.empty())
            out += '|';
        std::string text;
        for (unsigned char c : info->text) {
            // Four characters and the terminator fit. Byte 0x20 counts as printable, so the string
            // <0020> becomes "\x00" followed by a real space.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += c >= 32 && c < 127 ? std::string(1, char(c)) : std::string(hex);
        }
        out += std::to_string(id) + '@' + std::to_string(info->text_object) + ':' + text + ':' + advance
               + (page.supports_part(id) ? "*" : "");
    }
    return out;
}

LoadedPage::LoadedPage(const Bytes &pdf, int index) : bytes_(pdf)
{
    // Loads from the member copy, not the parameter, so the memory stays valid until the
    // destructor body has closed the document.
    document_ = plexa::pdfapi::load_mem_document64(bytes_.data(), bytes_.size(), nullptr);
    page_ = plexa::pdfapi::load_page(document_, index);
}

LoadedPage::~LoadedPage()
{
    // The page belongs to the document and is closed first; either may be null after a failed
    // load.
    if (page_)
        plexa::pdfapi::close_page(page_);
    if (document_)
        plexa::pdfapi::close_document(document_);
}

Bytes save(plexa::pdfapi::Document *document)
{
    // Deriving from FileWrite lets the captureless callback cast `self` back to the sink and
    // append each block to `out`.
    struct Sink : plexa::pdfapi::FileWrite
    {
        Bytes out;
    } sink;
    sink.write_block = [](plexa::pdfapi::FileWrite *self, const void *data, unsigned long size) {
        auto *bytes = static_cast<const std::uint8_t *>(data);
        static_cast<Sink *>(self)->out.insert(static_cast<Sink *>(self)->out.end(), bytes, bytes + size);
        return 1;
    };
    if (!plexa::pdfapi::save_as_copy(document, &sink, plexa::pdfapi::SAVE_NO_INCREMENTAL))
        return {};
    return sink.out;
}

Bytes overlayPage(const char16_t *text, double x, double y, int id, double width, double height)
{
    namespace pa = plexa::pdfapi;
    pa::Document *document = pa::create_new_document();
    pa::Page *page = pa::page_new(document, 0, width, height);
    pa::PageObject *object = pa::page_obj_new_text_obj(document, "Helvetica", 12);
    pa::text_set_text(object, reinterpret_cast<const unsigned short *>(text));
    pa::FsMatrix m;
    // Only the translation is set; the other matrix entries keep their defaults.
    m.e = float(x), m.f = float(y);
    pa::page_obj_set_matrix(object, &m);
    if (id >= 0 && !plexa::translation::mark_native_stream_replacement(document, object, id))
        qWarning("replacement mark not set");
    pa::page_insert_object(page, object);
    // Runs after the mark and the insertion, so that the generated content includes both.
    pa::page_generate_content(page);
    pa::close_page(page);
    Bytes out = save(document);
    pa::close_document(document);
    return out;
}

QByteArray runTool(const QString &program, const QStringList &args)
{
    const TestSupport::ProcessResult result = TestSupport::run(program, args);
    if (result.exitCode != 0)
        qWarning("%s failed: %s", qPrintable(program), result.err.constData());
    // A failed run yields a marker text instead of whatever partial output the tool wrote.
    return result.exitCode == 0 ? result.out : QByteArray("<failed>");
}

} // namespace NstreamTest
