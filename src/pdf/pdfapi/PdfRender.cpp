// Rendering through Qt PDF: the one file of the layer that uses Qt.

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"
#include "pdf/pdfapi/PdfBitmap_p.h"
#include "pdf/pdfapi/PdfEdit_p.h"
#include "pdf/pdfapi/PdfJbig2_p.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPdfDocument>
#include <QTransform>

#include <algorithm>
#include <memory>
#include <mutex>

namespace plexa::pdfapi {

namespace {

// Qt PDF's view of one document: it reads the same bytes the layer parsed.
struct Renderer
{
    std::shared_ptr<const std::string> edited; // the serialised edit drawn, if any
    std::shared_ptr<const std::string> decoded; // what is read instead, JBIG2 images decoded
    QByteArray bytes;
    QBuffer buffer;
    QPdfDocument document;
};

// Qt PDF serialises its engine with a lock of its own; ours around every use
// (load, render, release) makes that order visible to the thread sanitizer,
// and costs nothing more.
std::mutex &engine_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Called with the core's renderMutex and engine_mutex() held, once for
// each source drawn; null when the engine does not load it.
std::shared_ptr<void> load_renderer(const DocumentCore *core)
{
    // Released here, under the lock, when it fails to load; later by the
    // document, taking the lock.
    auto renderer = std::make_unique<Renderer>();
    renderer->edited = core->renderSource;
    renderer->decoded = core->renderCopy;
    const std::string *bytes = core->renderCopy ? core->renderCopy.get() : core->renderSource.get();
    renderer->bytes = bytes ? QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size()))
                            : QByteArray::fromRawData(core->data, qsizetype(core->size));
    renderer->buffer.setData(renderer->bytes);
    if (!renderer->buffer.open(QIODevice::ReadOnly))
        return nullptr;
    if (!core->password.empty())
        renderer->document.setPassword(QString::fromUtf8(core->password.c_str()));
    renderer->document.load(&renderer->buffer);
    if (renderer->document.status() != QPdfDocument::Status::Ready)
        return nullptr;
    return std::shared_ptr<Renderer>(renderer.release(), [](Renderer *r) {
        std::lock_guard<std::mutex> lock(engine_mutex());
        delete r;
    });
}

// Source over destination; the bitmap is not premultiplied, the source may be.
void composite(const QImage &image, Bitmap *bitmap, int startX, int startY)
{
    const bool premultiplied = image.format() == QImage::Format_ARGB32_Premultiplied;
    const int bpp = bitmap->format == BITMAP_GRAY ? 1 : bitmap->format == BITMAP_BGR ? 3 : 4;
    const bool keepAlpha = bitmap->format == BITMAP_BGRA;
    // The part of the picture that falls on the bitmap.
    const int width = image.width(), height = image.height();
    const int x0 = std::max(0, -startX), x1 = std::min(width, bitmap->width - startX);
    const int y0 = std::max(0, -startY), y1 = std::min(height, bitmap->height - startY);
    for (int y = y0; y < y1; ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uint8_t *p = bitmap->data + std::size_t(startY + y) * bitmap->stride + std::size_t(startX + x0) * bpp;
        for (int x = x0; x < x1; ++x, p += bpp) {
            QRgb s = src[x];
            const int a = qAlpha(s);
            if (a == 0)
                continue;
            if (a == 255 && bpp == 4) { // opaque: a plain copy
                p[0] = uint8_t(qBlue(s)), p[1] = uint8_t(qGreen(s)), p[2] = uint8_t(qRed(s)), p[3] = 0xFF;
                continue;
            }
            if (!premultiplied && a != 255)
                s = qPremultiply(s);
            const int keep = 255 - a;
            if (bpp == 1) {
                const int gray = (qRed(s) * 299 + qGreen(s) * 587 + qBlue(s) * 114) / 1000;
                p[0] = uint8_t(gray + p[0] * keep / 255);
                continue;
            }
            p[0] = uint8_t(qBlue(s) + p[0] * keep / 255);
            p[1] = uint8_t(qGreen(s) + p[1] * keep / 255);
            p[2] = uint8_t(qRed(s) + p[2] * keep / 255);
            if (bpp == 4)
                p[3] = keepAlpha ? uint8_t(a + p[3] * keep / 255) : 0xFF;
        }
    }
}

} // namespace

void render_page_bitmap(Bitmap *bitmap, Page *page, int start_x, int start_y, int size_x, int size_y,
                        int rotate, int)
{
    if (!bitmap || !page || size_x <= 0 || size_y <= 0 || size_x > 32767 || size_y > 32767)
        return;
    const int quarter = ((rotate % 4) + 4) % 4;
    // Qt PDF draws in the page's display orientation; a further turn is ours.
    const QSize size = quarter % 2 ? QSize(size_y, size_x) : QSize(size_x, size_y);
    // An edited document is drawn from its serialised bytes, made once per change.
    DocumentCore *core = page->core.get();
    const std::shared_ptr<const std::string> edited = edited_document_bytes(core);
    QImage image;
    {
        // Render threads of one document wait here for the one copy made.
        std::lock_guard<std::mutex> made(core->renderMutex);
        if (!core->renderMade || core->renderSource != edited) {
            // The stale copy goes first: two at once would count twice.
            core->renderer.reset();
            core->renderCopy.reset();
            core->renderSource = edited;
            // Qt PDF draws MMR-coded JBIG2 scans blank, so a page of one would
            // read no text: it reads the samples this layer decodes. Made
            // outside the engine's lock, which other documents' renders wait on.
            core->renderCopy = edited ? with_decoded_jbig2(edited->data(), edited->size(), core->password)
                                      : with_decoded_jbig2(core->data, core->size, core->password);
            std::lock_guard<std::mutex> lock(engine_mutex());
            core->renderer = load_renderer(core);
            core->renderMade = true;
        }
        if (!core->renderer)
            return; // the engine does not read these bytes: not tried again until they change
        std::lock_guard<std::mutex> lock(engine_mutex());
        image = static_cast<Renderer *>(core->renderer.get())->document.render(page->index, size);
    }
    if (image.isNull())
        return;
    if (quarter)
        image = image.transformed(QTransform().rotate(90.0 * quarter));
    // Converting a whole page costs a fifth of the rendering (bench_pdf_read):
    // the two 32-bit layouts Qt PDF gives are read as they are.
    if (image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    composite(image, bitmap, start_x, start_y);
}

bool encode_jpeg(const Bitmap &bitmap, int quality, std::string &out)
{
    const int bpp = bitmap.format == BITMAP_GRAY ? 1 : bitmap.format == BITMAP_BGR ? 3 : 4;
    if (!bitmap.data || bitmap.width <= 0 || bitmap.height <= 0 || bitmap.format == BITMAP_UNKNOWN
        || bitmap.stride < bitmap.width * bpp)
        return false;
    const bool gray = bpp == 1;
    QImage pixels(bitmap.width, bitmap.height, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (pixels.isNull())
        return false;
    for (int y = 0; y < bitmap.height; ++y) {
        const uint8_t *src = bitmap.data + std::size_t(y) * std::size_t(bitmap.stride);
        uchar *dst = pixels.scanLine(y);
        if (gray) {
            std::copy(src, src + bitmap.width, dst);
            continue;
        }
        for (int x = 0; x < bitmap.width; ++x, src += bpp, dst += 3)
            dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    }
    QByteArray encoded;
    QBuffer device(&encoded);
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(pixels) || encoded.isEmpty())
        return false;
    out.assign(encoded.constData(), std::size_t(encoded.size()));
    return true;
}

} // namespace plexa::pdfapi
