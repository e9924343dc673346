/*
 * Prepares account data for display and for ledger queries: one function copies a profile into a
 * view state, two others turn filter values into text keys. They share no state and can be called
 * in any order.
 */
#include "commerce/services/AccountViewState.h"

namespace TelvoCommerce {

// Signed out is expressed by a default AccountViewState, so call this only with a signed-in
// profile. A field added to both structs must be copied here too, or the page silently shows its
// default.
AccountViewState toAccountViewState(const AccountProfile &profile, bool busy)
{
    AccountViewState state;
    state.authenticated = true;
    state.busy = busy;
    state.username = profile.username;
    state.nickname = profile.nickname;
    state.email = profile.email;
    state.gender = profile.gender;
    state.phone = profile.phone;
    state.authenticationProvider = profile.authenticationProvider;
    state.bindPhoneRewardPrompt = profile.bindPhoneRewardPrompt;
    state.balancePoints = profile.balancePoints;
    state.documentPowerPerPage = profile.documentPowerPerPage;
    state.excelPowerPerA4Page = profile.excelPowerPerA4Page;
    state.cadPowerPerPage = profile.cadPowerPerPage;
    state.pdfPowerPerPage = profile.pdfPowerPerPage;
    state.meterPolicy = profile.meterPolicy;
    return state;
}

QString ledgerFilterKey(LedgerFilter filter)
{
    switch (filter) {
    case LedgerFilter::Translation:
        return QStringLiteral("translation");
    case LedgerFilter::Recharge:
        return QStringLiteral("recharge");
    case LedgerFilter::Adjustment:
        return QStringLiteral("adjustment");
    case LedgerFilter::All:
        // No default label, so compilers that check enum switches can point out a new filter.
        break;
    }
    return QStringLiteral("all");
}

QString ledgerDateFilterKey(LedgerDateFilter filter)
{
    switch (filter) {
    case LedgerDateFilter::Today:
        return QStringLiteral("today");
    case LedgerDateFilter::Month:
        return QStringLiteral("month");
    case LedgerDateFilter::Week:
        return QStringLiteral("week");
    case LedgerDateFilter::All:
        break;
    }
    return QStringLiteral("all");
}

} // namespace TelvoCommerce
