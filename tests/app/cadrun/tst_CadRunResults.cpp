// The run object taking its tasks' ends and its folder queue's preflight
// answers on its own, without a window: the checkpoint marks, the failure
// notes and their kinds, a single drawing's report, a batch task's share of
// the totals, the queue's judgement of points, the output names and what the
// run asks of the window next.
#include "CadRunTests.h"
#include "app/CadRunInternals.h"

#include "app/cadrun/CadRun.h"
#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationBillingController.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Calls a CadRun's handlers directly and checks what it does through its signals, its internal
// books, the checkpoint store and files on disk. A test builds a ResultsRun, opens a checkpoint if
// it needs one, books a task, then hands the run an end or a preflight answer. openCheckpoint has
// to come before book, because book ties the task to a checkpoint only once batchId is filled.
// Spies are attached before the handler runs, since a QSignalSpy records only what is emitted
// after it was made. Where the run's next request comes through the event loop, the test waits for
// it instead of reading it at once.
Q_DECLARE_METATYPE(CadFailureKind)

namespace {

// The test tables carry these as int and cast back with End(end), so the enum needs no metatype
// declaration of its own.
enum class End { Completed, Failed, Cancelled };

// A run over a real checkpoint store in a temporary folder, each drawing's
// task booked as an accepted submission books it.
class ResultsRun
{
public:
    // The store's path is built from dir, so dir must stay declared before store: members are
    // initialised in declaration order, whatever this list says.
    ResultsRun() : store(dir.filePath(QStringLiteral("checkpoints.sqlite")))
    {
        CadRunSettings settings;
        settings.inputPath = dir.filePath(QStringLiteral("in"));
        settings.outputPath = dir.filePath(QStringLiteral("out"));
        // The run gets a plain pointer to the store, which the fixture keeps owning. The second
        // service is null, and folderQueue relies on that to see a preflight fail without billing.
        run = std::make_unique<CadRun>(settings, CadRunServices{&store, nullptr});
        // Set by hand, so that a handler can be called on the run with no start step before it.
        CadRunInternals::active(*run) = true;
    }

    // Both helpers only build a path and create nothing. A name may carry a subfolder, as
    // "sub/a.dxf" does, so whoever writes the file has to make its folder first.
    QString input(const QString &name) const { return QDir(dir.filePath(QStringLiteral("in"))).filePath(name); }
    QString output(const QString &name) const { return QDir(dir.filePath(QStringLiteral("out"))).filePath(name); }

    // The drawings' checkpoint run; the tasks of `book` bind to it.
    void openCheckpoint(const QStringList &names)
    {
        // Each plan entry holds the input path, the output path and the relative name. Every input
        // is written to disk as the shortest DXF there is, a lone end-of-file marker.
        QList<BatchCheckpointPlanFile> plan;
        for (const QString &name : names) {
            // mkpath also makes the "in" folder itself, which does not exist when the first
            // drawing is written.
            QDir().mkpath(QFileInfo(input(name)).absolutePath());
            TestSupport::writeFile(input(name), "0\nEOF\n");
            plan.append({input(name), output(name), name});
        }
        BatchCheckpointSpec spec;
        spec.kind = QStringLiteral("cad");
        spec.accountScope = QStringLiteral("account");
        spec.sourceRoot = dir.filePath(QStringLiteral("in"));
        spec.outputRoot = dir.filePath(QStringLiteral("out"));
        spec.configFingerprint = QStringLiteral("results");
        // Kept for the tests to pass to the handlers. Until this line has run batchId is empty,
        // which the fixture takes to mean that there is no checkpoint.
        batchId = store.openOrCreate(spec, plan).batchId;
    }

    // Puts a task into the run's books without submitting anything: its config and running mark in
    // any case, a checkpoint binding if a checkpoint is open, and a share of the batch if asked.
    // The id follows from the name, so "a.dxf" becomes "task-a.dxf", and booking one name twice in
    // a run would reuse the same id.
    QString book(const QString &name, bool batch)
    {
        const QString taskId = QStringLiteral("task-") + name;
        TaskConfig config;
        config.inputPath = input(name);
        config.outputPath = output(name);
        CadRunInternals::tasks(*run).configs.insert(taskId, config);
        CadRunInternals::tasks(*run).running.insert(taskId);
        // The store and the run's own set must agree: the drawing is marked as dispatching and
        // bound to the task id in the store, and the same id goes into the run's checkpoint set.
        if (!batchId.isEmpty()) {
            store.markDispatching(batchId, config.inputPath);
            store.bindTask(batchId, config.inputPath, taskId);
            CadRunInternals::tasks(*run).checkpoint.insert(taskId);
        }
        if (batch) {
            CadRunInternals::tasks(*run).batch.insert(taskId);
            CadRunInternals::tasks(*run).batchProgress.insert(taskId, 0);
            // Planned grows with each batch task booked. With a single task booked the batch is
            // complete as soon as that task ends, unless the test queues more drawings.
            ++CadRunInternals::totals(*run).planned;
        }
        return taskId;
    }

