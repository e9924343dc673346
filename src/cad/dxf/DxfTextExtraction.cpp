#include "cad/dxf/DxfRecordCollector.h"

#include "cad/dxf/DxfTextCodecs.h"

#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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

// Plain decimal numbers ([+-]digits[.digits][e[+-]digits], already
// trimmed) are read directly; anything else takes QString's own reading,
// which gives the same results for these forms, only slower.
bool plainDecimal(QStringView text, bool allowFraction, char *out, qsizetype *length)
{
    constexpr qsizetype maxLength = 64;
    const qsizetype size = text.size();
    if (size == 0 || size > maxLength)
        return false;
    qsizetype i = 0;
    qsizetype n = 0;
    const auto digits = [&] {
        const qsizetype from = i;
        while (i < size && text[i] >= u'0' && text[i] <= u'9')
            out[n++] = char(text[i++].unicode());
        return i > from;
    };
    if (text[0] == u'-')
        out[n++] = '-';
    if (text[0] == u'-' || text[0] == u'+')
        ++i;
    if (!digits())
        return false;
    if (allowFraction && i < size && text[i] == u'.') {
        out[n++] = '.';
        ++i;
        if (!digits())
            return false;
    }
    if (allowFraction && i < size && (text[i] == u'e' || text[i] == u'E')) {
        out[n++] = 'e';
        ++i;
        if (i < size && (text[i] == u'-' || text[i] == u'+'))
            out[n++] = char(text[i++].unicode());
        if (!digits())
            return false;
    }
    *length = n;
    return i == size;
}

double toNumber(const QString &text)
{
    const QStringView view = QStringView(text).trimmed();
    if (view.isEmpty())
        return 0.0;
    char buffer[64];
    qsizetype length = 0;
    if (plainDecimal(view, true, buffer, &length)) {
        double value = 0.0;
        const auto [end, ec] = std::from_chars(buffer, buffer + length, value);
        // Out of range and subnormal results keep QString's own handling.
        if (ec == std::errc() && end == buffer + length && (value == 0.0 || std::isnormal(value)))
            return value;
    }
    bool ok = false;
    const double value = view.toDouble(&ok);
    return ok ? value : 0.0;
}

