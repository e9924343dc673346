// The window's reactions to the desktop (close, drops, edge resizing, state
// changes) and to the account (scope switch, sign-out guard), the about
// dialog and two helpers of the window's dialogs.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "product/AppIdentity.h"
#include "app/startup/StartupTrace.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/GlossaryPage.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace {

// Lists exactly the shapes handleEdgeResize sets. A shape added there but not here would stay on
// the window after the pointer has left the edge.
bool isResizeCursor(Qt::CursorShape shape)
{
    return shape == Qt::SizeHorCursor || shape == Qt::SizeVerCursor || shape == Qt::SizeFDiagCursor
        || shape == Qt::SizeBDiagCursor;
}

} // namespace

// An empty function brings back the native window's own resize.
void MainWindow::setSystemResize(SystemResize resize)
{
    m_systemResize = std::move(resize);
}

// One exit can pass through here more than once: a close is ignored while settlements are open and
// repeated by closeAfterSettling. Nothing that ends the window for good may stand before the
// settlement wait.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (taskGuard && taskGuard->hasActiveTasks()) {
        const auto answer = PlainBox::question(
            this, tr("翻译任务正在运行"),
            tr("当前有 %1 个任务未结束。是否取消这些任务并退出 App？").arg(taskGuard->activeTaskCount()),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Nothing has been cancelled up to this point, so a refusal leaves tasks and access
        // requests as they were.
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        if (accessController)
            accessController->cancelPendingAccess(QString());
        taskGuard->cancelAll();
    } else if (accessController) {
        // An access request can be open while no task is running, so it is cancelled on this path
        // as well, without a question.
        accessController->cancelPendingAccess(QString());
    }
    // A settlement left open at exit would be sent again by the next start
    // while this request may still be booking: the window stays, saying so,
    // until the open ones are answered or their wait ends.
    TelvoCommerce::BillingService *billing = commerceCoordinator ? commerceCoordinator->billingService() : nullptr;
    // The label doubles as the memory of the wait: its presence means that the wait has begun, and
    // its "waited" property that it is over. It is found by name, so the name here and at its
    // creation have to agree.
    QLabel *settling = findChild<QLabel *>(QStringLiteral("settlementExitNotice"), Qt::FindDirectChildrenOnly);
    // The first close finds no label and starts the wait. A close during the wait finds one
    // without the property and is ignored. Once the property is set the test fails, and the window
    // closes even if settlements are still open.
    if (billing && billing->hasOpenSettlements() && !(settling && settling->property("waited").toBool())) {
        event->ignore();
        // Impatient further closes end here, so there is one label and one timer.
        if (settling)
            return;
        settling = new QLabel(tr("正在提交扣费…"), this);
        settling->setObjectName(QStringLiteral("settlementExitNotice"));
        settling->setAlignment(Qt::AlignCenter);
        settling->setStyleSheet(QStringLiteral("background:#ffffff;border:1px solid #d0d7e2;padding:12px 20px;"));
        // Sized before it is moved, because centring uses the label's own size: in a window 1000
        // wide, a label of 200 goes to x = 400.
        settling->adjustSize();
        settling->move((width() - settling->width()) / 2, (height() - settling->height()) / 2);
        settling->show();
        settling->raise();
        const auto closeAfterSettling = [this, settling] {
            // Both the service's signal and the timer lead here; whichever comes second finds the
            // property set and does nothing.
            if (settling->property("waited").toBool())
                return;
            // Set before close(), which runs closeEvent at once and would otherwise find the wait
            // still going on and ignore the event.
            settling->setProperty("waited", true);
            close();
        };
        // The label is the context of both this connection and the timer, so they end with it. The
        // timer caps the wait at 30 seconds.
        connect(billing, &TelvoCommerce::BillingService::openSettlementsAnswered, settling, closeAfterSettling);
        // The requests' own time-out answers sooner; the rows still open after
        // this are put back for a delayed retry by the service at exit.
        QTimer::singleShot(30000, settling, closeAfterSettling);
        return;
    }
    // The process waits for the pool at exit: a converter left running would
    // hold it up to the converter's hour-long safety limit.
    m_cadRun->cancelPreconversion();
    // Has to be set before the update dialog is closed: while an update is mandatory, eventFilter
    // swallows that dialog's close event unless this flag is on.
    closing = true;
    if (updateDialog)
        updateDialog->close();
    event->accept();
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // Anything with URLs is let in here; number and kind are judged at the drop, where a message
    // can tell the user why it was refused.
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData() ? event->mimeData()->urls() : QList<QUrl>();
    // An empty list is refused by the same test as several files.
    if (urls.size() != 1) {
        PlainBox::warning(this, tr("无法添加文件"), tr("请一次拖入一个文件或文件夹。"));
        return;
    }
    // Catches, for example, a web link dragged out of a browser, which has no local path to hand
    // on.
    if (!urls.constFirst().isLocalFile()) {
        PlainBox::warning(this, tr("无法添加文件"), tr("仅支持本机文件或文件夹路径。"));
        return;
    }
    if (handleDroppedPath(urls.constFirst().toLocalFile()))
        event->acceptProposedAction();
}

