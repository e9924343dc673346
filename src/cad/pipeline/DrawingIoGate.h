#pragma once

#include <QString>
#include <QtGlobal>

class DrawingIoLock;

// Scoped hold on the process-wide drawing lock, taken around the parsing and
// the writing of a CAD task and sized on the task's input file: drawings
// below 256 MiB share it, a larger one holds it alone. Both waits are
// unbounded. Never hold it while waiting for the user.
class DrawingIoGate
{
public:
    enum class Hold { Shared, Exclusive };

    static constexpr qint64 ExclusiveFromBytes = 268435456; // 256 MiB

    explicit DrawingIoGate(const QString &inputPath);
    ~DrawingIoGate();

    DrawingIoGate(const DrawingIoGate &) = delete;
    DrawingIoGate &operator=(const DrawingIoGate &) = delete;

    Hold hold() const { return m_hold; }
    // The hold a drawing of this many bytes takes (0 for a missing file).
    static Hold holdFor(qint64 size);

private:
    DrawingIoLock *m_lock;
    Hold m_hold;
};
