/*
 * Shows the vendor's download page in an embedded web view, points an arrow at the installer for
 * this machine and takes over the download that follows. A timer and the page's load signals call
 * probe(), which runs a script in the page; onProbeResult() turns its JSON answer into a scroll,
 * an arrow or a failure. While m_locked is set, the status overlay covers the page and the event
 * filter swallows input. m_generation goes up whenever the page or the run changes, so that late
 * script answers are dropped. A download passes through handleDownload() and onDownloadState(),
 * and startInstaller() checks the package once more before opening it.
 */
#include "cad/dwg/guide/OdaGuideDialog.h"

#include "cad/dwg/guide/OdaGuideOverlays_p.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cmath>

namespace TelvoApp {

namespace {

const QString guidePath = QStringLiteral("/guestfiles/oda_file_converter");
const QString retryHint = QStringLiteral("可以重新尝试，也可以使用右上角“浏览器打开”。");
const QString packageRefused = QStringLiteral("安装包校验未通过，已停止安装。请重新下载，或使用右上角“浏览器打开”。");
const QString packageGone = QStringLiteral("已下载的安装包不存在，请重新下载。");

// Holds the one guide window. The QPointer turns null when the dialog is deleted, so the next
// request builds a new one.
QPointer<OdaGuideDialog> &openGuide()
{
    static QPointer<OdaGuideDialog> guide;
    return guide;
}

// "https://host[:port]" as a page's location.origin spells it.
QString originText(const QUrl &origin)
{
    QUrl url;
    url.setScheme(origin.scheme());
    url.setHost(origin.host());
    // location.origin leaves out the default https port, so 443 is dropped just like an unset port
    // (-1); 8443 would be kept.
    if (origin.port() != -1 && origin.port() != 443)
        url.setPort(origin.port());
    return url.toString(QUrl::FullyEncoded);
}

struct StateText
{
    QString title;
    QString detail;
};

} // namespace

OdaGuideSettings OdaGuideSettings::fromBuild(const BuildSettings &build)
{
    OdaGuideSettings s;
    s.origin = build.odaGuideOrigin;
    s.packageHost = build.odaPackageHost;
    return s;
}

// Built from originText(), so a path or query in the configured origin does not reach the page
// address.
QUrl OdaGuideSettings::guidePage() const
{
    QUrl url(originText(origin));
    url.setPath(guidePath);
    return url;
}

OdaGuideDialog::OdaGuideDialog(QWidget *parent, OdaGuideSettings settings)
    : QDialog(parent), m_settings(std::move(settings))
{
    setWindowTitle(QStringLiteral("泰沃 · ODA 下载指引"));
    setModal(false);
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    resize(1180, 860);
    setMinimumSize(820, 680);
    setStyleSheet(QStringLiteral(
        "QDialog{background:#f5f7fb;}QLabel#odaAddress{background:white;border:1px solid #dbe2ed;border-radius:6px;"
        "padding:9px 12px;color:#475569;font-size:11px;}QPushButton#odaBrowserButton{background:white;border:1px solid "
        "#dbe2ed;border-radius:6px;padding:8px 14px;color:#334155;}QPushButton#odaBrowserButton:hover{background:#eff6ff;"
        "border-color:#93c5fd;}"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    auto *top = new QHBoxLayout;
    m_address = new QLabel(m_settings.guidePage().toDisplayString(), this);
    m_address->setObjectName(QStringLiteral("odaAddress"));
    m_address->setTextFormat(Qt::PlainText);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_address->setProperty("zvkElided", true);
    auto *browser = new QPushButton(QStringLiteral("浏览器打开"), this);
    browser->setObjectName(QStringLiteral("odaBrowserButton"));
    top->addWidget(m_address, 1);
    top->addWidget(browser);
    layout->addLayout(top);

    // Parent of both the view and the status overlay. As a sibling of the view, the overlay can be
    // raised above it and keeps its buttons usable while the view is disabled by the lock.
    m_webArea = new QWidget(this);
    auto *webLayout = new QVBoxLayout(m_webArea);
    webLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_webArea, 1);

    // Off the record: an in-memory cache and no cookies that outlive the guide.
    m_profile = new QWebEngineProfile(this);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_view = new QWebEngineView(m_profile, m_webArea);
    QWebEngineSettings *web = m_view->page()->settings();
    web->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    web->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    web->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    webLayout->addWidget(m_view);

    m_arrow = new GuideOverlay(QStringLiteral("下一步：点击这里下载"),
                               QStringLiteral("箭头指向的是适合本机的 %1 安装程序。").arg(m_settings.target.label), m_view);
    m_status = new StatusOverlay(m_webArea);

    m_probeTimer = new QTimer(this);
    m_probeTimer->setInterval(100);

    // An unreadable resource leaves m_script empty, which beginGuide() reports as a failure
    // instead of letting probes run.
    QFile script(m_settings.scriptResource);
    if (script.open(QIODevice::ReadOnly))
        m_script = QString::fromUtf8(script.readAll());

    // The filter sits on the application because the web view receives its input through inner
    // child widgets, which a filter on the view alone would not see.
    qApp->installEventFilter(this);

    connect(browser, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(m_settings.guidePage()); });
    connect(m_status->retry, &QPushButton::clicked, this, &OdaGuideDialog::openOfficial);
    connect(m_status->install, &QPushButton::clicked, this, &OdaGuideDialog::startInstaller);
    connect(m_status->openFolder, &QPushButton::clicked, this, &OdaGuideDialog::openInstallerFolder);
    // Only asks for the cancel; the state and the texts change in onDownloadState() when the
    // request reports it.
    connect(m_status->cancel, &QPushButton::clicked, this, [this] {
        if (m_download)
            m_download->cancel();
    });
    connect(m_view, &QWebEngineView::loadStarted, this, &OdaGuideDialog::onLoadStarted);
    connect(m_view, &QWebEngineView::urlChanged, this, &OdaGuideDialog::onUrlChanged);
    // Probing during the load lets the arrow appear as soon as the link is there, without waiting
    // for the rest of the page.
    connect(m_view, &QWebEngineView::loadProgress, this, [this](int) { probe(0); });
    connect(m_view, &QWebEngineView::loadFinished, this, &OdaGuideDialog::onLoadFinished);
    connect(m_view, &QWebEngineView::renderProcessTerminated, this,
            [this] { failGuide(QStringLiteral("官网页面意外停止，请重新尝试。")); });
    // Scrolling moves the link away from under the arrow, so the arrow goes until later probes
    // find the box at rest again.
    connect(m_view->page(), &QWebEnginePage::scrollPositionChanged, this, [this] { clearOverlay(); });
    // A link that wants its own window is loaded in this view instead, and only for a user's click
    // on an https address of the vendor's host while the page is unlocked. Other requests open
    // nothing.
    connect(m_view->page(), &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
        const QUrl url = request.requestedUrl();
        if (!m_locked && request.isUserInitiated() && url.scheme() == QLatin1String("https")
            && url.host() == m_settings.origin.host())
            m_view->load(url);
    });
    connect(m_profile, &QWebEngineProfile::downloadRequested, this, &OdaGuideDialog::handleDownload);
    connect(m_probeTimer, &QTimer::timeout, this, [this] { probe(0); });

