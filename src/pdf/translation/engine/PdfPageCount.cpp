#include "pdf/translation/engine/PdfPageCount.h"

#include "pdf/reader/PdfiumParser.h"

#include <QFileInfo>

namespace TelvoPdf {

namespace {

PdfPageCountResult failure(const char *code, const QString &message)
{
    PdfPageCountResult result;
    result.errorCode = QString::fromLatin1(code);
    result.errorMessage = message;
    return result;
}

} // namespace

PdfPageCountResult countPdfPages(const QString &path)
{
    const QFileInfo info(path.trimmed());
    if (path.trimmed().isEmpty() || !info.isFile() || !info.isReadable())
        return failure("PDF_PAGE_COUNT_INPUT_UNAVAILABLE", QStringLiteral("PDF 文件不存在或不可读取。"));

    int pages = 0;
    {
        // The reader's users of the PDF layer are counted under its own
        // process-wide mutex; the reader is gone before we return.
        plexa::pdf::PdfiumParser reader;
        if (!reader.open(info.absoluteFilePath().toUtf8().toStdString()))
            return failure("PDF_PAGE_COUNT_OPEN_FAILED",
                           QStringLiteral("无法读取 PDF 页数；文件可能已损坏或受密码保护。"));
        pages = reader.page_count();
        reader.close();
    }
    if (pages <= 0)
        return failure("PDF_PAGE_COUNT_EMPTY", QStringLiteral("PDF 中没有可计费页面。"));
    PdfPageCountResult result;
    result.ok = true;
    result.pages = pages;
    return result;
}

} // namespace TelvoPdf
