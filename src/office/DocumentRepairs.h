#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentProtection.h"
#include "office/DocumentResultTable.h"
#include "records/DocumentTaskTypes.h"
#include "office/DocumentTranslationPlanner.h"

#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class ITranslator;
class TranslationCache;

// The bounded repairs of an Office task after its main translation pass,
// and the review of how much source text the output keeps.
//
// Every repair asks the translator once per request, synchronously, on the
// calling thread. A repair that fails never fails the run: the request keeps
// its earlier translation or falls back to its source text. Results record
// how they came about in their origin, with the markers below in their
// errorMessage for the review and the log.
namespace DocumentRepairs {

inline constexpr char kApiFallbackPrefix[] = "document_api_fallback:";
inline constexpr char kProtectionFallbackPrefix[] = "document_protection_fallback:";
inline constexpr char kDeliveryRecovered[] = "document_delivery_recovered";
inline constexpr char kProtectionRepaired[] = "document_protection_repaired";
inline constexpr char kQualityRepaired[] = "document_quality_repaired";

using Log = std::function<void(const QString &level, const QString &message)>;
// True once the task was asked to stop; checked before every request.
using Cancelled = std::function<bool()>;

// What the stages share with the run. translator, cache and result must be
// set; apiUnits, warnings and reviewNotes of result grow as the stages go.
struct Context
{
    ITranslator *translator = nullptr;
    TranslationCache *cache = nullptr;
    QString cacheContext;
    QString budgetKey;
    QString sourceLanguage;
    QString targetLanguage;
    DocumentTaskResult *result = nullptr;
    Log log;
    Cancelled cancelled;
};

bool isFallbackOrigin(TranslationOrigin origin);
bool isRepairedOrigin(TranslationOrigin origin);
bool isFallbackResult(const TranslationResult &result);
bool isRepairedResult(const TranslationResult &result);
// A success that keeps the request's (protected) text, never cached; the
// marker starts with one of the fallback prefixes above.
TranslationResult fallbackResult(const TranslationRequest &request, const QString &marker);

// Glossary tokens first, then the protected spans; inspection only.
RestoredDocumentText restoreDocumentTranslation(const QString &text, const DocumentPlannedRequests &planned,
                                                qsizetype request);

// Letter code points of any script.
int countLetters(const QString &text);
// Letters of the unit that would stay untranslated if it kept its source.
int translatableLetterCount(const DocumentTextUnit &unit, const QString &sourceLanguage,
                            const QString &targetLanguage);
// How many failed requests may be retried without a budget key.
int deliveryRetryCap(qsizetype plannedRequests);

enum class StageEnd { Done, Cancelled };

// One retry of every failed result, or a fallback to the source text. Above
// the cap without a budget key nothing is retried and the failures stay.
StageEnd repairDelivery(const Context &context, const DocumentTranslationPlan &plan,
                        DocumentResultTable *results);

// Every translation must give back its protected spans and glossary terms:
// else one repair request, else the source text.
StageEnd repairProtection(const Context &context, const DocumentTranslationPlan &plan,
                          DocumentResultTable *results);

// The first finalize's outcome, which the consistency repair may replace.
struct Finalized
{
    DocumentUnitResults byUnit;
    QStringList failures;
    QStringList warnings;
};

// Units that lost a mined phrase's agreed rendering; with strictRepair one
// advisory repair of their requests and a second finalize, which falls back
// to the first when it reports failures.
StageEnd checkConsistency(const Context &context, const QList<DocumentTextUnit> &units,
                          const DocumentTranslationPlan &plan, const DocumentResultTable &results,
                          const QList<DocumentTerm> &terms, bool strictRepair, Finalized *finalized);

// Fills sourceCharacters, untranslatedCharacters, untranslatedRatio and
// needsReview of the context's result and returns the review records.
QList<DocumentReviewRecord> reviewCompleteness(const Context &context, const QList<DocumentTextUnit> &units,
                                               const DocumentUnitResults &finalized);

} // namespace DocumentRepairs
