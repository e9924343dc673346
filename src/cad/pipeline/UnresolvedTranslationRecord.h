#pragma once

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QtGlobal>

// Why a record kept its source text, set by the step that knows it. The
// report's reason code follows it (and the budget retention reasons), never
// the words of the detail, which may quote a translator or another outside
// source.
enum class UnresolvedReasonKind
{
    Unclassified,
    AiBudgetStop,   // the AI retry budget refused it or its policy was invalid
    ProtectionLost, // a protected token of its translation was lost, moved or left unresolved
};

// One drawing text that keeps its source text or needs a second look. Made by
// the translate stage and by the failure accounting, completed by the
// post-process and write steps, read by the unresolved report.
struct UnresolvedTranslationRecord
{
    QString inputFile;
    QString outputFile;    // the path actually written, once the write succeeded
    QString handle;        // entity id; sub-texts carry their suffix
    QString layer;
    QString blockName;
    QString attributeTag;
    QString sourceText;    // before pre-processing
    QString firstResult;   // the unit's translation before repair
    QString finalText;     // what is written for the entity
    QString detail;        // English reason with a fixed prefix
    QString industryCode;
    QString retentionReason = QStringLiteral("unresolved_translation");
    UnresolvedReasonKind reasonKind = UnresolvedReasonKind::Unclassified;
};

// The review pair the semantic-review callback answers: a unit's source and
// translation in the form the missed-translation detector judges.
struct CadSemanticReviewText
{
    QString sourceText;
    QString translatedText;
};

// What the unresolved repair did, by unit id.
struct CadUnresolvedResolution
{
    QSet<QString> acceptedWithNote;
    QSet<QString> retained;
    QSet<QString> repaired;
    QHash<QString, QString> initialTranslations;
    QHash<QString, QString> details;
    QHash<QString, QString> codes;
    QHash<QString, QString> messages;
    // Units whose reason is a protected token lost in restoring them.
    QSet<QString> protectionLost;
    int prioritizedCount = 0;
    int attemptCount = 0;
    int budgetExhaustedBatchCount = 0;
    int repairedCount = 0;
    qint64 elapsedMs = 0;
};

Q_DECLARE_METATYPE(UnresolvedTranslationRecord)
