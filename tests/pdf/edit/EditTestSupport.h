#pragma once

// Helpers of the PDF editing tests: handles closed by scope, saving to bytes,
// texts, renders.

#include "pdf/pdfapi/PdfEdit.h"

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

#include <memory>
#include <vector>

namespace EditTest {

using namespace plexa::pdfapi;

struct DocumentCloser
{
    void operator()(Document *d) const { close_document(d); }
};
struct PageCloser
{
    void operator()(Page *p) const { close_page(p); }
};
struct FontCloser
{
    void operator()(Font *f) const { font_close(f); }
};
using DocumentPtr = std::unique_ptr<Document, DocumentCloser>;
using PagePtr = std::unique_ptr<Page, PageCloser>;
using FontPtr = std::unique_ptr<Font, FontCloser>;

inline const char *notoPath() { return "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"; }
inline const char *wqyPath() { return "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"; }

// A document kept with the bytes it was opened from (the layer reads them in place).
struct Opened
{
    QByteArray bytes;
    DocumentPtr document;
};
std::unique_ptr<Opened> open(const QByteArray &bytes);
// A Debian PDF, unpacked when gzipped; empty when absent.
QByteArray debianPdf(const QString &path);

QByteArray save(Document *document);
FontPtr loadFont(Document *document, const QString &path);
std::vector<unsigned short> utf16(const QString &text);
QString objectText(PageObject *object);
QString pageText(Page *page);
// The first top-level text object whose trimmed text is `text`.
PageObject *findText(Page *page, const QString &text);
QRectF bounds(PageObject *object);
// The page at one pixel a point, on white.
QImage render(Page *page);
// Pixels that differ outside `keep` (page-space boxes, grown by `margin` pixels).
int changedOutside(const QImage &a, const QImage &b, Page *page, const std::vector<QRectF> &keep, int margin = 2);

} // namespace EditTest
