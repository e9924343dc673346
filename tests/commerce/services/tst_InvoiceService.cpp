/*
 * Drives InvoiceService through its public calls and checks which signals come back, and in what
 * order. A recorder turns the signals into short texts, and a fixture signs the demo account in
 * and then empties the recorder, so a test starts from a settled account. Tests call the service,
 * wait for a text to turn up, take the log and compare it whole where the order counts. The last
 * test repeats the main path through the HTTP backend and the platform's secret store, and is
 * skipped where that store is not available.
 */
#include "AccountTestSupport.h"
#include "ServiceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/CommerceStandin.h"
#include "support/EventWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace TelvoCommerce;
using namespace AccountTests;

namespace {

// Every signal of one invoice service, in order, as short texts.
struct InvoiceEvents
{
    // The lambdas keep a pointer to this recorder while the connections last as long as the
    // service, so the recorder must stay at its address once made.
    explicit InvoiceEvents(InvoiceService *s)
    {
        // A bool goes through arg() as a number, so the texts read "ordersLoading:1" and
        // "ordersLoading:0".
        QObject::connect(s, &InvoiceService::availableOrdersLoadingChanged, s,
                         [this](bool on) { events.append(QStringLiteral("ordersLoading:%1").arg(on)); });
        QObject::connect(s, &InvoiceService::availableOrdersChanged, s, [this](const InvoiceAvailableOrders &o) {
            events.append(QStringLiteral("orders:%1").arg(o.rechargeOrders.size()));
        });
        QObject::connect(s, &InvoiceService::recordsLoadingChanged, s,
                         [this](bool on) { events.append(QStringLiteral("recordsLoading:%1").arg(on)); });
        QObject::connect(s, &InvoiceService::recordsChanged, s, [this](const QList<InvoiceRecord> &r) {
            events.append(QStringLiteral("records:%1").arg(r.size()));
        });
        QObject::connect(s, &InvoiceService::submittingChanged, s,
                         [this](bool on) { events.append(QStringLiteral("submitting:%1").arg(on)); });
        // The record is kept beside the text, because tests need its id and its trimmed fields
        // later, after the log has been taken.
        QObject::connect(s, &InvoiceService::applicationSubmitted, s, [this](const InvoiceRecord &r, const QString &m) {
            submitted = r;
            events.append(QStringLiteral("submitted:") + m);
        });
        QObject::connect(s, &InvoiceService::detailLoadingChanged, s,
                         [this](bool on) { events.append(QStringLiteral("detailLoading:%1").arg(on)); });
        QObject::connect(s, &InvoiceService::detailChanged, s,
                         [this](const InvoiceRecord &r) { events.append(QStringLiteral("detail:") + r.id); });
        // The last part is the error flag: "message:...:1" is an error, "message:...:0" plain
        // progress or success.
        QObject::connect(s, &InvoiceService::invoiceMessageChanged, s, [this](const QString &m, bool error) {
            events.append(QStringLiteral("message:%1:%2").arg(m).arg(error));
        });
        // Two fields are enough to tell the profiles used here apart; an empty profile reads
        // "profile:|".
        QObject::connect(s, &InvoiceService::profileChanged, s, [this](const InvoiceProfile &p) {
            events.append(QStringLiteral("profile:") + p.companyName + QLatin1Char('|') + p.bankName);
        });
    }
    // Hands the log over and leaves it empty, so the next comparison sees just what came after
    // this call.
    QStringList take() { return std::exchange(events, {}); }
    // Searches the whole log since the last take(), so a text that is already there ends the wait
    // at once. Take first when the same text must come again. The log itself is left as it is.
    bool waitFor(const QString &event, int ms = 10000)
    {
        // qWaitFor runs the event loop between checks, which is what lets replies and their
        // signals arrive.
        return QTest::qWaitFor([&] { return events.contains(event); }, ms);
    }
    QStringList events;
    InvoiceRecord submitted;
};

// A paid recharge order of the signed-in account, made on the backend itself.
QString paidOrder(ICommerceBackend &backend, const QString &token)
{
    // Goes through two backend calls, create and confirm, and waits for each. An empty return
    // means that a step timed out or the order did not end up Paid, so callers check for it before
    // going on.
    QString orderId;
    PurchaseRequest request;
    request.planId = QStringLiteral("points-1000");
    backend.createCommerceOrder(token, request, [&](const CommerceResult<CommerceOrder> &r) { orderId = r.value.id; });
    if (!QTest::qWaitFor([&] { return !orderId.isEmpty(); }, TestSupport::kEventWaitMs))
        return {};
    // -1 stands for no answer yet and -2 for a refusal, so a failed confirmation ends the wait
    // below instead of using up its time.
    int status = -1;
    backend.confirmCommerceOrder(token, orderId, [&](const CommerceResult<CommerceOrder> &r) {
        status = r.ok ? int(r.value.status) : -2;
        if (!r.ok)
            qWarning() << r.error.code << r.error.message;
    });
    if (!QTest::qWaitFor([&] { return status != -1; }, TestSupport::kEventWaitMs))
        return {};
    // A confirmation that succeeds with another status than Paid counts as a failure too.
    return status == int(CommerceOrderStatus::Paid) ? orderId : QString();
}

// The email and title carry blanks so that a test can see them trimmed. The tax number is filled
// in although the invoice type stays at its default, which lets the same test see it dropped for a
// personal invoice.
InvoiceApplication application(const QString &orderId)
{
    InvoiceApplication a;
    a.email = QStringLiteral("  finance@example.com ");
    a.title = QStringLiteral(" 个人 ");
    a.taxNo = QStringLiteral("91310000X");
    // Without an order id the item list stays empty, which is how the check for a missing order is
    // reached.
    if (!orderId.isEmpty())
        a.items.append({InvoiceOrderType::Recharge, orderId});
    return a;
}

// Leaves the other fields at their defaults, so a blank name makes a profile with nothing filled
// in.
InvoiceProfile companyProfile(const QString &name)
{
    InvoiceProfile profile;
    profile.companyName = name;
    return profile;
}

// A service for a signed-in account with an empty log. One store serves both the account and the
// invoice profile.
struct Signed
{
    // Members are built in the order of their declaration, not of this list: the backend and store
    // have to exist before the services that take their addresses, and the invoice service before
    // the recorder connects to it.
    Signed() : account(&backend), invoices(&account, &backend, &store), events(&invoices)
    {
        // The account gets its store before start(), so that it is in place from the first step
        // on.
        account.setSecretStore(&store);
        account.start();
        account.authenticate(demoSignIn());
        // Replies to the sign-in are let through first and their events dropped afterwards; the
        // other way round they would turn up in the middle of a test's log.
        settle();
        events.take();
    }
    TestBackend backend;
    MemorySecretStore store;
    AccountService account;
    InvoiceService invoices;
    InvoiceEvents events;
};

class InvoiceServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each test function, and around each row of one
    // with data, so the secret names set here do not carry over into the next.
    void init() { setApplicationSecretIdentifier(uniqueSecretService(QStringLiteral("invoice"))); }
    void cleanup() { setApplicationSecretIdentifier(QString()); }

