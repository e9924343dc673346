// The update check of the main window against the commerce stand-in over
// TLS: the request, failures, the dialog, the mandatory state across both
// pages and the download page.

#include "UpdateTests.h"
#include "UpdateWindowSupport.h"

#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/WindowChrome.h"

#include <QAction>
#include <QJsonArray>
#include <QSettings>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>

namespace {

const QString route = QStringLiteral("/app-update/latest");

QJsonObject newer(const QString &version = QStringLiteral("1.2.0"))
{
    return QJsonObject{{"version", version},
                       {"title", ""},
                       {"releaseNotes", QJsonArray{"更快的图纸解析", "修复导出问题"}},
                       {"releaseDate", "2026-11-02T08:30:00Z"}};
}

// An answer that locks the window. The empty summary makes the dialog fall back to its own text
// about the unsupported version, and the download page is on the host the window accepts.
QJsonObject mandatoryManifest()
{
    return QJsonObject{{"version", "9.9.9"}, {"mandatory", true}, {"summary", ""},
                       {"downloadPageUrl", "https://www.example.com/dl/9.9.9"}};
}

// Gives an empty string when the action is missing, so a comparison with the expected label fails
// instead of dereferencing null.
QString menuUpdateText(MainWindow &window)
{
    for (QAction *action : window.chrome()->findChildren<QAction *>()) {
        if (action->objectName() == QLatin1String("windowUpdateAction"))
            return action->text();
    }
    return {};
}

// Found by its label because that changes with the lock: "翻译" matches the normal label and "更新"
// matches "必须更新后继续". The first match in child order wins, so a new button on that page with either
// word in its text could be picked instead. Null if nothing matches.
QPushButton *documentStart(MainWindow &window)
{
    for (QPushButton *button : window.documentView()->findChildren<QPushButton *>()) {
        if (button->text().contains(QStringLiteral("翻译")) || button->text().contains(QStringLiteral("更新")))
            return button;
    }
    return nullptr;
}

// Resident memory of this process, in KiB.
long residentKiB()
{
    // Without a readable /proc both readings are -1 and their difference is 0. The oversized-reply
    // test then rests on its count of streamed bytes alone.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the text is read in one go rather than line by line
    // until atEnd().
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Dropping the six characters of "VmRSS:" and trimming turns "VmRSS:   51200 kB" into
        // "51200 kB", whose first field gives 51200.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Replies for the route are used up in the order they were queued: the first goes to the window's
// automatic check, the next to the check a dialog makes when it opens. The first reply must
// therefore be queued before the window is created. Most tests read the automatic result straight
// after openUpdateWindow(); its false argument serves the case that needs the request still in
// flight. Q_OBJECT in a .cpp file is why the generated .moc is included at the end.
class UpdateCheckTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CommerceStandin> m_standin;

private Q_SLOTS:
    // QtTest runs this before each test function and each data row, so queued replies and request
    // counts never carry over. The list of opened URLs does not belong to any window and is
    // compared as a whole, so it has to be emptied here.
    void init()
    {
        m_standin = std::make_unique<CommerceStandin>();
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
        UiTest::clearOpenedUrls();
    }

    // Runs after the test function has returned, also when it failed. The window is a local of
    // that function, so it is gone before the server it talks to.
    void cleanup() { m_standin.reset(); }

    // The automatic check: the request as the service sees it, and an
    // answer that is not newer clears the title-bar mark and opens nothing.
    void automaticRequestCarriesQueryAndHeaders()
    {
        // Version parts compare as numbers: 25 equals 025, so "0.9.25" is the running "0.9.025"
        // and not an update. Compared as text it would rank higher, since '2' sorts after '0', and
        // the mark and dialog would appear.
        m_standin->enqueueFor(route, manifestReply(QJsonObject{{"version", "0.9.25"}}));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        const auto requests = updateRequests(*m_standin);
        // Must come before constFirst(), which needs a non-empty list.
        QCOMPARE(requests.size(), 1);
        const LoopbackHttpsServer::Request &request = requests.constFirst();
        QCOMPARE(request.method, QByteArray("GET"));
        // The recorded path still carries the query; QUrl splits the two so that each is checked
        // separately.
        const QUrl url(QString::fromUtf8(request.path));
        QCOMPARE(url.path(), m_standin->baseUrl().path() + route);
        // The expected query below spells out x86_64. On another CPU the test stops here with a
        // plain reason rather than at a long string comparison.
        QCOMPARE(QSysInfo::currentCpuArchitecture(), QStringLiteral("x86_64"));
        // Compared as one string, which also pins the order of the parameters and rules out extra
        // ones.
        QCOMPARE(url.query(), QStringLiteral("appId=telvocad-translator&platform=macos&arch=x86_64&channel=stable"
                                             "&version=0.9.025"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("X-App-Key"), m_standin->appKey().toUtf8());
        QCOMPARE(request.header("X-Client-App"), QByteArray("telvocad"));
        QCOMPARE(request.header("X-Client-App-Name"), QByteArray("TelvoCAD Translator"));
        QCOMPARE(request.header("X-Client-Platform"), QByteArray("macos"));
        QCOMPARE(request.header("X-Client-Version"), QByteArray("0.9.025"));
        QVERIFY(!request.hasHeader("Authorization"));

        QVERIFY(!window->isUpdateDialogPending());
        QVERIFY(!window->isMandatoryUpdateRequired());
        QCOMPARE(menuUpdateText(*window), QStringLiteral("检查更新"));
        QTest::qWait(900); // the dispatcher runs and finds nothing due
        QVERIFY(!window->currentUpdateDialog());
    }

    // A newer version found automatically: the title bar names it and the
    // dispatcher opens the dialog once per run of the application.
    void newerVersionOpensTheDialogOnce()
    {
        m_standin->enqueueFor(route, manifestReply(newer()));
        // Same answer again, for the check the dialog makes on opening. The count of 2 further
        // down confirms that both were fetched.
        m_standin->enqueueFor(route, manifestReply(newer()));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        // The automatic answer alone sets this label; the dialog has not been waited for yet.
        QCOMPARE(menuUpdateText(*window), QStringLiteral("检查更新  ·  V1.2.0"));
        QTRY_VERIFY_WITH_TIMEOUT(window->currentUpdateDialog(), TestSupport::kEventWaitMs);
        // The pending mark falls once the dialog opens, so the dispatcher has nothing left to open
        // later.
        QVERIFY(!window->isUpdateDialogPending());
        // Opening runs a manual check; its answer fills the dialog.
        QTRY_COMPARE(statusTitle(*window), QStringLiteral("发现新版本 V1.2.0"));
        QCOMPARE(statusMessage(*window), QStringLiteral("可前往官网下载安装新版。"));
        // The running version is shown as written, with its leading zero, although comparisons
        // treat 025 as 25.
        QCOMPARE(dialogLabel(*window, "updateVersionMeta")->text(),
                 QStringLiteral("当前版本：V0.9.025    最新版本：V1.2.0    更新类型：常规更新"));
        QCOMPARE(dialogLabel(*window, "updateReleaseNotes")->text(),
                 QStringLiteral("本次更新：\n• 更快的图纸解析\n• 修复导出问题"));
        // Only the date is compared; the time of day shown after it is left open.
        QVERIFY(dialogLabel(*window, "updateReleaseDate")->text().startsWith(QStringLiteral("发布时间：2026-11-02 ")));
        QVERIFY(dialogButton(*window, "updatePrimaryButton")->isEnabled());
        QCOMPARE(window->currentUpdateDialog()->windowTitle(), QStringLiteral("检查更新"));
        QCOMPARE(updateRequests(*m_standin).size(), 2);

        window->currentUpdateDialog()->close();
        QTRY_VERIFY(!window->currentUpdateDialog());
        // Longer than the 900 ms another test gives the dispatcher to run, so a second opening
        // would show up here. The unchanged request count also rules out a further check.
        QTest::qWait(1200);
        QVERIFY(!window->currentUpdateDialog());
        QCOMPARE(updateRequests(*m_standin).size(), 2);
    }

    // The dialog opened while the automatic request is in flight joins it:
    // one request, the answer shown there, no second dialog by itself.
    void manualCheckJoinsTheAutomaticOne()
    {
        // The delay keeps the automatic request in flight long enough for the dialog to be opened
        // on top of it.
        m_standin->enqueueFor(route, manifestReply(newer(), 1200));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()), false);
        QTRY_VERIFY_WITH_TIMEOUT(window->isUpdateCheckInFlight(), TestSupport::kEventWaitMs);
        window->showUpdateDialog();
        QDialog *dialog = window->currentUpdateDialog();
        QVERIFY(dialog);
        QCOMPARE(statusTitle(*window), QStringLiteral("正在连接更新服务"));
        // While a request is in flight the button is off, so it cannot start a second one.
        QVERIFY(!dialogButton(*window, "updateRecheckButton")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window->isUpdateCheckInFlight(), TestSupport::kEventWaitMs);
        QVERIFY(!window->isAutomaticUpdateCheckRunning());
        // The dialog is already open and shows the answer, so the automatic check must not leave
        // another opening pending.
        QVERIFY(!window->isUpdateDialogPending());
        QCOMPARE(statusTitle(*window), QStringLiteral("发现新版本 V1.2.0"));
        QVERIFY(dialogButton(*window, "updateRecheckButton")->isEnabled());
        QTest::qWait(1000);
        // Comparing the pointer shows that it is still the same dialog, neither closed nor
        // replaced.
        QCOMPARE(window->currentUpdateDialog(), dialog);
        QCOMPARE(updateRequests(*m_standin).size(), 1);
    }

