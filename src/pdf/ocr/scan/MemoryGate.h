#pragma once

// Working memory the heavy stages of the pages in flight share, counted in
// MB. A stage takes its cost before it starts and gives it back when it
// ends, so stages only run side by side while their costs fit the gate
// together; a stage that costs more than the whole gate runs once nothing
// else holds any. Stages are let in in the order they came: a large one is
// never passed over for ever by small ones. A thread never waits at the gate
// while it holds part of it, so the gate cannot deadlock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace plexa::scan_pdf {

class MemoryGate
{
public:
    explicit MemoryGate(double capacity_mb = std::numeric_limits<double>::infinity()) : m_capacity(capacity_mb) {}
    MemoryGate(const MemoryGate &) = delete;
    MemoryGate &operator=(const MemoryGate &) = delete;

    // Sets the room before any stage has come; not while stages hold or wait.
    void set_capacity(double capacity_mb);

    // Waits until `cost_mb` fits beside what is held (or nothing is held),
    // behind every stage that came earlier, then holds it.
    void acquire(double cost_mb);
    void release(double cost_mb);

    // Holds a stage's cost for as long as it lives.
    class Hold
    {
    public:
        Hold(MemoryGate &gate, double cost_mb) : m_gate(gate), m_cost(cost_mb) { m_gate.acquire(m_cost); }
        ~Hold() { m_gate.release(m_cost); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        MemoryGate &m_gate;
        double m_cost;
    };

    // What is held and by how many stages, and how many wait.
    double held() const;
    std::size_t holders() const;
    std::size_t waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_capacity;
    double m_held = 0;
    std::size_t m_holders = 0;
    std::uint64_t m_next_ticket = 0; // given to the next stage that comes
    std::uint64_t m_serving = 0;     // the ticket that may go in next
};

} // namespace plexa::scan_pdf
