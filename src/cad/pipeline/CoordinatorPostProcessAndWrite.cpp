/*
 * Finishes a task once its texts are translated: applies the rules, collects the user's
 * corrections and writes the drawing. `stepPostProcess` announces one result at a time and sleeps
 * until `provideCorrection` stores an answer under the same id or the task is cancelled; the two
 * share the correction map under its mutex. `stepWrite` then compares the results with the parsed
 * texts and either copies the drawing unchanged or calls the writer. One progress callback serves
 * both ways and also carries a cancel into them.
 */
#include "cad/pipeline/Coordinator.h"

#include "base/CommittedCopy.h"
#include "cad/dxf/IWriter.h"
#include "cad/dxf/NativeDxfWriterSupport.h"
#include "cad/pipeline/DrawingIoGate.h"
#include "cad/pipeline/TranslationFailureAccounting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>

PostProcessResult Coordinator::stepPostProcess(const QList<TextEntity> &entities,
                                               const QList<TranslationResult> &results)
{
    QElapsedTimer timer;
    timer.start();

    PostProcessResult value;
    if (m_config.enableRules)
        value = m_services.postProcessor->process(entities, results, m_config.userId);
    else
        value.results = results;

    // Review results come only from the post-processor, so with the rules switched off this loop
    // has nothing to ask.
    if (m_config.interactiveCorrection) {
        QHash<QString, qsizetype> entityById;
        for (qsizetype i = 0; i < entities.size(); ++i)
            entityById.insert(entities.at(i).id, i); // a repeated id: the later entity wins

        for (const TranslationResult &review : std::as_const(value.reviewResults)) {
            const auto found = entityById.constFind(review.id);
            // A result whose id matches no entity is still shown, with a default-constructed
            // entity.
            const TextEntity entity = found != entityById.cend() ? entities.at(found.value()) : TextEntity();
            // Emitted before the mutex is taken: a directly connected slot may call
            // `provideCorrection` at once, which would deadlock if the lock were held. Such an
            // early answer is not lost, since the wait tests the map before it sleeps.
            Q_EMIT correctionNeeded(entity, review.translatedText, this);

            CorrectionReply reply;
            {
                std::unique_lock lock(m_correctionMutex);
                m_correctionCondition.wait(lock, [&] {
                    const auto answered = m_corrections.constFind(review.id);
                    return (answered != m_corrections.cend() && answered->provided) || m_cancelRequested.load();
                });
                // Removes the answer, so a later review of the same id waits for a new one. After
                // a cancel without an answer this yields a default reply, which the check below
                // discards.
                reply = m_corrections.take(review.id);
            }
            // Corrections already applied stay in `value`, and the step still returns normally;
            // `execute` notices the cancel at its next pause point.
            if (m_cancelRequested.load())
                break;

            const auto target = std::find_if(value.results.begin(), value.results.end(),
                                             [&](const TranslationResult &one) { return one.id == review.id; });
            if (target == value.results.end())
                continue;
            // Confirming changes nothing, so the machine's text and confidence stay. The other two
            // actions are the user's decision and count as full successes, even where the
            // translation had failed. If an id occurs twice in the results, only the first is
            // changed.
            if (reply.action == UseEdited || reply.action == KeepSource) {
                target->translatedText = reply.action == UseEdited ? reply.correctedText : entityUnprocessedText(entity);
                target->confidence = 1.0;
                target->success = true;
                target->errorMessage.clear();
            }
        }
    }

    Q_EMIT stageCompleted(QStringLiteral("postprocess"), timer.elapsed());
    Q_EMIT progressChanged(90, QStringLiteral("Quality checking"));
    return value;
}

void Coordinator::provideCorrection(const QString &handle, const QString &correctedText, int action)
{
    std::lock_guard lock(m_correctionMutex);
    // Replaces an unread answer for the same handle. The handle must equal the id of the reviewed
    // result, or the waiting step sleeps on.
    m_corrections.insert(handle, CorrectionReply{correctedText, action, true});
    m_correctionCondition.notify_all();
}

namespace {

// Whether writing `results` would leave every text as the parser read it:
// no result, or each one failed, empty or equal to its text.
bool changesNoText(const QList<TranslationResult> &results, const QList<TextEntity> &parsed)
{
    QHash<QString, qsizetype> byId;
    byId.reserve(parsed.size());
    for (qsizetype i = 0; i < parsed.size(); ++i)
        byId.insert(parsed.at(i).id, i);
    for (const TranslationResult &result : results) {
        if (!result.success || result.translatedText.trimmed().isEmpty())
            continue;
        const auto found = byId.constFind(result.id);
        // The comparison is exact: "Pump" against "Pump " counts as a change, although a text of
        // spaces alone was skipped above. An id the parser did not produce also counts, which
        // leaves the decision to the writer.
        if (found == byId.cend() || parsed.at(found.value()).text != result.translatedText)
            return false;
    }
    return true;
}

// Compares the last extension only, without its dot: "plan.v2.DWG" matches "dwg".
bool hasSuffix(const QString &path, const char *suffix)
{
    return QFileInfo(path).suffix().compare(QLatin1String(suffix), Qt::CaseInsensitive) == 0;
}

} // namespace

