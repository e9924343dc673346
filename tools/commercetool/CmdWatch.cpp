// commercetool watch: the connection banner's state as the connectivity
// monitor sees it, with probes sent through the account service.

#include "SavedSession.h"

#include "commerce/services/BackendConnectivityMonitor.h"

#include <QEventLoop>
#include <QTimer>

using namespace TelvoCommerce;

namespace {

// Wires backend, monitor and account service into a circle: the monitor asks for a probe, the
// account service sends it, and the backend's observation comes back to the monitor.
int runWatch(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("seconds"), QString(), QStringLiteral("N"), QStringLiteral("60")});
    int exit = CommerceTool::Usage;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;
    bool ok = false;
    const int seconds = parser.value(QStringLiteral("seconds")).toInt(&ok);
    // The upper bound also keeps the later conversion to milliseconds within int: 86400 * 1000 is
    // 86,400,000.
    if (!ok || seconds < 1 || seconds > 86400)
        return CommerceTool::usageError(context, QStringLiteral("--seconds needs a whole number from 1 to 86400"));

    BackendConnectivityMonitor monitor;
    monitor.setAutomaticRetryEnabled(true);
    // The printing and observing connections are made before the restore, otherwise the state
    // change caused by its first request would be missed.
    QObject::connect(&monitor, &BackendConnectivityMonitor::stateChanged,
                     [](BackendConnectionState state, const QString &message) {
                         ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), message},
                                                                {QStringLiteral("state"), int(state)}});
                     });
    QObject::connect(context.backend, &ICommerceBackend::connectivityObserved, &monitor,
                     &BackendConnectivityMonitor::observe);
    CommerceTool::SavedSession session(context.backend);
    QObject::connect(&monitor, &BackendConnectivityMonitor::probeRequested, &session.account,
                     &AccountService::probeBackendConnectivity);
    // The restore's profile request is the first observation.
    if (!session.restore(context, &exit))
        return exit;
    // The N seconds begin after the restore, which may itself have waited up to context.waitMs, so
    // the whole run can last longer than N. State changes are printed from inside this loop.
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return CommerceTool::Done;
}

const bool watchRegistered = CommerceTool::registerCommand(
    "watch", "watch [--seconds N]: prints every connection state change for N seconds (60)", &runWatch);

} // namespace
