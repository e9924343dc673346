#pragma once

#include <QString>
#include <QtGlobal>

// Outcome of one drawing write. Failure is reported only through it.
struct WriteResult
{
    bool success = false;
    // A DWG was asked for, its conversion failed and the translated DXF was
    // kept in its place (outputPath).
    bool dxfFallback = false;
    QString message;      // English failure reason; empty on a plain success
    QString warnings;     // warning lines joined with "\n"
    QString outputPath;   // the file actually written
    qint64 elapsedMs = 0;
    qint32 textsWritten = 0;
    qint32 editsApplied = 0;
    qint32 contrastCount = 0;
};
