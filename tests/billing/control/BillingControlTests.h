#pragma once

#include "billing/control/TranslationBillingController.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "support/CommerceStandin.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace BillingControlTests {

using namespace TelvoCommerce;
using TelvoApp::TranslationBillingController;
using TelvoApp::TranslationBillingPreflight;
using PreflightResult = TranslationBillingController::PreflightResult;

inline const QString kEstimatePath = QStringLiteral("/translation-billing/estimate");
inline const QString kConsumePath = QStringLiteral("/translation-billing/consume");

// Signs the account in as the offline backend's demo user and waits until
// it is signed in and idle.
bool signInDemo(AccountService &account, int timeoutMs = 10000);

// The billing controller on the real billing service over HTTPS against the
// commerce stand-in, on a file outbox; signed in as the demo account by start().
struct Rig
{
    explicit Rig(bool settlementEnabled = true);

    bool start();
    bool signIn();
    // Runs prepare and waits for its answer.
    std::optional<PreflightResult> prepareAndWait(const QStringList &paths, BillingScene scene,
                                                  const QHash<QString, QString> &ids = {},
                                                  bool allowUnaffordable = false,
                                                  const TelvoApp::BillingUsageOptions &options = {});
    // The bodies of the requests the stand-in received under `path`, in order.
    QList<QJsonObject> requestsTo(const QString &path);
    qint64 balance();
    // A scripted estimate reply, optionally held until released.
    void enqueueEstimate(const BillingEstimate &estimate, bool hold = false);

    QTemporaryDir dir;
    CommerceStandin standin;
    bool standinStarted = false;
    HttpCommerceBackend backend;
    AccountService account;
    BillingOutboxRepository repository;
    BillingService service;
    std::unique_ptr<TranslationBillingController> controller;
};

// Office inputs written by the meter tests' generator into `dir`.
bool makeOfficeCases(const QString &dir);
// A DOCX whose app.xml stores `pages` pages.
bool writeStoredPagesDocx(const QString &path, int pages);
// A PDF of `pages` blank pages.
bool writePdf(const QString &path, int pages);

} // namespace BillingControlTests

std::unique_ptr<QObject> makeAccessControllerTest();
std::unique_ptr<QObject> makePreflightTest();
std::unique_ptr<QObject> makeSettlementTest();
std::unique_ptr<QObject> makeBillRunToolTest();
std::unique_ptr<QObject> makeAccessHttpsTest();
