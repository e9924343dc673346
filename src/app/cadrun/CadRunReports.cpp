// The reports of a CAD run: one drawing's, the folder batch's at its end and
// that of a stored batch an earlier run wrote in full.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "batch/BatchCheckpointStore.h"
#include "ui/views/RunReportHeadline.h"
#include "ui/views/WrittenFilesReport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>

using namespace CadRunLog;

namespace {

using Report = TranslationCompletionReport;

} // namespace

// Building the report uses up the task's stored billing. Both the page count and the settlement
// are taken out of their maps, so a second call for the same id would find neither. Call it once
// per task and adjust the returned report afterwards, as finalizeTask does with its hints and
// tone.
TranslationCompletionReport CadRun::taskReport(const QString &taskId, const QString &outputPath, qint64 elapsedMs,
                                               bool succeeded, bool cancelled, const QStringList &processingHints)
{
    Report report;
    report.totalFiles = 1;
    report.succeededFiles = succeeded ? 1 : 0;
    // A cancelled drawing is neither a success nor a failure, so its report reads 1 file, 0
    // succeeded, 0 failed.
    report.failedFiles = !succeeded && !cancelled ? 1 : 0;
    // The entry goes whatever the outcome, so a later run never bills it again.
    const qint64 billed = m_tasks.billedPages.take(taskId);
    if (succeeded) {
        report.reviewFiles = processingHints.isEmpty() ? 0 : 1;
        report.processedFiles = 1;
        report.billedPages = billed;
    } else {
        report.processedFiles = 0;
        report.billedPages = 0;
    }
    report.stampRun(taskId, outputPath, elapsedMs);
    report.hints = processingHints;

    // A task that never settled has no entry here. take then returns a default settlement, and the
    // points and headline below are set from that.
    const TelvoCommerce::BillingSettlement settlement = m_tasks.settlements.take(taskId);
    report.chargedPoints = settlement.chargedPower;
    report.balancePoints = settlement.remainingBalance;
    report.balanceKnown = settlement.hasRemainingBalance;

    // A drawing's processing hints ask for its review.
    RunReportHeadline::setFileHeadline(report, succeeded, cancelled, settlement.status, settlement.chargedPower,
                                       !processingHints.isEmpty());
    // unwrittenReport measures its elapsed time from this field, so that time has to be worked out
    // before this method is called.
    m_startedMs = 0;
    return report;
}

// The check on planned keeps a run without planned drawings from counting as an ended batch. DWG
// outputs that still wait are not looked at here; endBatchIfDone asks for them separately.
bool CadRun::batchEnded() const
{
    return m_totals.planned > 0 && m_tasks.batch.isEmpty() && !hasBatchWorkLeft();
}

bool CadRun::hasDwgOutputsLeft() const
{
    return !m_dwg.deferredResults.isEmpty() || !m_dwg.deferredOrder.isEmpty() || !m_dwg.outputsInFlight.isEmpty();
}

