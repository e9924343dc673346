// Throughput of the translation cache: lookups and stores from 1 and 8
// threads, and batches of 1,000 results (the cache's own write-back of one
// pass, and recovery records), on a file in a temp folder, and the opening of
// the filled file with its integrity check. Targets: a lookup hit under 50 us
// on one thread, a pass of 1,000 stores under 50 ms.

#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The index goes into both texts, so no two results of a batch carry the same text. Results are
// built inside the timed store loops but before the timer of the batch rounds.
TranslationResult makeResult(int i)
{
    TranslationResult result;
    result.sourceText = QStringLiteral("GENERAL NOTE %1: ALL DIMENSIONS IN MILLIMETRES").arg(i);
    result.translatedText = QStringLiteral("一般说明 %1：所有尺寸单位为毫米").arg(i);
    result.confidence = 0.9;
    result.success = true;
    return result;
}

// The text, prefix plus index, is the only input that varies; languages, model and rules stay
// fixed. Prefixes therefore have to differ between phases and rounds. Their closing dash keeps
// numbers apart: round 1 with index 11 gives "pass1-11" and round 11 with index 1 gives
// "pass11-1", while both would read "pass111" without it.
QString key(const TranslationCache &cache, const QString &prefix, int i)
{
    TranslationRequest request;
    request.text = prefix + QString::number(i);
    request.sourceLanguage = QStringLiteral("en");
    request.targetLanguage = QStringLiteral("zh-CN");
    return cache.makeKey(request, QStringLiteral("bench-model"), QStringLiteral("bench-rules"));
}

