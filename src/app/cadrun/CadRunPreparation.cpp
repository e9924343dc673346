// The rows of drawings being converted or measured before their task exists,
// the failure notes of drawings that never became a task, and what a stop or
// an account change does to the run's own state.
#include "app/cadrun/CadRun.h"

#include "app/cadrun/CadRunLog.h"
#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "cad/dwg/DwgConverter.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

using namespace CadRunLog;

// Describes a run for the checkpoint store without opening or storing anything. A folder run takes
// its roots and file list from folderPlan. With a null folderPlan the run is one drawing: the
// roots are then the two file paths themselves, not their directories, and the relative path is
// just the file name, so "/a/b.dxf" is listed as "b.dxf".
CadRun::CheckpointPlan CadRun::checkpointPlan(const QString &inputPath, const QString &outputPath,
                                              const BatchFilePlan *folderPlan, const QString &accountScope,
                                              const QString &configFingerprint, const QString &resumePayload)
{
    CheckpointPlan plan;
    plan.spec.kind = QStringLiteral("cad");
    plan.spec.accountScope = accountScope;
    if (folderPlan) {
        plan.spec.sourceRoot = folderPlan->inputRoot;
        plan.spec.outputRoot = folderPlan->outputRoot;
        for (const BatchFileItem &item : folderPlan->items)
            plan.files.append({item.inputPath, item.outputPath, item.relativeInputPath});
    } else {
        plan.spec.sourceRoot = inputPath;
        plan.spec.outputRoot = outputPath;
        plan.files.append({inputPath, outputPath, QFileInfo(inputPath).fileName()});
    }
    plan.spec.configFingerprint = configFingerprint;
    plan.spec.resumePayload = resumePayload;
    // Every run that ends is archived after its report: one found unarchived
    // was killed before it, and reports now.
    plan.spec.reopenUnarchived = true;
    return plan;
}

// Reduces the stored files to what a run still has to do. Files in states other than Pending and
// Missing leave no trace in the result; missing ones are counted but never put back in the pending
// list.
CadRun::CheckpointWork CadRun::checkpointWork(const QList<BatchCheckpointFile> &files)
{
    CheckpointWork work;
    for (const BatchCheckpointFile &file : files) {
        if (file.workState == BatchWorkState::Missing)
            ++work.missing;
        if (file.workState != BatchWorkState::Pending)
            continue;
        work.pending.append(file.inputPath);
        // A file never estimated has no id yet: the preflight makes one.
        if (!file.operationId.isEmpty())
            work.operationIds.insert(file.inputPath, file.operationId);
        // The size is 1 only right after the first pending file was appended, so recordedUnits is
        // that file's figure and not a sum. With pending files of 5 and 7 units it stays 5.
        if (work.pending.size() == 1)
            work.recordedUnits = file.billingUnits;
    }
    return work;
}

// Only an input that exists as a directory opens a group. For a single drawing, or a path that is
// gone, the group is left inactive with an empty name, which also wipes the values of the previous
// run.
void CadRun::openBillingGroup(const QString &inputPath)
{
    const QFileInfo inputInfo(inputPath);
    m_billingGroup.active = inputInfo.isDir();
    m_billingGroup.name.clear();
    if (m_billingGroup.active) {
        // cleanPath drops a trailing slash, after which fileName would be empty: "/plans/site/"
        // gives "site". The file system root still has no name and takes the fallback below.
        m_billingGroup.name = QFileInfo(QDir::cleanPath(inputInfo.absoluteFilePath())).fileName();
        if (m_billingGroup.name.isEmpty())
            m_billingGroup.name = tr("根目录");
    }
    m_billingGroup.fileCount = 0;
}

// Settles which glossary terms the run uses, in m_glossary and in the repository under batchId.
// error must not be null, as it is read here. m_glossary is assigned before the store, so it has
// already changed when a failed store makes this return false.
bool CadRun::fixGlossarySnapshot(GlossaryRepository &repository, const QString &batchId, bool folder, bool resumed,
                                 const CadRunSettings &settings, QString *error)
{
    GlossarySnapshot snapshot;
    if (repository.loadTaskSnapshot(batchId, &snapshot, error)) {
        // A resumed run keeps the terms it started with.
        m_glossary = snapshot;
        return true;
    }
    // A load that returns false with an error text is a failure and ends the start. False with an
    // empty text is taken to mean that nothing is stored for this batch yet.
    if (!error->isEmpty())
        return false;
    if (folder && resumed) {
        // Its snapshot was never stored: the current terms could translate
        // the rest of the run differently from its first part.
        snapshot = GlossarySnapshot();
        GlossaryMatcher::prepare(&snapshot);
    } else {
        snapshot = repository.snapshot(settings.sourceLanguage, settings.targetLanguage, QStringLiteral("drawing"));
    }
    m_glossary = snapshot;
    // The empty snapshot of a resumed folder run is stored as well, so the next resume finds it in
    // the load above and goes on with the same terms.
    return repository.storeTaskSnapshot(batchId, snapshot, error);
}

