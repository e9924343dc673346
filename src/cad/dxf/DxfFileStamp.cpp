/*
 * Reads an open descriptor's identity and times with one fstat on Linux; on other platforms the
 * stamp stays invalid, so sameAs() rejects it.
 */
#include "cad/dxf/DxfFileStamp.h"

#if defined(Q_OS_LINUX)
#include <sys/stat.h>
#endif

DxfFileStamp DxfFileStamp::ofDescriptor(int fd)
{
    DxfFileStamp stamp;
#if defined(Q_OS_LINUX)
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return stamp;
    stamp.valid = true;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    // Widened before multiplying, since seconds times 10^9 overflow 32 bits.
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
#else
    Q_UNUSED(fd);
#endif
    return stamp;
}
