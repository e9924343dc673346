// The configuration of one CAD task from the drawing page, and its
// submission: task id, deferred DWG staging, AI budget, checkpoint and billing
// bookkeeping, then the scheduler. GUI thread only.
#include "app/window/MainWindow.h"

#include "app/cadrun/CadRunLog.h"

#include "app/cadrun/CadRunRecords.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "cad/dxf/ParseResult.h"
#include "cad/pipeline/Scheduler.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSpinBox>
#include <QUuid>

using CadRunLog::kError;

namespace {


} // namespace

TaskConfig MainWindow::makeTaskConfig(const QString &inputPath, const QString &outputPath, bool unused) const
{
    Q_UNUSED(unused);
    // The run's settings: a folder's later drawings keep the language and
    // glossary its checkpoint was made with, whatever the page shows now.
    TaskConfig config = CadRun::taskConfig(cadRunSettings(), inputPath, outputPath);
    if (GlossaryMatcher::normalizeLanguage(config.sourceLang) != QLatin1String("auto")) {
        if (!activeCadBatchId.isEmpty())
            config.glossary = m_cadRun->glossary();
        else if (glossaryRepository)
            config.glossary = glossaryRepository->snapshot(config.sourceLang, config.targetLang, QStringLiteral("drawing"));
    }
    return config;
}

QString MainWindow::submitTranslationTask(const TaskConfig &configuration, const QString &displayName, bool batchTask)
{
    TaskConfig config = configuration;
    const QString inputKey = QFileInfo(config.inputPath).absoluteFilePath();
    QString taskId = m_cadRun->takePreflightTask(inputKey);
    if (taskId.isEmpty())
        taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Until the scheduler takes the task, its AI budget must not stay open.
    CadPreflightBudgetGuard budgetGuard(translator, taskId, !batchTask);

    auto failRow = [this, &taskId](const QString &stage) {
        if (taskPanel)
            taskPanel->updateTask(taskId, QStringLiteral("Failed"), 2, stage, -1);
        return QString();
    };
    auto markFileFailed = [this, &config](const QString &reason) {
        QString error;
        if (!checkpointStore.markFileFailed(activeCadBatchId, config.inputPath, reason, &error) && taskPanel)
            taskPanel->appendDiagnosticLog(kError, error);
    };

    if (batchTask && config.cadOutputFormat == CadOutputFormat::Dwg) {
        const QString workFolder = m_cadRun->openDeferredWorkFolder(activeCadBatchId);
        if (workFolder.isEmpty()) {
            if (taskPanel)
                taskPanel->appendLog(kError, tr("无法创建 DWG 输出暂存目录"));
            return failRow(tr("无法创建 DWG 输出暂存目录"));
        }
        config.deferDwgOutput = true;
        config.deferredDxfPath = QDir(workFolder).filePath(taskId + QStringLiteral(".dxf"));
    }

    if (!activeCadBatchId.isEmpty()) {
        QString error;
        if (!checkpointStore.markDispatching(activeCadBatchId, config.inputPath, &error)
            || !checkpointStore.bindTask(activeCadBatchId, config.inputPath, taskId, &error)) {
            const QString reason = error.isEmpty() ? tr("无法保存任务提交断点") : error;
            markFileFailed(reason);
            if (taskPanel)
                taskPanel->appendLog(kError, reason);
            return failRow(tr("无法保存任务断点"));
        }
        m_cadRun->bindCheckpointTask(taskId);
    }

    std::shared_ptr<const ParseResult> prepared;
    if (billingController) {
        QString error;
        if (!m_cadRun->approvedPreflight() || !billingController->registerTask(taskId, config.inputPath, *m_cadRun->approvedPreflight(), &error)) {
            if (!activeCadBatchId.isEmpty()) {
                m_cadRun->unbindCheckpointTask(taskId);
                markFileFailed(error.isEmpty() ? tr("计费记录绑定失败") : error);
            }
            if (taskPanel)
                taskPanel->appendLog(kError, error.isEmpty() ? tr("翻译任务缺少已通过的计费预估") : error);
            return failRow(tr("计费记录绑定失败"));
        }
        const auto descriptor = m_cadRun->approvedPreflight()->descriptors.constFind(inputKey);
        if (descriptor != m_cadRun->approvedPreflight()->descriptors.constEnd()) {
            config.aiBudgetContext.budgetKey = taskId;
            config.aiBudgetContext.operationId = descriptor->operationId;
            config.aiBudgetContext.scene = 1;
            config.aiBudgetContext.billableUnits = descriptor->units;
        }
        const std::shared_ptr<const ParseResult> parsed = m_cadRun->approvedPreflight()->parsedSnapshots.value(inputKey);
        if (parsed) {
            auto copy = std::make_shared<ParseResult>(*parsed);
            // The preflight keeps a parse only of a converter snapshot measured
            // in the input's place, but does not mark it as one; the task's
            // coordinator reuses only marked parses and would read it again.
            copy->fromConverterSnapshot = true;
            // The parsed drawing keeps the input's converted snapshot on disk
            // while the task runs, in place of the preflight's own folder.
            const std::shared_ptr<OdaCacheLease> lease = m_cadRun->dwg().snapshotLeases.value(inputKey);
            copy->snapshotDirectory = lease ? std::shared_ptr<QTemporaryDir>(lease, nullptr) : nullptr;
            prepared = copy;
        }
    }

    QString accepted;
    if (scheduler)
        accepted = prepared ? scheduler->submitPreparedTask(config, taskId, prepared) : scheduler->submitTask(config, taskId);
    if (accepted.isEmpty()) {
        if (billingController)
            billingController->abandonTask(taskId);
        if (!activeCadBatchId.isEmpty()) {
            m_cadRun->unbindCheckpointTask(taskId);
            markFileFailed(tr("任务调度器拒绝提交"));
        }
        return failRow(tr("任务提交失败"));
    }
    taskId = accepted;
    budgetGuard.disarm();
    QString removeError;
    if (!CadFailureArtifactWriter::remove(config.inputPath, config.outputPath, &removeError) && taskPanel)
        taskPanel->appendDiagnosticLog(QStringLiteral("WARNING"), removeError);
    m_cadRun->adoptTask(taskId, config,
                        billingController ? std::optional<qint64>(billingController->registeredUnits(taskId))
                                          : std::nullopt,
                        batchTask);
    if (taskPanel)
        taskPanel->addTask(taskId, displayName, !batchTask || !taskPanel->hasSelection());
    setCadTranslationRunningUi(true, false);
    if (taskPanel) {
        taskPanel->appendDiagnosticLog(QStringLiteral("INFO"),
                                       QStringLiteral("Submitted %1 as task %2").arg(displayName, taskId.left(8)));
        taskPanel->appendLog(QStringLiteral("INFO"), tr("已开始处理：%1").arg(displayName));
    }
    if (shadowObserver) {
        TelvoApp::BillingUsageOptions options = cadBillingUsageOptions();
        options.sourceLanguage = config.sourceLang;
        options.targetLanguage = config.targetLang;
        options.glossary = config.glossary;
        shadowObserver->observeTask(taskId, config.inputPath, options);
    }
    return taskId;
}
