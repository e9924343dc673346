#pragma once

#include "translation/client/AiBudgetPolicy.h"
#include "translation/client/DeepSeekCredentialSnapshot.h"
#include "translation/client/ITranslator.h"
#include "translation/client/SecretText.h"
#include "translation/client/TranslationTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>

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
        QString leaseId;
        quint64 credentialGeneration = 0;
        QString keyAlias;
        QString poolId;
        AiBudgetPolicy budgetPolicy;
    };

    explicit DeepSeekTranslator(QObject *parent = nullptr);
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
    // A key of the user's own; drops any lease.
    void setApiKey(const QString &key);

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

Q_SIGNALS:
    void translationProgress(int current, int total);
    void requestFailed(const QString &error);
    void credentialRejected(quint64 generation);

private:
    // Drops the key and the lease fields; the caller holds the mutex.
    void dropLeaseLocked();

    mutable QMutex m_settingsMutex;
    Settings m_settings;
};
