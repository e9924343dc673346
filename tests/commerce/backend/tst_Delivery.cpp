// When and how results arrive: never inside the call, once, and never after
// the backend is gone; the configuration check and the option clamps.

#include "CommerceTests.h"

#include <QJsonObject>
#include <QMutex>
#include <QSignalSpy>

using namespace TelvoCommerce;
using Method = HttpCommerceBackend::Method;
using Reply = LoopbackHttpsServer::Reply;

namespace {

// Counts the calls of one callback of any result type; keeps the last error.
struct Calls
{
    // Tests compare this with 0 right after the calls and with 1 later, which separates a result
    // delivered inside the call, a missing one and a repeated one.
    int count = 0;
    CommerceError error;
    // True when the last result was a failure and its value passed the check given to callback().
    // Without such a check it says no more than that the result was a failure.
    bool defaultValue = false;

    template <typename T>
    CommerceCallback<T> callback(std::function<bool(const T &)> isDefault = nullptr)
    {
        // Captures this as a bare pointer, so the Calls object must stay at its address until the
        // backend has answered or is gone. The predicate is copied into the lambda and needs no
        // such care.
        return [this, isDefault](CommerceResult<T> result) {
            ++count;
            error = result.error;
            defaultValue = !result.ok && (!isDefault || isDefault(result.value));
        };
    }
};

// Calls every operation of the interface once.
QList<std::shared_ptr<Calls>> callEveryOperation(ICommerceBackend &backend)
{
    // Records are stored in the order of the calls below, and the tests rely on it: index 4 is
    // logout, and the length is 23. A new operation should go to the end, with the expected count
    // raised.
    QList<std::shared_ptr<Calls>> calls;
    // Makes a fresh record for each operation. The returned pointer lasts just for the calling
    // expression; the copy in the list keeps the record alive for its callback.
    const auto next = [&calls] {
        calls.append(std::make_shared<Calls>());
        return calls.last();
    };
    const QString token = QStringLiteral("t");
    backend.authenticate(AuthRequest{}, next()->callback<AccountSession>());
    backend.requestAuthenticationSms(QStringLiteral("138"), AuthMode::SmsLogin,
                                     next()->callback<bool>([](const bool &v) { return v == false; }));
    backend.requestWechatLoginUrl(next()->callback<QJsonObject>([](const QJsonObject &v) { return v.isEmpty(); }));
    backend.requestWechatSession(QStringLiteral("c"), next()->callback<AccountSession>());
    backend.logout(token, next()->callback<bool>([](const bool &v) { return v == false; }));
    // Comparing with a default-constructed profile and also naming the gender makes sure that the
    // non-empty default text is really there and not blank on both sides.
    backend.fetchProfile(token, next()->callback<AccountProfile>([](const AccountProfile &p) {
        return p == AccountProfile() && p.gender == QStringLiteral("保密");
    }));
    backend.fetchStartupMessages(token, next()->callback<QList<AppStartupMessage>>());
    backend.updateNickname(token, QStringLiteral("n"), next()->callback<AccountFieldUpdate>());
    backend.requestPhoneBindSms(token, QStringLiteral("138"), next()->callback<bool>());
    backend.bindPhone(token, QStringLiteral("138"), QStringLiteral("1234"), next()->callback<AccountFieldUpdate>());
    backend.fetchLedger(token, LedgerQuery{}, next()->callback<LedgerPage>());
    backend.acquireDeepSeekCredential(token, next()->callback<DeepSeekCredentialLease>());
    backend.fetchCommerceCatalog(token, next()->callback<CommerceCatalog>());
    backend.createCommerceOrder(token, PurchaseRequest{}, next()->callback<CommerceOrder>());
    backend.createPaymentIntent(token, QStringLiteral("o"), 1, next()->callback<PaymentIntent>());
    backend.confirmCommerceOrder(token, QStringLiteral("o"), next()->callback<CommerceOrder>());
    backend.fetchCommerceOrders(token, next()->callback<QList<CommerceOrder>>());
    backend.fetchInvoiceAvailableOrders(token, next()->callback<InvoiceAvailableOrders>());
    // Email, title and one item are filled in so that the application gets as far as the service;
    // operationsAnswerLaterOnce accepts just route errors and would fail on a local validation
    // error.
    InvoiceApplication application;
    application.email = QStringLiteral("a@b.cn");
    application.title = QStringLiteral("t");
    application.items.append(InvoiceApplicationItem{InvoiceOrderType::Recharge, QStringLiteral("o")});
    backend.submitInvoiceApplication(token, application, next()->callback<InvoiceRecord>());
    backend.fetchInvoiceRecords(token, next()->callback<QList<InvoiceRecord>>());
    backend.fetchInvoiceRecordDetail(token, QStringLiteral("r"), next()->callback<InvoiceRecord>());
    backend.estimateBilling(token, UsageDescriptor{}, next()->callback<BillingEstimate>([](const BillingEstimate &e) {
        return e == BillingEstimate();
    }));
    // Needs an operation id and at least one unit: a settlement with 0 units is refused with
    // INVALID_BILLING_SETTLEMENT and would not get as far as the request.
    UsageDescriptor usage;
    usage.operationId = QStringLiteral("op");
    usage.units = 1;
    backend.settleBilling(token, usage, QStringLiteral("k"),
                          next()->callback<BillingSettlement>(
                              [](const BillingSettlement &s) { return s == BillingSettlement(); }));
    return calls;
}

} // namespace

class DeliveryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // The tests here replace the server's handler or responder and leave counts behind, so each
    // test function and data row begins with a reset.
    void init() { m_server.reset(); }

    void configuration_data()
    {
        // An empty error column marks a valid configuration; configuration() derives its expected
        // booleans from that.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("appKey");
        QTest::addColumn<bool>("insecureLocalhost");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("账户后台地址无效");
        const QString https = QStringLiteral("账户后台必须使用 HTTPS");
        const QString key = QStringLiteral("账户后台 App Key 未配置");
        QTest::newRow("https with path") << "https://api.example.com/relayhub/proxy/" << kAppKey << false << QString();
        QTest::newRow("query") << "https://api.example.com/p?x=1" << kAppKey << false << invalid;
        QTest::newRow("fragment") << "https://api.example.com/p#f" << kAppKey << false << invalid;
        QTest::newRow("user information") << "https://me@api.example.com/" << kAppKey << false << invalid;
        QTest::newRow("no host") << "https:///p" << kAppKey << false << invalid;
        QTest::newRow("empty") << "" << kAppKey << false << invalid;
        QTest::newRow("http") << "http://api.example.com" << kAppKey << false << https;
        // allowInsecureLocalhost is true, yet a remote host over http is still refused: the flag
        // applies to the local machine alone.
        QTest::newRow("http remote even when allowed") << "http://api.example.com" << kAppKey << true << https;
        QTest::newRow("http localhost not allowed") << "http://localhost:8080" << kAppKey << false << https;
        // The host is compared without regard to case, and a local http service may go without an
        // app key, unlike the https address in the last row.
        QTest::newRow("http localhost allowed, no key") << "http://LOCALHOST:8080" << "" << true << QString();
        QTest::newRow("http 127.0.0.1 allowed") << "http://127.0.0.1:8080/p" << "" << true << QString();
        QTest::newRow("http ::1 allowed") << "http://[::1]:8080" << "" << true << QString();
        // The flag admits http and no other scheme; everything else gets the same message as a
        // forbidden http address.
        QTest::newRow("ftp") << "ftp://api.example.com" << kAppKey << true << https;
        // Three spaces count as no key, so the key is trimmed before it is tested for emptiness.
        QTest::newRow("blank key") << "https://api.example.com" << "   " << false << key;
    }

    void configuration()
    {
        QFETCH(QString, url);
        QFETCH(QString, appKey);
        QFETCH(bool, insecureLocalhost);
        QFETCH(QString, error);
        HttpCommerceBackendOptions options = HttpCommerceBackend::applicationOptions(url, appKey);
        options.allowInsecureLocalhost = insecureLocalhost;
        HttpCommerceBackend backend(options);
        // Starts with a text that must not survive: a valid configuration has to clear the
        // message, not leave it as it was.
        QString text = QStringLiteral("stale");
        QCOMPARE(backend.configurationIsValid(&text), error.isEmpty());
        QCOMPARE(text, error);
        // With the option left as applicationOptions() sets it, installing credentials is allowed
        // exactly when the configuration is valid.
        QCOMPARE(backend.allowsCredentialInstallation(), error.isEmpty());
        // Turning the option off must win even in the rows whose configuration is valid.
        options.allowCredentialInstallation = false;
        QVERIFY(!HttpCommerceBackend(options).allowsCredentialInstallation());
    }

    void clamps_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<int>("clampedTimeoutMs");
        QTest::addColumn<int>("clampedMaxBytes");
        // Shows the lower limits: 500 ms is raised to 1000 and 100 bytes to 1024. The next row
        // shows the upper ones, 120000 ms and 16 MiB, where 64 MiB is cut down.
        QTest::newRow("low") << 500 << 100 << 1000 << 1024;
        QTest::newRow("high") << 200000 << 64 * 1024 * 1024 << 120000 << 16 * 1024 * 1024;
        // Values inside the limits must pass through unchanged.
        QTest::newRow("start-up values") << 15000 << 2 * 1024 * 1024 << 15000 << 2 * 1024 * 1024;
        QTest::newRow("negative") << -5 << -5 << 1000 << 1024;
    }

    void clamps()
    {
        QFETCH(int, timeoutMs);
        QFETCH(int, maxBytes);
        HttpCommerceBackendOptions options = commerceOptions(m_server.baseUrl());
        options.timeoutMs = timeoutMs;
        options.maxResponseBytes = maxBytes;
        HttpCommerceBackend backend(options);
        // The clamped numbers are read back from the backend itself; the local options keep what
        // was asked for.
        QTEST(backend.options().timeoutMs, "clampedTimeoutMs");
        QTEST(backend.options().maxResponseBytes, "clampedMaxBytes");
    }

    void endpointUrls_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        // However many slashes end the base and whether or not the path starts with one, exactly
        // one stands between them.
        QTest::newRow("slashes at the end") << "https://h.example/relay///" << "/auth/login"
                                            << "https://h.example/relay/auth/login";
        QTest::newRow("path without slash") << "https://h.example/relay///" << "auth/login"
                                            << "https://h.example/relay/auth/login";
        // Spaces around the address are dropped before it is parsed.
        QTest::newRow("bare host") << " https://h.example " << "/a" << "https://h.example/a";
        // The path may bring its own query. %2F has to stay encoded there, since decoding it would
        // change what the service reads as the value of x.
        QTest::newRow("query of the path") << "https://h.example/p" << "/app-messages/latest?limit=5&x=%2F"
                                           << "https://h.example/p/app-messages/latest?limit=5&x=%2F";
    }

    void endpointUrls()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        HttpCommerceBackend backend(HttpCommerceBackend::applicationOptions(base, kAppKey));
        // Compares the fully encoded form, because other string forms of QUrl may show escapes
        // decoded and hide a difference.
        QTEST(backend.endpointUrl(path).toString(QUrl::FullyEncoded), "url");
    }

    // An invalid configuration answers every operation with
    // "HTTP_CONFIGURATION", after the call; nothing is sent or observed.
    void invalidConfigurationAnswersLater()
    {
        // Just the scheme is swapped, so a request sent by mistake would reach the test server and
        // show in its connection count.
        HttpCommerceBackend backend(HttpCommerceBackend::applicationOptions(
            m_server.baseUrl().toString().replace(QStringLiteral("https:"), QStringLiteral("http:")), kAppKey));
        QSignalSpy observed(&backend, &ICommerceBackend::connectivityObserved);
        bool requestAnswered = false;
        CommerceResult<QJsonValue> result;
        backend.request(QStringLiteral("/x"), Method::Get, QString(), {}, [&](CommerceResult<QJsonValue> r) {
            result = r;
            requestAnswered = true;
        });
        const QList<std::shared_ptr<Calls>> calls = callEveryOperation(backend);
        // No event loop has run since the calls, so a result seen at this point could only have
        // been delivered from inside a call.
        QVERIFY(!requestAnswered);
        for (const auto &c : calls)
            QCOMPARE(c->count, 0);
        QTRY_VERIFY(requestAnswered);
        QCOMPARE(result.error.code, QStringLiteral("HTTP_CONFIGURATION"));
        QCOMPARE(result.error.message, QStringLiteral("账户后台必须使用 HTTPS"));
        QVERIFY(!result.error.retryable && !result.error.authenticationExpired);
        // Lets the event loop run on, so the remaining results arrive and a second delivery of one
        // of them would be counted.
        QTest::qWait(20);
        // Guards the index used below: 23 is the number of calls made by callEveryOperation.
        QCOMPARE(calls.size(), 23);
        for (const auto &c : calls) {
            QCOMPARE(c->count, 1);
            // Logout succeeds even with an unusable configuration, so its code is empty and
            // defaultValue stays false.
            if (c == calls.at(4)) { // logout is local and sends nothing
                QVERIFY(c->error.code.isEmpty() && !c->defaultValue);
                continue;
            }
            QCOMPARE(c->error.code, QStringLiteral("HTTP_CONFIGURATION"));
            QVERIFY(c->defaultValue);
        }
        QCOMPARE(observed.size(), 0);
        QCOMPARE(m_server.connectionCount(), 0);
    }

    // Every operation answers once, after the call, with a failure and the
    // default value when the service knows no route (logout is local).
    void operationsAnswerLaterOnce()
    {
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        const QList<std::shared_ptr<Calls>> calls = callEveryOperation(backend);
        for (const auto &c : calls)
            QCOMPARE(c->count, 0);
        QTRY_VERIFY(std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->count == 1; }));
        // The wait above ends as soon as each count is 1. The extra 50 ms gives a repeated result
        // the chance to arrive before the counts are checked again.
        QTest::qWait(50);
        for (const auto &c : calls) {
            QCOMPARE(c->count, 1);
            if (c->error.code.isEmpty()) // logout: local, a success
                continue;
            // An unknown route is normally reported as HTTP_404, but invoice operations may turn
            // it into a code of their own, so both are accepted.
            QVERIFY2(c->error.code == QStringLiteral("HTTP_404")
                         || c->error.code == QStringLiteral("INVOICE_ROUTE_NOT_FOUND"),
                     qPrintable(c->error.code));
            QVERIFY(c->defaultValue);
        }
    }

    void serialsRise()
    {
        // A handler answers however many requests come, which suits the loop below better than
        // queued replies.
        m_server.setHandler([](const LoopbackHttpsServer::Request &) { return Reply::json(200, "{}"); });
        // One backend is used for the three requests, as the serial is counted per backend and
        // starts at 1 for a new one.
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        for (quint64 serial = 1; serial <= 3; ++serial)
            QCOMPARE(sendRequest(backend, QStringLiteral("/x")).observations.value(0).requestSerial, serial);
    }

    // A backend destroyed mid-request, or with a posted result, calls nothing.
    void destroyedBackendCallsNothing()
    {
        // The reply is complete but kept back until release(), so the backend can be destroyed at
        // a known point of the exchange.
        Reply held = Reply::json(200, R"({"code":0})");
        held.holdUntilReleased = true;
        m_server.enqueue(held);
        int calls = 0;
        auto backend = std::make_unique<HttpCommerceBackend>(commerceOptions(m_server.baseUrl()));
        backend->request(QStringLiteral("/x"), Method::Post, QStringLiteral("t"), QJsonObject{{"a", 1}},
                         [&calls](CommerceResult<QJsonValue>) { ++calls; });
        // Makes sure the request has really arrived at the server; destroying the backend earlier
        // would test an unsent request instead.
        QTRY_COMPARE(m_server.heldCount(), 1);
        // The backend goes first and the reply is released after it. The following wait gives a
        // late callback time to show itself.
        backend.reset();
        m_server.release();
        QTest::qWait(200);
        QCOMPARE(calls, 0);

        // Empty options make the configuration invalid, so this result is posted to the event loop
        // without a request. Both backends are destroyed before the loop runs again, which leaves
        // one result posted and one request barely begun.
        auto invalid = std::make_unique<HttpCommerceBackend>(HttpCommerceBackend::applicationOptions({}, {}));
        invalid->request(QStringLiteral("/x"), Method::Get, QString(), {}, [&calls](CommerceResult<QJsonValue>) { ++calls; });
        auto valid = std::make_unique<HttpCommerceBackend>(commerceOptions(m_server.baseUrl()));
        valid->fetchProfile(QStringLiteral("t"), [&calls](CommerceResult<AccountProfile>) { ++calls; });
        invalid.reset();
        valid.reset();
        QTest::qWait(20);
        QCOMPARE(calls, 0);
    }

    // Results come in the order the replies complete, not the order of calls.
    void resultsInCompletionOrder()
    {
        // Guards waiting, which the responder fills while the test reads it. The scopes below
        // release it before the event loop is entered again.
        QMutex mutex;
        QList<LoopbackHttpsServer::Responder> waiting;
        // Storing the responders instead of answering leaves both requests open, so the test
        // decides which one completes first.
        m_server.setResponder([&](const LoopbackHttpsServer::Request &, const LoopbackHttpsServer::Responder &r) {
            QMutexLocker lock(&mutex);
            waiting.append(r);
        });
        HttpCommerceBackend backend(commerceOptions(m_server.baseUrl()));
        QStringList order;
        for (const QString &name : {QStringLiteral("first"), QStringLiteral("second")})
            backend.request(QStringLiteral("/") + name, Method::Get, QString(), {},
                            [&order, name](CommerceResult<QJsonValue> r) { order.append(name + (r.ok ? "" : "?")); });
        QTRY_COMPARE(m_server.requestCount(), 2);
        const QList<LoopbackHttpsServer::Request> log = m_server.requests();
        {
            QMutexLocker lock(&mutex);
            QCOMPARE(waiting.size(), 2);
            // Answer the later request first.
            const int secondAt = log[0].path.endsWith("/second") ? 0 : 1;
            waiting[secondAt].answer(Reply::json(200, "{}"));
            // If this answer were not ignored, the 500 could turn the entry into "second?" or add
            // another one.
            waiting[secondAt].answer(Reply::json(500, "{}")); // a second answer is ignored
        }
        // Waits for this result before the other request is answered; with both answered at once,
        // the order of arrival would not be certain.
        QTRY_COMPARE(order, QStringList{QStringLiteral("second")});
        {
            QMutexLocker lock(&mutex);
            // The opposite index of the one above, which is the request for /first.
            waiting[log[0].path.endsWith("/second") ? 1 : 0].answer(Reply::json(200, "{}"));
        }
        QTRY_COMPARE(order, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
    }

    void resultBuilders()
    {
        const auto ok = CommerceResult<QJsonObject>::success(QJsonObject{{"a", 1}});
        QVERIFY(ok.ok);
        QCOMPARE(ok.error, CommerceError());
        // A failure holds a default value of its type, here false, next to the code, message and
        // two flags in the order given.
        const auto failed = CommerceResult<bool>::failure(QStringLiteral("X"), QStringLiteral("m"), true, false);
        QVERIFY(!failed.ok && !failed.value);
        QCOMPARE(failed.error, (CommerceError{QStringLiteral("X"), QStringLiteral("m"), true, false}));
        // Passes an error on from a result of one type to a result of another, as an operation
        // does when the request beneath it fails; the four fields must come through unchanged.
        const auto passed = CommerceResult<AccountProfile>::failure(failed.error);
        QCOMPARE(passed.error, failed.error);
        // The value of a failure is default-constructed and not zeroed: the gender has its text,
        // and cadPowerPerPage is -1, which differs from a real price of 0.
        QCOMPARE(passed.value.gender, QStringLiteral("保密"));
        QCOMPARE(passed.value.cadPowerPerPage, -1);
    }

private:
    LoopbackHttpsServer m_server;
};

// Hands the test out as a QObject, so the runner needs no definition of DeliveryTest, which exists
// in this source file alone.
std::unique_ptr<QObject> makeDeliveryTest()
{
    return std::make_unique<DeliveryTest>();
}

#include "tst_Delivery.moc"
