#include "cad/dxf/DxfTableCellWrite.h"

#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/MTextWritePlanner.h"

#include <algorithm>
#include <cctype>

namespace {

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

qsizetype utf8Length(const QByteArray &value, qsizetype at)
{
    const auto lead = static_cast<unsigned char>(value.at(at));
    qsizetype length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    length = qMin(length, value.size() - at);
    for (qsizetype i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(value.at(at + i)) & 0xc0) != 0x80)
            return i;
    }
    return length;
}

bool hexRun(const QByteArray &value, qsizetype at, qsizetype count)
{
    if (at + count > value.size())
        return false;
    for (qsizetype i = at; i < at + count; ++i) {
        if (!isHex(value.at(i)))
            return false;
    }
    return true;
}

// The bytes from `at` that must stay in one chunk.
qsizetype tokenLength(const QByteArray &value, qsizetype at)
{
    const qsizetype n = value.size();
    const char c = value.at(at);
    if (c == '\\' && at + 1 < n) {
        const char next = value.at(at + 1);
        if (next == 'U' && at + 2 < n && value.at(at + 2) == '+' && hexRun(value, at + 3, 4))
            return 7;
        if (next == 'M' && at + 2 < n && value.at(at + 2) == '+' && hexRun(value, at + 3, 5))
            return 8;
        // Formatting codes run to their semicolon.
        if (mtextArgumentCodeLetters.contains(QLatin1Char(next))) {
            const qsizetype semicolon = value.indexOf(';', at + 2);
            if (semicolon > 0 && semicolon - at < dxfTableCellChunkBytes)
                return semicolon + 1 - at;
        }
        return 1 + utf8Length(value, at + 1);
    }
    if (c == '%' && at + 1 < n && value.at(at + 1) == '%') {
        if (at + 2 == n)
            return 2;
        if (at + 4 < n && std::isdigit(static_cast<unsigned char>(value.at(at + 2)))
            && std::isdigit(static_cast<unsigned char>(value.at(at + 3)))
            && std::isdigit(static_cast<unsigned char>(value.at(at + 4))))
            return 5;
        return 2 + utf8Length(value, at + 2);
    }
    return utf8Length(value, at);
}

} // namespace

QList<QByteArray> dxfTableCellChunks(const QByteArray &value)
{
    QList<QByteArray> chunks;
    if (value.size() <= dxfTableCellChunkBytes)
        return {value};
    qsizetype start = 0;
    qsizetype at = 0;
    while (at < value.size()) {
        qsizetype length = tokenLength(value, at);
        if (length > dxfTableCellChunkBytes)
            length = utf8Length(value, at);
        if (at + length - start > dxfTableCellChunkBytes) {
            chunks.append(value.mid(start, at - start));
            start = at;
        }
        at += length;
    }
    chunks.append(value.mid(start));
    return chunks;
}

DxfTableCellWalks::DxfTableCellWalks(DxfRecordPass &pass)
    : m_pass(pass)
{
}

void DxfTableCellWalks::visit(const DxfTextLocation &location, const DxfRecordView &view)
{
    if (!location.tableCellText)
        return;
    const std::lock_guard lock(m_mutex);
    if (m_cells.find(&location) == m_cells.end())
        m_cells.emplace(&location, walk(location, view));
}

DxfTableCellWalks::Cell DxfTableCellWalks::walk(const DxfTextLocation &location, const DxfRecordView &view)
{
    Cell cell;
    const DxfValueSlots &slots = location.valueSlots;
    if (slots.isEmpty() || slots.constLast().groupCode != 1) {
        cell.reason = QStringLiteral("no cell text slot.");
        return cell;
    }
    if (view.error != DxfRecordView::Error::None) {
        cell.reason = QStringLiteral("the drawing cannot be read.");
        return cell;
    }
    const qint64 base = location.entityStart;
    const qint64 recordEnd = base + view.record.size();
    // Read as the text index reads them, whatever the line ends.
    if (m_pairsStart != base || m_pairsEnd != recordEnd) {
        m_pairs.read(view.record, base);
        m_pairsStart = base;
        m_pairsEnd = recordEnd;
    }
    const std::vector<DxfSpanPair> &pairs = m_pairs.pairs;
    const auto first = std::lower_bound(pairs.begin(), pairs.end(), slots.constFirst().offset,
                                        [](const DxfSpanPair &pair, qint64 at) { return pair.valueOffset < at; });
    const auto unexpected = [&cell] {
        cell.reason = QStringLiteral("unexpected cell text pairs.");
        return cell;
    };
    if (pairs.end() - first < slots.size())
        return unexpected();
    for (qsizetype i = 0; i < slots.size(); ++i) {
        const DxfValueSlot &slot = slots.at(i);
        const DxfSpanPair &pair = *(first + i);
        if (pair.code != slot.groupCode || pair.valueOffset != slot.offset || pair.valueLength != slot.length
            || (slot.groupCode == 1) != (i + 1 == slots.size()))
            return unexpected();
        (slot.groupCode == 1 ? cell.textCode : cell.chunkCode) =
            view.record.sliced(pair.codeOffset - base, pair.codeLength).toByteArray();
    }
    const DxfSpanPair &head = *first;
    cell.start = head.codeOffset;
    cell.end = slots.constLast().offset + slots.constLast().length;
    cell.lineEnd = view.record.sliced(head.codeOffset + head.codeLength - base,
                                      head.valueOffset - head.codeOffset - head.codeLength)
                       .toByteArray();
    // A cell that had no chunks names group 2 as it names group 1.
    if (cell.chunkCode.isEmpty()) {
        cell.chunkCode = cell.textCode;
        cell.chunkCode[cell.chunkCode.indexOf('1')] = '2';
    }
    return cell;
}

bool DxfTableCellWalks::plan(const DxfTextLocation &location, const QByteArray &value, DxfByteEdit *edit,
                             QString *error)
{
    const auto refuse = [&](const QString &reason) {
        *error = QStringLiteral("Table cell write failed for %1: %2").arg(location.id, reason);
        return false;
    };
    if (!location.tableCellText)
        return refuse(QStringLiteral("no cell text slot."));
    if (value.isEmpty() || value.contains('\n') || value.contains('\r'))
        return refuse(QStringLiteral("the value is not one line."));

    const std::lock_guard lock(m_mutex);
    auto found = m_cells.find(&location);
    if (found == m_cells.end()) {
        QByteArray storage;
        const DxfRecordView view = m_pass.readOne(location, &storage);
        found = m_cells.emplace(&location, walk(location, view)).first;
    }
    const Cell &cell = found->second;
    if (!cell.reason.isEmpty())
        return refuse(cell.reason);

    const QList<QByteArray> chunks = dxfTableCellChunks(value);
    QByteArray written;
    written.reserve(value.size() + chunks.size() * (cell.chunkCode.size() + 2 * cell.lineEnd.size()));
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        written += i + 1 == chunks.size() ? cell.textCode : cell.chunkCode;
        written += cell.lineEnd;
        written += chunks.at(i);
        if (i + 1 < chunks.size())
            written += cell.lineEnd;
    }
    *edit = DxfByteEdit{cell.start, cell.end - cell.start, written};
    return true;
}
