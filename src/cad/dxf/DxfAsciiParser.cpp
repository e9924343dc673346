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

const QString kEntitiesName = QStringLiteral("ENTITIES");
const QString kBlocksName = QStringLiteral("BLOCKS");

// One pass over the pairs of an ASCII DXF: the record being collected, the
// section and header variable it is in, and the parse result it fills. The
// caller judges the pass once it has ended.
class AsciiPairPass
{
public:
    AsciiPairPass(QIODevice *device, ValueDecoder &decoder, const NativeDxfParseOptions &options, qint64 sizeHint,
                  ParseResult &result)
        : m_reader(device, DxfPairStreamReader::LineEndSearch::NearestOfLfAndCr, options.digest)
        , m_decoder(decoder)
        , m_result(result)
        , m_withSegments(options.axisSegments)
        , m_withFacts(options.textFacts)
        , m_withGeometry(options.textFacts || options.textLocations)
        , m_sizeHint(sizeHint)
    {
        m_context.textFacts = m_withFacts;
        m_context.textLocations = options.textLocations;
    }

    // Reads every pair, or stops at the first that fails or at EOF; false
    // when `progress` asked to stop.
    bool run(const ParseProgressCallback &progress, qint64 totalSize)
    {
        qint64 nextReport = progress ? 0 : std::numeric_limits<qint64>::max();
        qint64 nextAdvice = m_sizeHint > 0 ? HugePageAdvice::step : std::numeric_limits<qint64>::max();
        qint64 nextCheck = qMin(nextReport, nextAdvice); // one test per pair for both

        DxfPairView pair;
        while (m_reader.nextView(&pair, &m_error)) {
            if (m_reader.bytesRead() >= nextCheck) {
                if (m_reader.bytesRead() >= nextAdvice) {
                    m_textsAdvice.advise(m_result.entities, m_reader.bytesRead(), m_sizeHint);
                    m_locationsAdvice.advise(m_result.textLocations, m_reader.bytesRead(), m_sizeHint);
                    m_segmentsAdvice.advise(m_result.axisSegments, m_reader.bytesRead(), m_sizeHint);
                    nextAdvice = m_reader.bytesRead() + HugePageAdvice::step;
                }
                if (m_reader.bytesRead() >= nextReport) {
                    if (!progress(m_reader.bytesRead(), totalSize))
                        return false;
                    nextReport = m_reader.bytesRead() + progressStep;
                }
                nextCheck = qMin(nextReport, nextAdvice);
            }
            ++m_pairCount;
            const bool ascii = isAscii(pair.value);
            if (pair.code == 0) {
                if (startRecord(pair, ascii))
                    break;
                continue;
            }
            if (pair.code == 2 && m_sectionFlag)
                takeSectionName(pair.value);
            if (m_section == SectionKind::Header && takeHeaderValue(pair.code, pair.value, ascii))
                continue;
            if (pair.code == 5)
                takeHandle(pair, ascii);
            if (m_record.kind != Kind::None)
                takeRecordValue(pair, ascii);
        }
        return true;
    }

    DxfPairStreamReader &reader() { return m_reader; }
    const QString &error() const { return m_error; }
    const SectionTrack &sections() const { return m_sections; }
    const Record &record() const { return m_record; }
    Context &context() { return m_context; }
    qint64 pairCount() const { return m_pairCount; }
    const QString &version() const { return m_version; }

    // Where the pass ended short of a whole drawing: a pair it could not
    // read, or a stream cut short; null when the stream reads as whole.
    DxfReadError streamFailure()
    {
        const DxfReadError failure = m_reader.failure();
        // A stream of sections that stops after a code line, or inside the
        // blanks that lead one ("  " of "  10"), was cut there, and is judged
        // like one that stops after a whole pair.
        const bool cutCodeLine = failure.kind == DxfReadError::Kind::InvalidGroupCode && m_reader.lastLineOpen()
            && failure.line == m_reader.lineNumber();
        const bool cutAfterCode =
            (failure.kind == DxfReadError::Kind::MissingValue || cutCodeLine) && m_sections.seen();
        if (!m_error.isEmpty() && !cutAfterCode)
            return failure.isNull() ? DxfReadError{DxfReadError::Kind::Unreadable, 0, -1, m_error} : failure;
        return m_sections.endOfStream(m_reader.lineNumber(), m_reader.bytesRead(), &m_result.warnings);
    }

