// The window over HTTPS against the commerce stand-in, the session in the
// test program's own keychain entry: signing in moves the window to the
// account, and a start reaches the sign-in reply.

#include "WindowTests.h"

#include "cad/pipeline/Scheduler.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/backend/UsageDescriptor.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingService.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

using namespace TelvoCommerce;

class StandinTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CommerceStandin> m_standin;
    // Declared after m_standin, so it is destroyed first: the client is gone before the server it
    // talks to.
    std::unique_ptr<HttpCommerceBackend> m_backend;

private Q_SLOTS:
    // Runs once before the tests. A QVERIFY that fails here makes Qt Test skip the test functions,
    // so they need no checks of their own for the server or the keyring.
    void initTestCase()
    {
        m_standin = std::make_unique<CommerceStandin>(CommerceStandin::Options{});
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
        m_backend = std::make_unique<HttpCommerceBackend>(m_standin->clientOptions());
        QVERIFY2(testKeyring()->isAvailable(), "no keyring: run in the private D-Bus session of scripts/test");
    }

    void signInMovesTheWindowAndStartReachesTheReply()
    {
        // The settings are set up before makeWindow(), so the window is built on known values. The
        // key has to be written after clear(), which would remove it again.
        QSettings().clear();
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        auto window = makeWindow(m_backend.get());
        AccountService *account = window->coordinator()->accountService();
        // A session kept from an earlier run may have signed the window in. Logging out finishes
        // later, so the wait asks for both: no longer authenticated and no request still under
        // way.
        if (account->isAuthenticated()) {
            account->logout();
            QTRY_VERIFY_WITH_TIMEOUT(!account->isAuthenticated() && !account->isBusy(), TestSupport::kEventWaitMs);
        }
        QCOMPARE(window->currentAccountScope(), QString());

        // Both pages show with the real services.
        auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("translationModeTabs"));
        QCOMPARE(tabs->currentWidget(), static_cast<QWidget *>(window->drawingView()));
        window->setTranslationMode(MainWindow::DocumentMode);
        QCOMPARE(tabs->currentWidget(), static_cast<QWidget *>(window->documentView()));
        window->setTranslationMode(MainWindow::DrawingMode);

        FakeCommerceBackendOptions demo;
        AuthRequest request;
        request.mode = AuthMode::PasswordLogin;
        request.account = QStringLiteral("demo");
        request.password = demo.demoPassword;
        account->authenticate(request);
        QTRY_VERIFY_WITH_TIMEOUT(account->isAuthenticated() && !account->isBusy(), TestSupport::kEventWaitMs);
        const QString scope = account->stableUserId();
        QVERIFY(!scope.isEmpty());
        // The user id is read after the sign-in has ended. The window's scope may follow a little
        // later and is waited for; once it has moved, the glossary, the task panel and the startup
        // recovery must already agree, so those are compared at once.
        QTRY_COMPARE(window->currentAccountScope(), scope);
        QCOMPARE(window->glossary()->accountScope(), scope);
        QCOMPARE(window->drawingView()->taskPanel()->accountScope(), scope);
        QCOMPARE(window->currentStartupRecoveryAccount(), scope);

        Scheduler scheduler;
        DeepSeekTranslator translator;
        window->setScheduler(&scheduler);
        window->setTranslator(&translator);
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("a.dxf"));
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Nothing but the end marker, 6 bytes. The file is closed before its path goes to the
        // window, so the content is written out by then.
        file.write("0\nEOF\n");
        file.close();
        window->setInputPath(input);
        UiTest::ModalAnswerer answerer;
        window->onTranslateButtonClicked();
        // These checks are plain QVERIFY on purpose: a QTRY macro would run the event loop and
        // could let the reply in, ending the pending state under test. The same holds up to the
        // check of the disabled button.
        QVERIFY(window->isCadAccessPending());
        // Signed in: the reply arrives on a later turn; until then the run waits.
        QVERIFY(window->isCadRunActive());
        QVERIFY(answerer.records().isEmpty());
        // The start button now asks the run to stop; the sign-in reply still
        // to come keeps it stopping.
        window->onTranslateButtonClicked();
        QVERIFY(window->isCadStopRequested());
        QCOMPARE(drawingStart(*window)->text(), QStringLiteral("停止中…"));
        QVERIFY(!drawingStart(*window)->isEnabled());

        // Signs out with the start's reply possibly still on its way. The waits below run the
        // event loop again, and the scope has to come back to the empty one of the beginning.
        account->logout();
        QTRY_VERIFY_WITH_TIMEOUT(!account->isAuthenticated() && !account->isBusy(), TestSupport::kEventWaitMs);
        QTRY_COMPARE(window->currentAccountScope(), QString());
    }

    // Closed while a settlement's answer is out, the window stays, saying so,
    // until the answer comes: the next start would send the charge again.
    void closeWaitsForAnOpenSettlement()
    {
        QSettings().clear();
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        auto window = makeWindow(m_backend.get());
        // The window must be shown, because the test reads from isVisible() whether a close went
        // through.
        window->show();
        AccountService *account = window->coordinator()->accountService();
        // Signs in when no session was carried over; the wait below covers both cases, also a
        // session that is still busy.
        if (!account->isAuthenticated()) {
            FakeCommerceBackendOptions demo;
            AuthRequest request;
            request.mode = AuthMode::PasswordLogin;
            request.account = QStringLiteral("demo");
            request.password = demo.demoPassword;
            account->authenticate(request);
        }
        QTRY_VERIFY_WITH_TIMEOUT(account->isAuthenticated() && !account->isBusy(), TestSupport::kEventWaitMs);
        BillingService *billing = window->coordinator()->billingService();
        QVERIFY(billing);

        // Set before the charge is sent, so that its answer is the one held back.
        m_standin->holdSettlementAnswers(1);
        billing->settleUsage(UsageDescriptor{QStringLiteral("window-close-op"), BillingScene::Cad, {}, 2, {}});
        QTRY_VERIFY_WITH_TIMEOUT(m_standin->heldCount() == 1, TestSupport::kEventWaitMs);
        QVERIFY(billing->hasOpenSettlements());

        UiTest::ModalAnswerer answerer;
        // QWidget::close() returns false when the close event is ignored, which is how the window
        // refuses.
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        auto *notice = window->findChild<QLabel *>(QStringLiteral("settlementExitNotice"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("正在提交扣费…"));
        // A second close while waiting changes nothing.
        QVERIFY(!window->close());

        // No further close() is called: the window has to remember the refused close and carry it
        // out itself once the answer is in.
        m_standin->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), TestSupport::kEventWaitMs);
        QVERIFY(!billing->hasOpenSettlements());
    }
};

std::unique_ptr<QObject> makeStandinTest()
{
    return std::make_unique<StandinTest>();
}

#include "tst_Standin.moc"
