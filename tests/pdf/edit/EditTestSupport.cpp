/*
 * Turns byte arrays into open documents and back, and reads pages as text, rectangles and images
 * that a test can compare. A test opens bytes, edits objects it found by their text, has the page
 * content generated, saves to bytes and opens those again. Temporary handles made while reading
 * text or rendering are closed before the function returns, so the caller gets a plain Qt value.
 */
#include "EditTestSupport.h"

#include "support/TestSupport.h"

#include <QFile>

#include <cmath>

namespace EditTest {

std::unique_ptr<Opened> open(const QByteArray &bytes)
{
    auto opened = std::make_unique<Opened>();
    opened->bytes = bytes;
    // Loads from the stored array, not from the argument. Opened declares document after bytes, so
    // the document closes before its bytes go.
    opened->document.reset(load_mem_document64(opened->bytes.constData(), std::size_t(opened->bytes.size()), nullptr));
    return opened;
}

QByteArray debianPdf(const QString &path)
{
    if (!QFile::exists(path))
        return {};
    if (!path.endsWith(".gz"))
        return TestSupport::readFile(path);
    return TestSupport::run("gzip", {"-dc", path}).out;
}

namespace {

struct Sink : FileWrite
{
    QByteArray bytes;
};

// Gathers each block the save hands over. Returning 1 lets the save go on; 0 would make it fail.
int append(FileWrite *self, const void *data, unsigned long size)
{
    static_cast<Sink *>(self)->bytes.append(static_cast<const char *>(data), qsizetype(size));
    return 1;
}

} // namespace

QByteArray save(Document *document)
{
    Sink sink;
    sink.write_block = &append;
    if (!save_as_copy(document, &sink, SAVE_NO_INCREMENTAL | 8))
        return {};
    return sink.bytes;
}

FontPtr loadFont(Document *document, const QString &path)
{
    const QByteArray bytes = TestSupport::readFile(path);
    return FontPtr(text_load_font(document, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                  uint32_t(bytes.size()), FONT_TRUETYPE, true));
}

std::vector<unsigned short> utf16(const QString &text)
{
    std::vector<unsigned short> units(text.utf16(), text.utf16() + text.size());
    units.push_back(0);
    return units;
}

QString objectText(PageObject *object)
{
    // The length is in bytes, two to a UTF-16 unit: 10 bytes give a buffer of 6 units, and the
    // spare zero ends the string.
    const unsigned long length = text_obj_get_text(object, nullptr, nullptr, 0);
    std::vector<unsigned short> buffer(length / 2 + 1, 0);
    text_obj_get_text(object, nullptr, buffer.data(), length);
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

QString pageText(Page *page)
{
    TextPage *text = text_load_page(page);
    const int count = text_count_chars(text);
    std::vector<unsigned short> buffer(std::size_t(std::max(0, count)) + 1, 0);
    const int written = text_get_text(text, 0, count, buffer.data());
    text_close_page(text);
    // The written count includes the closing zero, so one is taken off; nothing written gives an
    // empty string.
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), std::max(0, written - 1));
}

PageObject *findText(Page *page, const QString &text)
{
    for (int i = 0; i < page_count_objects(page); ++i) {
        PageObject *object = page_get_object(page, i);
        if (page_obj_get_type(object) == PAGEOBJ_TEXT && objectText(object).trimmed() == text)
            return object;
    }
    return nullptr;
}

QRectF bounds(PageObject *object)
{
    float l = 0, b = 0, r = 0, t = 0;
    if (!page_obj_get_bounds(object, &l, &b, &r, &t))
        return {};
    // Page space has y upwards, so top() of the result is the lower edge and bottom() the upper
    // one.
    return QRectF(QPointF(l, b), QPointF(r, t));
}

QImage render(Page *page)
{
    const int w = int(std::lround(get_page_width(page)));
    const int h = int(std::lround(get_page_height(page)));
    Bitmap *bitmap = bitmap_create(w, h, 1);
    bitmap_fill_rect(bitmap, 0, 0, w, h, 0xFFFFFFFF);
    render_page_bitmap(bitmap, page, 0, 0, w, h, 0, 0);
    QImage image(static_cast<const uchar *>(bitmap_get_buffer(bitmap)), w, h, bitmap_get_stride(bitmap),
                 QImage::Format_ARGB32);
    // The first image only borrows the bitmap's memory, so the deep copy must be made before the
    // bitmap is destroyed.
    QImage copy = image.copy();
    bitmap_destroy(bitmap);
    return copy;
}

int changedOutside(const QImage &a, const QImage &b, Page *page, const std::vector<QRectF> &keep, int margin)
{
    // A negative result makes a comparison with 0 fail when the renders differ in size.
    if (a.size() != b.size())
        return -1;
    std::vector<QRect> device;
    for (const QRectF &box : keep) {
        int x0, y0, x1, y1;
        page_to_device(page, 0, 0, a.width(), a.height(), 0, box.left(), box.top(), &x0, &y0);
        page_to_device(page, 0, 0, a.width(), a.height(), 0, box.right(), box.bottom(), &x1, &y1);
        // The y axis flips on the way to device space and page rotation can swap x as well, so the
        // corners are sorted before the box is grown.
        device.push_back(QRect(QPoint(std::min(x0, x1), std::min(y0, y1)), QPoint(std::max(x0, x1), std::max(y0, y1)))
                             .adjusted(-margin, -margin, margin, margin));
    }
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) == b.pixel(x, y))
                continue;
            bool inside = false;
            for (const QRect &r : device)
                inside = inside || r.contains(x, y);
            changed += inside ? 0 : 1;
        }
    return changed;
}

} // namespace EditTest
