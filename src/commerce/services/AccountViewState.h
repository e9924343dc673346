#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QMetaType>
#include <QString>

namespace TelvoCommerce {

// The account as the pages show it. Carries no user id and no token. The
// default is the signed-out state.
struct AccountViewState
{
    bool authenticated = false;
    bool busy = false;
    QString username;
    QString nickname;
    QString email;
    QString gender = QStringLiteral("保密");
    QString phone;
    AuthenticationProvider authenticationProvider = AuthenticationProvider::Unspecified;
    BindPhoneRewardPrompt bindPhoneRewardPrompt;
    qint64 balancePoints = 0;
    qint64 documentPowerPerPage = -1;
    qint64 excelPowerPerA4Page = -1;
    qint64 cadPowerPerPage = -1;
    qint64 pdfPowerPerPage = -1;
    BillingMeterPolicy meterPolicy;

    bool operator==(const AccountViewState &) const = default;
};

// Signed in, with busy as given and every other field from the profile.
AccountViewState toAccountViewState(const AccountProfile &profile, bool busy);

// The wire keys of the ledger filters; "all" for any value without one.
QString ledgerFilterKey(LedgerFilter filter);
QString ledgerDateFilterKey(LedgerDateFilter filter);

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::AccountViewState)
