// The start-up pop-ups, one at a time through one timer: the update dialog,
// the recovery prompt of an unfinished batch, the service's start-up
// messages and the phone-binding prompt; and the message center with its
// unread badge.
#include "app/window/MainWindow.h"

#include "app/window/PlainMessageBox_p.h"

#include "batch/FinishedRunArchive.h"
#include "commerce/services/AccountService.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/PhoneBindingRewardDialog.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationTaskPanel.h"
#include "ui/views/WindowChrome.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Shows start-up pop-ups in a fixed order and keeps the message list, its unread badge and the
// message center in step. Requests go through scheduleStartupPopupDispatch, which keeps the
// earliest due time; tryDispatchStartupPopup then opens at most one pop-up per pass, or asks for a
// later pass while the window is busy. When a message or phone-binding dialog finishes, its
// handler records that and schedules the next pass. Messages and prompts are tied to the signed-in
// account, so an account change closes the open dialog before the stored account is replaced.
QString startupMessageStyleSheet()
{
    return QStringLiteral(
        "QDialog#startupMessagePopup { background: #ffffff; }"
        "QLabel#startupMessageTitle { color: #151515; font-size: 19px; font-weight: 700; }"
        "QLabel#startupMessageBody { color: #444444; font-size: 13px; }"
        "QPushButton#startupMessagePrimary { color: #ffffff; font-weight: 700; background: #4c55c9;"
        " border: 1px solid #4148b5; border-radius: 8px; }"
        "QPushButton#startupMessageAction { color: #4148b5; font-weight: 700; background: #ffffff;"
        " border: 1px solid #b9b5fa; border-radius: 8px; }");
}

// Widgets are matched by object name, so a selector and the name given to plainLabel, fittedButton
// or setObjectName must change together. The last rule makes the scroll area and its content
// transparent, so the dialog's white background shows through.
QString messageCenterStyleSheet()
{
    return QStringLiteral(
        "QDialog#messageCenterDialog { background: #ffffff; }"
        "QLabel#messageCenterTitle { color: #151515; font-size: 19px; font-weight: 700; }"
        "QFrame#messageCenterItem, QFrame#messageCenterEmptyCard { background: #fafafa;"
        " border: 1px solid #e5e5e7; border-radius: 8px; }"
        "QLabel#messageCenterItemTitle { color: #202020; font-size: 15px; font-weight: 700; }"
        "QLabel#messageCenterItemMessage { color: #444444; font-size: 12px; }"
        "QLabel#messageEmptyTitle { color: #262626; font-size: 15px; font-weight: 700; }"
        "QLabel#messageEmptyHint { color: #767676; font-size: 12px; }"
        "QPushButton#messageCenterClearButton, QPushButton#messageCenterCloseButton,"
        " QPushButton#messageCenterActionButton { background: #ffffff; color: #333333;"
        " border: 1px solid #d8d8dc; border-radius: 7px; }"
        "QPushButton#messageCenterClearButton:disabled { color: #aaaaaa; border-color: #e5e5e7; }"
        "QPushButton#messageCenterClearButton:hover, QPushButton#messageCenterCloseButton:hover,"
        " QPushButton#messageCenterActionButton:hover { color: #4148b5; background: #f2f0ff;"
        " border-color: #b9b5fa; }"
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
}

// Builds a label whose object name links it to a style sheet rule; the parent owns it.
QLabel *plainLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    // A QLabel guesses the format by default. With plain text, a message such as "<b>Hi</b>"
    // appears with its tags instead of being rendered as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton *fittedButton(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    // The fitting runs last, when the button already has its text.
    MainWindow::fitDialogButton(button);
    return button;
}

} // namespace

// Scheduling and the dispatcher

void MainWindow::scheduleStartupPopupDispatch(int delayMs)
{
    // Without a timer the request is dropped.
    if (!popupTimer)
        return;
    // A negative delay counts as zero, which means the next turn of the event loop.
    delayMs = std::max(delayMs, 0);
    // An earlier or equal deadline wins. With 400 ms left, a request for 800 ms changes nothing;
    // with 3000 ms left, a request for 500 ms restarts the timer at 500. Frequent requests
    // therefore cannot keep pushing a pop-up back.
    if (popupTimer->isActive() && popupTimer->remainingTime() <= delayMs)
        return;
    popupTimer->start(delayMs);
}

