#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include "cad/dxf/DxfReadError.h"

#include <memory>

class QIODevice;
class DxfSha256;

// One group pair of an ASCII DXF stream with the byte positions of both lines.
// A group code line: a decimal int after trimming ASCII white space; no copy.
bool dxfParseGroupCodeSlow(const char *data, qint64 length, int *code);
inline bool dxfParseGroupCode(const char *data, qint64 length, int *code)
{
    // The usual code line, handled inline: blanks, then one to four digits.
    qint64 i = 0;
    while (i < length && data[i] == ' ')
        ++i;
    if (i < length && length - i <= 4) {
        int value = 0;
        qint64 k = i;
        while (k < length && data[k] >= '0' && data[k] <= '9')
            value = value * 10 + (data[k++] - '0');
        if (k == length) {
            *code = value;
            return true;
        }
    }
    return dxfParseGroupCodeSlow(data, length, code);
}

struct DxfPairRecord
{
    int code = 0;
    QByteArray value;        // untrimmed; empty when the filter did not want it
    qint64 codeOffset = 0;
    qint64 codeLength = 0;
    qint64 valueOffset = 0;
    qint64 valueLength = 0;
    qint64 nextOffset = 0;
    qint64 codeLineNumber = 0;
    qint64 valueLineNumber = 0;
};

// One group pair as a view into the reader's buffer: `value` (untrimmed)
// stays valid only until the next call on the reader.
struct DxfPairView
{
    int code = 0;
    QByteArrayView value;
    qint64 codeOffset = 0;
    qint64 valueOffset = 0;
    qint64 nextOffset = 0;
};

// Streams group pairs out of an ASCII DXF without loading it whole, hashing
// every byte it reads, so one pass gives both the text index and the digest
// that later proves the file unchanged. Never seeks; the device is not owned.
class DxfPairStreamReader
{
public:
    enum class LineEndSearch : int {
        NearestOfLfAndCr = 0, // the first LF or CR, a 64-byte block at a time
        ByteScan = 1,         // scan byte by byte for either
    };

    using Filter = bool (*)(int code);

    // Without `digest`, sha256() is empty: for bytes no digest will vouch for.
    explicit DxfPairStreamReader(QIODevice *device,
                                 LineEndSearch search = LineEndSearch::NearestOfLfAndCr, bool digest = true);
    ~DxfPairStreamReader();
    DxfPairStreamReader(const DxfPairStreamReader &) = delete;
    DxfPairStreamReader &operator=(const DxfPairStreamReader &) = delete;

    // True: a pair was read. False with an empty error: clean end of stream.
    // False with an error: malformed or unreadable stream; stop reading.
    bool next(DxfPairRecord *record, QString *error, Filter filter = nullptr);
    // The same without copying the value: the parser's path.
    bool nextView(DxfPairView *pair, QString *error);

    // Reads the rest of the stream without parsing it, so that the digest and
    // the byte count cover the whole file (bytes after the "EOF" record).
    bool skipToEnd(QString *error);

    // The kind and place of the failure that ended the last false return with
    // an error; a null record after a clean end.
    const DxfReadError &failure() const { return m_failure; }

    QByteArray sha256() const; // raw 32 bytes over every byte read so far; empty without a digest
    qint64 bytesRead() const { return m_bytesRead; }
    qint64 lineNumber() const { return m_lines; }
    // The last line read ended the stream without a line end: a file cut
    // inside that line, or one written without a final line end.
    bool lastLineOpen() const { return m_lastLineOpen; }

    static constexpr qint64 chunkSize = 65536;
    static constexpr qint64 maxLineLength = 64ll * 1024 * 1024;

private:
    struct Line
    {
        qint64 offset = 0;
        qint64 length = 0;
        qint64 end = 0;
        qint64 number = 0;
        const char *data = nullptr; // valid until the next read
    };

    bool fail(QString *error, DxfReadError::Kind kind, qint64 line, qint64 offset, const QString &message);
    bool readChunk(QString *error);
    bool checkStart(QString *error);
    bool readLine(Line *line, QString *error);
    bool readLineInGeneral(Line *line, QString *error);
    void takeLine(Line *line, qsizetype found, qsizetype terminator);
    qsizetype findLineEnd(qsizetype from);
    quint64 lineEndMask(qsizetype base, qsizetype end) const;

    QIODevice *m_device;
    LineEndSearch m_search;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qint64 m_baseOffset = 0;
    qint64 m_bytesRead = 0;
    qint64 m_lines = 0;
    bool m_atEnd = false;
    bool m_started = false;
    bool m_lastLineOpen = false;
    // Line ends (LF or CR) of the 64-byte block at m_maskBase, one bit per
    // byte, for the first m_maskEnd - m_maskBase bytes: each byte is looked
    // at once however short the lines are.
    qsizetype m_maskBase = -1;
    qsizetype m_maskEnd = -1;
    quint64 m_mask = 0;
    std::unique_ptr<DxfSha256> m_sha;
    DxfReadError m_failure;
};
