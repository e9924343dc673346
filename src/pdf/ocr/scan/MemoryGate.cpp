#include "pdf/ocr/scan/MemoryGate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace plexa::scan_pdf {

double process_resident_mb()
{
    // Read under the gate's lock: no stdio, no allocation.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    char *end = nullptr;
    static_cast<void>(std::strtoull(text, &end, 10));
    char *after = nullptr;
    const unsigned long long resident = std::strtoull(end, &after, 10);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (after == end || page <= 0)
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
    // A reading that fails is unknown, as an unreadable statm is: a throw
    // here would leave this ticket unserved and the line waiting for ever.
    double resident = 0;
    try {
        resident = m_resident();
    } catch (...) {
        return true;
    }
    return resident + cost <= m_resident_limit;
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
    // Taking the lock orders the wake-up after any waiter's last look.
    { const std::lock_guard<std::mutex> lock(m_mutex); }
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
