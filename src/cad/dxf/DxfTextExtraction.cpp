/*
 * Turns finished DXF records into results: lines and polylines into axis segments, and texts,
 * attributes and table cells into text entities with properties and, if asked for, byte locations.
 * finishRecord is the entry and needs the records in file order, because an INSERT leaves its
 * handle and block name in the context for the attributes after it. What many texts have in common
 * goes into cached, implicitly shared maps, while their numbers go into blocks that the entities
 * refer to. The number readers try fast paths first and leave to QString what these refuse.
 */
#include "cad/dxf/DxfRecordCollector.h"

#include "base/AsciiBytes.h"
#include "cad/dxf/DxfTextCodecs.h"

#include <QVarLengthArray>
#include <QVariant>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace DxfRecordCollector {

namespace {

// Plain decimal numbers ([+-]digits[.digits][e[+-]digits], already
// trimmed) are read directly; anything else takes QString's own reading,
// which gives the same results for these forms, only slower.
template<typename Char>
bool plainDecimal(const Char *text, qsizetype size, bool allowFraction, char *out, qsizetype *length)
{
    // Callers pass a buffer of 64 bytes, and each input character yields at most one output byte,
    // so this limit keeps `out` from overflowing. A leading + is dropped, since std::from_chars
    // refuses it, and E becomes e: "+1.5E3" is handed on as "1.5e3".
    constexpr qsizetype maxLength = 64;
    if (size == 0 || size > maxLength)
        return false;
    qsizetype i = 0;
    qsizetype n = 0;
    const auto at = [&](qsizetype k) { return char16_t(text[k]); };
    const auto digits = [&] {
        const qsizetype from = i;
        while (i < size && at(i) >= u'0' && at(i) <= u'9')
            out[n++] = char(at(i++));
        return i > from;
    };
    if (at(0) == u'-')
        out[n++] = '-';
    if (at(0) == u'-' || at(0) == u'+')
        ++i;
    if (!digits())
        return false;
    if (allowFraction && i < size && at(i) == u'.') {
        out[n++] = '.';
        ++i;
        if (!digits())
            return false;
    }
    if (allowFraction && i < size && (at(i) == u'e' || at(i) == u'E')) {
        out[n++] = 'e';
        ++i;
        if (i < size && (at(i) == u'-' || at(i) == u'+'))
            out[n++] = char(at(i++));
        if (!digits())
            return false;
    }
    *length = n;
    return i == size;
}

bool numberFromPlain(const char *buffer, qsizetype length, double *value)
{
    const auto [end, ec] = std::from_chars(buffer, buffer + length, *value);
    // Out of range and subnormal results keep QString's own handling.
    return ec == std::errc() && end == buffer + length && (*value == 0.0 || std::isnormal(*value));
}

bool intFromPlain(const char *buffer, qsizetype length, int *value)
{
    const auto [end, ec] = std::from_chars(buffer, buffer + length, *value);
    return ec == std::errc() && end == buffer + length;
}

// [+-]digits[.digits]
bool plainDecimalForm(QByteArrayView view)
{
    qsizetype i = 0;
    const qsizetype size = view.size();
    if (i < size && (view[i] == '-' || view[i] == '+'))
        ++i;
    const qsizetype whole = i;
    while (i < size && zvk::ascii::is_digit(view[i]))
        ++i;
    if (i == whole)
        return false;
    if (i < size && view[i] == '.') {
        const qsizetype fraction = ++i;
        while (i < size && zvk::ascii::is_digit(view[i]))
            ++i;
        if (i == fraction)
            return false;
    }
    return i == size;
}

// Appends the digits from `p` on to `mantissa` (modulo 2^64), eight at a
// time where eight follow; `p` stops at the first other byte.
inline void takeDigits(const char *&p, const char *end, quint64 *mantissa)
{
    // The value may wrap here: shortDecimal counts the digits afterwards and refuses more than 19.
    quint64 value = *mantissa;
    while (Q_BYTE_ORDER == Q_LITTLE_ENDIAN && end - p >= 8) {
        quint64 word;
        // The test below needs two looks at each byte: ':' (0x3A) has the high half 3 like a
        // digit, but adding 6 turns it into 0x40 and gives it away, while '9' only becomes 0x3F.
        std::memcpy(&word, p, 8);
        // Every byte within '0'..'9' (little-endian lanes).
        if (((word & 0xF0F0F0F0F0F0F0F0ULL) | (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4))
            != 0x3333333333333333ULL)
            break;
        word -= 0x3030303030303030ULL;
        // With "12345678" this step leaves 12, 34, 56 and 78 in every second byte. The next one
        // weights them with 1000000, 10000, 100 and 1 and collects the sum in the upper half,
        // which the shift brings down as 12345678. The first digit has to be in the lowest byte,
        // hence the little-endian condition of the loop.
        word = word * 10 + (word >> 8);
        word = (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL)
                + (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL))
            >> 32;
        value = value * 100000000 + quint32(word);
        p += 8;
    }
    while (p < end && zvk::ascii::is_digit(*p))
        value = value * 10 + quint64(*p++ - '0');
    *mantissa = value;
}

