#pragma once

// The one place where a program wires the CAD core together at start-up:
// the DWG converter branch of the parse entry and of the writer router
// (installDwgConverterBranch), then the start-up maintenance of the
// converter's temporary items. The application and cadtool call it once,
// from main(), before any drawing is read or written. Tests build their
// parsers and writer routers with a converter of their own instead.
void startCadServices();
