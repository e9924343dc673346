#include "PdfTranslationTests.h"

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

} // namespace PdfTranslationTests
