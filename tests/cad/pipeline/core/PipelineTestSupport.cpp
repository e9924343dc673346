#include "PipelineTestSupport.h"

#include "cad/pipeline/Coordinator.h"
#include "cad/pipeline/Scheduler.h"
#include "support/TestSupport.h"
#include "translation/rules/PostProcessor.h"
#include "translation/rules/PreProcessor.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>

#include <unistd.h>

// --- ScriptedParser --------------------------------------------------------

ParseResult ScriptedParser::twoTexts(const QString &path)
{
    ParseResult parse;
    parse.success = true;
    parse.sourcePath = path;
    parse.indexedDxfPath = path;
    for (const QString &text : {QStringLiteral("PUMP ROOM"), QStringLiteral("VALVE")}) {
        TextEntity entity;
        // The id is taken before the append, so the size is still the index: the two entities get
        // "20" and "21" in hexadecimal.
        entity.id = QString::number(0x20 + parse.entities.size(), 16).toUpper();
        entity.text = text;
        entity.layer = QStringLiteral("TEXT");
        parse.entities.append(entity);
    }
    parse.entityCount = int(parse.entities.size());
    return parse;
}

ParseResult ScriptedParser::parse(const QString &path) const
{
    return parse(path, {});
}

// Entry is recorded before any waiting, so waitEntered() can see a parse that is still held. A
// held path loops until release() or until the callback returns false; other paths report progress
// once. A cancelled parse returns a failed result and never calls the result hook.
ParseResult ScriptedParser::parse(const QString &path, const ParseProgressCallback &progress) const
{
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        ++m_inside;
        // The peak is updated in the same locked section as the increment; two threads entering
        // together therefore cannot both miss a count of 2.
        m_maxInside = std::max(m_maxInside, m_inside);
        m_entered.append(path);
        m_changed.notify_all();
    }
    bool cancelled = false;
    if (heldPaths.contains(path)) {
        std::unique_lock lock(m_mutex);
        while (!m_released) {
            // The mutex is dropped around the callback so that the callback, or another thread,
            // can call the accessors or release() meanwhile without blocking on this parse.
            lock.unlock();
            if (progress && !progress(0, 100)) {
                cancelled = true;
                lock.lock();
                break;
            }
            lock.lock();
            // release() wakes this wait at once, but a cancellation sends no signal, so the short
            // timeout is what gets the callback asked again. The loop condition also absorbs
            // wake-ups caused by other parses entering or leaving.
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
    } else if (progress && !progress(1, 2)) {
        cancelled = true;
    }
    {
        std::lock_guard lock(m_mutex);
        // Runs on the cancelled path too, which keeps the inside count balanced. The result is
        // built after this, so time spent in the result hook does not count as being inside.
        --m_inside;
        m_changed.notify_all();
    }
    if (cancelled) {
        ParseResult failed;
        failed.errorMessage = QStringLiteral("Parsing cancelled.");
        return failed;
    }
    return result ? result(path) : twoTexts(path);
}

ParseResult ScriptedParser::parseFromMemory(const QByteArray &) const
{
    return ParseResult();
}

// Acts as a latch: a held path parsed after this call skips the wait loop, and with it the
// progress callback.
void ScriptedParser::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

// Counts entries since construction, not parses still running, so a parse that has already
// returned satisfies it too. Returns false if the count is not reached before the timeout.
bool ScriptedParser::waitEntered(int count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_calls >= count; });
}

int ScriptedParser::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int ScriptedParser::inside() const
{
    std::lock_guard lock(m_mutex);
    return m_inside;
}

int ScriptedParser::maxInside() const
{
    std::lock_guard lock(m_mutex);
    return m_maxInside;
}

QStringList ScriptedParser::enteredPaths() const
{
    std::lock_guard lock(m_mutex);
    return m_entered;
}

// --- RecordingWriter -------------------------------------------------------

WriteResult RecordingWriter::record(const Call &given, const WriteProgressCallback &progress) const
{
    Call call = given;
    for (const auto &[done, total] : progressSteps) {
        if (progress && !progress(done, total)) {
            call.cancelledByCallback = true;
            break;
        }
    }
    // Taken before the results may be dropped below, so textsWritten stays right when keepResults
    // is off. It counts the results passed in, whether or not they succeeded.
    const qint32 written = qint32(call.results.size());
    if (!keepResults)
        call.results = {}; // clear() would keep a block of the same capacity
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(call);
    }
    WriteResult result;
    if (call.cancelledByCallback) {
        result.message = QStringLiteral("Writing cancelled.");
        return result;
    }
    if (!failWith.isEmpty()) {
        result.message = failWith;
        result.failureKind = failKind;
        return result;
    }
    result.success = true;
    // An explicit reported path wins; otherwise an in-place call reports its input path and a
    // save-as call its requested output path.
    result.outputPath = !reportedOutputPath.isEmpty() ? reportedOutputPath
                        : call.inPlace                ? call.path
                                                      : call.outputPath;
    result.textsWritten = written;
    return result;
}

WriteResult RecordingWriter::write(const QString &path, const QList<TranslationResult> &results) const
{
    // The empty callback means the scripted progress steps have no effect here, so this variant
    // cannot be cancelled; only the WithConfig variants pass a callback on.
    return record({path, QString(), true, results}, {});
}

WriteResult RecordingWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath) const
{
    return record({path, outputPath, false, results}, {});
}

WriteResult RecordingWriter::write(const QString &path, const QList<TranslationResult> &results,
                                   const ParseResult &) const
{
    return record({path, QString(), true, results}, {});
}

WriteResult RecordingWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath, const ParseResult &) const
{
    return record({path, outputPath, false, results}, {});
}