// `mantissa` / 10^`exponent` rounded to nearest, ties to even, in integer
// arithmetic: the quotient to at least 55 bits, the remainder as a sticky
// bit. For 17 to 19 digits, above 2^53; false for powers beyond 10^19.
bool roundedQuotient(quint64 mantissa, int exponent, double *value)
{
    if (exponent > 19)
        return false;
    if (exponent == 0) {
        *value = double(mantissa); // the conversion rounds to nearest even
        return true;
    }
    quint64 divisor = 1;
    for (int i = 0; i < exponent; ++i)
        divisor *= 10;
    const int mantissaBits = 64 - qCountLeadingZeroBits(mantissa);
    const int divisorBits = 64 - qCountLeadingZeroBits(divisor);
    // A shifted dividend gives a quotient of 56 or 57 bits, more than the 53 of a double, so there
    // are bits left to round by. It has at most 56 + 64 = 120 bits itself, which the 128-bit type
    // holds.
    const int shift = qMax(0, 56 + divisorBits - mantissaBits);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) << shift;
    const quint64 quotient = quint64(scaled / divisor);
    const bool sticky = scaled % divisor != 0;
    const int quotientBits = 64 - qCountLeadingZeroBits(quotient);
    const int dropped = quotientBits - 53;
    quint64 kept = quotient >> dropped;
    // With three dropped bits `half` is 4: lost bits of 5 round up and of 3 down. A 4 is a true
    // tie only if the division left no remainder, and then `kept` goes up just when it is odd.
    const quint64 lost = quotient & ((quint64(1) << dropped) - 1);
    const quint64 half = quint64(1) << (dropped - 1);
    if (lost > half || (lost == half && (sticky || (kept & 1))))
        ++kept; // 2^53 after a carry is still exact
    *value = std::ldexp(double(kept), dropped - shift);
    return true;
}

} // namespace

// The integer of the digits (exact up to 2^53)} // namespace

// The integer of the digits (exact up to 2^53) divided by an exact power of
// ten (up to 1e22) is one correctly rounded operation: it equals from_chars'
// reading. Longer integers (17 to 19 digits) take the rounded quotient.
bool shortDecimal(QByteArrayView view, double *value)
{
    static constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr quint64 exactLimit = quint64(1) << 53;
    constexpr qsizetype maxDigits = 19; // below 2^64 whatever they are
    const char *p = view.data();
    const char *const end = p + view.size();
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    // The point is skipped while the digits are gathered: "-12.375" gives the mantissa 12375 and
    // the fraction 3, then 12375 / 1000.
    quint64 mantissa = 0;
    const char *const whole = p;
    // Whole parts are short; fractions run to 16 digits.
    while (p < end && zvk::ascii::is_digit(*p))
        mantissa = mantissa * 10 + quint64(*p++ - '0');
    qsizetype digits = p - whole;
    if (digits == 0)
        return false;
    qsizetype fraction = 0;
    if (p < end && *p == '.') {
        const char *const first = ++p;
        takeDigits(p, end, &mantissa);
        fraction = p - first;
        if (fraction == 0)
            return false;
        digits += fraction;
    }
    // A character left over, such as an exponent, rules the form out, and with more than 19 digits
    // `mantissa` may have wrapped. `value` is still untouched at this point.
    if (p != end || digits > maxDigits || fraction > 22)
        return false;
    // The sign is applied to the finished magnitude, so "-0.0" reads as -0.0, which
    // Context::setNumber tells apart from 0.0.
    double magnitude = 0.0;
    if (mantissa <= exactLimit)
        magnitude = double(mantissa) / powersOfTen[fraction];
    else if (!roundedQuotient(mantissa, int(fraction), &magnitude))
        return false;
    *value = negative ? -magnitude : magnitude;
    return true;
}

// Text that is empty or no number gives 0.0, and the caller cannot tell this from a real zero.
// What the fast path refuses, such as ".5" or a number out of range, is read again from the
// trimmed view.
double toNumber(const QString &text)
{
    const QStringView view = QStringView(text).trimmed();
    if (view.isEmpty())
        return 0.0;
    char buffer[64];
    qsizetype length = 0;
    double value = 0.0;
    if (plainDecimal(view.utf16(), view.size(), true, buffer, &length) && numberFromPlain(buffer, length, &value))
        return value;
    bool ok = false;
    value = view.toDouble(&ok);
    return ok ? value : 0.0;
}

int toInt(const QString &text)
{
    const QStringView view = QStringView(text).trimmed();
    if (view.isEmpty())
        return 0;
    char buffer[64];
    qsizetype length = 0;
    int value = 0;
    if (view.size() <= 10 && plainDecimal(view.utf16(), view.size(), false, buffer, &length)
        && intFromPlain(buffer, length, &value))
        return value;
    bool ok = false;
    value = view.toInt(&ok);
    return ok ? value : 0;
}

// ASCII bytes trim as their Latin-1 text does, and plain forms read the
// same; the rest goes through the QString readings above.
bool numberFromAscii(QByteArrayView bytes, double *value)
{
    const QByteArrayView view = trimmedAscii(bytes);
    if (view.isEmpty()) {
        *value = 0.0;
        return true;
    }
    // Three tries, cheapest first: shortDecimal for up to 19 digits, the bytes themselves for
    // longer plain decimals, and a normalised copy for the rest, such as exponents. False means
    // that `value` counts for nothing and the text has to be read another way.
    if (shortDecimal(view, value))
        return true;
    // A plain decimal with more digits is read in place, without the copy.
    if (view.size() <= 64 && plainDecimalForm(view)) {
        const qsizetype sign = view[0] == '+' ? 1 : 0;
        return numberFromPlain(view.data() + sign, view.size() - sign, value);
    }
    char buffer[64];
    qsizetype length = 0;
    return plainDecimal(view.data(), view.size(), true, buffer, &length) && numberFromPlain(buffer, length, value);
}

