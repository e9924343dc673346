/*
 * Runs the cadtool program end to end: a drawing goes in, a loopback chat server plays the model,
 * and the tests judge the written DXF, the JSON on standard output, the report, the cache and the
 * requests sent. translate() starts the tool with commonArgs() plus the files of the test, and
 * dumpTexts() then lets texts be compared by entity id. The server and the temporary folder are
 * shared, so init() resets the server and tests use separate data folders where the cache matters.
 * outputsPassTheAuditor() has to run after the tests that fill m_audited.
 */
#include "TranslateTests.h"

#include "support/CadTableFixtures.h"
#include "support/ChatCompletionsServer.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <atomic>

namespace {

// The command line carries just this variable name; the key itself reaches the tool through its
// environment, in translate() and in the run that gets killed.
const QString kKeyEnv = QStringLiteral("ZVK_TEST_TRANSLATE_KEY");

// Covers three blocks of the basic plane: 泵 is U+6CF5 and counts, while kana such as バ, U+30D0, do
// not. Characters beyond U+FFFF arrive as two surrogates, and neither half lies in these ranges.
bool isHan(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF);
}

bool hasHan(const QString &text)
{
    return std::any_of(text.begin(), text.end(), isHan);
}

using ItemRewrite = std::function<bool(QJsonObject *answer, const QJsonObject &item)>; // false: drop the item

// Plays a well-behaved model: one answer per item, with the id copied so that the two can be
// matched. The rewrite runs last and sees the finished answer, so a test can overwrite the
// translation or, by returning false, leave the id out of the reply.
ChatCompletionsServer::Reply modelReply(const ChatCompletionsServer::Request &request, const ItemRewrite &rewrite = {})
{
    QJsonArray out;
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        QJsonObject answer;
        answer.insert(QStringLiteral("id"), item.value(QStringLiteral("id")));
        // The industry question travels as an ordinary item with a fixed id, and its answer is
        // JSON text inside the translated string, not a nested object.
        if (item.value(QStringLiteral("id")).toString() == QLatin1String("industry-detection")) {
            answer.insert(QStringLiteral("translated"),
                          QStringLiteral(R"({"industry_code":"general","confidence":0.5,"evidence":[]})"));
        } else {
            answer.insert(QStringLiteral("translated"),
                          TestSupport::tokenKeepingAnswer(item.value(QStringLiteral("text")).toString(),
                                      item.value(QStringLiteral("target_language")).toString(), QStringLiteral(" Rebar ")));
        }
        if (rewrite && !rewrite(&answer, item))
            continue;
        out.append(answer);
    }
    return ChatCompletionsServer::Reply::items(out);
}

// Ids and texts of the translation units ("t000123") a request carried.
QStringList unitTexts(const ChatCompletionsServer::Request &request)
{
    // Unit numbers are padded with zeros, as in t000123, so the prefix t0 separates them from the
    // industry question. An empty result therefore marks a request without drawing text, which
    // several tests rely on.
    QStringList texts;
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        if (item.value(QStringLiteral("id")).toString().startsWith(QLatin1String("t0")))
            texts.append(item.value(QStringLiteral("text")).toString());
    }
    return texts;
}

// entity id -> text, from cadtool dump.
QHash<QString, QString> dumpTexts(const QString &path)
{
    // The tool prints one JSON object per line. The empty piece after the last newline parses to
    // an empty object and is skipped, and a dump that prints nothing leaves the map empty.
    QHash<QString, QString> texts;
    const TestSupport::ProcessResult dump =
        TestSupport::run(TestSupport::binDir() + QStringLiteral("/cadtool"), {QStringLiteral("dump"), path});
    for (const QByteArray &line : dump.out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (!object.isEmpty())
            texts.insert(object.value(QStringLiteral("id")).toString(), object.value(QStringLiteral("text")).toString());
    }
    return texts;
}

// Handles listed in the unresolved-translation CSV (column 4).
QSet<QString> reportedHandles(const QString &csvPath)
{
    QSet<QString> handles;
    const QString text = QString::fromUtf8(TestSupport::readFile(csvPath).mid(3));
    // Matches one quoted cell. A doubled quote inside is part of the cell, so a text with quotes
    // or commas does not shift the columns; the doubling stays in the captured string.
    static const QRegularExpression cell(QStringLiteral("\"((?:[^\"]|\"\")*)\""));
    for (const QString &line : text.split(QLatin1Char('\n')).mid(1)) {
        QStringList cells;
        auto it = cell.globalMatch(line);
        while (it.hasNext())
            cells.append(it.next().captured(1));
        // A data row has twelve cells, which leaves out the empty piece after the last newline.
        // Handles go into a set, so two rows for one entity count once.
        if (cells.size() == 12)
            handles.insert(cells.at(3));
    }
    return handles;
}

// The texts travel through a JSON file, which keeps backslashes, MTEXT codes and Chinese
// characters out of the command line. The result is the path of the DXF, or an empty string when
// the script fails. The name decides both file names, so different drawings need different names
// in the shared folder.
QString makeDrawing(const QString &folder, const QString &name, const QStringList &texts)
{
    const QString jsonPath = QDir(folder).filePath(name + QStringLiteral(".json"));
    TestSupport::writeFile(jsonPath, QJsonDocument(QJsonArray::fromStringList(texts)).toJson());
    const QString out = QDir(folder).filePath(name + QStringLiteral(".dxf"));
    const TestSupport::ProcessResult made = TestSupport::run(
        TestSupport::python(),
        {TestSupport::sourceDir() + QStringLiteral("/tests/cad/pipeline/translate/make_drawing.py"), out, jsonPath});
    return made.exitCode == 0 ? out : QString();
}

// Errors Debian's ezdxf auditor finds in each drawing (-1 for one it cannot
// read), all in one interpreter.
QList<int> auditErrors(const QStringList &paths)
{
    // Prints one number per argument, in argument order, so result i belongs to path i. An
    // unreadable drawing still prints its -1 and does not end the loop, or the later results would
    // be lost.
    const TestSupport::ProcessResult audit = TestSupport::runPython(
        QStringLiteral("import sys, ezdxf\n"
                       "for path in sys.argv[1:]:\n"
                       "    try:\n"
                       "        print(len(ezdxf.readfile(path).audit().errors))\n"
                       "    except Exception as error:\n"
                       "        print(-1)\n"
                       "        print(path, error, file=sys.stderr)\n"),
        paths);
    QList<int> errors;
    for (const QByteArray &line : audit.out.trimmed().split('\n'))
        errors.append(line.trimmed().toInt());
    if (errors.size() != paths.size() || errors.contains(-1))
        qWarning("ezdxf audit: %s", audit.err.right(800).constData());
    return errors;
}

