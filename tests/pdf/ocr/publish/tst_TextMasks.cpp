/*
 * Tests the removal of recognised text from a page image while the ruled lines around it stay as
 * they were. The main path runs through three calls: build_precise_text_mask sorts pixels into a
 * cleanup and a protected mask, restore_masked_background repaints the first in place, and
 * count_text_owned_ink, called before and after with the same protected mask, tells how much ink
 * is left. Copies for comparison have to be taken before the repaint. Further tests feed small
 * synthetic pages to single steps and pin exact counts at their limits.
 */
#include "PublishTests.h"

#include "pdf/ocr/scan/TextMasks.h"
#include "support/TestSupport.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QTest>

using plexa::scan_pdf::build_precise_text_mask;
using plexa::scan_pdf::count_text_owned_ink;
using plexa::scan_pdf::PreciseTextMask;
using plexa::scan_pdf::ReconstructedText;
using plexa::scan_pdf::restore_masked_background;

namespace {

// Luma of pixel i, counted in pixels and not bytes, in a buffer of four bytes a pixel with red
// first. The weights add up to 1000, so a grey pixel gives its own level.
int lumaOf(const std::vector<std::uint8_t> &px, std::size_t i)
{
    return (299 * px[i * 4] + 587 * px[i * 4 + 1] + 114 * px[i * 4 + 2]) / 1000;
}

// A table drawn at 300 dpi: two rows of monospaced text, a rule under each
// row inside its box and a column rule between the words, all running past
// the texts. Rules are drawn without smoothing so their pixels are known.
struct DrawnTable
{
    QImage page;
    QImage rules;  // rule pixels only
    QImage glyphs; // glyph pixels only
    std::vector<ReconstructedText> texts;

    DrawnTable()
    {
        page = QImage(1200, 520, QImage::Format_RGB32);
        page.fill(Qt::white);
        rules = page;
        glyphs = page;
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(40);
        const QFontMetrics metrics(font);
        const int advance = metrics.horizontalAdvance(QLatin1Char('M'));
        const int left = 150;
        // The words have four letters, so the two spaces meet at left + 5 * advance. With an
        // advance of 24 the rule starts at 150 + 96 + 12 + 12 - 1 = 269 and covers 269 to 271,
        // centred on the meeting point 270.
        const int columnRule = left + 4 * advance + advance / 2 + advance / 2 - 1; // middle of the two spaces
        const char *rows[] = {"ITEM  4520", "SPEC  DN50"};
        int baseline = 160;
        for (const char *row : rows) {
            const QString s = QString::fromLatin1(row);
            const QRect ink = metrics.tightBoundingRect(s).translated(left, baseline);
            for (QImage *target : {&page, &glyphs}) {
                QPainter p(target);
                p.setFont(font);
                p.setPen(Qt::black);
                p.drawText(left, baseline, s);
            }
            // QRect::right() is the last column inside, hence 6 for a margin of 5. The bottom at
            // baseline + 6 takes in the rule on rows baseline + 3 to baseline + 5, so the box
            // alone cannot tell rule from text.
            texts.push_back(PublishTests::text(row, ink.left() - 5, ink.top() - 5, ink.right() + 6, baseline + 6));
            for (QImage *target : {&page, &rules}) {
                QPainter p(target);
                p.setRenderHint(QPainter::Antialiasing, false);
                p.fillRect(QRect(40, baseline + 3, 1100, 3), Qt::black);
            }
            baseline += 180;
        }
        for (QImage *target : {&page, &rules}) {
            QPainter p(target);
            p.fillRect(QRect(columnRule, 40, 3, 440), Qt::black);
        }
    }
};

// Qt Test calls a slot ending in _data first to fill a table, then runs the slot of the same name
// once for each row.
class TextMasksTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rulesStayGlyphsGo()
    {
        const DrawnTable table;
        plexa::pdf::PageBitmap page = PublishTests::bitmapOf(table.page);
        const plexa::pdf::PageBitmap before = page;
        const auto rules = PublishTests::bitmapOf(table.rules).pixels;
        const auto glyphs = PublishTests::bitmapOf(table.glyphs).pixels;
        const PreciseTextMask mask = build_precise_text_mask(page.pixels, page.width, page.height, table.texts, 2);
        QVERIFY(mask.protected_pixel_count > 0);
        QVERIFY(mask.cleanup_pixel_count > 0);

