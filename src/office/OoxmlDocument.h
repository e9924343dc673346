#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentFontService.h"
#include "office/DocumentTaskTypes.h"

#include <QHash>

#include <vector>

// The outcome of rewriting a package.
struct OoxmlWriteResult
{
    bool success = false;
    QString errorMessage;
    QStringList warnings;           // the font profile's notes, on success
    QString outputPath;             // set whatever the outcome
    qint32 writtenUnits = 0;        // paragraphs and cell strings handed to a rewrite
    qint32 translatedSheetNames = 0;
    qint32 localizedNumberingLevels = 0;
};

// The text each unit is written with, by the unit's position in the model's
// list; a unit without one has no successful translation. Some 30 bytes a
// unit beside the texts, where a table of TranslationResult by key took some
// 240: with 250,000 tiny texts that table outweighed the part's tree.
class OoxmlTranslations
{
public:
    explicit OoxmlTranslations(qsizetype unitCount = 0);
    // The successful translations of `results` (by unit key), for `model`.
    static OoxmlTranslations fromResults(const DocumentModel &model,
                                         const QHash<QString, TranslationResult> &results);
    void set(qsizetype unit, QString text);
    // Null when the unit has none (or is out of range).
    const QString *find(qsizetype unit) const;

private:
    QList<QString> m_texts;
    std::vector<bool> m_present;
};

// Lists the translatable text units of a DOCX, XLSX or PPTX file in a fixed
// order with stable keys; the rewrite finds each unit again by its key.
// Static and reentrant; failures come back in the result (ok/success, error).
class OoxmlDocument
{
public:
    static DocumentModel extract(const DocumentTaskConfig &config);

    // Puts each translation back into the part its unit came from, in the
    // task's layout, and writes the output package. A failure writes nothing.
    // Units whose disposition is present and not Translated stay untouched.
    static OoxmlWriteResult write(const DocumentTaskConfig &config, const DocumentModel &model,
                                  const OoxmlTranslations &translations, const DocumentFontProfile &fonts,
                                  const QHash<QString, DocumentUnitDisposition> &dispositions);
    // The same with the translations by unit key; only successful ones count.
    static OoxmlWriteResult write(const DocumentTaskConfig &config, const DocumentModel &model,
                                  const QHash<QString, TranslationResult> &translations,
                                  const DocumentFontProfile &fonts,
                                  const QHash<QString, DocumentUnitDisposition> &dispositions);
};
