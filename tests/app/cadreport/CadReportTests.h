#pragma once

#include "cad/pipeline/UnresolvedTranslationRecord.h"

#include <QObject>
#include <QString>

#include <memory>

// The test objects of test_app_cadreport, one per file.
std::unique_ptr<QObject> makeCadReviewSummaryTest();
std::unique_ptr<QObject> makeCadBatchReportTest();
std::unique_ptr<QObject> makeCadCorrectionTest();

// A drawing text that kept its source text, as the write step records it.
inline UnresolvedTranslationRecord retainedRecord(const QString &inputFile, const QString &sourceText,
                                                  const QString &detail = QString())
{
    UnresolvedTranslationRecord record;
    record.inputFile = inputFile;
    record.sourceText = sourceText;
    record.finalText = sourceText;
    record.detail = detail;
    return record;
}
