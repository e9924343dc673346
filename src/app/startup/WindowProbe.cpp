/*
 * Puts a window's visibility, activation, native handle and geometry on one line and sends it to
 * the start-up trace, at once or from two delayed timers.
 */
#include "app/startup/WindowProbe.h"

#include "app/startup/StartupTrace.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

QString windowProbeLine(const QWidget *window)
{
    const QRect g = window->geometry();
    return QStringLiteral("main window probe: visible=%1 hidden=%2 active=%3 handle=0x%4 topLevels=%5 geometry=%6,%7 %8x%9")
        .arg(window->isVisible() ? 1 : 0)
        .arg(window->isHidden() ? 1 : 0)
        .arg(window->isActiveWindow() ? 1 : 0)
        .arg(QString::number(quint64(window->internalWinId()), 16))
        .arg(QApplication::topLevelWidgets().size())
        .arg(g.x())
        .arg(g.y())
        .arg(g.width())
        .arg(g.height());
}

void probeMainWindow(QWidget *window)
{
    appendStartupTrace(windowProbeLine(window));
}

void scheduleWindowProbes(QWidget *window)
{
    // The window is the timer's context object, so destroying it cancels the call before the
    // captured pointer could dangle.
    for (int ms : {1500, 5000})
        QTimer::singleShot(ms, window, [window] { probeMainWindow(window); });
}
