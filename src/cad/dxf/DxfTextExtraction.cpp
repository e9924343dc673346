#include "cad/dxf/DxfRecordCollector.h"

#include "cad/dxf/DxfTextCodecs.h"

#include <QVariant>

#include <cmath>

namespace DxfRecordCollector {

namespace {

constexpr int maxCode = 1100;

struct CodeTables
{
    std::array<qint8, maxCode> firstIndex{};
    std::array<bool, maxCode> geometry{};

    CodeTables()
    {
        firstIndex.fill(-1);
        for (size_t i = 0; i < firstValueCodes.size(); ++i)
            firstIndex[size_t(firstValueCodes[i])] = qint8(i);
        for (int code : {10, 11, 20, 21, 30, 31, 40, 41, 42, 43, 44, 48, 49, 50, 51, 62, 67, 71, 72, 73,
                         75, 76, 78, 79, 210, 220, 230, 330, 410})
            geometry[size_t(code)] = true;
    }
};

const CodeTables &tables()
{
    static const CodeTables instance;
    return instance;
}

double toNumber(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok ? value : 0.0;
}

int toInt(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

// Two coordinates are equal within a relative 1e-12 (shifted by one so that
// values around zero compare sensibly).
bool nearlyEqual(double a, double b)
{
    const double p = a + 1.0;
    const double q = b + 1.0;
    return std::abs(p - q) * 1e12 <= std::min(std::abs(p), std::abs(q));
}

void addSegment(double x1, double y1, double x2, double y2, const Record &record, Context &context,
                ParseResult &result)
{
    if (nearlyEqual(x1, x2) && nearlyEqual(y1, y2))
        return;
    CadAxisSegment segment;
    segment.x1 = x1;
    segment.y1 = y1;
    segment.x2 = x2;
    segment.y2 = y2;
    QString layer = record.first(8);
    if (layer.isEmpty())
        layer = QStringLiteral("0");
    auto known = context.layerNames.constFind(layer);
    if (known == context.layerNames.cend())
        known = context.layerNames.insert(layer, layer);
    segment.layer = known.value();
    segment.dxfSection = record.section;
    result.axisSegments.append(segment);
}

void finishLine(const Record &record, Context &context, ParseResult &result)
{
    double values[4] = {0, 0, 0, 0}; // first 10, 20, 11, 21
    bool seen[4] = {false, false, false, false};
    for (const auto &[code, value] : record.coordinates) {
        const int slot = code == 10 ? 0 : code == 20 ? 1 : code == 11 ? 2 : 3;
        if (!seen[slot]) {
            seen[slot] = true;
            values[slot] = value;
        }
    }
    addSegment(values[0], values[1], values[2], values[3], record, context, result);
}

void finishPolyline(const Record &record, Context &context, ParseResult &result)
{
    QList<std::pair<double, double>> vertices;
    bool pendingX = false;
    double x = 0.0;
    for (const auto &[code, value] : record.coordinates) {
        if (code == 10) {
            pendingX = true;
            x = value;
        } else if (code == 20 && pendingX) {
            vertices.append({x, value});
            pendingX = false;
        }
    }
    for (qsizetype i = 0; i + 1 < vertices.size(); ++i)
        addSegment(vertices[i].first, vertices[i].second, vertices[i + 1].first, vertices[i + 1].second, record, context,
                   result);
    bool ok = false;
    const int flags = record.first(70).trimmed().toInt(&ok);
    if (ok && (flags & 1) && vertices.size() > 2)
        addSegment(vertices.last().first, vertices.last().second, vertices.first().first, vertices.first().second,
                   record, context, result);
}

struct Orientation
{
    double rotation = 0.0;
    bool usesDirection = false;
    double directionX = 0.0;
    double directionY = 0.0;
    double directionZ = 0.0;
    bool hasExtrusion = false;
    double extrusion[3] = {0.0, 0.0, 1.0};
};

Orientation orientationOf(const Record &record, bool isMText)
{
    Orientation o;
    qsizetype limit = record.geometrySlots.size();
    if (isMText && record.embeddedMark >= 0)
        limit = qMin(limit, record.embeddedMark);
    bool columnSeen = false;
    qsizetype rotationPos = -1;
    bool has11 = false;
    bool has21 = false;
    qsizetype directionPos = -1;
    double direction[3] = {0.0, 0.0, 0.0};
    for (qsizetype i = 0; i < limit; ++i) {
        const Slot &slot = record.geometrySlots.at(i);
        switch (slot.code) {
        case 48: case 49: case 75: case 76: case 78: case 79:
            columnSeen = true;
            break;
        case 50:
            if (!columnSeen && rotationPos < 0) {
                rotationPos = i;
                o.rotation = toNumber(slot.text);
            }
            break;
        case 11: case 21: case 31:
            direction[slot.code == 11 ? 0 : slot.code == 21 ? 1 : 2] = toNumber(slot.text);
            has11 = has11 || slot.code == 11;
            has21 = has21 || slot.code == 21;
            directionPos = i;
            break;
        case 210: case 220: case 230:
            o.hasExtrusion = true;
            o.extrusion[slot.code == 210 ? 0 : slot.code == 220 ? 1 : 2] = toNumber(slot.text);
            break;
        default:
            break;
        }
    }
    if (isMText && has11 && has21 && (rotationPos < 0 || directionPos > rotationPos)) {
        o.usesDirection = true;
        o.directionX = direction[0];
        o.directionY = direction[1];
        o.directionZ = direction[2];
        if (std::abs(o.directionX) > 1e-12 || std::abs(o.directionY) > 1e-12) {
            double angle = std::atan2(o.directionY, o.directionX) * 57.29577951308232;
            if (angle < 0)
                angle += 360.0;
            o.rotation = angle;
        }
    }
    return o;
}

struct Extracted
{
    QString id;
    QString text;
    int textGroupCode = 1;
    QList<const Slot *> slots;
    int subTextIndex = -1; // >= 0 for sub-texts
};

void appendText(const Record &record, const Extracted &item, const QString &handle, qint64 endOffset,
                const Context &context, ParseResult &result)
{
    const bool isMText = record.type == QLatin1String("MTEXT");
    const bool isAttribute = record.type == QLatin1String("ATTRIB") || record.type == QLatin1String("ATTDEF");

    TextEntity entity;
    entity.id = item.id;
    entity.text = item.text;
    entity.x = toNumber(record.first(10));
    entity.y = toNumber(record.first(20));
    const QString layer = record.first(8);
    entity.layer = layer.isEmpty() ? QStringLiteral("0") : layer;
    const QString style = record.first(7);
    entity.style = style.isEmpty() ? QStringLiteral("STANDARD") : style;
    entity.width = toNumber(record.first(41));
    entity.height = toNumber(record.first(40));

    const Orientation o = orientationOf(record, isMText);
    const QString owner = record.first(330).trimmed().toUpper();

    QVariantMap &p = entity.properties;
    p.insert(QStringLiteral("entityType"), record.type);
    p.insert(QStringLiteral("dxfSection"), record.section);
    p.insert(QStringLiteral("textGroupCode"), item.textGroupCode);
    p.insert(QStringLiteral("visibilityFlag"), 0);
    p.insert(QStringLiteral("rotation"), o.rotation);
    p.insert(QStringLiteral("sourceZ"), toNumber(record.first(30)));
    p.insert(QStringLiteral("mtextUsesDirectionVector"), o.usesDirection);
    if (o.usesDirection) {
        p.insert(QStringLiteral("mtextDirectionX"), o.directionX);
        p.insert(QStringLiteral("mtextDirectionY"), o.directionY);
        p.insert(QStringLiteral("mtextDirectionZ"), o.directionZ);
    }
    p.insert(QStringLiteral("hasExtrusion"), o.hasExtrusion);
    if (o.hasExtrusion) {
        p.insert(QStringLiteral("extrusionX"), o.extrusion[0]);
        p.insert(QStringLiteral("extrusionY"), o.extrusion[1]);
        p.insert(QStringLiteral("extrusionZ"), o.extrusion[2]);
    }
    p.insert(QStringLiteral("widthFactor"), toNumber(record.first(41)));
    p.insert(QStringLiteral("attachmentPoint"), toInt(record.first(71)));
    p.insert(QStringLiteral("horizontalAlignment"), toInt(record.first(72)));
    p.insert(QStringLiteral("verticalAlignment"), toInt(record.first(73)));
    p.insert(QStringLiteral("alignX"), toNumber(record.first(11)));
    p.insert(QStringLiteral("alignY"), toNumber(record.first(21)));
    p.insert(QStringLiteral("definedHeight"), toNumber(record.first(43)));
    p.insert(QStringLiteral("actualWidth"), toNumber(record.first(42)));
    p.insert(QStringLiteral("actualHeight"), toNumber(record.first(43)));
    p.insert(QStringLiteral("lineSpacingFactor"), toNumber(record.first(44)));
    p.insert(QStringLiteral("paperSpace"), toInt(record.first(67)));
    p.insert(QStringLiteral("layoutName"), record.first(410));
    if (!owner.isEmpty() || isAttribute)
        p.insert(QStringLiteral("ownerHandle"), owner);
    if (isAttribute) {
        p.insert(QStringLiteral("attributeFlags"), toInt(record.first(70)));
        p.insert(QStringLiteral("attributeTag"), DxfTextCodecs::resolveEscapes(record.first(2)));
        if (record.type == QLatin1String("ATTDEF")) {
            p.insert(QStringLiteral("attributePrompt"), DxfTextCodecs::resolveEscapes(record.first(3)));
        } else {
            p.insert(QStringLiteral("insertHandle"), owner);
            if (context.pendingInsert && owner == context.pendingInsertHandle)
                p.insert(QStringLiteral("insertBlockName"), context.pendingInsertBlock);
        }
    }
    if (!record.blockName.isEmpty())
        p.insert(QStringLiteral("blockName"), record.blockName);
    if (item.subTextIndex >= 0) {
        p.insert(QStringLiteral("sourceEntityHandle"), handle.toUpper());
        p.insert(QStringLiteral("subTextIndex"), item.subTextIndex);
    }

    DxfTextLocation location;
    location.id = item.id.toUpper();
    location.entityType = record.type;
    location.valueSlots.reserve(item.slots.size());
    for (const Slot *slot : item.slots)
        location.valueSlots.append(DxfValueSlot{slot->code, slot->offset, slot->length});
    location.geometrySlots.reserve(record.geometrySlots.size());
    for (const Slot &slot : record.geometrySlots)
        location.geometrySlots.append(DxfValueSlot{slot.code, slot.offset, slot.length});
    location.entityStart = record.start;
    location.entityEnd = endOffset;
    location.dxfSection = record.section;
    location.blockName = record.blockName;
    location.ownerHandle = owner;

    result.entities.append(std::move(entity));
    result.textLocations.append(std::move(location));
}

bool isVisible(const Record &record, const Context &context)
{
    if (toInt(record.first(60)) != 0)
        return false;
    if (record.type == QLatin1String("ATTRIB") || record.type == QLatin1String("ATTDEF")) {
        const int flags = toInt(record.first(70));
        if (context.attributeMode == 2)
            return true;
        return context.attributeMode == 1 && (flags & 1) == 0;
    }
    return true;
}

void finishTexts(const Record &record, qint64 endOffset, Context &context, ParseResult &result)
{
    if (!isVisible(record, context))
        return;
    QString handle = record.first(5).trimmed();
    if (handle.isEmpty())
        handle = QString::number(context.syntheticHandle++, 16).toUpper();

    if (record.kind == Kind::SubTextHolder) {
        QList<Extracted> kept;
        for (const Slot &slot : record.valueSlots) {
            const QString text = DxfTextCodecs::resolveEscapes(slot.text);
            if (text.trimmed().isEmpty())
                continue;
            Extracted item;
            item.text = text;
            item.textGroupCode = slot.code;
            item.slots.append(&slot);
            item.subTextIndex = int(kept.size());
            kept.append(item);
        }
        const bool isTable = record.type == QLatin1String("ACAD_TABLE");
        const QString marker = isTable ? QStringLiteral("TB") : QStringLiteral("TX");
        for (Extracted &item : kept) {
            if (isTable || kept.size() > 1)
                item.id = QStringLiteral("%1~%2%3").arg(handle, marker).arg(item.subTextIndex, 4, 10, QLatin1Char('0'));
            else
                item.id = handle;
            appendText(record, item, handle, endOffset, context, result);
        }
        return;
    }

    Extracted item;
    item.id = handle;
    item.textGroupCode = record.textGroupCode;
    if (record.type == QLatin1String("MTEXT")) {
        for (const Slot &slot : record.valueSlots)
            item.text += slot.text;
    } else {
        for (const Slot &slot : record.valueSlots) {
            if (!slot.text.isEmpty()) {
                item.text = slot.text;
                break;
            }
        }
    }
    item.text = DxfTextCodecs::resolveEscapes(item.text);
    if (item.text.isEmpty())
        return;
    for (const Slot &slot : record.valueSlots)
        item.slots.append(&slot);
    appendText(record, item, handle, endOffset, context, result);
}

} // namespace

int firstValueIndex(int code)
{
    return code >= 0 && code < maxCode ? tables().firstIndex[size_t(code)] : -1;
}

bool isGeometryCode(int code)
{
    return code >= 0 && code < maxCode && tables().geometry[size_t(code)];
}

bool Record::has(int code) const
{
    const int index = firstValueIndex(code);
    return index >= 0 && hasFirst[size_t(index)];
}

QString Record::first(int code) const
{
    const int index = firstValueIndex(code);
    return index >= 0 && hasFirst[size_t(index)] ? firstValues[size_t(index)] : QString();
}

void Record::reset()
{
    kind = Kind::None;
    type.clear();
    section.clear();
    blockName.clear();
    textGroupCode = 1;
    for (size_t i = 0; i < hasFirst.size(); ++i) {
        if (hasFirst[i]) {
            firstValues[i].clear();
            hasFirst[i] = false;
        }
    }
    valueSlots.clear();
    geometrySlots.clear();
    coordinates.clear();
    start = -1;
    cellValuePending = false;
    contextData = false;
    leaderTextTaken = false;
    embeddedMark = -1;
}

void finishRecord(const Record &record, qint64 endOffset, Context &context, ParseResult &result)
{
    switch (record.kind) {
    case Kind::None:
        return;
    case Kind::Insert:
        context.pendingInsert = true;
        context.pendingInsertHandle = record.first(5).trimmed().toUpper();
        context.pendingInsertBlock = DxfTextCodecs::resolveEscapes(record.first(2));
        return;
    case Kind::Block:
        context.currentBlock = DxfTextCodecs::resolveEscapes(record.first(2));
        return;
    case Kind::Line:
        finishLine(record, context, result);
        return;
    case Kind::LwPolyline:
        finishPolyline(record, context, result);
        return;
    case Kind::Text:
    case Kind::SubTextHolder:
        finishTexts(record, endOffset, context, result);
        return;
    }
}

} // namespace DxfRecordCollector
