#pragma once

#include "cad/analysis/CadTextRoleClassifier.h"
#include "cad/dxf/CadAxisSegment.h"
#include "records/TextEntity.h"

#include <QList>
#include <QString>
#include <QStringList>

// Where one text of a drawing stands in a fragment group: lines of one
// wrapped sentence, a column of single glyphs, a paragraph written as
// separate lines, a sentence whose number is a text of its own.
struct CadFragmentAssessment
{
    bool isFragment = false;
    QString groupId; // 16 lower-case hex digits, shared by all members
    int position = -1;
    double confidence = 0.0;
    QString relation = QStringLiteral("wrapped_lines");
    QString companionText; // companionTexts joined with " | "
    QStringList companionTexts;
    bool preserveSourceGroup = false;
    bool repairOnly = false;
    QString reconstructedText;
    QStringList evidence;

    friend bool operator==(const CadFragmentAssessment &, const CadFragmentAssessment &) = default;
};

Q_DECLARE_TYPEINFO(CadFragmentAssessment, Q_RELOCATABLE_TYPE);

// Finds fragment groups of a drawing. Stateless and reentrant: several
// drawings may be analysed at once on different threads.
class CadFragmentContextDetector
{
public:
    // One record per text, in text order. `roles` holds one assessment per
    // text; any other length gives default records. Never fails.
    static QList<CadFragmentAssessment> detect(const QList<TextEntity> &texts,
        const QList<CadTextRoleAssessment> &roles, const QList<CadAxisSegment> &segments);

    // Version of these rules; the first element of every group id.
    static QString semanticFingerprint();
};