// The totals are only read here, not cleared, because batchReport needs them after this call
// together with the summary returned. publishBatchReport clears them.
CadReviewSummary CadRun::announceBatchEnd()
{
    const CadReviewSummary summary = summarizeCadReview(m_totals.unresolved, m_totals.characters, m_totals.uniqueCharacters);
    if (summary.recordCount > 0)
        Q_EMIT diagnosticLine(kInfo, QStringLiteral("Batch semantic review: %1 record(s), %2 written to report, "
                                                    "retained ratio %3")
                                         .arg(summary.recordCount)
                                         .arg(summary.uniqueReviewItems)
                                         .arg(QString::number(summary.assessment.unresolvedRatio, 'f', 4)));
    if (summary.assessment.needsAttention)
        Q_EMIT logLine(kWarning, tr("翻译已输出，部分内容建议复核"));
    else
        Q_EMIT logLine(kInfo, tr("批量检查通过，输出文件已生成"));

    const int failed = m_totals.failed;
    const int cancelled = m_totals.cancelled;
    // Successes are found by subtraction: 10 planned, 2 failed and 1 cancelled leave 7. The floor
    // of 0 keeps the count from going negative.
    const int succeeded = qMax(0, m_totals.planned - failed - cancelled);
    const QString level = failed != 0 || cancelled != 0 ? kWarning : kInfo;
    Q_EMIT diagnosticLine(level, QStringLiteral("Batch finished: %1 succeeded, %2 failed, %3 cancelled. "
                                                "Output folder: %4")
                                     .arg(succeeded)
                                     .arg(failed)
                                     .arg(cancelled)
                                     .arg(m_totals.outputFolder));
    Q_EMIT logLine(level, tr("批量翻译完成：成功 %1，失败 %2，已取消 %3").arg(succeeded).arg(failed).arg(cancelled));
    // Sent whatever the outcome of the files: 100 means that the batch is over, not that every
    // drawing succeeded.
    Q_EMIT overallProgressChanged(100);
    return summary;
}

// Built from the totals, so it has to run before publishBatchReport clears them. One nowMs gives
// both the duration and the finish time, so the two agree.
TranslationCompletionReport CadRun::batchReport(const CadReviewSummary &summary, const QString &batchId,
                                                const QString &inputPath, qint64 nowMs) const
{
    const bool attention = summary.assessment.needsAttention;
    const int planned = m_totals.planned;
    const int failed = m_totals.failed;
    const int cancelled = m_totals.cancelled;
    const int succeeded = qMax(0, planned - failed - cancelled);

    Report report;
    // A resumed batch reports all of it: the files an earlier run wrote count too.
    const int earlier = m_totals.earlier;
    report.totalFiles = planned + earlier;
    report.succeededFiles = succeeded + earlier;
    report.failedFiles = failed;
    report.processedFiles = succeeded + earlier;
    int reviewed = m_totals.degraded;
    if (attention) {
        // A drawing with many records is still one file to look at, so the set counts each input
        // path once.
        QSet<QString> drawings;
        for (const UnresolvedTranslationRecord &record : summary.attentionRecords)
            drawings.insert(record.inputFile);
        reviewed += int(drawings.size());
    }
    // A drawing can be both degraded and in need of attention, and then counts twice in the sum.
    // With 3 files, 2 degraded and 2 with attention records the sum is 4, and the cap brings it
    // down to 3.
    report.reviewFiles = qMin(planned + earlier, reviewed);
    // Its units and points too: the rows hold every written drawing's, the
    // earlier runs' and this one's, each once.
    qint64 units = m_totals.billedPages;
    qint64 points = m_totals.chargedPoints;
    bool pointsKnown = true;
    if (earlier > 0 && m_services.checkpoints && !batchId.isEmpty()) {
        QString error;
        const QList<BatchCheckpointFile> files = m_services.checkpoints->files(batchId, &error);
        if (error.isEmpty()) {
            // The tally replaces this run's figures instead of being added to them, since its rows
            // already include this run's drawings.
            const BatchWrittenTally written = BatchWrittenTally::of(files);
            units = written.units;
            points = written.points;
            pointsKnown = written.pointsKnown;
        }
    }
    report.billedPages = units;
    report.chargedPoints = points;
    report.balancePoints = m_totals.balance;
    report.balanceKnown = m_totals.balanceKnown;
    report.durationMs = qMax<qint64>(0, nowMs - m_startedMs);
    report.outputPath = m_totals.outputFolder;
    report.runId = batchId;
    // cleanPath drops a trailing separator, which would leave no name.
    report.outputBaseName = QFileInfo(QDir::cleanPath(inputPath)).fileName();
    report.finishedAtMs = nowMs;
    report.hints = m_totals.messages + summary.lines;
    report.failures = m_totals.failures;
    report.unresolvedRecords = summary.attentionRecords;
    // Review lines are part of hints but not of this count; review items have a count of their own
    // in reviewCount.
    report.hintCount = int(m_totals.messages.size() + m_totals.failures.size());
    report.reviewCount = summary.uniqueReviewItems;
    report.summaryHints = m_totals.warnings;
    // The first match decides the detail: retained text, then a fallback format, then layout
    // notes. The last one says that every file was written as asked, so it needs a batch with no
    // failure and no message.
    if (attention) {
        const QString hint = retainedReviewHint(summary.assessment.unresolvedRatio);
        report.summaryHints << hint;
        report.detail = hint;
    } else if (m_totals.fellBack > 0) {
        report.detail = tr("部分文件已使用兼容格式输出，文件可正常使用");
    } else if (!m_totals.warnings.isEmpty() && failed == 0 && m_totals.messages.isEmpty()) {
        // Every file is in the format asked for; the warnings are layout notes.
        report.detail = tr("所有文件均已按所选格式输出，部分文件有版面提示");
    }

    RunReportHeadline::FolderEnd end;
    end.billingRejected = m_totals.billingRejected;
    end.billingDeferred = m_totals.billingDeferred;
    end.cancelledFiles = cancelled;
    // A note of the run is a file it could not finish too.
    end.unfinished = failed > 0 || !m_totals.messages.isEmpty();
    end.outputFiles = report.succeededFiles;
    end.failedFiles = failed;
    end.chargedPoints = points;
    end.pointsKnown = pointsKnown;
    // Follows the same order as the detail above, so title and detail speak of the same matter
    // when several apply.
    const QString note = attention                ? tr("翻译已输出，部分内容建议复核")
                         : m_totals.fellBack > 0 ? tr("翻译完成，部分文件已降级输出")
                         : m_totals.degraded > 0 ? tr("翻译完成，部分文件有版面提示")
                                                 : QString();
    if (!note.isEmpty()) {
        end.noteTitle = tr("已输出");
        end.noteSubtitle = note;
    }
    RunReportHeadline::setFolderHeadline(report, end);
    return report;
}

