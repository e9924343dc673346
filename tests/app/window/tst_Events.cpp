// Window events and the account: the close question over real running
// tasks, drops, edge resizing through the resize seam, the deferred account
// switch, the sign-out guard, the start-up recovery account, the about
// dialog, the title bar's actions and the dialog-button fitting.

#include "WindowTests.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/ScriptedTranslator.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/resources/GlossaryRepository.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"
#include "ui/views/WindowChrome.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QTest>

using TelvoApp::TaskActivityGuard;

namespace {

// Title and text become one string, so a single comparison covers both. The expected strings in
// these tests use the same " | " form.
QString modalLine(const UiTest::ModalRecord &record)
{
    return record.title + QStringLiteral(" | ") + record.text;
}

// Keeps the order in which the dialogs came, so comparing the list checks their number and
// sequence as well.
QStringList modalLines(const UiTest::ModalAnswerer &answerer)
{
    QStringList lines;
    for (const UiTest::ModalRecord &record : answerer.records())
        lines << modalLine(record);
    return lines;
}

// Sees what reaches the target after the application's filters.
class Arrivals : public QObject
{
public:
    int count = 0;
    // Counts presses and moves but not releases, and returns false so that the event goes on to
    // the widget as it would without the filter.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove)
            ++count;
        return false;
    }
};

