/*
 * Writes and removes the failure note of a drawing. Both operations derive the note's path from
 * the same two inputs through artifactPath(), so remove() finds a note only when given the paths
 * that write() was given. The artifact is returned filled in even when the note could not be
 * written; the error text alone tells the difference.
 */
#include "batch/CadFailureArtifactWriter.h"

#include "translation/resources/GlossarySql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr qsizetype kMaxReasonLength = 4000;

// Blank text stays empty, because resolving a string of spaces would yield a path under the
// current directory.
QString absoluteOrEmpty(const QString &path)
{
    return path.trimmed().isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

QString orDefault(const QString &value, const QString &fallback)
{
    return value.isEmpty() ? fallback : value;
}

} // namespace

QString CadFailureArtifactWriter::artifactPath(const QString &inputPath, const QString &expectedOutputPath)
{
    // The suffix stays in the name, so "plan.dwg" and "plan.dxf" get separate notes,
    // "plan.dwg.err" and "plan.dxf.err". A path ending in a slash has no file name and gets no
    // note.
    const QString inputName = QFileInfo(inputPath.trimmed()).fileName();
    if (inputPath.trimmed().isEmpty() || inputName.isEmpty())
        return {};
    const QString folder = expectedOutputPath.trimmed().isEmpty()
        ? QFileInfo(inputPath.trimmed()).absolutePath()
        : QFileInfo(expectedOutputPath.trimmed()).absolutePath();
    if (folder.isEmpty())
        return {};
    return QDir(folder).absoluteFilePath(inputName + QStringLiteral(".err"));
}

CadFailureArtifact CadFailureArtifactWriter::write(const QString &inputPath, const QString &expectedOutputPath,
                                                   const QString &stage, const QString &code, const QString &reason,
                                                   QString *error)
{
    // Cleared first, so that text left from an earlier call is not taken for a failure of this
    // one.
    GlossarySql::setError(error, QString());
    CadFailureArtifact artifact;
    artifact.inputPath = absoluteOrEmpty(inputPath);
    artifact.expectedOutputPath = absoluteOrEmpty(expectedOutputPath);
    artifact.artifactPath = artifactPath(inputPath, expectedOutputPath);
    artifact.stage = stage.trimmed();
    artifact.code = code.trimmed();
    artifact.reason = reason.trimmed();
    // The limit leaves out the three dots: a reason of 5000 characters ends up 4003 long.
    if (artifact.reason.size() > kMaxReasonLength)
        artifact.reason = artifact.reason.left(kMaxReasonLength) + QStringLiteral("...");
    if (artifact.artifactPath.isEmpty()) {
        GlossarySql::setError(error, QStringLiteral("Could not determine the CAD failure artifact path."));
        return artifact;
    }
    // The output folder may not exist yet when a drawing fails early, so it is made here.
    if (!QDir().mkpath(QFileInfo(artifact.artifactPath).absolutePath())) {
        GlossarySql::setError(error, QStringLiteral("Could not create the CAD failure artifact directory."));
        return artifact;
    }
    // All values go into one arg() call. With chained calls a "%2" inside a file name or reason
    // would be replaced as a placeholder.
    const QByteArray bytes =
        QStringLiteral("错误编码：%1\n输入文件：%2\n预期输出：%3\n错误文件：%4\n失败阶段：%5\n失败原因：%6\n"
                       "处理结果：未生成可用输出文件，本文件未计入成功结果。\n")
            .arg(orDefault(artifact.code, QStringLiteral("CAD-F101")), artifact.inputPath,
                 artifact.expectedOutputPath, artifact.artifactPath,
                 orDefault(artifact.stage, QStringLiteral("图纸处理")),
                 orDefault(artifact.reason, QStringLiteral("未生成可用输出文件")))
            .toUtf8();
    // The save file renames a complete note over the old one, or leaves it.
    // Unbuffered, a short write shows at write(): a failed flush inside
    // commit() would not stop the rename of a cut note.
    QSaveFile file(artifact.artifactPath);
    // The order of the tests matters: commit() is reached only after every byte was written, so a
    // partial note does not replace the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size() || !file.commit()) {
        GlossarySql::setError(error, QStringLiteral("Could not write the CAD failure artifact: %1").arg(file.errorString()));
        file.cancelWriting();
    }
    return artifact;
}

bool CadFailureArtifactWriter::remove(const QString &inputPath, const QString &expectedOutputPath, QString *error)
{
    GlossarySql::setError(error, QString());
    const QString path = artifactPath(inputPath, expectedOutputPath);
    // An underivable path and an absent note both pass as success; only a note that exists and
    // resists removal is an error.
    if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path)) {
        GlossarySql::setError(error, QStringLiteral("Could not remove the stale CAD failure artifact: %1")
                                         .arg(QFileInfo(path).absoluteFilePath()));
        return false;
    }
    return true;
}
