#pragma once

#include "records/DocumentTaskTypes.h"

#include <QList>
#include <QString>

enum class OutputLanguageOrder : qint32;

// One source document of a folder batch.
struct DocumentBatchItem
{
    QString inputPath;    // absolute
    QString outputPath;   // below the output root, mirroring the input tree
    QString relativePath; // from the input root, "/" separators

    bool operator==(const DocumentBatchItem &other) const = default;
};

struct DocumentBatchPlan
{
    bool ok = false; // also true for a plan without items
    QString errorMessage;
    QString inputRoot;  // canonical (absolute when the canonical form is empty)
    QString outputRoot; // absolute; not created
    QList<DocumentBatchItem> items; // by relative path, letter case ignored
    qint32 skippedExisting = 0;     // earlier outputs, and sources whose output is up to date
    qint32 skippedInsideOutput = 0; // any file inside the output folder
};

// Plans the translation of a folder tree of DOCX, XLSX, PPTX and PDF files.
// Stateless; reads the file system and writes nothing. The walk lists readable
// files, links to files included, skips hidden files and does not enter
// linked folders.
class DocumentBatchPlanner
{
public:
    // Suffix docx, xlsx, pptx or pdf, in any letter case.
    static bool isSupportedDocument(const QString &path);
    static QString defaultOutputDirectory(const QString &inputPath, const QString &targetLanguage);
    static QString defaultOutputDirectory(const QString &inputPath, const QString &sourceLanguage,
                                          const QString &targetLanguage, DocumentTranslationMode mode);
    // The language order of output names for a layout: Replace names the
    // target, Before target then source, After source then target.
    static OutputLanguageOrder outputLanguageOrder(DocumentTranslationMode mode);
    // Source language "auto", mode Replace.
    static DocumentBatchPlan createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                        const QString &targetLanguage);
    // A blank output folder means the default sibling folder.
    static DocumentBatchPlan createPlan(const QString &inputDirectory, const QString &outputDirectory,
                                        const QString &sourceLanguage, const QString &targetLanguage,
                                        DocumentTranslationMode mode);
};
