// Opening a run: reuse, the merge of the plan and the reconciliation of every
// file with real files and modification times, all in one transaction.

#include "BatchTests.h"

#include "batch/BatchCheckpointStore.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

const QString kDemoAccount = QStringLiteral("user-1");

// Each test gets a new folder and a new store. The tests open a run, change files on disk or rows
// through SqlFile, open the same run again and compare what the store made of it. File times are
// set explicitly, so no test has to wait for the clock to move on.
class CheckpointOpenTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BatchCheckpointStore> m_store;
    // The zero point of the tests' timeline, fixed when the object is built. In the matrix the
    // input lies at 0 s and the attempt starts at +60 s; an output at +120 s is newer than both,
    // one at +10 s is older than the attempt, and one at -60 s is older than the input.
    const QDateTime m_past = QDateTime::currentDateTimeUtc().addSecs(-3600);

    // The store and each SqlFile open this same path, so they see the same database.
    QString dbPath() const { return m_dir->filePath(QStringLiteral("batch-checkpoints.sqlite")); }
    QString input(const QString &name) const { return m_dir->filePath(QStringLiteral("in/") + name + QStringLiteral(".dxf")); }
    QString output(const QString &name) const { return m_dir->filePath(QStringLiteral("out/") + name + QStringLiteral("_cn.dxf")); }

    // The output root is the part a test can vary, and another root stands for another run. plan()
    // does not follow it: its output paths stay under out.
    BatchCheckpointSpec spec(const QString &outputRoot = QStringLiteral("out")) const
    {
        return {QStringLiteral("cad"), kDemoAccount, m_dir->filePath(QStringLiteral("in")), m_dir->filePath(outputRoot),
                QStringLiteral("fp"), QStringLiteral("{\"mode\":0}")};
    }

    // For the name a this gives in/a.dxf, out/a_cn.dxf and the relative path a.dxf, with the first
    // two inside the temporary folder.
    QList<BatchCheckpointPlanFile> plan(const QStringList &names) const
    {
        QList<BatchCheckpointPlanFile> files;
        for (const QString &name : names)
            files.append({input(name), output(name), name + QStringLiteral(".dxf")});
        return files;
    }

    // Rows hold normalized paths, so the wanted path is normalized before the comparison. A file
    // without a row gives a default BatchCheckpointFile, whose empty fields then fail the caller's
    // comparisons.
    BatchCheckpointFile fileOf(const BatchCheckpointOpenResult &run, const QString &name) const
    {
        for (const BatchCheckpointFile &file : run.files) {
            if (file.inputPath == BatchCheckpointStore::normalizedPath(input(name)))
                return file;
        }
        return {};
    }

    // Takes a planned file through dispatch and binding to RUNNING (attempt an hour ago).
    void startAttempt(const BatchCheckpointOpenResult &run, const QString &name)
    {
        QVERIFY(m_store->markDispatching(run.batchId, input(name)));
        QVERIFY(m_store->bindTask(run.batchId, input(name), QStringLiteral("task-") + name));
        QVERIFY(m_store->markRunning(QStringLiteral("task-") + name));
        // Moves the start of the attempt to +60 s on the timeline of m_past. Outputs in these
        // tests carry past times, so the start has to lie in the past as well for an output at
        // +120 s to count as written by this attempt.
        SqlFile db(dbPath());
        QVERIFY(db.exec(QStringLiteral("UPDATE batch_files SET attempt_started_ms=%1 WHERE task_id='task-%2'")
                            .arg(m_past.addSecs(60).toMSecsSinceEpoch())
                            .arg(name)));
    }

