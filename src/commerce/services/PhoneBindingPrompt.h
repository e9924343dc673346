#pragma once

#include "commerce/services/AccountViewState.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

namespace TelvoCommerce {

// Whether the phone-binding reward may be offered now: signed in, feature on,
// idle, no phone, not a WeChat account, the profile asks for it, and not
// dismissed today.
bool shouldShowPhoneBindingRewardPrompt(const AccountViewState &state, bool featureEnabled, bool dismissedToday);

// Remembers per account (by SHA-256 only) the day in China the prompt was
// last closed, so it comes back at most once a day. Opens the settings afresh
// on every call. GUI thread only.
class PhoneBindingPromptStore
{
public:
    explicit PhoneBindingPromptStore(QString settingsPath = {});

    static QDate chinaToday();
    // The calendar day of utc in zone; an invalid zone counts as UTC+8.
    static QDate chinaDateAt(const QDateTime &utc, const QTimeZone &zone);

    QString keyForAccount(const QString &account) const;
    bool wasDismissedToday(const QString &account) const;
    bool wasDismissedOn(const QString &account, const QDate &date) const;
    void markDismissedToday(const QString &account);
    void markDismissedOn(const QString &account, const QDate &date);

    QString settingsPath;
};

} // namespace TelvoCommerce
