// `cadtool apply` reads the translation map the way QJsonDocument does,
// whatever spelling the JSON takes, and refuses what QJsonDocument refuses.
// Its replace mode parses without line segments and text facts, and writes
// what a full parse would have written.

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "records/TaskConfig.h"
#include "records/TranslationTypes.h"

#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

// JSON written with ' for " to keep the rows readable.
QByteArray json(const char *text)
{
    // Every apostrophe is turned, so a row cannot contain a literal one, and `\'q\'` becomes the
    // JSON escape `\"q\"`. Rows that need exact bytes build a `QByteArray` directly.
    return QByteArray(text).replace('\'', '"');
}

// The result line without the fields that differ from run to run.
QByteArray resultLine(const QByteArray &out)
{
    // Output that is not a JSON object becomes an empty object here, so callers compare exit codes
    // as well.
    QJsonObject line = QJsonDocument::fromJson(out).object();
    line.remove(QStringLiteral("outputPath"));
    line.remove(QStringLiteral("elapsedMs"));
    // Qt writes object keys in sorted order, so equal contents give equal bytes whatever order the
    // tool printed them in.
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

// A drawing with a TEXT and a LINE whose layer name is `layer` (UTF-8 by
// its version, so a stray byte breaks the code page).
QByteArray textAndLine(const QByteArray &layer)
{
    // The layer goes into the LINE alone, so a stray byte in it sits outside everything the TEXT
    // needs.
    return "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1021\n  0\nENDSEC\n"
           "  0\nSECTION\n  2\nENTITIES\n"
           "  0\nTEXT\n  5\n1A\n  8\n0\n 10\n1.0\n 20\n2.0\n 40\n2.5\n  1\nPipe\n"
           "  0\nLINE\n  5\n1B\n  8\n" + layer + "\n 10\n0\n 20\n0\n 11\n5\n 21\n5\n"
           "  0\nENDSEC\n  0\nEOF\n";
}

// `facts`: the reduced parse kept the texts' facts.
void compareTexts(const ParseResult &reduced, const ParseResult &full, bool facts)
{
    // A failing QCOMPARE leaves only this helper, not the calling test, so the caller goes on to
    // its next comparison with the failure already recorded.
    QCOMPARE(reduced.success, full.success);
    QCOMPARE(reduced.errorMessage, full.errorMessage);
    // Checked before the loop, which indexes both lists by the length of the full one.
    QCOMPARE(reduced.entities.size(), full.entities.size());
    for (qsizetype i = 0; i < full.entities.size(); ++i) {
        const TextEntity &a = reduced.entities.at(i);
        const TextEntity &b = full.entities.at(i);
        // Id, text, height and skip flag must survive even the most reduced parse; position,
        // layer, style and width are compared only when facts were kept.
        QCOMPARE(a.id, b.id);
        QCOMPARE(a.text, b.text);
        QCOMPARE(a.height, b.height);
        QCOMPARE(a.skip, b.skip);
        if (facts) {
            QCOMPARE(a.x, b.x);
            QCOMPARE(a.y, b.y);
            QCOMPARE(a.layer, b.layer);
            QCOMPARE(a.style, b.style);
            QCOMPARE(a.width, b.width);
            QVERIFY2(a.properties == b.properties, qPrintable(b.id));
        } else {
            // Only the properties every text of a parse shares are set.
            QCOMPARE(a.properties.toMap(), (QVariantMap{{QStringLiteral("sourceFormat"), QStringLiteral("ASCII DXF")},
                                                        {QStringLiteral("sourceReader"),
                                                         QStringLiteral("Native DXF parser")}}));
        }
    }
    // Locations are held to the full parse in both modes, since dropping the facts of a text must
    // not disturb where it stands in the file.
    QCOMPARE(reduced.textLocations.size(), full.textLocations.size());
    for (qsizetype i = 0; i < full.textLocations.size(); ++i) {
        const DxfTextLocation &a = reduced.textLocations.at(i);
        const DxfTextLocation &b = full.textLocations.at(i);
        QCOMPARE(a.id, b.id);
        QCOMPARE(a.entityType, b.entityType);
        QCOMPARE(a.valueSlots.size(), b.valueSlots.size());
        for (qsizetype k = 0; k < b.valueSlots.size(); ++k) {
            // Offsets and lengths have to agree exactly: a slot that is off by one would point at
            // other bytes of the drawing.
            QCOMPARE(a.valueSlots.at(k).groupCode, b.valueSlots.at(k).groupCode);
            QCOMPARE(a.valueSlots.at(k).offset, b.valueSlots.at(k).offset);
            QCOMPARE(a.valueSlots.at(k).length, b.valueSlots.at(k).length);
        }
        QVERIFY(a.geometrySlots == b.geometrySlots);
        QCOMPARE(a.entityStart, b.entityStart);
        QCOMPARE(a.entityEnd, b.entityEnd);
        QCOMPARE(a.dxfSection, b.dxfSection);
        QCOMPARE(a.blockName, b.blockName);
        QCOMPARE(a.ownerHandle, b.ownerHandle);
        const DxfStyleFacts &f = a.styleFacts;
        const DxfStyleFacts &g = b.styleFacts;
        // Style facts belong to the location, not to the text's facts, so they are compared even
        // when `facts` is false.
        QVERIFY(f.state == g.state && f.hasStyle == g.hasStyle && f.hasTextGroup == g.hasTextGroup
                && f.handleOffset == g.handleOffset && f.handleLength == g.handleLength
                && f.styleOffset == g.styleOffset && f.styleLength == g.styleLength
                && f.firstTextCode == g.firstTextCode);
    }
    // Facts about the file as a whole, including size, hash, highest handle and the place of the
    // handle seed, must not depend on what was left out.
    QCOMPARE(reduced.entityCount, full.entityCount);
    QCOMPARE(reduced.dxfVersion, full.dxfVersion);
    QCOMPARE(reduced.indexedSize, full.indexedSize);
    QCOMPARE(reduced.indexedSha256, full.indexedSha256);
    QCOMPARE(reduced.maxHandle, full.maxHandle);
    QCOMPARE(reduced.handseedGroupCode, full.handseedGroupCode);
    QCOMPARE(reduced.handseedValueOffset, full.handseedValueOffset);
    QCOMPARE(reduced.handseedValueLength, full.handseedValueLength);
    // Holds for each call, because both reduced parses switch the segments off, even where the
    // full parse found some.
    QVERIFY(reduced.axisSegments.isEmpty());
}

} // namespace

