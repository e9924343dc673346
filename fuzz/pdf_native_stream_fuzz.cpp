// libFuzzer target for the native stream editor over page content bytes: a
// page either prepares or is refused with the fixed message, and the mapping
// content with its part marks taken out prepares again into the same parts.
#include "pdf/reader/NativeStreamDocument.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using plexa::translation::NativeStreamDocument;
using plexa::translation::NativeStreamPage;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A page drawing `content`, with a simple font of widths, a Type0 font and two
// graphics states (one that sets a font).
Bytes page_pdf(const std::string &content)
{
    QPDF pdf;
    pdf.emptyPDF();
    // F1 lists widths for codes 32 to 79, so code 65 takes entry 33, which is 667, and codes above
    // 79 have none. In F2, CID 1 is 500 wide, CID 2 is 600, CIDs 10 to 20 are 700, and the rest
    // take the default 500.
    QPDFObjectHandle resources = QPDFObjectHandle::parse(
        "<< /Font << /F1 << /Type /Font /Subtype /TrueType /BaseFont /A /Encoding /WinAnsiEncoding /FirstChar 32 "
        "/Widths [278 278 355 556 556 889 667 191 333 333 389 584 278 333 278 278 556 556 556 556 556 556 556 556 "
        "556 556 278 278 584 584 584 556 1015 667 667 722 722 667 611 778 722 278 500 667 556 833 722 778] >> "
        "/F2 << /Type /Font /Subtype /Type0 /BaseFont /B /Encoding /Identity-H /DescendantFonts [ << /Type /Font "
        "/Subtype /CIDFontType2 /BaseFont /B /DW 500 /W [1 [500 600] 10 20 700] >> ] >> >> "
        "/ExtGState << /G0 << /CA 1 >> /G1 << /Font [ null 10 ] >> >> "
        "/Properties << /P0 << /Id 1 >> >> >>");
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 200] >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    QPDFWriter writer(pdf);
    // Memory output has to be chosen before write(), and the buffer can be fetched only after it.
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

// Reads the first page's content back as one string; a missing buffer counts as empty content.
std::string page_content(const Bytes &pdf)
{
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("mapping", reinterpret_cast<const char *>(pdf.data()), pdf.size());
    Pl_Buffer buffer("content");
    QPDFPageDocumentHelper(q).getAllPages().at(0).pipeContents(&buffer);
    std::shared_ptr<Buffer> b = buffer.getBufferSharedPointer();
    return b ? std::string(reinterpret_cast<const char *>(b->getBuffer()), b->getSize()) : std::string();
}

// Takes out each "/TelvoNativeStreamPart << /Id N >> BDC\n" and the "EMC\n"
// closing it, which directly follows the part's "... TJ\n".
class MarkStripper : public QPDFObjectHandle::ParserCallbacks
{
public:
    // Keeps a reference only, so the string passed in must outlive the stripper.
    explicit MarkStripper(const std::string &content) : m_content(content) {}

    // Operands are collected until their operator arrives, because a mark is recognised only at
    // BDC but has to be cut from its first operand. Text is copied from m_content by offset, so
    // everything outside the cuts stays byte for byte the same.
    void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override
    {
        if (!object.isOperator()) {
            if (m_operands.empty())
                m_operandOffset = offset;
            m_operands.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        const bool mark = op == "BDC" && !m_operands.empty() && m_operands[0].isName()
                          && m_operands[0].getName() == "/TelvoNativeStreamPart";
        if (mark) {
            // With "q\n" before a mark for Id 0, the first operand is at 2 and BDC at 37. Bytes 0
            // and 1 are copied and the cursor moves to 37 + 3 + 1 = 41, the start of the part's
            // own text.
            m_out.append(m_content, m_cursor, m_operandOffset - m_cursor);
            m_cursor = offset + length + 1; // and its line break
            m_closeNext = false;
            m_inPart = true;
        } else if (op == "TJ" && m_inPart) {
            // Only a TJ inside a marked part arms the removal of the next EMC, so an EMC that
            // closes the page's own marked content is copied through.
            m_closeNext = true;
            m_inPart = false;
        } else if (op == "EMC" && m_closeNext) {
            m_out.append(m_content, m_cursor, offset - m_cursor);
            m_cursor = offset + length + 1;
            m_closeNext = false;
        }
        m_operands.clear();
    }
    void handleEOF() override {}

    // Call this once, after parsing: it appends the tail behind the last cut without moving the
    // cursor, so a second call would append it again.
    std::string result()
    {
        if (m_cursor < m_content.size())
            m_out.append(m_content, m_cursor, std::string::npos);
        return m_out;
    }

private:
    const std::string &m_content;
    std::string m_out;
    std::size_t m_cursor = 0;
    std::vector<QPDFObjectHandle> m_operands;
    std::size_t m_operandOffset = 0;
    bool m_inPart = false;
    bool m_closeNext = false;
};

// Returns null only for the fixed refusal message; other failures abort, and so does a page that
// comes with an error text. The document is destroyed on return, so the page has to work without
// it.
std::unique_ptr<NativeStreamPage> prepare(const Bytes &pdf)
{
    NativeStreamDocument document;
    std::string error;
    if (!document.open(pdf, &error))
        std::abort(); // our own page always opens
    std::unique_ptr<NativeStreamPage> page = document.prepare(0, &error);
    if (!page && error != "native stream page structure is not supported")
        std::abort();
    if (page && !error.empty())
        std::abort();
    return page;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string content(reinterpret_cast<const char *>(data), size);
    Bytes pdf;
    // An exception while building the first PDF just skips the input. The rebuild from stripped
    // content further down has no such guard, so an exception there ends the run.
    try {
        pdf = page_pdf(content);
    } catch (const std::exception &) {
        return 0;
    }
    std::unique_ptr<NativeStreamPage> page = prepare(pdf);
    if (!page)
        return 0;
    const std::string mapping = page_content(page->mapping_pdf());
    MarkStripper stripper(mapping);
    // This empty document only owns the stream being parsed, and must stay alive until the parse
    // ends.
    QPDF scratch;
    scratch.emptyPDF();
    QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&scratch, mapping), &stripper);
    std::unique_ptr<NativeStreamPage> again = prepare(page_pdf(stripper.result()));
    if (!again)
        std::abort();
    // Starts at -1 to try an id below the range: null from both pages is accepted there and the
    // loop goes on. From 0 up, the first id that is null in both ends it, so with three parts 0, 1
    // and 2 are compared and 3 stops. Null from only one page aborts.
    for (int id = -1;; ++id) {
        const auto *a = page->part_info(id), *b = again->part_info(id);
        if (!a || !b) {
            if (a || b)
                std::abort();
            if (id >= 0)
                break;
            continue;
        }
        if (a->text_object != b->text_object || a->text != b->text || a->advance != b->advance
            || page->supports_part(id) != again->supports_part(id))
            std::abort();
    }
    // Removing every removable part always writes.
    std::set<int> all;
    for (int id = 0; page->part_info(id); ++id)
        if (page->supports_part(id))
            all.insert(id);
    std::vector<std::uint8_t> written;
    std::string error;
    // The set may be empty when no part is removable, and the write must succeed then as well.
    if (!page->write(all, {}, &written, &error))
        std::abort();
    return 0;
}
