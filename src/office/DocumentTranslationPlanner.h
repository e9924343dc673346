#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentProtection.h"
#include "office/DocumentResultTable.h"
#include "office/DocumentUnitDisposition.h"

#include "records/TranslationTypes.h"
#include "records/GlossaryTypes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <span>
#include <vector>

// One repeated phrase and its agreed translation.
struct DocumentTerm
{
    QString source;
    QString target;

    bool operator==(const DocumentTerm &other) const = default;
};

// What finalize and the repairs need to map each request's answer back to
// its units, by the request's position in the plan: its units, and the
// spans, control runs and glossary terms restoring the answer puts back.
// Units lie in one flat list and the rest is kept only for the requests
// that have any: a record per request outweighed the part itself on a
// workbook of a quarter million distinct cells.
class DocumentPlannedRequests
{
public:
    qsizetype size() const { return qsizetype(m_firstUnit.size()) - 1; }
    // Ascending; empty for a position out of range.
    std::span<const qint32> unitIndices(qsizetype request) const;
    // Without its text, which is the request's own.
    const ProtectedDocumentText &protection(qsizetype request) const;
    const QList<GlossaryReplacement> &glossaryReplacements(qsizetype request) const;

    void reserve(qsizetype requests, qsizetype units);
    void append(const QList<int> &unitIndices, ProtectedDocumentText protection,
                QList<GlossaryReplacement> glossaryReplacements);

private:
    struct Restore
    {
        ProtectedDocumentText protection;
        QList<GlossaryReplacement> glossaryReplacements;
    };
    std::vector<qint32> m_firstUnit{0}; // per request, and one past the last
    std::vector<qint32> m_units;
    QHash<qint32, Restore> m_restore;   // by position, only where not empty
};

struct DocumentTranslationPlan
{
    // The requests in order of first appearance, made when asked: a list of
    // them cost more than their texts on a workbook of tiny cells.
    qsizetype requestCount() const { return requestTexts.size(); }
    static QString requestId(qsizetype position);
    TranslationRequest request(qsizetype position) const;
    // `count` requests from `from` on (all from there with -1).
    QList<TranslationRequest> requests(qsizetype from = 0, qsizetype count = -1) const;

    // What the requests are made of: a text each, one of a few contexts,
    // and what they all carry alike.
    QStringList requestTexts;
    std::vector<qint32> requestContexts;                    // into contexts, one per request
    QStringList contexts;                                   // distinct
    QString sourceLanguage;
    QString targetLanguage;
    QString budgetKey;

    DocumentPlannedRequests plannedRequests;                // one per request, same order
    // By the unit's position in the unit list: a table by unit key cost
    // more than the part itself on a document of tiny paragraphs.
    QHash<int, QString> resolvedTexts;                      // final text, no translator
    QList<DocumentUnitDisposition> dispositions;            // one per unit
    int canonicalCount = 0;                                 // distinct non-empty normalized texts
    bool ok = false;
    QString error;
};

// The final result of each unit, by its position in the unit list. The
// units of one request share one record; a TranslationResult per unit
// outweighed the part itself on a document of tiny paragraphs. Records keep
// no id or source text: the unit's key and text say them.
class DocumentUnitResults
{
public:
    // Room for `records` records of their own at once.
    explicit DocumentUnitResults(qsizetype unitCount = 0, qsizetype records = 0);
    qsizetype size() const { return qsizetype(m_recordOf.size()); }
    bool has(qsizetype unit) const { return record(unit) != -1; }
    // The unit's record, the same for units that share one; -1 when none.
    qint32 record(qsizetype unit) const;
    // The unit's result (id and source text empty), or a failed empty one.
    TranslationResult value(qsizetype unit) const;
    bool success(qsizetype unit) const;
    TranslationOrigin origin(qsizetype unit) const;
    QString translatedText(qsizetype unit) const;
    // Valid until the results change.
    QStringView translatedView(qsizetype unit) const;
    QString errorMessage(qsizetype unit) const;
    // Records numbered from 0, for visiting each once: slot(unit) is -1 for
    // a unit without one, else below slotCount().
    qsizetype slotCount() const { return m_records.size() + m_answers.size(); }
    qsizetype slot(qsizetype unit) const;

    // Gives `unit` a record of its own; returns the record for share().
    qint32 set(qsizetype unit, const TranslationResult &result);
    // Gives `unit` the record set() or answerRecord() returned.
    void share(qsizetype unit, qint32 record);

    // Keeps the requests' answers, one per request in the plan's order, as
    // records units may share as they are.
    void adoptAnswers(DocumentResultTable answers) { m_answers = std::move(answers); }
    const DocumentResultTable &answers() const { return m_answers; }
    static qint32 answerRecord(qsizetype request) { return qint32(-2 - request); }

private:
    // The table and position of a unit's record; null when none.
    const DocumentResultTable *recordTable(qsizetype unit, qsizetype *position) const;
    // `get`(table, position) of the unit's record, or `none`.
    template<typename Read, typename Value>
    Value read(qsizetype unit, Read get, Value none) const;

    DocumentResultTable m_records;
    DocumentResultTable m_answers;
    std::vector<qint32> m_recordOf; // -1: none; below: answerRecord()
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
    // One result per unit of the plan, from one answer per request in the
    // plan's order. Either list pointer may be null. The answers are kept,
    // not copied, where a unit's final text is the answer's own.
    static DocumentUnitResults finalize(const QList<DocumentTextUnit> &units, const DocumentTranslationPlan &plan,
                                        DocumentResultTable results, QStringList *failures,
                                        QStringList *warnings);
    // The same for answers matched to requests by id unless they come in
    // the plan's order; a request without one gets an empty failed answer.
    static DocumentUnitResults finalize(const QList<DocumentTextUnit> &units, const DocumentTranslationPlan &plan,
                                        const QList<TranslationResult> &results, QStringList *failures,
                                        QStringList *warnings);
};
