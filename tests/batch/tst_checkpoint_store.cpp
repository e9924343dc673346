// The checkpoint database, the file transitions and their transactions, the
// run counts, two stores on one file and a run killed in the middle.

#include "BatchTests.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FinishedRunArchive.h"
#include "translation/resources/GlossaryRepository.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

namespace {

// Drives a checkpoint store against real files in a temporary folder and checks what it returns as
// well as the rows it leaves in SQLite. A typical test opens a run from a list of input files,
// moves a file through billing usage, dispatch, task binding and output commit, then compares
// states, counts and run status. That order matters, since a step asked for in the wrong state is
// refused. Raw reads and writes go through SqlFile beside the store, to set up older schemas or
// faults and to prove that a refused call changed nothing.
const QString kAccount = QStringLiteral("user-1");

// The helpers below derive paths from the same name and index, so the file a test writes is the
// one named in the plan. The temporary folder is the only member state the tests share, and it is
// replaced before each of them.
class CheckpointStoreTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // The database sits in a subfolder db that nothing here creates. Tests that begin with the
    // store rely on it to make the folder, while those that write tables by hand first make it
    // themselves.
    QString dbPath() const { return m_dir->filePath(QStringLiteral("db/batch-checkpoints.sqlite")); }

    BatchCheckpointSpec spec(const QString &name = QStringLiteral("in")) const
    {
        // The output root is a sibling of the source root: the name "in" gives the folders in and
        // in_cn. Each name thus yields its own job key, which lets several independent runs share
        // one database.
        return {QStringLiteral("cad"), kAccount, m_dir->filePath(name), m_dir->filePath(name + QStringLiteral("_cn")),
                QStringLiteral("zh-CN|replace|dxf"), QStringLiteral("{}")};
    }

    // A run of `count` real input files a0.dxf, a1.dxf, ... under the folder `name`.
    BatchCheckpointOpenResult openRun(BatchCheckpointStore &store, int count,
                                      const QString &name = QStringLiteral("in"))
    {
        QList<BatchCheckpointPlanFile> plan;
        for (int i = 0; i < count; ++i) {
            const QString input = m_dir->filePath(QStringLiteral("%1/a%2.dxf").arg(name).arg(i));
            // An input already on disk is left alone. Writing it again would give it a new
            // modification time, and a source that changed sends its file back for translation.
            if (!QFileInfo::exists(input))
                BatchTestFiles::put(input);
            // With the name "old" and i = 1 the plan holds old/a1.dxf, old_cn/a1_cn.dxf and the
            // relative path a1.dxf. These patterns must stay equal to those in input() and
            // output().
            plan.append({input, m_dir->filePath(QStringLiteral("%1_cn/a%2_cn.dxf").arg(name).arg(i)),
                         QStringLiteral("a%1.dxf").arg(i)});
        }
        return store.openOrCreate(spec(name), plan);
    }

    // The store finds a file by batch id and input path, so this must spell the path exactly as
    // openRun() planned it, or the calls made with it would match no row.
    QString input(int i, const QString &name = QStringLiteral("in")) const
    {
        return m_dir->filePath(QStringLiteral("%1/a%2.dxf").arg(name).arg(i));
    }

    QString output(int i, const QString &name = QStringLiteral("in")) const
    {
        return m_dir->filePath(QStringLiteral("%1_cn/a%2_cn.dxf").arg(name).arg(i));
    }

    // The counts as the files show them, independently of the store's own.
    static BatchCheckpointSummary countedFromFiles(const QList<BatchCheckpointFile> &files)
    {
        BatchCheckpointSummary counts;
        for (const BatchCheckpointFile &file : files) {
            ++counts.total;
            switch (file.workState) {
            // Billing is unsettled only for a committed file that has units and whose charge is
            // still None or Pending. A committed file with 3 units and Pending adds one to both
            // counts; the same file with 0 units, or with a Deferred charge, adds only to
            // committed.
            case BatchWorkState::OutputCommitted:
                ++counts.committed;
                if (file.billingUnits > 0
                    && (file.billingState == BatchBillingState::None
                        || file.billingState == BatchBillingState::Pending))
                    ++counts.unsettledBilling;
                break;
            case BatchWorkState::Failed: ++counts.failed; break;
            case BatchWorkState::Cancelled: ++counts.cancelled; break;
            case BatchWorkState::Missing: ++counts.missing; break;
            // Pending, Queued and Running all land here, so pending means work left to do rather
            // than the single state of that name.
            default: ++counts.pending; break;
            }
        }
        return counts;
    }

    static QString runStatus(const QString &path, const QString &batchId)
    {
        SqlFile db(path);
        const auto rows = db.rows(QStringLiteral("SELECT status FROM batch_runs WHERE batch_id='%1'").arg(batchId));
        // An unknown batch gives an empty text, which equals none of the statuses compared
        // against, so a missing row fails the comparison instead of crashing on an empty list.
        return rows.isEmpty() ? QString() : rows[0][0].toString();
    }

    // Every row of batch_files, to show that a failed call changed nothing.
    static QList<QVariantList> dump(const QString &path)
    {
        // The runs are included as well. Both queries sort by primary key, so two dumps can be
        // compared directly, and since all columns are read, a changed updated_at_ms alone is
        // enough to make them differ.
        SqlFile db(path);
        return db.rows(QStringLiteral("SELECT * FROM batch_files ORDER BY file_id"))
            + db.rows(QStringLiteral("SELECT * FROM batch_runs ORDER BY batch_id"));
    }

private Q_SLOTS:
    // Qt Test calls this before each test slot. Replacing the pointer also destroys the previous
    // temporary folder object, so no test meets another's database or input files.
    void init() { m_dir = TestSupport::makeTempDir(); }

    void schemaAndJournal()
    {
        BatchCheckpointStore store(dbPath());
        QString error;
        QVERIFY2(store.ensureOpen(&error), qPrintable(error));
        QVERIFY(store.connectionName().startsWith(QStringLiteral("telvo-batch-checkpoint-")));
        // The prefix is 23 characters long, which leaves 36 for the unique part, the length of a
        // hyphenated UUID without braces.
        QCOMPARE(store.connectionName().size(), 23 + 36);
        // The synchronous and foreign_keys settings belong to a connection and not to the database
        // file, so they have to be read through the store's own connection. Passing false keeps
        // the lookup from opening that connection, so the test sees what ensureOpen() set up.
        QSqlQuery pragma(QSqlDatabase::database(store.connectionName(), false));
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA journal_mode")) && pragma.next());
        QCOMPARE(pragma.value(0).toString(), QStringLiteral("wal"));
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA synchronous")) && pragma.next());
        QCOMPARE(pragma.value(0).toInt(), 2); // FULL
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA foreign_keys")) && pragma.next());
        QCOMPARE(pragma.value(0).toInt(), 1);
        // Ends the last statement so that no read stays active on the store's connection while the
        // same file is opened a second time.
        pragma.finish();

        SqlFile db(dbPath());
        // sqlite_master lists tables and indexes alike, so one query covers both. The indexes
        // SQLite makes by itself for keys and UNIQUE start with sqlite_ and are not matched, while
        // one more table or index starting with batch would fail the comparison.
        const auto objects = db.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE name LIKE 'batch%' ORDER BY name"));
        QStringList names;
        for (const QVariantList &row : objects)
            names.append(row[0].toString());
        QCOMPARE(names, QStringList({QStringLiteral("batch_files"), QStringLiteral("batch_files_state_idx"),
                                     QStringLiteral("batch_files_task_idx"), QStringLiteral("batch_runs"),
                                     QStringLiteral("batch_runs_lookup_idx")}));

        // Another object has a connection of its own.
        BatchCheckpointStore second(dbPath());
        QVERIFY(second.connectionName() != store.connectionName());
        QVERIFY(second.ensureOpen(&error));
    }

