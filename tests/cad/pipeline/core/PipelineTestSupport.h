#pragma once

#include "cad/dxf/IParser.h"
#include "cad/dxf/IWriter.h"
#include "records/TaskConfig.h"
#include "support/ScriptedTranslator.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWaitCondition>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

class Coordinator;
class Scheduler;
class QTemporaryDir;

std::unique_ptr<QObject> makeFailureAccountingTest();
std::unique_ptr<QObject> makeCoordinatorTest();
std::unique_ptr<QObject> makeCorrectionTest();
std::unique_ptr<QObject> makeSchedulerTest();

// A parser that hands out fixed results, or holds a parse until released
// (while polling the progress callback, so that a cancel ends it), and
// counts who is inside. Any thread.
class ScriptedParser : public IParser
{
public:
    // What a parse returns; default: a successful parse of two texts.
    std::function<ParseResult(const QString &path)> result;
    // Paths whose parse is held until release() (or a cancel).
    QSet<QString> heldPaths;

    ParseResult parse(const QString &path) const override;
    ParseResult parse(const QString &path, const ParseProgressCallback &progress) const override;
    ParseResult parseFromMemory(const QByteArray &bytes) const override;

    void release();
    // Blocks until `count` parses have entered in total.
    bool waitEntered(int count, int timeoutMs = 10000) const;
    int calls() const;
    int inside() const;
    int maxInside() const;
    QStringList enteredPaths() const;

    static ParseResult twoTexts(const QString &path);

private:
    // std primitives, so that ThreadSanitizer sees the waits.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_released = false;
    mutable int m_calls = 0;
    mutable int m_inside = 0;
    mutable int m_maxInside = 0;
    mutable QStringList m_entered;
};

// A writer that records its calls and answers success (or `failWith`),
// driving the progress callback through `progressSteps` (done, total).
class RecordingWriter : public IWriter
{
public:
    QString failWith;
    CadFailureKind failKind = CadFailureKind::Unclassified;
    // Written path reported back; empty: the path the writer was given.
    QString reportedOutputPath;
    QList<std::pair<qint64, qint64>> progressSteps;
    // Off: calls are recorded without their results (long runs).
    bool keepResults = true;

    WriteResult write(const QString &path, const QList<TranslationResult> &results) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                        const QString &outputPath) const override;
    WriteResult write(const QString &path, const QList<TranslationResult> &results,
                      const ParseResult &parse) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                        const ParseResult &parse) const override;
    using IWriter::write;
    using IWriter::writeAs;
    WriteResult writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                const ParseResult &parse, const TaskConfig &config,
                                const WriteProgressCallback &progress) const override;
    WriteResult writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                  const QString &outputPath, const ParseResult &parse, const TaskConfig &config,
                                  const WriteProgressCallback &progress) const override;

    struct Call
    {
        QString path;
        QString outputPath;
        bool inPlace = false;
        QList<TranslationResult> results;
        bool cancelledByCallback = false;
    };
    QList<Call> calls() const;

private:
    WriteResult record(const Call &call, const WriteProgressCallback &progress) const;

    mutable QMutex m_mutex;
    mutable QList<Call> m_calls;
};

// The services a task needs, as the scheduler and coordinator take them.
struct PipelineServices
{
    std::shared_ptr<IParser> parser;
    std::shared_ptr<ScriptedTranslator> translator;
    std::shared_ptr<IWriter> writer;
    std::shared_ptr<class PreProcessor> preProcessor;
    std::shared_ptr<class PostProcessor> postProcessor;
    std::shared_ptr<class IProtectionUnit> protectionUnit;

    // Scripted parser, recording writer, real processors and the installed
    // protection rules; a translator that replaces every word by "文"
    // (confidence 0.95) and keeps no calls.
    static PipelineServices scripted();
    void installInto(Coordinator *coordinator) const;
    void installInto(Scheduler *scheduler) const;
};

// A converter-style prepared parse of `inputPath`: a snapshot folder holding
// "snapshot.dxf" of `snapshotBytes` bytes, and `entityCount` texts with
// their index entries.
std::shared_ptr<ParseResult> makePreparedParse(const QString &inputPath, int entityCount, qint64 snapshotBytes);

// Resident memory of this process in KiB (Linux), -1 when unknown.
qint64 residentKiB();

// Creates a sparse file of exactly `size` bytes.
bool makeSparseFile(const QString &path, qint64 size);