// Unlike toInt, this tells failure from zero: "abc" or a number beyond int's range returns false.
// Blank bytes still count as 0.
bool intFromAscii(QByteArrayView bytes, int *value)
{
    const QByteArrayView view = trimmedAscii(bytes);
    if (view.isEmpty()) {
        *value = 0;
        return true;
    }
    char buffer[64];
    qsizetype length = 0;
    return view.size() <= 10 && plainDecimal(view.data(), view.size(), false, buffer, &length)
        && intFromPlain(buffer, length, value);
}

namespace {

// Two coordinates are equal within a relative 1e-12 (shifted by one so that
// values around zero compare sensibly).
bool nearlyEqual(double a, double b)
{
    // At 1000 the tolerance is about 1e-9: a difference of 5e-10 gives 500 against 1001 and counts
    // as equal, one of 2e-9 gives 2000 and does not.
    const double p = a + 1.0;
    const double q = b + 1.0;
    return std::abs(p - q) * 1e12 <= std::min(std::abs(p), std::abs(q));
}

void addSegment(double x1, double y1, double x2, double y2, const Record &record, Context &context,
                ParseResult &result)
{
    // Points that coincide in both x and y make no segment, so a repeated polyline vertex adds
    // nothing.
    if (nearlyEqual(x1, x2) && nearlyEqual(y1, y2))
        return;
    CadAxisSegment &segment = result.axisSegments.emplace_back();
    segment.x1 = x1;
    segment.y1 = y1;
    segment.x2 = x2;
    segment.y2 = y2;
    const QString &layer = record.string(8);
    segment.layer = layer.isEmpty() ? context.sharedName(QStringLiteral("0")) : context.sharedName(layer);
    segment.dxfSection = record.section;
}

// Keeps the first value of each coordinate and 0 for a missing one. Every code but 10, 20 and 11
// lands in the last slot, so `coordinates` must hold none besides these and 21.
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

// A vertex is complete when a 20 follows a 10. A 20 without a 10 is ignored, and a second 10
// replaces the first: 10=0, 10=5, 20=3 gives the one vertex (5, 3).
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
    const int flags = record.integer(70);
    // Bit 1 of group 70 marks a closed polyline. With two vertices the closing segment would only
    // run back over the first one, so three are needed.
    if ((flags & 1) && vertices.size() > 2)
        addSegment(vertices.last().first, vertices.last().second, vertices.first().first, vertices.first().second,
                   record, context, result);
}

// How a text is turned. `rotation` holds the resulting angle in either case, while the direction
// is filled in only with `usesDirection`. The extrusion starts as the z axis, so components that a
// record leaves out keep that default.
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

