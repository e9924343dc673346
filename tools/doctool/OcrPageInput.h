#pragma once

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <QString>
#include <QStringList>

#include <vector>

// What the OCR page-writing subcommands share: the page raster and the texts
// of a TEXTS.tsv (text, x0, y0, x1, y1 in pixels of the render, x1 and y1
// exclusive), the fixtures' truth format.
namespace DocTool {

// IMAGE, or FILE.pdf PAGE (1-based) rendered at `dpi`; false with `error` set.
bool loadPageRaster(const QStringList &positional, double dpi, plexa::pdf::PageBitmap &page, QString &error);

// Rows of five tab-separated fields; texts with confidence 1 and their ink
// colour measured on `page`. False with `error` for an unreadable file or a bad row.
bool readTextsTsv(const QString &path, const plexa::pdf::PageBitmap &page,
                  std::vector<plexa::scan_pdf::ReconstructedText> &texts, QString &error);

// The value of --NAME=value; empty when absent.
QString flagValue(const QStringList &flags, const char *name);

// --NAME=value parsed as a number within [low, high]; `value` untouched when absent.
bool numberFlag(const QStringList &flags, const char *name, double low, double high, double &value, QString &error);

} // namespace DocTool
