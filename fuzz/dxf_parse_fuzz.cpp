// libFuzzer target: arbitrary bytes through the pair reader and the ASCII
// DXF parser (memory input), checking the text index invariants.

#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfTextCodecs.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // This is a deep copy, so the reader and the parser both work on memory that does not belong
    // to the fuzzer.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The input length picks the line-end search, which lets both modes run without spending an
    // input byte on the choice.
    DxfPairStreamReader reader(&buffer, size % 2 ? DxfPairStreamReader::LineEndSearch::ByteScan
                                                 : DxfPairStreamReader::LineEndSearch::NearestOfLfAndCr);
    DxfPairRecord record;
    QString error;
    qint64 previousEnd = 0;
    // A length divisible by 3 passes a filter that accepts code 1 only; other lengths pass none.
    // The unary plus turns the lambda into a function pointer, so that both branches of the
    // conditional have a common type.
    while (reader.next(&record, &error, size % 3 ? nullptr : +[](int code) { return code == 1; })) {
        // Records must advance through the file without overlapping: after one that ends at 12,
        // the next code may start at 12 or later, but not at 11.
        if (record.codeOffset < previousEnd || record.nextOffset > qint64(size) || record.valueOffset < record.codeOffset)
            std::abort();
        previousEnd = record.nextOffset;
    }

    // The text rules on the raw bytes: escapes never grow the text, and the
    // projection never invents characters.
    const QString latin1 = QString::fromLatin1(bytes);
    if (DxfTextCodecs::resolveEscapes(latin1).size() > latin1.size()
        || MTextPlainTextProjection::visibleText(latin1).size() > latin1.size())
        std::abort();

    const ParseResult result = NativeDxfParser().parseFromMemory(bytes);
    if (result.success) {
        // Entities and text locations must match in number, and the indexed size must be the full
        // input length.
        if (result.entities.size() != result.textLocations.size() || result.indexedSize != qint64(size))
            std::abort();
        for (const DxfTextLocation &location : result.textLocations) {
            for (const DxfValueSlot &slot : location.valueSlots) {
                // Each value slot has to lie wholly inside the byte range of its own entity;
                // ending exactly at entityEnd is allowed.
                if (slot.offset < location.entityStart || slot.offset + slot.length > location.entityEnd)
                    std::abort();
            }
        }
    } else if (result.errorMessage.isEmpty()) {
        std::abort();
    }
    return 0;
}
