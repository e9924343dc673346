/*
 * Turns a finished document task into one flat JSON object, with the review records as a nested
 * array of objects. Success and failure give the same set of keys, so a reader tells them apart by
 * the values and not by which keys exist.
 */
#include "OfficeResultJson.h"

#include <QJsonArray>

QJsonObject DocTool::documentTaskResultJson(const DocumentTaskResult &result)
{
    // Built before the result object, which takes the array as a value. With no review records it
    // stays an empty array, so "reviewRecords" is still printed.
    QJsonArray records;
    for (const DocumentReviewRecord &record : result.reviewRecords)
        records.append(QJsonObject{{QStringLiteral("unitId"), record.unitId},
                                   {QStringLiteral("packagePart"), record.packagePart},
                                   {QStringLiteral("source"), record.source},
                                   {QStringLiteral("finalText"), record.finalText},
                                   {QStringLiteral("reason"), record.reason}});
    // These keys are the output format that readers of the printed JSON depend on, so renaming a
    // field in the struct should leave its key alone. QJsonObject keeps its keys sorted, so the
    // order written here does not decide the order printed.
    return {{QStringLiteral("taskId"), result.taskId},
            {QStringLiteral("success"), result.success},
            {QStringLiteral("noTranslatedContent"), result.noTranslatedContent},
            {QStringLiteral("errorMessage"), result.errorMessage},
            {QStringLiteral("outputPath"), result.outputPath},
            {QStringLiteral("textUnits"), result.textUnits},
            {QStringLiteral("canonicalSentences"), result.canonicalSentences},
            {QStringLiteral("repeatedPhrases"), result.repeatedPhrases},
            {QStringLiteral("apiUnits"), result.apiUnits},
            {QStringLiteral("cacheHits"), result.cacheHits},
            {QStringLiteral("elapsedMs"), result.elapsedMs},
            {QStringLiteral("industryCode"), result.industryCode},
            {QStringLiteral("industryName"), result.industryName},
            {QStringLiteral("industryConfidence"), result.industryConfidence},
            {QStringLiteral("industryApplied"), result.industryApplied},
            {QStringLiteral("warnings"), QJsonArray::fromStringList(result.warnings)},
            {QStringLiteral("reviewNotes"), QJsonArray::fromStringList(result.reviewNotes)},
            {QStringLiteral("reviewRecords"), records},
            {QStringLiteral("sourceCharacters"), result.sourceCharacters},
            {QStringLiteral("untranslatedCharacters"), result.untranslatedCharacters},
            {QStringLiteral("untranslatedRatio"), result.untranslatedRatio},
            {QStringLiteral("needsReview"), result.needsReview}};
}
