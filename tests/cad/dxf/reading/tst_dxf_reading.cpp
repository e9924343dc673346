/*
 * Runs the DXF reading classes over hand-built byte strings, generated drawings and real files,
 * and checks what they return down to the byte offset. Small drawings are put together by pairs()
 * and entitiesDxf(), read through parseBytes(), and the resulting index is checked by checkIndex()
 * against the very bytes that were parsed. Where two readers or two forms of one drawing should
 * agree, both are run and their results compared as text or field by field. The random tests use
 * fixed seeds, so a round that fails comes back on the next run. The test class has no data
 * members; what a test needs, such as parsers, buffers and temporary directories, it creates
 * itself.
 */
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordCollector.h"
#include "cad/dxf/DxfSpanPairs.h"
#include "cad/dxf/DxfTextCodecs.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriter.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <QTextCodec>

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// A buffer that hands out at most `step` bytes per read, to split lines
// and CR LF pairs across the reader's chunks.
class TrickleBuffer : public QBuffer
{
public:
    // The step has to be positive: with 0 each read would be capped to nothing and no byte of the
    // buffer would come through.
    explicit TrickleBuffer(qint64 step) : m_step(step) {}

protected:
    // The cap applies to each call, so the bytes left over stay in the buffer for the next read.
    // With a step of 1, a CR and its LF arrive in two separate reads.
    qint64 readData(char *data, qint64 maxSize) override { return QBuffer::readData(data, qMin(maxSize, m_step)); }

private:
    qint64 m_step;
};

// Joins the lines into DXF bytes, putting the terminator after each line, the last one included:
// {"0", "EOF"} gives "0\nEOF\n". Tests that want an unfinished last line chop it off afterwards.
// The text goes out as UTF-8, so a test that needs bytes of another code page has to splice them
// in itself.
QByteArray pairs(const QStringList &lines, const char *eol = "\n")
{
    QByteArray out;
    for (const QString &line : lines)
        out += line.toUtf8() + eol;
    return out;
}

QByteArray entitiesDxf(const QStringList &entityPairs, const QStringList &headerPairs = {})
{
    QStringList all;
    if (!headerPairs.isEmpty())
        all << "0" << "SECTION" << "2" << "HEADER" << headerPairs << "0" << "ENDSEC";
    all << "0" << "SECTION" << "2" << "ENTITIES" << entityPairs << "0" << "ENDSEC" << "0" << "EOF";
    return pairs(all);
}

// Reads the bytes with a fresh default parser, straight from memory. No file is involved, so the
// result has an empty indexedDxfPath, as headerFacts() checks.
ParseResult parseBytes(const QByteArray &bytes)
{
    return NativeDxfParser().parseFromMemory(bytes);
}

// Returns the 32 raw digest bytes, the form ParseResult holds. Comparisons with a printed digest
// need toHex() first.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The writers' invariants: lists aligned, slots inside their entity, and the
// slots' bytes decode to the entity's text.
void checkIndex(const ParseResult &result, const QByteArray &bytes, QTextCodec *codec, const QString &label)
{
    // A failed check returns from this helper alone; Qt Test records the failure and the calling
    // test goes on. The two lists are compared first because the loop below uses one index for
    // both.
    QCOMPARE(result.entities.size(), result.textLocations.size());
    QCOMPARE(result.entityCount, int(result.entities.size()));
    // Size and digest cover the whole input, so bytes before the first pair or after the EOF
    // record count too. That is what ties an index to one exact file content.
    QCOMPARE(result.indexedSize, qint64(bytes.size()));
    QCOMPARE(result.indexedSha256, sha256(bytes));
    for (qsizetype i = 0; i < result.entities.size(); ++i) {
        const TextEntity &entity = result.entities.at(i);
        const DxfTextLocation &location = result.textLocations.at(i);
        // A location's id is the upper-case form of the entity's id.
        QCOMPARE(location.id, entity.id.toUpper());
        QVERIFY2(location.entityStart >= 0 && location.entityEnd > location.entityStart, qPrintable(label));
        QVERIFY(!location.valueSlots.isEmpty());
        QString joined;
        QString firstNonEmpty;
        // Slot offsets count from the start of the input and the entity's end is exclusive, so a
        // slot may end exactly at entityEnd. Each slot is decoded on its own, which requires a
        // multi-byte character to lie whole inside one slot.
        for (const DxfValueSlot &slot : location.valueSlots) {
            QVERIFY2(slot.offset >= location.entityStart && slot.offset + slot.length <= location.entityEnd,
                     qPrintable(label + " " + entity.id));
            const QString text = codec->toUnicode(bytes.mid(slot.offset, slot.length));
            joined += text;
            if (firstNonEmpty.isEmpty())
                firstNonEmpty = text;
        }
        // Two rules turn slots into text. An MTEXT or a table cell stored in chunks is the joined
        // text of its slots, as "abc", "def" and "g" give "abcdefg"; for other entities the first
        // slot that is not empty is the text.
        const bool joins = location.entityType == QLatin1String("MTEXT") || location.tableCellText;
        // Escapes are resolved after the join, not slot by slot, so an escape split between two
        // chunks still counts as one character.
        QCOMPARE(DxfTextCodecs::resolveEscapes(joins ? joined : firstNonEmpty), entity.text);
    }
}

// Searches the directory and its subdirectories for files matching the patterns. The result is
// sorted because QDirIterator promises no order, and the tests should run through the files in the
// same order on each machine.
QStringList filesUnder(const QString &dir, const QStringList &patterns)
{
    QStringList files;
    QDirIterator it(dir, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

QString scriptPath()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/cad/dxf/reading/make_drawings.py");
}

// Runs the Python script in the given mode with an output directory, and reads the JSON array it
// prints on standard output. A failed run logs the script's error text and yields an empty array,
// as does output that is not JSON. Callers therefore check the array's size before looping over
// it; otherwise a missing generator would pass as a test with nothing to do.
QJsonArray runGenerator(const QString &mode, const QString &outDir)
{
    const TestSupport::ProcessResult run =
        TestSupport::run(TestSupport::python(), {scriptPath(), mode, outDir});
    if (run.exitCode != 0) {
        qWarning("%s", run.err.constData());
        return {};
    }
    return QJsonDocument::fromJson(run.out).array();
}

// The fixture drawings come first, followed by those of LibreCAD where its data directory is
// known. Callers can tell the two groups apart by the path prefix, which lazyProperties() relies
// on.
QStringList realDrawingFiles(const QString &fixtures)
{
    QStringList files = filesUnder(fixtures + "/cad", {"*.dxf"});
    const QString librecad = TestSupport::librecadDataDir();
    if (!librecad.isEmpty())
        files += filesUnder(librecad, {"*.dxf"});
    return files;
}

// Every pair of a stream with its places, or the error that ended it.
QStringList readAllPairs(const QByteArray &input, qint64 step, DxfPairStreamReader::LineEndSearch search)
{
    // The buffer hands out at most step bytes per read, so the same input reaches the reader cut
    // at different places. The search argument picks the way line ends are found, which must not
    // show in the output.
    TrickleBuffer buffer(step);
    buffer.setData(input);
    buffer.open(QIODevice::ReadOnly);
    DxfPairStreamReader reader(&buffer, search);
    DxfPairRecord record;
    QString error;
    QStringList out;
    while (reader.next(&record, &error)) {
        // The value is written in hex, so a separator, space or control byte inside it cannot be
        // mistaken for the layout of the record. Offsets and line numbers stand beside it, which
        // makes two equal strings mean equal content at equal places.
        out << QStringLiteral("%1|%2|%3+%4|%5+%6|%7|%8,%9")
                   .arg(record.code)
                   .arg(QString::fromLatin1(record.value.toHex()))
                   .arg(record.codeOffset)
                   .arg(record.codeLength)
                   .arg(record.valueOffset)
                   .arg(record.valueLength)
                   .arg(record.nextOffset)
                   .arg(record.codeLineNumber)
                   .arg(record.valueLineNumber);
    }
    // The last three entries describe how the reading ended. Two readers that return the same
    // pairs but stop with a different error, byte count or line number still compare as different.
    out << error << QString::number(reader.bytesRead()) << QString::number(reader.lineNumber());
    return out;
}

// The pairs of `input` with their places and the error that ended them:
// `span` 0 reads it as a stream, 1 as a span, 2 as a span's pair list replayed.
QStringList pairsWithPlaces(const QByteArray &input, int span)
{
    QStringList out;
    QString error;
    // The three readers share this one formatter, so a difference between their lists comes from
    // what they read and not from how it was printed. Line numbers are left out here, unlike in
    // readAllPairs().
    const auto add = [&](int code, QByteArrayView value, qint64 codeOffset, qint64 codeLength, qint64 valueOffset,
                         qint64 valueLength) {
        out << QStringLiteral("%1|%2|%3+%4|%5+%6")
                   .arg(code)
                   .arg(QString::fromLatin1(value.toByteArray().toHex()))
                   .arg(codeOffset)
                   .arg(codeLength)
                   .arg(valueOffset)
                   .arg(valueLength);
    };
    const qint64 base = 1000; // spans report offsets from a base
    if (span == 0) {
        // The stream reader counts offsets from 0, so the base is added by hand to both of its
        // offsets. The span readers get the base as an argument and must come to the same numbers.
        QBuffer buffer;
        buffer.setData(input);
        buffer.open(QIODevice::ReadOnly);
        DxfPairStreamReader reader(&buffer, DxfPairStreamReader::LineEndSearch::ByteScan);
        DxfPairRecord record;
        while (reader.next(&record, &error))
            add(record.code, record.value, base + record.codeOffset, record.codeLength, base + record.valueOffset,
                record.valueLength);
    } else {
        DxfSpanPair pair;
        DxfSpanPairList list;
        // The list is filled completely before the replay is built over it. Both span readers are
        // set up in either case, but the loop condition advances just the one chosen by span.
        list.read(input, base);
        DxfSpanPairs spanReader(input, base);
        DxfSpanPairReplay replay(list);
        while (span == 1 ? spanReader.next(&pair, &error) : replay.next(&pair, &error))
            add(pair.code, pair.value, pair.codeOffset, pair.codeLength, pair.valueOffset, pair.valueLength);
    }
    // The error closes the list, empty after a normal end, so a reader that stops early for
    // another reason does not compare equal.
    out << error;
    return out;
}

} // namespace

// Holds one private slot per test. A slot whose name ends in _data fills the table for the test of
// the same name, and Qt Test then runs that test once per row, handing the columns over through
// QFETCH. A new test needs its declaration here, since Qt Test finds tests through the
// meta-object.
class TestDxfReading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pairReaderSplitsChunks_data();
    void pairReaderSplitsChunks();
    void pairReaderEdgeCases_data();
    void pairReaderEdgeCases();
    void pairReaderFilter();
    void pairReaderLongLine();
    void pairReaderLineEndSearchesAgree();
    void spanPairsAgreeWithStream();
    void privateUseByRange();
    void numbersReadExactly();
    void lineEndings_data();
    void lineEndings();

    void encodingChoice_data();
    void encodingChoice();
    void legacyCodePages();
    void badInput_data();
    void badInput();
    void tolerantEdges_data();
    void tolerantEdges();
    void cutShort_data();
    void cutShort();
    void lenientStructure_data();
    void lenientStructure();
    void randomCuts();
    void strictLegacyDecoding_data();
    void strictLegacyDecoding();
    void legacyDrawingWithoutCodePage();
    void headerFacts();
    void blocksAndAttributes();
    void progressAndCancel();

    void extraction();
    void tablesWithoutValueRecords();
    void escapes();
    void manyEscapes();
    void rotationAndSegments();

    void parseEntryMessages();
    void converterBranch();

    void mtextProjection_data();
    void mtextProjection();
    void mtextRules();
    void mtextKeptCodes_data();
    void mtextKeptCodes();

    void realDrawings();
    void lazyProperties();
    void textPropertiesEdits();
    void typedNumbersAcrossBlocks();
    void geometrySlotLists_data();
    void geometrySlotLists();
    void ezdxfCrossCheck();
    void cadtoolDump();
};

// Step 1 puts each byte in a read of its own, and 65536 delivers the 27 bytes of the input at
// once. The steps between cut the lines at varying places; the expected values are the same for
// all of them.
void TestDxfReading::pairReaderSplitsChunks_data()
{
    QTest::addColumn<qint64>("step");
    for (qint64 step : {1, 2, 3, 5, 7, 65536})
        QTest::addRow("step %lld", step) << step;
}

void TestDxfReading::pairReaderSplitsChunks()
{
    QFETCH(qint64, step);
    TrickleBuffer buffer(step);
    // Three pairs with mixed line ends in 27 bytes. The first pair uses CR LF, the code line "  2
    // " ends with a lone CR, its value with LF, and the last pair is "9", LF, and an empty value
    // ended by CR.
    buffer.setData(QByteArray("0\r\nSECTION\r\n  2 \rHEADER\n9\n\r"));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    DxfPairStreamReader reader(&buffer);
    DxfPairRecord record;
    QString error;
    QVERIFY(reader.next(&record, &error));
    QCOMPARE(record.code, 0);
    QCOMPARE(record.value, QByteArray("SECTION"));
    QCOMPARE(record.codeOffset, 0);
    QCOMPARE(record.codeLength, 1);
    QCOMPARE(record.valueOffset, 3);
    QCOMPARE(record.valueLength, 7);
    // The value starts at 3 and is 7 bytes long, so its CR LF fills bytes 10 and 11 and the next
    // pair begins at 12. With a step of 1 the reader meets the CR before it can see the LF, and
    // still has to count both as one line end.
    QCOMPARE(record.nextOffset, 12);
    QCOMPARE(record.codeLineNumber, 1);
    QCOMPARE(record.valueLineNumber, 2);
    // A lone CR ends a line; LF CR is two line ends.
    QVERIFY(reader.next(&record, &error));
    QCOMPARE(record.code, 2);
    QCOMPARE(record.value, QByteArray("HEADER"));
    // The code line "  2 " takes bytes 12 to 15 and the lone CR byte 16, which puts HEADER at 17.
    // The padding around the code is not part of the number.
    QCOMPARE(record.valueOffset, 17);
    QVERIFY(reader.next(&record, &error));
    QCOMPARE(record.code, 9);
    QCOMPARE(record.value, QByteArray());
    QCOMPARE(record.codeLineNumber, 5);
    QCOMPARE(record.valueLineNumber, 6);
    // The offset now equals the input size, so the next call has nothing left to read.
    QCOMPARE(record.nextOffset, 27);
    // next() returns false both at the end and on an error; the message tells the two apart. Empty
    // means that the input ended between pairs.
    QVERIFY(!reader.next(&record, &error));
    QVERIFY(error.isEmpty());
}