// Runs one pass in order of priority: update, recovery, message, phone binding. A return after a
// dialog leaves the lower ranks for a later pass.
void MainWindow::tryDispatchStartupPopup()
{
    // The outcome of the running check may put the update dialog first, so nothing else opens
    // until it is known; the pass is tried again every half second.
    if (automaticUpdateCheckRunning) {
        scheduleStartupPopupDispatch(500);
        return;
    }
    // A blocked pass consumes nothing: the pending flags stay as they are and the same choice is
    // made again three seconds later.
    if (startupPopupBlocked()) {
        scheduleStartupPopupDispatch(3000);
        return;
    }
    if (updateDialogPending && !updateDialogShownAutomatically) {
        // Both flags change before the dialog opens, so a pass that runs while it is up cannot
        // open it again. The second flag also keeps this branch from opening it for a later
        // pending update.
        updateDialogPending = false;
        updateDialogShownAutomatically = true;
        showUpdateDialog();
        return;
    }
    if (tryShowRecoveryPrompt())
        return;
    // This call returns nothing, so the pointer tested next tells whether a message was opened. If
    // so, the phone prompt waits for the pass that the message's finished handler schedules.
    tryShowStartupMessagePopup();
    if (!startupMessagePopup)
        tryShowPhoneBindingPrompt();
}

// Answers whether a pop-up would disturb the user now: window out of sight, another application in
// front, work in progress, or another dialog open.
bool MainWindow::startupPopupBlocked() const
{
    if (!isVisible() || isMinimized())
        return true;
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        return true;
    // A CAD run blocks already while its access is pending, before it counts as active.
    if (m_cadRun->isAccessPending() || m_cadRun->isActive())
        return true;
    if (taskGuard && taskGuard->hasActiveTasks())
        return true;
    // Visibility is tested rather than existence, because the message center object stays alive
    // after it has been closed.
    const auto visible = [](const QWidget *widget) { return widget && widget->isVisible(); };
    if (visible(completionDialog) || visible(messageCenterDialog) || visible(updateDialog)
        || visible(startupMessagePopup) || visible(phoneBindingDialog))
        return true;
    // Catches modal dialogs that are not in the list above, such as a message box opened elsewhere
    // in the window.
    return QApplication::activeModalWidget() != nullptr;
}

bool MainWindow::startupMessagePopupBlocked() const
{
    return startupPopupBlocked();
}

bool MainWindow::phoneBindingPromptBlocked() const
{
    return startupPopupBlocked();
}

// Recovery prompt