    void memoryDatabase()
    {
        BatchCheckpointStore store(QStringLiteral(":memory:"));
        QString error;
        QVERIFY2(store.ensureOpen(&error), qPrintable(error));
        QSqlQuery pragma(QSqlDatabase::database(store.connectionName(), false));
        QVERIFY(pragma.exec(QStringLiteral("PRAGMA journal_mode")) && pragma.next());
        // SQLite cannot use a write-ahead log for an in-memory database and keeps the mode
        // "memory". The store must accept that answer and not treat the missing WAL as a failure
        // to open.
        QCOMPARE(pragma.value(0).toString(), QStringLiteral("memory"));
        pragma.finish();
        // The special name has to reach SQLite as it is. If it were handled as a relative path, a
        // file of that name would turn up in the working directory.
        QVERIFY(!QFileInfo::exists(QStringLiteral(":memory:")));
        // A run with no planned files and an empty resume payload still opens successfully.
        const BatchCheckpointOpenResult run = store.openOrCreate(
            {QStringLiteral("cad"), kAccount, m_dir->path(), m_dir->filePath(QStringLiteral("out")),
             QStringLiteral("f"), QString()},
            {});
        QVERIFY2(run.ok, qPrintable(run.error));
        // A blank path falls back to a default location. Only the resulting path is checked, and
        // ensureOpen() is not called, so this line asks for no database there.
        QCOMPARE(BatchCheckpointStore(QStringLiteral("  ")).databasePath().endsWith(QStringLiteral("/batch-checkpoints.sqlite")), true);
    }

    void jobKeyAndStateTexts()
    {
        BatchCheckpointSpec a = spec();
        // The second spec names the same job in other words: its kind differs in case and blanks,
        // and its paths hold "." and ".." parts, a doubled slash and a trailing one. After
        // normalising, m_dir/./sub/../in/ is m_dir/in again, so both must give one key.
        BatchCheckpointSpec b = a;
        b.kind = QStringLiteral("  CAD ");
        b.sourceRoot = m_dir->path() + QStringLiteral("/./sub/../in/");
        b.outputRoot = m_dir->path() + QStringLiteral("//in_cn");
        // The resume payload stays out of the key, so a run is still found when only its payload
        // differs. The configuration fingerprint changed further down is part of the key and must
        // lead to another job.
        b.resumePayload = QStringLiteral("{\"other\":1}");
        const QString key = BatchCheckpointStore::jobKey(a);
        QCOMPARE(key.size(), 64);
        QCOMPARE(key, key.toLower());
        QCOMPARE(BatchCheckpointStore::jobKey(b), key);
        b.configFingerprint = QStringLiteral("other");
        QVERIFY(BatchCheckpointStore::jobKey(b) != key);

        // Texts are read without regard to case or outer blanks. An unknown text or an enum value
        // out of range falls back to Pending for work and to None for billing, so a damaged row is
        // seen as work still to do and never as finished.
        QCOMPARE(BatchCheckpointStore::workStateFromKey(QStringLiteral("  running ")), BatchWorkState::Running);
        QCOMPARE(BatchCheckpointStore::workStateFromKey(QStringLiteral("LOST")), BatchWorkState::Pending);
        QCOMPARE(BatchCheckpointStore::billingStateKey(BatchBillingState(9)), QStringLiteral("NONE"));
        QCOMPARE(BatchCheckpointStore::billingStateKey(BatchBillingState::Settled), QStringLiteral("SETTLED"));
        QCOMPARE(BatchCheckpointStore::billingStateKey(BatchBillingState::Deferred), QStringLiteral("DEFERRED"));
        QCOMPARE(BatchCheckpointStore::workStateKey(BatchWorkState(-1)), QStringLiteral("PENDING"));
        QCOMPARE(BatchCheckpointStore::billingStateFromKey(QStringLiteral("rejected")), BatchBillingState::Rejected);
        QVERIFY(BatchCheckpointStore::newOperationId().startsWith(QStringLiteral("batch-")));
        QCOMPARE(BatchCheckpointStore::newOperationId().size(), 6 + 36);
        QCOMPARE(BatchCheckpointStore::normalizedPath(QStringLiteral("   ")), QString());
    }

