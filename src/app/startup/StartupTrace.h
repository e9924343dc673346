#pragma once

#include <QString>

// Appends "[yyyy-MM-dd HH:mm:ss.zzz] event" and a line feed to "startup.log"
// in the writable application data folder (the temporary folder when that is
// empty). The folder is looked up at every call, so the first lines, written
// before the application's names exist, may land elsewhere. Opens, writes
// once and closes; failures are silent. GUI thread; no lock.
void appendStartupTrace(const QString &event);

// Where the next line would go.
QString startupTracePath();