    void signedOutSendsNothing()
    {
        // The account is neither started nor signed in, and the service has no secret store. Both
        // calls have to be refused before either would matter.
        TestBackend backend;
        AccountService account(&backend);
        InvoiceService invoices(&account, &backend, nullptr);
        InvoiceEvents events(&invoices);
        invoices.refreshAll();
        invoices.saveProfile(companyProfile(QStringLiteral("公司")));
        // Gives a request that was wrongly sent the time to reach the backend, so that the call
        // count below means something.
        settle();
        // refreshAll() covers two lists but gives a single message, and neither loading state is
        // switched on.
        QCOMPARE(events.take(), (QStringList{QStringLiteral("message:请先登录账号后再加载发票信息:1"),
                                             QStringLiteral("message:请先登录账号后再保存开票信息:1")}));
        QCOMPARE(backend.callCount(QStringLiteral("invoice-available")), 0);
    }

    void submissionReloadsBothListsInOrder()
    {
        Signed f;
        const QString order = paidOrder(f.backend, f.account.accessTokenForBackendService());
        QVERIFY(!order.isEmpty());
        f.invoices.refreshAll();
        // The records are the later of the two replies here, so once "records:0" is in, the log
        // must hold "orders:1" as well.
        QVERIFY(f.events.waitFor(QStringLiteral("records:0")));
        QVERIFY(f.events.take().contains(QStringLiteral("orders:1")));
        QCOMPARE(f.invoices.availableOrders().rechargeOrders.size(), 1);

        f.invoices.submitApplication(application(order));
        f.invoices.submitApplication(application(order)); // refused silently while one is out
        // Read before the event loop runs again, so the log has just what the two calls emitted
        // themselves: one "submitting:1" and one message, both from the first.
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("submitting:1"),
                                               QStringLiteral("message:正在提交发票申请...:0")}));
        QVERIFY(f.events.waitFor(QStringLiteral("records:1")));
        // The full order after a successful submission: the submitting state ends before the
        // result is announced, and only then do both lists load again. The invoiced order leaves
        // the available ones, 1 to 0, and the records go from 0 to 1.
        QCOMPARE(f.events.take(),
                 (QStringList{QStringLiteral("submitting:0"),
                              QStringLiteral("submitted:发票申请已提交，可在申请记录中查看进度。"),
                              QStringLiteral("ordersLoading:1"), QStringLiteral("recordsLoading:1"),
                              QStringLiteral("ordersLoading:0"), QStringLiteral("orders:0"),
                              QStringLiteral("recordsLoading:0"), QStringLiteral("records:1")}));
        // A personal invoice goes without tax number; texts arrive trimmed.
        QVERIFY(f.events.submitted.taxNo.isEmpty());
        QCOMPARE(f.events.submitted.email, QStringLiteral("finance@example.com"));
        QCOMPARE(f.events.submitted.title, QStringLiteral("个人"));

        // A blank id is refused inside the call, with an error and no change of the loading state.
        f.invoices.loadRecordDetail(QStringLiteral("  "));
        QCOMPARE(f.events.take(), QStringList{QStringLiteral("message:发票申请 ID 不能为空:1")});
        f.invoices.loadRecordDetail(f.events.submitted.id);
        QVERIFY(f.events.waitFor(QStringLiteral("detail:") + f.events.submitted.id));
    }

    // The rows fix the order of the checks as well as their texts: the first rule that is broken
    // gives the message. Type 0 is a personal invoice and 1 a company's.
    void applicationChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("taxNo");
        QTest::addColumn<bool>("withOrder");
        QTest::addColumn<QString>("message");
        // The title and order are filled in, so the address without a dot in its domain is the one
        // thing left to refuse.
        QTest::newRow("email") << "a@b" << "t" << 0 << "" << true << "请输入有效的发票接收邮箱";
        QTest::newRow("title") << "a@b.cn" << "  " << 0 << "" << true << "请填写发票抬头";
        // Both the tax number and the order are missing; the message about the tax number shows
        // that it is checked first.
        QTest::newRow("company tax first") << "a@b.cn" << "公司" << 1 << " " << false << "企业发票请填写税号";
        // With the tax number given, the same application gets as far as the missing order.
        QTest::newRow("company orders") << "a@b.cn" << "公司" << 1 << "X1" << false << "请至少选择一笔可开发票订单";
        QTest::newRow("personal orders") << "a@b.cn" << "个人" << 0 << "" << false << "请至少选择一笔可开发票订单";
    }
    void applicationChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, title);
        QFETCH(int, type);
        QFETCH(QString, taxNo);
        QFETCH(bool, withOrder);
        QFETCH(QString, message);
        Signed f;
        // The order id belongs to no order, which does not matter because the application is
        // refused before the backend sees it.
        InvoiceApplication a = application(withOrder ? QStringLiteral("order-x") : QString());
        a.email = email;
        a.title = title;
        a.invoiceType = type;
        a.taxNo = taxNo;
        f.invoices.submitApplication(a);
        // One message is the whole log. A "submitting:1" here would mean that the state was
        // switched on before the checks were done.
        QCOMPARE(f.events.take(), QStringList{QStringLiteral("message:%1:1").arg(message)});
        QCOMPARE(f.backend.callCount(QStringLiteral("invoice-submit")), 0);
    }

    void failuresAndAccountChange()
    {
        Signed f;
        // The next request for the records is made to fail; the refreshes further down go through
        // normally.
        f.backend.failNext(QStringLiteral("invoice-records"), QString(), false, false);
        f.invoices.refreshRecords();
        QVERIFY(f.events.waitFor(QStringLiteral("recordsLoading:0")));
        // The loading state ends before the message about the failure, so the message is the last
        // text in the log.
        QVERIFY(f.events.take().last().startsWith(QStringLiteral("message:")));
        // Two in a row: both announce loading, only the later reply lands.
        f.invoices.refreshRecords();
        f.invoices.refreshRecords();
        QVERIFY(f.events.waitFor(QStringLiteral("records:0")));
        // The first of the two replies may still be on its way, so it gets time to arrive; if it
        // were let through, the comparison would find extra texts.
        settle();
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("recordsLoading:1"), QStringLiteral("recordsLoading:1"),
                                               QStringLiteral("recordsLoading:0"), QStringLiteral("records:0")}));
        // An account change settles the loading state; the late reply says nothing.
        f.invoices.refreshAvailableOrders();
        // Logs out while the request for the orders is still out, so the account change has to end
        // the loading state itself.
        f.account.logout();
        settle();
        const QStringList events = f.events.take();
        QVERIFY(events.contains(QStringLiteral("ordersLoading:0")));
        // The empty list may follow the end of loading but not come before it.
        QVERIFY(!events.contains(QStringLiteral("orders:0")) || events.indexOf(QStringLiteral("orders:0"))
                                                                     > events.indexOf(QStringLiteral("ordersLoading:0")));
        // One of each: the account change ends the loading and empties the list, and the reply
        // that comes in afterwards must not add a second pair.
        QCOMPARE(events.count(QStringLiteral("ordersLoading:0")), 1);
        QCOMPARE(events.count(QStringLiteral("orders:0")), 1);
    }

    void profileInMemoryStore()
    {
        Signed f;
        // The scope is part of the key under which the profile is stored, so it is read while the
        // account is signed in.
        const QString scope = f.account.accountScopeForBackendService();
        InvoiceProfile bad;
        bad.email = QStringLiteral("not-mail");
        f.invoices.saveProfile(bad);
        // A name of blanks counts as not filled in, so this profile is refused as empty.
        f.invoices.saveProfile(companyProfile(QStringLiteral("  ")));
        InvoiceProfile bank;
        bank.bankName = QStringLiteral(" 招商银行 ");
        f.invoices.saveProfile(bank);
        // The two refused saves give a message and no profile change. The accepted one announces
        // the trimmed profile first and the outcome of storing it second, all within the calls.
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("message:邮箱格式不正确:1"),
                                               QStringLiteral("message:请至少填写一项开票信息:1"),
                                               QStringLiteral("profile:|招商银行"),
                                               QStringLiteral("message:开票信息已保存到系统安全存储:0")}));
        // The in-memory store files its items under the service name, a line break and the account
        // scope.
        const QByteArray stored = f.store.items.value(invoiceProfileSecretService() + QLatin1Char('\n') + scope);
        QCOMPARE(QJsonDocument::fromJson(stored).object().value("bankName").toString(), QStringLiteral("招商银行"));
        // Fields left empty are written too: just the bank name is set, yet the object has 7
        // entries. A field added to the stored profile changes this number.
        QCOMPARE(QJsonDocument::fromJson(stored).object().size(), 7);

        // Loaded again on the next signed-in state of a fresh service.
        InvoiceService again(&f.account, &f.backend, &f.store);
        // A refresh of the account makes it report its signed-in state again, which is the moment
        // the new service reads the store.
        f.account.refreshAll();
        QVERIFY(QTest::qWaitFor([&] { return again.profile().bankName == QStringLiteral("招商银行"); }, TestSupport::kEventWaitMs));

        // A stored value that is not JSON is removed.
        f.store.items.insert(invoiceProfileSecretService() + QLatin1Char('\n') + scope, "not json");
        // Emptied first, so that the wait below can end on texts from this refresh alone.
        f.events.take();
        f.account.refreshAll();
        QVERIFY(f.events.waitFor(QStringLiteral("message:已清理无效的开票信息:1")));
        QVERIFY(!f.store.items.contains(invoiceProfileSecretService() + QLatin1Char('\n') + scope));

        // Store failures leave the profile in memory.
        f.store.failWrite = true;
        // The store is there but refuses the write, which has a message of its own, apart from the
        // one for a store that cannot be reached.
        f.invoices.saveProfile(bank);
        QVERIFY(f.events.waitFor(QStringLiteral("message:开票信息保存失败，仅在本次运行有效:1")));
        f.store.available = false;
        f.invoices.saveProfile(bank);
        QVERIFY(f.events.waitFor(QStringLiteral("message:系统安全存储不可用，开票信息仅在本次运行有效:1")));
        // The saved values are still in use after both failures, trimmed as before.
        QCOMPARE(f.invoices.profile().bankName, QStringLiteral("招商银行"));
    }

    // Clearing after a logout empties the profile in memory and reports success, while the stored
    // item stays for the account's next sign-in.
    void clearWhileSignedOutKeepsTheSecret()
    {
        Signed f;
        InvoiceProfile p;
        p.companyName = QStringLiteral("泰沃");
        f.invoices.saveProfile(p);
        f.account.logout();
        settle();
        f.events.take();
        f.invoices.clearProfile();
        QCOMPARE(f.events.take(), (QStringList{QStringLiteral("profile:|"), QStringLiteral("message:开票信息已清除:0")}));
        QCOMPARE(f.store.items.size() >= 1, true);
    }

    // Over HTTPS against the stand-in (its short invoice routes answer 404, so
    // the fallback paths run), with the profile in the real keyring.
    void overHttpsWithTheKeyring()
    {
        // Needs a running secret service, so the test is skipped without one and does not fail.
        PlatformSecretStore keyring;
        if (!keyring.isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        CommerceStandin standin;
        QString error;
        QVERIFY2(standin.start(&error), qPrintable(error));
        HttpCommerceBackend backend(standin.clientOptions());
        AccountService account(&backend);
        // The account keeps its session in memory, so the profile is what this test puts into the
        // keyring.
        MemorySecretStore sessions;
        account.setSecretStore(&sessions);
        InvoiceService invoices(&account, &backend, &keyring);
        InvoiceEvents events(&invoices);
        account.start();
        account.authenticate(demoSignIn());
        // Being authenticated is not enough: the account's follow-up requests should be over
        // before the order is made.
        QVERIFY(QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, TestSupport::kEventWaitMs));
        QString order;
        order = paidOrder(backend, account.accessTokenForBackendService());
        QVERIFY(!order.isEmpty());
        invoices.refreshAll();
        QVERIFY(events.waitFor(QStringLiteral("records:0")));
        // On a timeout the joined log is printed, which shows how far the exchange got.
        QVERIFY2(events.waitFor(QStringLiteral("orders:1")), qPrintable(events.events.join(QLatin1Char('|'))));
        events.take();
        invoices.submitApplication(application(order));
        QVERIFY(events.waitFor(QStringLiteral("records:1")));
        // Over the network the two replies may come in either order, so each is waited for by
        // itself and just the order of the requests is compared.
        QVERIFY(events.waitFor(QStringLiteral("orders:0")));
        // Both lists are asked for again, orders first.
        QVERIFY(events.events.indexOf(QStringLiteral("ordersLoading:1"))
                < events.events.indexOf(QStringLiteral("recordsLoading:1")));

        InvoiceProfile p;
        p.companyName = QStringLiteral("泰沃科技");
        p.taxNo = QStringLiteral("91310000X");
        invoices.saveProfile(p);
        QVERIFY(events.waitFor(QStringLiteral("message:开票信息已保存到系统安全存储:0")));
        // Reads the item back with a separate tool by its server and user attributes, so the check
        // does not depend on the class that wrote it.
        const QByteArray found = secretTool({QStringLiteral("lookup"), QStringLiteral("server"),
                                             invoiceProfileSecretService(), QStringLiteral("user"),
                                             account.accountScopeForBackendService()});
        // The keyring holds the JSON in Base64; the tool's output is trimmed before it is decoded.
        QCOMPARE(QJsonDocument::fromJson(QByteArray::fromBase64(found.trimmed())).object().value("companyName").toString(), QStringLiteral("泰沃科技"));
        invoices.clearProfile();
        // The account is still signed in, so here clearing removes the stored item as well, and a
        // lookup that finds nothing ends with a code other than 0.
        int exitCode = -1;
        secretTool({QStringLiteral("lookup"), QStringLiteral("server"), invoiceProfileSecretService(),
                    QStringLiteral("user"), account.accountScopeForBackendService()},
                   {}, &exitCode);
        QVERIFY(exitCode != 0);
    }
};

} // namespace

// The class is local to this source, so the test runner gets it as a plain QObject, which the
// caller then owns.
std::unique_ptr<QObject> makeInvoiceServiceTest()
{
    return std::make_unique<InvoiceServiceTest>();
}

#include "tst_InvoiceService.moc"
