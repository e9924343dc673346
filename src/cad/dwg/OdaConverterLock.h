#pragma once

#include <QString>

#include <memory>

// A cross-process lock file that its holder keeps fresh while it lives, so
// that a long run is never taken for abandoned; a lock left by a process
// that ended is taken over (at once when its process is known dead, else
// once it is older than the stale time).
class OdaConverterLock
{
public:
    OdaConverterLock(const QString &path, int staleMs);
    ~OdaConverterLock();
    OdaConverterLock(const OdaConverterLock &) = delete;
    OdaConverterLock &operator=(const OdaConverterLock &) = delete;

    bool tryLock(int waitMs);
    void unlock();
    bool isLocked() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