    // The timer runs for the whole life of the dialog, even when beginGuide() fails; probe()
    // returns at once while m_failed is set.
    m_probeTimer->start();
    if (beginGuide())
        m_view->load(m_settings.guidePage());
}

OdaGuideDialog::~OdaGuideDialog()
{
    // The filter uses m_view and its child m_arrow, so it must be gone before the view is deleted.
    qApp->removeEventFilter(this);
    m_probeTimer->stop();
    // The render process ends with the page: no handler may act on a dialog
    // being torn down.
    m_view->page()->disconnect(this);
    m_view->disconnect(this);
    m_profile->disconnect(this);
    // The page must go before its profile.
    delete m_view;
    m_view = nullptr;
}

// Resets the state of a run and locks the page. False means that failGuide() has already shown the
// reason, and the caller must then neither load nor probe. The page flags are left alone, so
// restartGuide() can go on with the page already loaded.
bool OdaGuideDialog::beginGuide()
{
    ++m_generation;
    // Must be cleared along with the new generation: an outdated answer returns before it clears
    // the flag, and probing would otherwise stay blocked.
    m_probeInFlight = false;
    m_failed = false;
    m_userClicked = false;
    m_guideEnabled = true;
    m_installer = {};
    m_awaitingFirstFound = true;
    m_scrollRetries = 0;
    m_lastScrollMs = -1;
    m_foundTimer.invalidate();
    m_waitTimer.start();
    hideArrow();
    m_probeTimer->setInterval(100);
    setUiState(GuideUiState::Opening);
    setInteractionLocked(true);
    if (!m_settings.target.isSupported()) {
        failGuide(QStringLiteral("暂未找到当前系统对应的 ODA 安装包。"));
        return false;
    }
    if (m_script.isEmpty()) {
        failGuide(QStringLiteral("下载指引组件不完整，请重新安装泰沃CAD翻译。"));
        return false;
    }
    return true;
}

