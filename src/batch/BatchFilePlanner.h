#pragma once

#include "records/TaskConfig.h"

#include <QDirIterator>
#include <QList>
#include <QString>

// One planned drawing; the CAD run copies the three fields, in this order,
// into its checkpoint plan files.
struct BatchFileItem
{
    QString inputPath;
    QString outputPath;        // absolute, cleaned, "/" separators
    QString relativeInputPath; // from the input root, "/" separators
};

struct BatchFilePlan
{
    bool ok = false;
    QString error;
    QString inputRoot;
    QString outputRoot;
    QList<BatchFileItem> items;
    int skippedCompletedCount = 0; // earlier outputs, and drawings whose output is current
    int skippedInOutputCount = 0;  // drawings inside the output folder
};

// What the planner did with one file of the input folder.
struct BatchFileDecision
{
    enum class Action { Translate, Skip, Ignore };

    QString inputPath;
    QString outputPath; // planned, or the current output of a skipped drawing; else empty
    QString relativeInputPath;
    Action action = Action::Ignore;
    QString reason;     // for a skip: which count and why
};

struct BatchFilePlanExplained
{
    BatchFilePlan plan;
    QList<BatchFileDecision> decisions; // every file of the walk, in plan order
};

// Turns a CAD input folder into the ordered drawings to translate, each with
// its output path in a mirrored output folder. Stateless; creates nothing on disk.
class BatchFilePlanner
{
public:
    static bool isSupportedCadFile(const QString &path);
    static QString defaultOutputDirectory(const QString &inputDirectory, const QString &targetLanguage);
    static QString defaultOutputDirectory(const QString &inputDirectory, const QString &sourceLanguage,
                                          const QString &targetLanguage, CadWriteMode mode);
    static BatchFilePlan createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                    const QString &targetLanguage);
    // A blank output folder means the default sibling folder.
    static BatchFilePlan createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                    const QString &sourceLanguage, const QString &targetLanguage, CadWriteMode mode,
                                    CadOutputFormat format);
    // createPlan with the decision on every file the walk lists.
    static BatchFilePlanExplained explainPlan(const QString &inputDirectory, const QString &outputDirectory,
                                              const QString &sourceLanguage, const QString &targetLanguage,
                                              CadWriteMode mode, CadOutputFormat format);

    // The walk of planning and classification: readable files, no links, no
    // hidden files, subfolders without following links.
    static QDirIterator folderWalk(const QString &folder);
};
