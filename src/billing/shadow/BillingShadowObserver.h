#pragma once

#include "billing/meter/BillingUsageMeasurement.h"
#include "commerce/backend/CommerceRecords.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

namespace TelvoApp {

// Measures the inputs of submitted tasks on the global pool, beside the real
// billing, and announces each result once. A DWG task waits for the DXF
// snapshot its task prepares, so the drawing is not converted twice.
// GUI thread only. A generation per observation keeps results in order with
// resets (switching off, a new policy) and replacements: only the newest
// observation of a task can emit.
class BillingShadowObserver : public QObject
{
    Q_OBJECT

public:
    explicit BillingShadowObserver(QObject *parent = nullptr);

    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }
    void setMeteringPolicy(const TelvoCommerce::BillingMeterPolicy &policy);

    void observeTask(const QString &taskId, const QString &inputPath);
    void observeTask(const QString &taskId, const QString &inputPath, const BillingUsageOptions &options);
    // keepAlive keeps the snapshot on disk; held until the measurement ends.
    void observeConvertedCadSnapshot(const QString &taskId, const QString &snapshotPath,
                                     std::shared_ptr<void> keepAlive);
    void abandonDeferredTask(const QString &taskId, const QString &reason);

    // The task log's lines for an observation, with the task named as given.
    static QString observationLogText(const QString &taskName, const BillingUsageMeasurement &measurement);
    static QString failureLogText(const QString &taskName, const QString &errorCode, const QString &message);

Q_SIGNALS:
    void observationReady(const QString &taskId, const TelvoApp::BillingUsageMeasurement &measurement);
    void observationFailed(const QString &taskId, const QString &errorCode, const QString &message);

private:
    void reset();
    void watch(const QString &taskId, qint64 generation, std::function<BillingUsageMeasurement()> job);
    void complete(const QString &taskId, qint64 generation, const BillingUsageMeasurement &measurement);

    bool m_enabled = false;
    TelvoCommerce::BillingMeterPolicy m_policy;
    qint64 m_generation = 0;
    QHash<QString, qint64> m_pending;
    QHash<QString, QString> m_deferred;
    QHash<QString, BillingUsageOptions> m_deferredOptions;
};

} // namespace TelvoApp
