/*
 * Runs the built doctool on office documents and checks its event stream, exit codes, request
 * counts and written files. Expected texts come from reading the same input in-process through
 * OoxmlDocument and the planner and applying the predictable translation, so tool and library are
 * held against each other. Qt Test calls the slots in declaration order, and two later tests
 * depend on that: everyFixtureInEveryLayout() fills m_replaced and m_bodyTexts, which
 * secondRunAsksNothing() and libreOfficeShowsTheTranslations() read. The server and the work
 * folder are shared by the whole class, while init() gives each test a fresh request count and
 * handler.
 */
#include "OfficeRunSupport.h"

#include "office/DocumentTranslationPlanner.h"
#include "office/OoxmlDocument.h"

#include "support/JsonLines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace OfficeRun;

namespace {

// The JSON lines of one run, sorted by kind. percents and stages grow together, so equal indexes
// belong to the same progress event.
struct Events
{
    QList<int> percents;
    QStringList stages;
    QStringList logs; // "LEVEL message"
    QJsonObject result;
};

Events events(const QByteArray &out)
{
    Events seen;
    for (const QJsonObject &line : TestSupport::jsonLines(out)) {
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("progress")) {
            seen.percents.append(line.value(QStringLiteral("percent")).toInt());
            seen.stages.append(line.value(QStringLiteral("stage")).toString());
        } else if (event == QLatin1String("log")) {
            seen.logs.append(line.value(QStringLiteral("level")).toString() + QLatin1Char(' ')
                             + line.value(QStringLiteral("message")).toString());
        } else if (event == QLatin1String("result")) {
            // A later result line would replace an earlier one; without one, result stays an empty
            // object and its fields read as false, 0 or empty.
            seen.result = line;
        }
    }
    return seen;
}

// The fonts the run chose, from its log line.
QPair<QString, QString> fontsOf(const Events &seen)
{
    static const QRegularExpression line(QStringLiteral("^INFO Target fonts: Latin/Western=(.*); East Asian=(.*)$"));
    for (const QString &log : seen.logs) {
        const QRegularExpressionMatch match = line.match(log);
        if (match.hasMatch())
            return {match.captured(1), match.captured(2)};
    }
    // No matching log line gives two empty names, which the caller's check on the Latin font turns
    // into a failure.
    return {};
}

QJsonArray extractedUnits(const QString &path)
{
    const TestSupport::ProcessResult run =
        TestSupport::run(doctool(), {QStringLiteral("office"), QStringLiteral("extract"), path});
    QJsonArray units;
    const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
    // Starts at 1 because the first line of the extract output is not a unit. The caller compares
    // the count and the keys with modelUnits(), so a shifted or short list is noticed there.
    for (qsizetype i = 1; i < lines.size(); ++i)
        units.append(lines.at(i));
    return units;
}

// Reads the units through the library instead of the tool. This gives tests typed units for
// expectedTranslation() and a way to read a written document back.
QList<DocumentTextUnit> modelUnits(const QString &path)
{
    DocumentTaskConfig config;
    config.inputPath = path;
    return OoxmlDocument::extract(config).units;
}

} // namespace

class OfficeTranslateToolTest : public QObject
{
    Q_OBJECT

private:
    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_work;
    // Absolute paths of the fixtures, both the committed ones and those generated in
    // initTestCase().
    QStringList m_inputs;
    QHash<QString, QString> m_replaced;          // input -> its replace-layout output
    QHash<QString, QStringList> m_bodyTexts;     // replace-layout output -> translations on its pages

