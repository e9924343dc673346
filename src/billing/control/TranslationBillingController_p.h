#pragma once

// Internal to the billing controller and its tests.

#include "billing/control/TranslationBillingController.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <optional>

namespace TelvoApp::BillingPreflightSteps {

struct MeasuredInput
{
    QString path; // normalised
    BillingUsageMeasurement measurement;
};

// The caller's ids by normalised path. Entries are taken in ascending order
// of normalised path, then id, so that when two inputs ask for one id the
// same input gets it in every process (QHash order changes per process, and
// a resumed run must settle each file under the id it was estimated with).
// An id serves one input; an input keeps the first id it was given.
QHash<QString, QString> operationIdMap(const QHash<QString, QString> &requested);

// The descriptors of the inputs (into preflight->descriptors) and the
// billing units, one per scene in order of first occurrence, named and
// versioned. A failed measurement or an overflowing sum is the error; with
// skipUnreadable a failed measurement goes to preflight->unreadable instead,
// unless no input measured at all.
std::optional<TelvoCommerce::CommerceError>
buildDescriptors(const QList<MeasuredInput> &inputs, const QHash<QString, QString> &operationIds,
                 TelvoCommerce::BillingScene scene, const TelvoCommerce::BillingMeterPolicy &policy,
                 TranslationBillingPreflight *preflight, QList<TelvoCommerce::UsageDescriptor> *billingUnits,
                 bool skipUnreadable = false);

// The run's estimate from the estimates of its billing units, in unit order.
TelvoCommerce::CommerceResult<TelvoCommerce::BillingEstimate>
summarizeEstimates(const QList<TelvoCommerce::BillingEstimate> &estimates);

TelvoCommerce::CommerceError billingError(const QString &code, const QString &message);

} // namespace TelvoApp::BillingPreflightSteps

namespace TelvoApp {

// Asks the billing service for the estimate of each billing unit, one after
// the other, each after the previous answer; then approves or refuses the
// run and deletes itself. Child of the controller, so it dies with it.
class BillingEstimateSequence : public QObject
{
    Q_OBJECT

public:
    using Finish = std::function<void(TranslationBillingController::PreflightResult)>;

    BillingEstimateSequence(TelvoCommerce::BillingService *service, QList<TelvoCommerce::UsageDescriptor> units,
                            TranslationBillingPreflight preflight, bool allowUnaffordable, Finish finish,
                            QObject *parent);

    void start() { step(); }

private:
    void step();
    void disconnectHandlers();
    void finish(TranslationBillingController::PreflightResult result);

    QPointer<TelvoCommerce::BillingService> m_service;
    QList<TelvoCommerce::UsageDescriptor> m_units;
    qsizetype m_next = 0;
    QList<TelvoCommerce::BillingEstimate> m_estimates;
    TranslationBillingPreflight m_preflight;
    bool m_allowUnaffordable = false;
    Finish m_finish;
    QMetaObject::Connection m_ready;
    QMetaObject::Connection m_failed;
};

} // namespace TelvoApp
