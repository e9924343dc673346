/*
 * Measures the input files of tasks on pool threads and reports the outcome through signals,
 * without holding up the task. Ordinary files start at once; a DWG task is parked until its
 * converted snapshot arrives or the task is abandoned. Each observation gets a new number, and a
 * result is reported only if its number is still the one pending for the task. Jobs work on copies
 * of policy and options, so the observer's own state is touched only in its methods and in the
 * completion handler, which runs on its thread.
 */
#include "billing/shadow/BillingShadowObserver.h"

#include "billing/meter/BillingUsageMeter.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace TelvoApp {

BillingShadowObserver::BillingShadowObserver(QObject *parent)
    : QObject(parent)
{
    // The static makes the registration run once per process; queued signal connections need the
    // type to be registered.
    static const int registered = qRegisterMetaType<TelvoApp::BillingUsageMeasurement>();
    Q_UNUSED(registered);
}

void BillingShadowObserver::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    // Running jobs are not stopped, but their entries are gone, so complete() drops their results
    // even if observation is switched on again meanwhile.
    if (!enabled)
        reset();
}

void BillingShadowObserver::setMeteringPolicy(const TelvoCommerce::BillingMeterPolicy &policy)
{
    // The time the policy was taken is not part of its identity.
    if (policy.cadCharsPerPage == m_policy.cadCharsPerPage
        && policy.documentCharsPerPage == m_policy.documentCharsPerPage
        && policy.excelCharsPerPage == m_policy.excelCharsPerPage && policy.version == m_policy.version)
        return;
    m_policy = policy;
    // Results counted under the old policy must not be reported as current. Parked DWG tasks are
    // forgotten too, and a snapshot that arrives for one later is ignored.
    reset();
}

void BillingShadowObserver::reset()
{
    // The counter only ever goes up, so a number from before the reset cannot match a later
    // observation.
    ++m_generation;
    m_pending.clear();
    m_deferred.clear();
    m_deferredOptions.clear();
}

void BillingShadowObserver::observeTask(const QString &taskId, const QString &inputPath)
{
    observeTask(taskId, inputPath, BillingUsageOptions());
}

void BillingShadowObserver::observeTask(const QString &taskId, const QString &inputPath,
                                        const BillingUsageOptions &options)
{
    if (!m_enabled || taskId.trimmed().isEmpty() || inputPath.trimmed().isEmpty())
        return;
    // Observing a task again replaces its entry: if 7 was pending and 8 is now, the job numbered 7
    // ends unreported.
    const qint64 generation = ++m_generation;
    m_pending.insert(taskId, generation);
    if (QFileInfo(inputPath).suffix().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0) {
        m_deferred.insert(taskId, QStringLiteral("dwg"));
        m_deferredOptions.insert(taskId, options);
        return;
    }
    // Copied because m_policy may change while the job runs on another thread.
    const TelvoCommerce::BillingMeterPolicy policy = m_policy;
    watch(taskId, generation, [inputPath, policy, options] {
        return BillingUsageMeter::measureFile(inputPath, policy, options);
    });
}

void BillingShadowObserver::observeConvertedCadSnapshot(const QString &taskId, const QString &snapshotPath,
                                                        std::shared_ptr<void> keepAlive)
{
    // The remove() is both test and claim, so a second snapshot for the same task is ignored. It
    // is evaluated last: an empty path leaves the task parked, and abandonDeferredTask() can still
    // report it.
    if (!m_enabled || taskId.trimmed().isEmpty() || snapshotPath.trimmed().isEmpty() || !m_deferred.remove(taskId))
        return; // the keep-alive goes with this frame
    const BillingUsageOptions options = m_deferredOptions.take(taskId);
    const qint64 generation = ++m_generation;
    m_pending.insert(taskId, generation);
    const TelvoCommerce::BillingMeterPolicy policy = m_policy;
    watch(taskId, generation, [snapshotPath, policy, options, keepAlive = std::move(keepAlive)]() mutable {
        BillingUsageMeasurement measured = BillingUsageMeter::measureConvertedCadSnapshot(snapshotPath, policy, options);
        // The reference is held while the snapshot is read and dropped here on the pool thread,
        // without waiting for the job object to be destroyed.
        keepAlive.reset();
        return measured;
    });
}

