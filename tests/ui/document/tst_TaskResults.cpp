/*
 * Checks what a document run reports and records once its tasks end: the tone, title, billing
 * text, counts and hints of the completion report, plus the user log, the checkpoint rows and the
 * billing registrations. Some tests set counters and settlements through a page probe, or drive a
 * DocumentRun directly, and then end the task or batch. Others build a rig, bind one task to
 * checkpoint store, billing and page through a shared helper, emit a scheduler signal and wait for
 * the page to react. Functions ending in _data supply the rows for the test of the same name, as
 * Qt Test pairs them. One chat server, started before the first test, serves the rigs.
 */
#include "DocumentPageTests.h"
#include "DocumentRunRig.h"

#include "batch/BatchCheckpointStore.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace {

using Report = TranslationCompletionReport;

// Builds a settlement from raw numbers. The tables below use status 0 for nothing charged, 1 for
// charged, 2 and 3 for waiting to sync, and 4 for a charge still to be confirmed.
TelvoCommerce::BillingSettlement resultSettlement(int status, qint64 charged, bool balance = false)
{
    TelvoCommerce::BillingSettlement s;
    s.status = status;
    s.chargedPower = charged;
    // The amount means something only together with the flag on the next line: a balance of 0 with
    // the flag off is unknown, not empty.
    s.remainingBalance = balance ? 480 : 0;
    s.hasRemainingBalance = balance;
    return s;
}

// One checkpointed single file bound to `taskId`, registered for billing,
// with the page running it.
struct BoundTask
{
    // Takes one file through the same stations as a submission: checkpoint opened, file marked as
    // dispatching, task bound, usage registered, page told. The rig is not kept, so it must be
    // passed again to read the row later.
    BoundTask(DocumentRunRig &rig, const QString &name)
    {
        input = rig.dir.filePath(name);
        output = rig.dir.filePath("out-" + name);
        TestSupport::writeFile(input, "x");
        // A one-file batch: the spec and its single plan entry name the same input and output.
        const BatchCheckpointSpec spec{"document", "user-1", input, output, "config", "{}"};
        opened = rig.store.openOrCreate(spec, {{input, output, name}});
        TelvoApp::TranslationBillingPreflight preflight;
        TelvoCommerce::UsageDescriptor usage;
        usage.operationId = "op-" + name;
        // Filed as PDF usage whatever the file name is, so blank.docx is billed here as PDF too.
        usage.scene = TelvoCommerce::BillingScene::Pdf;
        usage.units = 4;
        // Keyed by the controller's own normalised form of the path, not by the string in input,
        // which can be spelled differently.
        preflight.descriptors.insert(TelvoApp::TranslationBillingController::normalizedPath(input), usage);
        QString error;
        taskId = "task-" + name;
        // The chain stops at the first step that fails, so billing is not given a task the
        // checkpoint could not bind. A QVERIFY here would leave only this constructor and let the
        // test run on, so the outcome is kept in ok and each test using the helper checks it.
        ok = opened.ok && rig.store.markDispatching(opened.batchId, input, &error)
            && rig.store.bindTask(opened.batchId, input, taskId, &error)
            && rig.billing.registerTask(taskId, input, preflight, &error);
        // Page state set by hand in place of a real submission, so that scheduler signals carrying
        // taskId find a running task with a name, a table row and a checkpoint.
        rig.probe->activeBatchId() = opened.batchId;
        rig.probe->checkpointTaskIds().insert(taskId);
        rig.probe->activeTaskIds().insert(taskId);
        // Marks the task as PDF even for other file types; a test for another type has to take it
        // out again.
        rig.probe->pdfTaskIds().insert(taskId);
        rig.probe->taskNames().insert(taskId, name);
        rig.probe->panel()->addTask(taskId, name, true);
        rig.probe->setRunning();
    }

    // Reads the row afresh on each call, so it shows what an event has just changed. It uses the
    // id held in opened because the page clears its own batch id when a single run ends.
    BatchCheckpointFile file(DocumentRunRig &rig) const
    {
        QString error;
        const QList<BatchCheckpointFile> files = rig.store.files(opened.batchId, &error);
        // An empty list, as after a failed read, gives a default row, since first() on an empty
        // list is not allowed.
        return files.isEmpty() ? BatchCheckpointFile() : files.first();
    }

    QString input;
    QString output;
    QString taskId;
    BatchCheckpointOpenResult opened;
    bool ok = false;
};

} // namespace

class TaskResultsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the tests and skips them if it fails, so no rig is built on a
    // server that did not start.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_chat.start(&error), qPrintable(error));
    }

    // Qt Test calls this before each test and again before each data row, so page settings stored
    // by one do not reach the next.
    void init() { clearPageSettings(); }

    // The rows show which fact wins when several hold. For a finished translation an open billing
    // question comes before review, review before plain hints, and hints before a clean finish.
    void singleFileTones_data()
    {
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<bool>("review");
        QTest::addColumn<QStringList>("hints");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("charged");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("billing");
        const QStringList none;
        const QStringList hint{"PDF 部分结果需要人工复核。"};
        QTest::newRow("cancelled") << false << true << false << false << none << 0 << qint64(0) << 3 << "已取消"
                                   << "任务已取消" << "未产生扣费";
        // Neither succeeded nor cancelled, so it counts as one failed file, yet its tone is 1 and
        // not the 2 of the last row. The hint does not make it a review file, because nothing
        // succeeded.
        QTest::newRow("incomplete") << false << false << true << false << hint << 0 << qint64(0) << 1 << "未完成"
                                    << "未完成，已保留原文件" << "未产生扣费";
        // Charged is 5 here, but the billing text gives no amount while the settlement waits to be
        // synced.
        QTest::newRow("queued for retry") << true << false << false << false << none << 2 << qint64(5) << 4
                                          << "待同步" << "翻译完成，账单待同步" << "本地已记录，待后台确认";
        QTest::newRow("held until sign-in") << true << false << false << false << none << 3 << qint64(0) << 4
                                            << "待同步" << "翻译完成，账单待同步" << "本地已记录，待后台确认";
        // Review is set and a hint is present, but the charge awaiting confirmation decides both
        // tone and title.
        QTest::newRow("rejected") << true << false << false << true << hint << 4 << qint64(0) << 4 << "待确认"
                                  << "翻译完成，扣费待确认" << "扣费待确认";
        // Differs from the next row only in the review flag: the tone stays 1 and the billing text
        // is the same, while title and subtitle change.
        QTest::newRow("needs review") << true << false << false << true << hint << 1 << qint64(7) << 1 << "需复核"
                                      << "翻译已输出，部分结果需复核" << "已扣费 7 点";
        QTest::newRow("hints") << true << false << false << false << hint << 1 << qint64(7) << 1 << "提示"
                               << "翻译完成，存在处理提示" << "已扣费 7 点";
        QTest::newRow("done") << true << false << false << false << none << 1 << qint64(7) << 0 << "完成"
                              << "翻译完成" << "已扣费 7 点";
        // Status 0 with nothing charged is still a clean finish; only the billing text differs
        // from the row above.
        QTest::newRow("done, nothing charged") << true << false << false << false << none << 0 << qint64(0) << 0
                                               << "完成" << "翻译完成" << "未产生扣费";
        QTest::newRow("failed") << false << false << false << false << none << 0 << qint64(0) << 2 << "失败"
                                << "翻译失败" << "未产生扣费";
    }
    // Feeds one row into the page's maps, asks for the report directly and compares it, with no
    // task, server or signal involved.
    void singleFileTones()
    {
        QFETCH(bool, succeeded);
        QFETCH(bool, cancelled);
        QFETCH(bool, incomplete);
        QFETCH(bool, review);
        QFETCH(QStringList, hints);
        QFETCH(int, status);
        QFETCH(qint64, charged);
        QFETCH(int, tone);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, billing);
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // The units and the settlement must be in place under the task id before the report is
        // asked for, as it is built from these two entries.
        probe.taskRegisteredUnits().insert("t", 9);
        probe.taskSettlements().insert("t", resultSettlement(status, charged, true));
        const Report report = probe.completionReport("t", succeeded, cancelled, hints, review, incomplete);
        QCOMPARE(int(report.tone), tone);
        QCOMPARE(report.title, title);
        QCOMPARE(report.subtitle, subtitle);
        QCOMPARE(report.billingText, billing);
        // The 9 registered units show up as billed pages only on success; a cancelled, incomplete
        // or failed task gives 0 though the units were registered.
        QCOMPARE(report.billedPages, succeeded ? 9 : 0);
        // Cancelled is counted apart from failed, so the cancelled row expects 0 and both the
        // incomplete and the failed row expect 1.
        QCOMPARE(report.failedFiles, !succeeded && !cancelled ? 1 : 0);
        // Counts by hints, not by the review flag: the "hints" row has review off and still
        // expects 1.
        QCOMPARE(report.reviewFiles, succeeded && !hints.isEmpty() ? 1 : 0);
        QCOMPARE(report.outputBaseName, QStringLiteral("a_cn"));
        QCOMPARE(report.runId, QStringLiteral("t"));
        QCOMPARE(report.balancePoints, 480);
        QVERIFY(report.balanceKnown);
        // Building the report takes the entries out of both maps, so a second request for the same
        // id would find neither units nor settlement.
        QVERIFY(probe.taskRegisteredUnits().isEmpty());
        QVERIFY(probe.taskSettlements().isEmpty());
    }

    // The rows run from strongest to weakest: rejected, deferred, cancelled, failed, done. The
    // first sets the four troubles together, and rejected decides title and billing text.
    void folderTones_data()
    {
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("cancelled");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<bool>("deferred");
        QTest::addColumn<qint64>("charged");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("billing");
        QTest::newRow("rejected wins") << 1 << 1 << true << true << qint64(3) << 4 << "待确认" << "扣费待确认";
        QTest::newRow("deferred") << 1 << 0 << false << true << qint64(3) << 4 << "待同步" << "本地已记录，待后台确认";
        // A cancelled folder that was charged has its own wording for the 3 points, unlike the
        // failed and done rows, which charge the same amount.
        QTest::newRow("cancelled, charged") << 0 << 1 << false << false << qint64(3) << 3 << "已取消"
                                            << "已按完成部分计费 3 点";
        QTest::newRow("cancelled, nothing charged") << 0 << 1 << false << false << qint64(0) << 3 << "已取消"
                                                    << "未产生扣费";
        // One failed file in a folder gives tone 1, not the tone 2 of a failed single file, since
        // the other files were still written.
        QTest::newRow("failed") << 1 << 0 << false << false << qint64(3) << 1 << "需处理" << "已扣费 3 点";
        QTest::newRow("done") << 0 << 0 << false << false << qint64(3) << 0 << "完成" << "已扣费 3 点";
    }
    // Sets the batch counters as if three of four files had already ended, then ends the last one
    // and reads the report from the page's signal.
    void folderTones()
    {
        QFETCH(int, failed);
        QFETCH(int, cancelled);
        QFETCH(bool, rejected);
        QFETCH(bool, deferred);
        QFETCH(qint64, charged);
        QFETCH(int, tone);
        QFETCH(QString, title);
        QFETCH(QString, billing);
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // The spy has to exist before finishBatch, because the report is delivered by a signal
        // emitted during that call.
        QSignalSpy reports(&page, &DocumentTranslationPage::completionReportReady);
        probe.setRunning();
        probe.batchPlannedFiles() = 4;
        probe.batchFailedFiles() = failed;
        probe.batchCancelledFiles() = cancelled;
        probe.batchSettlementRejected() = rejected;
        probe.batchSettlementDeferred() = deferred;
        probe.batchChargedPoints() = charged;
        // The only id in the set, so ending it leaves the batch empty and closes it. With a second
        // id the batch would stay open and send no report.
        probe.batchTaskIds().insert("last");
        probe.finishBatch("last", true, false);
        QCOMPARE(reports.count(), 1);
        // First emission, first argument: the spy stores arguments as QVariant, so the report is
        // unpacked by type.
        const Report report = reports.first().first().value<Report>();
        QCOMPARE(int(report.tone), tone);
        QCOMPARE(report.title, title);
        QCOMPARE(report.billingText, billing);
        // Successes are what remains of the plan. In the first row that is 4 - 1 - 1 = 2, in
        // "failed" 4 - 1 - 0 = 3.
        QCOMPARE(report.succeededFiles, 4 - failed - cancelled);
        QVERIFY(!probe.running());
        // The counters are cleared with the end of the batch, so the next run does not start from
        // this plan of 4.
        QCOMPARE(probe.batchPlannedFiles(), 0);
    }

    // The report of a run an earlier process took to its last file, from its
    // rows alone. Rows are written as "<work>:<billing>:<units>:<points>" (work
    // C committed, F failed, X cancelled; billing S settled, D deferred, P
    // pending, R rejected, N none; points -1 unknown).
    void earlierRunTones_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("billing");
        QTest::addColumn<qint64>("points");
        // Points are 4 + 3 = 7 and units 3 + 2 + 0 = 5. The third file has no billing at all, so
        // its -1 neither lowers the sum nor makes the total unknown.
        QTest::newRow("all settled") << QStringList{"C:S:3:4", "C:S:2:3", "C:N:0:-1"} << 0 << "完成" << "已扣费 7 点"
                                     << qint64(7);
        QTest::newRow("nothing charged") << QStringList{"C:S:1:0"} << 0 << "完成" << "未产生扣费" << qint64(0);
        // A settled file with unknown points makes the total incomplete, so the text names no
        // amount, while the points field still carries the known 3.
        QTest::newRow("settled by an earlier version") << QStringList{"C:S:3:-1", "C:S:2:3"} << 0 << "完成"
                                                       << "已按完成文件计费" << qint64(3);
        QTest::newRow("one failed") << QStringList{"C:S:3:4", "F:N:0:-1"} << 1 << "需处理" << "已扣费 4 点"
                                    << qint64(4);
        // The charge reads as a plain deduction here, unlike the cancelled folder in folderTones,
        // which speaks of the part completed.
        QTest::newRow("one cancelled") << QStringList{"C:S:3:4", "X:N:0:-1"} << 3 << "已取消" << "已扣费 4 点"
                                       << qint64(4);
        // The known 4 points stay in the report although the text only says that the record waits
        // for confirmation.
        QTest::newRow("one deferred") << QStringList{"C:S:3:4", "C:D:2:-1"} << 4 << "待同步"
                                      << "本地已记录，待后台确认" << qint64(4);
        // Refused outranks deferred whatever the row order. Neither file has known points, so the
        // total is 0 and not -2.
        QTest::newRow("one refused") << QStringList{"C:D:2:-1", "C:R:3:-1"} << 4 << "待确认" << "扣费待确认"
                                     << qint64(0);
    }
    // Turns the short row strings into checkpoint files and counts the expected units and
    // successes alongside, so the table need not repeat them.
    void earlierRunTones()
    {
        QFETCH(QStringList, rows);
        QFETCH(int, tone);
        QFETCH(QString, title);
        QFETCH(QString, billing);
        QFETCH(qint64, points);
        // A letter missing from these maps would raise no error: value() returns a default state,
        // and the row would quietly test something else.
        const QHash<QString, BatchWorkState> works{
            {"C", BatchWorkState::OutputCommitted}, {"F", BatchWorkState::Failed}, {"X", BatchWorkState::Cancelled}};
        const QHash<QString, BatchBillingState> billings{
            {"S", BatchBillingState::Settled}, {"D", BatchBillingState::Deferred}, {"P", BatchBillingState::Pending},
            {"R", BatchBillingState::Rejected}, {"N", BatchBillingState::None}};
        QList<BatchCheckpointFile> files;
        qint64 units = 0;
        int committed = 0;
        for (const QString &row : rows) {
            const QStringList parts = row.split(':');
            BatchCheckpointFile file;
            file.workState = works.value(parts[0]);
            file.billingState = billings.value(parts[1]);
            file.billingUnits = parts[2].toLongLong();
            file.chargedPoints = parts[3].toLongLong();
            // Only files whose output was committed count towards billed pages and successes. In
            // "one failed" that gives 3 units and 1 success out of 2 files.
            if (file.workState == BatchWorkState::OutputCommitted) {
                ++committed;
                units += file.billingUnits;
            }
            files.append(file);
        }
        // The call is static and gets only the rows, the output folder, a name and the run id, so
        // no run or page has to exist.
        const std::optional<Report> report = DocumentRun::earlierRunReport(files, "/out", "项目", "batch-1");
        QVERIFY(report.has_value());
        QCOMPARE(int(report->tone), tone);
        QCOMPARE(report->title, title);
        QCOMPARE(report->billingText, billing);
        QCOMPARE(report->chargedPoints, points);
        QCOMPARE(report->billedPages, units);
        QCOMPARE(report->totalFiles, int(rows.size()));
        QCOMPARE(report->succeededFiles, committed);
        QCOMPARE(report->runId, QStringLiteral("batch-1"));
        // Only the "one failed" row has this title, which is why the sentence can be fixed at one
        // file written and one unfinished.
        if (title == QStringLiteral("需处理"))
            QCOMPARE(report->detail, QStringLiteral("已输出 1 个文件，1 个文件未完成，原因见问题清单"));
        // Nothing written: no report of its own.
        QVERIFY(!DocumentRun::earlierRunReport({}, "/out", "项目", "batch-1").has_value());
    }

    // A run ends its folder batch itself, with no page: its progress after
    // each task, the closing line, the report and its checkpoint archived,
    // each told by a signal; a late end changes nothing.
    void runEndsItsOwnFolder()
    {
        // The rig supplies store, glossary and account; the run below is built straight on them,
        // and the rig's page takes no part.
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString root = rig.dir.filePath("项目");
        const QString output = rig.dir.filePath("项目_cn");
        QList<BatchCheckpointPlanFile> plan;
        for (const char *name : {"a.docx", "b.docx"}) {
            QVERIFY(writeOfficeFile(root + "/" + name, {"Open the valve."}));
            plan.append({root + "/" + name, output + "/" + name, name});
        }
        // Uses the signed-in user's scope in place of a fixed user name. The same spec and plan
        // are opened again at the end, so neither may change in between.
        const BatchCheckpointSpec spec{"document", rig.scope(), root, output, "config", "{}"};
        const BatchCheckpointOpenResult opened = rig.store.openOrCreate(spec, plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));

        DocumentRunSettings settings;
        settings.inputPath = root;
        settings.outputPath = output;
        settings.folder = true;
        DocumentRun run(settings, {&rig.store, rig.glossary.get(), &rig.account});
        QSignalSpy progress(&run, &DocumentRun::progressChanged);
        QSignalSpy lines(&run, &DocumentRun::logLine);
        QSignalSpy finished(&run, &DocumentRun::folderFinished);
        // Checkpoint, billing group and batch size are set before tasks are added, as progress and
        // the final report are worked out against them.
        run.bindCheckpoint(opened.batchId);
        run.openBillingGroup(root, "根目录");
        run.setBillingGroupFiles(2);
        run.openFolderBatch(2, output);
        run.addFolderTask("t1");
        run.addFolderTask("t2");

        QVERIFY(run.setTaskProgress("t1", 50));
        // An id that was never added is refused and sends no progress signal, as the list of
        // percentages below confirms.
        QVERIFY(!run.setTaskProgress("other", 50));
        DocumentTaskResult written;
        written.outputPath = output + "/a.docx";
        // The output and its settlement of 4 points go in before the task ends, because ending the
        // last task builds the report from what has been collected.
        run.addFolderOutput(written, 3, resultSettlement(1, 4, true));
        QVERIFY(run.endFolderTask("t1", true, false));
        // One of two tasks has ended, so the folder must still be open.
        QCOMPARE(finished.count(), 0);
        QVERIFY(run.endFolderTask("t2", false, false));
        QList<int> percents;
        // as_const keeps the loop from detaching the spy's list, which would copy it.
        for (const QList<QVariant> &args : std::as_const(progress))
            percents.append(args.at(0).toInt());
        // Averaged over two files: 50 and 0 give 25, 100 and 0 give 50, and the failed second task
        // counts as finished, giving 100.
        QCOMPARE(percents, QList<int>({25, 50, 100}));
        QCOMPARE(lines.count(), 1);
        // One failure is enough to raise the closing line to a warning; it also appears only once,
        // not per file.
        QCOMPARE(lines.first().at(0).toString(), QStringLiteral("WARNING"));
        QCOMPARE(lines.first().at(1).toString(),
                 QStringLiteral("批量文档完成：成功 1，失败 1，已取消 0，输出目录：%1").arg(output));

        QCOMPARE(finished.count(), 1);
        const Report report = finished.first().at(0).value<Report>();
        QVERIFY(!finished.first().at(1).toBool());
        QCOMPARE(report.title, QStringLiteral("需处理"));
        QCOMPARE(report.totalFiles, 2);
        QCOMPARE(report.succeededFiles, 1);
        QCOMPARE(report.failedFiles, 1);
        QCOMPARE(report.chargedPoints, qint64(4));
        QCOMPARE(report.billingText, QStringLiteral("已扣费 4 点"));
        QCOMPARE(report.balancePoints, qint64(480));
        // The source folder's name, not that of the output folder 项目_cn.
        QCOMPARE(report.outputBaseName, QStringLiteral("项目"));
        QCOMPARE(report.runId, opened.batchId);
        // Archived: the run forgot it, and the same job starts a new one.
        QVERIFY(run.batchId().isEmpty());
        QVERIFY(!run.billingGroupActive());
        // An archived batch is not picked up again: had it stayed open, the same spec and plan
        // would have resumed it under the old id.
        const BatchCheckpointOpenResult again = rig.store.openOrCreate(spec, plan);
        QVERIFY(again.ok);
        QVERIFY(!again.resumed);
        QVERIFY(again.batchId != opened.batchId);

        // t2 already ended as failed. Reporting it now as a success is refused, and the signal
        // counts below stay at one end and three progress steps.
        QVERIFY(!run.endFolderTask("t2", true, false));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(progress.count(), 3);
    }

    // The share is retained characters over translatable ones: 55 of 1000 gives the 5.5 % quoted
    // in the hint, with the number of records in front.
    void folderReviewShare()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QSignalSpy reports(&page, &DocumentTranslationPage::completionReportReady);
        probe.setRunning();
        probe.batchPlannedFiles() = 1;
        probe.batchTranslatableCharacters() = 1000;
        probe.batchRetainedCharacters() = 55;
        probe.batchReviewRecords() = {DocumentReviewRecord{"u1", "word/document.xml", "A", "A", "kept"},
                                      DocumentReviewRecord{"u2", "word/document.xml", "B", "B", "kept"}};
        probe.batchTaskIds().insert("t");
        probe.finishBatch("t", true, false);
        const Report report = reports.first().first().value<Report>();
        QCOMPARE(report.title, QStringLiteral("需复核"));
        QCOMPARE(report.subtitle, QStringLiteral("翻译已输出，部分结果需复核"));
        QVERIFY(report.reviewRequired);
        QCOMPARE(report.hints, QStringList{QStringLiteral("2 条文档内容建议复核，约占可翻译文字的 5.5%。")});
        QCOMPARE(report.reviewRecords.size(), 2);

        // Below 5 %: no hint, no review.
        probe.setRunning();
        // The same page runs a second batch, so the empty hints further down also show that
        // nothing carried over from the first.
        probe.batchPlannedFiles() = 1;
        probe.batchTranslatableCharacters() = 1000;
        // 49 of 1000 is 4.9 %. The record is still handed in, so it is the share and not the lack
        // of records that keeps the report quiet.
        probe.batchRetainedCharacters() = 49;
        probe.batchReviewRecords() = {DocumentReviewRecord{"u1", "p", "A", "A", "kept"}};
        probe.batchTaskIds().insert("t2");
        probe.finishBatch("t2", true, false);
        const Report quiet = reports.last().first().value<Report>();
        QCOMPARE(quiet.title, QStringLiteral("完成"));
        QVERIFY(quiet.hints.isEmpty());
    }

    void progressStartsAtRefusedShare()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // Files planned but without a progress entry count as finished: (100 + 100 + 0 + 0) / 4 =
        // 50.
        probe.batchPlannedFiles() = 4; // two refused at submission, two running at 0 %
        probe.batchProgress().insert("a", 0);
        probe.batchProgress().insert("b", 0);
        probe.updateBatchProgress();
        QCOMPARE(probe.panel()->findChild<QProgressBar *>()->value(), 50);
        // Held at 100 this gives (200 + 100 + 0) / 4 = 75; taken as 150 it would give 87.
        probe.batchProgress()["a"] = 150; // clamped
        probe.updateBatchProgress();
        QCOMPARE(probe.panel()->findChild<QProgressBar *>()->value(), 75);
    }

    // The box appears only for a single file with a known code. The folder rows have an empty box
    // title, so a batch is not stopped by a dialog.
    void unsupportedPdf_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("boxTitle");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("state");
        const QString scanned = QStringLiteral("该文件为普通纯扫描版，不支持识别翻译。");
        const QString raster = QStringLiteral("检测到高清工程图栅格 PDF，请选择“智能模式”或“混合 OCR”后重试。");
        QTest::newRow("scanned, single") << "UNSUPPORTED_SCANNED_ONLY_PDF" << false << "不支持纯扫描 PDF" << scanned
                                         << "不支持";
        QTest::newRow("scanned, folder") << "UNSUPPORTED_SCANNED_ONLY_PDF" << true << "" << scanned << "不支持";
        QTest::newRow("raster, single") << "ENGINEERING_RASTER_REQUIRES_REGIONAL_OCR" << false
                                        << "请选择智能模式或混合 OCR" << raster << "需切换通道";
        QTest::newRow("other failure, single") << "engine broke" << false << "" << "engine broke" << "失败";
        QTest::newRow("other failure, folder") << "engine broke" << true << "" << "engine broke" << "失败";
    }
    // Emits a failure for a bound task and follows it to the places it must reach: message box,
    // checkpoint row, billing registration, log and report or batch hints.
    void unsupportedPdf()
    {
        QFETCH(QString, code);
        QFETCH(bool, folder);
        QFETCH(QString, boxTitle);
        QFETCH(QString, reason);
        QFETCH(QString, state);
        DocumentRunRig rig(m_chat);
        BoundTask task(rig, "scan.pdf");
        QVERIFY(task.ok);
        if (folder) {
            // The second id never ends, so the batch stays open after the failure and no report is
            // expected.
            rig.probe->batchTaskIds() << task.taskId << "other";
            rig.probe->batchPlannedFiles() = 2;
        }
        // The answer is prepared before the failure is emitted, so it is already there when the
        // box opens.
        if (!boxTitle.isEmpty())
            rig.answerer.answer(QStringLiteral("OK"));
        Q_EMIT rig.scheduler.taskFailed(task.taskId, code);
        // The page handles the signal later, not inside the emit, so the test waits until the task
        // has left the active set.
        QVERIFY(QTest::qWaitFor([&] { return !rig.probe->activeTaskIds().contains(task.taskId); }, TestSupport::kEventWaitMs));
        // A box that should not appear cannot be waited for, so a short pause gives a wrong one
        // time to show up.
        QTest::qWait(50);
        if (boxTitle.isEmpty()) {
            QVERIFY(rig.answerer.records().isEmpty());
        } else {
            QCOMPARE(rig.answerer.records().size(), 1);
            QCOMPARE(rig.answerer.records().first().title, boxTitle);
            QCOMPARE(rig.answerer.records().first().text, reason);
        }
        QCOMPARE(task.file(rig).workState, BatchWorkState::Failed);
        // The checkpoint keeps the reason as given, "engine broke" included, although the user's
        // log and hints must not contain it.
        QCOMPARE(task.file(rig).lastError, reason);
        QVERIFY(!rig.billing.hasRegisteredTask(task.taskId));
        QCOMPARE(rig.reports.size(), folder ? 0 : 1);
        // The engine's English stays out of what the user reads.
        const bool other = state == QStringLiteral("失败");
        const QString retry = QStringLiteral("文档翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
        // A known code gives its own explanation in both modes. Another failure gives the retry
        // text, and in a folder the file name comes first, since the batch's hints share one list.
        const QString hint = !other ? reason : folder ? QStringLiteral("scan.pdf：") + retry : retry;
        QVERIFY(!rig.userLog().contains(QLatin1String("engine broke")));
        if (folder) {
            QCOMPARE(rig.probe->batchHints(), QStringList{hint});
        } else {
            QCOMPARE(rig.reports.first().hints, QStringList{hint});
            QCOMPARE(rig.reports.first().title, QStringLiteral("失败"));
            QVERIFY(!rig.probe->running());
        }
    }

    // A document with no text is nothing to translate: done, not failed, no
    // request to retry, nothing charged.
    void documentWithoutText_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("single") << false;
        QTest::newRow("folder") << true;
    }
    // The scheduler reports this case as a failure; the test checks that the page turns it into a
    // finished task by its message.
    void documentWithoutText()
    {
        QFETCH(bool, folder);
        DocumentRunRig rig(m_chat);
        BoundTask task(rig, "blank.docx");
        QVERIFY(task.ok);
        // The helper registers its task as PDF; this one is a Word file, so it must not be handled
        // as PDF.
        rig.probe->pdfTaskIds().remove(task.taskId);
        if (folder) {
            rig.probe->batchTaskIds() << task.taskId << "other";
            rig.probe->batchPlannedFiles() = 2;
        }
        Q_EMIT rig.scheduler.taskFailed(task.taskId,
                                        QStringLiteral("No translatable document text was found; output was not written."));
        QVERIFY(QTest::qWaitFor([&] { return !rig.probe->activeTaskIds().contains(task.taskId); },
                                TestSupport::kEventWaitMs));
        const QString message = QStringLiteral("blank.docx 中没有需要翻译的文字，无需翻译，未生成输出文件。");
        QVERIFY(rig.answerer.records().isEmpty());
        // The registration is released although the task counts as done, so no usage stays open
        // for a file without output.
        QVERIFY(!rig.billing.hasRegisteredTask(task.taskId));
        QVERIFY2(rig.userLog().contains(message), qPrintable(rig.userLog()));
        QVERIFY(!rig.userLog().contains(QStringLiteral("请稍后重试")));
        const QTableWidget *table = rig.probe->panel()->taskTable();
        // Row 0 is the one task the helper added to the panel; column 2 holds its state and column
        // 4 the remark.
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("已完成"));
        QCOMPARE(table->item(0, 4)->text(), QStringLiteral("无可翻译文字"));
        if (folder) {
            QCOMPARE(rig.probe->batchHints(), QStringList{message});
            QCOMPARE(rig.reports.size(), 0);
        } else {
            QCOMPARE(rig.reports.size(), 1);
            QCOMPARE(rig.reports.first().hints, QStringList{message});
            QVERIFY(rig.reports.first().tone != Report::Failed);
            QVERIFY(!rig.probe->running());
        }
    }

    // The PDF engine's English (its options, model, service address and own
    // notes) reaches the diagnostic log only; its waiting lines read Chinese.
    void pdfEngineLinesStayDiagnostic_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("engine") << "Using embedded source Nerida PDF Translate engine." << "";
        QTest::newRow("options") << "PDF source-engine options: source=auto target=zh-CN model=deepseek-v4-flash "
                                    "baseUrl=https://api.example.com/chat channel=smart" << "";
        QTest::newRow("engine note") << "[PDF source engine] classifying page 3" << "";
        QTest::newRow("waiting") << "Waiting for another PDF translation to release the PDF engine."
                                 << "另一份 PDF 正在翻译，等待其完成后开始。";
        QTest::newRow("available") << "PDF engine is available; translation is starting." << "PDF 引擎已空闲，开始翻译。";
        QTest::newRow("Chinese") << "第 3 页已识别" << "第 3 页已识别";
    }
    // Compares only what the log gained after the line was sent, so text written during set-up
    // does not count.
    void pdfEngineLinesStayDiagnostic()
    {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        DocumentRunRig rig(m_chat);
        BoundTask task(rig, "plan.pdf");
        QVERIFY(task.ok);
        const QString before = rig.userLog();
        Q_EMIT rig.scheduler.logMessage(task.taskId, QStringLiteral("INFO"), line);
        // Lines arrive queued and in order: a marker after the line shows it was handled.
        const QString marker = QStringLiteral("标记行");
        Q_EMIT rig.scheduler.logMessage(task.taskId, QStringLiteral("INFO"), marker);
        QTRY_VERIFY_WITH_TIMEOUT(rig.userLog().contains(marker), TestSupport::kEventWaitMs);
        const QStringList added = rig.userLog().mid(before.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The marker is one new line, and a shown line makes two. An engine line that slipped
        // through would raise the count.
        QCOMPARE(added.size(), shown.isEmpty() ? 1 : 2);
        if (!shown.isEmpty())
            QVERIFY2(added.first().endsWith(QStringLiteral("[plan.pdf] ") + shown), qPrintable(added.first()));
        QVERIFY(!rig.userLog().contains(QLatin1String("baseUrl")));
    }

    // The engine reports success but no translated content. The page must treat that as
    // incomplete: report tone aside, the row becomes failed and the registration is released.
    void pdfKeptOriginal()
    {
        DocumentRunRig rig(m_chat);
        BoundTask task(rig, "empty.pdf");
        QVERIFY(task.ok);
        DocumentTaskResult result;
        result.success = true;
        result.noTranslatedContent = true;
        result.outputPath = task.output;
        Q_EMIT rig.scheduler.taskCompleted(task.taskId, result);
        QVERIFY(QTest::qWaitFor([&] { return rig.reports.size() == 1; }, TestSupport::kEventWaitMs));
        const Report &report = rig.reports.first();
        QCOMPARE(report.title, QStringLiteral("未完成"));
        QCOMPARE(report.subtitle, QStringLiteral("未完成，已保留原文件"));
        const QString message = QStringLiteral("PDF 未产生成功翻译内容，已保留原文件：%1").arg(task.output);
        QCOMPARE(report.hints, QStringList{message});
        QCOMPARE(task.file(rig).workState, BatchWorkState::Failed);
        QVERIFY(!rig.billing.hasRegisteredTask(task.taskId));
        QVERIFY(rig.userLog().contains(message));
        // With its only file ended the run lets go of the batch, even though that file was not
        // translated.
        QVERIFY(rig.probe->activeBatchId().isEmpty());
        QVERIFY(!rig.probe->running());
    }

    // A PDF without a usable credential fails like a scheduler refusal: the
    // registration goes and the checkpoint file is FAILED, not left QUEUED.
    void pdfWithoutCredentialIsRefused()
    {
        DocumentRunRig rig(m_chat);
        const QString input = rig.dir.filePath("plan.pdf");
        QVERIFY(TestSupport::writeFile(input, "x"));
        const BatchCheckpointSpec spec{"document", "user-1", input, rig.dir.filePath("o.pdf"), "c", "{}"};
        const BatchCheckpointOpenResult opened = rig.store.openOrCreate(spec, {{input, rig.dir.filePath("o.pdf"), "plan.pdf"}});
        QVERIFY(opened.ok);
        rig.probe->activeBatchId() = opened.batchId;
        TelvoApp::TranslationBillingPreflight preflight;
        TelvoCommerce::UsageDescriptor usage;
        usage.operationId = "op-1";
        usage.scene = TelvoCommerce::BillingScene::Pdf;
        usage.units = 2;
        preflight.descriptors.insert(TelvoApp::TranslationBillingController::normalizedPath(input), usage);
        // With this usage at hand the submission can register the file for billing, which gives
        // the refusal something to undo.
        rig.probe->setPreflight(preflight);
        // The task adopts a pending name budget's key as its id.
        rig.probe->setPendingFileNameBudget("known-task", input);
        // An empty id is how submit tells its caller that no task was started.
        QVERIFY(rig.probe->submit(input, rig.dir.filePath("o.pdf"), false).isEmpty());
        // The pending key is used up even though the submission was refused, so the next file
        // cannot take the same id.
        QVERIFY(rig.probe->pendingFileNameBudgetKey().isEmpty());
        QString error;
        const QList<BatchCheckpointFile> files = rig.store.files(opened.batchId, &error);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().workState, BatchWorkState::Failed);
        QCOMPARE(files.first().lastError, QStringLiteral("PDF 翻译未取得有效账户 DeepSeek 凭据。"));
        // The id is known only because it was set beforehand; submit returned none to look up.
        QVERIFY(!rig.billing.hasRegisteredTask("known-task"));
        QVERIFY(rig.probe->pdfTaskIds().isEmpty());
        QVERIFY(rig.probe->checkpointTaskIds().isEmpty());
        QVERIFY(rig.userLog().contains(QStringLiteral("PDF 翻译未取得有效账户 DeepSeek 凭据。")));
    }

    // Sets the page's controls and reads the configs built from them, without submitting anything.
    void taskConfigFields()
    {
        DocumentRunRig rig(m_chat);
        QVERIFY(rig.signIn());
        const QString docx = rig.dir.filePath("a.docx");
        const QString pdf = rig.dir.filePath("b.pdf");
        QVERIFY(selectComboData(rig.probe->writeMode(), 2));
        QVERIFY(selectComboData(rig.probe->pdfChannel(), 1));
        rig.probe->font()->setCurrentFont(QFont(QStringLiteral("DejaVu Sans")));
        rig.probe->fontScale()->setValue(80);
        const DocumentTaskConfig office = rig.probe->taskConfig(docx, "rel.docx");
        QCOMPARE(office.inputPath, docx);
        // A relative output path is made absolute against the working directory.
        QCOMPARE(office.outputPath, QFileInfo("rel.docx").absoluteFilePath());
        QCOMPARE(office.mode, DocumentTranslationMode::After);
        QCOMPARE(office.pdfTranslationChannel, 1);
        QCOMPARE(office.targetFont, QStringLiteral("DejaVu Sans"));
        QCOMPARE(office.presentationFontScalePercent, 80);
        QCOMPARE(office.processingConcurrency, 3);
        QVERIFY(office.translateSheetNames && office.localizeWordNumbering && office.strictConsistencyRepair);
        const DocumentTaskConfig pdfConfig = rig.probe->taskConfig(pdf, rig.dir.filePath("b_cn.pdf"));
        // The write mode chosen above is After, but a PDF config gets Replace regardless; the same
        // choice does reach the Word file.
        QCOMPARE(pdfConfig.mode, DocumentTranslationMode::Replace);
        // With an active batch the run's snapshot is used as it is.
        rig.probe->activeBatchId() = "batch";
        QCOMPARE(rig.probe->taskConfig(docx, "x.docx").glossary.fingerprint, QStringLiteral("glossary-v2-empty"));
    }

private:
    // Shared by the rigs of this class. It is started once in initTestCase and lives as long as
    // the test object, so it outlasts each rig, which is local to a test.
    ChatCompletionsServer m_chat;
};

// Hands ownership to the caller as a plain QObject, so the class itself can stay private to this
// file. That is also why the moc output is included below, after the class it needs to see.
std::unique_ptr<QObject> makeTaskResultsTest()
{
    return std::make_unique<TaskResultsTest>();
}

#include "tst_TaskResults.moc"
