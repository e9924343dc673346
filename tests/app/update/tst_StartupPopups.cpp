// The start-up pop-ups of the main window: the dispatcher's timer and its
// blocked test, the recovery prompt of an unfinished batch, the start-up
// messages with the message center, and the phone-binding prompt, on the
// offline backend signed in as its demo account.

#include "UpdateTests.h"
#include "UpdateWindowSupport.h"
#include "../cadrun/CadRunProbe.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/WindowChrome.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

using namespace TelvoCommerce;

namespace {

// Does nothing but activate the window when a saved session is already signed in. Otherwise it
// waits until the account is both authenticated and no longer busy, since the first can come true
// while work is still going on. A timeout is not reported here; init checks the returned id.
QString signIn(MainWindow &window)
{
    AccountService *account = window.coordinator()->accountService();
    if (!account->isAuthenticated()) {
        AuthRequest request;
        request.mode = AuthMode::PasswordLogin;
        request.account = QStringLiteral("demo");
        request.password = FakeCommerceBackendOptions().demoPassword;
        account->authenticate(request);
        QTest::qWaitFor([account] { return account->isAuthenticated() && !account->isBusy(); }, TestSupport::kEventWaitMs);
    }
    window.activateWindow();
    return account->stableUserId();
}

// The id also forms the title and text, so a test can tell from a label which message is showing:
// "high" gives "标题 high". Button text is set only along with a link.
AppStartupMessage message(const QString &id, int priority, const QString &buttonUrl = {})
{
    AppStartupMessage m;
    m.id = id;
    m.title = QStringLiteral("标题 %1").arg(id);
    m.message = QStringLiteral("正文 %1").arg(id);
    m.buttonText = buttonUrl.isEmpty() ? QString() : QStringLiteral("查看");
    m.buttonUrl = QUrl(buttonUrl);
    m.priority = priority;
    m.frequency = StartupMessageFrequency::Once;
    return m;
}

// Every test gets a fresh window, signed in and on cleared settings. Most tests call the window's
// dispatch and prompt methods directly instead of waiting for its timers, and the checkpoint store
// is reached through the window as well.
class StartupPopupsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> m_window;
    // The signed-in account's stable id. Checkpoint runs are stored and looked up under it.
    QString m_account;

    // An unfinished drawing run of the signed-in account: two files, one
    // started.
    BatchRecoveryRun makeRun(const QString &sourceRoot, const QString &payload, const QString &account)
    {
        // The folder has to exist for real, because a run whose source root is gone is not
        // offered.
        QDir().mkpath(sourceRoot);
        QList<BatchCheckpointPlanFile> files;
        for (const char *name : {"a.dxf", "b.dxf"}) {
            const QString input = QDir(sourceRoot).filePath(QLatin1String(name));
            TestSupport::writeFile(input, "0\nEOF\n");
            // Outputs go to a sibling folder: a root of /t/drawings gives /t/drawings-out/a.dxf.
            files << BatchCheckpointPlanFile{input, sourceRoot + QStringLiteral("-out/") + QLatin1String(name),
                                             QLatin1String(name)};
        }
        const BatchCheckpointSpec spec{QStringLiteral("cad"), account, sourceRoot, sourceRoot + QStringLiteral("-out"),
                                       QStringLiteral("fingerprint"), payload};
        BatchCheckpointStore &store = m_window->checkpoints();
        const BatchCheckpointOpenResult opened = store.openOrCreate(spec, files);
        // Walks the first file through dispatching, bound and running, in that order. The second
        // file is left as created, so neither counts as completed.
        store.markDispatching(opened.batchId, files[0].inputPath);
        // Built from the batch id, so the task ids of two batches do not collide.
        store.bindTask(opened.batchId, files[0].inputPath, QStringLiteral("task-") + opened.batchId);
        store.markRunning(QStringLiteral("task-") + opened.batchId);
        BatchRecoveryRun run;
        run.batchId = opened.batchId;
        return run;
    }

private Q_SLOTS:
    void init()
    {
        // Message history, seen marks and prompt dismissals of earlier tests.
        QSettings().clear();
        // Opened only after the settings are cleared, so that the window starts without the old
        // marks.
        m_window = openUpdateWindow(updateTestSettings(nullptr));
        m_account = signIn(*m_window);
        QVERIFY(!m_account.isEmpty());
    }

