// The update check: one request at a time to the commerce service's
// "/app-update/latest", the title bar's new-version mark, the mandatory state
// that locks both pages, and the update dialog.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "product/AppIdentity.h"
#include "billing/control/TranslationAccessController.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/WindowChrome.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// State of one check is kept as dynamic properties on its QNetworkReply, so it belongs to that
// request and goes away with it. beginUpdateCheck sets the manual mark at the start and may still
// turn it on while the request runs; finishUpdateCheck gets the value it has at the end.
const char manualProperty[] = "telvoManualUpdateCheck";
// Fixed when the request starts. A reply can carry both marks: an automatic check that the user
// joins from the dialog ends as manual and automatic at once.
const char automaticProperty[] = "telvoAutomaticUpdateCheck";
// Tells a cancel by the timer from one for size or a network error, since an aborted reply reports
// only a general cancel error.
const char timedOutProperty[] = "telvoUpdateTimedOut";
const char tooLargeProperty[] = "telvoUpdateTooLarge";

// The query, the X-Client-Version header and the comparison with the manifest take the version
// from here, so the service and the window judge the same number.
QString runningVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QString::fromLatin1(AppIdentity::applicationVersion) : version;
}

// The selectors match the object names given in showUpdateDialog, so a renamed widget silently
// loses its style. The release date and the release notes carry their own sheets, set where they
// are built.
QString updateDialogStyleSheet()
{
    return QStringLiteral(
        "QDialog { background: #ffffff; }"
        "QLabel#updateDialogKicker { color: #4c55c9; font-size: 12px; font-weight: 600; }"
        "QLabel#updateDialogTitle { color: #151515; font-size: 20px; font-weight: 700; }"
        "QLabel#updateDialogIntro { color: #666666; font-size: 13px; }"
        "QFrame#updateStatusBox { background: #f5f4ff; border: 1px solid #dcd9fb; border-radius: 8px; }"
        "QLabel#updateStatusTitle { color: #202020; font-size: 15px; font-weight: 700; }"
        "QLabel#updateStatusMessage { color: #444444; font-size: 13px; }"
        "QLabel#updateVersionMeta { color: #444444; font-size: 12px; }"
        "QPushButton#updateDialogCloseButton { border: none; color: #767676; font-size: 18px; background: transparent; }"
        "QPushButton#updateDialogCloseButton:hover { color: #4c55c9; }"
        "QPushButton#updateRecheckButton, QPushButton#updateExitButton { background: #ffffff; color: #4148b5;"
        " border: 1px solid #b9b5fa; border-radius: 8px; font-weight: 600; }"
        "QPushButton#updateRecheckButton:disabled, QPushButton#updateExitButton:disabled { color: #aaaaaa;"
        " border-color: #dddddd; }"
        "QPushButton#updatePrimaryButton { background: #4c55c9; color: #ffffff; border: 1px solid #4148b5;"
        " border-radius: 8px; font-weight: 700; }"
        "QPushButton#updatePrimaryButton:disabled { background: #aba7df; border-color: #aba7df; }");
}

} // namespace

// Puts an open dialog into its waiting state; without a dialog it does nothing. Callers use it
// only when a reply is on its way, because finishUpdateCheck is what enables the recheck button
// again.
void MainWindow::prepareUpdateDialogForCheck()
{
    if (!updateDialog)
        return;
    setUpdateDialogState(tr("正在连接更新服务"), tr("请稍候，正在检查是否有新版本。"), false);
    // While an update is mandatory, the version details and the download button of the last
    // manifest stay usable, so a slow or failing recheck does not take away the way to update.
    if (!mandatoryUpdateRequired) {
        if (updateVersionMeta)
            updateVersionMeta->hide();
        if (updateReleaseDate)
            updateReleaseDate->hide();
        if (updateReleaseNotesScroll)
            updateReleaseNotesScroll->hide();
        if (updatePrimaryButton) {
            updatePrimaryButton->setText(tr("检查中"));
            fitDialogButton(updatePrimaryButton);
            updatePrimaryButton->setEnabled(false);
        }
    }
    if (updateRecheckButton)
        updateRecheckButton->setEnabled(false);
}

