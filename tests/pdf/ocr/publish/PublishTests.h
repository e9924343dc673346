#pragma once

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// The test objects of old-ink clean-up, page writing and publication.
std::unique_ptr<QObject> makeTextMasksTest();
std::unique_ptr<QObject> makePageWritingTest();
std::unique_ptr<QObject> makePublicationTest();

namespace PublishTests {

// An RGBA page raster of a QImage (converted), page size at `dpi`.
plexa::pdf::PageBitmap bitmapOf(const QImage &image, double dpi = 300);
// A page raster of one colour.
plexa::pdf::PageBitmap blank(int width, int height, std::uint8_t grey = 255);
plexa::scan_pdf::ReconstructedText text(const char *utf8, double x0, double y0, double x1, double y1);

// The generated scans (make_scans.py) in a folder kept for the whole run;
// empty with `error` set when generation failed.
QString scanFixtures(QString *error);
// A fixture's truth rows: text and box in image pixels.
std::vector<plexa::scan_pdf::ReconstructedText> truthTexts(const QString &tsvPath);

} // namespace PublishTests
