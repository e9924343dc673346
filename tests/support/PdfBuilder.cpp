// Builds a PDF in memory with qpdf, object by object, and turns it into bytes at the end. Pages
// and forms go into one vector of handles, and a Ref is an index into it, so an owner has to be
// added before its resources. The handles refer to objects in the document rather than copies, so
// an edit through one changes the PDF that save writes. The macro sets how qpdf's headers treat
// PointerHolder and must come before the first of them.
#define POINTERHOLDER_TRANSITION 4
#include "support/PdfBuilder.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <vector>

// The document is declared first, so it is destroyed last, after the handles that point into it.
struct PdfBuilder::Data
{
    QPDF pdf;
    std::vector<QPDFObjectHandle> holders; // pages and forms, by Ref id
    std::vector<QPDFObjectHandle> fields;

    // Returns the owner's dictionary for one resource category, making /Resources and the category
    // when absent. A form is a stream and keeps its keys in the stream's dictionary, while a page
    // is a dictionary itself. The result is shared with the document, so replaceKey on it edits
    // the PDF. A Ref left at id -1 makes at() throw.
    QPDFObjectHandle resources(Ref owner, const std::string &category)
    {
        QPDFObjectHandle holder = holders.at(owner.id);
        QPDFObjectHandle dict = holder.isStream() ? holder.getDict() : holder;
        if (!dict.hasKey("/Resources"))
            dict.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
        QPDFObjectHandle res = dict.getKey("/Resources");
        if (!res.hasKey(category))
            res.replaceKey(category, QPDFObjectHandle::newDictionary());
        return res.getKey(category);
    }
};

PdfBuilder::PdfBuilder()
    : d(std::make_unique<Data>())
{
    // Sets up a catalog and an empty page tree, which the later calls attach to.
    d->pdf.emptyPDF();
}

// Defined here because unique_ptr needs the complete Data type to delete it, and the header only
// declares it.
PdfBuilder::~PdfBuilder() = default;

PdfBuilder::Ref PdfBuilder::addPage(const std::string &content, double width, double height)
{
    // std::to_string writes six decimals, so a width of 595 becomes 595.000000, a valid PDF
    // number.
    QPDFObjectHandle page = d->pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height)
        + "] /Resources << >> >>"));
    page.replaceKey("/Contents", d->pdf.newStream(content));
    // With false the page goes after the existing ones, so it is the last one in the tree
    // afterwards.
    QPDFPageDocumentHelper(d->pdf).addPage(page, false);
    // addPage may hand back a copy; keep the page as it stands in the tree.
    page = d->pdf.getAllPages().back();
    d->holders.push_back(page);
    // Pages and forms share the numbering: a page, a form and a second page get ids 0, 1 and 2, so
    // an id is not a page number.
    return Ref{int(d->holders.size()) - 1};
}

// Replaces an earlier value of the key, including those set by addPage such as /MediaBox.
void PdfBuilder::setPageKey(Ref page, const std::string &key, const std::string &objectText)
{
    d->holders.at(page.id).replaceKey(key, QPDFObjectHandle::parse(objectText));
}

void PdfBuilder::addStandardFont(Ref owner, const std::string &name, const std::string &baseFont,
                                 const std::string &encoding)
{
    // The names are pasted into PDF syntax, so they need their leading slash.
    addResource(owner, "/Font", name,
                "<< /Type /Font /Subtype /Type1 /BaseFont " + baseFont + " /Encoding " + encoding + " >>");
}

void PdfBuilder::addResource(Ref owner, const std::string &category, const std::string &name,
                             const std::string &objectText)
{
    // The resource dictionary gets a reference to an indirect object. Adding the same name to a
    // category again replaces the earlier entry.
    QPDFObjectHandle object = d->pdf.makeIndirectObject(QPDFObjectHandle::parse(objectText));
    d->resources(owner, category).replaceKey(name, object);
}

