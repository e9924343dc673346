#pragma once

#include <QString>

// The note left for a drawing that produced no usable output.
struct CadFailureArtifact
{
    QString inputPath;          // absolute; empty when none was given
    QString expectedOutputPath; // absolute; empty when none was given
    QString artifactPath;       // absolute; empty when none can be derived
    QString stage;
    QString code;
    QString reason;             // cut to 4000 characters and "..."
};

// ".err" failure notes beside the expected output (or the input): the input
// file's full name followed by ".err", UTF-8 Chinese text, replaced whole.
// Stateless. A failed note never fails the drawing; callers log the error.
class CadFailureArtifactWriter
{
public:
    static QString artifactPath(const QString &inputPath, const QString &expectedOutputPath);
    // Success is an empty error text.
    static CadFailureArtifact write(const QString &inputPath, const QString &expectedOutputPath,
                                    const QString &stage, const QString &code, const QString &reason,
                                    QString *error = nullptr);
    // A missing note is success.
    static bool remove(const QString &inputPath, const QString &expectedOutputPath, QString *error = nullptr);
};