// The pairs column counts the records returned before the reader stops. The lastValue column is
// what the record holds after that, which shows that a failed call leaves the value of the last
// good pair in place: after "0\nA\n5" it is still "A".
void TestDxfReading::pairReaderEdgeCases_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("pairs");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("lastValue");
    QTest::newRow("empty") << QByteArray() << 0 << QString() << QByteArray();
    // The end of input also ends a line, so the last value counts without a terminator.
    QTest::newRow("no final terminator") << QByteArray("0\nEOF") << 1 << QString() << QByteArray("EOF");
    QTest::newRow("code without value") << QByteArray("0\nA\n5") << 1
                                        << "DXF group code at line 3 has no value line." << QByteArray("A");
    QTest::newRow("letters in code") << QByteArray("0\nA\nx1\nB\n") << 1 << "Invalid DXF group code at line 3."
                                     << QByteArray("A");
    // One more than the largest 32-bit int, 2147483647. It must be refused rather than wrapped to
    // a negative code.
    QTest::newRow("code out of range") << QByteArray("2147483648\nA\n") << 0 << "Invalid DXF group code at line 1."
                                       << QByteArray();
    QTest::newRow("negative code") << QByteArray("-1\nA\n") << 1 << QString() << QByteArray("A");
    QTest::newRow("spaces around code") << QByteArray("  999 \ncomment\n") << 1 << QString() << QByteArray("comment");
    // A value keeps its spaces, while the code line of the row above is read without them.
    QTest::newRow("value of spaces") << QByteArray("1\r   \r") << 1 << QString() << QByteArray("   ");
    // CR CR LF, as some exporters end their lines, is one line end; CR CR is two.
    QTest::newRow("CR CR LF") << QByteArray("0\r\r\nSECTION\r\r\n2\r\r\nHEADER\r\r\n") << 2 << QString()
                              << QByteArray("HEADER");
    QTest::newRow("CR CR") << QByteArray("0\r\rA\n") << 1 << "Invalid DXF group code at line 3." << QByteArray();
    // An empty code line is an error and is not skipped: skipping it would shift codes and values
    // against each other for the rest of the file.
    QTest::newRow("empty code line") << QByteArray("\nA\n") << 0 << "Invalid DXF group code at line 1." << QByteArray();
    // The mark is passed over before the first code is read, but its three bytes still count in
    // bytesRead() and in the digest, which the test compares for inputs without an error.
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF  0\nEOF\n") << 1 << QString() << QByteArray("EOF");
    // The length is given because the input contains zero bytes, at which a plain C string would
    // end. The literal is split after the mark because the digit 0 would otherwise be taken as
    // part of the hex escape.
    QTest::newRow("UTF-16 LE mark") << QByteArray("\xFF\xFE" "0\0\n\0", 6) << 0 << "UTF-16 DXF is not supported"
                                    << QByteArray();
    // Without a byte order mark the zero byte ahead of the first digit has to be enough to
    // recognise UTF-16. The literal is split so that the 0 does not join the octal escape.
    QTest::newRow("UTF-16 BE no mark") << QByteArray("\0" "0\0\n\0E\0O\0F", 10) << 0 << "UTF-16 DXF is not supported"
                                       << QByteArray();
}

void TestDxfReading::pairReaderEdgeCases()
{
    QFETCH(QByteArray, input);
    QFETCH(int, pairs);
    QFETCH(QString, error);
    QFETCH(QByteArray, lastValue);
    QBuffer buffer(&input);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    DxfPairStreamReader reader(&buffer);
    DxfPairRecord record;
    QString message;
    int count = 0;
    while (reader.next(&record, &message))
        ++count;
    QCOMPARE(count, pairs);
    QCOMPARE(message, error);
    QCOMPARE(record.value, lastValue);
    // Byte count and digest are compared for inputs that are read to their end. After an error the
    // reader has stopped part of the way, and no totals are expected of it.
    if (error.isEmpty()) {
        QCOMPARE(reader.bytesRead(), qint64(input.size()));
        QCOMPARE(reader.sha256(), sha256(input));
    }
}

// A code filter saves copying the values nobody asked for. A pair that the filter turns down is
// still returned with its code, offsets and length; just the value is left empty.
void TestDxfReading::pairReaderFilter()
{
    QByteArray input("0\nTEXT\n1\nhello\n10\n2.5\n");
    QBuffer buffer(&input);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    DxfPairStreamReader reader(&buffer, DxfPairStreamReader::LineEndSearch::ByteScan);
    DxfPairRecord record;
    QString error;
    auto onlyText = [](int code) { return code == 1; };
    QVERIFY(reader.next(&record, &error, onlyText));
    QCOMPARE(record.value, QByteArray());
    // The length is that of "TEXT" although the value is empty, so a caller must not take the
    // length from record.value when it uses a filter.
    QCOMPARE(record.valueLength, 4);
    QVERIFY(reader.next(&record, &error, onlyText));
    QCOMPARE(record.value, QByteArray("hello"));
    QVERIFY(reader.next(&record, &error, onlyText));
    QCOMPARE(record.value, QByteArray());
    // Bytes 0 to 14 hold the first two pairs, "10" stands at 15 and 16 and its LF at 17, so "2.5"
    // starts at 18. Skipped values move the offsets on just as copied ones do.
    QCOMPARE(record.valueOffset, 18);
    QVERIFY(!reader.next(&record, &error, onlyText));
    QVERIFY(error.isEmpty());
    QCOMPARE(reader.lineNumber(), 6);
    // Once the input is used up, a call with no record to fill also just returns false.
    QVERIFY(!reader.next(nullptr, &error));
}

void TestDxfReading::pairReaderLongLine()
{
    // 70 MB in one value line: refused without holding more than the limit.
    QByteArray input("0\nSECTION\n1\n");
    input += QByteArray(70 * 1000 * 1000, 'x');
    const ParseResult result = parseBytes(input);
    QVERIFY(!result.success);
    QCOMPARE(result.errorMessage, QStringLiteral("DXF line 4 exceeds the 64 MiB safety limit."));
}

void TestDxfReading::pairReaderLineEndSearchesAgree()
{
    // The block search against the byte-by-byte one, on lines of every
    // length around the 64-byte blocks, with LF, CR LF and lone CR mixed
    // and the stream split at odd places.
    QRandomGenerator random(24);
    for (int round = 0; round < 300; ++round) {
        QByteArray input;
        const int lines = random.bounded(1, 40);
        for (int line = 0; line < lines; ++line) {
            // Even indexes are code lines of one to four digits, so each code is valid and the
            // reader gets through the whole input. An odd number of lines leaves a last code
            // without a value, which tests that both searches end with the same error.
            const bool codeLine = line % 2 == 0;
            // In every third round values may be up to 199 bytes long and span several 64-byte
            // blocks. In the other rounds they stay below 20, so that one block holds several line
            // ends.
            const int length = codeLine ? random.bounded(1, 5) : random.bounded(0, round % 3 == 0 ? 200 : 20);
            for (int i = 0; i < length; ++i)
                input += codeLine ? char('0' + random.bounded(10)) : "Ab 7.-x"[random.bounded(7)];
            // The lone CR is drawn in every fifth round alone; the other rounds mix LF and CR LF.
            const int end = random.bounded(round % 5 == 0 ? 3 : 2);
            input += end == 0 ? "\n" : end == 1 ? "\r\n" : "\r";
        }
        // A step of 63 is one byte short of a block, so the chunk edge moves through the block
        // from read to read. 65536 gives the whole input at once.
        for (qint64 step : {qint64(1), qint64(7), qint64(63), qint64(65536)}) {
            const QStringList blocks = readAllPairs(input, step, DxfPairStreamReader::LineEndSearch::NearestOfLfAndCr);
            const QStringList bytes = readAllPairs(input, step, DxfPairStreamReader::LineEndSearch::ByteScan);
            // The input is printed percent-encoded, which keeps its CR and LF visible so that the
            // case can be rebuilt from the log.
            QVERIFY2(blocks == bytes, qPrintable(QStringLiteral("round %1 step %2: %3")
                                                     .arg(round)
                                                     .arg(step)
                                                     .arg(QString::fromLatin1(input.toPercentEncoding()))));
        }
    }
}

void TestDxfReading::spanPairsAgreeWithStream()
{
    // The writers' in-memory pair reader (its in-line path for the usual
    // pair and its general one) against the parser's stream reader: code
    // lines padded, long, signed, spaced or bad; values across eight-byte
    // words and with UTF-8; LF, CR LF and lone CR mixed; endings cut short.
    const char *codes[] = {"  0", " 10", "100", "1001", "5", "12345", "007", " 7 ", "-1", "+2", "x1", "", "  "};
    // The order matters to the pick below: the first six entries are plain numbers, with or
    // without padding, and the last seven are the unusual spellings, some of which are no valid
    // code.
    const char *pieces[] = {"A", "b 7", ".-", "中", " ", "\\P", "AcDbText", "0123456789"};
    const char *ends[] = {"\n", "\r\n", "\r"};
    QRandomGenerator random(2412);
    for (int round = 0; round < 400; ++round) {
        QByteArray input;
        // Every seventeenth round starts with a UTF-8 mark, which the readers must skip while
        // still counting its bytes in the offsets.
        if (round % 17 == 0)
            input += "\xEF\xBB\xBF";
        const int pairs = random.bounded(1, 30);
        for (int pair = 0; pair < pairs; ++pair) {
            // Mostly well-formed code lines; a bad one now and then.
            const int pick = random.bounded(100);
            // Nine picks in ten fall on the first six spellings; the rest go to the last seven. A
            // pick of 93 gives 93 % 7 = 2, so index 8, "-1". Were bad codes more common, most
            // inputs would end after a few pairs and the later ones would go untested.
            input += codes[pick < 90 ? pick % 6 : 6 + pick % 7];
            input += ends[random.bounded(round % 5 == 0 ? 3 : 2)];
            const int length = random.bounded(round % 3 == 0 ? 12 : 4);
            for (int i = 0; i < length; ++i)
                input += pieces[random.bounded(int(std::size(pieces)))];
            input += ends[random.bounded(round % 5 == 0 ? 3 : 2)];
        }
        // A cut of 0 leaves the input whole, 1 drops one or two bytes and 3 drops up to eight.
        const int cut = random.bounded(4);
        if (cut > 0 && input.size() > 2)
            input.chop(random.bounded(1, 3 * cut)); // no terminator, half a pair, a CR without its LF
        // The stream reader is the reference. The span reader and the replayed list must each give
        // the same pairs, the same places and the same final error.
        const QStringList stream = pairsWithPlaces(input, 0);
        for (int span : {1, 2}) {
            const QStringList read = pairsWithPlaces(input, span);
            QVERIFY2(read == stream, qPrintable(QStringLiteral("round %1 reader %2: %3\n%4\n%5")
                                                    .arg(QString::number(round), QString::number(span),
                                                         QString::fromLatin1(input.toPercentEncoding()),
                                                         read.join(u' '), stream.join(u' '))));
        }
    }
}

void TestDxfReading::privateUseByRange()
{
    // Goes through all 1,114,112 code points, surrogates included, and compares the range test
    // with the category Qt has for each. The plain condition keeps Qt Test's macros out of the
    // steps that pass.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (DxfTextCodecs::isPrivateUse(cp) != (QChar::category(cp) == QChar::Other_PrivateUse))
            QFAIL(qPrintable(QStringLiteral("U+%1").arg(quint32(cp), 4, 16, QLatin1Char('0'))));
    }
}

void TestDxfReading::numbersReadExactly()
{
    // The short-decimal reading against from_chars, bit for bit (signed
    // zeros included), around its 2^53 digit and 1e22 power-of-ten limits;
    // first exact halfway cases above 2^53 (ties go to even).
    QRandomGenerator random(1217);
    // Builds a decimal with an optional sign, 1 to 11 whole digits and, in two cases of three, 1
    // to 24 decimals. That gives both short numbers and ones with far more digits than a double
    // can hold, so the quick and the general way of reading both get work.
    const auto randomNumber = [&random] {
        QByteArray text;
        const int sign = random.bounded(4);
        if (sign == 1)
            text += '-';
        else if (sign == 2)
            text += '+';
        const int whole = random.bounded(1, 12);
        const int fraction = random.bounded(3) == 0 ? 0 : random.bounded(1, 25);
        // The first digit is forced to be non-zero two times in three; otherwise it may be 0, so
        // leading zeros are covered as well.
        for (int i = 0; i < whole; ++i)
            text += char('0' + (i == 0 && random.bounded(3) ? random.bounded(1, 10) : random.bounded(10)));
        if (fraction > 0) {
            text += '.';
            for (int i = 0; i < fraction; ++i)
                text += char('0' + random.bounded(10));
        }
        return text;
    };
    // The first value is 2^53 + 1, halfway between the doubles ...992 and ...994, and goes to
    // ...992, whose last mantissa bit is 0. The next one, ...995, lies between ...994 and ...996
    // and goes up to ...996. Above 2^54 the doubles are 4 apart, so 18014398509481986 is a tie
    // too.
    QList<QByteArray> texts = {"9007199254740993.0", "9007199254740995.00", "-9007199254740997.0",
                               "18014398509481986.0", "18014398509481990.0", "900719925474099.35"};
    for (int round = 0; round < 50000; ++round)
        texts.append(randomNumber());
    for (const QByteArray &text : std::as_const(texts)) {
        double expected = 0.0;
        // std::from_chars does not accept a leading plus sign, so it is removed for the reference
        // value. The function under test gets the text with the sign.
        const QByteArray unsigned_ = text.startsWith('+') ? text.mid(1) : text;
        const auto [end, ec] = std::from_chars(unsigned_.constData(), unsigned_.constData() + unsigned_.size(), expected);
        QVERIFY(ec == std::errc() && end == unsigned_.constData() + unsigned_.size());
        // Starts from a value other than zero, so a call that reports success without storing a
        // result does not pass for a correct 0.0.
        double read = 1.5;
        QVERIFY2(DxfRecordCollector::numberFromAscii(text, &read), text.constData());
        // Comparing the bytes tells -0.0 from 0.0, which the == operator treats as equal, and it
        // shows a difference in the last bit.
        QVERIFY2(std::memcmp(&read, &expected, sizeof read) == 0,
                 qPrintable(QStringLiteral("%1: %2 != %3")
                                .arg(QString::fromLatin1(text), QString::number(read, 'g', 17),
                                     QString::number(expected, 'g', 17))));
    }
}

void TestDxfReading::lineEndings_data()
{
    QTest::addColumn<QString>("path");
    const QString fixtures = TestSupport::fixturesDir();
    if (fixtures.isEmpty())
        QSKIP("fixtures missing");
    // Rows are named by file name without its directory, which keeps them short on the command
    // line.
    for (const QString &path : filesUnder(fixtures + "/cad", {"*.dxf"}))
        QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
}

void TestDxfReading::lineEndings()
{
    // The same drawing with LF, CR LF and lone-CR line ends reads the same
    // texts and facts, with slots on the right bytes of each file.
    QFETCH(QString, path);
    QByteArray lf = TestSupport::readFile(path);
    // Fixtures may already have CR LF. They are brought to LF first, because replacing each LF by
    // CR LF would otherwise turn an existing CR LF into CR CR LF.
    lf.replace("\r\n", "\n");
    QByteArray crlf = lf;
    crlf.replace("\n", "\r\n");
    QByteArray cr = lf;
    cr.replace('\n', '\r');
    const ParseResult reference = parseBytes(lf);
    QVERIFY2(reference.success, qPrintable(reference.errorMessage));
    QVERIFY(!reference.entities.isEmpty());
    // The code page is taken from the raw bytes here, independently of the parser. After the
    // variable name comes the group code line and then the value, so the value is item 2 of the
    // split: "$DWGCODEPAGE", "  3", "ANSI_1252". A drawing without the variable gives an empty
    // name.
    const QString codecName = DxfTextCodecs::codecNameFor(reference.dxfVersion, [&] {
        const qsizetype at = lf.indexOf("$DWGCODEPAGE");
        return at < 0 ? QString() : QString::fromLatin1(lf.mid(at, 80).split('\n').value(2)).trimmed();
    }());
    QTextCodec *codec = DxfTextCodecs::codecForName(codecName);
    QByteArray crcrlf = lf;
    crcrlf.replace("\n", "\r\r\n");
    // The LF version is the reference and the other three are compared with it. All four are built
    // from the same text, so a difference can come from nothing but the line ends.
    for (const auto &[label, bytes] : {std::pair{"CR LF", crlf}, std::pair{"CR", cr}, std::pair{"CR CR LF", crcrlf}}) {
        // Small reads put line ends, and CR LF pairs, across chunk edges.
        TrickleBuffer buffer(4093);
        buffer.setData(bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const ParseResult result = NativeDxfParser().parseAsciiDxf(&buffer, QString(), bytes.size(), {});
        QVERIFY2(result.success, qPrintable(result.errorMessage));
        QCOMPARE(result.entities.size(), reference.entities.size());
        for (qsizetype i = 0; i < result.entities.size(); ++i) {
            const TextEntity &a = result.entities.at(i);
            const TextEntity &b = reference.entities.at(i);
            QVERIFY2(a.id == b.id && a.text == b.text && a.x == b.x && a.y == b.y && a.layer == b.layer
                         && a.style == b.style && a.width == b.width && a.height == b.height,
                     qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(label), a.id)));
            QCOMPARE(a.properties.toMap(), b.properties.toMap());
            // Just the number of geometry slots is compared, since their offsets differ as soon as
            // a line end takes two or three bytes instead of one.
            QCOMPARE(result.textLocations.at(i).geometrySlots.size(), reference.textLocations.at(i).geometrySlots.size());
        }
        QCOMPARE(result.axisSegments.size(), reference.axisSegments.size());
        QCOMPARE(result.maxHandle, reference.maxHandle);
        // The text slots are checked against the bytes of this variant, which proves that the
        // offsets were counted with its own line ends.
        checkIndex(result, bytes, codec, path + " " + QLatin1String(label));
    }
}

