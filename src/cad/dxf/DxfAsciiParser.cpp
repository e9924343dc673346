#include "cad/dxf/NativeDxfParser.h"

#include "cad/dxf/DxfFileStamp.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordCollector.h"
#include "cad/dxf/DxfTextCodecs.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QFileDevice>
#include <QHash>
#include <QIODevice>
#include <QTextCodec>

#include <charconv>
#include <sys/mman.h>
#include <cstring>
#include <limits>

using namespace DxfRecordCollector;

namespace {

constexpr qint64 progressStep = 4 * 1024 * 1024;
// File bytes per reserved text and per reserved segment (see the reserve).
constexpr qint64 textReserveBytes = 256;
constexpr qint64 segmentReserveBytes = 128;
constexpr qint64 maxReservedTexts = 256 * 1024;
// A file changed this long before it was read (or earlier) cannot change
// again within the same timestamp tick, even where times are kept in whole
// seconds or two.
constexpr qint64 settledMarginNs = 3'000'000'000;

// The stamp of the file behind `device`, when it is one.
DxfFileStamp stampOf(QIODevice *device)
{
    const auto *file = qobject_cast<QFileDevice *>(device);
    return file ? DxfFileStamp::ofDescriptor(file->handle()) : DxfFileStamp();
}

// Asked of every value: eight bytes at a time (the last eight overlapping),
// never reading outside the value.
bool isAscii(QByteArrayView bytes)
{
    constexpr quint64 highs = 0x8080808080808080ULL;
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    quint64 bits = 0;
    if (size >= 8) {
        const char *const last = data + size - 8;
        quint64 word;
        for (const char *p = data; p < last; p += 8) {
            std::memcpy(&word, p, 8);
            bits |= word;
        }
        std::memcpy(&word, last, 8);
        bits |= word;
    } else if (size >= 4) {
        quint32 head;
        quint32 tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + size - 4, 4);
        bits = head | tail;
    } else {
        for (qsizetype i = 0; i < size; ++i)
            bits |= uchar(data[i]);
    }
    return (bits & highs) == 0;
}

// Decodes values with the drawing's codec, counting invalid characters.
class ValueDecoder
{
public:
    explicit ValueDecoder(QTextCodec *codec)
        : m_codec(codec)
    {
    }

    QString decode(QByteArrayView bytes)
    {
        if (bytes.isEmpty())
            return {};
        // Every supported code page keeps ASCII as it is.
        if (isAscii(bytes))
            return QString::fromLatin1(bytes.data(), bytes.size());
        QString text = DxfTextCodecs::decodeStrict(m_codec, bytes);
        if (text.isNull()) {
            ++m_invalid;
            // Callers still get the lenient text; the parse fails at the end.
            return m_codec->toUnicode(bytes.data(), int(bytes.size()));
        }
        // UTF-8 decoding reserves a character per byte: a Chinese text kept
        // that way holds three times its size. Shrinking is in place.
        if (text.capacity() - text.size() >= 8)
            text.squeeze();
        return text;
    }

    qint64 invalidCount() const { return m_invalid; }

private:
    QTextCodec *m_codec;
    qint64 m_invalid = 0;
};

bool parseHex(QByteArrayView bytes, quint64 *value)
{
    const QByteArrayView digits = trimmedAscii(bytes);
    if (digits.isEmpty())
        return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value, 16);
    return ec == std::errc() && end == digits.data() + digits.size();
}

