#pragma once

#include "pdf/reader/PdfiumParser.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

// The test objects of the scan stages, run one after another by main().
std::unique_ptr<QObject> makeOcrTextTest();
std::unique_ptr<QObject> makeEvidenceTest();
std::unique_ptr<QObject> makeEngineeringRasterTest();
std::unique_ptr<QObject> makeImageVariantsTest();
std::unique_ptr<QObject> makePageClassificationTest();
std::unique_ptr<QObject> makeScanToolTest();
std::unique_ptr<QObject> makePageTurnTest();

namespace ScanTests {

// An RGBA page bitmap of an image (alpha kept at 255).
plexa::pdf::PageBitmap bitmapFromImage(const QImage &image);
// A clean line drawing on white: frame, title block rules, dimension lines
// with arrows and labels, about `longSide` px on the long side (landscape).
QImage lineDrawing(int longSide = 1400);
// scikit-image's scanned text page, or an empty path when it is not installed.
QString skimagePage();
// Runs tests/data/ocr/make_vector_pdfs.py into `dir`; empty on success, else the error.
QString makeFixturePdfs(const QString &dir);

} // namespace ScanTests
