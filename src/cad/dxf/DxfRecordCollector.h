#pragma once

#include "base/AsciiBytes.h"
#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// What the ASCII DXF pass collects of one entity record, and the context it
// shares with the per-entity text extraction. Internal to the parser.
namespace DxfRecordCollector {

// SkippedLine: a LINE or LWPOLYLINE whose segment the parse leaves out; its
// values are still checked against the code page.
enum class Kind { None, Text, SubTextHolder, Insert, Block, Line, LwPolyline, SkippedLine };

// Record types the parser tells apart, decided once per record.
enum class RecordType : quint8 {
    Other, Eof, EndSec, SeqEnd, Section, Block, EndBlk, Insert, Line, LwPolyline,
    Text, MText, Attrib, Attdef, Dimension, Tolerance, AcadTable, MultiLeader,
};

// The record type of an upper-cased, trimmed group-0 value.
RecordType recordTypeOf(QByteArrayView upper);
// The type's name as written in locations and properties ("MTEXT", ...).
const QString &recordTypeName(RecordType type);

// A value that becomes text: decoded, with its place in the file.
struct Slot
{
    int code = 0;
    QString text;
    qint64 offset = 0;
    qint64 length = 0;
};

// A geometry value: its place, and its number for the codes the text
// extraction reads (rotation, direction, extrusion); 0 for the others.
struct GeometrySlot
{
    int code = 0;
    double number = 0.0;
    qint64 offset = 0;
    qint64 length = 0;
};

// The first occurrence of the codes the extraction reads, kept typed:
// strings decoded, numbers parsed once from the bytes.
enum class FirstKind : quint8 { None, String, Number, Integer };

struct FirstCode
{
    FirstKind kind = FirstKind::None;
    quint8 index = 0; // into the record's array of that kind
};

// The code tables, made at compile time: the parse asks them for every
// group pair, so the lookups are inline.
struct CodeTables
{
    static constexpr int maxCode = 1100;
    // The first-value codes of the old table (all decoded, so all checked
    // against the code page), and the typed subset the extraction reads.
    static constexpr std::array<int, 32> checkedFirstCodes = {
        1, 2, 3, 5, 7, 8, 10, 11, 20, 21, 30, 31, 40, 41, 42, 43,
        44, 50, 51, 60, 62, 66, 67, 70, 71, 72, 73, 210, 220, 230, 330, 410,
    };
    static constexpr std::array<int, 7> stringCodes = {2, 3, 5, 7, 8, 330, 410};
    static constexpr std::array<int, 10> numberCodes = {10, 20, 30, 11, 21, 40, 41, 42, 43, 44};
    static constexpr std::array<int, 6> integerCodes = {60, 67, 70, 71, 72, 73};

    std::array<FirstCode, maxCode> first{};
    std::array<qint8, maxCode> checked{};
    std::array<bool, maxCode> geometry{};
    std::array<bool, maxCode> readGeometry{};
    std::array<bool, maxCode> styleScanned{};