void TestDxfReading::encodingChoice_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QString>("codec");
    // Up to AC1018 the code page decides the codec. From AC1021 on DXF text is UTF-8 whatever page
    // the header names, as the two rows below show.
    QTest::newRow("AC1018 ANSI_936") << "AC1018" << "ANSI_936" << "GB18030";
    QTest::newRow("AC1027 ANSI_936") << "AC1027" << "ANSI_936" << "UTF-8";
    // The version is matched without regard to case or to the spaces around it.
    QTest::newRow("AC1021 lower case") << " ac1021 " << "ANSI_1252" << "UTF-8";
    QTest::newRow("ANSI_1252") << "AC1015" << "ansi_1252" << "Windows-1252";
    QTest::newRow("ANSI_874") << "AC1015" << "ANSI_874" << "Windows-874";
    QTest::newRow("ANSI_950") << "AC1015" << "ANSI_950" << "Big5";
    QTest::newRow("ANSI_932") << "AC1009" << "ANSI_932" << "Shift-JIS";
    QTest::newRow("ANSI_949") << "AC1009" << "ANSI_949" << "CP949";
    QTest::newRow("no code page") << "AC1015" << "" << "Windows-1252";
    QTest::newRow("R12, no code page") << "AC1009" << "" << "Windows-1252";
    // With neither a version nor a page the text is taken as UTF-8, while a known old version
    // without a page gives Windows-1252. Drawings built by entitiesDxf() without header pairs fall
    // under this row.
    QTest::newRow("no version, no code page") << "" << "" << "UTF-8";
    // The rest of the names AutoCAD writes, and those it reads as ANSI_1252.
    const QList<std::pair<const char *, const char *>> pages{
        {"dos437", "IBM437"}, {"DOS850", "IBM850"}, {"dos852", "IBM852"}, {"dos855", "IBM855"},
        {"dos857", "IBM857"}, {"dos860", "IBM860"}, {"dos861", "IBM861"}, {"dos862", "IBM862"},
        {"dos863", "IBM863"}, {"dos864", "IBM864"}, {"dos865", "IBM865"}, {"dos866", "IBM866"},
        {"dos869", "IBM869"}, {"dos932", "Shift-JIS"}, {"dos936", "GB18030"}, {"dos949", "CP949"},
        {"dos950", "Big5"}, {"mac-roman", "macintosh"}, {"big5", "Big5"}, {"gb2312", "GB18030"},
        {"ksc5601", "CP949"}, {"johab", "Johab"}, {"ANSI_1361", "Johab"}, {"UNDEFINED", "Windows-1252"},
        {"ANSI_1200", "Windows-1252"}, {"no such page", "Windows-1252"}};
    for (const auto &[page, codec] : pages)
        QTest::newRow(page) << "AC1015" << page << codec;
}

void TestDxfReading::encodingChoice()
{
    QFETCH(QString, version);
    QFETCH(QString, codePage);
    QFETCH(QString, codec);
    QCOMPARE(DxfTextCodecs::codecNameFor(version, codePage), codec);
    // A name is of use only if a codec can be found under it, so the lookup is tested together
    // with the choice.
    if (!codec.isEmpty())
        QVERIFY2(DxfTextCodecs::codecForName(codec), qPrintable(codec));
    QVERIFY(DxfTextCodecs::codecForName(QStringLiteral("CP950")));
    QVERIFY(DxfTextCodecs::codecForName(QStringLiteral("Johab")));
}

void TestDxfReading::legacyCodePages()
{
    auto dir = TestSupport::makeTempDir();
    const QJsonArray samples = runGenerator(QStringLiteral("codepages"), dir->path());
    // The lower bound also catches a generator that failed, since runGenerator() then returns an
    // empty array and the loop would pass without reading a drawing.
    QVERIFY(samples.size() >= 15);
    for (const QJsonValue &value : samples) {
        const QJsonObject sample = value.toObject();
        const QString path = sample.value("path").toString();
        const ParseResult result = NativeDxfParser().parse(path);
        QVERIFY2(result.success, qPrintable(path + ": " + result.errorMessage));
        // Each sample holds a single text with handle 2A. The text expected comes from the
        // generator's own JSON, so it does not depend on the codecs under test.
        QCOMPARE(result.entities.size(), 1);
        QCOMPARE(result.entities.first().text, sample.value("text").toString());
        QCOMPARE(result.entities.first().id, QStringLiteral("2A"));
    }

    // A known name reads without a warning; "UNDEFINED" and a name outside
    // the table read as ANSI_1252 and say so.
    const QByteArray latin = TestSupport::readFile(dir->filePath("ANSI_1252.dxf"));
    QVERIFY(parseBytes(latin).warnings.isEmpty());
    for (const char *page : {"UNDEFINED", "ANSI_9999"}) {
        QByteArray renamed = latin;
        // The page name is all that changes; the text bytes stay Windows-1252. The accented
        // letters therefore still read correctly once the parser falls back to ANSI_1252, with a
        // single warning.
        renamed.replace("ANSI_1252", page);
        const ParseResult read = parseBytes(renamed);
        QVERIFY2(read.success, qPrintable(read.errorMessage));
        QCOMPARE(read.entities.first().text, QStringLiteral("Café déjà vu"));
        QCOMPARE(read.warnings.size(), 1);
        QCOMPARE(read.warnings.first().kind, DxfReadError::Kind::UnknownCodePage);
        QCOMPARE(read.warnings.first().message,
                 QStringLiteral("The drawing names no known code page ('%1'); its text was read as ANSI_1252.")
                     .arg(QLatin1String(page)));
    }

    // The same drawing as AC1027 (UTF-8).
    QByteArray bytes = TestSupport::readFile(dir->filePath("ANSI_936.dxf"));
    ParseResult result;
    QByteArray utf8 = bytes;
    // The version alone is replaced, so the text keeps its old encoding while the parser now
    // expects UTF-8, and reading fails. The message still quotes ANSI_936, the page the header
    // declares, although that page was not used for decoding.
    utf8.replace("AC1015", "AC1027");
    result = parseBytes(utf8);
    QVERIFY(!result.success);
    QCOMPARE(result.errorMessage, QStringLiteral("DXF text is not valid for the declared encoding 'ANSI_936'."));
    QCOMPARE(result.readError.kind, DxfReadError::Kind::NotInCodePage);
    QCOMPARE(result.failureKind, CadFailureKind::Conversion);
}

void TestDxfReading::badInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    // The rows compare the full message, line number included, so a changed wording has to be
    // changed here as well.
    QTest::newRow("empty") << QByteArray() << "The file does not contain DXF group pairs.";
    QTest::newRow("blank line") << QByteArray("\n") << "Invalid DXF group code at line 1.";
    QTest::newRow("truncated after code")
        << QByteArray("0\nSECTION\n2\nENTITIES\n0\nTEXT\n1\n")
        << "Truncated DXF: the drawing ends inside ENTITIES at line 7: the file is cut short.";
    // No section is open here, so the missing value itself is reported. In the row above the same
    // fault lies inside ENTITIES, and the message says instead that the drawing was cut short
    // there.
    QTest::newRow("code without value, no section") << QByteArray("999\ncomment\n0\n")
                                                    << "DXF group code at line 3 has no value line.";
    QTest::newRow("odd group code") << QByteArray("0\nSECTION\n2.5\nX\n") << "Invalid DXF group code at line 3.";
    // E4 B8 are the first two bytes of a three-byte UTF-8 character. They are put in after the
    // drawing is built, because pairs() encodes its text and cannot produce an incomplete
    // sequence.
    QTest::newRow("invalid UTF-8") << entitiesDxf({"0", "TEXT", "1", QString::fromLatin1("ok")}).replace("ok", "\xE4\xB8")
                                   << "DXF text is not valid for the declared encoding 'UTF-8'.";
    // The 22 bytes are the signature of binary DXF: 18 letters and spaces, CR, LF, 1A and a zero
    // byte. The explicit length keeps the zero.
    QTest::newRow("binary") << QByteArray("AutoCAD Binary DXF\r\n\x1a\0", 22)
                            << "Binary DXF memory input must first be converted to ASCII DXF by ODA.";
    QTest::newRow("cut inside ENTITIES") << pairs({"0", "SECTION", "2", "ENTITIES", "0", "TEXT", "1", "last"})
                                         << "Truncated DXF: the drawing ends inside ENTITIES at line 8: the file is "
                                            "cut short.";
    QTest::newRow("UTF-16") << QByteArray("\xFF\xFE" "0\0\n\0", 6) << "UTF-16 DXF is not supported";
    QTest::newRow("DWG") << QByteArray("AC1015\0\0\0\0\0\x01\x0f", 13)
                         << "The file is a DWG drawing (AC1015), not a DXF; give it the .dwg extension to open it.";
}

// Bytes after the EOF record and a UTF-8 mark before the first pair do not
// fail the drawing; digest and size still cover every byte.
void TestDxfReading::tolerantEdges_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The handle 2A is what the translation in the test refers to, and "hello" occurs once, so the
    // expected output can be made by a plain replacement.
    const QByteArray plain = entitiesDxf({"0", "TEXT", "5", "2A", "1", "hello"});
    QTest::newRow("newline after EOF") << plain + "\n";
    QTest::newRow("Ctrl-Z after EOF") << plain + "\x1A";
    QTest::newRow("garbage after EOF") << plain + "\r\n\0\0junk\nx";
    QTest::newRow("UTF-8 mark") << "\xEF\xBB\xBF" + plain;
    QTest::newRow("UTF-8 mark, CR LF, Ctrl-Z") << "\xEF\xBB\xBF" + QByteArray(plain).replace("\n", "\r\n") + "\x1A";
}

void TestDxfReading::tolerantEdges()
{
    QFETCH(QByteArray, bytes);
    const ParseResult result = parseBytes(bytes);
    QVERIFY2(result.success, qPrintable(result.errorMessage));
    QCOMPARE(result.entities.size(), 1);
    QCOMPARE(result.entities.first().text, QStringLiteral("hello"));
    // The offsets are checked on the complete bytes, so with a UTF-8 mark at the front they have
    // to include its three bytes.
    checkIndex(result, bytes, QTextCodec::codecForName("UTF-8"), QTest::currentDataTag());

    // The same through a file, and then the writer round trip of that file.
    auto dir = TestSupport::makeTempDir();
    const QString path = dir->filePath("in.dxf");
    QVERIFY(TestSupport::writeFile(path, bytes));
    const ParseResult fromFile = NativeDxfParser().parseNativeDxf(path);
    QVERIFY2(fromFile.success, qPrintable(fromFile.errorMessage));
    QCOMPARE(fromFile.indexedSize, qint64(bytes.size()));
    TranslationResult translated;
    // The translation finds its entity by this id, which is the handle in group 5.
    translated.id = QStringLiteral("2A");
    translated.translatedText = QStringLiteral("你好");
    translated.success = true;
    const WriteResult written = NativeDxfWriter().writeAs(path, {translated}, dir->filePath("out.dxf"), fromFile);
    QVERIFY2(written.success, qPrintable(written.message));
    // Apart from the text itself the output must equal the input byte for byte, with the mark, the
    // line ends and the bytes after EOF kept. The two characters have the code points 4F60 and
    // 597D, hence the two escapes.
    QByteArray expected = bytes;
    expected.replace("hello", "\\U+4F60\\U+597D"); // no version: escapes
    QCOMPARE(TestSupport::readFile(dir->filePath("out.dxf")), expected);
}

// A drawing that stops before its sections close and its EOF is refused,
// naming where it stops; the kind and line come with the message.
void TestDxfReading::cutShort_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("line");
    // These eight lines and the ten of the next list are the basis for the line numbers expected
    // in the rows.
    const QStringList header{"0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1015"};
    const QStringList entities{"0", "SECTION", "2", "ENTITIES", "0", "TEXT", "5", "2A", "1", "hello"};
    QTest::newRow("inside HEADER") << pairs(header) << "inside HEADER" << 8;
    QTest::newRow("inside HEADER, CR LF") << pairs(header, "\r\n") << "inside HEADER" << 8;
    // The section has begun but its name was not read, so the message can say no more than "a
    // SECTION".
    QTest::newRow("before the section name") << pairs({"0", "SECTION"}) << "inside a SECTION" << 2;
    // Between two sections nothing is open, and the message names the last section that was
    // closed. Without ENTITIES the drawing is refused, not read as an empty one.
    QTest::newRow("after HEADER") << pairs(header + QStringList{"0", "ENDSEC"}) << "after the HEADER section" << 10;
    QTest::newRow("inside BLOCKS") << pairs({"0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "2", "B"}) << "inside BLOCKS"
                                   << 8;
    QTest::newRow("inside ENTITIES, value cut") << pairs(entities).chopped(3) << "inside ENTITIES" << 10;
    QTest::newRow("inside ENTITIES, no last line end") << pairs(entities).chopped(1) << "inside ENTITIES" << 10;
    QTest::newRow("inside ENTITIES, code cut") << pairs(entities) + " 1" << "inside ENTITIES" << 11;
    // Ten lines of ENTITIES, two for ENDSEC, four that open OBJECTS and two for DICTIONARY make
    // 18.
    QTest::newRow("inside OBJECTS")
        << pairs(entities + QStringList{"0", "ENDSEC", "0", "SECTION", "2", "OBJECTS", "0", "DICTIONARY"})
        << "inside OBJECTS" << 18;
}

void TestDxfReading::cutShort()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, where);
    QFETCH(int, line);
    const ParseResult result = parseBytes(bytes);
    QVERIFY(!result.success);
    // Kind and line are available separately, so a caller can act on them without taking the
    // message apart. The error message and the one inside readError have to be the same text.
    QCOMPARE(result.readError.kind, DxfReadError::Kind::CutShort);
    QCOMPARE(result.readError.line, qint64(line));
    QCOMPARE(result.failureKind, CadFailureKind::Conversion);
    QCOMPARE(result.errorMessage,
             QStringLiteral("Truncated DXF: the drawing ends %1 at line %2: the file is cut short.").arg(where).arg(line));
    QCOMPARE(result.readError.message, result.errorMessage);

    // The same from a file, as every tool reads it.
    auto dir = TestSupport::makeTempDir();
    const QString path = dir->filePath("cut.dxf");
    QVERIFY(TestSupport::writeFile(path, bytes));
    // The file goes through parse(), the general entry point, and must be refused with the same
    // words as the bytes in memory.
    QCOMPARE(NativeDxfParser().parse(path).errorMessage, result.errorMessage);
}

