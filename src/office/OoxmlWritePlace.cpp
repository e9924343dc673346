/*
 * Picks where a temporary package is written, names it, and deletes packages left by processes
 * that no longer run. The name holds the host and the process id, and sweepLeftovers() parses both
 * back out of it, so temporaryTemplate() and the pattern in the sweep must change together. Both
 * go through hostTag(), which keeps the host part of the two alike.
 */
#include "office/OoxmlWritePlace_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#endif

namespace {

const QString prefix = QStringLiteral("zvk-ooxml-");

QString hostTag()
{
    QString host = QSysInfo::machineHostName();
    for (QChar &c : host) {
        // ASCII letters, digits and dots stay; the hyphen becomes an underscore too, so it remains
        // free to separate the fields: "büro-1" gives "b_ro_1".
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.'))
            c = QLatin1Char('_');
    }
    return host.isEmpty() ? QStringLiteral("host") : host;
}

// Both on one mounted file system, so rename() moves between them.
bool sameFileSystem(const QString &a, const QString &b)
{
#ifdef Q_OS_UNIX
    struct stat first {};
    struct stat second {};
    if (::stat(QFile::encodeName(a).constData(), &first) != 0 || ::stat(QFile::encodeName(b).constData(), &second) != 0
        || first.st_dev != second.st_dev)
        return false;
#endif
    // A bind mount shares the device but refuses renames across it.
    return QStorageInfo(a).rootPath() == QStorageInfo(b).rootPath();
}

bool processAlive(qint64 pid)
{
#ifdef Q_OS_UNIX
    // Signal 0 delivers nothing and only tests the process. EPERM means that it exists but belongs
    // to another user, so it counts as alive.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    Q_UNUSED(pid);
    return true; // never sweep what we cannot tell
#endif
}

} // namespace

QString OoxmlWritePlace::folderFor(const QString &outputFolder)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cache.isEmpty()) {
        const QString folder = cache + QStringLiteral("/office-writes");
        // The folder is made before the comparison because stat() fails on a path that does not
        // exist.
        if (QDir().mkpath(folder) && sameFileSystem(folder, outputFolder))
            return folder;
    }
    return outputFolder;
}

QString OoxmlWritePlace::temporaryTemplate(const QString &folder)
{
    return QStringLiteral("%1/%2%3-%4-XXXXXX.tmp")
        .arg(folder, prefix, hostTag())
        .arg(QCoreApplication::applicationPid());
}

int OoxmlWritePlace::sweepLeftovers(const QString &folder)
{
    // The package (NAME.tmp) and libzip's temporary file (NAME.tmp.XXXXXX).
    const QRegularExpression ours(QStringLiteral("^%1%2-(\\d+)-[^/]+\\.tmp(\\.[^/]+)?$")
                                      .arg(QRegularExpression::escape(prefix), QRegularExpression::escape(hostTag())));
    const qint64 self = QCoreApplication::applicationPid();
    int removed = 0;
    const QStringList names
        = QDir(folder).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = ours.match(name);
        if (!match.hasMatch())
            continue;
        const qint64 pid = match.captured(1).toLongLong();
        // A process id in use again keeps its old files until a later sweep.
        if (pid == self || processAlive(pid))
            continue;
        if (QFile::remove(folder + QLatin1Char('/') + name))
            ++removed;
    }
    return removed;
}
