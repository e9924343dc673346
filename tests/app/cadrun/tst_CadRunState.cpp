// The run object on its own: the task configuration it makes from its
// settings record, and what its state answers about reserved points, the
// batch's progress and the end of the run.
#include "CadRunTests.h"
#include "app/CadRunInternals.h"

#include "app/cadrun/CadRun.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Each value names one place in the run's state where a task id can sit. None leaves the id in no
// place at all, as with a task that has ended while its points are still reserved. The values pass
// through the data table as int and are cast back in the test, so row and switch stay tied to this
// enum alone.
enum class Holder { None, Running, Settling, Parked, DeferredResult, OutputInFlight, PendingFile };

// Puts the id in exactly one container, past the run's own transitions, so that a test sees the
// effect of that holder by itself. The switch has no default on purpose of coverage: a new Holder
// value needs its own case here, or the run stays unheld and its row behaves like None.
void holdRun(CadRun &run, Holder holder, const QString &id)
{
    switch (holder) {
    case Holder::None:
        break;
    case Holder::Running:
        CadRunInternals::tasks(run).running.insert(id);
        break;
    case Holder::Settling:
        // The result is empty because only the key counts: the questions asked of the run look for
        // the id, not for what the task produced.
        CadRunInternals::tasks(run).settling.insert(id, TaskResult());
        break;
    case Holder::Parked:
        CadRunInternals::dwg(run).parkedBatchTasks.insert(id);
        break;
    case Holder::DeferredResult:
        CadRunInternals::dwg(run).deferredResults.insert(id, TaskResult());
        break;
    case Holder::OutputInFlight:
        CadRunInternals::dwg(run).outputsInFlight.insert(id);
        break;
    case Holder::PendingFile:
        // The id is the record's third member and comes back as preflightTaskId, the key under
        // which the drawing's points are reserved. The file item can stay empty, since the id
        // alone links a waiting drawing to its points.
        CadRunInternals::queue(run).pendingFile = CadPendingBatchFile{{}, {}, id};
        break;
    }
}

} // namespace

