/*
 * Makes one-page PDFs with PdfBuilder: a line of Helvetica saved to disk, or lines placed with
 * pdfTeX-like kerning returned as bytes. In both, the font name in the content stream must match
 * the name under which the font is added to the page.
 */
#include "PdfFixtures.h"

#include "PdfBuilder.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

bool writeVectorPdf(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    PdfBuilder pdf;
    // The text becomes a PDF string literal without escaping, so backslashes and unbalanced
    // parentheses must be escaped by the caller.
    const PdfBuilder::Ref page = pdf.addPage("BT /F1 14 Tf 72 720 Td (" + text.toStdString() + ") Tj ET");
    pdf.addStandardFont(page, "/F1", "/Helvetica");
    return TestSupport::writeFile(path, pdf.save());
}

namespace {

// cmr10's advances in thousandths of an em, from '!' (33) to 'z' (122); what
// the font has no glyph for here is 500.
std::string cmr10Widths()
{
    std::string widths = "[";
    // An entry's place gives its code: '!' is entry 0 and 'a' (97) is entry 64, 90 entries in all.
    // The range must match /FirstChar and /LastChar in pdfTexPage.
    for (int code = 33; code <= 122; ++code) {
        static const int lower[26] = {500, 556, 444, 556, 444, 306, 500, 556, 278, 306, 528, 278, 833,
                                      556, 500, 556, 528, 392, 394, 389, 556, 528, 722, 528, 528, 444};
        static const int upper[26] = {750, 708, 722, 764, 681, 653, 785, 750, 361, 514, 778, 625, 917,
                                      750, 778, 681, 778, 736, 556, 722, 750, 750, 1028, 750, 750, 611};
        int w = 500;
        if (code >= 'a' && code <= 'z')
            w = lower[code - 'a'];
        else if (code >= 'A' && code <= 'Z')
            w = upper[code - 'A'];
        else if (code == ',' || code == '.' || code == '-')
            w = code == '-' ? 333 : 278;
        widths += std::to_string(w) + (code < 122 ? " " : "]");
    }
    return widths;
}

} // namespace

QByteArray pdfTexPage(const std::vector<std::string> &lines)
{
    PdfBuilder pdf;
    std::string content = "BT /F8 9.9626 Tf 91.925 759.927 Td ";
    // Td moves relative to the start of the previous line, so the baselines run 759.927, 747.972,
    // 736.017.
    for (std::size_t k = 0; k < lines.size(); ++k)
        content += (k ? "0 -11.955 Td [" : "[") + lines[k] + "]TJ\n";
    content += "ET";
    const PdfBuilder::Ref page = pdf.addPage(content, 612, 792);
    pdf.addResource(page, "/Font", "/F8",
                    "<< /Type /Font /Subtype /Type1 /BaseFont /CMR10 /FirstChar 33 /LastChar 122 /Widths "
                        + cmr10Widths() + " >>");
    return pdf.save();
}
