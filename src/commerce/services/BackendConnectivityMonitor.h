#pragma once

#include "commerce/backend/CommerceResult.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace TelvoCommerce {

enum class BackendConnectionState : int {
    Initial = 0,
    Connected = 1,
    Reconnecting = 2,
    Offline = 3,
    Degraded = 4,
    Recovered = 5, // announced only; the stored state is then Connected
};

// Turns the backend's per-reply reachability observations into the state of
// the connection banner. A failure shows only when no success follows within
// the debounce; failures of requests older than the latest success are
// ignored; while the service is unreachable it asks for probes on a growing
// schedule. GUI thread only.
class BackendConnectivityMonitor : public QObject
{
    Q_OBJECT

public:
    explicit BackendConnectivityMonitor(QObject *parent = nullptr);

    BackendConnectionState state() const { return m_state; }
    void setAutomaticRetryEnabled(bool enabled);
    // Negative delays are dropped; a list left empty keeps the old schedule.
    void setRetrySchedule(const QList<int> &delaysMs);
    // Clamped to 0..5000 ms.
    void setFailureDebounceMs(int milliseconds);

public Q_SLOTS:
    void observe(const TelvoCommerce::BackendConnectivityObservation &observation);
    void requestRetryNow();

Q_SIGNALS:
    void stateChanged(TelvoCommerce::BackendConnectionState state, const QString &message);
    void probeRequested();
    void connectionRecovered();

private:
    void applyPendingFailure();
    void scheduleRetry();
    void publishState(BackendConnectionState state, const QString &message);
    int retryDelay() const;

    BackendConnectionState m_state = BackendConnectionState::Initial;
    BackendConnectivityObservation m_pendingObservation;
    bool m_failurePending = false;
    bool m_automaticRetryEnabled = false;
    quint64 m_lastSuccessSerial = 0;
    int m_retryAttempt = 0;
    QList<int> m_retrySchedule{5000, 15000, 30000, 60000};
    QTimer m_failureDebounceTimer;
    QTimer m_retryTimer;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::BackendConnectionState)