int toInt(const QString &text)
{
    const QStringView view = QStringView(text).trimmed();
    if (view.isEmpty())
        return 0;
    char buffer[64];
    qsizetype length = 0;
    if (view.size() <= 10 && plainDecimal(view, false, buffer, &length)) {
        int value = 0;
        const auto [end, ec] = std::from_chars(buffer, buffer + length, value);
        if (ec == std::errc() && end == buffer + length)
            return value;
    }
    bool ok = false;
    const int value = view.toInt(&ok);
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
    const QString layer = record.first(8);
    segment.layer = context.sharedName(layer.isEmpty() ? QStringLiteral("0") : layer);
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

// Keys of the text properties; PropertyList entries index this table.
enum PropertyKey : int {
    EntityType, DxfSection, TextGroupCode, VisibilityFlag, Rotation, SourceZ, MTextUsesDirectionVector,
    MTextDirectionX, MTextDirectionY, MTextDirectionZ, HasExtrusion, ExtrusionX, ExtrusionY, ExtrusionZ,
    WidthFactor, AttachmentPoint, HorizontalAlignment, VerticalAlignment, AlignX, AlignY, DefinedHeight,
    ActualWidth, ActualHeight, LineSpacingFactor, PaperSpace, LayoutName, OwnerHandle, AttributeFlags,
    AttributeTag, AttributePrompt, InsertHandle, InsertBlockName, BlockName, SourceEntityHandle, SubTextIndex,
    PropertyKeyCount
};

const QString &propertyName(int key)
{
    static const std::array<QString, PropertyKeyCount> names = {
        QStringLiteral("entityType"), QStringLiteral("dxfSection"), QStringLiteral("textGroupCode"),
        QStringLiteral("visibilityFlag"), QStringLiteral("rotation"), QStringLiteral("sourceZ"),
        QStringLiteral("mtextUsesDirectionVector"), QStringLiteral("mtextDirectionX"),
        QStringLiteral("mtextDirectionY"), QStringLiteral("mtextDirectionZ"), QStringLiteral("hasExtrusion"),
        QStringLiteral("extrusionX"), QStringLiteral("extrusionY"), QStringLiteral("extrusionZ"),
        QStringLiteral("widthFactor"), QStringLiteral("attachmentPoint"), QStringLiteral("horizontalAlignment"),
        QStringLiteral("verticalAlignment"), QStringLiteral("alignX"), QStringLiteral("alignY"),
        QStringLiteral("definedHeight"), QStringLiteral("actualWidth"), QStringLiteral("actualHeight"),
        QStringLiteral("lineSpacingFactor"), QStringLiteral("paperSpace"), QStringLiteral("layoutName"),
        QStringLiteral("ownerHandle"), QStringLiteral("attributeFlags"), QStringLiteral("attributeTag"),
        QStringLiteral("attributePrompt"), QStringLiteral("insertHandle"), QStringLiteral("insertBlockName"),
        QStringLiteral("blockName"), QStringLiteral("sourceEntityHandle"), QStringLiteral("subTextIndex"),
    };
    return names[size_t(key)];
}

void appendText(const Record &record, const Extracted &item, const QString &handle, qint64 endOffset,
                Context &context, ParseResult &result)
{
    const bool isMText = record.type == QLatin1String("MTEXT");
    const bool isAttribute = record.type == QLatin1String("ATTRIB") || record.type == QLatin1String("ATTDEF");

    TextEntity entity;
    entity.id = item.id;
    entity.text = item.text;
    entity.x = toNumber(record.first(10));
    entity.y = toNumber(record.first(20));
    const QString layer = record.first(8);
    entity.layer = context.sharedName(layer.isEmpty() ? QStringLiteral("0") : layer);
    const QString style = record.first(7);
    if (!style.isEmpty())
        entity.style = context.sharedName(style);
    entity.width = toNumber(record.first(41));
    entity.height = toNumber(record.first(40));

    const Orientation o = orientationOf(record, isMText);
    const QString owner = record.first(330).trimmed().toUpper();

    PropertyList p;
    const auto set = [&p](PropertyKey key, QVariant value) { p.append({int(key), std::move(value)}); };
    set(EntityType, record.type);
    set(DxfSection, record.section);
    set(TextGroupCode, item.textGroupCode);
    set(VisibilityFlag, 0);
    set(Rotation, o.rotation);
    set(SourceZ, toNumber(record.first(30)));
    set(MTextUsesDirectionVector, o.usesDirection);
    if (o.usesDirection) {
        set(MTextDirectionX, o.directionX);
        set(MTextDirectionY, o.directionY);
        set(MTextDirectionZ, o.directionZ);
    }
    set(HasExtrusion, o.hasExtrusion);
    if (o.hasExtrusion) {
        set(ExtrusionX, o.extrusion[0]);
        set(ExtrusionY, o.extrusion[1]);
        set(ExtrusionZ, o.extrusion[2]);
    }
    set(WidthFactor, toNumber(record.first(41)));
    set(AttachmentPoint, toInt(record.first(71)));
    set(HorizontalAlignment, toInt(record.first(72)));
    set(VerticalAlignment, toInt(record.first(73)));
    set(AlignX, toNumber(record.first(11)));
    set(AlignY, toNumber(record.first(21)));
    set(DefinedHeight, toNumber(record.first(43)));
    set(ActualWidth, toNumber(record.first(42)));
    set(ActualHeight, toNumber(record.first(43)));
    set(LineSpacingFactor, toNumber(record.first(44)));
    set(PaperSpace, toInt(record.first(67)));
    set(LayoutName, record.first(410));
    if (!owner.isEmpty() || isAttribute)
        set(OwnerHandle, owner);
    if (isAttribute) {
        set(AttributeFlags, toInt(record.first(70)));
        set(AttributeTag, DxfTextCodecs::resolveEscapes(record.first(2)));
        if (record.type == QLatin1String("ATTDEF")) {
            set(AttributePrompt, DxfTextCodecs::resolveEscapes(record.first(3)));
        } else {
            set(InsertHandle, owner);
            if (context.pendingInsert && owner == context.pendingInsertHandle)
                set(InsertBlockName, context.pendingInsertBlock);
        }
    }
    if (!record.blockName.isEmpty())
        set(BlockName, record.blockName);
    if (item.subTextIndex >= 0) {
        set(SourceEntityHandle, handle.toUpper());
        set(SubTextIndex, item.subTextIndex);
    }
    entity.properties = context.properties.mapFor(p);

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

namespace {

constexpr qsizetype propertyCacheLimit = 1024;

// Hash and equality that tell apart what QVariant's own comparison would
// call equal (0 and 0.0, 0.0 and -0.0): shared maps must be the same maps.
bool hashable(const QVariant &value, size_t *hash)
{
    switch (value.metaType().id()) {
    case QMetaType::Double: {
        quint64 bits = 0;
        std::memcpy(&bits, value.constData(), sizeof bits);
        *hash = qHash(bits);
        return true;
    }
    case QMetaType::Int:
        *hash = qHash(*static_cast<const int *>(value.constData()));
        return true;
    case QMetaType::Bool:
        *hash = qHash(*static_cast<const bool *>(value.constData()));
        return true;
    case QMetaType::QString:
        *hash = qHash(*static_cast<const QString *>(value.constData()));
        return true;
    default:
        return false;
    }
}

bool identical(const QVariant &a, const QVariant &b)
{
    if (a.metaType() != b.metaType())
        return false;
    switch (a.metaType().id()) {
    case QMetaType::Double:
        return std::memcmp(a.constData(), b.constData(), sizeof(double)) == 0;
    case QMetaType::Int:
        return *static_cast<const int *>(a.constData()) == *static_cast<const int *>(b.constData());
    case QMetaType::Bool:
        return *static_cast<const bool *>(a.constData()) == *static_cast<const bool *>(b.constData());
    case QMetaType::QString:
        return *static_cast<const QString *>(a.constData()) == *static_cast<const QString *>(b.constData());
    default:
        return false;
    }
}

} // namespace

QVariantMap PropertyMapCache::mapFor(const PropertyList &list)
{
    size_t hash = qHash(list.size());
    bool cacheable = true;
    for (const auto &[key, value] : list) {
        size_t valueHash = 0;
        cacheable = cacheable && hashable(value, &valueHash);
        hash = qHashMulti(hash, key, value.metaType().id(), valueHash);
    }
    if (cacheable) {
        const auto found = m_entries.constFind(hash);
        if (found != m_entries.constEnd() && found->values.size() == list.size()
            && std::equal(list.cbegin(), list.cend(), found->values.cbegin(), [](const auto &a, const auto &b) {
                   return a.first == b.first && identical(a.second, b.second);
               }))
            return found->map;
    }
    QVariantMap map;
    for (const auto &[key, value] : list)
        map.insert(propertyName(key), value);
    if (cacheable) {
        // A drawing whose texts all differ would only grow the cache.
        if (m_entries.size() >= propertyCacheLimit)
            m_entries.clear();
        m_entries.insert(hash, Entry{QList<std::pair<int, QVariant>>(list.cbegin(), list.cend()), map});
    }
    return map;
}

const QString &Context::sharedName(const QString &name)
{
    auto known = names.constFind(name);
    if (known == names.cend())
        known = names.insert(name, name);
    return known.value();
}

const QString &Context::typeName(const QByteArray &type)
{
    auto known = typeNames.constFind(type);
    if (known == typeNames.cend())
        known = typeNames.insert(type, QString::fromUtf8(type));
    return known.value();
}

void setSharedProperties(QList<TextEntity> &entities, const QList<std::pair<QString, QVariant>> &values)
{
    // Recent (before, after) pairs of shared maps.
    constexpr qsizetype memoSize = 16;
    QList<std::pair<QVariantMap, QVariantMap>> memo;
    for (TextEntity &entity : entities) {
        QVariantMap &properties = entity.properties;
        if (properties.isDetached()) {
            for (const auto &[key, value] : values)
                properties.insert(key, value);
            continue;
        }
        const auto known = std::find_if(memo.cbegin(), memo.cend(),
                                        [&](const auto &pair) { return pair.first.isSharedWith(properties); });
        if (known != memo.cend()) {
            properties = known->second;
            continue;
        }
        const QVariantMap before = properties;
        for (const auto &[key, value] : values)
            properties.insert(key, value);
        if (memo.size() >= memoSize)
            memo.removeFirst();
        memo.append({before, properties});
    }
}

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
