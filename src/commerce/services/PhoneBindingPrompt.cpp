/*
 * Decides whether the reward prompt may be shown and stores, per account, the ISO date of its last
 * dismissal. The "today" methods pass the current date in China to their dated counterparts, which
 * check the account and date before they open the settings. Reading and writing share
 * keyForAccount, so both reach the same entry.
 */
#include "commerce/services/PhoneBindingPrompt.h"

#include "commerce/services/LocalAccountSettings.h"

#include <QSettings>

namespace TelvoCommerce {

bool shouldShowPhoneBindingRewardPrompt(const AccountViewState &state, bool featureEnabled, bool dismissedToday)
{
    return state.authenticated && featureEnabled && !state.busy && state.phone.trimmed().isEmpty()
        && state.authenticationProvider != AuthenticationProvider::Wechat && state.bindPhoneRewardPrompt.present
        && state.bindPhoneRewardPrompt.enabled && state.bindPhoneRewardPrompt.shouldShow && !dismissedToday;
}

PhoneBindingPromptStore::PhoneBindingPromptStore(QString path)
    : settingsPath(std::move(path))
{
}

QDate PhoneBindingPromptStore::chinaDateAt(const QDateTime &utc, const QTimeZone &zone)
{
    const QDateTime moment = utc.toUTC();
    // The day turns at 16:00 UTC: 17:00 UTC on 1 March is already 2 March here. Without zone data,
    // 28800 seconds (8 hours) are added and only the date is taken from the result.
    if (zone.isValid())
        return moment.toTimeZone(zone).date();
    return moment.addSecs(28800).date();
}

QDate PhoneBindingPromptStore::chinaToday()
{
    static const QTimeZone zone(QByteArrayLiteral("Asia/Shanghai"));
    return chinaDateAt(QDateTime::currentDateTimeUtc(), zone);
}

QString PhoneBindingPromptStore::keyForAccount(const QString &account) const
{
    return QStringLiteral("commerce/phone-binding-reward/%1/lastDismissedDate").arg(hashedAccountKey(account));
}

bool PhoneBindingPromptStore::wasDismissedToday(const QString &account) const
{
    return wasDismissedOn(account, chinaToday());
}

bool PhoneBindingPromptStore::wasDismissedOn(const QString &account, const QDate &date) const
{
    // Without an account or a day there is nothing to prompt.
    if (account.trimmed().isEmpty() || !date.isValid())
        return true;
    const auto settings = openLocalSettings(settingsPath);
    // A missing entry reads as an empty string, which differs from the text of a valid date, so
    // the prompt counts as not dismissed.
    return settings->value(keyForAccount(account)).toString() == date.toString(Qt::ISODate);
}

void PhoneBindingPromptStore::markDismissedToday(const QString &account)
{
    markDismissedOn(account, chinaToday());
}

void PhoneBindingPromptStore::markDismissedOn(const QString &account, const QDate &date)
{
    if (account.trimmed().isEmpty() || !date.isValid())
        return;
    const auto settings = openLocalSettings(settingsPath);
    settings->setValue(keyForAccount(account), date.toString(Qt::ISODate));
    settings->sync();
}

} // namespace TelvoCommerce
