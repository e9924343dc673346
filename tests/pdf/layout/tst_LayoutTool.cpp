/*
 * Runs the doctool program as a separate process and checks its pdf layout-lines, layout-native
 * and text-check commands by exit code and output. Input goes in as JSON on standard input or as a
 * PDF built by the test; results come back as one JSON object per line. Where the whole output is
 * compared, key order and number format count too, while the PDF cases parse the lines and look at
 * single values. Exit code 1 stands for input that cannot be used, 2 for a wrong command line.
 */
#include "LayoutTests.h"

#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

// Blank lines are skipped. A line that is not JSON becomes an empty object, so it still counts and
// its missing values fail the callers' comparisons.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    return objects;
}

class LayoutToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void layoutLinesFromStandardInput()
    {
        // The indexes 4, 9 and 2 differ from the positions, so the atoms lists in the result show
        // that the given index is reported. Hello ends at 50 and World starts at 55, half a size
        // apart, which must give a space.
        const QByteArray input =
            R"({"index":4,"text":"Hello","corners":[[0,0],[50,0],[50,10],[0,10]],"angle":0,"size":10})" "\n"
            R"({"index":9,"text":"World","corners":[[55,0],[105,0],[105,10],[55,10]],"angle":0,"size":10,"objectIndex":1})" "\n"
            "\n"
            R"({"index":2,"text":"NORTH","corners":[[0,100],[0,150],[-10,150],[-10,100]],"angle":90,"size":10,"isolated":true})" "\n";
        const auto result = TestSupport::run(doctool(), {"pdf", "layout-lines"}, input);
        QCOMPARE(result.exitCode, 0);
        // NORTH was read last and is expected first. The box is in page coordinates, while the
        // frame runs along and then across the text: at 90 degrees u is y and v is -x, so x from
        // -10 to 0 becomes 0 to 10.
        const QByteArray expected =
            R"({"angle":90,"atoms":[2],"box":[-10,100,0,150],"confidence":1,"frame":[100,150,0,10],"size":10,"text":"NORTH"})" "\n"
            R"({"angle":0,"atoms":[4,9],"box":[0,0,105,10],"confidence":0.937,"frame":[0,105,0,10],"size":10,"text":"Hello World"})" "\n";
        QCOMPARE(result.out, expected);
    }

    void layoutLinesFromPdf()
    {
        PdfBuilder builder;
        // Hello in Helvetica is 2.278 sizes wide, 27.3 points at size 12, so it ends near 99.3 and
        // World at 104 follows after a word space. 3 Tr makes text invisible, and the mode
        // outlasts ET, which is why the next block sets 0 Tr.
        auto page = builder.addPage("BT /F1 12 Tf 72 700 Td (Hello) Tj ET\n"
                                    "BT /F1 12 Tf 104 700 Td (World) Tj ET\n"
                                    "BT /F1 12 Tf 3 Tr 200 700 Td (Hidden) Tj ET\n"
                                    "BT /F1 10 Tf 0 Tr 0 1 -1 0 300 300 Tm (Up) Tj ET\n"
                                    "BT /F1 10 Tf 0 1 -1 0 300 316 Tm (stairs) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        // Two words at 30 degrees, the second 36 points along from the first:
        // their turned boxes (not the page-aligned ones) leave a space between.
        auto slanted = builder.addPage("BT /F1 12 Tf 0.866025 0.5 -0.5 0.866025 100 300 Tm (Hello) Tj ET\n"
                                       "BT /F1 12 Tf 0.866025 0.5 -0.5 0.866025 131.1769 318 Tm (World) Tj ET");
        builder.addStandardFont(slanted, "/F1", "/Helvetica");
        auto dir = TestSupport::makeTempDir();
        const QString pdf = dir->filePath("page.pdf");
        QVERIFY(TestSupport::writeFile(pdf, builder.save()));
        const auto result = TestSupport::run(doctool(), {"pdf", "layout-lines", "--pdf", pdf, "--page", "1"});
        QCOMPARE(result.exitCode, 0);
        const QList<QJsonObject> lines = jsonLines(result.out);
        // Two lines also mean that Hidden was left out. The count is checked before the lines are
        // indexed, and the raw output is printed when it differs.
        QVERIFY2(lines.size() == 2, result.out.constData());
        QCOMPARE(lines[0].value("text").toString(), QStringLiteral("Hello World"));
        QCOMPARE(lines[0].value("size").toDouble(), 12.0);
        QCOMPARE(lines[0].value("atoms").toArray(), (QJsonArray{0, 1}));
        QCOMPARE(lines[1].value("text").toString(), QStringLiteral("Up stairs"));
        QCOMPARE(lines[1].value("angle").toDouble(), 90.0);

        const auto turned = TestSupport::run(doctool(), {"pdf", "layout-lines", "--pdf", pdf, "--page", "2"});
        QCOMPARE(turned.exitCode, 0);
        const QList<QJsonObject> turnedLines = jsonLines(turned.out);
        QVERIFY2(turnedLines.size() == 1, turned.out.constData());
        QCOMPARE(turnedLines[0].value("text").toString(), QStringLiteral("Hello World"));
        // The matrix holds the cosine and sine of 30 degrees rounded to six digits, so the angle
        // is compared with a tolerance.
        QVERIFY(std::fabs(turnedLines[0].value("angle").toDouble() - 30) < 0.01);
        // The frame box across the text is the font's height, not the page-aligned box's.
        const QJsonArray frame = turnedLines[0].value("frame").toArray();
        // The last two frame values are the bounds across the text. A page-aligned box would fail
        // here: 27.3 points at 30 degrees rise by 13.7 alone.
        QVERIFY(frame[3].toDouble() - frame[2].toDouble() < 12.5);

        QCOMPARE(TestSupport::run(doctool(), {"pdf", "layout-lines", "--pdf", pdf, "--page", "3"}).exitCode, 1);
        QCOMPARE(TestSupport::run(doctool(), {"pdf", "layout-lines", "--pdf", pdf}).exitCode, 2);
        QCOMPARE(TestSupport::run(doctool(), {"pdf", "layout-lines", "--pdf", dir->filePath("none.pdf"), "--page", "1"})
                     .exitCode,
                 1);
    }

    void layoutNative()
    {
        // Two parts of one text object with a cell border between them.
        const QByteArray spansInput = R"({"atoms":[
            {"index":0,"text":"A","corners":[[0,-2],[10,-2],[10,8],[0,8]],"size":10,"font":1,"renderMode":0,
             "partId":0,"textObject":0,"objectIndex":0,"rawBytes":"A"},
            {"index":1,"text":"B","corners":[[11,-2],[21,-2],[21,8],[11,8]],"size":10,"font":1,"renderMode":0,
             "partId":1,"textObject":0,"objectIndex":1,"rawBytes":"B"},
            {"index":2,"text":"B","corners":[[11,-2],[21,-2],[21,8],[11,8]],"size":10,"font":1,"renderMode":0,
             "partId":7,"textObject":0,"objectIndex":1,"rawBytes":"B"}],
            "barriers":[[10.5,-30,10.5,40],[-5,18,30,18],[-5,-12,30,-12]]})";
        // The third atom is a copy of B in the same place with part id 7. It must add its index to
        // B's span without repeating the letter, hence atoms 1 and 2 with the text B.
        auto result = TestSupport::run(doctool(), {"pdf", "layout-native"}, spansInput);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out,
                 QByteArray(R"({"angle":0,"atoms":[0],"barrierSplit":true,"corners":[[0,-2],[10,-2],[10,8],[0,8]],"index":0,"joined":false,"size":10,"text":"A"})"
                            "\n"
                            R"({"angle":0,"atoms":[1,2],"barrierSplit":true,"corners":[[11,-2],[21,-2],[21,8],[11,8]],"index":1,"joined":false,"size":10,"text":"B"})"
                            "\n"));
        // Without the rules they join.
        QByteArray joined = spansInput;
        // The text searched for must match the literal above exactly; otherwise nothing is
        // replaced and the rules stay. A and B are 1 unit apart, a tenth of the size, so they join
        // without a space.
        joined.replace(R"("barriers":[[10.5,-30,10.5,40],[-5,18,30,18],[-5,-12,30,-12]])", R"("barriers":[])");
        result = TestSupport::run(doctool(), {"pdf", "layout-native"}, joined);
        QCOMPARE(jsonLines(result.out).size(), 1);
        QCOMPARE(jsonLines(result.out)[0].value("text").toString(), QStringLiteral("AB"));

        // The baselines 500 and 488 are 1.2 sizes apart, the part ids follow each other and the
        // first row ends in a function word, so the rows form one paragraph, with a space at the
        // join.
        const QByteArray rowsInput = R"({"rows":[
            {"index":0,"text":"It is welded to the","corners":[[0,498],[114,498],[114,508],[0,508]],"size":10,"font":3,
             "renderMode":0,"partId":0,"lastPartId":0,"textObject":0,"lastTextObject":0,"baseline":500,"contiguous":true},
            {"index":1,"text":"flange plate","corners":[[0,486],[72,486],[72,496],[0,496]],"size":10,"font":3,
             "renderMode":0,"partId":1,"lastPartId":1,"textObject":1,"lastTextObject":1,"baseline":488,"contiguous":true}]})";
        result = TestSupport::run(doctool(), {"pdf", "layout-native", "--paragraphs"}, rowsInput);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray(R"({"rows":[0,1],"text":"It is welded to the flange plate"})" "\n"));
    }

    void textCheck()
    {
        const QByteArray input =
            R"({"source":"Remove the pump","translation":"拆下 pump","from":"en","to":"zh","protected":[],"extracted":"拆下 pump"})" "\n"
            R"({"source":"泵壳","translation":"pump casing","from":"zh-Hans","to":"en"})" "\n"
            R"({"source":"Remove it","translation":"remove it","from":"en","to":"zh"})" "\n";
        const auto result = TestSupport::run(doctool(), {"pdf", "text-check"}, input);
        QCOMPARE(result.exitCode, 0);
        // The searchable key appears only in the first result, whose input has an extracted text.
        // The third translation differs from its source in case alone and still counts as
        // unchanged.
        const QByteArray expected =
            R"({"accepted":false,"afterRetry":true,"finalRescue":"mixed","ratio":0.4,"requiresTranslation":true,"searchable":true,"unchanged":false})" "\n"
            R"({"accepted":true,"afterRetry":true,"finalRescue":"success","ratio":0,"requiresTranslation":true,"unchanged":false})" "\n"
            R"({"accepted":false,"afterRetry":false,"finalRescue":"rejected_unchanged","ratio":1,"requiresTranslation":true,"unchanged":true})" "\n";
        QCOMPARE(result.out, expected);
    }

    void badInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("lines: not JSON") << QStringList{"pdf", "layout-lines"} << QByteArray("{\n") << 1;
        QTest::newRow("lines: three corners")
            << QStringList{"pdf", "layout-lines"} << QByteArray(R"({"corners":[[0,0],[1,0],[1,1]]})") << 1;
        QTest::newRow("lines: unknown option") << QStringList{"pdf", "layout-lines", "--x"} << QByteArray() << 2;
        QTest::newRow("lines: page without pdf") << QStringList{"pdf", "layout-lines", "--page", "1"} << QByteArray() << 2;
        QTest::newRow("native: not an object") << QStringList{"pdf", "layout-native"} << QByteArray("[]") << 1;
        QTest::newRow("native: bad barrier")
            << QStringList{"pdf", "layout-native"} << QByteArray(R"({"atoms":[],"barriers":[[1,2]]})") << 1;
        // Both lists may be absent: an empty object is valid input, while an array is refused.
        QTest::newRow("native: empty") << QStringList{"pdf", "layout-native"} << QByteArray("{}") << 0;
        QTest::newRow("check: not an object") << QStringList{"pdf", "text-check"} << QByteArray("[1]") << 1;
        QTest::newRow("check: argument") << QStringList{"pdf", "text-check", "x"} << QByteArray() << 2;
    }
    void badInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        const auto result = TestSupport::run(doctool(), args, input);
        QCOMPARE(result.exitCode, exitCode);
        // A failure must leave a message on standard error; a successful run is not checked for
        // one.
        if (exitCode != 0)
            QVERIFY(!result.err.trimmed().isEmpty());
    }
};

} // namespace

std::unique_ptr<QObject> makeLayoutToolTest()
{
    return std::make_unique<LayoutToolTest>();
}

#include "tst_LayoutTool.moc"
