// Shows the account shell and its coordinator in a window, over the offline
// backend or a commerce service, and prints every account state and page
// change as a JSON line.

#include "ToolSupport.h"
#include "product/AppIdentity.h"
#include "product/BuildSettings.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/PlatformSecretStore.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMetaEnum>

#include <cstdio>
#include <memory>

using namespace TelvoCommerce;

namespace {

// Serves both help and errors, so main can return the call directly. Without a problem the usage
// goes to stdout and the result is 0; with one, the usage goes to stderr and the result is 2.
int usage(const QString &problem = QString())
{
    if (!problem.isEmpty())
        ToolSupport::printError(QStringLiteral("commerce-demo: %1").arg(problem));
    std::fputs("usage: commerce-demo [--offline | --base-url URL --ca-file PEM --app-key-env NAME]\n",
               problem.isEmpty() ? stdout : stderr);
    return problem.isEmpty() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));

    // Offline is the default. --offline and --base-url override each other, so the last one wins:
    // "--base-url URL --offline" runs offline.
    bool offline = true;
    QString baseUrl;
    QString caFile;
    // The name of the environment variable that holds the key, not the key itself.
    QString appKeyEnv = QStringLiteral("ZVK_COMMERCE_APP_KEY");
    QStringList args = app.arguments().mid(1);
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help"))
            return usage();
        if (option == QLatin1String("--offline")) {
            offline = true;
            continue;
        }
        // The options from here on take a value, so one that stands last is refused before its
        // name is looked at.
        if (args.isEmpty())
            return usage(QStringLiteral("%1 needs a value").arg(option));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--base-url")) {
            baseUrl = value;
            offline = false;
        } else if (option == QLatin1String("--ca-file")) {
            caFile = value;
        } else if (option == QLatin1String("--app-key-env")) {
            appKeyEnv = value;
        } else {
            return usage(QStringLiteral("unknown option '%1'").arg(option));
        }
    }
    // Handled before the backend is created, and in offline mode as well, so a bad certificate
    // file ends either kind of run.
    if (!caFile.isEmpty()) {
        QString error;
        if (!ToolSupport::trustCaFile(caFile, &error))
            return usage(error);
    }

    // Backend and secret store are declared before the shell and the coordinator and so are
    // destroyed after them. The coordinator is given plain pointers to all three, which must stay
    // valid for as long as it lives.
    std::unique_ptr<ICommerceBackend> backend;
    if (offline) {
        backend = std::make_unique<FakeCommerceBackend>();
    } else {
        // The key is read from the environment, never from the command line.
        backend = std::make_unique<HttpCommerceBackend>(
            HttpCommerceBackend::applicationOptions(baseUrl, qEnvironmentVariable(appKeyEnv.toLocal8Bit().constData())));
    }
    PlatformSecretStore secretStore;

    // Measures the construction of the shell and the coordinator only, not showing the window or
    // starting the coordinator.
    QElapsedTimer built;
    built.start();
    CommerceShell shell;
    CommerceCoordinator coordinator(&shell, backend.get(), &secretStore);
    const qint64 buildMs = built.elapsed();

    const QMetaEnum pages = QMetaEnum::fromType<CommerceShell::Page>();
    // Connected before the coordinator starts, so that the first changes are printed too. The
    // balance is sent as text, which keeps its exact digits whatever number type the reader's JSON
    // parser uses. Output to a pipe is buffered in blocks, so each line is flushed to reach a
    // reader at once.
    QObject::connect(&shell, &CommerceShell::accountStateChanged, &shell, [](const AccountViewState &state) {
        ToolSupport::printJsonLine({{"event", "accountStateChanged"},
                                    {"authenticated", state.authenticated},
                                    {"busy", state.busy},
                                    {"username", state.username},
                                    {"balancePoints", QString::number(state.balancePoints)}});
        std::fflush(stdout);
    });
    // The page is printed by its enumerator name, so renaming an enumerator changes this output.
    QObject::connect(&shell, &CommerceShell::pageChanged, &shell, [pages](CommerceShell::Page page) {
        ToolSupport::printJsonLine(
            {{"event", "pageChanged"}, {"page", QString::fromLatin1(pages.valueToKey(int(page)))}});
        std::fflush(stdout);
    });
    ToolSupport::printJsonLine({{"event", "started"},
                                {"backend", offline ? QStringLiteral("offline") : QStringLiteral("https")},
                                {"shellBuildMs", buildMs}});
    std::fflush(stdout);

    shell.setWindowTitle(QStringLiteral("commerce-demo"));
    shell.resize(1180, 760);
    shell.show();
    // Started last, when the window is shown and both printers are connected.
    coordinator.start(true);
    return app.exec();
}
