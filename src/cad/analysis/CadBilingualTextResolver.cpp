/*
 * Decides whether a drawing text already stands in the target language, as a whole or in some of
 * its lines, by counting Han, Cyrillic and Latin letters. resolve first gives up where letters
 * cannot decide, then counts the whole text, then splits it into lines. readLine frees a line of
 * formatting codes and identifiers, so that its words alone decide whether it is a source line, a
 * target line or neither. The chosen lines are joined again, but unbalanced braces or a lost
 * identifier send the text back to ordinary translation.
 */
#include "cad/analysis/CadBilingualTextResolver.h"

#include "base/AsciiBytes.h"
#include "translation/client/QualityScript.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

// all is the sum of the Han, Cyrillic and Latin counts, so whatever is counted under another
// script plays no part in the decisions.
struct LetterCount
{
    int target = 0;
    int all = 0;
};

// Goes by the start of the code, so "zh-TW" gives Han and "en-GB" gives Latin. Other targets, "fr"
// among them, give None, and resolve then translates as usual.
QualityScript resolverTargetScript(const QString &targetLanguage)
{
    const QString code = targetLanguage.trimmed().toLower();
    if (code.startsWith(QLatin1String("zh")))
        return QualityScript::Han;
    if (code.startsWith(QLatin1String("ru")))
        return QualityScript::Cyrillic;
    if (code.startsWith(QLatin1String("en")))
        return QualityScript::Latin;
    return QualityScript::None;
}

LetterCount countPlainLetters(const QString &plain, QualityScript target)
{
    const QualityScriptCounts counts = countQualityScripts(plain);
    LetterCount result;
    result.all = counts[QualityScriptCounts::Han] + counts[QualityScriptCounts::Cyrillic]
        + counts[QualityScriptCounts::Latin];
    result.target = counts.of(target);
    return result;
}

// Letters that belong to formatting codes would count as Latin words, so the codes are removed
// first. A text with none of the four marker characters skips that pass.
LetterCount countLetters(const QString &text, QualityScript target)
{
    QString letters = text;
    if (letters.contains(QLatin1Char('%')) || letters.contains(QLatin1Char('\\')) || letters.contains(QLatin1Char('{'))
        || letters.contains(QLatin1Char('}')))
        letters = removeMtextCodes(letters, {"cCdDpP", "ACFHQTWacfhqtw", false, true});
    return countPlainLetters(letters, target);
}