    void cleanup()
    {
        // Has to come before the reset, because the store belongs to the window's interface. Only
        // runs of the signed-in account are removed here.
        for (const BatchRecoveryRun &run : m_window->checkpoints().recoverableRuns(m_account))
            m_window->checkpoints().clearBatch(run.batchId, m_account);
        m_window.reset();
    }

    // A sooner request wins; a later one never postpones a due run.
    void schedulingKeepsTheSoonerRequest()
    {
        QTimer *timer = m_window->startupPopupTimer();
        // Drops whatever the window scheduled for itself at its start; a sooner request of its own
        // would win over the 3000 ms below.
        timer->stop();
        m_window->scheduleStartupPopupDispatch(3000);
        QVERIFY(timer->remainingTime() > 2000);
        // 800 ms is sooner than what is left of the 3000, so it takes over. With 5 % lateness it
        // is 840, still under the 1000 checked.
        m_window->scheduleStartupPopupDispatch(800);
        QVERIFY(timer->remainingTime() < 1000); // a coarse timer may end up to 5 % late
        m_window->scheduleStartupPopupDispatch(3000);
        QVERIFY(timer->remainingTime() < 1000);
        m_window->scheduleStartupPopupDispatch(-5);
        // A negative delay is raised to 0. The interval is read because the remaining time would
        // change as the timer runs out.
        QCOMPARE(timer->interval(), 0);
    }

    // The numbers are the cases of the switch in the test; 4, the modal box, is handled by its
    // default branch.
    void blockedWindowRetriesEvery3000ms_data()
    {
        QTest::addColumn<int>("condition");
        QTest::newRow("minimised") << 0;
        QTest::newRow("hidden") << 1;
        QTest::newRow("completion overlay") << 2;
        QTest::newRow("message center") << 3;
        QTest::newRow("modal box") << 4;
        QTest::newRow("CAD run being prepared") << 5;
        QTest::newRow("task running") << 6;
    }

    void blockedWindowRetriesEvery3000ms()
    {
        QFETCH(int, condition);
        QVERIFY(!m_window->startupPopupBlocked());
        // Created for every row but shown only for the modal one. As a local it is destroyed
        // before cleanup deletes its parent window, so it is not deleted twice.
        QDialog modal(m_window.get());
        switch (condition) {
        case 0:
            m_window->showMinimized();
            break;
        case 1:
            m_window->hide();
            break;
        case 2:
            m_window->completionOverlay()->show();
            break;
        case 3:
            m_window->showMessageCenter();
            break;
        case 5:
            CadRunProbe(*m_window).setAccessPending(true);
            break;
        case 6:
            m_window->activityGuard()->trackTask(TelvoApp::TaskActivityGuard::Cad, QStringLiteral("task-1"));
            break;
        default:
            modal.setModal(true);
            modal.show();
        }
        // Polled, since minimising or hiding may take effect only after the event loop has turned.
        QTRY_VERIFY(m_window->startupPopupBlocked());
        // A due message waits too.
        m_window->onStartupMessagesChanged({message(QStringLiteral("m1"), 1)});
        // Stopped so that a sooner request made by the new message cannot keep its place against
        // the retry, which would hide the 3000 ms.
        m_window->startupPopupTimer()->stop();
        m_window->tryDispatchStartupPopup();
        QCOMPARE(m_window->startupPopupTimer()->interval(), 3000);
        QVERIFY(!m_window->currentStartupMessagePopup());
        // Rows 0 to 4 are done here. Rows 5 and 6 stand for work that ends, so they go on to check
        // that the block lifts.
        if (condition < 5)
            return;
        // Once the work has ended, the next retry shows it.
        if (condition == 5)
            CadRunProbe(*m_window).setAccessPending(false);
        else
            m_window->activityGuard()->finishTask(TelvoApp::TaskActivityGuard::Cad, QStringLiteral("task-1"));
        QVERIFY(!m_window->startupPopupBlocked());
        // Called by hand in place of waiting three seconds for the retry.
        m_window->tryDispatchStartupPopup();
        QVERIFY(m_window->currentStartupMessagePopup());
    }

