#include "commerce/services/BillingOutboxOwner_p.h"

#include <QDir>
#include <QRegularExpression>
#include <QUuid>

namespace TelvoCommerce {

namespace {

const QString kMarkSuffix = QStringLiteral(".lock");

// A mark is judged by its process only: a mark that is never rewritten would
// turn "stale" by age while its owner is still sending.
std::unique_ptr<QLockFile> lockFile(const QString &path)
{
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    return lock;
}

bool isOwnerId(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

} // namespace

BillingOutboxOwner::BillingOutboxOwner(const QString &databasePath)
    : m_directory(directoryFor(databasePath)), m_id(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    if (!QDir().mkpath(m_directory))
        return;
    m_mark = lockFile(markPath(m_id));
    m_mark->tryLock(0);
}

QString BillingOutboxOwner::directoryFor(const QString &databasePath)
{
    return QDir::cleanPath(databasePath) + QStringLiteral(".owners");
}

QString BillingOutboxOwner::markPath(const QString &owner) const
{
    return QDir(m_directory).filePath(owner + kMarkSuffix);
}

std::unique_ptr<QLockFile> BillingOutboxOwner::takeMarkOfGoneOwner(const QString &owner) const
{
    if (owner == m_id)
        return nullptr;
    // Not a name to build a path from; no repository wrote it.
    if (!isOwnerId(owner))
        return lockFile(QString());
    std::unique_ptr<QLockFile> mark = lockFile(markPath(owner));
    return mark->tryLock(0) ? std::move(mark) : nullptr;
}

void BillingOutboxOwner::removeStaleMarks() const
{
    const QStringList marks = QDir(m_directory).entryList({QStringLiteral("*") + kMarkSuffix}, QDir::Files);
    for (const QString &name : marks) {
        const QString owner = name.chopped(kMarkSuffix.size());
        if (owner == m_id || !isOwnerId(owner))
            continue;
        // Taken and dropped at once: removed.
        (void)takeMarkOfGoneOwner(owner);
    }
}

} // namespace TelvoCommerce