// Reads m_glossary as it stands, so fixGlossarySnapshot has to run first for the measurement to
// see the run's terms. With the source language "auto" the glossary is left out of the options. An
// environment variable that is set but empty counts as unset, and the bundled rules file is used.
TelvoApp::BillingUsageOptions CadRun::billingUsageOptions(const CadRunSettings &settings) const
{
    TelvoApp::BillingUsageOptions options;
    options.sourceLanguage = settings.sourceLanguage;
    options.targetLanguage = settings.targetLanguage;
    const QString fromEnvironment = qEnvironmentVariable("ZVK_PROTECTION_RULES");
    options.protectionRulesPath = !fromEnvironment.isEmpty()
        ? fromEnvironment
        : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../Resources/rules/cad-protection.json"));
    if (GlossaryMatcher::normalizeLanguage(options.sourceLanguage) != QLatin1String("auto"))
        options.glossary = m_glossary;
    return options;
}

// Keeps the measured usage for the later steps, such as the budget in beginOutputNames, and writes
// each file's operation id and units to the stored run. An empty batchId means there is no stored
// run, so approval alone is enough.
bool CadRun::approvePreflight(const TelvoApp::TranslationBillingPreflight &preflight, BatchCheckpointStore &store,
                              const QString &batchId, QString *error)
{
    m_approvedPreflight = preflight;
    if (batchId.isEmpty())
        return true;
    for (auto it = preflight.descriptors.constBegin(); it != preflight.descriptors.constEnd(); ++it) {
        if (store.recordBillingUsage(batchId, it.key(), it.value().operationId, it.value().units, error))
            continue;
        // The approval is withdrawn at the first file that cannot be recorded, so no later step
        // builds on it. Files recorded earlier in the loop keep their entries in the store.
        m_approvedPreflight.reset();
        return false;
    }
    return true;
}

// Gives a drawing a row before its task exists. The id is kept under the absolute path, so a
// second call for the same file by another relative path reuses it, though the row signals are
// sent again. updatePreflightTask finds the row by the same key.
QString CadRun::reservePreflightTask(const QString &inputPath, const QString &displayName, CadRowSelect select)
{
    const QString key = QFileInfo(inputPath).absoluteFilePath();
    QString taskId = m_preflightTasks.value(key);
    if (taskId.isEmpty()) {
        taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_preflightTasks.insert(key, taskId);
    }
    Q_EMIT taskRowAdded(taskId, displayName, select);
    const QString suffix = QFileInfo(inputPath).suffix().toLower();
    // With a converter at hand a DXF is normalised by it before it is measured.
    const bool converts =
        suffix == QLatin1String("dwg") || (suffix == QLatin1String("dxf") && DwgConverter::available());
    Q_EMIT taskRowChanged(taskId, QStringLiteral("Running"), 1,
                          converts ? tr("正在转换图纸（精确计费）") : tr("正在核算费用"));
    return taskId;
}

void CadRun::updatePreflightTask(const QString &inputPath, const QString &state, int progress, const QString &stage,
                                 bool finished)
{
    const QString key = QFileInfo(inputPath).absoluteFilePath();
    // Finishing takes the id out of the map, so a repeated finish, or a later stop, finds nothing
    // and sends no second preflightEnded. A drawing without an open row is ignored.
    const QString taskId = finished ? m_preflightTasks.take(key) : m_preflightTasks.value(key);
    if (taskId.isEmpty())
        return;
    Q_EMIT taskRowChanged(taskId, state, progress, stage);
    if (finished)
        Q_EMIT preflightEnded(taskId);
}

void CadRun::releasePreflightBudgets()
{
    // The map is emptied before the first signal: a slot that calls back into this object finds no
    // open rows, and the loop runs over a local copy that such a call cannot change.
    const QHash<QString, QString> open = std::exchange(m_preflightTasks, {});
    for (const QString &taskId : open)
        Q_EMIT preflightEnded(taskId);
}

