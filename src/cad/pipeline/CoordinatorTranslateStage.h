#pragma once

#include "cad/analysis/TranslationPlan.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

#include <utility>

class IProtectionUnit;

// Helpers of the translate step (Coordinator::stepTranslate), on the task's
// thread; stateless.

// Class of an error code in the unit diagnostics ("budget", "network", ...).
QString failureClass(const QString &errorCode);
// Names a unit in diagnostics without showing its text: 10 hex digits.
QString unitDigest(const QString &taskId, const QString &unitId);
// The unit's source as its first entity had it before pre-processing, and
// its answer with glossary and protection tokens restored when possible.
CadSemanticReviewText semanticReviewText(const TranslationPlan &plan, const IProtectionUnit *protection,
                                         const TranslationRequest &request, const TranslationResult &answer);
// The same for many units at once, in order.
QList<CadSemanticReviewText> semanticReviewTexts(const TranslationPlan &plan, const IProtectionUnit *protection,
                                                 const QList<std::pair<TranslationRequest, TranslationResult>> &units);
// Whether an answer from the cache or the recovery records may be used; may
// replace its translation with the checked one.
bool acceptStoredResult(const TranslationPlan &plan, const IProtectionUnit *protection,
                        const TranslationRequest &request, TranslationResult *answer);
// The same for many answers at once, one verdict per request.
QList<bool> acceptStoredResults(const TranslationPlan &plan, const IProtectionUnit *protection,
                                const QList<TranslationRequest> &requests, QList<TranslationResult> *answers);