// Walks the slots in file order because the order decides: of an MTEXT's angle (group 50) and
// direction (11, 21, 31) the later one counts. With 50 in slot 2 and 31 in slot 5 the direction
// wins; with 50 in slot 7 the angle stays.
Orientation orientationOf(const Record &record, bool isMText)
{
    Orientation o;
    qsizetype limit = record.geometrySlots.size();
    // Slots from index `embeddedMark` on do not count for the text's own orientation; a negative
    // mark means that there is no such limit.
    if (isMText && record.embeddedMark >= 0)
        limit = qMin(limit, record.embeddedMark);
    bool columnSeen = false;
    qsizetype rotationPos = -1;
    bool has11 = false;
    bool has21 = false;
    qsizetype directionPos = -1;
    double direction[3] = {0.0, 0.0, 0.0};
    for (qsizetype i = 0; i < limit; ++i) {
        const GeometrySlot &slot = record.geometrySlots.at(i);
        switch (slot.code) {
        case 48: case 49: case 75: case 76: case 78: case 79:
            columnSeen = true;
            break;
        case 50:
            // Only the first 50 counts, and none after a column code, because there group 50 gives
            // column heights.
            if (!columnSeen && rotationPos < 0) {
                rotationPos = i;
                o.rotation = slot.number;
            }
            break;
        case 11: case 21: case 31:
            direction[slot.code == 11 ? 0 : slot.code == 21 ? 1 : 2] = slot.number;
            has11 = has11 || slot.code == 11;
            has21 = has21 || slot.code == 21;
            directionPos = i;
            break;
        case 210: case 220: case 230:
            o.hasExtrusion = true;
            o.extrusion[slot.code == 210 ? 0 : slot.code == 220 ? 1 : 2] = slot.number;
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
        // A direction without length in x and y has no angle, so the one from group 50, or 0,
        // stays although `usesDirection` is set. atan2 also gives negative angles, which are
        // turned round: (0, -1) gives -90 and so 270.
        if (std::abs(o.directionX) > 1e-12 || std::abs(o.directionY) > 1e-12) {
            double angle = std::atan2(o.directionY, o.directionX) * 57.29577951308232;
            if (angle < 0)
                angle += 360.0;
            o.rotation = angle;
        }
    }
    return o;
}

// One text on its way from a record to appendText. Its slot pointers refer into the record's
// valueSlots, so it must not outlive the record or a change to that list.
struct Extracted
{
    QString id;
    QString text;
    int textGroupCode = 1;
    QVarLengthArray<const Slot *, 8> slots;
    int subTextIndex = -1; // >= 0 for sub-texts
    bool tableCellText = false;
};

bool isAttributeType(RecordType type)
{
    return type == RecordType::Attrib || type == RecordType::Attdef;
}

// A text's position, names, numbers and categorical properties.
void appendFacts(const Record &record, const Extracted &item, const QString &handle, const QString &owner,
                 Context &context, TextEntity &entity)
{
    // The facts are split by how often they repeat. What many texts share goes into `category`,
    // the key of a shared property map. A position or a handle must stay out of it, or nearly
    // every text would get a map of its own.
    const bool isMText = record.type == RecordType::MText;
    const bool isAttribute = isAttributeType(record.type);
    entity.x = record.number(10);
    entity.y = record.number(20);
    const QString &layer = record.string(8);
    entity.layer = layer.isEmpty() ? context.sharedName(QStringLiteral("0")) : context.sharedName(layer);
    const QString &style = record.string(7);
    if (!style.isEmpty())
        entity.style = context.sharedName(style);
    // Group 41 is read as a width here and as the width factor below, since its meaning depends on
    // the entity type.
    entity.width = record.number(41);
    entity.height = record.number(40);

    const Orientation o = orientationOf(record, isMText);

    TextCategory category;
    category.type = record.type;
    category.dxfSection = record.section;
    category.textGroupCode = item.textGroupCode;
    category.usesDirection = o.usesDirection;
    category.hasExtrusion = o.hasExtrusion;
    category.attachmentPoint = record.integer(71);
    category.horizontalAlignment = record.integer(72);
    category.verticalAlignment = record.integer(73);
    category.paperSpace = record.integer(67);
    category.layoutName = record.string(410);
    category.isAttribute = isAttribute;
    if (isAttribute) {
        category.attributeFlags = record.integer(70);
        category.attributeTag = DxfTextCodecs::resolveEscapes(record.string(2));
        if (record.type == RecordType::Attdef) {
            category.attributePrompt = DxfTextCodecs::resolveEscapes(record.string(3));
        } else if (context.pendingInsert && owner == context.pendingInsertHandle) {
            // The name comes only from the INSERT that owns the attribute. Both handles are in
            // upper case by now, so letter case cannot part them.
            category.hasInsertBlockName = true;
            category.insertBlockName = context.pendingInsertBlock;
        }
    }
    category.subTextIndex = item.subTextIndex;

    // No other text may start between here and the last setNumber: newNumbers notes where this
    // text's values begin, and each setNumber appends to the same block. Values are stored without
    // a name, only with a bit in `stored`, so the order of these calls is part of the layout.
    DxfTextNumbers &numbers = context.newNumbers();
    context.setNumber(numbers, DxfTextNumbers::Rotation, o.rotation);
    context.setNumber(numbers, DxfTextNumbers::SourceZ, record.number(30));
    context.setNumber(numbers, DxfTextNumbers::WidthFactor, record.number(41));
    context.setNumber(numbers, DxfTextNumbers::AlignX, record.number(11));
    context.setNumber(numbers, DxfTextNumbers::AlignY, record.number(21));
    context.setNumber(numbers, DxfTextNumbers::Height43, record.number(43));
    context.setNumber(numbers, DxfTextNumbers::ActualWidth, record.number(42));
    context.setNumber(numbers, DxfTextNumbers::LineSpacingFactor, record.number(44));
    if (o.usesDirection) {
        numbers.flags |= DxfTextNumbers::HasDirection;
        DxfTextNumbers::Rare &rare = context.rareFacts(numbers);
        rare.direction[0] = o.directionX;
        rare.direction[1] = o.directionY;
        rare.direction[2] = o.directionZ;
    }
    if (o.hasExtrusion) {
        numbers.flags |= DxfTextNumbers::HasExtrusion;
        std::copy(std::begin(o.extrusion), std::end(o.extrusion), std::begin(context.rareFacts(numbers).extrusion));
    }
    if (!owner.isEmpty() || isAttribute) {
        numbers.flags |= DxfTextNumbers::HasOwner;
        numbers.ownerIndex = context.blockNameIndex(owner);
    }
    if (record.type == RecordType::Attrib)
        numbers.flags |= DxfTextNumbers::HasInsertHandle;
    if (item.subTextIndex >= 0) {
        numbers.flags |= DxfTextNumbers::HasSourceEntity;
        context.rareFacts(numbers).sourceEntityHandle = handle.toUpper();
    }
    if (!record.blockName.isEmpty()) {
        numbers.flags |= DxfTextNumbers::HasBlockName;
        numbers.blockNameIndex = context.blockNameIndex(record.blockName);
    }
    entity.properties = TextProperties(context.properties.mapFor(category), &numbers);
}

// Adds one entity and, when locations are wanted, one location for it, so the two lists grow in
// step. Without facts only the id, the text and the height are set. The location's id is in upper
// case while the entity's keeps its letter case, which matters when the two are matched.
void appendText(const Record &record, const Extracted &item, const QString &handle, qint64 endOffset,
                Context &context, ParseResult &result)
{
    // Built in place: a temporary and its move touched each text twice.
    TextEntity &entity = result.entities.emplace_back();
    entity.id = item.id;
    entity.text = item.text;
    // The owner only for the facts and the location that keep it.
    const QString owner = context.textFacts || context.textLocations ? record.string(330).trimmed().toUpper()
                                                                      : QString();
    if (context.textFacts)
        appendFacts(record, item, handle, owner, context, entity);
    else
        entity.height = record.number(40);
    if (!context.textLocations)
        return;

    DxfTextLocation &location = result.textLocations.emplace_back();
    location.id = item.id.toUpper();
    location.entityType = record.typeName();
    location.valueSlots.reserve(item.slots.size());
    for (const Slot *slot : item.slots)
        location.valueSlots.append(DxfValueSlot{slot->code, slot->offset, slot->length});
    QVarLengthArray<DxfValueSlot, 32> geometry;
    geometry.reserve(record.geometrySlots.size());
    for (const GeometrySlot &slot : record.geometrySlots)
        geometry.append(DxfValueSlot{slot.code, slot.offset, slot.length});
    location.geometrySlots = context.geometrySlots.take(geometry.constData(), geometry.size());
    location.entityStart = record.start;
    location.entityEnd = endOffset;
    location.tableCellText = item.tableCellText;
    location.dxfSection = record.section;
    location.blockName = record.blockName;
    location.ownerHandle = owner;
    location.styleFacts = record.style.facts(record.start);
}

// A nonzero group 60 hides the entity. For attributes `attributeMode` decides on top: 2 takes all
// of them, 1 only those without the invisible bit (bit 1 of group 70), and other values none. In
// mode 1, flags of 1 are left out and flags of 2 pass.
bool isVisible(const Record &record, const Context &context)
{
    if (record.integer(60) != 0)
        return false;
    if (isAttributeType(record.type)) {
        const int flags = record.integer(70);
        if (context.attributeMode == 2)
            return true;
        return context.attributeMode == 1 && (flags & 1) == 0;
    }
    return true;
}

// Settles the id first, then goes one of two ways: a holder of sub-texts yields one entity for
// each value that is not blank, other records yield at most one. A hidden record returns before it
// uses up a synthetic handle or an id.
void finishTexts(const Record &record, qint64 endOffset, Context &context, ParseResult &result)
{
    if (!isVisible(record, context))
        return;
    QString handle = record.string(5).trimmed();
    // 0 means that the record has a handle of its own. A synthetic number is used up even if the
    // text turns out empty, but `lastSyntheticText` moves only when a text is kept.
    const quint64 synthetic = handle.isEmpty() ? context.syntheticHandle++ : 0;
    if (synthetic)
        handle = QString::number(synthetic, 16).toUpper();
    // Damaged exporters give two records one handle: the later ones get ids
    // of their own, so each text keeps its own translation.
    QString id = handle;
    // With a count of 1 for handle 2F the id becomes 2F~DH0001, while `handle` stays 2F for the
    // facts.
    if (const int uses = context.idUses.take(handle); uses > 0)
        id = QStringLiteral("%1~DH%2").arg(handle).arg(uses, 4, 10, QLatin1Char('0'));

    if (record.kind == Kind::SubTextHolder) {
        const bool isTable = record.type == RecordType::AcadTable;
        QList<Extracted> kept;
        // A long cell of an AutoCAD 2000 table: group-2 chunks, then its
        // group 1; joined before the escapes, which a chunk may cut.
        QVarLengthArray<const Slot *, 8> chunks;
        QString chunked;
        for (const Slot &slot : record.valueSlots) {
            // Group 2 "ABC", group 2 "DEF" and group 1 "G" make one item with the text ABCDEFG and
            // three slots. The chunks come first and group 1 last, the order that
            // planDxfTableCellWrite checks for.
            if (isTable && slot.code == 2) {
                chunks.append(&slot);
                chunked += slot.text;
                continue;
            }
            const QString text = DxfTextCodecs::resolveEscapes(chunks.isEmpty() ? slot.text : chunked + slot.text);
            Extracted item;
            item.slots = chunks;
            item.slots.append(&slot);
            // Emptied before the blank test, or the chunks of a blank cell would run into the next
            // one.
            chunks.clear();
            chunked.clear();
            if (text.trimmed().isEmpty())
                continue;
            item.text = text;
            item.textGroupCode = slot.code;
            // Counts the kept texts, not the slots: if the second of three values is blank, the
            // others get 0 and 1.
            item.subTextIndex = int(kept.size());
            item.tableCellText = isTable && !record.tableHasCellValues;
            kept.append(item);
        }
        if (synthetic && !kept.isEmpty())
            context.lastSyntheticText = synthetic;
        const QString marker = isTable ? QStringLiteral("TB") : QStringLiteral("TX");
        // This takes a second pass because the id depends on how many texts were kept. Table cells
        // are numbered even when there is just one (2F~TB0000), while a lone text of another type
        // keeps the plain id. Its `subTextIndex` is still 0, so appendFacts treats it as a
        // sub-text.
        for (Extracted &item : kept) {
            if (isTable || kept.size() > 1)
                item.id = QStringLiteral("%1~%2%3").arg(id, marker).arg(item.subTextIndex, 4, 10, QLatin1Char('0'));
            else
                item.id = id;
            appendText(record, item, handle, endOffset, context, result);
        }
        return;
    }

    Extracted item;
    item.id = id;
    item.textGroupCode = record.textGroupCode;
    // The values of an MTEXT are joined in file order before the escapes are resolved, since a
    // split can cut an escape in two. Other types take their first value that is not empty.
    if (record.type == RecordType::MText) {
        if (record.valueSlots.size() == 1) {
            item.text = record.valueSlots.first().text;
        } else {
            qsizetype length = 0;
            for (const Slot &slot : record.valueSlots)
                length += slot.text.size();
            item.text.reserve(length);
            for (const Slot &slot : record.valueSlots)
                item.text += slot.text;
        }
    } else {
        for (const Slot &slot : record.valueSlots) {
            if (!slot.text.isEmpty()) {
                item.text = slot.text;
                break;
            }
        }
    }
    item.text = DxfTextCodecs::resolveEscapes(item.text);
    // Only an empty text is dropped here; one of blanks alone is kept, unlike a blank sub-text.
    if (item.text.isEmpty())
        return;
    if (synthetic)
        context.lastSyntheticText = synthetic;
    for (const Slot &slot : record.valueSlots)
        item.slots.append(&slot);
    appendText(record, item, handle, endOffset, context, result);
}

constexpr qsizetype propertyCacheLimit = 1024;

const QString &propertyName(const char *name)
{
    // Keys as shared strings: every map holds the same few.
    static QHash<QByteArray, QString> *names = [] {
        auto *table = new QHash<QByteArray, QString>;
        for (const char *key : {"entityType", "dxfSection", "textGroupCode", "visibilityFlag",
                                "mtextUsesDirectionVector", "hasExtrusion", "attachmentPoint", "horizontalAlignment",
                                "verticalAlignment", "paperSpace", "layoutName", "attributeFlags", "attributeTag",
                                "attributePrompt", "insertBlockName", "subTextIndex"})
            table->insert(QByteArray(key), QString::fromLatin1(key));
        return table;
    }();
    // The raw-data key saves a copy of the name. The result is used without a check, so a new
    // property name has to be added to the list above before mapFor asks for it.
    return *names->constFind(QByteArray::fromRawData(name, qsizetype(std::strlen(name))));
}

} // namespace

