// telvocad-dev [--base-url URL] [--app-key-env NAME] [--ca-file PEM]
//              [--keychain-id ID] [--screenshot PNG] [--quit-after-ms N]
//              [--webengine-smoke-test]
//
// Runs the application as the product does, but against the commerce service
// named here (defaults: $ZVK_COMMERCE_BASE_URL, the key in
// $ZVK_COMMERCE_APP_KEY, $ZVK_COMMERCE_CA_FILE), for developers and the demo
// of scripts/run. The key is read from the environment only. --screenshot
// saves the window (and the dialogs over it) once the sign-in dialog shows,
// or after 8 s, and quits.

#include "app/run/RunApplication.h"
#include "app/window/MainWindow.h"

#include "ToolSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

int usage(const QString &problem = QString())
{
    if (!problem.isEmpty())
        ToolSupport::printError(QStringLiteral("telvocad-dev: %1").arg(problem));
    std::fputs("usage: telvocad-dev [--base-url URL] [--app-key-env NAME] [--ca-file PEM] [--keychain-id ID]\n"
               "                    [--screenshot PNG] [--quit-after-ms N] [--webengine-smoke-test]\n"
               "  defaults: $ZVK_COMMERCE_BASE_URL, the key in $ZVK_COMMERCE_APP_KEY, $ZVK_COMMERCE_CA_FILE\n",
               problem.isEmpty() ? stdout : stderr);
    return problem.isEmpty() ? 0 : 2;
}

// The window with every other visible top-level widget (the sign-in dialog)
// painted where it stands over it.
QPixmap grabWindowAndDialogs(QWidget &window)
{
    QPixmap shot = window.grab();
    QPainter painter(&shot);
    const QPoint origin = window.geometry().topLeft();
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget == &window || !widget->isVisible() || widget->windowType() == Qt::ToolTip)
            continue;
        painter.drawPixmap(widget->geometry().topLeft() - origin, widget->grab());
    }
    return shot;
}

bool signInShown()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == QLatin1String("commerceAuthDialog"))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    ApplicationRunConfig config;
    config.arguments.append(QString::fromLocal8Bit(argv[0]));
    config.commerceBaseUrl = qEnvironmentVariable("ZVK_COMMERCE_BASE_URL");
    QString appKeyEnv = QStringLiteral("ZVK_COMMERCE_APP_KEY");
    config.extraCaFile = qEnvironmentVariable("ZVK_COMMERCE_CA_FILE");
    QString screenshot;
    int quitAfterMs = 0;
    for (int i = 1; i < argc; ++i) {
        const QString option = QString::fromLocal8Bit(argv[i]);
        if (option == QLatin1String("--help"))
            return usage();
        if (option == QLatin1String("--webengine-smoke-test")) {
            config.arguments.append(option);
            continue;
        }
        if (i + 1 >= argc)
            return usage(QStringLiteral("%1 needs a value").arg(option));
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool number = true;
        if (option == QLatin1String("--base-url"))
            config.commerceBaseUrl = value;
        else if (option == QLatin1String("--app-key-env"))
            appKeyEnv = value;
        else if (option == QLatin1String("--ca-file"))
            config.extraCaFile = value;
        else if (option == QLatin1String("--keychain-id"))
            config.keychainIdentifier = value;
        else if (option == QLatin1String("--screenshot"))
            screenshot = value;
        else if (option == QLatin1String("--quit-after-ms"))
            quitAfterMs = value.toInt(&number);
        else
            return usage(QStringLiteral("unknown option '%1'").arg(option));
        if (!number || quitAfterMs < 0)
            return usage(QStringLiteral("%1 needs a whole number of at least 0").arg(option));
    }
    config.appKey = qEnvironmentVariable(appKeyEnv.toLocal8Bit().constData());

    int screenshotFailed = 0;
    ApplicationRunHooks hooks;
    hooks.windowShown = [&](MainWindow &window) {
        if (quitAfterMs > 0)
            QTimer::singleShot(quitAfterMs, &window, [] { QCoreApplication::exit(0); });
        if (screenshot.isEmpty())
            return;
        auto *poll = new QTimer(&window);
        auto *waited = new QElapsedTimer;
        waited->start();
        QObject::connect(poll, &QTimer::timeout, &window, [&window, &screenshotFailed, &screenshot, poll, waited] {
            if (!signInShown() && waited->elapsed() < 8000)
                return;
            poll->stop();
            delete waited;
            // One more moment for the dialog to paint its fields.
            QTimer::singleShot(400, &window, [&window, &screenshotFailed, &screenshot] {
                if (!grabWindowAndDialogs(window).save(screenshot)) {
                    ToolSupport::printError(QStringLiteral("telvocad-dev: cannot write %1").arg(screenshot));
                    screenshotFailed = 1;
                }
                QCoreApplication::exit(0);
            });
        });
        poll->start(100);
    };
    const int code = runApplication(config, hooks);
    return code != 0 ? code : screenshotFailed;
}
