/*
 * Writes a PDFium document to a staged file, reopens such a file to compare its page count, page
 * sizes and searchable text with what is expected, and renames it to its destination. The steps
 * fit together in the order save, verify, publish, and publishing does not check that verification
 * took place. Verification gathers each page's text in two ways, from the text page and from the
 * single page objects, and both go through the same UTF-16 conversion. Failures come back as false
 * with an error text.
 */
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/TextLineUnits_p.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/reader/TranslationQuality.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

// These match PDFium's page object type codes for text and form objects.
constexpr int kTextObject = 1;
constexpr int kFormObject = 5;
// Bounds the recursion through nested forms: forms at depth 0 to 7 are opened, one at depth 8 is
// not.
constexpr int kMaxFormDepth = 8;

// Derives from the PDFium callback struct so that write_block can cast the pointer it receives
// back and reach the descriptor.
struct FdWriter : pa::FileWrite
{
    int fd = -1;
    bool failed = false;
};

// write may take only part of a block, so the loop advances until all of it is out. The result
// follows PDFium's convention: 1 for success, 0 for failure.
int write_block(pa::FileWrite *self, const void *data, unsigned long size)
{
    auto *writer = static_cast<FdWriter *>(self);
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0 && !writer->failed) {
        const ssize_t n = ::write(writer->fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) {
            writer->failed = true;
            break;
        }
        bytes += n;
        size -= static_cast<unsigned long>(n);
    }
    return writer->failed ? 0 : 1;
}

std::string utf16_to_utf8(const unsigned short *units, std::size_t count)
{
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t u = units[i];
        if (u == 0)
            continue;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            detail::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
            // character.
            detail::append_utf8(out, 0xFFFD);
        } else {
            detail::append_utf8(out, u);
        }
    }
    return out;
}

std::string trimmed(const std::string &text)
{
    const char *blank = " \t\n\r";
    const std::size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Appends, without separators, the text of objects that carry a replacement id, descending into
// forms. Other text inside a form is left out.
void collect_replacements(pa::PageObject *object, pa::TextPage *text_page, std::string &out, int depth)
{
    if (!object)
        return;
    const int type = pa::page_obj_get_type(object);
    if (type == kTextObject) {
        if (native_stream_replacement_id(object) >= 0)
            out += text_object_text(object, text_page, false);
        return;
    }
    if (type != kFormObject || depth >= kMaxFormDepth)
        return;
    const int count = pa::form_obj_count_objects(object);
    for (int i = 0; i < count; ++i)
        collect_replacements(pa::form_obj_get_object(object, static_cast<unsigned long>(i)), text_page, out,
                             depth + 1);
}

// Verification of one loaded page; an empty return means it passed.
std::string verify_page(pa::Document *document, int index, const std::pair<double, double> &expected,
                        const std::vector<std::vector<std::string>> &manifest, bool native)
{
    pa::Page *page = pa::load_page(document, index);
    if (!page)
        return "translated PDF page could not be reopened";
    const double width = pa::get_page_width_f(page);
    const double height = pa::get_page_height_f(page);
    pa::TextPage *text_page = pa::text_load_page(page);
    std::string page_text;
    std::string object_texts;
    if (text_page) {
        const int chars = pa::text_count_chars(text_page);
        if (chars > 0) {
            // One unit more than the character count leaves room for the terminator PDFium writes;
            // utf16_to_utf8 later drops it as a zero.
            std::vector<unsigned short> buffer(std::size_t(chars) + 1, 0);
            const int written = pa::text_get_text(text_page, 0, chars, buffer.data());
            page_text = utf16_to_utf8(buffer.data(), std::size_t(std::max(written, 0)));
        }
        const int objects = pa::page_count_objects(page);
        // Builds a second transcript in object order, because the text page may order or space the
        // same characters differently. Forms are searched only on native pages.
        for (int i = 0; i < objects; ++i) {
            pa::PageObject *object = pa::page_get_object(page, i);
            if (pa::page_obj_get_type(object) == kTextObject)
                object_texts += text_object_text(object, text_page, false);
            else if (native)
                native_replacement_texts(object, text_page, object_texts);
        }
        pa::text_close_page(text_page);
    }
    // Both handles are closed before the first check below, so the failing returns need no
    // cleanup.
    pa::close_page(page);
    // A small tolerance: page sizes pass through single precision.
    constexpr double tolerance = 0.01 + 1e-4;
    // 595.28 against 595.2756 passes, a difference of 0.02 does not. A text page that failed to
    // load is reported here as well.
    if (std::fabs(width - expected.first) > tolerance || std::fabs(height - expected.second) > tolerance
        || !text_page)
        return "translated PDF failed geometry/text verification";
    // Every page needs a manifest entry, if only an empty one for a page with no expected text.
    if (std::size_t(index) >= manifest.size())
        return "translated PDF verification manifest is incomplete";
    for (const std::string &text : manifest[std::size_t(index)]) {
        // A match in either transcript is enough, and each expected text is judged on its own.
        if (quality::searchable_text_equivalent(text, page_text)
            || quality::searchable_text_equivalent(text, object_texts))
            continue;
        return "translated PDF is missing searchable text on page " + std::to_string(index + 1) + ": "
               + text.substr(0, 160);
    }
    return {};
}

} // namespace

