#pragma once

#include "UiCommerceTests.h"

#include "commerce/backend/HttpCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/CommerceStandin.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

namespace TelvoCommerce {
class AccountPage;
}

// The commerce stand-in with an HTTPS backend and an account service on it,
// signed in as the stand-in's demo account: what the account pages' tests
// wire their page and the real services to.
struct SignedInStandin
{
    explicit SignedInStandin(CommerceStandin::Options options = {});

    // Empty when the stand-in runs and the demo account signed in.
    QString error;
    std::unique_ptr<CommerceStandin> standin;
    std::unique_ptr<TelvoCommerce::HttpCommerceBackend> backend;
    std::unique_ptr<TelvoCommerce::AccountService> account;

    // Requests so far whose path ends with pathEnd.
    int requestsTo(const QByteArray &pathEnd) const;
    // A success envelope {"code":0,"message":"ok","data":data} for enqueueFor.
    static LoopbackHttpsServer::Reply success(const QJsonObject &data);
    // A paid points order of the demo account, made through the backend.
    QString paidOrder();
};

namespace CommerceUiTest {

// The account page wired to the account service as the commerce shell wires
// it, and given the service's current state.
void wireAccountPage(TelvoCommerce::AccountPage &page, TelvoCommerce::AccountService &account);

} // namespace CommerceUiTest
