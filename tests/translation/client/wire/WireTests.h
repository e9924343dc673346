#pragma once

#include "support/ChatCompletionsServer.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/TranslationTypes.h"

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

// Back-off base of the tests; the product waits 500 ms.
inline constexpr int kTestBackoffMs = 20;

TranslationRequest wireRequest(const QString &id, const QString &text, const QString &profile = QStringLiteral("cad"),
                               AiRequestKind kind = AiRequestKind::Initial, const QString &source = QStringLiteral("en"),
                               const QString &target = QStringLiteral("fr"));
// n requests "r00".. with short English texts.
QList<TranslationRequest> wireRequests(int n, const QString &profile = QStringLiteral("cad"),
                                       AiRequestKind kind = AiRequestKind::Initial);

// A translator pointed at the loopback server with a key of its own.
std::unique_ptr<DeepSeekTranslator> wireTranslator(const ChatCompletionsServer &server);

// An enforced policy whose scene blocks are all complete and generous.
AiBudgetPolicy generousPolicy(int mode = 2);
// Installs a lease carrying the policy, for the server's URL.
bool installPolicy(DeepSeekTranslator &translator, const ChatCompletionsServer &server, const AiBudgetPolicy &policy,
                   quint64 generation = 1);