// Sees every event of the process, so the common case (not a mouse event of
// one of this window's widgets) leaves after a type test and a pointer test.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // This branch only writes the trace; the window's events then continue through the tests below
    // and are not swallowed here.
    if (watched == this) {
        switch (type) {
        case QEvent::Destroy:
            appendStartupTrace(QStringLiteral("MainWindow event: Destroy"));
            break;
        case QEvent::Show:
            appendStartupTrace(QStringLiteral("MainWindow event: Show"));
            break;
        case QEvent::Hide:
            appendStartupTrace(QStringLiteral("MainWindow event: Hide"));
            break;
        case QEvent::Close:
            appendStartupTrace(QStringLiteral("MainWindow event: Close"));
            break;
        case QEvent::WindowStateChange:
            appendStartupTrace(
                QStringLiteral("MainWindow event: WindowStateChange state=%1").arg(int(windowState())));
            break;
        default:
            break;
        }
    }
    if (updateDialog && watched == updateDialog && mandatoryUpdateRequired && !closing) {
        if (type == QEvent::Close) {
            // A close event starts out accepted, and swallowing it does not change that, so it is
            // ignored explicitly to keep the dialog open.
            event->ignore();
            return true;
        }
        // Esc reaches a dialog as a key press that rejects it, so it is stopped separately from
        // the close event.
        if (type == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
            return true;
    }
    // handleEdgeResize casts the event to a mouse event without checking, so no other type may be
    // passed to it.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove)
        return handleEdgeResize(watched, event);
    return false;
}

