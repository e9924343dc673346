// Whole runs: batches in parallel, progress and checkpoints, request order,
// duplicate ids and the process-wide limit of requests in flight.

#include "WireTests.h"

#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSet>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using Reply = ChatCompletionsServer::Reply;

namespace {

// 70 texts that are cut into batches of 30, 30 and 10.
QList<TranslationRequest> seventy()
{
    // The index is padded to three digits, so the ids run from d000 to d069 and stay distinct.
    // That matters because requests that share an id are refused instead of translated.
    QList<TranslationRequest> requests;
    for (int i = 0; i < 70; ++i)
        requests.append(wireRequest(QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')),
                                    QStringLiteral("Paragraph number %1 of the manual.").arg(i),
                                    QStringLiteral("document"), AiRequestKind::Initial, QStringLiteral("en"),
                                    QStringLiteral("zh-Hans")));
    return requests;
}

// Answers the server's held replies whenever `ready` holds, from a thread of
// its own: the translator under test blocks the test's thread.
class Releaser
{
public:
    // The thread starts inside the initializer list and polls until the destructor stops it. It
    // holds the server by reference, so the server has to outlive this object. `ready` is called
    // on the polling thread and may touch only atomics, locked data or the server's own counters.
    Releaser(ChatCompletionsServer &server, std::function<bool()> ready)
        : m_thread([this, &server, ready = std::move(ready)] {
              while (!m_stop.load()) {
                  // The held count is tested first, so `ready` is not asked while nothing is held.
                  // Predicates that note what they saw can rely on at least one waiting reply.
                  if (server.heldCount() > 0 && ready())
                      server.release();
                  // The short sleep keeps the poll from spinning on a core. It adds only a few
                  // milliseconds to a held reply.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~Releaser()
    {
        // The flag has to be set before the join, or the loop would never end and the join would
        // wait for ever. Declare a Releaser after everything its predicate captures: locals are
        // destroyed in reverse order, so the thread is gone before that state is.
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before the thread because members are initialized in declaration order. The loop
    // reads this flag as soon as the thread starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Collects what a run reports. The callbacks write under the mutex because they can come from
// several workers; the test reads the lists without it once the translating call has returned.
struct Recorder
{
    QMutex mutex;
    QList<QPair<int, int>> progress;
    QList<int> batchSizes;
    QList<QPair<int, int>> signalled;
};

} // namespace

class ParallelRunsTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    // A run without requests still reports progress once, as 0 of 0, so a caller that waits for a
    // final report gets one. Nothing goes to the server, and planning agrees with zero batches.
    void emptyRun()
    {
        auto translator = wireTranslator(m_server);
        QList<QPair<int, int>> calls;
        const QList<TranslationResult> results =
            translator->translateBatchWithCheckpoint({}, 4, [&](int a, int b) { calls.append({a, b}); }, {});
        QVERIFY(results.isEmpty());
        QCOMPARE(calls, (QList<QPair<int, int>>{{0, 0}}));
        QCOMPARE(m_server.requestCount(), 0);
        QCOMPARE(translator->plannedBatchCount({}), 0);
    }

    // Forces the last batch to finish first, then checks that progress follows completion while
    // the results follow the requests.
    void progressInCompletionOrderResultsInRequestOrder()
    {
        auto translator = wireTranslator(m_server);
        const QList<TranslationRequest> requests = seventy();
        // Checks the cut before the run, because the handler and the checkpoint callback both
        // recognize the small batch by its size of 10.
        const auto batches = translator->splitBatches(requests, translator->settings());
        QCOMPARE(batches.size(), 3);
        QCOMPARE(batches[0].size(), 30);
        QCOMPARE(batches[1].size(), 30);
        QCOMPARE(batches[2].size(), 10);

        // The small batch answers first, the large ones once both are in and
        // the small one is checkpointed.
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            Reply reply = ChatCompletionsServer::echo(request);
            // Only the two batches of 30 are held, so the batch of 10 is free to finish while they
            // wait.
            reply.holdUntilReleased = request.items().size() != 10;
            return reply;
        });
        std::atomic<bool> smallDone{false};
        // Two conditions make the order certain. The small batch must have reached its checkpoint,
        // and both large replies must be waiting at the same moment, which also proves that they
        // overlapped.
        Releaser releaser(m_server, [&] { return smallDone.load() && m_server.heldCount() == 2; });
        Recorder recorder;
        // A direct connection runs the lambda in the emitting thread. A queued one would need the
        // event loop of the test's thread, which is blocked by the run.
        QObject::connect(translator.get(), &DeepSeekTranslator::translationProgress, translator.get(),
                         [&recorder](int current, int total) {
                             QMutexLocker lock(&recorder.mutex);
                             recorder.signalled.append({current, total});
                         },
                         Qt::DirectConnection);
        // Three workers are needed, one per batch. With two, the held batches could occupy both,
        // the small one would never be checkpointed and nothing would be released.
        const QList<TranslationResult> results = translator->translateBatchWithCheckpoint(
            requests, 3,
            [&recorder](int current, int total) {
                QMutexLocker lock(&recorder.mutex);
                recorder.progress.append({current, total});
            },
            [&recorder, &smallDone](const QList<TranslationResult> &batch) {
                QMutexLocker lock(&recorder.mutex);
                recorder.batchSizes.append(int(batch.size()));
                // Once true, the flag stays true: the later checkpoints of 30 results must not
                // clear it while the releaser still polls.
                smallDone = smallDone.load() || batch.size() == 10;
            });

        QCOMPARE(results.size(), 70);
        for (int i = 0; i < 70; ++i) {
            // Compared index by index: results 60 to 69 were finished first but still have to
            // stand at the end.
            QCOMPARE(results[i].id, requests[i].id);
            QCOMPARE(results[i].translatedText, QStringLiteral("zh-Hans:") + requests[i].text);
        }
        QCOMPARE(recorder.batchSizes.size(), 3);
        QCOMPARE(recorder.batchSizes.first(), 10);
        QCOMPARE(recorder.progress.size(), 3);
        // Progress counts finished texts, not batches, so the small batch reports 10 of 70.
        QCOMPARE(recorder.progress.first(), qMakePair(10, 70));
        QList<int> numbers;
        for (const auto &call : recorder.progress) {
            QCOMPARE(call.second, 70);
            numbers.append(call.first);
        }
        // The counts add up as 10, then 10 + 30 = 40, then 40 + 30 = 70. They are sorted because
        // the two large batches finish close together and their callbacks may be recorded in
        // either order.
        std::sort(numbers.begin(), numbers.end());
        QCOMPARE(numbers, (QList<int>{10, 40, 70}));
        QCOMPARE(recorder.signalled.size(), 3);
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(m_server.maxInFlight() >= 2); // the batches did overlap
    }

    // Covers the edges of the concurrency argument: more workers than batches, and zero.
    void oneBatchAndConcurrencyBounds()
    {
        auto translator = wireTranslator(m_server);
        QList<QPair<int, int>> calls;
        int checkpoints = 0;
        // Ten short texts make one batch, so each callback fires once although eight workers are
        // allowed. A single call of each is why these lambdas need no lock.
        QList<TranslationResult> results = translator->translateBatchWithCheckpoint(
            wireRequests(10), 8, [&](int a, int b) { calls.append({a, b}); },
            [&](const QList<TranslationResult> &batch) { checkpoints += int(batch.size() == 10); });
        QCOMPARE(calls, (QList<QPair<int, int>>{{10, 10}}));
        QCOMPARE(checkpoints, 1);
        QVERIFY(results[9].success);

        // Concurrency 0 runs one batch at a time.
        m_server.reset();
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            Reply reply = ChatCompletionsServer::echo(request);
            // The delay keeps each request in flight long enough for a second one to overlap it.
            // Without it, a peak of 1 could come from quick replies alone.
            reply.delayMs = 30;
            return reply;
        });
        translator->setBatchSize(1);
        results = translator->translateBatchWithProgressLimited(wireRequests(4), 0, {});
        QCOMPARE(m_server.requestCount(), 4);
        QCOMPARE(m_server.maxInFlight(), 1);
        QVERIFY(std::all_of(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; }));
        // A limit of 40 far exceeds the six batches; the run still has to return every result.
        results = translator->translateBatchWithProgressLimited(wireRequests(6), 40, {});
        QCOMPARE(results.size(), 6);
        QVERIFY(results[5].success);
    }

    // A run's requests share kept-alive connections, one per worker thread
    // at most, instead of a TCP and TLS handshake each.
    void connectionsAreKeptOpen()
    {
        m_server.setKeepAlive(true);
        // QVERIFY and QCOMPARE return from the function when they fail. The guard switches
        // keep-alive off on those paths too.
        const auto restore = qScopeGuard([this] { m_server.setKeepAlive(false); });
        auto translator = wireTranslator(m_server);
        // One text per batch turns 12 texts into 12 requests, enough for two workers to reuse
        // their connections many times.
        translator->setBatchSize(1);
        QList<TranslationResult> results = translator->translateBatchWithProgressLimited(wireRequests(12), 2, {});
        QCOMPARE(results.size(), 12);
        QVERIFY(std::all_of(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; }));
        QCOMPARE(m_server.requestCount(), 12);
        // The bound is an upper limit, not an equality, because nothing here forces both workers
        // to receive a batch.
        QVERIFY2(m_server.connectionCount() <= 2, qPrintable(QString::number(m_server.connectionCount())));
        // The second view of the same rule: the distinct connections named by the requests
        // themselves, besides the server's own count.
        QSet<quint64> carriers;
        for (const auto &request : m_server.requests())
            carriers.insert(request.connection);
        QVERIFY2(carriers.size() <= 2, qPrintable(QString::number(carriers.size())));

        // A service that closes after each reply gets a connection per
        // request, and every request still goes out once.
        m_server.reset();
        m_server.setKeepAlive(false);
        results = translator->translateBatchWithProgressLimited(wireRequests(4), 2, {});
        QVERIFY(std::all_of(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; }));
        QCOMPARE(m_server.requestCount(), 4);
        QCOMPARE(m_server.connectionCount(), 4);
    }

    // With two texts per batch, indexes 0 and 4 fall into the first and the third batch. The clash
    // can therefore be found only by looking at the whole run, not at one batch.
    void duplicateIdsAreRefused()
    {
        auto translator = wireTranslator(m_server);
        translator->setBatchSize(2);
        QList<TranslationRequest> requests = wireRequests(6);
        requests[4].id = requests[0].id; // same id, other text, another batch
        const QList<TranslationResult> results = translator->translateBatch(requests);
        QCOMPARE(results.size(), 6);
        // Both holders of the id are refused, not just the later one. Each result keeps the source
        // text of its own position, which is all that tells the two apart.
        for (int i : {0, 4}) {
            QVERIFY(!results[i].success);
            QCOMPARE(results[i].id, requests[i].id);
            QCOMPARE(results[i].sourceText, requests[i].text);
            QCOMPARE(results[i].errorCode, QStringLiteral("DUPLICATE_REQUEST_ID"));
            QVERIFY(results[i].translatedText.isEmpty());
        }
        // Texts 1 and 5 would have shared batches with the refused ones and must still be
        // translated.
        for (int i : {1, 2, 3, 5})
            QCOMPARE(results[i].translatedText, QStringLiteral("fr:") + requests[i].text);
        // Gathers every id that went on the wire, to show that the refusal comes before sending.
        QSet<QString> sent;
        for (const auto &request : m_server.requests()) {
            for (const QJsonValue &item : request.items())
                sent.insert(item.toObject().value("id").toString());
        }
        QVERIFY(!sent.contains(requests[0].id));
    }

    // Six texts in batches of two give three requests, and all three fail with the same message.
    // The signal is expected once, while each text still gets its own result. Three requests also
    // mean that a 400 is not tried again.
    void failureReportedOncePerMessage()
    {
        auto translator = wireTranslator(m_server);
        translator->setBatchSize(2);
        m_server.setHandler([](const ChatCompletionsServer::Request &) { return Reply::error(400, QStringLiteral("nope")); });
        QStringList failures;
        QObject::connect(translator.get(), &DeepSeekTranslator::requestFailed, translator.get(),
                         [&failures](const QString &error) { failures.append(error); }, Qt::DirectConnection);
        const QList<TranslationResult> results = translator->translateBatch(wireRequests(6));
        QCOMPARE(m_server.requestCount(), 3);
        QCOMPARE(results.size(), 6);
        QCOMPARE(failures, QStringList{QStringLiteral("HTTP 400: nope")});
    }

    // 31 short texts do not fit into one batch and need two. Planning works on a plain translator
    // and does not involve the test server.
    void plannedBatches()
    {
        const DeepSeekTranslator translator;
        QList<TranslationRequest> requests;
        for (int i = 0; i < 31; ++i)
            requests.append(wireRequest(QStringLiteral("z%1").arg(i), QStringLiteral("阀门%1").arg(i), QStringLiteral("cad"),
                                        AiRequestKind::Initial, QStringLiteral("zh-Hans"), QStringLiteral("en")));
        QCOMPARE(translator.plannedBatchCount(requests), 2);
    }

    // Two translators run at once with five workers each. Together they want ten slots, so the
    // peak stays at the limit only if both draw on the same slots.
    void fourInFlightAcrossRuns()
    {
        auto first = wireTranslator(m_server);
        auto second = wireTranslator(m_server);
        first->setBatchSize(1);
        second->setBatchSize(1);
        // Held until every slot is taken, or the last requests are all in.
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            Reply reply = ChatCompletionsServer::echo(request);
            reply.holdUntilReleased = true;
            return reply;
        });
        // Normally the replies wait until every slot is taken. The last few requests may be too
        // few for that, so the second condition lets them go once all ten have arrived; without it
        // the runs would hang.
        Releaser releaser(m_server, [this] {
            return m_server.heldCount() == DeepSeekTranslator::kRequestSlots || m_server.requestCount() == 10;
        });
        QList<TranslationResult> otherResults;
        // The translating call blocks its thread, so the second run needs one of its own. Its
        // results are read only after wait() has returned.
        QThread *other = QThread::create([&] { otherResults = second->translateBatchWithProgressLimited(wireRequests(5), 5, {}); });
        other->start();
        const QList<TranslationResult> results = first->translateBatchWithProgressLimited(wireRequests(5), 5, {});
        // The wait must come before the delete, since destroying a QThread that is still running
        // aborts the program.
        other->wait();
        delete other;
        QCOMPARE(m_server.requestCount(), 10);
        // An exact match shows both halves of the rule: the limit is never passed, and the two
        // runs do use it fully.
        QCOMPARE(m_server.maxInFlight(), DeepSeekTranslator::kRequestSlots);
        QVERIFY(std::all_of(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; }));
        QVERIFY(std::all_of(otherResults.begin(), otherResults.end(), [](const TranslationResult &r) { return r.success; }));
        for (const auto &request : m_server.requests())
            QVERIFY(request.inFlightAtArrival <= DeepSeekTranslator::kRequestSlots);
    }

    // One batch fails with 503 and has to wait before its next attempt. Its slot must be free for
    // another batch during that wait.
    void backoffHoldsNoSlot()
    {
        auto translator = wireTranslator(m_server, 900);
        translator->setBatchSize(1);
        std::atomic<bool> failedOnce{false};
        // The handler fills the set and the releaser's thread reads its size, so both take this
        // lock.
        QMutex seenMutex;
        QSet<QString> seen; // the batches that reached the server
        m_server.setHandler([&](const ChatCompletionsServer::Request &request) {
            {
                QMutexLocker lock(&seenMutex);
                // Each batch holds one text, so the first id names the batch. A retry carries the
                // same id and does not enlarge the set.
                seen.insert(request.items().at(0).toObject().value(QStringLiteral("id")).toString());
            }
            // exchange returns the old value, so exactly one request gets the 503 even if several
            // arrive together.
            if (!failedOnce.exchange(true))
                return Reply::error(503, QStringLiteral("busy"));
            Reply reply = ChatCompletionsServer::echo(request);
            reply.holdUntilReleased = true;
            return reply;
        });
        // While the failed batch waits out its back-off, the fifth batch goes
        // on the wire: all five first attempts arrive while the answers are
        // held. A back-off holding its slot keeps the fifth out for good.
        const auto since = std::chrono::steady_clock::now();
        std::atomic<bool> allFiveArrived{false};
        Releaser releaser(m_server, [&] {
            QMutexLocker lock(&seenMutex);
            // Remembers that all five were seen, so the replies held later, the retry's among
            // them, are released as well.
            allFiveArrived = allFiveArrived.load() || seen.size() == 5;
            // The 60 seconds are a way out: if the fifth batch never arrives, the run can still
            // end and the check below fails with its message instead of hanging.
            return allFiveArrived.load()
                   || std::chrono::steady_clock::now() - since > std::chrono::seconds(60);
        });
        const QList<TranslationResult> results = translator->translateBatchWithProgressLimited(wireRequests(5), 5, {});
        QVERIFY(std::all_of(results.begin(), results.end(), [](const TranslationResult &r) { return r.success; }));
        QVERIFY2(allFiveArrived.load(), "a back-off held a request slot");
        QList<ChatCompletionsServer::Request> requests = m_server.requests();
        // Five first attempts and one retry.
        QCOMPARE(requests.size(), 6);
        QList<qint64> arrivals;
        for (const auto &request : requests)
            arrivals.append(request.receivedMs);
        std::sort(arrivals.begin(), arrivals.end());
        // After sorting, index 5 is the latest arrival. It has to come at least 850 ms after the
        // first, a little less than the 900 given to the translator, to leave room for timer
        // inaccuracy.
        QVERIFY(arrivals[5] - arrivals[0] >= 850);
    }
};

// The class is local to this source file, so the test program obtains it through this function as
// a plain QObject that the caller owns.
std::unique_ptr<QObject> makeParallelRunsTest()
{
    return std::make_unique<ParallelRunsTest>();
}

#include "tst_ParallelRuns.moc"
