#pragma once

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <QObject>

#include <memory>
#include <string>

// The test objects of evidence, prefilter and completeness audit, run one
// after another by main().
std::unique_ptr<QObject> makeEmbeddedEvidenceTest();
std::unique_ptr<QObject> makePrefilterTest();
std::unique_ptr<QObject> makeAuditTest();
std::unique_ptr<QObject> makeBlockOcrTest();

namespace AuditTests {

// An annotation over raster pixels [x0, x1) x [y0, y1) of a page rendered at
// one pixel per point, `pageHeight` points high.
plexa::pdf::EmbeddedTextEvidence annotation(const std::wstring &text, double x0, double y0, double x1, double y1,
                                            double pageHeight);
// A white page of width x height px at one pixel per point.
plexa::pdf::PageBitmap pointPage(int width, int height);
// A text at the box, with the given text and confidence.
plexa::scan_pdf::ReconstructedText text(const std::string &value, double x0, double y0, double x1, double y1,
                                        double confidence = 0.9);

} // namespace AuditTests
