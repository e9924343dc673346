// BatchCheckpointStore::openOrCreate: finds or creates the run of a planned
// batch, merges the plan and reconciles every file with the file system.

#include "batch/BatchCheckpointStore.h"
#include "batch/BatchCheckpointStore_p.h"

#include "translation/resources/GlossarySql.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlError>
#include <QVariant>

namespace {

using BatchCheckpointText::withDriverText;

// Milliseconds since the epoch, the unit in which openOrCreate stores and compares source and
// output times; a row's stored time must equal this value exactly to count as unchanged.
qint64 modifiedMs(const QFileInfo &info)
{
    return info.lastModified().toMSecsSinceEpoch();
}

// The attempt left an output that is not older than the attempt or the input.
bool attemptProducedOutput(const BatchCheckpointFile &file, const QFileInfo &input)
{
    // With an attempt started at 5000 and an input modified at 3000, a 20-byte output modified at
    // 5200 counts, while one modified at 4900 was there before the attempt and does not. The test
    // for attemptStartedMs above 0 matters because every later time would pass the comparison with
    // 0.
    const QFileInfo output(file.outputPath);
    return input.isFile() && output.isFile() && file.attemptStartedMs > 0 && output.size() > 0
        && modifiedMs(output) >= file.attemptStartedMs && modifiedMs(output) >= modifiedMs(input);
}

// Puts the file back to a state with no attempt behind it, under a fresh operation id. lastError
// and the paths are left alone, so each caller sets the error text that fits its own reason. The
// -1 in chargedPoints means unknown and is written as NULL.
void resetAttempt(BatchCheckpointFile &file)
{
    file.operationId = BatchCheckpointStore::newOperationId();
    file.workState = BatchWorkState::Pending;
    file.billingState = BatchBillingState::None;
    file.billingUnits = 0;
    file.chargedPoints = -1;
    file.taskId.clear();
    file.attemptStartedMs = 0;
    file.outputSize = 0;
    file.outputModifiedMs = 0;
}

// Step 8 of the merge: the file as the file system now shows it.
void reconcile(BatchCheckpointFile &file)
{
    const QFileInfo input(file.inputPath);
    // Returns before the other checks, so task, attempt and billing fields keep their stored
    // values while the source cannot be read.
    if (!input.isFile() || !input.isReadable()) {
        file.workState = BatchWorkState::Missing;
        file.lastError = QStringLiteral("源文件不存在或不可读取");
        return;
    }
    // Either difference means that the earlier attempt belonged to other content, so even a
    // committed output is given up. A source stored with 1200 bytes and now holding 1300 is
    // pending again, with the new size and time kept for the next comparison.
    if (input.size() != file.sourceSize || modifiedMs(input) != file.sourceModifiedMs) {
        file.sourceSize = input.size();
        file.sourceModifiedMs = modifiedMs(input);
        resetAttempt(file);
        file.lastError.clear();
        return;
    }
    switch (file.workState) {
    case BatchWorkState::Queued:
    case BatchWorkState::Running:
    case BatchWorkState::Failed:
    case BatchWorkState::Cancelled:
        // The output can be on disk although the stored state does not say so, for instance when
        // the process ended between writing the file and recording it. Accepting it here avoids
        // translating the same input twice, and it applies to failed and cancelled files as well.
        if (attemptProducedOutput(file, input)) {
            const QFileInfo output(file.outputPath);
            file.workState = BatchWorkState::OutputCommitted;
            file.outputSize = output.size();
            file.outputModifiedMs = modifiedMs(output);
            // Recorded units still have to be settled, so they leave the billing open; with 0
            // units there is nothing to charge.
            file.billingState = file.billingUnits > 0 ? BatchBillingState::Pending : BatchBillingState::None;
            file.lastError.clear();
        } else if (file.workState == BatchWorkState::Queued || file.workState == BatchWorkState::Running) {
            // A queued or running task left no usable output, so the file waits for a new
            // dispatch; markDispatching accepts only PENDING rows. Failed and cancelled files stay
            // as they are.
            file.workState = BatchWorkState::Pending;
            file.taskId.clear();
        }
        break;
    case BatchWorkState::OutputCommitted: {
        const QFileInfo output(file.outputPath);
        // A committed file must still have a non-empty output at least as new as its input.
        // Otherwise it is translated again, with a note that the repair step in ensureOpen
        // recognises and does not take for a failure.
        if (!(output.isFile() && output.size() > 0 && modifiedMs(output) >= modifiedMs(input))) {
            resetAttempt(file);
            file.lastError = BatchCheckpointText::staleOutputNote();
        }
        break;
    }
    case BatchWorkState::Pending:
    case BatchWorkState::Missing:
        break;
    }
}

} // namespace

