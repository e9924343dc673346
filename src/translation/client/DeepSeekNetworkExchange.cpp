#include "translation/client/DeepSeekTranslator.h"

#include "translation/client/ChatReplyLimit.h"
#include "translation/client/SecretText.h"
#include "translation/client/TranslationBatching.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// Shared by every translator and thread of the process.
QSemaphore &requestSlots()
{
    static QSemaphore slots(DeepSeekTranslator::kRequestSlots);
    return slots;
}

// One permit of requestSlots, given back exactly once.
class RequestSlot
{
public:
    RequestSlot() { requestSlots().acquire(); }
    ~RequestSlot() { release(); }
    RequestSlot(const RequestSlot &) = delete;
    RequestSlot &operator=(const RequestSlot &) = delete;
    void release()
    {
        if (m_held) {
            m_held = false;
            requestSlots().release();
        }
    }

private:
    bool m_held = true;
};

struct AttemptOutcome
{
    // Why the attempt was cut short by this side, if it was.
    enum class Stop { None, Resent, TooLarge, TimedOut };
    Stop stop = Stop::None;
    bool sent = false;
    qint64 uploaded = 0;
    int status = 0;
    int networkError = 0;
    QString errorText;
    QByteArray body;
};

// One result per request, made by `fill` from a result that already carries
// the request's id and source text.
template <typename Fill>
QList<TranslationResult> resultsFor(const QList<TranslationRequest> &batch, Fill fill)
{
    QList<TranslationResult> results;
    results.reserve(batch.size());
    for (const TranslationRequest &request : batch) {
        TranslationResult result;
        result.id = request.id;
        result.sourceText = request.text;
        fill(request, result);
        results.append(result);
    }
    return results;
}

QList<TranslationResult> failAll(const QList<TranslationRequest> &batch, const QString &code, const QString &message,
                                 TranslationFailureKind kind = TranslationFailureKind::Item)
{
    return resultsFor(batch, [&](const TranslationRequest &, TranslationResult &result) {
        result.errorCode = code;
        result.errorMessage = message;
        result.failureKind = kind;
    });
}

QList<TranslationResult> failBatch(const QList<TranslationRequest> &batch, const QString &message)
{
    return failAll(batch, QString(), message, TranslationFailureKind::Batch);
}

// "Bearer <key>" in one buffer of its own, built without temporaries so that
// wiping it leaves no copy of ours behind. The key is printable ASCII.
QByteArray bearerHeader(const SecretText &key)
{
    static constexpr char kPrefix[] = "Bearer ";
    QByteArray header;
    header.reserve(qsizetype(sizeof(kPrefix)) - 1 + key.size());
    header.append(kPrefix);
    for (const QChar c : key.view())
        header.append(char(c.unicode()));
    return header;
}

// A text the service controls, made safe to hand on: every copy of the key
// (so also "Bearer <key>") is removed, then the text is cut to a fixed length.
QString serverText(const QString &text, QStringView key)
{
    return SecretGuard::redactThenCut(text, key, DeepSeekTranslator::kMaxServerTextChars);
}

// One manager per worker thread, so its kept-alive connections serve the
// thread's later attempts: a manager per attempt opened a TCP connection and
// made a TLS handshake for every request. A manager left idle longer than
// kIdleManagerMs goes with its connections, so an attempt never starts on a
// connection the service has probably closed by then.
constexpr qint64 kIdleManagerMs = 15000;

struct ThreadManager
{
    std::unique_ptr<QNetworkAccessManager> manager;
    QElapsedTimer idle;
};

// The calling thread's kept manager, deleted with its thread by
// QThreadStorage; null on the application's main thread, whose storage would
// outlive the application object and take the manager down after it.
ThreadManager *keptManager()
{
    const QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread())
        return nullptr;
    static QThreadStorage<ThreadManager *> storage;
    if (!storage.hasLocalData())
        storage.setLocalData(new ThreadManager);
    ThreadManager *local = storage.localData();
    if (!local->manager || !local->idle.isValid() || local->idle.elapsed() > kIdleManagerMs)
        local->manager = std::make_unique<QNetworkAccessManager>();
    return local;
}