// Runs `perThread(thread index)` on `threads` threads; returns elapsed seconds.
template<typename F>
double timed(int threads, F perThread)
{
    std::vector<std::unique_ptr<QThread>> workers;
    QElapsedTimer timer;
    // Started before the threads are created, so their creation, start and join are part of the
    // result.
    timer.start();
    for (int t = 0; t < threads; ++t) {
        // `perThread` can be captured by reference because this function joins every worker before
        // it returns. The index is captured by value, since the loop goes on changing `t` while
        // the thread starts.
        workers.emplace_back(QThread::create([&perThread, t] { perThread(t); }));
        workers.back()->start();
    }
    // The elapsed time is that of the slowest thread. The join also has to come before `workers`
    // is destroyed, because a QThread object must not be deleted while its thread runs.
    for (auto &worker : workers)
        worker->wait();
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the cache, so it is destroyed after it: the cache is gone by the time the
    // folder is removed.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zvk-bench-cache-XXXXXX"));
    TranslationCache cache(dir.filePath(QStringLiteral("translation-cache.sqlite")));
    std::printf("threads available: %d\n", QThread::idealThreadCount());

    // Stores first: their keys are the hits of the lookups below.
    std::vector<QString> keys;
    for (int threads : {1, 8}) {
        // 1 x 1,000 and 8 x 250 stores leave 3,000 distinct keys for the lookups.
        const int perThread = threads == 1 ? 1000 : 250;
        std::vector<std::vector<QString>> threadKeys(threads);
        // Keys are made ahead of the timed part, which then covers building the result and storing
        // it, but not `makeKey`.
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < perThread; ++i)
                threadKeys[t].push_back(key(cache, QStringLiteral("store%1-%2-").arg(threads).arg(t), i));
        // Atomic because several threads may count at once. A failed store does not end its loop,
        // so the number of calls used for the rates stays right and the output is marked instead.
        std::atomic<int> failures{0};
        const double seconds = timed(threads, [&](int t) {
            for (int i = 0; i < perThread; ++i)
                if (!cache.store(threadKeys[t][i], makeResult(i)))
                    ++failures;
        });
        for (const auto &list : threadKeys)
            keys.insert(keys.end(), list.begin(), list.end());
        const double calls = double(threads) * perThread;
        // Dividing by the total calls gives the time per call overall; multiplying by the threads
        // turns it into what one caller waits. With 8 threads, 2,000 calls in 1 s are 2,000
        // calls/s, or 0.5 ms each overall and 4 ms for each caller.
        std::printf("store, %d thread(s): %.0f calls/s, %.2f ms per call seen by each caller%s\n", threads,
                    calls / seconds, seconds * 1e3 / calls * threads, failures.load() ? " (FAILURES!)" : "");
    }

    const int hitKeys = int(keys.size());
    for (int threads : {1, 8}) {
        const int perThread = 20000;
        std::atomic<int> misses{0};
        const double seconds = timed(threads, [&](int t) {
            // Each thread fills a result of its own, so the callers share no output object.
            TranslationResult out;
            // Steps of 7 share no factor with the 3,000 keys, so a thread visits all of them
            // before any repeats. Thread t starts 131 * t keys further on, thread 7 at key 917,
            // which keeps the threads from asking for the same key in step.
            for (int i = 0; i < perThread; ++i)
                if (!cache.lookup(keys[(i * 7 + t * 131) % hitKeys], &out))
                    ++misses;
        });
        const double calls = double(threads) * perThread;
        std::printf("lookup hit, %d thread(s): %.0f calls/s, %.1f us per call seen by each caller%s%s\n", threads,
                    calls / seconds, seconds * 1e6 / calls * threads, threads == 1 ? " (target < 50 us)" : "",
                    misses.load() ? " (MISSES!)" : "");
    }
    {
        // The floor: the same lookups run on the database thread itself, no hand-off.
        constexpr int calls = 20000;
        QElapsedTimer timer;
        timer.start();
        std::atomic<int> misses{0};
        // The timer is already running, so entering the database thread is counted once, spread
        // over 20,000 lookups. The lambda uses locals by reference and the time is read right
        // after the call, so the figure relies on the call returning only when the loop is done.
        cache.runOnDatabaseThread([&](TranslationCacheWorker &worker) {
            TranslationResult out;
            for (int i = 0; i < calls; ++i)
                if (!worker.lookup(QStringLiteral("translation_cache"), keys[(i * 7) % hitKeys], &out))
                    ++misses;
            return true;
        });
        std::printf("lookup hit on the database thread itself (floor): %.1f us per call%s\n",
                    timer.nsecsElapsed() / 1e3 / calls, misses.load() ? " (MISSES!)" : "");
    }

    // One pass of the translate stage: 1,000 results written back in one batch.
    auto report = [](const char *what, std::vector<double> ms, const char *target) {
        // `ms` is a by-value copy, so the caller's order is kept. It must not be empty. With 20
        // rounds the median is element 10, the upper of the two middle values.
        std::sort(ms.begin(), ms.end());
        std::printf("%s of 1000: median %.1f ms, min %.1f ms, max %.1f ms (%d batches)%s\n", what, ms[ms.size() / 2],
                    ms.front(), ms.back(), int(ms.size()), target);
    };
    std::vector<double> passMs;
    for (int round = 0; round < 20; ++round) {
        TranslationCacheBatch batch;
        for (int i = 0; i < 1000; ++i) {
            // The round number in the prefix gives every round 1,000 new keys, so no round
            // overwrites the rows of an earlier one.
            const QString k = key(cache, QStringLiteral("pass%1-").arg(round), i);
            batch.store(k, makeResult(i));
            batch.removeRecovery(k);
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = cache.storeBatch(batch);
        // Recorded before the outcome is looked at, so a failed batch still counts in the median
        // and is reported by its message.
        passMs.push_back(timer.nsecsElapsed() / 1e6);
        if (!ok)
            std::printf("storeBatch failed: %s\n", qPrintable(cache.lastError()));
    }
    report("storeBatch (store + recovery removal)", passMs, " (target < 50 ms)");

    std::vector<double> batchMs;
    for (int round = 0; round < 20; ++round) {
        // Keys and results are prepared before the timer starts, as in the rounds above; only the
        // call that stores the records is timed.
        QList<QPair<QString, TranslationResult>> pairs;
        for (int i = 0; i < 1000; ++i)
            pairs.append({key(cache, QStringLiteral("recovery%1-").arg(round), i), makeResult(i)});
        QElapsedTimer timer;
        timer.start();
        const bool ok = cache.storeRecoveryBatch(pairs);
        batchMs.push_back(timer.nsecsElapsed() / 1e6);
        if (!ok)
            std::printf("batch failed: %s\n", qPrintable(cache.lastError()));
    }
    report("storeRecoveryBatch", batchMs, "");

    // Opening: a cache checks its file once, reading all of it; the floor is
    // a bare connection that reads one row.
    {
        const QString path = cache.databasePath();
        std::vector<double> openMs;
        std::vector<double> bareMs;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            {
                // The inner scope ends the object's life before the time is read, so closing is
                // measured together with opening. The first cache stays open on the same file
                // meanwhile.
                TranslationCache reopened(path);
            }
            openMs.push_back(timer.nsecsElapsed() / 1e6);
            timer.restart();
            {
                // The inner scope destroys the query and the database handle before
                // `removeDatabase`, which requires that nothing still uses the connection.
                // Removing it lets the next round take the same name.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-bare"));
                db.setDatabaseName(path);
                db.open();
                QSqlQuery query(db);
                query.exec(QStringLiteral("SELECT translated_text FROM translation_cache LIMIT 1"));
                query.next();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("bench-bare"));
            bareMs.push_back(timer.nsecsElapsed() / 1e6);
        }
        // Five rounds, so element 2 is the true median.
        std::sort(openMs.begin(), openMs.end());
        std::sort(bareMs.begin(), bareMs.end());
        std::printf("open with integrity check of a %.1f MiB cache: median %.1f ms (bare open and one read: %.1f ms)\n",
                    QFileInfo(path).size() / 1048576.0, openMs[openMs.size() / 2], bareMs[bareMs.size() / 2]);
    }
    return 0;
}