private Q_SLOTS:
    void init()
    {
        // Assigning m_dir destroys the folder of the test before, so the store on it must be
        // closed by then; the new store needs the new folder for its path.
        m_dir = TestSupport::makeTempDir();
        m_store = std::make_unique<BatchCheckpointStore>(dbPath());
    }

    // Lets go of the database before the next init() replaces the folder it lies in.
    void cleanup() { m_store.reset(); }

    void emptyPlanMakesAnActiveRun()
    {
        const BatchCheckpointOpenResult run = m_store->openOrCreate(spec(), {});
        QVERIFY2(run.ok, qPrintable(run.error));
        QVERIFY(!run.resumed);
        QCOMPARE(run.batchId.size(), 36);
        QCOMPARE(run.files.size(), 0);
        QCOMPARE(run.committedCount + run.pendingCount + run.missingCount, 0);
        SqlFile db(dbPath());
        // The row's values come in the order of the SELECT: 0 is the status, 2 the resume payload
        // and 3 the source root, which is stored normalized.
        const auto rows = db.rows(QStringLiteral("SELECT status,kind,resume_payload,source_root FROM batch_runs"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0].toString(), QStringLiteral("ACTIVE"));
        QCOMPARE(rows[0][2].toString(), QStringLiteral("{\"mode\":0}"));
        QCOMPARE(rows[0][3].toString(), BatchCheckpointStore::normalizedPath(m_dir->filePath(QStringLiteral("in"))));

        // A fingerprint of nothing but spaces counts as missing. The refusal comes back in the
        // result, with ok false and a text for the user.
        BatchCheckpointSpec blank = spec();
        blank.configFingerprint = QStringLiteral("  ");
        const BatchCheckpointOpenResult refused = m_store->openOrCreate(blank, {});
        QVERIFY(!refused.ok);
        QCOMPARE(refused.error, QStringLiteral("断点批次缺少账户、路径或翻译配置"));
    }

    // Follows one run through its reuse. The same spec finds it again, another output root does
    // not, and once its files are committed with nothing to bill it is finished and the same spec
    // makes a new run.
    void reuseOfRuns()
    {
        BatchTestFiles::put(input(QStringLiteral("a")));
        BatchTestFiles::put(input(QStringLiteral("b")));
        const BatchCheckpointOpenResult first = m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(first.ok);
        BatchCheckpointSpec again = spec();
        again.resumePayload.clear(); // an empty payload keeps the stored one
        const BatchCheckpointOpenResult second = m_store->openOrCreate(again, plan({QStringLiteral("a")}));
        QVERIFY(second.ok && second.resumed);
        QCOMPARE(second.batchId, first.batchId);
        QCOMPARE(second.files.size(), 2); // rows of earlier plans stay
        // A run that this store has just opened is not offered for recovery.
        QCOMPARE(m_store->recoverableRuns(kDemoAccount).size(), 0);
        // The plan is the same as before; the output root in the spec alone makes it another run.
        const BatchCheckpointOpenResult other = m_store->openOrCreate(spec(QStringLiteral("out2")), plan({QStringLiteral("a")}));
        QVERIFY(other.ok && !other.resumed);
        QVERIFY(other.batchId != first.batchId);

        // Every file committed with units 0: finished, a new run is made.
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")}) {
            // Commits a and b straight from the bound state, without markRunning(). No usage was
            // recorded, so the units are 0 and no charge keeps the run open. Both are needed: b is
            // still part of the run although the second plan left it out.
            QVERIFY(m_store->markDispatching(first.batchId, input(name)));
            QVERIFY(m_store->bindTask(first.batchId, input(name), QStringLiteral("t-") + name));
            BatchTestFiles::put(output(name), QByteArrayLiteral("out"));
            QVERIFY(m_store->markOutputCommitted(QStringLiteral("t-") + name, output(name)));
        }
        const BatchCheckpointOpenResult fresh = m_store->openOrCreate(spec(), plan({QStringLiteral("a")}));
        QVERIFY(fresh.ok && !fresh.resumed);
        QVERIFY(fresh.batchId != first.batchId);
        // Looks at the first run's row, which the second open was given an empty payload for: the
        // payload of the first open must still be there.
        SqlFile db(dbPath());
        QCOMPARE(db.rows(QStringLiteral("SELECT resume_payload FROM batch_runs WHERE batch_id='%1'").arg(first.batchId))[0][0].toString(),
                 QStringLiteral("{\"mode\":0}"));
    }

    // The counterpart to a run finished with 0 units: here 3 units are recorded, so committing the
    // file leaves its billing pending and the run is found again. After the charge is settled, the
    // same spec no longer resumes it.
    void committedFileAwaitingBillingKeepsTheRun()
    {
        BatchTestFiles::put(input(QStringLiteral("a")));
        const BatchCheckpointOpenResult first = m_store->openOrCreate(spec(), plan({QStringLiteral("a")}));
        QVERIFY(m_store->recordBillingUsage(first.batchId, input(QStringLiteral("a")), QStringLiteral("op"), 3));
        QVERIFY(m_store->markDispatching(first.batchId, input(QStringLiteral("a"))));
        QVERIFY(m_store->bindTask(first.batchId, input(QStringLiteral("a")), QStringLiteral("t")));
        BatchTestFiles::put(output(QStringLiteral("a")), QByteArrayLiteral("out"));
        QVERIFY(m_store->markOutputCommitted(QStringLiteral("t"), output(QStringLiteral("a"))));
        const BatchCheckpointOpenResult again = m_store->openOrCreate(spec(), plan({QStringLiteral("a")}));
        QVERIFY(again.ok && again.resumed);
        QCOMPARE(again.committedCount, 1);
        QCOMPARE(fileOf(again, QStringLiteral("a")).billingState, BatchBillingState::Pending);
        // The charge is found by the task id, so a committed file must keep its binding until
        // billing is done.
        QVERIFY(m_store->markBillingResultForTask(QStringLiteral("t"), BatchBillingState::Settled, QString()));
        QVERIFY(!m_store->openOrCreate(spec(), {}).resumed);
    }

    // Each row: the file's state before, what the file system then shows,
    // and the state the reconciliation gives it.
    void reconcileMatrix_data()
    {
        QTest::addColumn<QString>("before");  // committed, running, queued, failed, cancelled, pending
        QTest::addColumn<QString>("change");  // what happens on disk between the two opens
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("note");
        // True when the second open must have given the file another operation id. That is so when
        // the input changed or a committed output is no longer valid. An interrupted attempt keeps
        // its id, and so does a file whose input is missing.
        QTest::addColumn<bool>("newOperation");
        const QString stale = QStringLiteral("已完成输出缺失或失效，等待重新翻译");
        const int committed = int(BatchWorkState::OutputCommitted);
        const int pending = int(BatchWorkState::Pending);
        QTest::newRow("committed, output kept") << "committed" << "none" << committed << "" << false;
        QTest::newRow("committed, output deleted") << "committed" << "delete output" << pending << stale << true;
        QTest::newRow("committed, output emptied") << "committed" << "empty output" << pending << stale << true;
        // The output is set to -60 s with the input at 0 s. An output older than its input cannot
        // have been made from it, however complete it looks.
        QTest::newRow("committed, output older than input") << "committed" << "age output" << pending << stale << true;
        // The input moves to +30 s and the output stays at +120 s, so the output is still the
        // newer one. The reset comes from the changed input, which is why the note is empty and
        // not the one about a stale output.
        QTest::newRow("committed, input touched") << "committed" << "touch input" << pending << "" << true;
        QTest::newRow("committed, input deleted") << "committed" << "delete input" << int(BatchWorkState::Missing)
                                                  << "源文件不存在或不可读取" << false;
        // The process may have ended between writing the output and recording it. An output newer
        // than the start of the attempt is taken as its result, and the file is not translated
        // again.
        QTest::newRow("running, fresh output") << "running" << "write output" << committed << "" << false;
        QTest::newRow("running, no output") << "running" << "none" << pending << "" << false;
        // The output at +10 s was there before the attempt began at +60 s, so it proves nothing
        // about it and the file goes back to pending.
        QTest::newRow("running, output before attempt") << "running" << "write old output" << pending << "" << false;
        QTest::newRow("queued, no output") << "queued" << "none" << pending << "" << false;
        QTest::newRow("failed, fresh output") << "failed" << "write output" << committed << "" << false;
        // Opening a run does not retry a failed or cancelled file by itself: the state stays, and
        // so does the failure's text.
        QTest::newRow("failed, no output") << "failed" << "none" << int(BatchWorkState::Failed) << "boom" << false;
        QTest::newRow("cancelled, no output") << "cancelled" << "none" << int(BatchWorkState::Cancelled) << "" << false;
        // The content stays the same; the modification time alone is enough to count as a change.
        QTest::newRow("pending, input touched same size") << "pending" << "touch input" << pending << "" << true;
        // The reverse case: the time stays at m_past and the size grows from 6 to 16 bytes.
        QTest::newRow("pending, input grown") << "pending" << "grow input" << pending << "" << true;
        QTest::newRow("failed, input touched") << "failed" << "touch input" << pending << "" << true;
    }

    // Plays one row of the table: bring file a to its state before, keep a copy of its row, change
    // the disk, open the run again and compare the new row with the copy and with the expected
    // values.
    void reconcileMatrix()
    {
        QFETCH(QString, before);
        QFETCH(QString, change);
        QFETCH(int, state);
        QFETCH(QString, note);
        QFETCH(bool, newOperation);
        const QString name = QStringLiteral("a");
        QVERIFY(BatchTestFiles::put(input(name), QByteArrayLiteral("0\nEOF\n"), m_past));
        BatchTestFiles::put(input(QStringLiteral("keep"))); // keeps the run open once `a` is committed
        const BatchCheckpointOpenResult run = m_store->openOrCreate(spec(), plan({name, QStringLiteral("keep")}));
        QVERIFY2(run.ok, qPrintable(run.error));
        // The 2 units give the later checks something to see: a committed file must show them as
        // pending billing, and a reset must bring them back to 0.
        QVERIFY(m_store->recordBillingUsage(run.batchId, input(name), QStringLiteral("op-a"), 2));
        if (before != u"pending") {
            startAttempt(run, name);
            if (before == u"committed") {
                QVERIFY(BatchTestFiles::put(output(name), QByteArrayLiteral("translated"), m_past.addSecs(120)));
                QVERIFY(m_store->markOutputCommitted(QStringLiteral("task-a"), output(name)));
            } else if (before == u"failed") {
                QVERIFY(m_store->markFailed(QStringLiteral("task-a"), QStringLiteral("boom")));
            } else if (before == u"cancelled") {
                QVERIFY(m_store->markCancelled(QStringLiteral("task-a")));
            } else if (before == u"queued") {
                // startAttempt() has already taken the row to running, so the queued state is
                // written into the table directly.
                SqlFile db(dbPath());
                QVERIFY(db.exec(QStringLiteral("UPDATE batch_files SET work_state='QUEUED' WHERE task_id='task-a'")));
            }
        }
        // The row as it stands before the disk changes. Its operation id and source time are what
        // the result is measured against.
        BatchCheckpointFile was;
        for (const BatchCheckpointFile &file : m_store->files(run.batchId)) {
            if (file.relativeInputPath == name + QStringLiteral(".dxf"))
                was = file;
        }

        // The change "none" matches no branch and leaves the disk as it is. Each time is an offset
        // from m_past, so the result depends on the order of the times and not on how fast the
        // test runs.
        if (change == u"delete output")
            QVERIFY(QFile::remove(output(name)));
        else if (change == u"empty output")
            QVERIFY(BatchTestFiles::put(output(name), QByteArray(), m_past.addSecs(120)));
        else if (change == u"age output")
            QVERIFY(BatchTestFiles::setModified(output(name), m_past.addSecs(-60)));
        else if (change == u"touch input")
            QVERIFY(BatchTestFiles::setModified(input(name), m_past.addSecs(30)));
        else if (change == u"grow input")
            QVERIFY(BatchTestFiles::put(input(name), QByteArrayLiteral("0\nSECTION\n0\nEOF\n"), m_past));
        else if (change == u"delete input")
            QVERIFY(QFile::remove(input(name)));
        else if (change == u"write output")
            QVERIFY(BatchTestFiles::put(output(name), QByteArrayLiteral("translated"), m_past.addSecs(120)));
        else if (change == u"write old output")
            QVERIFY(BatchTestFiles::put(output(name), QByteArrayLiteral("translated"), m_past.addSecs(10)));

        // The second plan names a alone, yet the row of keep stays in the run and is part of the
        // totals below.
        const BatchCheckpointOpenResult after = m_store->openOrCreate(spec(), plan({name}));
        QVERIFY2(after.ok, qPrintable(after.error));
        const BatchCheckpointFile file = fileOf(after, name);
        QCOMPARE(after.batchId, run.batchId);
        QCOMPARE(int(file.workState), state);
        QCOMPARE(file.lastError, note);
        QCOMPARE(file.operationId != was.operationId, newOperation);
        // A new operation begins from nothing: no units, no billing, no task and no attempt. The
        // source time is the one now on disk, so the next open does not see the same change again.
        if (newOperation) {
            QCOMPARE(file.billingUnits, 0);
            QCOMPARE(file.billingState, BatchBillingState::None);
            QCOMPARE(file.taskId, QString());
            QCOMPARE(file.attemptStartedMs, 0);
            QCOMPARE(file.sourceModifiedMs, QFileInfo(input(name)).lastModified().toMSecsSinceEpoch());
        }
        // Holds also for a commit found by the reconciliation itself: the billing waits, the task
        // stays bound, and the size is that of "translated", 10 bytes.
        if (state == int(BatchWorkState::OutputCommitted)) {
            QCOMPARE(file.billingState, BatchBillingState::Pending);
            QCOMPARE(file.outputSize, 10);
            QCOMPARE(file.taskId, QStringLiteral("task-a"));
        }
        // The interrupted task is let go, while the operation id stays, as the table's flag says:
        // the retry is another task under the same operation.
        if (before == u"running" && state == int(BatchWorkState::Pending))
            QCOMPARE(file.taskId, QString());
        // With no file to read a time from, the last known one is kept.
        if (state == int(BatchWorkState::Missing))
            QCOMPARE(file.sourceModifiedMs, was.sourceModifiedMs);
        // The result has no count for failed or cancelled files, so such a file is added by hand.
        // For "failed, no output" the sum is 1 for the pending keep plus 1 for a, which makes 2.
        QCOMPARE(after.committedCount + after.pendingCount + after.missingCount
                     + (state == int(BatchWorkState::Failed) || state == int(BatchWorkState::Cancelled) ? 1 : 0),
                 2);
        // The count in the result must match what the store reads back from the database.
        QCOMPARE(m_store->summary(run.batchId).pending, after.pendingCount);
    }

    // A missing input is treated by whether the file already has a row: b never had one and is
    // left out, while a has one and is marked missing.
    void plannedFileWithoutInput()
    {
        BatchTestFiles::put(input(QStringLiteral("a")));
        BatchTestFiles::put(input(QStringLiteral("b")));
        BatchTestFiles::put(input(QStringLiteral("keep"))); // pending: keeps the run open
        const BatchCheckpointOpenResult first =
            m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("keep")}));
        QVERIFY(QFile::remove(input(QStringLiteral("b"))));
        const BatchCheckpointOpenResult run =
            m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("keep")}));
        QCOMPARE(run.files.size(), 2); // b gets no row
        // Kept to show that the missing row holds on to this time, and to give the restored file
        // exactly the same one.
        const qint64 stored = fileOf(run, QStringLiteral("a")).sourceModifiedMs;
        QVERIFY(QFile::remove(input(QStringLiteral("a"))));
        const BatchCheckpointOpenResult gone = m_store->openOrCreate(spec(), plan({QStringLiteral("a")}));
        QCOMPARE(gone.batchId, first.batchId);
        QCOMPARE(gone.missingCount, 1);
        QCOMPARE(fileOf(gone, QStringLiteral("a")).lastError, QStringLiteral("源文件不存在或不可读取"));
        QCOMPARE(fileOf(gone, QStringLiteral("a")).sourceModifiedMs, stored);
        // Back with the stored size and time: still MISSING.
        QVERIFY(BatchTestFiles::put(input(QStringLiteral("a")), QByteArrayLiteral("0\nSECTION\n0\nEOF\n"),
                                    QDateTime::fromMSecsSinceEpoch(stored)));
        // Even an empty plan goes through with the existing run. The restored file has the stored
        // size and time and is not in the plan, and its row does not leave the missing state.
        const BatchCheckpointOpenResult back = m_store->openOrCreate(spec(), {});
        QCOMPARE(back.batchId, first.batchId);
        QCOMPARE(fileOf(back, QStringLiteral("a")).workState, BatchWorkState::Missing);
    }

    // The row is found by its input path. A new output path replaces the stored one and resets the
    // file, so the 4 recorded units fall to 0; the new relative path is stored as well.
    void changedOutputPathResetsTheFile()
    {
        BatchTestFiles::put(input(QStringLiteral("a")));
        const BatchCheckpointOpenResult run = m_store->openOrCreate(spec(), plan({QStringLiteral("a")}));
        QVERIFY(m_store->recordBillingUsage(run.batchId, input(QStringLiteral("a")), QStringLiteral("op"), 4));
        QList<BatchCheckpointPlanFile> renamed = plan({QStringLiteral("a")});
        renamed[0].outputPath = m_dir->filePath(QStringLiteral("out/Valve_cn.dxf"));
        renamed[0].relativeInputPath = QStringLiteral("sub/a.dxf");
        const BatchCheckpointOpenResult again = m_store->openOrCreate(spec(), renamed);
        QCOMPARE(again.files[0].outputPath, BatchCheckpointStore::normalizedPath(renamed[0].outputPath));
        QCOMPARE(again.files[0].relativeInputPath, QStringLiteral("sub/a.dxf"));
        QCOMPARE(again.files[0].billingUnits, 0);
    }

    // A statement that fails in the middle of the reconciliation takes the
    // whole merge back: rows, new files and the reused run alike.
    void injectedFailureRollsBackTheWholeMerge()
    {
        // Sets up three kinds of change for the second open: a is running with a fresh output and
        // would be committed, poison has a changed input and would be reset, and b would get its
        // first row.
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("poison")})
            BatchTestFiles::put(input(name), QByteArrayLiteral("0\nEOF\n"), m_past);
        const BatchCheckpointOpenResult run = m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("poison")}));
        startAttempt(run, QStringLiteral("a"));
        BatchTestFiles::put(output(QStringLiteral("a")), QByteArrayLiteral("translated"), m_past.addSecs(120));
        BatchTestFiles::setModified(input(QStringLiteral("poison")), m_past.addSecs(5));
        {
            SqlFile db(dbPath());
            // The trigger fires when poison is set to pending, but not before the table holds 3
            // rows, so b has been inserted by then and has to be taken back. RAISE(ABORT) undoes
            // just the failing statement and leaves the transaction open, so undoing the rest is
            // up to the store.
            QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER poison BEFORE UPDATE OF work_state ON batch_files WHEN "
                                           "NEW.input_path LIKE '%poison%' AND NEW.work_state='PENDING' AND "
                                           "NEW.last_error='' AND NEW.relative_input_path='poison.dxf' AND "
                                           "(SELECT COUNT(*) FROM batch_files)=3 BEGIN SELECT RAISE(ABORT, "
                                           "'injected'); END")));
        }
        // Reads all columns of both tables through a new connection, in a fixed order, so that two
        // dumps can be compared as they are and one changed value in a row shows.
        auto dump = [&] {
            SqlFile db(dbPath());
            return db.rows(QStringLiteral("SELECT * FROM batch_files ORDER BY file_id"))
                + db.rows(QStringLiteral("SELECT * FROM batch_runs ORDER BY batch_id"));
        };
        const QList<QVariantList> before = dump();
        const BatchCheckpointOpenResult failed =
            m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("poison")}));
        QVERIFY(!failed.ok);
        // The trigger can stop either of two statements, so both texts are accepted; the
        // database's own message must follow.
        QVERIFY2(failed.error.startsWith(QStringLiteral("无法重置已变化文件的断点：")) || failed.error.startsWith(QStringLiteral("无法恢复文件断点：")),
                 qPrintable(failed.error));
        QVERIFY(failed.error.contains(QStringLiteral("injected")));
        QCOMPARE(dump(), before);
        // The store goes on working after the rollback.
        QCOMPARE(m_store->summary(run.batchId).pending, 2);
        {
            SqlFile db(dbPath());
            QVERIFY(db.exec(QStringLiteral("DROP TRIGGER poison")));
        }
        // The same call that failed, now without the trigger: a is committed from its output, and
        // b and poison are pending.
        const BatchCheckpointOpenResult fine =
            m_store->openOrCreate(spec(), plan({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("poison")}));
        QVERIFY2(fine.ok, qPrintable(fine.error));
        QCOMPARE(fine.committedCount, 1);
        QCOMPARE(fine.pendingCount, 2);
    }

    void filesOrderIgnoresAsciiCase()
    {
        // B comes first in the plan and also in byte order, 0x42 before 0x61 for a. Finding a2
        // first therefore shows an order by name without regard to case.
        BatchTestFiles::put(input(QStringLiteral("B")));
        BatchTestFiles::put(input(QStringLiteral("a2")));
        const BatchCheckpointOpenResult run = m_store->openOrCreate(spec(), plan({QStringLiteral("B"), QStringLiteral("a2")}));
        QCOMPARE(run.files.size(), 2);
        QCOMPARE(run.files[0].relativeInputPath, QStringLiteral("a2.dxf"));
        QCOMPARE(run.files[1].relativeInputPath, QStringLiteral("B.dxf"));
    }
};

} // namespace

// Hands the object out as a plain QObject, so main() can run it without knowing the class, which
// is local to this file.
std::unique_ptr<QObject> makeCheckpointOpenTest()
{
    return std::make_unique<CheckpointOpenTest>();
}

#include "tst_checkpoint_open.moc"
