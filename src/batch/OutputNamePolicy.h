#pragma once

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Which language tags an output name carries, in the order the texts stand in
// a bilingual output. CAD runs pass their CadWriteMode value.
enum class OutputLanguageOrder : qint32 {
    TargetOnly = 0,
    SourceThenTarget = 1,
    TargetThenSource = 2,
};

// The file names of one folder's drawings, indexed by complete base name.
class FolderDrawingNames
{
public:
    FolderDrawingNames() = default;
    explicit FolderDrawingNames(const QStringList &fileNames);
    void add(const QString &fileName);
    // A drawing named stem + "." + suffix (suffix compared lower-cased; empty: any suffix).
    bool contains(const QString &stem, const QString &suffix = QString()) const;

private:
    QHash<QString, QSet<QString>> m_suffixesByStem;
};

// Names of translated outputs. Stateless; every function is static.
class OutputNamePolicy
{
public:
    // "cn" for Chinese codes, the two- or three-letter code, else "translated".
    static QString languageAbbreviation(const QString &languageCode);
    static QString taggedStem(const QString &stem, const QString &language);
    static QString taggedStem(const QString &stem, const QString &sourceLanguage, const QString &targetLanguage,
                              OutputLanguageOrder order);
    // File name only; a non-blank suffixOverride replaces the input's suffix.
    static QString translatedFileName(const QFileInfo &input, const QString &language,
                                      const QString &suffixOverride = QString());
    static QString translatedFileName(const QFileInfo &input, const QString &sourceLanguage,
                                      const QString &targetLanguage, OutputLanguageOrder order,
                                      const QString &suffixOverride = QString());
    // The sibling folder named after the input folder and the tags.
    static QString defaultOutputDirectory(const QString &inputDirectory, const QString &language);
    static QString defaultOutputDirectory(const QString &inputDirectory, const QString &sourceLanguage,
                                          const QString &targetLanguage, OutputLanguageOrder order);
    // The name alone: its last "_" section (or the whole base name) is a language tag.
    static bool isTranslationOutputName(const QFileInfo &file);
    // The name is one this policy gives another drawing of the same folder:
    // that drawing's stem, optionally "_" and its suffix, one or two tags in
    // any order, optionally a collision number "_2", "_3"... A drawing that
    // merely ends in a tag (floor_pl.dxf, en.dxf) is not taken for an output.
    static bool isTranslationOutputName(const QFileInfo &file, const FolderDrawingNames &folderDrawings);
    // The output exists, is not empty and is not older than the source.
    static bool isOutputUpToDate(const QFileInfo &source, const QFileInfo &output);

    // A value above 2 counts as TargetOnly.
    static OutputLanguageOrder orderFromMode(int mode);
    static bool isLanguageTag(const QString &section);
};