// Ends the run: m_failed keeps probe() quiet until beginGuide() clears it, and the page stays
// locked with the retry button on show.
void OdaGuideDialog::failGuide(const QString &message)
{
    m_failed = true;
    ++m_generation;
    m_probeInFlight = false;
    hideArrow();
    setUiState(GuideUiState::Stopped, message + QLatin1Char('\n') + retryHint);
    setInteractionLocked(true);
}

void OdaGuideDialog::openOfficial()
{
    if (beginGuide())
        m_view->load(m_settings.guidePage());
}

// Unlike openOfficial(), searches the present page again without reloading it.
void OdaGuideDialog::restartGuide()
{
    if (beginGuide())
        probe(0);
}

// Switching on starts a whole new run. Switching off hides the arrow, and the flag stops both new
// probes and the handling of answers still on their way.
void OdaGuideDialog::setGuideEnabled(bool on)
{
    m_guideEnabled = on;
    if (on) {
        if (beginGuide())
            probe(0);
    } else {
        hideArrow();
    }
}

void OdaGuideDialog::clearOverlay()
{
    hideArrow();
}

bool OdaGuideDialog::overlayVisible() const
{
    return m_arrow->isVisible();
}

// True only for the guide page itself, on the configured host and port. One trailing slash is
// ignored, and port(443) makes a missing port equal to an explicit 443.
bool OdaGuideDialog::allowedPage() const
{
    const QUrl url = m_view->url();
    QString path = url.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return url.scheme() == QLatin1String("https") && url.host() == m_settings.origin.host()
        && url.port(443) == m_settings.origin.port(443) && path == guidePath;
}

int OdaGuideDialog::probeInterval() const
{
    return m_probeTimer->interval();
}

// The count goes back together with the arrow, so after any hiding the box must prove steady again
// before it is shown.
void OdaGuideDialog::hideArrow()
{
    m_arrow->hide();
    m_stableCount = 0;
}

void OdaGuideDialog::showArrow(const QRectF &box)
{
    m_arrow->setGeometry(m_view->rect());
    m_arrow->setTarget(box);
    m_arrow->show();
    m_arrow->raise();
    m_arrow->update();
}

void OdaGuideDialog::placeStatus()
{
    // geometry() is relative to m_webArea, the parent shared with the overlay; the arrow is a
    // child of the view and takes rect() instead.
    m_status->setGeometry(m_view->geometry());
}

void OdaGuideDialog::setInteractionLocked(bool locked)
{
    m_locked = locked;
    m_view->setEnabled(!locked);
    m_view->setFocusPolicy(locked ? Qt::NoFocus : Qt::StrongFocus);
    if (locked) {
        // The web view may hold the focus through its proxy, so both are asked. Moving the focus
        // to the overlay keeps key presses away from the page.
        if (m_view->hasFocus() || (m_view->focusProxy() && m_view->focusProxy()->hasFocus()))
            m_status->setFocus();
        placeStatus();
        m_status->show();
        m_status->raise();
    } else {
        m_status->hide();
    }
}

