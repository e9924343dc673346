/*
 * Picks out the Chinese words that stand beside placeholder tokens in a protected drawing text.
 * assess() returns an undetected result unless the text holds a token, the target is named and is
 * not Chinese, and the source is Chinese or left open. Only then does it collect the distinct Han
 * runs, within the limits on number and length.
 */
#include "cad/analysis/CadTechnicalExpressionClassifier.h"

#include "translation/client/LanguageCodes.h"

#include <QRegularExpression>

namespace {

QString primaryLanguage(const QString &code)
{
    return normalizedLanguageCode(code).section(QLatin1Char('-'), 0, 0);
}

constexpr int kMaxFragments = 4;
constexpr int kMaxFragmentLength = 12;
// Checked before a run is added, so the total can pass it: three runs of 12 make 36 and stop the
// fourth, while 12, 12 and 7 make 31 and still let in another 12.
constexpr int kLengthBudget = 32;

} // namespace

CadTechnicalExpressionAssessment CadTechnicalExpressionClassifier::assess(const QString &text,
                                                                          const QString &sourceLanguage,
                                                                          const QString &targetLanguage)
{
    static const QRegularExpression placeholder(QStringLiteral("__ZVK_[PG]\\d+__"));
    static const QRegularExpression hanRun(QStringLiteral("[\\p{Han}]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);

    if (text.trimmed().isEmpty() || !text.contains(QLatin1String("__ZVK_")) || !placeholder.match(text).hasMatch())
        return {};
    const QString target = primaryLanguage(targetLanguage);
    if (target == QLatin1String("zh") || target.isEmpty() || target == QLatin1String("auto"))
        return {};
    const QString source = primaryLanguage(sourceLanguage);
    if (source != QLatin1String("zh") && !source.isEmpty() && source != QLatin1String("und")
        && source != QLatin1String("auto"))
        return {};

    QString words = text;
    words.remove(placeholder);
    QStringList fragments;
    int length = 0;
    QRegularExpressionMatchIterator it = hanRun.globalMatch(words);
    while (it.hasNext() && fragments.size() < kMaxFragments && length < kLengthBudget) {
        QString fragment = it.next().captured(0).left(kMaxFragmentLength);
        // Half of a supplementary character would be corrupt text in the request.
        if (fragment.size() == kMaxFragmentLength && fragment.back().isHighSurrogate())
            fragment.chop(1);
        // Compared after the cut, so two long runs with the same beginning count as one. A repeat
        // uses up none of the budget.
        if (fragments.contains(fragment))
            continue;
        fragments.append(fragment);
        length += int(fragment.size());
    }
    if (fragments.isEmpty())
        return {};
    return {true, QStringLiteral("mixed_technical_expression"), QStringLiteral("Han"), fragments};
}

QString CadTechnicalExpressionClassifier::semanticFingerprint()
{
    return QStringLiteral("cad-tech-expression-v2");
}
