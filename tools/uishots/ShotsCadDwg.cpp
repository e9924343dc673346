// Shots of a folder run with DWG output: translated drawings waiting for the
// input conversion to finish and for their DWG converter run, beside a
// drawing still converting.

#include "ShotRegistry.h"

#include "app/caddwg/CadDwgProbe.h"
#include "app/window/MainWindow.h"
#include "batch/OutputNamePolicy.h"

#include <QComboBox>
#include <QDir>

namespace {

std::unique_ptr<QWidget> dwgWaiting()
{
    auto window = std::make_unique<MainWindow>(nullptr, nullptr);
    UiShots::signIn(*window);
    CadDwgProbe probe(*window);
    const QString folder = UiShots::userFolder(QStringLiteral("图纸/厂区总图"));
    const QString output = OutputNamePolicy::defaultOutputDirectory(folder, QStringLiteral("zh-Hans"));
    window->setInputPath(folder);
    probe.outputFormat()->setCurrentIndex(probe.outputFormat()->findData(QStringLiteral("dwg")));
    probe.runFolderBatch(3);
    window->setCadTranslationRunningUi(true, false);

    const QString converting = QDir(folder).filePath(QStringLiteral("厂区总图.dwg"));
    window->cadRun().reservePreflightTask(converting, QStringLiteral("厂区总图.dwg"), true);
    window->cadRun().updatePreflightTask(converting, QStringLiteral("Running"), 1, QObject::tr("正在等待批量转换"), false);
    probe.setConverting({converting});

    struct Drawing
    {
        QString id;
        QString name;
    };
    const Drawing first{QStringLiteral("3f2a9c1e-52d4-4a57-9a0e-1c7b2f4d8e61"), QStringLiteral("泵房详图.dwg")};
    const Drawing second{QStringLiteral("8b41d07a-e6c3-4f19-b2a8-5d9e0c3a7f24"), QStringLiteral("阀门表.dwg")};
    for (const Drawing &drawing : {first, second})
        probe.submitDeferredTask(drawing.id, QDir(folder).filePath(drawing.name), QDir(output).filePath(drawing.name),
                                 drawing.name);

    // One drawing is translated while the big one still converts, the other
    // once the conversion has ended.
    TaskResult result;
    result.status = TaskStatus::Completed;
    result.write.success = true;
    result.taskId = first.id;
    result.write.outputPath = QDir(folder).filePath(first.id + QStringLiteral(".dxf"));
    window->handleCadTaskCompleted(first.id, result);
    probe.setConverting({});
    result.taskId = second.id;
    result.write.outputPath = QDir(folder).filePath(second.id + QStringLiteral(".dxf"));
    window->handleCadTaskCompleted(second.id, result);
    return window;
}

const bool cadDwgRegistered = [] {
    UiShots::add({QStringLiteral("app-cad-dwg-waiting"), dwgWaiting});
    return true;
}();

} // namespace
