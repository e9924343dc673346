/*
 * Sorts characters by writing system and uses the counts to tell whether a translation came back
 * in a wrong language; it also normalises text and strips MTEXT codes. countQualityScripts decodes
 * UTF-16 and lets qualityScriptCounter pick the counter, while qualityScriptOf maps a language
 * code to a script. isWrongLanguageReply settles both scripts, gives up when one is unknown or the
 * source is too short, and leaves the verdict to foreignReplyScript. The two byCounter tables
 * follow the order of the Counter enum and must change with it. compatibilityNormalized and
 * removeMtextCodes work on their own.
 */
#include "translation/client/QualityScript.h"

#include "translation/client/LanguageCodes.h"

#include <QStringList>

#include <vector>

int QualityScriptCounts::total() const
{
    int sum = 0;
    for (int count : counts)
        sum += count;
    return sum;
}

int QualityScriptCounts::of(QualityScript script) const
{
    // Without a default label, compilers can warn when a new script is not handled here; the
    // return after the switch serves values outside the enum.
    switch (script) {
    case QualityScript::None: return 0;
    case QualityScript::Latin: return counts[Latin];
    case QualityScript::Han: return counts[Han];
    case QualityScript::Cyrillic: return counts[Cyrillic];
    case QualityScript::Arabic: return counts[Arabic];
    case QualityScript::Hebrew: return counts[Hebrew];
    case QualityScript::Thai: return counts[Thai];
    case QualityScript::Devanagari: return counts[Devanagari];
    case QualityScript::Japanese: return counts[Kana] + counts[Han];
    case QualityScript::Korean: return counts[Hangul];
    case QualityScript::Greek: return counts[Greek];
    }
    return 0;
}

// With 5 kana and 3 Han, of(Japanese) is 8, but Japanese excluding Han is 5. Han excluding
// Japanese is 0, because Japanese uses the Han counter as a whole.
int QualityScriptCounts::ofExcluding(QualityScript script, QualityScript other) const
{
    if (script == other)
        return 0;
    if (script == QualityScript::Japanese && other == QualityScript::Han)
        return counts[Kana];
    if (script == QualityScript::Han && other == QualityScript::Japanese)
        return 0;
    return of(script);
}

// The ranges do not overlap, so the order of the tests does not affect the result. They all lie
// below U+10000, so a character built from a surrogate pair gets -1.
int qualityScriptCounter(char32_t c)
{
    using C = QualityScriptCounts;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '['
    // (0x5B) becomes 0x7B, just past 'z'.
    if (c < 0x80)
        return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? C::Latin : -1;
    if (c >= 0x00C0 && c <= 0x024F)
        return C::Latin;
    if (c >= 0x0370 && c <= 0x03FF)
        return C::Greek;
    if (c >= 0x0400 && c <= 0x052F)
        return C::Cyrillic;
    if (c >= 0x0590 && c <= 0x05FF)
        return C::Hebrew;
    if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF))
        return C::Arabic;
    if (c >= 0x0900 && c <= 0x097F)
        return C::Devanagari;
    if (c >= 0x0E00 && c <= 0x0E7F)
        return C::Thai;
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F)
        || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xD7B0 && c <= 0xD7FF) || (c >= 0xFFA0 && c <= 0xFFDC))
        return C::Hangul;
    if (c >= 0x1F00 && c <= 0x1FFF)
        return C::Greek;
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F))
        return C::Kana;
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF))
        return C::Han;
    return -1;
}

QualityScriptCounts countQualityScripts(const QString &text)
{
    QualityScriptCounts result;
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        // Shortcut for ASCII that repeats the test in qualityScriptCounter; the two must agree, or
        // the counts would depend on which path a letter takes.
        if (c < 0x80) {
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
                ++result.counts[QualityScriptCounts::Latin];
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(char16_t(c), p[i + 1]);
            // Steps over the low half, so that a pair is looked at as one code point.
            ++i;
        }
        const int counter = qualityScriptCounter(c);
        if (counter >= 0)
            ++result.counts[counter];
    }
    return result;
}

