// Saving: always a full rewrite through QPDFWriter, object streams kept as
// they were, new streams compressed, existing ones copied as they are.

#include "pdf/pdfapi/PdfEdit_p.h"

#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <stdexcept>

namespace plexa::pdfapi {

namespace {

// Hands each block to the sink; a refused block ends the write.
class SinkPipeline : public Pipeline
{
public:
    explicit SinkPipeline(const std::function<bool(const char *, std::size_t)> &sink)
        : Pipeline("save", nullptr), m_sink(sink)
    {
    }
    void write(unsigned char const *data, size_t len) override
    {
        if (len && !m_sink(reinterpret_cast<const char *>(data), len))
            throw std::runtime_error("the writer refused a block");
    }
    void finish() override {}

private:
    const std::function<bool(const char *, std::size_t)> &m_sink;
};

} // namespace

bool write_document(DocumentCore *core, const std::function<bool(const char *, std::size_t)> &sink)
{
    if (!core)
        return false;
    try {
        finish_fonts(core, true);
        SinkPipeline pipeline(sink);
        QPDFWriter writer(core->qpdf);
        writer.setOutputPipeline(&pipeline);
        writer.setObjectStreamMode(qpdf_o_preserve);
        // Streams that have filters are copied as they are: recompressing them
        // costs most of a save and gains little.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(true);
        writer.write();
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

bool save_as_copy(Document *document, FileWrite *file_write, unsigned long)
{
    if (!document || !file_write || !file_write->write_block)
        return false;
    std::function<bool(const char *, std::size_t)> sink = [file_write](const char *data, std::size_t size) {
        // Blocks larger than the callback's length type can say go in pieces.
        while (size > 0) {
            const unsigned long piece = static_cast<unsigned long>(std::min<std::size_t>(size, 1u << 30));
            if (!file_write->write_block(file_write, data, piece))
                return false;
            data += piece;
            size -= piece;
        }
        return true;
    };
    return write_document(document->core.get(), sink);
}

std::shared_ptr<const std::string> edited_document_bytes(DocumentCore *core)
{
    if (!core || !core->edit || (core->edit->generation == 0 && core->data))
        return nullptr;
    DocumentEdit &edit = *core->edit;
    if (edit.bytesGeneration != edit.generation || !edit.bytes) {
        auto bytes = std::make_shared<std::string>();
        if (!write_document(core, [&](const char *data, std::size_t size) {
                bytes->append(data, size);
                return true;
            }))
            bytes->clear();
        edit.bytes = std::move(bytes);
        edit.bytesGeneration = edit.generation;
    }
    return edit.bytes;
}

} // namespace plexa::pdfapi
