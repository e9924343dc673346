#pragma once

// Working memory the heavy stages of the pages in flight share, counted in
// MB. A stage takes its cost before it starts and gives it back when it
// ends, so stages only run side by side while their costs fit the gate
// together; a stage that costs more than the whole gate runs once nothing
// else holds any. Stages are let in in the order they came: a large one is
// never passed over for ever by small ones. A stage that comes `first` (the
// one shared detector's, which every page waits on) goes in ahead of those
// that wait in line, and nothing passes it while it waits. A thread never
// waits at the gate while it holds part of it, so the gate cannot deadlock.
// Memory kept outside any stage (a page prepared ahead, its raster waiting
// for a worker) takes room too, but never waits, and a stage with no other
// stage beside it still goes in: what is kept is let go by a thread that may
// itself come to the gate.
//
// The costs are estimates, and what the process holds beside the stages
// may grow past what was thought. With a resident limit set, a stage also
// goes in only while what the process holds now and its own cost fit the
// limit. A stage alone still goes in whatever the process holds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace plexa::scan_pdf {

// What the process holds in memory now as the system counts it, in MB;
// 0 where the system does not tell.
double process_resident_mb();

class MemoryGate
{
public:
    using ResidentSource = std::function<double()>;

    explicit MemoryGate(double capacity_mb = std::numeric_limits<double>::infinity()) : m_capacity(capacity_mb) {}
    MemoryGate(const MemoryGate &) = delete;
    MemoryGate &operator=(const MemoryGate &) = delete;

    // Set before any stage has come; not while stages hold or wait.
    void set_capacity(double capacity_mb);
    // The resident limit and where the process's memory is read; `resident`
    // is called with the gate locked and must not come back to it.
    void set_resident_limit(double limit_mb, ResidentSource resident = process_resident_mb);

    enum class Turn : std::uint8_t { in_line, first };

    // Waits until `cost_mb` fits beside what is held (or nothing is held),
    // behind every stage that came earlier (behind every `first` stage that
    // came earlier only, for a `first` one), then holds it.
    void acquire(double cost_mb, Turn turn = Turn::in_line);
    void release(double cost_mb);

    // Counts `cost_mb` kept outside the stages until it is let go.
    void keep(double cost_mb);
    void let_go(double cost_mb);

    // Memory went back to the system outside any stage's end: the waiting
    // stages look again.
    void recheck();

    // Holds a stage's cost for as long as it lives.
    class Hold
    {
    public:
        Hold(MemoryGate &gate, double cost_mb, Turn turn = Turn::in_line) : m_gate(gate), m_cost(cost_mb)
        {
            m_gate.acquire(m_cost, turn);
        }
        ~Hold() { m_gate.release(m_cost); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        MemoryGate &m_gate;
        double m_cost;
    };

    // What is held (by the stages and kept) and by how many stages, and how
    // many wait.
    double held() const;
    std::size_t holders() const;
    std::size_t waiting() const;

private:
    bool fits(double cost) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_capacity;
    double m_held = 0;
    double m_kept = 0;
    double m_resident_limit = std::numeric_limits<double>::infinity();
    ResidentSource m_resident;
    std::size_t m_holders = 0;
    // Each turn's line: the ticket given to the next stage that comes, and
    // the ticket that may go in next.
    struct Line
    {
        std::uint64_t next_ticket = 0;
        std::uint64_t serving = 0;
        std::size_t waiting() const { return std::size_t(next_ticket - serving); }
    };
    Line m_in_line;
    Line m_first;
};

} // namespace plexa::scan_pdf