// Sets the overlay's texts and buttons but not the lock, which callers change through
// setInteractionLocked(). An empty detail selects the default text of the state.
void OdaGuideDialog::setUiState(GuideUiState state, const QString &detail)
{
    m_state = state;
    if (state == GuideUiState::Hidden) {
        m_status->hide();
        return;
    }
    StateText text;
    enum { Busy, Progress, Done, Error } mode = Busy;
    switch (state) {
    case GuideUiState::Opening:
        text = {QStringLiteral("正在打开 ODA 官网"), QStringLiteral("请稍候，页面打开后会自动查找下载入口。")};
        break;
    case GuideUiState::Locating:
        text = {QStringLiteral("正在查找当前系统对应的版本"),
                QStringLiteral("已识别 %1，找到后会在网页中标出下载位置。").arg(m_settings.target.label)};
        break;
    case GuideUiState::SlowPage:
        text = {QStringLiteral("ODA 官网响应较慢"), {}};
        break;
    case GuideUiState::PreparingDownload:
        text = {QStringLiteral("正在准备安装包"), QStringLiteral("接下来请选择安装包的保存位置。")};
        break;
    case GuideUiState::Downloading:
        text = {QStringLiteral("正在下载安装包"), {}};
        mode = Progress;
        break;
    case GuideUiState::DownloadFinished:
        text = {QStringLiteral("安装包下载完成"), {}};
        mode = Done;
        break;
    case GuideUiState::Stopped:
    case GuideUiState::Hidden:
        text = {QStringLiteral("暂时无法继续"), {}};
        mode = Error;
        break;
    }
    m_status->title->setText(text.title);
    m_status->detail->setText(detail.isEmpty() ? text.detail : detail);
    const QFontMetrics fm(m_status->detail->font());
    // heightForWidth() is negative for a label without word wrap, so one line of the font is the
    // least height; long texts get what they need at a width of 460.
    m_status->detail->setMinimumHeight(std::max(m_status->detail->heightForWidth(460), fm.height()) + 6);
    m_status->progress->setVisible(mode == Busy || mode == Progress);
    // An empty range makes the bar run without a value. In Progress mode the range is left to the
    // handler of the received bytes.
    if (mode == Busy)
        m_status->progress->setRange(0, 0);
    m_status->cancel->setVisible(mode == Progress);
    m_status->install->setVisible(mode == Done);
    m_status->openFolder->setVisible(mode == Done);
    m_status->retry->setVisible(mode == Error);
    m_status->setCursor(mode == Busy ? Qt::WaitCursor : Qt::ArrowCursor);
    placeStatus();
    m_status->show();
    m_status->raise();
}

QString OdaGuideDialog::statusTitle() const
{
    // isHidden() looks at the overlay's own flag, so the text is also returned while the dialog
    // itself is not on screen.
    return m_status->isHidden() ? QString() : m_status->title->text();
}

QString OdaGuideDialog::statusDetail() const
{
    return m_status->isHidden() ? QString() : m_status->detail->text();
}

bool OdaGuideDialog::downloadRuns() const
{
    return !m_download.isNull();
}