        const auto owned = count_text_owned_ink(page.pixels, page.width, page.height, table.texts, mask.protected_mask);
        const auto repainted = restore_masked_background(page.pixels, page.width, page.height, mask.cleanup_mask,
                                                         mask.protected_mask);
        // Equality means each cleanup pixel found paper to sample; a pixel with none in reach is
        // left alone and not counted.
        QCOMPARE(repainted, mask.cleanup_pixel_count);
        const auto left = count_text_owned_ink(page.pixels, page.width, page.height, table.texts, mask.protected_mask);
        QVERIFY(owned > 1000);
        QVERIFY2(double(left) / double(owned) <= 0.08, qPrintable(QStringLiteral("%1 of %2").arg(left).arg(owned)));

        std::size_t rulePixels = 0;
        for (std::size_t i = 0; i < std::size_t(page.width) * std::size_t(page.height); ++i) {
            // Rules are tested first, so a pixel dark in both images has to stay. Glyph pixels of
            // luma 200 and up, the faint rim of smoothed letters, are not judged.
            if (lumaOf(rules, i) < 128) {
                ++rulePixels;
                QVERIFY2(std::equal(page.pixels.begin() + long(i * 4), page.pixels.begin() + long(i * 4 + 4),
                                    before.pixels.begin() + long(i * 4)),
                         qPrintable(QStringLiteral("rule pixel %1,%2 changed").arg(i % page.width).arg(i / page.width)));
            } else if (lumaOf(glyphs, i) < 200) {
                QVERIFY2(lumaOf(page.pixels, i) >= 230,
                         qPrintable(QStringLiteral("glyph pixel %1,%2 left").arg(i % page.width).arg(i / page.width)));
            }
        }
        // The row rules have 2 x 1100 x 3 = 6600 pixels and the column rule 440 x 3 = 1320; less
        // 18 shared at the two crossings that makes 7902. Without this bound a table drawn without
        // rules would pass unnoticed.
        QVERIFY(rulePixels > 6000);
    }

    // The rows show grow turned into grow + 1 passes, held between 1 and 5. Each pass adds a pixel
    // on all sides, so a single dot ends as a square of side 2 * passes + 1: 3 x 3 = 9, 7 x 7 =
    // 49, 11 x 11 = 121.
    void growthPasses_data()
    {
        QTest::addColumn<int>("grow");
        QTest::addColumn<quint64>("pixels");
        QTest::newRow("negative runs one pass") << -3 << quint64(9);
        QTest::newRow("zero runs one pass") << 0 << quint64(9);
        QTest::newRow("two runs three passes") << 2 << quint64(49);
        QTest::newRow("nine runs five passes") << 9 << quint64(121);
    }

    void growthPasses()
    {
        QFETCH(int, grow);
        QFETCH(quint64, pixels);
        plexa::pdf::PageBitmap page = PublishTests::blank(80, 80);
        const std::size_t dot = (40 * 80 + 40) * 4;
        page.pixels[dot] = page.pixels[dot + 1] = page.pixels[dot + 2] = 0;
        // Five passes from (40, 40) span 35 to 45, past the box edge at 36, so the count of 121
        // also shows that growth does not stop at the box.
        const auto mask = build_precise_text_mask(page.pixels, 80, 80, {PublishTests::text("x", 36, 36, 45, 45)}, grow);
        QCOMPARE(quint64(mask.cleanup_pixel_count), pixels);
        QCOMPARE(mask.protected_pixel_count, quint64(0));
    }

