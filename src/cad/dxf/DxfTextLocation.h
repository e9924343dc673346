#pragma once

#include "cad/dxf/DxfValueSlot.h"

#include <QList>
#include <QString>

// Where one extracted text lies in the indexed DXF, index-aligned with the
// entity list of the parse. Writers patch the value slots in place and read
// or copy geometry through the geometry slots.
struct DxfTextLocation
{
    QString id;                 // entity id upper-cased
    QString entityType;
    DxfValueSlots valueSlots;   // MTEXT: group-3 chunks, then group 1
    DxfGeometrySlots geometrySlots;
    qint64 entityStart = -1;    // offset of the entity's group-0 code line
    qint64 entityEnd = -1;      // offset of the next group-0 code line (or file size)
    QString dxfSection;
    QString blockName;
    QString ownerHandle;        // group 330, trimmed, upper-cased
};

Q_DECLARE_TYPEINFO(DxfTextLocation, Q_RELOCATABLE_TYPE);
