/*
 * Checks the JSON request body that DeepSeekTranslator::requestPayload builds, without sending it.
 * A data-driven test reads batches from payload-cases.json, turns them into request lists and
 * compares the resulting bytes with an expected file from the same directory. Two further tests
 * cover the empty batch and which translator settings and request fields end up in the body.
 */
#include "ClientCoreTests.h"

#include "support/TestSupport.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Absent or wrongly typed members do not fail here: QJsonValue turns them into an empty string, or
// 0 for the kind. Keys in the case file must therefore be spelt exactly as below. The kind is
// stored as the enumerator's number, so renumbering AiRequestKind changes what the cases mean.
RequestList requestsFromJson(const QJsonArray &array)
{
    RequestList requests;
    for (const QJsonValue &value : array) {
        const QJsonObject o = value.toObject();
        requests.append(makeRequest(o.value(QLatin1String("id")).toString(), o.value(QLatin1String("text")).toString(),
                                    o.value(QLatin1String("sourceLanguage")).toString(),
                                    o.value(QLatin1String("targetLanguage")).toString(),
                                    o.value(QLatin1String("profile")).toString(),
                                    AiRequestKind(o.value(QLatin1String("kind")).toInt()),
                                    o.value(QLatin1String("context")).toString()));
    }
    return requests;
}

class RequestPayloadTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One batch per row of the prompt table (and the context and profile
    // edge cases), against bodies written out by hand from the rules.
    void bodies_data()
    {
        QTest::addColumn<RequestList>("batch");
        QTest::addColumn<QString>("expectedFile");
        const QByteArray cases = TestSupport::readFile(clientCoreDataDir() + QStringLiteral("/payload-cases.json"));
        const QJsonArray rows = QJsonDocument::fromJson(cases).array();
        // Malformed JSON parses to an empty array, so this stops the run before bodies() is left
        // without rows.
        QVERIFY(!rows.isEmpty());
        for (const QJsonValue &row : rows) {
            const QJsonObject o = row.toObject();
            QTest::newRow(qPrintable(o.value(QLatin1String("name")).toString()))
                << requestsFromJson(o.value(QLatin1String("requests")).toArray())
                << o.value(QLatin1String("expected")).toString();
        }
    }
    void bodies()
    {
        QFETCH(RequestList, batch);
        QFETCH(QString, expectedFile);
        const QByteArray expected = TestSupport::readFile(clientCoreDataDir() + QLatin1Char('/') + expectedFile);
        // An empty expected file would otherwise be satisfied by an empty body.
        QVERIFY(!expected.isEmpty());
        const DeepSeekTranslator::Settings settings;
        const QByteArray body = DeepSeekTranslator::requestPayload(batch, settings);
        // Comparing as text first gives a readable message on a mismatch. The byte comparison
        // after it catches what decoding can hide, such as invalid UTF-8 replaced by U+FFFD.
        QCOMPARE(QString::fromUtf8(body), QString::fromUtf8(expected));
        QCOMPARE(body, expected);
        // The token estimate builds the body again and must see the same bytes.
        QCOMPARE(DeepSeekTranslator::requestPayload(batch, settings), body);
    }

    void emptyBatchGivesEmptyBody()
    {
        QVERIFY(DeepSeekTranslator::requestPayload({}, DeepSeekTranslator::Settings()).isEmpty());
    }

    void settingsReachTheBody()
    {
        DeepSeekTranslator translator;
        // The setter trims and lowercases, so the body is expected to carry "deepseek-v4-pro".
        translator.setModel(QStringLiteral(" DeepSeek-V4-Pro "));
        translator.setTemperature(0.25);
        translator.setMaxTokens(4096);
        TranslationRequest request =
            makeRequest(QStringLiteral("t"), QStringLiteral("Pump"), QStringLiteral("en"), QStringLiteral("zh"));
        // These values are distinctive strings, so a plain substring search over the body is
        // enough to show that they were left out.
        request.nearbyContext = QStringLiteral(R"({"fragment_group":{"group_id":"g","position":0}})");
        request.budgetKey = QStringLiteral("budget-of-file-1");
        request.segmentable = true;
        const QByteArray body = DeepSeekTranslator::requestPayload({request}, translator.settings());
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        QCOMPARE(o.value(QLatin1String("model")).toString(), QStringLiteral("deepseek-v4-pro"));
        QCOMPARE(o.value(QLatin1String("temperature")).toDouble(), 0.25);
        QCOMPARE(o.value(QLatin1String("max_tokens")).toInt(), 4096);
        // Repair context and accounting stay on this side.
        QVERIFY(!body.contains("fragment_group"));
        QVERIFY(!body.contains("budget-of-file-1"));
        QVERIFY(!body.contains("segmentable"));
    }
};

} // namespace

std::unique_ptr<QObject> makeRequestPayloadTest()
{
    return std::make_unique<RequestPayloadTest>();
}

#include "tst_RequestPayload.moc"
