#pragma once

#include "batch/BatchCheckpointTypes.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QDateTime>
#include <QObject>
#include <QString>

// The report of a run an earlier process took to its last file, read back
// from the checkpoint rows alone: `totalFiles` rows, what their written files
// hold (`tally`), the run's output and name, under its checkpoint run. The
// drawing and the document runs show such a run alike.
inline TranslationCompletionReport writtenFilesReport(const BatchWrittenTally &tally, int totalFiles,
                                                      const QString &outputPath, const QString &baseName,
                                                      const QString &batchId)
{
    using Report = TranslationCompletionReport;
    Report report;
    report.totalFiles = totalFiles;
    report.succeededFiles = tally.committed;
    report.processedFiles = tally.committed;
    report.failedFiles = tally.failed;
    report.billedPages = tally.units;
    report.chargedPoints = tally.points;
    report.outputPath = outputPath;
    report.runId = batchId;
    report.outputBaseName = baseName;
    report.finishedAtMs = QDateTime::currentMSecsSinceEpoch();
    // Rows an earlier version settled do not know their points.
    const QString billed = tally.pointsKnown ? Report::chargedText(tally.points) : QObject::tr("已按完成文件计费");
    if (tally.rejected)
        report.setHeadline(Report::Pending, QObject::tr("待确认"), QObject::tr("翻译完成，扣费待确认"),
                           QObject::tr("扣费待确认"));
    else if (tally.deferred)
        report.setHeadline(Report::Pending, QObject::tr("待同步"), QObject::tr("翻译完成，账单待同步"),
                           QObject::tr("本地已记录，待后台确认"));
    else if (tally.cancelled > 0)
        report.setHeadline(Report::Cancelled, QObject::tr("已取消"), QObject::tr("任务已取消"), billed);
    else if (tally.failed > 0)
        report.setUnfinishedHeadline(tally.committed, tally.failed, billed);
    else
        report.setHeadline(Report::Success, QObject::tr("完成"), QObject::tr("翻译完成"), billed);
    return report;
}