    // Opened before the automatic check starts: at 1800 ms that check finds
    // the dialog's request in flight and sends nothing.
    void automaticCheckJoinsAnEarlyDialog()
    {
        // The answer has to outlast the automatic check's start: 2500 ms against 1800 ms leaves
        // 700 ms in which both overlap. A shorter delay could let the request finish first, and
        // the automatic check would then send its own.
        m_standin->enqueueFor(route, manifestReply(newer(), 2500));
        // Built directly because the dialog has to open before the automatic check has started,
        // whereas the other tests look at the window after that point.
        auto window = std::make_unique<MainWindow>(nullptr, updateTestKeyring(), nullptr, updateTestSettings(m_standin.get()));
        window->show();
        window->showUpdateDialog();
        // Holds without running the event loop: showUpdateDialog() starts its request before it
        // returns.
        QVERIFY(window->isUpdateCheckInFlight());
        QTRY_VERIFY_WITH_TIMEOUT(!window->isAutomaticUpdateCheckRunning(), TestSupport::kEventWaitMs);
        // The automatic check ending must not end the dialog's request, which is still waiting for
        // its delayed answer.
        QVERIFY(window->isUpdateCheckInFlight());
        QTRY_COMPARE_WITH_TIMEOUT(statusTitle(*window), QStringLiteral("发现新版本 V1.2.0"), TestSupport::kEventWaitMs);
        QVERIFY(!window->isUpdateDialogPending());
        QCOMPARE(updateRequests(*m_standin).size(), 1);
    }

