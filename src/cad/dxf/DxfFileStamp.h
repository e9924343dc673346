#pragma once

#include <QtGlobal>

// The identity and change times of an open file. Any change to a file's
// bytes moves its change time (ctime) to "now", which no caller can set
// back: a file whose stamp is unchanged since a digest of it was taken,
// and whose change time lay well before that moment, still has that digest.
struct DxfFileStamp
{
    bool valid = false;
    // The file's change times lay well before it was read: a later change
    // cannot fall into the same timestamp tick. Only a settled stamp may
    // stand in for hashing the file again.
    bool settled = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    // The stamp of the file open as `fd`; invalid where it cannot be read.
    static DxfFileStamp ofDescriptor(int fd);

    // The same file with the same size and times (`settled` aside).
    bool sameAs(const DxfFileStamp &other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};
