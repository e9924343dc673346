/*
 * Debounces reachability reports into a connection state and paces the probes that look for
 * recovery. A failure passes from observe through the debounce timer to applyPendingFailure, which
 * publishes it and arms the retry timer; that timer leads to requestRetryNow, which only asks for
 * a probe. The loop closes when the probe's outcome comes back through observe: a further failure
 * waits for the next, longer delay, and a success stops both timers and resets the count.
 */
#include "commerce/services/BackendConnectivityMonitor.h"

namespace TelvoCommerce {

namespace {

QString recoveredMessage() { return QStringLiteral("账户服务连接已恢复"); }

} // namespace

BackendConnectivityMonitor::BackendConnectivityMonitor(QObject *parent)
    : QObject(parent)
    , m_failureDebounceTimer(this)
    , m_retryTimer(this)
{
    m_failureDebounceTimer.setSingleShot(true);
    m_failureDebounceTimer.setInterval(350);
    m_failureDebounceTimer.setObjectName(QStringLiteral("failureDebounceTimer"));
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setObjectName(QStringLiteral("retryTimer"));
    connect(&m_failureDebounceTimer, &QTimer::timeout, this, &BackendConnectivityMonitor::applyPendingFailure);
    connect(&m_retryTimer, &QTimer::timeout, this, &BackendConnectivityMonitor::requestRetryNow);
}

void BackendConnectivityMonitor::observe(const BackendConnectivityObservation &observation)
{
    if (observation.kind == BackendConnectivityObservation::Reachable) {
        const BackendConnectionState previous = m_state;
        // Replies can arrive out of order, so the serial only ever grows.
        m_lastSuccessSerial = std::max(m_lastSuccessSerial, observation.requestSerial);
        m_failurePending = false;
        m_failureDebounceTimer.stop();
        m_retryTimer.stop();
        m_retryAttempt = 0;
        // Stored before the signals, so that a slot asking state() already sees Connected. When it
        // was Connected before, nothing is announced.
        m_state = BackendConnectionState::Connected;
        switch (previous) {
        case BackendConnectionState::Reconnecting:
        case BackendConnectionState::Offline:
        case BackendConnectionState::Degraded:
            Q_EMIT stateChanged(BackendConnectionState::Recovered, recoveredMessage());
            Q_EMIT connectionRecovered();
            break;
        case BackendConnectionState::Initial:
            Q_EMIT stateChanged(BackendConnectionState::Connected, QString());
            break;
        default:
            break;
        }
        return;
    }
    // A request older than the last success cannot report the service as down.
    if (observation.requestSerial < m_lastSuccessSerial)
        return;
    m_pendingObservation = observation;
    m_failurePending = true;
    // Restarts a running debounce, so a burst of failures gives one announcement, with the kind of
    // the last.
    m_failureDebounceTimer.start();
}

void BackendConnectivityMonitor::applyPendingFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    if (m_pendingObservation.kind == BackendConnectivityObservation::Unreachable)
        publishState(BackendConnectionState::Offline, QStringLiteral("无法连接账户服务器，请检查网络"));
    else
        publishState(BackendConnectionState::Degraded, QStringLiteral("账户服务暂时繁忙，请稍后重试"));
    scheduleRetry();
}

int BackendConnectivityMonitor::retryDelay() const
{
    // With the default schedule, attempts 0, 1, 2 and 3 wait 5, 15, 30 and 60 seconds, and later
    // ones stay at 60. The list must not be empty here; scheduleRetry checks that first.
    const int index = std::clamp(m_retryAttempt, 0, int(m_retrySchedule.size()) - 1);
    return m_retrySchedule.at(index);
}

void BackendConnectivityMonitor::scheduleRetry()
{
    // A running timer is left alone, so repeated failures cannot keep pushing the next probe back.
    if (m_automaticRetryEnabled && !m_retryTimer.isActive() && !m_retrySchedule.isEmpty())
        m_retryTimer.start(retryDelay());
}

void BackendConnectivityMonitor::requestRetryNow()
{
    if (!m_automaticRetryEnabled)
        return;
    m_retryTimer.stop();
    ++m_retryAttempt;
    // Published before the probe is requested: an answer delivered inside that signal would
    // otherwise be overwritten by Reconnecting.
    publishState(BackendConnectionState::Reconnecting, QStringLiteral("正在重新连接账户服务…"));
    Q_EMIT probeRequested();
}

void BackendConnectivityMonitor::setAutomaticRetryEnabled(bool enabled)
{
    if (enabled == m_automaticRetryEnabled)
        return;
    m_automaticRetryEnabled = enabled;
    if (!enabled)
        m_retryTimer.stop();
    else if (m_state == BackendConnectionState::Offline || m_state == BackendConnectionState::Degraded)
        scheduleRetry();
}

void BackendConnectivityMonitor::setRetrySchedule(const QList<int> &delaysMs)
{
    QList<int> kept;
    for (int delay : delaysMs) {
        if (delay >= 0)
            kept.append(delay);
    }
    // A retry timer already running keeps its old delay, and the attempt count carries over into
    // the new list.
    if (!kept.isEmpty())
        m_retrySchedule = kept;
}

void BackendConnectivityMonitor::setFailureDebounceMs(int milliseconds)
{
    // Even at 0 the failure is applied from the event loop, not inside observe, so a success
    // observed before then still cancels it.
    m_failureDebounceTimer.setInterval(std::clamp(milliseconds, 0, 5000));
}

void BackendConnectivityMonitor::publishState(BackendConnectionState state, const QString &message)
{
    m_state = state;
    Q_EMIT stateChanged(state, message);
}

} // namespace TelvoCommerce