bool MainWindow::tryShowRecoveryPrompt()
{
    // False lets the dispatcher go on to the messages. Signed-out users get no prompt, since runs
    // are looked up by account.
    if (!startupRecoveryEligible || !commerceCoordinator || !commerceCoordinator->accountService()->isAuthenticated())
        return false;
    const QString account = commerceCoordinator->accountService()->stableUserId().trimmed();
    syncStartupRecoveryAccount(account);
    // The sync may have changed the eligibility or the account, so both are tested again before
    // the store is read.
    if (!startupRecoveryEligible || startupRecoveryAccount != account)
        return false;
    // Cleared before the lookup and before exec(), whose nested event loop could let the timer
    // start another pass. The attempt is thus used up even if the lookup fails or finds nothing.
    startupRecoveryEligible = false;

    QString error;
    const QList<BatchRecoveryRun> runs = checkpointStore.recoverableRuns(account, &error);
    if (!error.isEmpty()) {
        if (taskPanel)
            taskPanel->appendLog(QStringLiteral("ERROR"), error);
        // A failed lookup is only logged, and the dispatcher carries on with the next kind of
        // pop-up.
        return false;
    }
    std::optional<BatchRecoveryRun> offered;
    for (const BatchRecoveryRun &run : runs) {
        // A run is offered only if it can be continued: it has a resume payload, files still
        // pending, the same account, and a source path that still exists. A run with 10 files
        // committed and 0 pending is passed over.
        if (!run.resumePayload.isEmpty() && run.summary.pending > 0 && run.accountScope == startupRecoveryAccount
            && QFileInfo::exists(run.sourceRoot)) {
            // The first match wins, so the order returned by the store decides which run is
            // offered.
            offered = run;
            break;
        }
    }
    if (!offered)
        return finishUnreportedRun(account);
    const BatchRecoveryRun run = *offered;

    // The box has the window as parent, but this pointer deletes it when the method ends, so boxes
    // do not pile up on the window.
    std::unique_ptr<QMessageBox> box(buildRecoveryPrompt(run));
    box->exec();
    const QAbstractButton *clicked = box->clickedButton();
    // The answer is recognised by its translated text, so the strings compared below must stay
    // equal to those in buildRecoveryPrompt. Choosing to decide later matches neither branch and
    // leaves the record alone.
    const QString answer = clicked ? clicked->text() : QString();

    if (answer == tr("恢复任务")) {
        // Stays false for a kind that is neither "cad" nor "document", so such a run ends in the
        // warning instead of silently doing nothing.
        bool restored = false;
        if (run.kind == QLatin1String("cad")) {
            restored = restoreCadRecoveryRun(run);
        } else if (run.kind == QLatin1String("document")) {
            // The window switches to document mode before the page is tested and asked to restore
            // the run.
            setTranslationMode(DocumentMode);
            restored = documentPage && documentPage->restoreRecoveryRun(run);
        }
        if (!restored)
            PlainBox::warning(this, tr("无法恢复任务"),
                              tr("恢复配置与当前版本不兼容，任务记录已保留。请重新选择原文件和输出位置后继续翻译。"));
    } else if (answer == tr("放弃恢复")) {
        QString clearError;
        // If clearing fails without an error text, the warning falls back to a general sentence.
        if (!clearStoredRun(checkpointStore, glossaryRepository.get(), run.batchId, account, &clearError)) {
            PlainBox::warning(this, tr("无法清除任务记录"),
                              clearError.isEmpty() ? tr("任务记录暂时无法清除，请稍后重试。") : clearError);
        }
    }
    // True means that a prompt was shown, whatever the answer or its result, so the dispatcher
    // opens nothing more in this pass.
    return true;
}