// `authorization` is the Authorization header value; the caller wipes it
// once the attempt (and with it Qt's network thread) is over.
AttemptOutcome sendAttempt(const QByteArray &body, const QByteArray &authorization,
                           const DeepSeekTranslator::Settings &settings, int timeLimitMs)
{
    AttemptOutcome outcome;
    ThreadManager *kept = keptManager();
    std::unique_ptr<QNetworkAccessManager> own; // the main thread's, for this attempt only
    if (!kept)
        own = std::make_unique<QNetworkAccessManager>();
    QNetworkAccessManager &manager = kept ? *kept->manager : *own;
    QNetworkRequest request(settings.apiUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A redirect would carry the bearer key to wherever it points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager outlives the attempt: no cookie the service sets may ride
    // on a later request.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader(QByteArrayLiteral("Authorization"), authorization);

    QNetworkReply *reply = manager.post(request, body);
    const auto stop = [&outcome, reply](AttemptOutcome::Stop why) {
        if (outcome.stop == AttemptOutcome::Stop::None) {
            outcome.stop = why;
            reply->abort();
        }
    };
    // When the connection drops after the request went out, Qt reconnects
    // and sends it again on its own: a model call outside the attempt count.
    // A second handshake, or any connection opened once the request was
    // sent (the first may have gone on a kept-alive connection, with no
    // handshake of its own), is that reconnection. The signals block Qt's
    // network thread until they are handled, and the re-send is queued
    // behind the abort, so nothing more leaves.
    int handshakes = 0;
    bool requestSent = false;
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [&handshakes, &requestSent, &outcome, stop] {
        if (++handshakes > 1 || requestSent) {
            outcome.sent = true;
            stop(AttemptOutcome::Stop::Resent);
        }
    });
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, [&requestSent, &outcome, stop] {
        if (requestSent) {
            outcome.sent = true;
            stop(AttemptOutcome::Stop::Resent);
        }
    });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [&requestSent, &outcome] {
        requestSent = true;
        outcome.sent = true;
    });
    ChatReplyLimit::collectBody(reply, &outcome.body, [stop] { stop(AttemptOutcome::Stop::TooLarge); });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&outcome](qint64 sent, qint64) {
        outcome.uploaded = std::max(outcome.uploaded, sent);
        if (sent > 0)
            outcome.sent = true;
    });

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply, [stop] { stop(AttemptOutcome::Stop::TimedOut); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        timer.start(timeLimitMs);
        loop.exec();
    }
    timer.stop();

    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (outcome.stop == AttemptOutcome::Stop::None && reply->isOpen())
        outcome.body += reply->readAll();
    outcome.networkError = int(reply->error());
    outcome.errorText = reply->errorString();
    if (outcome.stop == AttemptOutcome::Stop::Resent) {
        // Possibly processed: the service closed after reading the request.
        outcome.networkError = int(QNetworkReply::RemoteHostClosedError);
        outcome.errorText = QStringLiteral("connection closed by the service after the request was sent");
    } else if (outcome.stop == AttemptOutcome::Stop::TimedOut) {
        // Qt calls it "Operation canceled"; the cause is the time limit.
        outcome.errorText = QStringLiteral("timed out after %1 s").arg(QString::number(timeLimitMs / 1000.0, 'g', 6));
    }
    delete reply;
    if (kept)
        kept->idle.start();
    return outcome;
}

// Qt also reports an error number for every HTTP error status (201 and up:
// content, protocol and server errors). Only the numbers below 200
// (connection, TLS, time-out and proxy failures) come from the network layer.
bool isTransportError(int networkError)
{
    return networkError > 0 && networkError < 200;
}

