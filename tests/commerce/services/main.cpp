/*
 * Runs the service tests, or acts as one of their helper processes when the first argument names a
 * child mode. runChildSession() starts this same executable again inside a private D-Bus session
 * and passes the mode as its only argument, which main() recognises by argc == 2. The outbox
 * children take three more arguments, hence argc == 5. A child branch returns before any test
 * object is made.
 */
#include "ServiceTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdlib>
#include <cstring>
#include <vector>

QString uniqueSecretService(const QString &label)
{
    // Id128 gives 32 hex digits without braces or dashes, so "https" becomes "org.zvk-test.https."
    // and those digits. Both places are filled by one arg() call, so a "%2" inside the label would
    // stay as it is.
    return QStringLiteral("org.zvk-test.%1.%2").arg(label, QUuid::createUuid().toString(QUuid::Id128));
}

QByteArray secretTool(const QStringList &args, const QByteArray &input, int *exitCode)
{
    const TestSupport::ProcessResult result =
        TestSupport::run(QStandardPaths::findExecutable(QStringLiteral("secret-tool")), args, input, 30000);
    if (exitCode)
        *exitCode = result.exitCode;
    return result.out;
}

// Only the child's standard output comes back, not its exit code, so callers judge the run by what
// was printed. The temporary directory lives until the return and goes with all the session left
// in it.
QByteArray runChildSession(const QString &mode, bool withKeyring)
{
    QTemporaryDir dir;
    // A bus without service files: nothing can be activated on it.
    const QString config = dir.filePath(QStringLiteral("session.conf"));
    TestSupport::writeFile(config, QByteArrayLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
    for (const char *sub : {"data", "run"})
        QDir(dir.path()).mkpath(QString::fromLatin1(sub));
    // The XDG rules want the runtime directory open to its owner only.
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner);
    const QString self = QCoreApplication::applicationFilePath();
    // The daemon reads the keyring password from standard input, and its own output is discarded
    // so that it does not mix with the child's. The steps are joined by ";", so the child starts
    // even if the wait fails. exec puts the test program in the place of the shell.
    const QString script = withKeyring
        ? QStringLiteral("printf zvk-child-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                         // The daemon may return before it owns its name on the bus.
                         "gdbus wait --session --timeout 120 org.freedesktop.secrets; "
                         "exec \"$0\" \"$1\"")
        : QStringLiteral("exec \"$0\" \"$1\"");
    // Keeps the keyring files and sockets of this session in the temporary directory, away from
    // those of the user.
    const QStringList env = {QStringLiteral("XDG_DATA_HOME=") + dir.filePath(QStringLiteral("data")),
                             QStringLiteral("XDG_RUNTIME_DIR=") + dir.filePath(QStringLiteral("run"))};
    // bash -c assigns the arguments after the script from $0 on: `self` is $0 and `mode` is $1.
    const TestSupport::ProcessResult result = TestSupport::run(
        QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--"), QStringLiteral("bash"),
         QStringLiteral("-c"), script, self, mode},
        {}, 60000, env);
    return result.out;
}

int main(int argc, char **argv)
{
    // Each child branch makes its own QCoreApplication, as only one may exist at a time. The
    // argument count must match exactly; otherwise the call falls through to the normal test run.
    if (argc == 2 && std::strcmp(argv[1], "--child-locked") == 0) {
        QCoreApplication app(argc, argv);
        return runLockedKeyringChild();
    }
    if (argc == 2 && std::strcmp(argv[1], "--child-no-provider") == 0) {
        QCoreApplication app(argc, argv);
        return runNoProviderChild();
    }
    if (argc == 5 && std::strcmp(argv[1], "--child-outbox") == 0) {
        QCoreApplication app(argc, argv);
        // atoi gives 0 for text that is not a number.
        return runOutboxChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "--child-in-flight") == 0) {
        QCoreApplication app(argc, argv);
        return runInFlightHolderChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                      QString::fromLocal8Bit(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "--child-settle-loop") == 0) {
        QCoreApplication app(argc, argv);
        return runSettleLoopChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                  QString::fromLocal8Bit(argv[4]));
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkServicesTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_commerce_services"));
    // Declared after `app`, so the test objects are destroyed while the application still exists.
    // A new test class runs only once its make function is added here.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeSecretStoreTest());
    tests.push_back(makeAccountSessionTest());
    tests.push_back(makeAccountProfileTest());
    tests.push_back(makeWechatLoginTest());
    tests.push_back(makeAccountHttpsTest());
    tests.push_back(makeAccountToolTest());
    tests.push_back(makeBillingOutboxTest());
    tests.push_back(makeStartupMessageStoreTest());
    tests.push_back(makePhoneBindingPromptTest());
    tests.push_back(makeConnectivityMonitorTest());
    tests.push_back(makeInvoiceServiceTest());
    tests.push_back(makeRechargeServiceTest());
    tests.push_back(makeServiceToolTest());
    tests.push_back(makeBillingServiceTest());
    tests.push_back(makeLeaseServiceTest());
    tests.push_back(makeBillingServiceToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
