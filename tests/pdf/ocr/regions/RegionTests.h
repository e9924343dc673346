#pragma once

#include "pdf/reader/PdfiumParser.h"

#include <QObject>

#include <cstdint>
#include <memory>

// The test objects of text-region detection, fragment joins and ownership.
std::unique_ptr<QObject> makeDetectionTest();
std::unique_ptr<QObject> makeFragmentsTest();
std::unique_ptr<QObject> makeOwnershipTest();
std::unique_ptr<QObject> makeLayoutTest();
std::unique_ptr<QObject> makeRegionPlanTest();
// The real detector and structured engine on a generated page.
std::unique_ptr<QObject> makeRealPageTest();

namespace RegionTests {

// An RGBA page of one grey level.
plexa::pdf::PageBitmap page(int width, int height, std::uint8_t grey = 255);
// Paints [x0, x1) x [y0, y1) in one grey level (clipped to the page).
void fill(plexa::pdf::PageBitmap &page, int x0, int y0, int x1, int y1, std::uint8_t grey = 0);
// A line of glyph-like blocks: `count` blocks of `glyph` px wide and `height` tall, `gap` apart.
void glyphRow(plexa::pdf::PageBitmap &page, int x, int y, int count, int glyph, int gap, int height);

} // namespace RegionTests
