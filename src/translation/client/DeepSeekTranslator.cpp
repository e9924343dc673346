/*
 * Keeps the translator's settings behind one mutex and turns a list of requests into results in
 * the same order. The simpler entry points all lead to translateBatchWithCheckpoint, which copies
 * the settings, sets aside requests with repeated ids, plans batches of the rest and runs them on
 * a thread pool of its own. The results are gathered by id once all workers are done, so the
 * calling thread blocks until then while progress is reported from the workers. The credential is
 * either a plain key or a lease, and a lease also fixes endpoint and model.
 */
#include "translation/client/DeepSeekTranslator.h"

#include "translation/client/TranslationBatching.h"

#include <QByteArrayView>
#include <QHash>
#include <QMutexLocker>
#include <QSet>
#include <QStringView>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <vector>

#ifndef ZVK_DEEPSEEK_API_URL
// A build may define its own endpoint; it has to be a string literal because QStringLiteral takes
// it.
#define ZVK_DEEPSEEK_API_URL "https://api.deepseek.com/chat/completions"
#endif

namespace {

// Used for URLs set by hand and for those of a lease, so both refuse plain http.
bool isHttpsUrl(const QUrl &url)
{
    return url.isValid() && url.scheme().toLower() == QLatin1String("https");
}

// The result has fewer entries than there are requests exactly when some id repeats; withUniqueIds
// relies on that.
QHash<QString, int> countIds(const QList<TranslationRequest> &requests)
{
    QHash<QString, int> counts;
    counts.reserve(requests.size());
    for (const TranslationRequest &request : requests)
        ++counts[request.id];
    return counts;
}

// An id given to two requests would hand both the same translation: such
// requests are refused instead of sent. These are the ones that are sent.
QList<TranslationRequest> withUniqueIds(const QList<TranslationRequest> &requests, const QHash<QString, int> &idCounts)
{
    if (idCounts.size() == requests.size())
        return requests;
    QList<TranslationRequest> unique;
    unique.reserve(idCounts.size());
    // All holders of a repeated id are left out, not just the later ones: from a, b, b only a
    // remains.
    for (const TranslationRequest &request : requests) {
        if (idCounts.value(request.id) == 1)
            unique.append(request);
    }
    return unique;
}

} // namespace

DeepSeekTranslator::DeepSeekTranslator(QObject *parent) : QObject(parent) {}

DeepSeekTranslator::DeepSeekTranslator(const Options &options, QObject *parent) : QObject(parent)
{
    setRetryBackoffBaseMs(options.retryBackoffBaseMs);
}

DeepSeekTranslator::~DeepSeekTranslator() = default;

QUrl DeepSeekTranslator::defaultApiUrl()
{
    return QUrl(QStringLiteral(ZVK_DEEPSEEK_API_URL));
}

QString DeepSeekTranslator::normalizedModelName(const QString &model)
{
    // Blanks and case do not matter, and a name that is not recognised falls back to the flash
    // model without an error.
    const QString m = model.trimmed().toLower();
    return m == QLatin1String("deepseek-v4-pro") ? m : QStringLiteral("deepseek-v4-flash");
}

void DeepSeekTranslator::setApiUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    // A refused URL leaves the present one in place.
    if (!isHttpsUrl(parsed))
        return;
    QMutexLocker lock(&m_settingsMutex);
    // A lease brings its own endpoint; replacing that would send the leased key to another
    // address.
    if (!m_settings.leased)
        m_settings.apiUrl = parsed;
}

void DeepSeekTranslator::setModel(const QString &model)
{
    const QString normalized = normalizedModelName(model);
    QMutexLocker lock(&m_settingsMutex);
    if (!m_settings.leased)
        m_settings.model = normalized;
}

// Out-of-range values are pulled to the nearest bound instead of refused, here and in the setters
// below: 0 becomes 1 and 50 becomes 16.
void DeepSeekTranslator::setMaxConcurrent(int value)
{
    QMutexLocker lock(&m_settingsMutex);
    m_settings.maxConcurrent = std::clamp(value, 1, 16);
}

void DeepSeekTranslator::setTemperature(double value)
{
    QMutexLocker lock(&m_settingsMutex);
    // std::clamp would pass a NaN through, because its comparisons with the bounds are all false.
    m_settings.temperature = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 2.0);
}

