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

using DxfByteEdits = QList<DxfByteEdit>;
