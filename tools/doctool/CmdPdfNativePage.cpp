/*
 * Translates one page and, on success, writes a copy of the document with the result merged in.
 * The input bytes are opened twice: as a NativeStreamDocument, which does the merge, and as a
 * plain document, which supplies the page handle. Both work from the vector pdf, which must not
 * change in between. The order is fixed: start the PDF layer, open both, translate, close the page
 * and its document, print the report, then merge and write.
 */
#include "DocTool.h"
#include "PdfReportJson.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/NativeStreamPageTranslation.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QSaveFile>

// doctool pdf native-page: one page translated inside its own content stream
// through the PDF chat-completions client, printed as {"status","error",
// "report"}. Status 1 with a patch writes OUT with the patch merged. Exit 0
// for status 1, 1 for 2, 3 for 0 (no OUT). The key is read from the named
// environment variable and never printed.
namespace {

using namespace plexa::translation;

const char *const kPdfNativePageUsage
    = "pdf native-page --page N --endpoint URL --key-env NAME [--ca-file PEM] --from L --to L "
      "[--font FILE] [--strict] [--protect] IN OUT";
// Used when --font is absent or empty.
const char *const kPdfNativePageDefaultFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// An absent option and an empty value give the same empty string. runNativePage treats that as
// wrong usage for the address, the key name and the two languages, and as "use the default" for
// --font.
QString pdfNativePageFlagValue(const QStringList &flags, const QString &name)
{
    for (const QString &flag : flags)
        if (flag.startsWith(name + QLatin1Char('=')))
            return flag.mid(name.size() + 1);
    return {};
}

int pdfNativePageUsage()
{
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(kPdfNativePageUsage));
    return 2;
}