    // The last record, ended by the end of the stream.
    void finish() { finishRecord(m_record, m_reader.bytesRead(), m_context, m_result); }

private:
    // A code 0 pair: the record before it is finished and the next one
    // starts, or a section opens or closes. True at EOF, which ends the pass.
    bool startRecord(const DxfPairView &pair, bool ascii)
    {
        finishRecord(m_record, pair.codeOffset, m_context, m_result);
        m_record.reset();
        m_headerVariable = HeaderVariable::None;
        RecordType type = RecordType::Other;
        const QByteArrayView trimmed = trimmedAscii(pair.value);
        if (ascii) {
            type = recordTypeOf(upperView(trimmed, &m_upper));
        } else {
            m_upper = m_decoder.decode(pair.value).trimmed().toUpper().toUtf8();
            type = recordTypeOf(m_upper);
        }

        if (type == RecordType::Eof) {
            m_sections.endOfFile(m_reader.lineNumber() - 1, pair.codeOffset, &m_result.warnings);
            // Whatever follows (a last newline, a DOS end-of-file byte)
            // is not read as pairs, but stays in the digest and size.
            m_reader.skipToEnd(&m_error);
            return true;
        }
        if (type == RecordType::EndSec) {
            m_sections.closed();
            m_section = SectionKind::None;
            m_sectionName.clear();
            m_context.currentBlock.clear();
            m_context.pendingInsert = false;
            m_sectionFlag = false;
            return false;
        }
        if (type == RecordType::SeqEnd) {
            m_context.pendingInsert = false;
            return false;
        }
        if (type == RecordType::Section) {
            m_sections.opened(m_reader.lineNumber() - 1, pair.codeOffset, &m_result.warnings);
            m_sectionFlag = true;
            m_context.pendingInsert = false;
            return false;
        }
        if (type != RecordType::Attrib)
            m_context.pendingInsert = false;
        const bool inBlocks = m_section == SectionKind::Blocks;
        if (inBlocks && type == RecordType::EndBlk)
            m_context.currentBlock.clear();
        Kind kind = Kind::None;
        if (inBlocks && type == RecordType::Block)
            kind = Kind::Block;
        if (inBlocks || m_section == SectionKind::Entities) {
            switch (type) {
            case RecordType::Insert: kind = Kind::Insert; break;
            case RecordType::Line: kind = m_withSegments ? Kind::Line : Kind::SkippedLine; break;
            case RecordType::LwPolyline: kind = m_withSegments ? Kind::LwPolyline : Kind::SkippedLine; break;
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
            m_record.kind = kind;
            m_record.type = type;
            m_record.section = inBlocks ? kBlocksName : kEntitiesName;
            m_record.start = pair.codeOffset;
            if (kind == Kind::Text || kind == Kind::SubTextHolder)
                m_record.blockName = m_context.currentBlock;
            if (kind == Kind::Text) {
                m_record.textGroupCode = (type == RecordType::Attdef && m_section == SectionKind::Entities) ? 2 : 1;
                m_record.style.start(type == RecordType::MText,
                                     QLatin1StringView(trimmed.data(), trimmed.size()) == recordTypeName(type));
            }
        }
        return false;
    }

    void takeSectionName(QByteArrayView value)
    {
        m_sectionName = m_decoder.decode(value).trimmed().toUpper();
        m_section = m_sectionName == QLatin1String("HEADER")   ? SectionKind::Header
            : m_sectionName == kBlocksName                     ? SectionKind::Blocks
            : m_sectionName == kEntitiesName                   ? SectionKind::Entities
                                                               : SectionKind::Other;
        m_sections.named(m_sectionName);
        m_sectionFlag = false;
    }

    // A pair of the HEADER section: the variables the extraction reads. True
    // when the pair is a variable's name, which nothing else reads.
    bool takeHeaderValue(int code, QByteArrayView value, bool ascii)
    {
        if (code == 9) {
            const QString name = ascii ? QString() : m_decoder.decode(value).trimmed();
            const auto is = [&](QLatin1StringView known) {
                return ascii ? trimmedAscii(value) == QByteArrayView(known.data(), known.size()) : name == known;
            };
            m_headerVariable = is(QLatin1StringView("$ACADVER"))    ? HeaderVariable::AcadVer
                : is(QLatin1StringView("$ATTMODE"))                ? HeaderVariable::AttMode
                : is(QLatin1StringView("$HANDSEED"))               ? HeaderVariable::HandSeed
                                                                   : HeaderVariable::Other;
            return true;
        }
        if (code == 1 && m_headerVariable == HeaderVariable::AcadVer) {
            m_version = m_decoder.decode(value).trimmed();
        } else if (code == 70 && m_headerVariable == HeaderVariable::AttMode) {
            bool ok = false;
            const int mode = m_decoder.decode(value).trimmed().toInt(&ok);
            if (ok)
                m_context.attributeMode = mode;
        }
        return false;
    }

    // A handle: the highest one seen, and where $HANDSEED's value lies.
    void takeHandle(const DxfPairView &pair, bool ascii)
    {
        const QByteArrayView value = pair.value;
        quint64 handle = 0;
        const bool parsed =
            ascii ? parseHex(value, &handle) : parseHex(m_decoder.decode(value).trimmed().toUtf8(), &handle);
        if (parsed && handle > m_result.maxHandle)
            m_result.maxHandle = handle;
        if (m_section == SectionKind::Header && m_headerVariable == HeaderVariable::HandSeed) {
            m_result.handseedGroupCode = pair.code;
            m_result.handseedValueOffset = pair.valueOffset;
            m_result.handseedValueLength = value.size();
        }
    }

    // A pair of a LINE or LWPOLYLINE kept for its axis segments.
    void takeLineValue(int code, QByteArrayView value, bool ascii, FirstCode first, bool geometry)
    {
        const bool coordinate = code == 10 || code == 20 || code == 11 || code == 21;
        if (coordinate)
            m_record.coordinates.append(
                {code, ascii ? parseNumber(value) : parseNumber(m_decoder.decode(value).toUtf8())});
        if (code == 8 && !(m_record.stringsSet & (1u << first.index))) {
            m_record.stringsSet |= 1u << first.index;
            m_record.strings[first.index] = ascii ? m_interned.of(value) : m_decoder.decode(value);
        } else if (code == 70 && !(m_record.integersSet & (1u << first.index))) {
            m_record.integersSet |= 1u << first.index;
            m_record.integers[first.index] = readInt(value, ascii, m_decoder);
        } else if (!ascii && !coordinate && (checkedFirstIndex(code) >= 0 || geometry)) {
            m_decoder.decode(value); // counts invalid characters only
        }
    }

    // A pair of a record the extraction collects.
    void takeRecordValue(const DxfPairView &pair, bool ascii)
    {
        const QByteArrayView value = pair.value;
        const int code = pair.code;
        Record &record = m_record;
        if (record.style.active && isStyleScanCode(code))
            record.style.take(code, value, pair.codeOffset, pair.valueOffset);

        const FirstCode first = firstCode(code);
        const bool geometry = isGeometryCode(code);

        if (record.kind == Kind::SkippedLine) {
            // The values a kept line decodes: its coordinates, layer, flags.
            if (!ascii && (checkedFirstIndex(code) >= 0 || geometry))
                m_decoder.decode(value); // counts invalid characters only
            return;
        }

        if (record.kind == Kind::Line || record.kind == Kind::LwPolyline) {
            takeLineValue(code, value, ascii, first, geometry);
            return;
        }

        const bool isMText = record.type == RecordType::MText;
        if (isMText && record.embeddedMark < 0 && code == 101) {
            const bool embedded = ascii ? trimmedAscii(value).compare("Embedded Object", Qt::CaseInsensitive) == 0
                                        : m_decoder.decode(value).trimmed().compare(QLatin1String("Embedded Object"),
                                                                                    Qt::CaseInsensitive) == 0;
            if (embedded) {
                record.embeddedMark = record.geometrySlots.size();
                return;
            }
        }

        // Each value is decoded at most once per pair, and only when it
        // becomes text or may break the code page.
        QString decoded;
        bool isDecoded = false;
        auto text = [&]() -> const QString & {
            if (!isDecoded) {
                decoded = m_decoder.decode(value);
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
                record.strings[first.index] = ascii && code != 5 ? m_interned.of(value) : text();
            }
            break;
        case FirstKind::Number:
            if (!(record.numbersSet & (1u << first.index))) {
                record.numbersSet |= 1u << first.index;
                // Without facts only the height (40) is read.
                record.numbers[first.index] = m_withFacts || code == 40 ? readNumber(value, ascii, decoded) : 0.0;
            }
            break;
        case FirstKind::Integer:
            if (!(record.integersSet & (1u << first.index))) {
                record.integersSet |= 1u << first.index;
                record.integers[first.index] = ascii ? readInt(value, true, m_decoder) : toInt(decoded);
            }
            break;
        case FirstKind::None:
            break;
        }
        // Only the facts (the orientation) and the location read these.
        if (geometry && m_withGeometry) {
            const double number = m_withFacts && isReadGeometryCode(code) ? readNumber(value, ascii, decoded) : 0.0;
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
                    if ((code == 1 || code == 2) && record.tableCellOpen) {
                        // A text over 250 characters comes in group-2 chunks
                        // right before its group 1.
                        record.valueSlots.append(Slot{code, text(), pair.valueOffset, value.size()});
                        record.tableCellChunks = code == 2 ? record.tableCellChunks + 1 : 0;
                        record.tableCellOpen = code == 2;
                    } else if (record.tableCellChunks > 0) {
                        // Chunks without their group 1 next: the cell is left
                        // as it is.
                        record.valueSlots.resize(record.valueSlots.size() - record.tableCellChunks);
                        record.tableCellChunks = 0;
                        record.tableCellOpen = code == 171;
                    } else if (code == 171) {
                        record.tableCellOpen = true;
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

    DxfPairStreamReader m_reader;
    ValueDecoder &m_decoder;
    ParseResult &m_result;
    const bool m_withSegments;
    const bool m_withFacts;
    const bool m_withGeometry;
    const qint64 m_sizeHint;
    QString m_error;
    Record m_record;
    Context m_context;
    SectionKind m_section = SectionKind::None;
    QString m_sectionName;
    SectionTrack m_sections;
    bool m_sectionFlag = false; // a SECTION began: its name comes next
    HeaderVariable m_headerVariable = HeaderVariable::None;
    QString m_version;
    qint64 m_pairCount = 0;
    QByteArray m_upper; // reused for record types that are not upper case
    AsciiNames m_interned;
    HugePageAdvice m_textsAdvice;
    HugePageAdvice m_locationsAdvice;
    HugePageAdvice m_segmentsAdvice;
};

// Room for as many texts and segments as a drawing of this size usually
// holds at most (within a cap): growing the lists copied them (12% of a
// text-dense parse) and held the old and new copies at once. Capacity
// never written is address space, not memory.
void reserveLists(ParseResult &result, qint64 sizeHint, const NativeDxfParseOptions &options)
{
    result.entities.reserve(qsizetype(qMin(sizeHint / textReserveBytes, maxReservedTexts)));
    if (options.textLocations)
        result.textLocations.reserve(qsizetype(qMin(sizeHint / textReserveBytes, maxReservedTexts)));
    if (options.axisSegments)
        result.axisSegments.reserve(qsizetype(qMin(sizeHint / segmentReserveBytes, 2 * maxReservedTexts)));
}

// What a successful parse says of the stream it read: version, size, digest
// and, when the file stood still while it was read, its stamp.
void describeIndexedSource(ParseResult &result, AsciiPairPass &pass, const QString &indexedPath,
                           const DxfFileStamp &stampBefore, const DxfFileStamp &stampAfter, qint64 readStartNs)
{
    result.success = true;
    result.entityCount = int(result.entities.size());
    result.syntheticIds = pass.context().lastSyntheticText;
    result.dxfVersion = pass.version().isEmpty() ? QStringLiteral("unknown") : pass.version();
    result.indexedDxfPath = indexedPath;
    result.indexedSize = pass.reader().bytesRead();
    result.indexedSha256 = pass.reader().sha256();
    // The digest stands for the file while its stamp does: unchanged from
    // before the first read to after the last.
    if (stampBefore.sameAs(stampAfter) && stampAfter.size == result.indexedSize) {
        result.indexedStamp = stampAfter;
        result.indexedStamp.settled = stampAfter.modifiedNs < readStartNs - settledMarginNs
            && stampAfter.changedNs < readStartNs - settledMarginNs;
    }
}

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
        return failed(std::move(result),
                      DxfReadError{DxfReadError::Kind::UnsupportedCodePage, 0, -1,
                                   QStringLiteral("Unsupported legacy DXF code page '%1'.")
                                       .arg(page.isEmpty() ? QStringLiteral("unknown") : page)},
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

    const qint64 sizeHint = device->isSequential() ? 0 : device->size();
    reserveLists(result, sizeHint, m_options);
    AsciiPairPass pass(device, decoder, m_options, sizeHint, result);
    if (!pass.run(progress, totalSize))
        return failed(std::move(result), QStringLiteral("Parsing cancelled."), CadFailureKind::Cancelled);
    if (const DxfReadError failure = pass.streamFailure(); !failure.isNull())
        return failed(std::move(result), failure, CadFailureKind::Conversion);
    pass.finish();
    if (pass.pairCount() == 0)
        return failed(std::move(result), QStringLiteral("The file does not contain DXF group pairs."),
                      CadFailureKind::Conversion);
    if (decoder.invalidCount() > 0) {
        const QString page = headerCodePage.trimmed();
        return failed(std::move(result),
                      DxfReadError{DxfReadError::Kind::NotInCodePage, 0, -1,
                                   QStringLiteral("DXF text is not valid for the declared encoding '%1'.")
                                       .arg(page.isEmpty() ? codecName : page)},
                      CadFailureKind::Conversion);
    }

    describeIndexedSource(result, pass, indexedPath, stampBefore, stampOf(device), readStartNs);
    if (progress && !progress(result.indexedSize, totalSize))
        return failed(std::move(result), QStringLiteral("Parsing cancelled."), CadFailureKind::Cancelled);
    return result;
}
