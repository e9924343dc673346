/*
 * Turns the command line into one translation run and streams its events. Settings are split
 * between two objects: run carries what the translator needs, and client carries the endpoint,
 * key, model and languages for the requests. Usage checks come first, then the CA file, the
 * endpoint and key, and the glossary, so a bad argument ends the command before the client exists.
 * The progress and log callbacks and the final result line share one mutex, which keeps their
 * output lines from mixing.
 */
#include "DocTool.h"
#include "GlossaryCsvFile.h"
#include "ModelAccess.h"
#include "OcrPageInput.h"
#include "PdfProviderJson.h"
#include "PdfReportJson.h"

#include "pdf/translation/PdfTranslator.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QJsonArray>

#include <mutex>

// doctool pdf pipeline: one PDF translated end to end through the PDF
// chat-completions client. Prints JSON Lines: {"event":"progress",...} per
// progress event, {"event":"log","level","message"} per client log line, and
// last {"event":"result",...} with every field of the run's result. Exit 0
// when the output was published, 1 otherwise (error on stderr), 2 usage.
namespace {

using namespace plexa::translation;

const char *const kPdfPipelineUsage
    = "pdf pipeline --endpoint URL --key-env NAME [--ca-file PEM] [--model M] --from L --to L [--channel N] "
      "[--models DIR] [--font FILE] [--glossary CSV] [--protect] [--review] [--strict] [--threshold X] "
      "[--ocr-cache DIR] [--allow-signed] [--qualify-scans] [--no-scanned] [--no-outline] "
      "[--allow-form-text] "
      "[--no-native] [--overwrite] IN OUT";

int pdfPipelineUsage()
{
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kPdfPipelineUsage));
    return 2;
}

QString pdfPipelineText(const std::string &value)
{
    return QString::fromStdString(value);
}

QJsonArray texts(const std::vector<std::string> &values)
{
    QJsonArray out;
    for (const std::string &value : values)
        out.append(pdfPipelineText(value));
    return out;
}

// Counts are cast to qint64 because QJsonValue has no constructor for unsigned 64-bit integers.
QJsonObject progressJson(const PdfTranslateProgress &p)
{
    return QJsonObject { { "event", "progress" }, { "stage", pdfPipelineText(p.stage) }, { "page", p.page },
        { "page_count", p.page_count }, { "done", qint64(p.done) }, { "total", qint64(p.total) },
        { "elapsed_seconds", p.elapsed_seconds }, { "message", pdfPipelineText(p.message) } };
}

