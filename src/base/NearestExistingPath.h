#pragma once

#include <QFileInfo>
#include <QString>

namespace zvk::files {

// The nearest part of a clean absolute path that exists: the path itself
// when it does, else its nearest existing parent, else the root.
inline QString nearestExistingPath(const QString &cleanAbsolutePath)
{
    QString existing = cleanAbsolutePath;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            break;
        existing = parent;
    }
    return existing;
}

} // namespace zvk::files