// Starts a check or joins the one in flight; updateReply is the slot and is freed by
// finishUpdateCheck. A manual check reports into the dialog, an automatic one only changes state
// and may ask for the dialog later.
void MainWindow::beginUpdateCheck(bool manual)
{
    if (updateReply) {
        if (manual) {
            // Example: the startup check is running with manual false and automatic true. The user
            // opens the dialog, manual becomes true, and the single answer is then drawn in the
            // dialog without queueing a second pop-up.
            updateReply->setProperty(manualProperty, true);
            // The dialog opened while the automatic check runs: it waits for
            // that answer, so say so instead of leaving the status empty.
            prepareUpdateDialogForCheck();
        } else {
            automaticUpdateCheckRunning = false;
            scheduleStartupPopupDispatch(800);
        }
        return;
    }
    // Raised before the settings are checked, so the exit for a missing configuration has to lower
    // it again; otherwise finishUpdateCheck does so.
    if (!manual)
        automaticUpdateCheckRunning = true;

    QString base = m_settings.commerceBaseUrl.toString().trimmed();
    // The path added below starts with a slash. A base ending in "/api//" is cut to "/api", which
    // gives "/api/app-update/latest" without doubled slashes.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString appKey = m_settings.commerceAppKey.trimmed();
    const QUrl baseUrl(base);
    // The request carries the app key in a header, which plain http would send unencrypted, so a
    // base with another scheme counts as not configured, like an empty or malformed one.
    if (base.isEmpty() || appKey.isEmpty() || !baseUrl.isValid()
        || baseUrl.scheme().toLower() != QLatin1String("https")) {
        // An automatic check without a usable address ends without a message. It drops its claim
        // on the dialog and schedules the pop-up dispatch, so the start sequence does not wait for
        // a reply that will never come.
        if (!manual) {
            automaticUpdateCheckRunning = false;
            updateDialogPending = false;
            scheduleStartupPopupDispatch(800);
            return;
        }
        setUpdateDialogState(tr("更新服务未配置"), tr("当前安装包没有可用的在线更新地址。"), true);
        // The recheck button is left as it is here: no request follows, so nothing would enable it
        // again.
        if (updateDialog && updatePrimaryButton) {
            updatePrimaryButton->setText(tr("不可用"));
            fitDialogButton(updatePrimaryButton);
            updatePrimaryButton->setEnabled(false);
        }
        return;
    }
    // Comes after the settings check on purpose. From here on a reply is certain to finish, and
    // that ends the waiting state set now.
    if (manual)
        prepareUpdateDialogForCheck();

    QUrl url(base + QStringLiteral("/app-update/latest"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("appId"), QStringLiteral("telvocad-translator"));
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("macos"));
    query.addQueryItem(QStringLiteral("arch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("channel"), QStringLiteral("stable"));
    query.addQueryItem(QStringLiteral("version"), runningVersion());
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-App-Key", appKey.toUtf8());
    request.setRawHeader("X-Client-App", "telvocad");
    request.setRawHeader("X-Client-App-Name", "TelvoCAD Translator");
    request.setRawHeader("X-Client-Platform", "macos");
    request.setRawHeader("X-Client-Version", runningVersion().toUtf8());
    // The base is https, so a redirect down to http is refused and the check ends as a network
    // error instead of following it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    QNetworkReply *reply = networkManager->get(request);
    // Takes the slot. Until finishUpdateCheck clears it, further calls join this reply instead of
    // sending another request.
    updateReply = reply;
    reply->setProperty(manualProperty, manual);
    reply->setProperty(automaticProperty, !manual);
    // A manifest is at most 256 KiB: a reply that announces or delivers more
    // is cut off at once, so a broken or hostile server cannot make the
    // window buffer without limit. The read buffer keeps Qt from pulling
    // more off the socket than that while the check runs.
    reply->setReadBufferSize(TelvoUpdate::maxManifestBytes + 1);
    // With a limit of 262144 bytes, a size of 262144 passes and 262145 stops the reply. This is
    // why the read buffer holds one byte more: a buffer of just the limit could never show an
    // excess. The mark is set before abort(), because abort() emits finished and finishUpdateCheck
    // reads it there; it also keeps the three signals below from aborting twice.
    const auto stopIfTooLarge = [reply](qint64 size) {
        if (size > TelvoUpdate::maxManifestBytes && !reply->property(tooLargeProperty).toBool()) {
            reply->setProperty(tooLargeProperty, true);
            reply->abort();
        }
    };
    // Catches an announced size before the body is buffered. A reply without a length, such as a
    // chunked one, is left to the two checks that follow.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stopIfTooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            stopIfTooLarge(length.toLongLong());
    });
    // Nothing reads from the reply before it finishes, so bytesAvailable() is the whole body
    // received so far and not just the newest piece.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, stopIfTooLarge] { stopIfTooLarge(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [stopIfTooLarge](qint64 received, qint64) { stopIfTooLarge(received); });

    // The limit covers the whole request and is not restarted by arriving data, so a server that
    // trickles bytes is cut off too. As a child of the reply, the timer cannot outlive it.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        // Set before abort() for the same reason as the size mark: the finished handler has to
        // find it.
        reply->setProperty(timedOutProperty, true);
        reply->abort();
    });
    timer->start(updateCheckTimeoutMs);
    // The marks are read when the reply finishes, not captured here, so a user who joined in the
    // meantime is counted.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        finishUpdateCheck(reply, reply->property(manualProperty).toBool(), reply->property(automaticProperty).toBool());
    });
}

