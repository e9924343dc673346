/*
 * Finds out whether a folder can be written by really writing to it, since permission bits alone
 * do not reveal a full disk or a read-only mount. checkOutputFolder creates a probe file, writes
 * one byte and removes it; on failure errno passes through errorKind to a category, and failed()
 * joins that with a translated message and a log line.
 */
#include "ui/views/OutputFolderCheck.h"

#include "base/NearestExistingPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Folds system codes into the categories the user can act on; for example EDQUOT, a used-up quota,
// counts as DiskFull like ENOSPC.
OutputFolderError errorKind(int code)
{
    switch (code) {
    case EROFS: return OutputFolderError::ReadOnlyDisk;
    case EACCES:
    case EPERM: return OutputFolderError::NoPermission;
    case ENOSPC:
    case EDQUOT: return OutputFolderError::DiskFull;
    case ENOTDIR: return OutputFolderError::NotAFolder;
    default: return OutputFolderError::Other;
    }
}

QString userText(OutputFolderError error, const QString &folder)
{
    const QString shown = QDir::toNativeSeparators(folder);
    switch (error) {
    case OutputFolderError::None: return {};
    case OutputFolderError::NotAFolder:
        return QCoreApplication::translate("OutputFolderCheck", "输出位置不是文件夹（路径中有同名文件）：%1").arg(shown);
    case OutputFolderError::ReadOnlyDisk:
        return QCoreApplication::translate("OutputFolderCheck", "输出文件夹所在的磁盘是只读的，无法写入：%1").arg(shown);
    case OutputFolderError::NoPermission:
        return QCoreApplication::translate("OutputFolderCheck", "没有写入输出文件夹的权限：%1").arg(shown);
    case OutputFolderError::DiskFull:
        return QCoreApplication::translate("OutputFolderCheck", "输出文件夹所在的磁盘空间已满：%1").arg(shown);
    case OutputFolderError::Other:
        return QCoreApplication::translate("OutputFolderCheck", "无法写入输出文件夹：%1").arg(shown);
    }
    // Reached only by a value outside the enum. The switch has no default, so the compiler can
    // warn when a new enumerator lacks a text.
    return {};
}

OutputFolderCheck failed(OutputFolderError error, const QString &folder, const QString &detail)
{
    return {error, userText(error, folder), QStringLiteral("output folder %1: %2").arg(folder, detail)};
}

} // namespace

OutputFolderCheck checkOutputFolder(const QString &folder)
{
    const QString wanted = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The nearest part of the path that exists: the run makes the rest.
    const QString existing = zvk::files::nearestExistingPath(wanted);
    if (!QFileInfo(existing).isDir())
        return failed(OutputFolderError::NotAFolder, wanted, QStringLiteral("%1 is not a directory").arg(existing));

    // The random name together with O_EXCL means that an existing file is never opened or
    // overwritten: a name clash makes open fail instead.
    const QString probe = QDir(existing).filePath(
        QStringLiteral(".write-probe-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    const QByteArray encoded = QFile::encodeName(probe);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Copied at once, because the calls that build the result may change errno.
        const int code = errno;
        return failed(errorKind(code), wanted, QString::fromLocal8Bit(std::strerror(code)));
    }
    // One byte written: a full disk may still take an empty file.
    const char byte = 0;
    const bool wrote = ::write(fd, &byte, 1) == 1;
    // Saved before close and unlink, which can overwrite errno; the value is used only when the
    // write failed.
    const int writeCode = errno;
    ::close(fd);
    ::unlink(encoded.constData());
    if (!wrote)
        return failed(errorKind(writeCode), wanted, QString::fromLocal8Bit(std::strerror(writeCode)));
    return {};
}
