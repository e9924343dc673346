#pragma once

#include <QList>
#include <QtGlobal>

// Where one group value lies in the indexed DXF file: the value line
// without its terminator.
struct DxfValueSlot
{
    int groupCode = 0;
    qint64 offset = 0;
    qint64 length = 0;
};

Q_DECLARE_TYPEINFO(DxfValueSlot, Q_PRIMITIVE_TYPE);

using DxfValueSlots = QList<DxfValueSlot>;
