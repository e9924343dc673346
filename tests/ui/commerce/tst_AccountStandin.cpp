#include "tst_AccountStandin.h"

#include "support/EventWait.h"
#include "ui/commerce/AccountPage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace TelvoCommerce;

SignedInStandin::SignedInStandin(CommerceStandin::Options options)
    : standin(std::make_unique<CommerceStandin>(std::move(options)))
{
    // On failure backend and account stay null.
    if (!standin->start(&error))
        return;
    backend = std::make_unique<HttpCommerceBackend>(standin->clientOptions());
    // The service is given a plain pointer to the backend. The members' declaration order destroys
    // account before backend.
    account = std::make_unique<AccountService>(backend.get());
    QSignalSpy finished(account.get(), &AccountService::authenticationFinished);
    account->start();
    AuthRequest demo;
    demo.account = QStringLiteral("demo");
    demo.password = QStringLiteral("kite-harbor77");
    account->authenticate(demo);
    // Covers both a missing answer and a refused sign-in.
    if (!finished.wait(TestSupport::kEventWaitMs) || !account->isAuthenticated()) {
        error = QStringLiteral("the demo account did not sign in");
        return;
    }
    // The profile, ledger and messages fetched after a sign-in are answered.
    if (!TestSupport::waitUntilQuiet(
            [this] { return !account->isBusy() && TestSupport::networkIdle(backend.get()); }))
        error = QStringLiteral("the requests that follow the sign-in were not answered");
}

int SignedInStandin::requestsTo(const QByteArray &pathEnd) const
{
    int count = 0;
    // Compares only the end of the path, so callers can leave out any prefix before it.
    for (const auto &request : standin->server().requests())
        count += request.path.endsWith(pathEnd) ? 1 : 0;
    return count;
}

LoopbackHttpsServer::Reply SignedInStandin::success(const QJsonObject &data)
{
    LoopbackHttpsServer::Reply reply;
    reply.body = QJsonDocument(QJsonObject{{QStringLiteral("code"), 0},
                                           {QStringLiteral("message"), QStringLiteral("ok")},
                                           {QStringLiteral("data"), data}})
                     .toJson(QJsonDocument::Compact);
    return reply;
}

// Creates an order and then confirms it, waiting for each answer. Returns an empty string if
// either step fails or times out.
QString SignedInStandin::paidOrder()
{
    const QString token = account->accessTokenForBackendService();
    QString orderId;
    PurchaseRequest request;
    request.planId = QStringLiteral("points-1000");
    backend->createCommerceOrder(token, request, [&](const CommerceResult<CommerceOrder> &r) {
        // A refusal is stored as "-", so the wait below ends at once instead of running into its
        // timeout.
        orderId = r.ok ? r.value.id : QStringLiteral("-");
    });
    if (!QTest::qWaitFor([&] { return !orderId.isEmpty(); }, TestSupport::kEventWaitMs) || orderId == QLatin1String("-"))
        return {};
    bool paid = false;
    // Kept apart from paid, so that an answer that does not pay the order also ends the wait.
    bool answered = false;
    backend->confirmCommerceOrder(token, orderId, [&](const CommerceResult<CommerceOrder> &r) {
        paid = r.ok && r.value.status == CommerceOrderStatus::Paid;
        answered = true;
    });
    if (!QTest::qWaitFor([&] { return answered; }, TestSupport::kEventWaitMs) || !paid)
        return {};
    return orderId;
}

void CommerceUiTest::wireAccountPage(AccountPage &page, AccountService &account)
{
    // Results flow from the service to the page; the page's requests further down flow the other
    // way.
    QObject::connect(&account, &AccountService::accountStateChanged, &page, &AccountPage::setAccountState);
    QObject::connect(&account, &AccountService::profileMessageChanged, &page, &AccountPage::setProfileMessage);
    QObject::connect(&account, &AccountService::nicknameFinished, &page, &AccountPage::setNicknameResult);
    QObject::connect(&account, &AccountService::phoneSmsFinished, &page, &AccountPage::setPhoneSmsResult);
    QObject::connect(&account, &AccountService::phoneBindFinished, &page, &AccountPage::setPhoneBindResult);
    QObject::connect(&account, &AccountService::ledgerLoadingChanged, &page, &AccountPage::setLedgerLoading);
    QObject::connect(&account, &AccountService::ledgerChanged, &page, &AccountPage::setLedgerPage);
    QObject::connect(&account, &AccountService::ledgerFailed, &page, &AccountPage::setLedgerError);
    QObject::connect(&page, &AccountPage::nicknameUpdateRequested, &account, &AccountService::updateNickname);
    QObject::connect(&page, &AccountPage::phoneSmsCodeRequested, &account, &AccountService::requestPhoneBindSms);
    QObject::connect(&page, &AccountPage::phoneBindRequested, &account, &AccountService::bindPhone);
    QObject::connect(&page, &AccountPage::logoutRequested, &account, &AccountService::logout);
    QObject::connect(&page, &AccountPage::ledgerQueryRequested, &account, &AccountService::loadLedger);
    // Signals emitted before the connections were made are lost to the page, so it is given the
    // current state directly.
    page.setAccountState(account.accountState());
}
