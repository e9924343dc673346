/*
 * Prepares translated values for a DXF file and writes the patched copy that carries them. The
 * text helpers convert line breaks by entity type, reject characters that cannot be stored, and
 * encode the result as UTF-8 or as ASCII with escapes. Planned edits then have to pass through
 * mergeEdits, because the copy loop relies on sorted spans that do not overlap. writePatchedCopy
 * checks folder, space and source size, streams source and edits through PatchedCopy into a save
 * file, proves the source unchanged, runs the optional check and commits last, so an earlier
 * failure leaves the old output in place.
 */
#include "cad/dxf/NativeDxfWriterSupport.h"

#include "cad/dxf/DxfFileStamp.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfSha256.h"
#include "cad/dxf/DxfVersion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/uio.h>
#endif

namespace DxfWriteSupport {

namespace {

// One read of the source, and so also the step between two progress calls: a cancel takes effect
// at the next piece.
constexpr qint64 pieceBytes = 1048576;
// Room demanded beyond the estimated output size before anything is written.
constexpr qint64 freeSpaceMargin = 16777216;
// Four pieces' worth: with few edits, writeback is started about once every fourth flush.
constexpr qint64 writebackBytes = 4194304;

} // namespace

QStringView recordHandleOf(QStringView key)
{
    // "2F~DH0001" gives "2F"; a key without the marker comes back whole, which is why
    // sharedHandleWarning can tell the two apart by length alone. The view points into the
    // caller's string, which must outlive it.
    const qsizetype at = key.indexOf(QLatin1String("~DH"));
    return at < 0 ? key : key.first(at);
}

QString sharedHandlesMessage(QStringList shared)
{
    if (shared.isEmpty())
        return {};
    // Repeats go before the count and the cut to five, so the number in the message is that of
    // distinct handles: three texts sharing one handle count once.
    shared.removeDuplicates();
    const QStringList shown = shared.mid(0, 5);
    // Both strings go in through one arg call, so a "%3" inside a handle would not be taken for a
    // place marker.
    return QStringLiteral("%1 个句柄被多个文字实体共用（%2%3），已按各自位置分别写入译文；建议在 CAD 中用 AUDIT 修复图纸。")
        .arg(shared.size())
        .arg(shown.join(QStringLiteral("、")), shared.size() > shown.size() ? QStringLiteral(" 等") : QString());
}

QString sharedHandleWarning(const QStringList &keys)
{
    // The lambda names its reference return type; without it each key would be returned as a new
    // QString.
    return sharedHandleWarning(keys, [](const QString &key) -> const QString & { return key; });
}

QString translationKey(const QString &id)
{
    return DxfLocationIndex::keyOf(id);
}

bool usesUtf8Values(const QString &dxfVersion)
{
    // The bound is exclusive: 1020 still gets escapes, 1021 gets UTF-8.
    return dxfVersionNumber(dxfVersion) > 1020;
}

namespace {

// Most values hold no line break: they are shared as they are.
bool hasLineBreak(const QString &text)
{
    const auto *data = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i] == u'\n' || data[i] == u'\r')
            return true;
    }
    return false;
}

} // namespace

QString joinLinesForDxf(const QString &text)
{
    if (!hasLineBreak(text))
        return text;
    QString out = text;
    // CR LF has to go first. "A\r\nB" becomes "A\PB"; with the single characters replaced first,
    // the pair would give two paragraph codes.
    out.replace(QLatin1String("\r\n"), QLatin1String("\\P"));
    out.replace(QLatin1Char('\r'), QLatin1String("\\P"));
    out.replace(QLatin1Char('\n'), QLatin1String("\\P"));
    return out;
}

QString joinLinesWithSpaces(const QString &text)
{
    if (!hasLineBreak(text))
        return text;
    QString out = text;
    // The pair goes first here too, so that CR LF leaves one space and not two.
    out.replace(QLatin1String("\r\n"), QLatin1String(" "));
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}

bool isSingleLineTextType(const QString &entityType)
{
    return entityType == QLatin1String("TEXT") || entityType == QLatin1String("ATTRIB")
        || entityType == QLatin1String("ATTDEF");
}

