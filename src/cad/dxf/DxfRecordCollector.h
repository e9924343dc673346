#pragma once

#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVarLengthArray>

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

// One text's properties in the order they are set, before they become a
// map; keys are indices into the extraction's key table.
using PropertyList = QVarLengthArray<std::pair<int, QVariant>, 40>;

// Texts whose properties agree in every key, type and value share one
// implicitly shared map: most texts of a drawing differ only in position
// and content, so a map per text would be most of a parse's memory.
class PropertyMapCache
{
public:
    QVariantMap mapFor(const PropertyList &list);

private:
    struct Entry
    {
        QList<std::pair<int, QVariant>> values;
        QVariantMap map;
    };
    QHash<size_t, Entry> m_entries;
};

struct Context
{
    QString currentBlock;
    bool pendingInsert = false;
    QString pendingInsertHandle;
    QString pendingInsertBlock;
    int attributeMode = 1;
    quint64 syntheticHandle = 1;
    // Layer and style names, shared so that a million segments or texts do
    // not hold a million copies of a handful of names.
    QHash<QString, QString> names;
    // Record type names, shared by every record of one type.
    QHash<QByteArray, QString> typeNames;
    PropertyMapCache properties;

    const QString &sharedName(const QString &name);
    const QString &typeName(const QByteArray &type);
};

// Sets the given properties on every entity; entities that shared one
// property map still share one afterwards.
void setSharedProperties(QList<TextEntity> &entities, const QList<std::pair<QString, QVariant>> &values);

// Turns a finished record into texts, locations, segments or context.
void finishRecord(const Record &record, qint64 endOffset, Context &context, ParseResult &result);

} // namespace DxfRecordCollector
