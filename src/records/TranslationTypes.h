#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// Records that carry texts to the translator and results back, and the AI
// retry-budget records that travel with them.

enum class AiRequestKind : int {
    Initial = 0,
    NetworkRetry = 1,
    SplitRetry = 2,
    QualityRepair = 3,
    ProtectionRepair = 4,
    DeliveryRepair = 5,
    ConsistencyRepair = 6,
};

struct TranslationRequest
{
    QString id;
    QString text;
    QString context;          // one JSON object as text; blank = none
    QString sourceLanguage;
    QString targetLanguage;
    QString profile = QStringLiteral("cad"); // blank counts as "cad"
    QString budgetKey;
    AiRequestKind kind = AiRequestKind::Initial;
    bool segmentable = false;
    QString nearbyContext;    // repair context; never sent
    int repairUnits = 1;
};

// What failed, set where the message is made: a whole-batch failure (the
// message starts "BATCH:") is worth sending again in smaller batches.
enum class TranslationFailureKind : int {
    None = 0,
    Item = 1,  // this text alone, or a reason that a smaller batch cannot mend
    Batch = 2, // the batch as a whole: size rejected, reply unusable, item left out
};

// How a kept text came about when a later pass replaced or kept it; set
// beside the marker that pass writes into errorMessage, and read instead
// of that marker.
enum class TranslationOrigin : int {
    Translated = 0,     // the translator's answer, as it came
    SourceKept = 1,     // the request's own text stands in for a failed translation
    DeliveryRetried = 2,
    ProtectionRepaired = 3,
    QualityRepaired = 4,
    RepairRetained = 5, // a quality repair ran; the kept text is not wholly its answer
};

struct TranslationResult
{
    QString id;
    QString sourceText;
    QString translatedText;
    double confidence = 0.0;
    bool success = false;
    QString errorCode;
    QString errorMessage;
    TranslationFailureKind failureKind = TranslationFailureKind::None;
    TranslationOrigin origin = TranslationOrigin::Translated;
    // Restoring the protected tokens into this text failed: one went
    // missing, changed order or stayed unresolved (errorMessage says which).
    bool protectedTokensLost = false;
};

struct AiBudgetContext
{
    QString budgetKey;
    QString operationId;
    int scene = 0;            // 1 CAD, 2 Word, 3 Excel, 4 PDF
    qint64 billableUnits = 0;
};

struct AiTokenUsage
{
    qint64 totalTokens = 0;
    qint64 promptTokens = 0;
    qint64 completionTokens = 0;
    qint64 promptCacheHitTokens = 0;
    qint64 promptCacheMissTokens = 0;
    bool detailed = false;
};

struct AiBudgetUsageSummary
{
    QString budgetKey;
    QString operationId;
    QString policyVersion;
    QString keyAlias;
    QString poolId;
    int scene = 0;
    qint64 billableUnits = 0;
    qint64 firstPassEstimatedTokens = 0;
    qint64 firstPassActualTokens = 0;
    qint64 retryTokenLimit = 0;
    qint64 retryEstimatedTokens = 0;
    qint64 retryActualTokens = 0;
    int retryRequests = 0;
    int retryUnits = 0;
    int blockedRetryRequests = 0;
    bool budgetExhausted = false;
    bool shadowWouldBlock = false;
    qint64 firstPassInputTokens = 0;
    qint64 firstPassOutputTokens = 0;
    qint64 firstPassCacheHitTokens = 0;
    qint64 firstPassCacheMissTokens = 0;
    qint64 retryInputTokens = 0;
    qint64 retryOutputTokens = 0;
    qint64 retryCacheHitTokens = 0;
    qint64 retryCacheMissTokens = 0;
    bool detailObserved = false;
    bool detailIncomplete = false;
    bool detailedTokenUsageReporting = false;
};

Q_DECLARE_METATYPE(TranslationRequest)
Q_DECLARE_METATYPE(TranslationResult)