bool MainWindow::handleEdgeResize(QObject *watched, QEvent *event)
{
    // The filter also sees objects that are no widgets, such as native windows, so this test has
    // to come before the cast below. A maximized or full-screen window has no edges to drag.
    if (!watched->isWidgetType() || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return false;
    // Dialogs are windows of their own even with this window as parent, so their edges are left
    // alone.
    if (static_cast<QWidget *>(watched)->window() != this)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPointF global = mouse->globalPosition();
    // Frameless: the window's geometry is its client area, so mapping is a
    // subtraction (mapFromGlobal costs more on every move of the process).
    const QPoint local = QPoint(qRound(global.x()), qRound(global.y())) - geometry().topLeft();
    const int x = local.x();
    const int y = local.y();
    const int w = width();
    const int h = height();
    Qt::Edges edges;
    // The bands are five pixels deep and counted from the window's corner: with a width of 1000, x
    // from 0 to 4 is left and 995 to 1000 is right. A point in a corner gets one edge from each
    // pair, never two opposite ones, because of the else.
    if (x >= 0 && x <= 4)
        edges |= Qt::LeftEdge;
    else if (x >= w - 5 && x <= w)
        edges |= Qt::RightEdge;
    if (y >= 0 && y <= 4)
        edges |= Qt::TopEdge;
    else if (y >= h - 5 && y <= h)
        edges |= Qt::BottomEdge;

    if (event->type() == QEvent::MouseButtonPress) {
        if (mouse->button() != Qt::LeftButton || !edges)
            return false;
        QWindow *native = windowHandle();
        if (!native)
            return false;
        // A started resize swallows the press, so the widget under the pointer does not take it
        // for a click. If the system declines, false lets the press go on to that widget.
        const bool started = m_systemResize ? m_systemResize(native, edges) : native->startSystemResize(edges);
        return started;
    }
    // A move with a button held belongs to a drag or selection in some widget, so the cursor is
    // left as it is.
    if (mouse->buttons() != Qt::NoButton)
        return false;
    if (!edges) {
        // Takes back only a cursor of the resize kind, so another shape set on the window
        // survives.
        if (testAttribute(Qt::WA_SetCursor) && isResizeCursor(cursor().shape()))
            unsetCursor();
        return false;
    }
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    Qt::CursorShape shape = Qt::SizeHorCursor;
    if (horizontal && vertical) {
        // Comparing for equality is enough, as opposite edges cannot be set together. Top left and
        // bottom right share the falling diagonal; the other two corners get the rising one.
        const bool fallingDiagonal = edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
        shape = fallingDiagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    } else if (vertical) {
        shape = Qt::SizeVerCursor;
    }
    setCursor(shape);
    // Moves are not swallowed, so hover effects at the edge keep working.
    return false;
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    updateWindowMask();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Posted, so the mask is worked out after the state change has been handled and not in the
    // middle of it.
    if (event->type() == QEvent::WindowStateChange)
        QTimer::singleShot(0, this, &MainWindow::updateWindowMask);
}

void MainWindow::applyAccountScope(const QString &requested)
{
    const QString scope = requested.trimmed();
    // The pending flag matters: with A in force and B waiting, a new request for A must go on so
    // that it replaces B.
    if (scope == accountScope && !accountScopeSwitchPending)
        return;
    if (accountSwitchMustWait()) {
        // Only the latest request is kept; an earlier waiting one is overwritten.
        pendingAccountScope = scope;
        accountScopeSwitchPending = true;
        return;
    }
    accountScopeSwitchPending = false;
    pendingAccountScope.clear();
    // If the glossary cannot be switched, the scope in force becomes empty and the rest of the
    // window follows that. It does not stay with the former account, whose data would then show
    // under the new sign-in.
    QString inForce = scope;
    QString error;
    if (!glossaryRepository->setAccountScope(scope, &error)) {
        inForce.clear();
        PlainBox::warning(this, tr("账号数据初始化失败"),
                          error.isEmpty() ? tr("无法加载当前账号的术语数据。") : error);
    }
    accountScope = inForce;
    // Until the next switch, runs are this account's: no preflight is made
    // for them under another account's session.
    if (billingController)
        billingController->setAccountInForce(inForce);
    glossaryPage->resetForAccountChange();
    resetCadForAccountChange();
    taskPanel->setAccountScope(inForce);
    documentPage->resetForAccountChange(inForce);
    // A report still on screen belongs to the account that has just been left.
    completionDialog->hide();
}

// The task guard lets go of a task when the scheduler reports its end,
// before this window has taken the result and long before the settlement
// answers; switching then would drop the run state, losing the report and
// leaving the checkpoint's billing PENDING.
bool MainWindow::accountSwitchMustWait() const
{
    return (taskGuard && taskGuard->hasActiveTasks()) || !m_cadRun->tasks().running.isEmpty() || !m_cadRun->tasks().settling.isEmpty()
        || cadRecovery.pending > 0 || !m_cadRun->dwg().deferredResults.isEmpty()
        || (documentPage && documentPage->isAwaitingSettlement());
}

// Posted, so that every receiver of the answer or task end that prompted it
// has had its turn.
void MainWindow::recheckPendingAccountScope()
{
    // Several calls may post several rechecks; the first that succeeds clears the flag, and the
    // later ones find nothing to do.
    if (accountScopeSwitchPending)
        QTimer::singleShot(0, this, &MainWindow::applyPendingAccountScope);
}

void MainWindow::applyPendingAccountScope()
{
    // Asked again because tasks may have started between the posting and this call. The switch
    // then stays pending.
    if (!accountScopeSwitchPending || accountSwitchMustWait())
        return;
    // Both fields are emptied before the call, since applyAccountScope reads and writes them
    // itself. With the flag down, a waiting request for the account already in force returns at
    // once, so signing out and in again during a run resets nothing.
    const QString scope = std::exchange(pendingAccountScope, QString());
    accountScopeSwitchPending = false;
    applyAccountScope(scope);
}

void MainWindow::handleAccountStateChanged(const TelvoCommerce::AccountViewState &state)
{
    shadowObserver->setMeteringPolicy(state.meterPolicy);
    // Signed out is expressed as an empty scope.
    const QString scope = state.authenticated ? commerceCoordinator->accountService()->stableUserId() : QString();
    // May only note the switch for later, while the calls below follow the signed-in account at
    // once.
    applyAccountScope(scope);
    syncStartupRecoveryAccount(scope);
    syncStartupMessageAccount();
    updatePhoneBindingPromptState(state);
}

void MainWindow::handleActiveTaskCountChanged(int count)
{
    if (commerceShell)
        commerceShell->setOdaCacheCleanupAvailable(!taskGuard->hasActiveTasks() && !m_cadRun->isActive() && !m_cadRun->isAccessPending());
    if (count > 0)
        startupRecoveryEligible = false;
    // The end of the last task does not prove that the switch can go ahead. applyAccountScope
    // tests again and, if a settlement is still open, puts the scope back as pending.
    if (count == 0 && accountScopeSwitchPending) {
        const QString scope = std::exchange(pendingAccountScope, QString());
        accountScopeSwitchPending = false;
        applyAccountScope(scope);
    }
}

bool MainWindow::logoutAllowed()
{
    // Only active tasks hold up a sign-out; settlements still open are handled by
    // applyAccountScope, which delays the switch.
    if (!taskGuard || !taskGuard->hasActiveTasks())
        return true;
    PlainBox::information(this, tr("任务正在运行"),
                          tr("当前有 %1 个翻译任务正在运行。请等待任务结束或关闭 App 时选择取消任务，再退出账户。")
                                 .arg(taskGuard->activeTaskCount()));
    return false;
}

void MainWindow::syncStartupRecoveryAccount(const QString &requested)
{
    const QString scope = requested.trimmed();
    if (!startupRecoveryEligible || scope.isEmpty())
        return;
    // The first account to sign in is remembered, and a different one ends the recovery. Example:
    // A, signed out, then A again stays eligible, as an empty scope is skipped above; a following
    // B clears the flag.
    if (startupRecoveryAccount.isEmpty())
        startupRecoveryAccount = scope;
    else if (scope != startupRecoveryAccount)
        startupRecoveryEligible = false;
}

void MainWindow::showAboutDialog()
{
    // open() returns at once and leaves the dialog on screen, so the dialog has to delete itself
    // on closing.
    buildAboutDialog()->open();
}

QDialog *MainWindow::buildAboutDialog()
{
    auto *dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    dialog->setWindowTitle(tr("关于我们"));
    dialog->setModal(true);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumWidth(470);
    dialog->setStyleSheet(QStringLiteral(
        "QDialog#aboutDialog { background: #ffffff; }"
        "QLabel#aboutName { font-size: 22px; font-weight: 700; color: #151515; }"
        "QLabel#aboutVersion { font-size: 12px; font-weight: 700; color: #4148b5; background: #eeecff;"
        " border-radius: 10px; padding: 3px 9px; }"
        "QLabel#aboutDescription { font-size: 13px; color: #444444; }"
        "QLabel#aboutNotice { font-size: 12px; color: #767676; }"
        "QDialog#aboutDialog QPushButton { min-width: 0; min-height: 0; padding: 5px 12px; border-radius: 7px;"
        " border: 1px solid #d9dce3; background: #ffffff; }"));

    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(26, 24, 26, 22);
    layout->setSpacing(15);

    auto *header = new QHBoxLayout;
    auto *name = new QLabel(tr("泰沃CAD Translator"), dialog);
    name->setObjectName(QStringLiteral("aboutName"));
    name->setTextFormat(Qt::PlainText);
    // Falls back on the built-in version if the application object was given none.
    auto *version = new QLabel(tr("V%1").arg(QCoreApplication::applicationVersion().isEmpty()
                                                 ? QString::fromLatin1(AppIdentity::applicationVersion)
                                                 : QCoreApplication::applicationVersion()),
                               dialog);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setTextFormat(Qt::PlainText);
    header->addWidget(name);
    header->addStretch(1);
    header->addWidget(version, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    auto *description = new QLabel(
        tr("泰沃CAD Translator 是一款专为工业设计与国际贸易打造的跨平台图纸翻译工具。它聚焦CAD图纸、技术文档及交付文件的自动化精准翻译，帮助工程师与外贸从业者高效跨越语言壁垒，实现专业内容的无损传递，让全球协作更流畅。"),
        dialog);
    description->setObjectName(QStringLiteral("aboutDescription"));
    description->setWordWrap(true);
    description->setTextFormat(Qt::PlainText);
    layout->addWidget(description);

    // The build settings are ours, but escape them all the same: the label
    // renders markup.
    const QString email = m_settings.supportEmail.toHtmlEscaped();
    const QString site = m_settings.productWebSite.toString().toHtmlEscaped();
    auto *notice = new QLabel(dialog);
    notice->setObjectName(QStringLiteral("aboutNotice"));
    notice->setTextFormat(Qt::RichText);
    notice->setProperty("zvkEscapedMarkup", true);
    notice->setWordWrap(true);
    notice->setOpenExternalLinks(true);
    // The label renders these lines as markup. The build settings are escaped, but the translated
    // texts go in as they are, so a translation must not contain a bare "<" or "&".
    notice->setText(QStringList{m_settings.noticeLine.toHtmlEscaped(),
                                tr("本软件包含受各自开源许可证约束的第三方组件。"),
                                tr("联系邮箱：") + QStringLiteral("<a href=\"mailto:%1\">%1</a>").arg(email),
                                tr("更多请打开 ") + QStringLiteral("<a href=\"%1\">%1</a>").arg(site)}
                        .join(QStringLiteral("<br/>")));
    layout->addWidget(notice);

    auto *buttons = new QHBoxLayout;
    auto *licenses = new QPushButton(tr("开源许可证"), dialog);
    licenses->setObjectName(QStringLiteral("aboutOpenSourceLicensesButton"));
    auto *close = new QPushButton(tr("关闭"), dialog);
    buttons->addWidget(licenses);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    // The dialog is both the context, which ends the connection with it, and the parent of a
    // possible warning, which then appears above it.
    connect(licenses, &QPushButton::clicked, dialog, [this, dialog] { openOpenSourceNotice(dialog); });
    return dialog;
}

void MainWindow::setExecutableDirectory(const QString &directory)
{
    m_executableDirectory = directory;
}

void MainWindow::openOpenSourceNotice(QWidget *dialog)
{
    const QDir base(m_executableDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                    : m_executableDirectory);
    // The second place fits a macOS bundle, where the program lies in Contents/MacOS and its data
    // in Contents/Resources.
    const QStringList candidates{base.filePath(QStringLiteral("OPEN_SOURCE_SOFTWARE_NOTICE.txt")),
                                 base.filePath(QStringLiteral("../Resources/OPEN_SOURCE_SOFTWARE_NOTICE.txt"))};
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        // A file that exists but cannot be opened does not end the search; the next candidate is
        // tried before the warning.
        if (info.isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath())))
            return;
    }
    PlainBox::warning(dialog, tr("开源许可证"), tr("未找到随程序发布的开源许可证文件，请重新安装完整版本。"));
}

void MainWindow::openAccountProfile()
{
    if (!QDesktopServices::openUrl(m_settings.productPage(QStringLiteral("/account/profile"))))
        PlainBox::warning(this, tr("我的账户"), tr("无法打开账户页面，请稍后重试。"));
}

void MainWindow::openWebPage(QWidget *parent, const QUrl &url)
{
    // An invalid address is passed over without a message; the warning is kept for a page the
    // system could not open.
    if (!url.isValid())
        return;
    if (!QDesktopServices::openUrl(url))
        PlainBox::warning(parent, tr("无法打开网页"), tr("无法打开对应页面，请检查系统浏览器设置后重试。"));
}

void MainWindow::fitDialogButton(QPushButton *button)
{
    if (!button)
        return;
    const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Short labels share a width of 58, and longer ones get 26 pixels beyond the text. The two
    // rules meet at the limit: 32 gives 58, 33 gives 59 and 40 gives 66. The size is fixed, so a
    // later change of the text needs another call.
    button->setFixedSize(textWidth <= 32 ? 58 : textWidth + 26, 32);
}
