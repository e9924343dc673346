// Codes a translation must carry back as they were written: stacked
// fractions, caret codes, %%c beside a literal Ø, fields and the
// dimension-text break \X. In process through planner and finalisation, and
// end to end through cadtool translate-drawing on an ezdxf drawing.

#include "PlannerTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

namespace {

// Only the variable's name goes on cadtool's command line; the value is passed in the environment
// of the process.
const QString kKeyEnv = QStringLiteral("ZVK_KEPT_CODES_KEY");

// One drawing text with the result expected of it. The same cases feed the in-process test and the
// drawings for cadtool, so a new case has to hold on both paths.
struct KeptCase
{
    const char *name;
    QString type;
    QString source;
    QString translation; // as the drawing holds it after a replace
};

// English drawing texts and their Chinese translations.
QList<KeptCase> englishCases()
{
    // Raw strings keep the backslashes as the drawing has them. A leading \A1; is not expected
    // back, while the codes inside a text are. Single letters stay as they are, as in "^IA^ B",
    // and "99^Ja" holds no word, so its translation equals its source.
    return {
        {"sized stack", "MTEXT", R"(2{\H0.7x;\S1#2;}" TYP.)", R"(2{\H0.7x;\S1#2;}" 中文.)"},
        {"stack in words", "MTEXT", R"(PIPE 1\S3/4; INCH)", R"(中文 1\S3/4; 中文)"},
        {"stack before inch", "MTEXT", R"(LENGTH 12\S1/8;")", R"(中文 12\S1/8;")"},
        {"tolerance stack", "MTEXT", R"(SHAFT 5\S+0.1^-0.2;)", R"(中文 5\S+0.1^-0.2;)"},
        {"two stacks", "MTEXT", R"(\A1;2{\H0.7x;\S1#2;}"x5{\H0.7x;\S1#4;}" PLATE)",
         R"(2{\H0.7x;\S1#2;}"x5{\H0.7x;\S1#4;}" 中文)"},
        {"mtext caret break", "MTEXT", "this is a Mtext^Jwith multiple lines", "中文 中文 a 中文^J中文 中文 中文"},
        {"text caret codes", "TEXT", "NOTE^JSEE DETAIL^IA^ B", "中文^J中文 中文^IA^ B"},
        {"tolerance caret", "TOLERANCE", "99^Ja", "99^Ja"},
        {"mtext field", "MTEXT", R"(DATE %<\AcVar SaveDate \f "yyyy.MM.dd">%)", R"(中文 %<\AcVar SaveDate \f "yyyy.MM.dd">%)"},
        {"text field", "TEXT", R"(SHEET %<\AcVar ctab>%)", R"(中文 %<\AcVar ctab>%)"},
        {"dimension override", "DIMENSION", R"(<>\XTYP. 4 PLACES)", R"(<>\X中文. 4 中文)"},
    };
}

// Chinese drawing texts and their English translations.
QList<KeptCase> chineseCases()
{
    // Here the word is always answered with "No.". The literal Ø and %%c must each come back in
    // their own spelling, including the capital in %%C, and must not be unified. \P is expected as
    // a line feed, which dxfValue turns back into \P.
    return {
        {"%%c beside a literal diameter sign", "MTEXT", QStringLiteral(R"(\A1;Ø25 H7/g6\P\H0.7x;序号\~%%c20)"),
         QStringLiteral("Ø25 H7/g6\nNo. %%c20")},
        {"diameter sign beside %%c", "MTEXT", QStringLiteral(R"({\H0.7x;孔 %%C20}\P孔 Ø20)"), QStringLiteral("No. %%C20\nNo. Ø20")},
        {"sized stack", "MTEXT", QStringLiteral(R"(管径 2{\H0.7x;\S1#2;}")"), QStringLiteral(R"(No. 2{\H0.7x;\S1#2;}")")},
    };
}

// Supplies the properties that tell the planner which entity type a text comes from, as these
// tests build their entities by hand.
QVariantMap typed(const QString &type)
{
    return {{QStringLiteral("entityType"), type}, {QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};
}

// As the writer spells a value below AC1021: "\U+XXXX" for what is not ASCII,
// "\P" for a line break.
QByteArray dxfValue(const QString &text)
{
    QByteArray out;
    // Works on UTF-16 units: 中 becomes \U+4E2D and Ø becomes \U+00D8, padded to four upper-case
    // digits.
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            out += "\\P";
        else if (c.unicode() >= 0x20 && c.unicode() <= 0x7E)
            out += char(c.unicode());
        else
            out += QStringLiteral("\\U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    }
    return out;
}

} // namespace

// planned runs planner and finalisation in process with a scripted model, and
// throughTranslateDrawing runs cadtool against the local server. The server and the directory are
// set up once in initTestCase and shared by all rows, so file names must differ from row to row.
class KeptCodesTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;

    // The codes a request text may not carry raw: each must sit in a token.
    static QString rawCodeIn(const QString &text)
    {
        // The search is case-sensitive, which is why %%c and %%C are both listed. The first hit is
        // returned so that the failure message can name it.
        for (const char *code : {"\\S", "^J", "^I", "^ ", "%<", "\\X", "%%c", "%%C"}) {
            if (text.contains(QLatin1String(code)))
                return QLatin1String(code);
        }
        return {};
    }

    // Writes the cases as a JSON list of [type, source] pairs and has the Python script build the
    // drawing from it. Returns the drawing's path, or an empty string if the script fails.
    QString makeDrawing(const QString &name, const QList<KeptCase> &cases)
    {
        QJsonArray texts;
        for (const KeptCase &c : cases)
            texts.append(QJsonArray{c.type, c.source});
        const QString json = m_dir->filePath(name + QStringLiteral(".json"));
        TestSupport::writeFile(json, QJsonDocument(texts).toJson());
        const QString out = m_dir->filePath(name + QStringLiteral(".dxf"));
        const TestSupport::ProcessResult made = TestSupport::run(
            TestSupport::python(),
            {TestSupport::sourceDir() + QStringLiteral("/tests/cad/analysis/planner/make_kept_codes.py"), out, json});
        // QVERIFY returns without a value and so cannot be used in a function that returns a
        // QString. The script's error output goes to the log and the caller checks for the empty
        // path.
        if (made.exitCode != 0)
            qWarning("make_kept_codes.py: %s", made.err.constData());
        return made.exitCode == 0 ? out : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_dir = TestSupport::makeTempDir();
        QVERIFY(m_dir && m_dir->isValid());
    }

    void planned_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("translation");
        for (const KeptCase &c : englishCases())
            QTest::newRow(c.name) << c.type << c.source << "en" << "zh-CN" << c.translation;
        // The text of a dimension's block, where the measured value 50 stands in place of the <>
        // of the override.
        QTest::newRow("dimension block value") << "MTEXT" << R"(\A1;50\XTYP. 4 PLACES)" << "en" << "zh-CN"
                                               << R"(50\X中文. 4 中文)";
        // The prefix keeps row names unique, since "sized stack" is in both lists.
        for (const KeptCase &c : chineseCases())
            QTest::newRow(qPrintable(QStringLiteral("zh ") + QLatin1String(c.name))) << c.type << c.source << "zh-CN" << "en"
                                                                                   << c.translation;
    }

    // Each kept code reaches the model inside a token and comes back byte
    // for byte; the words around it are translated.
    void planned()
    {
        QFETCH(QString, type);
        QFETCH(QString, source);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, translation);
        const QList<TextEntity> entities{textEntity(QStringLiteral("1A"), source, 0, 0, QStringLiteral("0"), typed(type))};
        const TranslationPlanner planner(installedProtection(), installedDictionary());
        const TranslationPlan plan =
            planner.createPlan(entities, from, to, QString(), false, GlossarySnapshot(), CadWriteMode::Replace, {});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // Checks what would be sent, before any answer exists. A text without a request has
        // nothing to check here.
        for (const TranslationRequest &request : plan.requests)
            QVERIFY2(rawCodeIn(request.text).isEmpty(), qPrintable(rawCodeIn(request.text) + QStringLiteral(" in ") + request.text));
        // Answers with the tokens of the request left in place, so a code that goes missing was
        // lost by the planner or by finalisation.
        FunctionTranslator model([](const TranslationRequest &request) {
            return ScriptedTranslator::echo(request, TestSupport::tokenKeepingAnswer(request.text, request.targetLanguage, QStringLiteral("No.")));
        });
        const QList<TranslationResult> results = planner.finalize(plan, model.translateBatch(plan.requests));
        // One entity gives one result, however many requests its text was split into.
        QCOMPARE(results.size(), 1);
        QVERIFY2(results.first().success, qPrintable(results.first().errorMessage));
        QCOMPARE(results.first().translatedText, translation);
    }

    void throughTranslateDrawing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("replace") << "replace" << "en" << "zh-CN";
        QTest::newRow("append") << "append" << "en" << "zh-CN";
        QTest::newRow("prepend") << "prepend" << "en" << "zh-CN";
        QTest::newRow("replace zh>en") << "replace" << "zh-CN" << "en";
        QTest::newRow("append zh>en") << "append" << "zh-CN" << "en";
    }

    // The whole task on the scheduler: the written drawing holds every kept
    // code as the source spelt it, in the replaced text or in the
    // translation placed beside its source.
    void throughTranslateDrawing()
    {
        QFETCH(QString, mode);
        QFETCH(QString, from);
        QFETCH(QString, to);
        const bool english = from == QLatin1String("en");
        QList<KeptCase> cases = english ? englishCases() : chineseCases();
        const bool replace = mode == QLatin1String("replace");
        if (!replace) {
            // A bilingual drawing leaves dimensions and frames as they are.
            cases.erase(std::remove_if(cases.begin(), cases.end(),
                                       [](const KeptCase &c) { return c.type == QLatin1String("DIMENSION") || c.type == QLatin1String("TOLERANCE"); }),
                        cases.end());
        }
        // Mode and source language together are unique per row. The name also goes into the data
        // directory, so that no run starts with what an earlier one stored.
        const QString name = QStringLiteral("kept-%1-%2").arg(mode, from);
        const QString input = makeDrawing(name, cases);
        QVERIFY(!input.isEmpty());
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            QJsonArray items;
            for (const QJsonValue &value : request.items()) {
                const QJsonObject item = value.toObject();
                const QString id = item.value(QStringLiteral("id")).toString();
                // cadtool also asks for the industry of the drawing. This item needs a
                // classification as its answer; "general" leaves the translation requests without
                // an industry context.
                const QString answer = id == QLatin1String("industry-detection")
                    ? QStringLiteral(R"({"industry_code":"general","confidence":0.5,"evidence":[]})")
                    : TestSupport::tokenKeepingAnswer(item.value(QStringLiteral("text")).toString(),
                                      item.value(QStringLiteral("target_language")).toString(), QStringLiteral("No."));
                // Returns the id with each answer, so that it can be matched to its item.
                items.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("translated"), answer}});
            }
            return ChatCompletionsServer::Reply::items(items);
        });
        const QString output = m_dir->filePath(name + QStringLiteral("-out.dxf"));
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {QStringLiteral("translate-drawing"), QStringLiteral("--endpoint"), m_server.url().toString(),
             QStringLiteral("--key-env"), kKeyEnv, QStringLiteral("--ca-file"), ChatCompletionsServer::caCertificateFile(),
             QStringLiteral("--from"), from, QStringLiteral("--to"), to,
             QStringLiteral("--data-dir"), m_dir->filePath(QStringLiteral("data-") + name), QStringLiteral("--mode"), mode,
             input, output},
            {}, 240000, {kKeyEnv + QStringLiteral("=sk-kept-codes")});
        // Reset before the first check, because a failing check leaves the slot at once and the
        // handler would stay in place for the next row.
        m_server.setHandler({});
        QVERIFY2(run.exitCode == 0, QByteArray(run.out + run.err.right(1500)).constData());
        const QJsonObject result = QJsonDocument::fromJson(run.out).object();
        // Only the frame may stay as it was: its letter is no word to translate.
        const QString report = result.value(QStringLiteral("unresolvedReport")).toString();
        const QByteArray reported = report.isEmpty() ? QByteArray() : TestSupport::readFile(report);
        // The first line of the report is its header. With no report the split yields one empty
        // element, which mid(1) also removes, leaving zero records.
        const QList<QByteArray> records = reported.trimmed().split('\n').mid(1);
        QCOMPARE(result.value(QStringLiteral("unresolved")).toInt(), int(records.size()));
        QVERIFY2(records.size() <= 1, reported.constData());
        // The frame's text stands three times in a row in its record, unchanged each time.
        for (const QByteArray &record : records)
            QVERIFY2(record.contains(",\"99^Ja\",\"99^Ja\",\"99^Ja\","), record.constData());

        const QByteArray written = TestSupport::readFile(output);
        const QByteArray before = TestSupport::readFile(input);
        for (const KeptCase &c : std::as_const(cases)) {
            // The line breaks on both sides make this match a complete value, so a translation
            // with anything added to it does not pass. The line ending is taken from the written
            // file.
            const QByteArray value = "\n" + dxfValue(c.translation) + (written.contains("\r\n") ? "\r\n" : "\n");
            QVERIFY2(written.contains(value), qPrintable(QStringLiteral("%1: no line %2").arg(QLatin1String(c.name), c.translation)));
            const QByteArray sourceLine = "\n" + c.source.toUtf8() + "\n";
            // A replaced source must be gone, and in a bilingual drawing it must still be there.
            // Cases whose text does not change are left out, as are sources that the input does
            // not hold literally, such as those with escaped characters.
            if (c.translation != c.source && before.contains(sourceLine))
                QCOMPARE(written.contains(sourceLine), !replace);
        }
        // Only this combination keeps the dimension case in the list.
        if (replace && english) {
            // The dimension's block shows the measured value with the override's break.
            const QByteArray blockValue = "\n" + dxfValue(QStringLiteral(R"(50\X中文. 4 中文)"));
            QVERIFY(written.contains(blockValue));
        }
        // Traces of a stack flattened into its surroundings: 2 followed by 1/2 would read "21/2",
        // and 12 followed by 1/8 would read "121/8". The last pattern is a caret directly before
        // an escaped character, meaning that the caret code has lost its letter.
        for (const char *broken : {"21/2", "13/4", "121/8", "5+0.1/-0.2", "^\\U+"})
            QVERIFY2(!written.contains(broken), broken);
    }
};

// Hands the test over as a QObject, since its class is defined only in this source file.
std::unique_ptr<QObject> makeKeptCodesTest()
{
    return std::make_unique<KeptCodesTest>();
}

#include "tst_KeptCodes.moc"