// The damage the reader goes past is read and said in the warnings.
void TestDxfReading::lenientStructure_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    const QStringList header{"0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1015"};
    const QStringList entities{"0", "SECTION", "2", "ENTITIES", "0", "TEXT", "5", "2A", "1", "hello"};
    QTest::newRow("ENDSEC missing before SECTION")
        << pairs(header + entities + QStringList{"0", "ENDSEC", "0", "EOF"}) << int(DxfReadError::Kind::MissingEndSec)
        << 9 << "ENDSEC is missing before the SECTION at line 9: the HEADER section was read as ending there.";
    QTest::newRow("ENDSEC missing before EOF") << pairs(entities + QStringList{"0", "EOF"})
                                               << int(DxfReadError::Kind::MissingEndSec) << 11
                                               << "ENDSEC is missing before EOF at line 11: the ENTITIES section was "
                                                  "read as ending there.";
    // For a missing EOF the line given is the last of the drawing: ten lines of ENTITIES and two
    // of ENDSEC make 12.
    QTest::newRow("EOF missing after ENTITIES") << pairs(entities + QStringList{"0", "ENDSEC"})
                                                << int(DxfReadError::Kind::MissingEof) << 12
                                                << "The drawing has no EOF record after its last section (line 12); "
                                                   "it was read as complete.";
    // The drawing has no EOF record either, but the test looks at the first warning, which is
    // about the missing ENDSEC.
    QTest::newRow("EOF missing, ENTITIES closed by a SECTION")
        << pairs(entities + QStringList{"0", "SECTION", "2", "OBJECTS", "0", "ENDSEC"})
        << int(DxfReadError::Kind::MissingEndSec) << 11
        << "ENDSEC is missing before the SECTION at line 11: the ENTITIES section was read as ending there.";
}

void TestDxfReading::lenientStructure()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QFETCH(int, line);
    QFETCH(QString, message);
    const ParseResult result = parseBytes(bytes);
    QVERIFY2(result.success, qPrintable(result.errorMessage));
    // Warnings leave readError empty. A caller that wants to know whether a drawing was read in a
    // lenient way has to look at the warnings, because success is true as well.
    QVERIFY(result.readError.isNull());
    QCOMPARE(result.entities.size(), 1);
    QCOMPARE(result.entities.first().text, QStringLiteral("hello"));
    QVERIFY(!result.warnings.isEmpty());
    QCOMPARE(int(result.warnings.first().kind), kind);
    QCOMPARE(result.warnings.first().line, qint64(line));
    QCOMPARE(result.warnings.first().message, message);
    checkIndex(result, bytes, QTextCodec::codecForName("UTF-8"), QTest::currentDataTag());

    // A whole drawing has no warnings.
    QVERIFY(parseBytes(entitiesDxf({"0", "TEXT", "5", "2A", "1", "hello"})).warnings.isEmpty());
}

// Cuts of a generated drawing at spread-out places (as `head -c N` makes
// them): each is refused unless the cut keeps all of ENTITIES, and then the
// result says what is missing. The refusal names the section the cut lies in.
void TestDxfReading::randomCuts()
{
    auto dir = TestSupport::makeTempDir();
    const QJsonArray drawings = runGenerator(QStringLiteral("ezdxf"), dir->path());
    QVERIFY(!drawings.isEmpty());
    for (const QJsonValue &value : drawings) {
        const QString path = value.toObject().value("path").toString();
        const QByteArray whole = TestSupport::readFile(path);
        // The uncut drawing has to be readable; otherwise the refusals below would say nothing
        // about the cuts.
        QVERIFY(parseBytes(whole).success);

        // Where each section runs, from the pairs of the whole file.
        struct Span { QString name; qint64 begin; qint64 named; qint64 end; };
        QList<Span> spans;
        qint64 eofOffset = -1;
        {
            QBuffer buffer;
            buffer.setData(whole);
            buffer.open(QIODevice::ReadOnly);
            DxfPairStreamReader reader(&buffer);
            DxfPairRecord record;
            QString error;
            bool named = false;
            while (reader.next(&record, &error)) {
                const QByteArray v = record.value.trimmed();
                if (record.code == 0 && v == "SECTION") {
                    // The name end and the section end start at -1 for "not seen yet". They are
                    // filled in when the group 2 after SECTION and the ENDSEC are met.
                    spans.append({QString(), record.codeOffset, -1, -1});
                    named = false;
                } else if (record.code == 2 && !named && !spans.isEmpty() && spans.last().end < 0) {
                    // Just the first group 2 after SECTION is the section's name; the flag keeps
                    // later group 2 values, such as block names, from replacing it.
                    spans.last().name = QString::fromLatin1(v);
                    spans.last().named = record.valueOffset + record.valueLength;
                    named = true;
                } else if (record.code == 0 && v == "ENDSEC") {
                    // Both end offsets lie right after the last letter, before the line end. A cut
                    // that keeps all of "ENDSEC" but loses its terminator therefore counts as
                    // closing the section.
                    spans.last().end = record.valueOffset + record.valueLength;
                } else if (record.code == 0 && v == "EOF") {
                    eofOffset = record.codeOffset;
                }
            }
            QVERIFY(error.isEmpty());
        }
        QVERIFY(eofOffset > 0);
        qint64 entitiesEnd = -1;
        for (const Span &span : spans) {
            if (span.name == QLatin1String("ENTITIES"))
                entitiesEnd = span.end;
        }
        QVERIFY(entitiesEnd > 0);

        for (int i = 1; i <= 40; ++i) {
            // Spreads 40 cuts evenly, each of them shorter than the file. For 4101 bytes the sizes
            // are 101, 201 and so on up to 4001.
            const qint64 size = (whole.size() - 1) * i / 41 + 1;
            const QByteArray cut = whole.first(size);
            const QString label = QStringLiteral("%1 cut at %2").arg(path).arg(size);
            const ParseResult result = parseBytes(cut);
            QString inside;
            // Finds the section in which the cut lies. A cut inside the section's opening or its
            // name gives "?", since the parser cannot know the full name then and the test does
            // not check the wording in that case.
            for (const Span &span : spans) {
                // Once its name is read whole, the section is named.
                if (size >= span.named && size < span.end)
                    inside = span.name;
                else if (size > span.begin && size < span.end)
                    inside = QStringLiteral("?");
            }
            // A cut between sections is refused as well as long as ENTITIES has not been read to
            // its end, because texts would be missing from the result.
            if (!inside.isEmpty() || size < entitiesEnd) {
                QVERIFY2(!result.success, qPrintable(label));
                QCOMPARE(result.readError.kind, DxfReadError::Kind::CutShort);
                // Counts line ends and adds one for a last line without its LF: "0\nSEC" has one
                // LF and so two lines.
                const qint64 lines = cut.count('\n') + (cut.endsWith('\n') ? 0 : 1);
                QCOMPARE(result.readError.line, lines);
                if (!inside.isEmpty() && inside != QLatin1String("?"))
                    QVERIFY2(result.errorMessage.contains(QStringLiteral(" ends inside %1 at line %2: the file is cut "
                                                                         "short.")
                                                              .arg(inside)
                                                              .arg(lines)),
                             qPrintable(label + ": " + result.errorMessage));
            } else {
                // Between ENTITIES and EOF, outside every section: read, with the warning.
                QVERIFY2(result.success, qPrintable(label + ": " + result.errorMessage));
                QVERIFY2(!result.warnings.isEmpty(), qPrintable(label));
            }
        }
    }
}

void TestDxfReading::badInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const ParseResult result = parseBytes(bytes);
    QCOMPARE(result.success, error.isEmpty());
    QCOMPARE(result.errorMessage, error);
    if (result.success) {
        QCOMPARE(result.entities.size(), 1);
        QCOMPARE(result.textLocations.first().entityEnd, qint64(bytes.size()));
    }
}

void TestDxfReading::headerFacts()
{
    // The LINE has a handle but no text, so the drawing gives facts and no entities and still
    // succeeds.
    const QByteArray bytes = entitiesDxf({"0", "LINE", "5", "1F0", "8", "0"},
                                         {"9", "$ACADVER", "1", "AC1015", "9", "$HANDSEED", "5", "20000"});
    ParseResult result = parseBytes(bytes);
    QVERIFY(result.success);
    QCOMPARE(result.dxfVersion, QStringLiteral("AC1015"));
    // The highest handle takes the header's seed into account: 20000 hex is above the 1F0 of the
    // LINE. In the second drawing, which has no seed, the entity's ABC is the highest.
    QCOMPARE(result.maxHandle, quint64(0x20000));
    QCOMPARE(result.handseedGroupCode, 5);
    // Offset and length point at the value itself, without its line end, so these bytes can be
    // replaced in place.
    QCOMPARE(bytes.mid(result.handseedValueOffset, result.handseedValueLength), QByteArray("20000"));
    QVERIFY(result.entities.isEmpty());
    QCOMPARE(result.indexedSha256, sha256(bytes));
    QVERIFY(result.indexedDxfPath.isEmpty());

    result = parseBytes(entitiesDxf({"0", "TEXT", "5", "ABC", "1", "x"}));
    QVERIFY(result.success);
    QCOMPARE(result.dxfVersion, QStringLiteral("unknown"));
    // Group code and offset are -1 when the header has no seed, since 0 would be a possible
    // offset.
    QCOMPARE(result.handseedGroupCode, -1);
    QCOMPARE(result.handseedValueOffset, -1);
    QCOMPARE(result.maxHandle, quint64(0xABC));
}

void TestDxfReading::blocksAndAttributes()
{
    QStringList blocks;
    // The last text follows ENDBLK, so it belongs to the section but to no block. The block name
    // contains an escape, which has to be resolved before it is stored.
    blocks << "0" << "SECTION" << "2" << "BLOCKS" << "0" << "BLOCK" << "2" << "B\\U+4E2D"
           << "0" << "TEXT" << "1" << "one" << "0" << "MTEXT" << "1" << "two" << "0" << "ATTDEF" << "1" << "def"
           << "2" << "TAG" << "3" << "prompt" << "70" << "0" << "0" << "ENDBLK" << "0" << "TEXT" << "1" << "after"
           << "0" << "ENDSEC";
    QStringList entities;
    // The second ATTRIB names its insert by group 330 but comes after a LINE, so it gets no
    // insertBlockName: the link holds for attributes that follow their INSERT directly. The third
    // has flag 1, invisible, and is left out. The ATTDEF outside a block shows its tag and not its
    // default.
    entities << "0" << "SECTION" << "2" << "ENTITIES"
             << "0" << "INSERT" << "5" << "a1" << "2" << "BLK" << "0" << "ATTRIB" << "5" << "A2" << "330" << "A1"
             << "1" << "v1" << "2" << "T1" << "70" << "0"
             << "0" << "LINE" << "0" << "ATTRIB" << "5" << "A3" << "330" << "A1" << "1" << "v2" << "70" << "0"
             << "0" << "ATTRIB" << "5" << "A4" << "1" << "hidden" << "70" << "1"
             << "0" << "ATTDEF" << "5" << "A5" << "1" << "default" << "2" << "TAGTEXT" << "70" << "0"
             << "0" << "ENDSEC" << "0" << "EOF";
    const QByteArray bytes = pairs(blocks + entities);
    const ParseResult result = parseBytes(bytes);
    QVERIFY(result.success);
    QStringList texts;
    for (const TextEntity &e : result.entities)
        texts << e.text;
    QCOMPARE(texts, (QStringList{"one", "two", "def", "after", "v1", "v2", "TAGTEXT"}));
    // The first three entities are those inside the block and carry its name, both in their
    // properties and in their locations.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(result.entities[i].properties.value("blockName").toString(), QStringLiteral("B中"));
        QCOMPARE(result.textLocations[i].blockName, QStringLiteral("B中"));
        QCOMPARE(result.entities[i].properties.value("dxfSection").toString(), QStringLiteral("BLOCKS"));
    }
    QVERIFY(!result.entities[3].properties.contains("blockName"));
    QCOMPARE(result.entities[2].properties.value("attributePrompt").toString(), QStringLiteral("prompt"));
    QCOMPARE(result.entities[4].properties.value("insertBlockName").toString(), QStringLiteral("BLK"));
    // The handle was written "a1" in the drawing and is stored in upper case, so handles can be
    // compared as strings.
    QCOMPARE(result.entities[4].properties.value("insertHandle").toString(), QStringLiteral("A1"));
    QCOMPARE(result.entities[4].properties.value("attributeTag").toString(), QStringLiteral("T1"));
    QVERIFY(!result.entities[5].properties.contains("insertBlockName")); // after an unrelated LINE
    // For an ATTDEF directly in ENTITIES the text comes from group 2. Inside the block the same
    // entity type gave "def", its group 1.
    QCOMPARE(result.entities[6].properties.value("textGroupCode").toInt(), 2);
    checkIndex(result, bytes, QTextCodec::codecForName("UTF-8"), "blocks");

    // $ATTMODE decides which attributes are shown.
    for (int mode : {0, 1, 2}) {
        const ParseResult r = parseBytes(entitiesDxf({"0", "ATTRIB", "5", "1", "1", "inv", "70", "1", "0", "ATTRIB",
                                                      "5", "2", "1", "vis", "70", "0"},
                                                     {"9", "$ATTMODE", "70", QString::number(mode)}));
        QVERIFY(r.success);
        // Mode 0 hides both attributes, mode 1 shows the one without the invisible flag and mode 2
        // shows both.
        QCOMPARE(r.entities.size(), mode == 0 ? 0 : mode == 1 ? 1 : 2);
    }
}

void TestDxfReading::progressAndCancel()
{
    auto dir = TestSupport::makeTempDir();
    QByteArray bytes = "0\nSECTION\n2\nENTITIES\n";
    const QByteArray text = "0\nTEXT\n1\n" + QByteArray(1000, 'a') + "\n";
    // Fills the file just beyond 10 MiB, enough for several progress steps.
    while (bytes.size() < 10 * 1024 * 1024)
        bytes += text;
    bytes += "0\nENDSEC\n0\nEOF\n";
    // The upper-case extension has to be accepted as DXF too.
    const QString path = dir->filePath("big.DXF");
    QVERIFY(TestSupport::writeFile(path, bytes));
    QList<std::pair<qint64, qint64>> calls;
    // The callback gets the bytes read and the total, and returns true to go on.
    const ParseResult result = NativeDxfParser().parse(path, [&](qint64 done, qint64 total) {
        calls.append({done, total});
        return true;
    });
    QVERIFY(result.success);
    // One call comes after the first 64 KiB, one shortly after 4 MiB, a third later on, and the
    // last reports the full size as done. The second is given some room because progress is
    // noticed per chunk and does not fall exactly on the 4 MiB mark.
    QCOMPARE(calls.size(), 4);
    QCOMPARE(calls.first().first, 65536);
    QVERIFY(calls.at(1).first >= 4 * 1024 * 1024 && calls.at(1).first < 4 * 1024 * 1024 + 65536 * 2);
    QCOMPARE(calls.last(), std::make_pair(qint64(bytes.size()), qint64(bytes.size())));
    QCOMPARE(result.entities.first().properties.value("sourceFormat").toString(), QStringLiteral("ASCII DXF"));
    QCOMPARE(result.entities.first().properties.value("sourceReader").toString(), QStringLiteral("Native DXF parser"));

    // The callback still agrees at the first two calls, about 64 KiB and 4 MiB, and refuses at the
    // third, so the parser is stopped in the middle of the file.
    const ParseResult cancelled = NativeDxfParser().parse(path, [](qint64 done, qint64) { return done < 5000000; });
    QVERIFY(!cancelled.success);
    QCOMPARE(cancelled.errorMessage, QStringLiteral("Parsing cancelled."));
}

