/*
 * Reads DXF files as pairs of group code and value to learn what a conversion kept, and hands the
 * result to the snapshot cache. One part counts proxy records in source and converted file and
 * compares them. The other counts external-reference blocks without content; if there are some, a
 * repaired copy is streamed into the cache, otherwise the file itself is handed over. Counting and
 * repairing read the file separately, so the repair checks at its end that the file is still the
 * one first measured.
 */
#include "cad/dwg/OdaSnapshotChecks.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaSizes.h"
#include "cad/dxf/DxfPairStreamReader.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QList>

#include <limits>

namespace {

bool isWord(const QByteArray &value, const char *word)
{
    return value.compare(word, Qt::CaseInsensitive) == 0;
}

// Text that is no number, a negative number and one too large for 64 bits all give 0, so a bad
// value can never lower a sum.
qint64 positiveDecimal(const QByteArray &value)
{
    bool ok = false;
    const qint64 number = value.trimmed().toLongLong(&ok, 10);
    return ok && number > 0 ? number : 0;
}

// Unreadable flags count as 0, which makes the block an ordinary one that is neither counted nor
// repaired.
int flagsValue(const QByteArray &value)
{
    bool ok = false;
    const int flags = QString::fromLatin1(value.trimmed()).toInt(&ok, 10);
    return ok ? flags : 0;
}

// One pair of raw lines, each with its own line end.
struct RawPair
{
    // Both lines are kept as read, white space and line ends included, so an untouched pair can be
    // written back byte for byte.
    QByteArray codeLine;
    QByteArray valueLine;
    int code = 0;
    QByteArray value; // trimmed
};

// Reads raw pairs. Returns false at the clean end (error empty) or on a bad
// pair (error set).
bool readRawPair(QFile &file, RawPair *pair, bool *bad)
{
    *bad = false;
    // Only an end before a code line is a clean one.
    if (file.atEnd())
        return false;
    pair->codeLine = file.readLine();
    bool ok = false;
    pair->code = QString::fromLatin1(pair->codeLine.trimmed()).toInt(&ok, 10);
    // A code line with nothing after it is a broken pair, as is one that is blank or not a number.
    // Callers must look at `bad` after their loop, since both endings return false.
    if (!ok || pair->codeLine.trimmed().isEmpty() || file.atEnd()) {
        *bad = true;
        return false;
    }
    pair->valueLine = file.readLine();
    pair->value = pair->valueLine.trimmed();
    return true;
}

// Counts the BLOCK records of the BLOCKS section that claim to be an
// external reference (flags 4 or 8) and end right after their header.
bool countEmptyExternalReferences(const QString &path, int *count, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *count = 0;
    // "0 BLOCK, 70 4, 0 ENDBLK" counts once; with "0 LINE" before the ENDBLK the block has content
    // and does not count. A file without a BLOCKS section gives 0 and succeeds.
    bool inBlocks = false;
    bool sectionStarted = false;
    bool inHeader = false;
    int flags = 0;
    RawPair pair;
    bool bad = false;
    while (readRawPair(file, &pair, &bad)) {
        if (!inBlocks) {
            if (sectionStarted && pair.code == 2 && isWord(pair.value, "BLOCKS"))
                inBlocks = true;
            // Set anew for each pair, so it holds only for the one directly after SECTION, where
            // the section's name stands.
            sectionStarted = pair.code == 0 && isWord(pair.value, "SECTION");
            continue;
        }
        if (pair.code != 0) {
            if (inHeader && pair.code == 70)
                flags = flagsValue(pair.value);
            continue;
        }
        // Any group 0 record closes the header. The same record is then tested below, as it may
        // end the section or open the next block.
        if (inHeader) {
            // 12 is 4 + 8, so either bit is enough.
            if ((flags & 12) != 0 && isWord(pair.value, "ENDBLK"))
                ++*count;
            inHeader = false;
        }
        // Nothing after the BLOCKS section is read, so a broken pair further on does not fail the
        // count.
        if (isWord(pair.value, "ENDSEC"))
            return true;
        if (isWord(pair.value, "BLOCK")) {
            inHeader = true;
            flags = 0;
        }
    }
    if (bad) {
        *error = QStringLiteral("Invalid DXF pair while inspecting XREF blocks.");
        return false;
    }
    return true;
}

bool writeAll(QIODevice *device, const QByteArray &bytes, QString *error)
{
    // A short write counts as a failure too, not just a negative result.
    if (device->write(bytes) != bytes.size()) {
        *error = device->errorString();
        return false;
    }
    return true;
}

// Copies the converted DXF into `device`, turning each empty external
// reference into an ordinary empty block (flags cleared, path dropped).
bool writeRepairedSnapshot(const QString &path, qint64 size, const QDateTime &modified, QIODevice *device,
                           int *rewritten, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    if (!device || !device->isWritable()) {
        *error = QStringLiteral("The DXF snapshot destination is not writable.");
        return false;
    }
    *rewritten = 0;
    bool inHeader = false;
    int flags = 0;
    // The header of one block, held back because only the next group 0 record tells whether the
    // block is empty. Memory use thus stays at one header, however large the file.
    QList<RawPair> held;
    RawPair pair;
    bool bad = false;
    auto writePair = [&](const RawPair &p) {
        return writeAll(device, p.codeLine, error) && writeAll(device, p.valueLine, error);
    };
    while (readRawPair(file, &pair, &bad)) {
        if (!inHeader) {
            if (pair.code == 0 && isWord(pair.value, "BLOCK")) {
                inHeader = true;
                flags = 0;
                held = {pair};
            } else if (!writePair(pair)) {
                return false;
            }
            continue;
        }
        if (pair.code != 0) {
            if (pair.code == 70)
                flags = flagsValue(pair.value);
            held.append(pair);
            continue;
        }
        // The same test as in the count: one of the two bits set, and ENDBLK directly after the
        // header.
        const bool repair = (flags & 12) != 0 && isWord(pair.value, "ENDBLK");
        for (const RawPair &h : std::as_const(held)) {
            if (repair && h.code == 1)
                continue;
            if (repair && h.code == 70) {
                // The new flags line takes over the old line's ending, so the copy does not mix
                // line ends. 124 is 4 + 8 + 16 + 32 + 64, so only the lower bits and those above
                // 64 stay: 6 becomes 2, and 37 becomes 1.
                const QByteArray lineEnd = h.valueLine.endsWith("\r\n") ? QByteArrayLiteral("\r\n")
                                                                         : QByteArrayLiteral("\n");
                if (!writeAll(device, h.codeLine, error)
                    || !writeAll(device, QByteArray::number(flags & ~124) + lineEnd, error))
                    return false;
                continue;
            }
            if (!writePair(h))
                return false;
        }
        if (repair)
            ++*rewritten;
        held.clear();
        inHeader = false;
        // The closing record follows the held pairs, which keeps the file's order.
        if (!writePair(pair))
            return false;
    }
    if (bad) {
        *error = QStringLiteral("Invalid DXF pair while checking XREF blocks.");
        return false;
    }
    // The file ended inside a header, so no ENDBLK was seen; these pairs go out unchanged.
    for (const RawPair &h : std::as_const(held)) {
        if (!writePair(h))
            return false;
    }
    // Size and time are compared after the last read, so a change during the copy is noticed. By
    // then the bytes are already in `device`, and the caller must discard them on failure.
    const QFileInfo after(path);
    if (!after.isFile() || after.size() != size || after.lastModified().toUTC() != modified) {
        *error = QStringLiteral("The ODA DXF changed while its stable snapshot was being retained.");
        return false;
    }
    return true;
}

} // namespace

