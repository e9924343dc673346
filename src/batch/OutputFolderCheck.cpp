/*
 * Finds out whether an output folder can be used by creating a temporary file, since a real
 * attempt also meets causes that permissions do not show, such as a full disk. A folder that does
 * not exist yet is not made; the nearest existing path above it is tested in its place.
 */
#include "batch/OutputFolderCheck.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

OutputFolderCheck refused(OutputFolderCheck check, OutputFolderCheck::Kind kind, const QString &message,
                          const QString &detail)
{
    check.kind = kind;
    check.message = message;
    check.detail = detail;
    return check;
}

} // namespace

OutputFolderCheck OutputFolderCheck::probe(const QString &folder)
{
    OutputFolderCheck check;
    check.folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString shown = QDir::toNativeSeparators(check.folder);

    // The nearest path that exists: the folder itself or one above it.
    QString existing = check.folder;
    // With only "/a" present, "/a/b/c" climbs to "/a". The root is its own parent, so without the
    // break a root that does not exist would keep the loop running.
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            break;
        existing = parent;
    }
    const QFileInfo there(existing);
    // The climb also stops at a file: for "/a/plan.dwg/out" it ends at "/a/plan.dwg", below which
    // no folder can be made.
    if (!there.isDir()) {
        return refused(check, Kind::BlockedByFile,
                       QObject::tr("输出文件夹无法创建：“%1”是一个文件，不是文件夹。\n请选择其他输出位置。")
                           .arg(QDir::toNativeSeparators(existing)),
                       QStringLiteral("Output folder %1 cannot be made: %2 is not a directory.").arg(check.folder, existing));
    }

    QTemporaryFile file(QDir(existing).filePath(QStringLiteral(".telvo-write-check-XXXXXX")));
    file.setAutoRemove(true);
    if (file.open())
        return check; // removed as it goes out of scope

    const QString cause = file.errorString();
    const QString detail = QStringLiteral("Cannot write a probe file in %1: %2").arg(existing, cause);
    // Asked only after the attempt failed, to choose between the read-only message and the general
    // one.
    if (!there.isWritable()) {
        return refused(check, Kind::ReadOnly,
                       QObject::tr("输出文件夹是只读的，无法保存翻译结果：%1\n请选择其他输出位置，或取消该文件夹的只读设置。")
                           .arg(shown),
                       detail);
    }
    return refused(check, Kind::WriteFailed,
                   QObject::tr("无法在输出文件夹中写入文件：%1\n请检查磁盘空间和文件夹权限，或选择其他输出位置。").arg(shown),
                   detail);
}
