/*
 * Runs cadtool's translate command on prepared input and checks the exit code, output and error
 * text. Good input must give one JSON object per batch and then a summary object, and those
 * batches are compared with the ones DeepSeekTranslator builds inside the test from equal
 * requests. Bad arguments or bad input lines must give a message, a nonzero exit code and no
 * output. The tests share no state, since each check starts its own process.
 */
#include "ClientCoreTests.h"

#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/TranslationBatching.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

QString cadtool()
{
    return TestSupport::binDir() + QStringLiteral("/cadtool");
}

// Parses one object per nonempty line. A line that is not a JSON object still adds an empty
// QJsonObject, so the size checks count it and the later value checks fail on it.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        // Output that ends in a newline splits into one extra empty piece, which must not count as
        // a line.
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

class CadToolTranslateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dryRunPrintsBatchesAndBodies()
    {
        // 25 en -> zh texts, 2 of them labels: the labels go last, alone.
        QByteArray input;
        // Filled in step with the input, so entry i describes the same text as input line i.
        RequestList expectedRequests;
        for (int i = 0; i < 25; ++i) {
            // Pads the number to six digits, so i = 4 gives t000004, the id checked for the label
            // batch below.
            const QString id = QStringLiteral("t%1").arg(i, 6, 10, QLatin1Char('0'));
            const QString text = (i == 4 || i == 9) ? QStringLiteral("PUMP ROOM %1").arg(i) : QStringLiteral("RM %1").arg(i);
            QJsonObject line{{QStringLiteral("id"), id}, {QStringLiteral("text"), text}};
            QString context;
            if (i == 0) {
                line.insert(QStringLiteral("context"), QJsonObject{{QStringLiteral("z"), 1}, {QStringLiteral("a"), QStringLiteral("b")}});
                // QJsonObject keeps its keys sorted, so the compact text has "a" ahead of "z". The
                // request carries the context as this string, not as an object.
                context = QStringLiteral(R"({"a":"b","z":1})");
            }
            // The CR before the newline and the blank line added after the loop must neither fail
            // nor count: the summary still has to report 25 requests.
            input += QJsonDocument(line).toJson(QJsonDocument::Compact) + "\r\n";
            expectedRequests << makeRequest(id, text, QStringLiteral("en"), QStringLiteral("zh-Hans"),
                                            QStringLiteral("cad"), AiRequestKind::Initial, context);
        }
        input += "\n";
        const TestSupport::ProcessResult r = TestSupport::run(
            cadtool(), {QStringLiteral("translate"), QStringLiteral("--dry-run"), QStringLiteral("--from"),
                        QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh-Hans")},
            input);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        const QList<QJsonObject> lines = jsonLines(r.out);
        // Two batches and the closing summary. Checking the size first keeps the indexing below
        // within the list.
        QCOMPARE(lines.size(), 3);

        DeepSeekTranslator translator;
        // Uses the settings of a newly built translator, so the tool has to split with the same
        // ones for the batches to agree.
        const QList<RequestList> batches = translator.splitBatches(expectedRequests, translator.settings());
        QCOMPARE(batches.size(), 2);
        for (int b = 0; b < 2; ++b) {
            const QJsonObject &line = lines[b];
            // The tool numbers batches from 1, while the list here starts at 0.
            QCOMPARE(line.value(QLatin1String("batch")).toInt(), b + 1);
            QJsonArray ids, weights;
            for (const TranslationRequest &request : batches[b]) {
                ids << request.id;
                weights << requestWeight(request);
            }
            QCOMPARE(line.value(QLatin1String("ids")).toArray(), ids);
            QCOMPARE(line.value(QLatin1String("weights")).toArray(), weights);
            // The body is a JSON string holding the whole request payload, compared byte for byte,
            // so even a change in key order or spacing fails.
            QCOMPARE(line.value(QLatin1String("body")).toString().toUtf8(),
                     DeepSeekTranslator::requestPayload(batches[b], translator.settings()));
        }
        // Pins the split itself. The loop above only shows that tool and translator agree, which
        // they would also do if both put the labels elsewhere.
        QCOMPARE(lines[1].value(QLatin1String("ids")).toArray(),
                 QJsonArray({QStringLiteral("t000004"), QStringLiteral("t000009")}));
        QCOMPARE(lines[1].value(QLatin1String("batchClass")).toInt(), 2);
        // Read from the label batch. The other 23 texts share the first batch, which is more than
        // the 20 items allowed here.
        const QJsonObject limits = lines[1].value(QLatin1String("limits")).toObject();
        QCOMPARE(limits.value(QLatin1String("maxItems")).toInt(), 20);
        QCOMPARE(limits.value(QLatin1String("maxSourceCharacters")).toInt(), 3000);
        QCOMPARE(limits.value(QLatin1String("maxPayloadCharacters")).toInt(), 4500);
        QCOMPARE(limits.value(QLatin1String("maxResponseTokens")).toInteger(), 5898);
        QCOMPARE(limits.value(QLatin1String("scriptAware")).toBool(), true);
        QCOMPARE(lines[2], QJsonObject({{QStringLiteral("batches"), 2}, {QStringLiteral("requests"), 25}}));
    }

    void unlimitedTokensAndProfile()
    {
        const TestSupport::ProcessResult r = TestSupport::run(
            cadtool(), {QStringLiteral("translate"), QStringLiteral("--dry-run"), QStringLiteral("--from"),
                        QStringLiteral("zh-Hans"), QStringLiteral("--to"), QStringLiteral("en"),
                        QStringLiteral("--profile"), QStringLiteral("filename")},
            QByteArray(R"({"id":"filename-000000","text":"一层平面图","context":"plain words"})"));
        QVERIFY2(r.exitCode == 0, r.err.constData());
        const QList<QJsonObject> lines = jsonLines(r.out);
        QCOMPARE(lines.size(), 2);
        const QJsonObject limits = lines[0].value(QLatin1String("limits")).toObject();
        // An absent key would be undefined rather than null, so the tool has to write an explicit
        // null when there is no token limit.
        QVERIFY(limits.value(QLatin1String("maxResponseTokens")).isNull());
        QCOMPARE(limits.value(QLatin1String("scriptAware")).toBool(), false);
        // The body is JSON inside a JSON string, so it needs a second parse before the first
        // message, the system prompt, can be read.
        const QJsonObject body = QJsonDocument::fromJson(lines[0].value(QLatin1String("body")).toString().toUtf8()).object();
        const QString system =
            body.value(QLatin1String("messages")).toArray().at(0).toObject().value(QLatin1String("content")).toString();
        QVERIFY(system.startsWith(QLatin1String("You translate file-name stems.")));
    }

    // Exit code 2 goes with bad arguments and 1 with bad input lines.
    void badInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QStringList dry{QStringLiteral("translate"), QStringLiteral("--dry-run"), QStringLiteral("--from"),
                              QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh")};
        QTest::newRow("no languages") << QStringList{QStringLiteral("translate"), QStringLiteral("--dry-run")}
                                      << QByteArray() << 2 << QStringLiteral("--from and --to are required");
        // Neither --dry-run nor --to is given either, so the missing value has to be reported
        // ahead of both.
        QTest::newRow("missing value") << QStringList{QStringLiteral("translate"), QStringLiteral("--from")}
                                       << QByteArray() << 2 << QStringLiteral("--from needs a value");
        QTest::newRow("unknown option") << (dry + QStringList{QStringLiteral("--fast")}) << QByteArray() << 2
                                        << QStringLiteral("unknown argument '--fast'");
        // Drops element 1, --dry-run, and keeps the rest: translate --from en --to zh.
        QTest::newRow("network form") << dry.mid(0, 1) + dry.mid(2) << QByteArray() << 2
                                      << QStringLiteral("only --dry-run is available");
        QTest::newRow("not JSON") << dry << QByteArray("{\"id\":\"a\",\"text\":\"b\"}\n{oops\n") << 1
                                  << QStringLiteral("line 2: not a JSON object");
        QTest::newRow("id not a string") << dry << QByteArray("{\"id\":1,\"text\":\"b\"}") << 1
                                         << QStringLiteral("line 1: \"id\" and \"text\" must be strings");
        QTest::newRow("context a number") << dry << QByteArray("{\"id\":\"a\",\"text\":\"b\",\"context\":3}") << 1
                                          << QStringLiteral("line 1: \"context\" must be an object or a string");
    }
    void badInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const TestSupport::ProcessResult r = TestSupport::run(cadtool(), args, input);
        QCOMPARE(r.exitCode, exitCode);
        // Looks for the message anywhere in the error text, so a prefix or usage text around it is
        // accepted.
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }
};

} // namespace

// The class is local to this file, so callers get it as a QObject that they own.
std::unique_ptr<QObject> makeCadToolTranslateTest()
{
    return std::make_unique<CadToolTranslateTest>();
}

#include "tst_CadToolTranslate.moc"