    void legacyDatabaseMigratedOnce()
    {
        // SQLite creates a missing database file but not its folder, and here SqlFile opens the
        // path before any store has run.
        QDir().mkpath(QFileInfo(dbPath()).absolutePath());
        {
            SqlFile db(dbPath());
            // This older schema has no resume_payload in batch_runs and no charged_points in
            // batch_files, so opening the store must add columns while keeping the existing rows.
            QVERIFY(db.exec(QStringLiteral(
                "CREATE TABLE batch_runs (batch_id TEXT PRIMARY KEY, job_key TEXT NOT NULL, kind TEXT NOT NULL, "
                "account_scope TEXT NOT NULL, source_root TEXT NOT NULL, output_root TEXT NOT NULL, "
                "config_fingerprint TEXT NOT NULL, status TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
                "updated_at_ms INTEGER NOT NULL, cleared_at_ms INTEGER)")));
            QVERIFY(db.exec(QStringLiteral(
                "CREATE TABLE batch_files (file_id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, input_path TEXT NOT "
                "NULL, output_path TEXT NOT NULL, relative_input_path TEXT NOT NULL, source_size INTEGER NOT NULL, "
                "source_modified_ms INTEGER NOT NULL, operation_id TEXT NOT NULL, billing_units INTEGER NOT NULL "
                "DEFAULT 0, work_state TEXT NOT NULL, billing_state TEXT NOT NULL, task_id TEXT, attempt_started_ms "
                "INTEGER NOT NULL DEFAULT 0, output_size INTEGER NOT NULL DEFAULT 0, output_modified_ms INTEGER NOT "
                "NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', created_at_ms INTEGER NOT NULL, updated_at_ms "
                "INTEGER NOT NULL, UNIQUE(batch_id, input_path))")));
            QVERIFY(db.exec(QStringLiteral("INSERT INTO batch_runs VALUES('b1','k','cad','u','/in','/out','f',"
                                           "'ACTIVE',1,1,NULL)")));
            // The three-argument arg() replaces every %1 in one pass, so a single name serves as
            // file id, paths and relative path. %2 stands outside the SQL quotes because it must
            // be able to carry NULL; a real task id therefore brings quotes of its own. Columns
            // left out take their defaults.
            const QString row = QStringLiteral("INSERT INTO batch_files(file_id,batch_id,input_path,output_path,"
                                               "relative_input_path,source_size,source_modified_ms,operation_id,"
                                               "work_state,billing_state,task_id,last_error,created_at_ms,"
                                               "updated_at_ms) VALUES('%1','b1','/in/%1','/out/%1','%1',1,1,'op',"
                                               "'PENDING','NONE',%2,'%3',1,1)");
            // Of the four PENDING rows only this one becomes Failed: it has no task and a real
            // error text. A blank error, a bound task or the message about a vanished output each
            // keep a row Pending.
            QVERIFY(db.exec(row.arg(QStringLiteral("failed-before"), QStringLiteral("NULL"), QStringLiteral("timeout"))));
            QVERIFY(db.exec(row.arg(QStringLiteral("blank-error"), QStringLiteral("NULL"), QStringLiteral("  "))));
            QVERIFY(db.exec(row.arg(QStringLiteral("with-task"), QStringLiteral("'t1'"), QStringLiteral("timeout"))));
            // Waiting for a new translation after its output vanished: not a failure.
            QVERIFY(db.exec(row.arg(QStringLiteral("stale-output"), QStringLiteral("NULL"),
                                    QStringLiteral("已完成输出缺失或失效，等待重新翻译"))));
        }
        {
            BatchCheckpointStore store(dbPath());
            QString error;
            QVERIFY2(store.ensureOpen(&error), qPrintable(error));
            const QList<BatchCheckpointFile> files = store.files(QStringLiteral("b1"), &error);
            QCOMPARE(files.size(), 4);
            QHash<QString, BatchWorkState> states;
            for (const BatchCheckpointFile &file : files)
                states.insert(file.fileId, file.workState);
            QCOMPARE(states.value(QStringLiteral("failed-before")), BatchWorkState::Failed);
            QCOMPARE(states.value(QStringLiteral("blank-error")), BatchWorkState::Pending);
            QCOMPARE(states.value(QStringLiteral("with-task")), BatchWorkState::Pending);
            QCOMPARE(states.value(QStringLiteral("stale-output")), BatchWorkState::Pending);
        }
        SqlFile db(dbPath());
        // Exactly one row shows that the column was added. The second store opened below must then
        // cope with a table that already has it.
        const auto columns = db.rows(QStringLiteral("SELECT name FROM pragma_table_info('batch_runs') WHERE name='resume_payload'"));
        QCOMPARE(columns.size(), 1);
        const QList<QVariantList> before = dump(dbPath());
        // Lets the millisecond clock move on. If the second opening rewrote a row, its
        // updated_at_ms would now differ and the dumps would not match; without the pause both
        // could carry the same time.
        QThread::msleep(5);
        BatchCheckpointStore again(dbPath());
        QVERIFY(again.ensureOpen());
        QCOMPARE(dump(dbPath()), before);
    }