// Must cover every field that mapFor stores or decides by: with one left out, two different texts
// would share a map. qHash may only use fields that are compared here.
bool TextCategory::operator==(const TextCategory &other) const
{
    return type == other.type && dxfSection == other.dxfSection && textGroupCode == other.textGroupCode
        && usesDirection == other.usesDirection && hasExtrusion == other.hasExtrusion
        && attachmentPoint == other.attachmentPoint && horizontalAlignment == other.horizontalAlignment
        && verticalAlignment == other.verticalAlignment && paperSpace == other.paperSpace
        && layoutName == other.layoutName && isAttribute == other.isAttribute
        && attributeFlags == other.attributeFlags && attributeTag == other.attributeTag
        && attributePrompt == other.attributePrompt && hasInsertBlockName == other.hasInsertBlockName
        && insertBlockName == other.insertBlockName && subTextIndex == other.subTextIndex;
}

size_t qHash(const TextCategory &c, size_t seed)
{
    seed = qHashMulti(seed, int(c.type), c.dxfSection, c.textGroupCode, c.usesDirection, c.hasExtrusion,
                      c.attachmentPoint, c.horizontalAlignment, c.verticalAlignment, c.paperSpace);
    return qHashMulti(seed, c.layoutName, c.isAttribute, c.attributeFlags, c.attributeTag, c.attributePrompt,
                      c.hasInsertBlockName, c.insertBlockName, c.subTextIndex);
}