bool provesNotProcessed(int networkError)
{
    return (networkError >= 1 && networkError <= 9) || (networkError >= 101 && networkError <= 105);
}

// The error code of a failed attempt, first match wins.
QString failureCode(const AttemptOutcome &outcome)
{
    if (outcome.status >= 300 && outcome.status < 400)
        return QStringLiteral("TRANSLATION_REDIRECT_REFUSED");
    if (outcome.status == 401 || outcome.status == 403)
        return QStringLiteral("CREDENTIAL_REJECTED");
    if (outcome.status == 429)
        return QStringLiteral("TRANSLATION_RATE_LIMITED");
    if (isTransportError(outcome.networkError) || outcome.status == 0)
        return QStringLiteral("TRANSLATION_NETWORK_ERROR");
    if (outcome.status >= 500)
        return QStringLiteral("TRANSLATION_UPSTREAM_ERROR");
    return QStringLiteral("TRANSLATION_HTTP_ERROR");
}

// The service's error message, else the network layer's text (which may
// quote the service's status line).
QString failureDetail(const AttemptOutcome &outcome, QStringView key)
{
    const QJsonDocument document = QJsonDocument::fromJson(outcome.body);
    if (document.isObject()) {
        const QString message =
            document.object().value(QLatin1StringView("error")).toObject().value(QLatin1StringView("message")).toString();
        if (!message.isEmpty())
            return serverText(message, key);
    }
    return serverText(outcome.errorText, key);
}

} // namespace

DeepSeekTranslator::AttemptPolicy DeepSeekTranslator::attemptPolicy(const QList<TranslationRequest> &batch,
                                                                      const Settings &settings)
{
    AttemptPolicy policy;
    policy.timeLimitMs = settings.timeoutMs;
    if (batch.isEmpty())
        return policy;
    const TranslationRequest &first = batch.first();
    const QString profile = profileOrCad(first.profile);
    if (profile == QLatin1StringView("cad")) {
        if (first.kind == AiRequestKind::ProtectionRepair) {
            policy.maxAttempts = 2;
            policy.retryAfterDelivery = false;
        }
    } else if (profile == QLatin1StringView("cad-quality-repair")
               || profile == QLatin1StringView("cad-soft-quality-repair")
               || profile == QLatin1StringView("document-quality-repair")) {
        policy.maxAttempts = 2;
        policy.timeLimitMs = std::min(settings.timeoutMs, 18000);
        policy.retryAfterDelivery = false;
    } else if (profile == QLatin1StringView("filename")) {
        policy.maxAttempts = 1;
        policy.timeLimitMs = std::min(settings.timeoutMs, 18000);
    }
    return policy;
}

void DeepSeekTranslator::setRetryBackoffBaseMs(int milliseconds)
{
    m_retryBackoffBaseMs.store(std::max(0, milliseconds));
}

void DeepSeekTranslator::RunState::noteAttempt(bool timedOut)
{
    if (!timedOut)
        m_timeoutsInRow.store(0);
    else if (m_timeoutsInRow.fetch_add(1) + 1 >= kTimeoutsBeforeStop)
        m_stopped.store(true);
}