    // A mask must hold one byte per pixel, here 200. One byte short or one too many makes the call
    // return 0 and leave the page alone.
    void restorationRefusesAWrongMask()
    {
        plexa::pdf::PageBitmap page = PublishTests::blank(20, 10, 0);
        const auto before = page.pixels;
        QCOMPARE(restore_masked_background(page.pixels, 20, 10, std::vector<std::uint8_t>(199, 1)), quint64(0));
        QCOMPARE(restore_masked_background(page.pixels, 20, 10, std::vector<std::uint8_t>(201, 1)), quint64(0));
        QCOMPARE(page.pixels, before);
    }

    // The search for paper goes out 20 px. The masked square runs from 30 to 70, so from its
    // centre (50, 50) the nearest free columns and rows, 29 and 71, are 21 away, while the
    // neighbour at x = 49 reaches column 29 at exactly 20. One of 41 x 41 pixels therefore stays
    // unpainted.
    void walledInPixelKeepsItsColour()
    {
        // Everything within 20 px of the centre is masked: no ring finds a sample.
        plexa::pdf::PageBitmap page = PublishTests::blank(101, 101, 250);
        std::vector<std::uint8_t> mask(101 * 101, 0);
        for (int y = 30; y <= 70; ++y)
            for (int x = 30; x <= 70; ++x) {
                mask[std::size_t(y) * 101 + std::size_t(x)] = 1;
                page.pixels[(std::size_t(y) * 101 + std::size_t(x)) * 4] = 7;
            }
        QCOMPARE(restore_masked_background(page.pixels, 101, 101, mask), quint64(41 * 41 - 1));
        QCOMPARE(int(page.pixels[(50 * 101 + 50) * 4]), 7);
        QCOMPARE(int(page.pixels[(50 * 101 + 49) * 4]), 250);
    }

