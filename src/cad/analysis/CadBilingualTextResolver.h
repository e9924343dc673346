#pragma once

#include <QString>

// Whether a drawing text needs translating at all.
struct CadBilingualTextResolution
{
    // 0 translate as usual; 1 already in the target language; 2 bilingual
    // text whose target-language lines were selected.
    int kind = 0;
    QString text;             // kind 1: the input unchanged; kind 2: the selected lines joined by "\P"
    int sourceLineCount = 0;  // kind 2 only
    int targetLineCount = 0;  // kind 2: lines found; kind 1: 1
};

// Recognises texts already written in the target script (Chinese, Russian or
// English targets) and bilingual texts of earlier translations. Stateless;
// the plan creation and the billing meter call it from worker threads.
//
// Letters alone cannot tell Spanish from English, so a decision is taken only
// when the source language is "auto" (or empty) or is written in another
// script than the target. Callers that bill and callers that translate pass
// the same source language, so both leave out the same texts.
//
// Marks made of letters and digits (Q235B, M20, Ø20) and Latin capitals in a
// line of another script (GB/T) are not taken for words of a language, and
// lines are selected only when no dropped line carries such a mark, a number
// or a symbol code that the selected lines lack.
class CadBilingualTextResolver
{
public:
    CadBilingualTextResolver() = delete;

    static CadBilingualTextResolution resolve(const QString &text, const QString &sourceLanguage,
                                              const QString &targetLanguage);
    static QString semanticFingerprint();
};
