#include "CadRunHarness.h"
#include "DemoSignIn.h"

#include "billing/control/TranslationBillingController.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/pipeline/Scheduler.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"
#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

// Each overload counts before it hands over to the same overload of the inner parser, so a parse
// that fails is counted too, and one call from outside counts once.
ParseResult CountingParser::parse(const QString &path) const
{
    ++m_calls;
    return m_inner.parse(path);
}

ParseResult CountingParser::parse(const QString &path, const ParseProgressCallback &progress) const
{
    ++m_calls;
    return m_inner.parse(path, progress);
}

ParseResult CountingParser::parseFromMemory(const QByteArray &bytes) const
{
    ++m_calls;
    return m_inner.parseFromMemory(bytes);
}

CadRunHarness::CadRunHarness() = default;

CadRunHarness::~CadRunHarness()
{
    // As the process entry: the window first, then the scheduler.
    window.reset();
    // The window was given this scheduler as a plain pointer, so it has to be gone by now. The
    // members destroyed after this body, the backend among them, outlive the window for the same
    // reason.
    scheduler.reset();
}

bool CadRunHarness::open(QString *error)
{
    if (!dir.isValid() || !chat.start(error))
        return false;
    CommerceStandin::Options options;
    // The chat server must already be running here, since its address is what the lease hands out.
    options.leaseUrl = chat.url();
    options.leaseKey = QByteArrayLiteral("sk-cadrun-test");
    standin = std::make_unique<CommerceStandin>(options);
    if (!standin->start(error))
        return false;
    backend = std::make_unique<TelvoCommerce::HttpCommerceBackend>(standin->clientOptions());

    DeepSeekTranslator::Options translatorOptions;
    // A base of 5 ms keeps the translator's retries from slowing a test down.
    translatorOptions.retryBackoffBaseMs = 5;
    translator = std::make_shared<DeepSeekTranslator>(translatorOptions);
    parser = std::make_shared<CountingParser>();
    scheduler = std::make_unique<Scheduler>();
    scheduler->setParser(parser);
    scheduler->setTranslator(translator);
    scheduler->setWriter(std::make_shared<CadWriterRouter>());
    scheduler->setPreProcessor(std::make_shared<PreProcessor>());
    scheduler->setPostProcessor(std::make_shared<PostProcessor>());
    scheduler->setProtectionUnit(std::make_shared<RuleProtectionUnit>(
        QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json"))));
    scheduler->setCadDictionary(std::make_shared<CadLocalDictionary>());
    scheduler->setTranslationCache(std::make_shared<TranslationCache>(dir.filePath(QStringLiteral("cache.sqlite"))));

    // Every window starts from the drawing page's defaults, whatever an
    // earlier test chose.
    QSettings settings;
    // QSettings is shared by the whole process, so this has to happen before the window is built
    // and reads its values.
    for (const char *key : {"translation/cadOutputFormat", "translation/translateFileNames",
                            "translation/drawingFontScale", "translation/processingConcurrency", "quality/threshold"})
        settings.remove(QString::fromLatin1(key));
    settings.sync();
    // Every window starts from an empty outbox: a row an earlier test left
    // for a retry would be sent by this one's billing service, as a charge
    // this test never made.
    const QString outbox = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                               .filePath(QStringLiteral("commerce-billing-outbox.sqlite"));
    // The empty suffix is the database itself, the others are SQLite's side files; left behind,
    // they would belong to a database that no longer exists.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(outbox + QLatin1String(suffix));
    window = std::make_unique<MainWindow>(backend.get(), nullptr);
    window->setScheduler(scheduler.get());
    window->setTranslator(translator.get());
    // The tests ask for the startup offers themselves: the window's own
    // dispatch, late on a busy machine, would take the recovery offer first.
    QObject::disconnect(window->startupPopupTimer(), &QTimer::timeout, window.get(), nullptr);
    window->show();
    if (!signInDemo(*window, kDemoAccount)) {
        *error = QStringLiteral("demo did not sign in");
        return false;
    }
    return true;
}

bool CadRunHarness::setAccountFigures(qint64 cadPointsPerPage, qint64 balance, qint64 charsPerPage)
{
    // Changes the figures on the server's side only. The window's account learns of them through
    // the refresh, which answers later, so the method waits until all three values show and
    // returns false if they do not in time.
    standin->withBackend([&](TelvoCommerce::FakeCommerceBackend &fake) {
        fake.editProfile(QStringLiteral("demo"), [&](TelvoCommerce::AccountProfile &profile) {
            profile.cadPowerPerPage = cadPointsPerPage;
            profile.balancePoints = balance;
            profile.meterPolicy.cadCharsPerPage = charsPerPage;
        });
    });
    TelvoCommerce::AccountService *account = window->coordinator()->accountService();
    account->refreshAll();
    return QTest::qWaitFor(
        [&] {
            const TelvoCommerce::AccountViewState state = account->accountState();
            return state.cadPowerPerPage == cadPointsPerPage && state.balancePoints == balance
                && state.meterPolicy.cadCharsPerPage == charsPerPage;
        },
        TestSupport::kEventWaitMs);
}

TelvoApp::TranslationBillingController *CadRunHarness::billing() const
{
    return window->findChild<TelvoApp::TranslationBillingController *>();
}

QString CadRunHarness::userLog() const
{
    return window->drawingView()->taskPanel()->logEdit()->toPlainText();
}

QTableWidget *CadRunHarness::taskTable() const
{
    return window->drawingView()->taskPanel()->taskTable();
}

// The table shows the first eight characters of a task's id, so an id starting "3f2a9c41-" is
// found as "3f2a9c41". Two ids alike in those eight would both give the upper row; no match gives
// -1.
static int rowOf(QTableWidget *table, const QString &taskId)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == taskId.left(8))
            return row;
    }
    return -1;
}

