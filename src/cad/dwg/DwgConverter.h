#pragma once

#include "cad/dxf/CadFailureKind.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class OdaCacheLease;

// The outcome of one conversion.
struct DwgConversionResult
{
    bool success = false;
    bool cacheEntryShared = false; // the cache entry is the converter's own output, moved in
    bool inputLinked = false;      // a batched output staged its source as a hard link
    QString errorMessage;
    CadFailureKind failureKind = CadFailureKind::Unclassified; // of a failure
    QString converterLabel = QStringLiteral("ODA File Converter");
    // Said once when the cached snapshot was damaged, removed and the
    // drawing converted again; empty otherwise.
    QString notice;
};

// One drawing of a direct DWG output batch.
struct DwgOutputConversionRequest
{
    QString dxfPath; // the translated DXF
    QString dwgPath; // the DWG to write
};

// The snapshot of one input of a folder pre-conversion.
struct DwgBatchConversionResult
{
    QString inputPath;
    QString dxfPath;    // the snapshot to read (the cache entry once delivered)
    bool success = false;
    bool cached = false;  // in the cache before any run
    bool retried = false; // converted alone after the shared run
    bool shared = false;  // the cache entry is the converter's own output file
    QString errorMessage;
    CadFailureKind failureKind = CadFailureKind::Unclassified; // of a failure
    // Keeps the snapshot from being evicted while the result lives.
    std::shared_ptr<OdaCacheLease> lease;
};

using DwgBatchDeliveryCallback = std::function<void(const DwgBatchConversionResult &)>;
using DwgCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Time limits of conversions. The defaults are the product's; a test installs
// shorter ones with its CadServiceSettings.
struct DwgConverterTimings
{
    int lockWaitMs = 180000;
    int lockStaleMs = 300000;
    // A run on one drawing may take runTimeoutBaseMs plus runTimeoutPerMiBMs
    // for each MiB of the drawing, and never more than runTimeoutMs: a small
    // damaged drawing that sends the converter into a loop ends early.
    int runTimeoutMs = 600000;
    int runTimeoutBaseMs = 30000;
    int runTimeoutPerMiBMs = 15000;
    int stableTimeoutMs = 180000;
    // An output is stable after three equal looks this far apart.
    int stablePollMs = 300;
    // DWG output.
    int inputGateWaitMs = 1800000;
    int outputGatherMs = 1000;
    // Above 0: replaces the run and stability times of batched runs.
    int batchTimeoutOverrideMs = 0;
    // Folder pre-conversion.
    int directoryPollMs = 500;
    int directorySafetyMs = 3600000;
    int directoryExitGraceMs = 30000;
    int directoryAbnormalGraceMs = 2000;
    // A snapshot is taken once its file was left alone this long; the run
    // ends this long after the last snapshot once the converter is gone.
    qint64 directoryUntouchedMs = 999;
    qint64 directoryQuietMs = 1999;
};

// The time limit of a converter run on one drawing of `sourceBytes`.
int dwgRunTimeoutMs(const DwgConverterTimings &timings, qint64 sourceBytes);

// Turns DWG drawings (and DXF drawings to be normalised) into ASCII DXF
// snapshots through the external converter, and translated DXF drawings back
// into DWG. Static operations only; every conversion blocks and belongs on a
// worker thread.
class DwgConverter
{
public:
    DwgConverter() = delete;

    static bool available();
    static bool isConversionCached(const QString &path);
    static DwgConversionResult convertToDxf(const QString &inputPath, const QString &outputDxfPath,
                                            bool allowSharedSnapshot);
    static DwgConversionResult convertToDxfImpl(const QString &inputPath, const QString &outputDxfPath,
                                                bool allowSharedSnapshot, bool forceAudit);

    // Gates between folder input conversion and DWG output. Cheap; any thread.
    static void beginInputBatchPipeline();
    static void endInputBatchPipeline();
    static void beginOutputBatchPipeline();
    static void endOutputBatchPipeline();

    // One DXF into DWG; joins the open output batch when there is one.
    static DwgConversionResult convertFromDxf(const QString &dxfPath, const QString &dwgPath);
    // All requests in one converter run; results in request order.
    static QList<DwgConversionResult> convertFromDxfBatch(const QList<DwgOutputConversionRequest> &requests);

    // Snapshots of many drawings, one converter run per folder and suffix.
    // `delivered` (may be empty) receives each result once, on this thread,
    // as soon as it is final; `cancel` may be null.
    static QList<DwgBatchConversionResult> preconvertDirectory(const QStringList &inputPaths,
                                                               const DwgBatchDeliveryCallback &delivered,
                                                               const DwgCancelFlag &cancel);
    // The same without callback or cancel: DWG drawings staged under short
    // names, converted in one run, failures retried alone with audit.
    static QList<DwgBatchConversionResult> preconvertBatch(const QStringList &inputPaths);

    // The per-user lock file that lets one converter run at a time.
    static QString converterLockPath();

    // The installed CadServiceSettings' timings.
    static DwgConverterTimings timings();
};

// Content key of a drawing under which its snapshot is cached: its path,
// suffix, size, modification time and the SHA-256 of its bytes (one read).
QString odaConversionCacheKey(const QString &path);