WriteResult RecordingWriter::writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                             const ParseResult &, const TaskConfig &,
                                             const WriteProgressCallback &progress) const
{
    return record({path, QString(), true, results}, progress);
}

WriteResult RecordingWriter::writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                               const QString &outputPath, const ParseResult &, const TaskConfig &,
                                               const WriteProgressCallback &progress) const
{
    return record({path, outputPath, false, results}, progress);
}

QList<RecordingWriter::Call> RecordingWriter::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

// --- services and helpers --------------------------------------------------

namespace {

// Words become "文"; placeholder tokens ("__ZVK_P0__") and numbers stay.
TranslationResult wordsToChinese(const TranslationRequest &request)
{
    static const QRegularExpression words(QStringLiteral("__[A-Z0-9_]+__|[A-Za-z]+"));
    QString translated;
    qsizetype at = 0;
    // Copies the gap before each match, then the token or its replacement: "__ZVK_P0__ VALVE 12"
    // becomes "__ZVK_P0__ 文 12", and "DN50" becomes "文50". Text without letters comes back
    // unchanged through the final tail copy.
    for (QRegularExpressionMatchIterator it = words.globalMatch(request.text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        translated += QStringView(request.text).mid(at, match.capturedStart() - at);
        translated += match.captured().startsWith(QLatin1String("__")) ? match.captured() : QStringLiteral("文");
        at = match.capturedEnd();
    }
    translated += QStringView(request.text).mid(at);

    TranslationResult result;
    result.id = request.id;
    result.sourceText = request.text;
    result.translatedText = translated;
    result.confidence = 0.95;
    result.success = true;
    return result;
}

} // namespace

PipelineServices PipelineServices::scripted()
{
    PipelineServices services;
    services.parser = std::make_shared<ScriptedParser>();
    services.translator = std::make_shared<ScriptedTranslator>(ScriptedTranslator::Answer(wordsToChinese));
    // Long scheduler runs translate thousands of texts.
    services.translator->keepCalls = false;
    services.writer = std::make_shared<RecordingWriter>();
    services.preProcessor = std::make_shared<PreProcessor>();
    services.postProcessor = std::make_shared<PostProcessor>();
    services.protectionUnit = std::make_shared<RuleProtectionUnit>(
        TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json"));
    return services;
}

void PipelineServices::installInto(Coordinator *coordinator) const
{
    coordinator->setParser(parser);
    coordinator->setTranslator(translator);
    coordinator->setWriter(writer);
    coordinator->setPreProcessor(preProcessor);
    coordinator->setPostProcessor(postProcessor);
    coordinator->setProtectionUnit(protectionUnit);
}

void PipelineServices::installInto(Scheduler *scheduler) const
{
    scheduler->setParser(parser);
    scheduler->setTranslator(translator);
    scheduler->setWriter(writer);
    scheduler->setPreProcessor(preProcessor);
    scheduler->setPostProcessor(postProcessor);
    scheduler->setProtectionUnit(protectionUnit);
}

// Builds a successful parse without parsing anything. The snapshot is filler, not DXF, and the
// offsets below are synthetic; for them to lie inside the file, snapshotBytes must be at least
// entityCount * 400. Returns null if the directory or file cannot be created.
std::shared_ptr<ParseResult> makePreparedParse(const QString &inputPath, int entityCount, qint64 snapshotBytes)
{
    auto parse = std::make_shared<ParseResult>();
    // The result shares ownership of the directory, and QTemporaryDir deletes it with the last
    // owner, so the snapshot path is valid only while some copy of that pointer lives.
    parse->snapshotDirectory = std::make_shared<QTemporaryDir>();
    if (!parse->snapshotDirectory->isValid())
        return nullptr;
    const QString snapshot = parse->snapshotDirectory->filePath(QStringLiteral("snapshot.dxf"));
    QFile file(snapshot);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    const QByteArray chunk(64 * 1024, 'x');
    // Writes whole chunks and then the remainder: 100000 bytes become 65536 and 34464. A size of
    // zero leaves an empty file.
    for (qint64 left = snapshotBytes; left > 0; left -= chunk.size())
        file.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
    file.close();

    parse->success = true;
    parse->fromConverterSnapshot = true;
    parse->sourcePath = inputPath;
    parse->indexedDxfPath = snapshot;
    parse->indexedSize = snapshotBytes;
    for (int i = 0; i < entityCount; ++i) {
        TextEntity entity;
        entity.id = QString::number(0x100 + i, 16).toUpper();
        entity.text = QStringLiteral("PIPE SUPPORT DETAIL %1 FOR THE PUMP ROOM").arg(i);
        parse->entities.append(entity);
        // As the parser indexes a TEXT entity: one value slot, its geometry.
        DxfTextLocation location;
        location.id = entity.id;
        location.entityType = QStringLiteral("TEXT");
        location.dxfSection = QStringLiteral("ENTITIES");
        // Entities sit 400 apart. For i = 2 the range is 800 to 1200, the geometry slots start at
        // 800 through 980, and the value slot starts at 1000, after them.
        location.valueSlots.append(DxfValueSlot{1, i * 400 + 200, 40});
        for (int slot = 0; slot < 16; ++slot)
            location.geometrySlots.append(DxfValueSlot{10 + slot, i * 400 + slot * 12, 10});
        location.entityStart = i * 400;
        location.entityEnd = i * 400 + 400;
        parse->textLocations.append(location);
    }
    parse->entityCount = entityCount;
    return parse;
}

// Reads the resident page count, the second field of statm, and converts it: 2500 pages of 4096
// bytes give 10000. Returns -1 where the file cannot be read, so callers must check before
// subtracting two readings.
qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields.at(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

// Opening truncates an existing file, and resize() then sets the length without writing data, so a
// huge size costs little disk space where the file system supports holes. The parent directory
// must already exist.
bool makeSparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}
