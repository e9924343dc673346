#include "cad/dwg/CadServices.h"

#include "cad/dwg/DwgParseBranch.h"
#include "cad/dwg/OdaCacheStorage.h"

void startCadServices(const CadServiceSettings &settings)
{
    installDwgConverterBranch();
    // Work items of killed runs (snapshots, stagings, bilingual copies);
    // items a live instance holds are spared.
    OdaCacheStorage::runStartupMaintenance(settings.staleItemAgeMs);
}
