// The report of one drawing task and the close of a folder batch, on the real
// window signed in to the commerce stand-in, with the real checkpoint
// database and the overlay's report files.
#include "CadReportProbe.h"
#include "CadReportTests.h"
#include "CadRunHarness.h"

#include "app/cadrun/CadReviewSummary.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <memory>

using Report = TranslationCompletionReport;
using Work = CadReportProbe::Work;
// Lets the enum be a QtTest data column, as waitsForWorkLeft() uses it. The macro has to stand at
// global scope, outside the namespace below.
Q_DECLARE_METATYPE(CadReportProbe::Work)

namespace {

// Checkpoints are stored and looked up per account, so the plan and the recovery query have to use
// this same one.
const QString kAccount = QString::fromLatin1(kDemoAccount);

// Retained sentences of `drawings` different drawings, enough of the
// batch's text to ask for the customer's attention.
QList<UnresolvedTranslationRecord> attentionRecords(int drawings)
{
    // One text for each drawing, so `drawings` can be 3 at most; at(3) would be out of range. The
    // lengths are 43, 40 and 45 characters, which is large against the totals of 100 and 200 that
    // the tests set.
    const QStringList texts{QStringLiteral("Keep clear of moving parts during operation"),
                            QStringLiteral("Lift only at the marked points with care"),
                            QStringLiteral("Check the seal before every start of the pump")};
    // Each record names a different input file, so the number of records is also the number of
    // drawings to review.
    QList<UnresolvedTranslationRecord> records;
    for (int i = 0; i < drawings; ++i)
        records << retainedRecord(QStringLiteral("/in/drawing-%1.dxf").arg(i), texts.at(i));
    return records;
}

// Notes for files that failed. With count 1 the note has /in/failed-0.dxf as input,
// /out/failed-0.dxf as expected output and /in/failed-0.dxf.err as artifact. The names differ from
// those of attentionRecords(), so no drawing is both failed and retained.
QList<CadFailureArtifact> failureNotes(int count)
{
    QList<CadFailureArtifact> notes;
    for (int i = 0; i < count; ++i) {
        CadFailureArtifact note;
        note.inputPath = QStringLiteral("/in/failed-%1.dxf").arg(i);
        note.expectedOutputPath = QStringLiteral("/out/failed-%1.dxf").arg(i);
        note.artifactPath = note.inputPath + QStringLiteral(".err");
        note.stage = QStringLiteral("translate");
        note.code = QStringLiteral("CAD-T101");
        note.reason = QStringLiteral("translation failed");
        notes << note;
    }
    return notes;
}

// A settlement as the tests need it. The default balance of -1 means that none was reported.
TelvoCommerce::BillingSettlement settlement(int status, qint64 charged, qint64 balance = -1)
{
    TelvoCommerce::BillingSettlement value;
    value.status = status;
    value.chargedPower = charged;
    // Zero counts as a known balance: 40 gives known and 40, 0 gives known and 0, and -1 gives
    // unknown with 0 stored.
    value.hasRemainingBalance = balance >= 0;
    value.remainingBalance = qMax<qint64>(0, balance);
    return value;
}

} // namespace

// Drives the run through CadReportProbe and reads the outcome from the report, the overlay and the
// logs. One window serves all the tests, and the overlay keeps the last report shown, so a test
// has to leave the batch state empty and tell its own report from an earlier one.
class CadBatchReportTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CadRunHarness> h;
    // Counts up over the whole object, not per test, so that no two batches share an output
    // folder.
    int folders = 0;

    TranslationCompletionDialog *overlay() const { return h->window->completionOverlay(); }
    TranslationTaskPanel *panel() const { return h->window->drawingView()->taskPanel(); }
    // Gives out-1, out-2 and so on below the harness folder. As the path is new each time, finding
    // it in the overlay's report proves that the report belongs to the batch just closed.
    QString newOutputFolder()
    {
        const QString folder = h->dir.filePath(QStringLiteral("out-%1").arg(++folders));
        QDir().mkpath(folder);
        return folder;
    }
    // Reads the file anew on each call, so a test sees the lines written since its last look.
    QString diagnosticLog() const { return QString::fromUtf8(TestSupport::readFile(panel()->logFilePath())); }