// Also resets the start time, so a duration has to be taken before this call.
void CadRun::clearBatch()
{
    clearQueue();
    m_dwg.deferredResults.clear();
    m_dwg.deferredTasks.clear();
    m_dwg.parkedBatchTasks.clear();
    m_dwg.deferredOrder.clear();
    m_dwg.outputsInFlight.clear();
    removeWorkFolder();
    m_startedMs = 0;
}

std::optional<TranslationCompletionReport>
CadRun::earlierRunReport(const QList<BatchCheckpointFile> &files, const CadRunSettings &settings,
                         const QString &batchId)
{
    const BatchWrittenTally tally = BatchWrittenTally::of(files);
    // With no committed row there is nothing to report, and reportEarlierRun passes the null on as
    // false.
    if (tally.committed == 0)
        return std::nullopt;
    return writtenFilesReport(tally, int(files.size()), settings.outputPath,
                              QFileInfo(QDir::cleanPath(settings.inputPath)).fileName(), batchId);
}

// A value comes back only when the batch is really over; null means that it goes on. Translation
// may be finished while DWG outputs still wait, and those are sent off here before the batch can
// close.
std::optional<CadReviewSummary> CadRun::endBatchIfDone()
{
    if (!batchEnded())
        return std::nullopt;
    if (hasDwgOutputsLeft()) {
        // The batch ends once its DWG outputs are written.
        dispatchDeferredOutputs();
        return std::nullopt;
    }
    closeOutputBatch();
    return announceBatchEnd();
}

// The report goes out before any state is cleared, so a directly connected listener still finds
// the totals it was built from.
void CadRun::publishBatchReport(const TranslationCompletionReport &report)
{
    Q_EMIT reportReady(report);
    m_tasks.batchProgress.clear();
    clearTotals();
    releasePreflightBudgets();
    clearBatch();
}