// An empty result means either no such row or no item in the cell.
QString CadRunHarness::rowState(const QString &taskId) const
{
    const int row = rowOf(taskTable(), taskId);
    return row < 0 || !taskTable()->item(row, 2) ? QString() : taskTable()->item(row, 2)->text();
}

QString CadRunHarness::rowStage(const QString &taskId) const
{
    const int row = rowOf(taskTable(), taskId);
    return row < 0 || !taskTable()->item(row, 4) ? QString() : taskTable()->item(row, 4)->text();
}

QString CadRunHarness::copyDrawing(const QString &name, const QString &folder) const
{
    QString fixtures = TestSupport::fixturesDir();
    QByteArray bytes = TestSupport::readFile(QDir(fixtures).filePath(QStringLiteral("cad/example_r12.dxf")));
    // The line breaks on both sides tie the match to a whole line, and each variant keeps its own
    // ending, so the file stays consistent whether it was saved with CRLF or LF.
    bytes.replace("\nAlia linio.\r\n", "\nPump P-101 DN150, 2 x 150 mm\r\n");
    bytes.replace("\nAlia linio.\n", "\nPump P-101 DN150, 2 x 150 mm\n");
    const QString target = QDir(folder.isEmpty() ? dir.path() : folder).filePath(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    return TestSupport::writeFile(target, bytes) ? target : QString();
}

void CadRunHarness::start(const QString &input, const QString &output)
{
    window->setInputPath(input);
    if (!output.isEmpty()) {
        QLineEdit *edit = window->drawingView()->outputPathEdit();
        // setText() does not emit textEdited, which Qt keeps for typing, so the signal is sent by
        // hand to make the path count as the user's choice.
        edit->setText(output);
        Q_EMIT edit->textEdited(output);
    }
    // click() does nothing on a disabled button, so a start the page does not allow begins no run.
    window->drawingView()->startButton()->click();
}
