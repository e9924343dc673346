#include "pdf/pdfapi/PdfJbig2_p.h"

#include <jbig2.h>
// The header defines `inline` away for old C compilers; C++ keeps the keyword.
#undef inline

#include <cstring>

namespace plexa::pdfapi {

namespace {

// A damaged image is judged by the result; the decoder's messages would go
// to standard error.
void ignore_message(void *, const char *, Jbig2Severity, uint32_t) {}

struct Contexts
{
    Jbig2Ctx *globalsReader = nullptr;
    Jbig2GlobalCtx *globals = nullptr;
    Jbig2Ctx *reader = nullptr;
    Jbig2Image *page = nullptr;
    ~Contexts()
    {
        if (page)
            jbig2_release_page(reader, page);
        if (reader)
            jbig2_ctx_free(reader);
        if (globals)
            jbig2_global_ctx_free(globals); // frees the context it was made from
        else if (globalsReader)
            jbig2_ctx_free(globalsReader);
    }
};

} // namespace

bool decode_jbig2(std::string_view data, std::string_view globals, int width, int height, std::string &out)
{
    if (width < 1 || height < 1 || width > 1000000 || height > 1000000 || data.empty())
        return false;
    Contexts c;
    if (!globals.empty()) {
        c.globalsReader = jbig2_ctx_new(nullptr, JBIG2_OPTIONS_EMBEDDED, nullptr, ignore_message, nullptr);
        if (!c.globalsReader
            || jbig2_data_in(c.globalsReader, reinterpret_cast<const unsigned char *>(globals.data()), globals.size()) < 0)
            return false;
        c.globals = jbig2_make_global_ctx(c.globalsReader);
    }
    c.reader = jbig2_ctx_new(nullptr, JBIG2_OPTIONS_EMBEDDED, c.globals, ignore_message, nullptr);
    if (!c.reader || jbig2_data_in(c.reader, reinterpret_cast<const unsigned char *>(data.data()), data.size()) < 0)
        return false;
    // A PDF's page often ends without an end-of-page segment.
    jbig2_complete_page(c.reader);
    c.page = jbig2_page_out(c.reader);
    if (!c.page || c.page->width < uint32_t(width) || c.page->height < uint32_t(height) || !c.page->data)
        return false;
    const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
    out.resize(rowBytes * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const uint8_t *src = c.page->data + std::size_t(y) * c.page->stride;
        for (std::size_t i = 0; i < rowBytes; ++i)
            out[std::size_t(y) * rowBytes + i] = char(~src[i]); // the decoder's set bits are black
    }
    return true;
}

} // namespace plexa::pdfapi
