#pragma once

#include <QString>
#include <QtGlobal>

// Outcome of one drawing write. Failure is reported only through it.
struct WriteResult
{
    bool success = false;
    QString message;      // English failure reason; empty on a plain success
    QString warnings;     // warning lines joined with "\n"
    QString outputPath;   // the file actually written
    qint64 elapsedMs = 0;
    qint32 textsWritten = 0;
    qint32 editsApplied = 0;
    qint32 contrastCount = 0;
};
