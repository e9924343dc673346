#pragma once

#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <utility>

// What the ASCII DXF pass collects of one entity record, and the context it
// shares with the per-entity text extraction. Internal to the parser.
namespace DxfRecordCollector {

enum class Kind { None, Text, SubTextHolder, Insert, Block, Line, LwPolyline };

struct Slot
{
    int code = 0;
    QString text;
    qint64 offset = 0;
    qint64 length = 0;
};

// The 32 codes whose first occurrence is kept, in table order.
constexpr std::array<int, 32> firstValueCodes = {
    1, 2, 3, 5, 7, 8, 10, 11, 20, 21, 30, 31, 40, 41, 42, 43,
    44, 50, 51, 60, 62, 66, 67, 70, 71, 72, 73, 210, 220, 230, 330, 410,
};

int firstValueIndex(int code); // -1 when not a first-value code
bool isGeometryCode(int code);

struct Record
{
    Kind kind = Kind::None;
    QString type;
    QString section;
    QString blockName;
    int textGroupCode = 1;
    std::array<QString, 32> firstValues;
    std::array<bool, 32> hasFirst{};
    QList<Slot> valueSlots;
    QList<Slot> geometrySlots;
    qint64 start = -1;
    bool cellValuePending = false;
    bool contextData = false;
    bool leaderTextTaken = false;
    qsizetype embeddedMark = -1; // geometry slots before "Embedded Object"
    // LINE and LWPOLYLINE keep only their coordinates (codes 10, 20, 11, 21),
    // parsed on the fly: they are the bulk of a drawing.
    QList<std::pair<int, double>> coordinates;

    bool has(int code) const;
    QString first(int code) const; // empty when absent
    void reset();
};

struct Context
{
    QString currentBlock;
    bool pendingInsert = false;
    QString pendingInsertHandle;
    QString pendingInsertBlock;
    int attributeMode = 1;
    quint64 syntheticHandle = 1;
    // Layer names of axis segments, shared so that a million segments do
    // not hold a million copies of a handful of names.
    QHash<QString, QString> layerNames;
};

// Turns a finished record into texts, locations, segments or context.
void finishRecord(const Record &record, qint64 endOffset, Context &context, ParseResult &result);

} // namespace DxfRecordCollector
