#pragma once

#include <QByteArray>

#include <memory>
#include <string>

// Builds small PDF files for the tests of the PDF layers, on qpdf. Pages take
// literal content streams; resources (fonts, forms, images, marked-content
// properties) are added to a page or to a form by name. Objects are given in
// PDF syntax ("<< /Subtype /Square /Rect [0 0 10 10] >>").
class PdfBuilder
{
public:
    // A page or a form: something that holds resources.
    struct Ref
    {
        int id = -1;
    };

    PdfBuilder();
    ~PdfBuilder();
    PdfBuilder(const PdfBuilder &) = delete;
    PdfBuilder &operator=(const PdfBuilder &) = delete;

    // A page with media box [0 0 width height] drawing `content`.
    Ref addPage(const std::string &content, double width = 595, double height = 842);
    // Any page key: "/Rotate" "90", "/CropBox" "[10 10 300 400]", "/UserUnit" "2".
    void setPageKey(Ref page, const std::string &key, const std::string &objectText);

    // A simple font on one of the 14 standard names ("/Helvetica"), not embedded.
    void addStandardFont(Ref owner, const std::string &name, const std::string &baseFont,
                         const std::string &encoding = "/WinAnsiEncoding");
    // Any resource: category "/Font", "/XObject", "/ExtGState", "/Properties", ...
    void addResource(Ref owner, const std::string &category, const std::string &name,
                     const std::string &objectText);
    // Gives the font `name` of `owner` a ToUnicode stream holding `cmap`.
    void setToUnicode(Ref owner, const std::string &name, const std::string &cmap);
    // A form XObject drawing `content` in `bbox` ("[0 0 100 100]") with `matrix`
    // ("[1 0 0 1 0 0]"); returns it so that it can hold resources of its own.
    Ref addForm(Ref owner, const std::string &name, const std::string &content,
                const std::string &bbox, const std::string &matrix = "[1 0 0 1 0 0]");
    // An uncompressed 8-bit image, DeviceRGB (3 bytes a pixel) or DeviceGray.
    void addImage(Ref owner, const std::string &name, int width, int height,
                  const std::string &samples, bool gray = false);
    void addAnnotation(Ref page, const std::string &objectText);
    // A signature field on the page, with or without a value.
    void addSignatureField(Ref page, const std::string &fieldName, bool signedValue);

    // The file; with a user or owner password it is AES-256 encrypted.
    QByteArray save(const std::string &userPassword = {}, const std::string &ownerPassword = {});

private:
    struct Data;
    std::unique_ptr<Data> d;
};
