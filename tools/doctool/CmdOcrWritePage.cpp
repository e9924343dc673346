/*
 * Rewrites a single page of a PDF and leaves the outcome in one RewriteResult, which is filled
 * step by step and printed by finish. Control runs from path checks through rendering, reading the
 * texts, choosing a font, filtering the texts and cleaning the raster to writing the page and
 * publishing. The order matters: the texts are read against the raster, the layout filter needs
 * the loaded font, and the page is written from the cleaned raster. Command-line mistakes exit
 * with 2 and later failures with 1.
 */
#include "DocTool.h"
#include "OcrPageInput.h"

#include "pdf/ocr/scan/OutputPublication.h"
#include "pdf/ocr/scan/PageWriting.h"
#include "pdf/ocr/scan/TextMasks.h"

#include <cstdio>
#include <filesystem>

// doctool ocr write-page IN.pdf OUT.pdf --page N --texts TEXTS.tsv [--dpi D] [--font F] [--patches] [--overwrite]
//     [--review]:
// renders page N, erases the old ink under the texts' boxes, writes the texts
// (confidence 1, their measured ink colour) as editable text in the output
// font and publishes the document through the save and reopen audit. Prints
// "published<TAB>PATH" or "error<TAB>TEXT", then one line per page:
// page, rewritten, audit_passed, visual_audit_passed (1 or 0), visual_delta
// (%.3f) and the page's last log line. Notes go to standard error. --review
// publishes despite text or visual audit findings, as the rewriter's review mode.
namespace {

namespace fs = std::filesystem;
using namespace plexa::scan_pdf;

// Callers fill in result.error and return this directly. On a failure before the page list is
// built, only the error line and any notes come out.
int finish(const RewriteResult &result)
{
    if (result.succeeded)
        std::printf("published\t%s\n", result.output_path.c_str());
    else
        std::printf("error\t%s\n", result.error.c_str());
    // Page indexes count from 0 inside the program and from 1 in the output, so index 2 prints as
    // 3.
    for (const PageRewriteReport &page : result.pages)
        std::printf("page\t%d\t%d\t%d\t%d\t%.3f\t%s\n", page.page_index + 1, int(page.rewritten),
                    int(page.audit_passed), int(page.visual_audit_passed), page.visual_delta,
                    page.log.empty() ? "" : page.log.back().c_str());
    for (const std::string &note : result.notes)
        std::fprintf(stderr, "%s\n", note.c_str());
    return result.succeeded ? 0 : 1;
}

int runOcrWritePage(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(
        args, {QStringLiteral("--patches"), QStringLiteral("--overwrite"), QStringLiteral("--review")},
        {QStringLiteral("--texts"), QStringLiteral("--dpi"), QStringLiteral("--font")});
    const QString usage = QStringLiteral("usage: doctool ocr write-page IN.pdf OUT.pdf --page N --texts TEXTS.tsv "
                                         "[--dpi D] [--font F] [--patches] [--overwrite] [--review]");
    const QString textsPath = DocTool::flagValue(options.flags, "texts");
    const QString fontPath = DocTool::flagValue(options.flags, "font");
    // Only the lower bound of the page number can be tested here; the upper one waits until the
    // PDF is open and its page count is known.
    if (!options.error.isEmpty() || options.positional.size() != 2 || options.page < 1 || textsPath.isEmpty()) {
        DocTool::printError(options.error.isEmpty() ? usage : options.error);
        return 2;
    }
    double dpi = 300;
    QString error;
    if (!DocTool::numberFlag(options.flags, "dpi", 96, 600, dpi, error)) {
        DocTool::printError(error);
        return 2;
    }
    const bool patches = options.flags.contains(QStringLiteral("--patches"));
    const bool overwrite = options.flags.contains(QStringLiteral("--overwrite"));
    const int index = options.page - 1;

    RewriteResult result;
    result.output_path = options.positional.at(1).toStdString();
    // Both paths are resolved against the current directory, so "in.pdf" and its full path compare
    // equal in the check below.
    const fs::path input = fs::absolute(options.positional.at(0).toStdString());
    const fs::path output = fs::absolute(result.output_path);
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) {
        result.error = "input PDF does not exist: " + options.positional.at(0).toStdString();
        return finish(result);
    }
    if (input == output) {
        result.error = "scan rewriting never overwrites the source PDF";
        return finish(result);
    }
    // symlink_status looks at the link itself, so a symbolic link whose target is gone still
    // counts as existing output and needs --overwrite.
    if (fs::exists(fs::symlink_status(output, ec)) && !overwrite) {
        result.error = "output already exists; choose another path or enable overwrite";
        return finish(result);
    }

