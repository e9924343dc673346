/*
 * Plays the part of an OCR engine in tests: a callable supplies the reading for each crop, and
 * every call is logged so that a test can count what was requested. byIndex and byWidth build such
 * callables from tables, and the lexicon variant adds a word list with its own log.
 */
#include "ScriptedOcrEngine.h"

#include <QByteArray>


using plexa::ocr::OcrGranularity;
using plexa::ocr::OcrOptions;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextCrop;

std::vector<RecognizedText> ScriptedOcrEngine::recognize(const std::vector<TextCrop> &crops, const OcrOptions &options)
{
    calls.push_back({options, crops});
    std::vector<RecognizedText> out;
    // The result has one reading per crop, in crop order; with no answer set, each is a default
    // reading.
    for (std::size_t i = 0; i < crops.size(); ++i)
        out.push_back(m_answer ? m_answer(crops[i], options, i) : RecognizedText{});
    return out;
}

std::size_t ScriptedOcrEngine::crops(const std::string &language, OcrGranularity granularity) const
{
    std::size_t n = 0;
    // Counts crops, not calls: matching calls with 3 and 2 crops give 5.
    for (const Call &call : calls)
        if (call.options.language == language && call.options.granularity == granularity)
            n += call.crops.size();
    return n;
}

ScriptedOcrEngine::Answer ScriptedOcrEngine::byIndex(std::map<Key, std::vector<RecognizedText>> table)
{
    // The closure owns the table, so the answer stays valid after the caller's map is gone.
    return [table = std::move(table)](const TextCrop &, const OcrOptions &options, std::size_t index) {
        const auto it = table.find({options.language, options.granularity});
        return it != table.end() && index < it->second.size() ? it->second[index] : RecognizedText{};
    };
}

ScriptedOcrEngine::Answer ScriptedOcrEngine::byWidth(std::map<int, RecognizedText> table)
{
    return [table = std::move(table)](const TextCrop &crop, const OcrOptions &, std::size_t) {
        const auto it = table.find(crop.width);
        return it != table.end() ? it->second : RecognizedText{};
    };
}

ScriptedLexiconEngine::ScriptedLexiconEngine(Answer answer, const std::vector<std::string> &words)
    : ScriptedOcrEngine(std::move(answer))
{
    for (const std::string &w : words)
        m_words.insert(QByteArray::fromStdString(w).toUpper().toStdString());
}

bool ScriptedLexiconEngine::is_dictionary_word(std::string_view word)
{
    // Logged as spelled by the caller, before upper-casing and whether or not the word is found.
    lookups.emplace_back(word);
    return m_words.count(QByteArray(word.data(), qsizetype(word.size())).toUpper().toStdString()) > 0;
}