    constexpr CodeTables()
    {
        for (size_t i = 0; i < stringCodes.size(); ++i)
            first[size_t(stringCodes[i])] = FirstCode{FirstKind::String, quint8(i)};
        for (size_t i = 0; i < numberCodes.size(); ++i)
            first[size_t(numberCodes[i])] = FirstCode{FirstKind::Number, quint8(i)};
        for (size_t i = 0; i < integerCodes.size(); ++i)
            first[size_t(integerCodes[i])] = FirstCode{FirstKind::Integer, quint8(i)};
        for (qint8 &entry : checked)
            entry = -1;
        for (size_t i = 0; i < checkedFirstCodes.size(); ++i)
            checked[size_t(checkedFirstCodes[i])] = qint8(i);
        for (int code : {10, 11, 20, 21, 30, 31, 40, 41, 42, 43, 44, 48, 49, 50, 51, 62, 67, 71, 72, 73,
                         75, 76, 78, 79, 210, 220, 230, 330, 410})
            geometry[size_t(code)] = true;
        for (int code : {50, 11, 21, 31, 210, 220, 230})
            readGeometry[size_t(code)] = true;
        for (int code : {1, 3, 5, 7, 100, 101, 102})
            styleScanned[size_t(code)] = true;
        for (int code = 1000; code < maxCode; ++code)
            styleScanned[size_t(code)] = true;
    }
};

inline constexpr CodeTables codeTables{};

inline FirstCode firstCode(int code)
{
    return code >= 0 && code < CodeTables::maxCode ? codeTables.first[size_t(code)] : FirstCode{};
}

inline bool isGeometryCode(int code)
{
    return code >= 0 && code < CodeTables::maxCode && codeTables.geometry[size_t(code)];
}

// Geometry codes whose number the extraction reads.
inline bool isReadGeometryCode(int code)
{
    return code >= 0 && code < CodeTables::maxCode && codeTables.readGeometry[size_t(code)];
}

// Codes that can change a StyleScan (all others leave it as it is).
inline bool isStyleScanCode(int code)
{
    return code < 0 || code >= CodeTables::maxCode || codeTables.styleScanned[size_t(code)];
}

// Index among the codes whose first value is always decoded (and so checked
// against the code page); -1 for other codes.
inline int checkedFirstIndex(int code)
{
    return code >= 0 && code < CodeTables::maxCode ? codeTables.checked[size_t(code)] : -1;
}

double toNumber(const QString &text);
int toInt(const QString &text);
// The same readings straight from ASCII bytes; false when the bytes need
// the general (QString) reading.
bool numberFromAscii(QByteArrayView bytes, double *value);
bool intFromAscii(QByteArrayView bytes, int *value);
// Trimmed [+-]digits[.digits] of at most 19 digits (the usual coordinate),
// read exactly as from_chars reads it; false for anything else.
bool shortDecimal(QByteArrayView view, double *value);

// ASCII white space (as QByteArrayView::trimmed counts it) trimmed, in line:
// asked of many values per record.
inline QByteArrayView trimmedAscii(QByteArrayView bytes)
{
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    while (begin < end && zvk::ascii::is_space(uchar(bytes[begin])))
        ++begin;
    while (end > begin && zvk::ascii::is_space(uchar(bytes[end - 1])))
        --end;
    return bytes.sliced(begin, end - begin);
}

// Follows a styled text record's pairs as the style plan reads them, to
// leave DxfStyleFacts behind: group 7 outside 102 groups, the one handle,
// the first text group; stops at extended data or an embedded object.
struct StyleScan
{
    bool active = false;
    bool stopped = false;
    bool failed = false;
    bool mtext = false;
    bool lastSubclassIsEntity = false;
    bool hasTextGroup = false;
    int depth = 0;
    int handles = 0;
    int styles = 0;
    qint64 handleOffset = -1;
    qint64 handleLength = 0;
    qint64 styleOffset = -1;
    qint64 styleLength = 0;
    qint64 firstTextCode = -1;

    // `typeMatches`: the group 0 value, trimmed, is the type name as written.
    void start(bool isMText, bool typeMatches)
    {
        *this = StyleScan();
        active = true;
        mtext = isMText;
        failed = !typeMatches;
    }

