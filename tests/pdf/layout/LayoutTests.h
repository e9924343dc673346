#pragma once

#include "pdf/reader/NativeTextLayout.h"
#include "pdf/reader/TextLineReconstructor.h"

#include <QObject>

#include <memory>
#include <random>
#include <string>
#include <vector>

// The test objects of the PDF text layout, run one after another by main().
std::unique_ptr<QObject> makeTextLinesTest();
std::unique_ptr<QObject> makeNativeSpansTest();
std::unique_ptr<QObject> makeNativeParagraphsTest();
std::unique_ptr<QObject> makeTranslationQualityTest();
std::unique_ptr<QObject> makeLayoutPropertiesTest();
std::unique_ptr<QObject> makeLayoutToolTest();

namespace LayoutTests {

using namespace plexa::translation::layout;

// The box [u0, u0 + width] x [v0, v0 + height] of the frame at `angle`, in page
// coordinates.
LayoutCorners box(double u0, double v0, double width, double height, double angle = 0);
// Every point turned about the origin by `degrees`, or scaled by `factor`.
LayoutPoint turn(const LayoutPoint &p, double degrees);

TextAtom atom(std::uint64_t index, const std::string &text, double u0, double v0, double width, double size,
              double angle = 0);

// A distinct font identity; only compared.
const plexa::pdfapi::Font *font(int n);

// A fill part of a text object: u from `u0`, `width` long, baseline at v = `baseline`.
NativeTextAtom part(std::uint64_t index, const std::string &text, double u0, double width, double baseline,
                    double size, std::int32_t partId, std::int32_t textObject, double angle = 0);

// One row with a single part per line: its part id is both first and last.
NativeTextRow row(std::uint64_t index, const std::string &text, double u0, double width, double baseline,
                  double size, std::int32_t partId, std::int32_t textObject, double angle = 0);

NativeTextBarrier segment(double u0, double v0, double u1, double v1, double angle = 0);

// Readable forms for comparisons and failure messages.
std::vector<std::string> describe(const std::vector<TextLine> &lines, bool withGeometry);
std::vector<std::string> describe(const std::vector<NativeTextSpan> &spans, bool withGeometry);
std::vector<std::string> describe(const std::vector<NativeTextParagraph> &paragraphs);

// Random pages: labels at a few angles, split into pieces, parts and rows, with
// rules; `hostile` adds NaN and infinite numbers, zero and negative sizes.
std::vector<TextAtom> randomAtoms(std::mt19937 &random, std::size_t count, bool hostile);
std::vector<NativeTextAtom> randomParts(std::mt19937 &random, std::size_t count, bool hostile);
std::vector<NativeTextRow> randomRows(std::mt19937 &random, std::size_t count, bool hostile);
std::vector<NativeTextBarrier> randomBarriers(std::mt19937 &random, std::size_t count, bool hostile);

} // namespace LayoutTests