QString valueTextForType(const QString &text, const QString &entityType)
{
    // An entity type that is not one of the three, including an unknown or differently cased one,
    // takes the "\P" branch.
    return isSingleLineTextType(entityType) ? joinLinesWithSpaces(text) : joinLinesForDxf(text);
}

bool hasUnsupportedControl(const QString &text)
{
    // CR and LF count as unsupported as well, so line breaks must be converted before this test.
    // DEL (0x7f) passes.
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() < 0x20 && c.unicode() != '\t'; });
}

QString unwritableTextReason(const QString &text, const QString &key)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x20 && u != '\t')
            return QStringLiteral("Translation for handle %1 contains an unsupported control character.").arg(key);
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            // Steps over the low half of a valid pair. Without it the next round would meet that
            // half alone and report it as unpaired.
            ++i;
            continue;
        }
        // Reached by a high surrogate at the end of the text or before something other than a low
        // one, and by a low surrogate with no high one before it.
        if (QChar::isSurrogate(u))
            return QStringLiteral("Translation for handle %1 contains an unpaired surrogate.").arg(key);
    }
    return {};
}

QString missingHandlesMessage(const QStringList &missing)
{
    // The count covers the whole list as given, repeats included; only the names are cut to five.
    return QStringLiteral("%1 translated text handle(s) were not found in the indexed DXF: %2")
        .arg(missing.size())
        .arg(missing.mid(0, 5).join(QStringLiteral(", ")));
}

QString valueTooLargeMessage(const QString &key)
{
    // The limit in the text is written by hand and has to follow maxEncodedValueBytes (8388608
    // bytes) when that changes.
    return QStringLiteral("Translation for handle %1 exceeds the 8 MiB safety limit.").arg(key);
}

QByteArray encodeDxfValue(const QString &text, bool utf8)
{
    if (utf8)
        return text.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    // Enough for plain ASCII, one byte a unit; an escape takes seven, so other text makes the
    // array grow.
    out.reserve(text.size());
    // Goes by UTF-16 unit, not by character: U+1F600 is written as two escapes, \U+D83D\U+DE00. A
    // backslash is printable ASCII and passes unchanged, so codes such as "\P" survive.
    for (QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit == '\t' || (unit >= 0x20 && unit <= 0x7e)) {
            out.append(char(unit));
        } else {
            // Four hex digits from the top nibble down: U+4E2D gives 4, E, 2, D and so "\U+4E2D".
            // The array has no terminating zero, hence the explicit size in the append.
            const char escape[] = {'\\', 'U', '+', hex[(unit >> 12) & 0xf], hex[(unit >> 8) & 0xf],
                                   hex[(unit >> 4) & 0xf], hex[unit & 0xf]};
            out.append(escape, sizeof escape);
        }
    }
    return out;
}

qsizetype formatDxfRealInto(double value, char (&buffer)[64])
{
    // Writes no terminating zero, so callers must use the returned length. Fifteen digits hide
    // binary rounding noise: 0.1 + 0.2 comes out as "0.3". The longest results have some two dozen
    // characters, well within 64.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return qsizetype(result.ptr - buffer);
}

QByteArray formatDxfReal(double value)
{
    char buffer[64];
    return QByteArray(buffer, formatDxfRealInto(value, buffer));
}

