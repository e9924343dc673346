#pragma once

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/reader/PdfiumParser.h"

#include <QRect>
#include <QString>

// What the OCR subcommands share.
namespace DocTool {

// --models DIR from the flags, else ../Resources/pdf-ocr-models beside doctool.
QString ocrModelsDir(const QStringList &flags);

// An image file as an RGB crop; an empty crop when it cannot be read.
plexa::ocr::TextCrop loadCrop(const QString &path);

// The part of an image inside `rect` (clamped to the image).
plexa::ocr::TextCrop cutCrop(const plexa::ocr::TextCrop &image, const QRect &rect);

// The page of "FILE.pdf PAGE" rendered at `dpi`, or the image "IMAGE", as an
// RGBA page. Empty and *error set (with the exit code in *exitCode) on failure.
plexa::pdf::PageBitmap loadScanPage(const QStringList &positional, double dpi, QString *error, int *exitCode);

} // namespace DocTool