// Builds the closing event. The counters take a detour through a temporary IsolatedTranslation so
// that one helper decides how they look in JSON.
QJsonObject pdfPipelineResultJson(const PdfTranslateResult &r)
{
    // Usage and diagnostics print as the provider subcommands print them.
    IsolatedTranslation counters;
    // Just these three fields are filled in; the rest keep their defaults, and nothing else is
    // taken from the helper's JSON.
    counters.usage = r.usage;
    counters.retry_usage = r.retry_usage;
    counters.diagnostics = r.diagnostics;
    const QJsonObject provider = DocTool::isolatedTranslationJson(counters);
    QJsonArray pages;
    for (const PdfPageReport &page : r.pages)
        pages.append(DocTool::pdfPageReportJson(page));
    // The three names looked up in provider must match the keys the helper writes. A missing key
    // yields an undefined value, and QJsonObject then leaves that field out of the line.
    return QJsonObject { { "event", "result" }, { "ok", r.ok }, { "rejection", r.rejection },
        { "output_path", pdfPipelineText(r.output_path) }, { "error", pdfPipelineText(r.error) },
        { "page_count", r.page_count }, { "scan_pages_rewritten", r.scan_pages_rewritten },
        { "regional_pages_rewritten", r.regional_pages_rewritten },
        { "regional_pages_patched", r.regional_pages_patched }, { "vector_pages", r.vector_pages },
        { "ocr_pages", r.ocr_pages }, { "ocr_cache_hit", r.ocr_cache_hit },
        { "review_required", r.review_required }, { "usage", provider.value("usage") },
        { "retry_usage", provider.value("retry_usage") }, { "diagnostics", provider.value("diagnostics") },
        { "translated_units", qint64(r.translated_units) }, { "preserved_units", qint64(r.preserved_units) },
        { "expected_preserved_units", qint64(r.expected_preserved_units) },
        { "removed_source_objects", qint64(r.removed_source_objects) },
        { "source_chars", qint64(r.source_chars) }, { "native_source_chars", qint64(r.native_source_chars) },
        { "ocr_source_chars", qint64(r.ocr_source_chars) },
        { "translated_chars", qint64(r.translated_chars) }, { "preflight_seconds", r.preflight_seconds },
        { "analysis_seconds", r.analysis_seconds }, { "ocr_seconds", r.ocr_seconds },
        { "ocr_rewrite_seconds", r.ocr_rewrite_seconds }, { "ocr_init_seconds", r.ocr_init_seconds },
        { "ocr_render_seconds", r.ocr_render_seconds }, { "ocr_detect_seconds", r.ocr_detect_seconds },
        { "ocr_structured_seconds", r.ocr_structured_seconds },
        { "ocr_recognize_seconds", r.ocr_recognize_seconds }, { "extraction_seconds", r.extraction_seconds },
        { "provider_seconds", r.provider_seconds }, { "layout_seconds", r.layout_seconds },
        { "write_seconds", r.write_seconds }, { "verify_seconds", r.verify_seconds },
        { "total_seconds", r.total_seconds }, { "completeness", r.completeness },
        { "output_reopened", r.output_reopened }, { "output_verified", r.output_verified },
        { "notes", texts(r.notes) }, { "pages", pages } };
}

