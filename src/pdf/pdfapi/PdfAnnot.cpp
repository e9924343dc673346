// Reading annotations: the page's /Annots dictionaries, their subtype, text
// entries and rectangle.

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"

#include <qpdf/QUtil.hh>

#include <array>
#include <cmath>

struct plexa::pdfapi::Annotation
{
    // Holds the document, so that the annotation outlives its page.
    std::shared_ptr<DocumentCore> core;
    QPDFObjectHandle dict;
};

namespace plexa::pdfapi {

namespace {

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
            utf16be = QUtil::utf8_to_utf16(utf8);
            if (utf16be.size() >= 2 && static_cast<uint8_t>(utf16be[0]) == 0xFE
                && static_cast<uint8_t>(utf16be[1]) == 0xFF)
                utf16be.erase(0, 2);
        }
    } catch (const std::exception &) {
        utf16be.clear();
    }
    const std::size_t units = utf16be.size() / 2;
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
    if (!std::isfinite(out.left) || !std::isfinite(out.top) || !std::isfinite(out.right) || !std::isfinite(out.bottom))
        return false;
    *rect = out;
    return true;
}

} // namespace plexa::pdfapi
