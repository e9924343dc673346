#include "PdfTranslationTests.h"

#include "pdf/pdfapi/PdfApi.h"

namespace PdfTranslationTests {

plexa::translation::TranslationUnit unit(const std::string &id, const std::string &text, const std::string &type)
{
    plexa::translation::TranslationUnit u;
    u.id = id;
    u.type = type;
    u.text = text;
    u.protected_tokens = plexa::translation::protected_translation_tokens(text);
    return u;
}

plexa::translation::TranslationRequest request(std::initializer_list<plexa::translation::TranslationUnit> units,
                                               const std::string &source, const std::string &target)
{
    plexa::translation::TranslationRequest r;
    r.source_language = source;
    r.target_language = target;
    r.units = units;
    return r;
}

TextLoadedPage::TextLoadedPage(const QByteArray &pdf, int index)
    : bytes(pdf)
{
    namespace pa = plexa::pdfapi;
    document = pa::load_mem_document64(bytes.constData(), std::size_t(bytes.size()), nullptr);
    page = document ? pa::load_page(document, index) : nullptr;
    text = page ? pa::text_load_page(page) : nullptr;
}

TextLoadedPage::~TextLoadedPage()
{
    namespace pa = plexa::pdfapi;
    if (text)
        pa::text_close_page(text);
    if (page)
        pa::close_page(page);
    if (document)
        pa::close_document(document);
}

} // namespace PdfTranslationTests
