#pragma once

#include <QString>

class QWidget;

// "main window probe: visible=.. hidden=.. active=.. handle=0x.. topLevels=..
// geometry=x,y wxh" for the window as it is now. The native handle is the
// one the window already has (0 when none was made): the probe never creates
// one.
QString windowProbeLine(const QWidget *window);

// Writes the probe line to the start-up trace.
void probeMainWindow(QWidget *window);

// Probes the window 1500 ms and 5000 ms from now; a probe whose window is
// gone by then does not run.
void scheduleWindowProbes(QWidget *window);
