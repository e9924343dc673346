#include "cad/dxf/HeldTemporaryDir.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace {

class LockedDir : public QTemporaryDir
{
public:
    explicit LockedDir(const QString &templatePath)
        : QTemporaryDir(templatePath),
          m_lock(isValid() ? filePath(QString::fromLatin1(HeldTemporaryDir::markerName)) : QString())
    {
        if (isValid()) {
            // Never stale by age: only a holder that ended gives it up.
            m_lock.setStaleLockTime(0);
            m_held = m_lock.tryLock(0);
        }
    }
    ~LockedDir() = default; // destroyed as itself: held only through make_shared

    bool held() const { return m_held; }

private:
    QLockFile m_lock;
    bool m_held = false;
};

} // namespace

std::shared_ptr<QTemporaryDir> HeldTemporaryDir::create(const QString &templatePath)
{
    auto dir = std::make_shared<LockedDir>(templatePath);
    if (!dir->isValid() || !dir->held())
        return {};
    return dir;
}

std::shared_ptr<QLockFile> HeldTemporaryDir::hold(const QString &folder)
{
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return {};
    auto lock = std::make_shared<QLockFile>(QDir(folder).filePath(QString::fromLatin1(markerName)));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return {};
    return lock;
}

bool HeldTemporaryDir::isHeld(const QString &folder)
{
    const QString marker = QDir(folder).filePath(QString::fromLatin1(markerName));
    if (!QFileInfo(marker).isFile())
        return false;
    QLockFile probe(marker);
    probe.setStaleLockTime(0);
    // Succeeds only when the holder has ended (Qt checks its process).
    if (!probe.tryLock(0))
        return true;
    probe.unlock();
    return false;
}