    // Where the samples are taken depends on the masks alone, and each
    // channel is repainted from its own: three grey pages repainted one by
    // one are the three channels of the colour page made of them. Rows:
    // flat paper, grain, a protected rule beside the masked pixels.
    void greyRepaintIsEachChannels_data()
    {
        QTest::addColumn<int>("grain");
        QTest::addColumn<bool>("rule");
        QTest::newRow("flat paper") << 0 << false;
        QTest::newRow("grainy paper") << 50 << false;
        QTest::newRow("grain beside a rule") << 30 << true;
    }
    // Repaints the colour page once, then three pages that each hold one of its channels in all
    // three places, under the same masks. Equal counts and bytes show that no channel sways how
    // another is painted.
    void greyRepaintIsEachChannels()
    {
        QFETCH(int, grain);
        QFETCH(bool, rule);
        constexpr int w = 160;
        constexpr int h = 90;
        const std::size_t n = std::size_t(w) * h;
        std::vector<std::uint8_t> mask(n, 0);
        std::vector<std::uint8_t> protect(n, 0);
        // Diagonal stripes of 6 x 4 px blocks, two masked and one free. At y = 20, x = 18 gives (3
        // + 5) % 3 = 2 and is masked; x = 24 gives 9 % 3 = 0 and is free.
        for (int y = 20; y < 70; ++y)
            for (int x = 15; x < 140; ++x)
                mask[std::size_t(y) * w + std::size_t(x)] = (x / 6 + y / 4) % 3 != 0 ? 1 : 0;
        if (rule)
            for (int x = 0; x < w; ++x)
                protect[std::size_t(72) * w + std::size_t(x)] = 1;
        plexa::pdf::PageBitmap colour = PublishTests::blank(w, h, 240);
        std::uint32_t noise = 99;
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1103515245u + 12345u;
                // The base levels 235, 215 and 195 make mixed-up channels show even on flat paper.
                // A grain of 50 moves v by -25 to +24, which can take red to 259, hence the clamp.
                // Masked pixels get a quarter of the value, as ink.
                const int v = 235 - 20 * c + int((noise >> 16) % 256) * grain / 256 - grain / 2;
                colour.pixels[i * 4 + std::size_t(c)] = std::uint8_t(std::clamp(mask[i] ? v / 4 : v, 0, 255));
            }
        std::vector<std::uint8_t> painted = colour.pixels;
        const quint64 repainted = restore_masked_background(painted, w, h, mask, protect);
        QVERIFY(repainted > 0);
        for (int c = 0; c < 3; ++c) {
            std::vector<std::uint8_t> grey = colour.pixels;
            for (std::size_t i = 0; i < n; ++i)
                grey[i * 4] = grey[i * 4 + 1] = grey[i * 4 + 2] = colour.pixels[i * 4 + std::size_t(c)];
            QCOMPARE(quint64(restore_masked_background(grey, w, h, mask, protect)), repainted);
            for (std::size_t i = 0; i < n; ++i)
                if (grey[i * 4] != painted[i * 4 + std::size_t(c)] || grey[i * 4 + 1] != grey[i * 4]
                    || grey[i * 4 + 2] != grey[i * 4] || grey[i * 4 + 3] != painted[i * 4 + 3])
                    QFAIL(qPrintable(QStringLiteral("channel %1 at %2: %3, not %4")
                                         .arg(c).arg(i).arg(grey[i * 4]).arg(painted[i * 4 + std::size_t(c)])));
        }
    }

    // A pixel counts as ink when its weighted sum is below 190000, not at it: with blue at 242 the
    // sum is 189886. An empty protected mask protects nothing, while a set byte takes its pixel
    // out of the count.
    void ownedInkStopsAtTheLimit()
    {
        // 299 x 52 + 587 x 250 + 114 x 243 is exactly 190000.
        plexa::pdf::PageBitmap page = PublishTests::blank(10, 10);
        const auto paint = [&](int x, int r, int g, int b) {
            std::uint8_t *p = page.pixels.data() + (5 * 10 + x) * 4;
            p[0] = std::uint8_t(r), p[1] = std::uint8_t(g), p[2] = std::uint8_t(b);
        };
        paint(3, 52, 250, 243);
        const std::vector<ReconstructedText> texts{PublishTests::text("a", 2, 2, 8, 8)};
        QCOMPARE(count_text_owned_ink(page.pixels, 10, 10, texts, {}), quint64(0));
        paint(4, 52, 250, 242);
        QCOMPARE(count_text_owned_ink(page.pixels, 10, 10, texts, {}), quint64(1));
        std::vector<std::uint8_t> protect(100, 0);
        protect[5 * 10 + 4] = 1;
        QCOMPARE(count_text_owned_ink(page.pixels, 10, 10, texts, protect), quint64(0));
    }

    // On grey paper the owned ink is what is darker than the paper by the
    // ink margin; white or light paper keeps the fixed limit of 190000.
    void ownedInkFollowsThePaper_data()
    {
        QTest::addColumn<int>("paper");
        QTest::addColumn<int>("counted"); // the darkest grey not counted, less one
        // The first grey left out is counted + 1: 190 for paper at 200 or lighter, 189 for 199,
        // 173 for 182 and 95 for 100. The gap to grey paper thus narrows as it darkens, from 10
        // levels to 5.
        QTest::newRow("white") << 255 << 189;
        QTest::newRow("luma 200") << 200 << 189;
        QTest::newRow("luma 199") << 199 << 188;
        QTest::newRow("photographed, 182") << 182 << 172;
        QTest::newRow("dark, 100") << 100 << 94;
    }
    void ownedInkFollowsThePaper()
    {
        QFETCH(int, paper);
        QFETCH(int, counted);
        plexa::pdf::PageBitmap page = PublishTests::blank(40, 20, std::uint8_t(paper));
        const auto paint = [&](int x, int grey) {
            std::uint8_t *p = page.pixels.data() + (10 * 40 + x) * 4;
            p[0] = p[1] = p[2] = std::uint8_t(grey);
        };
        for (int x = 5; x < 10; ++x)
            paint(x, 30); // glyph ink
        paint(12, counted);
        paint(13, counted + 1);
        // Both boxes hold the pixels at x = 12 and 13. The expected 6, five glyph pixels and one
        // at the limit, therefore also requires a pixel in two boxes to count once.
        const std::vector<ReconstructedText> texts{PublishTests::text("ab", 2, 2, 38, 18),
                                                   PublishTests::text("b", 10, 5, 20, 15)};
        QCOMPARE(count_text_owned_ink(page.pixels, 40, 20, texts, {}), quint64(6));
    }

    void generatedScanIsCleaned()
    {
        QString error;
        const QString dir = PublishTests::scanFixtures(&error);
        QVERIFY2(!dir.isEmpty(), qPrintable(error));
        plexa::pdf::PdfiumParser parser;
        QVERIFY(parser.open(QString(dir + QStringLiteral("/zh-en-a6.pdf")).toStdString()));
        plexa::pdf::PageBitmap page;
        QVERIFY(parser.render_page(0, 300.0 / 72.0, page));
        const auto texts = PublishTests::truthTexts(dir + QStringLiteral("/zh-en-a6.tsv"));
        QCOMPARE(texts.size(), std::size_t(15));
        const plexa::pdf::PageBitmap before = page;

        const PreciseTextMask mask = build_precise_text_mask(page.pixels, page.width, page.height, texts, 2);
        const auto owned = count_text_owned_ink(page.pixels, page.width, page.height, texts, mask.protected_mask);
        QVERIFY(restore_masked_background(page.pixels, page.width, page.height, mask.cleanup_mask,
                                          mask.protected_mask) > 0);
        const auto left = count_text_owned_ink(page.pixels, page.width, page.height, texts, mask.protected_mask);
        // With no owned ink at all, 0 / 0 would give NaN, which fails this comparison too.
        QVERIFY2(double(left) / double(owned) <= 0.08, qPrintable(QStringLiteral("%1 of %2").arg(left).arg(owned)));

        // The table's rules: dark runs of 300 px or more, across or down the page.
        const int w = page.width;
        const int h = page.height;
        // Reads the copy made before the repaint, so a damaged rule cannot drop out of the search.
        // The limit is luma 170, compared before any division by 1000.
        const auto dark = [&](int x, int y) {
            const std::uint8_t *p = before.pixels.data() + (std::size_t(y) * w + x) * 4;
            return 299 * p[0] + 587 * p[1] + 114 * p[2] < 170000;
        };
        const auto same = [&](int x, int y) {
            const std::size_t i = (std::size_t(y) * w + x) * 4;
            return std::equal(page.pixels.begin() + long(i), page.pixels.begin() + long(i + 3),
                              before.pixels.begin() + long(i));
        };
        std::size_t checked = 0;
        // Compares the pixels of dark runs at least minRun long, along rows or columns. The walk
        // goes one step past the end, to k == length, to close a run that touches the page edge;
        // the k < length test keeps that step from reading outside the page. A run of 400 starting
        // at 20 closes at k = 420 and checks 20 to 419.
        const auto checkRuns = [&](bool rows, int minRun) {
            const int lines = rows ? h : w;
            const int length = rows ? w : h;
            for (int line = 0; line < lines; ++line)
                for (int k = 0, run = 0; k <= length; ++k) {
                    if (k < length && (rows ? dark(k, line) : dark(line, k))) {
                        ++run;
                        continue;
                    }
                    for (int j = k - run; run >= minRun && j < k; ++j, ++checked) {
                        const int x = rows ? j : line;
                        const int y = rows ? line : j;
                        QVERIFY2(same(x, y), qPrintable(QStringLiteral("rule pixel %1,%2 changed").arg(x).arg(y)));
                    }
                    run = 0;
                }
        };
        checkRuns(true, 300);
        checkRuns(false, 150);
        // QVERIFY2 inside a lambda returns from the lambda alone, so a failure in checkRuns has to
        // be looked up here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(checked > 2000);
    }
};

} // namespace

// TextMasksTest sits in an unnamed namespace, so other sources get it only as a QObject from here.
std::unique_ptr<QObject> makeTextMasksTest()
{
    return std::make_unique<TextMasksTest>();
}

#include "tst_TextMasks.moc"
