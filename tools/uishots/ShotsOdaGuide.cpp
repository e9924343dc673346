// Shots of the converter download guide. The dialog is built with no script,
// so it never goes to the network; a drawn copy of the download table stands
// in for the vendor's page and each shot sets its card state.

#include "ShotRegistry.h"

#include "cad/dwg/guide/OdaGuideDialog.h"
#include "cad/dwg/guide/OdaGuideOverlays_p.h"

#include "support/EventWait.h"

#include <QEventLoop>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <optional>

using namespace TelvoApp;

namespace {

const QString debName = QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.deb");

// Each link goes to "#", so following one stays on this page. The id "deb" is what linkBox() looks
// up, and that row's text is the same file name as debName.
const char odaGuidePage[]
    = "<!doctype html><html><head><meta "
      "charset=\"utf-8\"><style>body{font-family:sans-serif;margin:24px;color:#1e293b}"
      "td{padding:8px 14px;border-bottom:1px solid #e2e8f0}a{color:#2563eb}</style></head><body>"
      "<h1>ODA File Converter</h1><p>Download the installer for your platform.</p><table>"
      "<tr><td>Windows 10 or later (x64)</td><td><a "
      "href=\"#\">ODAFileConverter_QT6_vc16_amd64dll_26.4.msi</a></td></tr>"
      "<tr><td>Mac OS X 13 arm64 or later (Apple Chip)</td><td><a "
      "href=\"#\">ODAFileConverter_QT6_macOsX_arm64_14dll_26.4.dmg</a></td></tr>"
      "<tr><td>Linux x64 (RPM)</td><td><a "
      "href=\"#\">ODAFileConverter_QT6_lnxX64_8.3dll_26.4.rpm</a></td></tr>"
      "<tr><td>Linux x64 (DEB)</td><td><a id=\"deb\" "
      "href=\"#\">ODAFileConverter_QT6_lnxX64_8.3dll_26.4.deb</a></td></tr>"
      "</table></body></html>";

// Pauses by running a nested event loop, so painting, timers and replies from the web engine go on
// meanwhile; a plain sleep would hold them up.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Builds and shows the dialog, waits for the drawn page to load, then lets `state` put the dialog
// into the condition to be shot. `state` must hold a callable, as it is called without a check.
std::unique_ptr<QWidget> guide(const std::function<void(OdaGuideDialog &)> &state)
{
    OdaGuideSettings settings = OdaGuideSettings::fromBuild(BuildSettings::defaults());
    settings.scriptResource = QStringLiteral(":/oda-guide/shots-none.js");
    settings.target = OdaDownloadTarget::fromId(QStringLiteral("linux-x64"));
    auto dialog = std::make_unique<OdaGuideDialog>(nullptr, settings);
    dialog->show();
    QEventLoop loop;
    // Connected before setHtml(), so the signal cannot be missed. It fires for a failed load too,
    // which also ends the wait.
    QObject::connect(dialog->view(), &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
    // Caps the wait at 10 seconds; after that the shot goes on with whatever has loaded.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The base address only names the page in the address row; nothing is fetched.
    dialog->view()->setHtml(QString::fromUtf8(odaGuidePage), settings.guidePage());
    loop.exec();
    // loadFinished does not mean the page has been painted, so a little more time is given.
    wait(300);
    // Runs last because a state may query the page, as the arrow shot does through linkBox().
    state(*dialog);
    return dialog;
}

// Returns the deb link's rectangle in page viewport coordinates, or a null rectangle when no
// usable answer comes. It runs the event loop while it waits, so other events are handled during
// the call.
QRectF linkBox(OdaGuideDialog &dialog)
{
    // A late answer (a busy machine) writes into state it shares, never
    // into this function's stack.
    const auto box = std::make_shared<std::optional<QRectF>>();
    // runJavaScript() returns at once and delivers the result later through the callback.
    dialog.view()->page()->runJavaScript(
        QStringLiteral("(function(){var r=document.getElementById('deb').getBoundingClientRect();return [r.left,r.top,r.width,r.height];})()"),
        [box](const QVariant &v) {
            // A script error yields no four-item list. The empty rectangle stored then still
            // counts as an answer, so the wait ends at once instead of running to its limit.
            const QVariantList l = v.toList();
            *box = l.size() == 4 ? QRectF(l[0].toDouble(), l[1].toDouble(), l[2].toDouble(), l[3].toDouble()) : QRectF();
        });
    // qWaitFor() processes events between checks, which is what lets the callback arrive.
    // Capturing `box` by reference is fine here, as the predicate is not used after the call.
    if (!QTest::qWaitFor([&] { return box->has_value(); }, TestSupport::kEventWaitMs))
        return {};
    return box->value_or(QRectF());
}

const bool odaGuideRegistered = [] {
    UiShots::add({QStringLiteral("oda-guide-opening"), [] {
                      return guide([](OdaGuideDialog &d) {
                          d.setUiState(GuideUiState::Opening);
                          d.setInteractionLocked(true);
                      });
                  }});
    UiShots::add({QStringLiteral("oda-guide-arrow"), [] {
                      return guide([](OdaGuideDialog &d) {
                          d.setUiState(GuideUiState::Hidden);
                          d.setInteractionLocked(false);
                          // The overlay is picked out by its C++ type among the widgets below the
                          // view, so no object name is needed.
                          for (QWidget *w : d.view()->findChildren<QWidget *>()) {
                              if (auto *arrow = dynamic_cast<GuideOverlay *>(w)) {
                                  // Covering the whole view gives the overlay the same origin as
                                  // the page viewport, so the rectangle from linkBox() can be
                                  // passed on without an offset.
                                  arrow->setGeometry(d.view()->rect());
                                  arrow->setTarget(linkBox(d));
                                  arrow->show();
                                  // Raised so that it is stacked above the sibling widgets that
                                  // draw the page.
                                  arrow->raise();
                              }
                          }
                      });
                  }});
    UiShots::add({QStringLiteral("oda-guide-downloading"), [] {
                      return guide([](OdaGuideDialog &d) {
                          d.setUiState(GuideUiState::Downloading,
                                       QStringLiteral("%1，已下载 12.4 MB。请保持窗口打开。").arg(debName));
                          d.setInteractionLocked(true);
                          auto *bar = d.findChild<QProgressBar *>(QStringLiteral("odaStatusProgress"));
                          // Set after setUiState(), so these values have the last word. The bar
                          // stands at 45 of 100, a fixed figure not worked out from the 12.4 MB in
                          // the text.
                          bar->setRange(0, 100);
                          bar->setValue(45);
                      });
                  }});
    UiShots::add({QStringLiteral("oda-guide-finished"), [] {
                      return guide([](OdaGuideDialog &d) {
                          d.setUiState(GuideUiState::DownloadFinished,
                                       QStringLiteral("请点击“立即安装”打开 ODA 安装程序。安装过程中请按系统和 ODA 的提示操作。"));
                          d.setInteractionLocked(true);
                      });
                  }});
    UiShots::add({QStringLiteral("oda-guide-stopped"), [] {
                      return guide([](OdaGuideDialog &d) {
                          // Goes through the dialog's own failure call instead of setting a state
                          // and lock by hand, so the card shows what that call produces for this
                          // message.
                          d.failGuide(QStringLiteral("官网已加载，但未能确认唯一的 Linux 版 下载入口。"));
                      });
                  }});
    return true;
}();

} // namespace
