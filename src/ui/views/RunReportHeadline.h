#pragma once

#include "batch/BatchCheckpointTypes.h"
#include "ui/views/TranslationCompletionReport.h"

#include <QObject>
#include <QString>

// The headline rules the drawing and the document runs share, so that a run
// that ended the same way reads the same on either page. What only one run
// notes (a review of its own kind, a file kept unchanged) stays with it.
namespace RunReportHeadline {

// One file's run: cancelled, written with its charge still to sync or to
// confirm, written (asking for review or not), or failed. Only a written file
// shows its charge.
inline void setFileHeadline(TranslationCompletionReport &report, bool succeeded, bool cancelled,
                            int settlementStatus, qint64 chargedPoints, bool review)
{
    using Report = TranslationCompletionReport;
    const BatchBillingState billing = batchBillingStateForSettlement(settlementStatus);
    if (cancelled)
        report.setHeadline(Report::Cancelled, QObject::tr("已取消"), QObject::tr("任务已取消"),
                           QObject::tr("未产生扣费"));
    else if (succeeded && billing == BatchBillingState::Deferred)
        report.setHeadline(Report::Pending, QObject::tr("待同步"), QObject::tr("翻译完成，账单待同步"),
                           QObject::tr("本地已记录，待后台确认"));
    else if (succeeded && billing == BatchBillingState::Rejected)
        report.setHeadline(Report::Pending, QObject::tr("待确认"), QObject::tr("翻译完成，扣费待确认"),
                           QObject::tr("扣费待确认"));
    else if (succeeded && review)
        report.setHeadline(Report::Attention, QObject::tr("需复核"), QObject::tr("翻译已输出，部分结果需复核"),
                           Report::chargedText(chargedPoints));
    else if (succeeded)
        report.setHeadline(Report::Success, QObject::tr("完成"), QObject::tr("翻译完成"),
                           Report::chargedText(chargedPoints));
    else
        report.setHeadline(Report::Failed, QObject::tr("失败"), QObject::tr("翻译失败"), QObject::tr("未产生扣费"));
}

// How a folder run ended, as far as its headline tells.
struct FolderEnd
{
    bool billingRejected = false;
    bool billingDeferred = false;
    int cancelledFiles = 0;
    bool unfinished = false; // files failed, or the run noted some it could not finish
    int outputFiles = 0;     // an earlier run's included
    int failedFiles = 0;
    qint64 chargedPoints = 0;
    bool pointsKnown = true; // rows an earlier version settled do not know their points
    // The run's own note on a folder it wrote in full, and the line under it;
    // none while the title is empty.
    QString noteTitle;
    QString noteSubtitle;
};

// A folder run's end: a charge still to confirm or to sync comes first, then
// cancelled files, unfinished ones, the run's own note, and success.
inline void setFolderHeadline(TranslationCompletionReport &report, const FolderEnd &end)
{
    using Report = TranslationCompletionReport;
    const QString charged =
        end.pointsKnown ? Report::chargedText(end.chargedPoints) : QObject::tr("已按完成文件计费");
    if (end.billingRejected)
        report.setHeadline(Report::Pending, QObject::tr("待确认"), QObject::tr("翻译完成，扣费待确认"),
                           QObject::tr("扣费待确认"));
    else if (end.billingDeferred)
        report.setHeadline(Report::Pending, QObject::tr("待同步"), QObject::tr("翻译完成，账单待同步"),
                           QObject::tr("本地已记录，待后台确认"));
    else if (end.cancelledFiles > 0)
        report.setHeadline(Report::Cancelled, QObject::tr("已取消"), QObject::tr("任务已取消"),
                           !end.pointsKnown          ? charged
                           : end.chargedPoints >= 1 ? QObject::tr("已按完成部分计费 %1 点").arg(end.chargedPoints)
                                                    : QObject::tr("未产生扣费"));
    else if (end.unfinished)
        report.setUnfinishedHeadline(end.outputFiles, end.failedFiles, charged);
    else if (!end.noteTitle.isEmpty())
        report.setHeadline(Report::Attention, end.noteTitle, end.noteSubtitle, charged);
    else
        report.setHeadline(Report::Success, QObject::tr("完成"), QObject::tr("翻译完成"), charged);
}

} // namespace RunReportHeadline
