#pragma once

#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"

#include <QList>
#include <QString>
#include <QStringList>

// The review of a task's or a batch's unresolved records: what the
// completion report lists and how much text stayed in the source language.
struct CadReviewSummary
{
    int recordCount = 0;
    int uniqueReviewItems = 0; // attention records, one per drawing and text
    QStringList lines;
    QList<UnresolvedTranslationRecord> attentionRecords;
    UnresolvedTranslationAssessment assessment;
};

CadReviewSummary summarizeCadReview(const QList<UnresolvedTranslationRecord> &records, qint64 totalCharacters,
                                    qint64 uniqueCharacters);
// "部分内容建议复核（约 N% …）" with N the ratio in percent, between 1 and 100.
QString retainedReviewHint(double ratio);