void BillingShadowObserver::abandonDeferredTask(const QString &taskId, const QString &reason)
{
    // Does nothing once a snapshot has been accepted, since the task is then no longer parked and
    // its job will report.
    if (!m_enabled || !m_deferred.remove(taskId))
        return;
    m_pending.remove(taskId);
    m_deferredOptions.remove(taskId);
    // Emitted after the entries are gone, so a slot may observe the same task again.
    Q_EMIT observationFailed(taskId, QStringLiteral("METER_DWG_SNAPSHOT_UNAVAILABLE"),
                             reason.trimmed().isEmpty()
                                 ? QStringLiteral("The DWG task ended before an ASCII DXF snapshot was prepared.")
                                 : reason);
}

void BillingShadowObserver::watch(const QString &taskId, qint64 generation,
                                  std::function<BillingUsageMeasurement()> job)
{
    auto *watcher = new QFutureWatcher<BillingUsageMeasurement>(this);
    // Connected before setFuture(), so that even a job that finishes at once is noticed. With this
    // object as context, the handler runs on the observer's thread and not after its destruction.
    connect(watcher, &QFutureWatcher<BillingUsageMeasurement>::finished, this, [this, watcher, taskId, generation] {
        const BillingUsageMeasurement measurement = watcher->result();
        // Deferred deletion, because the watcher is still emitting its own signal here.
        watcher->deleteLater();
        complete(taskId, generation, measurement);
    });
    watcher->setFuture(QtConcurrent::run(std::move(job)));
}

void BillingShadowObserver::complete(const QString &taskId, qint64 generation,
                                     const BillingUsageMeasurement &measurement)
{
    if (!m_enabled)
        return;
    const auto pending = m_pending.constFind(taskId);
    if (pending == m_pending.cend() || *pending != generation)
        return; // replaced, reset or abandoned
    // Removed before the signals for the same reason as in abandonDeferredTask(): a new entry made
    // by a slot must survive.
    m_pending.remove(taskId);
    if (measurement.ok)
        Q_EMIT observationReady(taskId, measurement);
    else
        Q_EMIT observationFailed(taskId, measurement.errorCode, measurement.errorMessage);
}

QString BillingShadowObserver::observationLogText(const QString &taskName,
                                                  const BillingUsageMeasurement &measurement)
{
    const QString fallback =
        measurement.fallbackUsed ? QStringLiteral(" Fallback: %1").arg(measurement.message) : QString();
    const QString snapshot = measurement.convertedCadSnapshotUsed
                                 ? QStringLiteral(" Measured from the pipeline's converted CAD snapshot.")
                                 : QString();
    // The first call fills %1 to %3, then each number takes the lowest placeholder left, so the
    // calls must stay in the order of %4 to %7.
    return QStringLiteral("Task %1: %2 / %3 measured %4 raw unit(s), %5 normalized request unit(s), %6 billable "
                          "character(s), %7 container(s). Observation only; no points were deducted.")
               .arg(taskName, BillingUsageMeter::sceneName(measurement.scene), measurement.algorithmVersion)
               .arg(measurement.billableUnits)
               .arg(measurement.normalizedRequestUnits)
               .arg(measurement.billableCharacters)
               .arg(measurement.billableContainers)
        + fallback + snapshot;
}

QString BillingShadowObserver::failureLogText(const QString &taskName, const QString &errorCode,
                                              const QString &message)
{
    // One call fills all three places in a single pass, so a "%2" inside a task name stays as it
    // is.
    return QStringLiteral("Task %1 measurement failed [%2]: %3; translation was not blocked and no billing request "
                          "was sent.")
        .arg(taskName, errorCode, message);
}

} // namespace TelvoApp
