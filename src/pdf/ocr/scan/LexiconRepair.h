#pragma once

// Repairs of recognised words the dictionary rejects: a deleted letter
// (doubled letters first) or the one page word a single edit away. Every
// replacement is a dictionary word; texts from embedded source text are
// never read or changed. Words are runs of ASCII letters, whatever the
// process locale; words shorter than 4 letters are left alone.

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/scan/ScanRecords.h"

#include <string>
#include <vector>

namespace plexa::scan_pdf {

// Each rejected word whose deletion of one letter gives exactly one dictionary word.
std::string repair_words_with_lexicon(std::string text, IWordLexicon &lexicon);

// Each rejected word replaced by the one accepted word of the page (upper
// case) at edit distance 1.
void repair_words_from_page_vocabulary(std::vector<ReconstructedText> &texts, IWordLexicon &lexicon);

} // namespace plexa::scan_pdf
