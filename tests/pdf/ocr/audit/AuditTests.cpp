/*
 * Builds the records the audit tests feed in: embedded annotations, blank pages at one pixel per
 * point, and recognized texts with a box and a confidence.
 */
#include "AuditTests.h"

#include "../regions/RegionTests.h"

namespace AuditTests {

plexa::pdf::EmbeddedTextEvidence annotation(const std::wstring &text, double x0, double y0, double x1, double y1,
                                            double pageHeight)
{
    plexa::pdf::EmbeddedTextEvidence e;
    e.text = text;
    e.x_min = x0;
    e.x_max = x1;
    // Raster y runs down and PDF y up, so the edges swap: y 10 to 30 on a page 100 high becomes 70
    // to 90.
    e.y_min = pageHeight - y1;
    e.y_max = pageHeight - y0;
    return e;
}

plexa::pdf::PageBitmap pointPage(int width, int height)
{
    plexa::pdf::PageBitmap page = RegionTests::page(width, height);
    page.page_width = width;
    page.page_height = height;
    return page;
}

plexa::scan_pdf::ReconstructedText text(const std::string &value, double x0, double y0, double x1, double y1,
                                        double confidence)
{
    plexa::scan_pdf::ReconstructedText t;
    t.text = value;
    t.confidence = confidence;
    t.x0 = x0;
    t.y0 = y0;
    t.x1 = x1;
    t.y1 = y1;
    return t;
}

} // namespace AuditTests
