// Real drawings through parser, planner, translator and finalisation: an
// echo translator in process, and the translator over the loopback
// chat-completions service.

#include "PlannerTests.h"

#include "cad/analysis/IndustryDetector.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <algorithm>

namespace {

// Each test parses a drawing, lets a TranslationPlanner turn its entities into requests, and
// checks the plan with planViolation, which gives an empty string when nothing is wrong. The echo
// and loopback tests go on to translate the requests and pass the answers to finalize, while the
// last test only compares two plans. The tests share one loopback server, which is started once,
// reset before each test and given a handler by the industry test. This helper also writes each
// entity's position into its properties before planning; it does not check for success, so callers
// must.
ParseResult parse(const QString &path)
{
    ParseResult parsed = NativeDxfParser().parse(path);
    for (qsizetype i = 0; i < parsed.entities.size(); ++i)
        parsed.entities[i].properties.insert(QStringLiteral("sequenceIndex"), int(i));
    return parsed;
}

// Collects paths from up to two sets of drawings. A set whose directory comes back empty is left
// out, but the files themselves are not checked here, so an absent one only shows up when a test
// parses it.
QStringList realDrawings()
{
    QStringList paths;
    const QString fixtures = TestSupport::fixturesDir();
    if (!fixtures.isEmpty()) {
        for (const char *name : {"example_r12.dxf", "example_2000.dxf", "2000_TS1.dxf", "2000_Leader.dxf",
                                    "2013_gh109_1.dxf", "r11_entities-2d.dxf"})
            paths.append(fixtures + QStringLiteral("/cad/") + QLatin1String(name));
    }
    const QString librecad = TestSupport::librecadDataDir();
    if (!librecad.isEmpty()) {
        for (const char *name : {"library/misc/a3.dxf", "library/sheets/A1_1_draw.dxf", "library/sheets/A4_1_text.dxf",
                                    "library/plan/architect/Complete-Lib-V.dxf",
                                    "library/elektro/electro-vacuum-iso/Valve-ECL86.dxf"})
            paths.append(librecad + QLatin1Char('/') + QLatin1String(name));
    }
    return paths;
}

} // namespace

class RoundTripTest : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so handlers stored in it can outlast the test function
    // that set them.
    ChatCompletionsServer m_server;

    // Gives the caller a new translator aimed at the loopback server. The address is read at this
    // point, so the server must already be running.
    std::unique_ptr<DeepSeekTranslator> translator() const
    {
        auto translator = std::make_unique<DeepSeekTranslator>();
        translator->setApiUrl(m_server.url().toString());
        translator->setApiKey(QStringLiteral("sk-planner-loopback"));
        return translator;
    }