QualityScript qualityScriptOf(const QString &languageCode)
{
    // Underscores as in "ru_RU" are read like hyphens.
    const QString code = normalizedLanguageCode(languageCode);
    if (code.isEmpty() || code == QLatin1String("auto"))
        return QualityScript::None;
    if (code.startsWith(QLatin1String("zh")))
        return QualityScript::Han;
    // The part before the first hyphen, or the whole code if there is none: "uk-ua" gives "uk".
    const QString base = code.section(QLatin1Char('-'), 0, 0);
    auto among = [&base](std::initializer_list<const char *> codes) {
        for (const char *c : codes) {
            if (base == QLatin1String(c))
                return true;
        }
        return false;
    };
    if (among({"ru", "uk", "bg", "be", "mk"}))
        return QualityScript::Cyrillic;
    if (among({"ar", "fa", "ur"}))
        return QualityScript::Arabic;
    if (among({"he", "yi"}))
        return QualityScript::Hebrew;
    if (code.startsWith(QLatin1String("th")))
        return QualityScript::Thai;
    if (code.startsWith(QLatin1String("hi")))
        return QualityScript::Devanagari;
    if (base == QLatin1String("ja"))
        return QualityScript::Japanese;
    if (base == QLatin1String("ko"))
        return QualityScript::Korean;
    if (base == QLatin1String("el"))
        return QualityScript::Greek;
    if (among({"kk", "ky", "tg", "mn"}))
        return QualityScript::Cyrillic;
    if (among({"ps", "ug", "sd", "ckb"}))
        return QualityScript::Arabic;
    if (among({"mr", "ne", "sa"}))
        return QualityScript::Devanagari;
    // Written in scripts the counters do not know (or in more than one, as
    // Serbian): no script rule rather than a wrong one.
    if (among({"am", "as", "bn", "bo", "dv", "dz", "gu", "hy", "iu", "ka", "km", "kn", "lo", "ml", "my",
               "or", "pa", "si", "sr", "ta", "te", "ti"}))
        return QualityScript::None;
    // Codes not matched above count as Latin, such as "de" or "vi", so a language in another
    // script needs an entry before this point.
    return QualityScript::Latin;
}

bool qualityScriptsOverlap(QualityScript a, QualityScript b)
{
    if (a == QualityScript::None || b == QualityScript::None)
        return false;
    if (a == b)
        return true;
    // Tests both orders, so the answer does not depend on which script is passed first.
    auto isPair = [&](QualityScript x, QualityScript y) { return (a == x && b == y) || (a == y && b == x); };
    return isPair(QualityScript::Japanese, QualityScript::Han);
}

QualityScript dominantQualityScript(const QualityScriptCounts &counts)
{
    // Indexed by Counter, not by QualityScript: the kana counter stands for Japanese and the
    // Hangul counter for Korean.
    static constexpr QualityScript byCounter[QualityScriptCounts::CounterCount] = {
        QualityScript::Latin,      QualityScript::Han,  QualityScript::Cyrillic, QualityScript::Arabic,
        QualityScript::Hebrew,     QualityScript::Thai, QualityScript::Devanagari, QualityScript::Japanese,
        QualityScript::Korean,     QualityScript::Greek};
    int best = -1;
    int bestCount = 0;
    for (int i = 0; i < QualityScriptCounts::CounterCount; ++i) {
        // The strict comparison keeps the earlier counter on a tie and skips zeros. Counters
        // compete singly: 4 kana and 6 Han give Han, because the two are not added up here.
        if (counts.counts[i] > bestCount) {
            best = i;
            bestCount = counts.counts[i];
        }
    }
    return best < 0 ? QualityScript::None : byCounter[best];
}

namespace {

// Whether a counter holds letters of `script`.
bool counterBelongsTo(int counter, QualityScript script)
{
    using C = QualityScriptCounts;
    // Has to name the same counters as QualityScriptCounts::of, since foreignReplyScript uses both
    // to split a reply into target and foreign letters.
    switch (script) {
    case QualityScript::None: return false;
    case QualityScript::Latin: return counter == C::Latin;
    case QualityScript::Han: return counter == C::Han;
    case QualityScript::Cyrillic: return counter == C::Cyrillic;
    case QualityScript::Arabic: return counter == C::Arabic;
    case QualityScript::Hebrew: return counter == C::Hebrew;
    case QualityScript::Thai: return counter == C::Thai;
    case QualityScript::Devanagari: return counter == C::Devanagari;
    case QualityScript::Japanese: return counter == C::Kana || counter == C::Han;
    case QualityScript::Korean: return counter == C::Hangul;
    case QualityScript::Greek: return counter == C::Greek;
    }
    return false;
}

QualityScript scriptOfCounter(int counter)
{
    static constexpr QualityScript byCounter[QualityScriptCounts::CounterCount] = {
        QualityScript::Latin,      QualityScript::Han,  QualityScript::Cyrillic, QualityScript::Arabic,
        QualityScript::Hebrew,     QualityScript::Thai, QualityScript::Devanagari, QualityScript::Japanese,
        QualityScript::Korean,     QualityScript::Greek};
    // The range check turns -1, the mark for no counter, into None instead of reading outside the
    // table.
    return counter >= 0 && counter < QualityScriptCounts::CounterCount ? byCounter[counter] : QualityScript::None;
}

bool isRunCharacter(char32_t c)
{
    // Marks belong to the run so that a letter followed by a combining accent does not break a
    // word in two.
    return QChar::isLetter(c) || QChar::isMark(c);
}

QString languageBase(const QString &code)
{
    return normalizedLanguageCode(code).section(QLatin1Char('-'), 0, 0);
}

} // namespace

