#pragma once

// Event-loop helpers of the benchmarks that drive a window or page.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace BenchSupport {

// The worst stall of the GUI thread: a 1 ms precise timer that keeps the
// longest gap between two of its ticks, from start() to stop(); stop()
// counts the gap still open, so a stall that ends the measured span counts.
class StallProbe
{
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worstNs = std::max(m_worstNs, now - m_lastTick);
            m_lastTick = now;
        });
    }
    void start()
    {
        m_clock.start();
        m_lastTick = 0;
        m_worstNs = 0;
        m_timer.start();
    }
    void stop()
    {
        m_worstNs = std::max(m_worstNs, m_clock.nsecsElapsed() - m_lastTick);
        m_timer.stop();
    }
    qint64 worstNs() const { return m_worstNs; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTick = 0;
    qint64 m_worstNs = 0;
};

// Any box a run shows would wait for a click: named on stderr and closed.
class UnexpectedBoxCloser
{
public:
    UnexpectedBoxCloser()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                const auto *box = qobject_cast<QMessageBox *>(modal);
                std::fprintf(stderr, "unexpected box: %s %s\n", qPrintable(modal->windowTitle()),
                             box ? qPrintable(box->text()) : "");
                modal->close();
            }
        });
        m_timer.start(200);
    }

private:
    QTimer m_timer;
};

} // namespace BenchSupport