bool countDxfProxyData(const QString &path, DxfProxyDataCounts *counts, QString *error)
{
    // Both pointers are required here, unlike in the other checks, where `error` may be null.
    if (!counts || !error)
        return false;
    *counts = DxfProxyDataCounts();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    // Peeking leaves the position at the start for the reader below. A binary file is a success
    // with `ascii` false and all counts 0.
    if (startsWithBinaryDxfSentinel(file.peek(22)))
        return true;
    DxfPairStreamReader reader(&file);
    DxfPairRecord record;
    QString readError;
    // The kind of proxy record the current pair belongs to; every group 0 record sets it anew. An
    // entity with 92 = 100 and 93 = 40 and an object with 93 = 60 give a graphics size of 100 and
    // a data size of 100.
    enum class Open { None, Entity, Object } open = Open::None;
    while (reader.next(&record, &readError)) {
        if (record.code == 0) {
            const QByteArray type = record.value.trimmed().toUpper();
            if (type == "ACAD_PROXY_ENTITY") {
                ++counts->proxyEntities;
                open = Open::Entity;
            } else if (type == "ACAD_PROXY_OBJECT") {
                ++counts->proxyObjects;
                open = Open::Object;
            } else {
                open = Open::None;
            }
        } else if (record.code == 92 && open == Open::Entity) {
            counts->graphicsSize = dwgSaturatingAdd(counts->graphicsSize, positiveDecimal(record.value));
        } else if (record.code == 93 && open != Open::None) {
            counts->dataSize = dwgSaturatingAdd(counts->dataSize, positiveDecimal(record.value));
        }
    }
    // The loop ends alike at the end of the file and on a bad pair; only the text tells them
    // apart. `ascii` is set after this, so a partial count is never marked as valid.
    if (!readError.isEmpty()) {
        *error = readError;
        return false;
    }
    counts->ascii = true;
    return true;
}

