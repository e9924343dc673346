/*
 * Turns one run's settings into its fingerprint, recovery payload and task configurations, and
 * keeps the books of a folder batch up to its report. A batch is opened with its planned count,
 * then tasks are added, report progress and end; written files add their billing and review
 * figures along the way. The end of the last open task closes the batch: it logs the result,
 * builds the report, archives the checkpoint and emits folderFinished. The batch counters and the
 * billing and review totals are separate groups of fields with separate resets, and the folder
 * report reads both. A single file's report is built from its arguments alone and touches none of
 * these books.
 */
#include "ui/document/DocumentRun.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FinishedRunArchive.h"
#include "commerce/services/AccountService.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/RunReportHeadline.h"
#include "ui/views/WrittenFilesReport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using Report = TranslationCompletionReport;

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// Two runs with the same values here get the same digest. Paths and processingConcurrency are left
// out, so moving the files or changing the number of parallel tasks does not alter it. Adding,
// renaming or retyping a key changes the digest of every configuration.
QString DocumentRunSettings::configFingerprint() const
{
    // QJsonObject keeps its keys sorted, so the compact form is canonical.
    QJsonObject object{
        {QStringLiteral("mode"), writeMode},
        {QStringLiteral("pdfTranslationChannel"), pdfChannel},
        {QStringLiteral("presentationFontScalePercent"), presentationFontScale},
        {QStringLiteral("schema"), 4},
        {QStringLiteral("sourceLanguage"), sourceLanguage},
        {QStringLiteral("strictConsistency"), true},
        {QStringLiteral("targetFont"), targetFont},
        {QStringLiteral("targetLanguage"), targetLanguage},
        {QStringLiteral("translateSheetNames"), true},
        {QStringLiteral("westernizeChineseNumbering"), true},
    };
    // The key is present only when the option is on, so a run with it off hashes the same text as
    // if the option did not exist. Writing false here would change the digest of all those runs.
    if (translateFileNames)
        object.insert(QStringLiteral("translateFileNames"), true);
    return sha256Hex(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Unlike the fingerprint, this writes translateFileNames in both states, and its schema number is
// counted separately from the fingerprint's. The constant options are left out because no setting
// holds them.
QString DocumentRunSettings::recoveryPayload() const
{
    const QJsonObject object{
        {QStringLiteral("mode"), writeMode},
        {QStringLiteral("pdfTranslationChannel"), pdfChannel},
        {QStringLiteral("presentationFontScalePercent"), presentationFontScale},
        {QStringLiteral("schema"), 2},
        {QStringLiteral("sourceLanguage"), sourceLanguage},
        {QStringLiteral("targetFont"), targetFont},
        {QStringLiteral("targetLanguage"), targetLanguage},
        {QStringLiteral("translateFileNames"), translateFileNames},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

DocumentTaskConfig DocumentRunSettings::taskConfig(const QString &input, const QString &output) const
{
    DocumentTaskConfig config;
    config.inputPath = QFileInfo(input).absoluteFilePath();
    config.outputPath = QFileInfo(output).absoluteFilePath();
    config.sourceLanguage = sourceLanguage;
    config.targetLanguage = targetLanguage;
    // The suffix of each input decides, not the run's write mode: a PDF is replaced even when the
    // run's other files use another mode.
    config.mode = DocumentPage::isPdfPath(input) ? DocumentTranslationMode::Replace
                                                 : DocumentTranslationMode(writeMode);
    config.pdfTranslationChannel = pdfChannel;
    config.targetFont = targetFont;
    config.presentationFontScalePercent = presentationFontScale;
    config.processingConcurrency = processingConcurrency;
    config.translateSheetNames = true;
    config.localizeWordNumbering = true;
    config.strictConsistencyRepair = true;
    return config;
}

void DocumentRun::openBillingGroup(const QString &inputPath, const QString &rootName)
{
    // A run with settings trusts the folder flag taken at the start; without settings the disk is
    // asked, and a path that no longer exists then counts as a single file.
    m_groupActive = m_settings ? m_settings->folder : QFileInfo(inputPath).isDir();
    m_groupFiles = 0;
    if (!m_groupActive) {
        m_groupName.clear();
        return;
    }
    // cleanPath drops a trailing slash, after which fileName would be empty: "/data/docs/" gives
    // "docs". A bare root such as "/" still has no name and takes rootName.
    m_groupName = QFileInfo(QDir::cleanPath(inputPath)).fileName();
    if (m_groupName.isEmpty())
        m_groupName = rootName;
}

void DocumentRun::closeCheckpoint()
{
    m_batchId.clear();
    m_groupName.clear();
    m_groupFiles = 0;
    m_groupActive = false;
}

// Clears the batch counters but not the billing, review and hint totals, which need resetTotals.
void DocumentRun::openFolderBatch(qint32 planned, const QString &outputFolder)
{
    m_folderTasks.clear();
    m_progress.clear();
    m_planned = planned;
    m_finished = 0;
    m_failed = 0;
    m_cancelled = 0;
    m_outputFolder = outputFolder;
}

// The set holds tasks still open, while the progress map also keeps ended ones, so an ended task
// goes on counting in the average.
void DocumentRun::addFolderTask(const QString &taskId)
{
    m_folderTasks.insert(taskId);
    m_progress.insert(taskId, 0);
}

// No progress entry is made, so overallProgress counts the file as 100. This does not end the
// batch either: only endFolderTask does that, so a batch whose files were all refused gets no
// folderFinished from here.
void DocumentRun::countRefusedFile()
{
    ++m_finished;
    ++m_failed;
}

// The percentage is stored as it comes; overallProgress clamps it to 0..100 when it sums.
bool DocumentRun::setTaskProgress(const QString &taskId, int percent)
{
    const auto entry = m_progress.find(taskId);
    if (entry == m_progress.end())
        return false;
    *entry = percent;
    Q_EMIT progressChanged(overallProgress());
    return true;
}

int DocumentRun::overallProgress() const
{
    if (m_planned <= 0)
        return -1;
    // Planned files without an entry, such as refused ones, count as complete. With 4 planned and
    // two entries at 50 and 100, the sum is 200 + 150 = 350 and the result is 87, the fraction
    // being cut off.
    qint64 sum = qint64(qMax(0, m_planned - int(m_progress.size()))) * 100;
    for (const qint32 percent : std::as_const(m_progress))
        sum += qBound(0, percent, 100);
    return int(sum / m_planned);
}

bool DocumentRun::endFolderTask(const QString &taskId, bool succeeded, bool cancelled)
{
    // Removing the id first makes a second end of the same task return false, so no file is
    // counted twice.
    if (!m_folderTasks.remove(taskId))
        return false;
    // Failed and cancelled tasks also go to 100, otherwise the batch's progress could never reach
    // the end.
    m_progress.insert(taskId, 100);
    ++m_finished;
    // Cancelled is tested first and wins over succeeded, so a file lands in one counter at most.
    // Successes have no counter; they are what remains of the planned files.
    if (cancelled)
        ++m_cancelled;
    else if (!succeeded)
        ++m_failed;
    Q_EMIT progressChanged(overallProgress());
    // An empty set is taken as the end of the batch, so the batch's tasks must all be added before
    // the first of them ends, or it would finish early.
    if (m_folderTasks.isEmpty())
        finishFolder();
    return true;
}

void DocumentRun::finishFolder()
{
    const bool clean = m_failed == 0 && m_cancelled == 0;
    const int succeeded = qMax(0, m_planned - m_failed - m_cancelled);
    Q_EMIT logLine(clean ? QStringLiteral("INFO") : QStringLiteral("WARNING"),
                   tr("批量文档完成：成功 %1，失败 %2，已取消 %3，输出目录：%4")
                       .arg(succeeded)
                       .arg(m_failed)
                       .arg(m_cancelled)
                       .arg(m_outputFolder));
    // Named after the run's own folder, whatever the page shows by now.
    const QString baseName = m_settings ? QFileInfo(m_settings->inputPath).fileName() : QString();
    // Built before closeCheckpoint, which clears the batch id that the report carries as its
    // runId.
    const TranslationCompletionReport report = folderReport(baseName, QDateTime::currentMSecsSinceEpoch());
    if (m_groupActive && !m_batchId.isEmpty()) {
        QString error;
        // A missing store or account skips the archive call and leaves the error text empty in the
        // warning. The group is closed in either case, and a failed archive does not hold back the
        // report.
        if (!m_services.checkpoints || !m_services.account
            || !archiveFinishedRun(*m_services.checkpoints, m_services.glossary, m_batchId,
                                   m_services.account->stableUserId(), &error))
            Q_EMIT logLine(QStringLiteral("WARNING"), tr("无法归档已结束的文档账单组：%1").arg(error));
        closeCheckpoint();
    }
    Q_EMIT folderFinished(report, clean);
}

void DocumentRun::addFolderOutput(const DocumentTaskResult &result, qint64 billedUnits,
                                  const TelvoCommerce::BillingSettlement &settlement)
{
    m_billedUnits += billedUnits;
    // A negative charge is kept out of the sum, where it would lower the points of the other
    // files.
    if (settlement.chargedPower >= 0)
        m_chargedPoints += settlement.chargedPower;
    // The balance is not summed: the last settlement that carries one replaces the earlier value.
    if (settlement.hasRemainingBalance) {
        m_balance = settlement.remainingBalance;
        m_balanceKnown = true;
    }
    // Both flags stay set until resetTotals, so a single deferred or rejected file marks the whole
    // folder.
    const BatchBillingState billing = batchBillingStateForSettlement(settlement.status);
    if (billing == BatchBillingState::Deferred)
        m_settlementDeferred = true;
    else if (billing == BatchBillingState::Rejected)
        m_settlementRejected = true;

    m_reviewRecords << result.reviewRecords;
    m_translatableCharacters += result.sourceCharacters;
    m_retainedCharacters += result.untranslatedCharacters;
    // A file flagged for review makes the whole folder need it. One that merely has records is
    // counted, but folderReport shows that count only if the folder needs review for some reason.
    if (result.needsReview) {
        ++m_reviewFiles;
        m_needsReview = true;
        m_hints << QStringLiteral("%1：%2").arg(QFileInfo(result.outputPath).fileName(),
                                               result.reviewNotes.isEmpty() ? tr("PDF 部分结果需要人工复核。")
                                                                            : result.reviewNotes.first());
    } else if (!result.reviewRecords.isEmpty()) {
        ++m_reviewFiles;
    }
}

void DocumentRun::countEarlierPart(const BatchWrittenTally &written)
{
    m_earlier = written;
}

// Not a pure read: it may append the ratio hint to m_hints, so a second call on the same totals
// would list that hint twice.
TranslationCompletionReport DocumentRun::folderReport(const QString &baseName, qint64 nowMs)
{
    // A resumed run reports the whole job: the files an earlier run wrote,
    // their units and points, and this part's, each charged once.
    const int succeededFiles = qMax(0, m_planned - m_failed - m_cancelled) + m_earlier.committed;
    const qint64 chargedPoints = m_chargedPoints + m_earlier.points;
    const double ratio =
        m_translatableCharacters < 1 ? 0.0 : double(m_retainedCharacters) / double(m_translatableCharacters);
    // The share is taken over the whole folder. 60 of 1000 characters retained is 0.06 and, with
    // at least one record, asks for review with "6.0" in the hint; 40 of 1000 stays below the
    // limit. Without translatable characters the ratio is 0.
    const bool ratioReview = ratio >= 0.05 && !m_reviewRecords.isEmpty();
    const bool needsReview = m_needsReview || ratioReview;
    if (ratioReview)
        m_hints << tr("%1 条文档内容建议复核，约占可翻译文字的 %2%。")
                       .arg(m_reviewRecords.size())
                       .arg(ratio * 100.0, 0, 'f', 1);

    Report report;
    report.totalFiles = m_planned + m_earlier.committed;
    report.succeededFiles = succeededFiles;
    report.failedFiles = m_failed;
    report.reviewFiles = needsReview ? m_reviewFiles : 0;
    report.processedFiles = succeededFiles;
    report.billedPages = m_billedUnits + m_earlier.units;
    report.chargedPoints = chargedPoints;
    // The times come from the wall clock, which can be set back during a run; the duration then
    // stops at 0.
    report.durationMs = qMax<qint64>(0, nowMs - m_startedMs);
    report.balancePoints = m_balance;
    report.balanceKnown = m_balanceKnown;
    report.outputPath = m_outputFolder;
    report.runId = m_batchId;
    report.outputBaseName = baseName;
    report.finishedAtMs = nowMs;
    report.reviewRequired = needsReview;
    report.reviewRecords = m_reviewRecords;
    report.hints = m_hints;
    RunReportHeadline::FolderEnd end;
    end.billingRejected = m_settlementRejected;
    end.billingDeferred = m_settlementDeferred;
    end.cancelledFiles = m_cancelled;
    end.unfinished = m_failed > 0;
    end.outputFiles = succeededFiles;
    end.failedFiles = m_failed;
    end.chargedPoints = chargedPoints;
    end.pointsKnown = m_earlier.pointsKnown;
    if (needsReview) {
        end.noteTitle = tr("需复核");
        end.noteSubtitle = tr("翻译已输出，部分结果需复核");
    }
    RunReportHeadline::setFolderHeadline(report, end);
    return report;
}

std::optional<TranslationCompletionReport> DocumentRun::earlierRunReport(const QList<BatchCheckpointFile> &files,
                                                                         const QString &outputPath,
                                                                         const QString &baseName,
                                                                         const QString &batchId)
{
    const BatchWrittenTally tally = BatchWrittenTally::of(files);
    // Without this the caller would get a report of zero written files instead of none.
    if (tally.committed == 0)
        return std::nullopt;
    return writtenFilesReport(tally, int(files.size()), outputPath, baseName, batchId);
}

TranslationCompletionReport DocumentRun::fileReport(const QString &taskId, const QString &outputPath,
                                                    qint64 elapsedMs, bool succeeded, bool cancelled,
                                                    const QStringList &hints,
                                                    const QList<DocumentReviewRecord> &reviewRecords,
                                                    bool needsReview, bool incomplete, qint64 units,
                                                    const TelvoCommerce::BillingSettlement &settlement) const
{
    Report report;
    report.totalFiles = 1;
    report.succeededFiles = succeeded ? 1 : 0;
    report.failedFiles = !succeeded && !cancelled ? 1 : 0;
    // Counted from the hints, not from needsReview, so a successful file with a plain processing
    // note counts too.
    report.reviewFiles = succeeded && !hints.isEmpty() ? 1 : 0;
    report.processedFiles = succeeded ? 1 : 0;
    report.billedPages = succeeded ? units : 0;
    report.chargedPoints = settlement.chargedPower;
    report.balancePoints = settlement.remainingBalance;
    report.balanceKnown = settlement.hasRemainingBalance;
    report.stampRun(taskId, outputPath, elapsedMs);
    report.reviewRequired = needsReview;
    report.reviewRecords = reviewRecords;
    report.hints = hints;

    // Returns before the settlement can choose the headline. A cancelled file skips this branch
    // even when incomplete and gets the ordinary cancelled headline.
    if (incomplete && !cancelled) {
        report.setHeadline(Report::Attention, tr("未完成"), tr("未完成，已保留原文件"), tr("未产生扣费"));
        return report;
    }
    RunReportHeadline::setFileHeadline(report, succeeded, cancelled, settlement.status, settlement.chargedPower,
                                       needsReview);
    // A document written in full may still carry notes of its processing.
    if (report.tone == Report::Success && !hints.isEmpty())
        report.setHeadline(Report::Attention, tr("提示"), tr("翻译完成，存在处理提示"),
                           Report::chargedText(settlement.chargedPower));
    return report;
}

// The open task ids in m_folderTasks are left alone, unlike in openFolderBatch.
void DocumentRun::resetCounters()
{
    m_progress.clear();
    m_planned = 0;
    m_finished = 0;
    m_failed = 0;
    m_cancelled = 0;
    m_outputFolder.clear();
}

void DocumentRun::resetTotals()
{
    m_reviewFiles = 0;
    m_needsReview = false;
    m_translatableCharacters = 0;
    m_retainedCharacters = 0;
    m_billedUnits = 0;
    m_chargedPoints = 0;
    m_earlier = {};
    m_balance = 0;
    m_balanceKnown = false;
    m_settlementDeferred = false;
    m_settlementRejected = false;
    m_hints.clear();
    m_reviewRecords.clear();
}