    // Called for every pair of the record after its group 0; cheap for the
    // many pairs it does not look at.
    Q_ALWAYS_INLINE void take(int code, QByteArrayView value, qint64 codeOffset, qint64 valueOffset)
    {
        if (!active || stopped || failed)
            return;
        if (code >= 1000) {
            stopped = true;
            return;
        }
        if (code == 102) {
            const QByteArrayView trimmed = trimmedAscii(value);
            if (trimmed.startsWith('{'))
                ++depth;
            else if (is(trimmed, "}") && depth > 0)
                --depth;
            else
                failed = true;
            return;
        }
        if (depth > 0) {
            failed = code == 1 || code == 3 || code == 7;
            return;
        }
        switch (code) {
        case 5:
            failed = ++handles > 1;
            handleOffset = valueOffset;
            handleLength = value.size();
            break;
        case 100: {
            const QByteArrayView trimmed = trimmedAscii(value);
            lastSubclassIsEntity = is(trimmed, "AcDbEntity");
            failed = !(lastSubclassIsEntity || is(trimmed, "AcDbText") || is(trimmed, "AcDbMText")
                       || is(trimmed, "AcDbAttribute") || is(trimmed, "AcDbAttributeDefinition"));
            break;
        }
        case 101:
            failed = !mtext || !is(trimmedAscii(value), "Embedded Object");
            stopped = true;
            break;
        case 7:
            failed = ++styles > 1 || lastSubclassIsEntity;
            styleOffset = valueOffset;
            styleLength = value.size();
            break;
        case 1:
        case 3:
            if (code == 3 && !mtext)
                break;
            if (firstTextCode < 0)
                firstTextCode = codeOffset;
            if (code == 1)
                hasTextGroup = true;
            break;
        default:
            break;
        }
    }

    // The bytes are the literal's; compared in line.
    template<size_t N>
    static bool is(QByteArrayView bytes, const char (&literal)[N])
    {
        return bytes.size() == qsizetype(N - 1) && std::memcmp(bytes.data(), literal, N - 1) == 0;
    }

    // The facts of a finished record that starts at `recordStart`.
    DxfStyleFacts facts(qint64 recordStart) const;
};

struct Record
{
    static constexpr int stringCount = 7;  // 2, 3, 5, 7, 8, 330, 410
    static constexpr int numberCount = 10; // 10, 20, 30, 11, 21, 40, 41, 42, 43, 44
    static constexpr int integerCount = 6; // 60, 67, 70, 71, 72, 73

    Kind kind = Kind::None;
    RecordType type = RecordType::Other;
    QString section;
    QString blockName;
    int textGroupCode = 1;
    std::array<QString, stringCount> strings;
    std::array<double, numberCount> numbers{};
    std::array<int, integerCount> integers{};
    quint32 stringsSet = 0; // bit per index: reset clears only these
    quint32 numbersSet = 0;
    quint32 integersSet = 0;
    quint32 checkedSeen = 0; // bit per checkedFirstIndex
    QList<Slot> valueSlots;
    QList<GeometrySlot> geometrySlots;
    qint64 start = -1;
    bool cellValuePending = false;
    // Tables as AutoCAD 2000-2006 write them have no CELL_VALUE records:
    // each cell (group 171) holds its text in group 1, a long one after
    // group-2 chunks.
    bool tableHasCellValues = false;
    bool tableCellOpen = false;
    int tableCellChunks = 0; // group-2 slots of the open cell, last in valueSlots
    bool contextData = false;
    bool leaderTextTaken = false;
    qsizetype embeddedMark = -1; // geometry slots before "Embedded Object"
    // LINE and LWPOLYLINE keep only their coordinates (codes 10, 20, 11, 21),
    // parsed on the fly: they are the bulk of a drawing.
    QList<std::pair<int, double>> coordinates;
    StyleScan style; // TEXT, MTEXT, ATTRIB and ATTDEF records

    const QString &typeName() const { return recordTypeName(type); }
    bool hasFirst(int code) const;
    const QString &string(int code) const; // empty when absent
    double number(int code) const;         // 0 when absent
    int integer(int code) const;           // 0 when absent
    void reset();
};

// Texts whose categorical properties agree share one implicitly shared
// map; per-text numbers live in TextProperties' typed part.
struct TextCategory
{
    RecordType type = RecordType::Other;
    QString dxfSection;
    int textGroupCode = 1;
    bool usesDirection = false;
    bool hasExtrusion = false;
    int attachmentPoint = 0;
    int horizontalAlignment = 0;
    int verticalAlignment = 0;
    int paperSpace = 0;
    QString layoutName;
    bool isAttribute = false;
    int attributeFlags = 0;
    QString attributeTag;
    QString attributePrompt; // ATTDEF only
    bool hasInsertBlockName = false;
    QString insertBlockName;
    int subTextIndex = -1;

