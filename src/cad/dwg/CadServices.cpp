/*
 * Keeps one settings object for the whole process behind a mutex and passes it in and out by copy.
 * Start-up installs the settings first, so the steps after it already work with the caller's
 * values.
 */
#include "cad/dwg/CadServices.h"

#include "cad/dwg/DwgParseBranch.h"
#include "cad/dwg/OdaCacheStorage.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex &settingsMutex()
{
    static QMutex mutex;
    return mutex;
}

CadServiceSettings &processSettings()
{
    static CadServiceSettings settings;
    return settings;
}

} // namespace

CadServiceSettings installedCadServiceSettings()
{
    QMutexLocker locker(&settingsMutex());
    return processSettings();
}

CadServiceSettings installCadServiceSettings(const CadServiceSettings &settings)
{
    QMutexLocker locker(&settingsMutex());
    // Copied under the lock that also covers the replacement, so two installers cannot both get
    // the same predecessor back.
    CadServiceSettings previous = processSettings();
    processSettings() = settings;
    return previous;
}

void startCadServices(const CadServiceSettings &settings)
{
    installCadServiceSettings(settings);
    installDwgConverterBranch();
    // Work items of killed runs (snapshots, stagings, bilingual copies);
    // items a live instance holds are spared.
    OdaCacheStorage::runStartupMaintenance(settings.staleItemAgeMs);
}
