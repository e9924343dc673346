#include "pdf/ocr/scan/MemoryGate.h"

#include <algorithm>

namespace plexa::scan_pdf {

void MemoryGate::set_capacity(double capacity_mb)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacity_mb;
}

void MemoryGate::acquire(double cost_mb)
{
    const double cost = std::max(cost_mb, 0.0);
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_changed.wait(lock, [&] { return ticket == m_serving && (m_holders == 0 || m_held + cost <= m_capacity); });
    m_held += cost;
    ++m_holders;
    ++m_serving;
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

double MemoryGate::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

std::size_t MemoryGate::holders() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_holders;
}

std::size_t MemoryGate::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(m_next_ticket - m_serving);
}

} // namespace plexa::scan_pdf
