#pragma once

#include <QString>

// The drawing page's settings for one CAD run, taken once when the user
// starts it. Every step of the run reads this record, never the widgets: a
// setting changed while the run lasts applies to the next run. The
// checkpoint's fingerprint and resume payload record part of it.
struct CadRunSettings
{
    QString sourceLanguage;
    QString targetLanguage;
    QString writeMode = QStringLiteral("replace");
    QString outputFormat = QStringLiteral("dxf");
    bool translateFileNames = false;
    double confidenceThreshold = 0.6;
    // Percent. The payload and the tasks take the spin box's value; the
    // fingerprint takes the stored setting (fingerprintFontScale).
    int drawingFontScale = 100;
    int fingerprintFontScale = 100;
    // The processing mode: 1 one drawing at a time, else parallel tasks.
    int concurrency = 3;
    // Absolute paths as the page showed them at the start; a single
    // drawing's output may still be renamed by the name translation.
    QString inputPath;
    QString outputPath;
    bool outputPathAutomatic = true;
};
