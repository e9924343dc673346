#pragma once

#include "app/cadrun/CadRunSettings.h"
#include "app/cadrun/CadRunState.h"
#include "translation/resources/GlossaryTypes.h"

#include <optional>

// One CAD run of the drawing page, from the click to its report: the
// settings it was started with and the state of its steps (preparation,
// tasks, folder queue, converter work, totals). The window builds one at
// each click, shows what it reports and keeps the steps that need the
// window's services; everything the steps decide from the run's own state
// is answered here. GUI thread only.
class CadRun
{
public:
    // A run without settings: the state of a page where no run was started.
    CadRun() = default;
    // A run with its settings, fixed for its lifetime.
    explicit CadRun(CadRunSettings settings) : m_settings(std::move(settings)) {}
    CadRun(const CadRun &) = delete;
    CadRun &operator=(const CadRun &) = delete;

    // Null for a run that was not started by a click.
    const CadRunSettings *settings() const { return m_settings ? &*m_settings : nullptr; }

    // The task configuration of one drawing from `settings`; the glossary
    // is the caller's.
    static TaskConfig taskConfig(const CadRunSettings &settings, const QString &inputPath, const QString &outputPath);

    // Tasks the scheduler may run at once for the folder batch.
    int batchTaskLimit(const CadRunSettings &settings) const;
    // Reserved points of tasks that still run, wait for their DWG output or
    // settle.
    qint64 reservedPointsInFlight() const;
    void reservePoints(const QString &id, qint64 points);
    void releaseReservation(const QString &id);
    // A settled task's reservation goes; a reported balance becomes the
    // known one.
    void settleReservation(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);
    // A finished batch task's pages and settlement into the totals.
    void accumulateBilling(const QString &taskId);
    // Checkpoint sets, running tasks and reserved points of an ended task.
    void dropTaskBookkeeping(const QString &taskId);
    // The batch's overall progress in percent; -1 without a planned file.
    int overallProgress() const;
    // Drawings of the folder batch not yet handed to the scheduler.
    bool hasBatchWorkLeft() const;
    // Nothing runs, waits or converts any more.
    bool isIdle() const;

    // The folder queue with its reservations and snapshots; the totals.
    void clearQueue();
    void clearTotals();

    // Run flags.
    bool active = false;
    bool stopRequested = false;
    bool accessPending = false;
    qint64 startedMs = 0;

    // Preparation: the approved preflight of the drawing being submitted,
    // the preflight rows by absolute input, the billing group and the
    // glossary snapshot fixed with the checkpoint.
    std::optional<TelvoApp::TranslationBillingPreflight> approvedPreflight;
    QHash<QString, QString> preflightTasks;
    CadBillingGroup billingGroup;
    GlossarySnapshot glossary;

    CadRunTasks tasks;
    CadRunQueue queue;
    CadRunDwg dwg;
    CadRunTotals totals;

private:
    std::optional<CadRunSettings> m_settings;
};