// The drawings are prepared once in `initTestCase` and shared by all rows, as is the temporary
// directory. Tests that reuse an output name therefore delete the old file before running the
// tool.
class CadToolApplyTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_input;
    // Ends with a slash, so a file name can be appended directly.
    QString m_fixtures;
    QString m_dense; // a one-sheet text-dense drawing
    // Ids of the first two texts in `m_input`, put in place of %1 and %2 in the rows.
    QString m_first;
    QString m_second;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Rows are built without knowing the drawing's ids, so they carry placeholders that are filled
    // in here. Taken by value, because `replace` edits in place.
    QByteArray withIds(QByteArray text) const
    {
        return text.replace("%1", m_first.toUtf8()).replace("%2", m_second.toUtf8());
    }

    TestSupport::ProcessResult apply(const QByteArray &map, const QString &output) const
    {
        // Each call overwrites the same map file, which works because the tool has finished before
        // the function returns.
        const QString mapPath = path(QStringLiteral("map.json"));
        TestSupport::writeFile(mapPath, map);
        // Always replace mode on `m_input`; tests that need another drawing, a font scale or a
        // missing map start the tool themselves.
        return TestSupport::run(TestSupport::binDir() + QStringLiteral("/cadtool"),
                                {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
                                 QStringLiteral("--translations"), mapPath, m_input, output});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The macro brings `fixtures` into scope for the lines below.
        ZVK_REQUIRE_FIXTURES(fixtures);
        m_dir = TestSupport::makeTempDir();
        m_input = fixtures + QStringLiteral("/cad/2000_Leader.dxf");
        // Ids are read from the drawing rather than written into the tests, so they fit whatever
        // the parser assigns.
        const ParseResult parse = NativeDxfParser().parse(m_input);
        QVERIFY(parse.success);
        // Needed before `at(1)` below, and by every row that uses %2.
        QVERIFY(parse.entities.size() >= 2);
        m_first = parse.entities.at(0).id;
        m_second = parse.entities.at(1).id;
        m_fixtures = fixtures + QStringLiteral("/cad/");
        m_dense = path(QStringLiteral("dense.dxf"));
        const TestSupport::ProcessResult generated = TestSupport::run(
            TestSupport::python(),
            {TestSupport::sourceDir() + QStringLiteral("/bench/gen_text_dense_dxf.py"), m_dense, QStringLiteral("1")});
        // Stops at once with the generator's own error output, instead of letting the `dense` rows
        // fail later over a missing drawing.
        QVERIFY2(generated.exitCode == 0, generated.err.constData());
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("line.dxf")), textAndLine("Wall")));
        // The same drawing with two bytes that are not valid UTF-8 in the layer name of the LINE.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("bad-line.dxf")), textAndLine("W\xff\xfe")));
    }

    // Leaving the segments (and the texts' facts) out changes nothing else the
    // parse gives: texts, locations, file facts and failures.
    // translate-drawing counts as translated only the texts that changed:
    // an ATTDEF default and a bare code the service gives back as they were
    // are kept, not translated.
    void translateDrawingCountsChangedTextsOnly()
    {
        // The translation service is a local process, so the drawing is translated end to end
        // without reaching a real one.
        QProcess standin;
        standin.start(TestSupport::binDir() + QStringLiteral("/chat-standin"), QStringList());
        QVERIFY(standin.waitForStarted());
        // The service announces itself with one line of JSON holding its base URL and CA file.
        // Neither is known before that, so the tool cannot be started earlier.
        QTRY_VERIFY_WITH_TIMEOUT(standin.canReadLine(), TestSupport::kEventWaitMs);
        const QJsonObject service = QJsonDocument::fromJson(standin.readLine()).object();
        const QString input = path(QStringLiteral("attdef.dxf"));
        // Group codes and values alternate, as in the file. The block holds two ATTDEFs with the
        // defaults `A-101` and `Drawn by`; the model space holds `Main pump room` and `B-202`.
        // That makes four texts, two of them bare codes.
        const QStringList lines{
            "0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1015", "9", "$DWGCODEPAGE", "3", "ANSI_1252",
            "0", "ENDSEC", "0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "5", "20", "2", "TB", "70", "2",
            "0", "ATTDEF", "5", "21", "8", "0", "10", "0", "20", "0", "40", "2.5", "1", "A-101", "3", "Number", "2",
            "NO", "70", "0", "0", "ATTDEF", "5", "22", "8", "0", "10", "0", "20", "5", "40", "2.5", "1", "Drawn by",
            "3", "Name", "2", "DRAWN", "70", "0", "0", "ENDBLK", "5", "23", "0", "ENDSEC",
            "0", "SECTION", "2", "ENTITIES", "0", "TEXT", "5", "30", "8", "0", "10", "0", "20", "0", "40", "2.5",
            "1", "Main pump room", "0", "TEXT", "5", "31", "8", "0", "10", "0", "20", "9", "40", "2.5", "1", "B-202",
            "0", "ENDSEC", "0", "EOF"};
        QVERIFY(TestSupport::writeFile(input, (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1()));
        // The key is handed over in an environment variable, and the command line only names that
        // variable.
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {QStringLiteral("translate-drawing"), QStringLiteral("--endpoint"), service.value("baseUrl").toString(),
             QStringLiteral("--key-env"), QStringLiteral("ZVK_STANDIN_KEY"), QStringLiteral("--ca-file"),
             service.value("caFile").toString(), QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
             QStringLiteral("zh-CN"), QStringLiteral("--data-dir"), path(QStringLiteral("attdef-data")), input,
             path(QStringLiteral("attdef-out.dxf"))},
            {}, 120000, {QStringLiteral("ZVK_STANDIN_KEY=sk-test"), QStringLiteral("ZVK_DISABLE_ODA_DXF_NORMALIZATION=1")});
        // Closing its input tells the service to end. Done before the checks, so that a failing
        // check does not leave it waiting for more.
        standin.closeWriteChannel();
        QVERIFY2(run.exitCode == 0, run.err.right(1500).constData());
        // The outcome is the last line of the output. Trimming comes first, because a closing line
        // break would otherwise leave an empty last piece.
        const QJsonObject outcome = QJsonDocument::fromJson(run.out.trimmed().split('\n').last()).object();
        QCOMPARE(outcome.value("status").toString(), QStringLiteral("Completed"));
        QCOMPARE(outcome.value("texts").toInt(), 4);
        // The count is checked against the drawing actually written, not just against what the
        // tool says about itself.
        const ParseResult written = NativeDxfParser().parse(path(QStringLiteral("attdef-out.dxf")));
        QVERIFY2(written.success, qPrintable(written.errorMessage));
        int changed = 0;
        QStringList kept;
        const ParseResult source = NativeDxfParser().parse(input);
        // Pairs the texts by index, which relies on the written drawing keeping their number and
        // order.
        for (qsizetype i = 0; i < written.entities.size(); ++i) {
            if (written.entities.at(i).text != source.entities.at(i).text)
                ++changed;
            else
                kept << source.entities.at(i).text;
        }
        // In file order, so the ATTDEF default comes before the TEXT.
        QCOMPARE(kept, (QStringList{QStringLiteral("A-101"), QStringLiteral("B-202")}));
        // Four texts less the two kept ones: the tool has to report 2.
        QCOMPARE(outcome.value("translated").toInt(), changed);
        QVERIFY(standin.waitForFinished(TestSupport::kEventWaitMs));
    }

    void reducedParseKeepsTexts_data()
    {
        QTest::addColumn<QString>("name");
        // Whether the full parse is expected to succeed; a reduced parse must then succeed or fail
        // in the same way.
        QTest::addColumn<bool>("parses");
        QTest::newRow("dense") << QStringLiteral("dense.dxf") << true;
        QTest::newRow("one line") << QStringLiteral("line.dxf") << true;
        // The bad bytes sit in a LINE, which a parse without segments has no use for. It must
        // still fail, with the same message as the full parse.
        QTest::newRow("line breaking the code page") << QStringLiteral("bad-line.dxf") << false;
        for (const char *name : {"2000_Leader.dxf", "2000_TS1.dxf", "2013_gh109_1.dxf", "example_2000.dxf",
                                 "example_r12.dxf", "r11_entities-2d.dxf"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
    }
    void reducedParseKeepsTexts()
    {
        QFETCH(QString, name);
        QFETCH(bool, parses);
        // Prepared drawings in the temporary directory come first, then the fixtures, so rows can
        // name either kind.
        const QString input = QFile::exists(path(name)) ? path(name) : m_fixtures + name;
        const ParseResult full = NativeDxfParser().parse(input);
        QCOMPARE(full.success, parses);
        // Without segments in the full parse, leaving them out would prove nothing. The r11
        // drawing is exempt from this check.
        if (parses && name != QLatin1String("r11_entities-2d.dxf"))
            QVERIFY(!full.axisSegments.isEmpty());
        // The options are reduced step by step: first without segments but with facts, then
        // without both.
        NativeDxfParseOptions options;
        options.axisSegments = false;
        compareTexts(NativeDxfParser(options).parse(input), full, true);
        options.textFacts = false; // as replace parses
        compareTexts(NativeDxfParser(options).parse(input), full, false);
    }

    // The tool's replace writes the bytes the writer gives from a full parse.
    void replaceWritesFullParseBytes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fontScale");
        QTest::newRow("dense") << QStringLiteral("dense.dxf") << QStringLiteral("1");
        // With a scale other than 1 the text heights matter too, which the reduced parse has to
        // deliver just as the full one does.
        QTest::newRow("dense, heights scaled") << QStringLiteral("dense.dxf") << QStringLiteral("0.8");
        QTest::newRow("2000_TS1") << QStringLiteral("2000_TS1.dxf") << QStringLiteral("1");
        QTest::newRow("example_r12, heights scaled") << QStringLiteral("example_r12.dxf") << QStringLiteral("1.5");
    }
    void replaceWritesFullParseBytes()
    {
        QFETCH(QString, name);
        QFETCH(QString, fontScale);
        const QString input = QFile::exists(path(name)) ? path(name) : m_fixtures + name;
        const ParseResult full = NativeDxfParser().parse(input);
        QVERIFY(full.success);
        QVERIFY(!full.entities.isEmpty());
        QJsonObject map;
        QList<TranslationResult> results;
        for (const TextEntity &entity : full.entities) {
            // The added character changes every text and is not ASCII, so no text is left as it
            // was and the encoding of the drawing comes into play.
            const QString translated = QStringLiteral("译") + entity.text;
            map.insert(entity.id, translated);
        }
        // Results are built from the map and not from the entities, so they come in the sorted key
        // order of the JSON object, and a repeated id would appear once.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            TranslationResult &result = results.emplaceBack();
            result.id = it.key();
            result.translatedText = it.value().toString();
            result.confidence = 1.0;
            result.success = true;
        }
        const QString expectedPath = path(QStringLiteral("expected.dxf"));
        const QString toolPath = path(QStringLiteral("tool.dxf"));
        // Both names are reused by every row; a file left from the row before could otherwise be
        // compared by mistake.
        QFile::remove(expectedPath);
        QFile::remove(toolPath);
        // Mode and scale must match the options given to the tool below, or the two drawings would
        // differ for reasons unrelated to the parse.
        TaskConfig config;
        config.cadWriteMode = CadWriteMode::Replace;
        config.drawingFontScale = fontScale.toDouble();
        const WriteResult written = CadWriterRouter().writeAsWithConfig(input, results, expectedPath, full, config, {});
        QVERIFY2(written.success, qPrintable(written.message));

        const QString mapPath = path(QStringLiteral("full-map.json"));
        QVERIFY(TestSupport::writeFile(mapPath, QJsonDocument(map).toJson(QJsonDocument::Compact)));
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
             QStringLiteral("--translations"), mapPath, QStringLiteral("--font-scale"), fontScale, input, toolPath});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray expected = TestSupport::readFile(expectedPath);
        // Two empty reads would also be equal, so the comparison counts only once the expected
        // drawing has content.
        QVERIFY(!expected.isEmpty());
        QVERIFY(TestSupport::readFile(toolPath) == expected);
    }

    // Each spelling gives the drawing that the same map in Qt's own compact
    // form gives; %1 and %2 stand for two entity ids of the drawing.
    void sameAsQtReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << json("{'%1':'阀门','%2':'管道'}");
        QTest::newRow("unsorted, spaced") << QByteArray(" {\n\t\"%2\" : \"管道\" ,\r\n \"%1\":\"阀门\" } \n");
        QTest::newRow("repeated key: the last stands") << json("{'%1':'first','%2':'x','%1':'last'}");
        QTest::newRow("escapes") << json("{'%1':'\\u9600\\u95e8 \\'q\\' \\\\ \\/ \\t\\b\\f\\r\\n','%2':'\\u0041'}");
        // Characters of one to four bytes: z, é, 阀 and the emoji, with an escape between them so
        // that plain and escaped stretches alternate.
        QTest::newRow("UTF-8 of every length") << json("{'%2':'ü','%1':'é阀😀\\n z 😀'}");
        // The first value joins two escapes into one character, U+1F600; the second is half of
        // such a pair on its own.
        QTest::newRow("surrogate pair") << json("{'%1':'\\ud83d\\ude00 pipe','%2':'\\uD800'}");
        QTest::newRow("non-ASCII key") << json("{'é':'x','%1':'阀门'}");
        QTest::newRow("escaped key") << json("{'\\u0041%1':'x','%2':'y'}");
        // The byte 01 stands unescaped in the string. The letter after it must not be a
        // hexadecimal digit, or C++ would read it as part of the escape.
        QTest::newRow("raw control character") << QByteArray("{\"%1\":\"a\x01z\"}");
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"%1\":\"阀门\"}");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("unknown escape taken literally") << json("{'%1':'\\q'}");
        QTest::newRow("empty text") << json("{'%1':''}");
    }
    void sameAsQtReading()
    {
        QFETCH(QByteArray, json);
        // The ids go in before either reading, so Qt and the tool get the same bytes.
        const QByteArray map = withIds(json);
        QJsonParseError error;
        const QJsonDocument reference = QJsonDocument::fromJson(map, &error);
        // Guards the row itself: a spelling that Qt refuses belongs in `refused_data`.
        QCOMPARE(error.error, QJsonParseError::NoError);

        const QString spelledPath = path(QStringLiteral("spelled.dxf"));
        const QString qtPath = path(QStringLiteral("qt.dxf"));
        QFile::remove(spelledPath);
        QFile::remove(qtPath);
        const TestSupport::ProcessResult spelled = apply(map, spelledPath);
        // Qt's reading written out again is the reference, so the tool is compared with itself on
        // two spellings of one map.
        const TestSupport::ProcessResult canonical =
            apply(QJsonDocument(reference.object()).toJson(QJsonDocument::Compact), qtPath);
        // Success is not demanded, only the same outcome; a map that the tool answers with an
        // error must give that error in both spellings.
        QCOMPARE(spelled.exitCode, canonical.exitCode);
        QCOMPARE(resultLine(spelled.out), resultLine(canonical.out));
        // Compared separately, because a missing drawing and an empty one could look alike in the
        // byte comparison.
        QCOMPARE(QFile::exists(spelledPath), QFile::exists(qtPath));
        QVERIFY(TestSupport::readFile(spelledPath) == TestSupport::readFile(qtPath));
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Messages may contain %1 and %2 too, and are filled in the same way as the map.
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("number") << json("{'%1':5}") << QByteArray("The translation of %1 is not a string.");
        // The first entry is valid, yet the whole map is refused and the message names the second
        // id.
        QTest::newRow("null") << json("{'%1':'x','%2':null}")
                              << QByteArray("The translation of %2 is not a string.");
        QTest::newRow("array") << json("['%1']") << QByteArray("is not a JSON object");
        QTest::newRow("trailing text") << json("{'%1':'x'} x") << QByteArray("is not a JSON object");
        QTest::newRow("trailing comma") << json("{'%1':'x',}") << QByteArray("is not a JSON object");
        QTest::newRow("unterminated") << json("{'%1':'x") << QByteArray("is not a JSON object");
        QTest::newRow("short unicode escape") << json("{'%1':'\\u12'}") << QByteArray("is not a JSON object");
        // The byte FF cannot occur in UTF-8 at all, so no decoding of this string is possible.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"%1\":\"\xff\"}") << QByteArray("is not a JSON object");
        QTest::newRow("empty file") << QByteArray() << QByteArray("is not a JSON object");
    }
    void refused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, message);
        const QByteArray map = withIds(json);
        const QString output = path(QStringLiteral("refused.dxf"));
        // Removed first, so that the final check speaks of this run and not of an earlier one.
        QFile::remove(output);
        const TestSupport::ProcessResult run = apply(map, output);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(withIds(message)), run.err.constData());
        QVERIFY(!QFile::exists(output));
    }

    // The map is read beside the parse; its fault is still the one reported,
    // whatever the drawing, and nothing is written.
    void mapFaultReportedFirst_data()
    {
        QTest::addColumn<bool>("mapExists");
        QTest::addColumn<QByteArray>("json");
        // The missing drawing is a second fault in the same run, which shows which of the two is
        // reported.
        QTest::addColumn<bool>("inputExists");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no map file") << false << QByteArray() << true << QByteArray("Cannot read");
        // Both files are missing here.
        QTest::newRow("no map file, no drawing") << false << QByteArray() << false << QByteArray("Cannot read");
        QTest::newRow("malformed map, no drawing")
            << true << json("{'%1':") << false << QByteArray("is not a JSON object");
        QTest::newRow("not a string, no drawing")
            << true << json("{'%1':1}") << false << QByteArray("The translation of %1 is not a string.");
    }
    void mapFaultReportedFirst()
    {
        QFETCH(bool, mapExists);
        QFETCH(QByteArray, json);
        QFETCH(bool, inputExists);
        QFETCH(QByteArray, message);
        // A file of its own, since `apply` would write the map and one row needs it to be absent.
        const QString mapPath = path(QStringLiteral("fault.json"));
        QFile::remove(mapPath);
        if (mapExists)
            TestSupport::writeFile(mapPath, withIds(json));
        // The ids in the map still come from `m_input`; they are valid names even when the drawing
        // on the command line does not exist.
        const QString input = inputExists ? m_input : path(QStringLiteral("missing.dxf"));
        const QString output = path(QStringLiteral("fault.dxf"));
        QFile::remove(output);
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
             QStringLiteral("--translations"), mapPath, input, output});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(withIds(message)), run.err.constData());
        // A failed run prints no result line, so a caller reading the output cannot take it for a
        // success.
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(output));
    }
};

// Supplies `main` with a `QCoreApplication` and no GUI, which is enough for the processes and
// timed waits used above.
QTEST_GUILESS_MAIN(CadToolApplyTest)
#include "tst_cad_tool_apply.moc"