void DeepSeekTranslator::setMaxTokens(int value)
{
    QMutexLocker lock(&m_settingsMutex);
    m_settings.maxTokens = std::clamp(value, 256, 32768);
}

void DeepSeekTranslator::setTimeoutMs(int value)
{
    QMutexLocker lock(&m_settingsMutex);
    m_settings.timeoutMs = std::clamp(value, 1000, 300000);
}

void DeepSeekTranslator::setBatchSize(int value)
{
    QMutexLocker lock(&m_settingsMutex);
    m_settings.batchSize = std::clamp(value, 1, 100);
}

void DeepSeekTranslator::setBatchMaxCharacters(int value)
{
    QMutexLocker lock(&m_settingsMutex);
    m_settings.batchMaxCharacters = std::clamp(value, 256, 30000);
}

// Endpoint, model, key alias, pool id and budget policy stay as the lease set them;
// clearCredentialLease resets the last three itself.
void DeepSeekTranslator::dropLeaseLocked()
{
    m_settings.apiKey.clear();
    m_settings.leased = false;
    m_settings.leaseExpiresAt = QDateTime();
    m_settings.accountScope.clear();
    m_settings.credentialGeneration = 0;
}

bool DeepSeekTranslator::isAcceptableApiKey(QStringView key)
{
    return ChatReplyLimit::isAcceptableKey(key);
}

bool DeepSeekTranslator::isAcceptableApiKey(QByteArrayView key)
{
    return ChatReplyLimit::isAcceptableKey(key);
}

void DeepSeekTranslator::setApiKey(const QString &key)
{
    const QStringView trimmedKey = QStringView(key).trimmed();
    SecretText trimmed = isAcceptableApiKey(trimmedKey) ? SecretText(trimmedKey) : SecretText();
    QMutexLocker lock(&m_settingsMutex);
    // Has to come before the assignment, since it clears the key as well.
    dropLeaseLocked();
    m_settings.apiKey = std::move(trimmed);
}

// Checks everything before it takes the lock, so a refused snapshot leaves the present credential
// untouched. An expiry that has already passed is not refused here; hasUsableCredential compares
// it with the clock.
bool DeepSeekTranslator::installCredentialLease(const DeepSeekCredentialSnapshot &snapshot)
{
    const QByteArrayView key = QByteArrayView(snapshot.apiKey).trimmed();
    const QString accountScope = snapshot.accountScope.trimmed();
    if (!isAcceptableApiKey(key) || !isHttpsUrl(snapshot.chatCompletionsUrl) || !snapshot.expiresAt.isValid() || accountScope.isEmpty()
        || snapshot.generation == 0)
        return false;

    SecretText apiKey = SecretText::fromUtf8(key);
    const QString model = normalizedModelName(snapshot.model);
    const QDateTime expiresAt = snapshot.expiresAt.toUTC();

    // All fields change under one lock, so that a copy taken by settings() cannot pair the new key
    // with the old endpoint.
    QMutexLocker lock(&m_settingsMutex);
    m_settings.apiKey = std::move(apiKey); // the old key is wiped on replacement
    m_settings.apiUrl = snapshot.chatCompletionsUrl;
    m_settings.model = model;
    m_settings.leased = true;
    m_settings.leaseExpiresAt = expiresAt;
    m_settings.accountScope = accountScope;
    m_settings.keyAlias = snapshot.keyAlias.trimmed();
    m_settings.poolId = snapshot.poolId.trimmed();
    m_settings.credentialGeneration = snapshot.generation;
    m_settings.budgetPolicy = snapshot.policy;
    return true;
}

void DeepSeekTranslator::clearCredentialLease()
{
    QMutexLocker lock(&m_settingsMutex);
    // A plain key set through setApiKey is not a lease and survives this call.
    if (!m_settings.leased)
        return;
    dropLeaseLocked();
    m_settings.keyAlias.clear();
    m_settings.poolId.clear();
    m_settings.budgetPolicy = AiBudgetPolicy();
}

// A plain key does not expire. A lease must outlast the margin: with 60 seconds asked for, one
// that ends in exactly 60 is no longer usable. A negative margin counts as 0.
bool DeepSeekTranslator::hasUsableCredential(int marginSeconds) const
{
    QMutexLocker lock(&m_settingsMutex);
    if (m_settings.apiKey.isEmpty())
        return false;
    if (!m_settings.leased)
        return true;
    return m_settings.leaseExpiresAt.isValid()
        && QDateTime::currentDateTimeUtc().addSecs(std::max(0, marginSeconds)) < m_settings.leaseExpiresAt;
}