QVariantMap PropertyMapCache::mapFor(const TextCategory &c)
{
    // The returned map shares its data with the cached one, so texts of one category cost a
    // reference each. Maps already handed out survive when the cache is emptied below.
    const auto found = m_maps.constFind(c);
    if (found != m_maps.constEnd())
        return found.value();
    QVariantMap map;
    map.insert(propertyName("entityType"), recordTypeName(c.type));
    map.insert(propertyName("dxfSection"), c.dxfSection);
    map.insert(propertyName("textGroupCode"), c.textGroupCode);
    // isVisible has already turned away records with another group 60, so 0 holds for each text
    // that gets here.
    map.insert(propertyName("visibilityFlag"), 0);
    map.insert(propertyName("mtextUsesDirectionVector"), c.usesDirection);
    map.insert(propertyName("hasExtrusion"), c.hasExtrusion);
    map.insert(propertyName("attachmentPoint"), c.attachmentPoint);
    map.insert(propertyName("horizontalAlignment"), c.horizontalAlignment);
    map.insert(propertyName("verticalAlignment"), c.verticalAlignment);
    map.insert(propertyName("paperSpace"), c.paperSpace);
    map.insert(propertyName("layoutName"), c.layoutName);
    if (c.isAttribute) {
        map.insert(propertyName("attributeFlags"), c.attributeFlags);
        map.insert(propertyName("attributeTag"), c.attributeTag);
        if (c.type == RecordType::Attdef)
            map.insert(propertyName("attributePrompt"), c.attributePrompt);
        else if (c.hasInsertBlockName)
            map.insert(propertyName("insertBlockName"), c.insertBlockName);
    }
    if (c.subTextIndex >= 0)
        map.insert(propertyName("subTextIndex"), c.subTextIndex);
    // A drawing whose texts all differ would only grow the cache.
    if (m_maps.size() >= propertyCacheLimit)
        m_maps.clear();
    m_maps.insert(c, map);
    return map;
}

// Gives equal names one shared string, so layers and styles are held once. The reference is to
// `lastShared`, which the next call may overwrite, so copy it before asking again.
const QString &Context::sharedName(const QString &name)
{
    // Runs of texts and segments on one layer ask for the same string.
    if (!lastName.isNull() && name.isSharedWith(lastName))
        return lastShared;
    auto known = names.constFind(name);
    if (known == names.cend())
        known = names.insert(name, name);
    // Holding `lastName` keeps its data alive, so a different string cannot turn up at the same
    // address and pass the isSharedWith test.
    lastName = name;
    lastShared = known.value();
    return lastShared;
}

// Texts keep pointers to their entry, so a block must not grow past its reserve: the 513th text
// starts a new one. The values and rare facts are found by index and may move.
DxfTextNumbers &Context::newNumbers()
{
    constexpr size_t blockSize = 512;
    if (!numberBlock || numberBlock->items.size() == blockSize) {
        if (numberBlock) {
            // Texts refer to values by index: the full block's can move.
            numberBlock->values.shrink_to_fit();
            numberBlock->rare.shrink_to_fit();
        }
        numberBlock = new DxfTextNumberBlock;
        numberBlock->items.reserve(blockSize); // entries never move
        numberBlock->values.reserve(blockSize * 2);
    }
    DxfTextNumbers &numbers = numberBlock->items.emplace_back();
    numbers.block = numberBlock.data();
    numbers.valuesAt = quint32(numberBlock->values.size());
    return numbers;
}

