#pragma once

#include "cad/dwg/OdaCacheStorage.h"

// What startCadServices() sets the CAD core up with; the defaults are the
// product's. main() builds it; a test process that plays the application's
// start passes its own.
struct CadServiceSettings
{
    // The start-up maintenance spares temporary items younger than this.
    qint64 staleItemAgeMs = OdaCacheStorage::defaultStaleItemAgeMs;
};

// The one place where a program wires the CAD core together at start-up:
// the DWG converter branch of the parse entry and of the writer router
// (installDwgConverterBranch), then the start-up maintenance of the
// converter's temporary items. The application and cadtool call it once,
// from main(), before any drawing is read or written. Tests build their
// parsers and writer routers with a converter of their own instead.
void startCadServices(const CadServiceSettings &settings = CadServiceSettings());