private Q_SLOTS:
    // Opens the window once for all tests. If this fails, QtTest skips the test functions, none of
    // which could work without the window.
    void initTestCase()
    {
        h = std::make_unique<CadRunHarness>();
        QString error;
        QVERIFY2(h->open(&error), qPrintable(error));
    }
    // Takes the window down while the test run is still active, not later with the test object.
    void cleanupTestCase() { h.reset(); }

    // The report of one task: counts, billed pages, settlement, tone and texts.
    void taskReport_data()
    {
        // The tone is compared as a number, so reordering the report's tone enumerators would
        // change what these rows mean.
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QStringList>("hints");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("charged");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("billing");
        QTest::addColumn<qint64>("billedPages");

        const QStringList none;
        const QStringList review{QStringLiteral("部分文字保留原文")};
        // Each row stores 3 billed pages before the report is made. An expected 3 therefore means
        // they were carried over, and 0 that the report left them out.
        QTest::newRow("completed, settled") << true << false << none << 1 << qint64(6) << 0 << QStringLiteral("完成")
                                            << QStringLiteral("翻译完成") << QStringLiteral("已扣费 6 点") << qint64(3);
        QTest::newRow("completed, nothing charged")
            << true << false << none << 0 << qint64(0) << 0 << QStringLiteral("完成") << QStringLiteral("翻译完成")
            << QStringLiteral("未产生扣费") << qint64(3);
        // Same settlement as the first row: a hint moves tone, title and subtitle but leaves the
        // billing line as it was.
        QTest::newRow("completed with hints")
            << true << false << review << 1 << qint64(6) << 1 << QStringLiteral("需复核")
            << QStringLiteral("翻译已输出，部分结果需复核") << QStringLiteral("已扣费 6 点") << qint64(3);
        // The 6 points are still expected in chargedPoints, but the text names no amount while the
        // settlement is unconfirmed.
        QTest::newRow("settlement queued") << true << false << none << 2 << qint64(6) << 4 << QStringLiteral("待同步")
                                           << QStringLiteral("翻译完成，账单待同步")
                                           << QStringLiteral("本地已记录，待后台确认") << qint64(3);
        // Has a hint as well, to show that an open bill outranks the review texts. The file is
        // still counted in reviewFiles.
        QTest::newRow("held until sign-in") << true << false << review << 3 << qint64(0) << 4
                                            << QStringLiteral("待同步") << QStringLiteral("翻译完成，账单待同步")
                                            << QStringLiteral("本地已记录，待后台确认") << qint64(3);
        // Same tone as the two rows above, with its own texts.
        QTest::newRow("settlement rejected") << true << false << none << 4 << qint64(0) << 4
                                             << QStringLiteral("待确认") << QStringLiteral("翻译完成，扣费待确认")
                                             << QStringLiteral("扣费待确认") << qint64(3);
        // The 3 stored pages must not appear in the report of a cancelled task.
        QTest::newRow("cancelled with billed pages")
            << false << true << none << 0 << qint64(0) << 3 << QStringLiteral("已取消") << QStringLiteral("任务已取消")
            << QStringLiteral("未产生扣费") << qint64(0);
        // Failure has no flag of its own: it is the case of neither succeeded nor cancelled.
        QTest::newRow("failed") << false << false << none << 0 << qint64(0) << 2 << QStringLiteral("失败")
                                << QStringLiteral("翻译失败") << QStringLiteral("未产生扣费") << qint64(0);
    }
    void taskReport()
    {
        QFETCH(bool, succeeded);
        QFETCH(bool, cancelled);
        QFETCH(QStringList, hints);
        QFETCH(int, status);
        QFETCH(qint64, charged);
        QFETCH(int, tone);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, billing);
        QFETCH(qint64, billedPages);

        CadReportProbe probe(*h->window);
        const QString taskId = QStringLiteral("0123456789abcdef");
        // Stored under the id that taskReport() gets below, which is how the report finds its
        // pages and settlement. The balance of 40 is the same in every row.
        probe.setTaskBilling(taskId, 3, settlement(status, charged, 40));
        // A running clock makes the check for 0 at the end meaningful. It started 1000 ms ago,
        // while the call passes 1234 as elapsed time, so the expected duration shows that the
        // argument is used and not the clock.
        probe.setRunStarted(QDateTime::currentMSecsSinceEpoch() - 1000);
        // Only the last suffix is dropped for the base name: plan.translated.dxf gives
        // plan.translated.
        const QString output = h->dir.filePath(QStringLiteral("task-out/plan.translated.dxf"));
        // Lower bound for the finish time, which the report takes by itself.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const Report report = h->window->cadRun().taskReport(taskId, output, 1234, succeeded, cancelled, hints);

        QCOMPARE(int(report.tone), tone);
        QCOMPARE(report.title, title);
        QCOMPARE(report.subtitle, subtitle);
        QCOMPARE(report.billingText, billing);
        QCOMPARE(report.billedPages, billedPages);
        QCOMPARE(report.totalFiles, 1);
        // One task is one file, so these counts are 0 or 1. A cancelled task is in none of them,
        // though totalFiles stays 1.
        QCOMPARE(report.succeededFiles, succeeded ? 1 : 0);
        QCOMPARE(report.failedFiles, !succeeded && !cancelled ? 1 : 0);
        QCOMPARE(report.processedFiles, succeeded ? 1 : 0);
        QCOMPARE(report.reviewFiles, succeeded && !hints.isEmpty() ? 1 : 0);
        QCOMPARE(report.chargedPoints, charged);
        QCOMPARE(report.balancePoints, qint64(40));
        QVERIFY(report.balanceKnown);
        QCOMPARE(report.durationMs, qint64(1234));
        QCOMPARE(report.outputPath, output);
        QCOMPARE(report.runId, taskId);
        QCOMPARE(report.outputBaseName, QStringLiteral("plan.translated"));
        QVERIFY(report.finishedAtMs >= before);
        QCOMPARE(report.hints, hints);
        // Left for the overlay to count.
        QCOMPARE(report.hintCount, -1);
        QCOMPARE(report.reviewCount, -1);
        // The task's entries are gone whatever its end, and the run's clock stops.
        QVERIFY(!probe.hasTaskBilling(taskId));
        QCOMPARE(probe.runStarted(), qint64(0));
    }

    // No settlement reads as nothing charged and no balance; a negative elapsed time as 0.
    void taskReportWithoutSettlement()
    {
        // Nothing was stored under this id, so both lookups come back empty. The output path is
        // empty too, and the run still counts as a success.
        const Report report = h->window->cadRun().taskReport(QStringLiteral("no-settlement"), QString(), -50, true,
                                                             false, {});
        QCOMPARE(int(report.tone), int(Report::Success));
        QCOMPARE(report.billedPages, qint64(0));
        QCOMPARE(report.chargedPoints, qint64(0));
        QVERIFY(!report.balanceKnown);
        QCOMPARE(report.billingText, QStringLiteral("未产生扣费"));
        QCOMPARE(report.durationMs, qint64(0));
    }

    // The first rule that holds gives tone, texts and billing line.
    void batchRules_data()
    {
        // The rows go down the rules in order of rank, and several meet a lower rule as well, to
        // show that the higher one wins.
        QTest::addColumn<int>("planned");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("cancelled");
        QTest::addColumn<int>("degraded");
        QTest::addColumn<int>("fellBack"); // of the degraded, written as DXF in place of the format asked
        QTest::addColumn<qint64>("charged");
        QTest::addColumn<bool>("deferred");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("attentionDrawings");
        QTest::addColumn<int>("tone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("billing");
        QTest::addColumn<int>("reviewFiles");

        const QString pending = QStringLiteral("翻译完成，扣费待确认");
        const QString unfinished = QStringLiteral("翻译已输出，部分文件未完成");
        // Rejected, deferred and cancelled all hold here; the rejection decides.
        QTest::newRow("rejected and cancelled") << 3 << 0 << 1 << 0 << 0 << qint64(12) << true << true << 0 << 0 << 4
                                                << QStringLiteral("待确认") << pending << QStringLiteral("扣费待确认") << 0;
        // One file failed, yet the unsynchronised bill sets the headline.
        QTest::newRow("deferred and failed")
            << 3 << 1 << 0 << 0 << 0 << qint64(4) << true << false << 0 << 0 << 4 << QStringLiteral("待同步")
            << QStringLiteral("翻译完成，账单待同步") << QStringLiteral("本地已记录，待后台确认") << 0;
        // After a cancellation a charge is worded as one for the finished part, unlike the plain
        // amount in the rows further down.
        QTest::newRow("one cancelled, 12 points") << 3 << 0 << 1 << 0 << 0 << qint64(12) << false << false << 0 << 0 << 3
                                                  << QStringLiteral("已取消") << QStringLiteral("任务已取消")
                                                  << QStringLiteral("已按完成部分计费 12 点") << 0;
        // 1 failed and 2 cancelled of 3 leave no output, and cancellation still ranks above
        // failure.
        QTest::newRow("cancelled before any charge")
            << 3 << 1 << 2 << 0 << 0 << qint64(0) << false << false << 0 << 0 << 3 << QStringLiteral("已取消")
            << QStringLiteral("任务已取消") << QStringLiteral("未产生扣费") << 0;
        // Nothing was output: the card does not say it was.
        QTest::newRow("every file failed") << 3 << 3 << 0 << 0 << 0 << qint64(0) << false << false << 0 << 0 << 1
                                           << QStringLiteral("需处理") << QStringLiteral("翻译未完成")
                                           << QStringLiteral("未产生扣费") << 0;
        // With 2 of 3 files written, the subtitle may speak of output. The failure outranks the
        // layout note, but the degraded file still counts as one to review.
        QTest::newRow("one failed, layout notes") << 3 << 1 << 0 << 1 << 0 << qint64(2) << false << false << 0 << 0
                                                  << 1 << QStringLiteral("需处理") << unfinished
                                                  << QStringLiteral("已扣费 2 点") << 1;
        // Batch messages alone are enough for this headline; no file failed.
        QTest::newRow("batch messages") << 2 << 0 << 0 << 1 << 0 << qint64(5) << false << false << 2 << 0 << 1
                                        << QStringLiteral("需处理") << unfinished << QStringLiteral("已扣费 5 点") << 1;
        // 3 drawings and 2 degraded files would make 5 to review, but the expected figure stops at
        // the 4 planned. The retained text also outranks the degraded outputs in the headline.
        QTest::newRow("attention, 3 drawings and 2 degraded of 4")
            << 4 << 0 << 0 << 2 << 0 << qint64(8) << false << false << 0 << 3 << 1 << QStringLiteral("已输出")
            << QStringLiteral("翻译已输出，部分内容建议复核") << QStringLiteral("已扣费 8 点") << 4;
        QTest::newRow("attention, one drawing") << 4 << 0 << 0 << 0 << 0 << qint64(8) << false << false << 0 << 1 << 1
                                                << QStringLiteral("已输出") << QStringLiteral("翻译已输出，部分内容建议复核")
                                                << QStringLiteral("已扣费 8 点") << 1;
        // One of the 2 degraded files fell back to DXF, which is enough for the stronger wording.
        // The next row differs in that figure alone.
        QTest::newRow("degraded outputs") << 3 << 0 << 0 << 2 << 1 << qint64(1) << false << false << 0 << 0 << 1
                                          << QStringLiteral("已输出") << QStringLiteral("翻译完成，部分文件已降级输出")
                                          << QStringLiteral("已扣费 1 点") << 2;
        // Layout notes only: every file is in the format asked for.
        QTest::newRow("layout notes") << 3 << 0 << 0 << 2 << 0 << qint64(1) << false << false << 0 << 0 << 1
                                      << QStringLiteral("已输出") << QStringLiteral("翻译完成，部分文件有版面提示")
                                      << QStringLiteral("已扣费 1 点") << 2;
        QTest::newRow("all well") << 3 << 0 << 0 << 0 << 0 << qint64(9) << false << false << 0 << 0 << 0
                                  << QStringLiteral("完成") << QStringLiteral("翻译完成") << QStringLiteral("已扣费 9 点")
                                  << 0;
        // Without a charge the billing line says so and does not show an amount of 0 points.
        QTest::newRow("all well, nothing charged") << 1 << 0 << 0 << 0 << 0 << qint64(0) << false << false << 0 << 0 << 0
                                                   << QStringLiteral("完成") << QStringLiteral("翻译完成")
                                                   << QStringLiteral("未产生扣费") << 0;
    }
    void batchRules()
    {
        QFETCH(int, planned);
        QFETCH(int, failed);
        QFETCH(int, cancelled);
        QFETCH(int, degraded);
        QFETCH(int, fellBack);
        QFETCH(qint64, charged);
        QFETCH(bool, deferred);
        QFETCH(bool, rejected);
        QFETCH(int, messages);
        QFETCH(int, attentionDrawings);
        QFETCH(int, tone);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, billing);
        QFETCH(int, reviewFiles);

        CadReportProbe probe(*h->window);
        CadReportProbe::Batch batch;
        batch.planned = planned;
        batch.failed = failed;
        batch.cancelled = cancelled;
        batch.degraded = degraded;
        batch.fellBack = fellBack;
        batch.chargedPoints = charged;
        batch.billingDeferred = deferred;
        batch.billingRejected = rejected;
        for (int i = 0; i < messages; ++i)
            batch.messages << QStringLiteral("批量消息 %1").arg(i);
        // One note for each failed file keeps the list in step with the counter, as the report
        // takes its list from here and its count from there.
        batch.failures = failureNotes(failed);
        // With 0 drawings the list is empty and no attention is asked for.
        batch.unresolved = attentionRecords(attentionDrawings);
        // A small total keeps the retained share high: the first text alone has 43 characters
        // against these 100.
        batch.characters = 100;
        batch.uniqueCharacters = 100;
        batch.outputFolder = newOutputFolder();
        probe.setBatch(batch);
        probe.completeBatch();

        const Report report = overlay()->report();
        // Checked first: a path from an earlier row would mean that this batch never reached the
        // overlay, and the checks below would read an old report.
        QCOMPARE(report.outputPath, batch.outputFolder);
        QCOMPARE(int(report.tone), tone);
        QCOMPARE(report.title, title);
        QCOMPARE(report.subtitle, subtitle);
        QCOMPARE(report.billingText, billing);
        QCOMPARE(report.reviewFiles, reviewFiles);
        // What is neither failed nor cancelled counts as succeeded: 3 planned with 1 cancelled
        // gives 2, and 3 with 1 failed and 2 cancelled gives 0.
        const int succeeded = qMax(0, planned - failed - cancelled);
        // The line under the headline agrees with it.
        if (title == QStringLiteral("需处理") && failed > 0 && attentionDrawings == 0 && fellBack == 0)
            QCOMPARE(report.detail, QStringLiteral("已输出 %1 个文件，%2 个文件未完成，原因见问题清单")
                                        .arg(succeeded)
                                        .arg(failed));
        QCOMPARE(report.totalFiles, planned);
        QCOMPARE(report.succeededFiles, succeeded);
        QCOMPARE(report.processedFiles, succeeded);
        QCOMPARE(report.failedFiles, failed);
        QCOMPARE(report.chargedPoints, charged);
        QCOMPARE(report.failures.size(), failed);
        for (int i = 0; i < failed; ++i)
            QCOMPARE(report.failures.at(i).inputPath, batch.failures.at(i).inputPath);
        // Hints are the batch messages plus the failures. Retained texts are counted apart as
        // reviewCount, so the row with 3 drawings expects 0 hints and 3 reviews.
        QCOMPARE(report.hintCount, messages + failed);
        QCOMPARE(report.reviewCount, attentionDrawings);
        QCOMPARE(report.unresolvedRecords.size(), attentionDrawings);
        // The next row uses the same window, so nothing of this batch may stay behind.
        QVERIFY(probe.batchStateEmpty());
    }

    // A batch report carries the whole batch, its files are written, its
    // checkpoint archived, and the batch state is gone afterwards.
    void batchReportCarriesTheBatch()
    {
        CadReportProbe probe(*h->window);
        const QString input = h->dir.filePath(QStringLiteral("图纸"));
        const QString output = newOutputFolder();
        const QStringList names{QStringLiteral("a.dxf"), QStringLiteral("b.dxf"), QStringLiteral("c.dxf"),
                                QStringLiteral("d.dxf")};
        // Each plan entry pairs a real copied drawing with its output path and its name relative
        // to the input folder.
        QList<BatchCheckpointPlanFile> plan;
        for (const QString &name : names) {
            const QString file = h->copyDrawing(name, input);
            plan.append({file, QDir(output).filePath(name), name});
        }
        // The trailing slash is deliberate: QFileInfo::fileName() is empty for such a path, but
        // the report's base name must still be the folder's.
        h->window->setInputPath(input + QLatin1Char('/'));
        BatchCheckpointSpec spec;
        spec.kind = QStringLiteral("cad");
        spec.accountScope = kAccount;
        spec.sourceRoot = input;
        spec.outputRoot = output;
        // Fingerprint and recovery payload are asked of the window after its input is set, so that
        // they describe this run.
        spec.configFingerprint = h->window->cadBatchConfigFingerprint();
        spec.resumePayload = h->window->cadRecoveryPayload();
        const BatchCheckpointOpenResult opened = h->window->checkpoints().openOrCreate(spec, plan);
        QVERIFY2(!opened.batchId.isEmpty(), qPrintable(opened.error));
        QVERIFY(h->window->checkpoints().markDispatching(opened.batchId, plan.first().inputPath));
        // Looks for this one batch by id, as the account may have other runs in the database.
        // Asked before and after completion.
        const auto recoverable = [&] {
            for (const BatchRecoveryRun &run : h->window->checkpoints().recoverableRuns(kAccount)) {
                if (run.batchId == opened.batchId)
                    return true;
            }
            return false;
        };
        // Without this the later check could pass for a batch that had never been offered for
        // recovery.
        QVERIFY(recoverable());
        probe.setBillingGroup(opened.batchId, QStringLiteral("图纸"), int(names.size()));
        const QString workFolder = h->dir.filePath(QStringLiteral("dwg-work"));
        QVERIFY(QDir().mkpath(workFolder));
        // A file inside makes the folder non-empty, so its disappearance proves that the contents
        // were removed with it.
        QVERIFY(TestSupport::writeFile(QDir(workFolder).filePath(QStringLiteral("staged.dxf")), "0\nEOF\n"));
        probe.setDwgWorkFolder(workFolder);

        CadReportProbe::Batch batch;
        // 4 planned and 1 failed leave the 3 successes expected in both logs.
        batch.planned = 4;
        batch.failed = 1;
        batch.degraded = 2;
        batch.billedPages = 7;
        batch.chargedPoints = 9;
        batch.balance = 91;
        batch.balanceKnown = true;
        batch.messages = {QStringLiteral("文件 c.dxf 已跳过")};
        batch.warnings = {QStringLiteral("b.dxf 已输出为 DXF")};
        batch.failures = failureNotes(1);
        // The three texts have 128 characters together, against the 200 set below.
        batch.unresolved = attentionRecords(3);
        batch.characters = 200;
        batch.uniqueCharacters = 200;
        batch.outputFolder = output;
        // Started 5 seconds ago. The time spent on completion comes on top, so the duration is
        // checked with >= and not for an exact value.
        batch.startedMs = QDateTime::currentMSecsSinceEpoch() - 5000;
        probe.setBatch(batch);
        // Worked out from the test's own copy of the batch, with the same records and totals, to
        // get the ratio and wording that the report and the log should show.
        const CadReviewSummary summary = summarizeCadReview(batch.unresolved, 200, 200);
        // If the share were too small for attention, the retained hint expected below would not
        // belong in the report.
        QVERIFY(summary.assessment.needsAttention);
        const QString retained = retainedReviewHint(summary.assessment.unresolvedRatio);

        probe.completeBatch();

        const Report report = overlay()->report();
        QCOMPARE(report.outputPath, output);
        QCOMPARE(int(report.tone), int(Report::Attention));
        // The failed file decides the title, although the retained text asks for attention as
        // well.
        QCOMPARE(report.title, QStringLiteral("需处理"));
        QCOMPARE(report.billedPages, qint64(7));
        QCOMPARE(report.balancePoints, qint64(91));
        QVERIFY(report.balanceKnown);
        QVERIFY(report.durationMs >= 5000);
        QCOMPARE(report.runId, opened.batchId);
        QCOMPARE(report.outputBaseName, QStringLiteral("图纸"));
        // Messages and a line with the number of review records go into the hints; warnings and
        // the retained share go into the summary hints.
        QCOMPARE(report.hints, QStringList({batch.messages.first(), QStringLiteral("翻译复核记录（3 条）")}));
        QCOMPARE(report.summaryHints, QStringList({batch.warnings.first(), retained}));
        // The retained share takes the line under the headline here, in place of the count of
        // unfinished files checked in batchRules().
        QCOMPARE(report.detail, retained);
        // 2 degraded and 3 retained drawings, held at the 4 planned files. The limit is not the 3
        // that succeeded.
        QCOMPARE(report.reviewFiles, 4);
        // The overlay wrote the run's report files.
        for (const QString &path : {report.summaryReportPath, report.reviewReportPath, report.detailReportPath})
            QVERIFY2(!path.isEmpty() && QFileInfo(path).size() > 0, qPrintable(path));
        QCOMPARE(QFileInfo(report.summaryReportPath).fileName(), QStringLiteral("summary.txt"));
        QCOMPARE(QFileInfo(report.reviewReportPath).fileName(), QStringLiteral("issues.txt"));
        QCOMPARE(QFileInfo(report.detailReportPath).fileName(), QStringLiteral("issues.csv"));
        QVERIFY(QFileInfo(report.summaryReportPath).absoluteFilePath().startsWith(output));

        // Archived: no longer offered for recovery, and the window forgot it.
        QVERIFY(!recoverable());
        QVERIFY(h->window->activeCheckpointBatchId().isEmpty());
        QVERIFY(!probe.billingGroupActive());
        QVERIFY(!QFileInfo::exists(workFolder));
        QVERIFY(probe.batchStateEmpty());
        QCOMPARE(panel()->overallProgress(), 100);
        const QString userLog = h->userLog();
        QVERIFY(userLog.contains(QStringLiteral("翻译已输出，部分内容建议复核")));
        QVERIFY(userLog.contains(QStringLiteral("批量翻译完成：成功 3，失败 1，已取消 0")));
        const QString log = diagnosticLog();
        // The ratio is formatted with four decimals on both sides, so the texts can be compared
        // exactly.
        QVERIFY(log.contains(QStringLiteral("Batch semantic review: 3 record(s), 3 written to report, retained ratio %1")
                                 .arg(QString::number(summary.assessment.unresolvedRatio, 'f', 4))));
        QVERIFY(log.contains(QStringLiteral("Batch finished: 3 succeeded, 1 failed, 0 cancelled. Output folder: %1")
                                 .arg(output)));
    }

    // A checkpoint that cannot be archived leaves a warning; the report shows all the same.
    void unarchivableCheckpointWarns()
    {
        CadReportProbe probe(*h->window);
        // No checkpoint was opened under this id, so archiving has nothing to find and fails.
        probe.setBillingGroup(QStringLiteral("no-such-batch"), QStringLiteral("图纸"), 2);
        CadReportProbe::Batch batch;
        batch.planned = 2;
        batch.outputFolder = newOutputFolder();
        probe.setBatch(batch);
        probe.completeBatch();

        QCOMPARE(overlay()->report().outputPath, batch.outputFolder);
        // The failed archiving does not touch the headline: both files count as succeeded.
        QCOMPARE(overlay()->report().title, QStringLiteral("完成"));
        QCOMPARE(h->userLog().count(QStringLiteral("批量检查通过，输出文件已生成")) > 0, true);
        const QString log = diagnosticLog();
        QVERIFY2(log.contains(QStringLiteral("[WARNING]")) &&
                     log.contains(QStringLiteral("Could not archive completed CAD billing group no-such-batch: ")),
                 qPrintable(log.right(600)));
        // The window lets go of the id and the group even so, and the next batch does not inherit
        // them.
        QVERIFY(h->window->activeCheckpointBatchId().isEmpty());
        QVERIFY(!probe.billingGroupActive());
    }

    // While anything of the batch is left, nothing is reported or reset.
    void waitsForWorkLeft_data()
    {
        QTest::addColumn<int>("planned");
        QTest::addColumn<Work>("work");
        // The one row without leftover work: with no file planned there is no batch to report. The
        // others plan 2 files, which setBatch() also marks as ended, so the added work is the
        // single thing that holds them back.
        QTest::newRow("nothing planned") << 0 << Work::None;
        QTest::newRow("a task runs") << 2 << Work::RunningTask;
        QTest::newRow("a file queued") << 2 << Work::Queued;
        QTest::newRow("a file approved") << 2 << Work::PendingFile;
        QTest::newRow("a preflight") << 2 << Work::Preflight;
        QTest::newRow("paused for balance") << 2 << Work::PausedForBalance;
        QTest::newRow("pre-conversion") << 2 << Work::Preconversion;
        QTest::newRow("DWG output pending") << 2 << Work::DwgOutput;
    }
    void waitsForWorkLeft()
    {
        QFETCH(int, planned);
        QFETCH(Work, work);
        CadReportProbe probe(*h->window);
        // Runs also when a failed check returns early. Completion is expected to leave this state
        // alone, so without the guard the work would hold back the batches of later rows and
        // tests.
        const auto cleanup = qScopeGuard([&] {
            probe.clearWork();
            probe.setBatch(CadReportProbe::Batch());
        });
        // The path of whatever report the overlay showed last. The batch below gets a new folder,
        // so an unchanged path proves that no report was made for it.
        const QString before = overlay()->report().outputPath;
        CadReportProbe::Batch batch;
        batch.planned = planned;
        batch.chargedPoints = 3;
        batch.outputFolder = newOutputFolder();
        probe.setBatch(batch);
        probe.addWork(work);
        probe.completeBatch();
        QCOMPARE(overlay()->report().outputPath, before);
        // The figures must still be there for the close that comes once the work is done. For the
        // row with nothing planned, only the missing report is checked.
        QVERIFY(planned == 0 || !probe.batchStateEmpty());
    }
};

// Hands ownership to the caller. The class is defined in this source file, so main() reaches it
// through this function and knows it as a QObject.
std::unique_ptr<QObject> makeCadBatchReportTest()
{
    return std::make_unique<CadBatchReportTest>();
}

#include "tst_CadBatchReport.moc"
