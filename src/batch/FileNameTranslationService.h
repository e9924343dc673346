#pragma once

#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class ITranslator;

// One file whose output name is to be translated.
struct OutputNameTranslationItem
{
    QString inputPath;
    QString outputPath; // the planned output, named by OutputNamePolicy
};

struct OutputNameTranslationResult
{
    QHash<QString, QString> outputPaths; // absolute "/" input path -> output path to use
    QStringList warnings;

    // The output to use for `inputPath`, however it is spelled (relative,
    // native separators), or `fallback` when the result names none for it.
    QString outputPathFor(const QString &inputPath, const QString &fallback) const;
};

// Names the outputs of a run after the translations of the input names,
// keeping the language tags of the planned names. Best effort: whatever fails
// keeps its planned name. Stateless; may run on any thread, and calls the
// translator from it. The caller finishes the budget.
class FileNameTranslationService
{
public:
    static OutputNameTranslationResult translate(const QList<OutputNameTranslationItem> &items,
                                                 const QString &sourceLanguage, const QString &targetLanguage,
                                                 ITranslator *translator, const AiBudgetContext &budget);
    // A stem safe on every file system, or `fallback` when nothing usable is left.
    static QString sanitizeStem(const QString &candidate, const QString &fallback);
};
