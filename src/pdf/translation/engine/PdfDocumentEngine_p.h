#pragma once

// Internal to the PDF document engine and its tests.

#include "pdf/translation/engine/PdfDocumentEngine.h"

#include "pdf/translation/PdfRunRecords.h"
#include "pdf/translation/TranslationProvider.h"
#include "records/DeepSeekCredentialSnapshot.h"
#include "records/TranslationTypes.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace TelvoPdf::detail {

// One pipeline run: the real PdfTranslator by default, a stand-in in tests.
using PdfPipelineRun = std::function<plexa::translation::PdfTranslateResult(
    std::shared_ptr<plexa::translation::ITranslationClient> client, const std::string &inputPath,
    const std::string &outputPath, const plexa::translation::PdfTranslateOptions &options)>;

plexa::translation::PdfTranslateResult runPdfPipeline(std::shared_ptr<plexa::translation::ITranslationClient> client,
                                                      const std::string &inputPath, const std::string &outputPath,
                                                      const plexa::translation::PdfTranslateOptions &options);

// execute() over the given pipeline run.
DocumentTaskResult executePdfTask(const DocumentTaskConfig &config, const PdfDocumentEngine::ProgressCallback &progress,
                                  const PdfDocumentEngine::LogCallback &log,
                                  const PdfDocumentEngine::CancelCallback &isCancelled,
                                  const PdfDocumentEngine::LogCallback &diagnosticLog, const PdfPipelineRun &run);

// The process-wide lock of PDF jobs: one pipeline run at a time.
std::timed_mutex &pdfJobMutex();

// A key, a valid https URL (any case) and an expiry more than 60 s after now, or none.
bool isUsablePdfCredential(const DeepSeekCredentialSnapshot &credential, const QDateTime &nowUtc);

// "smart", "vector+regional-ocr" or "vector-only".
QString pdfChannelName(int channel);

// Trimmed; blank, zh, zh-Hans and zh-CN (any case) become "zh-CN".
QString normalizedPdfTargetLanguage(const QString &language);

// The OCR model folder beside an application in `applicationDir`, absolute:
// the bundle folders first, then the developer tree's model folder; the first
// bundle candidate when none exists. Only the application's own folders are
// searched, never the folder the process was started in; empty when
// `applicationDir` is (no application object).
QString pdfOcrModelDirectory(const QString &applicationDir);

// Whether two paths name one file: the same clean absolute path, or the same
// file on disk under another name (a link, a differently spelt folder).
bool pdfPathsNameSameFile(const QString &a, const QString &b);

// The task percentage and stage text of a pipeline progress event.
struct PdfStageStep
{
    int percent = 0;
    QString stage;
};
PdfStageStep pdfStageStep(const plexa::translation::PdfTranslateProgress &progress);

// The task percentage of the client's batch progress.
int pdfBatchPercent(std::size_t uniqueDone, std::size_t unique);

// The three "PDF PERF" lines.
QStringList pdfPerfDiagnosticMessages(const plexa::translation::PdfTranslateResult &result, qint64 engineWallMs,
                                      qint64 queueMs, int channel);

// A text of a quality line: control characters blanked, white space
// collapsed, backslashes and quotes escaped, cut to `limit` with "...".
QString cleanPdfQualityText(const std::string &text, int limit);

// The AI usage of a PDF task under the local fail-safe policy.
AiBudgetUsageSummary pdfAiUsageSummary(const plexa::translation::PdfTranslateResult &result,
                                       const DocumentTaskConfig &config);

// The run's notes and each page's notes ("PDF page N: note"), without repeats.
void appendPdfWarnings(const plexa::translation::PdfTranslateResult &result, QStringList *warnings);

} // namespace TelvoPdf::detail