QString canonicalPathOf(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

bool mergeEdits(QList<LabelledEdit> edits, qint64 sourceSize, DxfByteEdits *accepted, QString *error,
                const QString &refusal)
{
    // Ordered by offset, the longer span first, then as given: small keys
    // are sorted, not the edits with their bytes and labels.
    std::vector<DxfEditOrder> order;
    order.reserve(size_t(edits.size()));
    for (qsizetype i = 0; i < edits.size(); ++i)
        order.push_back(DxfEditOrder{edits.at(i).edit.offset, edits.at(i).edit.length, i});
    // std::sort is not stable; the index as last criterion is what keeps edits with equal offset
    // and length in their planned order.
    std::sort(order.begin(), order.end());
    accepted->clear();
    accepted->reserve(edits.size());
    qint64 end = 0;
    for (const DxfEditOrder &at : order) {
        const LabelledEdit &labelled = edits.at(at.index);
        const DxfByteEdit &edit = labelled.edit;
        // With 100..105 kept, end is 105: the same edit again is a Repeat, one at 105 is kept
        // because touching spans do not overlap, and one at 103 is refused.
        const DxfEditStep step = nextEditStep(edit, *accepted, end, sourceSize);
        if (step == DxfEditStep::Repeat)
            continue;
        if (step == DxfEditStep::Refuse) {
            *error = (refusal.isEmpty() ? QStringLiteral("Invalid or overlapping DXF text offsets near handle %1.")
                                        : refusal)
                         .arg(labelled.label);
            // `accepted` then holds the edits kept so far, so it is usable only after a true
            // return.
            return false;
        }
        accepted->append(edit);
        end = edit.offset + edit.length;
    }
    return true;
}

namespace {

// The copy loop of one write: the source is read piece by piece (every
// byte hashed unless `hash` is false); the spans of a piece that no edit
// replaces and the edits' bytes are handed to the output together, many
// spans a system call, without copying them first.
class PatchedCopy
{
public:
    // Good for one run: positions and hash are not reset. Source, output and progress are held by
    // reference and must outlive the object.
    PatchedCopy(QFile &source, QSaveFile &output, qint64 total, bool hash, const WriteProgressCallback &progress)
        : m_source(source)
        , m_output(output)
        , m_total(total)
        , m_progress(progress)
        , m_buffer(pieceBytes, Qt::Uninitialized)
        , m_hashing(hash)
    {
    }

    // Needs edits as mergeEdits leaves them: the loop moves on only because each offset lies at or
    // after `position`. For a 10-byte source and an edit at 4 that replaces 2 bytes with "XYZ", it
    // queues source 0..4, the three new bytes, then source 6..10: 11 bytes in all.
    bool run(const DxfByteEdits &edits, QString *error)
    {
        qint64 position = 0; // of the next source byte to hand on or skip
        qsizetype next = 0;  // the next edit
        for (;;) {
            // Edits that start here: their bytes go out, the span they
            // replace is skipped.
            while (next < edits.size() && edits.at(next).offset == position) {
                const DxfByteEdit &edit = edits.at(next++);
                queue(edit.bytes.constData(), edit.bytes.size());
                position = edit.offset + edit.length;
            }
            const qint64 until = next < edits.size() ? edits.at(next).offset : m_total;
            if (position >= m_total && next >= edits.size())
                break;
            if (position >= m_pieceEnd) {
                // A replaced span may reach past this piece. `position` then lies beyond the new
                // end as well, and the loop keeps reading, and hashing if asked to, until a piece
                // contains it.
                if (!flush(error) || !readPiece(error))
                    return false;
                continue;
            }
            if (position < until) {
                const qint64 end = qMin(until, m_pieceEnd);
                queue(m_buffer.constData() + (position - m_pieceStart), end - position);
                position = end;
            }
        }
        // Skipped bytes up to the end are still read: the hash covers all.
        while (m_pieceEnd < m_total) {
            if (!flush(error) || !readPiece(error))
                return false;
        }
        return flush(error);
    }

    // Covers the whole source only after run() returned true on an object built with `hash` set.
    QByteArray digest() const { return m_hash.result(); }
    CadFailureKind failure() const { return m_failure; }

private:
    bool readPiece(QString *error)
    {
        const qint64 want = qMin(pieceBytes, m_total - m_pieceEnd);
        // Nothing is left to read although an edit is still waiting, as with an offset of 12 in a
        // 10-byte source. Failing here ends the loop in run().
        if (want <= 0) {
            *error = QStringLiteral("Invalid or overlapping DXF edits.");
            return false;
        }
        qint64 got = 0;
        while (got < want) {
            // A read may return less than asked, so it repeats until the piece is full; zero means
            // the file is now shorter than when its size was checked.
            const qint64 step = m_source.read(m_buffer.data() + got, want - got);
            if (step <= 0) {
                *error = step == 0 ? QStringLiteral("The indexed DXF source ended unexpectedly.")
                                   : m_source.errorString();
                return false;
            }
            got += step;
        }
        if (m_hashing)
            m_hash.addData(m_buffer.constData(), qsizetype(got));
        m_pieceStart = m_pieceEnd;
        m_pieceEnd += got;
        // Reports bytes read, before this piece has been written out.
        if (m_progress && !m_progress(m_pieceEnd, m_total)) {
            *error = QStringLiteral("Writing cancelled.");
            m_failure = CadFailureKind::Cancelled;
            return false;
        }
        return true;
    }

    void queue(const char *data, qint64 size)
    {
        // An edit that only deletes has no bytes. Empty spans must stay out of the list: a writev
        // of nothing but empty spans returns 0, which flush() takes for a full disk.
        if (size <= 0)
            return;
#if defined(Q_OS_UNIX)
        // A span that continues the last one in memory extends it, which saves an entry in the
        // system call.
        if (!m_spans.empty() && static_cast<const char *>(m_spans.back().iov_base) + m_spans.back().iov_len == data)
            m_spans.back().iov_len += size_t(size);
        else
            m_spans.push_back(iovec{const_cast<char *>(data), size_t(size)});
#else
        m_spans.push_back({data, size});
#endif
    }

    // Hands the queued spans to the output; they point into the piece and
    // the edits, so this runs before the next piece is read.
    bool flush(QString *error)
    {
        const auto failed = [&](const QString &text, int code) {
            *error = text.isEmpty() ? QStringLiteral("Could not write translated DXF data.") : text;
            m_failure = outputFailureKindOfErrno(code);
            return false;
        };
#if defined(Q_OS_UNIX)
        // Writes to the descriptor directly, past the buffer of QSaveFile. Mixing in
        // m_output.write() here could put bytes out of order.
        const int fd = m_output.handle();
        size_t at = 0;
        while (at < m_spans.size()) {
            // The system refuses a call with more than IOV_MAX spans, so longer lists go out in
            // several.
            const int count = int(qMin<size_t>(m_spans.size() - at, IOV_MAX));
            const ssize_t written = ::writev(fd, m_spans.data() + at, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                const int code = written < 0 ? errno : ENOSPC; // nothing written: no room
                return failed(written < 0 ? qt_error_string(code) : QString(), code);
            }
            m_written += written;
            // A call may stop inside a span. With spans of 10 and 20 bytes and 15 written, the
            // first is passed over, and the second moves on by 5 and keeps 15 for the next call.
            size_t left = size_t(written);
            while (left > 0) {
                iovec &span = m_spans[at];
                if (left >= span.iov_len) {
                    left -= span.iov_len;
                    ++at;
                } else {
                    span.iov_base = static_cast<char *>(span.iov_base) + left;
                    span.iov_len -= left;
                    left = 0;
                }
            }
        }
#if defined(Q_OS_LINUX)
        // The commit's sync waits for every dirty page: start their
        // writeback as they come, so that the disk works while the copy goes on.
        if (m_written - m_writebackFrom >= writebackBytes) {
            ::sync_file_range(fd, m_writebackFrom, m_written - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
            m_writebackFrom = m_written;
        }
#endif
#else
        for (const auto &[data, size] : m_spans) {
            if (m_output.write(data, size) != size)
                return failed(m_output.errorString(), m_output.error() == QFileDevice::ResourceError ? ENOSPC : 0);
        }
#endif
        m_spans.clear();
        return true;
    }

    QFile &m_source;
    QSaveFile &m_output;
    const qint64 m_total;
    const WriteProgressCallback &m_progress;
    QByteArray m_buffer;
    DxfSha256 m_hash;
    const bool m_hashing;
    CadFailureKind m_failure = CadFailureKind::Conversion;
    qint64 m_pieceStart = 0;
    qint64 m_pieceEnd = 0; // bytes of the source read so far
#if defined(Q_OS_UNIX)
    std::vector<iovec> m_spans;
    qint64 m_written = 0;
    qint64 m_writebackFrom = 0;
#else
    std::vector<std::pair<const char *, qint64>> m_spans;
#endif
};

// Qt reports a write that found no room as a resource error.
CadFailureKind outputFailure(const QFileDevice &file)
{
    return file.error() == QFileDevice::ResourceError ? CadFailureKind::DiskFull : CadFailureKind::OutputUnwritable;
}

} // namespace

bool writePatchedCopy(const ParseResult &parse, const QString &outputPath, const DxfByteEdits &edits,
                      const WriteProgressCallback &progress, QString *error, CadFailureKind *failure,
                      const PatchedCopyCheck &beforeCommit, bool *sourceChanged)
{
    // Stand-by targets for the optional pointers, so that the code below can set both results
    // without testing for null.
    CadFailureKind ignored;
    CadFailureKind &kind = failure ? *failure : ignored;
    kind = CadFailureKind::Conversion;
    bool unchangedSource = true;
    bool &changed = sourceChanged ? *sourceChanged : unchangedSource;
    changed = false;
    // Size of the finished output: 1000 source bytes with 4 replaced by 10 give 1006. The save
    // file exists beside any old output until the commit, so the full size must be free, not just
    // the growth.
    qint64 estimate = parse.indexedSize;
    for (const DxfByteEdit &edit : edits)
        estimate += edit.bytes.size() - edit.length;

    const QString folder = QFileInfo(outputPath).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        *error = QStringLiteral("Output directory does not exist: %1").arg(folder);
        kind = CadFailureKind::OutputUnwritable;
        return false;
    }
    const QStorageInfo storage(folder);
    if (storage.isValid() && storage.isReady() && estimate >= 0
        && storage.bytesAvailable() < estimate + freeSpaceMargin) {
        *error = QStringLiteral("Not enough free disk space for the translated DXF output.");
        kind = CadFailureKind::DiskFull;
        return false;
    }

    QFile source(parse.indexedDxfPath);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = source.errorString();
        return false;
    }
    // Cheap test before an output is created; the copy also takes indexedSize as the exact number
    // of bytes to read.
    if (source.size() != parse.indexedSize) {
        *error = QStringLiteral("The indexed DXF source changed size after text extraction.");
        changed = true;
        return false;
    }

    QSaveFile output(outputPath);
    // Without the fallback, open() fails where no temporary file can be made, instead of writing
    // straight over the existing output.
    output.setDirectWriteFallback(false);
    if (!output.open(QIODevice::WriteOnly)) {
        *error = output.errorString();
        kind = CadFailureKind::OutputUnwritable;
        return false;
    }

    // The parse hashed the file already: while its settled stamp holds, the
    // bytes are still those, and hashing them again would cost as much as
    // the copy itself. Any other case hashes what it copies.
    const bool stampHolds = parse.indexedStamp.settled
        && DxfFileStamp::ofDescriptor(source.handle()).sameAs(parse.indexedStamp);
    PatchedCopy copy(source, output, parse.indexedSize, !stampHolds, progress);
    if (!copy.run(edits, error)) {
        kind = copy.failure();
        output.cancelWriting();
        return false;
    }
    // The stamp is taken again from the same open descriptor, so a write to the source during the
    // copy shows up too. Without a settled stamp that still matched, the digest of the copied
    // bytes decides.
    const bool unchanged = stampHolds ? DxfFileStamp::ofDescriptor(source.handle()).sameAs(parse.indexedStamp)
                                      : copy.digest() == parse.indexedSha256;
    if (!unchanged) {
        output.cancelWriting();
        *error = QStringLiteral("The indexed DXF source changed after text extraction; no output was committed.");
        changed = true;
        return false;
    }
    if (beforeCommit) {
        // The check reads through the handle and would miss bytes still held in the buffer of
        // QSaveFile.
        if (!output.flush()) {
            *error = output.errorString();
            kind = outputFailure(output);
            output.cancelWriting();
            return false;
        }
#if defined(Q_OS_LINUX)
        // The commit syncs: start the writeback of what is left now, so
        // that the disk works while the check reads the output back. It
        // only starts it: a refusal or a cancel waits for nothing, and a
        // failure is the commit's sync's to report.
        ::sync_file_range(output.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        // A refusal leaves `kind` at Conversion, set at the start.
        if (!beforeCommit(output, error)) {
            output.cancelWriting();
            return false;
        }
    }
    if (!output.commit()) {
        *error = output.errorString();
        kind = outputFailure(output);
        return false;
    }
    kind = CadFailureKind::Unclassified;
    return true;
}

} // namespace DxfWriteSupport
