#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentProtection.h"
#include "office/DocumentUnitDisposition.h"

#include "translation/client/TranslationTypes.h"
#include "translation/resources/GlossaryTypes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// One repeated phrase and its agreed translation.
struct DocumentTerm
{
    QString source;
    QString target;

    bool operator==(const DocumentTerm &other) const = default;
};

// What finalize needs to map one request's result back to its units.
struct DocumentPlannedRequest
{
    QString requestId;
    QList<int> unitIndices;                     // into the unit list, ascending
    ProtectedDocumentText protection;           // of the canonical sentence
    QList<GlossaryReplacement> glossaryReplacements;
};

struct DocumentTranslationPlan
{
    QList<TranslationRequest> requests;                     // first appearance order
    QHash<QString, DocumentPlannedRequest> plannedRequests; // by request id
    QHash<QString, QString> resolvedTexts;                  // unit key -> final text, no translator
    QHash<QString, DocumentUnitDisposition> dispositions;   // every unit key
    int canonicalCount = 0;                                 // distinct non-empty normalized texts
    bool ok = false;
    QString error;
};

// Between the extracted units of an Office file and the translator: mines
// phrases repeated across units, groups units of the same normalized text
// into one request, and maps the results back to every unit.
//
// Units are grouped only when their protected spans and control runs are
// the same as well: a unit that spells a path, code or address differently,
// or carries other leading or trailing breaks, gets a request of its own, so
// that restoring never writes another unit's spelling into it.
//
// Static and reentrant; every pattern is compiled once and only read.
class DocumentTranslationPlanner
{
public:
    DocumentTranslationPlanner() = delete;

    // NFKC, ASCII white-space runs to one space, trimmed, case-folded.
    static QString normalizedKey(const QString &text);
    // At most 500 phrases seen in two or more units, longest first; equal
    // lengths in order of first appearance, so reruns ask the same.
    static QStringList repeatedPhrases(const QList<DocumentTextUnit> &units);
    static DocumentTranslationPlan createPlan(const QList<DocumentTextUnit> &units, const QString &sourceLanguage,
                                              const QString &targetLanguage, const QList<DocumentTerm> &terms,
                                              const GlossarySnapshot &glossary);
    // One result per unit key of the plan. Either list pointer may be null.
    static QHash<QString, TranslationResult> finalize(const QList<DocumentTextUnit> &units,
                                                      const DocumentTranslationPlan &plan,
                                                      const QList<TranslationResult> &results,
                                                      QStringList *failures, QStringList *warnings);
};
