/*
 * Runs one page load and one script call inside a local event loop and turns the outcome into an
 * exit code. The load handler, the script callback and the timer all report through one finish
 * function, which ends the loop with the first code it gets.
 */
#include "app/startup/WebEngineSmokeTest.h"

#include "ui/commerce/PaymentQrCode.h"
#include "ui/commerce/PaymentQrResolver.h"

#include <QCoreApplication>
#include <QPointer>
#include <QEventLoop>
#include <QTimer>
#include <QVariantMap>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

QString webEngineSmokeTestPage(const BuildSettings &settings)
{
    QUrl link;
    link.setScheme(QStringLiteral("https"));
    link.setHost(settings.paymentQrHost);
    link.setPath(QStringLiteral("/telvo-packaged-smoke"));
    // The encoded link is HTML-escaped as well, because it sits inside a quoted attribute where a
    // quote or an ampersand would change the markup.
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                          "<a id=\"qr-code\" href=\"%1\">pay</a>"
                          "<p>Qt WebEngine packaged payment resolver smoke test</p></body></html>")
        .arg(link.toString(QUrl::FullyEncoded).toHtmlEscaped());
}

int runWebEngineSmokeTest(const BuildSettings &settings, const WebEngineSmokeTestOptions &options)
{
    QEventLoop loop;
    // The first handler to finish decides the code; later ones change nothing.
    bool decided = false;
    auto finish = [&loop, &decided](int code) {
        if (decided)
            return;
        decided = true;
        loop.exit(code);
    };
    const QString script = options.script.isEmpty() ? TelvoCommerce::paymentResolverSnapshotScript() : options.script;

    auto view = std::make_unique<QWebEngineView>();
    // show() is still called below, so the view counts as visible while nothing appears on the
    // screen.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(320, 180);

    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, &loop, [finish] { finish(SmokeTestTimedOut); });

    QWebEngineView *viewPtr = view.get();
    QObject::connect(view.get(), &QWebEngineView::loadFinished, &loop, [finish, viewPtr, script, &loop](bool ok) {
        if (!ok) {
            finish(SmokeTestLoadFailed);
            return;
        }
        // A result that arrives after the loop has returned finds no loop.
        QPointer<QEventLoop> guard(&loop);
        viewPtr->page()->runJavaScript(script, [guard, finish](const QVariant &result) {
            if (!guard)
                return;
            const QString text = result.toMap().value(QStringLiteral("qrUrl")).toString();
            // A missing qrUrl gives an empty text and so an empty URL; the image alone decides
            // whether a code was drawn.
            const QUrl url(text, QUrl::TolerantMode);
            const bool drawn = !TelvoCommerce::PaymentQrCode::render(url, 260).image.isNull();
            finish(drawn ? SmokeTestPassed : SmokeTestNoQrCode);
        });
    });

    view->show();
    if (options.pageUrl.isValid())
        view->load(options.pageUrl);
    else
        view->setHtml(options.pageHtml.isEmpty() ? webEngineSmokeTestPage(settings) : options.pageHtml, QUrl());
    // One limit covers the page load and the script together.
    timer->start(options.timeoutMs);
    const int code = loop.exec();
    // Both objects go while loop and decided still exist, since their handlers hold references to
    // them.
    timer.reset();
    view.reset();
    return code;
}
