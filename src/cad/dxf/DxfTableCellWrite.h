#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfSpanPairs.h"
#include "cad/dxf/DxfTextLocation.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <mutex>
#include <unordered_map>

class DxfRecordPass;
struct DxfRecordView;

// The longest group value of a table cell's text; a longer text is written
// in chunks, as AutoCAD writes it.
inline constexpr qsizetype dxfTableCellChunkBytes = 250;

// `value` (encoded for the drawing) cut into chunks of at most
// dxfTableCellChunkBytes, never inside a UTF-8 sequence, a \U+ or \M+
// escape, another backslash code or a %% code; one chunk when it fits.
QList<QByteArray> dxfTableCellChunks(const QByteArray &value);

// Plans of the table cells of one write, each from its table record as the
// writer's pass over the records reads it (`visit`); a cell the pass did
// not visit is read on its own.
class DxfTableCellWalks
{
public:
    explicit DxfTableCellWalks(DxfRecordPass &pass);

    void visit(const DxfTextLocation &location, const DxfRecordView &view);

    // The edit that writes `value` over the text of the table cell at
    // `location` (a location with tableCellText): its group-2 chunks and
    // group 1 become the chunks of `value`, group 2 but for the last, in
    // group 1, with the cell's own code lines and line end. False with
    // `error` set when the pairs are not where the index says.
    bool plan(const DxfTextLocation &location, const QByteArray &value, DxfByteEdit *edit, QString *error);

private:
    // What a plan needs of one cell, or why it cannot be written.
    struct Cell
    {
        QString reason;
        qint64 start = -1; // the first code line
        qint64 end = -1;   // the end of the group 1 value
        QByteArray textCode;
        QByteArray chunkCode;
        QByteArray lineEnd;
    };

    Cell walk(const DxfTextLocation &location, const DxfRecordView &view);

    DxfRecordPass &m_pass;
    std::mutex m_mutex; // plans may run on two threads once the pass is over
    std::unordered_map<const DxfTextLocation *, Cell> m_cells;
    // The pairs of the table record read last: the pass hands over the cells
    // of one table one after another.
    DxfSpanPairList m_pairs;
    qint64 m_pairsStart = -1;
    qint64 m_pairsEnd = -1;
};
