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

// Replies in the wrong language, the same check for every client.
//
// The script a reply was wrongly written in, None when it was not: the
// reply's letters hold no letter of the target's script but at least three
// of a third script (neither the source's nor the target's), or more of a
// third script than of the target's. Letter runs the source itself holds
// (names, codes, units copied over) do not count; nor do Greek letters
// (engineering signs such as Ω, μ and Δ in any language); Latin counts as a
// third script only in three words or more, so a product or company name in
// Latin letters stays acceptable in a Russian or Japanese reply. A reply
// left in the source's script is not this fault but an untranslated one.
QualityScript foreignReplyScript(const QString &source, const QString &reply, QualityScript sourceScript,
                                 QualityScript targetScript);

// Whether `reply` answers a translation of `source` from `sourceLanguage`
// into `targetLanguage` in the wrong language (foreignReplyScript). Judged
// only between two languages of known, different names ("zh-CN" to "zh-TW"
// is one language) and for a source of at least four letters of its own
// script ("auto": the source's dominant script); callers decide beforehand
// whether the source is natural language at all.
bool isWrongLanguageReply(const QString &source, const QString &reply, const QString &sourceLanguage,
                          const QString &targetLanguage);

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