quint64 DeepSeekTranslator::credentialGeneration() const
{
    QMutexLocker lock(&m_settingsMutex);
    return m_settings.leased ? m_settings.credentialGeneration : 0;
}

bool DeepSeekTranslator::hasApiKey() const
{
    return hasUsableCredential(0);
}

DeepSeekTranslator::Settings DeepSeekTranslator::settings() const
{
    QMutexLocker lock(&m_settingsMutex);
    return m_settings;
}

// Several workers may report the same rejected key; the first drops the lease and the others find
// nothing to drop, so the signal goes out once. A late report about generation 3 does not touch a
// lease of generation 4.
void DeepSeekTranslator::invalidateRejectedCredential(quint64 generation)
{
    {
        QMutexLocker lock(&m_settingsMutex);
        if (generation == 0 || !m_settings.leased || m_settings.credentialGeneration != generation)
            return;
        dropLeaseLocked();
    }
    // Emitted after the lock is released: a directly connected slot may call back into this
    // object, and the mutex is not recursive.
    Q_EMIT credentialRejected(generation);
}

QString DeepSeekTranslator::cacheIdentity() const
{
    QString url;
    QString model;
    {
        // One consistent view of endpoint and model, without copying the key.
        QMutexLocker lock(&m_settingsMutex);
        url = m_settings.apiUrl.toString();
        model = m_settings.model;
    }
    // Only endpoint and model take part, so a change of temperature, token limit or batch size
    // keeps the same identity.
    return QStringLiteral("deepseek-json-batch-v1|%1|%2").arg(url, model);
}

TranslationResult DeepSeekTranslator::translate(const TranslationRequest &request)
{
    const QList<TranslationResult> results = translateBatchWithProgress({request}, {});
    return results.isEmpty() ? TranslationResult() : results.first();
}

QList<TranslationResult> DeepSeekTranslator::translateBatch(const QList<TranslationRequest> &requests)
{
    return translateBatchWithProgress(requests, {});
}

QList<TranslationResult> DeepSeekTranslator::translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                                        const ProgressCallback &progress)
{
    int maxConcurrent = 0;
    {
        // Held only for this read; the call below locks the same mutex again through settings().
        QMutexLocker lock(&m_settingsMutex);
        maxConcurrent = m_settings.maxConcurrent;
    }
    return translateBatchWithCheckpoint(requests, maxConcurrent, progress, {});
}

QList<TranslationResult> DeepSeekTranslator::translateBatchWithProgressLimited(
    const QList<TranslationRequest> &requests, int maxConcurrent, const ProgressCallback &progress)
{
    return translateBatchWithCheckpoint(requests, maxConcurrent, progress, {});
}