QList<TranslationResult> DeepSeekTranslator::translateNetworkBatch(const QList<TranslationRequest> &batch,
                                                                   const Settings &settings, RunState *run)
{
    if (batch.isEmpty())
        return {};
    if (!DeepSeekTranslator::isAcceptableApiKey(settings.apiKey.view()))
        return failAll(batch, QStringLiteral("CREDENTIAL_MISSING"),
                       QStringLiteral("CONFIG: DeepSeek API key is not configured."));
    if (settings.leased
        && (!settings.leaseExpiresAt.isValid() || settings.leaseExpiresAt <= QDateTime::currentDateTimeUtc()))
        return failAll(batch, QStringLiteral("CREDENTIAL_EXPIRED"),
                       QStringLiteral("CONFIG: DeepSeek credential lease has expired."));

    const AttemptPolicy policy = attemptPolicy(batch, settings);
    const QByteArray body = requestPayload(batch, settings);
    const qint64 estimate = estimateTokensForBody(batch, body.size(), settings);
    const AiRequestKind firstKind = batch.first().kind;
    const QStringView key = settings.apiKey.view();
    QByteArray authorization = bearerHeader(settings.apiKey);
    const auto wipeAuthorization = qScopeGuard([&authorization] { SecretText::wipe(authorization); });

    QString lastMessage;
    QString lastCode;
    TranslationFailureKind lastKind = TranslationFailureKind::Item;
    bool lastNotDelivered = false;
    bool reservationHeld = false;
    AiRequestKind bookingKind = firstKind;
    AttemptOutcome outcome;

    // Ends the batch with the failure of its last attempt.
    const auto endWithLastFailure = [&] {
        if (lastNotDelivered)
            releaseRequestBudgetReservation(batch, bookingKind, estimate);
        if (lastCode == QLatin1StringView("CREDENTIAL_REJECTED"))
            invalidateRejectedCredential(settings.credentialGeneration);
        return failAll(batch, lastCode, lastMessage, lastKind);
    };

    for (int attempt = 0;; ++attempt) {
        if (run && run->stopped()) {
            if (attempt > 0)
                return endWithLastFailure();
            return failAll(batch, QStringLiteral("TRANSLATION_NETWORK_ERROR"),
                           QStringLiteral("HTTP 0: run stopped after %1 time-outs in a row").arg(kTimeoutsBeforeStop));
        }
        RequestSlot slot;
        const AiRequestKind attemptKind = attempt == 0 ? firstKind : AiRequestKind::NetworkRetry;
        QString refusal;
        QString refusalCode;
        if (!reserveRequestBudget(batch, attemptKind, estimate, &refusal, &refusalCode, reservationHeld)) {
            // The reservation carried over from an undelivered attempt is
            // not used by anything now.
            if (reservationHeld)
                releaseRequestBudgetReservation(batch, bookingKind, estimate);
            // Without an installed policy no retry is ever admitted: the
            // batch failed for the reason its last attempt gave, and is
            // counted as that failure, not as a spent budget.
            if (!lastCode.isEmpty() && underFailsafeBudget(batch))
                return failAll(batch, lastCode, lastMessage, lastKind);
            if (lastMessage.isEmpty())
                return failAll(batch, refusalCode, refusal);
            return failAll(batch, refusalCode, QStringLiteral("%1; retry stopped: %2").arg(lastMessage, refusal),
                           lastKind);
        }
        if (!reservationHeld)
            bookingKind = attemptKind;

        outcome = sendAttempt(body, authorization, settings, policy.timeLimitMs);
        if (run)
            run->noteAttempt(outcome.stop == AttemptOutcome::Stop::TimedOut);
        if (outcome.stop == AttemptOutcome::Stop::TooLarge) {
            // Processed and paid for, but unusable; neither a re-send nor a
            // smaller batch gives a shorter answer from a broken service.
            return failAll(batch, QStringLiteral("TRANSLATION_RESPONSE_TOO_LARGE"),
                           QStringLiteral("HTTP %1: DeepSeek reply exceeds %2 MiB")
                               .arg(outcome.status)
                               .arg(kMaxReplyBytes >> 20));
        }

        if (outcome.networkError == 0 && outcome.status < 300)
            break;

        // Redirects are never followed: a 3xx is a failure of its own.
        const bool redirect = outcome.status >= 300 && outcome.status < 400;
        lastKind = !redirect && outcome.status == 413 ? TranslationFailureKind::Batch : TranslationFailureKind::Item;
        if (redirect)
            lastMessage = QStringLiteral("HTTP %1: redirect refused").arg(outcome.status);
        else if (outcome.status == 413)
            lastMessage = QStringLiteral("BATCH: DeepSeek rejected the batch size: %1").arg(failureDetail(outcome, key));
        else
            lastMessage = QStringLiteral("HTTP %1: %2").arg(outcome.status).arg(failureDetail(outcome, key));
        lastCode = failureCode(outcome);

        const bool retryable = outcome.status == 429 || outcome.status == 0 || outcome.status >= 500;
        lastNotDelivered = outcome.status == 429
            || (outcome.status == 0 && !outcome.sent && outcome.uploaded < 1 && provesNotProcessed(outcome.networkError));

        if (attempt + 1 < policy.maxAttempts && retryable && (lastNotDelivered || policy.retryAfterDelivery)
            && !(run && run->stopped())) {
            slot.release(); // the back-off holds no permit
            const int baseMs = m_retryBackoffBaseMs.load();
            if (baseMs > 0)
                QThread::msleep(ulong(baseMs) << attempt);
            reservationHeld = lastNotDelivered;
            continue;
        }
        return endWithLastFailure();
    }

    // The reply arrived: book its usage before its content is judged.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &parseError);
    const QJsonObject root = document.object();
    recordActualUsage(batch, bookingKind, parseTokenUsage(root.value(QLatin1StringView("usage")).toObject()),
                      estimate);

    const QJsonArray choices = root.value(QLatin1StringView("choices")).toArray();
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || choices.isEmpty())
        return failBatch(batch, QStringLiteral("BATCH: DeepSeek returned an invalid completion response"));
    const QJsonObject choice = choices.first().toObject();
    if (choice.value(QLatin1StringView("finish_reason")).toString() == QLatin1StringView("length"))
        return failBatch(batch, QStringLiteral("BATCH: DeepSeek batch response was truncated"));

    const QString content =
        choice.value(QLatin1StringView("message")).toObject().value(QLatin1StringView("content")).toString().trimmed();
    QJsonParseError contentError;
    const QJsonDocument contentDocument = QJsonDocument::fromJson(content.toUtf8(), &contentError);
    if (contentError.error != QJsonParseError::NoError || !contentDocument.isObject())
        return failBatch(batch,
                         QStringLiteral("BATCH: DeepSeek batch content was not valid JSON: %1").arg(contentError.errorString()));

    const bool industry = batch.first().profile == QLatin1StringView("industry-detection");
    QHash<QString, QString> values;
    const QJsonArray items = contentDocument.object().value(QLatin1StringView("items")).toArray();
    for (const QJsonValue &itemValue : items) {
        const QJsonObject item = itemValue.toObject();
        const QString id = item.value(QLatin1StringView("id")).toString();
        if (id.isEmpty() || values.contains(id))
            return failBatch(batch, QStringLiteral("BATCH: DeepSeek returned duplicate or empty item ids"));
        const QJsonValue translated = item.value(QLatin1StringView("translated"));
        if (industry && translated.isObject())
            values.insert(id, QString::fromUtf8(QJsonDocument(translated.toObject()).toJson(QJsonDocument::Compact)));
        else
            values.insert(id, translated.toString());
    }

    return resultsFor(batch, [&values, key](const TranslationRequest &request, TranslationResult &result) {
        const QString value = values.value(request.id).trimmed();
        if (SecretGuard::echoes(value, key)) {
            // A reply that repeats the key is not a translation of the text.
            result.errorCode = QStringLiteral("TRANSLATION_SECRET_ECHOED");
            result.errorMessage = QStringLiteral("DeepSeek repeated the API key in item %1").arg(request.id);
            result.failureKind = TranslationFailureKind::Item;
        } else if (!value.isEmpty()) {
            result.success = true;
            result.translatedText = value;
            result.confidence = value == request.text ? 0.7 : 0.9;
        } else {
            result.errorMessage = QStringLiteral("BATCH: DeepSeek omitted item %1").arg(request.id);
            result.failureKind = TranslationFailureKind::Batch;
        }
    });
}
