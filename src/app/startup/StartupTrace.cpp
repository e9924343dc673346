/*
 * Looks the trace folder up anew for the path query and for each append, so both name the same
 * file as long as the platform gives the same answer.
 */
#include "app/startup/StartupTrace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

QString traceFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

} // namespace

QString startupTracePath()
{
    return QDir(traceFolder()).filePath(QStringLiteral("startup.log"));
}

void appendStartupTrace(const QString &event)
{
    const QString folder = traceFolder();
    // mkpath also succeeds when the folder already exists, so the line is dropped only when the
    // folder cannot be made.
    if (!QDir().mkpath(folder))
        return;
    QFile file(QDir(folder).filePath(QStringLiteral("startup.log")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString line = QStringLiteral("[%1] %2\n")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                  event);
    file.write(line.toUtf8());
}
