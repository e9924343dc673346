#pragma once

#include "records/TextEntity.h"

#include <QList>
#include <QString>

// What kind of text a drawing text is. The values 0 to 10 are fixed; roleKey
// gives each its key text, which is what plans store.
enum class CadTextRole {
    Unknown = 0,
    Identifier = 1,
    TitleLabel = 2,
    DrawingTitleValue = 3,
    ProjectNameValue = 4,
    RevisionDescriptionValue = 5,
    RoomName = 6,
    LegendItem = 7,
    EquipmentLabel = 8,
    BrandOrCompany = 9,
    GeneralText = 10,
};

struct CadTextRoleAssessment
{
    CadTextRole role = CadTextRole::Unknown;
    double confidence = 0.0;
    QString titleField; // "drawing_title", "drawing_number", ...; empty when none applies
    QString evidence; // reason code of the deciding rule; empty for the plain unknown verdict

    friend bool operator==(const CadTextRoleAssessment &, const CadTextRoleAssessment &) = default;
};

Q_DECLARE_TYPEINFO(CadTextRoleAssessment, Q_RELOCATABLE_TYPE);

// Rule-based role of every text of a drawing: a first pass on each text by
// itself, then a pass that turns weak texts beside a title-block label of the
// same block into that label's value. Stateless; all members are static and
// reentrant (the shared tables are built once, thread-safely).
class CadTextRoleClassifier
{
public:
    // One assessment per entity, in entity order.
    static QList<CadTextRoleAssessment> classify(const QList<TextEntity> &entities);

    // A short code ("AB", "消1", "FCU-a1") that its layer, block, layout or
    // style names as a tag, model or callout.
    static bool isContextQualifiedTechnicalIdentifier(const TextEntity &entity);

    static QString roleKey(CadTextRole role);

    // Version of these rules; goes with every role stored on a plan.
    static QString semanticFingerprint();
};