    QString work(const QString &name) const { return m_work->filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_server.setHandler(&pseudoReply);
        m_work = TestSupport::makeTempDir();
        const QString generated = work(QStringLiteral("in"));
        const TestSupport::ProcessResult made = TestSupport::run(
            TestSupport::python(), {fixtureScript(QStringLiteral("make_rewrite_packages.py")), dataDir(), generated});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // Caches and outputs are named after the file name alone, so a new fixture needs a name
        // that neither folder uses yet.
        for (const QString &dir : {dataDir(), generated}) {
            for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files, QDir::Name)) {
                const QString suffix = file.suffix().toLower();
                if (suffix == QLatin1String("docx") || suffix == QLatin1String("xlsx") || suffix == QLatin1String("pptx"))
                    m_inputs.append(file.absoluteFilePath());
            }
        }
        // Guards against a wrong folder or an empty generator result, with which the loops over
        // the inputs would pass without testing anything.
        QVERIFY(m_inputs.size() >= 12);
        QVERIFY(QDir().mkpath(work(QStringLiteral("out"))));
        QVERIFY(makeRunPackages(work(QStringLiteral("run"))));
    }

    // Qt Test calls this before each test and each data row, so a handler that drops items or
    // fails requests does not reach the next one, and requestCount() starts from zero.
    void init()
    {
        m_server.reset();
        m_server.setHandler(&pseudoReply);
    }

    // Every fixture in the three layouts: each unit reads its predicted
    // translation in python-docx and openpyxl, untouched entries keep their
    // compressed bytes (one check_rewrite.py run for all of them).
    void everyFixtureInEveryLayout()
    {
        QJsonArray manifest;
        for (const QString &input : std::as_const(m_inputs)) {
            const QString name = QFileInfo(input).fileName();
            const QJsonArray units = extractedUnits(input);
            const QList<DocumentTextUnit> model = modelUnits(input);
            // The two lists are walked by the same index below, so their lengths must match first;
            // the keys are then compared unit by unit.
            QCOMPARE(units.size(), model.size());
            // Units the plan settles without the translator keep their text.
            const DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(
                model, QStringLiteral("en"), QStringLiteral("zh-CN"), {}, {});
            QVERIFY(plan.ok);
            QJsonObject translations;
            QJsonObject renames;
            QJsonArray keptSheets;
            QStringList bodyTexts;
            for (qsizetype i = 0; i < model.size(); ++i) {
                const QJsonObject unit = units.at(i).toObject();
                QCOMPARE(unit.value(QStringLiteral("key")).toString(), model.at(i).key());
                // A unit with another disposition gets no entry in translations. Sheet names among
                // them are also listed in keptSheets, so the checker receives both the renamed and
                // the unchanged sheets.
                if (plan.dispositions.value(i) != DocumentUnitDisposition::translated) {
                    if (model.at(i).kind == DocumentUnitKind::SheetName)
                        keptSheets.append(model.at(i).text);
                    continue;
                }
                const QString translation = expectedTranslation(model.at(i));
                translations.insert(model.at(i).key(), translation);
                // Keyed by the old sheet name, unlike translations, which is keyed by unit.
                if (model.at(i).kind == DocumentUnitKind::SheetName)
                    renames.insert(model.at(i).text, translation);
                // A header prints its text, its codes as what they stand for.
                else if (model.at(i).location == DocumentUnitLocation::HeaderFooter)
                    bodyTexts.append(QString(translation).remove(QRegularExpression(QStringLiteral("\\{\\{[0-9]+\\}\\}"))));
                else if (model.at(i).kind == DocumentUnitKind::Body && !model.at(i).partPath.contains(QLatin1String("/charts/")))
                    bodyTexts.append(translation);
            }
            // The three layouts of an input share one cache file. secondRunAsksNothing() builds
            // the same name to find it again, so both places must change together.
            const QString cache = work(name + QStringLiteral(".sqlite"));
            for (const QString &mode : {QStringLiteral("replace"), QStringLiteral("before"), QStringLiteral("after")}) {
                const QString output = work(QStringLiteral("out/") + mode + QLatin1Char('-') + name);
                const TestSupport::ProcessResult run = translate(
                    m_server, {QStringLiteral("--mode"), mode, QStringLiteral("--cache"), cache}, input, output);
                // Checked before the exit code, so a run that fails is also searched for the key.
                QVERIFY(!printsKey(run));
                const Events seen = events(run.out);
                // The exit code and the result event must both report success; the message carries
                // the end of the event stream and the error output.
                QVERIFY2(run.exitCode == 0 && seen.result.value(QStringLiteral("success")).toBool(),
                         qPrintable(output + QStringLiteral(": ") + QString::fromUtf8(run.out.right(2000) + run.err)));
                QCOMPARE(seen.result.value(QStringLiteral("outputPath")).toString(), output);
                QCOMPARE(seen.result.value(QStringLiteral("textUnits")).toInt(), model.size());
                QVERIFY(seen.result.value(QStringLiteral("elapsedMs")).toInteger() >= 0);
                QVERIFY(!seen.result.contains(QStringLiteral("aiUsage")));
                QCOMPARE(seen.percents.last(), 100);
                // The fonts are taken from the run's own log and passed to the checker, so the
                // test does not depend on which fonts the machine has.
                const auto [latin, eastAsian] = fontsOf(seen);
                QVERIFY(!latin.isEmpty());
                // One entry per input and layout. The units are those of the source document,
                // paired with the translations by key.
                manifest.append(QJsonObject{{QStringLiteral("in"), input},
                                            {QStringLiteral("out"), output},
                                            {QStringLiteral("mode"), mode},
                                            {QStringLiteral("units"), units},
                                            {QStringLiteral("translations"), translations},
                                            {QStringLiteral("renames"), renames},
                                            {QStringLiteral("keptSheets"), keptSheets},
                                            {QStringLiteral("latinFont"), latin},
                                            {QStringLiteral("eastAsianFont"), eastAsian},
                                            {QStringLiteral("language"), QStringLiteral("zh-CN")}});
                if (mode == QLatin1String("replace")) {
                    m_replaced.insert(input, output);
                    // The edge cases are hand-written parts, not documents an office suite opens.
                    if (!name.startsWith(QLatin1String("edge.")) && name != QLatin1String("noshared.xlsx"))
                        m_bodyTexts.insert(output, bodyTexts);
                }
            }
        }
        const QString manifestPath = work(QStringLiteral("manifest.json"));
        QVERIFY(TestSupport::writeFile(manifestPath, QJsonDocument(manifest).toJson()));
        // The checker runs once, after the loops, so its printed output is what tells which
        // document and layout went wrong.
        const TestSupport::ProcessResult check = TestSupport::run(
            TestSupport::python(), {fixtureScript(QStringLiteral("check_rewrite.py")), manifestPath});
        if (check.exitCode != 0)
            qWarning("%s", QByteArray(check.out + check.err).constData());
        QCOMPARE(check.exitCode, 0);
    }

    // The same files again on their caches: no model request, the same bytes.
    void secondRunAsksNothing()
    {
        QVERIFY(!m_replaced.isEmpty());
        for (auto it = m_replaced.cbegin(); it != m_replaced.cend(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            const QString output = work(QStringLiteral("out/again-") + name);
            // No --mode is passed, yet the result must equal the replace output byte for byte, so
            // this also fixes replace as the default layout.
            const TestSupport::ProcessResult run =
                translate(m_server, {QStringLiteral("--cache"), work(name + QStringLiteral(".sqlite"))}, it.key(), output);
            const Events seen = events(run.out);
            QVERIFY2(run.exitCode == 0, qPrintable(name + QString::fromUtf8(run.out.right(1000))));
            // Compares two truth values: a document with sentences must report cache hits, and one
            // without any must report none.
            QCOMPARE(seen.result.value(QStringLiteral("cacheHits")).toInt() > 0,
                     seen.result.value(QStringLiteral("canonicalSentences")).toInt() > 0);
            QCOMPARE(TestSupport::readFile(output), TestSupport::readFile(it.value()));
        }
        // init() cleared the count before this test, so zero covers the runs of all the files
        // together.
        QCOMPARE(m_server.requestCount(), 0);
    }

    // Two phrases repeated across six paragraphs: the whole sequence of
    // callbacks, then the same counters from the cache.
    void progressLogsAndCounters()
    {
        const QString input = work(QStringLiteral("run/phrases.docx"));
        const QString cache = work(QStringLiteral("phrases.sqlite"));
        const Events first = events(
            translate(m_server, {QStringLiteral("--cache"), cache}, input, work(QStringLiteral("phrases-1.docx"))).out);
        // Both translation passes fit into one batch here, so each reports only the end of its
        // range: 25 for the phrases and 75 for the sentences. The nine values pair up with the
        // nine stages below.
        QCOMPARE(first.percents, (QList<int>{2, 8, 10, 25, 27, 75, 82, 88, 100}));
        QCOMPARE(first.stages, (QStringList{"Reading Office package", "Analyzing document industry",
                                            "Mining repeated phrases", "Translating repeated phrases",
                                            "Planning consistent translation", "Translating document text",
                                            "Validating target fonts", "Writing Office package", "Completed"}));
        QCOMPARE(first.logs.size(), 4);
        QVERIFY2(first.logs.at(0).startsWith(QStringLiteral("INFO Document extraction: 6 text unit(s) from ")),
                 qPrintable(first.logs.at(0)));
        // The 25.00% is the confidence of 0.25 that pseudoReply() gives for the classification.
        QCOMPARE(first.logs.at(1), QStringLiteral("INFO Industry terminology not applied; using general translation "
                                                  "(model_selected_general_translation, confidence 25.00%)"));
        // 1 classification + 2 phrases + 6 planned requests.
        QCOMPARE(first.logs.at(2), QStringLiteral("INFO Document plan: 6 units -> 6 canonical sentences -> 2 repeated "
                                                  "phrases -> 9 API units"));
        QVERIFY(first.logs.at(3).startsWith(QStringLiteral("INFO Target fonts: Latin/Western=")));
        QCOMPARE(m_server.requestCount(), 3); // classification, phrases, sentences
        const QJsonObject counted = first.result;
        QCOMPARE(counted.value(QStringLiteral("repeatedPhrases")).toInt(), 2);
        QCOMPARE(counted.value(QStringLiteral("canonicalSentences")).toInt(), 6);
        QCOMPARE(counted.value(QStringLiteral("apiUnits")).toInt(), 9);
        QCOMPARE(counted.value(QStringLiteral("cacheHits")).toInt(), 0);
        QCOMPARE(counted.value(QStringLiteral("warnings")).toArray().size(), 0);

        // Everything from the cache: the classification still counts, the
        // phrases and sentences are hits.
        const Events again = events(
            translate(m_server, {QStringLiteral("--cache"), cache}, input, work(QStringLiteral("phrases-2.docx"))).out);
        // The server is not reset between the two runs, so an unchanged 3 means the second run
        // sent nothing.
        QCOMPARE(m_server.requestCount(), 3);
        QCOMPARE(again.percents, first.percents);
        // The font line is left out of this comparison; the three lines before it must be
        // identical, counters included.
        QCOMPARE(again.logs.mid(0, 3), first.logs.mid(0, 3));
        QCOMPARE(again.result.value(QStringLiteral("apiUnits")).toInt(), 9);
        // 2 phrases + 6 sentences. The classification is part of the 9 API units but not of the
        // hits.
        QCOMPARE(again.result.value(QStringLiteral("cacheHits")).toInt(), 8);
    }

    // 40 phrases and 80 sentences in batches, one at a time: both passes
    // move through their ranges.
    void progressThroughTheBatches()
    {
        // With several batches in flight, the short last one could finish early and change the
        // steps in between; one at a time keeps the sequence fixed.
        const Events seen = events(translate(m_server, {QStringLiteral("--concurrency"), QStringLiteral("1")},
                                             work(QStringLiteral("run/phrased.docx")), work(QStringLiteral("phrased.docx")))
                                       .out);
        // Phrases 30 of 40: 10 + 11.25; sentences 30, 60 of 80: 30 + 16.875, 30 + 33.75.
        QCOMPARE(seen.percents, (QList<int>{2, 8, 10, 21, 25, 27, 47, 64, 75, 82, 88, 100}));
        QCOMPARE(m_server.requestCount(), 6); // the classification, two phrase and three sentence batches
        QCOMPARE(seen.result.value(QStringLiteral("repeatedPhrases")).toInt(), 40);
        // 1 classification + 40 phrases + 80 sentences.
        QCOMPARE(seen.result.value(QStringLiteral("apiUnits")).toInt(), 121);
    }

    // A sentence the service never answers, not even when asked again: the
    // document is written with that paragraph in its source text, and the
    // result reports it as a review record object.
    void unansweredSentenceIsReviewed()
    {
        const QString kept = QStringLiteral("Spare parts are kept in the store room.");
        // The sentence is left out of the reply rather than answered with an error, so the other
        // items of the batch still arrive under their ids. The retry gets the same treatment,
        // because the handler tests the text and not the number of the request.
        m_server.setHandler([kept](const ChatCompletionsServer::Request &request) {
            if (isIndustryRequest(request))
                return pseudoReply(request);
            QJsonArray out;
            for (const QJsonValue &value : request.items()) {
                const QString text = value.toObject().value(QStringLiteral("text")).toString();
                if (text != kept)
                    out.append(QJsonObject{{QStringLiteral("id"), value.toObject().value(QStringLiteral("id"))},
                                           {QStringLiteral("translated"), pseudo(text)}});
            }
            return ChatCompletionsServer::Reply::items(out);
        });
        const QString output = work(QStringLiteral("unanswered.docx"));
        const TestSupport::ProcessResult run = translate(m_server, {}, work(QStringLiteral("run/phrases.docx")), output);
        const Events seen = events(run.out);
        // A missing translation does not fail the run: it exits with 0 and reports the gap through
        // needsReview and the review records.
        QVERIFY2(run.exitCode == 0, run.out.right(1000).constData());
        const QJsonObject &result = seen.result;
        QCOMPARE(result.value(QStringLiteral("apiUnits")).toInt(), 10); // 9 planned + 1 delivery retry
        // Source and final text are the same because the paragraph was kept. The 5 that ends the
        // unit id fits the last of six units counted from zero.
        QCOMPARE(result.value(QStringLiteral("reviewRecords")).toArray(),
                 (QJsonArray{QJsonObject{{"unitId", "word/document.xml#0#5"},
                                         {"packagePart", "word/document.xml"},
                                         {"source", kept},
                                         {"finalText", kept},
                                         {"reason", "document_api_fallback"}}}));
        // Counts letters only: 5 + 5 + 3 + 4 + 2 + 3 + 5 + 4 = 31. With its spaces and the full
        // stop the sentence has 39 characters.
        QCOMPARE(result.value(QStringLiteral("untranslatedCharacters")).toInt(), 31);
        QVERIFY(result.value(QStringLiteral("needsReview")).toBool());
        QCOMPARE(result.value(QStringLiteral("reviewNotes")).toArray().size(), 1);
        QCOMPARE(result.value(QStringLiteral("warnings")).toArray().last().toString(),
                 QStringLiteral("Office unresolved-translation report queued with 1 record(s)"));
        // Reads the output back: the last unit is still the source text, while the first has its
        // translation, so the fallback did not spread to the document's other text.
        const QList<DocumentTextUnit> written = modelUnits(output);
        QCOMPARE(written.size(), 6);
        QCOMPARE(written.last().text, kept);
        QCOMPARE(written.first().text, pseudo(modelUnits(work(QStringLiteral("run/phrases.docx"))).first().text));
    }

    // Every refusal leaves the file system as it was: no output, a source
    // and an existing output with their bytes.
    void failuresWriteNothing_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("failEveryRequest");
        QTest::addColumn<QString>("message"); // the start of the error
        // The last progress value before the refusal, or -1 if none was reported. It shows how far
        // the run came: 2 while reading, 75 after the translation pass, 88 when writing starts.
        QTest::addColumn<int>("lastPercent");
        QTest::newRow("output exists") << "run/phrases.docx" << "exists.docx" << false
                                       << "The document output already exists; overwrite is disabled." << -1;
        QTest::newRow("output is the source by a link")
            << "run/phrases.docx" << "link.docx" << false
            << "The Office output path must be different from the source file." << -1;
        QTest::newRow("not a package") << "not-a-package.docx" << "out.docx" << false
                                       << "The archive is not a valid Office Open XML package." << 2;
        QTest::newRow("no text") << "run/blank.docx" << "out.docx" << false
                                 << "No translatable document text was found; output was not written." << 2;
        // many.docx has 100 sentences, and with each request refused all of them count as failed.
        QTest::newRow("failures above the retry cap")
            << "run/many.docx" << "out.docx" << true << "100 document translation(s) failed. No output was written. "
            << 75;
        QTest::newRow("output folder is a file") << "run/phrases.docx" << "file/out.docx" << false
                                                 << "Could not create the document output directory." << 88;
    }

    void failuresWriteNothing()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(bool, failEveryRequest);
        QFETCH(QString, message);
        QFETCH(int, lastPercent);
        // A new folder for each row, so the rows that share the name out.docx cannot see each
        // other's files.
        const auto dir = TestSupport::makeTempDir();
        const QString in = work(input);
        const QString out = dir->filePath(output);
        QVERIFY(TestSupport::writeFile(work(QStringLiteral("not-a-package.docx")), "plain text, no zip"));
        if (output == QLatin1String("exists.docx"))
            QVERIFY(TestSupport::writeFile(out, "an earlier output"));
        if (output.startsWith(QLatin1String("file/")))
            QVERIFY(TestSupport::writeFile(dir->filePath(QStringLiteral("file")), "a file, not a folder"));
        // The link is made at the output path and points to the source, so two different paths
        // lead to one file.
        if (output == QLatin1String("link.docx"))
            QVERIFY(QFile::link(in, out));
        // Both are read before the run. For the link row, before holds the bytes of the source,
        // read through the link.
        const QByteArray source = TestSupport::readFile(in);
        const QByteArray before = TestSupport::readFile(out);
        if (failEveryRequest)
            m_server.setHandler([](const ChatCompletionsServer::Request &) {
                return ChatCompletionsServer::Reply::error(400, QStringLiteral("invalid request"));
            });
        // Without --overwrite the link would already be refused as an existing output, and the
        // comparison with the source would not be reached.
        const QStringList overwrite =
            output == QLatin1String("link.docx") ? QStringList{QStringLiteral("--overwrite")} : QStringList{};
        const TestSupport::ProcessResult run = translate(m_server, overwrite, in, out);
        const Events seen = events(run.out);
        // 1 stands for a run that started and failed; the usage errors in refusals() exit with 2.
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!seen.result.value(QStringLiteral("success")).toBool());
        const QString error = seen.result.value(QStringLiteral("errorMessage")).toString();
        QVERIFY2(error.startsWith(message), qPrintable(error));
        QCOMPARE(seen.result.value(QStringLiteral("elapsedMs")).toInteger(), 0);
        QCOMPARE(seen.percents.isEmpty() ? -1 : seen.percents.last(), lastPercent);
        QCOMPARE(TestSupport::readFile(in), source);
        QCOMPARE(TestSupport::readFile(out), before);
        // An empty before stands for an output that did not exist, so the prepared output must
        // have content for this to hold.
        QCOMPARE(QFileInfo::exists(out), !before.isEmpty());
    }

    // Refused before anything runs: usage errors, exit 2, nothing on stdout.
    void refusals_data()
    {
        // The rows use the server's URL, which is available because Qt Test runs initTestCase()
        // before the data functions.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QStringList files{QStringLiteral("in.docx"), QStringLiteral("out.docx")};
        // Written out in full because translateArgs() would name the variable that does hold a
        // key. keyEnvironment() does not set this one.
        QTest::newRow("no key variable")
            << QStringList{"office", "translate", "--endpoint", "https://127.0.0.1:9/x", "--key-env",
                           "ZVK_OFFICE_RUN_UNSET", "--from", "en", "--to", "zh-CN"} + files
            << "environment variable ZVK_OFFICE_RUN_UNSET holds no key";
        // Changes only the scheme of the endpoint, so the rest of the command line stays valid and
        // the refusal can be put down to it.
        QTest::newRow("plain http") << translateArgs(m_server, {}, files.at(0), files.at(1)).replaceInStrings(
                                           QStringLiteral("https://"), QStringLiteral("http://"))
                                    << "--endpoint must be an https URL";
        QTest::newRow("unknown mode") << translateArgs(m_server, {"--mode", "sideways"}, files.at(0), files.at(1))
                                      << "unknown mode sideways";
        // Twelve fixed arguments and IN make 13, so the cut removes just OUT.
        QTest::newRow("one file") << translateArgs(m_server, {}, files.at(0), files.at(1)).mid(0, 13)
                                  << "IN and OUT are required";
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        // The key is set for each row, so a row about another argument is not refused for a
        // missing key. The two file names are never created, as the refusal has to come before
        // they are opened.
        const TestSupport::ProcessResult run = TestSupport::run(doctool(), args, {}, 60000, keyEnvironment());
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
        QVERIFY(run.out.isEmpty());
        QCOMPARE(m_server.requestCount(), 0);
    }

    // All replace-layout outputs in one soffice call; pdftotext finds each
    // body translation.
    void libreOfficeShowsTheTranslations()
    {
        const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
        const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
        // Both programs are optional on a test machine, so their absence skips the test instead of
        // failing it.
        if (soffice.isEmpty() || pdftotext.isEmpty())
            QSKIP("LibreOffice or poppler-utils is not installed");
        // Filled by everyFixtureInEveryLayout(); when this test is run alone, it stops here
        // instead of passing with nothing checked.
        QVERIFY(!m_bodyTexts.isEmpty());
        const QString pdfDir = work(QStringLiteral("pdf"));
        // A profile inside the work folder keeps the conversion apart from the user's own settings
        // and from an office instance that is already running.
        QStringList args{QStringLiteral("-env:UserInstallation=file://") + work(QStringLiteral("profile")),
                         QStringLiteral("--headless"), QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                         QStringLiteral("--outdir"), pdfDir};
        args += m_bodyTexts.keys();
        const TestSupport::ProcessResult converted = TestSupport::run(soffice, args, {}, 600000);
        for (auto it = m_bodyTexts.cbegin(); it != m_bodyTexts.cend(); ++it) {
            // completeBaseName() drops only the last suffix, so replace-a.b.docx is looked up as
            // replace-a.b.pdf.
            const QString pdf = pdfDir + QLatin1Char('/') + QFileInfo(it.key()).completeBaseName() + QStringLiteral(".pdf");
            // The conversion is judged file by file through the PDF it should have left, with the
            // error output of soffice in the message.
            QVERIFY2(QFileInfo::exists(pdf), qPrintable(it.key() + QStringLiteral(": ") + QString::fromUtf8(converted.err)));
            const TestSupport::ProcessResult text =
                TestSupport::run(pdftotext, {QStringLiteral("-raw"), pdf, QStringLiteral("-")});
            QString seen = QString::fromUtf8(text.out);
            // Line breaks on the page can split a translation anywhere, so white space is removed
            // from both the page text and the translation before searching.
            seen.remove(QRegularExpression(QStringLiteral("\\s")));
            // Taken by value because the loop strips its copy; the stored text stays as it is.
            for (QString translation : it.value()) {
                translation.remove(QRegularExpression(QStringLiteral("\\s")));
                QVERIFY2(seen.contains(translation), qPrintable(it.key() + QStringLiteral(" lacks ") + translation));
            }
        }
    }
};

std::unique_ptr<QObject> makeOfficeTranslateToolTest()
{
    return std::make_unique<OfficeTranslateToolTest>();
}

#include "tst_translate_tool.moc"