// Stores only what is not +0.0: with rotation 0 and width factor 0.8 one value is appended and one
// bit set, and a clear bit means 0.0. The mask has eight bits, which the eight values of
// appendFacts use up.
void Context::setNumber(DxfTextNumbers &numbers, DxfTextNumbers::Value which, double value)
{
    // -0.0 is stored: it reads back as written.
    if (std::bit_cast<quint64>(value) == 0)
        return;
    numberBlock->values.push_back(value);
    numbers.stored |= quint8(1u << which);
}

// `rareIndex` is the position plus one, so that 0 can mean none yet. `numbers` must belong to the
// current block, and the reference may go stale once another text adds an entry.
DxfTextNumbers::Rare &Context::rareFacts(DxfTextNumbers &numbers)
{
    if (!numbers.rareIndex) {
        numberBlock->rare.emplace_back();
        numbers.rareIndex = quint16(numberBlock->rare.size());
    }
    return numberBlock->rare[numbers.rareIndex - 1];
}

// The index holds for the current number block only. A name further back than four is appended
// again, which costs an entry but still gives a valid index: after A, B, C, D, E a request for A
// returns 5.
quint32 Context::blockNameIndex(const QString &name)
{
    QStringList &names = numberBlock->names;
    // Owner and block name alternate from text to text: look a few back.
    for (qsizetype i = names.size() - 1; i >= 0 && i >= names.size() - 4; --i) {
        if (names.at(i) == name)
            return quint32(i);
    }
    names.append(name);
    return quint32(names.size() - 1);
}

// Adds the same values to all entities without losing the sharing: a shared map is copied and
// extended once, and later texts with that map get the finished copy. Inserting into each text
// directly would give each a map of its own.
void setSharedProperties(QList<TextEntity> &entities, const QList<std::pair<QString, QVariant>> &values)
{
    // (before, after) of every shared map met, by identity: the address of
    // its first entry, stable while the map lives (the memo keeps it alive).
    QHash<const void *, std::pair<QVariantMap, QVariantMap>> memo;
    QVariantMap plain;
    for (TextEntity &entity : entities) {
        TextProperties &properties = entity.properties;
        const QVariantMap &shared = properties.sharedPart();
        if (properties.isEmpty()) {
            // Texts parsed without facts share one map of the values.
            if (plain.isEmpty()) {
                for (const auto &[key, value] : values)
                    plain.insert(key, value);
            }
            properties = plain;
            continue;
        }
        // A map with no other holder can be changed in place, as there is no sharing to lose.
        if (shared.isDetached() || shared.isEmpty()) {
            for (const auto &[key, value] : values)
                properties.insert(key, value);
            continue;
        }
        const void *identity = &shared.constBegin().value();
        const auto known = memo.constFind(identity);
        if (known != memo.cend() && known->first.isSharedWith(shared)) {
            properties.setSharedPart(known->second);
            continue;
        }
        // `shared` refers into `properties`, so both copies are made before setSharedPart replaces
        // it. `before` also keeps the map shared, so even the last text that holds it finds its
        // way to the memo.
        const QVariantMap before = shared;
        QVariantMap after = shared;
        for (const auto &[key, value] : values)
            after.insert(key, value);
        properties.setSharedPart(after);
        memo.insert(identity, {before, after});
    }
}

// Switching on the length first leaves few names to compare. `upper` must already be in upper
// case: "line" gives Other, like a name that is not listed.
RecordType recordTypeOf(QByteArrayView upper)
{
    switch (upper.size()) {
    case 3:
        return upper == "EOF" ? RecordType::Eof : RecordType::Other;
    case 4:
        return upper == "LINE" ? RecordType::Line : upper == "TEXT" ? RecordType::Text : RecordType::Other;
    case 5:
        return upper == "MTEXT" ? RecordType::MText : upper == "BLOCK" ? RecordType::Block : RecordType::Other;
    case 6:
        if (upper == "ENDSEC")
            return RecordType::EndSec;
        if (upper == "SEQEND")
            return RecordType::SeqEnd;
        if (upper == "ENDBLK")
            return RecordType::EndBlk;
        if (upper == "INSERT")
            return RecordType::Insert;
        if (upper == "ATTRIB")
            return RecordType::Attrib;
        if (upper == "ATTDEF")
            return RecordType::Attdef;
        return RecordType::Other;
    case 7:
        return upper == "SECTION" ? RecordType::Section : RecordType::Other;
    case 9:
        return upper == "DIMENSION" ? RecordType::Dimension : upper == "TOLERANCE" ? RecordType::Tolerance
                                                                                   : RecordType::Other;
    case 10:
        return upper == "LWPOLYLINE" ? RecordType::LwPolyline : upper == "ACAD_TABLE" ? RecordType::AcadTable
                                                                                     : RecordType::Other;
    case 11:
        return upper == "MULTILEADER" ? RecordType::MultiLeader : RecordType::Other;
    default:
        return RecordType::Other;
    }
}