    // A checkpoint the version before charged points were kept wrote: a run
    // stopped after one of its two files, that file's charge settled. It opens,
    // resumes, and its settled row says its points are not known, while the
    // file settled now keeps its own.
    void checkpointWithoutPointsResumes()
    {
        QDir().mkpath(QFileInfo(dbPath()).absolutePath());
        const BatchCheckpointSpec run = spec();
        QList<BatchCheckpointPlanFile> plan;
        for (int i = 0; i < 2; ++i) {
            QVERIFY(BatchTestFiles::put(input(i)));
            plan.append({input(i), output(i), QStringLiteral("a%1.dxf").arg(i)});
        }
        // Gives the finished output a time five seconds after its source, so that it is plainly
        // newer than the input it was made from.
        QVERIFY(BatchTestFiles::put(output(0), QByteArrayLiteral("translated"),
                                    QFileInfo(input(0)).lastModified().addSecs(5)));
        {
            SqlFile db(dbPath());
            QVERIFY(db.exec(QStringLiteral(
                "CREATE TABLE batch_runs (batch_id TEXT PRIMARY KEY, job_key TEXT NOT NULL, kind TEXT NOT NULL, "
                "account_scope TEXT NOT NULL, source_root TEXT NOT NULL, output_root TEXT NOT NULL, "
                "config_fingerprint TEXT NOT NULL, resume_payload TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, "
                "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, cleared_at_ms INTEGER)")));
            QVERIFY(db.exec(QStringLiteral(
                "CREATE TABLE batch_files (file_id TEXT PRIMARY KEY, batch_id TEXT NOT NULL, input_path TEXT NOT "
                "NULL, output_path TEXT NOT NULL, relative_input_path TEXT NOT NULL, source_size INTEGER NOT NULL, "
                "source_modified_ms INTEGER NOT NULL, operation_id TEXT NOT NULL, billing_units INTEGER NOT NULL "
                "DEFAULT 0, work_state TEXT NOT NULL, billing_state TEXT NOT NULL, task_id TEXT, attempt_started_ms "
                "INTEGER NOT NULL DEFAULT 0, output_size INTEGER NOT NULL DEFAULT 0, output_modified_ms INTEGER NOT "
                "NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', created_at_ms INTEGER NOT NULL, updated_at_ms "
                "INTEGER NOT NULL, FOREIGN KEY(batch_id) REFERENCES batch_runs(batch_id) ON DELETE CASCADE, "
                "UNIQUE(batch_id, input_path))")));
            // The job key and both roots are written in the form the store computes itself. With
            // any other key openOrCreate() would not find this run and would start a new one
            // instead of resuming b1.
            QVERIFY(db.exec(QStringLiteral("INSERT INTO batch_runs VALUES('b1','%1','cad','%2','%3','%4','%5','{}',"
                                           "'ACTIVE',1,1,NULL)")
                                .arg(BatchCheckpointStore::jobKey(run), kAccount,
                                     BatchCheckpointStore::normalizedPath(run.sourceRoot),
                                     BatchCheckpointStore::normalizedPath(run.outputRoot), run.configFingerprint)));
            // For file 0 the first arg(0) fills each %1 and gives f0, a0.dxf and op-0. The later
            // calls fill the lowest number left: %2 and %3 the paths, %4 and %5 the source size
            // and time, %6 the units, %7 and %8 the states, %9 the task, %10 the attempt start,
            // and %11 and %12 the output size and time.
            const QString row = QStringLiteral(
                "INSERT INTO batch_files VALUES('f%1','b1','%2','%3','a%1.dxf',%4,%5,'op-%1',%6,'%7','%8',%9,%10,%11,"
                "%12,'',1,1)");
            const QFileInfo in0(input(0));
            const QFileInfo out0(output(0));
            // Sizes and times come from the files on disk, so the row still describes them when
            // the run is resumed. Invented values would make the source look changed or the output
            // stale, and the file would not count as committed.
            QVERIFY2(db.exec(row.arg(0)
                                 .arg(BatchCheckpointStore::normalizedPath(input(0)),
                                      BatchCheckpointStore::normalizedPath(output(0)))
                                 .arg(in0.size())
                                 .arg(in0.lastModified().toMSecsSinceEpoch())
                                 .arg(3)
                                 .arg(QStringLiteral("OUTPUT_COMMITTED"), QStringLiteral("SETTLED"),
                                      QStringLiteral("'t0'"))
                                 .arg(in0.lastModified().toMSecsSinceEpoch())
                                 .arg(out0.size())
                                 .arg(out0.lastModified().toMSecsSinceEpoch())),
                     qPrintable(db.lastError));
            const QFileInfo in1(input(1));
            QVERIFY2(db.exec(row.arg(1)
                                 .arg(BatchCheckpointStore::normalizedPath(input(1)),
                                      BatchCheckpointStore::normalizedPath(output(1)))
                                 .arg(in1.size())
                                 .arg(in1.lastModified().toMSecsSinceEpoch())
                                 .arg(0)
                                 .arg(QStringLiteral("PENDING"), QStringLiteral("NONE"), QStringLiteral("NULL"))
                                 .arg(0)
                                 .arg(0)
                                 .arg(0)),
                     qPrintable(db.lastError));
        }

        BatchCheckpointStore store(dbPath());
        QString error;
        const BatchCheckpointOpenResult opened = store.openOrCreate(run, plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        QVERIFY(opened.resumed);
        QCOMPARE(opened.batchId, QStringLiteral("b1"));
        QCOMPARE(opened.committedCount, 1);
        QCOMPARE(opened.pendingCount, 1);
        // -1 stands for points that are not known, unlike 0, which is a known charge of nothing.
        // The added column must give it to old settled rows, since no amount was ever stored for
        // them.
        QCOMPARE(opened.files[0].chargedPoints, qint64(-1));
        QCOMPARE(opened.files[0].billingState, BatchBillingState::Settled);

        QVERIFY(store.recordBillingUsage(opened.batchId, input(1), QStringLiteral("op-1"), 2, &error));
        QVERIFY(store.markDispatching(opened.batchId, input(1), &error));
        QVERIFY(store.bindTask(opened.batchId, input(1), QStringLiteral("t1"), &error));
        // The output has to be on disk before the commit, which checks that it exists and is not
        // empty. The commit does not need a preceding markRunning() either; a file that is only
        // bound to its task can be committed.
        QVERIFY(BatchTestFiles::put(output(1), QByteArrayLiteral("translated")));
        QVERIFY2(store.markOutputCommitted(QStringLiteral("t1"), output(1), &error), qPrintable(error));
        QVERIFY2(store.markBillingResultForTask(QStringLiteral("t1"), BatchBillingState::Settled, 5, QString(), &error),
                 qPrintable(error));
        const QList<BatchCheckpointFile> files = store.files(opened.batchId, &error);
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[1].chargedPoints, qint64(5));
        // The files carry 3 and 2 units, which makes 5. The points are also 5, but they come from
        // the second file alone: the -1 of the first is not added in and only turns pointsKnown
        // off.
        const BatchWrittenTally tally = BatchWrittenTally::of(files);
        QCOMPARE(tally.committed, 2);
        QCOMPARE(tally.units, qint64(5));
        QCOMPARE(tally.points, qint64(5));
        QVERIFY(!tally.pointsKnown);

        SqlFile db(dbPath());
        QCOMPARE(db.rows(QStringLiteral("SELECT name FROM pragma_table_info('batch_files') WHERE "
                                        "name='charged_points'"))
                     .size(),
                 1);
    }

    // A file's points are those of its last settled charge: kept through a
    // resume, unknown again once the file must be translated anew.
    void chargedPointsFollowTheFile()
    {
        BatchCheckpointStore store(dbPath());
        const BatchCheckpointOpenResult run = openRun(store, 3);
        QVERIFY2(run.ok, qPrintable(run.error));
        QString error;
        // Each pair holds the points and the billing state for one file: a normal charge, a
        // deferred one, and one settled without a known amount.
        const QList<std::pair<qint64, BatchBillingState>> charges = {
            {7, BatchBillingState::Settled}, {0, BatchBillingState::Deferred}, {-1, BatchBillingState::Settled}};
        for (int i = 0; i < 3; ++i) {
            const QString task = QStringLiteral("task-%1").arg(i);
            QVERIFY(store.recordBillingUsage(run.batchId, input(i), QStringLiteral("op-%1").arg(i), 2, &error));
            QVERIFY(store.markDispatching(run.batchId, input(i), &error));
            QVERIFY(store.bindTask(run.batchId, input(i), task, &error));
            QVERIFY(BatchTestFiles::put(output(i), QByteArrayLiteral("translated")));
            QVERIFY2(store.markOutputCommitted(task, output(i), &error), qPrintable(error));
            // Committing an output does not set any points. They stay unknown until the billing
            // result arrives in the next call.
            QCOMPARE(store.files(run.batchId)[i].chargedPoints, qint64(-1));
            QVERIFY(store.markBillingResultForTask(task, charges[i].second, charges[i].first, QString(), &error));
        }
        // A recovered charge answered later takes the row's points.
        const QString deferredId = store.files(run.batchId)[1].fileId;
        // The late answer is stored by file id and not by task id. It moves the row from Deferred
        // to Settled and puts 4 in place of its earlier 0.
        QVERIFY(store.markBillingResultForFile(deferredId, BatchBillingState::Settled, 4, QString(), &error));

        BatchWrittenTally tally = BatchWrittenTally::of(store.files(run.batchId));
        // 7 from the first file and 4 from the second. The third holds -1, which must not lower
        // the sum to 10.
        QCOMPARE(tally.points, qint64(11));
        QVERIFY(!tally.pointsKnown); // the third's charge settled without its points
        // A second result for a task already settled replaces the first. The total stays 11, but 0
        // is a known amount, so pointsKnown turns true.
        QVERIFY(store.markBillingResultForTask(QStringLiteral("task-2"), BatchBillingState::Settled, 0, QString()));
        tally = BatchWrittenTally::of(store.files(run.batchId));
        QCOMPARE(tally.points, qint64(11));
        QVERIFY(tally.pointsKnown);
        QCOMPARE(tally.units, qint64(6));

        // The first source changes: its old charge is no longer the file's.
        QVERIFY(BatchTestFiles::put(input(0), QByteArrayLiteral("0\nSECTION\n0\nENDSEC\n0\nEOF\n")));
        BatchCheckpointSpec unarchived = spec();
        // All three files are committed, so the run has no work left. With this flag
        // openOrCreate() still goes back to that unarchived run, as the equal batch ids show, and
        // does not begin a new one.
        unarchived.reopenUnarchived = true;
        QList<BatchCheckpointPlanFile> plan;
        for (int i = 0; i < 3; ++i)
            plan.append({input(i), output(i), QStringLiteral("a%1.dxf").arg(i)});
        const BatchCheckpointOpenResult again = store.openOrCreate(unarchived, plan);
        QVERIFY2(again.ok, qPrintable(again.error));
        QCOMPARE(again.batchId, run.batchId);
        // Only the file whose source was rewritten is reset. It loses its 7 points, while the
        // second keeps 4 and the third 0, so the tally falls from 11 to 4.
        QCOMPARE(again.files[0].workState, BatchWorkState::Pending);
        QCOMPARE(again.files[0].chargedPoints, qint64(-1));
        QCOMPARE(again.files[1].chargedPoints, qint64(4));
        QCOMPARE(BatchWrittenTally::of(again.files).points, qint64(4));
    }

