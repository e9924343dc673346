#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Work state of one file of a batch run; stored as its text ("PENDING", ...).
enum class BatchWorkState : qint32 {
    Pending = 0,
    Queued = 1,
    Running = 2,
    OutputCommitted = 3,
    Failed = 4,
    Cancelled = 5,
    Missing = 6,
};

// Billing state of one file of a batch run; stored as its text ("NONE", ...).
enum class BatchBillingState : qint32 {
    None = 0,
    Pending = 1,
    Settled = 2,
    Deferred = 3,
    Rejected = 4,
};

// The billing state a settlement status (0 nothing to charge, 1 settled,
// 2 queued for retry, 3 held until sign-in, 4 rejected) leaves on a file.
inline BatchBillingState batchBillingStateForSettlement(int status)
{
    switch (status) {
    case 0:
    case 1:
        return BatchBillingState::Settled;
    case 2:
    case 3:
        return BatchBillingState::Deferred;
    case 4:
        return BatchBillingState::Rejected;
    default:
        return BatchBillingState::Pending;
    }
}

// Identity of a run. Everything but resumePayload goes into the job key.
struct BatchCheckpointSpec
{
    QString kind;              // "cad" or "document"
    QString accountScope;      // the account's stable user id
    QString sourceRoot;
    QString outputRoot;
    QString configFingerprint; // the caller's fingerprint of every setting that changes the output
    QString resumePayload;     // JSON text the caller restores its settings from
    // Also open a run that was never archived although none of its files is
    // left to do: a run ended (or killed) before it could report.
    bool reopenUnarchived = false;
};

// One row of batch_files.
struct BatchCheckpointFile
{
    QString fileId;
    QString batchId;
    QString inputPath;
    QString outputPath;
    QString relativeInputPath;
    QString operationId;
    QString taskId; // empty when none is bound
    qint64 sourceSize = 0;
    qint64 sourceModifiedMs = 0;
    qint64 billingUnits = 0;
    qint64 attemptStartedMs = 0;
    qint64 outputSize = 0;
    qint64 outputModifiedMs = 0;
    BatchWorkState workState = BatchWorkState::Pending;
    BatchBillingState billingState = BatchBillingState::None;
    QString lastError;
    // The points its settled charge took; below 0 while not known (not
    // settled yet, or settled by a version that did not keep them).
    qint64 chargedPoints = -1;
};

// One planned file handed to openOrCreate.
struct BatchCheckpointPlanFile
{
    QString inputPath;
    QString outputPath;
    QString relativeInputPath;
};

struct BatchCheckpointOpenResult
{
    bool ok = false;
    bool resumed = false;
    QString error;
    QString batchId;
    QList<BatchCheckpointFile> files;
    int committedCount = 0;
    int pendingCount = 0; // PENDING, QUEUED or RUNNING
    int missingCount = 0;
};

// Counts over the files of one run.
struct BatchCheckpointSummary
{
    int total = 0;
    int committed = 0;
    int pending = 0; // PENDING, QUEUED or RUNNING
    int failed = 0;
    int cancelled = 0;
    int missing = 0;
    int unsettledBilling = 0; // committed, units above 0, billing NONE or PENDING

    bool operator==(const BatchCheckpointSummary &) const = default;
};

// One run offered for resumption.
struct BatchRecoveryRun
{
    QString batchId;
    QString kind;
    QString accountScope;
    QString sourceRoot;
    QString outputRoot;
    QString configFingerprint;
    QString resumePayload;
    qint64 updatedAtMs = 0;
    BatchCheckpointSummary summary;
};

// What the written files of a run hold, for its report: counts, the billed
// units and charged points of the committed files and whether any of their
// charges is still open or was refused.
struct BatchWrittenTally
{
    int committed = 0;
    int failed = 0;
    int cancelled = 0;
    qint64 units = 0;
    qint64 points = 0;         // of the committed files whose points are known
    bool pointsKnown = true;   // every settled charge of a committed file has its points
    bool deferred = false; // a committed file's billing DEFERRED or PENDING
    bool rejected = false;

    static BatchWrittenTally of(const QList<BatchCheckpointFile> &files)
    {
        BatchWrittenTally tally;
        for (const BatchCheckpointFile &file : files) {
            if (file.workState == BatchWorkState::Failed)
                ++tally.failed;
            else if (file.workState == BatchWorkState::Cancelled)
                ++tally.cancelled;
            if (file.workState != BatchWorkState::OutputCommitted)
                continue;
            ++tally.committed;
            tally.units += file.billingUnits;
            if (file.chargedPoints >= 0)
                tally.points += file.chargedPoints;
            else if (file.billingState == BatchBillingState::Settled && file.billingUnits > 0)
                tally.pointsKnown = false;
            tally.deferred = tally.deferred || file.billingState == BatchBillingState::Deferred
                || file.billingState == BatchBillingState::Pending;
            tally.rejected = tally.rejected || file.billingState == BatchBillingState::Rejected;
        }
        return tally;
    }
};
