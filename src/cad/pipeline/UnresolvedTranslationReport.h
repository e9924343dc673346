#pragma once

#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>
#include <QtGlobal>

// How much natural-language text of a task or batch stayed untranslated.
struct UnresolvedTranslationAssessment
{
    qint64 totalNaturalLanguageCharacters = 0;
    qint64 unresolvedNaturalLanguageCharacters = 0;
    qint64 uniqueTotalNaturalLanguageCharacters = 0;
    qint64 uniqueUnresolvedNaturalLanguageCharacters = 0;
    qint32 uniqueUnresolvedRecordCount = 0;
    qint32 longestRecordCharacters = 0;
    double unresolvedRatio = 0.0;
    bool needsAttention = false;
};

// What the customer is shown of the unresolved records of CAD tasks: a status
// and reason code per record, the records worth their attention, the share of
// text left untranslated, and the CSV review report. Static, re-entrant.
class UnresolvedTranslationReport
{
public:
    UnresolvedTranslationReport() = delete;

    static QString customerCode(const UnresolvedTranslationRecord &record);
    static QString customerStatus(const UnresolvedTranslationRecord &record);
    static qint64 naturalLanguageCharacterCount(const QString &text);
    static qint64 naturalLanguageCharacterCount(const QList<TranslationResult> &results);
    static qint64 naturalLanguageUniqueCharacterCount(const QList<TranslationResult> &results);
    static QList<UnresolvedTranslationRecord> customerAttentionRecords(
        const QList<UnresolvedTranslationRecord> &records);
    // A negative unique total: the caller has none.
    static UnresolvedTranslationAssessment assess(const QList<UnresolvedTranslationRecord> &records,
                                                  qint64 totalNaturalLanguageCharacters,
                                                  qint64 uniqueTotalNaturalLanguageCharacters);
    // UTF-8 with byte-order mark, twelve quoted columns; cells that a
    // spreadsheet would run as a formula are neutralised. An existing file
    // is replaced only when the whole report was written.
    static bool writeCsv(const QString &path, const QList<UnresolvedTranslationRecord> &records,
                         QString *errorMessage = nullptr);

    // Natural-language text of a string: no placeholders, MTEXT codes,
    // quantities, codes or drawing labels; simplified.
    static QString naturalLanguageText(const QString &text);
};
