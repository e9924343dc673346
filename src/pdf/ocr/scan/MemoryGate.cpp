#include "pdf/ocr/scan/MemoryGate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace plexa::scan_pdf {

double process_resident_mb()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (got != 2 || page <= 0)
        return 0;
    return double(resident) * double(page) / (1024.0 * 1024.0);
}

void MemoryGate::set_capacity(double capacity_mb)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacity_mb;
}

void MemoryGate::set_resident_limit(double limit_mb, ResidentSource resident)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_resident_limit = limit_mb;
    m_resident = std::move(resident);
}

bool MemoryGate::fits(double cost) const
{
    if (m_held + m_kept + cost > m_capacity)
        return false;
    if (!m_resident || std::isinf(m_resident_limit))
        return true;
    return m_resident() + cost <= m_resident_limit;
}

void MemoryGate::acquire(double cost_mb, Turn turn)
{
    const double cost = std::max(cost_mb, 0.0);
    std::unique_lock<std::mutex> lock(m_mutex);
    Line &line = turn == Turn::first ? m_first : m_in_line;
    const std::uint64_t ticket = line.next_ticket++;
    m_changed.wait(lock, [&] {
        return ticket == line.serving && (turn == Turn::first || m_first.waiting() == 0)
               && (m_holders == 0 || fits(cost));
    });
    m_held += cost;
    ++m_holders;
    ++line.serving;
    // The next in line may fit beside this one.
    m_changed.notify_all();
}

void MemoryGate::release(double cost_mb)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_holders;
        // Nothing held is exactly nothing: sums of fractions drift.
        m_held = m_holders == 0 ? 0.0 : std::max(m_held - std::max(cost_mb, 0.0), 0.0);
    }
    m_changed.notify_all();
}

void MemoryGate::keep(double cost_mb)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_kept += std::max(cost_mb, 0.0);
}

void MemoryGate::let_go(double cost_mb)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_kept = std::max(m_kept - std::max(cost_mb, 0.0), 0.0);
    }
    m_changed.notify_all();
}

void MemoryGate::recheck()
{
    m_changed.notify_all();
}

double MemoryGate::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held + m_kept;
}

std::size_t MemoryGate::holders() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_holders;
}

std::size_t MemoryGate::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_in_line.waiting() + m_first.waiting();
}

} // namespace plexa::scan_pdf