WriteResult Coordinator::copyUnchangedDrawing(const ParseResult &parse,
                                              const std::function<bool(qint64, qint64)> &progress) const
{
    WriteResult value;
    // The input already is the wanted output, so no file is touched.
    if (m_config.overwriteInput) {
        value.success = true;
        value.outputPath = m_config.inputPath;
        return value;
    }
    const bool dwg = m_config.cadOutputFormat == CadOutputFormat::Dwg;
    // With deferred output the DWG is not made here; the step leaves a DXF at the staging path
    // instead.
    const bool deferred = dwg && m_config.deferDwgOutput;
    const QString target = deferred ? m_config.deferredDxfPath.trimmed() : m_config.outputPath.trimmed();
    if (target.isEmpty()) {
        value.message = deferred ? QStringLiteral("The deferred DWG output staging path is missing.")
                                 : QStringLiteral("Output path is required when overwrite is disabled.");
        value.failureKind = deferred ? CadFailureKind::Conversion : CadFailureKind::Task;
        return value;
    }
    QString source;
    // A direct DWG output can only be copied from a DWG input. Otherwise a DXF is needed: the
    // input itself if it is one, else the indexed DXF, so "a.dwg" with DXF output copies the
    // converted file.
    if (dwg && !deferred)
        source = hasSuffix(m_config.inputPath, "dwg") ? m_config.inputPath : QString();
    else
        source = hasSuffix(m_config.inputPath, "dxf") ? m_config.inputPath : parse.indexedDxfPath;
    if (source.isEmpty()) {
        value.success = true;
        value.message = QStringLiteral("Nothing to translate: the drawing has no text to change, so no DWG was "
                                       "written.");
        return value;
    }
    value.outputPath = target;
    // Copying a file onto itself could destroy it, so the canonical paths are compared, which also
    // catches two spellings of one path.
    if (DxfWriteSupport::canonicalPathOf(source) == DxfWriteSupport::canonicalPathOf(target)) {
        value.success = true; // already the drawing itself
        return value;
    }
    QString error;
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        value.message = QStringLiteral("Could not create the output folder of %1.").arg(target);
        return value;
    }
    // The callback goes along, so copying a large drawing reports progress and can be cancelled
    // like a real write.
    value.success = zvk::files::copyFileCommitted(source, target, &error, progress);
    if (!value.success)
        value.message = error;
    return value;
}

WriteResult Coordinator::stepWrite(const QList<TranslationResult> &results, const ParseResult &parse)
{
    QElapsedTimer timer;
    timer.start();
    const DrawingIoGate gate(m_config.inputPath);

    const WriteProgressCallback progress = [this](qint64 done, qint64 total) {
        if (total > 0 && !m_cancelRequested.load()) {
            const double x = std::clamp(double(done) / double(total), 0.0, 1.0);
            // Covers 90 to 99 percent and leaves 100 for a finished write: half done gives
            // round(4.5) = 5, so 95 percent.
            const int percent = 90 + int(std::round(x * 9.0));
            QString stage;
            // The order of the tests matters: at 0.92 a DWG output reports the conversion, while a
            // DXF output falls through to validation.
            if (x >= 0.9 && m_config.cadOutputFormat == CadOutputFormat::Dwg)
                stage = QStringLiteral("Converting translated DWG");
            else if (x < 0.55)
                stage = QStringLiteral("Optimizing large drawing layout");
            else if (x < 0.8)
                stage = QStringLiteral("Writing local translated DXF");
            else if (x < 0.95)
                stage = QStringLiteral("Validating translated drawing");
            else
                stage = QStringLiteral("Committing translated output");
            Q_EMIT progressChanged(percent, stage);
        }
        return !m_cancelRequested.load();
    };

    WriteResult value;
    // Tested first, so an unchanged drawing does not reach the writer; `copyUnchangedDrawing`
    // makes its own checks of the overwrite setting and the output path.
    if (changesNoText(results, parse.entities)) {
        Q_EMIT diagnosticMessage(QStringLiteral("INFO"),
                                 QStringLiteral("Nothing to translate: the drawing is written unchanged."));
        value = copyUnchangedDrawing(parse, progress);
    } else if (m_config.overwriteInput) {
        value = m_services.writer->writeWithConfig(m_config.inputPath, results, parse, m_config, progress);
    } else if (m_config.outputPath.trimmed().isEmpty()) {
        value.success = false;
        value.message = QStringLiteral("Output path is required when overwrite is disabled.");
        value.failureKind = CadFailureKind::Task;
    } else {
        value = m_services.writer->writeAsWithConfig(m_config.inputPath, results, m_config.outputPath, parse,
                                                     m_config, progress);
    }

    Q_EMIT stageCompleted(QStringLiteral("write"), timer.elapsed());
    if (value.success)
        Q_EMIT progressChanged(100, QStringLiteral("Completed"));
    else
        Q_EMIT progressChanged(95, QStringLiteral("Write failed"));
    return value;
}
