#pragma once

#include "cad/dxf/IParser.h"
#include "cad/dxf/ParseResult.h"

#include <QString>

#include <functional>

class QIODevice;

// The converter side of the drawing parse entry: a drawing read through an
// ASCII DXF snapshot made by the external converter.

// The ASCII DXF parser: reads `device` (already open), indexing `indexedPath`,
// `total` bytes, reporting to `progress`.
using OdaAsciiDxfParse = std::function<ParseResult(QIODevice *device, const QString &indexedPath, qint64 total,
                                                   const ParseProgressCallback &progress)>;
// A direct parse of a DXF file (the native path).
using OdaNativeDxfParse = std::function<ParseResult(const QString &path, const ParseProgressCallback &progress)>;

// Converts `path` into "snapshot.dxf" of a temporary folder held by the
// result and parses it; `formatLabel` is "DWG" or "DXF".
ParseResult parseViaOdaSnapshot(const QString &path, const QString &formatLabel,
                                const ParseProgressCallback &progress, const OdaAsciiDxfParse &parseAscii);

// A DXF input: normalised through the converter when it is available and
// not switched off (ZVK_DISABLE_ODA_DXF_NORMALIZATION=1), else, or when that
// fails, parsed natively. `snapshotParse` is the parse entry's
// parseViaOdaSnapshot, `nativeParse` its parseNativeDxf. Sets no elapsedMs.
ParseResult parseDxfWithOdaNormalization(const QString &path, const ParseProgressCallback &progress,
                                         const OdaNativeDxfParse &snapshotParse,
                                         const OdaNativeDxfParse &nativeParse);
