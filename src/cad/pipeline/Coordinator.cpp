/*
 * Drives one CAD task from parsing to the written drawing, and holds the controls that pause,
 * resume or cancel it from another thread. `execute` hands each step's output to the next: the
 * parse gives the entities, the entities give the results, and the results go to the writer
 * together with the parse. The prepared parse and the services have to be set before it starts,
 * because their setters take no lock. Between steps it calls `waitIfPaused`, where a cancel ends
 * the run. The translate step leaves its industry, counts and records in members, which `execute`
 * copies into the task result.
 */
#include "cad/pipeline/Coordinator.h"

#include "cad/dxf/IParser.h"
#include "cad/dxf/IWriter.h"
#include "cad/pipeline/DrawingIoGate.h"
#include "cad/pipeline/TranslationFailureAccounting.h"
#include "translation/client/ITranslator.h"
#include "translation/rules/PreProcessor.h"
#include "translation/resources/ICadDictionary.h"
#include "translation/resources/IProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <exception>

Coordinator::Coordinator(const TaskConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
}

Coordinator::~Coordinator() = default;

void Coordinator::setTaskId(const QString &taskId)
{
    m_taskId = taskId;
}

// Null is accepted: `stepParse` tests the pointer and parses the input itself when there is
// nothing to reuse.
void Coordinator::setPreparedCadParse(std::shared_ptr<const ParseResult> prepared)
{
    m_preparedParse = std::move(prepared);
}

void Coordinator::setServices(CadTaskServices services)
{
    m_services = std::move(services);
}

void Coordinator::requestCancel()
{
    m_cancelRequested.store(true);
    // Each waiter tests the flag under its mutex, so taking the mutex before
    // waking means no waiter can miss the cancel.
    {
        std::lock_guard lock(m_pauseMutex);
        // Clearing the pause keeps the two states consistent; the waiter would leave on the cancel
        // flag alone. This lock ends with its block, so the two mutexes are not held together
        // here.
        m_paused = false;
        m_pauseCondition.notify_all();
    }
    std::lock_guard lock(m_correctionMutex);
    m_correctionCondition.notify_all();
}

// Only raises the flag; the running step goes on until `execute` next reaches `waitIfPaused`. No
// wake-up is needed, since a waiter cannot be released by a pause.
void Coordinator::requestPause()
{
    std::lock_guard lock(m_pauseMutex);
    m_paused = true;
}

void Coordinator::requestResume()
{
    std::lock_guard lock(m_pauseMutex);
    m_paused = false;
    m_pauseCondition.notify_all();
}

bool Coordinator::waitIfPaused()
{
    std::unique_lock lock(m_pauseMutex);
    // The predicate is tested before sleeping and after each wake-up, so an unpaused task passes
    // straight through and a spurious wake-up does not release a paused one. A pause asked after a
    // cancel cannot block either.
    m_pauseCondition.wait(lock, [this] { return !m_paused || m_cancelRequested.load(); });
    return !m_cancelRequested.load();
}

// The configuration, the task id, the correction map and its mutex are left alone, so a late
// `provideCorrection` still finds valid state.
void Coordinator::releaseTaskState()
{
    m_preparedParse.reset();
    m_services = {};
    m_unresolvedRecords = {};
    m_industry = IndustryDetectionResult();
}

