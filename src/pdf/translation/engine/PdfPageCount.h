#pragma once

#include <QString>
#include <QtGlobal>

namespace TelvoPdf {

// Physical pages of one PDF file. On failure `pages` is 0 and the code names
// why: "PDF_PAGE_COUNT_INPUT_UNAVAILABLE", "PDF_PAGE_COUNT_OPEN_FAILED" or
// "PDF_PAGE_COUNT_EMPTY"; the message is the user text of that code.
struct PdfPageCountResult
{
    bool ok = false;
    qint64 pages = 0;
    QString errorCode;
    QString errorMessage;
};

// Opens the file with the PDF page reader (no password), reads the page count
// and closes it again. Any thread; writes nothing.
PdfPageCountResult countPdfPages(const QString &path);

} // namespace TelvoPdf