// Returns one result per request, in request order, refused ones included. batchDone and progress
// are called on worker threads, possibly at the same time, so they must cope with that.
QList<TranslationResult> DeepSeekTranslator::translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                                          int maxConcurrent,
                                                                          const ProgressCallback &progress,
                                                                          const BatchDoneCallback &batchDone)
{
    if (requests.isEmpty()) {
        if (progress)
            progress(0, 0);
        return {};
    }

    Settings copy = settings();
    // The argument replaces the configured limit for this run and is held between 1 and 16.
    const int concurrency = std::max(1, std::min(maxConcurrent, 16));
    copy.maxConcurrent = concurrency;

    const QHash<QString, int> idCounts = countIds(requests);
    const QList<TranslationRequest> unique = withUniqueIds(requests, idCounts);
    // Refused requests are never sent: progress counts the rest, and a run
    // with nothing left reports like an empty one.
    if (unique.isEmpty() && progress)
        progress(0, 0);

    const QList<QList<TranslationRequest>> batches = splitBatches(unique, copy);
    planInitialRequests(batches, copy);

    const int total = int(unique.size());
    RunState run;
    std::atomic<int> completed{0};
    // One slot per batch, written by the worker of that batch only: the
    // gather is ordered by batch whatever the order in which they finish.
    std::vector<QList<TranslationResult>> perBatch(size_t(batches.size()));
    // Counted down as the last step of every worker. waitForDone() already
    // orders the workers before what follows, but inside Qt; the latch says
    // so in code the thread sanitizer sees.
    std::latch workersDone(batches.size());
    {
        QThreadPool pool;
        // With no batches no worker starts and the latch begins at zero, so both waits below
        // return at once.
        pool.setMaxThreadCount(int(std::min<qsizetype>(batches.size(), concurrency)));
        for (qsizetype b = 0; b < batches.size(); ++b) {
            // The batch index is copied because the loop moves on. The rest is captured by
            // reference and outlives the workers, as the waits below come before the end of the
            // function.
            pool.start([&, b] {
                const int size = int(batches[b].size());
                QList<TranslationResult> &results = perBatch[size_t(b)];
                results = translateResilientBatch(batches[b], copy, 0, &run);
                // The results are handed over before they are counted, so a batch included in a
                // progress figure has already reached batchDone.
                if (batchDone)
                    batchDone(results);
                // fetch_add returns the earlier value, so size is added again: 30 done and a batch
                // of 20 report 50. Workers can overtake each other between this line and the
                // report, so figures may arrive out of order.
                const int done = completed.fetch_add(size) + size;
                Q_EMIT translationProgress(done, total);
                if (progress)
                    progress(done, total);
                workersDone.count_down();
            });
        }
        pool.waitForDone();
        workersDone.wait();
    }

    QHash<QString, TranslationResult> table;
    for (const QList<TranslationResult> &results : std::as_const(perBatch)) {
        for (const TranslationResult &result : results)
            table.insert(result.id, result);
    }

    QList<TranslationResult> results;
    results.reserve(requests.size());
    QSet<QString> reported;
    for (const TranslationRequest &request : requests) {
        TranslationResult result;
        // Each holder of a repeated id gets a failure of its own with its own source text, which
        // keeps the result list as long as the request list.
        if (idCounts.value(request.id) > 1) {
            result.id = request.id;
            result.sourceText = request.text;
            result.errorCode = QStringLiteral("DUPLICATE_REQUEST_ID");
            result.errorMessage = QStringLiteral("Request id %1 occurs more than once in one call").arg(request.id);
            result.failureKind = TranslationFailureKind::Item;
        } else {
            result = table.value(request.id);
            // The lookup gives a default result when no batch returned this id; the empty id
            // reveals that, and the result becomes an item failure.
            if (result.id.isEmpty()) {
                result.id = request.id;
                result.sourceText = request.text;
                result.errorMessage = QStringLiteral("Batch returned no result for item");
                result.failureKind = TranslationFailureKind::Item;
            }
        }
        // Each distinct message is signalled once per call: 40 requests that fail with the same
        // text give one signal, while each result keeps its error.
        if (!result.success && !reported.contains(result.errorMessage)) {
            reported.insert(result.errorMessage);
            Q_EMIT requestFailed(result.errorMessage);
        }
        results.append(result);
    }
    return results;
}

// Repeats the planning of a run without sending anything. A long text counts with the batches of
// its segments: two ordinary batches and one text whose segments fill two batches give 4. Retries
// and halvings are not foreseen here.
int DeepSeekTranslator::plannedBatchCount(const QList<TranslationRequest> &requests) const
{
    const Settings copy = settings();
    int count = 0;
    for (const QList<TranslationRequest> &batch : splitBatches(withUniqueIds(requests, countIds(requests)), copy)) {
        if (batch.size() == 1) {
            const QList<LongTextSegment> segments = splitLongTextRequest(batch.first(), copy);
            if (segments.size() > 1) {
                count += int(splitBatches(segmentRequests(batch.first(), segments), copy).size());
                continue;
            }
        }
        ++count;
    }
    return count;
}

// Plans with the settings passed in, not with the member, so that a run keeps to its own copy and
// no lock is needed.
QList<QList<TranslationRequest>> DeepSeekTranslator::splitBatches(const QList<TranslationRequest> &requests,
                                                                  const Settings &settings) const
{
    QList<QList<TranslationRequest>> batches;
    const QList<PlannedTranslationBatch> planned =
        planTranslationBatches(requests, settings.batchSize, settings.batchMaxCharacters, settings.maxTokens);
    batches.reserve(planned.size());
    for (const PlannedTranslationBatch &batch : planned)
        batches.append(batch.requests);
    return batches;
}
