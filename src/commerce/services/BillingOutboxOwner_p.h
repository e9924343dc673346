#pragma once

// Internal to the billing outbox repository and its tests.

#include <QLockFile>
#include <QString>

#include <memory>

namespace TelvoCommerce {

// This repository's mark in the folder beside an outbox file: a lock file
// named by a fresh owner id, held while the repository lives. A row in flight
// carries its sender's id; the row is taken as left by a crash only when that
// sender's mark can be taken, that is when its process has ended (QLockFile's
// check of the process id on this host) or the mark is missing.
//
// Not copyable; GUI thread only. Marks of another host are never taken: their
// rows stay in flight until that host's process comes back or ends there.
class BillingOutboxOwner
{
public:
    // Takes the mark at once; isHeld tells whether that worked.
    explicit BillingOutboxOwner(const QString &databasePath);

    BillingOutboxOwner(const BillingOutboxOwner &) = delete;
    BillingOutboxOwner &operator=(const BillingOutboxOwner &) = delete;

    bool isHeld() const { return m_mark && m_mark->isLocked(); }
    QString id() const { return m_id; }
    QString directory() const { return m_directory; }

    // The mark of `owner`, taken, when that owner is gone; null while it
    // lives. An id that no repository makes counts as gone and gives an
    // unlocked object. Dropping the result removes the mark.
    std::unique_ptr<QLockFile> takeMarkOfGoneOwner(const QString &owner) const;
    // Removes the marks of ended processes that left no row behind.
    void removeStaleMarks() const;

    static QString directoryFor(const QString &databasePath);

private:
    QString markPath(const QString &owner) const;

    QString m_directory;
    QString m_id;
    std::unique_ptr<QLockFile> m_mark;
};

} // namespace TelvoCommerce