QualityScript foreignReplyScript(const QString &source, const QString &reply, QualityScript sourceScript,
                                 QualityScript targetScript)
{
    // Works in two passes: the first cuts the reply into letter runs and tallies those the source
    // does not hold, the second adds up the counters that belong to neither language and weighs
    // them against the target's.
    constexpr int kMinForeignLetters = 3;
    constexpr int kMinLatinWords = 3;
    if (targetScript == QualityScript::None)
        return QualityScript::None;
    QualityScriptCounts counts;
    int latinWords = 0;
    const qsizetype n = reply.size();
    qsizetype i = 0;
    while (i < n) {
        // One run of letters (and the marks on them).
        const qsizetype start = i;
        QualityScriptCounts run;
        while (i < n) {
            char32_t c = reply.at(i).unicode();
            qsizetype width = 1;
            if (QChar::isHighSurrogate(c) && i + 1 < n && reply.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(char16_t(c), reply.at(i + 1).unicode());
                width = 2;
            }
            if (!isRunCharacter(c))
                break;
            // A letter without a counter still extends the run, so the comparison with the source
            // sees the full word.
            const int counter = qualityScriptCounter(c);
            if (counter >= 0)
                ++run.counts[counter];
            i += width;
        }
        // No letter stands here, so one code unit is skipped. For a pair that is no letter, the
        // low half is skipped the same way in the next round.
        if (i == start) {
            ++i;
            continue;
        }
        // The comparison is a case-sensitive substring search: "kg" in the reply is dropped when
        // the source holds "5 kg". Dropped runs count for neither side, not even for the target
        // script.
        if (run.total() == 0 || source.contains(QStringView(reply).sliced(start, i - start)))
            continue;
        for (int c = 0; c < QualityScriptCounts::CounterCount; ++c)
            counts.counts[c] += run.counts[c];
        // A run counts as one Latin word however many Latin letters it holds, even when it mixes
        // scripts.
        if (run[QualityScriptCounts::Latin] > 0)
            ++latinWords;
    }

    int foreign = 0;
    int best = -1;
    for (int c = 0; c < QualityScriptCounts::CounterCount; ++c) {
        // For Japanese as source or target this passes over both the kana and the Han counter.
        if (c == QualityScriptCounts::Greek || counterBelongsTo(c, sourceScript) || counterBelongsTo(c, targetScript))
            continue;
        // Below three words, Latin letters neither add to the foreign sum nor can become the
        // reported script.
        if (c == QualityScriptCounts::Latin && latinWords < kMinLatinWords)
            continue;
        foreign += counts.counts[c];
        if (counts.counts[c] > 0 && (best < 0 || counts.counts[c] > counts.counts[best]))
            best = c;
    }
    const int target = counts.of(targetScript);
    // Example for Chinese to Russian: three new Latin words with 12 letters beside 5 Cyrillic
    // letters give 12 > 5, so Latin is reported; beside 12 Cyrillic letters the tie gives None.
    // With no target letters at all, three foreign ones are enough.
    if (foreign < kMinForeignLetters || (target > 0 && foreign <= target))
        return QualityScript::None;
    return scriptOfCounter(best);
}

bool isWrongLanguageReply(const QString &source, const QString &reply, const QString &sourceLanguage,
                          const QString &targetLanguage)
{
    const QString sourceBase = languageBase(sourceLanguage);
    // An empty or "auto" source says nothing about the language, so it is not compared and the
    // scripts decide.
    if (!sourceBase.isEmpty() && sourceBase != QLatin1String("auto") && sourceBase == languageBase(targetLanguage))
        return false;
    const QualityScript targetScript = qualityScriptOf(targetLanguage);
    if (targetScript == QualityScript::None)
        return false;
    const QualityScriptCounts sourceCounts = countQualityScripts(source);
    QualityScript sourceScript = qualityScriptOf(sourceLanguage);
    // Covers "auto" as well as languages without a script rule: the text itself then shows which
    // script it is written in.
    if (sourceScript == QualityScript::None)
        sourceScript = dominantQualityScript(sourceCounts);
    // Counts letters of the source's script alone, so a text declared Chinese that holds 3 Han
    // characters and a long Latin code is not judged.
    if (sourceScript == QualityScript::None || sourceCounts.of(sourceScript) < 4)
        return false;
    return foreignReplyScript(source, reply, sourceScript, targetScript) != QualityScript::None;
}

