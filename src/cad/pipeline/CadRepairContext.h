#pragma once

#include "records/TranslationTypes.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

struct CadMissedTranslationReview;

// The immutable shell of a CAD technical expression: every non-Han stretch of
// the text stands behind a "__ZVK_S<n>__" token, so the model only sees the
// Han fragments it must translate.
struct CadTechnicalShellProjection
{
    QString projectedText;
    QStringList tokens;     // in order of creation, numbered from 0
    QStringList hiddenRuns; // the run each token stands for
};

// A projected repair request: the shell and the request's new text and context.
struct CadTechnicalShellRequest
{
    CadTechnicalShellProjection projection;
    QString text;
    QString context;
};

// Either the restored translation or why the shell could not be restored.
struct CadTechnicalShellRestore
{
    bool ok = false;
    QString text;
    QString error;
};

// Repair requests of the unresolved repair and the text checks that judge
// their answers. Stateless; the compiled patterns are shared read-only, so
// every function may run on any task thread.
namespace CadRepairContext {

// Compact JSON context of a repair request.
QString buildRepairContext(const QString &sourceText, const QString &context,
                           const QString &supplementaryContext, const QString &previousTranslation,
                           const CadMissedTranslationReview &review, bool explicitChineseToWestern,
                           bool explicitChineseToRussian);
// The context with "initial_failure_type" derived from the failed answer's code.
QString withInitialFailureType(const QString &repairContext, const QString &errorCode);

// Nothing unless the request is a CAD technical expression mixing Han with
// other text that does not already hold a shell token.
std::optional<CadTechnicalShellRequest> projectTechnicalShell(const TranslationRequest &request);
CadTechnicalShellRestore restoreTechnicalShell(const QString &translatedText,
                                               const CadTechnicalShellProjection &projection);

// Patterns shared by the repair code, compiled once per process.
const QRegularExpression &placeholderPattern(); // __ZVK_[PG]\d+__
const QRegularExpression &mtextCodePattern();   // MTEXT format codes and braces
const QRegularExpression &hanRunPattern();      // runs of Han code points

// "__ZVK_[PG]\d+__" tokens in order, repeats included.
QStringList placeholderTokens(const QString &text);
bool placeholdersMatch(const QString &sourceText, const QString &translation);
// "__ZVK_S\d+__" tokens in order.
QStringList shellTokens(const QString &text);
// Letters and digits only, case-folded, without placeholders and MTEXT codes.
QString comparableText(const QString &text);

} // namespace CadRepairContext