TaskResult Coordinator::execute()
{
    QElapsedTimer timer;
    timer.start();
    TaskResult result;
    result.taskId = m_taskId;
    result.status = TaskStatus::Running;
    result.industryCode = QStringLiteral("general");
    result.industryName = QStringLiteral("General");
    result.industryConfidence = 0.0;
    result.industryApplied = false;

    // These members collect over a run, so they start empty. The cancel flag is deliberately
    // absent from this list: a cancel asked before the run started must still end it.
    m_semanticRepairPrioritizedCount = 0;
    m_semanticRepairRepairedCount = 0;
    m_semanticRepairAcceptedWithNoteCount = 0;
    m_unresolvedRecords.clear();
    m_rejectedEntityIds.clear();

    // Returns a copy of `result`, so every field has to be filled in before `finish` is called.
    const auto finish = [&](TaskStatus status) {
        result.status = status;
        result.elapsedMs = timer.elapsed();
        return result;
    };

    if (!m_services.isComplete()) {
        result.errorMessage = QStringLiteral("Coordinator dependencies are incomplete.");
        result.failureKind = CadFailureKind::Task;
        return finish(TaskStatus::Failed);
    }

    try {
        Q_EMIT logMessage(QStringLiteral("INFO"), QStringLiteral("正在读取和解析图纸"));
        Q_EMIT diagnosticMessage(QStringLiteral("INFO"), QStringLiteral("Parsing CAD file"));

        result.parse = stepParse();
        // The parse is in the result now; the prepared one is no longer needed.
        m_preparedParse.reset();
        if (!result.parse.success) {
            // A parse that failed while a cancel was pending counts as cancelled, not as an error,
            // and carries no error message.
            if (m_cancelRequested.load())
                return finish(TaskStatus::Cancelled);
            result.errorMessage = result.parse.errorMessage;
            result.failureKind = result.parse.failureKind;
            return finish(TaskStatus::Failed);
        }
        for (const DxfReadError &warning : std::as_const(result.parse.warnings))
            Q_EMIT diagnosticMessage(QStringLiteral("WARNING"), warning.message);

        if (!result.parse.indexedDxfPath.isEmpty()) {
            PreparedCadSource source;
            source.sourcePath = result.parse.indexedDxfPath;
            source.convertedSnapshot = result.parse.fromConverterSnapshot;
            // The snapshot directory travels with the path, because the indexed DXF may lie inside
            // it.
            source.snapshotLease = result.parse.snapshotDirectory;
            Q_EMIT sourcePrepared(source);
        }

        if (!waitIfPaused())
            return finish(TaskStatus::Cancelled);

        const QList<TextEntity> entities = stepPreProcess(result.parse);

        if (!waitIfPaused())
            return finish(TaskStatus::Cancelled);

        QList<TranslationResult> results = stepTranslate(entities, result.parse.axisSegments);
        // Copied before the next pause point, so a task cancelled there still reports what the
        // translate step found out.
        result.industryCode = m_industry.code;
        result.industryName = m_industry.name;
        result.industryConfidence = m_industry.confidence;
        result.industryApplied = m_industry.applied;
        result.semanticRepairPrioritizedCount = m_semanticRepairPrioritizedCount;
        result.semanticRepairRepairedCount = m_semanticRepairRepairedCount;
        result.semanticRepairAcceptedWithNoteCount = m_semanticRepairAcceptedWithNoteCount;
        result.unresolvedRecords = m_unresolvedRecords;

        if (!waitIfPaused()) {
            result.results = results;
            return finish(TaskStatus::Cancelled);
        }

        // Takes the results by pointer and may change them, so it has to run before
        // post-processing reads them.
        const FailureAccountingOutcome accounting =
            accountTranslationFailures(&results, entities, m_config, m_industry.code, m_rejectedEntityIds);
        if (accounting.taskFails) {
            result.results = results;
            result.errorMessage = accounting.errorMessage;
            result.failureKind = CadFailureKind::Task;
            Q_EMIT diagnosticMessage(QStringLiteral("ERROR"), accounting.diagnostic);
            return finish(TaskStatus::Failed);
        }
        // Failures that do not fail the whole task become records behind those of the translate
        // step, and the task goes on.
        if (accounting.failureCount > 0) {
            m_unresolvedRecords.append(accounting.records);
            Q_EMIT diagnosticMessage(QStringLiteral("WARNING"), accounting.diagnostic);
        }

        const PostProcessResult processed = stepPostProcess(entities, results);
        result.results = processed.results;
        QHash<QString, QString> finalTexts;
        for (const TranslationResult &one : processed.results)
            finalTexts.insert(one.id, one.translatedText); // a repeated id: the later one wins
        // Records were made before post-processing, so their final text is filled in from the
        // processed results, matched by handle against result id. A record without a matching
        // result keeps the text it had.
        for (UnresolvedTranslationRecord &record : m_unresolvedRecords) {
            const auto found = finalTexts.constFind(record.handle);
            if (found != finalTexts.cend())
                record.finalText = found.value();
        }
        // Replaces the copy taken after translation, which lacks the failure records and the final
        // texts.
        result.unresolvedRecords = m_unresolvedRecords;

        if (!waitIfPaused())
            return finish(TaskStatus::Cancelled);

        Q_EMIT logMessage(QStringLiteral("INFO"), QStringLiteral("正在生成并检查输出图纸"));

        result.write = stepWrite(result.results, result.parse);
        // A cancel that comes too late to stop a successful write is ignored, and the task
        // completes. With a cancel pending, a DXF fallback counts as cancelled, because its
        // `success` is false.
        if (m_cancelRequested.load() && !result.write.success)
            return finish(TaskStatus::Cancelled);
        // A translation kept as DXF because the DWG conversion failed is
        // delivered, not lost: the task completes and says so.
        if (result.write.success || result.write.dxfFallback) {
            // The output path is known only now, and it is set on the result's own copy of the
            // records.
            for (UnresolvedTranslationRecord &record : result.unresolvedRecords)
                record.outputFile = result.write.outputPath;
            if (!result.write.success)
                result.dxfFallback = true;
            // A success with a message delivered less than was asked.
            result.warningText = result.write.message;
            result.unresolvedWarning = unresolvedTextsWarning(result.unresolvedRecords, result.results.size());
            return finish(TaskStatus::Completed);
        }
        result.errorMessage = result.write.message;
        result.failureKind = result.write.failureKind;
        return finish(TaskStatus::Failed);
    } catch (const std::exception &error) {
        // Whatever was stored in `result` before the exception stays there. Both handlers fall
        // through to the final `finish`, so an exception ends as Failed even with a cancel
        // pending.
        result.errorMessage = QString::fromUtf8(error.what());
        result.failureKind = CadFailureKind::Task;
    } catch (...) {
        result.errorMessage = QStringLiteral("Unknown pipeline error.");
        result.failureKind = CadFailureKind::Task;
    }
    return finish(TaskStatus::Failed);
}