    void transitionsThroughARun()
    {
        BatchCheckpointStore store(dbPath());
        BatchCheckpointOpenResult run = openRun(store, 2);
        QVERIFY2(run.ok, qPrintable(run.error));
        QCOMPARE(run.pendingCount, 2);
        QString error;

        // Not pending: the statement changes nothing, the text ends with the colon.
        QVERIFY(store.markDispatching(run.batchId, input(0), &error));
        QVERIFY(!store.markDispatching(run.batchId, input(0), &error));
        QCOMPARE(error, QStringLiteral("无法保存任务提交断点："));

        // A blank task id is refused before any database work. The error still held the text of
        // the refused dispatch, so finding it empty proves that the call clears it.
        QVERIFY(!store.bindTask(run.batchId, input(0), QStringLiteral("  "), &error));
        QCOMPARE(error, QString());
        QVERIFY(store.bindTask(run.batchId, input(0), QStringLiteral("task-a"), &error));
        // A file may be bound again while it waits. Its row then carries only the new id, which is
        // why task-b can be marked running and task-a no longer finds a row.
        QVERIFY2(store.bindTask(run.batchId, input(0), QStringLiteral("task-b"), &error), qPrintable(error));
        QVERIFY(store.markRunning(QStringLiteral("task-b"), &error));
        QVERIFY(!store.markRunning(QStringLiteral("task-a"), &error));
        QCOMPARE(error, QStringLiteral("无法更新任务断点状态："));

        QVERIFY(!store.recordBillingUsage(run.batchId, input(0), QStringLiteral(" "), 3, &error));
        QCOMPARE(error, QStringLiteral("计费断点缺少操作号或计费单位"));
        // The outer blanks are dropped before storing, and the file is later expected to hold
        // "op-1". The 3 units recorded here also make the commit leave the billing state Pending.
        QVERIFY(store.recordBillingUsage(run.batchId, input(0), QStringLiteral(" op-1 "), 3, &error));

        // An empty output must not count as finished work. The refusal leaves the file Running, so
        // the same task can commit once the file has content.
        BatchTestFiles::put(output(0), QByteArray());
        QVERIFY(!store.markOutputCommitted(QStringLiteral("task-b"), output(0), &error));
        QCOMPARE(error, QStringLiteral("完成输出不存在或为空"));
        QCOMPARE(store.files(run.batchId)[0].workState, BatchWorkState::Running);
        BatchTestFiles::put(output(0), QByteArrayLiteral("translated"));
        QVERIFY2(store.markOutputCommitted(QStringLiteral("task-b"), output(0), &error), qPrintable(error));
        BatchCheckpointFile first = store.files(run.batchId)[0];
        QCOMPARE(first.workState, BatchWorkState::OutputCommitted);
        QCOMPARE(first.billingState, BatchBillingState::Pending);
        QCOMPARE(first.operationId, QStringLiteral("op-1"));
        QCOMPARE(first.taskId, QStringLiteral("task-b"));
        // The length of "translated": the size is taken from the file on disk at the moment of the
        // commit.
        QCOMPARE(first.outputSize, 10);
        QCOMPARE(store.summary(run.batchId).unsettledBilling, 1);
        // A committed file is final for this call: a late failure report must not undo an output
        // that was already delivered and may have been charged.
        QVERIFY(!store.markFileFailed(run.batchId, input(0), QStringLiteral("late"), &error));
        QVERIFY(!store.markFileFailed(QStringLiteral(" "), input(0), QStringLiteral("x"), &error));
        QCOMPARE(error, QString());
        QVERIFY(store.markBillingResultForTask(QStringLiteral("task-b"), BatchBillingState::Settled, QString(), &error));
        QCOMPARE(store.summary(run.batchId).unsettledBilling, 0);
        // One file is done and settled, but the other is still pending, so the run stays ACTIVE.
        QCOMPARE(runStatus(dbPath(), run.batchId), QStringLiteral("ACTIVE"));

        // The second file, units 0: billing NONE, and the run completes.
        QVERIFY(store.updatePendingOutputPath(run.batchId, input(1), output(1), &error));
        QVERIFY(store.markDispatching(run.batchId, input(1), &error));
        QVERIFY(store.bindTask(run.batchId, input(1), QStringLiteral("task-c"), &error));
        BatchTestFiles::put(output(1), QByteArrayLiteral("x"));
        QVERIFY(store.markOutputCommitted(QStringLiteral("task-c"), output(1), &error));
        QCOMPARE(store.files(run.batchId)[1].billingState, BatchBillingState::None);
        QCOMPARE(runStatus(dbPath(), run.batchId), QStringLiteral("COMPLETED"));
        SqlFile db(dbPath());
        // COMPLETED alone does not archive a run. The empty cleared_at_ms shows that it still
        // awaits finalizeBatch(), which therefore succeeds once below and is refused the second
        // time.
        QVERIFY(db.rows(QStringLiteral("SELECT cleared_at_ms FROM batch_runs"))[0][0].isNull());
        QVERIFY(!store.markBillingResultForFile(QStringLiteral("no-such-file"), BatchBillingState::Settled, {}, &error));
        QCOMPARE(error, QStringLiteral("无法保存恢复计费断点："));

        QVERIFY(!store.clearBatch(run.batchId, QStringLiteral("user-2"), &error));
        QCOMPARE(error, QStringLiteral("断点记录不存在或不属于当前账号"));
        QVERIFY(!store.finalizeBatch(run.batchId, QStringLiteral(" "), &error));
        QCOMPARE(error, QStringLiteral("无法确认已结束批次所属账号"));
        QVERIFY(store.finalizeBatch(run.batchId, kAccount, &error));
        QVERIFY(!store.finalizeBatch(run.batchId, kAccount, &error));
        QCOMPARE(error, QStringLiteral("已结束批次不存在或已归档"));
        // Starts as true so that the check proves clearLatest() wrote false. Finding nothing to
        // clear is a success with no effect, not an error.
        bool cleared = true;
        QVERIFY(store.clearLatest(spec(), &cleared, &error));
        QVERIFY(!cleared);
    }

