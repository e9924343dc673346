#pragma once

#include "product/BuildSettings.h"
#include "cad/dwg/guide/OdaDownloadTarget.h"
#include "cad/dwg/guide/OdaPackageCheck.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QRectF>
#include <QUrl>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace TelvoApp {

class GuideOverlay;
class StatusOverlay;

// What the status card shows.
enum class GuideUiState {
    Opening = 0,
    Locating = 1,
    SlowPage = 2,
    Hidden = 3,
    PreparingDownload = 4,
    Downloading = 5,
    DownloadFinished = 6,
    Stopped = 7,
};

// Where the guide goes and how long it waits. The product takes
// fromBuild(BuildSettings::defaults()); tests pass their own.
struct OdaGuideSettings
{
    QUrl origin;          // https://host[:port] of the vendor's site
    QString packageHost;  // the host installer downloads are redirected to
    OdaDownloadTarget target = OdaDownloadTarget::detect();
    QString scriptResource = QStringLiteral(":/oda-guide/locate.js");
    int slowPageMs = 8000;
    int giveUpMs = 30000;
    // The save dialog: takes the proposed path, returns the chosen one or "".
    std::function<QString(QWidget *parent, const QString &proposed)> chooseSaveFile;
    // The Debian architecture the package must be built for.
    QString packageArchitecture = QStringLiteral("amd64");

    static OdaGuideSettings fromBuild(const BuildSettings &build);
    QUrl guidePage() const;
};

// The converter's download guide: the vendor's download page in an embedded
// browser, the one installer for this machine pointed at by an arrow, then
// the user's own click, a checked download and the desktop's package
// installer. GUI thread only.
class OdaGuideDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OdaGuideDialog(QWidget *parent = nullptr, OdaGuideSettings settings = OdaGuideSettings::fromBuild(BuildSettings::defaults()));
    ~OdaGuideDialog() override;

    bool beginGuide();
    void failGuide(const QString &message);
    void openOfficial();
    void restartGuide();
    void probe(int scrollMode);
    void setUiState(GuideUiState state, const QString &detail = {});
    void setInteractionLocked(bool locked);
    void setGuideEnabled(bool on);
    void clearOverlay();
    bool overlayVisible() const;
    bool allowedPage() const;
    void handleDownload(QWebEngineDownloadRequest *request);

    bool eventFilter(QObject *watched, QEvent *event) override;

    // For tests and the screenshot tool.
    GuideUiState uiState() const { return m_state; }
    QString statusTitle() const;
    QString statusDetail() const;
    bool interactionLocked() const { return m_locked; }
    QRectF targetBox() const { return m_lastBox; }
    QString installerPath() const { return m_installer.path; }
    QWebEngineView *view() const { return m_view; }
    // The probe timer's interval now (100 ms searching, 180 ms following).
    int probeInterval() const;
    void startInstaller();
    void openInstallerFolder();

private:
    void onProbeResult(const QString &text, unsigned generation, int scrollMode);
    void onLoadStarted();
    void onUrlChanged(const QUrl &url);
    void onLoadFinished(bool ok);
    void onDownloadState();
    void hideArrow();
    void showArrow(const QRectF &box);
    void placeStatus();
    void refuseDownload(QWebEngineDownloadRequest *request);
    bool downloadRuns() const;

    OdaGuideSettings m_settings;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    QWidget *m_webArea = nullptr;
    QLabel *m_address = nullptr;
    GuideOverlay *m_arrow = nullptr;
    StatusOverlay *m_status = nullptr;
    QTimer *m_probeTimer = nullptr;
    QElapsedTimer m_waitTimer;
    QElapsedTimer m_foundTimer;

    QPointer<QWebEngineDownloadRequest> m_download;
    OdaPackageRecord m_installer;
    QString m_script;
    QJsonObject m_lastResult;
    double m_rememberedDocumentId = 0;
    bool m_ignoreOldDocument = false;
    QRectF m_lastBox;
    int m_stableCount = 0;
    int m_scrollRetries = 0;
    qint64 m_lastScrollMs = -1;
    unsigned m_generation = 0;
    GuideUiState m_state = GuideUiState::Opening;

    bool m_guideEnabled = true;
    bool m_pageLoaded = false;
    bool m_pageLoading = false;
    bool m_locked = true;
    bool m_failed = false;
    bool m_userClicked = false;
    bool m_probeInFlight = false;
    bool m_awaitingFirstFound = true;
};

// Shows the guide, or raises the one already open (one per process).
void showOdaDownloadGuide(QWidget *parent);
void showOdaDownloadGuide(QWidget *parent, const OdaGuideSettings &settings);
// The guide now open, if any.
OdaGuideDialog *currentOdaDownloadGuide();

} // namespace TelvoApp
