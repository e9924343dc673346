#pragma once

#include "records/TranslationTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

class ITranslator;
class TranslationCache;

// The industry verdict of one drawing or document: a plain value the caller
// keeps for the whole run. Consumers decide by `applied` alone.
struct IndustryDetectionResult
{
    QString code = QStringLiteral("general");
    QString name = QStringLiteral("General");
    double confidence = 0.0;     // 0..1
    QStringList evidence;        // verified snippets, reply order
    QString reason;              // outcome code, or the translator's error message
    bool requested = false;      // one model request was spent (or answered from the cache)
    bool validResponse = false;
    bool applied = false;        // only then do requests carry the "industry" context
};

// Asks the model once per run whether the content belongs unmistakably to one
// industry, and adopts it only on a confidence above 0.98 with at least three
// snippets found in the samples that were sent. Static and stateless; its
// tables are built once and only read, so any thread may call it.
class IndustryDetector
{
public:
    IndustryDetector() = delete;

    // Blocks while the model answers. translator and cache may be null.
    static IndustryDetectionResult detect(ITranslator *translator, TranslationCache *cache,
                                          const QList<QString> &contentLines, const QString &sourceKind,
                                          const QString &sourceLanguage, const QString &budgetKey);
    static IndustryDetectionResult detect(ITranslator *translator, TranslationCache *cache,
                                          const QList<QString> &contentLines, const QString &sourceKind,
                                          const QString &sourceLanguage);

    static IndustryDetectionResult evaluateResponse(const QString &reply, const QList<QString> &contentSamples);

    // Adds the "industry" context to every request when the result is applied.
    static void applyToRequests(QList<TranslationRequest> *requests, const IndustryDetectionResult &result);
    static QString augmentContext(const QString &context, const IndustryDetectionResult &result);

    static QString semanticFingerprint(const IndustryDetectionResult &result);
    static QString fingerprint();
    static double acceptanceThreshold();
};
