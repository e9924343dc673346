#pragma once

#include "records/DocumentTaskTypes.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace plexa::translation {
struct PdfTranslateResult;
}

// The document task's way into the PDF translation pipeline: checks the lease
// and the paths, runs one pipeline at a time per process and maps its result
// onto a DocumentTaskResult.
namespace TelvoPdf {

// Rejection codes the document page compares errorMessage against (Latin-1).
inline constexpr char kUnsupportedScannedOnlyPdfError[] = "UNSUPPORTED_SCANNED_ONLY_PDF";
inline constexpr char kEngineeringRasterRequiresOcrError[] = "ENGINEERING_RASTER_REQUIRES_REGIONAL_OCR";

// The log lines of a task waiting for the PDF engine; doctool prints them as
// they are, the document page shows the user its own words for them.
inline constexpr char kWaitingForPdfEngineMessage[] = "Waiting for another PDF translation to release the PDF engine.";
inline constexpr char kPdfEngineAvailableMessage[] = "PDF engine is available; translation is starting.";

// True when the file name's suffix (after the last dot) is "pdf", any case.
bool isPdfPath(const QString &path);

// Holds nothing; create one per task or share one. execute() may run on
// several threads at once: all but one wait (in 100 ms slices that honour
// isCancelled) for the process-wide PDF job lock. Every failure comes back in
// the result, exceptions of the pipeline included.
class PdfDocumentEngine
{
public:
    using ProgressCallback = std::function<void(int percent, const QString &stage)>;
    using LogCallback = std::function<void(const QString &level, const QString &message)>;
    using CancelCallback = std::function<bool()>;

    // progress runs on the calling thread only. log may also be called from
    // the chat-completions client's worker threads, several at once: it must
    // be safe for that. Empty callbacks are skipped; an empty isCancelled
    // never cancels. diagnosticLog gets the "PDF PERF" and "PDF QUALITY" lines.
    DocumentTaskResult execute(const DocumentTaskConfig &config, const ProgressCallback &progress,
                               const LogCallback &log, const CancelCallback &isCancelled,
                               const LogCallback &diagnosticLog) const;
};

// For a published output: no review, and noTranslatedContent when nothing was
// translated or the engine did not succeed. Nothing when result is null or the
// output was not published.
void applyPublishedPdfCompletionPolicy(DocumentTaskResult *result, bool published, bool engineSucceeded,
                                       qint64 translatedUnits);

namespace detail {

// The "PDF QUALITY" lines of a run: the totals, then up to 20 regions that did
// not end translated, then how many were left out.
QStringList pdfQualityDiagnosticMessages(const plexa::translation::PdfTranslateResult &result);

} // namespace detail

} // namespace TelvoPdf
