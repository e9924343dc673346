/*
 * Rates a translation against its source with four weighted text checks and collects the problems
 * found. A blank translation is turned down at once; otherwise the checks run in a fixed order,
 * add to one shared issue list, and their sub-scores are blended into a single number. The
 * threshold decides whether one more issue is added and does not change the score. The checks are
 * static and keep no state, so they can be called on their own, with a null list when just the
 * number matters.
 */
#include "translation/rules/ConfidenceEvaluator.h"

#include "records/TextEntity.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

const QStringList &cadTerms()
{
    // Built on first use; C++ makes the initialisation of a local static thread-safe, which
    // concurrent evaluations need.
    static const QStringList terms = {
        QStringLiteral("diameter"), QStringLiteral("elevation"), QStringLiteral("section"),
        QStringLiteral("tolerance"), QStringLiteral("centerline"), QStringLiteral("datum"),
    };
    return terms;
}

// %%c / %%d / %%p in either case, the MTEXT paragraph break, and the opening
// of an inline font group up to its first semicolon.
const QRegularExpression &formatCodePattern()
{
    static const QRegularExpression pattern(QStringLiteral("(%%[cCdDpP]|\\\\P|\\{\\\\F[^;}]*;)"));
    return pattern;
}

QHash<QString, int> countCodes(const QString &text)
{
    QHash<QString, int> counts;
    auto it = formatCodePattern().globalMatch(text);
    // A missing key starts at 0. Keys are the exact matched text, so %%c and %%C are counted
    // apart.
    while (it.hasNext())
        ++counts[it.next().captured(0)];
    return counts;
}

void addIssue(QStringList *issues, const QString &issue)
{
    if (issues)
        issues->append(issue);
}

} // namespace

void ConfidenceEvaluator::setThreshold(double value)
{
    // NaN is tested first because std::clamp would hand it back unchanged, and a NaN threshold
    // would make every comparison false.
    threshold = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

double ConfidenceEvaluator::getThreshold() const
{
    return threshold;
}

ConfidenceEvaluation ConfidenceEvaluator::evaluate(const TextEntity &sourceEntity, const QString &translation,
                                                   const QString &) const
{
    ConfidenceEvaluation evaluation;
    if (translation.trimmed().isEmpty()) {
        evaluation.score = 0.0;
        evaluation.issues.append(QStringLiteral("Translation is empty"));
        return evaluation;
    }
    const QString &source = sourceEntity.text;
    const double t = checkTerminology(source, translation, &evaluation.issues);
    const double f = checkFormatIntegrity(source, translation, &evaluation.issues);
    const double l = checkLengthChange(source, translation, &evaluation.issues);
    const double s = checkSpecialChars(translation, &evaluation.issues);
    // The weights add up to 1. With f = 1.0, t = 0.75, l = 0.65 and s = 1.0 the score is 0.4 +
    // 0.1125 + 0.1625 + 0.2 = 0.875.
    evaluation.score = std::clamp(0.4 * f + 0.15 * t + 0.25 * l + 0.2 * s, 0.0, 1.0);
    if (evaluation.score < threshold)
        evaluation.issues.append(QStringLiteral("Score is below configured threshold"));
    return evaluation;
}

// Looks for source terms that still stand in the translation and lowers the score by their share.
// With two terms present and one kept, the result is 1.0 - 0.5 * 1 / 2 = 0.75. A source without
// known terms scores 1.0, which also avoids dividing by zero.
double ConfidenceEvaluator::checkTerminology(const QString &source, const QString &translation, QStringList *issues)
{
    int present = 0;
    int kept = 0;
    for (const QString &term : cadTerms()) {
        if (!source.contains(term, Qt::CaseInsensitive))
            continue;
        ++present;
        if (translation.contains(term, Qt::CaseInsensitive))
            ++kept;
    }
    if (present == 0)
        return 1.0;
    if (kept > 0)
        addIssue(issues, QStringLiteral("Some known CAD terms may be untranslated"));
    return std::max(1.0 - 0.5 * kept / present, 0.3);
}

double ConfidenceEvaluator::checkFormatIntegrity(const QString &source, const QString &translation, QStringList *issues)
{
    const QHash<QString, int> sourceCodes = countCodes(source);
    if (sourceCodes.isEmpty())
        return 1.0;
    const QHash<QString, int> translationCodes = countCodes(translation);
    int kept = 0;
    int total = 0;
    for (auto it = sourceCodes.cbegin(); it != sourceCodes.cend(); ++it) {
        // Counts a code at most as often as the source has it, so extra copies earn nothing. Two
        // %%c and one \P against one of each give 2 / 3.
        kept += std::min(it.value(), translationCodes.value(it.key(), 0));
        total += it.value();
    }
    if (kept != total)
        addIssue(issues, QStringLiteral("One or more CAD format codes changed"));
    return double(kept) / double(total);
}

double ConfidenceEvaluator::checkLengthChange(const QString &source, const QString &translation, QStringList *issues)
{
    // The minimum of 1 keeps a blank source from dividing by zero.
    const double sourceLength = double(std::max<qsizetype>(source.trimmed().size(), 1));
    const double ratio = double(translation.trimmed().size()) / sourceLength;
    // The wider limits come first, as a ratio of 3.5 also exceeds 2.0. Ten characters turned into
    // 25 give 2.5 and score 0.65; exactly 2.0 or 0.4 still scores 1.0.
    if (ratio > 3.0 || ratio < 0.2) {
        addIssue(issues, QStringLiteral("Translation length changed unusually"));
        return 0.25;
    }
    if (ratio > 2.0 || ratio < 0.4) {
        addIssue(issues, QStringLiteral("Translation length changed substantially"));
        return 0.65;
    }
    return 1.0;
}

// Scans once and stops at the first fault, which is how it adds no more than one issue. Depth must
// not drop below zero on the way, so "}{" fails although its braces are equal in number.
double ConfidenceEvaluator::checkSpecialChars(const QString &translation, QStringList *issues)
{
    if (translation.isEmpty())
        return 1.0;
    const QString unbalanced = QStringLiteral("Translation has unbalanced format braces");
    int depth = 0;
    for (const QChar c : translation) {
        const bool control = c.category() == QChar::Other_Control && c != QLatin1Char('\t')
            && c != QLatin1Char('\n') && c != QLatin1Char('\r');
        if (c == QChar::ReplacementCharacter || control) {
            addIssue(issues, QStringLiteral("Translation contains invalid characters"));
            return 0.0;
        }
        if (c == QLatin1Char('{')) {
            ++depth;
        } else if (c == QLatin1Char('}') && --depth < 0) {
            addIssue(issues, unbalanced);
            return 0.3;
        }
    }
    if (depth != 0) {
        addIssue(issues, unbalanced);
        return 0.3;
    }
    return 1.0;
}
