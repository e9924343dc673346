#pragma once

#include "commerce/backend/CommerceRecords.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace TelvoCommerce {

// Per-account history of the start-up messages, with the read and pop-up
// (seen) marks. A plain value: every call opens the settings, works and closes
// them, so two stores on one path see each other's writes. Keys hold only the
// SHA-256 of the account; a blank account reads nothing and writes nothing.
// GUI thread only.
class StartupMessageStore
{
public:
    explicit StartupMessageStore(QString settingsPath = {});

    static QString accountKey(const QString &account);
    QString accountPrefix(const QString &account) const;
    static QString fingerprint(const AppStartupMessage &message);
    // Only https links to the approved web domains (a build setting) may open.
    static bool isApprovedActionUrl(const QUrl &url);

    QList<AppStartupMessage> loadHistory(const QString &account, const QDateTime &now) const;
    QList<AppStartupMessage> mergeAndLoad(const QString &account, const QList<AppStartupMessage> &fetched,
                                          const QDateTime &now) const;
    // Keeps the seen marks, so a message shown once does not pop up again.
    void clearHistory(const QString &account) const;
    int unreadCount(const QString &account, const QList<AppStartupMessage> &messages) const;
    void markAllRead(const QString &account, const QList<AppStartupMessage> &messages, const QDateTime &now) const;
    std::optional<AppStartupMessage> nextEligible(const QString &account, const QList<AppStartupMessage> &messages,
                                                  const QSet<QString> &shownThisRun, const QDateTime &now) const;
    // Shown as a pop-up: marks it seen and read.
    void markSeen(const QString &account, const AppStartupMessage &message, const QDateTime &now) const;

private:
    QString m_settingsPath;
};

} // namespace TelvoCommerce