bool verifyProxyDataPreserved(const QString &sourcePath, const QString &convertedPath, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    // Goes by the file name: a source with another suffix passes without being read.
    if (QFileInfo(sourcePath).suffix().compare(QStringLiteral("dxf"), Qt::CaseInsensitive) != 0)
        return true;
    DxfProxyDataCounts source;
    QString countError;
    if (!countDxfProxyData(sourcePath, &source, &countError))
        return fail(QStringLiteral("Could not inspect source DXF proxy data: %1").arg(countError));
    // Without proxies to lose, the converted file is not even opened.
    if (!source.ascii || (source.proxyEntities == 0 && source.proxyObjects == 0))
        return true;
    DxfProxyDataCounts converted;
    countError.clear();
    // A binary result fails here, because its proxies were not counted and nothing can be
    // compared.
    if (!countDxfProxyData(convertedPath, &converted, &countError) || !converted.ascii)
        return fail(QStringLiteral("Could not verify converted DXF proxy data: %1").arg(countError));
    // Record counts must match exactly, but sizes only need to be present. Graphics of 500 bytes
    // that come back as 480 pass; 500 that come back as 0 fail.
    const bool preserved = converted.proxyEntities == source.proxyEntities
                           && converted.proxyObjects == source.proxyObjects
                           && (converted.graphicsSize > 0 || source.graphicsSize <= 0)
                           && (source.dataSize <= 0 || converted.dataSize > 0);
    if (preserved)
        return true;
    return fail(QStringLiteral("ODA normalization did not preserve DXF proxy data (entities %1/%2, objects %3/%4, "
                               "graphics %5/%6, data %7/%8).")
                    .arg(converted.proxyEntities)
                    .arg(source.proxyEntities)
                    .arg(converted.proxyObjects)
                    .arg(source.proxyObjects)
                    .arg(converted.graphicsSize)
                    .arg(source.graphicsSize)
                    .arg(converted.dataSize)
                    .arg(source.dataSize));
}

bool storeStableDxfSnapshot(OdaCacheStorage &storage, const QString &key, const QString &convertedPath,
                            bool rejectEmptyExternalReferences, bool linkInsteadOfMove, bool *stored,
                            bool *sharesOutput, int *emptyExternalReferenceCount, QString *error)
{
    // Cleared before any check, so the caller finds defined values on every early return.
    if (stored)
        *stored = false;
    if (sharesOutput)
        *sharesOutput = false;
    QString localError;
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QFileInfo info(convertedPath);
    if (!info.isFile() || info.size() <= 0)
        return fail(QStringLiteral("The converted DXF snapshot is empty."));
    // Taken before the first read, so that the repair can tell whether the file changed since.
    const qint64 size = info.size();
    const QDateTime modified = info.lastModified().toUTC();

    int count = 0;
    if (!countEmptyExternalReferences(convertedPath, &count, &localError))
        return fail(localError);
    if (emptyExternalReferenceCount)
        *emptyExternalReferenceCount = count;
    // A refusal is no error: the caller sees true, `stored` false and the count above 0.
    if (rejectEmptyExternalReferences && count > 0)
        return true;
    if (count > 0) {
        // Captures locals by reference and so must be used up within this call. On success it
        // replaces the counted number by the number of blocks really rewritten.
        const auto writer = [&](QIODevice *device, QString *writeError) {
            int rewritten = 0;
            if (!writeRepairedSnapshot(convertedPath, size, modified, device, &rewritten, writeError))
                return false;
            if (emptyExternalReferenceCount)
                *emptyExternalReferenceCount = rewritten;
            return true;
        };
        // The cached bytes are newly written here, so `sharesOutput` stays false; the converted
        // file keeps its empty references.
        return storage.storeGenerated(key, size, writer, stored, error);
    }
    return storage.storeImmutableFile(key, convertedPath, stored, sharesOutput, error, linkInsteadOfMove);
}