// The outcome of one run of the tool: exit code and streams, and the object parsed from standard
// output, which is empty when that is not a JSON object.
struct DrawingRun
{
    TestSupport::ProcessResult process;
    QJsonObject json;
};

} // namespace

// Qt Test runs the slots in the order they are declared, and outputsPassTheAuditor() depends on
// it, since it reads what earlier slots put into m_audited. The members live for the whole run, so
// a slot can meet files left by those before it.
class TranslateDrawingTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_audited; // outputs for the auditor, checked together

    // Common part of the command line, to be built while the server is up because it asks for the
    // server's URL. Callers add further options first and the input and output paths last. The CA
    // file lets the tool accept the certificate of the loopback server.
    QStringList commonArgs(const QString &from, const QString &to, const QString &dataDir) const
    {
        return {QStringLiteral("translate-drawing"), QStringLiteral("--endpoint"), m_server.url().toString(),
                QStringLiteral("--key-env"), kKeyEnv, QStringLiteral("--ca-file"),
                ChatCompletionsServer::caCertificateFile(), QStringLiteral("--from"), from, QStringLiteral("--to"), to,
                QStringLiteral("--data-dir"), dataDir};
    }

    // Waits for the tool to end. A failed run comes back like any other, with its exit code and
    // whatever JSON was printed, so tests of failures use it too.
    DrawingRun translate(const QStringList &args)
    {
        DrawingRun run;
        run.process = TestSupport::run(TestSupport::binDir() + QStringLiteral("/cadtool"), args, {}, 240000,
                                       {kKeyEnv + QStringLiteral("=sk-loopback-test")});
        run.json = QJsonDocument::fromJson(run.process.out).object();
        return run;
    }

    // Every text of the output is translated or listed in the report.
    void checkEveryTextAccounted(const QString &input, const DrawingRun &run, bool westernTarget)
    {
        // Compares by entity id, starting from the input, so entities added beside a source in
        // append or prepend mode are not judged here. A failing check returns from this helper
        // alone and the calling test goes on, though Qt still records the failure.
        const QHash<QString, QString> before = dumpTexts(input);
        const QHash<QString, QString> after = dumpTexts(run.json.value(QStringLiteral("outputPath")).toString());
        const QString report = run.json.value(QStringLiteral("unresolvedReport")).toString();
        const QSet<QString> reported = report.isEmpty() ? QSet<QString>() : reportedHandles(report);
        // The report and the JSON must agree: an empty path stands for no report and has to go
        // with a count of 0, and two unresolved entities need two different handles.
        QCOMPARE(reported.size(), run.json.value(QStringLiteral("unresolved")).toInt());
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (reported.contains(it.key()) || it.value().trimmed().isEmpty())
                continue;
            const QString translated = after.value(it.key());
            // Not reported: translated, or a text that needs no translation.
            if (translated == it.value())
                continue;
            // Left-over Han shows a half-done translation when the target is English. With Chinese
            // as the target, Han is what the translation consists of, so callers switch the check
            // off.
            if (westernTarget)
                QVERIFY2(!hasHan(translated), qPrintable(it.key() + QLatin1Char(' ') + translated));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // When a check fails in initTestCase(), Qt Test skips the test functions, so no slot meets
        // a server that did not start.
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_dir = TestSupport::makeTempDir();
    }

    void init()
    {
        // Runs before each test and before each row of a data test, so the request count starts
        // anew and a misbehaving handler of one test does not reach the next.
        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return modelReply(request); });
    }

    // The rows spread modes, languages and file versions over the fixture drawings instead of
    // trying all combinations. 2000_TS1.dxf comes twice, once per output format, to separate what
    // the format changes.
    void fixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("format");
        QTest::newRow("r11 dxf") << "r11_entities-2d.dxf" << "en" << "zh-CN" << "replace" << "dxf";
        QTest::newRow("leader dxf, append") << "2000_Leader.dxf" << "en" << "zh-CN" << "append" << "dxf";
        QTest::newRow("example 2000, prepend") << "example_2000.dxf" << "en" << "zh-CN" << "prepend" << "dxf";
        QTest::newRow("example r12") << "example_r12.dxf" << "en" << "ru" << "replace" << "dxf";
        QTest::newRow("tables") << "2000_TS1.dxf" << "en" << "zh-CN" << "replace" << "dxf";
        QTest::newRow("chinese dxf") << "2013_gh109_1.dxf" << "zh-Hans" << "en" << "replace" << "dxf";
        QTest::newRow("tables, dwg asked") << "2000_TS1.dxf" << "en" << "zh-CN" << "replace" << "dwg";
        // DWG input goes through the converter stand-in, which cannot write DWG.
        QTest::newRow("leader dwg") << "2000_Leader.dwg" << "en" << "zh-CN" << "replace" << "dxf";
        QTest::newRow("chinese dwg") << "2013_gh109_1.dwg" << "zh-Hans" << "en" << "append" << "dxf";
    }

    void fixtures()
    {
        QFETCH(QString, file);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, mode);
        QFETCH(QString, format);
        // The macro declares the local variable fixtures, the folder used in the next line, which
        // hides the slot of the same name.
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString input = QDir(fixtures).filePath(QStringLiteral("cad/") + file);
        // The full file name, extension included, goes into the output name: 2000_Leader.dxf and
        // 2000_Leader.dwg both end up as DXF and would otherwise overwrite each other before the
        // auditor reads them.
        const QString out = m_dir->filePath(QFileInfo(file).fileName() + QStringLiteral("-out.") + format);
        // A data folder per row keeps the cache of one row from answering for another.
        const QString dataDir = m_dir->filePath(QStringLiteral("data-") + QString::fromLatin1(QTest::currentDataTag()));
        QStringList args = commonArgs(from, to, dataDir);
        args << QStringLiteral("--mode") << mode << QStringLiteral("--format") << format;
        qputenv("ZVK_ODA_FILE_CONVERTER",
                (TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/odafc-standin")).toUtf8());
        const DrawingRun run = translate(args << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        QCOMPARE(run.json.value(QStringLiteral("status")).toString(), QStringLiteral("Completed"));
        // Further checks use the path the run reports, not the one asked for: when DWG cannot be
        // written, the two differ in their extension.
        const QString written = run.json.value(QStringLiteral("outputPath")).toString();
        QVERIFY(QFileInfo::exists(written));
        // keys() returns the names sorted, so the expected list is alphabetical. It is also
        // complete: a field added to or dropped from the tool's output fails here.
        QCOMPARE(run.json.keys(),
                 QStringList({QStringLiteral("elapsedMs"), QStringLiteral("errorMessage"), QStringLiteral("fromCache"),
                              QStringLiteral("industry"), QStringLiteral("outputPath"), QStringLiteral("status"),
                              QStringLiteral("texts"), QStringLiteral("translated"), QStringLiteral("unresolved"),
                              QStringLiteral("unresolvedReport"), QStringLiteral("warnings")}));
        // DWG asked from the converter stand-in, which writes none: the DXF is
        // delivered and the run says so. Texts left unresolved are counted in
        // a notice of their own.
        QJsonArray warnings = run.json.value(QStringLiteral("warnings")).toArray();
        const int unresolved = run.json.value(QStringLiteral("unresolved")).toInt();
        // The unresolved notice comes last in the list. Taking it off leaves just the other
        // warnings, so the checks below hold with or without unresolved texts.
        if (unresolved > 0) {
            QVERIFY(!warnings.isEmpty());
            QCOMPARE(warnings.last().toString(),
                     QStringLiteral("%1 of %2 texts were left unresolved (kept as source text or marked for review); "
                                    "see the unresolved report.")
                         .arg(unresolved)
                         .arg(run.json.value(QStringLiteral("texts")).toInt()));
            warnings.removeLast();
        }
        if (format == QLatin1String("dwg")) {
            QVERIFY(written.endsWith(QLatin1String(".dxf")));
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.at(0).toString().startsWith(QStringLiteral("DWG conversion failed. A translated DXF "
                                                                         "fallback was saved to ")),
                     qPrintable(warnings.at(0).toString()));
        } else {
            QCOMPARE(warnings, QJsonArray());
        }
        QVERIFY(run.json.value(QStringLiteral("texts")).toInt() > 0);
        // Progress goes to standard error, which leaves standard output as one JSON object that
        // translate() can parse.
        QVERIFY(run.process.err.contains("75 Translating"));
        // Every input passes the auditor; outputsPassTheAuditor checks the outputs.
        m_audited.append(written);
        // DWG inputs are left out of the comparison by entity. The Han check is on for English and
        // off for the Chinese and Russian targets.
        if (!file.endsWith(QLatin1String(".dwg")))
            checkEveryTextAccounted(input, run, to == QLatin1String("en"));
    }

    // A table as AutoCAD 2000 saves it keeps its cell values in the entity
    // and draws them from a block: both must carry the translation, or it
    // is gone at the table's first edit.
    void tableCellsFollowTheirDisplay_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("longCell");
        QTest::newRow("replace") << "replace" << false;
        QTest::newRow("append") << "append" << false;
        // The first cell over 250 characters, in chunks.
        QTest::newRow("replace, long cell") << "replace" << true;
        QTest::newRow("append, long cell") << "append" << true;
    }

    void tableCellsFollowTheirDisplay()
    {
        QFETCH(QString, mode);
        QFETCH(bool, longCell);
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString name = QStringLiteral("table-%1%2").arg(mode, longCell ? QStringLiteral("-long") : QString());
        QString input = QDir(fixtures).filePath(QStringLiteral("cad/2000_TS1.dxf"));
        QString firstSource = QStringLiteral("some text");
        // The long cell is made from the fixture in memory and written to the temporary folder as
        // a drawing of its own. Its text becomes the expected start of the first cell in append
        // mode.
        if (longCell) {
            const CadTableFixtures::LongCellDrawing drawing = CadTableFixtures::longCellDrawing(fixtures);
            QVERIFY(!drawing.bytes.isEmpty());
            input = m_dir->filePath(name + QStringLiteral("-in.dxf"));
            QVERIFY(TestSupport::writeFile(input, drawing.bytes));
            firstSource = drawing.text;
        }
        const QString out = m_dir->filePath(name + QStringLiteral(".dxf"));
        QStringList args = commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                      m_dir->filePath(QStringLiteral("data-") + name));
        const DrawingRun run = translate(args << QStringLiteral("--mode") << mode << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        const QHash<QString, QString> after = dumpTexts(out);
        // cell id -> the display block's MTEXT of that cell
        const QList<std::pair<QString, QString>> cells = {{QStringLiteral("236~TB0000"), QStringLiteral("245")},
                                                          {QStringLiteral("236~TB0001"), QStringLiteral("246")}};
        // Each pair joins a cell of table entity 236 to the text that displays it. In replace mode
        // the two must be equal. In append mode the cell must hold Han and still start with its
        // source; the final 0 of the id picks the first cell, and "some texst" is the spelling the
        // second cell is compared with.
        for (const auto &[cell, display] : cells) {
            const QString value = after.value(cell);
            QVERIFY2(hasHan(value), qPrintable(cell + ": " + value));
            if (mode == QLatin1String("replace"))
                QCOMPARE(value, after.value(display));
            else
                QVERIFY2(value.startsWith(cell.endsWith(QLatin1Char('0')) ? firstSource : QStringLiteral("some texst")),
                         qPrintable(value));
        }
        m_audited.append(out);
    }

    void protectedSpansAndCache()
    {
        // Four texts carry a code that has to survive unchanged; the last two are equal, so a text
        // used twice is covered too.
        const QStringList texts = {QStringLiteral("Q235B steel plate"), QStringLiteral("DN100 drain pipe"),
                                   QStringLiteral("Anchor bolt M20x1.5"), QStringLiteral("2-Φ18 mounting holes"),
                                   QStringLiteral("Pump room"), QStringLiteral("Pump room")};
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("protected"), texts);
        QVERIFY(!input.isEmpty());
        const QString dataDir = m_dir->filePath(QStringLiteral("data-protected"));
        const QString out = m_dir->filePath(QStringLiteral("protected-out.dxf"));
        const DrawingRun first = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"), dataDir)
                                           << input << out);
        QVERIFY2(first.process.exitCode == 0, QByteArray(first.process.out + first.process.err.right(1500)).constData());
        // Texts are counted per entity, so the repeated Pump room counts twice: 6, not 5.
        QCOMPARE(first.json.value(QStringLiteral("texts")).toInt(), 6);
        QCOMPARE(first.json.value(QStringLiteral("translated")).toInt(), 6);
        QCOMPARE(first.json.value(QStringLiteral("unresolvedReport")).toString(), QString());
        QStringList sent;
        for (const auto &request : m_server.requests())
            sent += unitTexts(request);
        // The model must not see the codes at all, as it cannot damage what it was not sent. The
        // same four spans are then looked for in the output, which shows that they were put back.
        for (const QString &span : {QStringLiteral("Q235B"), QStringLiteral("DN100"), QStringLiteral("M20x1.5"),
                                    QStringLiteral("2-Φ18")}) {
            QVERIFY2(!sent.join(QLatin1Char('\n')).contains(span), qPrintable(span));
        }
        const QHash<QString, QString> after = dumpTexts(out);
        QStringList outTexts = after.values();
        const QString joined = outTexts.join(QLatin1Char('\n'));
        for (const QString &span : {QStringLiteral("Q235B"), QStringLiteral("DN100"), QStringLiteral("M20x1.5"),
                                    QStringLiteral("2-Φ18")})
            QVERIFY2(joined.contains(span), qPrintable(joined));
        // Without this the checks above would also pass on an untranslated copy of the drawing.
        QVERIFY(!joined.contains(QStringLiteral("steel")));
        m_audited.append(out);

        // Same data folder: everything comes from the cache.
        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return modelReply(request); });
        // Repeats the run with the same data folder and another output path. Zero requests means
        // that the industry question is not asked again either.
        const DrawingRun second = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"), dataDir)
                                            << input << m_dir->filePath(QStringLiteral("protected-out2.dxf")));
        QVERIFY2(second.process.exitCode == 0, second.process.err.constData());
        for (const auto &request : m_server.requests())
            qWarning("second run sent: %s", request.body.left(600).constData());
        QCOMPARE(m_server.requestCount(), 0);
        QVERIFY(second.json.value(QStringLiteral("fromCache")).toInt() > 0);
        QCOMPARE(TestSupport::readFile(m_dir->filePath(QStringLiteral("protected-out2.dxf"))), TestSupport::readFile(out));
    }

    void glossaryTermsApply()
    {
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("glossary"),
                                          {QStringLiteral("Sludge hopper"), QStringLiteral("Inspection ladder")});
        const QString csv = m_dir->filePath(QStringLiteral("terms.csv"));
        // The escaped bytes are 泥斗 in UTF-8, the term looked for in the output below. The
        // languages in the row equal those of the run.
        QVERIFY(TestSupport::writeFile(csv, "sourceTerm,targetTerm,sourceLang,targetLang\n"
                                            "Sludge hopper,\xE6\xB3\xA5\xE6\x96\x97,en,zh-CN\n"));
        const QString out = m_dir->filePath(QStringLiteral("glossary-out.dxf"));
        const DrawingRun run = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-glossary")))
                                         << QStringLiteral("--glossary") << csv << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        const QStringList texts = dumpTexts(out).values();
        QVERIFY2(texts.contains(QStringLiteral("泥斗")), qPrintable(texts.join(QLatin1Char('|'))));
        QStringList sent;
        for (const auto &request : m_server.requests())
            sent += unitTexts(request);
        // A glossary term that covers the whole text settles it, so the text must not appear in a
        // request.
        QVERIFY(!sent.join(QLatin1Char('\n')).contains(QStringLiteral("Sludge")));

        // A glossary that cannot be read stops before any request.
        m_server.reset();
        const DrawingRun bad = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-glossary")))
                                         << QStringLiteral("--glossary") << m_dir->filePath(QStringLiteral("none.csv"))
                                         << input << out);
        // Exit code 2 is expected for a glossary that cannot be used, while 1 marks a run whose
        // translations failed. No request may have been made by then.
        QCOMPARE(bad.process.exitCode, 2);
        QCOMPARE(m_server.requestCount(), 0);
    }

    void badAnswersEndRepairedOrReported()
    {
        // Missing ids, broken tokens, empty strings and a 413 in the English
        // to Chinese run; Han left in the answers of the Chinese to English run.
        // None of these is in the CAD dictionary, so all go to the model.
        QStringList english = {QStringLiteral("Sludge hopper lid"), QStringLiteral("Q235B steel plate"),
                               QStringLiteral("Observation hatch cover"), QStringLiteral("Inspection ladder"),
                               QStringLiteral("Fire hydrant"), QStringLiteral("Pump room")};
        // Two texts never get an answer and one keeps losing its token: a
        // sheet of 106 texts may keep three.
        for (int i = 1; i <= 100; ++i)
            english.append(QStringLiteral("Valve chamber %1").arg(i));
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("bad"), english);
        // Without a lease policy no batch is split and sent again, so the 413
        // goes to the industry question, which the run goes on without; a 413
        // for the texts themselves fails them (modelOutageFailsTheRun).
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            if (unitTexts(request).isEmpty())
                return ChatCompletionsServer::Reply::error(413, QStringLiteral("payload too large"));
            return modelReply(request, [](QJsonObject *answer, const QJsonObject &item) {
                const QString text = item.value(QStringLiteral("text")).toString();
                if (text.contains(QStringLiteral("Sludge")))
                    return false; // always missing
                // Both words are tested so that the rule hits the protected text alone: Q235B
                // steel plate arrives as a token beside the words steel plate. The answer without
                // the token must be repaired or refused, since applying it would lose Q235B.
                if (text.contains(QStringLiteral("steel")) && text.contains(QStringLiteral("__ZVK_P")))
                    answer->insert(QStringLiteral("translated"), QStringLiteral("钢板")); // token lost
                if (text.contains(QStringLiteral("hatch")))
                    answer->insert(QStringLiteral("translated"), QString()); // always empty
                return true;
            });
        });
        const QString out = m_dir->filePath(QStringLiteral("bad-out.dxf"));
        const DrawingRun run = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-bad")))
                                         << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        // At least two: the missing answer and the empty one. The text that loses its token may
        // end either way, so it is not counted in.
        QVERIFY(run.json.value(QStringLiteral("unresolved")).toInt() >= 2);
        const QSet<QString> reported = reportedHandles(run.json.value(QStringLiteral("unresolvedReport")).toString());
        const QHash<QString, QString> before = dumpTexts(input);
        const QHash<QString, QString> after = dumpTexts(out);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const QString text = after.value(it.key());
            // These two texts cannot get a usable answer, so they have to be reported and keep
            // their source. The failure message carries the whole report, as the entity id alone
            // explains little.
            if (it.value().contains(QStringLiteral("Sludge")) || it.value().contains(QStringLiteral("hatch"))) {
                QVERIFY2(reported.contains(it.key()),
                         QByteArray(it.key().toUtf8() + ' ' + after.value(it.key()).toUtf8() + '\n'
                                    + TestSupport::readFile(run.json.value(QStringLiteral("unresolvedReport")).toString()))
                             .constData());
                QCOMPARE(text, it.value()); // source kept, never an empty text
            } else if (!reported.contains(it.key())) {
                // Unreported means done: the text has changed and is not blank. An unresolved text
                // that is missing from the report would fail here.
                QVERIFY2(text != it.value() && !text.trimmed().isEmpty(), qPrintable(text));
            }
            if (it.value().contains(QStringLiteral("Q235B")))
                QVERIFY2(text.startsWith(QStringLiteral("Q235B")), qPrintable(text));
        }

        const QStringList chinese = {QStringLiteral("钢筋HRB400"), QStringLiteral("水泵房"), QStringLiteral("消火栓"),
                                     QStringLiteral("控制柜 KZ-1")};
        const QString chineseInput = makeDrawing(m_dir->path(), QStringLiteral("han"), chinese);
        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            return modelReply(request, [](QJsonObject *answer, const QJsonObject &item) {
                // 泵 occurs in 水泵房 alone. Its answer is the same at each attempt, so the text stays
                // unresolved while the other three can be translated.
                if (item.value(QStringLiteral("text")).toString().contains(QStringLiteral("泵")))
                    answer->insert(QStringLiteral("translated"), QStringLiteral("Water 泵房")); // Han left
                return true;
            });
        });
        const DrawingRun han = translate(commonArgs(QStringLiteral("zh-Hans"), QStringLiteral("en"),
                                                    m_dir->filePath(QStringLiteral("data-han")))
                                         << chineseInput << m_dir->filePath(QStringLiteral("han-out.dxf")));
        QVERIFY2(han.process.exitCode == 0, han.process.err.constData());
        checkEveryTextAccounted(chineseInput, han, true);
        QVERIFY(han.json.value(QStringLiteral("unresolved")).toInt() >= 1);
    }

    void failuresAboveTheLimitWriteNothing()
    {
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("refused"),
                                          {QStringLiteral("Gate valve"), QStringLiteral("Pump room"),
                                           QStringLiteral("Fire hydrant")});
        // Every request is refused, the industry question too, so all three texts fail and the
        // failure limit is passed.
        m_server.setHandler([](const ChatCompletionsServer::Request &) {
            return ChatCompletionsServer::Reply::error(401, QStringLiteral("invalid key"));
        });
        const QString out = m_dir->filePath(QStringLiteral("refused-out.dxf"));
        const DrawingRun run = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-refused")))
                                         << input << out);
        QCOMPARE(run.process.exitCode, 1);
        QCOMPARE(run.json.value(QStringLiteral("status")).toString(), QStringLiteral("Failed"));
        QVERIFY(!run.json.value(QStringLiteral("errorMessage")).toString().isEmpty());
        QVERIFY(!QFileInfo::exists(out));
    }

    // Notes of a sheet translated before: an English line over a Chinese one
    // that alone gives a standard and a diameter, a Chinese note whose code
    // and diameter read like English letters, and a note already in both
    // languages, which needs nothing beside it.
    void mixedScriptMtextKeepsEveryLine_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("replace") << "replace";
        QTest::newRow("append") << "append";
    }

    void mixedScriptMtextKeepsEveryLine()
    {
        QFETCH(QString, mode);
        // %%c20 appears four times in these six texts: once in the scale note, once in the
        // material note and twice in the last one. The count at the end of the test builds on
        // that.
        const QStringList texts = {QStringLiteral("水泵房"),
                                   QStringLiteral("\\A1;DO NOT SCALE DRAWING\\P\\H0.7x;焊缝探伤按 GB/T 11345\\~%%c20"),
                                   QStringLiteral("总平面图"), QStringLiteral("备注\\P材料：Q235B %%c20"),
                                   QStringLiteral("阀门"), QStringLiteral("{\\H0.7x;孔 %%c20}\\PHole %%c20")};
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("mixed-") + mode, texts);
        QVERIFY(!input.isEmpty());
        const QString out = m_dir->filePath(QStringLiteral("mixed-%1-out.dxf").arg(mode));
        const DrawingRun run = translate(commonArgs(QStringLiteral("zh-CN"), QStringLiteral("en"),
                                                    m_dir->filePath(QStringLiteral("data-mixed-") + mode))
                                         << QStringLiteral("--mode") << mode << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        QCOMPARE(run.json.value(QStringLiteral("unresolved")).toInt(), 0);
        const QHash<QString, QString> before = dumpTexts(input);
        const QHash<QString, QString> after = dumpTexts(out);
        // The English of each note: the text itself, or the one added beside it.
        QStringList english;
        // In replace mode the translation sits in the same entity, so the input's ids lead to it.
        // In append mode those ids must still hold the source, and an id unknown to the input is
        // an added translation.
        if (mode == QLatin1String("replace")) {
            for (auto it = before.cbegin(); it != before.cend(); ++it)
                english.append(after.value(it.key()));
        } else {
            for (auto it = after.cbegin(); it != after.cend(); ++it) {
                if (before.contains(it.key()))
                    QCOMPARE(it.value(), before.value(it.key()));
                else
                    english.append(it.value());
            }
            // Six notes give five additions: the last note has its English line already.
            QCOMPARE(english.size(), before.size() - 1); // one translation each, no copy of a source
        }
        const QString joined = english.join(QLatin1Char('\n'));
        for (const QString &text : std::as_const(english))
            QVERIFY2(!hasHan(text), qPrintable(joined));
        for (const char *kept : {"DO NOT SCALE DRAWING", "GB/T 11345", "Q235B"})
            QVERIFY2(joined.contains(QLatin1String(kept)), qPrintable(joined));
        // The diameter may be written in three ways, so the three counts are added. Replace gives
        // 1 + 1 + 1 = 3, since the bilingual note is left with its English line; append gives 2,
        // since that note has no addition.
        QCOMPARE(joined.count(QStringLiteral("%%c20")) + joined.count(QStringLiteral("\\U+00D8")) + joined.count(QChar(0xD8)),
                 mode == QLatin1String("replace") ? 3 : 2);
        m_audited.append(out);
    }

    // Sheets of geometry alone, and one whose only texts are figures.
    void drawingWithoutText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("texts");
        // An empty texts column means geometry alone. Otherwise semicolons separate the figures,
        // so 1200;%%c20;3x45%%d gives three text entities.
        QTest::newRow("R2010, replace") << "R2010" << "replace" << "";
        QTest::newRow("R2010, append") << "R2010" << "append" << "";
        QTest::newRow("R12, replace") << "R12" << "replace" << "";
        QTest::newRow("figures only, replace") << "R2010" << "replace" << "1200;%%c20;3x45%%d";
        QTest::newRow("figures only, prepend") << "R2010" << "prepend" << "1200;%%c20;3x45%%d";
    }

    void drawingWithoutText()
    {
        QFETCH(QString, version);
        QFETCH(QString, mode);
        QFETCH(QString, texts);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W+")), QStringLiteral("-"));
        const QString input = m_dir->filePath(QStringLiteral("plain-%1.dxf").arg(tag));
        // The polyline is left out for R12, whose format has no LWPOLYLINE entity. Empty pieces of
        // the split are dropped, so an empty argument adds no text.
        const TestSupport::ProcessResult made = TestSupport::runPython(
            QStringLiteral("import sys, ezdxf\n"
                           "doc = ezdxf.new(sys.argv[2])\n"
                           "msp = doc.modelspace()\n"
                           "msp.add_line((0, 0), (100, 0))\n"
                           "msp.add_circle((50, 50), 20)\n"
                           "msp.add_lwpolyline([(0, 0), (10, 10), (20, 0)]) if sys.argv[2] != 'R12' else None\n"
                           "for i, text in enumerate(t for t in sys.argv[3].split(';') if t):\n"
                           "    msp.add_text(text, dxfattribs={'height': 2.5, 'insert': (0, i * 5)})\n"
                           "doc.saveas(sys.argv[1])\n"),
            {input, version, texts});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const QString out = m_dir->filePath(QStringLiteral("plain-%1-out.dxf").arg(tag));
        m_server.reset();
        const DrawingRun run = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-plain")))
                                         << QStringLiteral("--mode") << mode << input << out);
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        QCOMPARE(run.json.value(QStringLiteral("status")).toString(), QStringLiteral("Completed"));
        QCOMPARE(run.json.value(QStringLiteral("errorMessage")).toString(), QString());
        QCOMPARE(run.json.value(QStringLiteral("outputPath")).toString(), out);
        QCOMPARE(run.json.value(QStringLiteral("texts")).toInt(), texts.isEmpty() ? 0 : 3);
        QCOMPARE(run.json.value(QStringLiteral("unresolved")).toInt(), 0);
        // With nothing to translate, the output is the input byte for byte, in the append and
        // prepend modes too.
        QCOMPARE(TestSupport::readFile(out), TestSupport::readFile(input));
        for (const auto &request : m_server.requests())
            QCOMPARE(unitTexts(request), QStringList()); // at most the industry question
    }

    // A model that never answers usefully: the run fails and writes nothing,
    // whatever the shape of the outage.
    void modelOutageFailsTheRun_data()
    {
        QTest::addColumn<int>("outage");
        QTest::newRow("connections dropped") << 0;
        QTest::newRow("429 for ever") << 1;
        QTest::newRow("reply not JSON") << 2;
        QTest::newRow("content not JSON") << 3;
    }

    void modelOutageFailsTheRun()
    {
        QFETCH(int, outage);
        QStringList texts;
        for (const char *text : {"Gate valve", "Pump room", "Fire hydrant", "Sludge hopper", "Inspection ladder",
                                 "Control cabinet", "Drain pipe", "Vent stack", "Water tank", "Heat exchanger"})
            texts.append(QLatin1String(text));
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("outage"), texts);
        QVERIFY(!input.isEmpty());
        // One handler covers the four shapes, chosen by number. Case 2 breaks the reply itself,
        // cut off in the middle of the JSON; the default sends a well-formed reply whose content
        // is prose, so the two fail at different depths of the parsing.
        m_server.setHandler([outage](const ChatCompletionsServer::Request &) {
            switch (outage) {
            case 0:
                return ChatCompletionsServer::Reply::dropped();
            case 1:
                return ChatCompletionsServer::Reply::error(429, QStringLiteral("rate limit reached"));
            case 2:
                return ChatCompletionsServer::Reply(LoopbackHttpsServer::Reply::json(200, "{\"choices\": [tru"));
            default:
                return ChatCompletionsServer::Reply::completion(QStringLiteral("Here are the translations: ..."));
            }
        });
        const QString out = m_dir->filePath(QStringLiteral("outage-%1-out.dxf").arg(outage));
        const DrawingRun run = translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                    m_dir->filePath(QStringLiteral("data-outage-%1").arg(outage)))
                                         << input << out);
        QCOMPARE(run.process.exitCode, 1);
        QCOMPARE(run.json.value(QStringLiteral("status")).toString(), QStringLiteral("Failed"));
        const QString message = run.json.value(QStringLiteral("errorMessage")).toString();
        QVERIFY2(message.contains(QStringLiteral("text translations failed. No output was written.")), qPrintable(message));
        // The message must name the failed translations, not a used-up budget, which would point
        // the reader away from the outage.
        QVERIFY2(!message.contains(QStringLiteral("budget")), qPrintable(message));
        QCOMPARE(run.json.value(QStringLiteral("outputPath")).toString(), QString());
        QVERIFY(!QFileInfo::exists(out));
        // Shows that the run failed on the model's answers and not before it asked.
        QVERIFY(m_server.requestCount() > 0);
    }

    // Answers the rules refuse (another language, broken placeholders) are
    // retried, then held against the failure limit like unanswered texts: a
    // sheet where many stay refused is not written; one within the limit is,
    // with a warning that counts what was left unresolved.
    void refusedAnswersCountTowardTheLimit_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("bad");     // pattern of the texts that get the bad answer
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("completes");
        // 64 distinct labels of three words, none a dictionary entry.
        QStringList labels;
        // Eight parts by eight places, grouped by part. Valve, Pump and Tank are the first 24
        // labels, which the patterns of two rows below pick out.
        for (const char *part : {"Valve", "Pump", "Tank", "Pipe", "Fan", "Duct", "Drain", "Vent"}) {
            for (const char *place : {"chamber", "room", "cover", "support", "outlet", "inlet", "header", "base"})
                labels.append(QStringLiteral("%1 %2 assembly").arg(QLatin1String(part), QLatin1String(place)));
        }
        const QStringList chinese = {QStringLiteral("水泵房控制室"), QStringLiteral("消防水池补水"),
                                     QStringLiteral("配电箱安装位置"), QStringLiteral("冷却塔补水管道"),
                                     QStringLiteral("排水沟盖板做法")};
        QTest::newRow("Cyrillic for English, three of five")
            << "zh-Hans" << "en" << chinese << QStringLiteral("水") << QStringLiteral("Насосная станция охлаждения")
            << false;
        QTest::newRow("katakana for Chinese, 24 of 64")
            << "en" << "zh-CN" << labels << QStringLiteral("^(Valve|Pump|Tank)") << QStringLiteral("バルブチャンバーの排水")
            << false;
        // The protection recovery of a lost token is a retry too, which the
        // budget of a run without a lease policy refuses.
        QStringList sized;
        // Gives each label a size of its own, from DN50 to DN365 for the 64 labels. The size is
        // protected, so the fixed answer is refused for its missing token and not for its
        // language, which is Chinese as asked.
        for (qsizetype i = 0; i < labels.size(); ++i)
            sized.append(labels.at(i) + QStringLiteral(" DN%1").arg(50 + 5 * i));
        QTest::newRow("tokens lost in 24 of 64") << "en" << "zh-CN" << sized << QStringLiteral("^(Valve|Pump|Tank)")
                                                 << QStringLiteral("钢板") << false;
        // One refusal in 65 texts is about 1.5 percent and stays within the limit, against 24 of
        // 64, or 37.5 percent, in the two rows above.
        QTest::newRow("katakana for Chinese, one of 65")
            << "en" << "zh-CN" << (QStringList(labels) << QStringLiteral("Sludge hopper inspection lid"))
            << QStringLiteral("Sludge") << QStringLiteral("スラッジホッパー点検蓋") << true;
    }

    void refusedAnswersCountTowardTheLimit()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, texts);
        QFETCH(QString, bad);
        QFETCH(QString, answer);
        QFETCH(bool, completes);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("refused-") + tag, texts);
        QVERIFY(!input.isEmpty());
        const QRegularExpression badText(bad);
        // Pattern and answer are captured by value and the choice depends on the text alone, so a
        // retry gets the same bad answer again. The id check keeps the industry question out of
        // it.
        m_server.setHandler([badText, answer](const ChatCompletionsServer::Request &request) {
            return modelReply(request, [&](QJsonObject *reply, const QJsonObject &item) {
                if (item.value(QStringLiteral("id")).toString().startsWith(QLatin1String("t0"))
                    && badText.match(item.value(QStringLiteral("text")).toString()).hasMatch())
                    reply->insert(QStringLiteral("translated"), answer);
                return true;
            });
        });
        const QString out = m_dir->filePath(QStringLiteral("refused-") + tag + QStringLiteral("-out.dxf"));
        const DrawingRun run =
            translate(commonArgs(from, to, m_dir->filePath(QStringLiteral("data-refused-") + tag)) << input << out);
        const QString message = run.json.value(QStringLiteral("errorMessage")).toString();
        if (!completes) {
            // QFAIL instead of a comparison, so that the message can show the output and the
            // report of a run that completed against expectation.
            if (run.process.exitCode != 1)
                QFAIL(QByteArray(run.process.out
                                 + TestSupport::readFile(run.json.value(QStringLiteral("unresolvedReport")).toString()))
                          .constData());
            QCOMPARE(run.json.value(QStringLiteral("status")).toString(), QStringLiteral("Failed"));
            QVERIFY2(message.contains(QStringLiteral("text translations failed. No output was written.")),
                     qPrintable(message));
            QVERIFY(!QFileInfo::exists(out));
            return;
        }
        QVERIFY2(run.process.exitCode == 0, QByteArray(run.process.out + run.process.err.right(1500)).constData());
        QCOMPARE(run.json.value(QStringLiteral("unresolved")).toInt(), 1);
        const QJsonArray warnings = run.json.value(QStringLiteral("warnings")).toArray();
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings.at(0).toString(),
                 QStringLiteral("1 of %1 texts were left unresolved (kept as source text or marked for review); "
                                "see the unresolved report.")
                     .arg(run.json.value(QStringLiteral("texts")).toInt()));
        // The refused text keeps its source; no katakana reaches the drawing.
        const QHash<QString, QString> after = dumpTexts(out);
        for (const QString &text : after)
            QVERIFY2(!text.contains(QStringLiteral("スラッジ")), qPrintable(text));
    }

    // A cache file overwritten with garbage is set aside, once, and caching
    // works again from the next run on.
    void damagedCacheIsReplaced()
    {
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("cached"),
                                          {QStringLiteral("Gate valve"), QStringLiteral("Pump room")});
        const QString dataDir = m_dir->filePath(QStringLiteral("data-damaged"));
        QVERIFY(QDir().mkpath(dataDir));
        QVERIFY(TestSupport::writeFile(QDir(dataDir).filePath(QStringLiteral("translation-cache.sqlite")),
                                       QByteArray(64 * 1024, '\x5a')));
        // Both runs share input and data folder and differ in the output name, so the second finds
        // the cache that the first one left.
        const auto run = [&](const QString &name) {
            return translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"), dataDir)
                             << input << m_dir->filePath(name));
        };
        const DrawingRun first = run(QStringLiteral("cached-1.dxf"));
        QVERIFY2(first.process.exitCode == 0, QByteArray(first.process.out + first.process.err.right(1500)).constData());
        const QJsonArray warnings = first.json.value(QStringLiteral("warnings")).toArray();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.at(0).toString().contains(QStringLiteral("was damaged")), qPrintable(warnings.at(0).toString()));
        const QStringList aside =
            QDir(dataDir).entryList({QStringLiteral("translation-cache.damaged-*.sqlite")}, QDir::Files);
        // One file is set aside, with its 65536 bytes unchanged: the damaged cache is moved, not
        // deleted or repaired.
        QCOMPARE(aside.size(), 1);
        QCOMPARE(TestSupport::readFile(QDir(dataDir).filePath(aside.first())), QByteArray(64 * 1024, '\x5a'));

        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return modelReply(request); });
        const DrawingRun second = run(QStringLiteral("cached-2.dxf"));
        QVERIFY2(second.process.exitCode == 0, second.process.err.constData());
        // No warning this time, and no requests: the first run has already stored its translations
        // in the new cache.
        QCOMPARE(second.json.value(QStringLiteral("warnings")).toArray(), QJsonArray());
        QVERIFY(second.json.value(QStringLiteral("fromCache")).toInt() > 0);
        QCOMPARE(m_server.requestCount(), 0);
    }

    void outputsPassTheAuditor()
    {
        // The nine rows of fixtures() alone reach this number. It guards against an audit of an
        // empty list, which would pass without looking at a drawing.
        QVERIFY(m_audited.size() >= 9);
        const QList<int> errors = auditErrors(m_audited);
        QCOMPARE(errors.size(), m_audited.size());
        for (qsizetype i = 0; i < errors.size(); ++i)
            QVERIFY2(errors.at(i) == 0, qPrintable(m_audited.at(i)));
    }

    void killedRunResumesFromRecoveryRecords()
    {
        // 150 distinct texts: 5 batches of 30. The first two batches are
        // answered, the rest never; the run is then killed.
        const QStringList first = {QStringLiteral("Gate"), QStringLiteral("Check"), QStringLiteral("Ball"),
                                   QStringLiteral("Globe"), QStringLiteral("Needle"), QStringLiteral("Relief"),
                                   QStringLiteral("Butterfly"), QStringLiteral("Plug"), QStringLiteral("Diaphragm"),
                                   QStringLiteral("Pinch"), QStringLiteral("Control"), QStringLiteral("Drain"),
                                   QStringLiteral("Vent"), QStringLiteral("Safety"), QStringLiteral("Bypass")};
        const QStringList second = {QStringLiteral("valve"), QStringLiteral("pump"), QStringLiteral("tank"),
                                    QStringLiteral("filter"), QStringLiteral("strainer"), QStringLiteral("heater"),
                                    QStringLiteral("cooler"), QStringLiteral("meter"), QStringLiteral("panel"),
                                    QStringLiteral("damper")};
        QStringList texts;
        // Combines 15 words with 10, which gives 150 texts without a repeat, so each can be
        // recognised in the requests.
        for (const QString &a : first) {
            for (const QString &b : second)
                texts.append(a + QLatin1Char(' ') + b);
        }
        const QString input = makeDrawing(m_dir->path(), QStringLiteral("resume"), texts);
        const QString dataDir = m_dir->filePath(QStringLiteral("data-resume"));
        const QString out = m_dir->filePath(QStringLiteral("resume-out.dxf"));

        // The handler and the test body both use answered while the tool runs, so both take this
        // lock.
        QMutex mutex;
        QStringList answered;
        m_server.setHandler([&](const ChatCompletionsServer::Request &request) {
            const QStringList units = unitTexts(request);
            QMutexLocker locker(&mutex);
            // Two batches of 30 units make 60; from there on requests with units hang. The
            // industry question has no units and is answered at any time. Test and update happen
            // under one lock, so two requests at once cannot both slip past the limit.
            if (!units.isEmpty() && answered.size() >= 60) {
                ChatCompletionsServer::Reply never;
                never.never = true;
                return never;
            }
            answered += units;
            return modelReply(request);
        });
        // translate() would wait for the end of the run, so the process is started by hand to
        // leave room for killing it. The environment is a full copy plus the key, because
        // setProcessEnvironment() replaces the inherited one.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kKeyEnv, QStringLiteral("sk-loopback-test"));
        process.setProcessEnvironment(environment);
        process.start(TestSupport::binDir() + QStringLiteral("/cadtool"),
                      commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"), dataDir) << input << out);
        QVERIFY(process.waitForStarted());
        // First wait: the server has given out 60 answers. The tool may not have stored them yet,
        // which is what the second wait is for.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QMutexLocker locker(&mutex);
                return answered.size() >= 60;
            }(),
            60000);
        // The tool has written the recovery records of the finished batches.
        // A run that gave up on the unanswered batch and ended by itself has
        // moved them to the cache on its way out.
        const int answeredCount = [&] {
            QMutexLocker locker(&mutex);
            return int(answered.size());
        }();
        const QString cacheFile = QDir(dataDir).filePath(QStringLiteral("translation-cache.sqlite"));
        const auto recoveryRecords = [&] {
            // Looks into the database from outside while the tool may be writing, read-only and
            // with a timeout for locks. If the file or the table is not there yet, the output is
            // empty and toInt() gives 0, so the wait simply goes on.
            return TestSupport::run(QStringLiteral("sqlite3"),
                                    {QStringLiteral("-readonly"), QStringLiteral("-cmd"),
                                     QStringLiteral(".timeout 2000"), cacheFile,
                                     QStringLiteral("SELECT COUNT(*) FROM translation_recovery")})
                .out.trimmed()
                .toInt();
        };
        // The state is tested first, so a run that has already ended is not asked for recovery
        // records it has moved to the cache.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning || recoveryRecords() >= answeredCount,
                                 3 * TestSupport::kEventWaitMs); // only caps a hang
        // On a slow machine the tool may have given up on the unanswered
        // batch by now; a run that ended by itself is as good as killed.
        if (process.state() != QProcess::NotRunning) {
            process.kill(); // SIGKILL
            QVERIFY(process.waitForFinished());
        }
        QVERIFY(!QFileInfo::exists(out));

        m_server.reset();
        // Replaces the handler that holds references to the local mutex and list, which go away at
        // the end of the slot.
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return modelReply(request); });
        const DrawingRun resumed =
            translate(commonArgs(QStringLiteral("en"), QStringLiteral("zh-CN"), dataDir) << input << out);
        QVERIFY2(resumed.process.exitCode == 0, resumed.process.err.constData());
        QStringList resent;
        for (const auto &request : m_server.requests())
            resent += unitTexts(request);
        // With 60 texts answered, the resumed run should send the other 90 and none of these. The
        // check for an empty list catches a run that sent nothing, which the loop would let
        // through.
        const QSet<QString> done(answered.begin(), answered.end());
        for (const QString &text : std::as_const(resent))
            QVERIFY2(!done.contains(text), qPrintable(text));
        QVERIFY(!resent.isEmpty());
        // The texts served from storage equal the ones answered before the kill, 60 with two full
        // batches; a lower number would mean lost work.
        QCOMPARE(resumed.json.value(QStringLiteral("fromCache")).toInt(), int(answered.size()));
    }
};

// Keeps the class private to this source; the returned pointer owns the test.
std::unique_ptr<QObject> makeTranslateDrawingTest()
{
    return std::make_unique<TranslateDrawingTest>();
}

#include "tst_TranslateDrawing.moc"
