#include "PdfFixtures.h"

#include "PdfBuilder.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

bool writeVectorPdf(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    PdfBuilder pdf;
    const PdfBuilder::Ref page = pdf.addPage("BT /F1 14 Tf 72 720 Td (" + text.toStdString() + ") Tj ET");
    pdf.addStandardFont(page, "/F1", "/Helvetica");
    return TestSupport::writeFile(path, pdf.save());
}