bool save_pdf_copy(pa::Document *document, const std::filesystem::path &staged_path, std::string &error)
{
    // O_EXCL refuses a path that already exists and O_NOFOLLOW a symbolic link, so a file already
    // there is never overwritten.
    const int fd = ::open(staged_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "failed to open temporary output file";
        return false;
    }
    FdWriter writer;
    writer.write_block = &write_block;
    writer.fd = fd;
    bool ok = pa::save_as_copy(document, &writer, pa::SAVE_NO_INCREMENTAL | 8) && !writer.failed;
    // A full disk or quota may only show at the flush or the close.
    ok = ::fsync(fd) == 0 && ok;
    // close stands before ok so that it runs even after a failed save; the other way round,
    // short-circuiting would leak the descriptor. The fsync above follows the same order.
    ok = ::close(fd) == 0 && ok;
    // The partial file is removed, which also lets a later attempt pass O_EXCL on the same path.
    if (!ok) {
        ::unlink(staged_path.c_str());
        error = "PDFium failed to save translated PDF";
        return false;
    }
    return true;
}

bool read_file_bytes(const std::filesystem::path &path, std::vector<std::uint8_t> &bytes)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    // Refuses empty files, those of 4 GiB or more, and the -1 that tellg returns on failure.
    if (size <= 0 || size >= (std::streamoff(1) << 32))
        return false;
    in.seekg(0);
    bytes.resize(std::size_t(size));
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    return in.good() || in.eof();
}

bool verify_translated_pdf(const std::filesystem::path &path, int expected_pages,
                           const std::vector<std::pair<double, double>> &expected_sizes,
                           const std::vector<std::vector<std::string>> &manifest, bool &reopened, bool &verified,
                           std::string &error, const std::set<int> *native_pages)
{
    reopened = false;
    verified = false;
    // Declared ahead of the document and alive until after close_document, as the document may
    // still read from this buffer.
    std::vector<std::uint8_t> bytes;
    pa::Document *document = plexa::pdf::load_document_from_file(path, bytes, nullptr);
    if (!document) {
        error = "translated PDF could not be reopened";
        return false;
    }
    reopened = true;
    std::string failure;
    // The size comparison also protects the indexing of expected_sizes in the loop, which a
    // failure here keeps from running.
    if (pa::get_page_count(document) != expected_pages || expected_sizes.size() != std::size_t(expected_pages))
        failure = "translated PDF page count changed";
    for (int page = 0; failure.empty() && page < expected_pages; ++page)
        failure = verify_page(document, page, expected_sizes[std::size_t(page)], manifest,
                              native_pages && native_pages->count(page));
    pa::close_document(document);
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    verified = true;
    return true;
}

bool publish_translated_pdf(const std::filesystem::path &staged, const std::filesystem::path &destination,
                            std::string &error, bool replace)
{
    // A plain rename replaces an existing destination in one step, while RENAME_NOREPLACE makes
    // the call fail if one exists. Neither works across file systems, so the staged file must lie
    // on the destination's.
    const int rc = replace ? ::rename(staged.c_str(), destination.c_str())
                           : ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        error = "failed to atomically publish translated PDF";
        return false;
    }
    return true;
}

std::string text_object_text(pa::PageObject *object, pa::TextPage *text_page, bool keep_whitespace)
{
    const unsigned long length = pa::text_obj_get_text(object, text_page, nullptr, 0);
    // Lengths are in bytes and include the terminator, so 2 means empty. "Hi" reports 6 bytes,
    // gets a buffer of 4 units, and loses its trailing zero below to leave 2.
    if (length <= 2)
        return {};
    std::vector<unsigned short> buffer(length / 2 + 1, 0);
    const unsigned long written = pa::text_obj_get_text(object, text_page, buffer.data(), length);
    std::size_t units = std::min<std::size_t>(written / 2, buffer.size());
    while (units > 0 && buffer[units - 1] == 0)
        --units;
    const std::string text = utf16_to_utf8(buffer.data(), units);
    return keep_whitespace ? text : trimmed(text);
}

void native_replacement_texts(pa::PageObject *object, pa::TextPage *text_page, std::string &out)
{
    collect_replacements(object, text_page, out, 0);
}

// The caller must pass a valid code point, as nothing is checked here; utf16_to_utf8 has already
// replaced lone surrogates. U+00E9 takes the two-byte branch and becomes C3 A9.
void detail::append_utf8(std::string &out, std::uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace plexa::translation
