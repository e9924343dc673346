#pragma once

#include "pdf/ocr/engines/OcrEngine.h"

#include <QImage>
#include <QRect>
#include <QStringList>
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

// The test objects of the OCR engines, run one after another by main().
std::unique_ptr<QObject> makeDimensionTextTest();
std::unique_ptr<QObject> makeRecognizerStepsTest();
std::unique_ptr<QObject> makeDetectorTest();
std::unique_ptr<QObject> makeSyntheticModelTest();
std::unique_ptr<QObject> makeRealModelTest();
std::unique_ptr<QObject> makeTesseractTest();

namespace OcrTests {

using plexa::ocr::TextCrop;

// A white crop, and a grey rectangle [x0, x1) x [y0, y1) drawn into one.
TextCrop whiteCrop(int width, int height);
void fillRect(TextCrop &crop, int x0, int y0, int x1, int y1, std::uint8_t grey);
// Black and white columns of a crop: '#' where the first pixel row is not white.
std::string inkColumns(const TextCrop &crop);

TextCrop cropFromImage(const QImage &image);

// A white page of six printed lines (a Chinese title, English, mixed Chinese
// and codes, a part line, Russian, Chinese), each line one detector box.
QImage sixLinePage();
// The lines of sixLinePage(), top to bottom.
QStringList sixLineTexts();

// One printed line per image, black on white, its ink box in *inkBox.
struct PrintedLine
{
    QString text;
    QRect inkBox;
};
// Lines painted one under another on a white image of `width` at `pixelSize`;
// the page and where each line's ink lies.
QImage printedLines(const QStringList &lines, int width, int pixelSize, int lineStep,
                    std::vector<PrintedLine> *printed = nullptr);

// The crop of a detected box grown as the rewriter grows a region before
// reading it: by 0.55 x its height left and right, 0.38 x above and below.
TextCrop paddedBoxCrop(const TextCrop &image, const plexa::ocr::TextRegion &box);

// The tiny models of tests/data/ocr/make_models.py, made once per process;
// the folder of one case ("dark", "ink", ...). Empty when the script failed
// (the reason in *error).
std::string syntheticModels(const char *name, QString *error);

} // namespace OcrTests

#define OCR_REQUIRE_SYNTHETIC(var, name)                                               \
    std::string var;                                                                   \
    {                                                                                  \
        QString syntheticError_;                                                       \
        var = OcrTests::syntheticModels(name, &syntheticError_);                       \
        if (var.empty())                                                               \
            QFAIL(qPrintable(syntheticError_));                                        \
    }
