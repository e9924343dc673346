// libFuzzer target: the text rules of drawing translation (quality review,
// missed-translation detector, identifier tests, bilingual resolver,
// technical expressions) on arbitrary text, checking their invariants.
// The first byte chooses how the rest becomes text: UTF-8 or raw UTF-16 (lone
// surrogates, NUL), either of them repeated to about 100 kB or not.

#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/analysis/CadIdentifierTests.h"
#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/CadTechnicalExpressionClassifier.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/dxf/MTextPlainTextProjection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

const char *const kLanguages[] = {"zh", "zh-CN", "en", "en-GB", "ru", "ja", "ko", "el", "kk", "de", "auto", "", "und", "ta"};

QString decode(const uint8_t *data, size_t size, bool utf16)
{
    if (utf16)
        return QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2));
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const QString from = QString::fromLatin1(kLanguages[data[1] % std::size(kLanguages)]);
    const QString to = QString::fromLatin1(kLanguages[(data[1] / 16) % std::size(kLanguages)]);
    data += 2;
    size -= 2;

    // Source and translation are split at the first 0x1F byte.
    size_t split = 0;
    while (split < size && data[split] != 0x1F)
        ++split;
    const bool utf16 = mode & 1;
    QString source = decode(data, split, utf16);
    QString translation = split < size ? decode(data + split + 1, size - split - 1, utf16) : source;
    // About 100 kB of UTF-16 for one input in four, so that the short
    // inputs keep the run fast.
    if ((mode & 0x0A) == 0x0A) {
        const QString unit = translation.isEmpty() ? QStringLiteral("\\P") : translation;
        translation = unit.repeated(qMax<qsizetype>(1, 50000 / unit.size()));
    }
    if ((mode & 0x0C) == 0x0C)
        source = source.repeated(qMax<qsizetype>(1, 25000 / qMax<qsizetype>(1, source.size())));

    const TranslationQualityReview review = TranslationQualityRules::review(source, translation, from, to);
    QSet<int> codes;
    for (const TranslationQualityIssue &issue : review.issues) {
        check(!codes.contains(int(issue.code)));
        codes.insert(int(issue.code));
        check(TranslationQualityRules::issueCodeName(issue.code) != QLatin1String("unknown"));
    }
    check(codes.contains(6) ? translation.trimmed().startsWith(review.text) : review.text == translation);
    const QString context = TranslationQualityRules::repairContext(source, translation, review);
    check(QJsonDocument::fromJson(context.toUtf8()).object().contains(QLatin1String("quality_repair")));
    TranslationQualityRules::isCompanyIdentifier(source);

    const CadMissedTranslationReview missed = CadMissedTranslationDetector::review(source, translation, from, to);
    check(missed.status >= 0 && missed.status <= 2);
    check(missed.untranslatedSourceFragments.isEmpty() || missed.status == 2);
    CadMissedTranslationDetector::isAlreadyTargetLanguageTechnicalText(source, to);
    CadMissedTranslationDetector::isDrawingAuditMetadata(source);
    CadMissedTranslationDetector::isDeterministicEngineeringExpression(source);

    // The planner's MTEXT text keeps codes, never adds any: it is no longer
    // than the source, and a plain one is its own.
    const QString translatable = MTextPlainTextProjection::translatableText(source);
    check(translatable.size() <= source.size());
    check(MTextPlainTextProjection::hasInlineFormatting(source) || translatable == source
          || source.contains(QLatin1Char('^')) || source.contains(QLatin1Char('\\')));
    MTextPlainTextProjection::isSafePlainTranslation(translation);

    using namespace CadIdentifierTests;
    stripCadMarkup(source);
    isTranslatableKeyword(source);
    containsTranslatableKeyword(source);
    isUppercaseAbbreviation(source);
    isTechnicalTokenSequence(source);
    isEngineeringLabel(source);
    latinRunsAreTechnical(source);
    isProtectedStyleIdentifier(source);

    const CadBilingualTextResolution resolution = CadBilingualTextResolver::resolve(translation, from, to);
    check(resolution.kind >= 0 && resolution.kind <= 2);
    check(resolution.kind != 1 || (resolution.text == translation && resolution.targetLineCount == 1));
    check(resolution.kind != 2 || (!resolution.text.isEmpty() && resolution.sourceLineCount > 0));

    const CadTechnicalExpressionAssessment assessment = CadTechnicalExpressionClassifier::assess(source, from, to);
    check(assessment.detected == !assessment.sourceFragments.isEmpty());
    check(assessment.sourceFragments.size() <= 4);
    for (const QString &fragment : assessment.sourceFragments)
        check(!fragment.isEmpty() && fragment.size() <= 12 && !fragment.back().isHighSurrogate());
    return 0;
}