int runPipeline(const QStringList &args)
{
    // Bare switches are listed here and options that take a value in the next list. A new option
    // needs an entry in one of them as well as in the usage text.
    const QStringList flags = {"--protect",       "--review",       "--strict",     "--allow-signed",
                               "--qualify-scans", "--no-scanned",   "--no-outline", "--allow-form-text",
                               "--no-native",     "--overwrite"};
    const QStringList values = {"--endpoint", "--key-env", "--ca-file",   "--model",     "--from", "--to",
                                "--channel",  "--models",  "--font",      "--glossary",  "--threshold",
                                "--ocr-cache"};
    const DocTool::Options options = DocTool::parseOptions(args, flags, values);
    // Takes the name without dashes, whereas has below compares the full "--name" text.
    auto value = [&options](const char *name) { return DocTool::flagValue(options.flags, name); };
    auto has = [&options](const char *name) { return options.flags.contains(QLatin1String(name)); };
    const QString endpoint = value("endpoint"), keyEnv = value("key-env");
    const QString from = value("from"), to = value("to");
    // --page is refused because a run always covers the whole document. The endpoint, key variable
    // and both languages have no default here, so an empty one is a usage error.
    if (!options.error.isEmpty() || options.page != 0 || options.positional.size() != 2 || endpoint.isEmpty()
        || keyEnv.isEmpty() || from.isEmpty() || to.isEmpty())
        return pdfPipelineUsage();

    PdfTranslateOptions run;
    run.source_language = from.toStdString();
    run.target_language = to.toStdString();
    // Left out, the channel keeps the default of PdfTranslateOptions. Given, it must be 0, 1 or 2:
    // "3" and "x" both end with the usage line.
    if (!value("channel").isEmpty()) {
        bool ok = false;
        run.channel = value("channel").toInt(&ok);
        if (!ok || run.channel < 0 || run.channel > 2)
            return pdfPipelineUsage();
    }
    // Only the number format is checked at this point; an absent threshold keeps the default.
    if (!value("threshold").isEmpty()) {
        bool ok = false;
        run.publication_threshold = value("threshold").toDouble(&ok);
        if (!ok)
            return pdfPipelineUsage();
    }
    // Unlike the channel and the threshold, these three are assigned even when the option is
    // absent, so the field then becomes an empty string.
    run.ocr_model_dir = value("models").toStdString();
    run.font_path = value("font").toStdString();
    run.ocr_cache_dir = value("ocr-cache").toStdString();
    run.protect_tokens = has("--protect");
    run.review_mode = has("--review");
    run.failure_policy = has("--strict") ? 1 : 0;
    run.allow_signed = has("--allow-signed");
    // Several switches from here on turn off something that is on by default, hence the negations.
    // --allow-form-text clears a refusal in the same way: without it refuse_form_text is true.
    run.allow_scanned_only = !has("--qualify-scans");
    run.translate_scanned_pages = !has("--no-scanned");
    run.outline_ocr = !has("--no-outline");
    run.refuse_form_text = !has("--allow-form-text");
    run.native_stream = !has("--no-native");
    run.overwrite = has("--overwrite");

    QString error;
    auto failed = [&error](const QString &message) {
        DocTool::printError(QStringLiteral("pdf pipeline: ") + message);
        return 1;
    };
    const QString caFile = value("ca-file");
    // Has to come before the client is built and starts sending requests. A CA file that cannot be
    // used ends the run here.
    if (!caFile.isEmpty() && !ToolSupport::trustCaFile(caFile, &error))
        return failed(error);
    ToolSupport::ModelAccess access; // checks the endpoint and the key's form
    // The object serves as a check; the client gets its key from the environment further down.
    if (!access.read(endpoint, keyEnv, &error))
        return failed(error);
    if (!value("glossary").isEmpty()) {
        GlossarySnapshot glossary;
        // The language pair is passed along with the file. A glossary that fails to load stops the
        // run instead of being skipped, since the translation would otherwise go ahead without the
        // requested terms.
        if (!ToolSupport::loadGlossaryCsv(value("glossary"), from, to, &glossary, &error))
            return failed(error);
        for (const GlossaryTerm &term : glossary.terms)
            run.glossary.emplace_back(term.sourceTerm.toStdString(), term.targetTerm.toStdString());
    }

    std::mutex printing; // the client logs from its worker threads too
    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options client;
    client.endpoint = QUrl(endpoint);
    // --key-env names a variable, so the key itself does not have to appear on the command line or
    // in the usage output.
    client.apiKey = qgetenv(keyEnv.toLocal8Bit().constData());
    // An absent --model leaves the default of the client options in place.
    if (!value("model").isEmpty())
        client.model = value("model");
    client.sourceLanguage = from;
    client.targetLanguage = to;
    // Both callbacks hold a reference to the local mutex, so they must not be called after this
    // function returns. The translator is declared after the mutex and is therefore destroyed
    // before it.
    client.log = [&printing](const QString &level, const QString &message) {
        std::lock_guard<std::mutex> lock(printing);
        DocTool::printJsonLine(QJsonObject{{"event", "log"}, {"level", level}, {"message", message}});
    };
    run.progress = [&printing](const PdfTranslateProgress &progress) {
        std::lock_guard<std::mutex> lock(printing);
        DocTool::printJsonLine(progressJson(progress));
    };
    const PdfTranslator translator(std::make_shared<TelvoPdf::TelvoPdfDeepSeekLeaseClient>(client));
    client.apiKey.fill('\0');
    // Returns when the run is over; progress and log lines are printed through the callbacks in
    // the meantime.
    const PdfTranslateResult result =
        translator.translate(options.positional.at(0).toStdString(), options.positional.at(1).toStdString(), run);
    {
        // Takes the lock like the callbacks do, in a block of its own so that it is released
        // before a failure is reported. The result line is printed for failed runs too, ahead of
        // the error message.
        std::lock_guard<std::mutex> lock(printing);
        DocTool::printJsonLine(pdfPipelineResultJson(result));
    }
    if (!result.ok)
        return failed(QString::fromStdString(result.error));
    return 0;
}

// The usage text doubles as the help text of the registered command.
const bool pdfPipelineRegistered
    = DocTool::registerCommand("pdf", "pipeline", kPdfPipelineUsage, &runPipeline);

} // namespace