ParseResult Coordinator::stepParse()
{
    QElapsedTimer timer;
    timer.start();
    // Held until the step returns. The timer is already running, so any wait for the gate is part
    // of the reported time.
    const DrawingIoGate gate(m_config.inputPath);

    ParseResult parse;
    bool reused = false;
    // Reuse needs a successful parse of a converter snapshot made from this very input. Both paths
    // are made absolute first, so a relative and an absolute spelling of one file can match.
    if (m_preparedParse && m_preparedParse->success && m_preparedParse->fromConverterSnapshot
        && QFileInfo(m_config.inputPath).absoluteFilePath()
               == QFileInfo(m_preparedParse->sourcePath).absoluteFilePath()) {
        const QFileInfo indexed(m_preparedParse->indexedDxfPath);
        // The later steps still read the indexed DXF, so it must exist and be readable. A recorded
        // size must also match: 5000 bytes then and 4800 now means a new parse, while a recorded
        // size of 0 or less skips the comparison.
        if (!m_preparedParse->indexedDxfPath.isEmpty() && indexed.isFile() && indexed.isReadable()
            && (m_preparedParse->indexedSize <= 0 || m_preparedParse->indexedSize == indexed.size())) {
            parse = *m_preparedParse;
            reused = true;
            Q_EMIT diagnosticMessage(QStringLiteral("INFO"), QStringLiteral("Reused the prepared CAD snapshot index."));
        }
    }

    if (!reused) {
        parse = m_services.parser->parse(m_config.inputPath, [this](qint64 done, qint64 total) {
            if (total > 0 && !m_cancelRequested.load()) {
                // Maps the parser's progress to 1 to 9 percent, below the 10 sent after the step:
                // 50 of 100 gives round(4.0) = 4, so 5 percent. The clamp covers a `done` outside
                // 0 to `total`.
                const double steps = std::round(double(done) / double(total) * 8.0);
                Q_EMIT progressChanged(1 + int(std::min(8.0, std::max(0.0, steps))),
                                     QStringLiteral("Indexing CAD text"));
            }
            // Returning false asks the parser to stop; this is how a cancel reaches a running
            // parse.
            return !m_cancelRequested.load();
        });
    }

    Q_EMIT stageCompleted(QStringLiteral("parse"), timer.elapsed());
    Q_EMIT progressChanged(10, QStringLiteral("Parsing"));
    return parse;
}

QList<TextEntity> Coordinator::stepPreProcess(const ParseResult &parse)
{
    QElapsedTimer timer;
    timer.start();
    QList<TextEntity> entities = m_config.enableRules
        ? m_services.preProcessor->process(parse.entities, m_config.userId)
        : parse.entities;
    const QString unprocessed = QStringLiteral("unprocessedText");
    const QString sequenceIndex = QStringLiteral("sequenceIndex");
    for (qsizetype i = 0; i < entities.size(); ++i) {
        // Non-const access detaches the list from `parse.entities`, so the parse keeps the texts
        // as read, which `stepWrite` later compares the results with.
        TextEntity &entity = entities[i];
        // The cast fixes the stored integer type, whatever width `qsizetype` has on the platform.
        // Indexes run from 0 in list order, after the rules were applied.
        entity.properties.insert(sequenceIndex, qint64(i));
        // A source text stored earlier is kept. Otherwise the current text fills in, so each
        // entity leaves this step with both properties.
        if (!entity.properties.contains(unprocessed))
            entity.properties.insert(unprocessed, entity.text);
    }
    Q_EMIT stageCompleted(QStringLiteral("preprocess"), timer.elapsed());
    Q_EMIT progressChanged(25, QStringLiteral("Pre-processing"));
    return entities;
}
