#pragma once

#include "support/ChatCompletionsServer.h"
#include "translation/client/DeepSeekTranslator.h"
#include "records/TranslationTypes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The test objects of the networked translator, run one after another by main().
std::unique_ptr<QObject> makeExchangeTest();
std::unique_ptr<QObject> makeResilientTest();
std::unique_ptr<QObject> makeParallelRunsTest();
std::unique_ptr<QObject> makeBudgetTest();
std::unique_ptr<QObject> makeCadToolNetworkTest();
std::unique_ptr<QObject> makeHostileTest();

// A test object with the loopback server it talks to: started once, its
// scripts and records cleared before every test function.
class WireTest : public QObject
{
    Q_OBJECT

protected:
    ChatCompletionsServer m_server;

private Q_SLOTS:
    void initTestCase();
    void init();
};

// The translator's machinery behind its batch operations (a friend of the
// class), for the tests that drive one piece of it.
struct DeepSeekTranslatorInternals
{
    using Settings = DeepSeekTranslator::Settings;
    using Requests = QList<TranslationRequest>;

    DeepSeekTranslator &translator;

    static DeepSeekTranslator::AttemptPolicy attemptPolicy(const Requests &batch, const Settings &settings)
    {
        return DeepSeekTranslator::attemptPolicy(batch, settings);
    }
    static AiTokenUsage parseTokenUsage(const QJsonObject &usage) { return DeepSeekTranslator::parseTokenUsage(usage); }
    QList<TranslationResult> translateNetworkBatch(const Requests &batch, const Settings &settings)
    {
        return translator.translateNetworkBatch(batch, settings);
    }
    QList<TranslationResult> translateResilientBatch(const Requests &batch, const Settings &settings, int depth)
    {
        return translator.translateResilientBatch(batch, settings, depth);
    }
    qsizetype balancedSplitIndex(const Requests &requests) const { return translator.balancedSplitIndex(requests); }
    QList<DeepSeekTranslator::LongTextSegment> splitLongTextRequest(const TranslationRequest &request,
                                                                    const Settings &settings) const
    {
        return translator.splitLongTextRequest(request, settings);
    }
    TranslationResult translateSegmentedRequest(const TranslationRequest &request,
                                                const QList<DeepSeekTranslator::LongTextSegment> &segments,
                                                const Settings &settings, int depth)
    {
        return translator.translateSegmentedRequest(request, segments, settings, depth);
    }
    qint64 estimateRequestTokens(const Requests &batch, const Settings &settings) const
    {
        return translator.estimateRequestTokens(batch, settings);
    }
    bool reserveRequestBudget(const Requests &batch, AiRequestKind kind, qint64 estimatedTokens, QString *message,
                              QString *errorCode, bool reservationHeld)
    {
        return translator.reserveRequestBudget(batch, kind, estimatedTokens, message, errorCode, reservationHeld);
    }
    void releaseRequestBudgetReservation(const Requests &batch, AiRequestKind kind, qint64 estimatedTokens)
    {
        translator.releaseRequestBudgetReservation(batch, kind, estimatedTokens);
    }
    void recordActualUsage(const Requests &batch, AiRequestKind kind, const AiTokenUsage &usage, qint64 estimatedTokens)
    {
        translator.recordActualUsage(batch, kind, usage, estimatedTokens);
    }
    DeepSeekTranslator::BudgetState budgetState(const QString &budgetKey) const
    {
        return translator.budgetState(budgetKey);
    }
};

// Tests hold translators both const and not; the machinery is reached alike.
inline DeepSeekTranslatorInternals internals(const DeepSeekTranslator &translator)
{
    return {const_cast<DeepSeekTranslator &>(translator)};
}

// Back-off base of the tests; the product waits 500 ms.
inline constexpr int kTestBackoffMs = 20;

TranslationRequest wireRequest(const QString &id, const QString &text, const QString &profile = QStringLiteral("cad"),
                               AiRequestKind kind = AiRequestKind::Initial, const QString &source = QStringLiteral("en"),
                               const QString &target = QStringLiteral("fr"));
// n requests "r00".. with short English texts.
QList<TranslationRequest> wireRequests(int n, const QString &profile = QStringLiteral("cad"),
                                       AiRequestKind kind = AiRequestKind::Initial);

// A translator pointed at the loopback server with a key of its own.
std::unique_ptr<DeepSeekTranslator> wireTranslator(const ChatCompletionsServer &server, int backoffMs = kTestBackoffMs);

// An enforced policy whose scene blocks are all complete and generous.
AiBudgetPolicy generousPolicy(int mode = 2);
// Installs a lease carrying the policy, for the server's URL.
bool installPolicy(DeepSeekTranslator &translator, const ChatCompletionsServer &server, const AiBudgetPolicy &policy,
                   quint64 generation = 1);
