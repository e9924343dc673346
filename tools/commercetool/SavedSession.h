#pragma once

#include "CommerceTool.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"

#include <QCommandLineParser>

// The account service of a service command, restored from the session that
// "sign-in" saved in the keyring (under the application identifier, or the
// one given with --app-id). Nothing printed carries the token.
namespace CommerceTool {

struct SavedSession
{
    explicit SavedSession(TelvoCommerce::ICommerceBackend *backend) : account(backend)
    {
        account.setSecretStore(&store);
    }

    // Restores the session and waits for the restore to end. False, with
    // the reason on stdout and stderr, when no session is signed in or the
    // restore gave no answer in time (*exit says which).
    bool restore(const Context &context, int *exit);

    TelvoCommerce::PlatformSecretStore store;
    TelvoCommerce::AccountService account;
};

// Parses the arguments after the command name; false with a usage error
// printed (*exit set) when they do not fit the options.
bool parseCommandOptions(const Context &context, QCommandLineParser &parser, const QStringList &args, int *exit);

// The context's backend options with the allowed payment hosts of
// `hostsOption` ("H,H"), or of $ZVK_COMMERCE_PAYMENT_HOSTS when empty.
TelvoCommerce::HttpCommerceBackendOptions withPaymentHosts(const Context &context, const QString &hostsOption);

} // namespace CommerceTool
