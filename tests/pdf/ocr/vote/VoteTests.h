#pragma once

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/reader/PdfiumParser.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The test objects of region voting, run one after another by main().
std::unique_ptr<QObject> makeCandidatesTest();
std::unique_ptr<QObject> makeResolutionTest();
std::unique_ptr<QObject> makeMultiPassTest();
std::unique_ptr<QObject> makeLexiconTest();
std::unique_ptr<QObject> makeRealPagesTest();

namespace VoteTests {

// A white RGBA page.
plexa::pdf::PageBitmap page(int width, int height);
// Paints [x0, x1) x [y0, y1) in one grey level (clipped to the page).
void fill(plexa::pdf::PageBitmap &page, int x0, int y0, int x1, int y1, std::uint8_t grey = 0);
// A ring of radius r about (cx, cy), crossed by a lower-left to upper-right slash.
void diameterSign(plexa::pdf::PageBitmap &page, int cx, int cy, int r);

// "TEXT@0.9*2|-|OTHER@0.5": readings in order; "*n" repeats one, "-" is an empty reading.
std::vector<plexa::ocr::RecognizedText> readings(const QString &spec);

// One call of region recognition and what it left.
struct Run
{
    std::vector<plexa::scan_pdf::ReconstructedText> texts;
    std::vector<bool> accepted;
    std::vector<std::string> regionTexts;
    plexa::scan_pdf::PageRewriteReport report;
    std::string votes; // the votes table
    std::vector<std::pair<std::size_t, std::size_t>> progress;
};

struct Input
{
    std::vector<plexa::ocr::TextRegion> regions;
    std::vector<bool> fromLayout;
    std::vector<bool> secondary;
    std::vector<std::vector<plexa::ocr::RecognizedText>> readings;
    double minConfidence = 0.6;
    bool englishPasses = true;
    bool russianLane = false;
    plexa::scan_pdf::PageKind kind = plexa::scan_pdf::PageKind::mixed;
};

// Flags false and no readings for every region not given.
Run recognize(const plexa::pdf::PageBitmap &page, Input input, plexa::ocr::IOcrEngine &primary,
              plexa::ocr::IOcrEngine *independent, plexa::ocr::IOcrEngine *advisory);

} // namespace VoteTests
