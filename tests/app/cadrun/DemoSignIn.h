#pragma once

#include "app/window/MainWindow.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "support/EventWait.h"

#include <QLatin1String>
#include <QTest>

// Signs the window's account service in as the offline backend's demo user
// (directly or through the commerce stand-in) and waits until the window
// runs in that account's scope.
inline bool signInDemo(MainWindow &window, const char *scope)
{
    TelvoCommerce::AuthRequest request;
    request.mode = TelvoCommerce::AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    request.password = TelvoCommerce::FakeCommerceBackendOptions().demoPassword;
    TelvoCommerce::AccountService *account = window.coordinator()->accountService();
    account->authenticate(request);
    return QTest::qWaitFor([&] { return account->isAuthenticated() && !account->isBusy()
                                        && window.currentAccountScope() == QLatin1String(scope); },
                           TestSupport::kEventWaitMs);
}
