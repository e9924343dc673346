/*
 * Condenses the unresolved records of a translation into what a completion report shows. The
 * records needing the customer's attention are picked out and counted once per drawing and text,
 * and that count makes the single summary line. A separate helper words the share of text left
 * untranslated as a percentage.
 */
#include "app/cadrun/CadReviewSummary.h"

#include <QSet>

#include <algorithm>
#include <cmath>

CadReviewSummary summarizeCadReview(const QList<UnresolvedTranslationRecord> &records, qint64 totalCharacters,
                                    qint64 uniqueCharacters)
{
    CadReviewSummary summary;
    summary.recordCount = int(records.size());
    summary.attentionRecords = UnresolvedTranslationReport::customerAttentionRecords(records);
    summary.assessment = UnresolvedTranslationReport::assess(records, totalCharacters, uniqueCharacters);
    // One item per drawing and text, whatever its case, width or spacing.
    QSet<QString> keys;
    for (const UnresolvedTranslationRecord &record : std::as_const(summary.attentionRecords)) {
        const QString file = record.inputFile.normalized(QString::NormalizationForm_KC).toCaseFolded();
        const QString text =
            record.sourceText.normalized(QString::NormalizationForm_KC).simplified().toCaseFolded();
        // The separator keeps the two parts apart: without it, file "a" with text "bc" and file
        // "ab" with text "c" would give the same key.
        keys.insert(file + QChar(0x1F) + text);
    }
    summary.uniqueReviewItems = int(keys.size());
    if (summary.uniqueReviewItems > 0)
        summary.lines << QStringLiteral("翻译复核记录（%1 条）").arg(summary.uniqueReviewItems);
    return summary;
}

QString retainedReviewHint(double ratio)
{
    double percent = std::floor(ratio * 100.0 + 0.5);
    // A ratio of 0.126 gives 13, while 0.002 rounds to 0 and is raised to 1. Both bounds apply
    // before the conversion to int, which is undefined for NaN or out-of-range values.
    if (!(percent >= 1.0)) // also NaN
        percent = 1.0;
    percent = std::min(percent, 100.0);
    return QStringLiteral("部分内容建议复核（约 %1% 的可翻译文字保留原文）").arg(int(percent));
}
