#include "ScanTests.h"

#include "pdf/ocr/scan/PageTurn.h"

#include <QRect>
#include <QTest>

#include <algorithm>

using plexa::pdf::PageBitmap;
using namespace plexa::scan_pdf;

namespace {

// A white page with one dark block [x0, x1) x [y0, y1).
PageBitmap pageWithBlock(int width, int height, int x0, int y0, int x1, int y1)
{
    PageBitmap page;
    page.width = width;
    page.height = height;
    page.page_width = width * 0.24;
    page.page_height = height * 0.24;
    page.pixels.assign(std::size_t(width) * height * 4, 255);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            std::fill_n(page.pixels.begin() + (std::ptrdiff_t(y) * width + x) * 4, 3, std::uint8_t(0));
    return page;
}

// The box of the dark pixels, x1 and y1 exclusive.
QRect darkBox(const PageBitmap &page)
{
    QRect box;
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (page.pixels[(std::size_t(y) * page.width + x) * 4] < 128)
                box |= QRect(x, y, 1, 1);
    return box;
}

} // namespace

// A page read turned upright: its raster turns and turns back unchanged, and
// a text found on the turned raster lands on the page where its ink is.
class PageTurnTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void turnsAndBack_data()
    {
        QTest::addColumn<int>("turns");
        QTest::newRow("none") << 0;
        QTest::newRow("quarter") << 1;
        QTest::newRow("half") << 2;
        QTest::newRow("three quarters") << 3;
        QTest::newRow("five quarters") << 5;
    }
    void turnsAndBack()
    {
        QFETCH(int, turns);
        const PageBitmap page = pageWithBlock(100, 60, 10, 5, 40, 15);
        const PageBitmap turned = turn_page_bitmap(page, turns);
        const bool sideways = turns % 2 == 1;
        QCOMPARE(turned.width, sideways ? page.height : page.width);
        QCOMPARE(turned.height, sideways ? page.width : page.height);
        QCOMPARE(turned.page_width, sideways ? page.page_height : page.page_width);
        QCOMPARE(turned.page_height, sideways ? page.page_width : page.page_height);
        const PageBitmap back = turn_page_bitmap(turned, 4 - turns % 4);
        QCOMPARE(back.width, page.width);
        QCOMPARE(back.height, page.height);
        QVERIFY(back.pixels == page.pixels);

        // The text's box on the turned raster, moved back, is the ink's box on the page.
        const QRect found = darkBox(turned);
        ReconstructedText text;
        text.x0 = found.left();
        text.y0 = found.top();
        text.x1 = found.right() + 1;
        text.y1 = found.bottom() + 1;
        move_text_to_page_frame(text, turns, page.width, page.height);
        QCOMPARE(text.x0, 10.0);
        QCOMPARE(text.y0, 5.0);
        QCOMPARE(text.x1, 40.0);
        QCOMPARE(text.y1, 15.0);
        QCOMPARE(int(text.quarter_turns), turns % 4);
    }

    void clockwiseQuarter()
    {
        // The top-left pixel goes to the top-right corner.
        const PageBitmap turned = turn_page_bitmap(pageWithBlock(4, 3, 0, 0, 1, 1), 1);
        QCOMPARE(darkBox(turned), QRect(2, 0, 1, 1));
    }
};

std::unique_ptr<QObject> makePageTurnTest()
{
    return std::make_unique<PageTurnTest>();
}

#include "tst_PageTurn.moc"
