// A hostile or broken service: connections dropped after the request was
// read, endless replies, replies that repeat the key, an endpoint that
// swallows all traffic, and calls that repeat a request id.

#include "WireTests.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>

#include <algorithm>

using Reply = ChatCompletionsServer::Reply;

namespace {

QList<TranslationRequest> pairOf(const QString &profile, AiRequestKind kind = AiRequestKind::Initial)
{
    return {wireRequest(QStringLiteral("a"), QStringLiteral("alpha"), profile, kind),
            wireRequest(QStringLiteral("b"), QStringLiteral("beta"), profile, kind)};
}

} // namespace

class HostileTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    // Qt re-sends a request by itself when the connection drops after the
    // request went out; each re-send is a paid model call the retry budget
    // never sees. One attempt must reach the service once.
    void droppedConnectionIsNotResent_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("deliveries");
        QTest::newRow("cad") << "cad" << int(AiRequestKind::Initial) << 3;
        QTest::newRow("quality repair") << "cad-quality-repair" << int(AiRequestKind::QualityRepair) << 1;
        QTest::newRow("protection repair") << "cad" << int(AiRequestKind::ProtectionRepair) << 1;
        QTest::newRow("filename") << "filename" << int(AiRequestKind::Initial) << 1;
    }

    void droppedConnectionIsNotResent()
    {
        QFETCH(QString, profile);
        QFETCH(int, kind);
        QFETCH(int, deliveries);
        auto translator = wireTranslator(m_server);
        m_server.setHandler([](const ChatCompletionsServer::Request &) { return Reply::dropped(); });
        const QList<TranslationResult> results =
            translator->translateNetworkBatch(pairOf(profile, AiRequestKind(kind)), translator->settings());
        QCOMPARE(m_server.requestCount(), deliveries);
        QCOMPARE(results.size(), 2);
        QVERIFY(!results[0].success);
        QCOMPARE(results[0].errorCode, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        QVERIFY2(results[0].errorMessage.startsWith(QLatin1String("HTTP 0: ")), qPrintable(results[0].errorMessage));

        // A drop followed by a good answer: the next attempt gets it.
        if (deliveries > 1) {
            m_server.reset();
            m_server.enqueue(Reply::dropped());
            const QList<TranslationResult> recovered =
                translator->translateNetworkBatch(pairOf(profile, AiRequestKind(kind)), translator->settings());
            QCOMPARE(m_server.requestCount(), 2);
            QVERIFY(recovered[0].success && recovered[1].success);
        }
    }

    // A reply larger than any batch answer is refused without reading it
    // all, and neither re-sent nor halved.
    void oversizedReplyIsRefused_data()
    {
        QTest::addColumn<qint64>("bodyBytes");
        QTest::addColumn<qint64>("contentLength");
        QTest::newRow("announced 1 GiB") << qint64(1024) << (qint64(1) << 30);
        QTest::newRow("17 MiB without length") << qint64(17) << qint64(-2);
        QTest::newRow("17 MiB announced") << qint64(17) << qint64(-1);
    }

    void oversizedReplyIsRefused()
    {
        QFETCH(qint64, bodyBytes);
        QFETCH(qint64, contentLength);
        if (bodyBytes < 1024)
            bodyBytes <<= 20;
        auto translator = wireTranslator(m_server);
        m_server.setHandler([=](const ChatCompletionsServer::Request &) { return Reply::huge(bodyBytes, contentLength); });
        const QList<TranslationRequest> requests = pairOf(QStringLiteral("cad"));
        const QList<TranslationResult> results = translator->translateBatch(requests);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(results[i].id, requests[i].id);
            QVERIFY(!results[i].success);
            QCOMPARE(results[i].errorCode, QStringLiteral("TRANSLATION_RESPONSE_TOO_LARGE"));
            QCOMPARE(results[i].errorMessage, QStringLiteral("HTTP 200: DeepSeek reply exceeds 16 MiB"));
        }
    }
};

std::unique_ptr<QObject> makeHostileTest()
{
    return std::make_unique<HostileTest>();
}

#include "tst_Hostile.moc"
