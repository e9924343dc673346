// cadtool plan and cadtool lookup --industry, run as real processes.

#include "PlannerTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"
#include "translation/resources/GlossaryCsvCodec.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

namespace {

QString cadtool()
{
    return TestSupport::binDir() + QStringLiteral("/cadtool");
}

// The tool is told this name through --key-env and reads the key itself from its environment.
const QString kKeyVariable = QStringLiteral("ZVK_PLAN_TEST_KEY");

// Returns NAME=value entries to add to the child's environment. The path lies in the source tree,
// so the run does not depend on a converter configured on the machine.
QStringList converterEnv()
{
    return {QStringLiteral("ZVK_ODA_FILE_CONVERTER=") + TestSupport::sourceDir()
            + QStringLiteral("/tools/odafc-standin/odafc-standin")};
}

// Output that is not a JSON object gives an empty object, whose numbers all read as 0. Check the
// exit code first, or compare values in a way that zeros cannot satisfy.
QJsonObject planOf(const TestSupport::ProcessResult &run)
{
    return QJsonDocument::fromJson(run.out).object();
}

} // namespace

// Starts the built cadtool binary for each case and judges it by exit code, standard output and
// standard error, so argument parsing and printing are tested along with the planning.
class CadToolPlanTest : public QObject
{
    Q_OBJECT

private:
    ChatCompletionsServer m_server;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // A failure here makes Qt Test skip the test functions of this class, so they can take a
        // running server for granted.
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    void everyFixture_data()
    {
        QTest::addColumn<QString>("path");
        const QString fixtures = TestSupport::fixturesDir();
        if (fixtures.isEmpty())
            QSKIP("shared fixtures are missing");
        const QDir dir(fixtures + QStringLiteral("/cad"));
        // Rows come from the directory listing, so a drawing added to the fixtures is tested
        // without a change here. Sorting by name keeps the row order stable.
        for (const QString &name : dir.entryList({QStringLiteral("*.dxf"), QStringLiteral("*.dwg")}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }

    void everyFixture()
    {
        QFETCH(QString, path);
        const TestSupport::ProcessResult run = TestSupport::run(
            cadtool(), {QStringLiteral("plan"), QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                        QStringLiteral("zh-CN"), path},
            {}, 120000, converterEnv());
        // Checked before the output is parsed, so a failed run shows the tool's own error rather
        // than a missing key.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The plan must be printed as a single line, ended by its only newline.
        QCOMPARE(run.out.count('\n'), 1);
        const QJsonObject plan = planOf(run);
        QStringList keys = plan.keys();
        // QJsonObject returns its keys sorted, hence the alphabetical list. The comparison is
        // exact, so adding a field to the output means adding it here.
        QCOMPARE(keys, (QStringList{QStringLiteral("directResults"), QStringLiteral("groups"), QStringLiteral("industry"),
                                    QStringLiteral("protectedTexts"), QStringLiteral("requestList"),
                                    QStringLiteral("requests"), QStringLiteral("texts")}));
        // No endpoint was given, so there is nothing to detect an industry with and the fields
        // keep their neutral values.
        QCOMPARE(plan.value(QStringLiteral("industry")).toObject(),
                 (QJsonObject{{QStringLiteral("code"), QString()}, {QStringLiteral("confidence"), 0},
                              {QStringLiteral("applied"), false}}));
        const QJsonArray requests = plan.value(QStringLiteral("requestList")).toArray();
        QCOMPARE(requests.size(), plan.value(QStringLiteral("requests")).toInt());
        // Every text is answered once: directly, or by exactly one request.
        QSet<QString> ids;
        // Starts from the direct results and adds one per entity id in the requests. With 3 direct
        // results and two requests holding 2 and 1 ids, placed ends at 6, which must equal
        // "texts".
        int placed = plan.value(QStringLiteral("directResults")).toInt();
        for (const QJsonValue &value : requests) {
            const QJsonObject request = value.toObject();
            QCOMPARE(request.keys(), (QStringList{QStringLiteral("context"), QStringLiteral("entityIds"),
                                                  QStringLiteral("id"), QStringLiteral("text")}));
            for (const QJsonValue &id : request.value(QStringLiteral("entityIds")).toArray()) {
                // The set spans all requests of the plan. Without it, an entity listed twice could
                // make up for one that was left out, and the total would still match.
                QVERIFY(!ids.contains(id.toString()));
                ids.insert(id.toString());
                ++placed;
            }
        }
        QCOMPARE(placed, plan.value(QStringLiteral("texts")).toInt());
        // An upper bound only: a protected text counts among the direct results, next to those
        // answered in other ways.
        QVERIFY(plan.value(QStringLiteral("protectedTexts")).toInt() <= plan.value(QStringLiteral("directResults")).toInt());
    }

    // Plans the same drawing three times: plain, with a one-term glossary, and with an endpoint
    // that detects the industry.
    void glossaryAndIndustry()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const auto dir = TestSupport::makeTempDir();
        GlossaryTerm term;
        term.sourceTerm = QStringLiteral("valoro");
        term.targetTerm = QStringLiteral("数值");
        term.sourceLang = QStringLiteral("en");
        term.targetLang = QStringLiteral("zh-CN");
        term.matchMode = QStringLiteral("whole");
        const QString csv = dir->filePath(QStringLiteral("glossary.csv"));
        QVERIFY(TestSupport::writeFile(csv, GlossaryCsvCodec::encode({term})));
        const QString drawing = fixtures + QStringLiteral("/cad/example_r12.dxf");
        const QStringList base{QStringLiteral("plan"), QStringLiteral("--from"), QStringLiteral("en"),
                               QStringLiteral("--to"), QStringLiteral("zh-CN")};

        // Exit codes are not checked for these two runs, but if both failed the counts would be 0
        // and the comparison below would be 0 against -1, which fails.
        const QJsonObject plain = planOf(TestSupport::run(cadtool(), base + QStringList{drawing}));
        const QJsonObject withGlossary =
            planOf(TestSupport::run(cadtool(), base + QStringList{QStringLiteral("--glossary"), csv, drawing}));
        // The glossary answers 'valoro' itself: one request fewer, more direct results.
        QCOMPARE(withGlossary.value(QStringLiteral("requests")).toInt(), plain.value(QStringLiteral("requests")).toInt() - 1);
        // Not pinned to one more: a single request can stand for several entities, and all of them
        // turn direct when it disappears.
        QVERIFY(withGlossary.value(QStringLiteral("directResults")).toInt() > plain.value(QStringLiteral("directResults")).toInt());

        // Clears what the server recorded before, so that requestCount() below speaks for this run
        // alone.
        m_server.reset();
        // Echoes the id of each item, which ties the answer to its question, and gives them all
        // the same verdict.
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            QJsonArray items;
            for (const QJsonValue &item : request.items()) {
                items.append(QJsonObject{{QStringLiteral("id"), item.toObject().value(QStringLiteral("id"))},
                                         {QStringLiteral("translated"),
                                          QJsonObject{{QStringLiteral("industry_code"), QStringLiteral("automotive")},
                                                      {QStringLiteral("confidence"), 0.9},
                                                      {QStringLiteral("evidence"), QJsonArray()}}}});
            }
            return ChatCompletionsServer::Reply::items(items);
        });
        // Only the variable's name is on the command line; the key's value travels in the
        // environment of the child.
        const TestSupport::ProcessResult detected = TestSupport::run(
            cadtool(),
            base + QStringList{QStringLiteral("--endpoint"), m_server.url().toString(), QStringLiteral("--key-env"), kKeyVariable,
                               QStringLiteral("--ca-file"), ChatCompletionsServer::caCertificateFile(), drawing},
            {}, 120000, {kKeyVariable + QStringLiteral("=sk-plan-test")});
        QVERIFY2(detected.exitCode == 0, detected.err.constData());
        // One call in total: the plan asks for the industry but does not send its translation
        // requests.
        QCOMPARE(m_server.requestCount(), 1);
        // The detected industry is reported even though "applied" stays false, so a confidence of
        // 0.9 does not by itself mean that the plan used it.
        QCOMPARE(planOf(detected).value(QStringLiteral("industry")).toObject(),
                 (QJsonObject{{QStringLiteral("code"), QStringLiteral("automotive")}, {QStringLiteral("confidence"), 0.9},
                              {QStringLiteral("applied"), false}}));
        // The key must not leak into either output stream.
        QVERIFY(!detected.out.contains("sk-plan-test") && !detected.err.contains("sk-plan-test"));
    }

    // Exit code 2 stands for a command line that is refused as such. A drawing that cannot be read
    // gives 1, and so does a glossary without a source language.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no drawing") << QStringList{QStringLiteral("plan")} << 2 << QStringLiteral("no drawing given");
        QTest::newRow("endpoint alone")
            << QStringList{QStringLiteral("plan"), QStringLiteral("--endpoint"), QStringLiteral("https://127.0.0.1:9/x"),
                           QStringLiteral("a.dxf")}
            << 2 << QStringLiteral("--endpoint and --key-env go together");
        // The message is left empty because any text contains an empty string, so this row checks
        // just the exit code and the silent standard output.
        QTest::newRow("missing file") << QStringList{QStringLiteral("plan"), QStringLiteral("/nonexistent/a.dxf")} << 1
                                      << QString();
        QTest::newRow("glossary with auto source")
            << QStringList{QStringLiteral("plan"), QStringLiteral("--glossary"), QStringLiteral("g.csv"), QStringLiteral("a.dxf")}
            << 1 << QStringLiteral("--glossary needs --from");
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const TestSupport::ProcessResult run = TestSupport::run(cadtool(), args);
        QCOMPARE(run.exitCode, exitCode);
        // A refusal writes nothing to standard output, so a caller that pipes the plan never
        // receives half of one.
        QVERIFY(run.out.isEmpty());
        QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    }

    // Looks up the same text with and without an industry; the entry must appear only when its
    // industry is named.
    void lookupWithIndustry()
    {
        const QByteArray text("FIRE PROTECTION DESIGN NOTE\n");
        const QStringList base{QStringLiteral("lookup"), QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                               QStringLiteral("zh-CN")};
        const TestSupport::ProcessResult general = TestSupport::run(cadtool(), base, text);
        const TestSupport::ProcessResult fire =
            TestSupport::run(cadtool(), base + QStringList{QStringLiteral("--industry"), QStringLiteral("fire_safety")}, text);
        QVERIFY2(general.exitCode == 0 && fire.exitCode == 0, fire.err.constData());
        // Guards the other half of the rule: without --industry the fire entry must not be
        // suggested.
        QCOMPARE(QJsonDocument::fromJson(general.out).object().value(QStringLiteral("suggestions")).toArray().size(), 0);
        const QJsonArray suggestions = QJsonDocument::fromJson(fire.out).object().value(QStringLiteral("suggestions")).toArray();
        QVERIFY(!suggestions.isEmpty());
        QCOMPARE(suggestions.first().toObject().value(QStringLiteral("entryId")).toString(),
                 QStringLiteral("fire.fire-protection-design-notes"));
        // A blank industry is a usage error and is not treated as if the option had been left out.
        QCOMPARE(TestSupport::run(cadtool(), base + QStringList{QStringLiteral("--industry"), QStringLiteral(" ")}, text).exitCode, 2);
    }
};

// The class exists only in this .cpp, so main() can reach it only through this factory.
std::unique_ptr<QObject> makeCadToolPlanTest()
{
    return std::make_unique<CadToolPlanTest>();
}

#include "tst_CadToolPlan.moc"
