#pragma once

#include "app/cadrun/CadRunRecords.h"
#include "batch/BatchCheckpointTypes.h"
#include "batch/BatchFilePlanner.h"
#include "batch/CadFailureArtifactWriter.h"
#include "billing/control/TranslationBillingController.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/TaskResult.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "commerce/backend/CommerceRecords.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class OdaCacheLease;

// The pieces of one CAD run's state, each owned by the run (CadRun) and
// kept by the step that it names. Plain records: GUI thread only.

// The next approved drawing of a folder batch: points reserved, waiting for
// a free task slot.
struct CadPendingBatchFile
{
    BatchFileItem item;
    TelvoApp::TranslationBillingPreflight preflight;
    QString preflightTaskId;
};

// The billing group a folder run's usage is sent under.
struct CadBillingGroup
{
    bool active = false;
    QString name;
    int fileCount = 0;
};

// The tasks the run has given to the scheduler, by task id.
struct CadRunTasks
{
    QSet<QString> running;
    // Tasks of the folder batch and their progress in percent.
    QSet<QString> batch;
    QHash<QString, int> batchProgress;
    QHash<QString, TaskConfig> configs;
    // Completed tasks whose usage is being settled.
    QHash<QString, TaskResult> settling;
    QHash<QString, qint64> billedPages;
    QHash<QString, TelvoCommerce::BillingSettlement> settlements;
    // Tasks bound to the checkpoint, and those it has seen running.
    QSet<QString> checkpoint;
    QSet<QString> checkpointRunning;
};

// The folder queue: drawings waiting for their billing preflight, the one
// being measured, the approved one waiting for a slot, and the points
// reserved against the balance the run knows.
struct CadRunQueue
{
    QList<BatchFileItem> files;
    std::optional<BatchFileItem> preflightFile;
    bool preflightActive = false;
    std::optional<CadPendingBatchFile> pendingFile;
    QHash<QString, qint64> reservedPoints;
    qint64 reservedTotal = 0;
    qint64 knownBalance = 0;
    bool knownBalanceValid = false;
    bool pausedForBalance = false;
    // By absolute input: the checkpoint's operation ids and billed units.
    QHash<QString, QString> operationIds;
    QHash<QString, qint64> billingUnits;
};

// The converter's work of a folder run: the DWG pre-conversion and the
// deferred DWG output of translated drawings.
struct CadRunDwg
{
    bool preconversionActive = false;
    bool outputBatchOpen = false;
    std::shared_ptr<std::atomic<bool>> preconversionCancel;
    // By absolute input: the converted snapshot and its lease.
    QHash<QString, std::shared_ptr<OdaCacheLease>> snapshotLeases;
    QHash<QString, QString> snapshotPaths;
    // Absolute inputs whose snapshot has not come back yet; a stop counts
    // them as cancelled.
    QSet<QString> preconvertingInputs;
    // Where deferred tasks stage their DXF, held while the run lasts against
    // the converter maintenance of other instances.
    QString workFolder;
    CadDeferredWorkFolder workFolderHold;
    // Deferred tasks by id: their DWG destination, their parked result, the
    // order they wait in, the batch tasks parked and the outputs converting.
    QHash<QString, QString> deferredTasks;
    QHash<QString, TaskResult> deferredResults;
    QStringList deferredOrder;
    QSet<QString> parkedBatchTasks;
    QSet<QString> outputsInFlight;
};

// What the ended drawings of a folder batch add up to, for its report.
struct CadRunTotals
{
    int planned = 0;   // this run's share of the batch
    int earlier = 0;   // written by an earlier run of the same batch (a resume)
    int ended = 0;
    int failed = 0;
    int cancelled = 0;
    int degraded = 0;  // written with a warning of any kind
    int fellBack = 0;  // written as DXF although another format was asked
    qint64 billedPages = 0;
    qint64 chargedPoints = 0;
    qint64 characters = 0;
    qint64 uniqueCharacters = 0;
    qint64 balance = 0;
    bool balanceKnown = false;
    bool billingDeferred = false;
    bool billingRejected = false;
    QStringList messages;
    QList<CadFailureArtifact> failures;
    QStringList warnings;
    QList<UnresolvedTranslationRecord> unresolved;
    QString outputFolder;
};

// Usage an earlier run left recorded but unsettled, being settled before a
// resumed run goes on. Outlives the runs: a later start waits for it.
struct CadRecoveredUsage
{
    // Settlement key -> checkpoint file id.
    QHash<QString, QString> settlements;
    int pending = 0;
    std::function<void()> continuation;

    // Sends the recorded usage of every file of `files` an earlier run wrote
    // but never settled through `settle` (key, usage, error), under the
    // billing group `group`; `continuation` runs once the last answer is in.
    enum class Start { NothingToSettle, StillSettling, Sent, Refused };
    struct StartOutcome
    {
        Start start = Start::NothingToSettle;
        int files = 0;
        QString error; // of Refused
    };
    using Settle = std::function<bool(const QString &, const TelvoCommerce::UsageDescriptor &, QString *)>;
    StartOutcome begin(const QList<BatchCheckpointFile> &files, const QVariantMap &group,
                       std::function<void()> continuation, const Settle &settle);
    // The checkpoint file a settlement answer recovers, none for another
    // answer; `next` takes the continuation once the last answer is in.
    std::optional<QString> answer(const QString &key, std::function<void()> *next);
    void clear();
};