// One line as it reads: formatting codes and braces gone, the symbol codes
// and escapes as the characters they stand for.
QString visibleLine(const QString &line)
{
    // The first option is empty here, while countLetters passes "cCdDpP", so that the symbol codes
    // are still present for the loop below to turn into characters.
    QString text = removeMtextCodes(line, {"", "ACFHQTWacfhqtw", false, true});
    if (!text.contains(QLatin1Char('%')) && !text.contains(QLatin1Char('\\')))
        return text;
    static const QRegularExpression unicodeEscape(QStringLiteral("\\\\[Uu]\\+([0-9A-Fa-f]{4})"));
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar d = i + 1 < text.size() ? text.at(i + 1) : QChar();
        if (c == QLatin1Char('%') && d == QLatin1Char('%') && i + 2 < text.size()) {
            // "%%c20" becomes "Ø20", and %%d and %%p become the degree and plus-minus signs, in
            // either letter case. Another code gives 0 and its characters are copied as they
            // stand.
            const char16_t code = text.at(i + 2).toLower().unicode();
            const char16_t symbol = code == u'c' ? 0x00D8 : code == u'd' ? 0x00B0 : code == u'p' ? 0x00B1 : 0;
            if (symbol) {
                out.append(QChar(symbol));
                i += 2;
                continue;
            }
        } else if (c == QLatin1Char('\\') && d == QLatin1Char('~')) {
            out.append(QLatin1Char(' '));
            ++i;
            continue;
        } else if (c == QLatin1Char('\\') && (d == QLatin1Char('U') || d == QLatin1Char('u'))) {
            // The match is anchored at i; without that, an escape further along would be found and
            // the text before it skipped.
            const QRegularExpressionMatch escape = unicodeEscape.match(
                text, i, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
            if (escape.hasMatch()) {
                out.append(QChar(char16_t(escape.captured(1).toUInt(nullptr, 16))));
                // "\U+00B0" has seven characters: i moves on by six and the loop adds the seventh.
                i += escape.capturedLength() - 1;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// The letters Ø and ø and the empty-set sign are listed beside the true diameter sign, as they
// look alike and can stand for it.
bool isDiameterDegreeOrTolerance(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x00D8 || u == 0x00F8 || u == 0x00B0 || u == 0x00B1 || u == 0x2205 || u == 0x2300;
}

bool isAsciiLetterOrDigit(QChar c)
{
    return zvk::ascii::is_alnum_unit(c.unicode());
}

// A line split into the words of a language and the things it names.
struct LineReading
{
    QString words;           // the line without its identifiers
    QStringList identifiers; // numbers, codes, standards, marks
};

// Numbers and marks made of digits and letters (Q235B, M20x1.5, 11345, Ø20)
// are no words of either language; in a line written in another script, so
// are Latin capitals (GB/T, PLC). Counting their letters as words took
// "材料：Q235B Ø20" for an English line.
LineReading readLine(const QString &line)
{
    LineReading reading;
    const QString text = visibleLine(line);
    const QualityScriptCounts counts = countQualityScripts(text);
    // Judged on the whole line before it is cut up: "GB/T" is an identifier beside Chinese words
    // but a word in an otherwise Latin line.
    const bool otherScript = counts[QualityScriptCounts::Han] + counts[QualityScriptCounts::Cyrillic] > 0;
    // The multiplication sign belongs to a token, so "M20×1.5" stays in one piece, but it is not a
    // joiner and is not trimmed from the ends below.
    const auto inToken = [](QChar c) {
        return isAsciiLetterOrDigit(c) || isDiameterDegreeOrTolerance(c) || c == QLatin1Char('.')
            || c == QLatin1Char('/') || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QChar(0x00D7);
    };
    const auto isJoiner = [](QChar c) {
        return c == QLatin1Char('.') || c == QLatin1Char('/') || c == QLatin1Char('-') || c == QLatin1Char('_');
    };
    reading.words.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        if (!inToken(text.at(i))) {
            reading.words.append(text.at(i++));
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && inToken(text.at(end)))
            ++end;
        // Joiners at the ends are trimmed from the identifier: "-Q235B." is stored as "Q235B". A
        // run of joiners alone shrinks to nothing and goes back to the words.
        qsizetype first = i;
        qsizetype last = end;
        while (first < last && isJoiner(text.at(first)))
            ++first;
        while (last > first && isJoiner(text.at(last - 1)))
            --last;
        const QStringView token = QStringView(text).sliced(first, last - first);
        int digits = 0, capitals = 0, smalls = 0;
        bool symbol = false;
        for (const QChar c : token) {
            digits += c.isDigit();
            capitals += c >= QLatin1Char('A') && c <= QLatin1Char('Z');
            smalls += c >= QLatin1Char('a') && c <= QLatin1Char('z');
            symbol |= isDiameterDegreeOrTolerance(c);
        }
        // "M20x1.5" passes by its digits and "°C" by its symbol, while a lone "Ø" stays a word. In
        // a Chinese line "GB/T" passes with three capitals, but "PLCs" does not because of its
        // small letter.
        const bool identifier = digits > 0 || (symbol && token.size() > 1)
            || (otherScript && capitals >= 2 && smalls == 0);
        // The space put in the identifier's place keeps the words on both sides apart.
        if (identifier) {
            reading.identifiers.append(token.toString());
            reading.words.append(QLatin1Char(' '));
        } else {
            reading.words.append(QStringView(text).sliced(i, end - i));
        }
        i = end;
    }
    return reading;
}

// Whether `identifier` stands in `text` as a whole, in any letter case.
bool holdsIdentifier(const QString &text, const QString &identifier)
{
    // "20" is not found in "M20" or "200", but it is found in "Ø20", since Ø is no ASCII letter.
    // The search goes on after a closed match, as a later one may stand free.
    for (qsizetype at = text.indexOf(identifier, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(identifier, at + 1, Qt::CaseInsensitive)) {
        const qsizetype after = at + identifier.size();
        const bool openBefore = at == 0 || !isAsciiLetterOrDigit(text.at(at - 1));
        const bool openAfter = after >= text.size() || !isAsciiLetterOrDigit(text.at(after));
        if (openBefore && openAfter)
            return true;
    }
    return false;
}

// The depth may not fall below zero, so "}a{" fails despite equal counts. Dropping a line can take
// one brace of a pair with it and leave the other behind.
bool bracesBalanced(const QString &text)
{
    int open = 0;
    for (QChar c : text) {
        if (c == QLatin1Char('{')) {
            ++open;
        } else if (c == QLatin1Char('}')) {
            if (--open < 0)
                return false;
        }
    }
    return open == 0;
}

// A known source script that the target shares (es to en, zh to zh-TW,
// ja to zh) leaves letters unable to tell the two languages apart; so does a
// language written in more than one script (sr).
bool sourceScriptTellsLanguagesApart(const QString &sourceLanguage, QualityScript target)
{
    // With no source language named there is nothing to compare with the target, and the decision
    // is left to the letters alone.
    const QString code = sourceLanguage.trimmed().toLower();
    if (code.isEmpty() || code == QLatin1String("auto"))
        return true;
    const QualityScript source = qualityScriptOf(sourceLanguage);
    return source != QualityScript::None && !qualityScriptsOverlap(source, target);
}

} // namespace

// Every plain {} returned below is kind 0, so a text in doubt is translated as usual.
CadBilingualTextResolution CadBilingualTextResolver::resolve(const QString &text, const QString &sourceLanguage,
                                                             const QString &targetLanguage)
{
    const QualityScript target = resolverTargetScript(targetLanguage);
    if (target == QualityScript::None || text.trimmed().isEmpty())
        return {};
    if (!sourceScriptTellsLanguagesApart(sourceLanguage, target))
        return {};

    // Identifiers still count here, unlike in the line check. For a Chinese target "材料 Q235B" has
    // 2 target letters of 4, so it is not taken as finished, and as a single line it is translated
    // as usual.
    const LetterCount whole = countLetters(text, target);
    if (whole.target > 0 && whole.target == whole.all)
        return {1, text, 0, 1};
    if (whole.target == 0)
        return {};

    // Splits at the paragraph code \P, at ^J and at real line ends. The selected lines are later
    // joined by \P, whichever break they had before.
    static const QRegularExpression lineBreak(QStringLiteral("(?:\\\\P|\\^J|\\r?\\n)"));
    const QStringList parts = text.split(lineBreak);
    if (parts.size() < 2)
        return {};

    // parts, readings and kinds share one index, so each line must add exactly one entry to both
    // lists.
    enum LineKind { Neither, SourceLine, TargetLine };
    QList<LineKind> kinds;
    int sourceLines = 0;
    int targetLines = 0;
    QList<LineReading> readings;
    readings.reserve(parts.size());
    for (const QString &part : parts) {
        readings.append(readLine(part));
        const LetterCount count = countPlainLetters(readings.last().words, target);
        const int other = count.all - count.target;
        LineKind kind = Neither;
        // A mixed line needs at least three target letters and no fewer than the others. For
        // English, "Steel 钢板" (5 to 2) is a target line and "on 钢板" (2 to 2) a source line.
        if (count.target > 0 && (count.target == count.all || (count.target >= 3 && count.target >= other)))
            kind = TargetLine;
        else if (other > 0)
            kind = SourceLine;
        sourceLines += kind == SourceLine;
        targetLines += kind == TargetLine;
        kinds.append(kind);
    }
    if (sourceLines == 0 || targetLines == 0)
        return {};

    // Alternating layouts: a short target line still goes with its parity.
    int preferredParity = -1;
    // Kinds source, target, source, neither score -2 for even and 2 for odd lines, so parity 1 is
    // preferred and the last line is kept with the translation. A tie, or fewer than four lines,
    // leaves -1, which matches no line.
    if (parts.size() >= 4) {
        int score[2] = {0, 0};
        for (qsizetype i = 0; i < kinds.size(); ++i)
            score[i % 2] += kinds.at(i) == TargetLine ? 2 : kinds.at(i) == SourceLine ? -1 : 0;
        if (score[0] != score[1])
            preferredParity = score[0] > score[1] ? 0 : 1;
    }

    QStringList selected;
    QList<qsizetype> dropped;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // A target line is kept wherever it stands; another line is kept just when it has the
        // preferred parity.
        if (kinds.at(i) != TargetLine && int(i % 2) != preferredParity) {
            dropped.append(i);
            continue;
        }
        const QString line = parts.at(i).trimmed();
        if (!line.isEmpty())
            selected.append(line);
    }
    const QString joined = selected.join(QLatin1String("\\P"));
    if (joined.isEmpty() || !bracesBalanced(joined))
        return {};
    // A dropped line may be the only one to give a number, a standard or a
    // code ("焊缝探伤按 GB/T 11345 %%c20" below an English note): such a
    // text is translated whole rather than lose it.
    const QString kept = visibleLine(selected.join(QLatin1Char('\n')));
    // Both sides were read through visibleLine, so a dropped "%%c20" is matched by a kept "Ø20".
    for (const qsizetype i : std::as_const(dropped)) {
        for (const QString &identifier : std::as_const(readings.at(i).identifiers)) {
            if (!holdsIdentifier(kept, identifier))
                return {};
        }
    }
    // The counts are of lines found in the text, so they can differ from the number of lines in
    // joined.
    return {2, joined, sourceLines, targetLines};
}

QString CadBilingualTextResolver::semanticFingerprint()
{
    // A fixed text, not computed from the rules above, so it changes only when edited by hand.
    return QStringLiteral("cad-bilingual-target-selector-v2");
}