    // Besides filling in the result it writes the output file, so the path the result names really
    // exists when the run looks at it. The 900 ms come back in singleDrawingEnd as the row's
    // elapsed time.
    TaskResult written(const QString &name) const
    {
        TaskResult result;
        result.status = TaskStatus::Completed;
        result.write.success = true;
        result.write.outputPath = output(name);
        result.elapsedMs = 900;
        QDir().mkpath(QFileInfo(output(name)).absolutePath());
        TestSupport::writeFile(output(name), "0\nEOF\n");
        return result;
    }

    // Sends the chosen end to its handler. For a completed task written() runs while the arguments
    // are built, so the output is on disk before the run hears of it. batchId goes along even when
    // empty, for a task without a checkpoint.
    void end(const QString &taskId, const QString &name, End end)
    {
        switch (end) {
        case End::Completed:
            run->handleTaskCompleted(taskId, written(name), batchId);
            break;
        case End::Failed:
            run->handleTaskFailed(taskId, QStringLiteral("The drawing could not be read."),
                                  CadFailureKind::Task, batchId);
            break;
        case End::Cancelled:
            run->handleTaskCancelled(taskId, batchId);
            break;
        }
    }

    // Reads the store anew on each call, so it shows what the run has recorded and not an older
    // copy. A name outside the plan gives Missing, which then fails the caller's comparison.
    BatchWorkState workState(const QString &name)
    {
        for (const BatchCheckpointFile &file : store.files(batchId)) {
            if (file.inputPath == input(name))
                return file.workState;
        }
        return BatchWorkState::Missing;
    }

    // Declared first and so destroyed last: the run goes before the store it points to, and the
    // folder is removed only after the store that keeps its file there.
    QTemporaryDir dir;
    BatchCheckpointStore store;
    std::unique_ptr<CadRun> run;
    QString batchId;
};

} // namespace

