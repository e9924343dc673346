#include "cad/dxf/NativeDxfParser.h"

#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordCollector.h"
#include "cad/dxf/DxfTextCodecs.h"

#include <QByteArrayView>
#include <QIODevice>
#include <QTextCodec>

#include <charconv>
#include <cstring>

using namespace DxfRecordCollector;

namespace {

constexpr qint64 progressStep = 4 * 1024 * 1024;

bool isAscii(QByteArrayView bytes)
{
    const char *data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (uchar(data[i]) >= 0x80)
            return false;
    }
    return true;
}

QByteArrayView trimmedView(QByteArrayView bytes)
{
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (begin < end && space(bytes[begin]))
        ++begin;
    while (end > begin && space(bytes[end - 1]))
        --end;
    return bytes.sliced(begin, end - begin);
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
        const QString text = DxfTextCodecs::decodeStrict(m_codec, bytes);
        if (text.isNull()) {
            ++m_invalid;
            // Callers still get the lenient text; the parse fails at the end.
            return m_codec->toUnicode(bytes.data(), int(bytes.size()));
        }
        return text;
    }

    qint64 invalidCount() const { return m_invalid; }

private:
    QTextCodec *m_codec;
    qint64 m_invalid = 0;
};

bool parseHex(QByteArrayView bytes, quint64 *value)
{
    const QByteArrayView digits = trimmedView(bytes);
    if (digits.isEmpty())
        return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value, 16);
    return ec == std::errc() && end == digits.data() + digits.size();
}

