/*
 * Drives the lease client over real HTTP against a local chat-completions server and compares
 * three views of a run: the response, the client's own counters and what the server received. The
 * server and the captured log are shared by the whole fixture, so init() clears both and puts the
 * echo handler back before each test. A test that wants other replies installs its handler first,
 * then builds a client from options() and calls it. The tests go from load and connection reuse
 * through repair of bad answers to calls that must stay off the network.
 */
#include "PdfTranslationTests.h"

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "support/ChatCompletionsServer.h"
#include "support/PdfPseudoTranslation.h"

#include <QJsonArray>
#include <QMutex>
#include <QSet>
#include <QTest>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;
using TelvoPdf::TelvoPdfDeepSeekLeaseClient;

// The client with the real exchange against the loopback service.
class ClientOnLoopbackTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    // Guards m_log. The log hook takes it on whatever thread the client logs from, so a test has
    // to take it as well before it reads or clears the list.
    QMutex m_logMutex;
    QStringList m_log;

    // The returned options hold a lambda that captures this, so a client built from them must not
    // log after the fixture is gone. The endpoint is read here, which means the server has to be
    // started first.
    TelvoPdfDeepSeekLeaseClient::Options options(int concurrency = 4)
    {
        TelvoPdfDeepSeekLeaseClient::Options o;
        // The hostile-reply test searches translations for this same literal. Change it here alone
        // and that search can no longer find a leaked key.
        o.apiKey = "sk-loopback";
        o.endpoint = m_server.url();
        o.concurrency = concurrency;
        // Level and text are joined by one space, so an info message is stored as "INFO PDF
        // DeepSeek retrying ..." and has to be looked up in that form.
        o.log = [this](const QString &level, const QString &message) {
            QMutexLocker lock(&m_logMutex);
            m_log.append(level + QLatin1Char(' ') + message);
        };
        return o;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        // Set once for the fixture, and init() does not repeat it. Without kept connections, 50
        // requests could not fit on the four connections that thousandUnits() expects.
        m_server.setKeepAlive(true);
    }

    void init()
    {
        // Several tests compare request and connection counts with absolute numbers, so nothing
        // may carry over. Qt Test runs init() before each data row too, not just before each
        // function.
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        QMutexLocker lock(&m_logMutex);
        m_log.clear();
    }

    // 1,000 short units in 50 batches on 4 workers: one connection each.
    void thousandUnits()
    {
        TelvoPdfDeepSeekLeaseClient client(options(4));
        TranslationRequest r = request({});
        // Adding 10000 and dropping the first digit pads to four places. For n = 307 the page part
        // is 10003, cut to 0003, and the row part 10007, cut to 0007, giving the id p0003-r0007.
        for (int n = 0; n < 1000; ++n)
            r.units.push_back(unit("p" + std::to_string(10000 + n / 100).substr(1) + "-r"
                                       + std::to_string(10000 + n % 100).substr(1),
                                   "Drain valve " + std::to_string(n)));
        const TranslationResponse response = client.translate(r);
        QVERIFY2(response.ok, response.error.c_str());
        QCOMPARE(response.translations.size(), std::size_t(1000));
        // A full count would not reveal answers attached to the wrong ids, so one unit from the
        // middle is compared by value. Its number goes in as a protected token and has to come
        // through unchanged.
        QCOMPARE(response.translations.at("p0003-r0007"),
                 PdfPseudoTranslation::translate(std::string("Drain valve 307"), {"307"}, "zh-CN"));
        const auto &d = response.diagnostics;
        // As many attempts as base batches means that no batch was sent twice.
        QCOMPARE(int(d.attempts), 50);
        QCOMPARE(int(d.base_batches), 50);
        QCOMPARE(int(d.network_sessions), 4);
        // The first batch on each of the 4 sessions opens the connection; the other 50 - 4 = 46
        // reuse one.
        QCOMPARE(int(d.session_reuse_batches), 46);
        QCOMPARE(int(d.repair_requests), 0);
        QVERIFY(response.usage.reported && response.usage.cache_consistent && !response.usage.incomplete);
        QCOMPARE(int(response.usage.requests), 50);
        QCOMPARE(m_server.requestCount(), 50);
        // Only an upper bound is checked, because how many requests overlap at one moment depends
        // on timing.
        QVERIFY2(m_server.maxInFlight() <= 4, qPrintable(QString::number(m_server.maxInFlight())));
        QCOMPARE(m_server.connectionCount(), 4);
        // Collects the connection each request arrived on. Four distinct values show that all four
        // connections carried work, which the connection count alone would not.
        QSet<quint64> connections;
        for (const auto &sent : m_server.requests())
            connections.insert(sent.connection);
        QCOMPARE(connections.size(), 4);
    }

    // One blank, one missing and one English line left for zh-CN: one targeted
    // retry per batch mends them.
    void holesMendedByTargetedRetry()
    {
        // One handler serves both passes. The retry marks its units with another type, and looking
        // at the first unit is enough to tell the passes apart; the retry then gets the plain
        // echo.
        m_server.setHandler([](const ChatCompletionsServer::Request &sent) {
            const QJsonArray units = sent.pdfUnits();
            if (units.first().toObject().value("type").toString() == QLatin1String("must_translate_natural_language"))
                return ChatCompletionsServer::pdfEcho(sent);
            QJsonArray answers;
            for (const QJsonValue &value : units) {
                const QJsonObject u = value.toObject();
                const QString id = u.value("id").toString();
                const QString text = u.value("text").toString();
                // The last digit of the id picks the defect: a1 comes back blank, a2 is dropped
                // and a3 keeps its source text, while a0 and a4 are translated properly.
                if (id.endsWith("2"))
                    continue; // missing
                QString out = PdfPseudoTranslation::translate(text, {}, "zh-CN");
                if (id.endsWith("1"))
                    out = " ";
                if (id.endsWith("3"))
                    out = text; // left in English
                answers.append(QJsonObject{{"id", id}, {"text", out}});
            }
            return ChatCompletionsServer::Reply::pdfTranslations(answers, ChatCompletionsServer::usage(100, 20));
        });
        TelvoPdfDeepSeekLeaseClient client(options(2));
        const TranslationResponse response = client.translate(
            request({unit("a0", "Cooling water supply"), unit("a1", "Return header"), unit("a2", "Drain to sump"),
                     unit("a3", "Vent to atmosphere"), unit("a4", "Instrument air")}));
        QVERIFY2(response.ok, response.error.c_str());
        QCOMPARE(response.translations.size(), std::size_t(5));
        QVERIFY(response.failures.empty());
        QCOMPARE(response.translations.at("a3"), PdfPseudoTranslation::translate(std::string("Vent to atmosphere"), {}, "zh-CN"));
        const auto &d = response.diagnostics;
        QCOMPARE(int(d.repair_requests), 1);
        // One missing, one blank and one incomplete unit make up the three. They share a single
        // request, so attempts is 2: the base batch and its retry.
        QCOMPARE(int(d.repair_units), 3);
        QCOMPARE(int(d.repair_missing), 1);
        QCOMPARE(int(d.repair_blank), 1);
        QCOMPARE(int(d.repair_incomplete), 1);
        QCOMPARE(int(d.attempts), 2);
        // Tokens and requests spent on repair are reported apart from the main usage, and only the
        // second request belongs here.
        QCOMPARE(int(response.retry_usage.requests), 1);
        // The last request on the wire holds just the three defective units; a0 and a4 are not
        // paid for again.
        QCOMPARE(m_server.requests().last().pdfUnits().size(), 3);
        QMutexLocker lock(&m_logMutex);
        QVERIFY(m_log.contains("INFO PDF DeepSeek retrying 3 incomplete or missing units."));
    }

    // Replies in another language, or that repeat the key, are retried once
    // and then left as failures; sound mixed replies pass untouched.
    void hostileRepliesRetriedThenRefused_data()
    {
        // Each row gives unit x one bad or unusual reply. An empty failure column means x must end
        // up translated, and mended decides whether requests after the first pass get a proper
        // answer.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reply");   // "$KEY": the request's Authorization value
        QTest::addColumn<bool>("mended");     // the targeted retry answers soundly
        QTest::addColumn<QString>("failure"); // empty: translated
        QTest::newRow("katakana for Chinese")
            << "en" << "zh-CN" << "Cooling water supply pump" << QStringLiteral("クーリングウォーターポンプ") << false
            << "language other than the target";
        QTest::newRow("katakana once, then Chinese")
            << "en" << "zh-CN" << "Cooling water supply pump" << QStringLiteral("クーリングウォーターポンプ") << true
            << "";
        QTest::newRow("Cyrillic for English")
            << "zh-CN" << "en" << QStringLiteral("冷却水供水泵房") << QStringLiteral("Насосная подачи охлаждающей воды")
            << false << "language other than the target";
        QTest::newRow("key in the translation")
            << "en" << "zh-CN" << "Cooling water supply pump" << QStringLiteral("冷却水泵 $KEY") << false
            << "TRANSLATION_SECRET_ECHOED";
        // The counterpart to the refusals above: Latin letters inside a Chinese sentence are not
        // another language, so this reply must be accepted on the first pass.
        QTest::newRow("Latin name kept in Chinese")
            << "en" << "zh-CN" << "Siemens control cabinet wiring" << QStringLiteral("Siemens 控制柜接线") << false << "";
    }

    void hostileRepliesRetriedThenRefused()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, text);
        QFETCH(QString, reply);
        QFETCH(bool, mended);
        QFETCH(QString, failure);
        const std::string targetLanguage = target.toStdString();
        // Captures by value because the server keeps the handler after this function returns,
        // until init() replaces it, and references to the locals would dangle by then.
        m_server.setHandler([=](const ChatCompletionsServer::Request &sent) {
            QJsonArray answers;
            for (const QJsonValue &value : sent.pdfUnits()) {
                const QJsonObject u = value.toObject();
                const QString id = u.value("id").toString();
                // Matching the prefix rather than the whole type also covers longer types that
                // begin the same way, so a row that is not mended gets the bad reply in those
                // requests too.
                const bool retry = u.value("type").toString().startsWith(QLatin1String("must_translate"));
                QString out = PdfPseudoTranslation::translate(u.value("text").toString(), {}, target);
                // Only x is spoiled. Unit y is answered properly in each request, which shows that
                // one bad unit does not drag down its neighbour in the batch.
                if (id == QLatin1String("x") && !(retry && mended)) {
                    out = reply;
                    // Puts the credential from the live request into the reply, so the client
                    // meets its own key in the form it really sent.
                    out.replace(QLatin1String("$KEY"), QString::fromLatin1(sent.header("Authorization")));
                }
                answers.append(QJsonObject{{"id", id}, {"text", out}});
            }
            return ChatCompletionsServer::Reply::pdfTranslations(answers, ChatCompletionsServer::usage(100, 20));
        });
        TelvoPdfDeepSeekLeaseClient client(options(1));
        // The second text has to be in the row's source language, or y would not be a unit in need
        // of translation.
        const std::string other = source == QLatin1String("en") ? "Instrument air header" : "仪表空气总管";
        const TranslationResponse response = client.translate(
            request({unit("x", text.toStdString()), unit("y", other)}, source.toStdString(), targetLanguage));
        QVERIFY2(response.ok, response.error.c_str());
        QVERIFY(response.translations.count("y"));
        // Runs for all rows, before the outcomes split: whatever happens to x, no returned text
        // may hold the key.
        for (const auto &[id, translated] : response.translations)
            QVERIFY2(translated.find("sk-loopback") == std::string::npos, translated.c_str());
        if (failure.isEmpty()) {
            QVERIFY(response.translations.count("x"));
            QVERIFY(response.failures.empty());
            // Without mending, a translated x can only be the first reply, and it must match
            // character for character. With mending the text comes from the retry, so the
            // comparison is skipped.
            if (!mended)
                QCOMPARE(QString::fromStdString(response.translations.at("x")), reply);
            return;
        }
        // A refused unit must be absent from the translations as well as listed in the failures; a
        // caller reading only the translations would otherwise use the bad text.
        QCOMPARE(response.translations.count("x"), std::size_t(0));
        QVERIFY(response.failures.count("x"));
        // The row holds only the telling part of the reason, as the client may wrap it in further
        // text.
        QVERIFY2(QString::fromStdString(response.failures.at("x")).contains(failure), response.failures.at("x").c_str());
        QCOMPARE(int(response.diagnostics.repair_requests), 1);
    }

    void preflightOnce()
    {
        TelvoPdfDeepSeekLeaseClient client(options());
        QVERIFY(client.preflight().ok);
        // The second call must also succeed but may not reach the server, so the first result has
        // to be remembered by the client object.
        QVERIFY(client.preflight().ok);
        QCOMPARE(m_server.requestCount(), 1);
    }

    void expiringLeaseSendsNothing()
    {
        TelvoPdfDeepSeekLeaseClient::Options o = options();
        // The lease still has 30 seconds to run, yet the client must already treat it as expired.
        // This pins a safety margin of more than those 30 seconds before the real end.
        o.leaseExpiresAt = QDateTime::currentDateTimeUtc().addSecs(30);
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r = client.preflight();
        QCOMPARE(r.error, std::string("DeepSeek credential lease is expired"));
        // Zero connections, not merely zero requests: the lease is checked before a socket is
        // opened.
        QCOMPARE(m_server.connectionCount(), 0);
    }
};

std::unique_ptr<QObject> makeClientOnLoopbackTest()
{
    return std::make_unique<ClientOnLoopbackTest>();
}

#include "tst_ClientOnLoopback.moc"
