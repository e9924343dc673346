/*
 * Opens a PDF from a buffer held in memory, keeps the shared PDF layer running while readers live,
 * and supplies the matrix, text and pixel conversions. Opening closes the previous document, reads
 * the whole file into the reader's buffer and hands that buffer to the layer, which goes on using
 * it. Page loading and counting then go through the open document. The buffer must therefore
 * outlive the document, and the document must be closed while the layer still runs.
 */
#include "pdf/reader/PdfiumParser_p.h"

#include "pdf/pdfapi/PdfApi.h"

#include <fstream>
#include <mutex>
#include <system_error>

namespace plexa::pdf {

namespace {

// The readers' use count: the layer is started by the first and stopped by the last.
std::mutex g_library_mutex;
int g_library_users = 0;

} // namespace

namespace detail {

Matrix widen(const pdfapi::FsMatrix &m)
{
    return {double(m.a), double(m.b), double(m.c), double(m.d), double(m.e), double(m.f)};
}

// Points are row vectors, so m1 is applied first and m2 second; swapping the arguments changes the
// result.
Matrix concat(const Matrix &m1, const Matrix &m2)
{
    return {m1.a * m2.a + m1.b * m2.c,        m1.a * m2.b + m1.b * m2.d,
            m1.c * m2.a + m1.d * m2.c,        m1.c * m2.b + m1.d * m2.d,
            m1.e * m2.a + m1.f * m2.c + m2.e, m1.e * m2.b + m1.f * m2.d + m2.f};
}

// Takes unrotated page space to displayed space, with rotation in clockwise quarter turns and the
// size as displayed. For a 612 by 792 page at rotation 1 the displayed size is 792 by 612, and (x,
// y) goes to (y, 612 - x), so the old origin lands at the top left.
Matrix page_matrix(int rotation, double width, double height)
{
    switch (rotation) {
    case 1:
        return {0, -1, 1, 0, 0, height};
    case 2:
        return {-1, 0, 0, -1, width, height};
    case 3:
        return {0, 1, -1, 0, width, 0};
    default:
        return {};
    }
}

std::wstring decode_utf16(const unsigned short *units, std::size_t count)
{
    std::wstring out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned int u = units[i];
        if (u >= 0xDC00 && u <= 0xDFFF)
            continue;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra ++i steps over the low half.
            out.push_back(wchar_t(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u)));
            ++i;
            continue;
        }
        out.push_back(wchar_t(u));
    }
    return out;
}

// Writes four bytes per pixel to o, swapping blue-first sources to red-first. An unknown format
// returns false with o untouched.
bool convert_row_to_rgba(const std::uint8_t *s, int format, int pixels, std::uint8_t *o)
{
    switch (format) {
    case 1:
        for (int x = 0; x < pixels; ++x, s += 1, o += 4) {
            o[0] = o[1] = o[2] = s[0];
            o[3] = 255;
        }
        return true;
    case 2:
        for (int x = 0; x < pixels; ++x, s += 3, o += 4) {
            o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = 255;
        }
        return true;
    case 3:
    case 4:
        for (int x = 0; x < pixels; ++x, s += 4, o += 4) {
            o[0] = s[2], o[1] = s[1], o[2] = s[0];
            o[3] = format == 4 ? s[3] : 255;
        }
        return true;
    case 5:
        for (int x = 0; x < pixels; ++x, s += 4, o += 4) {
            const unsigned int a = s[3];
            o[3] = std::uint8_t(a);
            // Zero alpha cannot be divided by, so the colour bytes pass through unscaled.
            if (a == 0) {
                o[0] = s[2], o[1] = s[1], o[2] = s[0];
                continue;
            }
            // A colour above its alpha is damaged data: saturate rather than wrap.
            for (int k = 0; k < 3; ++k) {
                // Undoes premultiplied alpha; adding a / 2 rounds to nearest. A stored 64 at alpha
                // 128 gives (16320 + 64) / 128 = 128.
                const unsigned int v = (s[2 - k] * 255u + a / 2) / a;
                o[k] = std::uint8_t(v > 255 ? 255 : v);
            }
        }
        return true;
    default:
        return false;
    }
}

} // namespace detail

PdfiumParser::PdfiumParser()
    : d(new Private)
{
    // Held across the start itself, so a second reader on another thread waits until the layer is
    // up.
    std::lock_guard<std::mutex> lock(g_library_mutex);
    if (g_library_users == 0) {
        pdfapi::init_library();
        g_library_users = 1;
    } else {
        ++g_library_users;
    }
}

PdfiumParser::~PdfiumParser()
{
    // Must precede the count drop, since closing a document needs the layer running.
    close();
    std::lock_guard<std::mutex> lock(g_library_mutex);
    if (--g_library_users == 0)
        pdfapi::destroy_library();
    delete d;
}

void PdfiumParser::close()
{
    if (d->document) {
        pdfapi::close_document(d->document);
        d->document = nullptr;
        d->glyph_outlines.clear();
    }
    // Comes after the document is closed, because the layer reads from these bytes until then.
    d->file_bytes.clear();
}

bool PdfiumParser::open(const std::string &path)
{
    // The bytes go to the file system as they are, whatever their encoding.
    return open(std::filesystem::path(path));
}

bool PdfiumParser::open(const std::filesystem::path &path)
{
    close();
    d->glyph_outlines.clear();
    d->document = load_document_from_file(path, d->file_bytes, nullptr);
    // The load ran (and set its error) only when the bytes were read.
    d->needs_password = !d->document && !d->file_bytes.empty() && pdfapi::get_last_error() == pdfapi::LOAD_ERR_PASSWORD;
    // Must follow the password test, which takes a non-empty buffer as the sign that the layer was
    // asked.
    if (!d->document)
        d->file_bytes.clear();
    return d->document != nullptr;
}

bool PdfiumParser::needs_password() const
{
    return d->needs_password;
}

int PdfiumParser::page_count() const
{
    return d->document ? pdfapi::get_page_count(d->document) : 0;
}

GlyphContours PdfiumParser::run_glyph_outlines(std::size_t index) const
{
    if (index >= d->glyph_outlines.size())
        return {};
    return d->glyph_outlines[index];
}

pdfapi::Page *PdfiumParser::load_page(int page) const
{
    if (page < 0 || !d->document || page >= pdfapi::get_page_count(d->document))
        return nullptr;
    return pdfapi::load_page(d->document, page);
}

pdfapi::Document *load_document_from_file(const std::filesystem::path &path, std::vector<std::uint8_t> &bytes,
                                          const char *password)
{
    bytes.clear();
    // A folder opens as a stream positioned at 2^63 - 1: only regular files are read.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return nullptr;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return nullptr;
    // The stream was opened at its end, so the position is the size; a failed query gives -1 and
    // is rejected below with empty files.
    const std::streamoff size = in.tellg();
    if (size <= 0)
        return nullptr;
    bytes.resize(std::size_t(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), size)) {
        bytes.clear();
        return nullptr;
    }
    // On refusal the bytes stay filled, which lets open() tell a refused file from an unreadable
    // one.
    return pdfapi::load_mem_document64(bytes.data(), bytes.size(), password);
}

} // namespace plexa::pdf