void TestDxfReading::extraction()
{
    // Each entity shows one rule of selection. A table cell is the first group 1 after CELL_VALUE,
    // and a blank one is dropped. A DIMENSION gives its first group 1, or nothing without one.
    // MTEXT joins its 3s and its 1 and stops at the embedded object. Group 60 hides a text. A
    // leader takes its first 304 inside CONTEXT_DATA.
    const QByteArray bytes = entitiesDxf({
        "0", "ACAD_TABLE", "5", "2F0", "301", "CELL_VALUE", "1", "A", "1", "not a cell", "301", "CELL_VALUE", "1", " ",
        "301", "CELL_VALUE", "1", "B",
        "0", "DIMENSION", "5", "1C", "1", "12.5", "1", "second",
        "0", "DIMENSION", "5", "1D",
        "0", "MTEXT", "5", "30", "3", "abc", "3", "def", "1", "g", "101", "Embedded Object", "1", "after",
        "0", "TEXT", "5", "40", "60", "1", "1", "invisible",
        "0", "TEXT", "1", "s1", "0", "TEXT", "1", "  ", "0", "TEXT", "1", "s3", "0", "TEXT", "1", "",
        "0", "MULTILEADER", "5", "50", "304", "before", "300", "CONTEXT_DATA{", "304", "leader", "304", "more",
        "0", "TOLERANCE", "5", "60", "1", "%%v0.1",
    });
    const ParseResult result = parseBytes(bytes);
    QVERIFY(result.success);
    QStringList ids;
    QStringList texts;
    for (const TextEntity &e : result.entities) {
        ids << e.id;
        texts << e.text;
    }
    // Cells get the table's handle and a running number that counts the kept cells, so "B" is 0001
    // although a blank cell stood before it. Texts without a handle are numbered from 1.
    QCOMPARE(ids, (QStringList{"2F0~TB0000", "2F0~TB0001", "1C", "30", "1", "2", "3", "50", "60"}));
    // A TEXT of two spaces is kept, while an empty one is dropped.
    QCOMPARE(texts, (QStringList{"A", "B", "12.5", "abcdefg", "s1", "  ", "s3", "leader", "%%v0.1"}));
    QCOMPARE(result.entities[1].properties.value("subTextIndex").toInt(), 1);
    QCOMPARE(result.entities[1].properties.value("sourceEntityHandle").toString(), QStringLiteral("2F0"));
    // Two chunks of group 3 and the final group 1, each with its own place in the file.
    QCOMPARE(result.textLocations[3].valueSlots.size(), 3);
    QCOMPARE(result.entities[7].properties.value("textGroupCode").toInt(), 304);
    // An entity that names neither layer nor style gets these defaults.
    QCOMPARE(result.entities[0].layer, QStringLiteral("0"));
    QCOMPARE(result.entities[0].style, QStringLiteral("STANDARD"));
    checkIndex(result, bytes, QTextCodec::codecForName("UTF-8"), "extraction");
}

// AutoCAD 2000-2006 write a table's cell texts as group 1 of each cell
// (171), a long one after group-2 chunks, with no CELL_VALUE records; those
// are the values edits keep.
void TestDxfReading::tablesWithoutValueRecords()
{
    // The cells of the first table are in turn a plain text, an empty text, a cell with no text of
    // its own, a chunked text and another plain one, followed by two with stray chunks. The second
    // table has a CELL_VALUE record, so its group 1 before that is not taken as a cell.
    const QByteArray bytes = entitiesDxf({
        "0", "ACAD_TABLE", "5", "3A0", "2", "*T1", "91", "2", "92", "2",
        "171", "1", "172", "0", "145", "0.0", "1", "Valve",
        "171", "1", "145", "0.0", "1", "",
        "171", "2", "340", "1F", "144", "1.0",
        "171", "1", "2", "long text first chunk, ", "2", "its second ", "1", "and its end",
        "171", "1", "1", "Flange",
        // Chunks not followed at once by their group 1 are no cell text.
        "171", "1", "2", "stray chunk", "145", "0.0", "1", "after the angle",
        "171", "1", "2", "chunk at the end",
        "0", "ACAD_TABLE", "5", "3B0", "171", "1", "1", "display only", "301", "CELL_VALUE", "1", "Cell",
    });
    const ParseResult result = parseBytes(bytes);
    QVERIFY(result.success);
    QStringList ids;
    QStringList texts;
    for (const TextEntity &e : result.entities) {
        ids << e.id;
        texts << e.text;
    }
    // Cells without text take no number: the chunked one is the fourth cell of its table and still
    // gets 0001.
    QCOMPARE(ids, (QStringList{"3A0~TB0000", "3A0~TB0001", "3A0~TB0002", "3B0~TB0000"}));
    QCOMPARE(texts, (QStringList{"Valve", "long text first chunk, its second and its end", "Flange", "Cell"}));
    // The long cell's slots: its chunks, then its group 1.
    QList<int> codes;
    for (const DxfValueSlot &slot : result.textLocations.at(1).valueSlots)
        codes << slot.groupCode;
    QCOMPARE(codes, (QList<int>{2, 2, 1}));
    // The flag marks cells that were read from groups 2 and 1. checkIndex() joins the slots for
    // these, while a cell from a CELL_VALUE record is checked by its first slot that is not empty.
    QVERIFY(result.textLocations.at(1).tableCellText);
    QVERIFY(!result.textLocations.at(3).tableCellText);
    checkIndex(result, bytes, QTextCodec::codecForName("UTF-8"), "legacy tables");

    // Real tables saved as AutoCAD 2000 drawings: the cells' values beside
    // the texts of their display blocks.
    const QString fixtures = TestSupport::fixturesDir();
    // Skipping comes after the checks that need no fixture, so those have run in any case.
    if (fixtures.isEmpty())
        QSKIP("fixtures missing");
    const struct
    {
        const char *file;
        QStringList cells;
    } drawings[] = {
        {"2000_TS1.dxf", {"some text", "some texst"}},
        {"example_2000.dxf", {"test", "test", "xx", "xx", "xx", "xx", "xx"}},
    };
    for (const auto &drawing : drawings) {
        const ParseResult real = NativeDxfParser().parse(fixtures + "/cad/" + drawing.file);
        QVERIFY2(real.success, qPrintable(real.errorMessage));
        QStringList cells;
        for (const TextEntity &e : real.entities) {
            // The display blocks hold the same words as ordinary texts, so the comparison is
            // limited to entities that come from the tables.
            if (e.properties.value("entityType").toString() == QLatin1String("ACAD_TABLE"))
                cells << e.text;
        }
        QCOMPARE(cells, drawing.cells);
    }
}

void TestDxfReading::escapes()
{
    // The escape takes exactly four hex digits, so the "b" behind them stays a letter although it
    // could be read as a fifth.
    QCOMPARE(DxfTextCodecs::resolveEscapes("a\\U+4E2Db"), QStringLiteral("a中b"));
    // The digit after \M+ selects a code page and the four hex digits are the two bytes of the
    // character in it: 5 with D6 D0 is 中. The next line has a 9, which selects none, so the escape
    // stays as written.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+5D6D0"), QStringLiteral("中"));
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+9ABCD"), QStringLiteral("\\M+9ABCD"));
    // 005C decodes to a backslash, which now stands before "U+4E2D". The result is not scanned for
    // \U+ again, or text that was escaped on purpose would change its meaning.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\U+005CU+4E2D"), QStringLiteral("\\U+4E2D")); // not re-read
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+4FFFF"), QStringLiteral("\\M+4FFFF"));
    // Two digits are too few, so the text is left alone. An incomplete escape is never dropped or
    // guessed at.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\U+12"), QStringLiteral("\\U+12"));
    // \U+ first, then \M+ over the result: a decoded backslash starts an \M+.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\U+005CM+5D6D0"), QStringLiteral("中"));
    // The first of the two backslashes stays and the second starts the escape. Lower-case hex
    // digits are accepted, and a backslash at the very end is kept.
    QCOMPARE(DxfTextCodecs::resolveEscapes("a\\\\U+4E2D\\U+4e2d\\"), QStringLiteral("a\\中中\\"));
    // The first escape has three digits after the page and breaks off at the next backslash; the
    // reader must start again there and still decode the whole one that follows.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+5D6D\\M+5D6D0\\M+"), QStringLiteral("\\M+5D6D中\\M+"));
    // Bytes that do not encode back to themselves are no character of that
    // code page: the escape stays; a Big5 duplicate (A2CC and A451) decodes.
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+18540"), QStringLiteral("\\M+18540"));
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+58040"), QStringLiteral("\\M+58040"));
    QCOMPARE(DxfTextCodecs::resolveEscapes("\\M+2A2CC"), QString(QChar(0x5341)));
}

// Pre-2007 drawings keep every Chinese character as an escape; a million of
// them must decode in one pass (bench_dxf_parse times it).
void TestDxfReading::manyEscapes()
{
    const int count = 1000000;
    QByteArray value;
    value.reserve(count * 7 + 16);
    // Alternates the two kinds of escape, of seven and eight characters, for the same character.
    // The line comes to 7.5 million bytes, well within the limit for one line.
    for (int i = 0; i < count; ++i)
        value += (i % 2) ? "\\U+4E2D" : "\\M+5D6D0";
    const ParseResult result = parseBytes(entitiesDxf({"0", "TEXT", "5", "2A", "1", QString::fromLatin1(value)}));
    QVERIFY2(result.success, qPrintable(result.errorMessage));
    QCOMPARE(result.entities.size(), 1);
    // Compares the whole text, so a single lost or doubled character among the million would show.
    QCOMPARE(result.entities.first().text, QString(count, QChar(0x4E2D)));
}

void TestDxfReading::strictLegacyDecoding_data()
{
    // The value column holds raw bytes in the named page, which is why the test builds its drawing
    // without pairs().
    QTest::addColumn<QByteArray>("codePage");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text"); // empty: refused
    // Characters reached from two byte sequences are real text.
    QTest::newRow("Shift-JIS NEC row 13") << QByteArray("ANSI_932") << QByteArray("\x87\x90\x87\x40") << QStringLiteral("≒①");
    QTest::newRow("Shift-JIS IBM extension") << QByteArray("ANSI_932") << QByteArray("\xED\x50\xFA\x50")
                                             << QStringLiteral("\u4F03\u2166");
    QTest::newRow("Shift-JIS plain") << QByteArray("ANSI_932") << QByteArray("\x93\xfa\x96\x7b") << QStringLiteral("日本");
    QTest::newRow("Big5 duplicate") << QByteArray("ANSI_950") << QByteArray("\xA2\xCC\xA4\x51") << QStringLiteral("\u5341\u5341");
    QTest::newRow("Big5 plain") << QByteArray("ANSI_950") << QByteArray("\xA4\xA4\xA4\xE5") << QStringLiteral("中文");
    // Corrupt or mislabelled bytes that Qt's codecs turn into U+FFFD or drop.
    QTest::newRow("Shift-JIS hole") << QByteArray("ANSI_932") << QByteArray("ab\x85\x40") << QString();
    QTest::newRow("Shift-JIS lone lead") << QByteArray("ANSI_932") << QByteArray("\xFD") << QString();
    QTest::newRow("Shift-JIS bad trail") << QByteArray("ANSI_932") << QByteArray("\xA1\x80") << QString();
    QTest::newRow("GB18030 bad trail") << QByteArray("ANSI_936") << QByteArray("\x80\x40") << QString();
    // The literal is UTF-8 and the drawing says Shift-JIS: a drawing with the wrong label. It has
    // to be refused, not shown as wrong characters.
    QTest::newRow("UTF-8 as Shift-JIS") << QByteArray("ANSI_932") << QByteArray("中文图纸") << QString();
    // Bytes the code page leaves undefined, which Qt's codecs turn into C1
    // controls or private-use characters.
    QTest::newRow("1252 0x81") << QByteArray("ANSI_1252") << QByteArray("A\x81" "B") << QString();
    QTest::newRow("1251 0x98") << QByteArray("ANSI_1251") << QByteArray("\xcf\x98") << QString();
    QTest::newRow("950 0x80") << QByteArray("ANSI_950") << QByteArray("\xA4\xA4\x80") << QString();
    QTest::newRow("949 0xFF") << QByteArray("ANSI_949") << QByteArray("\xFF") << QString();
    QTest::newRow("874 0xDB") << QByteArray("ANSI_874") << QByteArray("\xA1\xDB") << QString();
    QTest::newRow("1252 letters") << QByteArray("ANSI_1252") << QByteArray("\xC4\xDC\xD6 \x80") << QStringLiteral("ÄÜÖ €");
    QTest::newRow("1251 letters") << QByteArray("ANSI_1251") << QByteArray("\xcf\xf0\xe8") << QStringLiteral("При");
}

// An R12 drawing that names no code page is read as ANSI_1252, as AutoCAD
// reads it; its undefined bytes are refused under that name.
void TestDxfReading::legacyDrawingWithoutCodePage()
{
    // Splices the value's bytes into a complete AC1009 drawing whose header has no $DWGCODEPAGE.
    // The value is not encoded again, so bytes of the old code page arrive as they are.
    const auto drawing = [](const QByteArray &value) -> QByteArray {
        return "  0\r\nSECTION\r\n  2\r\nHEADER\r\n  9\r\n$ACADVER\r\n  1\r\nAC1009\r\n  0\r\nENDSEC\r\n"
               "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\nTEXT\r\n  8\r\n0\r\n 10\r\n0.0\r\n 20\r\n0.0\r\n"
               " 40\r\n2.5\r\n  1\r\n"
            + value + "\r\n  0\r\nENDSEC\r\n  0\r\nEOF\r\n";
    };
    // DF is ß in this code page. The literal is split before the "e" because that letter is a hex
    // digit and would be taken into the escape.
    const ParseResult result = parseBytes(drawing("Ma\xDF: \xC4\xDC\xD6 Stra\xDF" "e"));
    QVERIFY2(result.success, qPrintable(result.errorMessage));
    QCOMPARE(result.entities.size(), 1);
    QCOMPARE(result.entities.first().text, QStringLiteral("Maß: ÄÜÖ Straße"));
    const ParseResult refused = parseBytes(drawing("A\x81"));
    QVERIFY(!refused.success);
    // No page is declared, so the message names the codec that was used instead. In
    // strictLegacyDecoding() the same refusal quotes the declared page.
    QCOMPARE(refused.errorMessage, QStringLiteral("DXF text is not valid for the declared encoding 'Windows-1252'."));
    QCOMPARE(refused.readError.kind, DxfReadError::Kind::NotInCodePage);
}

void TestDxfReading::strictLegacyDecoding()
{
    QFETCH(QByteArray, codePage);
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    // Built by hand from bytes, since the value may not be valid text in UTF-8 and must reach the
    // parser unchanged.
    const QByteArray bytes = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$DWGCODEPAGE\n3\n" + codePage
                             + "\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nTEXT\n5\n2A\n1\n" + value
                             + "\n0\nENDSEC\n0\nEOF\n";
    const ParseResult result = parseBytes(bytes);
    // An empty expected text marks the rows that are to be refused. The parser has to reject the
    // drawing as a whole and not hand out a text with replacement characters.
    if (text.isEmpty()) {
        QVERIFY(!result.success);
        QCOMPARE(result.errorMessage,
                 QStringLiteral("DXF text is not valid for the declared encoding '%1'.").arg(QString::fromLatin1(codePage)));
        QCOMPARE(result.readError.kind, DxfReadError::Kind::NotInCodePage);
        QCOMPARE(result.readError.message, result.errorMessage);
        return;
    }
    QVERIFY2(result.success, qPrintable(result.errorMessage));
    QCOMPARE(result.entities.size(), 1);
    QCOMPARE(result.entities.first().text, text);
}

