/*
 * Drives TelvoPdfDeepSeekLeaseClient with a scripted exchange in place of the network, and checks
 * how it forms batches, merges equal units, caches, shares work among threads, reports failures
 * and runs its preflight. Apart from preflightNeedsAKey(), each test creates the script first,
 * takes options from scripted(), changes them if needed and only then constructs the client.
 * Results are read from the response, its diagnostics and the calls the script recorded. Those
 * calls come from worker threads, so their order is not fixed and the tests do not rely on it.
 */
#include "PdfTranslationTests.h"
#include "ScriptedProvider.h"

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;
using TelvoPdf::TelvoPdfDeepSeekLeaseClient;

namespace {

std::string label(int n)
{
    static const char *const kWords[] = {"pump", "valve", "tank", "filter", "motor", "header", "drain", "cooler"};
    return std::string("Cooling ") + kWords[n % 8] + " station " + kWords[(n / 8) % 8] + " line " + std::to_string(n);
}

// Ids start at u1000 so that they all have four digits and sort as text in the same order as their
// numbers. batchSizes() depends on this, and it holds while n stays below 9000.
TranslationRequest labels(int count, int from = 0)
{
    TranslationRequest r = request({});
    for (int n = from; n < from + count; ++n)
        r.units.push_back(unit("u" + std::to_string(1000 + n), label(n)));
    return r;
}

// The hooks belong to the script, so the script has to outlive any client built from these
// options. Declaring it before the client in each test ensures that.
TelvoPdfDeepSeekLeaseClient::Options scripted(ScriptedExchange &script, int concurrency = 3)
{
    TelvoPdfDeepSeekLeaseClient::Options o;
    o.concurrency = concurrency;
    o.executeRequest = script.hook();
    o.log = script.logHook();
    return o;
}

// Workers reach the script in any order, so the calls are sorted by the id of their first unit to
// restore batch order. Each call must hold at least one unit, because front() on an empty list is
// undefined.
std::vector<std::size_t> batchSizes(const std::vector<ScriptedExchange::Call> &calls)
{
    std::vector<std::pair<std::string, std::size_t>> byFirst;
    for (const auto &call : calls)
        byFirst.emplace_back(call.request.units.front().id, call.request.units.size());
    std::sort(byFirst.begin(), byFirst.end());
    std::vector<std::size_t> sizes;
    for (const auto &[id, size] : byFirst)
        sizes.push_back(size);
    return sizes;
}

} // namespace

class LeaseClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batches()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r = client.translate(labels(45));
        QVERIFY2(r.ok, r.error.c_str());
        QCOMPARE(r.translations.size(), std::size_t(45));
        // No batch limit is set here, so this shows the default of 20 units. The batches begin at
        // u1000, u1020 and u1040.
        QCOMPARE(batchSizes(script.calls()), (std::vector<std::size_t>{20, 20, 5}));
        QCOMPARE(int(r.diagnostics.base_batches), 3);
        // Three batches meet three workers, so each batch opens a session of its own and none is
        // reused.
        QCOMPARE(int(r.diagnostics.network_sessions), 3);
        QCOMPARE(int(r.diagnostics.session_reuse_batches), 0);
        QCOMPARE(int(r.diagnostics.unique_units), 45);
        QCOMPARE(int(r.diagnostics.submitted_units), 45);
        QCOMPARE(int(r.diagnostics.client_calls), 1);
        QCOMPARE(int(r.usage.requests), 3);
        QCOMPARE(script.logLines().first(),
                 QStringLiteral("INFO PDF DeepSeek source-compatible batches: 45 unique units in 3 batch(es)."));
    }

    // The first unit of a batch is always taken, however long.
    void longUnitAlone()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        TranslationRequest r = request({unit("a", "Pump"), unit("b", std::string(7000, 'x') + " note"),
                                        unit("c", "Valve"), unit("d", "Tank")});
        QVERIFY(client.translate(r).ok);
        // The long text cannot share a batch with a neighbour: a has to go out alone before it, b
        // fills the second batch, and c and d share the third.
        QCOMPARE(batchSizes(script.calls()), (std::vector<std::size_t>{1, 1, 2}));
    }

    // The same text under two types stays two units, since the type may change how it is
    // translated. Both still fit in one request.
    void typeIsPartOfTheKey()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r =
            client.translate(request({unit("a", "Pump room", "text_line"), unit("b", "Pump room", "text_run")}));
        QVERIFY(r.ok);
        QCOMPARE(int(r.diagnostics.unique_units), 2);
        QCOMPARE(int(r.diagnostics.duplicate_units), 0);
        QCOMPARE(script.calls().front().request.units.size(), std::size_t(2));
    }

    // Only the first of two equal units is sent, under its own id, and its answer is then given to
    // the other as well.
    void equalUnitsSentOnce()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r = client.translate(request({unit("a", "Pump room"), unit("b", "Pump room")}));
        QVERIFY(r.ok);
        QCOMPARE(int(r.diagnostics.duplicate_units), 1);
        QCOMPARE(script.calls().size(), std::size_t(1));
        QCOMPARE(script.calls().front().request.units.size(), std::size_t(1));
        QCOMPARE(script.calls().front().request.units.front().id, std::string("a"));
        QCOMPARE(r.translations.at("a"), r.translations.at("b"));
    }

    void allFromTheMemoryCache()
    {
        ScriptedExchange script;
        // Keeps the finished batches, the batch total and the cache hits of each report, and
        // ignores the other arguments.
        std::vector<std::tuple<int, std::size_t, std::size_t>> progress;
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script);
        o.progress = [&progress](int, std::size_t done, std::size_t batches, std::size_t, std::size_t, std::size_t,
                                 std::size_t hits) { progress.emplace_back(int(done), batches, hits); };
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse first = client.translate(labels(5));
        QVERIFY(first.ok);
        // Drops the reports of the first call, so that the count below covers the second call
        // alone.
        progress.clear();
        TranslationRequest again = labels(5);
        for (TranslationUnit &u : again.units)
            u.id += "-again"; // ids are not part of the key
        const TranslationResponse second = client.translate(again);
        QVERIFY(second.ok);
        // Still the single call made by the first translation: the second one sent nothing.
        QCOMPARE(script.calls().size(), std::size_t(1));
        QCOMPARE(int(second.diagnostics.memory_cache_hits), 5);
        QCOMPARE(int(second.diagnostics.network_sessions), 0);
        QCOMPARE(int(second.diagnostics.base_batches), 0);
        QCOMPARE(second.translations.at("u1003-again"), first.translations.at("u1003"));
        QCOMPARE(script.logLines().last(),
                 QStringLiteral("INFO PDF DeepSeek source-compatible batches: 0 unique units in 0 batch(es)."));
        // A call answered wholly from the cache still reports once, with 0 of 0 batches and 5
        // hits, so a caller that waits for progress hears something.
        QCOMPARE(progress.size(), std::size_t(1));
        QCOMPARE(progress.front(), std::make_tuple(0, std::size_t(0), std::size_t(5)));
    }

    void emptyRequest()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r = client.translate(request({}));
        QVERIFY(r.ok);
        // An empty request succeeds but is not counted as a call and does not log the batches
        // line, unlike a call that the cache answers in full.
        QCOMPARE(int(r.diagnostics.client_calls), 0);
        QVERIFY(script.logLines().isEmpty());
    }

    void workerCount_data()
    {
        // The wanted count is held between 1 and 4: 0 is raised to 1, 2 is kept and 9 is lowered
        // to 4.
        QTest::addColumn<int>("wanted");
        QTest::addColumn<int>("workers");
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("2") << 2 << 2;
        QTest::newRow("9") << 9 << 4;
    }

    // Batches held until as many are in the service as there can be: the
    // threads seen are the pool.
    void workerCount()
    {
        QFETCH(int, wanted);
        QFETCH(int, workers);
        ScriptedExchange script;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        script.setAnswer([&](const TranslationRequest &r) {
            most = std::max(most.load(), ++inside);
            // The pause keeps a worker busy long enough for the others to take batches of their
            // own.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            --inside;
            return ScriptedExchange::pseudo(r);
        });
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script, wanted);
        // One unit a batch turns the 12 labels into 12 batches, more than the largest pool of 4
        // can hold at once.
        o.maxUnitsPerBatch = 1;
        TelvoPdfDeepSeekLeaseClient client(o);
        QCOMPARE(client.options().concurrency, workers);
        const TranslationResponse r = client.translate(labels(12));
        QVERIFY(r.ok);
        std::set<std::thread::id> threads;
        for (const auto &call : script.calls())
            threads.insert(call.thread);
        QVERIFY(int(threads.size()) <= workers);
        QVERIFY(most.load() <= workers);
        // The calling thread does not work on batches itself.
        QVERIFY(threads.count(std::this_thread::get_id()) == 0);
        // Each worker opens one session and keeps it for its later batches. With 4 workers, the 12
        // batches make 4 sessions and 8 reuses.
        QCOMPARE(int(r.diagnostics.network_sessions), workers);
        QCOMPARE(int(r.diagnostics.session_reuse_batches), 12 - workers);
    }

    // Progress comes on the caller's thread only, never goes back, and one
    // call may report several batches.
    void progressOnTheCallersThread()
    {
        ScriptedExchange script;
        // The batch that starts with u1000 is answered at once and the other three after 100 ms,
        // so the first batch is finished on its own.
        script.setAnswer([](const TranslationRequest &r) {
            if (r.units.front().id != "u1000")
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return ScriptedExchange::pseudo(r);
        });
        struct Report
        {
            std::thread::id thread;
            std::size_t done, batches, entriesDone, entries, units;
            int first;
        };
        std::vector<Report> reports;
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script, 4);
        o.maxUnitsPerBatch = 2;
        // The vector needs no lock because the reports arrive on the calling thread only, which
        // the loop below confirms.
        o.progress = [&reports](int first, std::size_t done, std::size_t batches, std::size_t entriesDone,
                                std::size_t entries, std::size_t units, std::size_t) {
            reports.push_back({std::this_thread::get_id(), done, batches, entriesDone, entries, units, first});
            // Holds the calling thread while the three slower batches finish. The next report can
            // then go from 1 finished batch straight to 4, which is the jump the test looks for.
            if (done == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
        };
        TelvoPdfDeepSeekLeaseClient client(o);
        TranslationRequest r = labels(8);
        // Gives all units the same index, so the first argument of each report has to be 6
        // whichever batch it is about.
        for (TranslationUnit &u : r.units)
            u.index = 6;
        QVERIFY(client.translate(r).ok);
        QVERIFY(reports.size() >= 2);
        // The first report comes before any batch is finished, and the last one has to cover all
        // four batches and eight units.
        QCOMPARE(reports.front().done, std::size_t(0));
        QCOMPARE(reports.back().done, std::size_t(4));
        QCOMPARE(reports.back().entriesDone, std::size_t(8));
        bool several = false;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            QVERIFY(reports[i].thread == std::this_thread::get_id());
            QCOMPARE(reports[i].batches, std::size_t(4));
            QCOMPARE(reports[i].entries, std::size_t(8));
            QCOMPARE(reports[i].units, std::size_t(8));
            QCOMPARE(reports[i].first, 6);
            if (i > 0) {
                // Strictly greater: a report that repeats the previous count would be an error
                // too.
                QVERIFY(reports[i].done > reports[i - 1].done);
                several = several || reports[i].done - reports[i - 1].done > 1;
            }
        }
        QVERIFY(several);
    }

    void throwingJob()
    {
        ScriptedExchange script;
        // The exception is thrown inside a worker. It must not leave translate(), but come back as
        // a failed response that carries its message.
        script.setAnswer([](const TranslationRequest &) -> TranslationResponse { throw std::runtime_error("boom"); });
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r = client.translate(labels(2));
        QVERIFY(!r.ok);
        QCOMPARE(r.error, std::string("DeepSeek batch worker failed: boom"));
        QVERIFY(r.translations.empty());
    }

    // Two units share an id but not their text: the batches both answer it.
    void duplicateIdAcrossBatches()
    {
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script);
        // One unit a batch puts the two units named a in different batches, so the clash appears
        // only when the answers are merged. Their texts differ, so they are not treated as
        // duplicates beforehand.
        o.maxUnitsPerBatch = 1;
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r =
            client.translate(request({unit("a", "Pump room"), unit("b", "Valve pit"), unit("a", "Tank farm")}));
        QVERIFY(!r.ok);
        QCOMPARE(r.error, std::string("duplicate translation id across batches: a"));
        // Three units but two entries, because the map can hold the id a only once beside b.
        QCOMPARE(r.validated_partials.size(), std::size_t(2));
        QCOMPARE(r.validated_partials.at("b"), r.translations.at("b"));
        QCOMPARE(int(r.diagnostics.final_rescue_requests), 0);
    }

    // A batch whose targeted retry answers an id it was not asked: the batch
    // fails, its sound unit is offered as a partial beside the healthy batch.
    void mergeErrorWithPartialAcceptance()
    {
        ScriptedExchange script;
        // Three labels make a batch of u1000 and u1001 and a batch of u1002. The first is answered
        // with a blank u1001, so the client asks for that unit again under the type tested here.
        // The script knows the retry by this type and adds the unasked id zz to its answer.
        script.setAnswer([](const TranslationRequest &r) {
            TranslationResponse answer = ScriptedExchange::pseudo(r);
            if (r.units.front().type == "must_translate_natural_language") {
                answer.translations["zz"] = "多余";
            } else if (r.units.size() == 2) {
                answer.translations[r.units[1].id] = " ";
            }
            return answer;
        });
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script);
        o.maxUnitsPerBatch = 2;
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationRequest req = labels(3);
        const TranslationResponse r = client.translate(req);
        QVERIFY(!r.ok);
        QCOMPARE(r.error, std::string("targeted retry returned unknown translation id: zz"));
        // The failed batch adds nothing to the translations, which hold only u1002. Its good unit
        // u1000 appears among the partials alone, and u1001 in neither.
        QCOMPARE(r.translations.size(), std::size_t(1));
        QVERIFY(r.translations.count("u1002"));
        QCOMPARE(r.validated_partials.size(), std::size_t(2));
        QVERIFY(r.validated_partials.count("u1000") && r.validated_partials.count("u1002"));
        QVERIFY(!r.translations.count("u1000"));
        // The accepted unit is u1000, and the blank counted next is the first answer for u1001.
        QCOMPARE(int(r.diagnostics.accepted_partial_units), 1);
        QCOMPARE(int(r.diagnostics.repair_blank), 1);
        QCOMPARE(int(r.diagnostics.final_rescue_requests), 0);
        QCOMPARE(int(r.fallback_prompt_tokens), int(r.usage.prompt_tokens));
    }

    void preflightNeedsAKey()
    {
        // Sets neither a key nor a scripted exchange, so the client depends on its own credentials
        // and has to refuse with a clear message.
        TelvoPdfDeepSeekLeaseClient::Options o;
        o.endpoint = QUrl("https://127.0.0.1:9/chat/completions");
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r = client.preflight();
        QVERIFY(!r.ok);
        QCOMPARE(r.error, std::string("DeepSeek preflight failed before OCR: DeepSeek API key is empty"));
    }

    void preflightProbe_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("text");
        // The probe text is written in the source language of the row, so each direction needs its
        // own.
        QTest::newRow("en to zh") << "en" << "zh-CN" << "PDF translation service check";
        QTest::newRow("zh to en") << "zh-CN" << "en" << "设备名称";
    }

    void preflightProbe()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, text);
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script);
        o.sourceLanguage = from;
        o.targetLanguage = to;
        // An hour ahead, far enough that the lease check cannot stop the probe.
        o.leaseExpiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
        TelvoPdfDeepSeekLeaseClient client(o);
        QVERIFY(client.preflight().ok);
        QVERIFY(client.preflight().ok);
        const std::vector<ScriptedExchange::Call> calls = script.calls();
        QCOMPARE(calls.size(), std::size_t(1)); // the second from the memory cache
        const TranslationUnit &probe = calls.front().request.units.front();
        QCOMPARE(probe.id, std::string("provider-preflight"));
        QCOMPARE(probe.index, -1);
        QCOMPARE(probe.type, std::string("text_run"));
        QCOMPARE(QString::fromStdString(probe.text), text);
        QVERIFY(probe.protected_tokens.empty());
    }

    void preflightLease_data()
    {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("expired");
        // A lease with 30 seconds left already counts as expired, so the client keeps a margin.
        // The rows place the limit somewhere between 30 and 300 seconds.
        QTest::newRow("30 s left") << 30 << true;
        QTest::newRow("gone") << -10 << true;
        QTest::newRow("5 min left") << 300 << false;
    }

    void preflightLease()
    {
        QFETCH(int, secondsLeft);
        QFETCH(bool, expired);
        ScriptedExchange script;
        TelvoPdfDeepSeekLeaseClient::Options o = scripted(script);
        // Set relative to the current time, so the rows keep their meaning whenever the test runs.
        o.leaseExpiresAt = QDateTime::currentDateTimeUtc().addSecs(secondsLeft);
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r = client.preflight();
        QCOMPARE(r.ok, !expired);
        // An expired lease is noticed before anything is sent, and its error comes without the
        // preflight prefix that other failures carry.
        QCOMPARE(script.calls().size(), std::size_t(expired ? 0 : 1));
        if (expired)
            QCOMPARE(r.error, std::string("DeepSeek credential lease is expired"));
    }

    void preflightTerminalFailure()
    {
        ScriptedExchange script;
        script.setAnswer([](const TranslationRequest &r) {
            TranslationResponse answer;
            // The response as a whole reports success and only the unit has failed. The preflight
            // must still fail, because the probe is its only unit. The retry gets the same answer,
            // so the failure is final.
            answer.ok = true;
            answer.failures[r.units.front().id] = "service refused the probe";
            return answer;
        });
        TelvoPdfDeepSeekLeaseClient client(scripted(script));
        const TranslationResponse r = client.preflight();
        QVERIFY(!r.ok);
        // rfind() with position 0 tests for a prefix, so more text may follow the message.
        QVERIFY2(r.error.rfind("DeepSeek preflight failed before OCR: targeted retry failed for id provider-preflight: "
                               "service refused the probe",
                               0) == 0,
                 r.error.c_str());
    }
};

std::unique_ptr<QObject> makeLeaseClientTest()
{
    return std::make_unique<LeaseClientTest>();
}

#include "tst_LeaseClient.moc"
