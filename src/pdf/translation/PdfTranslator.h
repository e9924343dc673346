#pragma once

#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TranslationProvider.h"

#include <memory>
#include <string>

// One PDF turned into its translation at another path: the pages are
// classified, scanned pages go through the scanned-page rewriter, the
// editable text of every page is sent to the provider and written back in
// place, and the saved result is read back and checked before a single
// rename publishes it. Failures come back in the result as English text,
// never as exceptions; the input is never written.
//
// A run uses the PDF layer on the calling thread from start to end and starts
// and stops that layer itself, so one run at a time per process. The
// translator is immutable; `translate` keeps no state between calls.
namespace plexa::translation {

class PdfTranslator
{
public:
    // An empty client is allowed; every run then fails plainly.
    explicit PdfTranslator(std::shared_ptr<ITranslationClient> client);

    PdfTranslateResult translate(const std::string &input_path, const std::string &output_path,
                                 const PdfTranslateOptions &options) const;

private:
    std::shared_ptr<ITranslationClient> client;
};

// Where a run in review mode keeps a translation that may not stand as the
// output (below the publication threshold, or failed after verification):
// the output's name with "_review" before the suffix, never the output's own
// name, so that no file named as the translation is an incomplete one.
std::string review_copy_path(const std::string &output_path);

} // namespace plexa::translation