const QString &recordTypeName(RecordType type)
{
    // Indexed by the enumerator's value, so the order must follow RecordType. A type added after
    // the last one needs a larger array as well as a name.
    static const std::array<QString, size_t(RecordType::MultiLeader) + 1> names = {
        QString(), QStringLiteral("EOF"), QStringLiteral("ENDSEC"), QStringLiteral("SEQEND"),
        QStringLiteral("SECTION"), QStringLiteral("BLOCK"), QStringLiteral("ENDBLK"), QStringLiteral("INSERT"),
        QStringLiteral("LINE"), QStringLiteral("LWPOLYLINE"), QStringLiteral("TEXT"), QStringLiteral("MTEXT"),
        QStringLiteral("ATTRIB"), QStringLiteral("ATTDEF"), QStringLiteral("DIMENSION"), QStringLiteral("TOLERANCE"),
        QStringLiteral("ACAD_TABLE"), QStringLiteral("MULTILEADER"),
    };
    return names[size_t(type)];
}

// Tells a group that was given as 0 from one that is missing; number() and integer() return 0 for
// both.
bool Record::hasFirst(int code) const
{
    const FirstCode first = firstCode(code);
    switch (first.kind) {
    case FirstKind::String: return stringsSet & (1u << first.index);
    case FirstKind::Number: return numbersSet & (1u << first.index);
    case FirstKind::Integer: return integersSet & (1u << first.index);
    case FirstKind::None: return false;
    }
    return false;
}

const QString &Record::string(int code) const
{
    static const QString empty;
    const FirstCode first = firstCode(code);
    return first.kind == FirstKind::String && (stringsSet & (1u << first.index)) ? strings[first.index] : empty;
}

// reset() clears the masks but leaves old numbers in place, so the bit has to be tested before the
// value is used.
double Record::number(int code) const
{
    const FirstCode first = firstCode(code);
    return first.kind == FirstKind::Number && (numbersSet & (1u << first.index)) ? numbers[first.index] : 0.0;
}

int Record::integer(int code) const
{
    const FirstCode first = firstCode(code);
    return first.kind == FirstKind::Integer && (integersSet & (1u << first.index)) ? integers[first.index] : 0;
}

void Record::reset()
{
    kind = Kind::None;
    type = RecordType::Other;
    section.clear();
    blockName.clear();
    textGroupCode = 1;
    // Visits only the strings that were set: `set &= set - 1` removes the lowest bit, so 0b101
    // clears indexes 0 and 2. The loop has to run before the masks are zeroed.
    for (quint32 set = stringsSet; set; set &= set - 1)
        strings[size_t(qCountTrailingZeroBits(set))].clear();
    stringsSet = numbersSet = integersSet = checkedSeen = 0;
    valueSlots.clear();
    geometrySlots.clear();
    coordinates.clear();
    start = -1;
    cellValuePending = false;
    tableHasCellValues = tableCellOpen = false;
    tableCellChunks = 0;
    contextData = false;
    leaderTextTaken = false;
    embeddedMark = -1;
    // The scan's other fields keep their old values, which facts() ignores while `active` is
    // false.
    style.active = false;
}

// Turns file offsets into 32-bit offsets from the record's start, all or nothing: the state
// becomes Usable only at the end, and an offset that does not fit returns fresh facts instead of
// half-filled ones. A failed scan, one with a depth other than 0, or one without exactly one
// handle gives Unusable.
DxfStyleFacts StyleScan::facts(qint64 recordStart) const
{
    DxfStyleFacts facts;
    if (!active)
        return facts;
    if (failed || depth != 0 || handles != 1) {
        facts.state = DxfStyleFacts::State::Unusable;
        return facts;
    }
    // Offsets that do not fit leave the facts unknown: the record is read.
    const auto relative = [recordStart](qint64 offset, qint64 length, quint32 *at, quint32 *size) {
        constexpr qint64 limit = std::numeric_limits<quint32>::max();
        offset -= recordStart;
        if (offset < 0 || offset > limit || length < 0 || length > limit)
            return false;
        *at = quint32(offset);
        *size = quint32(length);
        return true;
    };
    if (!relative(handleOffset, handleLength, &facts.handleOffset, &facts.handleLength))
        return DxfStyleFacts();
    facts.hasStyle = styles == 1;
    if (facts.hasStyle && !relative(styleOffset, styleLength, &facts.styleOffset, &facts.styleLength))
        return DxfStyleFacts();
    facts.hasTextGroup = hasTextGroup;
    // Stored as the offset plus one, so that 0 can mean that there is none: 24 becomes 25. The
    // highest 32-bit value is refused because adding 1 would wrap it to 0.
    if (firstTextCode >= 0) {
        quint32 unused = 0;
        if (!relative(firstTextCode, 0, &facts.firstTextCode, &unused)
            || facts.firstTextCode == std::numeric_limits<quint32>::max())
            return DxfStyleFacts();
        ++facts.firstTextCode;
    }
    facts.state = DxfStyleFacts::State::Usable;
    return facts;
}

void finishRecord(const Record &record, qint64 endOffset, Context &context, ParseResult &result)
{
    switch (record.kind) {
    case Kind::None:
    case Kind::SkippedLine:
        return;
    case Kind::Insert:
        // The attributes of an INSERT follow it as records of their own. appendFacts compares
        // their owner with this handle, so it is trimmed and put in upper case just as the owner
        // is.
        context.pendingInsert = true;
        context.pendingInsertHandle = record.string(5).trimmed().toUpper();
        context.pendingInsertBlock = DxfTextCodecs::resolveEscapes(record.string(2));
        return;
    case Kind::Block:
        context.currentBlock = DxfTextCodecs::resolveEscapes(record.string(2));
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
