// Reading annotations: the page's /Annots dictionaries, their subtype, text
// entries and rectangle.

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"
#include "pdf/pdfapi/PdfEdit_p.h"

#include <qpdf/QUtil.hh>

#include <algorithm>
#include <array>
#include <cmath>

// Hands out a page's annotations as opaque handles and reads or changes their dictionaries in
// place. page_get_annot creates a handle, the annot_ functions work through it, and
// page_close_annot frees it. Exceptions derived from std::exception that QPDF raises while an
// entry is read or written are caught here and become the function's failure or empty result. The
// two functions that change an annotation call touch on the shared document core after their
// edits.
struct plexa::pdfapi::Annotation
{
    // Holds the document, so that the annotation outlives its page.
    std::shared_ptr<DocumentCore> core;
    // A QPDF handle refers to the object rather than copying it, so replacing a key here changes
    // the document itself.
    QPDFObjectHandle dict;
};

namespace plexa::pdfapi {

namespace {

// The position in the table is the ANNOT_* value returned, so the order must match those
// constants: "/Link" sits at 2, ANNOT_LINK. Slot 0 stands for ANNOT_UNKNOWN and the lookup skips
// it.
constexpr std::array<const char *, 29> kSubtypes = {
    "",          "/Text",      "/Link",     "/FreeText",       "/Line",        "/Square",      "/Circle",
    "/Polygon",  "/PolyLine",  "/Highlight", "/Underline",     "/Squiggly",    "/StrikeOut",   "/Stamp",
    "/Caret",    "/Ink",       "/Popup",    "/FileAttachment", "/Sound",       "/Movie",       "/Widget",
    "/Screen",   "/PrinterMark", "/TrapNet", "/Watermark",     "/3D",          "/RichMedia",   "/XFAWidget",
    "/Redact"};

} // namespace

Annotation *page_get_annot(Page *page, int index)
{
    if (!page || index < 0)
        return nullptr;
    try {
        QPDFObjectHandle annots = page->dict.getKey("/Annots");
        if (!annots.isArray())
            return nullptr;
        // Indexes count the dictionaries only, as page_get_annot_count does.
        int seen = 0;
        for (int i = 0; i < annots.getArrayNItems(); ++i) {
            QPDFObjectHandle item = annots.getArrayItem(i);
            if (!item.isDictionary())
                continue;
            // With entries dictionary, null, dictionary, index 1 yields the third entry, as the
            // null does not advance the counter.
            if (seen++ == index)
                return new Annotation{page->core, item};
        }
    } catch (const std::exception &) {
    }
    return nullptr;
}

void page_close_annot(Annotation *annot)
{
    delete annot;
}

int annot_get_subtype(Annotation *annot)
{
    if (!annot)
        return -1;
    try {
        QPDFObjectHandle subtype = annot->dict.getKey("/Subtype");
        if (!subtype.isName())
            return ANNOT_UNKNOWN;
        // getName keeps the leading slash, which is why the table entries carry one.
        const std::string name = subtype.getName();
        for (std::size_t i = 1; i < kSubtypes.size(); ++i)
            if (name == kSubtypes[i])
                return int(i);
    } catch (const std::exception &) {
    }
    return ANNOT_UNKNOWN;
}

unsigned long annot_get_string_value(Annotation *annot, const char *key, unsigned short *buffer,
                                     unsigned long buflen)
{
    if (!annot || !key)
        return 0;
    std::string utf16be; // big-endian units, no byte order mark
    try {
        QPDFObjectHandle value = annot->dict.getKey(std::string("/") + key);
        std::string utf8;
        if (value.isString())
            utf8 = value.getUTF8Value(); // PDFDocEncoding or UTF-16 with its mark
        else if (value.isName())
            utf8 = value.getName().substr(1);
        if (!utf8.empty()) {
            // The conversion puts the byte order mark FE FF first; it is removed below so that it
            // is not counted or copied as a character.
            utf16be = QUtil::utf8_to_utf16(utf8);
            if (utf16be.size() >= 2 && static_cast<uint8_t>(utf16be[0]) == 0xFE
                && static_cast<uint8_t>(utf16be[1]) == 0xFF)
                utf16be.erase(0, 2);
        }
    } catch (const std::exception &) {
        // A failed read is reported like an absent entry: no units, 2 bytes needed.
        utf16be.clear();
    }
    const std::size_t units = utf16be.size() / 2;
    // "Hi" gives 4 bytes, 2 units, and so 6 bytes with the terminating zero. The size is returned
    // even when nothing is written, so a caller can ask first and allocate afterwards.
    const unsigned long needed = static_cast<unsigned long>((units + 1) * 2);
    if (buffer && buflen >= needed) {
        for (std::size_t i = 0; i < units; ++i)
            buffer[i] = static_cast<unsigned short>(static_cast<uint8_t>(utf16be[2 * i]) << 8
                                                    | static_cast<uint8_t>(utf16be[2 * i + 1]));
        buffer[units] = 0;
    }
    return needed;
}

bool annot_get_rect(Annotation *annot, FsRectF *rect)
{
    if (!annot || !rect)
        return false;
    Rect r;
    try {
        if (!read_rect(annot->dict.getKey("/Rect"), &r))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    const FsRectF out{float(r.left), float(r.top), float(r.right), float(r.bottom)};
    // Checked after narrowing, since a finite double can exceed the range of a float; the caller's
    // rectangle is written only once all four pass.
    if (!std::isfinite(out.left) || !std::isfinite(out.top) || !std::isfinite(out.right) || !std::isfinite(out.bottom))
        return false;
    *rect = out;
    return true;
}

namespace {

QPDFObjectHandle number_array(std::initializer_list<double> values)
{
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    // Four decimals at most, trailing zeros trimmed: 0.123456 is stored as 0.1235, 12.5 as 12.5.
    for (const double v : values)
        array.appendItem(QPDFObjectHandle::newReal(v, 4, true));
    return array;
}

// The stream's /Matrix (identity when absent) followed by `linear`.
void turn_appearance(QPDFObjectHandle stream, const Matrix &linear)
{
    if (!stream.isStream())
        return;
    QPDFObjectHandle dict = stream.getDict();
    Matrix m;
    QPDFObjectHandle old = dict.getKey("/Matrix");
    if (old.isArray() && old.getArrayNItems() == 6)
        m = {number_or(old.getArrayItem(0), 1), number_or(old.getArrayItem(1), 0), number_or(old.getArrayItem(2), 0),
             number_or(old.getArrayItem(3), 1), number_or(old.getArrayItem(4), 0), number_or(old.getArrayItem(5), 0)};
    // The old matrix applies first, so its offset is turned too: a quarter turn (0, 1, -1, 0)
    // takes an offset of (10, 0) to (0, 10). The result replaces the stored matrix, so repeated
    // calls add up.
    const Matrix t = m.then(linear);
    dict.replaceKey("/Matrix", number_array({t.a, t.b, t.c, t.d, t.e, t.f}));
}

} // namespace

bool annot_set_rect(Annotation *annot, const FsRectF *rect)
{
    if (!annot || !rect)
        return false;
    const double l = std::min(rect->left, rect->right), r = std::max(rect->left, rect->right);
    const double b = std::min(rect->bottom, rect->top), t = std::max(rect->bottom, rect->top);
    if (!std::isfinite(l) || !std::isfinite(r) || !std::isfinite(b) || !std::isfinite(t))
        return false;
    try {
        // /Rect is stored left, bottom, right, top, unlike FsRectF. Swapped corners are sorted
        // beforehand: left 50 and right 10 are stored as 10 and 50.
        annot->dict.replaceKey("/Rect", number_array({l, b, r, t}));
    } catch (const std::exception &) {
        return false;
    }
    touch(annot->core.get());
    return true;
}

bool annot_transform_appearance(Annotation *annot, const FsMatrix *matrix)
{
    if (!annot || !matrix)
        return false;
    // The offset is dropped because a viewer fits the transformed appearance box into /Rect, which
    // alone decides the position.
    const Matrix linear{matrix->a, matrix->b, matrix->c, matrix->d, 0, 0};
    try {
        QPDFObjectHandle ap = annot->dict.getKey("/AP");
        // Without an appearance there is nothing to turn; that counts as success and leaves the
        // core untouched.
        if (!ap.isDictionary())
            return true;
        for (const char *key : {"/N", "/R", "/D"}) {
            QPDFObjectHandle entry = ap.getKey(key);
            if (entry.isStream()) {
                turn_appearance(entry, linear);
            } else if (entry.isDictionary()) {
                // An entry may hold one stream per state, such as the on and off looks of a check
                // box, and each is turned.
                for (const std::string &state : entry.getKeys())
                    turn_appearance(entry.getKey(state), linear);
            }
        }
    } catch (const std::exception &) {
        return false;
    }
    touch(annot->core.get());
    return true;
}

} // namespace plexa::pdfapi
