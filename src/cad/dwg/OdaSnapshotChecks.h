#pragma once

#include <QString>
#include <QtGlobal>

class OdaCacheStorage;

// Checks of a DXF that the converter wrote, and its retention in the
// snapshot cache. Free functions of the converter module.

struct DxfProxyDataCounts
{
    bool ascii = false;      // counted; false for a binary DXF, which is not read
    int proxyEntities = 0;
    int proxyObjects = 0;
    qint64 graphicsSize = 0; // sum of positive group 92 values in proxy entities
    qint64 dataSize = 0;     // sum of positive group 93 values in proxy entities and objects
};

bool countDxfProxyData(const QString &path, DxfProxyDataCounts *counts, QString *error);
bool verifyProxyDataPreserved(const QString &sourcePath, const QString &convertedPath, QString *error);
// Puts a converted DXF into the cache; empty external-reference blocks are
// repaired in the cached copy only. True when it finished without error,
// whether or not an entry was stored (`stored` tells).
bool storeStableDxfSnapshot(OdaCacheStorage &storage, const QString &key, const QString &convertedPath,
                            bool rejectEmptyExternalReferences, bool linkInsteadOfMove, bool *stored,
                            bool *sharesOutput, int *emptyExternalReferenceCount, QString *error);
