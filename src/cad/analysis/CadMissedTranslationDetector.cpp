/*
 * Compares a drawing text with its translation and reports which source-language words came back
 * unchanged. review() strips both texts of CAD markup and folds them; equal texts end at once as
 * either protected or untranslated. Otherwise the source language family, taken from the language
 * code or inferred from the letters, selects the pattern with which leftoverRuns() cuts the source
 * into runs, and those still standing in the translation are kept. A second search then catches
 * single Han characters that the run search misses. The two other tests work on one text alone,
 * and review() asks one of them about unchanged texts.
 */
#include "cad/analysis/CadMissedTranslationDetector.h"

#include "cad/analysis/CadIdentifierTests.h"
#include "translation/client/QualityScript.h"
#include "cad/analysis/TextSubstringIndex_p.h"
#include "translation/client/LanguageCodes.h"

#include <QRegularExpression>
#include <QSet>

using namespace CadIdentifierTests;

namespace {

using Family = LanguageFamily;
using enum LanguageFamily;

// The member order matters: scriptCountsOfStripped() fills the struct by position, as Han,
// Cyrillic, Latin.
struct ScriptCounts
{
    int han = 0;
    int cyrillic = 0;
    int latin = 0;
};

ScriptCounts scriptCountsOfStripped(const QString &stripped)
{
    const QualityScriptCounts counts = countQualityScripts(stripped);
    return {counts[QualityScriptCounts::Han], counts[QualityScriptCounts::Cyrillic],
            counts[QualityScriptCounts::Latin]};
}

// Expects text already stripped of markup. 'Pump  Room' and 'PUMP ROOM' become equal here. Both
// sides of a comparison must be folded this way, or a mere change of case would hide an
// untranslated run.
QString comparableOfStripped(const QString &stripped)
{
    return stripped.simplified().toCaseFolded();
}

QString comparableText(const QString &text)
{
    return comparableOfStripped(stripCadMarkup(text));
}

// Counts only the family's own script, so digits, blanks and foreign letters in a run do not help
// it reach the minimum in leftoverRuns(). Unknown yields 0.
int countOfFamilyScript(const QString &text, Family family)
{
    const QualityScriptCounts counts = countQualityScripts(text);
    switch (family) {
    case Chinese: return counts[QualityScriptCounts::Han];
    case Russian: return counts[QualityScriptCounts::Cyrillic];
    case English: return counts[QualityScriptCounts::Latin];
    case Unknown: break;
    }
    return 0;
}

bool isHan(QChar c)
{
    return qualityScriptCounter(c.unicode()) == QualityScriptCounts::Han;
}

// Matched against the raw source, because stripCadMarkup() has already blanked these tokens out of
// the stripped text.
const QRegularExpression &placeholderPattern()
{
    static const QRegularExpression expression(QStringLiteral("__ZVK_[PG]\\d+__"));
    return expression;
}

// When a text of unknown source language still reads as Chinese, Russian or
// English by its letters.
Family inferredSourceFamily(const QString &source, const ScriptCounts &counts, Family target)
{
    // The target's own family is never inferred as the source. The order decides mixed texts: Han
    // first, then Cyrillic, then Latin, so for an English target three Cyrillic letters beside ten
    // Latin ones still give Russian.
    if (target != Chinese) {
        if (counts.han >= 2)
            return Chinese;
        // One Han character is weak evidence, so it needs a placeholder, or a digit together with
        // a technical sign: '梁 b=200' has both 200 and '=' and gives Chinese, while '梁 b' goes on
        // to the counts below and ends as Unknown.
        if (counts.han == 1) {
            static const QRegularExpression digit(QStringLiteral("\\d"));
            static const QRegularExpression technicalSign(
                QStringLiteral("[<>=+\\-*/%\\x{00b0}\\x{03b1}-\\x{03c9}]|%%[cCdDpPuUoOkK]|\\b(?:mm|cm|km|m|kg|g|kPa|MPa|bar|Hz|kW|MW|V|A)\\b"),
                QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
            if (placeholderPattern().match(source).hasMatch()
                || (digit.match(source).hasMatch() && technicalSign.match(source).hasMatch()))
                return Chinese;
        }
    }
    if (target != Russian && counts.cyrillic >= 3)
        return Russian;
    if (target != English && counts.latin >= 4)
        return English;
    return Unknown;
}

// A candidate that is only codes ('AHU', 'mA', 'AHU1') is not a missed word.
bool isCodeWords(const QString &candidate)
{
    // Keywords must be turned away first: NOTE would fit the first pattern below as well as AHU
    // does, and a missed word would then be dropped as a code.
    const QString form = preparedText(candidate);
    if (form.isEmpty() || containsTranslatableKeyword(form))
        return false;
    static const QRegularExpression separator(QStringLiteral("[^\\p{L}\\p{N}]+"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression codeWords[] = {
        QRegularExpression(QStringLiteral("^[A-Z]{2,16}$")),
        QRegularExpression(QStringLiteral("^[a-z]{1,2}[A-Z]{1,4}$")),
        QRegularExpression(QStringLiteral("^[A-Z]{1,8}\\d+[A-Z0-9]*$")),
    };
    const QStringList words = form.split(separator, Qt::SkipEmptyParts);
    if (words.isEmpty() || words.size() > 4)
        return false;
    // Every word must fit a pattern on its own: 'AHU mA' passes, 'AHU pump' fails on its second
    // word and stays a candidate.
    for (const QString &word : words) {
        bool code = false;
        for (const QRegularExpression &expression : codeWords)
            code = code || expression.match(word).hasMatch();
        if (!code)
            return false;
    }
    return true;
}

// Runs of the source script that stand, unchanged, in the translation.
QStringList leftoverRuns(const QString &source, const QString &translationComparable, Family family)
{
    // Han needs two characters together, Cyrillic a first word of at least three characters, Latin
    // a single letter. Cyrillic and Latin runs go on across blanks, so a phrase is one run and
    // must stand in the translation as a whole.
    static const QRegularExpression hanRun(QStringLiteral("[\\p{Han}]{2,}"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression cyrillicRun(
        QString::fromUtf8(R"([\p{Cyrillic}][\p{Cyrillic}'’.-]{2,}(?:\s+[\p{Cyrillic}][\p{Cyrillic}'’.-]*)*)"),
        QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression latinRun(
        QString::fromUtf8(R"([\p{Latin}][\p{Latin}'’.-]*(?:\s+[\p{Latin}][\p{Latin}'’.-]*)*)"),
        QRegularExpression::UseUnicodePropertiesOption);
    // Takes a number with its unit and a level reference behind it, so '+1200 mm AFFL' goes as one
    // piece. The look-behind keeps the digits of a code out: in 'A25 mm' nothing matches.
    static const QRegularExpression measurement(
        QString::fromUtf8(
            R"((?<![\p{L}\p{N}])(?:[@\x{2205}\x{00d8}]\s*)?[-+]?\d+(?:[.,]\d+)?\s*(?:mm2|mm3|cm2|cm3|m2|m3|m\x{00b2}|m\x{00b3}|mm|cm|km|m|mg|kg|g|t|mA|kA|A|mV|kV|V|mW|kW|MW|W|Hz|kHz|MHz|rpm|r/min|Pa|kPa|MPa|bar|psi|N|kN|Nm|N\x{00b7}m|\x{00b0}C|\x{00b0}F|L/s|L/min|m3/h|m\x{00b3}/h|cfm)\b(?:\s+(?:AFFL|FFL|GL|TOS|TOC))?)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression levelReference(QStringLiteral("\\b(?:AFFL|FFL|GL|TOS|TOC|NTS)\\b"),
                                                   QRegularExpression::CaseInsensitiveOption);
    // Segments also bound the company and code tests: a suffix or code found in one segment says
    // nothing about the runs of the next.
    static const QRegularExpression segmentSeparator(QStringLiteral("[\\r\\n/|:;]+"));
    static const QRegularExpression companySuffix(
        QStringLiteral("\\b(?:CO\\.?|CORP(?:ORATION)?|GMBH|INC(?:ORPORATED)?|LLC|LLP|LTD|LIMITED|PLC|PTE|PVT|S\\.A\\.)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression codeToken(QStringLiteral("\\b[A-Z0-9]+(?:[-@_.][A-Z0-9]+)+(?:\\s+[A-Z0-9]+)*\\b"),
                                              QRegularExpression::CaseInsensitiveOption);

    // The family must be Chinese, Russian or English. review() does not call this with Unknown,
    // which would fall into the Latin branch.
    const QRegularExpression &run = family == Chinese ? hanRun : family == Russian ? cyrillicRun : latinRun;
    // The least number of letters of the script in a run. Han needs no minimum because hanRun
    // already asks for two characters; in Latin, 'fan' with three letters is refused and 'pump'
    // with four goes on.
    const int minimum = family == Chinese ? 0 : family == Russian ? 3 : 4;

    QString s = stripCadMarkup(source);
    // Digits are needed by both patterns; most texts of a drawing skip them.
    bool hasDigit = false;
    for (QChar c : s)
        hasDigit = hasDigit || c.isDigit();
    // A blank takes the place of the measurement, so that the words on its two sides do not grow
    // together.
    if (hasDigit)
        s.replace(measurement, QStringLiteral(" "));
    s.replace(levelReference, QStringLiteral(" "));

    const TextSubstringIndex inTranslation(translationComparable);
    QStringList candidates;
    QSet<QString> listed;
    // Runs turned down whatever their segment; long texts repeat them.
    QSet<QString> refused;
    const QStringList segments = s.split(segmentSeparator, Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        const QRegularExpressionMatch suffix = companySuffix.match(segment);
        QStringList codes;
        bool codesFound = false;
        QRegularExpressionMatchIterator it = run.globalMatch(segment);
        while (it.hasNext()) {
            const QString c = it.next().captured(0).trimmed();
            if (listed.contains(c) || refused.contains(c))
                continue;
            // Only runs that stand in the translation can be reported; asking
            // that before the identifier tests spares them for most runs and
            // drops the same candidates as asking it last.
            const QString comparable = comparableText(c);
            if (c.isEmpty() || countOfFamilyScript(c, family) < minimum || !inTranslation.contains(comparable)
                || isProtectedStyleIdentifier(c)) {
                refused.insert(c);
                continue;
            }
            // A run that begins no later than the end of the company suffix is taken as part of
            // the name. In 'Pumps Ltd, install here' the suffix ends at 9: 'Pumps Ltd' starts at 0
            // and is passed over, 'install here' starts at 11 and goes on. The run is not put in
            // refused, because the same words may stand in a segment without a suffix.
            if (suffix.hasMatch()) {
                const qsizetype p = segment.indexOf(c, 0, Qt::CaseInsensitive);
                if (p >= 0 && p <= suffix.capturedEnd())
                    continue;
            }
            // Code chains are collected only when a run gets this far, and once per segment. They
            // are folded like the runs, since the test below looks for one in the other.
            if (!codesFound) {
                QRegularExpressionMatchIterator tokens = codeToken.globalMatch(segment);
                while (tokens.hasNext())
                    codes.append(comparableText(tokens.next().captured(0)));
                codesFound = true;
            }
            bool inCode = false;
            // A run inside a code chain belongs to that code: 'VALVE-12' gives the run 'VALVE-',
            // and 'valve-12' contains 'valve-'.
            for (const QString &code : std::as_const(codes))
                inCode = inCode || code.contains(comparable);
            if (inCode)
                continue;
            candidates.append(c);
            listed.insert(c);
        }
    }

    QStringList fragments;
    for (const QString &candidate : std::as_const(candidates)) {
        if (isCodeWords(candidate))
            continue;
        fragments.append(candidate);
    }
    return fragments;
}

// Targets in whose writing Han characters are at home, given by name or by code: 'zh-TW' is cut to
// 'zh' before the comparison.
bool keepsHan(const QString &targetLanguage)
{
    const QString c = targetLanguage.trimmed().toLower();
    const QString part = c.section(QLatin1Char('-'), 0, 0);
    return c == QLatin1String("chinese") || c == QLatin1String("japanese") || part == QLatin1String("zh")
        || part == QLatin1String("ja");
}

} // namespace

CadMissedTranslationReview CadMissedTranslationDetector::review(const QString &source, const QString &translation,
                                                                const QString &sourceLanguage,
                                                                const QString &targetLanguage)
{
    CadMissedTranslationReview result;
    const QString strippedSource = stripCadMarkup(source);
    const QString strippedTranslation = stripCadMarkup(translation);
    const QString sourceComparable = comparableOfStripped(strippedSource);
    const QString translationComparable = comparableOfStripped(strippedTranslation);
    if (sourceComparable.isEmpty() || translationComparable.isEmpty())
        return result;

    // Only the part before the first hyphen counts, so zh-CN to zh-TW is one language and is not
    // reviewed. An empty or 'auto' source names no language and goes on.
    const QString sourcePart = sourceLanguage.section(QLatin1Char('-'), 0, 0).toLower();
    if (!sourcePart.isEmpty() && sourcePart != QLatin1String("auto")
        && sourcePart == targetLanguage.section(QLatin1Char('-'), 0, 0).toLower())
        return result;

    // The whole text came back, so the verdict is reached here. A text that may stay unchanged
    // must not go on to the fragment search, where its runs would be found in the translation.
    if (sourceComparable == translationComparable) {
        if (isProtectedStyleIdentifier(source.trimmed()) || isAlreadyTargetLanguageTechnicalText(source, targetLanguage)) {
            result.status = 1;
            result.reason = QStringLiteral("protected-style identifier may remain unchanged");
        } else {
            result.status = 2;
            result.reason = QStringLiteral("model returned translatable CAD source text unchanged");
        }
        return result;
    }

    const Family target = languageFamilyOf(targetLanguage);
    Family family = languageFamilyOf(sourceLanguage);
    if (family == Unknown)
        family = inferredSourceFamily(source, scriptCountsOfStripped(strippedSource), target);
    // Without two different known families there is no script by which to tell leftovers from
    // translation. The Han search below still runs, since it needs only the characters themselves.
    if (target != Unknown && family != Unknown && family != target)
        result.untranslatedSourceFragments = leftoverRuns(source, translationComparable, family);

    // Single Han characters, wherever the source had them.
    if (!keepsHan(targetLanguage)) {
        // Sets instead of searches keep long texts linear.
        QSet<char16_t> sourceHan;
        // This search finds what the runs cannot: for '消防泵房' the only run is the whole text, so
        // 'Fire 泵房' holds no complete run, yet 泵 and 房 are each reported. Han characters that the
        // source did not have are passed over.
        for (QChar c : strippedSource) {
            if (isHan(c))
                sourceHan.insert(c.unicode());
        }
        // Starts with the characters of the fragments found above and grows with each one
        // reported, so no character is listed twice.
        QSet<char16_t> covered;
        for (const QString &fragment : std::as_const(result.untranslatedSourceFragments)) {
            for (QChar c : fragment)
                covered.insert(c.unicode());
        }
        for (QChar c : strippedTranslation) {
            if (!sourceHan.contains(c.unicode()) || covered.contains(c.unicode()))
                continue;
            result.untranslatedSourceFragments.append(QString(c));
            covered.insert(c.unicode());
        }
    }

    if (!result.untranslatedSourceFragments.isEmpty()) {
        result.status = 2;
        result.reason = QStringLiteral("source-language fragment remained unchanged in CAD translation");
    }
    return result;
}

bool CadMissedTranslationDetector::isAlreadyTargetLanguageTechnicalText(const QString &text,
                                                                        const QString &targetLanguage)
{
    const Family family = languageFamilyOf(targetLanguage);
    if (family != Chinese && family != Russian)
        return false;
    const ScriptCounts counts = scriptCountsOfStripped(stripCadMarkup(text));
    // The other non-Latin script must be absent: one Han character in a Russian text, or one
    // Cyrillic letter in a Chinese text, makes the answer false.
    const bool written = family == Russian ? counts.cyrillic >= 3 && counts.han == 0
                                           : counts.han >= 2 && counts.cyrillic == 0;
    if (!written)
        return false;
    // The count is asked first because latinRunsAreTechnical() is false without a Latin run, which
    // would turn away purely Chinese or Russian text.
    return counts.latin == 0 || latinRunsAreTechnical(text);
}

bool CadMissedTranslationDetector::isDrawingAuditMetadata(const QString &text)
{
    // In 'FILE PATH\PC:\Projects\a.dwg' the P of the paragraph code stands right before the drive
    // letter, and drivePath refuses a letter there. The line break put in its place lets the drive
    // be found.
    static const QRegularExpression breakBeforeDrive(QStringLiteral("\\\\P(?=[A-Z]:\\\\)"));
    static const QRegularExpression label(QStringLiteral("\\b(?:FILE\\s+PATH|SOURCE)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression drivePath(
        QStringLiteral("(?:^|[^\\p{L}\\p{N}_])[A-Z]:\\\\+(?:Projects|Users|Documents|Drawings)\\\\"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression field(QStringLiteral("(?:\\.dwg\\b|\\bUSER\\s*:|\\bDATE\\s*:)"),
                                          QRegularExpression::CaseInsensitiveOption);
    // Every stamp names a drive: most texts leave before any pattern runs.
    if (!text.contains(QLatin1Char(':')))
        return false;
    QString copy = text;
    copy.replace(breakBeforeDrive, QStringLiteral("\n"));
    return label.match(copy).hasMatch() && drivePath.match(copy).hasMatch() && field.match(copy).hasMatch();
}

QString CadMissedTranslationDetector::semanticFingerprint()
{
    return QStringLiteral("cad-partial-missed-translation-v7");
}
