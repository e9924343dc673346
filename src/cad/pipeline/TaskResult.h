#pragma once

#include "cad/dxf/ParseResult.h"
#include "cad/dxf/WriteResult.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <memory>

// State of one CAD task. Travels in signals as its integer value.
enum class TaskStatus : int {
    Queued = 0,
    Running = 1,
    Paused = 2,
    Completed = 3,
    Failed = 4,
    Cancelled = 5,
};

// The drawing a task parsed, announced once it has been parsed. The lease
// keeps a converter snapshot's folder on disk while any copy lives.
struct PreparedCadSource
{
    QString sourcePath;            // the indexed ASCII DXF
    bool convertedSnapshot = false;
    std::shared_ptr<void> snapshotLease;
};

// Outcome of one CAD task.
struct TaskResult
{
    QString taskId;
    TaskStatus status = TaskStatus::Queued; // Running while execute works
    ParseResult parse;
    QList<TranslationResult> results;   // one per text entity
    // Natural-language source characters; left 0 here, readers count their own.
    qint64 naturalLanguageCharacters = 0;
    qint64 uniqueNaturalLanguageCharacters = 0;
    WriteResult write;                   // outputPath: the file actually written
    qint64 elapsedMs = 0;
    QString errorMessage;                // empty unless Failed
    CadFailureKind failureKind = CadFailureKind::Unclassified; // of a Failed task
    QString industryCode = QStringLiteral("general");
    QString industryName = QStringLiteral("General");
    double industryConfidence = 0.0;
    bool industryApplied = false;
    int semanticRepairPrioritizedCount = 0;
    int semanticRepairRepairedCount = 0;
    int semanticRepairAcceptedWithNoteCount = 0;
    QList<UnresolvedTranslationRecord> unresolvedRecords;
    AiBudgetUsageSummary aiUsage;        // filled by the scheduler
    // A DWG output was asked, its conversion failed and the translated DXF
    // was kept in its place; warningText says so to the user.
    bool dxfFallback = false;
    QString warningText;
    // A completed task that left texts unresolved says how many; empty when none.
    QString unresolvedWarning;
};

Q_DECLARE_METATYPE(TaskStatus)
Q_DECLARE_METATYPE(PreparedCadSource)
Q_DECLARE_METATYPE(TaskResult)
