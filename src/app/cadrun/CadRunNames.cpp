// The output names of a run translated after the input names: what the
// translation works on, with the AI budget of the single drawing's approved
// preflight, and where its answer goes (the stored folder run's pending
// files, or the single drawing's output path). The window runs the
// translation itself on the global thread pool. GUI thread only.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "batch/BatchCheckpointStore.h"

#include <QFileInfo>

using namespace CadRunLog;

CadRun::OutputNameWork CadRun::beginOutputNames(const QString &inputPath, const QString &outputPath,
                                                const QList<BatchCheckpointFile> &files, bool folder)
{
    OutputNameWork work;
    if (folder) {
        for (const BatchCheckpointFile &file : files) {
            if (file.workState == BatchWorkState::Pending)
                work.items.append({file.inputPath, file.outputPath});
        }
    } else {
        work.items.append({inputPath, outputPath});
    }
    if (work.items.isEmpty())
        return work;

    if (!folder && m_approvedPreflight) {
        const QString key = QFileInfo(inputPath).absoluteFilePath();
        const auto descriptor = m_approvedPreflight->descriptors.constFind(key);
        const QString taskId = m_preflightTasks.value(key);
        if (descriptor != m_approvedPreflight->descriptors.constEnd() && !taskId.isEmpty()) {
            work.budget.budgetKey = taskId;
            work.budget.operationId = descriptor->operationId;
            work.budget.scene = 1;
            work.budget.billableUnits = descriptor->units;
        }
    }
    if (!folder)
        updatePreflightTask(inputPath, QStringLiteral("Running"), 2, tr("正在翻译输出文件名"), false);
    Q_EMIT logLine(kInfo, tr("正在翻译输出文件名"));
    return work;
}

QString CadRun::applyOutputNames(const OutputNameTranslationResult &result, const QString &inputPath,
                                 const QString &outputPath, const QList<BatchCheckpointFile> &files, bool folder,
                                 const QString &batchId)
{
    for (const QString &warning : result.warnings)
        Q_EMIT logLine(kWarning, warning);
    if (!folder)
        return result.outputPathFor(inputPath, outputPath);
    for (const BatchCheckpointFile &file : files) {
        if (file.workState != BatchWorkState::Pending)
            continue;
        const QString renamed = result.outputPathFor(file.inputPath, file.outputPath);
        QString error;
        if (m_services.checkpoints
            && !m_services.checkpoints->updatePendingOutputPath(batchId, file.inputPath, renamed, &error))
            Q_EMIT logLine(kWarning, error);
    }
    return outputPath;
}
