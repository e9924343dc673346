#pragma once

#include "records/TranslationTypes.h"
#include "records/GlossaryTypes.h"

#include <QString>
#include <QtGlobal>

// How translations enter a drawing: over the source texts, or beside them
// (below and after, or above and before).
enum class CadWriteMode : qint32 {
    Replace = 0,
    Append = 1,
    Prepend = 2,
};

// The drawing format a CAD task produces.
enum class CadOutputFormat : qint32 {
    Dxf = 0,
    Dwg = 1,
};

// Settings of one CAD task, filled by the main window and handed unchanged
// through the task pipeline to the drawing writer. A plain value.
struct TaskConfig
{
    QString inputPath;
    QString outputPath;
    QString sourceLang = QStringLiteral("auto");
    QString targetLang = QStringLiteral("zh-CN");
    // Write the translation back into the input drawing instead of to outputPath.
    bool overwriteInput = false;
    bool enableRules = true;
    double confidenceThreshold = 0.6;
    int concurrency = 4;
    QString userId;
    bool interactiveCorrection = false;
    CadWriteMode cadWriteMode = CadWriteMode::Replace;
    CadOutputFormat cadOutputFormat = CadOutputFormat::Dxf;
    // With DWG output: leave the translated DXF at deferredDxfPath and convert later.
    bool deferDwgOutput = false;
    QString deferredDxfPath;
    // Text height factor (1.0 = 100 %); each writer clamps it to its own range.
    double drawingFontScale = 1.0;
    // Frozen at the start of the run, so edits during the run do not change it.
    GlossarySnapshot glossary;
    AiBudgetContext aiBudgetContext;
};
