// Shots of the completion overlay after real drawing runs: the window on the
// commerce stand-in and the loopback chat server with a real scheduler runs
// a small drawing to its end, and the shot shows the report it produced.

#include "ShotRegistry.h"

#include "app/cadrun/CadRunHarness.h"
#include "app/cadrun/CadRunProbe.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <cstdio>

namespace {

// Keeps the run's stand-ins, scheduler and services until the shot's window
// is gone: the window must go first.
class RigKeeper : public QObject
{
public:
    RigKeeper(std::unique_ptr<CadRunHarness> rig, QObject *window) : QObject(window), m_rig(std::move(rig)) {}
    ~RigKeeper() override
    {
        // The window is being destroyed; the rig must not destroy it again.
        (void)m_rig->window.release();
    }

private:
    std::unique_ptr<CadRunHarness> m_rig;
};

enum class Ending { Success, DxfFallback, BillingPending, Failed, Cancelled };

void cadReportComplain(const QString &shot, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(shot), qPrintable(what));
}

std::unique_ptr<QWidget> runToReport(const QString &shot, Ending ending)
{
    // The repo's rules, as the test runs use them.
    const QString rules = TestSupport::sourceDir() + QStringLiteral("/resources/rules/");
    if (qEnvironmentVariableIsEmpty("ZVK_PROTECTION_RULES"))
        qputenv("ZVK_PROTECTION_RULES", QFile::encodeName(rules + QStringLiteral("cad-protection.json")));
    if (qEnvironmentVariableIsEmpty("ZVK_CAD_DICTIONARY"))
        qputenv("ZVK_CAD_DICTIONARY", QFile::encodeName(rules + QStringLiteral("cad-dictionary.json")));
    // No converter prompt: the shots show reports, not the first-run hint.
    QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
    const QString converter = TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/odafc-standin");
    if (ending == Ending::DxfFallback)
        qputenv("ZVK_ODA_FILE_CONVERTER", QFile::encodeName(converter));
    else
        qunsetenv("ZVK_ODA_FILE_CONVERTER");

    auto rig = std::make_unique<CadRunHarness>();
    QString error;
    if (!rig->open(&error)) {
        cadReportComplain(shot, error);
        auto blank = std::make_unique<QWidget>();
        blank->resize(914, 642);
        return blank;
    }
    MainWindow &window = *rig->window;
    window.resize(1180, 780);
    CadRunProbe probe(window);
    // The harness's temporary folder shows as the user's drawings.
    UiShots::showPathAs(rig->dir.path(), QStringLiteral("/home/user/图纸"));
    const QString input = rig->copyDrawing(QStringLiteral("泵房平面图.dxf"), rig->dir.filePath(QStringLiteral("泵房")));
    QString output;
    switch (ending) {
    case Ending::DxfFallback:
        selectComboData(probe.outputFormat(), QStringLiteral("dwg"));
        break;
    case Ending::BillingPending: {
        // The service is away when the usage is settled: it stays in the outbox.
        LoopbackHttpsServer::Reply away;
        away.status = 503;
        away.body = R"({"code":503,"message":"service unavailable"})";
        for (int i = 0; i < 8; ++i)
            rig->standin->enqueueFor(QStringLiteral("/translation-billing/consume"), away);
        break;
    }
    case Ending::Failed:
        // A folder in the output's place: the translated drawing cannot be written.
        output = QDir(QFileInfo(input).absolutePath()).filePath(QStringLiteral("泵房平面图_cn.dxf"));
        QDir().mkpath(output);
        break;
    case Ending::Cancelled:
        // Slow answers: the stop comes while the first request is out.
        rig->chat.setHandler([](const ChatCompletionsServer::Request &request) {
            ChatCompletionsServer::Reply slow = ChatCompletionsServer::echo(request);
            slow.delayMs = 3000;
            return slow;
        });
        break;
    case Ending::Success:
        break;
    }

    UiTest::ModalAnswerer answerer;
    // DWG output falls back to DXF only for folder runs: their output waits
    // for a converter run, and a missing DWG leaves the translated DXF.
    rig->start(ending == Ending::DxfFallback ? QFileInfo(input).absolutePath() : input, output);
    if (ending == Ending::Cancelled) {
        QTest::qWaitFor([&] { return rig->chat.inFlight() > 0; }, 30000);
        window.drawingView()->startButton()->click();
    }
    TranslationCompletionDialog *overlay = window.completionOverlay();
    if (!QTest::qWaitFor(
            [&] {
                return (overlay && overlay->isVisible() && !window.isCadRunActive()) || !answerer.failures().isEmpty();
            },
            120000))
        cadReportComplain(shot, QStringLiteral("no report within 120 s"));
    for (const QString &failure : answerer.failures())
        cadReportComplain(shot, failure);
    qunsetenv("ZVK_ODA_FILE_CONVERTER");

    std::unique_ptr<QWidget> shown(rig->window.get());
    new RigKeeper(std::move(rig), shown.get());
    return shown;
}

const bool cadReportRegistered = [] {
    const std::pair<const char *, Ending> shots[] = {
        {"app-cad-report-success", Ending::Success},
        {"app-cad-report-dxf-fallback", Ending::DxfFallback},
        {"app-cad-report-billing-pending", Ending::BillingPending},
        {"app-cad-report-failed", Ending::Failed},
        {"app-cad-report-cancelled", Ending::Cancelled},
    };
    for (const auto &[name, ending] : shots) {
        const QString shot = QString::fromLatin1(name);
        UiShots::add({shot, [shot, ending = ending] { return runToReport(shot, ending); }});
    }
    return true;
}();

} // namespace
