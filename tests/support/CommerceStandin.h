#pragma once

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "support/LoopbackHttpsServer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QThread;

// The commerce service on 127.0.0.1 over TLS for tests and for developers
// running commercetool by hand: the loopback HTTPS server answering the
// commerce endpoints from an offline backend (FakeCommerceBackend) that lives
// on a thread of its own. Scripted and held replies of server() still go ahead
// of the commerce endpoints.
//
// Wire rules: every request needs "X-App-Key" equal to appKey(), else 403
// "APP_KEY_INVALID"; bearer tokens are the offline backend's session tokens.
// Success is 200 {"code":0,"message":"ok","data":...}; an offline failure
// whose sign-in expired is 401 "TOKEN_EXPIRED", a retryable one 503, any
// other 200 {"code":CODE,"message":...,"success":false}. Paths under
// "/invoice/" answer 404 unless shortInvoiceRoutes is set, so clients take
// their "/translation-billing/invoice/" fallback.
class CommerceStandin
{
public:
    struct Options
    {
        // Empty: 64 random hex digits, made at construction.
        QString appKey;
        // 0: any free port.
        quint16 port = 0;
        // The lease handed out instead of the offline placeholder, when set
        // (the chat-completions test server, for an end-to-end run).
        QUrl leaseUrl;
        QByteArray leaseKey;
        // The start-up messages served: the reply value of
        // "/app-messages/latest" (an array or an object holding "items").
        // Null: the offline backend's own (none).
        QJsonValue startupMessages;
        // The manifest answered on GET "/app-update/latest" as
        // {"code":200,"data":manifest} (the update check refuses the
        // "code":0 of the other endpoints). Null: defaultUpdateManifest().
        QJsonValue updateManifest;
        bool shortInvoiceRoutes = false;
        TelvoCommerce::FakeCommerceBackendOptions backend;
    };

    CommerceStandin();
    explicit CommerceStandin(Options options);
    ~CommerceStandin();
    CommerceStandin(const CommerceStandin &) = delete;
    CommerceStandin &operator=(const CommerceStandin &) = delete;

    // Makes (once per process) and trusts the run's certificate, then listens.
    bool start(QString *error = nullptr);

    // https://127.0.0.1:<port>/relayhub/proxy
    QUrl baseUrl() const;
    QString appKey() const;
    static QString caCertificateFile();
    // The host of the offline payment URLs; clients list it as an allowed
    // payment host.
    static QString paymentHost();
    // Options of an HttpCommerceBackend pointed at this service.
    TelvoCommerce::HttpCommerceBackendOptions clientOptions() const;

    // Scripts, held replies and the request log.
    LoopbackHttpsServer &server();

    // Runs `action` on the offline backend's thread and waits for it: the
    // way to its hooks (failNext, setDelayMs, callCount, ...). Not from
    // inside a commerce callback.
    void withBackend(const std::function<void(TelvoCommerce::FakeCommerceBackend &)> &action);

    // Reads a JSON file of start-up messages (see Options::startupMessages).
    static QJsonValue readMessagesFile(const QString &path, QString *error);
    // Reads a JSON object file as the update manifest; null on failure.
    static QJsonValue readUpdateManifestFile(const QString &path, QString *error);
    // The running version offered again: no update.
    static QJsonObject defaultUpdateManifest();
    // Replaces the manifest served from now on (null: the default).
    void setUpdateManifest(const QJsonValue &manifest);

    // Replies for the requests of one endpoint path (below the prefix, such
    // as "/translation-billing/consume"), each used once, ahead of the offline
    // backend, which never sees those requests. Requests of other paths are
    // unaffected. A reply with holdUntilReleased waits for releaseHeld().
    void enqueueFor(const QString &path, const LoopbackHttpsServer::Reply &reply);
    // The next `count` settlements are booked by the offline backend, but
    // their answers wait for releaseHeld(): a charge whose answer is lost.
    void holdSettlementAnswers(int count);
    // Answers every held request of the two calls above.
    void releaseHeld();
    // Requests held by the two calls above and not yet released.
    int heldCount() const;
    // Called on the stand-in's thread with the path of each request the two
    // calls above hold, as it arrives (a settlement already booked): the
    // moment a test acts on the client that waits for the answer.
    void setHeldObserver(std::function<void(const QString &path)> observer);

private:
    struct State;
    std::unique_ptr<State> d;
};