namespace {

// A piece may start at this character: a starter that no composition takes
// as its second part, whose own decomposition starts with such a character.
bool startsNormalizationPiece(char16_t c)
{
    if (c < 0x80)
        return true;
    // Refusing surrogates keeps pairs whole. Characters with a nonzero combining class may be
    // reordered or composed with what precedes them, so a cut before them could change the result.
    if (QChar::isSurrogate(c) || QChar::combiningClass(c) != 0)
        return false;
    // Some marks have combining class 0 and still compose with the preceding letter, so the class
    // alone is not enough.
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return false;
    default:
        break;
    }
    // Conjoining, compatibility and halfwidth jamo; halfwidth voicing marks.
    return !((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F)
             || (c >= 0xD7B0 && c <= 0xD7FF) || (c >= 0xFF9E && c <= 0xFFDC));
}

} // namespace

QString compatibilityNormalized(const QString &text)
{
    constexpr qsizetype kPiece = 256;
    // Form KC leaves ASCII unchanged, so such a text is returned without any work.
    if (QtPrivate::isAscii(text))
        return text;
    if (text.size() <= kPiece)
        return text.normalized(QString::NormalizationForm_KC);
    QString result;
    result.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype start = 0;
    while (start < n) {
        qsizetype end = qMin(n, start + kPiece);
        // 256 code units are a minimum: the piece grows until the next character may start a new
        // one, or the text ends. If a combining accent stands at 256 and a plain letter at 257,
        // the cut falls at 257.
        while (end < n && !startsNormalizationPiece(text.at(end).unicode()))
            ++end;
        result += text.mid(start, end - start).normalized(QString::NormalizationForm_KC);
        start = end;
    }
    return result;
}

QString removeMtextCodes(const QString &text, const MtextCodeSet &codes)
{
    auto among = [](char16_t c, const char *letters) {
        for (const char *l = letters; *l; ++l) {
            if (c == char16_t(*l))
                return true;
        }
        return false;
    };
    const qsizetype n = text.size();
    // Where the next ';' at or after each position stands (n when none).
    std::vector<qsizetype> nextSemicolon;
    // Built only once a code is found; most texts hold none.
    QString result;
    bool removed = false;
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = text.at(i).unicode();
        // Zero stands for "no next character"; the branches that need one test for it.
        const char16_t d = i + 1 < n ? text.at(i + 1).unicode() : 0;
        qsizetype end = -1;
        if (c == u'%' && d == u'%' && i + 2 < n && among(text.at(i + 2).unicode(), codes.specials)) {
            end = i + 3;
        } else if (c == u'\\' && codes.paragraphs && d == u'P') {
            end = i + 2;
        } else if (c == u'\\' && d != 0 && among(d, codes.properties)) {
            // The table is filled once, from the back, when the first property code turns up.
            // Later codes just look up their semicolon, which keeps the scan linear even with many
            // backslashes.
            if (nextSemicolon.empty()) {
                nextSemicolon.resize(size_t(n) + 1, n);
                for (qsizetype k = n - 1; k >= 0; --k)
                    nextSemicolon[size_t(k)] = text.at(k) == QLatin1Char(';') ? k : nextSemicolon[size_t(k) + 1];
            }
            // The index stays within the n + 1 entries: d is nonzero, so i + 1 < n and i + 2 is at
            // most n, where the entry is n itself. With 'H' among the properties, "\\H2.5;A" finds
            // the semicolon at 5, sets end to 6 and goes on at 'A'.
            const qsizetype semicolon = nextSemicolon[size_t(i) + 2];
            if (semicolon < n)
                end = semicolon + 1;
        }
        // These codes take no argument, so two characters go. A letter that is also among the
        // properties ends up here when no semicolon follows.
        if (end < 0 && c == u'\\' && d != 0 && among(d, "LlOoKkXx"))
            end = i + 2;
        if (end < 0 && codes.braces && (c == u'{' || c == u'}'))
            end = i + 1;
        // Not a code, or a property code without its semicolon: the character is kept, and the
        // scan moves on by one so that what follows is still examined.
        if (end < 0) {
            if (removed)
                result.append(text.at(i));
            ++i;
            continue;
        }
        // At the first code the untouched start of the text is copied in one go; from then on kept
        // characters are appended one by one.
        if (!removed) {
            result.reserve(n);
            result.append(QStringView(text).first(i));
            removed = true;
        }
        // Continues after the code, so its argument is not searched for further codes.
        i = end;
    }
    return removed ? result : text;
}
