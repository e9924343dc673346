// e2e-child --base-url URL --ca-file PEM --keychain-program NAME [--setting KEY=VALUE]...
//
// The application as the end-to-end tests drive it in a process of its own:
// runApplication against the stand-ins named here (the app key from
// $ZVK_COMMERCE_APP_KEY), with the test keychain identifier for NAME and the
// settings given (whole numbers as numbers), then E2e::ChildDriver on stdin and stdout.

#include "E2eChild.h"

#include "app/run/RunApplication.h"
#include "app/window/MainWindow.h"
#include "support/CommerceStandin.h"
#include "support/ui/UiTestKeychain.h"

#include <QApplication>
#include <QSettings>

#include <cstdio>

int main(int argc, char **argv)
{
    ApplicationRunConfig config;
    config.arguments.append(QString::fromLocal8Bit(argv[0]));
    config.appKey = qEnvironmentVariable("ZVK_COMMERCE_APP_KEY");
    config.settings.paymentMainHost = CommerceStandin::paymentHost();
    QList<std::pair<QString, QString>> settings;
    if (argc % 2 == 0) {
        std::fprintf(stderr, "e2e-child: every option needs a value\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == QLatin1String("--base-url")) {
            config.commerceBaseUrl = value;
        } else if (option == QLatin1String("--ca-file")) {
            config.extraCaFile = value;
        } else if (option == QLatin1String("--keychain-program")) {
            config.keychainIdentifier = UiTest::useOwnKeychainIdentifier(value);
        } else if (option == QLatin1String("--setting") && value.contains(QLatin1Char('='))) {
            settings.append({value.section(QLatin1Char('='), 0, 0), value.section(QLatin1Char('='), 1, -1)});
        } else {
            std::fprintf(stderr, "e2e-child: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    // The window's own calls (the update check) go to the same service.
    config.settings.commerceBaseUrl = QUrl(config.commerceBaseUrl);
    config.settings.commerceAppKey = config.appKey;

    ApplicationRunHooks hooks;
    hooks.applicationCreated = [&settings](QApplication &) {
        QSettings stored;
        // Whole numbers are stored as numbers, as the window stores them.
        for (const auto &[key, value] : settings) {
            bool number = false;
            const int asNumber = value.toInt(&number);
            stored.setValue(key, number ? QVariant(asNumber) : QVariant(value));
        }
        stored.sync();
    };
    hooks.windowShown = [](MainWindow &window) { new E2e::ChildDriver(window); };
    return runApplication(config, hooks);
}