void TestDxfReading::rotationAndSegments()
{
    // The MTEXTs cover the two ways to give an angle, by vector (11, 21) or by group 50. Then come
    // a TEXT with a downward extrusion, a closed and an open polyline with the same four corners,
    // a LINE without length, and one with the numbers written as "1e3" and "+2".
    const QByteArray bytes = entitiesDxf({
        "0", "MTEXT", "5", "1", "1", "up", "11", "0", "21", "1", "31", "0",
        "0", "MTEXT", "5", "2", "1", "diag", "11", "-1", "21", "-1",
        "0", "MTEXT", "5", "3", "1", "rot", "11", "1", "21", "0", "50", "30",
        "0", "TEXT", "5", "4", "1", "t", "50", "15", "210", "0", "220", "0", "230", "-1",
        "0", "LWPOLYLINE", "8", "AX", "70", "1", "10", "0", "20", "0", "10", "1", "20", "0", "10", "1", "20", "1",
        "10", "0", "20", "1",
        "0", "LWPOLYLINE", "70", "0", "10", "0", "20", "0", "10", "1", "20", "0", "10", "1", "20", "1", "10", "0",
        "20", "1",
        "0", "LINE", "10", "5", "20", "5", "11", "5", "21", "5",
        "0", "LINE", "10", "0", "20", "0", "11", "1e3", "21", "+2",
    });
    const ParseResult result = parseBytes(bytes);
    QVERIFY(result.success);
    QCOMPARE(result.entities[0].properties.value("rotation").toDouble(), 90.0);
    QVERIFY(result.entities[0].properties.value("mtextUsesDirectionVector").toBool());
    // The vector (-1, -1) has the angle -135 degrees, which is given as 225.
    QCOMPARE(result.entities[1].properties.value("rotation").toDouble(), 225.0);
    // Group 50 comes after the vector in this entity and replaces it, so the angle is 30 and the
    // vector flag is off.
    QCOMPARE(result.entities[2].properties.value("rotation").toDouble(), 30.0);
    QVERIFY(!result.entities[2].properties.value("mtextUsesDirectionVector").toBool());
    // The angle is returned as the file has it, 15, although the extrusion points down. Callers
    // that need the angle as seen have to take the extrusion into account.
    QCOMPARE(result.entities[3].properties.value("rotation").toDouble(), 15.0);
    QVERIFY(result.entities[3].properties.value("hasExtrusion").toBool());
    QCOMPARE(result.entities[3].properties.value("extrusionZ").toDouble(), -1.0);
    // The closed polyline gives four segments, as its last corner is joined to its first, and the
    // open one three. The LINE whose ends coincide gives none, and the last LINE gives one.
    QCOMPARE(result.axisSegments.size(), 4 + 3 + 1);
    QCOMPARE(result.axisSegments.first().layer, QStringLiteral("AX"));
    QCOMPARE(result.axisSegments.last().x2, 1000.0);
    QCOMPARE(result.axisSegments.last().y2, 2.0);
    QCOMPARE(result.axisSegments.last().dxfSection, QStringLiteral("ENTITIES"));
}

void TestDxfReading::parseEntryMessages()
{
    ZVK_REQUIRE_FIXTURES(fixtures);
    auto dir = TestSupport::makeTempDir();
    const NativeDxfParser parser;
    QCOMPARE(parser.parse("/no/such/file.dxf").errorMessage, QStringLiteral("Input file does not exist: /no/such/file.dxf"));
    // A directory is answered like a file that does not exist.
    QCOMPARE(parser.parse(dir->path()).errorMessage, QStringLiteral("Input file does not exist: %1").arg(dir->path()));
    QVERIFY(TestSupport::writeFile(dir->filePath("a.dxb"), "0\nEOF\n"));
    QCOMPARE(parser.parse(dir->filePath("a.dxb")).errorMessage, QStringLiteral("Unsupported CAD format '.dxb'."));
    QCOMPARE(parser.parse(fixtures + "/cad/example_2000.dxfb").errorMessage,
             QStringLiteral("Unsupported CAD format '.dxfb'."));
    QVERIFY(QFile::copy(fixtures + "/cad/example_2000.dxfb", dir->filePath("binary.dxf")));
    ParseResult result = parser.parse(dir->filePath("binary.dxf"));
    QCOMPARE(result.errorMessage, QStringLiteral("Binary DXF parsing requires ODA File Converter."));
    // No converter branch in this program: the message says so.
    const QString noBranch = QStringLiteral(" parsing requires ODA File Converter, and this program did not install "
                                            "the converter branch (startCadServices at start-up).");
    QVERIFY(result.elapsedMs >= 0);
    QCOMPARE(parser.parse(fixtures + "/cad/example_2000.dwg").errorMessage, "DWG" + noBranch);
    // A DWG renamed .dxf is named for what it is, not read as a bad DXF.
    for (const char *name : {"example_2007.dwg", "r11_entities-2d.dwg"}) {
        const QString renamed = dir->filePath(QStringLiteral("renamed.dxf"));
        // QFile::copy() does not overwrite, so the file of the previous round has to go first;
        // otherwise the second drawing would not be tested.
        QFile::remove(renamed);
        QVERIFY(QFile::copy(fixtures + "/cad/" + name, renamed));
        // The version to expect is read from the file's own first six bytes, and both entry points
        // have to name it.
        const QByteArray version = TestSupport::readFile(renamed).left(6);
        const QString message = QStringLiteral("The file is a DWG drawing (%1), not a DXF; give it the .dwg extension "
                                               "to open it.")
                                    .arg(QString::fromLatin1(version));
        QCOMPARE(parser.parse(renamed).errorMessage, message);
        QCOMPARE(parser.parseNativeDxf(renamed).errorMessage, message);
    }
    QCOMPARE(parser.parseNativeDxf(dir->filePath("a.dxb")).errorMessage,
             QStringLiteral("Native DXF parsing requires a readable .dxf file."));
    QVERIFY(TestSupport::writeFile(dir->filePath("EMPTY.DXF"), QByteArray()));
    result = parser.parse(dir->filePath("EMPTY.DXF"));
    QCOMPARE(result.errorMessage, QStringLiteral("The file does not contain DXF group pairs."));
    // The source path is set, as an absolute path, even when parsing failed.
    QCOMPARE(result.sourcePath, QFileInfo(dir->filePath("EMPTY.DXF")).absoluteFilePath());
    result = parser.parseNativeDxf(fixtures + "/cad/r11_entities-2d.dxf");
    QVERIFY(result.success);
    // The time is left at 0 by parseNativeDxf(); measuring it is up to parse(), as checked above.
    QCOMPARE(result.elapsedMs, 0);
    QCOMPARE(result.indexedDxfPath, fixtures + "/cad/r11_entities-2d.dxf");
    QVERIFY(!result.fromConverterSnapshot);
    QVERIFY(!result.snapshotDirectory);
}

void TestDxfReading::converterBranch()
{
    // A stand-in converter that copies the input, to drive the snapshot path.
    auto work = TestSupport::makeTempDir();
    const QString workPath = work->path();
    // The converter below holds this variable by reference, so the test can make the same parser's
    // converter fail and work again.
    bool fail = false;
    DxfConverterBranch branch;
    branch.available = [] { return true; };
    branch.snapshotWorkPath = [workPath] { return workPath + "/oda-work"; };
    // When the flag is set the copy is not attempted, so no output file exists, just as with a
    // converter that broke.
    branch.convertToDxf = [&fail](const QString &in, const QString &out) {
        DxfConverterOutcome outcome;
        outcome.success = !fail && QFile::copy(in, out);
        outcome.errorMessage = outcome.success ? QString() : QStringLiteral("converter broke.");
        outcome.converterLabel = QStringLiteral("Test converter");
        return outcome;
    };
    auto dir = TestSupport::makeTempDir();
    const QString input = dir->filePath("in.dxf");
    const QByteArray bytes = entitiesDxf({"0", "TEXT", "5", "A", "1", "hello"});
    QVERIFY(TestSupport::writeFile(input, bytes));
    const NativeDxfParser parser(branch);
    // The converter is this parser's own: a parser of the process default has none.
    const QString dwg = dir->filePath("plain.dwg");
    QVERIFY(TestSupport::writeFile(dwg, "AC1015"));
    // Reading with a default parser while the other one exists shows that a branch handed to one
    // parser does not leak into the rest of the process.
    const ParseResult withoutDefault = NativeDxfParser().parse(dwg);
    QVERIFY2(withoutDefault.errorMessage.contains("did not install the converter branch"),
             qPrintable(withoutDefault.errorMessage));
    QCOMPARE(withoutDefault.failureKind, CadFailureKind::ConverterMissing);

    QString snapshotPath;
    {
        ParseResult first = parser.parse(input);
        QVERIFY2(first.success, qPrintable(first.errorMessage));
        QVERIFY(first.fromConverterSnapshot);
        // The indexed file is the converter's output in its own directory and not the input, so
        // the offsets in the result belong to the snapshot.
        snapshotPath = first.indexedDxfPath;
        QVERIFY(snapshotPath.endsWith("/snapshot.dxf"));
        QVERIFY(QFileInfo(snapshotPath).dir().dirName().startsWith("zvk-cad-snapshot-"));
        QCOMPARE(first.entities.first().properties.value("sourceFormat").toString(), QStringLiteral("DXF"));
        QCOMPARE(first.entities.first().properties.value("sourceReader").toString(), QStringLiteral("Test converter"));
        // The directory lives as long as one result refers to it. Resetting the first result
        // leaves the copy as the owner, so the file must still exist; when the scope ends, the
        // copy goes and the directory has to go with it.
        const ParseResult copy = first;
        first = ParseResult();
        QVERIFY(QFile::exists(snapshotPath));
    }
    QVERIFY(!QFile::exists(snapshotPath));

    // The variable turns off the conversion of DXF input. It is removed right after the one call,
    // since it belongs to the process and would change the parses below.
    qputenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION", "1");
    ParseResult result = parser.parse(input);
    qunsetenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION");
    QVERIFY(!result.fromConverterSnapshot);
    QCOMPARE(result.entities.first().properties.value("sourceReader").toString(), QStringLiteral("Native DXF parser"));

    // With a failing converter a DXF can still be read directly. The reader's label records that
    // this happened.
    fail = true;
    result = parser.parse(input);
    QVERIFY(result.success);
    QCOMPARE(result.entities.first().properties.value("sourceReader").toString(),
             QStringLiteral("Native DXF parser (ODA fallback)"));
    fail = false;

    // The callback refuses at once, so the snapshot's parse and the direct reading after it are
    // both stopped, and the message reports the two in that order.
    result = parser.parse(input, [](qint64, qint64) { return false; });
    QCOMPARE(result.errorMessage,
             QStringLiteral("ODA normalization failed: Parsing cancelled. Native DXF fallback failed: Parsing cancelled."));
    // Both readers were stopped: a cancel, not a drawing that failed.
    QCOMPARE(result.failureKind, CadFailureKind::Cancelled);
    // No snapshot directory may be left behind, whether the conversion worked, failed or was
    // cancelled.
    QCOMPARE(QDir(workPath + "/oda-work").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

void TestDxfReading::mtextProjection_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("visible");
    QTest::newRow("font group") << "{\\fArial;Hello}" << "Hello";
    // The three separators of a stacked fraction are all shown as a slash.
    QTest::newRow("stack #") << "\\S1#2;" << "1/2";
    QTest::newRow("stack ^") << "\\S1^2;" << "1/2";
    QTest::newRow("stack /") << "\\S1/2;" << "1/2";
    QTest::newRow("paragraph") << "Line1\\PLine2" << "Line1\nLine2";
    QTest::newRow("diameter") << "%%c50" << QString::fromUtf8("Ø50");
    QTest::newRow("degree upper") << "%%D" << QString::fromUtf8("°");
    QTest::newRow("plus minus") << "%%p0.1" << QString::fromUtf8("±0.1");
    // Percent codes that are not known stay in the text as written.
    QTest::newRow("other percent") << "%%v" << "%%v";
    QTest::newRow("trailing percents") << "5%%" << "5%%";
    QTest::newRow("escaped backslash") << "\\\\path" << "\\path";
    QTest::newRow("alignment") << "\\A1;Text" << "Text";
    // A height code counts only with its closing semicolon. Without one there is no telling where
    // it stops, so the text is kept; the next row has the semicolon and loses the code.
    QTest::newRow("height without end") << "\\H2.5xabc" << "\\H2.5xabc";
    QTest::newRow("height with end") << "\\H2.5x;abc" << "abc";
    QTest::newRow("toggles") << "\\Lunder\\l \\Oover\\o" << "under over";
    // ^J is a line break, while a caret before another letter is an ordinary character.
    QTest::newRow("nbsp and caret") << "a\\~b^Jc^d" << "a b\nc^d";
    // Unicode escapes are not resolved here; the parser has done that before the text gets this
    // far.
    QTest::newRow("kept codes") << "\\U+4E2D \\N" << "\\U+4E2D \\N";
    QTest::newRow("trailing backslash") << "end\\" << "end\\";
    QTest::newRow("escaped braces") << "\\{x\\}" << "{x}";
}

void TestDxfReading::mtextProjection()
{
    QFETCH(QString, value);
    QFETCH(QString, visible);
    QCOMPARE(MTextPlainTextProjection::visibleText(value), visible);
}

void TestDxfReading::mtextRules()
{
    TextEntity text;
    text.text = QStringLiteral("a\\Pb");
    // In a TEXT the characters \P are no paragraph code, so the type decides before the content
    // does. The type is compared without regard to case, as the lower-case value below shows.
    text.properties.insert("entityType", "TEXT");
    QVERIFY(!MTextPlainTextProjection::requiresPlainTextRewrite(text));
    text.properties.insert("entityType", "mtext");
    QVERIFY(MTextPlainTextProjection::requiresPlainTextRewrite(text));
    text.text = QStringLiteral("plain words");
    // An MTEXT without codes can be replaced as it stands.
    QVERIFY(!MTextPlainTextProjection::requiresPlainTextRewrite(text));
    QVERIFY(!MTextPlainTextProjection::isSafePlainTranslation(""));
    QVERIFY(!MTextPlainTextProjection::isSafePlainTranslation("   "));
    QVERIFY(!MTextPlainTextProjection::isSafePlainTranslation("a {b}"));
    // A height code on its own is formatting that a translation must not bring in. Further down
    // the same code is accepted where its group holds just a stacked fraction.
    QVERIFY(!MTextPlainTextProjection::isSafePlainTranslation("\\H0.7x;20"));
    QVERIFY(!MTextPlainTextProjection::isSafePlainTranslation("{\\H0.7x;20}"));
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation(QString::fromUtf8("直径 20")));
    // What the source wrote and a translation carries back is no formatting.
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation("%%C20"));
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation("2{\\H0.7x;\\S1#2;}\" TYP"));
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation("DATE %<\\AcVar SaveDate \\f \"yyyy.MM.dd\">%"));
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation("50\\XTYP"));
    // The doubled backslash stands for a plain one, so what follows is text and no stack.
    QVERIFY(MTextPlainTextProjection::isSafePlainTranslation("\\\\S1#2;"));
    // The literal is repeated here so that a changed fingerprint does not go unnoticed.
    QCOMPARE(MTextPlainTextProjection::semanticFingerprint(), QStringLiteral("cad-mtext-plain-projection-v2"));
}

void TestDxfReading::mtextKeptCodes_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("translatable");
    QTest::addColumn<QString>("visible");
    // A group that holds nothing but a stack with its height is kept whole for the translator. The
    // visible text drops the codes, which makes the 2 and the fraction run together as "21/2".
    QTest::newRow("sized stack") << "2{\\H0.7x;\\S1#2;}\" TYP." << "2{\\H0.7x;\\S1#2;}\" TYP." << "21/2\" TYP.";
    QTest::newRow("bare stack") << "PIPE 1\\S3/4; INCH" << "PIPE 1\\S3/4; INCH" << "PIPE 13/4 INCH";
    QTest::newRow("tolerance stack") << "5\\S+0.1^-0.2;" << "5\\S+0.1^-0.2;" << "5+0.1/-0.2";
    // Here the group contains text beside the stack, so the group and its height are dropped and
    // the stack alone is kept.
    QTest::newRow("group with text") << "{\\H0.7x;1\\S1#2;}" << "1\\S1#2;" << "11/2";
    QTest::newRow("stack without end") << "\\S1#2" << "\\S1#2" << "\\S1#2";
    QTest::newRow("escaped stack") << "\\\\S1#2;" << "\\\\S1#2;" << "\\S1#2;";
    QTest::newRow("escaped braces") << "\\{x\\}" << "\\{x\\}" << "{x}";
    // Alignment and height are dropped and \P becomes a line break in both forms. The percent
    // codes stay as written for the translator and become signs in the visible text alone.
    QTest::newRow("special codes") << QString::fromUtf8("\\A1;Ø25\\P\\H0.7x;序号\\~%%c20 %%D %%p1")
                                   << QString::fromUtf8("Ø25\n序号 %%c20 %%D %%p1")
                                   << QString::fromUtf8("Ø25\n序号 Ø20 ° ±1");
    QTest::newRow("field") << "{\\fArial;DATE %<\\AcVar SaveDate \\f \"yyyy.MM.dd\">%}"
                           << "DATE %<\\AcVar SaveDate \\f \"yyyy.MM.dd\">%"
                           << "DATE %<\\AcVar SaveDate \\f \"yyyy.MM.dd\">%";
    // The two forms differ in how they see the field. The translatable text keeps it whole. The
    // visible text takes "\A" as an alignment code and drops everything up to the next semicolon,
    // the one after "0.7x", which leaves "%<" and "SHEET".
    QTest::newRow("field before a code") << "%<\\AcVar ctab>%\\P{\\H0.7x;SHEET}" << "%<\\AcVar ctab>%\nSHEET"
                                         << "%<SHEET";
    QTest::newRow("nested field") << "%<\\AcExpr (%<\\AcVar ctab>%)>%" << "%<\\AcExpr (%<\\AcVar ctab>%)>%"
                                  << "%<\\AcExpr (%<\\AcVar ctab>%)>%";
    // The \X is dropped from the visible text but kept for the translator, since without it the
    // part below the dimension line could not be put back in its place.
    QTest::newRow("dimension break") << "\\A1;50\\XTYP. 4 PLACES" << "50\\XTYP. 4 PLACES" << "50TYP. 4 PLACES";
    QTest::newRow("caret codes") << "a^Jb^Ic^ d" << "a^Jb^Ic^ d" << "a\nb^Ic^ d";
}