private Q_SLOTS:
    // Qt Test runs this once before the other slots, and a failure here keeps the tests from
    // running at all.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // Runs before every test and every data row. The industry test expects exactly one request
    // after detection, which holds only if earlier traffic and handlers are gone.
    void init() { m_server.reset(); }

    void echoOnRealDrawings_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        for (const QString &path : realDrawings()) {
            const QString name = path.section(QLatin1Char('/'), -1);
            // Each drawing gets two rows, one with automatic source detection and one with a fixed
            // pair. The row name uses only the part after the last slash, as in "example_r12.dxf
            // ru>en".
            QTest::newRow(qPrintable(name + QStringLiteral(" auto>zh-CN"))) << path << QStringLiteral("auto") << QStringLiteral("zh-CN");
            QTest::newRow(qPrintable(name + QStringLiteral(" ru>en"))) << path << QStringLiteral("ru") << QStringLiteral("en");
        }
    }

    void echoOnRealDrawings()
    {
        QFETCH(QString, path);
        QFETCH(QString, from);
        QFETCH(QString, to);
        const ParseResult parsed = parse(path);
        QVERIFY2(parsed.success, qPrintable(parsed.errorMessage));
        const TranslationPlanner planner(installedProtection(), installedDictionary());
        // The empty string and false stand where the industry test passes a detected code and its
        // applied flag, so this plan is made without an industry.
        const TranslationPlan plan = planner.createPlan(parsed.entities, from, to, QString(), false, GlossarySnapshot(),
                                                        CadWriteMode::Replace, parsed.axisSegments);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // The plan must account for all parsed entities, not just those that lead to a request.
        QCOMPARE(plan.entityCount, int(parsed.entities.size()));
        // The same normalised text and context never costs two requests.
        QSet<QString> seen;
        for (const TranslationRequest &request : plan.requests) {
            // The 0x1f between the two keeps text "ab" with context "c" apart from text "a" with
            // context "bc".
            const QString identity = request.text + QChar(0x1f) + request.context;
            QVERIFY2(!seen.contains(identity), qPrintable(identity));
            seen.insert(identity);
        }
        FunctionTranslator echo;
        const QString violation = roundTripViolation(planner, plan, echo);
        QVERIFY2(violation.isEmpty(), qPrintable(violation));
    }

    void throughTheLoopbackService()
    {
        // The macro also provides the fixtures variable used in the next statement.
        ZVK_REQUIRE_FIXTURES(fixtures);
        const ParseResult parsed = parse(fixtures + QStringLiteral("/cad/example_2000.dxf"));
        QVERIFY2(parsed.success, qPrintable(parsed.errorMessage));
        QList<TextEntity> entities = parsed.entities;
        // The two added texts differ only in their codes, P-101 DN100 against P-202 DN150. Each
        // result must come back with its own codes, even if the planner treats the texts alike.
        // They go at the end so that they can be found by position later.
        entities.append(textEntity(QStringLiteral("X1"), QStringLiteral("PUMP P-101 DN100")));
        entities.append(textEntity(QStringLiteral("X2"), QStringLiteral("PUMP P-202 DN150")));
        const TranslationPlanner planner(installedProtection(), installedDictionary());
        TranslationPlan plan = planner.createPlan(entities, QStringLiteral("en"), QStringLiteral("zh-Hans"), QString(), false,
                                                  GlossarySnapshot(), CadWriteMode::Replace, parsed.axisSegments);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QVERIFY(!plan.requests.isEmpty());

        const auto service = translator();
        const QList<TranslationResult> answers = service->translateBatchWithCheckpoint(plan.requests, 2, {}, {});
        QVERIFY(m_server.requestCount() >= 1);
        const QList<TranslationResult> results = planner.finalize(plan, answers);
        // The checks below pair results with entities by index, so there must be one result per
        // entity, in the same order.
        QCOMPARE(results.size(), entities.size());
        // Used as a set: the indexes of the entities that some unit maps a translation back to.
        QHash<qsizetype, bool> mapped;
        for (const TranslationPlanUnit &unit : plan.units) {
            for (const TranslationPlanMapping &mapping : unit.mappings) {
                for (const qsizetype index : mapping.entityIndexes)
                    mapped.insert(index, true);
            }
        }
        for (qsizetype i = 0; i < results.size(); ++i) {
            QVERIFY2(results[i].success, qPrintable(results[i].id + QStringLiteral(": ") + results[i].errorMessage));
            // All results must succeed, but the target prefix that the service puts before a text
            // is asked only of mapped entities. Others may be settled without the service and so
            // carry no prefix.
            if (mapped.contains(i))
                QVERIFY2(results[i].translatedText.startsWith(QStringLiteral("zh-Hans:")), qPrintable(results[i].translatedText));
        }
        // X1 was appended second to last and X2 last, so these two positions are theirs.
        QCOMPARE(results[results.size() - 2].translatedText, QStringLiteral("zh-Hans:PUMP P-101 DN100"));
        QCOMPARE(results.last().translatedText, QStringLiteral("zh-Hans:PUMP P-202 DN150"));
    }

    void industryThroughTheLoopbackService()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const ParseResult parsed = parse(fixtures + QStringLiteral("/cad/example_r12.dxf"));
        QVERIFY2(parsed.success, qPrintable(parsed.errorMessage));
        QList<QString> lines;
        for (const TextEntity &entity : parsed.entities)
            lines.append(entity.text);
        QStringList evidence;
        // Picks up to three quotes from the drawing itself for the service to return as evidence.
        // A quote has at least four characters once blanks are collapsed, and no backslash, which
        // starts formatting codes in DXF text. It may not contain an earlier quote or be contained
        // in one, ignoring case: after "Bracket", the line "bracket A" is passed over.
        for (const QString &line : lines) {
            const QString sample = line.simplified();
            if (sample.size() >= 4 && evidence.size() < 3 && !sample.contains(QLatin1Char('\\'))
                && std::none_of(evidence.cbegin(), evidence.cend(), [&](const QString &e) {
                       return e.contains(sample, Qt::CaseInsensitive) || sample.contains(e, Qt::CaseInsensitive);
                   }))
                evidence.append(sample);
        }
        // Stops here if the drawing offers too few quotes, so that the cause is not mistaken for a
        // fault in detection.
        QCOMPARE(evidence.size(), 3);
        // Answers every item under its own id, with an object where a translation would normally
        // be a string. The evidence is captured by value because the server keeps the handler
        // beyond this scope.
        m_server.setHandler([evidence](const ChatCompletionsServer::Request &request) {
            QJsonArray items;
            for (const QJsonValue &item : request.items()) {
                items.append(QJsonObject{{QStringLiteral("id"), item.toObject().value(QStringLiteral("id"))},
                                         {QStringLiteral("translated"),
                                          QJsonObject{{QStringLiteral("industry_code"), QStringLiteral("mechanical_industrial")},
                                                      {QStringLiteral("confidence"), 99},
                                                      {QStringLiteral("evidence"), QJsonArray::fromStringList(evidence)}}}});
            }
            return ChatCompletionsServer::Reply::items(items);
        });
        const auto service = translator();
        const IndustryDetectionResult industry =
            IndustryDetector::detect(service.get(), nullptr, lines, QStringLiteral("cad_drawing"), QStringLiteral("en"));
        QCOMPARE(industry.reason, QStringLiteral("high_confidence_industry_adopted"));
        QVERIFY(industry.applied);
        // Detection must manage with a single request, however many lines it is given.
        QCOMPARE(m_server.requestCount(), 1);
        QVERIFY(m_server.requests().first().body.contains("industry-detection"));

        const TranslationPlanner planner(installedProtection(), installedDictionary());
        TranslationPlan plan = planner.createPlan(parsed.entities, QStringLiteral("en"), QStringLiteral("zh-Hans"),
                                                  industry.code, industry.applied, GlossarySnapshot(),
                                                  CadWriteMode::Replace, parsed.axisSegments);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // Changes the contexts inside the plan, which is why the plan is not const. It has to
        // happen before the batch is sent, or the service would not see the industry.
        IndustryDetector::applyToRequests(&plan.requests, industry);
        // as_const keeps the range loop from detaching the Qt list, which is not const here.
        for (const TranslationRequest &request : std::as_const(plan.requests))
            QVERIFY(request.context.contains(QStringLiteral("\"industry\":{\"code\":\"mechanical_industrial\"")));
        // Clears the handler so that the service goes back to plain translations. Otherwise each
        // drawing text would be answered with the industry object.
        m_server.setHandler({});
        const QList<TranslationResult> results =
            planner.finalize(plan, service->translateBatchWithCheckpoint(plan.requests, 2, {}, {}));
        for (const TranslationResult &result : results)
            QVERIFY2(result.success, qPrintable(result.errorMessage));
    }

    // Planning from the parsed records gives the plan that planning from
    // plain property maps gives: the same requests, results and annotated
    // properties. And it keeps them parsed: typed numbers stay typed, and
    // texts whose facts were shared and whose annotations agree share one
    // annotated map instead of a map each.
    void parsedRecordsPlanAsPlainMaps_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString &path : realDrawings())
            QTest::newRow(qPrintable(path.section(QLatin1Char('/'), -1))) << path;
    }

    void parsedRecordsPlanAsPlainMaps()
    {
        QFETCH(QString, path);
        // Calls the parser directly instead of the helper above, so the records reach the planner
        // as parsed, without a sequenceIndex added.
        const ParseResult parsed = NativeDxfParser().parse(path);
        QVERIFY2(parsed.success, qPrintable(parsed.errorMessage));
        QList<TextEntity> plain = parsed.entities;
        // Rebuilds each set of properties from its plain map. The list is a copy, so
        // parsed.entities keeps its typed and shared form for the comparison.
        for (TextEntity &entity : plain)
            entity.properties = TextProperties(entity.properties.toMap());
        const TranslationPlanner planner(installedProtection(), installedDictionary());
        for (const CadWriteMode mode : {CadWriteMode::Replace, CadWriteMode::Append}) {
            const TranslationPlan fromParsed = planner.createPlan(parsed.entities, QStringLiteral("auto"), QStringLiteral("zh-CN"),
                                                                  QString(), false, GlossarySnapshot(), mode, parsed.axisSegments);
            const TranslationPlan fromMaps = planner.createPlan(plain, QStringLiteral("auto"), QStringLiteral("zh-CN"),
                                                                QString(), false, GlossarySnapshot(), mode, parsed.axisSegments);
            QVERIFY2(planViolation(fromParsed).isEmpty(), qPrintable(planViolation(fromParsed)));
            // The sizes are compared first because the loop reads both lists with the same index.
            QCOMPARE(fromParsed.requests.size(), fromMaps.requests.size());
            for (qsizetype i = 0; i < fromParsed.requests.size(); ++i) {
                QCOMPARE(fromParsed.requests.at(i).id, fromMaps.requests.at(i).id);
                QCOMPARE(fromParsed.requests.at(i).text, fromMaps.requests.at(i).text);
                QCOMPARE(fromParsed.requests.at(i).context, fromMaps.requests.at(i).context);
            }
            QCOMPARE(fromParsed.directResults.size(), fromMaps.directResults.size());
            for (qsizetype i = 0; i < fromParsed.directResults.size(); ++i) {
                QCOMPARE(fromParsed.directResults.at(i).id, fromMaps.directResults.at(i).id);
                QCOMPARE(fromParsed.directResults.at(i).translatedText, fromMaps.directResults.at(i).translatedText);
            }
            QCOMPARE(fromParsed.entities.size(), parsed.entities.size());
            // Counts neighbouring entities that share one map, starting again from zero for each
            // write mode.
            qsizetype sharedPairs = 0;
            for (qsizetype i = 0; i < fromParsed.entities.size(); ++i) {
                const TextProperties &properties = fromParsed.entities.at(i).properties;
                QCOMPARE(properties.toMap(), fromMaps.entities.at(i).properties.toMap());
                // A null pointer means no typed numbers. Planning must neither drop them from a
                // record that had them nor add them to one that had none.
                QCOMPARE(properties.numbers() != nullptr, parsed.entities.at(i).properties.numbers() != nullptr);
                if (i == 0)
                    continue;
                const TextProperties &previous = fromParsed.entities.at(i - 1).properties;
                // Only direct neighbours are compared. Sharing is required when the parser had
                // already shared the map between the two and the annotated maps are still equal;
                // if the annotations differ, separate maps are right.
                const bool inputShared = parsed.entities.at(i).properties.sharedPart().isSharedWith(
                    parsed.entities.at(i - 1).properties.sharedPart());
                if (inputShared && properties.sharedPart() == previous.sharedPart()) {
                    // isSharedWith looks at the storage, not the contents. Two equal copies would
                    // pass the comparison above but fail here.
                    QVERIFY2(properties.sharedPart().isSharedWith(previous.sharedPart()),
                             qPrintable(fromParsed.entities.at(i).id + QStringLiteral(" has a map of its own")));
                    ++sharedPairs;
                }
            }
            // Keeps the sharing check from passing without ever having run. With 21 entities there
            // are 20 neighbouring pairs, and at least one of them must qualify; smaller drawings
            // are let off because they may hold no such pair.
            if (fromParsed.entities.size() > 20)
                QVERIFY(sharedPairs > 0);
        }
    }
};

// The caller owns the test object, and with it the loopback server it contains.
std::unique_ptr<QObject> makeRoundTripTest()
{
    return std::make_unique<RoundTripTest>();
}

#include "tst_RoundTrip.moc"
