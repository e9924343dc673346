#include "DocTool.h"
#include "OcrPageInput.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/scan/ScanPdfRewriter.h"

#include <charconv>
#include <cstdio>
#include <string>

// doctool ocr rewrite IN.pdf OUT.pdf [--models DIR] [--font F] [--from L] [--to L] [--pages 1,3] [--all-kinds]
//     [--residual] [--evidence] [--review] [--allow-signed] [--overwrite] [--texts] [--progress] [--workers N]:
// rewrites the scanned pages of IN.pdf into OUT.pdf with editable text, as
// the PDF translator does. Prints
//   result<TAB>succeeded=0|1<TAB>pages=N<TAB>rewritten=R<TAB>preserved=P<TAB>init_s=S<TAB>total_s=S
// then "note<TAB>..." per note, every page's log as "OCR page N: LINE", with
// --texts "text<TAB>N<TAB>x0<TAB>y0<TAB>x1<TAB>y1<TAB>confidence<TAB>TEXT" per
// written text, and on failure a last line "error<TAB>..." (exit 1). With
// --progress, "progress<TAB>PAGE<TAB>STAGE<TAB>DONE<TAB>TOTAL" goes to stderr
// (pages from 1). --pages counts from 1; --all-kinds also rewrites pages that
// are not pure scans. --workers sets how many pages are read at once (by
// default as many as the cores and the memory budget allow).
namespace {

using namespace plexa::scan_pdf;

// Fixed notation with a '.', whatever the locale the application set.
std::string fixed(double value, int decimals)
{
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
    return std::string(buffer, end);
}

void printLine(std::FILE *stream, const std::string &line)
{
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
}

int runOcrRewrite(const QStringList &args)
{
    const QString usage = QStringLiteral(
        "usage: doctool ocr rewrite IN.pdf OUT.pdf [--models DIR] [--font F] [--from L] [--to L] [--pages 1,3] "
        "[--all-kinds] [--residual] [--evidence] [--review] [--allow-signed] [--overwrite] [--texts] [--progress] "
        "[--workers N]");
    const DocTool::Options options = DocTool::parseOptions(
        args,
        {QStringLiteral("--all-kinds"), QStringLiteral("--residual"), QStringLiteral("--evidence"),
         QStringLiteral("--review"), QStringLiteral("--allow-signed"), QStringLiteral("--overwrite"),
         QStringLiteral("--texts"), QStringLiteral("--progress")},
        {QStringLiteral("--models"), QStringLiteral("--font"), QStringLiteral("--from"), QStringLiteral("--to"),
         QStringLiteral("--pages"), QStringLiteral("--workers")});
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page != 0) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    const auto has = [&](const char *flag) { return options.flags.contains(QLatin1String(flag)); };

    RewriteOptions rewrite;
    rewrite.model_dir = DocTool::ocrModelsDir(options.flags).toStdString();
    rewrite.output_font_path = DocTool::flagValue(options.flags, "font").toStdString();
    const QString from = DocTool::flagValue(options.flags, "from");
    const QString to = DocTool::flagValue(options.flags, "to");
    if (!from.isEmpty())
        rewrite.source_language = from.toStdString();
    if (!to.isEmpty())
        rewrite.target_language = to.toStdString();
    const QString pages = DocTool::flagValue(options.flags, "pages");
    if (!pages.isEmpty()) {
        for (const QString &part : pages.split(QLatin1Char(','))) {
            bool ok = false;
            const int page = part.trimmed().toInt(&ok);
            if (!ok || page < 1) {
                DocTool::printError(QStringLiteral("--pages needs page numbers from 1, separated by commas"));
                return 2;
            }
            rewrite.pages.push_back(page - 1);
        }
    }
    const QString workers = DocTool::flagValue(options.flags, "workers");
    if (!workers.isEmpty()) {
        bool ok = false;
        const int count = workers.toInt(&ok);
        if (!ok || count < 1 || count > 64) {
            DocTool::printError(QStringLiteral("--workers needs a count from 1 to 64"));
            return 2;
        }
        rewrite.page_workers = count;
    }
    rewrite.scanned_pages_only = !has("--all-kinds");
    rewrite.residual_outline_ocr = has("--residual");
    rewrite.embedded_text_evidence = has("--evidence");
    rewrite.review_mode = has("--review");
    rewrite.allow_signed = has("--allow-signed");
    rewrite.overwrite = has("--overwrite");
    if (has("--progress"))
        rewrite.progress = [](int page, const std::string &stage, std::size_t done, std::size_t total) {
            printLine(stderr, "progress\t" + std::to_string(page + 1) + "\t" + stage + "\t" + std::to_string(done)
                                  + "\t" + std::to_string(total));
        };

    const RewriteResult result = ScanPdfRewriter().rewrite(options.positional.at(0).toStdString(),
                                                           options.positional.at(1).toStdString(), rewrite);
    printLine(stdout, "result\tsucceeded=" + std::to_string(int(result.succeeded)) + "\tpages="
                          + std::to_string(result.page_count) + "\trewritten=" + std::to_string(result.pages_rewritten)
                          + "\tpreserved=" + std::to_string(result.pages_preserved) + "\tinit_s="
                          + fixed(result.init_seconds, 3) + "\ttotal_s=" + fixed(result.total_seconds, 3));
    for (const std::string &note : result.notes)
        printLine(stdout, "note\t" + note);
    for (const PageRewriteReport &page : result.pages)
        for (const std::string &line : page.log)
            printLine(stdout, "OCR page " + std::to_string(page.page_index + 1) + ": " + line);
    if (has("--texts"))
        for (const PageRewriteReport &page : result.pages)
            for (const ReconstructedText &t : page.texts)
                printLine(stdout, "text\t" + std::to_string(page.page_index + 1) + "\t" + fixed(t.x0, 1) + "\t"
                                      + fixed(t.y0, 1) + "\t" + fixed(t.x1, 1) + "\t" + fixed(t.y1, 1) + "\t"
                                      + fixed(t.confidence, 3) + "\t" + t.text);
    if (!result.succeeded) {
        printLine(stdout, "error\t" + result.error);
        return 1;
    }
    return 0;
}

const bool ocrRewriteRegistered = DocTool::registerCommand("ocr", "rewrite",
    "ocr rewrite IN.pdf OUT.pdf [--models DIR] [--font F] [--from L] [--to L] [--pages 1,3] [--all-kinds] "
    "[--residual] [--evidence] [--review] [--allow-signed] [--overwrite] [--texts] [--progress] [--workers "
    "N]  "
    "rewrite scanned pages with editable text",
    &runOcrRewrite);

} // namespace
