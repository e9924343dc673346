#pragma once

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"

// What startCadServices() sets the CAD core up with; the defaults are the
// product's. main() builds it; a test process that plays the application's
// start passes its own.
struct CadServiceSettings
{
    // The start-up maintenance spares temporary items younger than this.
    qint64 staleItemAgeMs = OdaCacheStorage::defaultStaleItemAgeMs;
    // Time limits of every conversion.
    DwgConverterTimings converterTimings;
    // The memory each converter run may take: the limit of its writable
    // address space (RLIMIT_DATA of the child; 0: no limit). A damaged
    // drawing can make the converter take all the memory there is. Not
    // RLIMIT_AS: that counts address space only reserved, and a converter
    // built on a JavaScript engine (the stand-in) reserves gigabytes for its
    // WebAssembly memory and could not start under 2 GiB.
    qint64 converterMemoryLimitBytes = 2147483648ll;
    // Free and total space of the volume holding a path; empty: the platform's.
    OdaCacheStorage::VolumeQuery volumeQuery;
};

// The one place where a program wires the CAD core together at start-up:
// installs `settings` as the process's, the DWG converter branch of the parse
// entry and of the writer router (installDwgConverterBranch), then the
// start-up maintenance of the converter's temporary items. The application
// and cadtool call it once, from main(), before any drawing is read or
// written. Tests build their parsers and writer routers with a converter of
// their own instead.
void startCadServices(const CadServiceSettings &settings = CadServiceSettings());

// The settings the converter's static entry points read; the product's until
// something installs others. Any thread.
CadServiceSettings installedCadServiceSettings();
// Makes `settings` the process's; returns the ones they replace.
CadServiceSettings installCadServiceSettings(const CadServiceSettings &settings);

// Installs settings for its lifetime and then puts the previous ones back.
class ScopedCadServiceSettings
{
public:
    explicit ScopedCadServiceSettings(const CadServiceSettings &settings)
        : m_previous(installCadServiceSettings(settings))
    {
    }
    ~ScopedCadServiceSettings() { installCadServiceSettings(m_previous); }
    ScopedCadServiceSettings(const ScopedCadServiceSettings &) = delete;
    ScopedCadServiceSettings &operator=(const ScopedCadServiceSettings &) = delete;

private:
    CadServiceSettings m_previous;
};