// A failure to write the note is reported only in the diagnostic log. The artifact is returned
// either way, so the caller can still report the drawing itself.
CadFailureArtifact CadRun::recordFailure(const QString &inputPath, const QString &expectedOutputPath,
                                         const QString &stage, const QString &code, const QString &reason)
{
    QString error;
    CadFailureArtifact artifact =
        CadFailureArtifactWriter::write(inputPath, expectedOutputPath, stage, code, reason, &error);
    if (!error.isEmpty())
        Q_EMIT diagnosticLine(kError, error);
    return artifact;
}

// Drops everything not yet started and returns the running tasks for the caller to cancel; it
// cancels none of them itself. The rows are marked cancelled first, because
// releasePreflightBudgets empties the map they are read from.
QStringList CadRun::stopQueuedWork()
{
    m_approvedPreflight.reset();
    for (const QString &taskId : std::as_const(m_preflightTasks))
        Q_EMIT taskRowChanged(taskId, QStringLiteral("Cancelled"), 1, tr("任务已停止"));
    // The lease and the reservation are found through pendingFile, so both must be released before
    // it is reset below.
    if (m_queue.pendingFile) {
        const QString input = QFileInfo(m_queue.pendingFile->item.inputPath).absoluteFilePath();
        releaseSnapshotLease(input);
        // Its points were reserved under its preflight row.
        releaseReservation(m_queue.pendingFile->preflightTaskId);
    }
    releasePreflightBudgets();
    // Drawings still converting will never start either; without them the
    // report would count them as done.
    const int stillConverting = m_dwg.preconversionActive ? int(m_dwg.preconvertingInputs.size()) : 0;
    // Counted before the queue is cleared. Three queued files, one being measured and two
    // converting make 6, added to both cancelled and ended so that the two totals stay in step.
    // Running tasks are not part of it.
    const int neverStarted =
        int(m_queue.files.size()) + (m_queue.preflightFile ? 1 : 0) + (m_queue.pendingFile ? 1 : 0) + stillConverting;
    m_totals.cancelled += neverStarted;
    m_totals.ended += neverStarted;
    m_queue.files.clear();
    m_queue.pendingFile.reset();
    m_queue.preflightFile.reset();
    m_queue.operationIds.clear();
    m_queue.preflightActive = false;
    m_queue.pausedForBalance = false;
    m_dwg.preconversionActive = false;
    m_dwg.preconvertingInputs.clear();
    cancelQueuedDeferredOutputs();
    closeOutputBatch();
    // A task whose settlement is under way is left to finish.
    QStringList cancel;
    for (const QString &taskId : std::as_const(m_tasks.running)) {
        if (!m_tasks.settling.contains(taskId))
            cancel << taskId;
    }
    return cancel;
}

// Applies only while the start still waits for access and no task is running. Otherwise it returns
// false and changes nothing.
bool CadRun::abandonStart()
{
    if (!m_accessPending || !m_tasks.running.isEmpty())
        return false;
    cutOffReplies();
    cancelPreconversion();
    m_approvedPreflight.reset();
    standDown();
    if (m_services.access)
        m_services.access->cancelPendingAccess(QString());
    return true;
}

void CadRun::replaceScheduler(Scheduler *scheduler)
{
    // The ids belong to the scheduler being replaced, so they are dropped before the new one is
    // attached.
    m_tasks.running.clear();
    standDown();
    attachScheduler(scheduler);
}

// Detaches the page from its stored run without touching the stored run itself.
void CadRun::forgetCheckpointRun()
{
    m_batchId.clear();
    m_tasks.checkpointRunning.clear();
    closeBillingGroup();
}

// Clears the run's state at once. Unlike stopQueuedWork it returns no tasks to cancel and adds
// nothing to the totals, which are cleared too.
void CadRun::resetForAccountChange()
{
    // Answers still on their way belong to the account that is leaving.
    cutOffReplies();
    cancelPreconversion();
    closeOutputBatch();
    // This test needs m_accessPending as it was, so it has to come before the flag is cleared
    // further down.
    if (m_accessPending && m_services.access)
        m_services.access->cancelPendingAccess(QString());
    m_estimateToConfirm.reset();
    m_chargeToConfirm.reset();
    m_approvedPreflight.reset();
    m_tasks.settling.clear();
    m_tasks.billedPages.clear();
    m_tasks.settlements.clear();
    m_tasks.configs.clear();
    releasePreflightBudgets();
    m_tasks.batch.clear();
    m_tasks.running.clear();
    m_tasks.batchProgress.clear();
    clearQueue();
    clearTotals();
    m_glossary = GlossarySnapshot();
    m_tasks.checkpoint.clear();
    m_tasks.checkpointRunning.clear();
    m_accessPending = false;
    m_stopRequested = false;
    m_active = false;
    m_startedMs = 0;
    // The page refers to no stored run of the next account.
    m_batchId.clear();
}