// True when the event was consumed before it reached the target.
bool sendMouse(QWidget *target, QEvent::Type type, const QPoint &windowPoint, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // The point is given in window coordinates. Going through the global position gives the event
    // a local and a global point that agree, whichever child is the target.
    QWidget *window = target->window();
    const QPointF global = window->mapToGlobal(QPointF(windowPoint));
    QMouseEvent event(type, target->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
    Arrivals arrivals;
    // Qt runs the filters on the application object before those on the receiver. If an
    // application filter consumes the event, this one never sees it and the count stays 0.
    target->installEventFilter(&arrivals);
    QCoreApplication::sendEvent(target, &event);
    target->removeEventFilter(&arrivals);
    // A release is not counted by Arrivals, so the result for it is always false and says nothing
    // about whether it was consumed.
    return type != QEvent::MouseButtonRelease && arrivals.count == 0;
}

// A drag that enters the window and drops there; true when the drop was accepted.
bool dropOn(QWidget *window, const QList<QUrl> &urls)
{
    // Both events refer to this object without owning it, so it has to live until the drop has
    // been delivered.
    QMimeData data;
    data.setUrls(urls);
    // A real drag enters before it drops, so the window gets both events in that order. The answer
    // to the enter event is not checked; the drop's answer is the result.
    QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(200, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    // A drop event starts out as not accepted, so true means that the window took the drop.
    return drop.isAccepted();
}

} // namespace

// Most tests here drive the window by its public methods and signals and often track tasks by hand
// instead of running them; the close question uses a real scheduler. Where a dialog is expected, a
// ModalAnswerer is set up before the step that opens it.
class EventsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QSettings().clear();
        // Opened addresses are collected in a list that outlives a single test, and several tests
        // compare the whole list.
        UiTest::clearOpenedUrls();
    }

    // Two tasks held inside a real scheduler by a translator that blocks:
    // the close question counts 2; No keeps everything; Yes cancels both.
    void closeQuestionWithTwoRunningTasks()
    {
        // Supplies the fixtures path from which the drawing is read below.
        ZVK_REQUIRE_FIXTURES(fixtures);
        QSemaphore arrived;
        // Starts with no permits, so each call of the scripted translator waits at acquire until
        // the test releases some. That keeps both tasks unfinished for as long as the dialogs are
        // tested.
        QSemaphore gate;
        auto translator = std::make_shared<ScriptedTranslator>(
            ScriptedTranslator::Script([&arrived, &gate](const QList<TranslationRequest> &requests) {
                arrived.release();
                gate.acquire();
                QList<TranslationResult> results;
                for (const TranslationRequest &request : requests)
                    results << ScriptedTranslator::echo(request);
                return results;
            }));
        const auto releaseOnExit = qScopeGuard([&gate] { gate.release(100); });
        Scheduler scheduler;
        // Parser, writer, text processing and protection rules are the real ones; the translator
        // alone is scripted. The tasks thus pass through the actual pipeline up to the point where
        // they are held.
        scheduler.setParser(std::make_shared<NativeDxfParser>());
        scheduler.setWriter(std::make_shared<CadWriterRouter>());
        scheduler.setTranslator(translator);
        scheduler.setPreProcessor(std::make_shared<PreProcessor>());
        scheduler.setPostProcessor(std::make_shared<PostProcessor>());
        scheduler.setProtectionUnit(std::make_shared<RuleProtectionUnit>(
            TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json")));
        // Room for both tasks at once, so the second doesn't have to wait for the first, which
        // can't finish while the gate is shut.
        scheduler.setMaxConcurrentTasks(2);

        auto window = makeWindow();
        window->setScheduler(&scheduler);
        auto dir = TestSupport::makeTempDir();
        for (const QString &id : {QStringLiteral("task-a"), QStringLiteral("task-b")}) {
            TaskConfig config;
            // Both tasks read the same drawing but write to different files, task-a.dxf and
            // task-b.dxf, so they don't share an output.
            config.inputPath = fixtures + QStringLiteral("/cad/2000_TS1.dxf");
            config.outputPath = dir->filePath(id + QStringLiteral(".dxf"));
            config.sourceLang = QStringLiteral("en");
            config.targetLang = QStringLiteral("zh-CN");
            QCOMPARE(scheduler.submitTask(config, id), id);
        }
        // The test never calls trackTask here: the guard's count comes from the window following
        // the scheduler it was given. Both tasks have to be counted before the question is asked,
        // as its text contains the number.
        QTRY_COMPARE_WITH_TIMEOUT(window->activityGuard()->activeTaskCount(), 2, TestSupport::kEventWaitMs);

        {
            UiTest::ModalAnswerer answerer;
            answerer.answer(QStringLiteral("No"));
            // close() returns false when the window refuses the close event, which is what No has
            // to lead to.
            QVERIFY(!window->close());
            QCOMPARE(modalLines(answerer),
                     QStringList({"翻译任务正在运行 | 当前有 2 个任务未结束。是否取消这些任务并退出 App？"}));
            QVERIFY(window->isVisible());
            QCOMPARE(window->activityGuard()->activeTaskCount(), 2);
            QCOMPARE(scheduler.getStatus(QStringLiteral("task-a")) == TaskStatus::Cancelled, false);
        }
        {
            // A new answerer starts with no records, so the count of 1 below belongs to this
            // second attempt alone.
            UiTest::ModalAnswerer answerer;
            answerer.answer(QStringLiteral("Yes"));
            // The gate is still shut here, so closing must succeed without waiting for the
            // translator to return.
            QVERIFY(window->close());
            QCOMPARE(answerer.records().size(), 1);
            QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        }
        QVERIFY(!window->isVisible());
        // Every waiting call needs a permit of its own; 100 leaves plenty for calls still to come.
        // The translator then returns ordinary results, and the tasks must end as cancelled all
        // the same.
        gate.release(100);
        QTRY_COMPARE_WITH_TIMEOUT(window->activityGuard()->activeTaskCount(), 0, TestSupport::kEventWaitMs);
        QCOMPARE(scheduler.getStatus(QStringLiteral("task-a")), TaskStatus::Cancelled);
        QCOMPARE(scheduler.getStatus(QStringLiteral("task-b")), TaskStatus::Cancelled);
    }

    // The box column has the form that modalLine builds: title, " | ", text.
    void drops_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QString>("box");
        QTest::newRow("two files") << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/a.dxf")),
                                                  QUrl::fromLocalFile(QStringLiteral("/tmp/b.dxf"))}
                                   << "无法添加文件 | 请一次拖入一个文件或文件夹。";
        QTest::newRow("a web link") << QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/a.dxf"))}
                                    << "无法添加文件 | 仅支持本机文件或文件夹路径。";
        // An empty list gets the same message as two files, since the rule is exactly one item. A
        // single item that isn't local, or doesn't exist, gets a message of its own.
        QTest::newRow("no urls") << QList<QUrl>{} << "无法添加文件 | 请一次拖入一个文件或文件夹。";
        QTest::newRow("missing file") << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/nonexistent/a.dxf"))}
                                      << "无法读取路径 | 文件或文件夹不存在、无法读取，或者是当前不支持的快捷方式。";
    }

    void drops()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(QString, box);
        auto window = makeWindow();
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        // The box is compared straight after the drop without another wait, so it has to be shown
        // and answered while the drop is being handled.
        QVERIFY(!dropOn(window.get(), urls));
        QCOMPARE(modalLines(answerer), QStringList{box});
    }

    void dropOneFolder()
    {
        auto dir = TestSupport::makeTempDir();
        QFile file(dir->filePath(QStringLiteral("a.dxf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("0\nEOF\n");
        file.close();
        auto window = makeWindow();
        // The window starts in single-file mode. The dropped folder itself must switch the drawing
        // page to folder input, with no click on the switch.
        QVERIFY(dropOn(window.get(), {QUrl::fromLocalFile(dir->path())}));
        QCOMPARE(drawingInput(*window)->text(), QDir(dir->path()).absolutePath());
        QVERIFY(window->drawingView()->folderInputMode());
    }

    // The platform's resize is reached through the seam (offscreen it
    // refuses); a press 3 px inside an edge asks for it, 6 px does not.
    void edgeResizing_data()
    {
        // With a window 1000 wide, -3 becomes x = 997, two pixels from the last column 999. That
        // is why the row with -3 is called "right, 2 px".
        QTest::addColumn<QPoint>("point"); // negative: from the right or bottom
        // 0 means that no resize may be asked for. A corner combines two edges in one value, for
        // example top and left.
        QTest::addColumn<int>("edges");
        QTest::addColumn<int>("cursor"); // -1: none set
        QTest::newRow("left, 3 px") << QPoint(3, 300) << int(Qt::LeftEdge) << int(Qt::SizeHorCursor);
        QTest::newRow("left, 0 px") << QPoint(0, 300) << int(Qt::LeftEdge) << int(Qt::SizeHorCursor);
        QTest::newRow("left, 6 px") << QPoint(6, 300) << 0 << -1;
        QTest::newRow("right, 2 px") << QPoint(-3, 300) << int(Qt::RightEdge) << int(Qt::SizeHorCursor);
        QTest::newRow("top") << QPoint(400, 2) << int(Qt::TopEdge) << int(Qt::SizeVerCursor);
        QTest::newRow("bottom") << QPoint(400, -2) << int(Qt::BottomEdge) << int(Qt::SizeVerCursor);
        // Opposite corners share a cursor: top left and bottom right use one diagonal, top right
        // and bottom left the other.
        QTest::newRow("top left") << QPoint(1, 1) << int(Qt::TopEdge | Qt::LeftEdge) << int(Qt::SizeFDiagCursor);
        QTest::newRow("bottom right") << QPoint(-2, -2) << int(Qt::BottomEdge | Qt::RightEdge)
                                      << int(Qt::SizeFDiagCursor);
        QTest::newRow("top right") << QPoint(-2, 2) << int(Qt::TopEdge | Qt::RightEdge) << int(Qt::SizeBDiagCursor);
        QTest::newRow("bottom left") << QPoint(2, -2) << int(Qt::BottomEdge | Qt::LeftEdge)
                                     << int(Qt::SizeBDiagCursor);
    }

    void edgeResizing()
    {
        QFETCH(QPoint, point);
        QFETCH(int, edges);
        QFETCH(int, cursor);
        auto window = makeWindow();
        QList<int> asked;
        bool accept = true;
        // The handler stands in for the platform's resize and notes the edges asked for. It reads
        // accept by reference, so the test can change the answer later without installing a new
        // handler.
        window->setSystemResize([&asked, &accept](QWindow *, Qt::Edges wanted) {
            asked << int(wanted);
            return accept;
        });
        // Turns negative coordinates into points measured from the right or bottom of the window's
        // actual size.
        const QPoint at(point.x() < 0 ? window->width() + point.x() : point.x(),
                        point.y() < 0 ? window->height() + point.y() : point.y());
        // The event goes to the child under the point, as with a real mouse, so resizing has to
        // work even where child widgets cover the edge. childAt gives null on bare window area;
        // then the window itself is the target.
        QWidget *target = window->childAt(at) ? window->childAt(at) : window.get();

        // Moves without a button reach only the application's filters.
        sendMouse(target, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
        if (cursor < 0)
            QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);
        else
            QCOMPARE(int(window->cursor().shape()), cursor);

        const bool consumed = sendMouse(target, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        // The list must hold one entry at most: a corner is asked for in a single call with both
        // edges, and the move sent before must not have asked for anything.
        QCOMPARE(asked, edges ? QList<int>{edges} : QList<int>{});
        // A press that starts a resize must not reach the widget below it, while the press at 6 px
        // has to arrive there as usual.
        QCOMPARE(consumed, edges != 0);
        // Ends the press, so no button is left held down before the next one is sent.
        sendMouse(target, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        // Refused by the platform: the press goes on to its widget.
        accept = false;
        asked.clear();
        // Holds for all rows: at an edge the handler now refuses, and at 6 px it is not needed.
        QVERIFY(!sendMouse(target, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton));
        sendMouse(target, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);

        // Into the window: a resize cursor is unset, the normal one shows again.
        const QPoint inside(window->width() / 2, window->height() / 2);
        // The centre is far from every edge. Rows that never got a resize cursor must show the
        // arrow here too.
        sendMouse(window->childAt(inside), QEvent::MouseMove, inside, Qt::NoButton, Qt::NoButton);
        QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);
    }

    void noResizeWhenMaximised()
    {
        auto window = makeWindow();
        QList<int> asked;
        // This handler would accept any request, so an empty list means that the window did not
        // ask.
        window->setSystemResize([&asked](QWindow *, Qt::Edges wanted) {
            asked << int(wanted);
            return true;
        });
        window->showMaximized();
        QTRY_VERIFY(window->isMaximized());
        // Two pixels from the left edge would count as a hit in a normal window, as the rows for 0
        // and 3 px show.
        const QPoint at(2, window->height() / 2);
        sendMouse(window.get(), QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
        QCOMPARE(window->cursor().shape(), Qt::ArrowCursor);
        QVERIFY(!sendMouse(window.get(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton));
        QVERIFY(asked.isEmpty());
        // The frame follows: no margin, the maximised style.
        QWidget *frame = window->findChild<QWidget *>(QStringLiteral("applicationFrame"));
        // The frame gets its property when the change of window state has been processed, hence
        // the wait. The title bar has to carry the same value, and going back to normal must undo
        // it.
        QTRY_COMPARE(frame->property("maximized").toBool(), true);
        QCOMPARE(window->chrome()->property("maximized").toBool(), true);
        window->showNormal();
        QTRY_COMPARE(frame->property("maximized").toBool(), false);
    }

    // Signing in as another account while a task runs: everything keeps the
    // old account until the count falls to 0, then switches in one step.
    void deferredAccountSwitch()
    {
        auto window = makeWindow();
        TaskActivityGuard *guard = window->activityGuard();
        // With no task running, the switch takes effect before the call returns.
        window->applyAccountScope(QStringLiteral("account-a"));
        QCOMPARE(window->glossary()->accountScope(), QStringLiteral("account-a"));
        // Tracking an id by hand is enough to make the guard count a running task; no scheduler is
        // involved.
        guard->trackTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        // Serves as a marker: the text has to survive while the switch is pending and be gone once
        // it has happened.
        drawingInput(*window)->setText(QStringLiteral("/kept/while/running.dxf"));

        // The spaces are deliberate. The scope has to arrive trimmed, as "account-b".
        window->applyAccountScope(QStringLiteral(" account-b "));
        QVERIFY(window->isAccountScopeSwitchPending());
        QCOMPARE(window->currentAccountScope(), QStringLiteral("account-a"));
        QCOMPARE(window->glossary()->accountScope(), QStringLiteral("account-a"));
        QCOMPARE(window->drawingView()->taskPanel()->accountScope(), QStringLiteral("account-a"));
        QCOMPARE(drawingInput(*window)->text(), QStringLiteral("/kept/while/running.dxf"));

        // Finishing the last task performs the switch before finishTask returns, so the checks
        // follow without a wait.
        guard->finishTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        QVERIFY(!window->isAccountScopeSwitchPending());
        QCOMPARE(window->currentAccountScope(), QStringLiteral("account-b"));
        QCOMPARE(window->glossary()->accountScope(), QStringLiteral("account-b"));
        QCOMPARE(window->drawingView()->taskPanel()->accountScope(), QStringLiteral("account-b"));
        QVERIFY(drawingInput(*window)->text().isEmpty());

        // Back to the scope in force while a task runs: pending, then nothing.
        guard->trackTask(TaskActivityGuard::Cad, QStringLiteral("t2"));
        // The later request replaces the earlier one: account-c is asked for, then account-b,
        // which is already in force. Once the task ends, the window must be on account-b with
        // nothing pending, and account-c must not be applied.
        window->applyAccountScope(QStringLiteral("account-c"));
        window->applyAccountScope(QStringLiteral("account-b"));
        QVERIFY(window->isAccountScopeSwitchPending());
        drawingInput(*window)->setText(QStringLiteral("/stays.dxf"));
        guard->finishTask(TaskActivityGuard::Cad, QStringLiteral("t2"));
        QCOMPARE(window->currentAccountScope(), QStringLiteral("account-b"));
        QVERIFY(!window->isAccountScopeSwitchPending());
    }

    void glossaryCannotSwitch()
    {
        auto dir = TestSupport::makeTempDir();
        // A folder where the database file should be: it cannot open.
        const QString blocked = dir->filePath(QStringLiteral("glossary.sqlite"));
        // SQLite can't open a directory as a database file, so the failure comes about without any
        // change to permissions.
        QVERIFY(QDir().mkpath(blocked));
        // Has to be set before makeWindow, because the glossary repository is set up during
        // construction.
        qputenv("ZVK_GLOSSARY_DATABASE_PATH", QFile::encodeName(blocked));
        // Clears the variable even when a check fails and leaves the test early, so later tests
        // don't get the blocked path.
        const auto restore = qScopeGuard([] { qunsetenv("ZVK_GLOSSARY_DATABASE_PATH"); });
        auto window = makeWindow();
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        window->applyAccountScope(QStringLiteral("account-a"));
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().at(0).title, QStringLiteral("账号数据初始化失败"));
        // Only checked for not being empty; the exact wording of the reason is left open.
        QVERIFY(!answerer.records().at(0).text.isEmpty());
        // If the glossary can't follow, nothing else may switch either: the window and the task
        // panel both stay on the empty scope they started with.
        QCOMPARE(window->currentAccountScope(), QString());
        QCOMPARE(window->drawingView()->taskPanel()->accountScope(), QString());
    }

    void signOutRefusedWhileTasksRun()
    {
        auto window = makeWindow();
        // One task of each kind, so the 2 in the message shows that drawing and document tasks are
        // added together.
        window->activityGuard()->trackTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        window->activityGuard()->trackTask(TaskActivityGuard::Document, QStringLiteral("d1"));
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        // Sends the shell's signal directly in place of a click on the sign-out control.
        Q_EMIT window->shell()->logoutRequested();
        QCOMPARE(modalLines(answerer),
                 QStringList({"任务正在运行 | 当前有 2 个翻译任务正在运行。请等待任务结束或关闭 App "
                              "时选择取消任务，再退出账户。"}));
        // Tracked by hand, so they also have to be finished by hand before the window goes away.
        window->activityGuard()->finishTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        window->activityGuard()->finishTask(TaskActivityGuard::Document, QStringLiteral("d1"));
    }

    void startupRecoveryAccount()
    {
        auto window = makeWindow();
        QVERIFY(window->isStartupRecoveryEligible());
        // An empty account is not taken as the first sign-in: the window stays eligible and no
        // account is noted.
        window->syncStartupRecoveryAccount(QString());
        QCOMPARE(window->currentStartupRecoveryAccount(), QString());
        window->syncStartupRecoveryAccount(QStringLiteral(" first "));
        QCOMPARE(window->currentStartupRecoveryAccount(), QStringLiteral("first"));
        // Repeating the same account, or signing out in between, costs nothing. The name is
        // compared trimmed, so " first " and "first" are one account.
        window->syncStartupRecoveryAccount(QStringLiteral("first"));
        window->syncStartupRecoveryAccount(QString());
        QVERIFY(window->isStartupRecoveryEligible());
        // A second, different account ends the eligibility for good: returning to "first"
        // afterwards doesn't bring it back.
        window->syncStartupRecoveryAccount(QStringLiteral("second"));
        QVERIFY(!window->isStartupRecoveryEligible());
        window->syncStartupRecoveryAccount(QStringLiteral("first"));
        QVERIFY(!window->isStartupRecoveryEligible());

        // A new window is needed, as the first one can't become eligible again. Here a single
        // tracked task ends the eligibility, and finishing it doesn't restore it.
        auto other = makeWindow();
        other->activityGuard()->trackTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        QVERIFY(!other->isStartupRecoveryEligible());
        other->activityGuard()->finishTask(TaskActivityGuard::Cad, QStringLiteral("t1"));
        QVERIFY(!other->isStartupRecoveryEligible());

        auto third = makeWindow();
        // The signal alone is enough; no document task is tracked in this window.
        Q_EMIT third->documentView()->translationAttemptStarted();
        QVERIFY(!third->isStartupRecoveryEligible());
    }

    void aboutDialogAndNotice()
    {
        auto dir = TestSupport::makeTempDir();
        // Lays out a program folder with bin and Resources side by side. The window is told that
        // bin holds the executable, and the notice is then looked for in the neighbouring
        // Resources.
        QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("bin"))));
        QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("Resources"))));
        auto window = makeWindow();
        window->setExecutableDirectory(dir->filePath(QStringLiteral("bin")));
        // Returns while the dialog is open, so the test can look it up by its object name and work
        // with it.
        window->showAboutDialog();
        auto *dialog = window->findChild<QDialog *>(QStringLiteral("aboutDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("关于我们"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("aboutName"))->text(), QStringLiteral("泰沃CAD Translator"));
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("aboutVersion"))->text().startsWith(QLatin1Char('V')));
        const QString notice = dialog->findChild<QLabel *>(QStringLiteral("aboutNotice"))->text();
        QVERIFY(notice.contains(QStringLiteral("Example Co. All rights reserved.<br/>")));
        QVERIFY(notice.contains(QStringLiteral("本软件包含受各自开源许可证约束的第三方组件。")));
        QVERIFY(notice.contains(QStringLiteral("联系邮箱：<a href=\"mailto:support@example.com\">")));
        QVERIFY(notice.contains(QStringLiteral("更多请打开 <a href=\"https://www.example.com\">")));
        QVERIFY(UiTest::textFitProblems(dialog).isEmpty());

        auto *licenses = dialog->findChild<QPushButton *>(QStringLiteral("aboutOpenSourceLicensesButton"));
        {
            // Resources exists at this point but is empty, so the click must lead to a message and
            // not open anything.
            UiTest::ModalAnswerer answerer;
            answerer.answer(QStringLiteral("OK"));
            licenses->click();
            QCOMPARE(modalLines(answerer),
                     QStringList({"开源许可证 | 未找到随程序发布的开源许可证文件，请重新安装完整版本。"}));
        }
        const QString noticeFile = dir->filePath(QStringLiteral("Resources/OPEN_SOURCE_SOFTWARE_NOTICE.txt"));
        QFile file(noticeFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("notice\n");
        file.close();
        // The dialog stayed open while the file was created. The same button now finds it, so the
        // lookup has to happen at the click and not when the dialog is built.
        licenses->click();
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl::fromLocalFile(QFileInfo(noticeFile).absoluteFilePath())});
        QVERIFY(UiTest::clickButton(dialog, QStringLiteral("关闭")));
        // A closed dialog has to be deleted, not just hidden. That may happen later in the event
        // loop, hence the wait.
        QTRY_VERIFY(!window->findChild<QDialog *>(QStringLiteral("aboutDialog")));
    }

    void titleBarActions()
    {
        auto window = makeWindow();
        // The title bar only sends signals; these checks cover what the window does with them:
        // open a page in the browser, switch the shell's page, or open a dialog.
        Q_EMIT window->chrome()->accountRequested();
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/account/profile"))});
        Q_EMIT window->chrome()->contactRequested();
        QCOMPARE(window->shell()->currentPage(), TelvoCommerce::CommerceShell::Page::Support);
        Q_EMIT window->chrome()->aboutRequested();
        QTRY_VERIFY(window->findChild<QDialog *>(QStringLiteral("aboutDialog")));
        window->findChild<QDialog *>(QStringLiteral("aboutDialog"))->accept();
        // Empties the list filled by the account page, so the checks below see the direct
        // openWebPage calls alone.
        UiTest::clearOpenedUrls();
        // An empty address must be ignored without opening anything.
        MainWindow::openWebPage(window.get(), QUrl());
        QVERIFY(UiTest::openedUrls().isEmpty());
        MainWindow::openWebPage(window.get(), QUrl(QStringLiteral("https://www.example.com/oda.html")));
        QCOMPARE(UiTest::openedUrls().size(), 1);
    }

    // The first two texts are there for the fixed minimum width, the long one for a button that
    // grows with its text.
    void fitDialogButton_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("short") << QStringLiteral("OK");
        QTest::newRow("long") << QStringLiteral("立即更新到最新版本并重新启动");
    }

    void fitDialogButton()
    {
        QFETCH(QString, text);
        QPushButton button(text);
        // Measured with the button's own font, so the expected size follows whichever font the
        // machine provides.
        const int width = button.fontMetrics().horizontalAdvance(text);
        MainWindow::fitDialogButton(&button);
        // A null button has to be accepted and do nothing.
        MainWindow::fitDialogButton(nullptr);
        // Up to 32 pixels of text the width is 58, above that the text plus 26. The two rules meet
        // without a jump: 32 gives 58 and 33 gives 59. The empty text has a width of 0 and so gets
        // 58.
        QCOMPARE(button.size(), QSize(width <= 32 ? 58 : width + 26, 32));
        // The fixed policy keeps a layout from stretching the button beyond the size just worked
        // out.
        QCOMPARE(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
};

// Hands the tests out as a QObject, so the caller needs no definition of the class; the caller
// owns the object.
std::unique_ptr<QObject> makeEventsTest()
{
    return std::make_unique<EventsTest>();
}

#include "tst_Events.moc"