// Frees the slot, takes what it needs from the reply, then either reports a failure or adopts the
// manifest. On each failure path the last manifest and the mandatory state stay untouched, so
// going offline does not lift a mandatory update.
void MainWindow::finishUpdateCheck(QNetworkReply *reply, bool manual, bool automatic)
{
    if (!reply)
        return;
    if (reply == updateReply)
        updateReply = nullptr;
    if (automatic) {
        automaticUpdateCheckRunning = false;
        scheduleStartupPopupDispatch(800);
    }
    const bool tooLarge = reply->property(tooLargeProperty).toBool();
    const QByteArray body = tooLarge ? QByteArray() : reply->readAll();
    // Without an HTTP response the attribute is invalid and becomes 0, which the range test below
    // treats as a failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool timedOut = reply->property(timedOutProperty).toBool();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    reply->deleteLater();

    // Failures are shown only for a manual check with its dialog still open; an automatic one
    // fails silently. If an update is mandatory and a manifest is known, the button keeps leading
    // to the download.
    const auto showFailure = [this, manual](const QString &message) {
        if (!manual || !updateDialog)
            return;
        setUpdateDialogState(mandatoryUpdateRequired ? tr("仍需完成重要更新") : tr("更新检查失败"), message, true);
        if (updateRecheckButton)
            updateRecheckButton->setEnabled(true);
        if (updatePrimaryButton) {
            const bool download = mandatoryUpdateRequired && updateManifestKnown;
            updatePrimaryButton->setText(download ? tr("前往下载") : tr("不可用"));
            fitDialogButton(updatePrimaryButton);
            updatePrimaryButton->setEnabled(download);
        }
    };
    // Tested before the network error, because the abort also leaves an error on the reply and the
    // user would get its general text instead of the size message.
    if (tooLarge) {
        showFailure(TelvoUpdate::manifestTooLargeMessage());
        return;
    }
    if (error != QNetworkReply::NoError || status < 200 || status > 299) {
        if (timedOut)
            showFailure(tr("连接更新服务超时，请稍后重试。"));
        else
            showFailure(QStringLiteral("%1%2").arg(errorText, status > 0 ? QStringLiteral(" (HTTP %1)").arg(status)
                                                                          : QString()));
        return;
    }
    const TelvoUpdate::AppUpdateManifestParseResult parsed = TelvoUpdate::parseAppUpdateManifest(body, m_settings);
    if (!parsed.ok) {
        showFailure(parsed.errorMessage);
        return;
    }

    const QString version = runningVersion();
    const bool available = TelvoUpdate::isUpdateAvailable(parsed.manifest, version);
    const bool mandatory = TelvoUpdate::isMandatoryUpdate(parsed.manifest, version);
    // Kept even when no dialog is open, so that showUpdateDialog can draw the details before its
    // own check has an answer.
    lastUpdateManifest = parsed.manifest;
    updateManifestKnown = true;
    updateDownloadPageUrl = parsed.manifest.updatePageUrl.toString();
    // Runs for each accepted manifest, so a later one that is no longer mandatory releases the
    // lock again.
    setMandatoryUpdateRequired(mandatory);
    if (windowChrome)
        windowChrome->setUpdateAvailable(available, parsed.manifest.version);
    // A check the user joined is skipped here, as its result is already on show. Otherwise the
    // dialog is queued only if it has not yet been shown automatically.
    if (automatic && !manual) {
        updateDialogPending = available && !updateDialogShownAutomatically;
        scheduleStartupPopupDispatch(500);
    }
    // The user may have closed the dialog while the request ran; then the result lives on only in
    // the stored state.
    if (manual && updateDialog) {
        if (updateRecheckButton)
            updateRecheckButton->setEnabled(true);
        renderUpdateManifest(parsed.manifest, version, available, mandatory);
    }
}