// The planner's text keeps what the visible text re-spells or drops.
void TestDxfReading::mtextKeptCodes()
{
    QFETCH(QString, value);
    QFETCH(QString, translatable);
    QFETCH(QString, visible);
    QCOMPARE(MTextPlainTextProjection::translatableText(value), translatable);
    QCOMPARE(MTextPlainTextProjection::visibleText(value), visible);
    TextEntity source;
    source.text = value;
    source.properties.insert("entityType", "MTEXT");
    // Handing the translatable text back as its own translation must count as no change, so that
    // such an entity need not be written.
    QVERIFY(MTextPlainTextProjection::leavesUnchanged(source, translatable));
}

void TestDxfReading::realDrawings()
{
    ZVK_REQUIRE_FIXTURES(fixtures);
    QStringList files = filesUnder(fixtures + "/cad", {"*.dxf"});
    // Guards against a fixture directory that is there but incomplete.
    QVERIFY(files.size() >= 6);
    const QString librecad = TestSupport::librecadDataDir();
    if (!librecad.isEmpty())
        files += filesUnder(librecad, {"*.dxf"});
    const NativeDxfParser parser;
    qsizetype texts = 0;
    for (const QString &path : files) {
        const ParseResult result = parser.parse(path);
        QVERIFY2(result.success, qPrintable(path + ": " + result.errorMessage));
        const QByteArray bytes = TestSupport::readFile(path);
        // Works out the codec from the raw bytes as lineEndings() does. These files may have CR
        // LF, so the value still ends in a CR, which trimmed() removes.
        const QString codecName = DxfTextCodecs::codecNameFor(result.dxfVersion, [&] {
            const qsizetype at = bytes.indexOf("$DWGCODEPAGE");
            return at < 0 ? QString() : QString::fromLatin1(bytes.mid(at, 80).split('\n').value(2)).trimmed();
        }());
        checkIndex(result, bytes, DxfTextCodecs::codecForName(codecName), path);
        // Without the digest the same texts and locations, and no digest;
        // without facts and locations too, the same ids, texts and heights.
        const ParseResult undigested =
            NativeDxfParser(NativeDxfParseOptions{true, true, false}).parseFromMemory(bytes);
        const ParseResult textsOnly =
            NativeDxfParser(NativeDxfParseOptions{false, false, false, false}).parseFromMemory(bytes);
        // Both reduced parses are held to the full one. Turning options off may leave out data but
        // must not change which texts are found, their ids or their heights.
        for (const ParseResult *lean : {&undigested, &textsOnly}) {
            QVERIFY2(lean->success, qPrintable(path));
            QVERIFY(lean->indexedSha256.isEmpty());
            QCOMPARE(lean->indexedSize, result.indexedSize);
            QCOMPARE(lean->entities.size(), result.entities.size());
            for (qsizetype i = 0; i < result.entities.size(); ++i) {
                QCOMPARE(lean->entities.at(i).id, result.entities.at(i).id);
                QCOMPARE(lean->entities.at(i).text, result.entities.at(i).text);
                QCOMPARE(lean->entities.at(i).height, result.entities.at(i).height);
            }
        }
        QVERIFY(textsOnly.textLocations.isEmpty());
        QCOMPARE(undigested.textLocations.size(), result.textLocations.size());
        for (qsizetype i = 0; i < result.textLocations.size(); ++i) {
            QCOMPARE(undigested.textLocations.at(i).entityStart, result.textLocations.at(i).entityStart);
            QCOMPARE(undigested.textLocations.at(i).entityEnd, result.textLocations.at(i).entityEnd);
        }
        texts += result.entities.size();
    }
    // Makes sure that the loop did compare a good number of texts and did not pass on nearly empty
    // results.
    QVERIFY(texts > 600);

    // The Chinese drawing reads its GB18030 text.
    const ParseResult chinese = parser.parse(fixtures + "/cad/2013_gh109_1.dxf");
    // One character in the range 4E00 to 9FFF, the common Chinese ideographs, is enough to show
    // that the bytes were not read in a Western code page.
    bool hasHan = false;
    for (const TextEntity &e : chinese.entities) {
        for (QChar c : e.text)
            hasHan = hasHan || (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF);
    }
    QVERIFY(hasHan);
}

void TestDxfReading::lazyProperties()
{
    // The typed facts read through every map accessor exactly as the whole
    // map holds them, on every real drawing.
    ZVK_REQUIRE_FIXTURES(fixtures);
    // These keys must be in the map of each text, even where the drawing says nothing about them,
    // so that readers of the map need no check for them.
    const QStringList always = {"actualHeight", "actualWidth", "alignX", "alignY", "attachmentPoint",
                                "definedHeight", "dxfSection", "entityType", "hasExtrusion", "horizontalAlignment",
                                "layoutName", "lineSpacingFactor", "mtextUsesDirectionVector", "paperSpace",
                                "rotation", "sourceFormat", "sourceReader", "sourceZ", "textGroupCode",
                                "verticalAlignment", "visibilityFlag", "widthFactor"};
    // The type matters beside the value: a rotation of 0 has to stay a double and must not come
    // back as an int.
    const QHash<QString, int> types = {
        {"rotation", QMetaType::Double}, {"sourceZ", QMetaType::Double}, {"widthFactor", QMetaType::Double},
        {"alignX", QMetaType::Double}, {"actualHeight", QMetaType::Double}, {"extrusionZ", QMetaType::Double},
        {"mtextDirectionX", QMetaType::Double}, {"attachmentPoint", QMetaType::Int},
        {"textGroupCode", QMetaType::Int}, {"paperSpace", QMetaType::Int}, {"hasExtrusion", QMetaType::Bool},
        {"ownerHandle", QMetaType::QString}, {"insertHandle", QMetaType::QString},
        {"sourceEntityHandle", QMetaType::QString}, {"entityType", QMetaType::QString}};
    // Digests of the fixtures' whole maps as the parser built them eagerly,
    // one map per text, before the typed part existed.
    const QHash<QString, QByteArray> eager = {
        {"2000_Leader.dxf", "45b77485df0a1119b19abf873770768d308b992b7f22e9bcc726e1ad4b001e1e"},
        {"2000_TS1.dxf", "5761ae82565b05a838a35b9010f8ff59e47c30a04a8accb1df8b313c113f4bb7"},
        {"2013_gh109_1.dxf", "bf47a8f9f65daf75ffa728bc51ac21fdff2ca2ef40a084f9f6ba9cc13deda6f6"},
        {"example_2000.dxf", "9768ccf2041cd4e96d94cb43433b22ddb25b4f4dc16163a412ea6a1153fbb107"},
        {"example_r12.dxf", "adc40e9c3e942cd28c58f10d44aa1281b18255ce7dabd99f994726a3317c8eb0"},
        {"r11_entities-2d.dxf", "95fcc97449e69072d068de435861599d8c228d48ac06b65865ee3b2826963e4c"}};
    const NativeDxfParser parser;
    qsizetype checked = 0;
    QSet<QString> seen;
    for (const QString &path : realDrawingFiles(fixtures)) {
        const ParseResult result = parser.parse(path);
        QVERIFY2(result.success, qPrintable(path + ": " + result.errorMessage));
        const QString name = QFileInfo(path).fileName();
        // The digests belong to the fixtures, so a LibreCAD drawing that happens to have the same
        // name is left out by the path check.
        if (path.startsWith(fixtures) && eager.contains(name)) {
            QByteArray canonical;
            for (const TextEntity &entity : result.entities) {
                // Table cells of these drawings (AutoCAD 2000 tables, without
                // value records) were not read then.
                if (entity.id.contains(QLatin1String("~TB")))
                    continue;
                // Writes each text as a line with its id, then one line per key with type and
                // value. The map is sorted by key, so the order is fixed, and 17 digits tell any
                // two different doubles apart.
                canonical += "E " + entity.id.toUtf8() + "\n";
                const QVariantMap map = entity.properties.toMap();
                for (auto it = map.cbegin(); it != map.cend(); ++it) {
                    const QVariant &v = it.value();
                    canonical += it.key().toUtf8() + "=" + v.typeName() + ":"
                        + (v.metaType().id() == QMetaType::Double ? QByteArray::number(v.toDouble(), 'g', 17)
                                                                  : v.toString().toUtf8())
                        + "\n";
                }
            }
            // A digest cannot show what changed, so the text behind it is logged before the
            // comparison fails.
            if (sha256(canonical).toHex() != eager.value(name))
                qWarning("%s", canonical.constData());
            QCOMPARE(sha256(canonical).toHex(), eager.value(name));
        }
        for (const TextEntity &entity : result.entities) {
            const TextProperties &properties = entity.properties;
            const QVariantMap map = properties.toMap();
            const QString where = path + " " + entity.id;
            // The keys have to come in the order of the map, not just be the same set.
            QCOMPARE(properties.keys(), map.keys());
            QCOMPARE(properties.size(), map.size());
            for (const QString &key : always)
                QVERIFY2(map.contains(key), qPrintable(where + " lacks " + key));
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                const QVariant value = properties.value(it.key());
                // The types are compared separately because QVariant treats numbers of different
                // types as equal when their values are.
                QVERIFY2(value.metaType() == it.value().metaType() && value == it.value(),
                         qPrintable(where + " " + it.key()));
                QVERIFY(properties.contains(it.key()));
                const auto found = properties.constFind(it.key());
                QVERIFY(found != properties.constEnd());
                QCOMPARE(found.value(), it.value());
                if (types.contains(it.key()))
                    QVERIFY2(value.metaType().id() == types.value(it.key()), qPrintable(where + " " + it.key()));
                seen.insert(it.key());
            }
            QVERIFY(!properties.contains("noSuchKey"));
            QVERIFY(properties.constFind("noSuchKey") == properties.constEnd());
            QCOMPARE(properties.value("noSuchKey", 7).toInt(), 7);
            // Edits see the same map: in place, or one typed key replaced.
            TextEntity copy = entity;
            // asMap() is called on a copy because it may change how the properties are held; the
            // original has to keep its typed form for the checks that follow.
            QCOMPARE(copy.properties.asMap(), map);
            TextEntity edited = entity;
            edited.properties.insert("rotation", 12.5);
            QVariantMap expected = map;
            expected.insert("rotation", 12.5);
            QCOMPARE(edited.properties.toMap(), expected);
            // The edit above was made on a copy of the entity, so the original must still give the
            // old map.
            QCOMPARE(entity.properties.toMap(), map);
            ++checked;
        }
    }
    QVERIFY(checked > 600);
    // These keys are present on some texts only, so the checks above would pass without them. Each
    // has to have turned up at least once in all the drawings.
    for (const char *key : {"ownerHandle", "insertHandle", "sourceEntityHandle", "subTextIndex", "blockName",
                            "attributeTag", "extrusionZ"})
        QVERIFY2(seen.contains(key), key);
}

void TestDxfReading::textPropertiesEdits()
{
    // The first text has an owner, a rotation and a height, the second none of these, so the test
    // can see whether facts of one show up in the other.
    const ParseResult result = parseBytes(entitiesDxf({"0", "TEXT", "5", "2A", "330", "1f", "8", "L", "10", "1.5",
                                                       "20", "2", "40", "2.5", "50", "30", "1", "hello", "0", "TEXT",
                                                       "5", "2B", "10", "7", "1", "again"}));
    QVERIFY(result.success);
    QCOMPARE(result.entities.size(), 2);
    const TextEntity &first = result.entities.at(0);
    QCOMPARE(first.properties.value("rotation").toDouble(), 30.0);
    QCOMPARE(first.properties.value("ownerHandle").toString(), QStringLiteral("1F"));
    QVERIFY(!result.entities.at(1).properties.contains("ownerHandle"));
    // Texts of one category share their map part; reading leaves it shared.
    QVERIFY(first.properties.sharedPart().isSharedWith(result.entities.at(1).properties.sharedPart()));
    // The shared part is common to both texts, but the properties as a whole differ in their typed
    // facts.
    QVERIFY(!first.properties.isSharedWith(result.entities.at(1).properties));

    // A key of the text's own leaves the shared part shared: with each
    // text's sequence index in it, every text had a map copy of its own.
    TextEntity numbered = first;
    numbered.properties.insert("sequenceIndex", 7);
    QVERIFY(numbered.properties.sharedPart().isSharedWith(first.properties.sharedPart()));
    QCOMPARE(numbered.properties.value("sequenceIndex").toInt(), 7);
    QCOMPARE(numbered.properties.toMap().value("sequenceIndex").toInt(), 7);
    QCOMPARE(numbered.properties.size(), first.properties.size() + 1);
    QVERIFY(numbered.properties.keys().contains("sequenceIndex"));
    // A shared part set later wins over the text's own value of a key.
    QVariantMap annotated = first.properties.sharedPart();
    annotated.insert("sequenceIndex", 9);
    numbered.properties.setSharedPart(annotated);
    QCOMPARE(numbered.properties.value("sequenceIndex").toInt(), 9);
    // The key was in both parts for a moment and still counts once, so the size is one more than
    // at the start.
    QCOMPARE(numbered.properties.size(), first.properties.size() + 1);
    // Removing a key takes it out of the text's own part and of the shared one, so no older value
    // comes to light. The return value says that one key was there.
    QCOMPARE(numbered.properties.remove("sequenceIndex"), qsizetype(1));
    QVERIFY(!numbered.properties.contains("sequenceIndex"));

    TextEntity entity = first;
    entity.properties.insert("unprocessedText", "hello");
    QVERIFY(first.properties.constFind("unprocessedText") == first.properties.constEnd());
    QCOMPARE(entity.properties.value("rotation").toDouble(), 30.0);
    // Removes one of the typed facts. The other facts, such as the owner handle checked below,
    // have to survive it.
    QCOMPARE(entity.properties.remove("rotation"), qsizetype(1));
    QVERIFY(!entity.properties.contains("rotation"));
    QCOMPARE(entity.properties.value("ownerHandle").toString(), QStringLiteral("1F"));
    // The reference gives access to the map itself, so a change through it shows in the properties
    // straight away.
    QVariantMap &inPlace = entity.properties;
    inPlace.insert("sequenceIndex", 3);
    QCOMPARE(entity.properties.value("sequenceIndex").toInt(), 3);
    // Two keys were added, unprocessedText and sequenceIndex, and rotation was removed, which
    // leaves one more than at the start.
    QCOMPARE(entity.properties.size(), first.properties.size() + 1);

    // A plain map in, the same map out.
    TextEntity plain;
    QVERIFY(plain.properties.isEmpty());
    plain.properties = QVariantMap{{"entityType", "TEXT"}};
    QCOMPARE(plain.properties.keys(), QStringList{"entityType"});
    // Assigning a map replaces everything, the typed facts included, so nothing of the earlier
    // text may remain.
    entity.properties = plain.properties.toMap();
    QCOMPARE(entity.properties.toMap(), plain.properties.toMap());
    QVERIFY(!entity.properties.contains("rotation"));
}

