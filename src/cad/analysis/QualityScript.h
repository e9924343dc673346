#pragma once

#include <QString>

#include <array>

// Script classes of the text rules and the code-point counts behind them.
// Pure functions over constant tables; safe from any thread.

// Japanese, Korean and Greek have classes of their own so that correct
// output in those languages is never judged as if it should have been written
// in Latin letters.
enum class QualityScript {
    None = 0,
    Latin = 1,
    Han = 2,
    Cyrillic = 3,
    Arabic = 4,
    Hebrew = 5,
    Thai = 6,
    Devanagari = 7,
    Japanese = 8,   // kana and Han
    Korean = 9,     // Hangul
    Greek = 10,
};

// Code points per counter. Kana, Hangul and Greek have counters of their own;
// digits, punctuation, blanks and other scripts count nowhere.
struct QualityScriptCounts
{
    enum Counter { Latin, Han, Cyrillic, Arabic, Hebrew, Thai, Devanagari, Kana, Hangul, Greek, CounterCount };

    std::array<int, CounterCount> counts{};

    int operator[](Counter counter) const { return counts[counter]; }
    int total() const;
    // Code points that belong to the script (Japanese: kana plus Han).
    int of(QualityScript script) const;
    // Code points of `script` that `other` does not also use (Japanese
    // without Han against a Chinese target, all of them otherwise).
    int ofExcluding(QualityScript script, QualityScript other) const;
};

// The counter a code point falls into, or -1.
int qualityScriptCounter(char32_t codePoint);

// Counts over code points; surrogate pairs are combined, lone surrogates count nowhere.
QualityScriptCounts countQualityScripts(const QString &text);

// The script a language is written in: None for "auto" or an empty code, and
// for languages whose script the rules do not know; Latin for the rest.
QualityScript qualityScriptOf(const QString &languageCode);

// Whether two scripts share code points (Japanese and Han do).
bool qualityScriptsOverlap(QualityScript a, QualityScript b);

// The class with the largest count, ties to the earlier class; None when all are 0.
QualityScript dominantQualityScript(const QualityScriptCounts &counts);

// Unicode normalisation form KC, piece by piece: Qt normalises a text in one
// go with a copy per decomposed or composed character, quadratic on long
// texts (a 25,000-character Hangul text after one compatibility character
// took 133 ms). Pieces are cut before characters that never combine with
// what precedes them, so the result is that of QString::normalized.
QString compatibilityNormalized(const QString &text);

// The MTEXT codes that the text rules remove, scanned left to right as a
// regular expression replacement would take them, in linear time (a property
// code runs to the next ';', which a pattern seeks again from every '\\').
struct MtextCodeSet
{
    const char *specials;      // after "%%": the letters of %%c, %%d, ...
    const char *properties;    // after '\\', running to the next ';'
    bool paragraphs = false;   // "\\P"
    bool braces = false;       // '{' and '}'
};
QString removeMtextCodes(const QString &text, const MtextCodeSet &codes);
