#pragma once

#include "pdf/translation/TranslationProvider.h"

#include <map>
#include <string>

// One provider call for a page's units that keeps the good translations when
// the answer as a whole is refused: the units the provider answered validly
// or vouched for are kept after a check of each alone, the rest are sent once
// more (whole, or split in two halves of similar text size), and what still
// fails ends as a terminal failure with its reason. Runs on the caller's
// thread; a provider that throws lets the exception through.
namespace plexa::translation {

struct IsolatedTranslation
{
    std::map<std::string, std::string> translations;
    std::map<std::string, std::string> failures;
    TranslationTokenUsage usage;
    TranslationTokenUsage retry_usage;
    TranslationDiagnostics diagnostics;
};

IsolatedTranslation translate_with_isolation(ITranslationClient &client, const TranslationRequest &request,
                                             bool isolation_allowed);

} // namespace plexa::translation
