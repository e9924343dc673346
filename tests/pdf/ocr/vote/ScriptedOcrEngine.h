#pragma once

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/engines/StructuredTesseract.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// An OCR engine that answers from a script and records how it was called.
// An answer that throws makes the whole call throw.
class ScriptedOcrEngine : public plexa::ocr::IOcrEngine
{
public:
    // The reading of crop `index` of one call.
    using Answer = std::function<plexa::ocr::RecognizedText(const plexa::ocr::TextCrop &crop,
                                                            const plexa::ocr::OcrOptions &options, std::size_t index)>;
    struct Call
    {
        plexa::ocr::OcrOptions options;
        std::vector<plexa::ocr::TextCrop> crops;
    };

    explicit ScriptedOcrEngine(Answer answer = {}) : m_answer(std::move(answer)) {}

    std::vector<plexa::ocr::RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                      const plexa::ocr::OcrOptions &options) override;

    // Crops of all calls with this language and granularity.
    std::size_t crops(const std::string &language, plexa::ocr::OcrGranularity granularity) const;

    std::vector<Call> calls; // recorded before answering; an answer may throw

    // Answers by (language, granularity): the n-th reading of the list for
    // crop n of a call; an empty reading past its end.
    using Key = std::pair<std::string, plexa::ocr::OcrGranularity>;
    static Answer byIndex(std::map<Key, std::vector<plexa::ocr::RecognizedText>> table);
    // Answers by crop width, whatever the options; an empty reading for other widths.
    static Answer byWidth(std::map<int, plexa::ocr::RecognizedText> table);

private:
    Answer m_answer;
};

// The same, also a dictionary of upper-cased words (compared ignoring case).
class ScriptedLexiconEngine : public ScriptedOcrEngine, public plexa::scan_pdf::IWordLexicon
{
public:
    ScriptedLexiconEngine(Answer answer, const std::vector<std::string> &words);
    bool is_dictionary_word(std::string_view word) override;

    std::vector<std::string> lookups;

private:
    std::set<std::string> m_words;
};
