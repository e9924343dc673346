#pragma once

#include "cad/analysis/IndustryDetector.h"
#include "cad/dxf/CadAxisSegment.h"
#include "cad/dxf/ParseResult.h"
#include "records/TextEntity.h"
#include "cad/dxf/WriteResult.h"
#include "cad/pipeline/CadTaskServices.h"
#include "records/TaskConfig.h"
#include "cad/pipeline/TaskResult.h"
#include "cad/pipeline/UnresolvedTranslationRecord.h"
#include "translation/rules/PostProcessor.h"
#include "records/TranslationTypes.h"

#include <QHash>
#include <QSet>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Runs one CAD translation task: parse, pre-process, translate, post-process,
// write. Built and configured by the scheduler, run once by `execute` on a
// pool thread. Pause, resume and cancel are asked from the main thread and
// take effect at the pause points (after each of the first four steps), in
// the parse and write callbacks and in the wait for a correction; the
// translate step does not look at them. Signals are emitted from the thread
// that runs `execute`.
class Coordinator : public QObject, public CadTaskServiceSetters<Coordinator>
{
    Q_OBJECT

public:
    // Decision of the correction review dialog.
    enum CorrectionAction { ConfirmMachine = 0, UseEdited = 1, KeepSource = 2 };

    explicit Coordinator(const TaskConfig &config, QObject *parent = nullptr);
    ~Coordinator() override;

    void setTaskId(const QString &taskId);
    QString taskId() const { return m_taskId; }
    // A parse made earlier for this input; reused when it still matches the file.
    void setPreparedCadParse(std::shared_ptr<const ParseResult> prepared);

    // All services at once (what the scheduler does); the setters of
    // CadTaskServiceSetters change one.
    void setServices(CadTaskServices services);

    // Any thread. A cancel is final and wakes every wait of the task.
    void requestCancel();
    void requestPause();
    void requestResume();
    bool isCancelRequested() const { return m_cancelRequested.load(); }
    // Blocks while paused; false when the task is cancelled.
    bool waitIfPaused();

    // The whole task. Never throws: failures come back in the result.
    TaskResult execute();

    // The steps, in the order `execute` runs them, on its thread.
    ParseResult stepParse();
    QList<TextEntity> stepPreProcess(const ParseResult &parse);
    // One result per entity. Throws std::runtime_error when planning fails.
    QList<TranslationResult> stepTranslate(const QList<TextEntity> &entities,
                                           const QList<CadAxisSegment> &axisSegments);
    // With interactive correction, blocks on each flagged result until the
    // main window answers through provideCorrection or the task is cancelled.
    PostProcessResult stepPostProcess(const QList<TextEntity> &entities,
                                      const QList<TranslationResult> &results);
    // Results that change no text of the drawing write it unchanged, byte
    // for byte (see copyUnchangedDrawing).
    WriteResult stepWrite(const QList<TranslationResult> &results, const ParseResult &parse);

    // The main window's answer to correctionNeeded, called by name with a
    // direct connection (main thread). `action` is a CorrectionAction.
    Q_INVOKABLE void provideCorrection(const QString &handle, const QString &correctedText, int action);

    // Drops what a finished task no longer needs (the prepared parse and its
    // snapshot folder, the services, the records); the object stays usable
    // as the target of provideCorrection. Call only after `execute` returned.
    void releaseTaskState();

Q_SIGNALS:
    void progressChanged(int percent, const QString &stage);
    void correctionNeeded(const TextEntity &entity, const QString &translation, QObject *callbackContext);
    void logMessage(const QString &level, const QString &message);        // user log, Chinese
    void diagnosticMessage(const QString &level, const QString &message); // English
    void stageCompleted(const QString &stage, qint64 elapsedMs);
    // How many of the drawing's translation units stored answers (cache or
    // recovery records) served; once per translate step.
    void storedAnswersServed(int units);
    void sourcePrepared(const PreparedCadSource &source);

private:
    friend class CadTaskServiceSetters<Coordinator>;
    template <typename Service>
    void storeService(std::shared_ptr<Service> CadTaskServices::*field, std::shared_ptr<Service> service)
    {
        m_services.*field = std::move(service);
    }

    // The output of a drawing with nothing to translate: a copy of the
    // input (or of its converted DXF when DXF output was asked for a DWG).
    // A DWG asked for a DXF input cannot be copied: the result succeeds
    // without a file and its message says so.
    WriteResult copyUnchangedDrawing(const ParseResult &parse, const std::function<bool(qint64, qint64)> &progress) const;

    // The translate step's passes and the state they hand on to one
    // another (CoordinatorTranslateStage.cpp).
    class TranslateStage;

    struct CorrectionReply
    {
        QString correctedText;
        int action = ConfirmMachine;
        bool provided = false;
    };

    TaskConfig m_config;
    QString m_taskId;

    CadTaskServices m_services;

    std::shared_ptr<const ParseResult> m_preparedParse;

    // The waits use std primitives: ThreadSanitizer sees their hand-offs,
    // which it cannot with Qt's uninstrumented wait conditions.
    std::atomic<bool> m_cancelRequested{false};
    bool m_paused = false;                 // guarded by m_pauseMutex
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseCondition;
    std::mutex m_correctionMutex;
    std::condition_variable m_correctionCondition;
    QHash<QString, CorrectionReply> m_corrections; // by entity handle; guarded by m_correctionMutex

    // Set by the translate step.
    IndustryDetectionResult m_industry;
    int m_semanticRepairPrioritizedCount = 0;
    int m_semanticRepairRepairedCount = 0;
    int m_semanticRepairAcceptedWithNoteCount = 0;
    // Texts that keep their source or need review, in the order they were made.
    QList<UnresolvedTranslationRecord> m_unresolvedRecords;
    // Entities whose answer the checks refused and that ended untranslated.
    QSet<QString> m_rejectedEntityIds;
};
