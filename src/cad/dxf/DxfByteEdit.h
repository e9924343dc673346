#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// One byte-range replacement of an indexed DXF; length 0 inserts.
struct DxfByteEdit
{
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray bytes;
};

Q_DECLARE_TYPEINFO(DxfByteEdit, Q_RELOCATABLE_TYPE);

using DxfByteEdits = QList<DxfByteEdit>;
