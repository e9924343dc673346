#pragma once

#include "cad/dxf/DxfValueSlot.h"

#include <QList>
#include <QString>

// What the parser saw of a TEXT, MTEXT, ATTRIB or ATTDEF record's text
// style group (7), so that the style plan need not read the record's pairs
// again. Offsets are relative to the record's start.
struct DxfStyleFacts
{
    enum class State : quint8 {
        Unknown,  // not recorded: the record's pairs must be read
        Unusable, // the record cannot be read with certainty
        Usable,   // one handle, balanced 102 groups, at most one style group
    };
    State state = State::Unknown;
    bool hasStyle = false;     // a group 7 outside 102 groups
    bool hasTextGroup = false; // a group 1
    quint32 handleOffset = 0;  // value line of the group 5
    quint32 handleLength = 0;
    quint32 styleOffset = 0;   // value line of the group 7
    quint32 styleLength = 0;
    quint32 firstTextCode = 0; // code line of the first group 1 (or MTEXT 3), plus one; 0 when none
};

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
    DxfStyleFacts styleFacts;
    // A cell text of a table as AutoCAD 2000 writes it: a long one is
    // written back in chunks (group 2, then the last in group 1).
    bool tableCellText = false;
};

Q_DECLARE_TYPEINFO(DxfTextLocation, Q_RELOCATABLE_TYPE);
