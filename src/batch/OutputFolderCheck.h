#pragma once

#include <QString>

// Whether translated drawings can be written into a folder, asked before any
// estimate, charge or translation. A folder that does not exist yet is judged
// by the nearest folder above it that does (the run creates the rest), so the
// check leaves nothing behind.
struct OutputFolderCheck
{
    enum class Kind {
        Writable,
        BlockedByFile, // a file stands where the folder (or one above it) should be
        ReadOnly,      // the folder or its file system refuses writing
        WriteFailed,   // the probe file could not be made for another cause
    };

    Kind kind = Kind::Writable;
    QString folder;  // the folder the check was about, absolute
    QString message; // for the user, Chinese; empty when writable
    QString detail;  // for the diagnostic log; empty when writable

    bool ok() const { return kind == Kind::Writable; }

    // Creates and removes one hidden probe file in the folder (or the nearest
    // existing folder above it).
    static OutputFolderCheck probe(const QString &folder);
};
