/*
 * Writes the rewritten PDF to a temporary file beside the output, reopens that file to check it,
 * and publishes it under the final name only if the checks allow. The order matters: the data is
 * synced and closed before it is reopened, and the rename comes last, so a failed run leaves any
 * existing output as it was. The checks compare page sizes, look for the reconstructed texts in
 * the extracted page text, and measure how far the drawing outside those texts has changed. For
 * the last of these, a compact brightness plane of each original page is kept from before the
 * rewrite.
 */
#include "pdf/ocr/scan/OutputPublication.h"

#include "pdf/ocr/engines/Utf8_p.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace plexa::scan_pdf {

namespace {

namespace fs = std::filesystem;

// The non-throwing overload is used and its error ignored, so a failed clean-up does not mask the
// error being reported.
void remove_quietly(const fs::path &path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// Makes the rename itself durable; failures change nothing that was published.
void sync_folder(const fs::path &folder)
{
    // A bare file name has an empty parent path, which stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The weights add up to 1000, so the result stays within 0 to 255. The fourth byte is ignored. The
// reference and the saved page must both go through this function to be comparable.
int luma(const std::uint8_t *p)
{
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
}

// The text and visual checks of one rewritten page of the saved file.
void audit_page(plexa::pdf::PdfiumParser &reader, int index, const VisualAuditReference *reference,
                const RewriteOptions &options, PageRewriteReport &report)
{
    bool failed = false;
    const std::wstring wide = reader.page_text(index);
    const std::string utf8 = wide_to_utf8(wide);
    // Whitespace is removed on both sides, because text extraction may break or space a line
    // differently from the text that was written.
    const std::string pageText = compact_search_text(utf8.data(), utf8.size());
    for (const ReconstructedText &text : report.texts) {
        const std::string wanted = compact_search_text(text.text.data(), text.text.size());
        // A text of nothing but whitespace has nothing to find and is skipped. The first missing
        // text ends the search, but the visual check still runs.
        if (!wanted.empty() && pageText.find(wanted) == std::string::npos) {
            report.log.push_back("saved searchable text missing: " + text.text);
            failed = true;
            break;
        }
    }
    plexa::pdf::PageBitmap saved;
    if (!reader.render_page(index, 1.0, saved) || saved.pixels.empty())
        failed = true;
    // A page without a stored reference is measured against a default one rather than skipped.
    static const VisualAuditReference none;
    report.visual_audit_passed =
        measure_visual_delta(reference ? *reference : none, saved, report.texts, report.visual_delta);
    if (!report.visual_audit_passed) {
        // A visual difference fails the page only when it is a scan, was patched locally, or the
        // run is limited to scans. Elsewhere it is just logged, so `audit_passed` can be true
        // while `visual_audit_passed` is false.
        if (options.scanned_pages_only || report.kind == PageKind::scanned || report.local_patches) {
            report.log.push_back("non-text drawing changed outside replacement regions");
            failed = true;
        } else {
            report.log.push_back(
                "intentional vector-page rasterization exceeded the strict scan-only visual delta threshold");
        }
    }
    report.audit_passed = !failed;
}

} // namespace

// Returns the path with `fd` open for writing, which the caller must close, or an empty path with
// `fd` at -1. The file sits in the output's own folder so that the later rename stays within one
// file system. For "a.pdf" the first try is "a.pdf.scan-rewrite-0.tmp".
fs::path make_temporary_output_path(const fs::path &output, int &fd)
{
    fd = -1;
    const fs::path folder = output.parent_path();
    const std::string name = output.filename().string();
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate = folder / (name + ".scan-rewrite-" + std::to_string(n) + ".tmp");
        // Exclusive creation: a file made meanwhile or a planted link is never written through.
        const int opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Any failure to open moves on to the next number, so a missing or read-only folder ends
        // in the empty path after the last try.
        if (opened >= 0) {
            fd = opened;
            return candidate;
        }
    }
    return {};
}

// The callback through which the PDF library hands over the file in blocks; it returns 1 for
// success and 0 for failure. The record must be the base of a `PdfFileSink`.
int write_pdf_block(pdfapi::FileWrite *record, const void *data, unsigned long size)
{
    auto *sink = static_cast<PdfFileSink *>(record);
    // A failure sticks: once `good` is false, later blocks are refused, so the file cannot
    // continue after a gap.
    if (!sink || sink->fd < 0 || !sink->good)
        return 0;
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // `write` may accept only part of a block, so the loop advances by what was taken. An
        // interrupted call is repeated, and a result of zero counts as failure so that the loop
        // cannot spin.
        const ssize_t written = ::write(sink->fd, p, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            sink->good = false;
            return 0;
        }
        p += written;
        size -= static_cast<unsigned long>(written);
    }
    return 1;
}

// Drops every byte up to and including the space. Bytes of multi-byte UTF-8 characters are all
// above that range, so no character is split.
std::string compact_search_text(const char *bytes, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(bytes[i]) > 0x20)
            out.push_back(bytes[i]);
    return out;
}

