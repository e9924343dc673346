#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfTextLocation.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The longest group value of a table cell's text; a longer text is written
// in chunks, as AutoCAD writes it.
inline constexpr qsizetype dxfTableCellChunkBytes = 250;

// `value` (encoded for the drawing) cut into chunks of at most
// dxfTableCellChunkBytes, never inside a UTF-8 sequence, a \U+ or \M+
// escape, another backslash code or a %% code; one chunk when it fits.
QList<QByteArray> dxfTableCellChunks(const QByteArray &value);

// The edit that writes `value` over the text of the table cell at
// `location` (a location with tableCellText): its group-2 chunks and group 1
// become the chunks of `value`, group 2 but for the last, in group 1. The
// code lines and line ends are read from the indexed DXF at `path` and kept
// as the drawing writes them. False with `error` set when the pairs are not
// where the index says.
bool planDxfTableCellWrite(const QString &path, const DxfTextLocation &location, const QByteArray &value,
                           DxfByteEdit *edit, QString *error);
