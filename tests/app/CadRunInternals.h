#pragma once

#include "app/cadrun/CadRun.h"

#include <utility>

// The books of a CAD run, read and set by the tests of the drawing run's
// steps; the only way past the run's interface.
class CadRunInternals
{
public:
    template <typename Run> static auto &active(Run &run) { return run.m_active; }
    template <typename Run> static auto &stopRequested(Run &run) { return run.m_stopRequested; }
    template <typename Run> static auto &accessPending(Run &run) { return run.m_accessPending; }
    template <typename Run> static auto &startedMs(Run &run) { return run.m_startedMs; }
    template <typename Run> static auto &approvedPreflight(Run &run) { return run.m_approvedPreflight; }
    template <typename Run> static auto &preflightTasks(Run &run) { return run.m_preflightTasks; }
    template <typename Run> static auto &billingGroup(Run &run) { return run.m_billingGroup; }
    template <typename Run> static auto &glossary(Run &run) { return run.m_glossary; }
    template <typename Run> static auto &tasks(Run &run) { return run.m_tasks; }
    template <typename Run> static auto &queue(Run &run) { return run.m_queue; }
    template <typename Run> static auto &dwg(Run &run) { return run.m_dwg; }
    template <typename Run> static auto &totals(Run &run) { return run.m_totals; }
    // The checkpoint run opened as the start opens it, with the test's own
    // fingerprint and payload.
    template <typename Run, typename... Args> static auto openCheckpointRun(Run &run, Args &&...args)
    {
        return run.openCheckpointRun(std::forward<Args>(args)...);
    }
};
