// The steps of a CAD run that change only its own state: the end of a batch
// task, parked and dropped DWG outputs, a written drawing's share of the
// totals, the settlement's log lines and the work folder's removal.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace CadRunLog;

namespace {

// Each line of a drawing's notes headed by the drawing's name.
QString drawingNotes(const QString &drawing, const QString &notes)
{
    QStringList lines;
    for (const QString &line : notes.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines << QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(drawing), line.trimmed());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

bool CadRun::endBatchTask(const QString &taskId, TaskStatus status)
{
    if (!m_tasks.batch.remove(taskId))
        return false;
    m_tasks.batchProgress.insert(taskId, 100);
    ++m_totals.ended;
    if (status == TaskStatus::Failed)
        ++m_totals.failed;
    else if (status == TaskStatus::Cancelled)
        ++m_totals.cancelled;
    publishProgress();
    return true;
}

void CadRun::parkDeferredResult(const QString &taskId, const TaskResult &result)
{
    // The list of translation results can be large: only the two counts the
    // review summary needs are kept while the output waits.
    TaskResult kept = result;
    kept.naturalLanguageCharacters = UnresolvedTranslationReport::naturalLanguageCharacterCount(result.results);
    kept.uniqueNaturalLanguageCharacters =
        UnresolvedTranslationReport::naturalLanguageUniqueCharacterCount(result.results);
    kept.results.clear();
    m_dwg.deferredResults.insert(taskId, kept);
    m_dwg.deferredOrder.append(taskId);

    m_tasks.running.remove(taskId);
    if (m_tasks.batch.remove(taskId))
        m_dwg.parkedBatchTasks.insert(taskId);
    m_tasks.batchProgress.insert(taskId, 96);
}

void CadRun::dropDeferredOutput(const QString &taskId)
{
    const auto waiting = m_dwg.deferredResults.constFind(taskId);
    if (waiting != m_dwg.deferredResults.cend() && !waiting->write.outputPath.isEmpty())
        QFile::remove(waiting->write.outputPath);
    m_dwg.deferredResults.remove(taskId);
    m_dwg.deferredTasks.remove(taskId);
    m_dwg.deferredOrder.removeAll(taskId);
    m_dwg.outputsInFlight.remove(taskId);
    m_dwg.parkedBatchTasks.remove(taskId);
}

void CadRun::addBatchOutput(const QString &taskId, const TaskResult &result, const QString &inputPath,
                            const QString &inputRoot, qint64 characters, qint64 uniqueCharacters)
{
    // The deferred DWG output's note, else the writer's own warnings.
    const QString warning = result.warningText.isEmpty() ? result.write.warnings : result.warningText;
    m_totals.unresolved.append(result.unresolvedRecords);
    m_totals.characters += characters;
    m_totals.uniqueCharacters += uniqueCharacters;
    accumulateBilling(taskId);
    if (!warning.isEmpty()) {
        ++m_totals.degraded;
        // The writer's notes name entity handles only; the folder's summary
        // says which drawing they are in.
        QString drawing = inputRoot.isEmpty() ? QString() : QDir(inputRoot).relativeFilePath(inputPath);
        if (drawing.isEmpty() || drawing.startsWith(QLatin1String("..")))
            drawing = QFileInfo(inputPath).fileName();
        m_totals.warnings.append(result.warningText.isEmpty() ? drawingNotes(drawing, warning) : warning);
    }
    if (result.dxfFallback)
        ++m_totals.fellBack;
}

void CadRun::announceSettlement(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement)
{
    switch (settlement.status) {
    case 1: {
        const QString balance =
            settlement.hasRemainingBalance ? QString::number(settlement.remainingBalance) : tr("未返回");
        Q_EMIT diagnosticLine(kBilling, tr("任务 %1 已扣除 %2 点，剩余 %3 点")
                                            .arg(shortId(taskId))
                                            .arg(settlement.chargedPower)
                                            .arg(balance));
        Q_EMIT logLine(kBilling, tr("已扣除 %1 点，当前余额 %2 点").arg(settlement.chargedPower).arg(balance));
        break;
    }
    case 2:
    case 3:
        Q_EMIT logLine(kWarning, tr("任务 %1 已翻译完成，计费记录已进入待重试队列").arg(shortId(taskId)));
        break;
    case 4:
        Q_EMIT logLine(kError, tr("任务 %1 输出已生成，但计费结算被后台拒绝").arg(shortId(taskId)));
        break;
    default:
        break;
    }
}

void CadRun::removeWorkFolder()
{
    if (m_dwg.workFolder.isEmpty())
        return;
    m_dwg.workFolderHold = CadDeferredWorkFolder();
    QDir(m_dwg.workFolder).removeRecursively();
    m_dwg.workFolder.clear();
}