double parseNumber(QByteArrayView bytes)
{
    QByteArrayView text = trimmedView(bytes);
    if (!text.isEmpty() && text[0] == '+')
        text = text.sliced(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0.0;
}

// Upper-cases an ASCII record type into a reused buffer.
void upperInto(QByteArrayView bytes, QByteArray *out)
{
    out->resize(bytes.size());
    char *data = out->data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        data[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
}

ParseResult failed(ParseResult result, const QString &message)
{
    result.success = false;
    result.errorMessage = message;
    return result;
}

} // namespace

ParseResult NativeDxfParser::parseAsciiDxf(QIODevice *device, const QString &indexedPath, qint64 totalSize,
                                           const ParseProgressCallback &progress) const
{
    ParseResult result;
    if (!device || !device->isReadable())
        return failed(std::move(result), QStringLiteral("Could not read the DXF stream."));

    QString headerVersion;
    QString headerCodePage;
    if (!device->isSequential())
        DxfTextCodecs::readHeaderEncoding(device, &headerVersion, &headerCodePage);

    const QString codecName = DxfTextCodecs::codecNameFor(headerVersion, headerCodePage);
    QTextCodec *codec = codecName.isEmpty() ? nullptr : DxfTextCodecs::codecForName(codecName);
    if (!codec) {
        const QString page = headerCodePage.trimmed();
        return failed(std::move(result), QStringLiteral("Unsupported legacy DXF code page '%1'.")
                                             .arg(page.isEmpty() ? QStringLiteral("unknown") : page));
    }
    ValueDecoder decoder(codec);

    const QString entitiesSection = QStringLiteral("ENTITIES");
    const QString blocksSection = QStringLiteral("BLOCKS");

    DxfPairStreamReader reader(device);
    DxfPairRecord pair;
    QString error;
    Record record;
    Context context;
    QString section;
    bool sectionFlag = false;
    QString headerVariable;
    QString version;
    qint64 pairCount = 0;
    qint64 nextReport = 0;
    QByteArray type;

    while (reader.next(&pair, &error)) {
        if (progress && reader.bytesRead() >= nextReport) {
            if (!progress(reader.bytesRead(), totalSize))
                return failed(std::move(result), QStringLiteral("Parsing cancelled."));
            nextReport = reader.bytesRead() + progressStep;
        }
        ++pairCount;
        const QByteArrayView value(pair.value);
        const int code = pair.code;

        if (code == 0) {
            finishRecord(record, pair.codeOffset, context, result);
            record.reset();
            headerVariable.clear();
            const QByteArrayView trimmed = trimmedView(value);
            if (isAscii(trimmed))
                upperInto(trimmed, &type);
            else
                type = decoder.decode(value).trimmed().toUpper().toUtf8();

            if (type == "EOF") {
                // Whatever follows (a last newline, a DOS end-of-file byte)
                // is not read as pairs, but stays in the digest and size.
                reader.skipToEnd(&error);
                break;
            }
            if (type == "ENDSEC") {
                section.clear();
                context.currentBlock.clear();
                context.pendingInsert = false;
                sectionFlag = false;
                continue;
            }
            if (type == "SEQEND") {
                context.pendingInsert = false;
                continue;
            }
            if (type == "SECTION") {
                sectionFlag = true;
                context.pendingInsert = false;
                continue;
            }
            if (type != "ATTRIB")
                context.pendingInsert = false;
            const bool inBlocks = section == blocksSection;
            if (inBlocks && type == "ENDBLK")
                context.currentBlock.clear();
            Kind kind = Kind::None;
            if (inBlocks && type == "BLOCK")
                kind = Kind::Block;
            if (inBlocks || section == entitiesSection) {
                if (type == "INSERT")
                    kind = Kind::Insert;
                else if (type == "LINE")
                    kind = Kind::Line;
                else if (type == "LWPOLYLINE")
                    kind = Kind::LwPolyline;
                else if (type == "TEXT" || type == "MTEXT" || type == "ATTRIB" || type == "ATTDEF")
                    kind = Kind::Text;
                else if (type == "DIMENSION" || type == "TOLERANCE" || type == "ACAD_TABLE" || type == "MULTILEADER")
                    kind = Kind::SubTextHolder;
            }
            if (kind != Kind::None) {
                record.kind = kind;
                record.type = context.typeName(type);
                record.section = section;
                record.start = pair.codeOffset;
                if (kind == Kind::Text || kind == Kind::SubTextHolder)
                    record.blockName = context.currentBlock;
                if (kind == Kind::Text)
                    record.textGroupCode = (type == "ATTDEF" && section == entitiesSection) ? 2 : 1;
            }
            continue;
        }

        if (code == 2 && sectionFlag) {
            section = decoder.decode(value).trimmed().toUpper();
            sectionFlag = false;
        }

        if (section == QLatin1String("HEADER")) {
            if (code == 9) {
                headerVariable = decoder.decode(value).trimmed();
                continue;
            }
            if (code == 1 && headerVariable == QLatin1String("$ACADVER")) {
                version = decoder.decode(value).trimmed();
            } else if (code == 70 && headerVariable == QLatin1String("$ATTMODE")) {
                bool ok = false;
                const int mode = decoder.decode(value).trimmed().toInt(&ok);
                if (ok)
                    context.attributeMode = mode;
            }
        }

        if (code == 5) {
            quint64 handle = 0;
            const bool parsed = isAscii(value) ? parseHex(value, &handle)
                                               : parseHex(decoder.decode(value).trimmed().toUtf8(), &handle);
            if (parsed && handle > result.maxHandle)
                result.maxHandle = handle;
            if (section == QLatin1String("HEADER") && headerVariable == QLatin1String("$HANDSEED")) {
                result.handseedGroupCode = code;
                result.handseedValueOffset = pair.valueOffset;
                result.handseedValueLength = pair.valueLength;
            }
        }

        if (record.kind == Kind::None)
            continue;

        const int firstIndex = firstValueIndex(code);
        const bool geometry = isGeometryCode(code);

        if (record.kind == Kind::Line || record.kind == Kind::LwPolyline) {
            const bool coordinate = code == 10 || code == 20 || code == 11 || code == 21;
            const bool ascii = isAscii(value);
            if (coordinate)
                record.coordinates.append({code, ascii ? parseNumber(value) : parseNumber(decoder.decode(value).toUtf8())});
            if (firstIndex >= 0 && !record.hasFirst[size_t(firstIndex)] && (code == 8 || code == 70)) {
                record.hasFirst[size_t(firstIndex)] = true;
                record.firstValues[size_t(firstIndex)] = decoder.decode(value);
            } else if (!ascii && !coordinate && (firstIndex >= 0 || geometry)) {
                decoder.decode(value); // counts invalid characters only
            }
            continue;
        }

        const bool isMText = record.kind == Kind::Text && record.type == QLatin1String("MTEXT");
        if (isMText && record.embeddedMark < 0 && code == 101) {
            const QString marker = decoder.decode(value).trimmed();
            if (marker.compare(QLatin1String("Embedded Object"), Qt::CaseInsensitive) == 0) {
                record.embeddedMark = record.geometrySlots.size();
                continue;
            }
        }

        // Each value is decoded at most once per pair.
        QString decoded;
        bool isDecoded = false;
        auto text = [&]() -> const QString & {
            if (!isDecoded) {
                decoded = decoder.decode(value);
                isDecoded = true;
            }
            return decoded;
        };

        if (firstIndex >= 0 && !record.hasFirst[size_t(firstIndex)]) {
            record.hasFirst[size_t(firstIndex)] = true;
            record.firstValues[size_t(firstIndex)] = text();
        }
        if (geometry)
            record.geometrySlots.append(Slot{code, text(), pair.valueOffset, pair.valueLength});

        if (record.kind == Kind::SubTextHolder) {
            text();
            const Slot slot{code, decoded, pair.valueOffset, pair.valueLength};
            if (record.type == QLatin1String("DIMENSION") || record.type == QLatin1String("TOLERANCE")) {
                if (code == 1 && record.valueSlots.isEmpty())
                    record.valueSlots.append(slot);
            } else if (record.type == QLatin1String("ACAD_TABLE")) {
                if (code == 301 && decoded.trimmed() == QLatin1String("CELL_VALUE")) {
                    record.cellValuePending = true;
                } else if (code == 1 && record.cellValuePending) {
                    record.valueSlots.append(slot);
                    record.cellValuePending = false;
                }
            } else if (record.type == QLatin1String("MULTILEADER")) {
                if (code == 300 && decoded.trimmed() == QLatin1String("CONTEXT_DATA{")) {
                    record.contextData = true;
                } else if (code == 304 && record.contextData && !record.leaderTextTaken) {
                    record.valueSlots.append(slot);
                    record.leaderTextTaken = true;
                }
            }
        } else if (record.kind == Kind::Text) {
            const bool take = isMText ? (record.embeddedMark < 0 && (code == 1 || code == 3))
                                      : code == record.textGroupCode;
            if (take)
                record.valueSlots.append(Slot{code, text(), pair.valueOffset, pair.valueLength});
        }
    }

    if (!error.isEmpty())
        return failed(std::move(result), error);
    finishRecord(record, reader.bytesRead(), context, result);
    if (pairCount == 0)
        return failed(std::move(result), QStringLiteral("The file does not contain DXF group pairs."));
    if (decoder.invalidCount() > 0) {
        const QString page = headerCodePage.trimmed();
        return failed(std::move(result), QStringLiteral("DXF text is not valid for the declared encoding '%1'.")
                                             .arg(page.isEmpty() ? codecName : page));
    }

    result.success = true;
    result.entityCount = int(result.entities.size());
    result.dxfVersion = version.isEmpty() ? QStringLiteral("unknown") : version;
    result.indexedDxfPath = indexedPath;
    result.indexedSize = reader.bytesRead();
    result.indexedSha256 = reader.sha256();
    if (progress && !progress(result.indexedSize, totalSize))
        return failed(std::move(result), QStringLiteral("Parsing cancelled."));
    return result;
}
