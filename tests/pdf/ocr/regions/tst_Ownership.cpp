#include "RegionTests.h"

#include "pdf/ocr/scan/TextOwnership.h"

#include <QTest>

using namespace plexa::scan_pdf;
using plexa::ocr::TextRegion;
using RegionTests::fill;
using RegionTests::glyphRow;

namespace {

ReconstructedText item(std::string text, double x0, double y0, double x1, double y1)
{
    ReconstructedText t;
    t.text = std::move(text);
    t.confidence = 0.9;
    t.x0 = x0;
    t.y0 = y0;
    t.x1 = x1;
    t.y1 = y1;
    return t;
}

// A 60 px tall box among two 20 px texts: tall enough to be checked
// (expected line height 16 / 0.55 / 200 ... about 22.7 px, bands 6 to 44 rows).
std::vector<ReconstructedText> suspectAmongSmall()
{
    return {item("AB", 10, 10, 50, 30), item("ABCDEFGHIJKLMNOP", 100, 100, 300, 160), item("CD", 10, 300, 50, 320)};
}

struct Outcome
{
    std::vector<ReconstructedText> kept;
    std::vector<ReconstructedText> rejectedTexts;
    std::uint64_t refined = 99;
    std::uint64_t rejected = 99;
};

Outcome refine(const plexa::pdf::PageBitmap &page, const std::vector<ReconstructedText> &texts)
{
    Outcome o;
    o.kept = refine_text_ownership(page.pixels, page.width, page.height, texts, &o.refined, &o.rejected,
                                   &o.rejectedTexts);
    return o;
}

} // namespace

class OwnershipTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoLineBoxKeepsTheLineOfExpectedHeight()
    {
        auto page = RegionTests::page(400, 400);
        glyphRow(page, 110, 105, 8, 14, 6, 18); // upper line, 18 px
        glyphRow(page, 110, 132, 9, 14, 6, 24); // lower line, 24 px: nearer the expected height
        const Outcome o = refine(page, suspectAmongSmall());
        QCOMPARE(o.refined, 1u);
        QCOMPARE(o.rejected, 0u);
        QCOMPARE(o.kept.size(), std::size_t(3));
        const ReconstructedText &t = o.kept[1];
        QVERIFY(t.ownership_refined);
        QCOMPARE(t.y0, 129.0); // band 132..155, padding 3
        QCOMPARE(t.y1, 159.0);
        QCOMPARE(t.x0, 107.0);
        QCOMPARE(t.x1, 110 + 8 * 20 + 14 + 3.0);
        QVERIFY(t.ownership_confidence >= 0.7 && t.ownership_confidence <= 0.9);
        // Texts not analysed get the default confidence.
        QCOMPARE(o.kept[0].ownership_confidence, 0.8);
        QVERIFY(!o.kept[0].ownership_refined);
    }

    void underlineAloneIsRejected()
    {
        auto page = RegionTests::page(400, 400);
        fill(page, 105, 150, 295, 152);
        const Outcome o = refine(page, suspectAmongSmall());
        QCOMPARE(o.refined, 0u);
        QCOMPARE(o.rejected, 1u);
        QCOMPARE(o.kept.size(), std::size_t(2));
        QCOMPARE(o.rejectedTexts.size(), std::size_t(1));
        QCOMPARE(o.rejectedTexts[0].text, std::string("ABCDEFGHIJKLMNOP"));
        QCOMPARE(o.rejectedTexts[0].y1, 160.0);
    }

    void bandNeedsTwelveInkPixels_data()
    {
        QTest::addColumn<bool>("oneMissing");
        QTest::addColumn<bool>("kept");
        QTest::newRow("12 pixels") << false << true;
        QTest::newRow("11 pixels") << true << false;
    }
    void bandNeedsTwelveInkPixels()
    {
        QFETCH(bool, oneMissing);
        QFETCH(bool, kept);
        auto page = RegionTests::page(400, 400);
        // A stroke 2 px wide and 6 rows tall; one missing pixel leaves a bridged row of 1.
        fill(page, 200, 127, 202, 133);
        if (oneMissing)
            fill(page, 201, 129, 202, 130, 255);
        const Outcome o = refine(page, suspectAmongSmall());
        QCOMPARE(o.kept.size(), std::size_t(kept ? 3 : 2));
        QCOMPARE(o.rejected, kept ? 0u : 1u);
    }

    void textsLeftAlone()
    {
        auto page = RegionTests::page(400, 400);
        auto texts = suspectAmongSmall();
        texts[1].text = "ABCDEFGH\nIJKLMNOP";
        texts[0].ownership_confidence = 0.5;
        const Outcome o = refine(page, texts);
        QCOMPARE(o.kept.size(), std::size_t(3));
        QCOMPARE(o.kept[1].y1, 160.0);
        QCOMPARE(o.kept[1].ownership_confidence, 0.8);
        QCOMPARE(o.kept[0].ownership_confidence, 0.5);
        QCOMPARE(o.refined + o.rejected, 0u);

        // An unusable raster changes nothing, not even the default confidence.
        page.pixels.pop_back();
        const Outcome unusable = refine(page, suspectAmongSmall());
        QCOMPARE(unusable.kept.size(), std::size_t(3));
        QCOMPARE(unusable.kept[0].ownership_confidence, 0.0);
        QCOMPARE(unusable.refined + unusable.rejected, 0u);
    }

    void splitsStackedLines_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("regionHeight");
        QTest::addColumn<bool>("tableLine");
        QTest::addColumn<int>("pieces");
        QTest::newRow("three lines") << 3 << 90 << false << 3;
        QTest::newRow("three lines, table line through them") << 3 << 90 << true << 3;
        QTest::newRow("29 px region") << 2 << 29 << false << 1;
        QTest::newRow("nine lines") << 9 << 270 << false << 1;
        QTest::newRow("one line") << 1 << 30 << false << 1;
    }
    void splitsStackedLines()
    {
        QFETCH(int, lines);
        QFETCH(int, regionHeight);
        QFETCH(bool, tableLine);
        QFETCH(int, pieces);
        auto page = RegionTests::page(500, 600);
        const int pitch = regionHeight / lines;
        const int lineHeight = pitch * 2 / 3;
        for (int i = 0; i < lines; ++i)
            glyphRow(page, 110, 100 + pitch / 6 + i * pitch, 10, 14, 6, lineHeight);
        if (tableLine)
            fill(page, 350, 0, 354, 600);
        const TextRegion region{100, 100, 400, 100.0 + regionHeight, 0.7};
        const auto split = split_multiline_text_region(page, region);
        QCOMPARE(int(split.size()), pieces);
        if (pieces == 1) {
            QCOMPARE(split[0].y1, region.y1);
            return;
        }
        // One pixel beyond the ink on every side.
        for (int i = 0; i < pieces; ++i) {
            QCOMPARE(split[std::size_t(i)].x0, 109.0);
            QCOMPARE(split[std::size_t(i)].x1, 305.0);
            QCOMPARE(split[std::size_t(i)].y0, 100.0 + pitch / 6 + i * pitch - 1);
            QCOMPARE(split[std::size_t(i)].y1, 100.0 + pitch / 6 + i * pitch + lineHeight + 1);
            QCOMPARE(split[std::size_t(i)].score, 0.7);
        }
        // The pixel-list overload agrees; a short list leaves the region whole.
        QCOMPARE(split_multiline_text_region(page.pixels, page.width, page.height, region).size(), split.size());
        page.pixels.resize(page.pixels.size() / 2);
        QCOMPARE(split_multiline_text_region(page.pixels, page.width, page.height, region).size(), std::size_t(1));
        QCOMPARE(split_multiline_text_region(page, region).size(), std::size_t(1));
    }
};

std::unique_ptr<QObject> makeOwnershipTest()
{
    return std::make_unique<OwnershipTest>();
}

#include "tst_Ownership.moc"
