#pragma once

#include "records/AiBudgetPolicy.h"
#include "translation/client/ChatReplyLimit.h"
#include "records/DeepSeekCredentialSnapshot.h"
#include "translation/client/ITranslator.h"
#include "translation/client/SecretText.h"
#include "records/TranslationTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>

class QJsonObject;

// The chat-completions translator. Its whole configuration is one Settings
// value under a mutex; every translation call works on its own copy, so a
// credential installed or cleared during a run only affects later calls.
class DeepSeekTranslator : public QObject, public ITranslator
{
    Q_OBJECT

public:
    struct Settings
    {
        // Never shared between copies, wiped when replaced or destroyed.
        SecretText apiKey;
        QUrl apiUrl = defaultApiUrl();
        QString model = QStringLiteral("deepseek-v4-flash");
        int maxConcurrent = 3;
        double temperature = 0.0;
        int maxTokens = 8192;
        int timeoutMs = 90000;
        int batchSize = 30;
        int batchMaxCharacters = 9000;
        bool leased = false;
        QDateTime leaseExpiresAt;       // UTC
        QString accountScope;
        quint64 credentialGeneration = 0;
        QString keyAlias;
        QString poolId;
        AiBudgetPolicy budgetPolicy;
    };

    // How often and how long one batch may be sent.
    struct AttemptPolicy
    {
        int maxAttempts = 3;
        int timeLimitMs = 90000;
        // A failure the service may already have processed may be sent again.
        bool retryAfterDelivery = true;
    };

    // One piece of a segmented long text; text + separator of all pieces in
    // order give back the source text.
    struct LongTextSegment
    {
        QString text;
        QString separator;
    };

    // The AI retry account of one open budget key: the summary that callers
    // read (its policyVersion and detailedTokenUsageReporting set from the
    // policy when the budget is opened) and what only the budget needs.
    struct BudgetState : AiBudgetUsageSummary
    {
        AiBudgetPolicy policy;
        qint64 plannedFirstPassTokens = 0;
        qint64 retryCommittedTokens = 0;
    };

    // Construction choices that are not settings.
    struct Options
    {
        // Base of the back-off between attempts, doubled per attempt. Tests
        // shorten it to keep their run time small.
        int retryBackoffBaseMs = 500;
    };

    explicit DeepSeekTranslator(QObject *parent = nullptr);
    explicit DeepSeekTranslator(const Options &options, QObject *parent = nullptr);
    ~DeepSeekTranslator() override;

    // The built-in chat-completions endpoint (a build setting).
    static QUrl defaultApiUrl();
    // "deepseek-v4-pro" when asked for it, otherwise "deepseek-v4-flash".
    static QString normalizedModelName(const QString &model);

    // Ignored while a lease is installed; only a valid https URL is taken.
    void setApiUrl(const QString &url);
    void setModel(const QString &model);
    void setMaxConcurrent(int value);
    void setTemperature(double value);
    void setMaxTokens(int value);
    void setTimeoutMs(int value);
    void setBatchSize(int value);
    void setBatchMaxCharacters(int value);
    // A key of the user's own; drops any lease. A key that is not
    // acceptable (below) leaves no key at all.
    void setApiKey(const QString &key);
    // A key travels in an HTTP header: only printable ASCII without blanks
    // (0x21 to 0x7E) is taken, so a CR LF in a key cannot add headers.
    static bool isAcceptableApiKey(QStringView key);
    static bool isAcceptableApiKey(QByteArrayView key);

    bool installCredentialLease(const DeepSeekCredentialSnapshot &snapshot);
    void clearCredentialLease();
    bool hasUsableCredential(int marginSeconds) const;
    quint64 credentialGeneration() const;
    bool hasApiKey() const;
    Settings settings() const;
    // The service rejected the key of this lease generation: drop it once and
    // tell the lease cache.
    void invalidateRejectedCredential(quint64 generation);

