/*
 * Runs the doctool binary as a child process with "office plan" and reads its standard output as
 * JSON lines, the first a summary and the rest one request each. The fixture test extracts the
 * same package in-process with OoxmlDocument and checks the tool's counts against that model, so
 * both sides must be given the same options. The other tests follow glossary and terms files into
 * the printed requests and pin the exit codes for bad input.
 */
#include "OfficeTranslationTests.h"

#include "office/DocumentTranslationPlanner.h"
#include "office/OoxmlDocument.h"

#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

using TestSupport::jsonLines;

TestSupport::ProcessResult doctool(const QStringList &args)
{
    // The fixed words go first, so the test rows list just what follows the subcommand.
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), QStringList{"office", "plan"} + args);
}

} // namespace

class DoctoolPlanTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyFixture_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("options");
        for (const QString &path : OfficeTranslationFixtures::packages()) {
            const QString name = QFileInfo(path).fileName();
            QTest::newRow(qPrintable(name)) << path << QStringList{};
            // The second row for a package drops two kinds of units; everyFixture reads these
            // option strings again to set up its own extraction.
            QTest::newRow(qPrintable(name + QStringLiteral(" en, no sheet names, no comments")))
                << path << QStringList{"--from", "en", "--no-sheet-names", "--no-comments"};
        }
    }

    // Every unit is answered once: by a request or by its disposition.
    void everyFixture()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, options);
        const TestSupport::ProcessResult run = doctool(options + QStringList{file});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QJsonObject> lines = jsonLines(run.out);
        QVERIFY(!lines.isEmpty());
        const QJsonObject summary = lines.first();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical, and comparing
        // the whole list also catches an additional key.
        QCOMPARE(summary.keys(), (QStringList{"canonicalSentences", "dispositions", "phrases", "requests", "units"}));
        DocumentTaskConfig config;
        config.inputPath = file;
        // These two flags must mirror the command line; if they differed, the model would hold
        // other units than the tool counted.
        config.translateSheetNames = !options.contains(QStringLiteral("--no-sheet-names"));
        config.includeCommentsAndNotes = !options.contains(QStringLiteral("--no-comments"));
        const DocumentModel model = OoxmlDocument::extract(config);
        QCOMPARE(summary.value(QStringLiteral("units")).toInteger(), model.units.size());
        const QJsonObject dispositions = summary.value(QStringLiteral("dispositions")).toObject();
        QCOMPARE(dispositions.keys(), (QStringList{"noLetters", "noSourceScript", "protectedOnly", "translated"}));
        // The four dispositions divide the units among them, so their counts must add up to the
        // unit total with none left over or counted twice.
        qint64 counted = 0;
        for (const QJsonValue &value : dispositions)
            counted += value.toInteger();
        QCOMPARE(counted, model.units.size());
        // The summary takes one line, so five lines mean four requests.
        QCOMPARE(lines.size() - 1, summary.value(QStringLiteral("requests")).toInteger());

        QSet<QString> keys;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QJsonObject request = lines.at(i);
            QCOMPARE(request.keys(), (QStringList{"context", "id", "text", "units"}));
            QCOMPARE(request.value(QStringLiteral("id")).toString(),
                     QStringLiteral("doc%1").arg(i - 1, 7, 10, QLatin1Char('0')));
            QVERIFY(request.value(QStringLiteral("context")).toObject().contains(QStringLiteral("locations")));
            for (const QJsonValue &key : request.value(QStringLiteral("units")).toArray()) {
                QVERIFY2(!keys.contains(key.toString()), qPrintable(key.toString()));
                keys.insert(key.toString());
            }
        }
        // This is an upper bound and not an equality, because a unit can count as translated
        // without a request, as a whole-text glossary match does.
        QVERIFY(keys.size() <= dispositions.value(QStringLiteral("translated")).toInteger());
    }

    void glossaryAndTerms()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString glossary = dir->filePath(QStringLiteral("glossary.csv"));
        // The phrase row is replaced by a token inside longer texts, while the whole row answers a
        // text that consists of nothing else.
        QVERIFY(TestSupport::writeFile(glossary, "sourceTerm,targetTerm,sourceLang,targetLang,matchMode\nPump,泵,en,zh-CN,phrase\nValve body,阀体,en,zh-CN,whole\n"));
        const QString terms = dir->filePath(QStringLiteral("terms.json"));
        QVERIFY(TestSupport::writeFile(terms, R"([{"source":"the PUMP","target":"该泵"}])"));
        const QString report = TestSupport::sourceDir() + QStringLiteral("/tests/office/data/report.docx");
        const TestSupport::ProcessResult run =
            doctool({"--from", "en", "--to", "zh-CN", "--glossary", glossary, "--terms", terms, report});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QJsonObject> lines = jsonLines(run.out);
        // Without this flag the loop would also pass if no request held the pump sentence.
        bool pumpSeen = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QString text = lines.at(i).value(QStringLiteral("text")).toString();
            QVERIFY2(text != QStringLiteral("Valve body"), "a whole-text glossary term needs no request");
            if (!text.startsWith(QStringLiteral("The __ZWK_G0000__ must")))
                continue;
            pumpSeen = true;
            const QJsonArray listed =
                lines.at(i).value(QStringLiteral("context")).toObject().value(QStringLiteral("consistency_terms")).toArray();
            // The request text shows a token where the pump stood, so the term must have been
            // looked up in the unit's own text, ignoring case.
            QCOMPARE(listed, (QJsonArray{QJsonObject{{"source", "the PUMP"}, {"target", "该泵"}}}));
        }
        QVERIFY2(pumpSeen, run.out.constData());
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        // Exit code 2 stands for arguments that cannot be parsed, 1 for well-formed arguments
        // whose run is refused.
        QTest::newRow("no file") << QStringList{} << 2;
        QTest::newRow("unknown option") << QStringList{"--bogus", "x.docx"} << 2;
        QTest::newRow("missing value") << QStringList{"x.docx", "--from"} << 2;
        QTest::newRow("missing file") << QStringList{"/nonexistent/x.docx"} << 1;
        QTest::newRow("glossary with auto") << QStringList{"--glossary", "g.csv", "x.docx"} << 1;
        QTest::newRow("unreadable terms") << QStringList{"--terms", "/nonexistent/t.json", "x.docx"} << 1;
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        const TestSupport::ProcessResult run = doctool(args);
        QCOMPARE(run.exitCode, exitCode);
        // A refusal explains itself on standard error alone, so a reader of standard output gets
        // no partial plan.
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
    }
};

std::unique_ptr<QObject> makeDoctoolPlanTest()
{
    return std::make_unique<DoctoolPlanTest>();
}

#include "tst_doctool_plan.moc"
