#pragma once

#include "DocumentPageProbe.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandin.h"
#include "support/OfficeFixtures.h"
#include "support/PdfFixtures.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryRepository.h"
#include "translation/resources/TranslationCache.h"
#include "ui/document/DocumentTranslationPage.h"

#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <memory>

inline const QString kEstimatePath = QStringLiteral("/translation-billing/estimate");
inline const QString kConsumePath = QStringLiteral("/translation-billing/consume");

// The page on the real services: the document scheduler on the real
// translator, which the access controller leases from the commerce stand-in
// and points at the loopback chat-completions server; the billing service
// over HTTPS on a file outbox; checkpoints, glossary and translation cache in
// SQLite files of a temporary folder. The page is built last and goes first.
struct DocumentRunRig
{
    explicit DocumentRunRig(ChatCompletionsServer &chat);
    ~DocumentRunRig();

    // Signs the demo account in and gives the glossary its scope.
    bool signIn();
    QString scope() const { return account.stableUserId(); }
    // Usage bodies the stand-in received under `path`, in order.
    QList<QJsonObject> requestsTo(const QString &path) const;
    QList<TelvoCommerce::BillingScene> estimatedScenes() const;
    // Presses start and waits until the page is idle again (or `timeoutMs`).
    bool runToIdle(int timeoutMs = 60000);
    bool waitIdle(int timeoutMs = 60000);
    QString userLog() const;
    // Opens the checkpoint the page's current configuration will find for
    // the folder (an earlier run of it), with the plan it was made from.
    BatchCheckpointOpenResult openFolderCheckpoint(const QString &root, const QString &output,
                                                   DocumentBatchPlan *plan);

    QTemporaryDir dir;
    CommerceStandin standin;
    bool standinStarted = false;
    TelvoCommerce::HttpCommerceBackend backend;
    TelvoCommerce::AccountService account;
    TelvoCommerce::BillingOutboxRepository outbox;
    TelvoCommerce::BillingService billingService;
    TelvoCommerce::DeepSeekLeaseService leases;
    DeepSeekTranslator translator;
    TelvoApp::TranslationAccessController access;
    TelvoApp::TranslationBillingController billing;
    std::shared_ptr<TranslationCache> cache;
    DocumentScheduler scheduler;
    BatchCheckpointStore store;
    std::shared_ptr<GlossaryRepository> glossary;
    std::unique_ptr<DocumentTranslationPage> page;
    std::unique_ptr<DocumentPageProbe> probe;
    QList<TranslationCompletionReport> reports;
    UiTest::ModalAnswerer answerer;
};