    void recoverableRunsAndClearing()
    {
        BatchCheckpointStore store(dbPath());
        QString error;
        const BatchCheckpointOpenResult planned = openRun(store, 2, QStringLiteral("planned"));
        const BatchCheckpointOpenResult started = openRun(store, 2, QStringLiteral("started"));
        QVERIFY(planned.ok && started.ok);
        // Recording usage for one file is what tells the two runs apart: both have two pending
        // files, but a run that was only planned is not offered for recovery.
        QVERIFY(store.recordBillingUsage(started.batchId, input(0, QStringLiteral("started")), QStringLiteral("op"), 2));
        QList<BatchRecoveryRun> runs = store.recoverableRuns(kAccount, &error);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].batchId, started.batchId);
        QCOMPARE(runs[0].summary.pending, 2);
        QCOMPARE(runs[0].resumePayload, QStringLiteral("{}"));
        QVERIFY(store.recoverableRuns(QStringLiteral("  "), &error).isEmpty());
        QCOMPARE(error, QString());

        // No pending file left: not offered.
        for (int i = 0; i < 2; ++i)
            QVERIFY(store.markFileFailed(started.batchId, input(i, QStringLiteral("started")), QStringLiteral("x")));
        QVERIFY(store.recoverableRuns(kAccount).isEmpty());

        bool cleared = false;
        // A run that was never started can still be cleared through its spec. It is then marked
        // CLEARED and keeps its row, and clearing it once more by batch id is refused.
        QVERIFY(store.clearLatest(spec(QStringLiteral("planned")), &cleared, &error));
        QVERIFY(cleared);
        QCOMPARE(runStatus(dbPath(), planned.batchId), QStringLiteral("CLEARED"));
        QVERIFY(!store.clearBatch(planned.batchId, kAccount, &error));
    }

    // A run with nothing left to do that was never archived ended after its
    // last output and before its report: listed for the restart to finish.
    // Runs with work left, without any output, or archived are not.
    void unreportedRunsAreTheUnarchivedFinishedOnes()
    {
        BatchCheckpointStore store(dbPath());
        QString error;
        const BatchCheckpointOpenResult killed = openRun(store, 2, QStringLiteral("killed"));
        const BatchCheckpointOpenResult midway = openRun(store, 2, QStringLiteral("midway"));
        const BatchCheckpointOpenResult allFailed = openRun(store, 1, QStringLiteral("failed"));
        const BatchCheckpointOpenResult archived = openRun(store, 1, QStringLiteral("archived"));
        QVERIFY(killed.ok && midway.ok && allFailed.ok && archived.ok);
        // Takes one file through the full sequence, and the && chain stops at the first refused
        // step and returns false. The run's name is part of the task id, giving for example
        // killed-0, because bindTask() refuses an id already held by a file of another run.
        const auto commit = [&](const QString &batchId, const QString &name, int i) {
            const QString task = QStringLiteral("%1-%2").arg(name).arg(i);
            const QString path = input(i, name);
            BatchTestFiles::put(output(i, name));
            return store.recordBillingUsage(batchId, path, QStringLiteral("op-") + task, 2)
                && store.markDispatching(batchId, path) && store.bindTask(batchId, path, task)
                && store.markRunning(task) && store.markOutputCommitted(task, output(i, name));
        };
        QVERIFY(commit(killed.batchId, QStringLiteral("killed"), 0));
        QVERIFY(commit(killed.batchId, QStringLiteral("killed"), 1));
        QVERIFY(commit(midway.batchId, QStringLiteral("midway"), 0));
        // A run whose only file failed has nothing pending but no output to report either, so it
        // must stay off the list.
        QVERIFY(store.markFileFailed(allFailed.batchId, input(0, QStringLiteral("failed")), QStringLiteral("x")));
        QVERIFY(commit(archived.batchId, QStringLiteral("archived"), 0));
        QVERIFY(store.finalizeBatch(archived.batchId, kAccount, &error));

        const QList<BatchRecoveryRun> runs = store.unreportedRuns(kAccount, &error);
        QCOMPARE(error, QString());
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].batchId, killed.batchId);
        QCOMPARE(runs[0].summary.committed, 2);
        QCOMPARE(runs[0].summary.pending, 0);
        // Both files recorded 2 units and no billing result came, so each counts as unsettled. An
        // open charge does not keep the run off the list.
        QCOMPARE(runs[0].summary.unsettledBilling, 2);
        QCOMPARE(runs[0].resumePayload, QStringLiteral("{}"));
        QVERIFY(store.unreportedRuns(QStringLiteral("someone-else"), &error).isEmpty());
        // The one with work left stays the recovery prompt's.
        QCOMPARE(store.recoverableRuns(kAccount).size(), 1);
        QCOMPARE(store.recoverableRuns(kAccount).at(0).batchId, midway.batchId);

        // Archiving is what takes a run off the list; the outputs and the open charges are
        // unchanged.
        QVERIFY(store.finalizeBatch(killed.batchId, kAccount, &error));
        QVERIFY(store.unreportedRuns(kAccount, &error).isEmpty());
    }

    // An ended run archived takes its frozen glossary along; one the store
    // refuses (another account's, or archived already) keeps it, since the
    // run stays resumable.
    void archivedRunTakesItsGlossary()
    {
        BatchCheckpointStore store(dbPath());
        // The glossary has a database file of its own, so one SQL transaction of the store does
        // not cover both. The order in archiveFinishedRun() matters for that reason: the snapshot
        // may go only after the store has accepted the archiving.
        GlossaryRepository glossaries(m_dir->filePath(QStringLiteral("glossary-v2.sqlite")));
        QVERIFY(glossaries.setAccountScope(kAccount));
        const BatchCheckpointOpenResult run = openRun(store, 1);
        QVERIFY(run.ok);
        // An empty snapshot is enough, since the test asks only whether one is stored under the
        // batch id and not what it holds.
        QVERIFY(glossaries.storeTaskSnapshot(run.batchId, GlossarySnapshot{}));
        GlossarySnapshot snapshot;
        QString error;

        QVERIFY(!archiveFinishedRun(store, &glossaries, run.batchId, QStringLiteral("user-2"), &error));
        QCOMPARE(error, QStringLiteral("已结束批次不存在或已归档"));
        QVERIFY(glossaries.loadTaskSnapshot(run.batchId, &snapshot));
        QVERIFY(runStatus(dbPath(), run.batchId) != QStringLiteral("COMPLETED"));

        error.clear();
        // The run's single file is still pending, yet archiving succeeds and sets COMPLETED. An
        // account may thus end a run with work left, and the file states do not hold it back.
        QVERIFY2(archiveFinishedRun(store, &glossaries, run.batchId, kAccount, &error), qPrintable(error));
        QVERIFY(!glossaries.loadTaskSnapshot(run.batchId, &snapshot));
        QCOMPARE(runStatus(dbPath(), run.batchId), QStringLiteral("COMPLETED"));

        // Archived once: a snapshot stored since under the id is not dropped.
        QVERIFY(glossaries.storeTaskSnapshot(run.batchId, GlossarySnapshot{}));
        QVERIFY(!archiveFinishedRun(store, &glossaries, run.batchId, kAccount, &error));
        QVERIFY(glossaries.loadTaskSnapshot(run.batchId, &snapshot));

        // Without a glossary the run is archived all the same.
        const BatchCheckpointOpenResult other = openRun(store, 1, QStringLiteral("other"));
        QVERIFY(other.ok);
        QVERIFY2(archiveFinishedRun(store, nullptr, other.batchId, kAccount, &error), qPrintable(error));
        QCOMPARE(runStatus(dbPath(), other.batchId), QStringLiteral("COMPLETED"));
    }

    // A task id held by another file (of any run) is refused, so the
    // task-keyed transitions can never reach rows of old runs.
    void bindTaskRefusesAnIdHeldElsewhere()
    {
        BatchCheckpointStore store(dbPath());
        const BatchCheckpointOpenResult old = openRun(store, 1, QStringLiteral("old"));
        const BatchCheckpointOpenResult fresh = openRun(store, 1, QStringLiteral("new"));
        QString error;
        QVERIFY(store.markDispatching(old.batchId, input(0, QStringLiteral("old"))));
        QVERIFY(store.bindTask(old.batchId, input(0, QStringLiteral("old")), QStringLiteral("t-1")));
        // The failed file keeps its task id, so t-1 stays taken even though its work has ended.
        QVERIFY(store.markFailed(QStringLiteral("t-1"), QStringLiteral("gone")));
        QVERIFY(store.markDispatching(fresh.batchId, input(0, QStringLiteral("new"))));
        const QList<QVariantList> before = dump(dbPath());
        QVERIFY(!store.bindTask(fresh.batchId, input(0, QStringLiteral("new")), QStringLiteral("t-1"), &error));
        QVERIFY(error.startsWith(QStringLiteral("无法绑定任务断点：")));
        // The fixed prefix is 9 characters long, so a longer text means that the cause of the
        // refusal follows it.
        QVERIFY(error.size() > 9);
        QCOMPARE(dump(dbPath()), before);
        // The refused binding did not use up the dispatch: the same file accepts another id
        // without being dispatched again.
        QVERIFY(store.bindTask(fresh.batchId, input(0, QStringLiteral("new")), QStringLiteral("t-2"), &error));
    }

    // Rows that already share a task id (left by a fault): the task-keyed
    // transition changes neither and says so.
    void transitionRolledBackUnlessExactlyOneRow()
    {
        BatchCheckpointStore store(dbPath());
        const BatchCheckpointOpenResult run = openRun(store, 2);
        for (int i = 0; i < 2; ++i)
            QVERIFY(store.markDispatching(run.batchId, input(i)));
        {
            SqlFile db(dbPath());
            // Puts one id on both files directly in SQL, a state that bindTask() itself would
            // refuse to create.
            QVERIFY(db.exec(QStringLiteral("UPDATE batch_files SET task_id='dup'")));
        }
        const QList<QVariantList> before = dump(dbPath());
        QString error;
        QVERIFY(!store.markRunning(QStringLiteral("dup"), &error));
        QCOMPARE(error, QStringLiteral("无法更新任务断点状态："));
        // The database file serves as the output because it exists and is not empty. The call thus
        // passes the output check and fails on the number of matching rows, which is what this
        // test is after.
        QVERIFY(!store.markOutputCommitted(QStringLiteral("dup"), dbPath(), &error));
        QCOMPARE(error, QStringLiteral("无法提交文件完成断点："));
        QCOMPARE(dump(dbPath()), before);
        QCOMPARE(store.summary(run.batchId).pending, 2);
    }

    // A failing status refresh takes the file change back with it.
    void statusRefreshFailureRollsBackTheFileChange()
    {
        BatchCheckpointStore store(dbPath());
        const BatchCheckpointOpenResult run = openRun(store, 1);
        {
            SqlFile db(dbPath());
            // The trigger fires for any UPDATE that names the status column, even when the value
            // stays ACTIVE. Dispatching changes the file first and refreshes the run's status
            // afterwards, so ABORT strikes after the file's change and shows whether the two share
            // a transaction.
            QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON batch_runs "
                                           "BEGIN SELECT RAISE(ABORT, 'status refused'); END")));
        }
        const QList<QVariantList> before = dump(dbPath());
        QString error;
        QVERIFY(!store.markDispatching(run.batchId, input(0), &error));
        QVERIFY2(error.startsWith(QStringLiteral("无法更新批次断点状态：")) && error.contains(QStringLiteral("status refused")),
                 qPrintable(error));
        QCOMPARE(dump(dbPath()), before);
        QCOMPARE(store.files(run.batchId)[0].workState, BatchWorkState::Pending);
        // The counts must go back together with the row. A count adjusted before the rollback and
        // not restored would show up here.
        QCOMPARE(store.summary(run.batchId).pending, 1);
    }

    // The counts kept along the transitions equal a count over the files,
    // also when a second store object changes the same database in between.
    void countsKeptInStepWithTheFiles()
    {
        BatchCheckpointStore store(dbPath());
        BatchCheckpointStore other(dbPath());
        const BatchCheckpointOpenResult run = openRun(store, 12);
        QVERIFY(run.ok);
        // A fixed seed gives the same 300 steps on each run, so a failure can be reproduced.
        QRandomGenerator random(21);
        int task = 0;
        for (int step = 0; step < 300; ++step) {
            // About one step in four goes through the second store, so counts held by either
            // object can become stale unless it notices the other's writes.
            BatchCheckpointStore &actor = random.bounded(4) == 0 ? other : store;
            const int i = random.bounded(12);
            const QList<BatchCheckpointFile> files = store.files(run.batchId);
            const BatchCheckpointFile &file = files[i];
            // The results are ignored on purpose. Many of these calls do not fit the file's
            // current state and are refused, and a refused call must leave the counts as correct
            // as an accepted one.
            switch (random.bounded(8)) {
            case 0: actor.markDispatching(run.batchId, file.inputPath); break;
            // The counter makes each id new, so a binding is not refused merely because another
            // file holds the same id.
            case 1: actor.bindTask(run.batchId, file.inputPath, QStringLiteral("t%1").arg(++task)); break;
            case 2: actor.markRunning(file.taskId); break;
            case 3:
                BatchTestFiles::put(output(i), QByteArrayLiteral("out"));
                actor.markOutputCommitted(file.taskId, output(i));
                break;
            case 4: actor.markFailed(file.taskId, QStringLiteral("f")); break;
            case 5: actor.markFileFailed(run.batchId, file.inputPath, QStringLiteral("f")); break;
            // The units range from 0 to 2, so some files are committed without any and must stay
            // out of the unsettled count.
            case 6: actor.recordBillingUsage(run.batchId, file.inputPath, QStringLiteral("op"), random.bounded(3)); break;
            case 7:
                actor.markBillingResultForFile(file.fileId, BatchBillingState(random.bounded(5)), QString());
                // Sends a file back to pending now and then. Without this the files would drift
                // towards final states and the later steps would test little; it can also turn a
                // COMPLETED run ACTIVE again.
                if (random.bounded(3) == 0)
                    actor.markPending(run.batchId, file.inputPath, QString());
                break;
            }
            const BatchCheckpointSummary expected = countedFromFiles(store.files(run.batchId));
            QCOMPARE(store.summary(run.batchId), expected);
            // Asked on both objects after each step, because the one that did not act has to reach
            // the same numbers.
            QCOMPARE(other.summary(run.batchId), expected);
            QCOMPARE(runStatus(dbPath(), run.batchId),
                     expected.pending > 0 ? QStringLiteral("ACTIVE") : QStringLiteral("COMPLETED"));
        }
    }

    void twoStoresOnOneFile()
    {
        BatchCheckpointStore a(dbPath());
        BatchCheckpointStore b(dbPath());
        const BatchCheckpointOpenResult run = openRun(a, 1);
        QString error;
        QVERIFY(a.markDispatching(run.batchId, input(0), &error));
        QVERIFY2(b.bindTask(run.batchId, input(0), QStringLiteral("t"), &error), qPrintable(error));
        QVERIFY(a.markRunning(QStringLiteral("t"), &error));
        // The empty plan still finds the run, since the job key comes from the spec alone. The
        // file keeps its row although the plan does not name it.
        const BatchCheckpointOpenResult resumed = b.openOrCreate(spec(), {});
        QVERIFY(resumed.ok && resumed.resumed);
        QCOMPARE(resumed.batchId, run.batchId);
        // b's reconciliation put the running file back to PENDING; a sees it.
        QCOMPARE(a.files(run.batchId)[0].workState, BatchWorkState::Pending);
        QCOMPARE(a.summary(run.batchId).pending, 1);
    }

    // A child runs transitions until it is killed; what is left opens and resumes.
    void killedDuringTransitions()
    {
        // The helper program is expected in the same folder as the test binary, so it has to be
        // built before this test can pass.
        const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/batch_checkpoint_crash_child");
        QVERIFY2(QFileInfo(child).isExecutable(), qPrintable(child));
        const QString folder = m_dir->filePath(QStringLiteral("crash"));
        // The rounds share one database and folder, so the second and third child start from what
        // a killed one left behind.
        for (int round = 0; round < 3; ++round) {
            QProcess process;
            process.start(child, {dbPath(), folder, QStringLiteral("40")});
            QVERIFY(process.waitForStarted());
            QByteArray out;
            // Five lines of output show that the child is past its start and at work. The text is
            // gathered across reads because a line may arrive in pieces, and the loop also ends
            // when the child exits by itself.
            while (out.count('\n') < 5 && process.state() == QProcess::Running) {
                process.waitForReadyRead(1000);
                out += process.readAllStandardOutput();
            }
            QVERIFY2(process.state() == QProcess::Running, process.readAllStandardError().constData());
            // A random pause of 1 to 30 milliseconds makes the kill land at a different point each
            // time, perhaps inside a transaction.
            QThread::usleep(QRandomGenerator::global()->bounded(1000, 30000));
            process.kill();
            QVERIFY(process.waitForFinished());
            // Tells a killed child from one that finished normally just before the kill, in which
            // case the round would have tested nothing.
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        }
        {
            SqlFile db(dbPath());
            QCOMPARE(db.rows(QStringLiteral("PRAGMA integrity_check"))[0][0].toString(), QStringLiteral("ok"));
            // Each run's status agrees with its files: no transition was half stored.
            const auto runs = db.rows(QStringLiteral(
                "SELECT r.status, EXISTS(SELECT 1 FROM batch_files f WHERE f.batch_id=r.batch_id AND "
                "f.work_state IN ('PENDING','QUEUED','RUNNING')) FROM batch_runs r"));
            // Without this check an empty table would pass the loop below and hide the loss of all
            // stored runs.
            QVERIFY(!runs.isEmpty());
            for (const QVariantList &row : runs)
                QCOMPARE(row[0].toString(), row[1].toBool() ? QStringLiteral("ACTIVE") : QStringLiteral("COMPLETED"));
        }
        BatchCheckpointStore store(dbPath());
        QList<BatchCheckpointPlanFile> plan;
        // The folder and the number 40 are those passed to the child, so the plan covers the files
        // it worked on.
        for (int i = 0; i < 40; ++i)
            plan.append({folder + QStringLiteral("/f%1.dxf").arg(i), folder + QStringLiteral("_cn/f%1_cn.dxf").arg(i),
                         QStringLiteral("f%1.dxf").arg(i)});
        const BatchCheckpointOpenResult resumed = store.openOrCreate(
            {QStringLiteral("cad"), kAccount, folder, folder + QStringLiteral("_cn"), QStringLiteral("crash"), {}}, plan);
        QVERIFY2(resumed.ok, qPrintable(resumed.error));
        QCOMPARE(resumed.files.size(), 40);
        for (const BatchCheckpointFile &file : resumed.files) {
            // Opening must return interrupted files to Pending, because the process that queued or
            // ran them is gone and nobody would ever finish them.
            QVERIFY(file.workState != BatchWorkState::Queued && file.workState != BatchWorkState::Running);
            if (file.workState == BatchWorkState::Pending) {
                // Shows that the resumed rows can be worked on and not just read. The file id in
                // the task id keeps it different from one file to the next, as bindTask()
                // requires.
                QVERIFY(store.markDispatching(resumed.batchId, file.inputPath));
                QVERIFY(store.bindTask(resumed.batchId, file.inputPath, QStringLiteral("after-") + file.fileId));
            }
        }
    }
};

} // namespace

// The test class lies in an unnamed namespace, so other source files get it through this function.
// The caller owns the object and sees it as a QObject, which is all Qt Test needs to run its
// slots.
std::unique_ptr<QObject> makeCheckpointStoreTest()
{
    return std::make_unique<CheckpointStoreTest>();
}

#include "tst_checkpoint_store.moc"
