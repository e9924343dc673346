/*
 * Runs one PDF translation task from its configuration to a finished result. The public entry
 * hands the real pipeline to a wrapper that turns exceptions into failed results; the task body
 * then checks lease, paths and OCR models, builds the pipeline options and the leased translation
 * client, and waits for the process-wide job lock. Only the pipeline run happens under that lock.
 * Afterwards its counters become diagnostic lines, usage totals, warnings and a final state:
 * published, kept for review, or failed. The helpers in the detail namespace do the path,
 * percentage, text and number conversions for those steps.
 */
#include "pdf/translation/engine/PdfDocumentEngine_p.h"

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace TelvoPdf {

namespace {

using plexa::translation::PdfTranslateOptions;
using plexa::translation::PdfTranslateProgress;
using plexa::translation::PdfTranslateResult;

const QString kInfo = QStringLiteral("INFO");
const QString kWarning = QStringLiteral("WARNING");
// Looked for around the application folder, before the developer folder below.
const QString kOcrModelFolder = QStringLiteral("pdf-ocr-models");
const QString kDeveloperModelFolder = QStringLiteral("tools/pdf_translate/model");
// Highest number of region lines in one quality report; the regions beyond it are only counted.
constexpr int kQualityDetailLimit = 20;

// Every message goes through one rule: sent trimmed, never blank.
void send(const PdfDocumentEngine::LogCallback &log, const QString &level, const QString &message)
{
    // An empty std::function throws when called, so a missing callback has to be caught here.
    if (!log)
        return;
    const QString trimmed = message.trimmed();
    // The test is on the trimmed text, so a message of spaces or line breaks alone is dropped.
    if (!trimmed.isEmpty())
        log(level, trimmed);
}

void report(const PdfDocumentEngine::ProgressCallback &progress, int percent, const QString &stage)
{
    if (progress)
        progress(percent, stage);
}

// Takes seconds. NaN, infinity and negative values print as 0.000, which also covers the
// differences in the OCR timing line, where measured parts can add up to more than their whole.
QString seconds(double value)
{
    return QString::number(std::isfinite(value) && value > 0 ? value : 0.0, 'f', 3);
}

// Takes milliseconds: 1500 prints as 1.500. The argument type alone picks the overload, so an
// integer that already holds seconds would come out a thousand times too small.
QString seconds(qint64 milliseconds)
{
    return seconds(double(milliseconds) / 1000.0);
}

QString count(std::uint64_t value)
{
    return QString::number(value);
}

// "PDF PERF <group> name=value name=value ..."; built by concatenation, as
// some lines hold more fields than QString::arg numbers.
QString keyValueLine(const QString &head, std::initializer_list<std::pair<const char *, QString>> fields)
{
    // Names and values are joined as they are, without quoting, so a value containing a space
    // would break the name=value form for whoever splits the line.
    QString line = head;
    for (const auto &[name, value] : fields)
        line += QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=') + value;
    return line;
}

// The pipeline counts in unsigned 64 bits and the task result in signed. A plain cast of a value
// above the signed maximum would turn negative, so it stops at the maximum instead.
qint64 capped(std::uint64_t value)
{
    constexpr auto most = std::uint64_t(std::numeric_limits<qint64>::max());
    return value > most ? std::numeric_limits<qint64>::max() : qint64(value);
}

// Same ceiling rule as above, for the fields that hold an int.
int cappedInt(std::uint64_t value)
{
    constexpr auto most = std::uint64_t(std::numeric_limits<int>::max());
    return value > most ? std::numeric_limits<int>::max() : int(value);
}

// The part of a total that is left after the retry share. With 1000 in all and 150 in retries it
// gives 850. If the retry share is the larger one the answer is 0, since the unsigned subtraction
// would otherwise wrap to a huge number.
qint64 firstPass(std::uint64_t all, std::uint64_t retry)
{
    return capped(all > retry ? all - retry : 0);
}

// The minimum is taken in 64 bits, before narrowing, so a large count ends at the 32-bit maximum
// and not at its low bits.
qint32 cut32(std::uint64_t value)
{
    return qint32(std::min<std::uint64_t>(value, std::uint64_t(std::numeric_limits<qint32>::max())));
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    // The comparison is made against max - b because a + b itself could wrap and then look small.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Works on a copy and changes only the success flag and the message, so whatever the caller had
// already filled in is passed on with the failure.
DocumentTaskResult failed(DocumentTaskResult result, const QString &message)
{
    result.success = false;
    result.errorMessage = message;
    return result;
}

// The task body between the early checks and the result; may throw whatever
// the pipeline or its services let through.
DocumentTaskResult runTask(const DocumentTaskConfig &config, const PdfDocumentEngine::ProgressCallback &progress,
                           const PdfDocumentEngine::LogCallback &log,
                           const PdfDocumentEngine::CancelCallback &isCancelled,
                           const PdfDocumentEngine::LogCallback &diagnosticLog, const detail::PdfPipelineRun &run,
                           const QElapsedTimer &total)
{
    DocumentTaskResult result;
    // An empty callback means the task cannot be cancelled.
    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };

    // The checks run from here in a fixed order and the first one that fails decides the message.
    // Nothing is written to disk before the output directory is created, so a bad lease, input or
    // output path leaves no trace.
    if (!detail::isUsablePdfCredential(config.credential, QDateTime::currentDateTimeUtc()))
        return failed(result, QStringLiteral("PDF translation requires a valid account DeepSeek credential lease."));
    if (cancelled())
        return failed(result, QStringLiteral("PDF translation was cancelled."));
    const QFileInfo input(config.inputPath);
    if (!input.isFile() || !input.isReadable())
        return failed(result, QStringLiteral("The PDF input is not readable."));
    const QFileInfo output(config.outputPath);
    // Any other spelling of the source (a link, "..", another case on a
    // case-blind volume) would let the translation replace it.
    if (detail::pdfPathsNameSameFile(input.absoluteFilePath(), output.absoluteFilePath()))
        return failed(result, QStringLiteral("The PDF output path must be different from the source file."));
    // exists() follows links and is false for a link whose target is gone. The extra isSymLink()
    // test makes such a link count as an existing output too.
    if ((output.exists() || output.isSymLink()) && !config.overwrite)
        return failed(result, QStringLiteral("The PDF output already exists; overwrite is disabled."));
    // Succeeds when the directory is already there, and creates missing parents. It comes after
    // the path checks so that a refused task does not leave an empty folder behind.
    if (!QDir().mkpath(output.absolutePath()))
        return failed(result, QStringLiteral("Could not create the PDF output directory."));

    // Values other than 1 and 2 fall back to 0, the channel without OCR, so the code below has
    // just three cases to deal with.
    const int channel = config.pdfTranslationChannel == 2 ? 2 : config.pdfTranslationChannel == 1 ? 1 : 0;
    const bool ocrChannel = channel != 0;
    QString modelDirectory;
    if (ocrChannel) {
        // Without an application object the folder name passed is empty, and so is the directory
        // that comes back.
        modelDirectory = detail::pdfOcrModelDirectory(
            QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
        // Only channel 1 stops when the model directory is absent; channel 2 goes on with the path
        // as it is. An empty path also fails isDir(), so channel 1 ends here as well when there is
        // no application object.
        if (channel == 1 && !QFileInfo(modelDirectory).isDir())
            return failed(result, QStringLiteral("Source PDF OCR model directory was not found: %1").arg(modelDirectory));
    }
    // Normalized once, so the pipeline options, the client and the log line all carry the same
    // language tag.
    const QString target = detail::normalizedPdfTargetLanguage(config.targetLanguage);

    // The percentage reported to the task never goes down; both adapters run
    // on this thread.
    int percent = 1;
    // A lower value repeats the old percentage with the new stage text: after 49, a report of 40
    // still shows 49. The variable is a plain int without a lock, so this must stay on the task's
    // own thread and must not be called from the client's log callback.
    const auto raise = [&percent, &progress](int value, const QString &stage) {
        percent = std::max(percent, std::clamp(value, 0, 100));
        report(progress, percent, stage);
    };

    // The progress callback set below refers to locals of this function, so these options must not
    // be used after it returns.
    PdfTranslateOptions options;
    options.source_language = config.sourceLanguage.toStdString();
    options.target_language = target.toStdString();
    options.glossary.clear();
    options.channel = channel;
    options.ocr_model_dir = modelDirectory.toStdString();
    // Scanned pages and OCR of outlines go together with the OCR channels; on channel 0 both are
    // off and the model directory is empty.
    options.translate_scanned_pages = ocrChannel;
    options.allow_scanned_only = false;
    options.outline_ocr = ocrChannel;
    options.protect_tokens = false;
    options.font_path.clear();
    options.ocr_cache_dir.clear();
    options.allow_signed = false;
    // Passed on as well as checked above, because the output can appear between that check and the
    // moment the pipeline publishes.
    options.overwrite = config.overwrite;
    options.failure_policy = 0;
    options.publication_threshold = 0.8;
    // Lets a run that is not ok still leave a translation under a review name. The handling of
    // failed runs further down depends on this to find a copy to hand out.
    options.review_mode = true;
    options.refuse_form_text = true;
    options.native_stream = true;
    // Staged files go to the private cache, beside the Office writer's.
    if (const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation); !cache.isEmpty())
        options.write_folder = QDir(cache).filePath(QStringLiteral("pdf-writes")).toStdString();
    // Holds raise and log by reference. The stage step supplies percentage and label, while the
    // optional message goes to the log only.
    options.progress = [&raise, &log](const PdfTranslateProgress &event) {
        const detail::PdfStageStep step = detail::pdfStageStep(event);
        raise(step.percent, step.stage);
        if (!event.message.empty())
            send(log, kInfo, QStringLiteral("[PDF source engine] %1").arg(fromUtf8(event.message)));
    };

    send(log, kInfo, QStringLiteral("Using embedded source Nerida PDF Translate engine."));
    // An OCR channel with an empty directory is logged as unavailable; channel 0 is logged as
    // disabled, whatever is installed.
    const QString modelText = !ocrChannel               ? QStringLiteral("disabled")
                              : modelDirectory.isEmpty() ? QStringLiteral("unavailable")
                                                         : modelDirectory;
    // A password in the lease URL stays out of the log.
    send(log, kInfo,
         QStringLiteral("PDF source-engine options: source=%1 target=%2 model=%3 baseUrl=%4 channel=%5 ocrModel=%6 "
                        "overwrite=%7 protection=off")
             .arg(config.sourceLanguage, target, config.credential.model,
                  config.credential.chatCompletionsUrl.toString(QUrl::RemovePassword), detail::pdfChannelName(channel),
                  modelText, config.overwrite ? QStringLiteral("on") : QStringLiteral("off")));
    report(progress, percent, QStringLiteral("Preparing PDF translation"));

    // Like the pipeline options, the callbacks stored here refer to locals and to the caller's
    // callbacks, so the client must be gone before this function returns.
    TelvoPdfDeepSeekLeaseClient::Options clientOptions;
    clientOptions.apiKey = config.credential.apiKey;
    clientOptions.endpoint = config.credential.chatCompletionsUrl;
    clientOptions.model = config.credential.model;
    clientOptions.sourceLanguage = config.sourceLanguage;
    clientOptions.targetLanguage = target;
    clientOptions.leaseExpiresAt = config.credential.expiresAt;
    // Passed on unchecked: the client clamps it to 1 to 4 itself.
    clientOptions.concurrency = config.processingConcurrency;
    if (log)
        clientOptions.log = [&log](const QString &level, const QString &message) { send(log, level, message); };
    // Counts unique entries rather than batches or units, so cached and repeated texts do not
    // distort the share done. It lands in the same 40 to 74 range as the pipeline's own translate
    // stage, and raise keeps the larger of the two.
    clientOptions.progress = [&raise](int, std::size_t, std::size_t, std::size_t uniqueDone, std::size_t unique,
                                      std::size_t, std::size_t) {
        raise(detail::pdfBatchPercent(uniqueDone, unique), QStringLiteral("Translating PDF text"));
    };

    QElapsedTimer queue;
    queue.start();
    // Tried once without waiting, so the waiting messages appear only when another job really
    // holds the lock.
    std::unique_lock<std::timed_mutex> lock(detail::pdfJobMutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        send(log, kInfo, QString::fromLatin1(kWaitingForPdfEngineMessage));
        raise(1, QStringLiteral("Waiting for PDF engine"));
        // Waits in slices of 100 ms because a blocking lock could not notice cancellation. A
        // cancelled task therefore leaves the queue within about one slice.
        while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
            if (cancelled())
                return failed(result, QStringLiteral("PDF translation was cancelled while waiting for the PDF engine."));
        }
        send(log, kInfo, QString::fromLatin1(kPdfEngineAvailableMessage));
    }
    // Taken right after the lock is owned, so it covers only the wait, which the timing line then
    // shows apart from the total wall time.
    const qint64 queueMs = queue.elapsed();
    // The user may have cancelled during the last slice, in which the lock was won; asking again
    // here avoids starting the costly run for nothing.
    if (cancelled())
        return failed(result, QStringLiteral("PDF translation was cancelled."));

    PdfTranslateResult run_result;
    {
        // Created under the lock, so tasks still waiting in the queue hold no worker threads. The
        // pointer is moved into the run, which leaves no reference to the client here. If the run
        // throws, the unique_lock releases the mutex while the exception leaves this function.
        auto client = std::make_shared<TelvoPdfDeepSeekLeaseClient>(std::move(clientOptions));
        run_result = run(std::move(client), input.absoluteFilePath().toStdString(), output.absoluteFilePath().toStdString(),
                         options);
    }
    // Released before the diagnostics and the result are put together, so that a waiting job need
    // not wait for them.
    lock.unlock();

    // Written before success is looked at, so failed runs leave their timings and quality details
    // too.
    for (const QString &line : detail::pdfPerfDiagnosticMessages(run_result, total.elapsed(), queueMs, channel))
        send(diagnosticLog, kInfo, line);
    // The trailing space in the prefix matters: it picks the lines of unexpectedly preserved
    // regions, but not the closing "preserved_details_omitted" line, which stays at info level
    // like the summary and the expected-preserved lines.
    for (const QString &line : detail::pdfQualityDiagnosticMessages(run_result))
        send(diagnosticLog, line.startsWith(QLatin1String("PDF QUALITY preserved ")) ? kWarning : kInfo, line);

    const PdfTranslateResult &r = run_result;
    result.outputPath = fromUtf8(r.output_path);
    result.aiUsage = detail::pdfAiUsageSummary(r, config);
    // Summed with saturation first and cut to 32 bits after, so neither step can wrap.
    result.textUnits = cut32(saturatingSum(r.translated_units, r.preserved_units));
    result.apiUnits = cut32(r.translated_units);
    result.cacheHits = r.ocr_cache_hit ? 1 : 0;
    result.sourceCharacters = capped(r.source_chars);
    // With 1000 source and 900 translated characters this is 100, and the ratio below is 0.1. More
    // translated than source characters gives 0. The ratio stays within 0 to 1, and an empty
    // source gives 0.0 instead of a division by zero.
    result.untranslatedCharacters = firstPass(r.source_chars, r.translated_chars);
    result.untranslatedRatio =
        result.sourceCharacters < 1 ? 0.0 : double(result.untranslatedCharacters) / double(result.sourceCharacters);
    detail::appendPdfWarnings(r, &result.warnings);

    // A failed run is a failure with its first cause. Where review mode kept
    // a translation under the review name instead of the output (below the
    // publication threshold), the task ends with that copy as its output and
    // needs review, the cause kept as its error: nothing stands at the
    // output's own name.
    if (!r.ok) {
        // The two rejection codes are replaced by fixed error constants instead of the pipeline's
        // own text; other codes keep that text.
        result.errorMessage = r.rejection == 2   ? QLatin1String(kEngineeringRasterRequiresOcrError)
                              : r.rejection == 1 ? QLatin1String(kUnsupportedScannedOnlyPdfError)
                                                 : fromUtf8(r.error);
        const QString review = fromUtf8(r.review_path);
        // All four conditions are needed for a review result: the run asks for it, names a copy,
        // the copy is really a file, and at least one unit was translated. Otherwise the result
        // goes back with its error and the usage and warnings gathered so far.
        if (!r.review_required || review.isEmpty() || !QFileInfo(review).isFile() || r.translated_units < 1)
            return result;
        // Replaces the output path set earlier, so the caller opens the copy that exists.
        result.outputPath = review;
        result.needsReview = true;
        result.reviewNotes = {result.errorMessage};
        result.success = true;
        result.elapsedMs = total.elapsed();
        report(progress, 100, QStringLiteral("Completed"));
        return result;
    }
    const QFileInfo published(result.outputPath);
    // The run's word is not enough: success also needs a regular file at the reported path.
    const bool isPublished = !result.outputPath.isEmpty() && published.isFile();
    if (!isPublished)
        return failed(result, QStringLiteral("Source PDF engine finished but output was not found: %1").arg(result.outputPath));
    // Must follow the file check, as it clears the review state only for a published result.
    applyPublishedPdfCompletionPolicy(&result, isPublished, r.ok, capped(r.translated_units));

    QFile file(result.outputPath);
    // Adds owner read and write to the permissions the file already has, without taking any away.
    file.setPermissions(file.permissions() | QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    result.success = true;
    result.elapsedMs = total.elapsed();
    result.warnings.append(QStringLiteral("PDF translated by embedded source Nerida PDF Translate engine."));
    report(progress, 100, QStringLiteral("Completed"));
    return result;
}

} // namespace

// Looks at the name only, after its last dot: "a.PDF" passes, "a.pdf.txt" does not. The file is
// not opened and need not exist.
bool isPdfPath(const QString &path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
}

DocumentTaskResult PdfDocumentEngine::execute(const DocumentTaskConfig &config, const ProgressCallback &progress,
                                              const LogCallback &log, const CancelCallback &isCancelled,
                                              const LogCallback &diagnosticLog) const
{
    // Only the pipeline function is fixed here. Passing it as an argument lets the same task code
    // run with another one, for example in a test.
    return detail::executePdfTask(config, progress, log, isCancelled, diagnosticLog, &detail::runPdfPipeline);
}

void applyPublishedPdfCompletionPolicy(DocumentTaskResult *result, bool published, bool engineSucceeded,
                                       qint64 translatedUnits)
{
    // A null or unpublished result is left exactly as it was, including its review notes.
    if (!result || !published)
        return;
    result->needsReview = false;
    result->reviewNotes.clear();
    // A file can be published with nothing translated in it, for example when all units were
    // preserved. This flag tells that case apart from a normal translation.
    result->noTranslatedContent = translatedUnits <= 0 || !engineSucceeded;
}

namespace detail {

DocumentTaskResult executePdfTask(const DocumentTaskConfig &config, const PdfDocumentEngine::ProgressCallback &progress,
                                  const PdfDocumentEngine::LogCallback &log,
                                  const PdfDocumentEngine::CancelCallback &isCancelled,
                                  const PdfDocumentEngine::LogCallback &diagnosticLog, const PdfPipelineRun &run)
{
    QElapsedTimer total;
    // Started here and handed to the task body, so the elapsed time of a throw and that of a
    // normal end count from the same moment.
    total.start();
    // The scheduler needs an end for every task: a throw (memory exhausted on
    // a hostile file, an error the pipeline let through) becomes a failure.
    // The job lock is released on the way out.
    QString reason;
    try {
        return runTask(config, progress, log, isCancelled, diagnosticLog, run, total);
    } catch (const std::exception &error) {
        // The text of an exception is in the local 8-bit encoding, unlike the pipeline's own
        // strings, which are read as UTF-8.
        reason = QString::fromLocal8Bit(error.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    // The task body's partial result is lost with the exception, so a new one is filled with just
    // the reason and the time.
    DocumentTaskResult result;
    result.errorMessage = QStringLiteral("PDF translation failed: ") + reason;
    result.elapsedMs = total.elapsed();
    return result;
}

std::timed_mutex &pdfJobMutex()
{
    // Created on the first call, which the language makes thread-safe, and then shared by later
    // callers. It is timed so that waiting tasks can look for cancellation in between.
    static std::timed_mutex mutex;
    return mutex;
}

bool isUsablePdfCredential(const DeepSeekCredentialSnapshot &credential, const QDateTime &nowUtc)
{
    if (credential.apiKey.isEmpty() || !credential.chatCompletionsUrl.isValid()
        || credential.chatCompletionsUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return false;
    // A lease without a valid expiry time is not checked for age. Otherwise more than 60 seconds
    // must remain: with exactly 60 left the comparison is false and the lease is refused. Both
    // times are compared as instants, so the expiry may be in another time zone.
    return !credential.expiresAt.isValid() || nowUtc.addSecs(60) < credential.expiresAt;
}

QString pdfChannelName(int channel)
{
    return channel == 2   ? QStringLiteral("smart")
           : channel == 1 ? QStringLiteral("vector+regional-ocr")
                          : QStringLiteral("vector-only");
}

QString normalizedPdfTargetLanguage(const QString &language)
{
    // A blank language and the tags zh, zh-Hans and zh-CN, in either case, become zh-CN. Others,
    // such as zh-TW, pass through with only the outer spaces removed.
    const QString trimmed = language.trimmed();
    if (trimmed.isEmpty() || trimmed.compare(QLatin1String("zh"), Qt::CaseInsensitive) == 0
        || trimmed.compare(QLatin1String("zh-Hans"), Qt::CaseInsensitive) == 0
        || trimmed.compare(QLatin1String("zh-CN"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("zh-CN");
    return trimmed;
}

QString pdfOcrModelDirectory(const QString &applicationDir)
{
    // Without an application object there is no application folder; the
    // current folder must not stand in for it.
    if (applicationDir.isEmpty())
        return {};
    const QDir application(applicationDir);
    // In order of preference: the resources folder of an application bundle, beside the program,
    // then one level up.
    const QString bundleCandidates[] = {
        application.filePath(QStringLiteral("../Resources/") + kOcrModelFolder),
        application.filePath(kOcrModelFolder),
        application.filePath(QStringLiteral("../") + kOcrModelFolder),
    };
    const auto absolute = [](const QString &candidate) { return QDir::cleanPath(QFileInfo(candidate).absoluteFilePath()); };
    // The first place is the default, so that there is still a definite path to return when none
    // of them exists.
    QString bundle = absolute(bundleCandidates[0]);
    for (const QString &candidate : bundleCandidates) {
        if (QFileInfo::exists(candidate)) {
            bundle = absolute(candidate);
            break;
        }
    }
    // An existing bundle folder wins over the developer folders, since it stands first.
    const QString finalCandidates[] = {
        bundle,
        application.filePath(kDeveloperModelFolder),
        application.filePath(QStringLiteral("../") + kDeveloperModelFolder),
    };
    for (const QString &candidate : finalCandidates) {
        if (QFileInfo::exists(candidate))
            return absolute(candidate);
    }
    // Nothing was found. The path returned does not exist, but it lets the caller's error message
    // say where the models were expected; callers have to check it themselves.
    return bundle;
}

bool pdfPathsNameSameFile(const QString &a, const QString &b)
{
    // Comparing cleaned absolute paths settles plain spellings such as "a/../b.pdf" against
    // "b.pdf" without needing either file to exist.
    if (QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath()))
        return true;
    // With an error code the call below reports trouble instead of throwing, so an output that
    // does not exist yet is no error for the task.
    std::error_code failed;
    // Asks the file system whether both names lead to the same file, which finds symbolic links,
    // hard links and names differing only in case on a volume that ignores it.
    const bool same = std::filesystem::equivalent(std::filesystem::path(QFile::encodeName(a).toStdString()),
                                                  std::filesystem::path(QFile::encodeName(b).toStdString()), failed);
    // Any error counts as different files, the normal answer for a new output.
    return !failed && same;
}

PdfStageStep pdfStageStep(const PdfTranslateProgress &progress)
{
    const QString stage = fromUtf8(progress.stage).toLower();
    // Share of the current step, held within 0 to 1; an unknown total of 0 counts as no progress.
    double f = progress.total > 0 ? std::clamp(double(progress.done) / double(progress.total), 0.0, 1.0) : 0.0;
    // With page data the share is that of the whole document. Pages count from 0: page 2 of 4,
    // half done, gives (2 + 0.5) / 4 = 0.625, so the translate stage shows 40 + 21 = 61. A page
    // number past the end is treated as the last page, which keeps the share at 1 or below.
    if (progress.page >= 0 && progress.page_count > 0)
        f = (double(std::min(progress.page_count - 1, progress.page)) + f) / double(progress.page_count);
    const auto nearest = [](double x) { return int(std::lround(x)); };

    // Each stage has its own stretch of the scale, and the stretches rise in pipeline order
    // without overlapping: analysis ends at 14, OCR at 30, extraction at 39, translation at 74,
    // layout at 89. An unknown stage shows 10 and its own lower-cased name; as the caller keeps
    // the highest percentage, it cannot move the bar back.
    PdfStageStep step;
    if (stage == QLatin1String("preflight"))
        step = {3, QStringLiteral("Preparing PDF translation")};
    else if (stage == QLatin1String("analyze"))
        step = {4 + nearest(10 * f), QStringLiteral("Analyzing PDF pages")};
    else if (stage == QLatin1String("ocr"))
        step = {15 + nearest(15 * f), QStringLiteral("Running PDF OCR")};
    else if (stage == QLatin1String("extract"))
        step = {31 + nearest(8 * f), QStringLiteral("Extracting PDF text")};
    else if (stage == QLatin1String("translate"))
        step = {40 + nearest(34 * f), QStringLiteral("Translating PDF text")};
    else if (stage == QLatin1String("layout"))
        step = {75 + nearest(14 * f), QStringLiteral("Writing PDF layout")};
    else if (stage == QLatin1String("verify"))
        step = {94, QStringLiteral("Verifying output PDF")};
    else if (stage == QLatin1String("complete"))
        step = {100, QStringLiteral("Completed")};
    else
        step = {10, stage};
    step.percent = std::clamp(step.percent, 0, 100);
    return step;
}

int pdfBatchPercent(std::size_t uniqueDone, std::size_t unique)
{
    // No entries means no share to compute, so the start of the range is returned and the division
    // by zero avoided.
    if (unique == 0)
        return 40;
    // 5 of 20 entries give 34 * 0.25 = 8.5, rounded to 9, so 49; all entries give 74, where the
    // translate stage ends too.
    return 40 + int(std::lround(34 * std::clamp(double(uniqueDone) / double(unique), 0.0, 1.0)));
}

QStringList pdfPerfDiagnosticMessages(const PdfTranslateResult &r, qint64 engineWallMs, qint64 queueMs, int channel)
{
    // The parts of the OCR rewrite that are timed separately. What the rewrite took beyond them is
    // printed as rewrite_other, and OCR time outside the rewrite as orchestration; the formatter
    // shows a negative rest as 0.000.
    const double ocrParts =
        r.ocr_init_seconds + r.ocr_render_seconds + r.ocr_detect_seconds + r.ocr_structured_seconds + r.ocr_recognize_seconds;
    // A hit is reported first, whatever the channel. Without one, the OCR channels say disabled
    // and channel 0 says not-used.
    const QString cache = r.ocr_cache_hit                   ? QStringLiteral("hit")
                          : (channel == 1 || channel == 2) ? QStringLiteral("disabled")
                                                           : QStringLiteral("not-used");
    const auto &d = r.diagnostics;
    // Three lines in a fixed order: timings, OCR parts, provider counters. Adding a field needs
    // only another name and value pair, as the line builder sets no limit.
    return {
        keyValueLine(QStringLiteral("PDF PERF timing_s"),
                     {{"engine_wall", seconds(engineWallMs)},
                      {"queue", seconds(queueMs)},
                      {"total", seconds(r.total_seconds)},
                      {"preflight", seconds(r.preflight_seconds)},
                      {"analysis", seconds(r.analysis_seconds)},
                      {"ocr", seconds(r.ocr_seconds)},
                      {"extraction", seconds(r.extraction_seconds)},
                      {"provider", seconds(r.provider_seconds)},
                      {"layout", seconds(r.layout_seconds)},
                      {"write", seconds(r.write_seconds)},
                      {"verify", seconds(r.verify_seconds)}}),
        keyValueLine(QStringLiteral("PDF PERF ocr_s"),
                     {{"pages", QString::number(r.ocr_pages)},
                      {"cache", cache},
                      {"rewrite", seconds(r.ocr_rewrite_seconds)},
                      {"init", seconds(r.ocr_init_seconds)},
                      {"render", seconds(r.ocr_render_seconds)},
                      {"detect", seconds(r.ocr_detect_seconds)},
                      {"structured", seconds(r.ocr_structured_seconds)},
                      {"recognize", seconds(r.ocr_recognize_seconds)},
                      {"rewrite_other", seconds(r.ocr_rewrite_seconds - ocrParts)},
                      {"orchestration", seconds(r.ocr_seconds - r.ocr_rewrite_seconds)}}),
        keyValueLine(QStringLiteral("PDF PERF provider"),
                     {{"client_calls", count(d.client_calls)},
                      {"submitted_units", count(d.submitted_units)},
                      {"unique_units", count(d.unique_units)},
                      {"memory_cache_hits", count(d.memory_cache_hits)},
                      {"duplicate_units", count(d.duplicate_units)},
                      {"base_batches", count(d.base_batches)},
                      {"accepted_partial_units", count(d.accepted_partial_units)},
                      {"attempts", count(d.attempts)},
                      {"attempt_s_sum", seconds(d.attempt_seconds)},
                      {"transport_retries", count(d.transport_retries)},
                      {"compatibility_fallbacks", count(d.compatibility_fallbacks)},
                      {"repair_requests", count(d.repair_requests)},
                      {"repair_units", count(d.repair_units)},
                      {"repair_missing", count(d.repair_missing)},
                      {"repair_blank", count(d.repair_blank)},
                      {"repair_incomplete", count(d.repair_incomplete)},
                      {"isolation_calls", count(d.isolation_calls)},
                      {"isolation_splits", count(d.isolation_splits)},
                      {"isolation_resubmitted_units", count(d.isolation_resubmitted_units)},
                      {"isolation_pruned_units", count(d.isolation_pruned_units)},
                      {"usage_requests", count(r.usage.requests)},
                      {"network_sessions", count(d.network_sessions)},
                      {"session_reuse_batches", count(d.session_reuse_batches)},
                      {"terminal_partial_units", count(d.terminal_partial_units)},
                      {"terminal_failure_units", count(d.terminal_failure_units)},
                      {"final_rescue_requests", count(d.final_rescue_requests)},
                      {"final_rescue_units", count(d.final_rescue_units)},
                      {"final_rescue_success_units", count(d.final_rescue_success_units)},
                      {"final_rescue_mixed", count(d.final_rescue_mixed)},
                      {"final_rescue_rejected_unchanged", count(d.final_rescue_rejected_unchanged)},
                      {"final_rescue_rejected_no_target", count(d.final_rescue_rejected_no_target)},
                      {"final_rescue_rejected_change", count(d.final_rescue_rejected_change)},
                      {"final_rescue_skipped_entity", count(d.final_rescue_skipped_entity)}}),
    };
}

QString cleanPdfQualityText(const std::string &text, int limit)
{
    QString cleaned = fromUtf8(text);
    // Control characters, line breaks among them, become spaces, so document text cannot split a
    // log line. The simplified() call that follows then joins runs of spaces and trims the ends.
    for (QChar &c : cleaned) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    cleaned = cleaned.simplified();
    // Backslashes are doubled before quotes are escaped. The other way round, the backslash put
    // before each quote would be doubled as well and the quote would end the field.
    cleaned.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    cleaned.replace(QLatin1Char('"'), QLatin1String("\\\""));
    // The limit applies to the escaped text, so each escaped character uses two places of it.
    if (cleaned.size() <= limit)
        return cleaned;
    // Keeps the index limit - 4 below from going negative. The answer is then three dots, even for
    // a limit under 3.
    if (limit < 4)
        return QStringLiteral("...");
    // Leaves room for the dots without cutting a surrogate pair in half. With a limit of 80, 77
    // units are kept; if the unit at index 76 is the first half of a pair, only 76 are.
    const qsizetype keep = cleaned.at(limit - 4).isHighSurrogate() ? limit - 4 : limit - 3;
    return cleaned.left(keep) + QStringLiteral("...");
}

AiBudgetUsageSummary pdfAiUsageSummary(const PdfTranslateResult &r, const DocumentTaskConfig &config)
{
    AiBudgetUsageSummary summary;
    summary.budgetKey = config.aiBudgetContext.budgetKey;
    summary.operationId = config.aiBudgetContext.operationId;
    summary.scene = config.aiBudgetContext.scene;
    // A negative number of units in the task's budget context is taken as 0.
    summary.billableUnits = std::max<qint64>(0, config.aiBudgetContext.billableUnits);
    summary.policyVersion = config.credential.policy.version.trimmed();
    // Stands in when the lease names no policy version, so the field is not left blank.
    if (summary.policyVersion.isEmpty())
        summary.policyVersion = QStringLiteral("local-failsafe-v1");
    summary.keyAlias = config.credential.keyAlias.trimmed();
    summary.poolId = config.credential.poolId.trimmed();

    const auto &all = r.usage;
    const auto &retry = r.retry_usage;
    // The run's usage is treated as including the retries, so the first pass is the difference and
    // each token is counted once: 1000 tokens in all with 150 in retries are reported as 850 and
    // 150.
    summary.firstPassActualTokens = firstPass(all.total_tokens, retry.total_tokens);
    summary.firstPassInputTokens = firstPass(all.prompt_tokens, retry.prompt_tokens);
    summary.firstPassOutputTokens = firstPass(all.completion_tokens, retry.completion_tokens);
    summary.firstPassCacheHitTokens = firstPass(all.prompt_cache_hit_tokens, retry.prompt_cache_hit_tokens);
    summary.firstPassCacheMissTokens = firstPass(all.prompt_cache_miss_tokens, retry.prompt_cache_miss_tokens);
    summary.retryActualTokens = capped(retry.total_tokens);
    summary.retryInputTokens = capped(retry.prompt_tokens);
    summary.retryOutputTokens = capped(retry.completion_tokens);
    summary.retryCacheHitTokens = capped(retry.prompt_cache_hit_tokens);
    summary.retryCacheMissTokens = capped(retry.prompt_cache_miss_tokens);
    summary.retryRequests = cappedInt(retry.requests);
    summary.retryUnits = cappedInt(retry.units);
    summary.detailObserved = all.cache_consistent;
    // Figures that do not agree about the cache make the detail incomplete only if requests were
    // made; a run without requests is not marked for that reason.
    summary.detailIncomplete = all.incomplete || (all.requests > 0 && !all.cache_consistent);
    summary.detailedTokenUsageReporting = config.credential.policy.detailedTokenUsageReporting;
    return summary;
}

void appendPdfWarnings(const PdfTranslateResult &r, QStringList *warnings)
{
    // Repeated notes are added once, also against warnings already in the list. The list pointer
    // must not be null.
    for (const std::string &note : r.notes) {
        const QString text = fromUtf8(note);
        if (!warnings->contains(text))
            warnings->append(text);
    }
    for (const auto &page : r.pages) {
        // The pipeline counts pages from 0, the warnings from 1.
        const int number = page.page + 1;
        for (const std::string &note : page.notes) {
            const QString text = fromUtf8(note);
            const QString shortForm = QStringLiteral("page %1: %2").arg(number).arg(text);
            const QString longForm = QStringLiteral("PDF page %1: %2").arg(number).arg(text);
            // A note of the whole document may already name the page in the short form. Both
            // spellings are looked up, so the same remark is not shown twice; this relies on the
            // document's notes being added first.
            if (!warnings->contains(shortForm) && !warnings->contains(longForm))
                warnings->append(longForm);
        }
    }
}

QStringList pdfQualityDiagnosticMessages(const PdfTranslateResult &r)
{
    QStringList lines;
    // The summary line comes first, even for a run without pages. A completeness of 0.9534 prints
    // as 95.34; values that are not finite print as 0.00, and others are held within 0 to 100.
    lines.append(QStringLiteral("PDF QUALITY translated_units=%1 preserved_units=%2 expected_preserved_units=%3 "
                                "source_chars=%4 translated_chars=%5 completeness_pct=%6")
                     .arg(count(r.translated_units), count(r.preserved_units), count(r.expected_preserved_units),
                          count(r.source_chars), count(r.translated_chars),
                          QString::number(std::clamp(std::isfinite(r.completeness) ? r.completeness : 0.0, 0.0, 1.0)
                                              * 100.0,
                                          'f', 2)));
    int counted = 0;
    for (const auto &page : r.pages) {
        for (const auto &region : page.regions) {
            if (region.status == plexa::translation::region_translated)
                continue;
            // Counting goes on past the limit without adding lines, so the number left out is
            // known at the end. Expected and unexpected regions share the one limit.
            if (++counted > kQualityDetailLimit)
                continue;
            // Decides the word after "PDF QUALITY", and through it the level at which the task
            // logs the line.
            const bool expected = region.status == plexa::translation::region_expected_preserved;
            // Even id and status are cleaned, so no field can break the line. The page is widened
            // to 64 bits before 1 is added, so the largest page number cannot overflow.
            QString line = QStringLiteral("PDF QUALITY ") + (expected ? QStringLiteral("expected-preserved")
                                                                      : QStringLiteral("preserved"))
                           + QStringLiteral(" page=") + QString::number(qint64(page.page) + 1)
                           + QStringLiteral(" region=") + cleanPdfQualityText(region.id, 80)
                           + QStringLiteral(" status=") + cleanPdfQualityText(region.status, 64)
                           + QStringLiteral(" source=\"") + cleanPdfQualityText(region.source, 160)
                           + QLatin1Char('"');
            if (!region.candidate.empty())
                line += QStringLiteral(" candidate=\"") + cleanPdfQualityText(region.candidate, 160) + QLatin1Char('"');
            if (!region.detail.empty())
                line += QStringLiteral(" error=\"") + cleanPdfQualityText(region.detail, 240) + QLatin1Char('"');
            lines.append(line);
        }
    }
    // With 27 regions not translated there are 20 detail lines, and this one says that 7 were
    // omitted.
    if (counted > kQualityDetailLimit)
        lines.append(QStringLiteral("PDF QUALITY preserved_details_omitted=%1 limit=%2")
                         .arg(counted - kQualityDetailLimit)
                         .arg(kQualityDetailLimit));
    return lines;
}

} // namespace detail

} // namespace TelvoPdf