void TestDxfReading::typedNumbersAcrossBlocks()
{
    // Only numbers other than +0.0 are stored, a block of texts at a time:
    // every text reads its own back, -0.0 included, and its owner handle
    // upper-cased, past block ends.
    QStringList entities;
    const int count = 1300;
    // Each property depends on the index through a different divisor, so neighbouring texts differ
    // in which numbers they have. Text 22 has height 22.25, rotation 22 and extrusion -1 but no
    // alignment point, and its owner is 1F0.
    for (int i = 0; i < count; ++i) {
        entities << "0" << "TEXT" << "5" << QString::number(0x100 + i, 16) << "330"
                 << QStringLiteral("1f%1").arg(i / 100) << "10" << "1" << "20" << "2";
        if (i % 3 != 0)
            entities << "43" << QString::number(i) + ".25";
        entities << "1" << QStringLiteral("t%1").arg(i);
        if (i % 7 == 0)
            entities << "50" << "-0.0";
        else if (i % 2 == 0)
            entities << "50" << QString::number(i % 360);
        if (i % 5 == 0)
            entities << "11" << QString::number(-i) << "21" << "0.5";
        if (i % 11 == 0)
            entities << "210" << "0" << "220" << "0" << "230" << "-1";
    }
    const ParseResult result = parseBytes(entitiesDxf(entities));
    QVERIFY(result.success);
    QCOMPARE(result.entities.size(), qsizetype(count));
    for (int i = 0; i < count; ++i) {
        const TextProperties &p = result.entities.at(i).properties;
        const QString where = QString::number(i);
        const double rotation = p.value("rotation").toDouble();
        // A negative zero equals 0.0, so the sign is looked at separately. It must be kept for the
        // texts that have it and must not appear on the others.
        if (i % 7 == 0) {
            QVERIFY2(rotation == 0.0 && std::signbit(rotation), qPrintable(where));
        } else {
            // Odd texts have no group 50 and read +0.0, as does text 720, whose angle is written
            // as 0.
            QCOMPARE(rotation, i % 2 == 0 ? double(i % 360) : 0.0);
            QVERIFY2(!std::signbit(rotation), qPrintable(where));
        }
        QCOMPARE(p.value("definedHeight").toDouble(), i % 3 != 0 ? i + 0.25 : 0.0);
        QCOMPARE(p.value("actualHeight").toDouble(), i % 3 != 0 ? i + 0.25 : 0.0);
        QCOMPARE(p.value("alignX").toDouble(), i % 5 == 0 ? double(-i) : 0.0);
        QCOMPARE(p.value("alignY").toDouble(), i % 5 == 0 ? 0.5 : 0.0);
        QCOMPARE(p.value("widthFactor").toDouble(), 0.0);
        // The extrusion's key exists just where the drawing gave one, unlike the other numbers
        // here, which read as 0.0 when they are absent.
        QCOMPARE(p.contains("extrusionZ"), i % 11 == 0);
        if (i % 11 == 0)
            QCOMPARE(p.value("extrusionZ").toDouble(), -1.0);
        // A number that was not stored still has to come back as a double.
        QCOMPARE(p.value("sourceZ").metaType().id(), int(QMetaType::Double));
        QCOMPARE(p.value("ownerHandle").toString(), QStringLiteral("1F%1").arg(i / 100));
        QCOMPARE(result.textLocations.at(i).ownerHandle, QStringLiteral("1F%1").arg(i / 100));
    }
}

void TestDxfReading::geometrySlotLists_data()
{
    QTest::addColumn<QList<DxfValueSlot>>("slots");
    // Each slot is written as group code, offset and length.
    const QList<DxfValueSlot> usual = {{330, 120, 2}, {10, 140, 17}, {20, 165, 17}, {50, 220, 4}, {73, 300, 1}};
    QTest::newRow("usual") << usual;
    QTest::newRow("one") << QList<DxfValueSlot>{{10, 0, 0}};
    // The offsets need more than 32 bits. They are 65535 apart and the second length is 127, the
    // largest values below the limits that the rows on 64 KiB and 128 go up to.
    QTest::newRow("far file offsets") << QList<DxfValueSlot>{{10, 5'000'000'000LL, 12}, {20, 5'000'065'535LL, 127}};
    // 512, 128 and 65536 are powers of two, each the first value that needs one bit more than 9, 7
    // or 16. The rows check that slots come back unchanged from there on as well.
    QTest::newRow("code 512") << QList<DxfValueSlot>{{10, 100, 3}, {512, 110, 3}};
    QTest::newRow("length 128") << QList<DxfValueSlot>{{10, 100, 3}, {20, 110, 128}};
    QTest::newRow("span of 64 KiB") << QList<DxfValueSlot>{{10, 100, 3}, {20, 100 + 65536, 3}};
    // The second slot lies before the first, so the distance between them is negative.
    QTest::newRow("backwards") << QList<DxfValueSlot>{{10, 100, 3}, {20, 99, 3}};
    QTest::newRow("negative") << QList<DxfValueSlot>{{-5, -1, -2}, {10, 3, 1}};
    QTest::newRow("huge length") << QList<DxfValueSlot>{{10, 1, 1LL << 40}};
}

void TestDxfReading::geometrySlotLists()
{
    // Appended one by one, or packed with neighbours by the parser's pool:
    // the same slots come back, and an edit of one list leaves its copies
    // and its neighbours in the store as they were.
    QFETCH(QList<DxfValueSlot>, slots);
    // Compares by iterating as callers do. The count at the end makes sure that the iteration gave
    // as many slots as size() promised.
    const auto same = [](const DxfGeometrySlots &list, const QList<DxfValueSlot> &expected) {
        if (list.size() != expected.size())
            return false;
        qsizetype i = 0;
        for (const DxfValueSlot &slot : list) {
            const DxfValueSlot &want = expected.at(i++);
            if (slot.groupCode != want.groupCode || slot.offset != want.offset || slot.length != want.length)
                return false;
        }
        return i == expected.size();
    };
    DxfGeometrySlots appended;
    QVERIFY(appended.isEmpty());
    for (const DxfValueSlot &slot : slots)
        appended.append(slot);
    QVERIFY(same(appended, slots));

    DxfGeometrySlotPool pool;
    const QList<DxfValueSlot> neighbour = {{10, 7, 5}, {20, 20, 5}};
    // The list under test is taken between two others, so that a write beyond its own slots would
    // show in one of them.
    const DxfGeometrySlots before = pool.take(neighbour.constData(), neighbour.size());
    DxfGeometrySlots pooled = pool.take(slots.constData(), slots.size());
    const DxfGeometrySlots after = pool.take(neighbour.constData(), neighbour.size());
    QVERIFY(same(pooled, slots));
    QVERIFY(pooled == appended);
    QCOMPARE(pooled.first().offset, slots.first().offset);
    QCOMPARE(pooled.last().groupCode, slots.last().groupCode);

    // Taken before the edits, so it has to keep the slots as they were while the original grows.
    const DxfGeometrySlots copy = pooled;
    QList<DxfValueSlot> longer = slots;
    // The first extra slot lies just behind the last one. The second has a large code and length
    // and goes back to offset 1. The whole list is compared after each, since adding one slot must
    // not disturb those before it.
    for (const DxfValueSlot &extra : {DxfValueSlot{11, slots.last().offset + 40, 6}, DxfValueSlot{999, 1, 300}}) {
        pooled.append(extra);
        longer.append(extra);
        QVERIFY(same(pooled, longer));
    }
    QVERIFY(same(copy, slots));
    QVERIFY(pooled != copy);
    QVERIFY(same(before, neighbour));
    QVERIFY(same(after, neighbour));

    // After clear() the list has to be usable like a new one.
    pooled.clear();
    QVERIFY(pooled.isEmpty());
    pooled.reserve(4);
    pooled.append(slots.first());
    QVERIFY(same(pooled, {slots.first()}));
    // A count of 0 gives an empty list, and the pointer may then be null.
    QVERIFY(pool.take(nullptr, 0).isEmpty());
}

void TestDxfReading::ezdxfCrossCheck()
{
    auto dir = TestSupport::makeTempDir();
    const QJsonArray drawings = runGenerator(QStringLiteral("ezdxf"), dir->path());
    // An exact number, so a generator that skips a drawing is noticed as well as one that fails.
    QCOMPARE(drawings.size(), 6);
    for (const QJsonValue &value : drawings) {
        const QJsonObject drawing = value.toObject();
        const QString path = drawing.value("path").toString();
        const ParseResult result = NativeDxfParser().parse(path);
        QVERIFY2(result.success, qPrintable(path + ": " + result.errorMessage));
        // Both sides are objects keyed by the handle in upper case, so the order in which the two
        // readers list their texts does not matter.
        QJsonObject ours;
        for (const TextEntity &e : result.entities)
            ours.insert(e.id.toUpper(), QJsonObject{{"type", e.properties.value("entityType").toString()}, {"text", e.text}});
        const QJsonObject theirs = drawing.value("texts").toObject();
        // Without a minimum two empty objects would count as agreement.
        QVERIFY2(theirs.size() >= 5, qPrintable(path));
        if (ours != theirs) {
            qWarning("ours:   %s", QJsonDocument(ours).toJson(QJsonDocument::Compact).constData());
            qWarning("ezdxf: %s", QJsonDocument(theirs).toJson(QJsonDocument::Compact).constData());
        }
        QVERIFY2(ours == theirs, qPrintable(path));
        const bool crlf = path.endsWith("crlf.dxf");
        const QByteArray bytes = TestSupport::readFile(path);
        // Makes sure that the drawing meant to have CR LF does have it and that the others do not,
        // since checkIndex() below would pass either way.
        QCOMPARE(bytes.contains("\r\n"), crlf);
        // Version names have the same form and length, so comparing them as strings puts them in
        // order: "AC1015" comes before "AC1021". The codec is chosen here without asking
        // DxfTextCodecs, which keeps the check independent of it.
        const bool utf8 = result.dxfVersion >= QLatin1String("AC1021");
        checkIndex(result, bytes,
                   QTextCodec::codecForName(utf8 ? "UTF-8" : path.contains("936") ? "GB18030" : "windows-1252"), path);
    }
}

void TestDxfReading::cadtoolDump()
{
    ZVK_REQUIRE_FIXTURES(fixtures);
    const QString cadtool = TestSupport::binDir() + "/cadtool";
    // A missing program is a failure and not a reason to skip, since the command-line behaviour
    // would otherwise go untested without anyone noticing.
    if (!QFileInfo::exists(cadtool))
        QFAIL("cadtool is not built");
    const QString path = fixtures + "/cad/example_2000.dxf";
    TestSupport::ProcessResult run = TestSupport::run(cadtool, {"dump", path});
    QCOMPARE(run.exitCode, 0);
    // The tool writes one JSON object per text and line, so the number of lines has to match the
    // number of entities.
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    const ParseResult result = NativeDxfParser().parse(path);
    QCOMPARE(lines.size(), result.entities.size());
    const QJsonObject first = QJsonDocument::fromJson(lines.first()).object();
    // QJsonObject returns its keys sorted, so this compares which fields exist and not the order
    // they were written in.
    QCOMPARE(first.keys(), (QStringList{"blockName", "dxfSection", "entityType", "height", "id", "layer", "style",
                                        "text", "x", "y"}));
    QCOMPARE(first.value("id").toString(), result.entities.first().id);
    QCOMPARE(first.value("text").toString(), result.entities.first().text);

    run = TestSupport::run(cadtool, {"dump", "--stats", path});
    QCOMPARE(run.exitCode, 0);
    const QJsonObject stats = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(stats.keys(), (QStringList{"axisSegments", "dxfVersion", "elapsedMs", "entityCount", "errorMessage",
                                        "indexedSize", "maxHandle", "sha256", "success"}));
    QCOMPARE(stats.value("sha256").toString(), QString::fromLatin1(sha256(TestSupport::readFile(path)).toHex()));
    // The highest handle is given as a hex string, the form handles have in the drawing.
    QCOMPARE(stats.value("maxHandle").toString(), QStringLiteral("CEC"));
    QCOMPARE(stats.value("success").toBool(), true);

    run = TestSupport::run(cadtool, {"dump", fixtures + "/cad/example_2000.dxfb"});
    // An error gives exit code 1 and a message on standard error, in the words of the parser.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err.trimmed(), QByteArray("Unsupported CAD format '.dxfb'."));

    // A drawing cut inside ENTITIES is refused by every command that reads
    // it, naming where it ends; one that only lacks its EOF is read, with a
    // warning.
    auto dir = TestSupport::makeTempDir();
    const QByteArray whole = TestSupport::readFile(path);
    const qsizetype entities = whole.indexOf("ENTITIES");
    QVERIFY(entities > 0);
    // Cuts halfway between the section's name and its ENDSEC. With the two at 1000 and 3000 the
    // file would keep its first 2000 bytes.
    const QByteArray cutBytes = whole.first(entities + (whole.indexOf("ENDSEC", entities) - entities) / 2);
    const QString cut = dir->filePath("cut.dxf");
    QVERIFY(TestSupport::writeFile(cut, cutBytes));
    // The line to expect is counted from the cut bytes, where an unfinished last line counts as
    // one.
    const qint64 cutLines = cutBytes.count('\n') + (cutBytes.endsWith('\n') ? 0 : 1);
    const QByteArray reason = QStringLiteral("Truncated DXF: the drawing ends inside ENTITIES at line %1: the file is "
                                             "cut short.")
                                  .arg(cutLines)
                                  .toUtf8();
    run = TestSupport::run(cadtool, {"dump", cut});
    QCOMPARE(run.exitCode, 1);
    // No text may have been printed before the error, so that a script does not work with part of
    // a drawing.
    QVERIFY(run.out.isEmpty());
    QCOMPARE(run.err.trimmed(), reason);
    run = TestSupport::run(cadtool, {"plan", "--from", "en", "--to", "zh-CN", cut});
    QCOMPARE(run.exitCode, 1);
    // Here the reason may stand among other output, so it is searched for and not compared with
    // the whole.
    QVERIFY2(run.err.contains(reason), run.err.constData());
    // The task fails at its parse, before any request (the endpoint is closed).
    run = TestSupport::run(cadtool,
                           {"translate-drawing", "--endpoint", "https://127.0.0.1:9/v1", "--key-env", "ZVK_CUT_KEY",
                            "--from", "en", "--to", "zh-CN", "--data-dir", dir->filePath("data"), cut,
                            dir->filePath("out.dxf")},
                           {}, 120000, {"ZVK_CUT_KEY=sk-test", "ZVK_DISABLE_ODA_DXF_NORMALIZATION=1"});
    QCOMPARE(run.exitCode, 1);
    // The result is the last line printed; earlier lines are not looked at.
    const QJsonObject outcome = QJsonDocument::fromJson(run.out.trimmed().split('\n').last()).object();
    QCOMPARE(outcome.value("status").toString(), QStringLiteral("Failed"));
    QCOMPARE(outcome.value("errorMessage").toString().toUtf8(), reason);
    // A failed task must not leave a drawing at the output path that could be taken for a
    // translated one.
    QVERIFY(!QFileInfo::exists(dir->filePath("out.dxf")));

    const QString noEof = dir->filePath("no-eof.dxf");
    // Cuts right before the padded group code of the EOF record, so the last section stays closed
    // and the end mark alone is gone.
    QVERIFY(TestSupport::writeFile(noEof, whole.first(whole.lastIndexOf("  0\r\nEOF"))));
    run = TestSupport::run(cadtool, {"dump", noEof});
    QCOMPARE(run.exitCode, 0);
    // The warning goes to standard error, and standard output still has one line for each text of
    // the whole drawing.
    QCOMPARE(run.out.trimmed().split('\n').size(), result.entities.size());
    QVERIFY2(run.err.startsWith("warning: The drawing has no EOF record after its last section"), run.err.constData());
}

// The tests need an event loop at most and no window system, so the main function creates a
// QCoreApplication. The moc output is included below because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestDxfReading)
#include "tst_dxf_reading.moc"