int runNativePage(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--strict"), QStringLiteral("--protect")},
        {QStringLiteral("--endpoint"), QStringLiteral("--key-env"), QStringLiteral("--ca-file"),
         QStringLiteral("--from"), QStringLiteral("--to"), QStringLiteral("--font")});
    const QString endpoint = pdfNativePageFlagValue(options.flags, QStringLiteral("--endpoint"));
    const QString keyEnv = pdfNativePageFlagValue(options.flags, QStringLiteral("--key-env"));
    const QString from = pdfNativePageFlagValue(options.flags, QStringLiteral("--from"));
    const QString to = pdfNativePageFlagValue(options.flags, QStringLiteral("--to"));
    // Pages count from 1 on the command line and 0 means that none was given, so anything below 1
    // is refused.
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page < 1 || endpoint.isEmpty()
        || keyEnv.isEmpty() || from.isEmpty() || to.isEmpty())
        return pdfNativePageUsage();
    const QString in = options.positional.at(0), out = options.positional.at(1);
    QString error;
    const QString caFile = pdfNativePageFlagValue(options.flags, QStringLiteral("--ca-file"));
    // Comes before the files are read and the client is made, so a bad certificate file ends the
    // command early.
    if (!caFile.isEmpty() && !ToolSupport::trustCaFile(caFile, &error)) {
        DocTool::printError(QStringLiteral("pdf native-page: ") + error);
        return 1;
    }
    std::vector<std::uint8_t> pdf, font;
    QString fontPath = pdfNativePageFlagValue(options.flags, QStringLiteral("--font"));
    if (fontPath.isEmpty())
        fontPath = QLatin1String(kPdfNativePageDefaultFont);
    if (!read_file_bytes(in.toStdString(), pdf)) {
        DocTool::printError(QStringLiteral("pdf native-page: cannot read ") + in);
        return 1;
    }
    // A missing font is the route's own answer ("output font is unavailable").
    read_file_bytes(fontPath.toStdString(), font);

    TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options clientOptions;
    clientOptions.endpoint = QUrl(endpoint);
    clientOptions.sourceLanguage = from;
    clientOptions.targetLanguage = to;
    // The option names an environment variable, which keeps the key itself out of the argument
    // list.
    clientOptions.apiKey = qgetenv(keyEnv.toLocal8Bit().constData());
    TelvoPdf::TelvoPdfDeepSeekLeaseClient client(clientOptions);

    // The languages go to the client as QString and to the page translation as std::string. Both
    // must come from the same two options, or the request and the run would disagree on the
    // direction.
    PdfTranslateOptions run;
    run.source_language = from.toStdString();
    run.target_language = to.toStdString();
    run.failure_policy = options.flags.contains(QStringLiteral("--strict")) ? 1 : 0;
    run.protect_tokens = options.flags.contains(QStringLiteral("--protect"));

    // Declared ahead of document, so it is also destroyed after it; the layer must be running for
    // as long as anything opened through it.
    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    NativeStreamDocument document;
    std::string message;
    if (!document.open(pdf, &message)) {
        DocTool::printError(QStringLiteral("pdf native-page: ") + QString::fromStdString(message));
        return 1;
    }
    // PDFium reads from the buffer it is given and makes no copy, so pdf must stay in place and
    // unchanged until close_document.
    plexa::pdfapi::Document *source = plexa::pdfapi::load_mem_document64(pdf.data(), pdf.size(), nullptr);
    // Page indices count from 0 here, so --page 3 loads index 2. Without a document the page is
    // null too, and one test below covers both failures.
    plexa::pdfapi::Page *page = source ? plexa::pdfapi::load_page(source, options.page - 1) : nullptr;
    if (!page) {
        // The page may be what failed, in which case the document is open and has to be closed
        // before leaving.
        if (source)
            plexa::pdfapi::close_document(source);
        DocTool::printError(QStringLiteral("pdf native-page: no page %1 in %2").arg(options.page).arg(in));
        return 1;
    }
    PdfTranslateResult result;
    PdfPageReport report;
    // Set from the same zero-based index that is passed to the translation, so the report counts
    // pages from 0.
    report.page = options.page - 1;
    NativeStreamPatch patch;
    std::vector<std::string> expected;
    const std::int32_t status = translate_native_stream_page(document, page, options.page - 1, client, run, font, {},
                                                             result, report, patch, expected, message);
    // The page goes before the document it belongs to. Both are closed right after the
    // translation, so the returns below need no cleanup of their own.
    plexa::pdfapi::close_page(page);
    plexa::pdfapi::close_document(source);

    // Printed before the merge, so the report is there even if merging or writing fails
    // afterwards.
    DocTool::printJsonLine(QJsonObject{{"status", status},
                                       {"error", QString::fromStdString(message)},
                                       {"report", DocTool::pdfPageReportJson(report)}});
    // Status 1 with an empty patch leaves OUT unwritten and still ends with exit code 0.
    if (status == 1 && !patch.pdf.empty()) {
        std::vector<std::uint8_t> merged;
        // Merges into the original bytes in pdf, with this one patch as the whole list.
        if (!document.merge(pdf, {patch}, &merged, &message)) {
            DocTool::printError(QStringLiteral("pdf native-page: ") + QString::fromStdString(message));
            return 1;
        }
        // QSaveFile writes to a temporary file and puts it in place of OUT on commit, so a failed
        // or short write leaves an existing OUT as it was. commit must therefore stay last in the
        // chain below.
        QSaveFile file(out);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(merged.data()), qint64(merged.size())) != qint64(merged.size())
            || !file.commit()) {
            DocTool::printError(QStringLiteral("pdf native-page: cannot write %1: %2").arg(out, file.errorString()));
            return 1;
        }
    }
    // Any status other than 1 and 2 gives 3, so a page left untranslated can be told from a
    // failure.
    return status == 1 ? 0 : status == 2 ? 1 : 3;
}

const bool pdfNativePageRegistered
    = DocTool::registerCommand("pdf", "native-page", kPdfNativePageUsage, &runNativePage);

} // namespace