// Only builds the box; the caller runs it and must delete it.
QMessageBox *MainWindow::buildRecoveryPrompt(const BatchRecoveryRun &run)
{
    auto *box = new QMessageBox(QMessageBox::Information, tr("发现未完成任务"),
                                tr("检测到上次中断的%1翻译任务。")
                                    .arg(run.kind == QLatin1String("document") ? tr("文档") : tr("图纸")),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    // Must come before the label lookup below, because QMessageBox creates that label only when it
    // is given an informative text.
    box->setInformativeText(
        tr("输入：%1\n已完成 %2 / %3 个文件，待恢复 %4 个。\n恢复后将复用已完成的翻译缓存，只处理剩余内容。")
            .arg(QDir::toNativeSeparators(run.sourceRoot))
            .arg(run.summary.committed)
            .arg(run.summary.total)
            .arg(run.summary.pending));
    // A folder name is shown as it is, never as markup.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->addButton(tr("恢复任务"), QMessageBox::AcceptRole);
    box->addButton(tr("放弃恢复"), QMessageBox::DestructiveRole);
    box->addButton(tr("稍后处理"), QMessageBox::RejectRole);
    return box;
}

// Start-up messages

void MainWindow::setUnreadMessageCount(int count)
{
    // The count is kept even when there is no window chrome to show it.
    unreadMessageCount = count;
    if (windowChrome)
        windowChrome->setUnreadMessageCount(count);
}

// Brings list, badge and message center in line with the signed-in account. An empty account
// stands for signed out.
void MainWindow::syncStartupMessageAccount()
{
    QString account;
    if (commerceCoordinator && commerceCoordinator->accountService()->isAuthenticated())
        account = commerceCoordinator->accountService()->stableUserId().trimmed();
    // For an unchanged account nothing is reset, so messages already shown are not offered again.
    if (account == startupMessageAccount)
        return;
    // Closing emits finished at once, and its handler compares accounts. It therefore has to run
    // while startupMessageAccount still holds the old one.
    if (startupMessagePopup)
        startupMessagePopup->close();
    startupMessagesShown.clear();
    startupMessageAccount = account;
    startupMessages = account.isEmpty() ? QList<TelvoCommerce::AppStartupMessage>()
                                        : startupMessageStore.loadHistory(account, QDateTime::currentDateTimeUtc());
    // Counted after the history is loaded, since the count is taken over that list.
    setUnreadMessageCount(account.isEmpty() ? 0 : startupMessageStore.unreadCount(account, startupMessages));
    refreshMessageCenterDialog();
    scheduleStartupPopupDispatch(800);
}

void MainWindow::onStartupMessagesChanged(const QList<TelvoCommerce::AppStartupMessage> &messages)
{
    // The sync comes first so that the incoming messages are merged into the history of the
    // current account, not the previous one.
    syncStartupMessageAccount();
    // Signed out, the incoming messages are dropped and the list is emptied.
    if (startupMessageAccount.isEmpty()) {
        startupMessages.clear();
        setUnreadMessageCount(0);
        refreshMessageCenterDialog();
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    startupMessages = startupMessageStore.mergeAndLoad(startupMessageAccount, messages, now);
    // With the center open the user sees new messages at once, so they are marked as read and the
    // badge stays at zero.
    if (messageCenterDialog && messageCenterDialog->isVisible()) {
        startupMessageStore.markAllRead(startupMessageAccount, startupMessages, now);
        setUnreadMessageCount(0);
    } else {
        setUnreadMessageCount(startupMessageStore.unreadCount(startupMessageAccount, startupMessages));
    }
    refreshMessageCenterDialog();
    // While a message is open no pass is needed here; its finished handler schedules one.
    if (!startupMessages.isEmpty() && !startupMessagePopup)
        scheduleStartupPopupDispatch(800);
}

// A failed update is only logged; the current list and badge stay.
void MainWindow::onStartupMessagesError(const QString &message)
{
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("MESSAGE"), tr("消息中心更新失败：%1").arg(message));
}

void MainWindow::scheduleStartupMessagePopup(int delayMs)
{
    if (!startupMessageAccount.isEmpty() && !startupMessages.isEmpty() && !startupMessagePopup)
        scheduleStartupPopupDispatch(delayMs);
}

void MainWindow::tryShowStartupMessagePopup()
{
    if (startupMessageAccount.isEmpty() || startupMessagePopup)
        return;
    // The set of messages already shown is passed along, so the store can skip them. With no
    // result, this method schedules no further pass.
    const std::optional<TelvoCommerce::AppStartupMessage> next = startupMessageStore.nextEligible(
        startupMessageAccount, startupMessages, startupMessagesShown, QDateTime::currentDateTimeUtc());
    if (!next)
        return;
    // Checked here as well, so the rule also holds when the call does not come from the
    // dispatcher.
    if (startupMessagePopupBlocked())
        scheduleStartupPopupDispatch(3000);
    else
        showStartupMessagePopup(*next);
}

void MainWindow::showStartupMessagePopup(const TelvoCommerce::AppStartupMessage &message)
{
    // Recorded on opening rather than on closing. The set is emptied when the account changes.
    startupMessagesShown.insert(TelvoCommerce::StartupMessageStore::fingerprint(message));
    // The account is copied because another one may be signed in by the time the dialog finishes;
    // the message must be marked as seen for the one it was shown to.
    const QString account = startupMessageAccount;

    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("startupMessagePopup"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    startupMessagePopup = dialog;
    dialog->setWindowTitle(message.title.isEmpty() ? tr("消息") : message.title);
    dialog->setModal(true);
    dialog->setMinimumWidth(460);
    dialog->setMaximumWidth(560);
    dialog->setStyleSheet(startupMessageStyleSheet());
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(26, 24, 26, 22);
    layout->setSpacing(14);
    layout->addWidget(
        plainLabel(message.title.isEmpty() ? tr("消息通知") : message.title, "startupMessageTitle", dialog));
    QLabel *body = plainLabel(message.message, "startupMessageBody", dialog);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    const QString actionText = message.buttonText.trimmed();
    // The action button needs both a text that is not blank and an approved address. Otherwise the
    // dialog has only its confirm button.
    if (!actionText.isEmpty() && TelvoCommerce::StartupMessageStore::isApprovedActionUrl(message.buttonUrl)) {
        QPushButton *action = fittedButton(actionText, "startupMessageAction", dialog);
        buttons->addWidget(action);
        const QUrl url = message.buttonUrl;
        connect(action, &QPushButton::clicked, dialog, [this, dialog, url] {
            // If the link cannot be opened the dialog stays, so the user can still read the
            // message.
            if (openStartupMessageAction(url))
                dialog->accept();
        });
    }
    QPushButton *primary = fittedButton(tr("知道了"), "startupMessagePrimary", dialog);
    primary->setDefault(true);
    buttons->addWidget(primary);
    layout->addLayout(buttons);
    connect(primary, &QPushButton::clicked, dialog, &QDialog::accept);

    // Accepting and dismissing both end here. The timer is the context object, so the handler no
    // longer runs once the timer is gone.
    connect(dialog, &QDialog::finished, popupTimer, [this, dialog, account, message] {
        startupMessageStore.markSeen(account, message, QDateTime::currentDateTimeUtc());
        // The badge belongs to the current account, so a dialog left from another one must not
        // change it.
        if (account == startupMessageAccount)
            setUnreadMessageCount(startupMessageStore.unreadCount(account, startupMessages));
        // Only this dialog's own pointer is cleared, not that of a newer one.
        if (startupMessagePopup == dialog)
            startupMessagePopup = nullptr;
        scheduleStartupPopupDispatch(800);
    });
    // open() returns at once, unlike exec(), so the result is handled in the finished handler.
    dialog->open();
}

// Shared by the pop-up and the message center. Returns true only if the address is approved and
// the desktop took it over.
bool MainWindow::openStartupMessageAction(const QUrl &url)
{
    if (!TelvoCommerce::StartupMessageStore::isApprovedActionUrl(url)) {
        if (taskPanel)
            taskPanel->appendLog(QStringLiteral("MESSAGE"), tr("消息链接未通过安全校验。"));
        return false;
    }
    if (QDesktopServices::openUrl(url))
        return true;
    if (taskPanel)
        taskPanel->appendLog(QStringLiteral("MESSAGE"), tr("无法打开消息链接：%1").arg(url.toString()));
    return false;
}

// Message center

QDialog *MainWindow::buildMessageCenter()
{
    // Not deleted on close, so the same dialog and list serve each later opening.
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("messageCenterDialog"));
    dialog->setWindowTitle(tr("消息中心"));
    dialog->setModal(true);
    dialog->setMinimumSize(460, 330);
    dialog->setStyleSheet(messageCenterStyleSheet());
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(tr("消息中心"), "messageCenterTitle", dialog));
    header->addStretch();
    messageCenterClearButton = fittedButton(tr("清空"), "messageCenterClearButton", dialog);
    // Disabled until a refresh finds messages to clear.
    messageCenterClearButton->setEnabled(false);
    header->addWidget(messageCenterClearButton);
    layout->addLayout(header);

    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("messageCenterScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the list follow the width of the view, so long messages wrap instead of being cut off.
    scroll->setWidgetResizable(true);
    messageCenterList = new QWidget(scroll);
    messageCenterList->setObjectName(QStringLiteral("messageCenterList"));
    messageCenterListLayout = new QVBoxLayout(messageCenterList);
    messageCenterListLayout->setContentsMargins(0, 0, 0, 0);
    messageCenterListLayout->setSpacing(8);
    messageCenterListLayout->setAlignment(Qt::AlignTop);
    scroll->setWidget(messageCenterList);
    layout->addWidget(scroll, 1);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    QPushButton *close = fittedButton(tr("关闭"), "messageCenterCloseButton", dialog);
    bottom->addWidget(close);
    layout->addLayout(bottom);

    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(messageCenterClearButton, &QPushButton::clicked, this, [this] {
        // History, list and badge are cleared before the refresh, which draws the empty card from
        // the emptied list.
        startupMessageStore.clearHistory(startupMessageAccount);
        startupMessages.clear();
        setUnreadMessageCount(0);
        refreshMessageCenterDialog();
    });
    return dialog;
}

void MainWindow::showMessageCenter()
{
    if (!messageCenterDialog)
        messageCenterDialog = buildMessageCenter();
    refreshMessageCenterDialog();
    // Opening the center counts as reading the whole list, so the badge drops to zero without a
    // click on any message.
    startupMessageStore.markAllRead(startupMessageAccount, startupMessages, QDateTime::currentDateTimeUtc());
    setUnreadMessageCount(0);
    messageCenterDialog->show();
    messageCenterDialog->raise();
    messageCenterDialog->activateWindow();
}

// Rebuilds the cards from startupMessages. Call it after each change to that list.
void MainWindow::refreshMessageCenterDialog()
{
    // Callers need not know whether the center was ever opened; before that there is nothing to
    // draw.
    if (!messageCenterDialog || !messageCenterListLayout)
        return;
    // A layout item does not own its widget, so both are released. Two messages give three items,
    // two cards and the closing stretch, which has no widget.
    while (QLayoutItem *item = messageCenterListLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hidden first, because deleteLater() frees the card only once control is back in the
            // event loop, and it would overlap the new cards until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    messageCenterClearButton->setEnabled(!startupMessages.isEmpty());
    if (startupMessages.isEmpty()) {
        auto *card = new QFrame(messageCenterList);
        card->setObjectName(QStringLiteral("messageCenterEmptyCard"));
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(16, 14, 16, 14);
        QLabel *title = plainLabel(tr("当前暂无消息"), "messageEmptyTitle", card);
        title->setAlignment(Qt::AlignCenter);
        QLabel *hint = plainLabel(tr("已连接的后台消息将会在这里显示。"), "messageEmptyHint", card);
        hint->setAlignment(Qt::AlignCenter);
        cardLayout->addWidget(title);
        cardLayout->addWidget(hint);
        messageCenterListLayout->addWidget(card);
        card->show(); // at once, also when the center is already open
        return;
    }
    for (const TelvoCommerce::AppStartupMessage &message : std::as_const(startupMessages)) {
        auto *card = new QFrame(messageCenterList);
        card->setObjectName(QStringLiteral("messageCenterItem"));
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(14, 12, 14, 12);
        cardLayout->setSpacing(6);
        cardLayout->addWidget(
            plainLabel(message.title.isEmpty() ? tr("消息") : message.title, "messageCenterItemTitle", card));
        QLabel *text = plainLabel(message.message, "messageCenterItemMessage", card);
        text->setWordWrap(true);
        cardLayout->addWidget(text);
        if (TelvoCommerce::StartupMessageStore::isApprovedActionUrl(message.buttonUrl)
            && !message.buttonText.isEmpty()) {
            QPushButton *action = fittedButton(message.buttonText, "messageCenterActionButton", card);
            cardLayout->addWidget(action, 0, Qt::AlignLeft);
            // The message is captured by value, so the button still works after startupMessages
            // has been replaced.
            connect(action, &QPushButton::clicked, this, [this, message] {
                if (!openStartupMessageAction(message.buttonUrl))
                    return;
                // Reached only when the link was opened.
                startupMessageStore.markSeen(startupMessageAccount, message, QDateTime::currentDateTimeUtc());
                setUnreadMessageCount(startupMessageStore.unreadCount(startupMessageAccount, startupMessages));
            });
        }
        messageCenterListLayout->addWidget(card);
        card->show();
    }
    // Takes up the spare height, so a few cards keep their natural size at the top.
    messageCenterListLayout->addStretch();
}

// Phone-binding prompt

QDialog *MainWindow::currentPhoneBindingDialog() const
{
    return phoneBindingDialog;
}

bool MainWindow::phoneBindingPromptEligible() const
{
    // The dismissal is read from the settings file only when it could decide:
    // every account refresh (each settled task) asks again.
    return TelvoCommerce::shouldShowPhoneBindingRewardPrompt(phoneBindingViewState,
                                                             !phoneBindingPromptAccount.isEmpty(), false)
        && !phoneBindingPromptStore.wasDismissedToday(phoneBindingPromptAccount);
}

void MainWindow::updatePhoneBindingPromptState(const TelvoCommerce::AccountViewState &state)
{
    QString account;
    // The account stays empty when signed out, which makes the prompt ineligible.
    if (commerceCoordinator && state.authenticated)
        account = commerceCoordinator->accountService()->stableUserId().trimmed();
    phoneBindingViewState = state;
    if (account != phoneBindingPromptAccount) {
        // Rejecting runs the finished handler at once, which records the dismissal for the account
        // captured when the dialog opened.
        if (phoneBindingDialog)
            phoneBindingDialog->reject();
        phoneBindingPromptAccount = account;
    }
    // Runs on each state update, but repeated calls only keep the earliest deadline.
    if (phoneBindingPromptEligible() && !phoneBindingDialog)
        scheduleStartupPopupDispatch(1500);
}

void MainWindow::schedulePhoneBindingPrompt(int delayMs)
{
    if (!phoneBindingDialog && phoneBindingPromptEligible())
        scheduleStartupPopupDispatch(delayMs);
}

void MainWindow::tryShowPhoneBindingPrompt()
{
    if (!phoneBindingPromptEligible() || phoneBindingDialog)
        return;
    if (phoneBindingPromptBlocked())
        scheduleStartupPopupDispatch(3000);
    else
        showPhoneBindingPrompt();
}

void MainWindow::showPhoneBindingPrompt()
{
    // Eligibility is tested again, since this method can also be reached without
    // tryShowPhoneBindingPrompt.
    if (!commerceCoordinator || !phoneBindingPromptEligible())
        return;
    // Kept for the finished handler, as the current account may have changed by then.
    const QString account = phoneBindingPromptAccount;
    TelvoCommerce::AccountService *service = commerceCoordinator->accountService();
    auto *dialog =
        new TelvoCommerce::PhoneBindingRewardDialog(phoneBindingViewState.bindPhoneRewardPrompt.freeQuotaPower, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    phoneBindingDialog = dialog;
    // The dialog only emits requests; the account service carries them out and its signals bring
    // back the results.
    connect(dialog, &TelvoCommerce::PhoneBindingRewardDialog::sendCodeRequested, service,
            &TelvoCommerce::AccountService::requestPhoneBindSms);
    connect(dialog, &TelvoCommerce::PhoneBindingRewardDialog::bindRequested, service,
            &TelvoCommerce::AccountService::bindPhone);
    // The dialog is the receiver, so a reply that arrives after its deletion is simply not
    // delivered.
    connect(service, &TelvoCommerce::AccountService::phoneSmsFinished, dialog,
            &TelvoCommerce::PhoneBindingRewardDialog::setSmsResult);
    connect(service, &TelvoCommerce::AccountService::phoneBindFinished, dialog,
            [dialog, service](bool success, const QString &message) {
                dialog->setBindResult(success, message);
                // The refresh is queued so that it starts after the phoneBindFinished signal has
                // been handled, not in the middle of it.
                if (success)
                    QMetaObject::invokeMethod(service, &TelvoCommerce::AccountService::refreshAll,
                                              Qt::QueuedConnection);
            });
    connect(dialog, &QDialog::finished, popupTimer, [this, dialog, account] {
        // Every finish counts as today's dismissal, a successful binding included, so the prompt
        // does not return for this account the same day.
        phoneBindingPromptStore.markDismissedToday(account);
        if (phoneBindingDialog == dialog)
            phoneBindingDialog = nullptr;
        scheduleStartupPopupDispatch(800);
    });
    dialog->open();
}
