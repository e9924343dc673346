/*
 * Makes a drawing with one long table cell by cutting the text into chunks and writing it over a
 * short cell twice, in the drawn MTEXT and in the table.
 */
#include "support/CadTableFixtures.h"

#include "support/TestSupport.h"

namespace CadTableFixtures {

LongCellDrawing longCellDrawing(const QString &fixturesDir)
{
    LongCellDrawing d;
    d.bytes = TestSupport::readFile(fixturesDir + QStringLiteral("/cad/2000_TS1.dxf"));
    for (int i = 1; d.text.size() < 600; ++i)
        d.text += QStringLiteral("Note %1: weld all flanges %%c20 as shown on the detail sheet. ").arg(i);
    const QByteArray text = d.text.toLatin1();
    const auto chunked = [&](const char *chunkCode) -> QByteArray {
        QByteArray out;
        qsizetype at = 0;
        // Strictly more than 250, so group 1 is never left empty: the 611 characters give 250, 250
        // and 111.
        for (; text.size() - at > 250; at += 250)
            out += QByteArray(chunkCode) + "\r\n" + text.mid(at, 250) + "\r\n";
        return out + "  1\r\n" + text.mid(at);
    };
    const QByteArray cell("\r\n  1\r\nsome text\r\n");
    const qsizetype display = d.bytes.indexOf(cell, d.bytes.indexOf("MTEXT\r\n  5\r\n245\r\n"));
    const qsizetype tableAt = d.bytes.indexOf("ACAD_TABLE\r\n  5\r\n236\r\n");
    if (display < 0 || tableAt < 0)
        return {};
    // The 2 and 4 keep the line ends around the cell.
    d.bytes.replace(display + 2, cell.size() - 4, chunked("  3"));
    // Searched again, since the replacement above may have shifted the table.
    const qsizetype table = d.bytes.indexOf(cell, d.bytes.indexOf("ACAD_TABLE\r\n  5\r\n236\r\n"));
    const QByteArray chunks = chunked("  2");
    d.bytes.replace(table + 2, cell.size() - 4, chunks);
    d.cellStart = table + 2;
    d.cellEnd = d.cellStart + chunks.size();
    return d;
}

} // namespace CadTableFixtures