    // ITranslator
    TranslationResult translate(const TranslationRequest &request) override;
    QList<TranslationResult> translateBatch(const QList<TranslationRequest> &requests) override;
    QList<TranslationResult> translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                        const ProgressCallback &progress) override;
    QList<TranslationResult> translateBatchWithProgressLimited(const QList<TranslationRequest> &requests,
                                                               int maxConcurrent,
                                                               const ProgressCallback &progress) override;
    QList<TranslationResult> translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                          int maxConcurrent,
                                                          const ProgressCallback &progress,
                                                          const BatchDoneCallback &batchDone) override;
    QString cacheIdentity() const override;
    int plannedBatchCount(const QList<TranslationRequest> &requests) const override;
    void beginBudget(const AiBudgetContext &context) override;
    void restoreBudgetUsage(const QString &budgetKey, const AiBudgetUsageSummary &usage) override;
    AiBudgetUsageSummary budgetUsage(const QString &budgetKey) const override;
    AiBudgetUsageSummary finishBudget(const QString &budgetKey) override;

    // The batches, in sending order, that one chat-completions request each.
    QList<QList<TranslationRequest>> splitBatches(const QList<TranslationRequest> &requests,
                                                  const Settings &settings) const;
    // The JSON body of one chat-completions request; empty for an empty batch.
    // Depends only on its arguments, so every build of a batch gives the same bytes.
    static QByteArray requestPayload(const QList<TranslationRequest> &batch, const Settings &settings);

    // The most chat-completions requests of the whole process on the wire at once.
    static constexpr int kRequestSlots = 4;
    // Attempts of one run that may time out in a row before the run stops.
    static constexpr int kTimeoutsBeforeStop = 2;
    // Server texts (error messages, status lines) are cut to this length.
    static constexpr qsizetype kMaxServerTextChars = 300;
    // The largest reply body read; a batch answer is a few hundred KB.
    // Larger replies fail with "TRANSLATION_RESPONSE_TOO_LARGE".
    static constexpr qint64 kMaxReplyBytes = ChatReplyLimit::kMaxReplyBytes;

    // What the batches of one run share, across their worker threads: an
    // endpoint that lets kTimeoutsBeforeStop attempts in a row time out
    // stops the run; its unsent batches fail at once.
    class RunState
    {
    public:
        // Counts a finished attempt; any other outcome ends a row of time-outs.
        void noteAttempt(bool timedOut);
        bool stopped() const { return m_stopped.load(); }

    private:
        std::atomic<int> m_timeoutsInRow{0};
        std::atomic<bool> m_stopped{false};
    };

    // Kept for callers that do not pass Options yet; same as
    // Options::retryBackoffBaseMs.
    void setRetryBackoffBaseMs(int milliseconds);

Q_SIGNALS:
    void translationProgress(int current, int total);
    void requestFailed(const QString &error);
    void credentialRejected(quint64 generation);

private:
    // The rest is the machinery behind the batch operations; its tests reach
    // it through DeepSeekTranslatorInternals.
    friend struct DeepSeekTranslatorInternals;

    // Network exchange of one batch: attempts, back-off, the process-wide
    // limit of requests in flight and the strict reading of the reply.
    static AttemptPolicy attemptPolicy(const QList<TranslationRequest> &batch, const Settings &settings);
    // `run` may be null (no run-wide stop).
    QList<TranslationResult> translateNetworkBatch(const QList<TranslationRequest> &batch, const Settings &settings,
                                                   RunState *run = nullptr);

    // A batch with halving of batch-level failures and long-text segmentation.
    QList<TranslationResult> translateResilientBatch(const QList<TranslationRequest> &batch, const Settings &settings,
                                                     int depth, RunState *run = nullptr);
    qsizetype balancedSplitIndex(const QList<TranslationRequest> &requests) const;
    QList<LongTextSegment> splitLongTextRequest(const TranslationRequest &request, const Settings &settings) const;
    TranslationResult translateSegmentedRequest(const TranslationRequest &request,
                                                const QList<LongTextSegment> &segments, const Settings &settings,
                                                int depth, RunState *run = nullptr);

    // AI retry budget bookkeeping of the network exchange.
    qint64 estimateRequestTokens(const QList<TranslationRequest> &batch, const Settings &settings) const;
    void planInitialRequests(const QList<QList<TranslationRequest>> &batches, const Settings &settings);
    bool reserveRequestBudget(const QList<TranslationRequest> &batch, AiRequestKind kind, qint64 estimatedTokens,
                              QString *message, QString *errorCode, bool reservationHeld);
    void releaseRequestBudgetReservation(const QList<TranslationRequest> &batch, AiRequestKind kind,
                                         qint64 estimatedTokens);
    // Whether the batch's budget runs under the local fail-safe, which
    // refuses every retry because no policy was installed: a refusal there
    // says nothing about spending, so the failure it stopped stays the cause.
    bool underFailsafeBudget(const QList<TranslationRequest> &batch) const;
    void recordActualUsage(const QList<TranslationRequest> &batch, AiRequestKind kind, const AiTokenUsage &usage,
                           qint64 estimatedTokens);
    static AiTokenUsage parseTokenUsage(const QJsonObject &usage);
    static AiBudgetUsageSummary usageSummary(const BudgetState &state);
    // A copy of the open budget of the trimmed key (a default state when
    // closed), with the counters the summary leaves out.
    BudgetState budgetState(const QString &budgetKey) const;

    // Drops the key and the lease fields; the caller holds the mutex.
    void dropLeaseLocked();

    // The estimate of a batch whose request body is already built.
    static qint64 estimateTokensForBody(const QList<TranslationRequest> &batch, qint64 bodyBytes,
                                        const Settings &settings);
    // Segment requests of a long text, ids "%1__mtext_%2".
    static QList<TranslationRequest> segmentRequests(const TranslationRequest &request,
                                                     const QList<LongTextSegment> &segments);

    mutable QMutex m_settingsMutex;
    Settings m_settings;

    // Never held together with the settings mutex.
    mutable QMutex m_budgetMutex;
    QHash<QString, BudgetState> m_budgets;

    std::atomic<int> m_retryBackoffBaseMs{500};
};