void PdfBuilder::setToUnicode(Ref owner, const std::string &name, const std::string &cmap)
{
    // The font must already be in the owner's /Font dictionary under this name.
    d->resources(owner, "/Font").getKey(name).replaceKey("/ToUnicode", d->pdf.newStream(cmap));
}

PdfBuilder::Ref PdfBuilder::addForm(Ref owner, const std::string &name, const std::string &content,
                                    const std::string &bbox, const std::string &matrix)
{
    QPDFObjectHandle form = d->pdf.newStream(content);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse(bbox));
    form.getDict().replaceKey("/Matrix", QPDFObjectHandle::parse(matrix));
    d->resources(owner, "/XObject").replaceKey(name, form);
    // The form joins the same vector as the pages, so its Ref can own resources, including further
    // forms.
    d->holders.push_back(form);
    return Ref{int(d->holders.size()) - 1};
}

// The samples are stored as they are and their size is not checked here. A 2 by 2 image needs 12
// bytes in RGB and 4 in gray.
void PdfBuilder::addImage(Ref owner, const std::string &name, int width, int height,
                          const std::string &samples, bool gray)
{
    QPDFObjectHandle image = d->pdf.newStream(samples);
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    image.getDict().replaceKey("/ColorSpace",
                               QPDFObjectHandle::newName(gray ? "/DeviceGray" : "/DeviceRGB"));
    d->resources(owner, "/XObject").replaceKey(name, image);
}

void PdfBuilder::addAnnotation(Ref page, const std::string &objectText)
{
    QPDFObjectHandle annot = d->pdf.makeIndirectObject(QPDFObjectHandle::parse(objectText));
    QPDFObjectHandle dict = d->holders.at(page.id);
    if (!dict.hasKey("/Annots"))
        dict.replaceKey("/Annots", QPDFObjectHandle::newArray());
    dict.getKey("/Annots").appendItem(annot);
}

// Field and widget are one dictionary, so the same object is listed twice: in the page's /Annots
// and in the form's /Fields.
void PdfBuilder::addSignatureField(Ref page, const std::string &fieldName, bool signedValue)
{
    QPDFObjectHandle field = d->pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Sig /Rect [0 0 0 0] /F 132 >>"));
    // Encodes the UTF-8 name as a PDF string, so it needs no escaping as it would inside parsed
    // text.
    field.replaceKey("/T", QPDFObjectHandle::newUnicodeString(fieldName));
    field.replaceKey("/P", d->holders.at(page.id));
    // A field without /V is an unsigned one. The value has the form of a signature dictionary, but
    // its byte range covers no bytes.
    if (signedValue) {
        field.replaceKey("/V", d->pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached"
            " /ByteRange [0 0 0 0] /Contents <00> >>")));
    }
    QPDFObjectHandle dict = d->holders.at(page.id);
    if (!dict.hasKey("/Annots"))
        dict.replaceKey("/Annots", QPDFObjectHandle::newArray());
    dict.getKey("/Annots").appendItem(field);
    QPDFObjectHandle root = d->pdf.getRoot();
    // The first signature field creates the form dictionary, and later ones are appended to the
    // same /Fields.
    if (!root.hasKey("/AcroForm"))
        root.replaceKey("/AcroForm", d->pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Fields [] /SigFlags 3 >>")));
    root.getKey("/AcroForm").getKey("/Fields").appendItem(field);
}

QByteArray PdfBuilder::save(const std::string &userPassword, const std::string &ownerPassword)
{
    QPDFWriter writer(d->pdf);
    writer.setOutputMemory();
    writer.setStaticID(true); // the same input gives the same bytes
    // One password is enough to encrypt. With only an owner password the user password is empty,
    // so the file still opens without asking.
    if (!userPassword.empty() || !ownerPassword.empty()) {
        writer.setR6EncryptionParameters(userPassword.c_str(), ownerPassword.c_str(), true, true,
                                         true, true, true, true, qpdf_r3p_full, true);
    }
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // Copies the bytes, so the result outlives the writer's buffer.
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                      qsizetype(buffer->getSize()));
}
