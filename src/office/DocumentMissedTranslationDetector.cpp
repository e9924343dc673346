/*
 * Reports runs of Han or Cyrillic source text that turn up unchanged in a translation. review
 * settles the two language families, blanks the protected fragments in the source, collects the
 * runs that no technical span covers, and looks for each in the normalized translation.
 * repairContext then packs the found fragments into the JSON of a follow-up request. Searches run
 * on a searchable copy while results are cut from the original by the same offsets, so both must
 * keep equal indexing.
 */
#include "office/DocumentMissedTranslationDetector.h"

#include "office/DocumentTextPatterns_p.h"

#include "translation/client/QualityScript.h"
#include "translation/client/LanguageCodes.h"

#include <QJsonArray>
#include <QRegularExpressionMatchIterator>
#include <QSet>

#include <algorithm>

using namespace DocumentTextPatterns;

namespace {

using Family = LanguageFamily;
using enum LanguageFamily;

const QRegularExpression &anyToken()
{
    static const QRegularExpression expression(QStringLiteral("__ZWK_[PG]\\d+__"));
    return expression;
}

// Drops the tokens and joins the text on both sides directly: "ab__ZWK_P0__cd" becomes "abcd". The
// Latin letters inside a token would otherwise count as text in detectedFamily.
QString withoutTokens(const QString &text)
{
    QString result;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = anyToken().globalMatch(searchable(text));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(last, match.capturedStart(0) - last);
        last = match.capturedEnd(0);
    }
    // A match ends past position 0, so last == 0 means no token was found and text is returned as
    // it came.
    return last == 0 ? text : result + QStringView(text).mid(last);
}

// Both sides of the comparison in review go through this, so differences in case, spacing or
// compatibility forms do not hide a copied fragment.
QString normalized(const QString &text)
{
    return compatibilityNormalized(withoutTokens(text)).simplified().toCaseFolded();
}

// A script wins when it is strictly ahead of each of the other two; a tie, such as 3 Han and 3
// Latin characters, or a text with none of them gives Unknown.
Family detectedFamily(const QString &text)
{
    const QualityScriptCounts counts = countQualityScripts(withoutTokens(text));
    const int han = counts[QualityScriptCounts::Han];
    const int cyrillic = counts[QualityScriptCounts::Cyrillic];
    const int latin = counts[QualityScriptCounts::Latin];
    if (han > cyrillic && han > latin)
        return Chinese;
    if (cyrillic > han && cyrillic > latin)
        return Russian;
    if (latin > han && latin > cyrillic)
        return English;
    return Unknown;
}

// Spans are sorted and do not overlap: the only candidate is the last one
// that starts at or before the range.
bool covered(const QList<Span> &spans, qint64 start, qint64 length)
{
    auto after = std::upper_bound(spans.cbegin(), spans.cend(), start,
                                  [](qint64 value, const Span &span) { return value < span.start; });
    if (after == spans.cbegin())
        return false;
    const Span &span = *(after - 1);
    // With spans at 2 (length 3) and 10 (length 4), the range at 11 with length 2 gets the second
    // span, and 14 >= 13 makes it covered; length 4 would end at 15 and fail.
    return span.start + span.length >= start + length;
}

} // namespace

bool TelvoDocumentTechnicalText::rangeIsPreservable(const QString &text, qint64 start, qint64 length)
{
    return covered(spans(text, SpanSet::Technical), start, length);
}

DocumentMissedTranslationReview DocumentMissedTranslationDetector::review(const QString &sourceText,
                                                                          const QString &translatedText,
                                                                          const QString &sourceLanguage,
                                                                          const QString &targetLanguage,
                                                                          const QStringList &protectedFragments)
{
    DocumentMissedTranslationReview result;
    const Family target = languageFamilyOf(targetLanguage);
    Family source = languageFamilyOf(sourceLanguage);
    if (source == Unknown)
        source = detectedFamily(sourceText);
    // English is ruled out as a source because the runs searched below are Han or Cyrillic.
    if (source == Unknown || target == Unknown || source == target || source == English)
        return result;
    const QString translated = normalized(translatedText);
    if (translated.isEmpty())
        return result;

    QString masked = sourceText;
    QSet<QString> blanked; // the protection lists a span once per occurrence
    for (const QString &fragment : protectedFragments) {
        if (!fragment.isEmpty() && !blanked.contains(fragment)) {
            blanked.insert(fragment);
            // Blanks of equal length keep the offsets of the remaining text and split a run at the
            // fragment, so what is left of it is judged by itself.
            masked.replace(fragment, QString(fragment.size(), QLatin1Char(' ')));
        }
    }

    // The minimum lengths leave out short pieces: a single ideograph or a two-letter Cyrillic word
    // is not a candidate.
    static const QRegularExpression hanRun(QStringLiteral("[\\p{Han}]{2,}"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression cyrillicRun(QStringLiteral("[\\p{Cyrillic}]{3,}"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    QStringList candidates;
    QSet<QString> listed;
    QList<Span> technical;
    bool technicalFound = false;
    QRegularExpressionMatchIterator it = (source == Chinese ? hanRun : cyrillicRun).globalMatch(searchable(masked));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // One search of the technical pattern serves every run of the text.
        if (!technicalFound) {
            technical = spans(masked, SpanSet::Technical);
            technicalFound = true;
        }
        if (covered(technical, match.capturedStart(0), match.capturedLength(0)))
            continue;
        const QString candidate = masked.mid(match.capturedStart(0), match.capturedLength(0)).trimmed();
        if (!candidate.isEmpty() && !listed.contains(candidate)) {
            candidates.append(candidate);
            listed.insert(candidate);
        }
    }
    for (const QString &candidate : std::as_const(candidates)) {
        // This is a substring test, so a fragment counts as unchanged even inside a longer word of
        // the translation.
        if (translated.contains(normalized(candidate)))
            result.untranslatedFragments.append(candidate);
    }
    if (!result.untranslatedFragments.isEmpty())
        result.reason = QStringLiteral("source-language fragment remained unchanged in Office translation");
    return result;
}

QString DocumentMissedTranslationDetector::repairContext(const QString &context, const QString &previousTranslation,
                                                         const DocumentMissedTranslationReview &review)
{
    QJsonObject root = repairContextRoot(context);
    root.insert(QStringLiteral("partial_translation_repair"),
                QJsonObject{{QStringLiteral("previous_translation"), previousTranslation},
                            {QStringLiteral("untranslated_source_fragments"),
                             QJsonArray::fromStringList(review.untranslatedFragments)},
                            {QStringLiteral("reason"), review.reason},
                            {QStringLiteral("rule_version"), semanticFingerprint()}});
    return compactJson(root);
}

QString DocumentMissedTranslationDetector::semanticFingerprint()
{
    return QStringLiteral("document-partial-missed-translation-v2");
}