    // The prompt offers the newest run of the first account, once, and
    // "稍后处理" keeps it.
    void recoveryPromptOffersTheRunOnce()
    {
        auto dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("drawings"));
        makeRun(root, QStringLiteral("{\"v\":1}"), m_account);
        // The answer is queued first because the prompt has already been answered and closed when
        // tryShowRecoveryPrompt returns.
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("稍后处理"));
        QVERIFY(m_window->tryShowRecoveryPrompt());
        QCOMPARE(answerer.records().size(), 1);
        const UiTest::ModalRecord record = answerer.records().constFirst();
        QCOMPARE(record.title, QStringLiteral("发现未完成任务"));
        QCOMPARE(record.text, QStringLiteral("检测到上次中断的图纸翻译任务。"));
        // The file marked running still counts as unfinished, hence 0 of 2 done and 2 to recover.
        QCOMPARE(record.informativeText,
                 QStringLiteral("输入：%1\n已完成 0 / 2 个文件，待恢复 2 个。\n恢复后将复用已完成的翻译缓存，只处理剩余内容。")
                     .arg(QDir::toNativeSeparators(root)));
        // Refused although the run is still stored, as the next line shows: the prompt is used up
        // for this window, not the run.
        QVERIFY(!m_window->tryShowRecoveryPrompt());
        QCOMPARE(m_window->checkpoints().recoverableRuns(m_account).size(), 1);
    }

    // Each row spoils one condition for the prompt and leaves the others met, so a failing row
    // points at the condition that is not honoured.
    void recoveryPromptFilters_data()
    {
        QTest::addColumn<int>("filter");
        QTest::newRow("another account") << 0;
        QTest::newRow("source root deleted") << 1;
        QTest::newRow("no payload") << 2;
        QTest::newRow("second account before the prompt") << 3;
    }

    void recoveryPromptFilters()
    {
        QFETCH(int, filter);
        auto dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("drawings"));
        makeRun(root, filter == 2 ? QString() : QStringLiteral("{\"v\":1}"),
                filter == 0 ? QStringLiteral("someone-else") : m_account);
        // Removed after the run was recorded, so the checkpoint remains and only its folder is
        // missing.
        if (filter == 1)
            QVERIFY(QDir(root).removeRecursively());
        if (filter == 3) {
            // What the account-state handler passes on a switch; back to the
            // first account, the run is still not offered.
            m_window->syncStartupRecoveryAccount(QStringLiteral("someone-else"));
            m_window->syncStartupRecoveryAccount(m_account);
        }
        // Given no answers: it is here to record boxes, and an empty record list shows that none
        // appeared.
        UiTest::ModalAnswerer answerer;
        QVERIFY(!m_window->tryShowRecoveryPrompt());
        QVERIFY(answerer.records().isEmpty());
        QVERIFY(!m_window->isStartupRecoveryEligible());
        // cleanup clears only the signed-in account, so the run stored for the other one has to be
        // removed here.
        if (filter == 0) {
            for (const BatchRecoveryRun &run : m_window->checkpoints().recoverableRuns(QStringLiteral("someone-else")))
                m_window->checkpoints().clearBatch(run.batchId, QStringLiteral("someone-else"));
        }
    }

    void recoveryPromptAnswers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("discard") << "放弃恢复";
        QTest::newRow("restore fails") << "恢复任务";
    }

    // Both answers start from the same run. Discarding deletes it, while a restore that fails must
    // leave it stored so that the work is not lost.
    void recoveryPromptAnswers()
    {
        QFETCH(QString, answer);
        auto dir = TestSupport::makeTempDir();
        // Present, so the run passes the payload filter and is offered, but not something that can
        // be restored.
        makeRun(dir->filePath(QStringLiteral("drawings")), QStringLiteral("not a payload"), m_account);
        UiTest::ModalAnswerer answerer;
        answerer.answer(answer);
        // A failed restore opens a second box, which needs its own answer.
        if (answer == QStringLiteral("恢复任务"))
            answerer.answer(QString());
        QVERIFY(m_window->tryShowRecoveryPrompt());
        if (answer == QStringLiteral("放弃恢复")) {
            QCOMPARE(answerer.records().size(), 1);
            QVERIFY(m_window->checkpoints().recoverableRuns(m_account).isEmpty());
        } else {
            // The prompt is record 0 and the failure notice record 1.
            QCOMPARE(answerer.records().size(), 2);
            QCOMPARE(answerer.records().at(1).title, QStringLiteral("无法恢复任务"));
            QCOMPARE(answerer.records().at(1).text,
                     QStringLiteral("恢复配置与当前版本不兼容，任务记录已保留。请重新选择原文件和输出位置后继续翻译。"));
            QCOMPARE(m_window->checkpoints().recoverableRuns(m_account).size(), 1);
        }
    }

    // Messages: the badge counts the unread ones, the pop-up shows the most
    // urgent with an action only for approved https links, Escape marks it
    // seen, the center zeroes the count and "清空" keeps the seen marks.
    void messagesPopUpAndTheCenterKeepsCount()
    {
        // Given out of order on purpose: priorities 1, 9 and 5 must show as high, mid, low. Only
        // the link of "high" is https on an approved host; "low" is plain http and the host of
        // "mid" is not approved.
        m_window->onStartupMessagesChanged({message(QStringLiteral("low"), 1, QStringLiteral("http://example.com/a")),
                                            message(QStringLiteral("high"), 9, QStringLiteral("https://example.com/new")),
                                            message(QStringLiteral("mid"), 5, QStringLiteral("https://evil.test/x"))});
        QCOMPARE(m_window->unreadStartupMessageCount(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->currentStartupMessagePopup(), TestSupport::kEventWaitMs);
        QDialog *popup = m_window->currentStartupMessagePopup();
        QCOMPARE(popup->findChild<QLabel *>(QStringLiteral("startupMessageTitle"))->text(), QStringLiteral("标题 high"));
        QPushButton *action = popup->findChild<QPushButton *>(QStringLiteral("startupMessageAction"));
        QVERIFY(action);
        QCOMPARE(action->text(), QStringLiteral("查看"));
        // Closing by key counts as reading the message, so the unread count drops from 3 to 2.
        QTest::keyClick(popup, Qt::Key_Escape);
        QTRY_VERIFY(!m_window->currentStartupMessagePopup());
        QCOMPARE(m_window->unreadStartupMessageCount(), 2);
        m_window->activateWindow(); // as the desktop does when a dialog closes

        // The next one, an unapproved host: no action button.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->currentStartupMessagePopup(), TestSupport::kEventWaitMs);
        popup = m_window->currentStartupMessagePopup();
        QCOMPARE(popup->findChild<QLabel *>(QStringLiteral("startupMessageTitle"))->text(), QStringLiteral("标题 mid"));
        QVERIFY(!popup->findChild<QPushButton *>(QStringLiteral("startupMessageAction")));
        // The second way to close: the primary button. The third message is closed with reject,
        // and each of the three must mark its message as seen.
        popup->findChild<QPushButton *>(QStringLiteral("startupMessagePrimary"))->click();
        QTRY_VERIFY(!m_window->currentStartupMessagePopup());
        m_window->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->currentStartupMessagePopup(), TestSupport::kEventWaitMs);
        popup = m_window->currentStartupMessagePopup();
        QVERIFY(!popup->findChild<QPushButton *>(QStringLiteral("startupMessageAction"))); // plain http
        popup->reject();
        QTRY_COMPARE(m_window->unreadStartupMessageCount(), 0);

        m_window->showMessageCenter();
        QDialog *center = m_window->currentMessageCenter();
        // Messages already seen are still listed, all three of them, but the link rule of the
        // pop-up holds here too, so only "high" has an action button.
        QCOMPARE(center->findChildren<QFrame *>(QStringLiteral("messageCenterItem")).size(), 3);
        QCOMPARE(center->findChildren<QPushButton *>(QStringLiteral("messageCenterActionButton")).size(), 1);
        center->findChild<QPushButton *>(QStringLiteral("messageCenterClearButton"))->click();
        // Polled, as the cards may go away only on a later turn of the event loop.
        QTRY_COMPARE(center->findChildren<QFrame *>(QStringLiteral("messageCenterItem")).size(), 0);
        QVERIFY(center->findChild<QFrame *>(QStringLiteral("messageCenterEmptyCard")));
        QVERIFY(!center->findChild<QPushButton *>(QStringLiteral("messageCenterClearButton"))->isEnabled());
        center->accept();

        // Fetched again: all seen, so none pops up; unread until the center opens.
        m_window->onStartupMessagesChanged({message(QStringLiteral("high"), 9, QStringLiteral("https://example.com/new"))});
        QCOMPARE(m_window->unreadStartupMessageCount(), 1);
        // Pop-ups come from a timer, so their absence means something only after some time has
        // passed.
        QTest::qWait(1200);
        QVERIFY(!m_window->currentStartupMessagePopup());
        m_window->showMessageCenter();
        QCOMPARE(m_window->unreadStartupMessageCount(), 0);
        // Arrives while the center is open, so it counts as read at once and the badge stays at 0.
        m_window->onStartupMessagesChanged({message(QStringLiteral("fresh"), 1)});
        QCOMPARE(m_window->unreadStartupMessageCount(), 0);
        // Cards made while the center is open show at once.
        int shown = 0;
        // Uses the pointer from the first opening, so the test relies on the window reusing one
        // center dialog. Visibility is counted because a widget created under a visible parent
        // stays hidden until it is shown.
        for (QFrame *card : center->findChildren<QFrame *>(QStringLiteral("messageCenterItem")))
            shown += card->isVisible() ? 1 : 0;
        QCOMPARE(shown, m_window->loadedStartupMessages().size());
        center->accept();
    }

    // The phone prompt comes once a China day and closes on an account switch.
    void phonePromptOncePerDayAndRejectedOnSwitch()
    {
        // A copy of the real account state, changed to one without a phone number and with a
        // reward prompt, so the signed-in account itself is untouched.
        AccountViewState state = m_window->coordinator()->accountService()->accountState();
        state.phone.clear();
        state.authenticationProvider = AuthenticationProvider::Unspecified;
        state.bindPhoneRewardPrompt = BindPhoneRewardPrompt{true, true, true, 200};
        // Past the profile refresh that follows the sign-in, which would
        // replace the state given here.
        const auto *backend = m_window->findChild<FakeCommerceBackend *>();
        QVERIFY(backend);
        QVERIFY(TestSupport::waitUntilQuiet([backend] { return backend->pendingReplies() == 0; }));
        m_window->updatePhoneBindingPromptState(state);
        QVERIFY(m_window->phoneBindingPromptEligible());
        QVERIFY(!m_window->phoneBindingPromptBlocked());
        m_window->tryShowPhoneBindingPrompt();
        QVERIFY(m_window->currentPhoneBindingDialog());
        // A default state stands for no account; passing it has to close the open dialog, and that
        // counts as a dismissal.
        AccountViewState signedOut;
        m_window->updatePhoneBindingPromptState(signedOut);
        QTRY_VERIFY(!m_window->currentPhoneBindingDialog());
        // The same state that was eligible a moment ago, so only the dismissal can make the answer
        // differ.
        m_window->updatePhoneBindingPromptState(state);
        QVERIFY(!m_window->phoneBindingPromptEligible()); // dismissed today by the switch
        // Leaves time for a scheduled prompt to open by mistake.
        QTest::qWait(1700);
        QVERIFY(!m_window->currentPhoneBindingDialog());
    }
};

} // namespace

// The only way to the class from outside, as it sits in the unnamed namespace; the caller owns the
// object.
std::unique_ptr<QObject> makeStartupPopupsTest()
{
    return std::make_unique<StartupPopupsTest>();
}

#include "tst_StartupPopups.moc"
