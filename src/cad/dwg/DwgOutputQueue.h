#pragma once

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaSizes.h" // dwgSaturatingAdd

#include <QString>
#include <QtGlobal>

// Pieces of the DWG output queue and batch gates that the rest of the
// converter module (and its tests) use; not for callers outside it.

// Waits while a folder input batch is open; refuses output after one that
// left unstable snapshots.
bool waitForInputPipeline(QString *error);
// One drawing converted alone, outside the queue.
DwgConversionResult convertFromDxfDirect(const QString &dxfPath, const QString &dwgPath);
// Flags the open input batch as having produced unstable snapshots.
void markUnstableInputSnapshots();

// Converter run time of a batch of `count` drawings.
int dwgBatchRunTimeoutMs(int count);
// Short staged name of the drawing at `position` (from 0): "000001__<12 hex>"
// with the hex digits taken from the SHA-256 of `identity`.
QString dwgBatchStagedName(int position, const QString &identity);

// State of the gates and the queue, for tests.
int openInputBatchCount();
int openOutputBatchCount();
