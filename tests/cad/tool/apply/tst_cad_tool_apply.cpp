// `cadtool apply` reads the translation map the way QJsonDocument does,
// whatever spelling the JSON takes, and refuses what QJsonDocument refuses.

#include "cad/dxf/NativeDxfParser.h"

#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// JSON written with ' for " to keep the rows readable.
QByteArray json(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// The result line without the fields that differ from run to run.
QByteArray resultLine(const QByteArray &out)
{
    QJsonObject line = QJsonDocument::fromJson(out).object();
    line.remove(QStringLiteral("outputPath"));
    line.remove(QStringLiteral("elapsedMs"));
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

} // namespace

class CadToolApplyTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_input;
    QString m_first;
    QString m_second;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QByteArray withIds(QByteArray text) const
    {
        return text.replace("%1", m_first.toUtf8()).replace("%2", m_second.toUtf8());
    }

    TestSupport::ProcessResult apply(const QByteArray &map, const QString &output) const
    {
        const QString mapPath = path(QStringLiteral("map.json"));
        TestSupport::writeFile(mapPath, map);
        return TestSupport::run(TestSupport::binDir() + QStringLiteral("/cadtool"),
                                {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
                                 QStringLiteral("--translations"), mapPath, m_input, output});
    }

private Q_SLOTS:
    void initTestCase()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        m_dir = TestSupport::makeTempDir();
        m_input = fixtures + QStringLiteral("/cad/2000_Leader.dxf");
        const ParseResult parse = NativeDxfParser().parse(m_input);
        QVERIFY(parse.success);
        QVERIFY(parse.entities.size() >= 2);
        m_first = parse.entities.at(0).id;
        m_second = parse.entities.at(1).id;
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
        QTest::newRow("UTF-8 of every length") << json("{'%2':'ü','%1':'é阀😀\\n z 😀'}");
        QTest::newRow("surrogate pair") << json("{'%1':'\\ud83d\\ude00 pipe','%2':'\\uD800'}");
        QTest::newRow("non-ASCII key") << json("{'é':'x','%1':'阀门'}");
        QTest::newRow("escaped key") << json("{'\\u0041%1':'x','%2':'y'}");
        QTest::newRow("raw control character") << QByteArray("{\"%1\":\"a\x01z\"}");
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"%1\":\"阀门\"}");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("unknown escape taken literally") << json("{'%1':'\\q'}");
        QTest::newRow("empty text") << json("{'%1':''}");
    }
    void sameAsQtReading()
    {
        QFETCH(QByteArray, json);
        const QByteArray map = withIds(json);
        QJsonParseError error;
        const QJsonDocument reference = QJsonDocument::fromJson(map, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);

        const QString spelledPath = path(QStringLiteral("spelled.dxf"));
        const QString qtPath = path(QStringLiteral("qt.dxf"));
        QFile::remove(spelledPath);
        QFile::remove(qtPath);
        const TestSupport::ProcessResult spelled = apply(map, spelledPath);
        const TestSupport::ProcessResult canonical =
            apply(QJsonDocument(reference.object()).toJson(QJsonDocument::Compact), qtPath);
        QCOMPARE(spelled.exitCode, canonical.exitCode);
        QCOMPARE(resultLine(spelled.out), resultLine(canonical.out));
        QCOMPARE(QFile::exists(spelledPath), QFile::exists(qtPath));
        QVERIFY(TestSupport::readFile(spelledPath) == TestSupport::readFile(qtPath));
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("number") << json("{'%1':5}") << QByteArray("The translation of %1 is not a string.");
        QTest::newRow("null") << json("{'%1':'x','%2':null}")
                              << QByteArray("The translation of %2 is not a string.");
        QTest::newRow("array") << json("['%1']") << QByteArray("is not a JSON object");
        QTest::newRow("trailing text") << json("{'%1':'x'} x") << QByteArray("is not a JSON object");
        QTest::newRow("trailing comma") << json("{'%1':'x',}") << QByteArray("is not a JSON object");
        QTest::newRow("unterminated") << json("{'%1':'x") << QByteArray("is not a JSON object");
        QTest::newRow("short unicode escape") << json("{'%1':'\\u12'}") << QByteArray("is not a JSON object");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"%1\":\"\xff\"}") << QByteArray("is not a JSON object");
        QTest::newRow("empty file") << QByteArray() << QByteArray("is not a JSON object");
    }
    void refused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, message);
        const QByteArray map = withIds(json);
        const QString output = path(QStringLiteral("refused.dxf"));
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
        QTest::addColumn<bool>("inputExists");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no map file") << false << QByteArray() << true << QByteArray("Cannot read");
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
        const QString mapPath = path(QStringLiteral("fault.json"));
        QFile::remove(mapPath);
        if (mapExists)
            TestSupport::writeFile(mapPath, withIds(json));
        const QString input = inputExists ? m_input : path(QStringLiteral("missing.dxf"));
        const QString output = path(QStringLiteral("fault.dxf"));
        QFile::remove(output);
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
             QStringLiteral("--translations"), mapPath, input, output});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(withIds(message)), run.err.constData());
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(output));
    }
};

QTEST_GUILESS_MAIN(CadToolApplyTest)
#include "tst_cad_tool_apply.moc"
