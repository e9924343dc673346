/*
 * Loads pages, answers questions about their boxes, size and rotation, and converts points between
 * page and device coordinates. Loading resolves the inherited attributes, settles the visible box
 * and stores a matrix that turns it upright with its corner at the origin. The conversions chain
 * that matrix with one for the caller's device rectangle, and the inverse serves the way back. The
 * stored width and height already include the page's rotation, which the device mapping relies on.
 * A loaded page belongs to the caller until close_page.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/pdfapi/PdfApi_p.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace plexa::pdfapi {

namespace {

// An inheritable page attribute: the page's own, else the nearest ancestor's.
QPDFObjectHandle inherited(QPDFObjectHandle node, const std::string &key)
{
    // Stops a /Parent chain that loops. Direct objects have no number of their own to remember, so
    // for them the depth limit of 64 ends the walk.
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second)
            break;
        // An entry that is null counts as absent, and the search goes on to the parent.
        QPDFObjectHandle value = node.getKey(key);
        if (!value.isNull())
            return value;
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

// Page space to display space before scaling: the visible box's corner at the
// origin, turned by the page's rotation.
Matrix page_matrix(const Rect &box, int rotation)
{
    // `rotation` is in clockwise quarter turns. For a 612 by 792 box at the origin, case 1 sends
    // (x, y) to (y, 612 - x): the lower left corner (0, 0) lands at (0, 612), the upper left of a
    // 792 by 612 display.
    switch (rotation) {
    case 1:
        return {0, -1, 1, 0, -box.bottom, box.right};
    case 2:
        return {-1, 0, 0, -1, box.right, box.top};
    case 3:
        return {0, 1, -1, 0, box.top, -box.left};
    default:
        return {1, 0, 0, 1, -box.left, -box.bottom};
    }
}

// Page space to a device rectangle (y down), with an extra display rotation.
bool display_matrix(const Page *page, int start_x, int start_y, int size_x, int size_y, int rotate,
                    Matrix *out)
{
    // Both sizes are divisors below; a page whose visible box came out empty is refused here.
    if (!page || page->width <= 0 || page->height <= 0)
        return false;
    // Added as doubles, so a large start plus a large size cannot overflow an int.
    const double left = start_x, top = start_y;
    const double right = double(start_x) + size_x, bottom = double(start_y) + size_y;
    // Three corners fix the mapping: (x0, y0) is where the display's lower left goes, (x1, y1) its
    // upper left and (x2, y2) its lower right. Device y grows downwards, so the unrotated lower
    // left sits at `bottom`.
    double x0 = left, y0 = bottom, x1 = left, y1 = top, x2 = right, y2 = bottom;
    // The remainder is brought into 0 to 3 for negative turns too: -1 becomes 3.
    switch (((rotate % 4) + 4) % 4) {
    case 1:
        x0 = left, y0 = top, x1 = right, y1 = top, x2 = left, y2 = bottom;
        break;
    case 2:
        x0 = right, y0 = top, x1 = right, y1 = bottom, x2 = left, y2 = top;
        break;
    case 3:
        x0 = right, y0 = bottom, x1 = left, y1 = bottom, x2 = right, y2 = top;
        break;
    default:
        break;
    }
    // Each axis is the step between two corners per unit of page size. A 612 by 792 page in a 306
    // by 396 rectangle at (0, 0) gives 0.5 0 0 -0.5 0 396, so page point (0, 792) lands at (0, 0).
    const Matrix device{(x2 - x0) / page->width, (y2 - y0) / page->width,
                        (x1 - x0) / page->height, (y1 - y0) / page->height, x0, y0};
    *out = page->pageMatrix.then(device);
    return true;
}

} // namespace

// Returns null for a bad index, a page that is no dictionary, or an exception while reading its
// attributes. The content is not interpreted here; page_objects does that on demand.
Page *load_page(Document *document, int page_index)
{
    if (!document || page_index < 0 || page_index >= get_page_count(document))
        return nullptr;
    auto page = std::make_unique<Page>();
    page->core = document->core;
    page->index = page_index;
    try {
        page->dict = document->core->pages[page_index];
        if (!page->dict.isDictionary())
            return nullptr;
        page->hasMediaBox = read_rect(inherited(page->dict, "/MediaBox"), &page->mediaBox);
        page->hasCropBox = read_rect(inherited(page->dict, "/CropBox"), &page->cropBox);
        QPDFObjectHandle rotate = inherited(page->dict, "/Rotate");
        long long degrees = rotate.isInteger() ? rotate.getIntValue() : 0;
        // Whole quarter turns, wrapped to 0 to 3: -90 gives 3, 450 gives 1, and 45 gives 0 as the
        // division drops the rest.
        page->rotation = int(((degrees / 90) % 4 + 4) % 4);
        page->resources = inherited(page->dict, "/Resources");
    } catch (const std::exception &) {
        return nullptr;
    }
    // A missing or empty media box is US Letter; the crop box is cut to it.
    Rect media = page->mediaBox;
    // The fallback goes into a local copy, so page_get_media_box still reports that the page has
    // no media box.
    if (!page->hasMediaBox || media.width() <= 0 || media.height() <= 0)
        media = {0, 0, 612, 792};
    Rect box = media;
    if (page->hasCropBox && page->cropBox.width() > 0 && page->cropBox.height() > 0) {
        const Rect &crop = page->cropBox;
        // With media 0 0 612 792, a crop of -10 0 300 900 is cut to 0 0 300 792. A crop entirely
        // outside the media box leaves an empty page: it loads with size 0, but the coordinate
        // conversions refuse it.
        Rect cut{std::max(crop.left, media.left), std::max(crop.bottom, media.bottom),
                 std::min(crop.right, media.right), std::min(crop.top, media.top)};
        box = cut.width() > 0 && cut.height() > 0 ? cut : Rect{0, 0, 0, 0};
    }
    page->bbox = box;
    page->width = box.width();
    page->height = box.height();
    // An odd quarter turn exchanges the sides. `box` itself stays in page space, as page_matrix
    // expects.
    if (page->rotation % 2)
        std::swap(page->width, page->height);
    page->pageMatrix = page_matrix(box, page->rotation);
    return page.release();
}

// Counts the dictionaries in the page's own /Annots, which is not inherited. Other entries are
// skipped, so the count can be lower than the array's length.
int page_get_annot_count(Page *page)
{
    if (!page)
        return -1;
    try {
        QPDFObjectHandle annots = page->dict.getKey("/Annots");
        if (!annots.isArray())
            return 0;
        int count = 0;
        for (int i = 0; i < annots.getArrayNItems(); ++i)
            count += annots.getArrayItem(i).isDictionary() ? 1 : 0;
        return count;
    } catch (const std::exception &) {
        return 0;
    }
}

// Frees the page's objects as well, so handles obtained through page_get_object end here. Null is
// allowed.
void close_page(Page *page)
{
    delete page;
}

// The visible width after rotation: a 612 by 792 page with /Rotate 90 reports 792.
float get_page_width_f(Page *page)
{
    return page ? float(page->width) : 0.0f;
}

float get_page_height_f(Page *page)
{
    return page ? float(page->height) : 0.0f;
}

double get_page_width(Page *page)
{
    return page ? page->width : 0.0;
}

double get_page_height(Page *page)
{
    return page ? page->height : 0.0;
}

// Quarter turns from 0 to 3, not degrees.
int page_get_rotation(Page *page)
{
    return page ? page->rotation : -1;
}

namespace {

// Hands out a box as the document gives it, neither rotated nor cut to another box. The finiteness
// test follows the narrowing to float, which can overflow, and precedes the first write.
bool give_box(bool present, const Rect &r, float *left, float *bottom, float *right, float *top)
{
    if (!present || !left || !bottom || !right || !top)
        return false;
    const float l = float(r.left), b = float(r.bottom), rt = float(r.right), t = float(r.top);
    if (!std::isfinite(l) || !std::isfinite(b) || !std::isfinite(rt) || !std::isfinite(t))
        return false;
    *left = l, *bottom = b, *right = rt, *top = t;
    return true;
}

} // namespace

bool page_get_media_box(Page *page, float *left, float *bottom, float *right, float *top)
{
    return page && give_box(page->hasMediaBox, page->mediaBox, left, bottom, right, top);
}

bool page_get_crop_box(Page *page, float *left, float *bottom, float *right, float *top)
{
    return page && give_box(page->hasCropBox, page->cropBox, left, bottom, right, top);
}

bool page_to_device(Page *page, int start_x, int start_y, int size_x, int size_y, int rotate,
                    double page_x, double page_y, int *device_x, int *device_y)
{
    Matrix m;
    if (!device_x || !device_y || !display_matrix(page, start_x, start_y, size_x, size_y, rotate, &m))
        return false;
    double x = 0, y = 0;
    m.apply(page_x, page_y, &x, &y);
    // Rounded to the nearest pixel, as the rendering places it.
    x = std::round(x), y = std::round(y);
    // Checked before the casts, because converting a double outside int's range is undefined.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 2147483647.0 || std::fabs(y) > 2147483647.0)
        return false;
    *device_x = int(x);
    *device_y = int(y);
    return true;
}

// Reverses page_to_device for the same rectangle and rotation: at half scale, with 396 pixels of
// height, device (50, 346) gives page (100, 100). A rectangle of zero width or height has no
// inverse and fails.
bool device_to_page(Page *page, int start_x, int start_y, int size_x, int size_y, int rotate,
                    int device_x, int device_y, double *page_x, double *page_y)
{
    Matrix m, inverse;
    if (!page_x || !page_y || !display_matrix(page, start_x, start_y, size_x, size_y, rotate, &m)
        || !m.invert(&inverse))
        return false;
    double x = 0, y = 0;
    inverse.apply(device_x, device_y, &x, &y);
    if (!std::isfinite(x) || !std::isfinite(y))
        return false;
    *page_x = x;
    *page_y = y;
    return true;
}

// The page's own matrix without any device rectangle: unscaled, y still upwards, the rotation
// included.
bool page_get_display_matrix(Page *page, FsMatrix *matrix)
{
    if (!page || !matrix)
        return false;
    const Matrix &m = page->pageMatrix;
    *matrix = FsMatrix{float(m.a), float(m.b), float(m.c), float(m.d), float(m.e), float(m.f)};
    return true;
}

} // namespace plexa::pdfapi