double parseNumber(QByteArrayView bytes)
{
    QByteArrayView text = trimmedAscii(bytes);
    double value = 0.0;
    if (DxfRecordCollector::shortDecimal(text, &value))
        return value;
    if (!text.isEmpty() && text[0] == '+')
        text = text.sliced(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0.0;
}

// An ASCII record type upper-cased: the bytes themselves when they already
// are (the usual case), else a copy in a reused buffer.
QByteArrayView upperView(QByteArrayView bytes, QByteArray *buffer)
{
    qsizetype i = 0;
    while (i < bytes.size() && !(bytes[i] >= 'a' && bytes[i] <= 'z'))
        ++i;
    if (i == bytes.size())
        return bytes;
    buffer->resize(bytes.size());
    char *data = buffer->data();
    for (qsizetype k = 0; k < bytes.size(); ++k) {
        const char c = bytes[k];
        data[k] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return *buffer;
}

// ASCII names (layers, styles, owners, tags) as shared strings, looked up
// without copying the bytes: a record would otherwise allocate each anew.
class AsciiNames
{
public:
    const QString &of(QByteArrayView bytes)
    {
        const auto found = m_names.constFind(QByteArray::fromRawData(bytes.data(), bytes.size()));
        if (found != m_names.constEnd())
            return found.value();
        // Values that never repeat would only grow the table.
        if (m_names.size() >= 4096)
            m_names.clear();
        return m_names.insert(bytes.toByteArray(), QString::fromLatin1(bytes.data(), bytes.size())).value();
    }

private:
    QHash<QByteArray, QString> m_names;
};

enum class SectionKind { None, Header, Blocks, Entities, Other };
enum class HeaderVariable { None, AcadVer, AttMode, HandSeed, Other };

// A first value's number as the text extraction reads it: from the bytes
// when they are plain ASCII, else from the decoded text.
double readNumber(QByteArrayView value, bool ascii, const QString &decoded)
{
    double number = 0.0;
    if (ascii && numberFromAscii(value, &number))
        return number;
    return toNumber(ascii ? QString::fromLatin1(value.data(), value.size()) : decoded);
}

int readInt(QByteArrayView value, bool ascii, ValueDecoder &decoder)
{
    int number = 0;
    if (ascii && intFromAscii(value, &number))
        return number;
    return toInt(decoder.decode(value));
}

// The trimmed value equals an ASCII marker.
bool trimmedEquals(QByteArrayView value, bool ascii, const QString &decoded, const char *marker)
{
    if (ascii)
        return trimmedAscii(value) == QByteArrayView(marker);
    return QStringView(decoded).trimmed() == QLatin1StringView(marker);
}

// The big lists of a parse (texts, locations, segments) are reserved from
// the file size and first written while parsing. Where the kernel offers
// transparent huge pages, the part of each list that the parse will surely
// fill is mapped 2 MiB at a time instead of 4 KiB: a fresh process paid one
// page fault per 4 KiB (13,000 on the text-dense drawing, half of them in
// these lists). Only regions that the texts so far, extrapolated over the
// rest of the file with a margin, will fill whole are advised, so peak RSS
// does not grow with them; a region the list never reaches costs nothing.
class HugePageAdvice
{
public:
    static constexpr qint64 regionBytes = 2 * 1024 * 1024;
    // How often to look: in bytes of the file.
    static constexpr qint64 step = 1024 * 1024;

    template<typename T>
    void advise(const QList<T> &list, qint64 bytesRead, qint64 totalSize)
    {
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
        const quintptr data = quintptr(list.constData());
        if (!data || bytesRead <= 0 || totalSize <= bytesRead || list.isEmpty())
            return;
        if (data != m_data) {
            m_data = data;
            m_advisedEnd = 0;
        }
        const quintptr capacityEnd = data + quintptr(list.capacity()) * sizeof(T);
        const quintptr usedEnd = data + quintptr(list.size()) * sizeof(T);
        // Nine tenths of the count the file so far stands for.
        const double expected = double(list.size()) * double(totalSize) / double(bytesRead) * 0.9;
        const quintptr expectedEnd = data + quintptr(qMin(expected * sizeof(T), double(capacityEnd - data)));
        const quintptr mask = quintptr(regionBytes - 1);
        // Regions not touched yet (past the written part, and past what was
        // advised before), and filled whole by the expected count.
        const quintptr begin = qMax((usedEnd + mask) & ~mask, m_advisedEnd);
        const quintptr end = expectedEnd & ~mask;
        if (end <= begin)
            return;
        madvise(reinterpret_cast<void *>(begin), size_t(end - begin), MADV_HUGEPAGE);
        m_advisedEnd = end;
#else
        Q_UNUSED(list);
        Q_UNUSED(bytesRead);
        Q_UNUSED(totalSize);
#endif
    }

private:
    quintptr m_data = 0;
    quintptr m_advisedEnd = 0;
};

ParseResult failed(ParseResult result, const QString &message, CadFailureKind kind)
{
    result.success = false;
    result.errorMessage = message;
    result.failureKind = kind;
    return result;
}

ParseResult failed(ParseResult result, const DxfReadError &error, CadFailureKind kind)
{
    result.readError = error;
    return failed(std::move(result), error.message, kind);
}

// Which sections opened and closed, and whether EOF came: a stream that ends
// early is a file cut short (a download, a copy, a crash while saving), and
// its bytes written back would be a drawing no CAD program opens.
class SectionTrack
{
public:
    void opened(qint64 line, qint64 offset, QList<DxfReadError> *warnings)
    {
        if (m_open)
            closedWithoutEndSec(QStringLiteral("the SECTION"), line, offset, warnings);
        m_open = true;
        m_seen = true;
        m_name.clear();
    }
    void named(const QString &name)
    {
        if (m_open && m_name.isEmpty())
            m_name = name;
    }
    void closed()
    {
        if (m_open)
            close();
    }
    void endOfFile(qint64 line, qint64 offset, QList<DxfReadError> *warnings)
    {
        if (m_open)
            closedWithoutEndSec(QStringLiteral("EOF"), line, offset, warnings);
        m_eof = true;
    }

    // At the end of the stream without EOF: the failure of a file cut short,
    // or null when it reads as whole (a missing EOF after a complete ENTITIES
    // section is a warning; a stream without sections is judged elsewhere).
    DxfReadError endOfStream(qint64 line, qint64 offset, QList<DxfReadError> *warnings) const
    {
        if (m_eof || !m_seen)
            return {};
        if (!m_open && m_entitiesComplete) {
            warnings->append({DxfReadError::Kind::MissingEof, line, offset,
                              QStringLiteral("The drawing has no EOF record after its last section (line %1); it "
                                             "was read as complete.")
                                  .arg(line)});
            return {};
        }
        return cutShort(line, offset);
    }
    // The failure of a stream that stops here, whatever came before.
    DxfReadError cutShort(qint64 line, qint64 offset) const
    {
        const QString where = m_open ? QStringLiteral("inside %1").arg(m_name.isEmpty() ? QStringLiteral("a SECTION")
                                                                                        : m_name)
                                     : QStringLiteral("after the %1 section").arg(m_last);
        return {DxfReadError::Kind::CutShort, line, offset,
                QStringLiteral("Truncated DXF: the drawing ends %1 at line %2: the file is cut short.")
                    .arg(where)
                    .arg(line)};
    }
    bool seen() const { return m_seen; }

private:
    void close()
    {
        if (m_name == QLatin1String("ENTITIES"))
            m_entitiesComplete = true;
        m_last = m_name.isEmpty() ? QStringLiteral("unnamed") : m_name;
        m_open = false;
    }
    void closedWithoutEndSec(const QString &next, qint64 line, qint64 offset, QList<DxfReadError> *warnings)
    {
        const QString name = m_name.isEmpty() ? QStringLiteral("unnamed") : m_name;
        warnings->append({DxfReadError::Kind::MissingEndSec, line, offset,
                          QStringLiteral("ENDSEC is missing before %1 at line %2: the %3 section was read as "
                                         "ending there.")
                              .arg(next)
                              .arg(line)
                              .arg(name)});
        close();
    }

    QString m_name;
    QString m_last;
    bool m_open = false;
    bool m_seen = false;
    bool m_eof = false;
    bool m_entitiesComplete = false;
};

} // namespace

ParseResult NativeDxfParser::parseAsciiDxf(QIODevice *device, const QString &indexedPath, qint64 totalSize,
                                           const ParseProgressCallback &progress) const
{
    ParseResult result;
    if (!device || !device->isReadable())
        return failed(std::move(result), QStringLiteral("Could not read the DXF stream."), CadFailureKind::Conversion);
    const qint64 readStartNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    const DxfFileStamp stampBefore = stampOf(device);

    QString headerVersion;
    QString headerCodePage;
    if (!device->isSequential())
        DxfTextCodecs::readHeaderEncoding(device, &headerVersion, &headerCodePage);

    const QString codecName = DxfTextCodecs::codecNameFor(headerVersion, headerCodePage);
    QTextCodec *codec = codecName.isEmpty() ? nullptr : DxfTextCodecs::codecForName(codecName);
    if (!codec) {
        const QString page = headerCodePage.trimmed();
        return failed(std::move(result), QStringLiteral("Unsupported legacy DXF code page '%1'.")
                                             .arg(page.isEmpty() ? QStringLiteral("unknown") : page),
                      CadFailureKind::Conversion);
    }
    ValueDecoder decoder(codec);
    if (const QString page = headerCodePage.trimmed();
        !page.isEmpty() && codecName == QLatin1String("Windows-1252") && !DxfTextCodecs::isKnownCodePage(page)) {
        result.warnings.append({DxfReadError::Kind::UnknownCodePage, 0, -1,
                                QStringLiteral("The drawing names no known code page ('%1'); its text was read as "
                                               "ANSI_1252.")
                                    .arg(page)});
    }

    static const QString entitiesName = QStringLiteral("ENTITIES");
    static const QString blocksName = QStringLiteral("BLOCKS");

    // Room for as many texts and segments as a drawing of this size usually
    // holds at most (within a cap): growing the lists copied them (12% of a
    // text-dense parse) and held the old and new copies at once. Capacity
    // never written is address space, not memory.
    const qint64 sizeHint = device->isSequential() ? 0 : device->size();
    result.entities.reserve(qsizetype(qMin(sizeHint / textReserveBytes, maxReservedTexts)));
    result.textLocations.reserve(qsizetype(qMin(sizeHint / textReserveBytes, maxReservedTexts)));
    const bool withSegments = m_options.axisSegments;
    const bool withFacts = m_options.textFacts;
    if (withSegments)
        result.axisSegments.reserve(qsizetype(qMin(sizeHint / segmentReserveBytes, 2 * maxReservedTexts)));

    DxfPairStreamReader reader(device);
    DxfPairView pair;
    QString error;
    Record record;
    Context context;
    context.textFacts = withFacts;
    SectionKind section = SectionKind::None;
    QString sectionName;
    SectionTrack sections;
    bool sectionFlag = false;
    HeaderVariable headerVariable = HeaderVariable::None;
    QString version;
    qint64 pairCount = 0;
    qint64 nextReport = 0;
    QByteArray upper;
    AsciiNames interned;

    HugePageAdvice textsAdvice;
    HugePageAdvice locationsAdvice;
    HugePageAdvice segmentsAdvice;
    qint64 nextAdvice = sizeHint > 0 ? HugePageAdvice::step : std::numeric_limits<qint64>::max();

    if (!progress)
        nextReport = std::numeric_limits<qint64>::max();
    qint64 nextCheck = qMin(nextReport, nextAdvice); // one test per pair for both

    while (reader.nextView(&pair, &error)) {
        if (reader.bytesRead() >= nextCheck) {
            if (reader.bytesRead() >= nextAdvice) {
                textsAdvice.advise(result.entities, reader.bytesRead(), sizeHint);
                locationsAdvice.advise(result.textLocations, reader.bytesRead(), sizeHint);
                segmentsAdvice.advise(result.axisSegments, reader.bytesRead(), sizeHint);
                nextAdvice = reader.bytesRead() + HugePageAdvice::step;
            }
            if (reader.bytesRead() >= nextReport) {
                if (!progress(reader.bytesRead(), totalSize))
                    return failed(std::move(result), QStringLiteral("Parsing cancelled."), CadFailureKind::Cancelled);
                nextReport = reader.bytesRead() + progressStep;
            }
            nextCheck = qMin(nextReport, nextAdvice);
        }
        ++pairCount;
        const QByteArrayView value = pair.value;
        const int code = pair.code;
        const bool ascii = isAscii(value);

        if (code == 0) {
            finishRecord(record, pair.codeOffset, context, result);
            record.reset();
            headerVariable = HeaderVariable::None;
            RecordType type = RecordType::Other;
            const QByteArrayView trimmed = trimmedAscii(value);
            if (ascii) {
                type = recordTypeOf(upperView(trimmed, &upper));
            } else {
                upper = decoder.decode(value).trimmed().toUpper().toUtf8();
                type = recordTypeOf(upper);
            }

            if (type == RecordType::Eof) {
                sections.endOfFile(reader.lineNumber() - 1, pair.codeOffset, &result.warnings);
                // Whatever follows (a last newline, a DOS end-of-file byte)
                // is not read as pairs, but stays in the digest and size.
                reader.skipToEnd(&error);
                break;
            }
            if (type == RecordType::EndSec) {
                sections.closed();
                section = SectionKind::None;
                sectionName.clear();
                context.currentBlock.clear();
                context.pendingInsert = false;
                sectionFlag = false;
                continue;
            }
            if (type == RecordType::SeqEnd) {
                context.pendingInsert = false;
                continue;
            }
            if (type == RecordType::Section) {
                sections.opened(reader.lineNumber() - 1, pair.codeOffset, &result.warnings);
                sectionFlag = true;
                context.pendingInsert = false;
                continue;
            }
            if (type != RecordType::Attrib)
                context.pendingInsert = false;
            const bool inBlocks = section == SectionKind::Blocks;
            if (inBlocks && type == RecordType::EndBlk)
                context.currentBlock.clear();
            Kind kind = Kind::None;
            if (inBlocks && type == RecordType::Block)
                kind = Kind::Block;
            if (inBlocks || section == SectionKind::Entities) {
                switch (type) {
                case RecordType::Insert: kind = Kind::Insert; break;
                case RecordType::Line: kind = withSegments ? Kind::Line : Kind::SkippedLine; break;
                case RecordType::LwPolyline: kind = withSegments ? Kind::LwPolyline : Kind::SkippedLine; break;
                case RecordType::Text: case RecordType::MText: case RecordType::Attrib: case RecordType::Attdef:
                    kind = Kind::Text;
                    break;
                case RecordType::Dimension: case RecordType::Tolerance: case RecordType::AcadTable:
                case RecordType::MultiLeader:
                    kind = Kind::SubTextHolder;
                    break;
                default:
                    break;
                }
            }
            if (kind != Kind::None) {
                record.kind = kind;
                record.type = type;
                record.section = inBlocks ? blocksName : entitiesName;
                record.start = pair.codeOffset;
                if (kind == Kind::Text || kind == Kind::SubTextHolder)
                    record.blockName = context.currentBlock;
                if (kind == Kind::Text) {
                    record.textGroupCode = (type == RecordType::Attdef && section == SectionKind::Entities) ? 2 : 1;
                    record.style.start(type == RecordType::MText,
                                       QLatin1StringView(trimmed.data(), trimmed.size()) == recordTypeName(type));
                }
            }
            continue;
        }

        if (code == 2 && sectionFlag) {
            sectionName = decoder.decode(value).trimmed().toUpper();
            section = sectionName == QLatin1String("HEADER")   ? SectionKind::Header
                : sectionName == blocksName                    ? SectionKind::Blocks
                : sectionName == entitiesName                  ? SectionKind::Entities
                                                               : SectionKind::Other;
            sections.named(sectionName);
            sectionFlag = false;
        }

        if (section == SectionKind::Header) {
            if (code == 9) {
                const QString name = ascii ? QString() : decoder.decode(value).trimmed();
                const auto is = [&](QLatin1StringView known) {
                    return ascii ? trimmedAscii(value) == QByteArrayView(known.data(), known.size()) : name == known;
                };
                headerVariable = is(QLatin1StringView("$ACADVER"))    ? HeaderVariable::AcadVer
                    : is(QLatin1StringView("$ATTMODE"))              ? HeaderVariable::AttMode
                    : is(QLatin1StringView("$HANDSEED"))             ? HeaderVariable::HandSeed
                                                                     : HeaderVariable::Other;
                continue;
            }
            if (code == 1 && headerVariable == HeaderVariable::AcadVer) {
                version = decoder.decode(value).trimmed();
            } else if (code == 70 && headerVariable == HeaderVariable::AttMode) {
                bool ok = false;
                const int mode = decoder.decode(value).trimmed().toInt(&ok);
                if (ok)
                    context.attributeMode = mode;
            }
        }

        if (code == 5) {
            quint64 handle = 0;
            const bool parsed = ascii ? parseHex(value, &handle)
                                      : parseHex(decoder.decode(value).trimmed().toUtf8(), &handle);
            if (parsed && handle > result.maxHandle)
                result.maxHandle = handle;
            if (section == SectionKind::Header && headerVariable == HeaderVariable::HandSeed) {
                result.handseedGroupCode = code;
                result.handseedValueOffset = pair.valueOffset;
                result.handseedValueLength = value.size();
            }
        }

        if (record.kind == Kind::None)
            continue;
        if (record.style.active && isStyleScanCode(code))
            record.style.take(code, value, pair.codeOffset, pair.valueOffset);

        const FirstCode first = firstCode(code);
        const bool geometry = isGeometryCode(code);

        if (record.kind == Kind::SkippedLine) {
            // The values a kept line decodes: its coordinates, layer, flags.
            if (!ascii && (checkedFirstIndex(code) >= 0 || geometry))
                decoder.decode(value); // counts invalid characters only
            continue;
        }

        if (record.kind == Kind::Line || record.kind == Kind::LwPolyline) {
            const bool coordinate = code == 10 || code == 20 || code == 11 || code == 21;
            if (coordinate)
                record.coordinates.append({code, ascii ? parseNumber(value) : parseNumber(decoder.decode(value).toUtf8())});
            if (code == 8 && !(record.stringsSet & (1u << first.index))) {
                record.stringsSet |= 1u << first.index;
                record.strings[first.index] = ascii ? interned.of(value) : decoder.decode(value);
            } else if (code == 70 && !(record.integersSet & (1u << first.index))) {
                record.integersSet |= 1u << first.index;
                record.integers[first.index] = readInt(value, ascii, decoder);
            } else if (!ascii && !coordinate && (checkedFirstIndex(code) >= 0 || geometry)) {
                decoder.decode(value); // counts invalid characters only
            }
            continue;
        }

        const bool isMText = record.type == RecordType::MText;
        if (isMText && record.embeddedMark < 0 && code == 101) {
            const bool embedded = ascii ? trimmedAscii(value).compare("Embedded Object", Qt::CaseInsensitive) == 0
                                        : decoder.decode(value).trimmed().compare(QLatin1String("Embedded Object"),
                                                                                  Qt::CaseInsensitive) == 0;
            if (embedded) {
                record.embeddedMark = record.geometrySlots.size();
                continue;
            }
        }

        // Each value is decoded at most once per pair, and only when it
        // becomes text or may break the code page.
        QString decoded;
        bool isDecoded = false;
        auto text = [&]() -> const QString & {
            if (!isDecoded) {
                decoded = decoder.decode(value);
                isDecoded = true;
            }
            return decoded;
        };
        // The values the reader always decoded stay checked against the code
        // page: sub-text holders' values, geometry and first values.
        const int checked = checkedFirstIndex(code);
        const bool firstChecked = checked >= 0 && !(record.checkedSeen & (1u << checked));
        if (firstChecked)
            record.checkedSeen |= 1u << checked;
        if (!ascii && (record.kind == Kind::SubTextHolder || geometry || firstChecked))
            text();

        switch (first.kind) {
        case FirstKind::String:
            if (!(record.stringsSet & (1u << first.index))) {
                record.stringsSet |= 1u << first.index;
                record.strings[first.index] = ascii && code != 5 ? interned.of(value) : text();
            }
            break;
        case FirstKind::Number:
            if (!(record.numbersSet & (1u << first.index))) {
                record.numbersSet |= 1u << first.index;
                // Without facts only the height (40) is read.
                record.numbers[first.index] = withFacts || code == 40 ? readNumber(value, ascii, decoded) : 0.0;
            }
            break;
        case FirstKind::Integer:
            if (!(record.integersSet & (1u << first.index))) {
                record.integersSet |= 1u << first.index;
                record.integers[first.index] = ascii ? readInt(value, true, decoder) : toInt(decoded);
            }
            break;
        case FirstKind::None:
            break;
        }
        if (geometry) {
            const double number = withFacts && isReadGeometryCode(code) ? readNumber(value, ascii, decoded) : 0.0;
            record.geometrySlots.append(GeometrySlot{code, number, pair.valueOffset, value.size()});
        }

        if (record.kind == Kind::SubTextHolder) {
            if (record.type == RecordType::Dimension || record.type == RecordType::Tolerance) {
                if (code == 1 && record.valueSlots.isEmpty())
                    record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
            } else if (record.type == RecordType::AcadTable) {
                if (code == 301 && trimmedEquals(value, ascii, decoded, "CELL_VALUE")) {
                    // A table with value records: cell texts read so far were
                    // not its values.
                    if (!record.tableHasCellValues)
                        record.valueSlots.clear();
                    record.tableHasCellValues = true;
                    record.cellValuePending = true;
                } else if (code == 1 && record.cellValuePending) {
                    record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
                    record.cellValuePending = false;
                } else if (!record.tableHasCellValues) {
                    if (code == 171) {
                        record.tableCellOpen = true;
                        record.tableCellChunked = false;
                    } else if (code == 2 && record.tableCellOpen) {
                        // A text over 250 characters comes in group-2 chunks
                        // before its group 1; such a cell is left as it is.
                        record.tableCellChunked = true;
                    } else if (code == 1 && record.tableCellOpen) {
                        if (!record.tableCellChunked)
                            record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
                        record.tableCellOpen = false;
                    }
                }
            } else if (record.type == RecordType::MultiLeader) {
                if (code == 300 && trimmedEquals(value, ascii, decoded, "CONTEXT_DATA{")) {
                    record.contextData = true;
                } else if (code == 304 && record.contextData && !record.leaderTextTaken) {
                    record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
                    record.leaderTextTaken = true;
                }
            }
        } else if (record.kind == Kind::Text) {
            const bool take = isMText ? (record.embeddedMark < 0 && (code == 1 || code == 3))
                                      : code == record.textGroupCode;
            if (take)
                record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
        }
    }

    const DxfReadError failure = reader.failure();
    // A stream of sections that stops after a code line, or inside the
    // blanks that lead one ("  " of "  10"), was cut there, and is judged
    // like one that stops after a whole pair.
    const bool cutCodeLine = failure.kind == DxfReadError::Kind::InvalidGroupCode && reader.lastLineOpen()
        && failure.line == reader.lineNumber();
    const bool cutAfterCode =
        (failure.kind == DxfReadError::Kind::MissingValue || cutCodeLine) && sections.seen();
    if (!error.isEmpty() && !cutAfterCode)
        return failed(std::move(result), failure.isNull() ? DxfReadError{DxfReadError::Kind::Unreadable, 0, -1, error}
                                                          : failure,
                      CadFailureKind::Conversion);
    if (const DxfReadError cut = sections.endOfStream(reader.lineNumber(), reader.bytesRead(), &result.warnings);
        !cut.isNull())
        return failed(std::move(result), cut, CadFailureKind::Conversion);
    finishRecord(record, reader.bytesRead(), context, result);
    if (pairCount == 0)
        return failed(std::move(result), QStringLiteral("The file does not contain DXF group pairs."),
                      CadFailureKind::Conversion);
    if (decoder.invalidCount() > 0) {
        const QString page = headerCodePage.trimmed();
        return failed(std::move(result), QStringLiteral("DXF text is not valid for the declared encoding '%1'.")
                                             .arg(page.isEmpty() ? codecName : page),
                      CadFailureKind::Conversion);
    }

    result.success = true;
    result.entityCount = int(result.entities.size());
    result.syntheticIds = context.lastSyntheticText;
    result.dxfVersion = version.isEmpty() ? QStringLiteral("unknown") : version;
    result.indexedDxfPath = indexedPath;
    result.indexedSize = reader.bytesRead();
    result.indexedSha256 = reader.sha256();
    // The digest stands for the file while its stamp does: unchanged from
    // before the first read to after the last.
    const DxfFileStamp stampAfter = stampOf(device);
    if (stampBefore.sameAs(stampAfter) && stampAfter.size == result.indexedSize) {
        result.indexedStamp = stampAfter;
        result.indexedStamp.settled = stampAfter.modifiedNs < readStartNs - settledMarginNs
            && stampAfter.changedNs < readStartNs - settledMarginNs;
    }
    if (progress && !progress(result.indexedSize, totalSize))
        return failed(std::move(result), QStringLiteral("Parsing cancelled."), CadFailureKind::Cancelled);
    return result;
}
