/*
 * Sorts a path into a kind by its file system entry and its suffix, without reading file contents.
 * Folders go through the walk that the batch planner uses, so both see the same files.
 */
#include "batch/InputPathClassifier.h"

#include "batch/BatchFilePlanner.h"

#include <QDirIterator>
#include <QFileInfo>

bool InputPathClassifier::hasCadSuffix(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == u"dxf" || suffix == u"dwg";
}

bool InputPathClassifier::hasDocumentSuffix(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == u"docx" || suffix == u"xlsx" || suffix == u"pptx" || suffix == u"pdf";
}

int InputPathClassifier::classify(const QString &path)
{
    const QFileInfo info(path);
    // Links are turned away before the suffix is looked at, so a link to a drawing gives 0, not 1.
    if (!info.exists() || !info.isReadable() || info.isSymLink())
        return 0;
    if (info.isFile()) {
        if (hasCadSuffix(path))
            return 1;
        return hasDocumentSuffix(path) ? 2 : 6;
    }
    if (!info.isDir())
        return 0;
    bool cad = false;
    bool documents = false;
    QDirIterator walk = BatchFilePlanner::folderWalk(info.absoluteFilePath());
    // Stops as soon as both kinds were seen, as further files cannot change the answer; other
    // folders are walked to the end.
    while (walk.hasNext() && !(cad && documents)) {
        const QString file = walk.next();
        cad = cad || hasCadSuffix(file);
        documents = documents || hasDocumentSuffix(file);
    }
    if (cad && documents)
        return 5;
    if (cad)
        return 3;
    return documents ? 4 : 7;
}