// Lookup, merge and reconciliation share one transaction, so a failure in any of them leaves the
// stored run as it was. The result is read back after the commit; if that read fails, `ok` stays
// false although the merge is already stored. Rows of a resumed run that the plan no longer lists
// are kept and reconciled too.
BatchCheckpointOpenResult BatchCheckpointStore::openOrCreate(const BatchCheckpointSpec &spec,
                                                             const QList<BatchCheckpointPlanFile> &planFiles)
{
    BatchCheckpointOpenResult result;
    if (!ensureOpen(&result.error))
        return result;

    // The trimmed and normalized values are both checked and stored, matching the form that jobKey
    // hashes. A blank path normalizes to an empty string and is refused below.
    BatchCheckpointSpec normal = spec;
    normal.kind = spec.kind.trimmed().toLower();
    normal.accountScope = spec.accountScope.trimmed();
    normal.sourceRoot = normalizedPath(spec.sourceRoot);
    normal.outputRoot = normalizedPath(spec.outputRoot);
    normal.configFingerprint = spec.configFingerprint.trimmed();
    if (normal.kind.isEmpty() || normal.accountScope.isEmpty() || normal.sourceRoot.isEmpty()
        || normal.outputRoot.isEmpty() || normal.configFingerprint.isEmpty()) {
        result.error = QStringLiteral("断点批次缺少账户、路径或翻译配置");
        return result;
    }
    const QString key = jobKey(normal);
    QString driverError;
    if (!begin(&driverError)) {
        result.error = withDriverText(QStringLiteral("无法开始断点事务"), driverError);
        return result;
    }
    // The merge changes many rows at once: the held counts are read again.
    m_counts.clear();
    // Captures driverError by reference, so it reports the text left by whichever statement has
    // just failed.
    const auto fail = [&](const char *message) {
        rollback();
        result.error = withDriverText(QString::fromUtf8(message), driverError);
        return result;
    };
    // One time for the whole merge, so the run and the rows written here carry the same update
    // time.
    const qint64 now = GlossarySql::nowMs();

    // Picks the newest open run with unfinished files or with a committed file whose billing is
    // unsettled. A run of 3 committed and settled files is passed over and a new run is made,
    // unless reopenUnarchived binds 1 to the last placeholder.
    QSqlQuery *query = run(
        QStringLiteral("SELECT r.batch_id FROM batch_runs r WHERE r.job_key=? AND r.cleared_at_ms IS NULL AND "
                       "(EXISTS(SELECT 1 FROM batch_files f WHERE f.batch_id=r.batch_id AND f.work_state IN "
                       "('PENDING','QUEUED','RUNNING')) OR EXISTS(SELECT 1 FROM batch_files f WHERE "
                       "f.batch_id=r.batch_id AND f.work_state='OUTPUT_COMMITTED' AND f.billing_units>0 AND "
                       "f.billing_state NOT IN ('SETTLED','DEFERRED','REJECTED')) OR (?=1 AND EXISTS(SELECT 1 FROM "
                       "batch_files f WHERE f.batch_id=r.batch_id AND f.work_state='OUTPUT_COMMITTED'))) "
                       "ORDER BY r.updated_at_ms DESC LIMIT 1"),
        {key, normal.reopenUnarchived ? 1 : 0}, &driverError);
    if (!query)
        return fail("无法查找历史断点");
    QString batchId = query->next() ? query->value(0).toString() : QString();
    query->finish();

    if (!batchId.isEmpty()) {
        result.resumed = true;
        // An empty payload leaves the stored one in place.
        if (!normal.resumePayload.isEmpty()
            && !run(QStringLiteral("UPDATE batch_runs SET resume_payload=?,updated_at_ms=? WHERE batch_id=?"),
                    {normal.resumePayload, now, batchId}, &driverError)) {
            return fail("无法更新恢复配置");
        }
    } else {
        batchId = BatchCheckpointText::newUuid();
        if (!run(QStringLiteral("INSERT INTO batch_runs(batch_id,job_key,kind,account_scope,source_root,output_root,"
                                "config_fingerprint,resume_payload,status,created_at_ms,updated_at_ms) "
                                "VALUES(?,?,?,?,?,?,?,?,?,?,?)"),
                 {batchId, key, normal.kind, normal.accountScope, normal.sourceRoot, normal.outputRoot,
                  normal.configFingerprint, normal.resumePayload, QStringLiteral("ACTIVE"), now, now},
                 &driverError)) {
            return fail("无法创建断点批次");
        }
    }

    for (const BatchCheckpointPlanFile &plan : planFiles) {
        const QString in = normalizedPath(plan.inputPath);
        const QString out = normalizedPath(plan.outputPath);
        const QFileInfo input(in);
        // A planned file that is not on disk gets no new row. If the run already has one,
        // reconcile marks it missing later.
        if (!input.isFile())
            continue;
        const qint64 size = input.size();
        const qint64 time = modifiedMs(input);
        QSqlQuery *row = run(QStringLiteral("SELECT file_id,source_size,source_modified_ms,output_path,work_state FROM "
                                            "batch_files WHERE batch_id=? AND input_path=?"),
                             {batchId, in}, &driverError);
        if (!row)
            return fail("无法合并文件断点");
        const bool exists = row->next();
        const QString fileId = exists ? row->value(0).toString() : QString();
        const bool sameSource = exists && row->value(1).toLongLong() == size && row->value(2).toLongLong() == time;
        const QString storedOutput = exists ? row->value(3).toString() : QString();
        const bool committed = exists && workStateFromKey(row->value(4).toString()) == BatchWorkState::OutputCommitted;
        // The values are copied out first because the statement is shared: the next pass of the
        // loop runs the same one again.
        row->finish();
        if (!exists) {
            if (!run(QStringLiteral("INSERT INTO batch_files(file_id,batch_id,input_path,output_path,"
                                    "relative_input_path,source_size,source_modified_ms,operation_id,work_state,"
                                    "billing_state,created_at_ms,updated_at_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"),
                     {BatchCheckpointText::newUuid(), batchId, in, out, plan.relativeInputPath, size, time,
                      newOperationId(), QStringLiteral("PENDING"), QStringLiteral("NONE"), now, now},
                     &driverError)) {
                return fail("无法写入文件断点");
            }
            continue;
        }
        // An unchanged source keeps its row if the output path is the same, or if it is committed
        // and its stored output still exists. A file committed to a.docx therefore stays there
        // when the plan now says b.docx, while a pending one is reset to b.docx.
        const bool keep = sameSource
            && ((committed && QFileInfo(storedOutput).isFile()) || normalizedPath(storedOutput) == out);
        if (keep)
            continue;
        if (!run(QStringLiteral("UPDATE batch_files SET output_path=?,relative_input_path=?,source_size=?,"
                                "source_modified_ms=?,operation_id=?,billing_units=0,work_state='PENDING',"
                                "billing_state='NONE',charged_points=NULL,task_id=NULL,attempt_started_ms=0,output_size=0,"
                                "output_modified_ms=0,last_error='',updated_at_ms=? WHERE file_id=?"),
                 {out, plan.relativeInputPath, size, time, newOperationId(), now, fileId}, &driverError)) {
            return fail("无法重置已变化文件的断点");
        }
    }

    QList<BatchCheckpointFile> stored = readFiles(batchId, &driverError);
    // An empty list can also be a run without files, so the error text, not the list, tells
    // whether the read failed.
    if (!driverError.isEmpty())
        return fail("无法读取文件断点");
    for (BatchCheckpointFile &file : stored) {
        reconcile(file);
        // Each row is written back, changed or not. Unknown points and an empty task id are bound
        // as invalid variants, which `run` stores as NULL.
        if (!run(QStringLiteral("UPDATE batch_files SET source_size=?,source_modified_ms=?,operation_id=?,"
                                "billing_units=?,work_state=?,billing_state=?,charged_points=?,task_id=?,attempt_started_ms=?,"
                                "output_size=?,output_modified_ms=?,last_error=?,updated_at_ms=? WHERE file_id=?"),
                 {file.sourceSize, file.sourceModifiedMs, file.operationId, file.billingUnits,
                  workStateKey(file.workState), billingStateKey(file.billingState),
                  file.chargedPoints >= 0 ? QVariant(file.chargedPoints) : QVariant(),
                  file.taskId.isEmpty() ? QVariant() : QVariant(file.taskId),
                  file.attemptStartedMs, file.outputSize, file.outputModifiedMs, file.lastError, now, file.fileId},
                 &driverError)) {
            return fail("无法恢复文件断点");
        }
    }

    if (!run(QStringLiteral("UPDATE batch_runs SET status='ACTIVE',updated_at_ms=? WHERE batch_id=?"), {now, batchId},
             &driverError)
        || !run(QStringLiteral("COMMIT"), {}, &driverError)) {
        if (driverError.isEmpty())
            driverError = m_db.lastError().text();
        return fail("无法提交断点恢复");
    }

    result.batchId = batchId;
    QString readError;
    result.files = files(batchId, &readError);
    if (!readError.isEmpty()) {
        result.error = readError;
        return result;
    }
    // Failed and cancelled files are in none of the three counts: 2 committed, 1 missing, 1
    // pending and 1 failed give 2, 1 and 1 for 5 files.
    for (const BatchCheckpointFile &file : std::as_const(result.files)) {
        if (file.workState == BatchWorkState::OutputCommitted)
            ++result.committedCount;
        else if (file.workState == BatchWorkState::Missing)
            ++result.missingCount;
        else if (file.workState == BatchWorkState::Pending || file.workState == BatchWorkState::Queued
                 || file.workState == BatchWorkState::Running)
            ++result.pendingCount;
    }
    result.ok = true;
    return result;
}
