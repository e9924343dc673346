// A CAD folder run of 10,000 small DXFs in 1,000 folders, prepared from the
// start button up to the translation access request on the offline backend
// (plan, checkpoint, glossary snapshot, recovered usage), with a 1 ms probe
// timer catching stalls of the GUI thread. Beside it, the floor: `find IN
// -type f -printf '%s %T@\n'` plus the checkpoint store's openOrCreate of the
// same plan alone. Target: the prepared run's wall at most 1.5x the floor.
// Usage: bench_cadrun_prepare [FILES]   (default 10000, 10 per folder)

#include "BenchEventLoop.h"
#include "BenchSupport.h"

#include "../tests/app/cadrun/DemoSignIn.h"

#include "app/window/MainWindow.h"
#include "batch/BatchCheckpointStore.h"
#include "batch/BatchFilePlanner.h"
#include "billing/control/TranslationAccessController.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationPageView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    UiTest::isolateEnvironment();
    QApplication app(argc, argv);
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    QTemporaryDir scratch;
    const QString input = scratch.filePath(QStringLiteral("in"));
    const QByteArray drawing = "0\nSECTION\n2\nENTITIES\n0\nTEXT\n1\nPUMP ROOM\n0\nENDSEC\n0\nEOF\n";
    for (int i = 0; i < files; ++i) {
        const QString folder = QDir(input).filePath(QStringLiteral("f%1").arg(i / 10, 4, 10, QLatin1Char('0')));
        if (i % 10 == 0)
            QDir().mkpath(folder);
        BenchSupport::writeScratchFile(scratch, QStringLiteral("in/f%1/d%2.dxf").arg(i / 10, 4, 10, QLatin1Char('0')).arg(i),
                                       drawing);
    }
    const QString output = scratch.filePath(QStringLiteral("out"));

    // The floor: listing the tree, and the store merging the same plan.
    const double findSeconds = BenchSupport::runSeconds(
        QStringLiteral("find"), {input, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                 QStringLiteral("%s %T@\\n")});
    const BatchFilePlan plan =
        BatchFilePlanner::createPlan(input, output, QStringLiteral("en"), QStringLiteral("zh-Hans"),
                                     CadWriteMode::Replace, CadOutputFormat::Dxf);
    QList<BatchCheckpointPlanFile> planFiles;
    for (const BatchFileItem &item : plan.items)
        planFiles.append({item.inputPath, item.outputPath, item.relativeInputPath});
    double storeSeconds = 0;
    {
        BatchCheckpointStore store(scratch.filePath(QStringLiteral("floor.sqlite")));
        QElapsedTimer timer;
        timer.start();
        const BatchCheckpointOpenResult opened = store.openOrCreate(
            {QStringLiteral("cad"), QStringLiteral("bench"), plan.inputRoot, plan.outputRoot,
             QStringLiteral("f").repeated(64), QStringLiteral("{}")},
            planFiles);
        storeSeconds = timer.nsecsElapsed() / 1e9;
        if (!opened.ok || opened.files.size() != files) {
            std::fprintf(stderr, "floor store failed: %s\n", qPrintable(opened.error));
            return 1;
        }
    }

    QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
    Scheduler scheduler; // nothing is submitted: the run stops at the access request
    DeepSeekTranslator translator;
    MainWindow window(nullptr, nullptr);
    window.setScheduler(&scheduler);
    window.setTranslator(&translator);
    window.show();
    if (!signInDemo(window, "fake-user-1")) {
        std::fprintf(stderr, "demo did not sign in\n");
        return 1;
    }
    window.setInputPath(input);

    QElapsedTimer timer;
    qint64 accessAskedNs = -1;
    QObject::connect(window.translationAccess(), &TelvoApp::TranslationAccessController::accessBusyChanged, &window,
                     [&](bool busy) {
                         if (busy && accessAskedNs < 0 && !window.activeCheckpointBatchId().isEmpty()) {
                             accessAskedNs = timer.nsecsElapsed();
                             window.requestStopCadTranslation();
                         }
                     });
    BenchSupport::StallProbe probe;
    timer.start();
    probe.start();
    BenchSupport::UnexpectedBoxCloser closer;
    window.onTranslateButtonClicked();
    (void)QTest::qWaitFor([&] { return accessAskedNs >= 0 || !window.isCadRunActive(); }, 600000);
    probe.stop();
    if (accessAskedNs < 0) {
        std::fprintf(stderr, "the run never asked for access\n");
        return 1;
    }
    const double runSeconds = accessAskedNs / 1e9;
    const double floorSeconds = findSeconds + storeSeconds;
    std::printf("files %d, folders %d\n", files, (files + 9) / 10);
    std::printf("find %.3f s + openOrCreate %.3f s = floor %.3f s\n", findSeconds, storeSeconds, floorSeconds);
    std::printf("prepared run up to the access request %.3f s = %.2fx the floor (target at most 1.50x)\n", runSeconds,
                runSeconds / floorSeconds);
    std::printf("worst GUI stall %.1f ms\n", probe.worstNs() / 1e6);
    return 0;
}