// All tests but the last build a CadRun without window or scheduler, set its state through
// CadRunInternals and read the answer from the public methods; the last drives CadRecoveredUsage
// by itself. The class has no members, so no test depends on another or on their order.
class CadRunStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows cover how the settings' text is read. " DWG " has blanks and capitals and still
    // gives Dwg, "Prepend" is taken whatever its case, and the unknown words "pdf" and
    // "interleave" fall back to Dxf and Replace. Only one row has a concurrency of 1, the value
    // that changes the batch limit checked at the end.
    void taskConfig_data()
    {
        QTest::addColumn<QString>("writeMode");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("concurrency");
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("outputFormat");
        QTest::newRow("replace dxf") << "replace" << "dxf" << 3 << 100 << int(CadWriteMode::Replace)
                                     << int(CadOutputFormat::Dxf);
        QTest::newRow("append DWG, one at a time") << "append" << " DWG " << 1 << 80 << int(CadWriteMode::Append)
                                                   << int(CadOutputFormat::Dwg);
        QTest::newRow("prepend, unknown format") << "Prepend" << "pdf" << 4 << 68 << int(CadWriteMode::Prepend)
                                                 << int(CadOutputFormat::Dxf);
        QTest::newRow("unknown mode") << "interleave" << "dxf" << 3 << 150 << int(CadWriteMode::Replace)
                                      << int(CadOutputFormat::Dxf);
    }

    // Every field a task takes from the run's settings; the glossary and
    // the budget are the submission's.
    void taskConfig()
    {
        QFETCH(QString, writeMode);
        QFETCH(QString, format);
        QFETCH(int, concurrency);
        QFETCH(int, scale);
        QFETCH(int, mode);
        QFETCH(int, outputFormat);
        CadRunSettings settings;
        settings.sourceLanguage = QStringLiteral("en");
        settings.targetLanguage = QStringLiteral("zh-CN");
        settings.writeMode = writeMode;
        settings.outputFormat = format;
        settings.concurrency = concurrency;
        settings.drawingFontScale = scale;
        settings.fingerprintFontScale = 120; // the fingerprint's, never a task's
        settings.confidenceThreshold = 0.75;
        const CadRun run(settings);
        // The record is dereferenced on the next line, so its absence has to end the test here.
        QVERIFY(run.settings());
        const TaskConfig config = CadRun::taskConfig(*run.settings(), QStringLiteral("in/a.dxf"), QStringLiteral("out/a.dxf"));
        // The settings hold no base folder: a relative path is resolved against the process's
        // current directory. The expected value is built from the same QDir::current(), which
        // keeps the test independent of where it is started.
        QCOMPARE(config.inputPath, QDir::current().absoluteFilePath(QStringLiteral("in/a.dxf")));
        QCOMPARE(config.outputPath, QDir::current().absoluteFilePath(QStringLiteral("out/a.dxf")));
        QCOMPARE(config.sourceLang, QStringLiteral("en"));
        QCOMPARE(config.targetLang, QStringLiteral("zh-CN"));
        QCOMPARE(int(config.cadWriteMode), mode);
        QCOMPARE(int(config.cadOutputFormat), outputFormat);
        QCOMPARE(config.concurrency, concurrency);
        // The percentage becomes a factor: 80 gives 0.8 and 150 gives 1.5. If the fingerprint's
        // scale were taken by mistake, every row would show 1.2, a value that no row expects.
        QCOMPARE(config.drawingFontScale, scale / 100.0);
        QCOMPARE(config.confidenceThreshold, 0.75);
        QCOMPARE(config.interactiveCorrection, false);
        QCOMPARE(config.deferDwgOutput, false);
        QVERIFY(config.glossary.terms.isEmpty());
        QVERIFY(config.aiBudgetContext.budgetKey.isEmpty());
        // One request at a time also means one drawing at a time. Any other concurrency in the
        // rows, 3 or 4, gives the same limit of three tasks.
        QCOMPARE(run.batchTaskLimit(settings), concurrency == 1 ? 1 : 3);
    }

    // The reserved total is 30 in every row; only the part in flight depends on the holder. It is
    // all or nothing for the id: 30 when any one place holds it, 0 when none does.
    void reservedPointsInFlight_data()
    {
        QTest::addColumn<int>("holder");
        QTest::addColumn<qint64>("inFlight");
        QTest::newRow("ended, settlement deferred") << int(Holder::None) << qint64(0);
        QTest::newRow("running") << int(Holder::Running) << qint64(30);
        QTest::newRow("settling") << int(Holder::Settling) << qint64(30);
        QTest::newRow("parked for its DWG output") << int(Holder::Parked) << qint64(30);
        QTest::newRow("DWG output waiting") << int(Holder::DeferredResult) << qint64(30);
        QTest::newRow("DWG output converting") << int(Holder::OutputInFlight) << qint64(30);
        QTest::newRow("approved, waiting for a slot") << int(Holder::PendingFile) << qint64(30);
    }

    // Only points whose task can still change the charge count in flight;
    // a release takes them off the total whatever holds them.
    void reservedPointsInFlight()
    {
        QFETCH(int, holder);
        QFETCH(qint64, inFlight);
        CadRun run;
        // Reservations under one id add up, 20 + 10 = 30. The negative amount is ignored: if it
        // were added, the total below would be 25.
        run.reservePoints(QStringLiteral("task"), 20);
        run.reservePoints(QStringLiteral("task"), 10);
        run.reservePoints(QStringLiteral("negative"), -5);
        holdRun(run, Holder(holder), QStringLiteral("task"));
        QCOMPARE(CadRunInternals::queue(run).reservedTotal, qint64(30));
        QCOMPARE(run.reservedPointsInFlight(), inFlight);
        // The settlement reports a balance of 470 of its own. Settling takes the id's 30 points
        // off the total although the holder still has the id, and 470 becomes the known balance,
        // the figure that later lets a new preflight start beside a task with reserved points.
        TelvoCommerce::BillingSettlement settlement;
        settlement.status = 1;
        settlement.hasRemainingBalance = true;
        settlement.remainingBalance = 470;
        run.settleReservation(QStringLiteral("task"), settlement);
        QCOMPARE(CadRunInternals::queue(run).reservedTotal, qint64(0));
        QCOMPARE(run.reservedPointsInFlight(), qint64(0));
        QVERIFY(CadRunInternals::queue(run).knownBalanceValid);
        QCOMPARE(CadRunInternals::queue(run).knownBalance, qint64(470));
    }

    // Work 0 is the untouched run. Cases 1 to 5 are queue and preconversion states that count as
    // batch work; 6 to 8 are a running task, a pending access request and a deferred output, which
    // keep the run from being idle without being batch work. A new case in idle() needs the loop's
    // end, and perhaps this range, changed too.
    void idle_data()
    {
        QTest::addColumn<int>("work");
        QTest::addColumn<bool>("batchWorkLeft");
        for (int work = 0; work <= 8; ++work)
            QTest::addRow("work %d", work) << work << (work >= 1 && work <= 5);
    }

    // The run ends only when nothing runs, waits, converts or is written.
    void idle()
    {
        QFETCH(int, work);
        QFETCH(bool, batchWorkLeft);
        CadRun run;
        QVERIFY(run.isIdle());
        // Each case changes one field only, so a condition left out of isIdle fails in its own row
        // and is not hidden by another one.
        switch (work) {
        case 1:
            CadRunInternals::queue(run).files.append(BatchFileItem{});
            break;
        case 2:
            // An empty record is enough: what counts is that a file is set, not what the record
            // says.
            CadRunInternals::queue(run).pendingFile = CadPendingBatchFile();
            break;
        case 3:
            CadRunInternals::queue(run).preflightActive = true;
            break;
        case 4:
            CadRunInternals::queue(run).pausedForBalance = true;
            break;
        case 5:
            CadRunInternals::dwg(run).preconversionActive = true;
            break;
        case 6:
            CadRunInternals::tasks(run).running.insert(QStringLiteral("task"));
            break;
        case 7:
            CadRunInternals::accessPending(run) = true;
            break;
        case 8:
            CadRunInternals::dwg(run).deferredOrder.append(QStringLiteral("task"));
            break;
        default:
            break;
        }
        QCOMPARE(run.hasBatchWorkLeft(), batchWorkLeft);
        QCOMPARE(run.isIdle(), work == 0);
    }

    // The state is a comma-separated list of flags, in any order, which the test turns into fields
    // of the run. Many waiting rows carry "files" as well, to show that the reason to wait wins
    // over a drawing that could start.
    void nextQueueStep_data()
    {
        using Step = CadRun::QueueStep;
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("step");
        QTest::newRow("not active") << "inactive,files" << int(Step::Wait);
        QTest::newRow("stopping") << "stop,files" << int(Step::Wait);
        QTest::newRow("paused for the balance") << "paused,files" << int(Step::Wait);
        QTest::newRow("approved drawing, free slot") << "pending,files" << int(Step::SubmitPending);
        QTest::newRow("approved drawing, slots taken") << "pending,full,files" << int(Step::Wait);
        QTest::newRow("preflight running") << "preflight,files" << int(Step::Wait);
        QTest::newRow("next drawing") << "files" << int(Step::StartPreflight);
        // This row and the two after it differ in one flag each. Points held by a running task
        // stop the next preflight only while no balance is known. With 500 known the preflight may
        // start, and once the task has ended its 20 points are still reserved but hold nothing up.
        QTest::newRow("reserving task runs, no balance") << "reserved,running,files" << int(Step::Wait);
        QTest::newRow("reserving task runs, balance known")
            << "reserved,running,balance,files" << int(Step::StartPreflight);
        QTest::newRow("reserving task ended") << "reserved,files" << int(Step::StartPreflight);
        QTest::newRow("queue empty, task runs") << "full" << int(Step::Wait);
        QTest::newRow("queue empty, converting") << "converting" << int(Step::Wait);
        QTest::newRow("queue empty, nothing runs") << "" << int(Step::CompleteBatch);
    }

    // Which drawing goes next and when the batch is done, from the run's
    // state alone.
    void nextQueueStep()
    {
        QFETCH(QString, state);
        QFETCH(int, step);
        // Skipping empty parts turns the last row's "" into no flags at all: an active run with
        // nothing queued, running or converting, which is the one state that completes the batch.
        const QStringList flags = state.split(QLatin1Char(','), Qt::SkipEmptyParts);
        CadRun run;
        CadRunInternals::active(run) = !flags.contains(QStringLiteral("inactive"));
        CadRunInternals::stopRequested(run) = flags.contains(QStringLiteral("stop"));
        CadRunInternals::queue(run).pausedForBalance = flags.contains(QStringLiteral("paused"));
        CadRunInternals::queue(run).preflightActive = flags.contains(QStringLiteral("preflight"));
        CadRunInternals::dwg(run).preconversionActive = flags.contains(QStringLiteral("converting"));
        if (flags.contains(QStringLiteral("pending")))
            holdRun(run, Holder::PendingFile, QStringLiteral("approved"));
        // Two ids fill the limit of 2 passed to nextQueueStep at the end, so no slot is free. They
        // go into the batch set, which is what the limit is held against, and not into the running
        // set.
        if (flags.contains(QStringLiteral("full")))
            for (const QString &id : {QStringLiteral("a"), QStringLiteral("b")})
                CadRunInternals::tasks(run).batch.insert(id);
        if (flags.contains(QStringLiteral("files")))
            CadRunInternals::queue(run).files.append(BatchFileItem{});
        if (flags.contains(QStringLiteral("reserved")))
            run.reservePoints(QStringLiteral("earlier"), 20);
        if (flags.contains(QStringLiteral("running")))
            holdRun(run, Holder::Running, QStringLiteral("earlier"));
        if (flags.contains(QStringLiteral("balance"))) {
            CadRunInternals::queue(run).knownBalance = 500;
            CadRunInternals::queue(run).knownBalanceValid = true;
        }
        QCOMPARE(int(run.nextQueueStep(2)), step);
    }

    // An approved drawing's points follow it to its task; a refused drawing
    // ends as failed and its points go.
    void pendingFileSubmitted()
    {
        CadRun run;
        run.reservePoints(QStringLiteral("row"), 25);
        holdRun(run, Holder::PendingFile, QStringLiteral("row"));
        // Taking the file empties the slot at once, so it cannot be submitted twice. Its 25 points
        // stay under the preflight id until pendingFileSubmitted says what became of the drawing.
        const CadPendingBatchFile pending = run.takePendingFile();
        QVERIFY(!CadRunInternals::queue(run).pendingFile);
        QCOMPARE(pending.preflightTaskId, QStringLiteral("row"));
        run.pendingFileSubmitted(pending, QStringLiteral("task"));
        QCOMPARE(CadRunInternals::queue(run).reservedPoints.value(QStringLiteral("task")), qint64(25));
        QVERIFY(!CadRunInternals::queue(run).reservedPoints.contains(QStringLiteral("row")));
        QCOMPARE(CadRunInternals::totals(run).failed, 0);

        // The copy names "task" because the points moved there and "row" has none left to give
        // back. The empty task id passed next means a refusal: the reservation goes to 0 and the
        // drawing counts once as ended and once as failed, with one failure entry that carries the
        // code.
        CadPendingBatchFile refused = pending;
        refused.preflightTaskId = QStringLiteral("task");
        run.pendingFileSubmitted(refused, QString());
        QCOMPARE(CadRunInternals::queue(run).reservedTotal, qint64(0));
        QCOMPARE(CadRunInternals::totals(run).ended, 1);
        QCOMPARE(CadRunInternals::totals(run).failed, 1);
        QCOMPARE(CadRunInternals::totals(run).failures.size(), 1);
        QCOMPARE(CadRunInternals::totals(run).failures.first().code, QStringLiteral("CAD-S101"));
    }
    // A drawing keeps one row however often it is reserved; a finished row
    // leaves the run and closes its budget once; the budgets of rows still
    // open close together, their rows left as they are.
    void preflightRows()
    {
        CadRun run;
        QSignalSpy added(&run, &CadRun::taskRowAdded);
        QSignalSpy changed(&run, &CadRun::taskRowChanged);
        QSignalSpy ended(&run, &CadRun::preflightEnded);
        const QString plan = QDir::temp().filePath(QStringLiteral("rows/plan.dwg"));
        // The path identifies the row, so the second call returns the same id. It still emits
        // taskRowAdded, which means a listener cannot take that signal for a new row. The
        // selection travels with it: the plain false of the second call arrives as Keep.
        const QString row = run.reservePreflightTask(plan, QStringLiteral("plan.dwg"), CadRowSelect::SelectIfNone);
        QCOMPARE(run.reservePreflightTask(plan, QStringLiteral("plan.dwg"), false), row);
        QCOMPARE(added.size(), 2);
        QCOMPARE(added.at(0).at(2).value<CadRowSelect>(), CadRowSelect::SelectIfNone);
        QCOMPARE(added.at(1).at(2).value<CadRowSelect>(), CadRowSelect::Keep);
        QCOMPARE(changed.at(0).at(3).toString(), QStringLiteral("正在转换图纸（精确计费）"));

        // The last argument ends the row. It drops the path from the run's open rows, which is why
        // the identical update further down finds nothing to change and emits neither signal.
        run.updatePreflightTask(plan, QStringLiteral("Failed"), 1, QStringLiteral("gone"), true);
        QCOMPARE(changed.last().at(1).toString(), QStringLiteral("Failed"));
        QCOMPARE(ended.size(), 1);
        QCOMPARE(ended.at(0).at(0).toString(), row);
        const qsizetype changes = changed.size();
        run.updatePreflightTask(plan, QStringLiteral("Failed"), 1, QStringLiteral("again"), true);
        QCOMPARE(changed.size(), changes);
        QCOMPARE(ended.size(), 1);

        // Two new rows are left open here. Releasing them adds two preflightEnded signals to the
        // one from the finished row, three in all, while the count of row changes stays where it
        // was.
        run.reservePreflightTask(QDir::temp().filePath(QStringLiteral("rows/a.dxf")), QStringLiteral("a"), true);
        run.reservePreflightTask(QDir::temp().filePath(QStringLiteral("rows/b.dxf")), QStringLiteral("b"), true);
        const qsizetype before = changed.size();
        run.releasePreflightBudgets();
        QCOMPARE(ended.size(), 3);
        QCOMPARE(changed.size(), before);
        QVERIFY(CadRunInternals::preflightTasks(run).isEmpty());
    }

    // A stop counts every drawing that never reached the scheduler as
    // cancelled (queued, being measured, approved, still converting),
    // returns its points, cancels the waiting DWG outputs with their staged
    // files, and leaves tasks being settled to finish.
    void stopQueuedWork()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CadRun run;
        CadRunInternals::active(run) = true;
        QSignalSpy changed(&run, &CadRun::taskRowChanged);
        QSignalSpy ended(&run, &CadRun::preflightEnded);
        QSignalSpy cancelled(&run, &CadRun::taskCancelled);
        const QString approved = dir.filePath(QStringLiteral("approved.dxf"));
        // These add up to the 7 cancelled drawings expected below: two queued, one being measured,
        // one approved and three converting. The parked output and the two scheduler tasks add
        // nothing to that number at this point.
        CadRunInternals::queue(run).files = {BatchFileItem{}, BatchFileItem{}};
        CadRunInternals::queue(run).preflightFile = BatchFileItem{};
        BatchFileItem pendingItem;
        pendingItem.inputPath = approved;
        CadRunInternals::queue(run).pendingFile = CadPendingBatchFile{pendingItem, {}, QStringLiteral("row")};
        run.reservePoints(QStringLiteral("row"), 40); // as the preflight's end reserves them
        run.reservePoints(QStringLiteral("running"), 7);
        CadRunInternals::dwg(run).preconversionActive = true;
        CadRunInternals::dwg(run).preconvertingInputs = {QStringLiteral("x.dwg"), QStringLiteral("y.dwg"), QStringLiteral("z.dwg")};
        // The row is reserved under the same path as the pending file's input. That path is how
        // the stop finds the row to mark as cancelled and the budget to close.
        const QString row = run.reservePreflightTask(approved, QStringLiteral("approved.dxf"), true);
        const QString staged = dir.filePath(QStringLiteral("parked.dxf"));
        // A real file is needed to show that the stop deletes it. It is closed first, because
        // Windows does not let an open file be removed.
        QFile file(staged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        TaskResult parked;
        parked.write.outputPath = staged;
        // One waiting output is spread over four containers: its result, its target path, its
        // place in the order and the set of parked tasks. The stop must clear them together, since
        // an id left in the order alone keeps the run from being idle.
        CadRunInternals::dwg(run).deferredResults.insert(QStringLiteral("parked"), parked);
        CadRunInternals::dwg(run).deferredTasks.insert(QStringLiteral("parked"), dir.filePath(QStringLiteral("parked.dwg")));
        CadRunInternals::dwg(run).deferredOrder = {QStringLiteral("parked")};
        CadRunInternals::dwg(run).parkedBatchTasks.insert(QStringLiteral("parked"));
        // Both ids count as running, but one is being settled too. Only the other may come back in
        // the list of tasks to cancel.
        CadRunInternals::tasks(run).running = {QStringLiteral("running"), QStringLiteral("settling")};
        CadRunInternals::tasks(run).settling.insert(QStringLiteral("settling"), TaskResult());
        CadRunInternals::approvedPreflight(run) = TelvoApp::TranslationBillingPreflight();

        const QStringList toCancel = run.stopQueuedWork();

        QCOMPARE(toCancel, QStringList{QStringLiteral("running")});
        QCOMPARE(CadRunInternals::totals(run).cancelled, 7);
        QCOMPARE(CadRunInternals::totals(run).ended, 7);
        // 47 points were reserved, 40 for the approved drawing and 7 for the running task. The
        // stop gives back the 40 at once; the 7 stay, because that task can still be charged.
        QCOMPARE(CadRunInternals::queue(run).reservedTotal, qint64(7));
        QVERIFY(CadRunInternals::queue(run).files.isEmpty() && !CadRunInternals::queue(run).pendingFile && !CadRunInternals::queue(run).preflightFile);
        QVERIFY(!CadRunInternals::dwg(run).preconversionActive && CadRunInternals::dwg(run).preconvertingInputs.isEmpty());
        QVERIFY(!CadRunInternals::approvedPreflight(run));
        QCOMPARE(changed.last().at(0).toString(), row);
        QCOMPARE(changed.last().at(1).toString(), QStringLiteral("Cancelled"));
        QCOMPARE(ended.size(), 1);
        QVERIFY(CadRunInternals::preflightTasks(run).isEmpty());
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(cancelled.at(0).at(0).toString(), QStringLiteral("parked"));
        QVERIFY(!QFileInfo::exists(staged));
        // The test never put this id in the batch set, only in the parked one. The stop itself
        // moves it over.
        QVERIFY(CadRunInternals::tasks(run).batch.contains(QStringLiteral("parked")));
        QVERIFY(CadRunInternals::dwg(run).deferredResults.isEmpty() && CadRunInternals::dwg(run).deferredOrder.isEmpty());
    }
    // Recorded usage is sent once per written, unsettled file; the go-ahead
    // comes after the last answer only; a refused send releases that file
    // and every later one, so the next start is not held up by answers that
    // will never come.
    void recoveredUsage()
    {
        const auto file = [](const QString &id, BatchWorkState work, qint64 units) {
            BatchCheckpointFile f;
            f.fileId = id;
            f.workState = work;
            f.billingState = BatchBillingState::Pending;
            f.billingUnits = units;
            f.operationId = QStringLiteral("op-") + id;
            return f;
        };
        // Only a and c qualify: b has no committed output and d recorded 0 units. Of four files
        // two are therefore sent, in list order.
        const QList<BatchCheckpointFile> files{file(QStringLiteral("a"), BatchWorkState::OutputCommitted, 2),
                                               file(QStringLiteral("b"), BatchWorkState::Pending, 3),
                                               file(QStringLiteral("c"), BatchWorkState::OutputCommitted, 1),
                                               file(QStringLiteral("d"), BatchWorkState::OutputCommitted, 0)};
        CadRecoveredUsage usage;
        QStringList sent;
        int goAheads = 0;
        const auto accept = [&sent](const QString &key, const TelvoCommerce::UsageDescriptor &, QString *) {
            sent << key;
            return true;
        };
        CadRecoveredUsage::StartOutcome outcome = usage.begin(files, {}, [&goAheads] { ++goAheads; }, accept);
        QCOMPARE(outcome.start, CadRecoveredUsage::Start::Sent);
        QCOMPARE(outcome.files, 2);
        QCOMPARE(sent, (QStringList{QStringLiteral("cad-checkpoint-a"), QStringLiteral("cad-checkpoint-c")}));
        // While answers are open a second begin is turned away, even with the same files, so no
        // usage is sent twice.
        QCOMPARE(usage.begin(files, {}, nullptr, accept).start, CadRecoveredUsage::Start::StillSettling);

        std::function<void()> next;
        // A key that belongs to no recovered file gives no id, so ordinary task settlements can be
        // passed through the same call. The answers then come in reverse, c before a: what
        // releases the go-ahead is the number still open, not the order.
        QVERIFY(!usage.answer(QStringLiteral("task-1"), &next));
        QCOMPARE(usage.answer(QStringLiteral("cad-checkpoint-c"), &next), std::optional<QString>(QStringLiteral("c")));
        QVERIFY(!next);
        QCOMPARE(usage.answer(QStringLiteral("cad-checkpoint-a"), &next), std::optional<QString>(QStringLiteral("a")));
        QVERIFY(next);
        // answer only hands the go-ahead out and leaves the call to its receiver, so the count is
        // still 0 until this line.
        next();
        QCOMPARE(goAheads, 1);

        int calls = 0;
        // The first call is a and the second is c, as b never reaches the sender. The refusal
        // therefore leaves a alone as pending, and the continuation is dropped with it: a's answer
        // brings pending to 0 and starts nothing.
        const auto refuseSecond = [&calls](const QString &, const TelvoCommerce::UsageDescriptor &, QString *error) {
            if (++calls == 1)
                return true;
            *error = QStringLiteral("store refused");
            return false;
        };
        outcome = usage.begin(files, {}, [&goAheads] { ++goAheads; }, refuseSecond);
        QCOMPARE(outcome.start, CadRecoveredUsage::Start::Refused);
        QCOMPARE(outcome.error, QStringLiteral("store refused"));
        QCOMPARE(usage.pending, 1);
        QCOMPARE(usage.settlements.keys(), QStringList{QStringLiteral("cad-checkpoint-a")});
        QVERIFY(!usage.continuation);
        QCOMPARE(usage.answer(QStringLiteral("cad-checkpoint-a"), &next), std::optional<QString>(QStringLiteral("a")));
        QCOMPARE(usage.pending, 0);
        // With nothing open begin works again. File b alone has no committed output, so there is
        // nothing to send and the answer differs from a refusal.
        QCOMPARE(usage.begin({files.at(1)}, {}, nullptr, accept).start, CadRecoveredUsage::Start::NothingToSettle);
    }
};

// Hands the test out as a plain QObject, so the class can stay local to this source file. That is
// also why the generated .moc is included below: a Q_OBJECT class defined in a .cpp needs its
// meta-object code in the same translation unit.
std::unique_ptr<QObject> makeCadRunStateTest()
{
    return std::make_unique<CadRunStateTest>();
}

#include "tst_CadRunState.moc"
