#pragma once

#include "cad/dxf/ParseResult.h"
#include "records/TaskConfig.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <vector>

class DxfLocationIndex;

enum class CadContrastPlacementKind : qint32 {
    NewText = 0,
    NewMText = 1,
    Inline = 2,
    None = 3,
};

// Where and how one translation is shown beside its source text.
struct CadContrastPlacement
{
    CadContrastPlacementKind kind = CadContrastPlacementKind::None;
    QString key;           // result id trimmed, upper-cased
    QString handle;        // new entity's handle (upper-case hex); empty for inline
    QString sourceText;
    QString translatedText;
    QString inlineText;
    QString entityType;
    QString layer;
    QString style;
    QString ownerHandle;
    QString layoutName;
    qint32 paperSpace = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double rotation = 0.0;
    bool usesDirectionVector = false;
    double directionX = 1.0;
    double directionY = 0.0;
    double directionZ = 0.0;
    bool hasExtrusion = false;
    double extrusionX = 0.0;
    double extrusionY = 0.0;
    double extrusionZ = 1.0;
    double sourceHeight = 1.0;
    double newSourceHeight = 1.0;
    double inlineScale = 1.0;
    double translationHeight = 1.0;
    double mtextWidth = 0.0;
    qint32 attachmentPoint = 1;
    qint32 horizontalAlignment = 0;
    qint32 verticalAlignment = 0;
    // The source TEXT's mirror flags (group 71: 2 backward, 4 upside
    // down), which a new TEXT copies; set by the writer from the reader's
    // facts of the source.
    qint32 textGeneration = 0;
    QString warning;
    // A drawing without MTEXT (before R13) shows a translation of several
    // lines as one new TEXT per line, each `lineStep` on from the one before
    // and with the next handle.
    qint32 textLines = 1;
    double lineStepX = 0.0;
    double lineStepY = 0.0;
    double lineStepZ = 0.0;
};

Q_DECLARE_TYPEINFO(CadContrastPlacement, Q_RELOCATABLE_TYPE);

struct CadContrastLayoutPlan
{
    bool success = false;
    QString errorMessage;
    CadFailureKind failureKind = CadFailureKind::Conversion; // of a failed plan
    QList<CadContrastPlacement> placements;
    // Beside each placement, its key's first location in the layout's
    // index (-1 when none); and the last handle the new texts take, 0 when
    // there is none: the writer then looks up and parses neither.
    std::vector<qsizetype> firstLocations;
    quint64 lastNewHandle = 0;
    QStringList warnings;
    qint32 fallbackCount = 0;
    qint32 skippedUnchangedCount = 0;
    qint32 skippedExistingCount = 0;
};

using CadContrastProgressCallback = std::function<bool(qint64 done, qint64 total)>;

// Decides, for every translated text of a bilingual write, whether it gets a
// new entity beside the source, an inline "source / translation" value, or
// nothing, and computes the geometry. Writes nothing; keeps no state.
class CadContrastLayoutEngine
{
public:
    // `locations`, when given, is the caller's index of `parse`.
    static CadContrastLayoutPlan build(const ParseResult &parse, const QList<TranslationResult> &results,
                                       const TaskConfig &config, const CadContrastProgressCallback &progress,
                                       const DxfLocationIndex *locations = nullptr);
    static QString semanticVersion();

    // Text rules shared with the writer's read-back check.
    static QString stripMTextCodes(const QString &text);
    static QString contrastComparisonKey(const QString &text);
    static double estimateTextWidth(const QString &text, double height);
    static int estimateLineCount(const QString &text, double height, double width);
    static QString buildInlineContrastText(const QString &source, const QString &translation, CadWriteMode mode,
                                           bool mtextValue);
    // Cell number of a coordinate: floor(v / cellSize), saturated to 64 bits.
    static qint64 cellNumber(double v, double cellSize);
};
