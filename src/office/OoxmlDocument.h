#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentFontService.h"
#include "office/DocumentTaskTypes.h"

#include <QHash>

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
                                  const QHash<QString, TranslationResult> &translations,
                                  const DocumentFontProfile &fonts,
                                  const QHash<QString, DocumentUnitDisposition> &dispositions);
};