// Asks the page once where the download link is. scrollMode is passed to the script: 0 for plain
// polls, 1 after the first hit, 2 when the link was found but is not visible. It returns without
// doing anything while an earlier script is still out.
void OdaGuideDialog::probe(int scrollMode)
{
    if (m_failed || !m_guideEnabled || m_userClicked || downloadRuns())
        return;
    // Stands before the page checks so that the notice also appears when nothing has loaded yet.
    // Each poll refreshes it: 12400 ms waited shows as 12 seconds.
    if (m_locked && m_waitTimer.isValid() && m_waitTimer.elapsed() > m_settings.slowPageMs)
        setUiState(GuideUiState::SlowPage,
                   QStringLiteral("已等待 %1 秒，程序仍在继续查找。也可以使用右上角“浏览器打开”。")
                       .arg(m_waitTimer.elapsed() / 1000));
    if (!(m_pageLoaded || m_pageLoading) || m_probeInFlight || !allowedPage())
        return;
    QString script = m_script;
    script.replace(QLatin1String("__SCROLL_MODE__"), QString::number(scrollMode));
    // Encoding a one-element array and cutting off its brackets gives a quoted and escaped script
    // string: ["linux-x64"] becomes "linux-x64" with its quotes.
    script.replace(QLatin1String("__TARGET_ID__"),
                   QString::fromUtf8(QJsonDocument(QJsonArray{m_settings.target.id}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
    script.replace(QLatin1String("__GUIDE_ORIGIN__"),
                   QString::fromUtf8(QJsonDocument(QJsonArray{originText(m_settings.origin)}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
    m_probeInFlight = true;
    const unsigned generation = m_generation;
    QPointer<OdaGuideDialog> self(this);
    // The application world keeps the script's variables apart from those of the page. The answer
    // arrives later, perhaps after the dialog is gone, hence the QPointer.
    m_view->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                                  [self, generation, scrollMode](const QVariant &result) {
                                      if (self)
                                          self->onProbeResult(result.toString(), generation, scrollMode);
                                  });
}

void OdaGuideDialog::onProbeResult(const QString &text, unsigned generation, int scrollMode)
{
    // Must come before the flag is cleared, or an outdated answer would release the flag of a
    // newer script that is still running.
    if (generation != m_generation)
        return;
    m_probeInFlight = false;
    if (m_failed || !m_guideEnabled || m_userClicked || !allowedPage())
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject result = doc.isObject() ? doc.object() : QJsonObject();
    const double documentId = result.value(QLatin1String("documentId")).toDouble();
    // After a new load starts, the old document can still answer. With 5 remembered, answers with
    // id 0 or 5 are dropped and the first one with id 7 ends the waiting.
    if (m_ignoreOldDocument) {
        if (!(documentId > 0 && documentId != m_rememberedDocumentId))
            return;
        m_ignoreOldDocument = false;
    }
    m_lastResult = result;
    const QString state = result.value(QLatin1String("state")).toString();

    if (state == QLatin1String("found")) {
        // A found link proves the page usable before loadFinished arrives, so an error reported
        // later for the same load does not stop the guide.
        m_pageLoaded = true;
        if (!m_foundTimer.isValid())
            m_foundTimer.start();
        // The first hit of a run is used only to bring the link into view. probe(1) can start here
        // because m_probeInFlight was cleared above, and the noted time makes the retries below
        // wait for this scroll.
        if (m_awaitingFirstFound && scrollMode == 0) {
            m_awaitingFirstFound = false;
            m_lastScrollMs = m_waitTimer.elapsed();
            hideArrow();
            probe(1);
            return;
        }
        if (result.value(QLatin1String("visible")).toBool()) {
            // The script measures in CSS pixels while the arrow is drawn in view coordinates: x =
            // 200 at zoom 1.25 becomes 250.
            const qreal zoom = m_view->zoomFactor();
            const QRectF box(result.value(QLatin1String("x")).toDouble() * zoom, result.value(QLatin1String("y")).toDouble() * zoom,
                             result.value(QLatin1String("w")).toDouble() * zoom, result.value(QLatin1String("h")).toDouble() * zoom);
            if (QRectF(0, 0, m_view->width(), m_view->height()).contains(box)) {
                // The arrow waits for a box at rest. The first answer at a new place stores the
                // box, the second raises the count from 0 to 1, and the third shows the arrow.
                const bool moved = std::abs(box.x() - m_lastBox.x()) + std::abs(box.y() - m_lastBox.y()) > 1
                    || std::abs(box.width() - m_lastBox.width()) > 1;
                if (moved) {
                    hideArrow();
                    m_lastBox = box;
                } else {
                    const bool show = m_stableCount >= 1;
                    ++m_stableCount;
                    if (show) {
                        showArrow(box);
                        // The page is released only now, when there is a steady target to click.
                        // The arrow is raised again because the overlay has just changed.
                        if (m_locked) {
                            setUiState(GuideUiState::Hidden);
                            setInteractionLocked(false);
                            m_arrow->raise();
                            m_arrow->update();
                        }
                        // Following a link already found needs fewer polls than the search at 100
                        // ms.
                        m_probeTimer->setInterval(180);
                    }
                }
            } else {
                hideArrow();
            }
            return;
        }
        hideArrow();
        if (m_locked) {
            // The counter starts at 0, so there are at most three further scrolls, each more than
            // 900 ms after the last. When none is due, the time since the first hit decides
            // whether to give up.
            if (m_scrollRetries <= 2 && m_waitTimer.elapsed() - m_lastScrollMs > 900) {
                ++m_scrollRetries;
                m_lastScrollMs = m_waitTimer.elapsed();
                probe(2);
            } else if (m_foundTimer.elapsed() > m_settings.giveUpMs) {
                failGuide(QStringLiteral("下载入口持续被遮挡，暂时无法完成指引。"));
            }
        }
        return;
    }
    hideArrow();
    // Gives up only on a page that has finished loading and is still locked; once the user has the
    // page, a missing link merely hides the arrow.
    if (m_locked && !m_pageLoading && m_pageLoaded && m_waitTimer.elapsed() > m_settings.giveUpMs
        && (state == QLatin1String("ambiguous") || state == QLatin1String("missing")))
        failGuide(QStringLiteral("官网已加载，但未能确认唯一的 %1 下载入口。").arg(m_settings.target.label));
}

void OdaGuideDialog::onLoadStarted()
{
    // Must be read before m_lastResult is cleared below; onProbeResult() compares it with new
    // answers to tell the outgoing document from the next one.
    m_rememberedDocumentId = m_lastResult.value(QLatin1String("documentId")).toDouble();
    if (m_rememberedDocumentId > 0)
        m_ignoreOldDocument = true;
    ++m_generation;
    m_pageLoaded = false;
    m_pageLoading = true;
    m_probeInFlight = false;
    m_lastResult = {};
    hideArrow();
    // A load during the locked search restarts the clocks and the first scroll. A load after the
    // release leaves the scroll position to the user.
    if (m_locked && !m_failed) {
        m_waitTimer.start();
        m_foundTimer.invalidate();
        m_awaitingFirstFound = true;
    } else {
        m_awaitingFirstFound = false;
    }
    if (m_userClicked)
        setUiState(GuideUiState::PreparingDownload);
    else if (m_locked && !m_failed)
        setUiState(GuideUiState::Opening);
}

void OdaGuideDialog::onUrlChanged(const QUrl &url)
{
    m_address->setText(url.toDisplayString());
    // The address can change without a full load, so answers for the old address are made void
    // here too. probe() itself checks whether the new one is the guide page.
    ++m_generation;
    m_probeInFlight = false;
    m_lastResult = {};
    hideArrow();
    probe(0);
}

void OdaGuideDialog::onLoadFinished(bool ok)
{
    // Whether a page of this load had been shown before it ended.
    const bool loadedBefore = m_pageLoaded;
    m_pageLoading = false;
    if (m_failed)
        return;
    if (ok)
        m_pageLoaded = true;
    // A link that turns into a download can end its load with ok false, which must not be reported
    // as a network failure.
    if (m_userClicked || downloadRuns() || !m_guideEnabled)
        return;
    if (ok) {
        if (m_locked)
            setUiState(GuideUiState::Locating);
        probe(0);
    } else if (m_locked && !loadedBefore) {
        failGuide(QStringLiteral("ODA 官网暂时无法打开，请检查网络后重新尝试。"));
    }
}

// Like failGuide(), but packageRefused carries its own advice, so retryHint is not added.
// m_userClicked is cleared because a later load would otherwise replace the message with the
// preparing text.
void OdaGuideDialog::refuseDownload(QWebEngineDownloadRequest *request)
{
    request->cancel();
    m_userClicked = false;
    m_failed = true;
    ++m_generation;
    hideArrow();
    setUiState(GuideUiState::Stopped, packageRefused);
    setInteractionLocked(true);
}

void OdaGuideDialog::handleDownload(QWebEngineDownloadRequest *request)
{
    // The locked page expects no download, and only one may run at a time; further requests are
    // cancelled without touching the display.
    if (m_locked || downloadRuns()) {
        request->cancel();
        return;
    }
    // Only the vendor's installer for this machine, straight from its hosts.
    const QUrl url = request->url();
    const bool fromVendor = url.scheme() == QLatin1String("https")
        && (url.host() == m_settings.origin.host() || url.host() == m_settings.packageHost);
    if (!fromVendor || !isOdaInstallerFileName(m_settings.target.id, QFileInfo(request->suggestedFileName()).fileName())) {
        refuseDownload(request);
        return;
    }
    // The file dialog below runs its own event loop, in which the timer and page signals go on.
    // The state is therefore set first: probes stop at m_guideEnabled and a second download is
    // turned away by the lock.
    m_awaitingFirstFound = false;
    m_userClicked = false;
    m_probeInFlight = false;
    m_ignoreOldDocument = false;
    ++m_generation;
    const bool wasEnabled = m_guideEnabled;
    m_guideEnabled = false;
    m_pageLoaded = true;
    hideArrow();
    setUiState(GuideUiState::PreparingDownload);
    setInteractionLocked(true);

    const QString proposed = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                                 .filePath(QFileInfo(request->suggestedFileName()).fileName());
    // A chooseSaveFile callback in the settings replaces the dialog. Either way an empty result
    // means that the user backed out.
    const QString chosen = m_settings.chooseSaveFile
        ? m_settings.chooseSaveFile(this, proposed)
        : QFileDialog::getSaveFileName(this, QStringLiteral("保存官网安装程序"), proposed);
    if (chosen.isEmpty()) {
        request->cancel();
        m_pageLoaded = true;
        m_guideEnabled = wasEnabled;
        m_awaitingFirstFound = false;
        // Restarted so that the time spent in the file dialog does not count towards the slow
        // notice or giving up. The page stays locked until the probes see the link at rest again.
        m_waitTimer.start();
        if (m_guideEnabled) {
            setUiState(GuideUiState::Locating, QStringLiteral("正在恢复下载入口，请稍候。"));
            setInteractionLocked(true);
            probe(0);
        } else {
            setInteractionLocked(false);
        }
        return;
    }
    const QFileInfo target(chosen);
    // Folder and name can be set only before accept(), which is why the request is accepted last,
    // with its signals already connected.
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());
    m_download = request;
    m_guideEnabled = false;
    hideArrow();
    setUiState(GuideUiState::Downloading, QStringLiteral("正在下载 %1，请保持窗口打开。").arg(target.fileName()));
    setInteractionLocked(true);
    connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, request] {
        const qint64 total = request->totalBytes();
        setUiState(GuideUiState::Downloading, QStringLiteral("%1，已下载 %2 MB。请保持窗口打开。")
                                                  .arg(request->downloadFileName())
                                                  .arg(double(request->receivedBytes()) / 1048576.0, 0, 'f', 1));
        // The total is below 1 while the size is unknown, and the bar then just runs. Otherwise it
        // shows percent: 50 MB of 200 MB gives 25.
        if (total < 1) {
            m_status->progress->setRange(0, 0);
        } else {
            m_status->progress->setRange(0, 100);
            m_status->progress->setValue(int(request->receivedBytes() * 100 / total));
        }
    });
    connect(request, &QWebEngineDownloadRequest::stateChanged, this, &OdaGuideDialog::onDownloadState);
    m_status->progress->show();
    request->accept();
}

void OdaGuideDialog::onDownloadState()
{
    QWebEngineDownloadRequest *request = m_download;
    if (!request)
        return;
    switch (request->state()) {
    case QWebEngineDownloadRequest::DownloadCompleted: {
        // Cleared first so that downloadRuns() is false from here on; the local pointer still
        // serves for the path.
        m_download = nullptr;
        const QString path = QDir(request->downloadDirectory()).filePath(request->downloadFileName());
        // The file stays where the user saved it; only a checked package is offered.
        const OdaPackageVerdict verdict = verifyOdaDebianPackage(path, m_settings.packageArchitecture);
        if (!verdict.ok) {
            qWarning("Converter installer refused: %s", qPrintable(verdict.reason));
            m_failed = true;
            m_installer = {};
            setUiState(GuideUiState::Stopped, packageRefused);
            return;
        }
        // Kept so that startInstaller() can compare the file with what was checked here.
        m_installer = verdict.record;
        setUiState(GuideUiState::DownloadFinished,
                   QStringLiteral("请点击“立即安装”打开 ODA 安装程序。安装过程中请按系统和 ODA 的提示操作。"));
        break;
    }
    case QWebEngineDownloadRequest::DownloadCancelled:
        m_download = nullptr;
        m_failed = true;
        setUiState(GuideUiState::Stopped, QStringLiteral("下载已取消。可以重新尝试，或使用右上角“浏览器打开”。"));
        break;
    case QWebEngineDownloadRequest::DownloadInterrupted:
        m_download = nullptr;
        m_failed = true;
        setUiState(GuideUiState::Stopped, QStringLiteral("下载中断：%1\n请重新尝试，或使用右上角“浏览器打开”。")
                                              .arg(request->interruptReasonString()));
        break;
    default:
        break;
    }
}

void OdaGuideDialog::startInstaller()
{
    if (m_installer.path.isEmpty() || !QFileInfo(m_installer.path).isFile()) {
        failGuide(packageGone);
        return;
    }
    // Checked again: the file may have been swapped since the download.
    if (!isOdaPackageUnchanged(m_installer)) {
        // Forgetting the record keeps the refused file from being opened again; a retry has to
        // download a new one.
        m_failed = true;
        m_installer = {};
        setUiState(GuideUiState::Stopped, packageRefused);
        return;
    }
    // The desktop's package installer asks for confirmation itself; the file
    // is never made executable or run from here.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(m_installer.path)))
        setUiState(GuideUiState::DownloadFinished,
                   QStringLiteral("安装程序已打开。请按系统提示完成安装，然后回到泰沃CAD翻译重新开始任务。"));
    else
        setUiState(GuideUiState::DownloadFinished, QStringLiteral("系统未能打开安装程序。请点击“打开所在文件夹”后手动安装。"));
}

void OdaGuideDialog::openInstallerFolder()
{
    if (m_installer.path.isEmpty() || !QFileInfo(m_installer.path).isFile()) {
        failGuide(packageGone);
        return;
    }
    const QString folder = QFileInfo(m_installer.path).absolutePath();
    // The text changes only on failure, when it gives the path to open by hand.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        setUiState(GuideUiState::DownloadFinished, QStringLiteral("系统未能打开文件夹，请手动打开：\n%1").arg(folder));
}

// Keeps the overlays on the view, blocks input to the page while it is locked and notices the
// click on the marked link. Events of widgets outside the view pass through untouched.
bool OdaGuideDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The last box no longer fits after a move or resize, so the arrow is hidden until new probes
    // have measured the link.
    if (watched == m_view && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        m_arrow->setGeometry(m_view->rect());
        placeStatus();
        hideArrow();
        if (m_locked)
            m_status->raise();
        return QDialog::eventFilter(watched, event);
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    const bool inView = widget && (widget == m_view || m_view->isAncestorOf(widget));
    if (!inView)
        return QDialog::eventFilter(watched, event);
    if (m_locked) {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            auto *key = static_cast<QKeyEvent *>(event);
            // Alt+F4 must still get through, so that the window can be closed from the keyboard
            // while the page is locked.
            if (key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier))
                return QDialog::eventFilter(watched, event);
            event->accept();
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TabletMove:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::NativeGesture:
            event->accept();
            return true;
        // Painting, resizing and similar events must go on, or the view would stop updating under
        // the overlay.
        default:
            return QDialog::eventFilter(watched, event);
        }
    }
    // The press arrives at an inner child of the view, so its position is mapped to view
    // coordinates, the ones the arrow's target uses. The event is still passed on, since the page
    // itself has to react to the click; m_userClicked only pauses the probes.
    if (event->type() == QEvent::MouseButtonPress && widget != m_view && m_arrow->isVisible()) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF at = widget->mapTo(m_view, mouse->position().toPoint());
        if (mouse->button() == Qt::LeftButton && m_arrow->target().contains(at))
            m_userClicked = true;
    }
    return QDialog::eventFilter(watched, event);
}

OdaGuideDialog *currentOdaDownloadGuide()
{
    return openGuide();
}

void showOdaDownloadGuide(QWidget *parent)
{
    showOdaDownloadGuide(parent, OdaGuideSettings::fromBuild(BuildSettings::defaults()));
}

// A second call brings the open guide to the front, and the settings passed with it are not used.
void showOdaDownloadGuide(QWidget *parent, const OdaGuideSettings &settings)
{
    QPointer<OdaGuideDialog> &guide = openGuide();
    if (guide) {
        guide->setWindowState(guide->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
        guide->show();
        guide->raise();
        guide->activateWindow();
        return;
    }
    guide = new OdaGuideDialog(parent, settings);
    // Closing deletes the dialog, which empties the QPointer in openGuide() and ends its web
    // profile with it.
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->show();
}

} // namespace TelvoApp
