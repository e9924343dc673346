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

struct TranslationResult
{
    QString id;
    QString sourceText;
    QString translatedText;
    double confidence = 0.0;
    bool success = false;
    QString errorCode;
    QString errorMessage;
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