    plexa::pdf::PdfiumParser reader;
    if (!reader.open(input)) {
        result.error = "failed to open input PDF";
        return finish(result);
    }
    result.page_count = reader.page_count();
    // With 3 pages the valid indexes are 0 to 2, so --page 4 gives index 3 and stops here. This is
    // treated as a usage error: exit code 2 and no result line.
    if (index >= result.page_count) {
        DocTool::printError(QStringLiteral("no page %1 (1..%2)").arg(options.page).arg(result.page_count));
        return 2;
    }
    std::vector<std::pair<double, double>> sizes;
    // sizes, result.pages and references all hold one entry per page in page order, so the same
    // index addresses the same page in each. Keep them the same length.
    for (int i = 0; i < result.page_count; ++i) {
        double w = 0;
        double h = 0;
        reader.page_size(i, w, h);
        sizes.emplace_back(w, h);
        PageRewriteReport report;
        report.page_index = i;
        report.kind = patches ? PageKind::mixed : PageKind::scanned;
        result.pages.push_back(report);
    }
    // Only the rewritten page's entry is filled in; the others stay default-constructed.
    std::vector<VisualAuditReference> references(std::size_t(result.page_count));
    plexa::pdf::PageBitmap raster;
    // PDF user space has 72 units to the inch, so dpi / 72 is the scale: at 300 dpi a page 612
    // points wide becomes 2550 pixels.
    if (!reader.render_page(index, dpi / 72.0, raster)
        || !render_visual_audit_reference(reader, index, references[index])) {
        result.error = "failed to render page " + std::to_string(index + 1);
        return finish(result);
    }
    references[index].raster_width = raster.width;
    references[index].raster_height = raster.height;

    std::vector<ReconstructedText> texts;
    if (!DocTool::readTextsTsv(textsPath, raster, texts, error)) {
        DocTool::printError(error);
        return 1;
    }

    // The buffer is passed to the loader and declared at function level, so it stays valid for as
    // long as document is used here.
    std::vector<std::uint8_t> bytes;
    plexa::pdfapi::Document *document = plexa::pdf::load_document_from_file(input, bytes, nullptr);
    if (!document) {
        result.error = "failed to open editable PDF document";
        return finish(result);
    }
    bool needsUnicode = false;
    // Looks for any byte outside ASCII. In UTF-8 "é" is C3 A9, so one such letter is enough. The
    // cast matters because plain char may be signed, and C3 would then be negative and fail the
    // comparison.
    for (const ReconstructedText &t : texts)
        for (const char c : t.text)
            needsUnicode = needsUnicode || static_cast<unsigned char>(c) > 0x7F;
    OutputFont font;
    std::string fontName;
    // From here on, each early exit has to close the document itself, and once the font is loaded
    // the font is closed before it.
    if (!load_output_font(document, fontPath.toStdString(), needsUnicode, font, fontName, result.error)) {
        plexa::pdfapi::close_document(document);
        return finish(result);
    }
    result.notes.push_back("embedded output font: " + fontName);

    // This reference points into the vector, so nothing may be added to result.pages while report
    // is in use.
    PageRewriteReport &report = result.pages[index];
    std::vector<ReconstructedText> safe;
    for (const ReconstructedText &t : texts) {
        // A rejected text is left out of both the cleanup and the write, so its ink is not erased
        // for a replacement that never comes.
        if (text_passes_layout_safety(font.handle, t, raster))
            safe.push_back(t);
        else
            ++report.layout_rejected;
    }
    const InkCleanup cleanup = clean_text_ink(raster.pixels, raster.width, raster.height, safe, 2);
    report.restored_pixels = cleanup.restored;
    report.protected_pixels = cleanup.mask.protected_pixel_count;
    report.residual_ink = cleanup.after;
    report.residual_ink_ratio = cleanup.ratio;
    report.text_area_share = estimate_text_area_share(safe, raster.width, raster.height);
    report.render_dpi = dpi;
    if (report.layout_rejected)
        report.log.push_back("layout rejected " + std::to_string(report.layout_rejected) + " text(s)");
    bool patched = false;
    // patched reports what the writer did, while patches is what was asked for; the page report
    // records the former.
    if (!write_reconstructed_page(document, index, raster, safe, font.handle, patches, patched, result.error)) {
        close_output_font(font);
        plexa::pdfapi::close_document(document);
        return finish(result);
    }
    report.rewritten = true;
    report.local_patches = patched;
    report.texts = safe;
    report.written_texts = safe.size();
    // Exactly one page is rewritten, so a 10-page file counts 9 as preserved.
    result.pages_rewritten = 1;
    result.pages_preserved = result.page_count - 1;

    PublicationOptions publication;
    publication.scanned_pages_only = !patches;
    publication.overwrite = overwrite;
    publication.review_mode = options.flags.contains(QStringLiteral("--review"));
    // result.succeeded is not set anywhere in this function, so the line and exit code that finish
    // produces depend on what this call leaves in result.
    save_audit_and_publish(document, font, output, sizes, references, publication, result);
    return finish(result);
}

const bool ocrWritePageRegistered = DocTool::registerCommand("ocr", "write-page",
    "ocr write-page IN.pdf OUT.pdf --page N --texts TEXTS.tsv [--dpi D] [--font F] [--patches] [--overwrite] "
    "[--review]  rewrite one page with editable text",
    &runOcrWritePage);

} // namespace
