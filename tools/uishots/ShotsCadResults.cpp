// Shot of a CAD task's end on the drawing page: a translated drawing whose
// usage is being settled (the row waits at 96 %), beside one still running.

#include "ShotRegistry.h"

#include "app/cadrun/CadRunProbe.h"
#include "app/window/MainWindow.h"
#include "billing/control/TranslationBillingController.h"

#include <QDir>
#include <QFile>

namespace {

// Builds a main window that holds two CAD tasks, one finished but waiting for its bill and one at
// 42 %, and registers that builder as a shot. Both tasks go in through the probe, then take their
// state through the window's own update and completion handlers, with the task id as the link. The
// usage has to be registered under the settling id before that task completes, because the
// completion is what meets the open bill. The window is returned with both rows in place.
std::unique_ptr<QWidget> taskSettling()
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    const QString folder = UiShots::userFolder(QStringLiteral("图纸/泵房"));
    const QString input = QDir(folder).filePath(QStringLiteral("泵房详图.dxf"));
    const QString output = QDir(folder).filePath(QStringLiteral("泵房详图_cn.dxf"));
    for (const QString &path : {input, output}) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("0\nEOF\n");
    }
    window->setInputPath(input);

    CadRunProbe probe(*window);
    const QString settling = QStringLiteral("5f2c91a4-7d1e-4b8a-9c3f-2e6d8a1b0c47");
    const QString running = QStringLiteral("a83e07d2-1c54-4f9b-8e26-7b0d3c9f5a18");
    const TaskConfig config = window->makeTaskConfig(input, output, false);
    // Registered usage: the completed task waits for the settlement's
    // answer, which never comes without a signed-in account.
    TelvoApp::TranslationBillingPreflight preflight;
    // The descriptor is filed under the normalised form of the input path, while registerTask()
    // gets the plain path and the task id. All three must name the same drawing, or the task would
    // complete without its 3 units of usage.
    TelvoCommerce::UsageDescriptor usage;
    usage.operationId = QStringLiteral("shot-operation");
    usage.units = 3;
    preflight.descriptors.insert(TelvoApp::TranslationBillingController::normalizedPath(input), usage);
    window->findChild<TelvoApp::TranslationBillingController *>()->registerTask(settling, input, preflight);
    probe.adoptTask(settling, config, QStringLiteral("泵房详图.dxf"), false);
    probe.adoptTask(running, window->makeTaskConfig(QDir(folder).filePath(QStringLiteral("valve-schedule.dxf")),
                                                    QDir(folder).filePath(QStringLiteral("valve-schedule_cn.dxf")),
                                                    false),
                    QStringLiteral("valve-schedule.dxf"), false);
    window->updateTaskStatus(running, TaskStatus::Running, 42, QObject::tr("正在翻译文字"), -1);
    TaskResult result;
    result.taskId = settling;
    result.status = TaskStatus::Completed;
    result.write.success = true;
    result.write.outputPath = output;
    result.elapsedMs = 48200;
    window->handleCadTaskCompleted(settling, result);
    return window;
}

// The initialiser runs with the program's static objects, so it hands over the builder without
// calling it: no widget may be made before the application object exists.
const bool cadResultsRegistered = [] {
    UiShots::add({QStringLiteral("app-cad-task-settling"), taskSettling});
    return true;
}();

} // namespace
