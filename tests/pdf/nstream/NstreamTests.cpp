#include "NstreamTests.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support/PdfBuilder.h"

#include <cstdio>

namespace NstreamTest {

using plexa::translation::NativeStreamDocument;
using plexa::translation::NativeStreamPage;

Bytes bytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

QByteArray toQByteArray(const Bytes &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

std::string helveticaFont()
{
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

Bytes helveticaPage(const std::string &content)
{
    PdfBuilder builder;
    PdfBuilder::Ref page = builder.addPage(content);
    builder.addResource(page, "/Font", "/F1", helveticaFont());
    return bytes(builder.save());
}

namespace {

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
    QPDFPageDocumentHelper(*q).getAllPages().at(0).getObjectHandle().replaceKey("/Contents", array);
    QPDFWriter writer(*q);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> b = writer.getBufferSharedPointer();
    return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

std::unique_ptr<NativeStreamPage> prepare(const Bytes &pdf, int page, std::string *error)
{
    NativeStreamDocument document;
    std::string message;
    if (!document.open(pdf, &message)) {
        if (error)
            *error = message;
        return nullptr;
    }
    std::unique_ptr<NativeStreamPage> prepared = document.prepare(page, &message);
    if (error)
        *error = message;
    return prepared;
}

std::string describeParts(const NativeStreamPage &page)
{
    std::string out;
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
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += c >= 32 && c < 127 ? std::string(1, char(c)) : std::string(hex);
        }
        out += std::to_string(id) + '@' + std::to_string(info->text_object) + ':' + text + ':' + advance
               + (page.supports_part(id) ? "*" : "");
    }
    return out;
}

} // namespace NstreamTest
