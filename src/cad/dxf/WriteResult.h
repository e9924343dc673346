#pragma once

#include "cad/dxf/CadFailureKind.h"

#include <QString>
#include <QtGlobal>

// Outcome of one drawing write. Failure is reported only through it.
struct WriteResult
{
    bool success = false;
    QString message;      // English failure reason; empty on a plain success
    CadFailureKind failureKind = CadFailureKind::Unclassified; // of a failure
    QString warnings;     // warning lines joined with "\n"
    QString outputPath;   // the file actually written
    // A DWG was asked, its conversion failed and the translated DXF was
    // saved at outputPath instead (success stays false).
    bool dxfFallback = false;
    qint64 elapsedMs = 0;
    qint32 textsWritten = 0;
    qint32 editsApplied = 0;
    qint32 contrastCount = 0;
};