// Takes each `wchar_t` as one whole code point, which fits the 32-bit type on Linux.
std::string wide_to_utf8(const std::wstring &text)
{
    std::vector<std::uint32_t> code_points;
    code_points.reserve(text.size());
    for (const wchar_t w : text)
        code_points.push_back(static_cast<std::uint32_t>(w));
    return plexa::ocr::detail::encode_utf8(code_points);
}

// Stores one deflated brightness byte per pixel in place of four colour bytes. The raster size is
// not set here, yet `measure_visual_delta` needs it to be positive. False means that compression
// failed.
bool keep_visual_audit_reference(const plexa::pdf::PageBitmap &render, VisualAuditReference &reference)
{
    reference.deflated_luma.clear();
    reference.width = render.width;
    reference.height = render.height;
    reference.render_bytes = render.pixels.size();
    if (render.width <= 0 || render.height <= 0
        || render.pixels.size() < static_cast<std::size_t>(render.width) * render.height * 4)
        return true; // kept as it is: the audit refuses it as it would the render
    const std::size_t count = static_cast<std::size_t>(render.width) * render.height;
    std::vector<std::uint8_t> plane(count);
    for (std::size_t i = 0; i < count; ++i)
        plane[i] = static_cast<std::uint8_t>(luma(render.pixels.data() + i * 4));
    // `compressBound` gives the worst-case size, so the buffer cannot be too small; it is cut to
    // the real size afterwards.
    uLongf size = compressBound(static_cast<uLong>(count));
    std::vector<std::uint8_t> packed(size);
    if (compress2(packed.data(), &size, plane.data(), static_cast<uLong>(count), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    packed.resize(size);
    packed.shrink_to_fit();
    reference.deflated_luma = std::move(packed);
    return true;
}

// Must use the same scale as the render in `audit_page`, since references of another size are
// refused.
bool render_visual_audit_reference(plexa::pdf::PdfiumParser &reader, int index, VisualAuditReference &reference)
{
    plexa::pdf::PageBitmap render;
    return reader.render_page(index, 1.0, render) && keep_visual_audit_reference(render, reference);
}

// Compares the brightness of the two renders outside the replaced texts. Anything that prevents a
// comparison returns false, with `delta` still 0 if nothing was compared.
bool measure_visual_delta(const VisualAuditReference &reference, const plexa::pdf::PageBitmap &saved,
                          const std::vector<ReconstructedText> &texts, double &delta)
{
    delta = 0;
    if (reference.width != saved.width || reference.height != saved.height
        || reference.render_bytes != saved.pixels.size() || reference.raster_width <= 0
        || reference.raster_height <= 0)
        return false;
    const int width = saved.width;
    const int height = saved.height;
    if (width <= 0 || height <= 0 || saved.pixels.size() < static_cast<std::size_t>(width) * height * 4)
        return false;
    std::vector<std::uint8_t> before(static_cast<std::size_t>(width) * height);
    // Holds the buffer size going in and the inflated size coming out; a plane of any other length
    // is rejected, as its pixels would not line up.
    uLongf inflated = static_cast<uLongf>(before.size());
    if (reference.deflated_luma.empty()
        || uncompress(before.data(), &inflated, reference.deflated_luma.data(),
                      static_cast<uLong>(reference.deflated_luma.size()))
               != Z_OK
        || inflated != before.size())
        return false;
    std::vector<std::uint8_t> excluded(static_cast<std::size_t>(width) * height, 0);
    // Text boxes are in pixels of the recognition raster, so they have to be scaled to the size of
    // the render.
    const double sx = double(width) / reference.raster_width;
    const double sy = double(height) / reference.raster_height;
    for (const ReconstructedText &t : texts) {
        // Each box is widened on all sides by its own height, at least one raster pixel, to allow
        // for glyphs that differ from the scanned ones. At scale 0.25, rows 100 to 120 grow to 80
        // to 140 and exclude render rows 20 to 34.
        const double m = std::max(t.y1 - t.y0, 1.0);
        const int top = static_cast<int>(std::clamp(std::floor(sy * (t.y0 - m)), 0.0, double(height - 1)));
        // The end is exclusive and at least one past the start, so even a tiny or off-page box
        // excludes a pixel.
        const int bottom = std::max(static_cast<int>(std::min(std::ceil(sy * (t.y1 + m)), double(height))), top + 1);
        const int left = static_cast<int>(std::clamp(std::floor(sx * (t.x0 - m)), 0.0, double(width - 1)));
        const int right = std::max(static_cast<int>(std::min(std::ceil(sx * (t.x1 + m)), double(width))), left + 1);
        for (int y = top; y < bottom; ++y)
            std::fill(excluded.begin() + std::ptrdiff_t(std::size_t(y) * width + left),
                      excluded.begin() + std::ptrdiff_t(std::size_t(y) * width + right), std::uint8_t(1));
    }
    std::uint64_t compared = 0;
    std::uint64_t changed = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        if (excluded[i])
            continue;
        const int d = std::abs(int(before[i]) - luma(saved.pixels.data() + i * 4));
        ++compared;
        sum += static_cast<std::uint64_t>(d);
        changed += d > 24;
    }
    // With the whole page excluded there is no evidence either way, and that counts as a failure.
    if (compared == 0)
        return false;
    delta = double(sum) / double(compared);
    // Both limits are needed. A uniform shift of 10 levels marks no pixel as changed but fails on
    // the mean; 3 % of pixels off by 100 give a mean of only 3 but fail on the share.
    return delta <= 6 && double(changed) / double(compared) <= 0.02;
}

// On success the temporary name is gone and the output is complete. On failure `error` is set and
// the temporary file remains for the caller to remove.
bool publish_by_rename(const fs::path &temporary, const fs::path &output, bool replace, std::error_code &error)
{
    error.clear();
    if (replace) {
        if (::rename(temporary.c_str(), output.c_str()) != 0)
            error = std::error_code(errno, std::generic_category());
        return !error;
    }
    // Never replace a file that appeared at the output during the rewrite.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean that the call or its flag is unsupported. Any other, such as an
    // existing output, is final and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    // A file system without the flag: a new link fails on an existing name too.
    if (::link(temporary.c_str(), output.c_str()) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    ::unlink(temporary.c_str());
    return true;
}

// Takes over `document` and `font`: both are closed on every path, success or failure, so the
// caller must not use them afterwards.
bool save_audit_and_publish(pdfapi::Document *document, OutputFont &font, const fs::path &output,
                            const std::vector<std::pair<double, double>> &page_sizes,
                            const std::vector<VisualAuditReference> &references, const RewriteOptions &options,
                            RewriteResult &result)
{
    const auto fail = [&](const std::string &error) {
        result.succeeded = false;
        result.error = error;
        return false;
    };
    const auto release = [&] {
        close_output_font(font);
        if (document)
            pdfapi::close_document(document);
        document = nullptr;
    };

    int fd = -1;
    const fs::path temp = make_temporary_output_path(output, fd);
    if (temp.empty()) {
        release();
        return fail("failed to allocate temporary output path");
    }
    PdfFileSink sink;
    sink.write_block = write_pdf_block;
    sink.fd = fd;
    bool saved = document && pdfapi::save_as_copy(document, &sink, 10) && sink.good;
    // A cut file could reopen through repair and be published: every byte
    // must be on disk before the audit reads it.
    saved = ::fsync(fd) == 0 && saved;
    // `fsync` and `close` stand on the left of `&&`, so they run even after a failed save and the
    // descriptor is not leaked. An error from either one turns the save into a failure.
    saved = ::close(fd) == 0 && saved;
    release();
    if (!saved) {
        remove_quietly(temp);
        return fail("failed to save reconstructed PDF");
    }

    plexa::pdf::PdfiumParser reader;
    // A different page count is treated like a file that cannot be opened, because the per-page
    // results would no longer match.
    if (!reader.open(temp) || reader.page_count() != result.page_count) {
        reader.close();
        remove_quietly(temp);
        return fail("audit failed: reconstructed PDF cannot be reopened");
    }
    result.audit_reopened = true;

    bool geometry = true;
    bool pagesPassed = true;
    for (int i = 0; i < result.page_count; ++i) {
        double w = 0;
        double h = 0;
        const bool known = std::size_t(i) < page_sizes.size();
        // A page without a recorded size fails the geometry check, just as one that moved by more
        // than 0.05 does.
        if (!reader.page_size(i, w, h) || !known || std::abs(w - page_sizes[i].first) > 0.05
            || std::abs(h - page_sizes[i].second) > 0.05)
            geometry = false;
        // Pages that were not rewritten get the size check alone.
        if (std::size_t(i) >= result.pages.size() || !result.pages[i].rewritten)
            continue;
        PageRewriteReport &report = result.pages[i];
        audit_page(reader, i, std::size_t(i) < references.size() ? &references[i] : nullptr, options, report);
        pagesPassed = pagesPassed && report.audit_passed;
    }
    result.audit_geometry_ok = geometry;
    reader.close();

    // Review mode does not waive this check; it only lets text and visual failures through.
    if (!geometry) {
        remove_quietly(temp);
        return fail("audit failed: page size/rotation changed");
    }
    // In review mode the failures become a note on the result, and the per-page reports still show
    // which pages failed.
    if (!pagesPassed) {
        if (!options.review_mode) {
            remove_quietly(temp);
            return fail("audit failed: editable text is not searchable or renderable");
        }
        result.notes.push_back("review mode published despite searchable-text or visual audit warnings");
    }

    std::error_code renameError;
    if (!publish_by_rename(temp, output, options.overwrite, renameError)) {
        remove_quietly(temp);
        return fail("qualified PDF could not be published atomically");
    }
    // Runs after the rename, since it is the new folder entry that has to reach the disk.
    sync_folder(output.parent_path());
    result.succeeded = true;
    result.error.clear();
    result.output_path = output.string();
    return true;
}

} // namespace plexa::scan_pdf