    bool operator==(const TextCategory &other) const;
};

size_t qHash(const TextCategory &category, size_t seed = 0);

class PropertyMapCache
{
public:
    QVariantMap mapFor(const TextCategory &category);

private:
    QHash<TextCategory, QVariantMap> m_maps;
};

// Text records per handle so far, handles compared case-insensitively. A
// handle of up to 16 hex digits without a leading zero (nearly all) is
// keyed by its value, with no upper-cased copy per record; any other by its
// upper case.
class DxfHandleUses
{
public:
    // The uses before this one; counts this one.
    int take(const QString &handle)
    {
        const qsizetype size = handle.size();
        const char16_t *data = reinterpret_cast<const char16_t *>(handle.constData());
        bool byValue = size > 0 && size <= 16 && (size == 1 || data[0] != u'0');
        quint64 value = 0;
        for (qsizetype i = 0; byValue && i < size; ++i) {
            const char16_t c = data[i];
            const int digit = c >= u'0' && c <= u'9' ? c - u'0'
                : c >= u'A' && c <= u'F'             ? c - u'A' + 10
                : c >= u'a' && c <= u'f'             ? c - u'a' + 10
                                                     : -1;
            byValue = digit >= 0;
            value = (value << 4) | quint64(digit & 15);
        }
        return byValue ? takeValue(value) : m_byName[handle.toUpper()]++;
    }

private:
    struct Slot
    {
        quint64 value = 0;
        int uses = 0; // 0: a free slot
    };

    // Open addressing, at most half full: one probe for nearly every
    // record, and no node per handle.
    int takeValue(quint64 value)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        Slot &slot = find(value);
        if (slot.uses == 0) {
            slot.value = value;
            ++m_count;
        }
        return slot.uses++;
    }

    Slot &find(quint64 value)
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = size_t((value * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (m_slots[i].uses != 0 && m_slots[i].value != value)
            i = (i + 1) & mask;
        return m_slots[i];
    }

    void grow()
    {
        std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(std::max<size_t>(64, m_slots.size() * 2)));
        for (const Slot &slot : old) {
            if (slot.uses != 0)
                find(slot.value) = slot;
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    QHash<QString, int> m_byName;
};

struct Context
{
    bool textFacts = true; // see NativeDxfParseOptions
    bool textLocations = true;
    QString currentBlock;
    bool pendingInsert = false;
    QString pendingInsertHandle;
    QString pendingInsertBlock;
    int attributeMode = 1;
    quint64 syntheticHandle = 1;
    quint64 lastSyntheticText = 0; // the number of the last numbered record that gave a text
    DxfHandleUses idUses;          // text records per handle so far
    // Layer and style names, shared so that a million segments or texts do
    // not hold a million copies of a handful of names.
    QHash<QString, QString> names;
    QString lastName; // the last name asked for, and its shared string
    QString lastShared;
    PropertyMapCache properties;
    DxfGeometrySlotPool geometrySlots;
    // Texts' typed facts, allocated a block at a time: each text holds a
    // share of its block instead of an allocation of its own. The block
    // keeps the owner handles and block names its texts refer to.
    QExplicitlySharedDataPointer<DxfTextNumberBlock> numberBlock;

    const QString &sharedName(const QString &name);
    // A new text's numbers, in the current block (a new one when full).
    DxfTextNumbers &newNumbers();
    // Stores `value` for `numbers` (the newest); values go in Value order.
    void setNumber(DxfTextNumbers &numbers, DxfTextNumbers::Value which, double value);
    DxfTextNumbers::Rare &rareFacts(DxfTextNumbers &numbers);
    // The index of `name` among the current block's names.
    quint32 blockNameIndex(const QString &name);
};

// Sets the given properties on every entity; entities that shared one
// property map still share one afterwards.
void setSharedProperties(QList<TextEntity> &entities, const QList<std::pair<QString, QVariant>> &values);

// Turns a finished record into texts, locations, segments or context.
void finishRecord(const Record &record, qint64 endOffset, Context &context, ParseResult &result);

} // namespace DxfRecordCollector