    void failuresAreShownInTheDialog_data()
    {
        // Selects the set-up as well as the expected message. Kinds 0, 1 and 3 differ in the
        // queued reply, kind 2 in the base URL; kind 3 falls to the default branch of the switch.
        QTest::addColumn<int>("kind");
        QTest::newRow("time-out") << 0;
        QTest::newRow("HTTP 503") << 1;
        QTest::newRow("refused port") << 2;
        QTest::newRow("refused by the parser") << 3;
    }

    void failuresAreShownInTheDialog()
    {
        QFETCH(int, kind);
        BuildSettings settings = updateTestSettings(m_standin.get());
        if (kind == 2) {
            // Listening without a port number lets the system choose a free one. The server closes
            // at the end of this block, so its port is read before that, and later connections to
            // it are refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            settings.commerceBaseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/relayhub/proxy").arg(closed.serverPort()));
        }
        // The running version itself: the automatic check sets no mark and opens no dialog, so the
        // failure seen below comes from the manual check. With the refused port neither this reply
        // nor the next is fetched.
        m_standin->enqueueFor(route, manifestReply(QJsonObject{{"version", "0.9.025"}}));
        // The time limit and the failing reply are set only after the automatic check, so they act
        // on the dialog's check alone.
        auto window = openUpdateWindow(settings);
        // A short limit only where the time-out is the case: an answer on a
        // busy machine may take longer.
        window->setUpdateCheckTimeout(kind == 0 ? 300 : TestSupport::kEventWaitMs);
        LoopbackHttpsServer::Reply reply;
        // A reply that never comes leaves the 300 ms limit as the only way for the check to end.
        // In kind 3 the transport succeeds with HTTP 200 and code 0, yet "success": false makes it
        // a failure.
        if (kind == 0)
            reply.never = true;
        else if (kind == 1)
            reply = LoopbackHttpsServer::Reply::json(503, "{\"message\":\"busy\"}");
        else if (kind == 3)
            reply = LoopbackHttpsServer::Reply::json(200, "{\"code\":0,\"message\":\"维护中\",\"success\":false}");
        m_standin->enqueueFor(route, reply);
        window->showUpdateDialog();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isUpdateCheckInFlight(), TestSupport::kEventWaitMs);
        QCOMPARE(statusTitle(*window), QStringLiteral("更新检查失败"));
        QCOMPARE(dialogLabel(*window, "updateStatusTitle")->styleSheet(), QStringLiteral("color: #b42318;"));
        const QString message = statusMessage(*window);
        switch (kind) {
        case 0:
            QCOMPARE(message, QStringLiteral("连接更新服务超时，请稍后重试。"));
            break;
        case 1:
            // The wording before the status is left open; the text must start with a non-blank
            // character and end in " (HTTP 503)".
            QVERIFY2(QRegularExpression(QStringLiteral("^\\S.* \\(HTTP 503\\)$")).match(message).hasMatch(),
                     qPrintable(message));
            QVERIFY(!message.contains(QStringLiteral("超时")));
            break;
        case 2:
            // The text for a refused connection is not pinned, only that there is one. No HTTP
            // answer arrived, so it must not mention a status.
            QVERIFY(!message.isEmpty());
            QVERIFY2(!message.contains(QStringLiteral("HTTP")), qPrintable(message));
            break;
        default:
            // The service's own message is shown unchanged.
            QCOMPARE(message, QStringLiteral("维护中"));
        }
        QCOMPARE(dialogButton(*window, "updatePrimaryButton")->text(), QStringLiteral("不可用"));
        QVERIFY(!dialogButton(*window, "updatePrimaryButton")->isEnabled());
        // After a failure checking again is the one way on, so this button has to come back while
        // the download stays off.
        QVERIFY(dialogButton(*window, "updateRecheckButton")->isEnabled());
    }

    void notConfigured_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("appKey");
        // Each row spoils one condition and keeps the others usable: the key, the base URL, or the
        // https scheme.
        QTest::newRow("no key") << "https://127.0.0.1:9/relayhub/proxy" << "";
        QTest::newRow("no base URL") << "" << "key";
        QTest::newRow("plain http") << "http://127.0.0.1:9/relayhub/proxy" << "key";
    }

    void notConfigured()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, appKey);
        BuildSettings settings = updateTestSettings(nullptr);
        settings.commerceBaseUrl = QUrl(baseUrl);
        settings.commerceAppKey = appKey;
        auto window = openUpdateWindow(settings);
        QVERIFY(!window->isAutomaticUpdateCheckRunning());
        window->showUpdateDialog();
        // Read straight after the call, before the event loop could finish a request, so it shows
        // that none was started.
        QVERIFY(!window->isUpdateCheckInFlight());
        QCOMPARE(statusTitle(*window), QStringLiteral("更新服务未配置"));
        QCOMPARE(statusMessage(*window), QStringLiteral("当前安装包没有可用的在线更新地址。"));
        QCOMPARE(dialogButton(*window, "updatePrimaryButton")->text(), QStringLiteral("不可用"));
        QVERIFY(!dialogButton(*window, "updatePrimaryButton")->isEnabled());
    }

    void latestVersionNeedsNoUpdate()
    {
        // The automatic check finds a newer version; the dialog it opens asks
        // again and hears that the running version is the latest.
        m_standin->enqueueFor(route, manifestReply(newer()));
        // A leading "v" is ignored and 25 equals 025, so this is the running version. The notes
        // come as a plain string instead of an array, and stay hidden because there is nothing to
        // install.
        m_standin->enqueueFor(route, manifestReply(QJsonObject{{"version", "v0.9.25"}, {"releaseNotes", "a;b"}}));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        QTRY_VERIFY_WITH_TIMEOUT(window->currentUpdateDialog(), TestSupport::kEventWaitMs);
        QTRY_COMPARE(statusTitle(*window), QStringLiteral("当前已是最新版本"));
        QCOMPARE(statusMessage(*window), QStringLiteral("本机版本 V0.9.025 暂无可用更新。"));
        QCOMPARE(dialogButton(*window, "updatePrimaryButton")->text(), QStringLiteral("无需更新"));
        QVERIFY(!dialogButton(*window, "updatePrimaryButton")->isEnabled());
        // isHidden() tells whether the widget itself was hidden, whatever the state of its
        // parents.
        QVERIFY(dialogLabel(*window, "updateReleaseDate")->isHidden());
        QVERIFY(window->currentUpdateDialog()->findChild<QWidget *>(QStringLiteral("updateReleaseNotesScroll"))->isHidden());
        // The dialog's answer replaces the automatic one, so the "V1.2.0" mark in the title bar
        // goes away again.
        QCOMPARE(menuUpdateText(*window), QStringLiteral("检查更新"));
    }

    // A reply that grows past 256 KiB is cut off while it arrives: the
    // stand-in streams 64 MiB, announced or not, and the window keeps at most
    // a few hundred KiB of it.
    void oversizedReplyIsCutOff_data()
    {
        // Negative values select how the length is sent: -1 announces it in the header, -2 leaves
        // it out. Without an announcement the window can only notice the excess by counting what
        // arrives.
        QTest::addColumn<qint64>("announced");
        QTest::newRow("length announced") << qint64(-1);
        QTest::newRow("length not announced") << qint64(-2);
    }

    void oversizedReplyIsCutOff()
    {
        QFETCH(qint64, announced);
        m_standin->enqueueFor(route, manifestReply(QJsonObject{{"version", "0.9.025"}}));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        // 256 times the limit of 256 KiB, so a window that read to the end would stand out in both
        // the byte count and the memory.
        const qint64 size = 64LL * 1024 * 1024;
        LoopbackHttpsServer::Reply huge;
        huge.streamBytes = size;
        huge.contentLength = announced;
        m_standin->enqueueFor(route, huge);
        // Taken once the window is up, so its own memory does not count as growth.
        const long before = residentKiB();
        window->showUpdateDialog();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isUpdateCheckInFlight(), TestSupport::kEventWaitMs);
        const long growth = residentKiB() - before;
        QCOMPARE(statusTitle(*window), QStringLiteral("更新检查失败"));
        QCOMPARE(statusMessage(*window), QStringLiteral("更新清单超过允许大小。"));
        // The server learns of the broken connection only some time after the window has dropped
        // it, hence the polling.
        QTRY_COMPARE(m_standin->server().streamsCutShort(), 1);
        // Far above 256 KiB because the server may already have written data into socket buffers
        // before the abort reaches it, yet an eighth of the full stream.
        QVERIFY2(m_standin->server().streamedBytes() < 8LL * 1024 * 1024,
                 qPrintable(QString::number(m_standin->server().streamedBytes())));
        // In KiB, so the bound is 24 MiB: room for the dialog, but well below the 64 MiB that
        // keeping the whole reply would take.
        QVERIFY2(growth < 24 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(growth)));
    }

    // A mandatory answer locks the dialog and both pages until a later
    // answer lifts it.
    void mandatoryUpdateLocksUntilLifted()
    {
        m_standin->enqueueFor(route, manifestReply(mandatoryManifest()));
        m_standin->enqueueFor(route, manifestReply(mandatoryManifest()));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        // The automatic answer already locks the window and both start buttons, before any dialog
        // is on screen.
        QVERIFY(window->isMandatoryUpdateRequired());
        QCOMPARE(window->drawingView()->startButton()->text(), QStringLiteral("必须更新后继续"));
        QVERIFY(!window->drawingView()->startButton()->isEnabled());
        QPushButton *documentButton = documentStart(*window);
        QVERIFY(documentButton);
        QCOMPARE(documentButton->text(), QStringLiteral("必须更新后继续"));
        QVERIFY(!documentButton->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(window->currentUpdateDialog(), TestSupport::kEventWaitMs);
        QDialog *dialog = window->currentUpdateDialog();
        QTRY_COMPARE(statusTitle(*window), QStringLiteral("发现新版本 V9.9.9"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("必须更新"));
        QCOMPARE(statusMessage(*window), QStringLiteral("当前版本已不再受支持，请先更新后继续使用。"));
        QVERIFY(dialogButton(*window, "updateDialogCloseButton")->isHidden());
        QVERIFY(!dialogButton(*window, "updateExitButton")->isHidden());
        QVERIFY(dialogLabel(*window, "updateVersionMeta")->text().endsWith(QStringLiteral("更新类型：重要更新")));

        // Neither Escape nor a close request dismisses it.
        QTest::keyClick(dialog, Qt::Key_Escape);
        dialog->close();
        // Lets queued events run first, so a dialog that was closing or awaiting deletion would be
        // noticed.
        QTest::qWait(50);
        QCOMPARE(window->currentUpdateDialog(), dialog);
        QVERIFY(dialog->isVisible());

        // A failed check keeps the download reachable.
        m_standin->enqueueFor(route, LoopbackHttpsServer::Reply::json(503, "{}"));
        dialogButton(*window, "updateRecheckButton")->click();
        // A different heading from the ordinary "更新检查失败": a failed check neither lifts the lock
        // nor forgets the manifest received earlier.
        QTRY_COMPARE(statusTitle(*window), QStringLiteral("仍需完成重要更新"));
        QCOMPARE(dialogButton(*window, "updatePrimaryButton")->text(), QStringLiteral("前往下载"));
        QVERIFY(dialogButton(*window, "updatePrimaryButton")->isEnabled());
        QVERIFY(window->isMandatoryUpdateRequired());

        // "前往下载" opens the approved page the manifest named.
        dialogButton(*window, "updatePrimaryButton")->click();
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/dl/9.9.9"))});

        // A later answer that is not mandatory lifts it all.
        m_standin->enqueueFor(route, manifestReply(newer()));
        dialogButton(*window, "updateRecheckButton")->click();
        QTRY_COMPARE(statusTitle(*window), QStringLiteral("发现新版本 V1.2.0"));
        // The newest answer decides, not the highest version seen: 1.2.0 replaces 9.9.9 and takes
        // the lock with it.
        QVERIFY(!window->isMandatoryUpdateRequired());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("检查更新"));
        QVERIFY(!dialogButton(*window, "updateDialogCloseButton")->isHidden());
        QVERIFY(dialogButton(*window, "updateExitButton")->isHidden());
        QVERIFY(window->drawingView()->startButton()->isEnabled());
        QVERIFY(window->drawingView()->startButton()->text().contains(QStringLiteral("开始翻译")));
        QVERIFY(documentButton->isEnabled());
        // The same key that was ignored under the lock now closes the dialog.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!window->currentUpdateDialog());
    }

    void exitButtonClosesTheWindow_data()
    {
        QTest::addColumn<QString>("answer"); // to the running-task question; empty: no task
        QTest::newRow("no task") << QString();
        QTest::newRow("task running, kept") << "No";
        QTest::newRow("task running, cancelled") << "Yes";
    }

    // "退出应用" closes the window, which may then close the dialog; with a
    // task running it asks first, and "No" keeps both.
    void exitButtonClosesTheWindow()
    {
        QFETCH(QString, answer);
        m_standin->enqueueFor(route, manifestReply(mandatoryManifest()));
        m_standin->enqueueFor(route, manifestReply(mandatoryManifest()));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        QTRY_VERIFY_WITH_TIMEOUT(window->currentUpdateDialog(), TestSupport::kEventWaitMs);
        QDialog *dialog = window->currentUpdateDialog();
        // Entering the task with the guard is enough to bring up the question; no translation has
        // to run.
        if (!answer.isEmpty())
            window->activityGuard()->trackTask(TelvoApp::TaskActivityGuard::Cad, QStringLiteral("task-1"));
        {
            // Made just before the click so that it sees only the question
            // (the update dialog is modal too), and gone before the loop runs.
            UiTest::ModalAnswerer answerer;
            if (!answer.isEmpty())
                answerer.answer(answer);
            // The question is answered within this call, so the records are complete when it
            // returns.
            dialogButton(*window, "updateExitButton")->click();
            QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join('\n')));
            QCOMPARE(answerer.records().size(), answer.isEmpty() ? 0 : 1);
            if (!answer.isEmpty()) {
                QCOMPARE(answerer.records().constFirst().title, QStringLiteral("翻译任务正在运行"));
                QCOMPARE(answerer.records().constFirst().text,
                         QStringLiteral("当前有 1 个任务未结束。是否取消这些任务并退出 App？"));
            }
        }
        if (answer == QLatin1String("No")) {
            QTest::qWait(50);
            QVERIFY(window->isVisible());
            QCOMPARE(window->currentUpdateDialog(), dialog);
            QVERIFY(dialog->isVisible());
            QVERIFY(window->isMandatoryUpdateRequired());
            // Leaves no tracked task behind when the window is destroyed on return.
            window->activityGuard()->finishTask(TelvoApp::TaskActivityGuard::Cad, QStringLiteral("task-1"));
            return;
        }
        // Reached without a task and after "Yes": the window goes first, and the locked dialog,
        // which refuses a plain close, must then go as well.
        QTRY_VERIFY(!window->isVisible());
        QTRY_VERIFY(!window->currentUpdateDialog());
    }

    // A CAD run still in preparation is abandoned by a mandatory answer.
    void mandatoryAnswerAbandonsCadPreparation()
    {
        m_standin->enqueueFor(route, manifestReply(QJsonObject{{"version", "0.9.025"}}));
        // The window is given plain pointers to these two. Declared before it, they are destroyed
        // after it.
        Scheduler scheduler;
        DeepSeekTranslator translator;
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        window->setScheduler(&scheduler);
        window->setTranslator(&translator);
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("a.dxf"));
        // A minimal drawing, an empty ENTITIES section followed by EOF, so that the start button
        // has an input file to work with.
        QVERIFY(TestSupport::writeFile(input, "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n"));
        window->setInputPath(input);
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);

        UiTest::ModalAnswerer answerer;
        quint64 epoch = 0;
        // Set up before the click, since the callback runs while the sign-in dialog is open and
        // plays the whole scenario from there.
        answerer.answerWith([&](QWidget *modal) {
            // Closes the dialog on every way out of the callback. A failed QVERIFY returns early,
            // and without this the dialog would stay open.
            const auto closeModal = qScopeGuard([modal] { QMetaObject::invokeMethod(modal, "reject"); });
            // Signing in is part of the preparation: the answer lands now.
            QVERIFY2(window->isCadAccessPending(), qPrintable(UiTest::describe(modal)));
            // The address is kept so that the later comparison shows the run was not replaced.
            // Only then do the two epochs come from the same counter and say something about a
            // late reply.
            CadRun *const run = &window->cadRun();
            epoch = run->replyEpoch();
            m_standin->enqueueFor(route, manifestReply(mandatoryManifest()));
            // Called directly because the sign-in dialog is in front and the update dialog is not
            // part of this case.
            window->beginUpdateCheck(false);
            // Spins the event loop inside the callback, so the answer lands while the sign-in
            // dialog is still open.
            QTRY_VERIFY_WITH_TIMEOUT(window->isMandatoryUpdateRequired(), TestSupport::kEventWaitMs);
            QVERIFY(!window->isCadAccessPending());
            QVERIFY(!window->isCadRunActive());
            // The sign-in's reply on its way no longer counts.
            QCOMPARE(&window->cadRun(), run);
            QVERIFY(run->replyEpoch() > epoch);
        });
        window->drawingView()->startButton()->click();
        // Shows that the dialog did appear and the callback ran; otherwise its checks could be
        // skipped unnoticed.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, TestSupport::kEventWaitMs);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join('\n')));
        QTRY_COMPARE(window->drawingView()->startButton()->text(), QStringLiteral("必须更新后继续"));
        QVERIFY(!window->drawingView()->startButton()->isEnabled());
        QVERIFY(!window->isCadAccessPending());
    }

    // Only approved pages open; without a manifest nothing is approved.
    void downloadPageNeedsApproval()
    {
        // The automatic check fails, so the window holds no manifest when the page is requested.
        m_standin->enqueueFor(route, LoopbackHttpsServer::Reply::json(404, "{}"));
        auto window = openUpdateWindow(updateTestSettings(m_standin.get()));
        {
            UiTest::ModalAnswerer answerer;
            answerer.answer(QString());
            // Called directly because without a manifest the dialog's own download button is
            // disabled.
            window->openUpdateDownloadPage();
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().constFirst().title, QStringLiteral("检查更新"));
            QCOMPARE(answerer.records().constFirst().text, QStringLiteral("无法打开官网下载页，请稍后重试。"));
            QVERIFY(UiTest::openedUrls().isEmpty());
        }
        // A page on a foreign host gives way to the product's download page.
        QJsonObject foreign = newer();
        // Only the page is turned down; the rest of the manifest still counts, so the download
        // button becomes enabled.
        foreign.insert("downloadPageUrl", "https://downloads.evil.example/telvo.html");
        m_standin->enqueueFor(route, manifestReply(foreign));
        window->showUpdateDialog();
        QTRY_VERIFY(dialogButton(*window, "updatePrimaryButton")->isEnabled());
        dialogButton(*window, "updatePrimaryButton")->click();
        // The whole list is compared, so exactly one page was opened and the refused attempt above
        // added none.
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/download.html"))});
    }
};

} // namespace

// Keeps the class private to the anonymous namespace: the caller owns a plain QObject, which is
// all QTest::qExec() needs.
std::unique_ptr<QObject> makeUpdateCheckTest()
{
    return std::make_unique<UpdateCheckTest>();
}

#include "tst_UpdateCheck.moc"