// QtTest calls each private slot as a test and runs the slot of the same name ending in _data
// first to fill its table. Every row builds its own ResultsRun, so nothing carries over from one
// row to the next.
class CadRunResultsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A single drawing's end: its checkpoint file's state, the report it
    // gets, and its checkpoint run closed after the report; the task leaves
    // the run's books either way.
    void singleDrawingEnd_data()
    {
        // The state, tone and end columns hold enum values as int; the test casts its actual
        // values the same way before comparing.
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("tone");
        QTest::addColumn<int>("failures");
        QTest::newRow("written") << int(End::Completed) << int(BatchWorkState::OutputCommitted)
                                 << int(TranslationCompletionReport::Success) << 0;
        QTest::newRow("failed") << int(End::Failed) << int(BatchWorkState::Failed)
                                << int(TranslationCompletionReport::Failed) << 1;
        // A cancelled drawing still gets a report, with a tone of its own, but lists no failure.
        // Only the failed row expects one.
        QTest::newRow("cancelled") << int(End::Cancelled) << int(BatchWorkState::Cancelled)
                                   << int(TranslationCompletionReport::Cancelled) << 0;
    }
    void singleDrawingEnd()
    {
        QFETCH(int, end);
        QFETCH(int, state);
        QFETCH(int, tone);
        QFETCH(int, failures);
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        r.openCheckpoint({QStringLiteral("a.dxf")});
        const QString taskId = r.book(QStringLiteral("a.dxf"), false);
        QSignalSpy reports(r.run.get(), &CadRun::reportReady);
        QSignalSpy archived(r.run.get(), &CadRun::checkpointRunEnded);
        QSignalSpy idle(r.run.get(), &CadRun::idleCheckNeeded);
        QSignalSpy rows(r.run.get(), &CadRun::taskStatusChanged);

        // Progress comes first because it moves the checkpoint file from dispatching to running.
        // The end is then judged from the state that a working task has.
        r.run->handleTaskProgress(taskId, 40, QStringLiteral("translating"), r.batchId);
        QCOMPARE(r.workState(QStringLiteral("a.dxf")), BatchWorkState::Running);
        r.end(taskId, QStringLiteral("a.dxf"), End(end));

        QCOMPARE(int(r.workState(QStringLiteral("a.dxf"))), state);
        // A drawing outside a batch reports at once and by itself. batchTaskEnd expects the
        // opposite, no report at all from the single task.
        QCOMPARE(reports.size(), 1);
        const auto report = reports.at(0).at(0).value<TranslationCompletionReport>();
        QCOMPARE(int(report.tone), tone);
        QCOMPARE(int(report.failures.size()), failures);
        QCOMPARE(archived.size(), 1);
        QCOMPARE(idle.size(), 1);
        // An id left in any of these sets would keep an ended task in the books, so all three are
        // checked before the run is asked whether it is idle.
        QVERIFY(CadRunInternals::tasks(*r.run).running.isEmpty() && CadRunInternals::tasks(*r.run).configs.isEmpty() && CadRunInternals::tasks(*r.run).checkpoint.isEmpty());
        QVERIFY(r.run->isIdle());
        // The row's progress stays the panel's own for an unwritten end.
        const int last = rows.last().at(2).toInt();
        QCOMPARE(last, End(end) == End::Completed ? 100 : -1);
        // The elapsed time follows the same pattern as the progress: the written drawing passes on
        // the 900 from written(), while a failed or cancelled one sends -1, meaning no value.
        QCOMPARE(rows.last().at(4).toLongLong(), End(end) == End::Completed ? qint64(900) : qint64(-1));
    }

    // What failed decides the failure note's stage and code: the pipeline's
    // kind alone; the words of the error never do.
    void failureKinds_data()
    {
        // CadFailureKind can be a column type here because it is declared as a metatype at the top
        // of the file; QFETCH then returns it without a cast.
        QTest::addColumn<CadFailureKind>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("converterMissing");
        QTest::newRow("conversion") << CadFailureKind::Conversion << QStringLiteral("bad") << QStringLiteral("CAD-C101")
                                    << QStringLiteral("图纸转换") << false;
        // Shares code and stage with a plain conversion failure. What sets it apart is the log
        // line, which has to name the converter.
        QTest::newRow("converter missing") << CadFailureKind::ConverterMissing << QStringLiteral("gone")
                                           << QStringLiteral("CAD-C101") << QStringLiteral("图纸转换") << true;
        // This row and those after it pair misleading words with a kind that is not a conversion.
        // "DWG text failed" still has to give CAD-T101 and the translation stage, so a search for
        // "DWG" in the error would break the row.
        QTest::newRow("task naming DWG")
            << CadFailureKind::Task << QStringLiteral("DWG text failed") << QStringLiteral("CAD-T101")
            << QStringLiteral("图纸翻译") << false;
        QTest::newRow("unclassified naming DXF")
            << CadFailureKind::Unclassified << QStringLiteral("DXF section missing") << QStringLiteral("CAD-T101")
            << QStringLiteral("图纸翻译") << false;
        // The error itself names the ODA File Converter, yet the log line must not. The hint may
        // come from ConverterMissing alone, and the error text may not be copied into that line.
        QTest::newRow("unclassified converter not installed")
            << CadFailureKind::Unclassified << QStringLiteral("ODA File Converter is not installed")
            << QStringLiteral("CAD-T101") << QStringLiteral("图纸翻译") << false;
        QTest::newRow("full disk naming DXF")
            << CadFailureKind::DiskFull << QStringLiteral("Not enough free disk space for the translated DXF output.")
            << QStringLiteral("CAD-T101") << QStringLiteral("图纸翻译") << false;
        QTest::newRow("missing folder named dwg")
            << CadFailureKind::OutputUnwritable << QStringLiteral("Output directory does not exist: /out/dwg")
            << QStringLiteral("CAD-T101") << QStringLiteral("图纸翻译") << false;
        QTest::newRow("cancelled write") << CadFailureKind::Cancelled << QStringLiteral("Writing cancelled.")
                                         << QStringLiteral("CAD-T101") << QStringLiteral("图纸翻译") << false;
        QTest::newRow("unclassified other") << CadFailureKind::Unclassified << QStringLiteral("timeout")
                                            << QStringLiteral("CAD-T101") << QStringLiteral("图纸翻译") << false;
    }
    void failureKinds()
    {
        QFETCH(CadFailureKind, kind);
        QFETCH(QString, error);
        QFETCH(QString, code);
        QFETCH(QString, stage);
        QFETCH(bool, converterMissing);
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        // Booked as a batch task so that the failure lands in the totals, where its code and stage
        // can be read. No checkpoint is open, hence the empty batch id passed to the handler
        // below.
        const QString taskId = r.book(QStringLiteral("a.dxf"), true);
        CadRunInternals::queue(*r.run).files.append(BatchFileItem{}); // more to come: the batch goes on
        QSignalSpy log(r.run.get(), &CadRun::logLine);
        QSignalSpy abandoned(r.run.get(), &CadRun::taskAbandoned);
        QSignalSpy moves(r.run.get(), &CadRun::batchQueueMayMove);

        r.run->handleTaskFailed(taskId, error, kind, QString());

        QCOMPARE(CadRunInternals::totals(*r.run).failures.size(), 1);
        const CadFailureArtifact failure = CadRunInternals::totals(*r.run).failures.first();
        QCOMPARE(failure.code, code);
        QCOMPARE(failure.stage, stage);
        // The failure note is more than an entry in the totals: it names a file that must already
        // be on disk when the handler returns.
        QVERIFY(QFileInfo::exists(failure.artifactPath));
        // Only the last log line is looked at, and its second argument is the text. The comparison
        // works both ways, so a hint shown for another kind fails the test as well.
        QCOMPARE(log.last().at(1).toString().contains(QLatin1String("ODA File Converter")), converterMissing);
        QCOMPARE(abandoned.size(), 1);
        QCOMPARE(CadRunInternals::totals(*r.run).ended, 1);
        QCOMPARE(CadRunInternals::totals(*r.run).failed, 1);
        // wait() counts only signals that arrive after it is called, so this also requires the
        // request to come through the event loop and not from inside the handler. The 20 seconds
        // are an upper limit; it returns as soon as the signal is there.
        QVERIFY(moves.wait(20000));
    }

    // A batch task's end counts into the totals; the last one ends the
    // batch, a written one adds its warnings named after its drawing.
    void batchTaskEnd_data()
    {
        // The two counters exclude each other: a failed task is not cancelled as well, and a
        // written one raises neither. The total of ended tasks is 1 in all three rows.
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("cancelled");
        QTest::newRow("written") << int(End::Completed) << 0 << 0;
        QTest::newRow("failed") << int(End::Failed) << 1 << 0;
        QTest::newRow("cancelled") << int(End::Cancelled) << 0 << 1;
    }
    void batchTaskEnd()
    {
        QFETCH(int, end);
        QFETCH(int, failed);
        QFETCH(int, cancelled);
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        // The drawing lies in a subfolder so that the warnings have to show its relative path and
        // not just the file name.
        r.openCheckpoint({QStringLiteral("sub/a.dxf")});
        const QString taskId = r.book(QStringLiteral("sub/a.dxf"), true);
        QSignalSpy reports(r.run.get(), &CadRun::reportReady);
        QSignalSpy batchEnd(r.run.get(), &CadRun::batchEndReached);
        QSignalSpy archived(r.run.get(), &CadRun::checkpointRunEnded);
        QSignalSpy progress(r.run.get(), &CadRun::overallProgressChanged);

        if (End(end) == End::Completed) {
            // Built here instead of through end(), because the warnings must be in the result
            // before the handler sees it.
            TaskResult result = r.written(QStringLiteral("sub/a.dxf"));
            result.write.warnings = QStringLiteral("handle 1F: text kept\nhandle 20: text kept");
            r.run->handleTaskCompleted(taskId, result, r.batchId);
            // Two warning lines from one drawing still count as one degraded drawing.
            QCOMPARE(CadRunInternals::totals(*r.run).degraded, 1);
            // The list has a single entry for the drawing. Its two lines stay joined by the line
            // break, and each carries the relative path in front, written with the platform's
            // separators.
            QCOMPARE(CadRunInternals::totals(*r.run).warnings,
                     QStringList{QDir::toNativeSeparators(QStringLiteral("sub/a.dxf")) + QStringLiteral("：handle 1F: text kept\n")
                                 + QDir::toNativeSeparators(QStringLiteral("sub/a.dxf")) + QStringLiteral("：handle 20: text kept")});
        } else {
            r.end(taskId, QStringLiteral("sub/a.dxf"), End(end));
        }

        QCOMPARE(CadRunInternals::totals(*r.run).ended, 1);
        QCOMPARE(CadRunInternals::totals(*r.run).failed, failed);
        QCOMPARE(CadRunInternals::totals(*r.run).cancelled, cancelled);
        QCOMPARE(reports.size(), 0);     // the batch reports as a whole
        QCOMPARE(archived.size(), 0);    // and closes its checkpoint then
        QCOMPARE(batchEnd.size(), 1);
        // One task planned and one ended gives 100 percent, for a failed or cancelled task just as
        // for a written one.
        QCOMPARE(progress.last().at(0).toInt(), 100);
        QVERIFY(CadRunInternals::tasks(*r.run).batch.isEmpty());
    }

    // A translated task whose DWG output waits is parked with its slot
    // freed; after a stop its staged drawing goes and it ends as cancelled.
    void deferredOutput_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("parked") << false;
        QTest::newRow("stopped") << true;
    }
    void deferredOutput()
    {
        QFETCH(bool, stopped);
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        const QString taskId = r.book(QStringLiteral("a.dxf"), true);
        // The entry has to be there before the task completes: it is what makes the run hold the
        // result back for the DWG file instead of counting the drawing as done.
        CadRunInternals::dwg(*r.run).deferredTasks.insert(taskId, r.output(QStringLiteral("a.dwg")));
        CadRunInternals::stopRequested(*r.run) = stopped;
        QSignalSpy cancelledRows(r.run.get(), &CadRun::taskStatusChanged);
        QSignalSpy moves(r.run.get(), &CadRun::batchQueueMayMove);

        // written() puts the staged DXF on disk, so the test can tell whether the run kept the
        // file or removed it.
        const TaskResult staged = r.written(QStringLiteral("a.dxf"));
        r.run->handleTaskCompleted(taskId, staged, QString());

        // Holds for both rows: the slot is given up whether the result is parked or dropped.
        QVERIFY(!CadRunInternals::tasks(*r.run).running.contains(taskId));
        if (stopped) {
            // After a stop nothing will turn the staged DXF into a DWG, so the file goes, no
            // result is kept for it, and the task counts as cancelled although its translation had
            // succeeded.
            QVERIFY(!QFileInfo::exists(staged.write.outputPath));
            QVERIFY(CadRunInternals::dwg(*r.run).deferredResults.isEmpty());
            QCOMPARE(CadRunInternals::totals(*r.run).cancelled, 1);
            QCOMPARE(cancelledRows.last().at(1).value<TaskStatus>(), TaskStatus::Cancelled);
        } else {
            // The staged file must survive here, since the parked result still points to it as the
            // source of the DWG.
            QVERIFY(QFileInfo::exists(staged.write.outputPath));
            QVERIFY(CadRunInternals::dwg(*r.run).deferredResults.contains(taskId));
            QVERIFY(CadRunInternals::dwg(*r.run).parkedBatchTasks.contains(taskId));
            // The row stays below 100 because the drawing's DWG is still to be written; 100 is
            // what a finished drawing shows.
            QCOMPARE(cancelledRows.last().at(2).toInt(), 96);
            QVERIFY(moves.wait(20000));
        }
    }

    // A settlement answer for a task the run is not settling is not its.
    void settlementOfAnotherTask()
    {
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        const QString taskId = r.book(QStringLiteral("a.dxf"), false);
        TelvoCommerce::BillingSettlement settlement;
        settlement.status = 1;
        // False tells the caller that the run did not take the answer. The booked task must also
        // stay running, so a foreign id cannot end it.
        QVERIFY(!r.run->handleSettlement(QStringLiteral("other"), settlement, QString()));
        QVERIFY(CadRunInternals::tasks(*r.run).running.contains(taskId));
    }

    // A queued drawing's preflight answer, as the run judges it against the
    // balance it knows and the points it has reserved: the drawing fails,
    // pauses the batch, asks about a changed estimate or waits approved
    // with its points reserved.
    void batchPreflightReply_data()
    {
        // Each row fixes what the service answers and what the run already knows. The outcome
        // column is a word for a drawing that goes on or waits, and the failure code for one that
        // fails.
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("balanceKnown");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<bool>("canAfford");
        QTest::addColumn<qint64>("reserved");
        QTest::addColumn<qint64>("recordedUnits");
        QTest::addColumn<bool>("described");
        QTest::addColumn<QString>("outcome");
        // Estimates are 3 units for 30 points.
        QTest::newRow("approved") << true << true << qint64(100) << true << qint64(0) << qint64(0) << true
                                  << QStringLiteral("approved");
        // The balance alone would do, 100 against 30. With 80 points held for a running task only
        // 20 are left, so the batch pauses.
        QTest::newRow("reserved points leave too few") << true << true << qint64(100) << true << qint64(80)
                                                       << qint64(0) << true << QStringLiteral("paused");
        // The run's own sum comes out well, 100 against 30, but the service's refusal still pauses
        // the batch. Both have to agree before a drawing is approved.
        QTest::newRow("service says unaffordable") << true << true << qint64(100) << false << qint64(0) << qint64(0)
                                                   << true << QStringLiteral("paused");
        // The balance of 0 must be ignored because it is marked as unknown. Taken as a real figure
        // it would pause the batch.
        QTest::newRow("no balance, nothing in flight")
            << true << false << qint64(0) << true << qint64(0) << qint64(0) << true << QStringLiteral("approved");
        QTest::newRow("same units as recorded") << true << true << qint64(100) << true << qint64(0) << qint64(3)
                                                << true << QStringLiteral("approved");
        // The checkpoint recorded 2 units and the new estimate says 3, so the user is asked
        // although the balance would cover it. The row before has 3 against 3 and goes through
        // without a question.
        QTest::newRow("units changed since recorded")
            << true << true << qint64(100) << true << qint64(0) << qint64(2) << true << QStringLiteral("confirm");
        // The call itself succeeds but brings no descriptor for this drawing, so there is nothing
        // to charge it under. That is a failure of its own, told apart by its code from a failed
        // call.
        QTest::newRow("no result for the drawing")
            << true << true << qint64(100) << true << qint64(0) << qint64(0) << false << QStringLiteral("CAD-B102");
        QTest::newRow("billing failed") << false << true << qint64(100) << true << qint64(0) << qint64(0) << true
                                        << QStringLiteral("CAD-B101");
        // Has the same inputs as the row before. Only the outcome differs, and the test uses it to
        // choose which error the service returns.
        QTest::newRow("drawing unreadable") << false << true << qint64(100) << true << qint64(0) << qint64(0) << true
                                            << QStringLiteral("CAD-P101");
    }
    void batchPreflightReply()
    {
        QFETCH(bool, ok);
        QFETCH(bool, balanceKnown);
        QFETCH(qint64, balance);
        QFETCH(bool, canAfford);
        QFETCH(qint64, reserved);
        QFETCH(qint64, recordedUnits);
        QFETCH(bool, described);
        QFETCH(QString, outcome);
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        r.openCheckpoint({QStringLiteral("a.dxf")});
        BatchFileItem item{r.input(QStringLiteral("a.dxf")), r.output(QStringLiteral("a.dxf")), QStringLiteral("a.dxf")};
        // The absolute path is the key under which the recorded units, the descriptor and the
        // drawing's preflight row are found, so it is worked out once.
        const QString key = QFileInfo(item.inputPath).absoluteFilePath();
        // Zero in the table means that nothing was recorded. It is left out of the map, just as
        // checkpointQueue leaves out drawings with no units.
        if (recordedUnits > 0)
            CadRunInternals::queue(*r.run).billingUnits.insert(key, recordedUnits);
        // The points are reserved under a task that is also listed as running, so they count as
        // held by work in flight.
        if (reserved > 0) {
            r.run->reservePoints(QStringLiteral("running"), reserved);
            CadRunInternals::tasks(*r.run).running.insert(QStringLiteral("running"));
        }
        // The drawing being measured, as startBatchPreflight leaves it.
        const QString row = r.run->reservePreflightTask(item.inputPath, item.relativeInputPath, CadRowSelect::Keep);
        CadRunInternals::queue(*r.run).preflightFile = item;
        CadRunInternals::queue(*r.run).preflightActive = true;
        QSignalSpy paused(r.run.get(), &CadRun::balancePaused);
        QSignalSpy confirm(r.run.get(), &CadRun::changedUnitsToConfirm);
        QSignalSpy moves(r.run.get(), &CadRun::batchQueueMayMove);

        TelvoApp::TranslationBillingPreflight preflight;
        preflight.estimate.units = 3;
        preflight.estimate.estimatedPower = 30;
        preflight.estimate.balanceKnown = balanceKnown;
        preflight.estimate.currentBalance = balance;
        preflight.estimate.canAfford = canAfford;
        if (described) {
            TelvoCommerce::UsageDescriptor usage;
            usage.operationId = QStringLiteral("op-a");
            usage.units = 3;
            // Looked up by normalized path, so the key goes through the controller's own function
            // and not through a path spelled out here.
            preflight.descriptors.insert(TelvoApp::TranslationBillingController::normalizedPath(key), usage);
        }
        // Both failing rows arrive as failed results. This one carries the service's parse error
        // code, which must turn into the reading stage and CAD-P101; the other code gives
        // CAD-B101.
        const bool unreadable = outcome == QLatin1String("CAD-P101");
        const auto result = ok ? TelvoApp::TranslationBillingController::PreflightResult::success(preflight)
                            : unreadable
                                ? TelvoApp::TranslationBillingController::PreflightResult::failure(
                                      QStringLiteral("METER_DXF_PARSE_FAILED"),
                                      QStringLiteral("Unsupported legacy DXF code page 'UNDEFINED'."), false, false)
                                : TelvoApp::TranslationBillingController::PreflightResult::failure(
                                      QStringLiteral("X"), QStringLiteral("measuring failed"), false, false);
        QSignalSpy userLines(r.run.get(), &CadRun::logLine);
        // Answered with the run's current epoch and checkpoint, so the reply counts as fresh. The
        // confirm branch below shows what an answer from another epoch does.
        r.run->handleBatchPreflightReply(result, item, row, r.run->replyEpoch(), r.batchId);

        if (outcome == QLatin1String("approved")) {
            // An approved drawing is held as the pending file with its 30 points reserved under
            // the preflight row's id, and the pending file carries that id too, so row and
            // reservation stay matched.
            QVERIFY(CadRunInternals::queue(*r.run).pendingFile);
            QCOMPARE(CadRunInternals::queue(*r.run).reservedPoints.value(row), qint64(30));
            QCOMPARE(CadRunInternals::queue(*r.run).pendingFile->preflightTaskId, row);
            QVERIFY(moves.wait(20000));
        } else if (outcome == QLatin1String("paused")) {
            QCOMPARE(paused.size(), 1);
            QVERIFY(CadRunInternals::queue(*r.run).pausedForBalance);
            QCOMPARE(CadRunInternals::queue(*r.run).files.size(), 1); // the drawing waits at the head
            QVERIFY(!CadRunInternals::queue(*r.run).pendingFile);
            // Resuming clears the pause and also drops the known balance, so the old figure cannot
            // pause the batch again. A second call finds no pause and returns false.
            QVERIFY(r.run->resumeAfterBalanceRefresh());
            QVERIFY(!CadRunInternals::queue(*r.run).pausedForBalance && !CadRunInternals::queue(*r.run).knownBalanceValid);
            QVERIFY(!r.run->resumeAfterBalanceRefresh());
        } else if (outcome == QLatin1String("confirm")) {
            QCOMPARE(confirm.size(), 1);
            // The preflight stays active while the question is open, which keeps the drawing in
            // place until the user answers.
            QVERIFY(CadRunInternals::queue(*r.run).preflightActive);
            const auto candidate = confirm.at(0).at(0).value<CadPendingBatchFile>();
            QCOMPARE(confirm.at(0).at(1).toLongLong(), recordedUnits);
            // A stale answer is dropped; the user's no ends the drawing as cancelled.
            r.run->answerChangedUnits(candidate, true, r.run->replyEpoch() + 1, r.batchId);
            // The stale answer was a yes. Had it been accepted, the drawing would now be pending,
            // so both conditions are checked.
            QVERIFY(CadRunInternals::queue(*r.run).preflightActive && !CadRunInternals::queue(*r.run).pendingFile);
            r.run->answerChangedUnits(candidate, false, r.run->replyEpoch(), r.batchId);
            QVERIFY(!CadRunInternals::queue(*r.run).preflightActive && !CadRunInternals::queue(*r.run).pendingFile);
            QCOMPARE(CadRunInternals::totals(*r.run).cancelled, 1);
            QCOMPARE(CadRunInternals::totals(*r.run).ended, 1);
        } else {
            // A drawing that fails its preflight was never submitted but still counts as ended and
            // failed, or the batch could not reach its end.
            QCOMPARE(CadRunInternals::totals(*r.run).failed, 1);
            QCOMPARE(CadRunInternals::totals(*r.run).ended, 1);
            QCOMPARE(CadRunInternals::totals(*r.run).failures.size(), 1);
            QCOMPARE(CadRunInternals::totals(*r.run).failures.first().code, outcome);
            if (unreadable) {
                // The parser's own words must not reach the user. The note's reason, the file on
                // disk and every log line since the answer are searched for them.
                const CadFailureArtifact &note = CadRunInternals::totals(*r.run).failures.first();
                QCOMPARE(note.stage, QStringLiteral("图纸读取"));
                QVERIFY(!note.reason.contains(QLatin1String("code page")));
                QFile err(note.artifactPath);
                QVERIFY(err.open(QIODevice::ReadOnly));
                const QString text = QString::fromUtf8(err.readAll());
                // The stage label is matched with its line break, so the stage has to be the whole
                // rest of that line.
                QVERIFY(text.contains(QStringLiteral("失败阶段：图纸读取\n")));
                QVERIFY2(!text.contains(QLatin1String("Unsupported")), qPrintable(text));
                for (const QList<QVariant> &line : userLines)
                    QVERIFY2(!line.at(1).toString().contains(QLatin1String("Unsupported")),
                             qPrintable(line.at(1).toString()));
            }
            QVERIFY(!CadRunInternals::preflightTasks(*r.run).contains(key)); // the row has ended
            QVERIFY(moves.wait(20000));
        }
        // Checked for every row, so a drawing that was approved or failed must not have paused the
        // batch or asked a question on the way.
        QCOMPARE(paused.size(), outcome == QLatin1String("paused") ? 1 : 0);
        QCOMPARE(confirm.size(), outcome == QLatin1String("confirm") ? 1 : 0);
    }

    // The output names: a single drawing is translated under its approved
    // preflight's budget and takes its translated name; a stored folder run
    // translates and renames only its pending files, in its checkpoint.
    void outputNames()
    {
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        const QString a = r.input(QStringLiteral("a.dxf"));
        const QString key = QFileInfo(a).absoluteFilePath();
        // The row reserved for the preflight is used again for the name translation: its id is
        // expected below as the budget key.
        const QString row = r.run->reservePreflightTask(a, QStringLiteral("a.dxf"), CadRowSelect::Keep);
        TelvoApp::TranslationBillingPreflight preflight;
        TelvoCommerce::UsageDescriptor usage;
        usage.operationId = QStringLiteral("op-a");
        usage.units = 4;
        preflight.descriptors.insert(key, usage);
        // Put in place directly, as if the user had approved it. The operation id and the 4 units
        // of the budget come from this descriptor.
        CadRunInternals::approvedPreflight(*r.run) = preflight;
        QSignalSpy rows(r.run.get(), &CadRun::taskRowChanged);
        QSignalSpy log(r.run.get(), &CadRun::logLine);

        const CadRun::OutputNameWork single =
            r.run->beginOutputNames(a, r.output(QStringLiteral("a.dxf")), {}, false);
        QCOMPARE(single.items.size(), 1);
        QCOMPARE(single.budget.budgetKey, row);
        QCOMPARE(single.budget.operationId, QStringLiteral("op-a"));
        QCOMPARE(single.budget.billableUnits, qint64(4));
        QCOMPARE(rows.last().at(1).toString(), QStringLiteral("Running"));
        OutputNameTranslationResult result;
        // Results are keyed by input path with forward slashes. A key spelled otherwise would not
        // be found, and the drawing would keep its old name.
        result.outputPaths.insert(QDir::fromNativeSeparators(key), r.output(QStringLiteral("甲.dxf")));
        result.warnings << QStringLiteral("one name kept");
        QCOMPARE(r.run->applyOutputNames(result, a, r.output(QStringLiteral("a.dxf")), {}, false, QString()),
                 r.output(QStringLiteral("甲.dxf")));
        QCOMPARE(log.last().at(1).toString(), QStringLiteral("one name kept"));
        // An empty result is no error: the output path passed in comes back unchanged, so a failed
        // name translation cannot lose the drawing's target.
        QCOMPARE(r.run->applyOutputNames({}, a, r.output(QStringLiteral("a.dxf")), {}, false, QString()),
                 r.output(QStringLiteral("a.dxf")));

        r.openCheckpoint({QStringLiteral("b.dxf"), QStringLiteral("c.dxf")});
        // Moves c.dxf out of the pending state, which leaves b.dxf as the only drawing that may
        // still be renamed. The list is read after this, so it already shows the difference.
        r.store.markDispatching(r.batchId, r.input(QStringLiteral("c.dxf")));
        const QList<BatchCheckpointFile> files = r.store.files(r.batchId);
        const int rowsBefore = int(rows.size());
        const CadRun::OutputNameWork folder = r.run->beginOutputNames(r.dir.filePath(QStringLiteral("in")),
                                                                      r.dir.filePath(QStringLiteral("out")), files, true);
        QCOMPARE(folder.items.size(), 1);
        QCOMPARE(folder.items.first().inputPath, r.input(QStringLiteral("b.dxf")));
        // A folder's names belong to no single drawing, so there is no budget key, and the check
        // below makes sure that no task row was touched.
        QVERIFY(folder.budget.budgetKey.isEmpty());
        QCOMPARE(int(rows.size()), rowsBefore);
        OutputNameTranslationResult renamed;
        // New names are offered for both drawings on purpose. Applying them must itself pass over
        // c.dxf, whose task may already be writing to the old path.
        for (const QString &name : {QStringLiteral("b.dxf"), QStringLiteral("c.dxf")})
            renamed.outputPaths.insert(QDir::fromNativeSeparators(r.input(name)), r.output(QStringLiteral("x-") + name));
        r.run->applyOutputNames(renamed, r.dir.filePath(QStringLiteral("in")), r.dir.filePath(QStringLiteral("out")),
                                files, true, r.batchId);
        // Read back from the store and not from the list above, since the renaming has to be
        // recorded there.
        for (const BatchCheckpointFile &file : r.store.files(r.batchId)) {
            const bool pending = file.inputPath == r.input(QStringLiteral("b.dxf"));
            QCOMPARE(QFileInfo(file.outputPath).fileName(), pending ? QStringLiteral("x-b.dxf") : QStringLiteral("c.dxf"));
        }
    }

    // A stored run's pending drawings make the queue with what it recorded;
    // opening the batch resets the old run's queue and counts.
    void folderQueue()
    {
        ResultsRun r;
        QVERIFY(r.dir.isValid());
        // Makes the records by hand with no store behind them; checkpointQueue is static and works
        // on the list alone. The run is captured just for its paths.
        const auto file = [&r](const QString &name, BatchWorkState work, qint64 units) {
            BatchCheckpointFile f;
            f.inputPath = r.input(name);
            f.outputPath = r.output(name);
            f.relativeInputPath = name;
            f.workState = work;
            f.billingUnits = units;
            f.operationId = QStringLiteral("op-") + name;
            return f;
        };
        const CadRun::FolderQueue folder = CadRun::checkpointQueue(
            {file(QStringLiteral("a.dxf"), BatchWorkState::OutputCommitted, 2),
             file(QStringLiteral("b.dxf"), BatchWorkState::Pending, 3),
             file(QStringLiteral("c.dxf"), BatchWorkState::Pending, 0),
             file(QStringLiteral("d.dxf"), BatchWorkState::Failed, 1)},
            r.output(QString()));
        // Of the four drawings b and c are queued. The written a is the one skipped, while the
        // failed d is neither queued nor counted as skipped.
        QCOMPARE(folder.items.size(), 2);
        QCOMPARE(folder.items.at(0).relativeInputPath, QStringLiteral("b.dxf"));
        QCOMPARE(folder.skipped, 1);
        QCOMPARE(folder.operationIds.value(r.input(QStringLiteral("c.dxf"))), QStringLiteral("op-c.dxf"));
        QCOMPARE(folder.billingUnits.value(r.input(QStringLiteral("b.dxf"))), qint64(3));
        // c.dxf has 0 units, which means none recorded. An entry of 0 would look like an estimate
        // that had changed and lead to a question.
        QVERIFY(!folder.billingUnits.contains(r.input(QStringLiteral("c.dxf"))));

        // Leftovers of an earlier run: a failure count, a pause and 9 reserved points. Each must
        // be gone once the new batch is open.
        CadRunInternals::totals(*r.run).failed = 4;
        CadRunInternals::queue(*r.run).pausedForBalance = true;
        r.run->reservePoints(QStringLiteral("old"), 9);
        QSignalSpy progress(r.run.get(), &CadRun::overallProgressChanged);
        r.run->openFolderBatch(folder, true, false, false);
        QCOMPARE(CadRunInternals::queue(*r.run).files.size(), 2);
        // Planned covers only the two drawings still to do; the one written before goes to the
        // earlier count, so it does not add to the new batch's work.
        QCOMPARE(CadRunInternals::totals(*r.run).planned, 2);
        QCOMPARE(CadRunInternals::totals(*r.run).earlier, 1);
        QCOMPARE(CadRunInternals::totals(*r.run).failed, 0);
        QCOMPARE(CadRunInternals::queue(*r.run).reservedTotal, qint64(0));
        QVERIFY(!CadRunInternals::queue(*r.run).pausedForBalance);
        QCOMPARE(CadRunInternals::queue(*r.run).billingUnits, folder.billingUnits);
        QCOMPARE(progress.last().at(0).toInt(), 0);
        // Files are waiting, none is being measured or pending, and the pause is lifted, so
        // measuring the next drawing comes first.
        QCOMPARE(r.run->nextQueueStep(3), CadRun::QueueStep::StartPreflight);

        // Without a billing service the drawing's preflight fails at once.
        r.run->startBatchPreflight({}, QString());
        QCOMPARE(CadRunInternals::totals(*r.run).failures.size(), 1);
        QCOMPARE(CadRunInternals::totals(*r.run).failures.first().code, QStringLiteral("CAD-B101"));
        // The failed drawing has left the queue, two becoming one, and the preflight is no longer
        // active, so the next drawing can be measured. No wait is needed because the failure
        // happens within the call.
        QCOMPARE(CadRunInternals::queue(*r.run).files.size(), 1);
        QVERIFY(!CadRunInternals::queue(*r.run).preflightActive);
    }
};

// Handing the test out as a plain QObject keeps its class private to this source file. That is
// also why the moc output is included below: the class has no header for moc to work on.
std::unique_ptr<QObject> makeCadRunResultsTest()
{
    return std::make_unique<CadRunResultsTest>();
}

#include "tst_CadRunResults.moc"
