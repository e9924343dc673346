#pragma once

#include <QString>

// Whether a run can write into its output folder, asked before any billing or
// translation: a probe file is created and removed in the folder, or, while
// the folder does not exist yet, in the nearest folder above it that does
// (the run creates the rest).
enum class OutputFolderError {
    None,
    NotAFolder,   // a file stands where a folder of the path should be
    ReadOnlyDisk, // the file system is mounted read-only
    NoPermission, // the folder refuses this user
    DiskFull,     // no space or quota left
    Other,
};

struct OutputFolderCheck
{
    OutputFolderError error = OutputFolderError::None;
    QString userMessage; // in the user's words, naming the folder
    QString detail;      // the system's own words, for the diagnostic log

    bool ok() const { return error == OutputFolderError::None; }
};

OutputFolderCheck checkOutputFolder(const QString &folder);
