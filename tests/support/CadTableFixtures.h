#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace CadTableFixtures {

// A copy of the fixture 2000_TS1.dxf with a cell as AutoCAD writes a text
// over 250 characters: the first cell of table 236 in group-2 chunks of
// exactly 250 characters (cut wherever they fall), the rest in group 1, and
// the MTEXT 245 that draws it in the table's block in group-3 chunks the same
// way. Empty bytes when the fixture is missing.
struct LongCellDrawing
{
    QByteArray bytes;
    QString text;          // the long cell's text
    qint64 cellStart = -1; // the first chunk's code line
    qint64 cellEnd = -1;   // the end of the group 1 value
};

LongCellDrawing longCellDrawing(const QString &fixturesDir);

} // namespace CadTableFixtures
