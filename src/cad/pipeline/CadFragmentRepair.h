#pragma once

#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QString>

// One piece of a repaired text: a literal copied unchanged, or a fragment
// translated on its own, with the white space kept around it.
struct CadFragmentSegment
{
    QString literal;
    QString leading;
    QString sourceFragment;
    QString trailing;
    QString fragmentId; // empty for a literal segment
};

// A repair request split into fragment requests and the segments that put
// their answers back together. Empty when the request is sent whole.
struct CadFragmentRepairPlan
{
    QString parentId;
    QString parentText;
    QList<CadFragmentSegment> segments;
    QList<TranslationRequest> requests;
    // Fragment answers must come back without Han.
    bool explicitChineseToWestern = false;

    bool isUsable() const { return !parentId.isEmpty() && !segments.isEmpty() && !requests.isEmpty(); }
};

// Fragment repair of short Chinese labels (anchored on their neighbours) and
// of texts that placeholders cut into separate pieces. Stateless.
namespace CadFragmentRepair {

// `analysisText` is the review-pair source text of the unit, empty when none.
CadFragmentRepairPlan planFragmentRepair(const TranslationRequest &request, const QString &analysisText);
// One answer for the parent; its id and source text are the plan's parent.
TranslationResult assembleFragmentAnswers(const CadFragmentRepairPlan &plan,
                                          const QHash<QString, TranslationResult> &answers);

} // namespace CadFragmentRepair