// Draws a manifest, either fresh from finishUpdateCheck or the stored one from showUpdateDialog.
// The dialog's widgets are created together and cleared together, so the test of two pointers
// stands for the rest. Whether an update is available decides the layout; mandatory changes only
// the wording.
void MainWindow::renderUpdateManifest(const TelvoUpdate::AppUpdateManifest &manifest, const QString &currentVersion,
                                      bool updateAvailable, bool mandatory)
{
    if (!updateDialog || !updateVersionMeta)
        return;
    updateVersionMeta->setText(tr("当前版本：V%1    最新版本：V%2    更新类型：%3")
                                   .arg(currentVersion, manifest.version,
                                        mandatory ? tr("重要更新") : tr("常规更新")));
    updateVersionMeta->show();
    if (updateAvailable) {
        // The time is shown in the user's zone: 01:30 UTC reads 09:30 at UTC+8. A missing or
        // unreadable date hides the line.
        if (manifest.publishedAt.isValid()) {
            updateReleaseDate->setText(
                tr("发布时间：%1").arg(manifest.publishedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
            updateReleaseDate->show();
        } else {
            updateReleaseDate->hide();
        }
        // Two notes "A" and "B" give three lines: the heading, "• A" and "• B".
        if (!manifest.releaseNotes.isEmpty()) {
            QStringList lines{tr("本次更新：")};
            for (const QString &note : manifest.releaseNotes)
                lines << QStringLiteral("• %1").arg(note);
            updateReleaseNotes->setText(lines.join(QLatin1Char('\n')));
            updateReleaseNotesScroll->show();
        } else {
            updateReleaseNotes->clear();
            updateReleaseNotesScroll->hide();
        }
        // Summary and title from the manifest take precedence; an empty one is replaced by
        // built-in text.
        QString message = manifest.summary;
        if (message.isEmpty())
            message = mandatory ? tr("当前版本已不再受支持，请先更新后继续使用。") : tr("可前往官网下载安装新版。");
        setUpdateDialogState(manifest.title.isEmpty() ? tr("发现新版本 V%1").arg(manifest.version) : manifest.title,
                             message, false);
        updatePrimaryButton->setText(tr("前往下载"));
    } else {
        // An earlier manifest may have filled these, so they are cleared and hidden, not just left
        // alone.
        updateReleaseDate->hide();
        updateReleaseNotes->clear();
        updateReleaseNotesScroll->hide();
        setUpdateDialogState(tr("当前已是最新版本"), tr("本机版本 V%1 暂无可用更新。").arg(currentVersion), false);
        updatePrimaryButton->setText(tr("无需更新"));
    }
    fitDialogButton(updatePrimaryButton);
    updatePrimaryButton->setEnabled(updateAvailable);
}

// May be called with no dialog open, as the label pointers are null then. The error colour sits in
// the label's own sheet, and an empty sheet gives the title back the dialog's normal colour.
void MainWindow::setUpdateDialogState(const QString &title, const QString &message, bool error)
{
    if (!updateStatusTitle || !updateStatusMessage)
        return;
    updateStatusTitle->setText(title);
    updateStatusMessage->setText(message);
    updateStatusTitle->setStyleSheet(error ? QStringLiteral("color: #b42318;") : QString());
}

// At most one dialog exists. An open one is brought forward and checks again; otherwise a new one
// is built, filled from the stored state and then checked.
void MainWindow::showUpdateDialog()
{
    if (updateDialog) {
        updateDialog->show();
        updateDialog->raise();
        updateDialog->activateWindow();
        beginUpdateCheck(true);
        return;
    }
    auto *dialog = new QDialog(this);
    updateDialog = dialog;
    // Closing destroys the dialog, which triggers the destroyed handler below that clears the
    // member pointers.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("检查更新"));
    dialog->setModal(true);
    dialog->setMinimumWidth(500);
    dialog->setStyleSheet(updateDialogStyleSheet());
    // Manifest texts and server errors end up in these labels, so the format is fixed to plain
    // text and markup in them is shown literally.
    const auto plainLabel = [dialog](const QString &text, const char *name) {
        auto *label = new QLabel(text, dialog);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        return label;
    };

    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(26, 23, 26, 22);
    layout->setSpacing(13);

    auto *top = new QHBoxLayout;
    top->addWidget(plainLabel(tr("应用更新"), "updateDialogKicker"));
    top->addStretch();
    updateDialogCloseButton = new QPushButton(QStringLiteral("×"), dialog);
    updateDialogCloseButton->setObjectName(QStringLiteral("updateDialogCloseButton"));
    updateDialogCloseButton->setFixedSize(26, 26);
    updateDialogCloseButton->setToolTip(tr("关闭"));
    updateDialogCloseButton->setAccessibleName(tr("关闭检查更新窗口"));
    updateDialogCloseButton->setCursor(Qt::PointingHandCursor);
    top->addWidget(updateDialogCloseButton);
    layout->addLayout(top);
    layout->addWidget(plainLabel(tr("检查更新"), "updateDialogTitle"));
    layout->addWidget(plainLabel(tr("查看可用版本和更新内容。"), "updateDialogIntro"));

    auto *statusBox = new QFrame(dialog);
    statusBox->setObjectName(QStringLiteral("updateStatusBox"));
    auto *statusLayout = new QVBoxLayout(statusBox);
    statusLayout->setContentsMargins(14, 12, 14, 12);
    updateStatusTitle = plainLabel(QString(), "updateStatusTitle");
    updateStatusTitle->setParent(statusBox);
    updateStatusMessage = plainLabel(QString(), "updateStatusMessage");
    updateStatusMessage->setParent(statusBox);
    updateStatusMessage->setWordWrap(true);
    statusLayout->addWidget(updateStatusTitle);
    statusLayout->addWidget(updateStatusMessage);
    layout->addWidget(statusBox);

    updateVersionMeta = plainLabel(QString(), "updateVersionMeta");
    updateVersionMeta->setWordWrap(true);
    updateVersionMeta->hide();
    layout->addWidget(updateVersionMeta);
    updateReleaseDate = plainLabel(QString(), "updateReleaseDate");
    updateReleaseDate->setStyleSheet(QStringLiteral("color: #767676; font-size: 12px;"));
    updateReleaseDate->hide();
    layout->addWidget(updateReleaseDate);

    updateReleaseNotesScroll = new QScrollArea(dialog);
    updateReleaseNotesScroll->setObjectName(QStringLiteral("updateReleaseNotesScroll"));
    updateReleaseNotesScroll->setFrameShape(QFrame::NoFrame);
    // The label follows the width of the viewport, so notes wrap and only their height scrolls
    // once it passes the maximum below.
    updateReleaseNotesScroll->setWidgetResizable(true);
    updateReleaseNotesScroll->setMaximumHeight(220);
    updateReleaseNotes = plainLabel(QString(), "updateReleaseNotes");
    updateReleaseNotes->setWordWrap(true);
    updateReleaseNotes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    updateReleaseNotes->setStyleSheet(QStringLiteral("color: #333333; background: #fafafa; border: 1px solid #e5e5e7;"
                                                     " border-radius: 7px; padding: 10px 12px;"));
    updateReleaseNotesScroll->setWidget(updateReleaseNotes);
    updateReleaseNotesScroll->hide();
    layout->addWidget(updateReleaseNotesScroll);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    const auto button = [dialog](const QString &text, const char *name) {
        auto *b = new QPushButton(text, dialog);
        b->setObjectName(QLatin1String(name));
        b->setCursor(Qt::PointingHandCursor);
        fitDialogButton(b);
        return b;
    };
    updateRecheckButton = button(tr("重新检查"), "updateRecheckButton");
    updateExitButton = button(tr("退出应用"), "updateExitButton");
    updateExitButton->hide();
    updatePrimaryButton = button(tr("检查中"), "updatePrimaryButton");
    // Stays disabled until a manifest offers an update, since there is no page to open before
    // that.
    updatePrimaryButton->setEnabled(false);
    buttons->addWidget(updateRecheckButton);
    buttons->addWidget(updateExitButton);
    buttons->addWidget(updatePrimaryButton);
    layout->addLayout(buttons);

    connect(updateRecheckButton, &QPushButton::clicked, this, [this] { beginUpdateCheck(true); });
    connect(updatePrimaryButton, &QPushButton::clicked, this, &MainWindow::openUpdateDownloadPage);
    connect(updateDialogCloseButton, &QPushButton::clicked, dialog, &QDialog::close);
    // Closes the main window, not the dialog.
    connect(updateExitButton, &QPushButton::clicked, this, &QWidget::close);
    // The window already filters every event of the process (MainWindow.cpp),
    // the dialog's close requests and Escape included. The pop-up timer is the
    // context: when the window itself goes, the timer goes before the dialog
    // and nothing is scheduled on a window being torn down.
    connect(dialog, &QObject::destroyed, popupTimer, [this] {
        // These pointers double as the test for an open dialog throughout this code, so each must
        // be cleared here; one left behind would be used after its widget is gone.
        updateDialog = nullptr;
        updateStatusTitle = updateStatusMessage = updateVersionMeta = updateReleaseDate = updateReleaseNotes = nullptr;
        updateReleaseNotesScroll = nullptr;
        updatePrimaryButton = updateRecheckButton = updateDialogCloseButton = updateExitButton = nullptr;
        scheduleStartupPopupDispatch(800);
    });

    // Applies the current state to the new dialog, whose buttons were built for the ordinary case.
    // It has to come after they exist.
    setMandatoryUpdateRequired(mandatoryUpdateRequired);
    // The check started below hides these details again in the ordinary case; with a mandatory
    // update they stay visible and the download can be used while it runs.
    if (updateManifestKnown)
        renderUpdateManifest(lastUpdateManifest, runningVersion(),
                             TelvoUpdate::isUpdateAvailable(lastUpdateManifest, runningVersion()),
                             mandatoryUpdateRequired);
    // open() returns at once, so the check starts while the dialog is visible; exec() would hold
    // it back until the dialog closed.
    dialog->open();
    beginUpdateCheck(true);
}

void MainWindow::openUpdateDownloadPage()
{
    const QUrl page(updateDownloadPageUrl);
    // The address comes from the manifest, so it must pass the approval test before it reaches the
    // desktop. A refused page and a browser that fails to start lead to the same warning.
    if (TelvoUpdate::isApprovedDownloadPage(page, m_settings) && QDesktopServices::openUrl(page))
        return;
    // The update dialog is modal, so when it is open the warning has to belong to it rather than
    // to the window behind it.
    PlainBox::warning(updateDialog ? static_cast<QWidget *>(updateDialog) : this, tr("检查更新"),
                      tr("无法打开官网下载页，请稍后重试。"));
}

// Can be called repeatedly with the same value, which showUpdateDialog uses to bring a new dialog
// into line.
void MainWindow::setMandatoryUpdateRequired(bool required)
{
    if (required)
        closing = false;
    mandatoryUpdateRequired = required;
    if (documentPage)
        documentPage->setMandatoryUpdateRequired(required);
    // A start still waiting for its access is dropped; one whose drawings
    // went out finishes first.
    if (required)
        m_cadRun->abandonStart();
    if (!isCadRunBusy())
        showCadRunState();
    // A mandatory update swaps the close button for the exit button. Both are used without a null
    // test, so they must exist whenever updateDialog is set and this is called.
    if (updateDialog) {
        updateDialog->setWindowTitle(required ? tr("必须更新") : tr("检查更新"));
        updateDialogCloseButton->setVisible(!required);
        updateExitButton->setVisible(required);
    }
}
