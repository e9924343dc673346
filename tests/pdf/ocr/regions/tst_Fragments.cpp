/*
 * Checks how pieces of recognised page text are thinned out and put back together: duplicates
 * dropped, overlapping pieces spliced at shared text, neighbours on a line joined, and stacked
 * regions recognised as parts of one line. Most checks are tables, with a _data slot supplying the
 * rows for the slot of the same name. Results are mostly compared as lists of texts, so order
 * counts too. One check feeds random lists to both joins and to a plain restart loop built on the
 * same pair functions, and the two must agree.
 */
#include "RegionTests.h"

#include "pdf/ocr/scan/TextFragments.h"
#include "pdf/ocr/scan/TextFragments_p.h"

#include <QTest>

#include <random>

using namespace plexa::scan_pdf;
using plexa::ocr::TextRegion;

// Qt Test keeps table cells in QVariant, so the types used in addColumn and QFETCH are registered
// here. The macro has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(std::vector<ReconstructedText>)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(TextRegion)

namespace {

// The confidence defaults to 0.9, so pieces built without one tie on it and another rule has to
// decide between them.
ReconstructedText item(std::string text, double x0, double y0, double x1, double y1, double confidence = 0.9)
{
    ReconstructedText t;
    t.text = std::move(text);
    t.confidence = confidence;
    t.x0 = x0;
    t.y0 = y0;
    t.x1 = x1;
    t.y1 = y1;
    return t;
}

std::vector<std::string> textsOf(const std::vector<ReconstructedText> &items)
{
    std::vector<std::string> out;
    for (const auto &t : items)
        out.push_back(t.text);
    return out;
}

// The joins as first described: restart from the first pair after every join.
template<typename Join>
std::vector<ReconstructedText> restartLoop(std::vector<ReconstructedText> items, Join join)
{
    // The join changes the first piece in place and returns true when it has taken in the second,
    // which is then erased. Both inner loops stop at once, because the grown piece may now match
    // one that was passed over. Each join shortens the list by one, so the loop must end.
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < items.size() && !joined; ++i)
            for (std::size_t j = i + 1; j < items.size() && !joined; ++j)
                if (join(items[i], items[j])) {
                    items.erase(items.begin() + std::ptrdiff_t(j));
                    joined = true;
                }
    }
    return items;
}

// Compares numbers without a tolerance: both sides are meant to join the same pairs in the same
// order with the same functions, so the arithmetic should agree exactly.
bool sameItems(const std::vector<ReconstructedText> &a, const std::vector<ReconstructedText> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].text != b[i].text || a[i].x0 != b[i].x0 || a[i].y0 != b[i].y0 || a[i].x1 != b[i].x1
            || a[i].y1 != b[i].y1 || a[i].confidence != b[i].confidence)
            return false;
    return true;
}

// Pieces of a few lines, cut at random, some overlapping, some with shared text.
std::vector<ReconstructedText> randomPieces(std::mt19937 &rng)
{
    // Eleven entries, matched by the range 0 to 10 below. Shortening the list without that range
    // would let the index run past the end.
    static const std::string words[] = {"GEN", "ERAL", "NOTES", "ITEM", "12", "A-1", "DN50", "SEE", "NOTE:", "1.", "SEEX"};
    std::uniform_int_distribution<int> count(2, 14);
    std::uniform_int_distribution<int> word(0, 10);
    std::uniform_int_distribution<int> line(0, 3);
    std::uniform_real_distribution<double> jitter(-3, 3);
    std::uniform_real_distribution<double> width(20, 90);
    std::uniform_int_distribution<int> x(0, 400);
    std::bernoulli_distribution embedded(0.05);
    std::vector<ReconstructedText> items;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
        // Lines start 30 px apart and pieces are about 20 px high. With 3 px of jitter either way,
        // tops on one line differ by up to 6 px, and a top can lie at -3, above the page.
        const double top = line(rng) * 30 + jitter(rng);
        const double left = x(rng) / 2.0;
        std::string text = words[word(rng)];
        if (k % 3 == 0)
            text += words[word(rng)];
        // The confidence rises by 0.01 per piece, from 0.50 to at most 0.63, so joining the wrong
        // pair can show up even where the texts agree.
        ReconstructedText t = item(text, left, top, left + width(rng), top + 20 + jitter(rng), 0.5 + k * 0.01);
        t.from_embedded_evidence = embedded(rng);
        items.push_back(t);
    }
    return items;
}

} // namespace

class FragmentsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deduplicate_data()
    {
        QTest::addColumn<std::vector<ReconstructedText>>("texts");
        QTest::addColumn<std::vector<std::string>>("kept");
        QTest::newRow("higher confidence wins")
            << std::vector<ReconstructedText>{item("M12", 0, 0, 40, 20, 0.8), item("M12", 0, 0, 40, 20, 0.9)}
            << std::vector<std::string>{"M12"};
        // DN50 spans 10 to 50, inside the 0 to 80 of DN50MM, and both have confidence 0.9, so the
        // longer text decides.
        QTest::newRow("longer key containing it wins")
            << std::vector<ReconstructedText>{item("DN50", 10, 0, 50, 20), item("DN50MM", 0, 0, 80, 20)}
            << std::vector<std::string>{"DN50MM"};
        QTest::newRow("punctuation ignored")
            << std::vector<ReconstructedText>{item("A-1", 0, 0, 40, 20, 0.7), item("A1", 0, 0, 40, 20, 0.9)}
            << std::vector<std::string>{"A1"};
        // The boxes share x 40 to 100, which is 60 of 100 px or 0.6 of either box: too little for
        // a duplicate, even with equal text.
        QTest::newRow("overlap 0.6 keeps both")
            << std::vector<ReconstructedText>{item("M12", 0, 0, 100, 20), item("M12", 40, 0, 140, 20)}
            << std::vector<std::string>{"M12", "M12"};
        // Without ASCII letters or digits there is no key to compare, so three boxes on one spot
        // stay, even the two with equal bytes.
        QTest::newRow("no ASCII key never dropped")
            << std::vector<ReconstructedText>{item("\xe8\xaf\xb4\xe6\x98\x8e", 0, 0, 40, 20, 0.5), item("--", 0, 0, 40, 20),
                                              item("\xe8\xaf\xb4\xe6\x98\x8e", 0, 0, 40, 20, 0.9)}
            << std::vector<std::string>{"\xe8\xaf\xb4\xe6\x98\x8e", "--", "\xe8\xaf\xb4\xe6\x98\x8e"};
        QTest::newRow("empty") << std::vector<ReconstructedText>{} << std::vector<std::string>{};
    }
    void deduplicate()
    {
        QFETCH(std::vector<ReconstructedText>, texts);
        QFETCH(std::vector<std::string>, kept);
        QCOMPARE(textsOf(deduplicate_reconstructed_text(texts)), kept);
    }

    void equalReadingsKeepTheEarlier()
    {
        // Case and spaces do not tell M12 from m 12, and the confidences are equal, so input order
        // breaks the tie. The ink value marks the first piece and shows which one survived.
        auto first = item("M12", 0, 0, 40, 20);
        first.ink_red = 7;
        const auto kept = deduplicate_reconstructed_text({first, item("m 12", 1, 0, 40, 20)});
        QCOMPARE(kept.size(), std::size_t(1));
        QCOMPARE(int(kept[0].ink_red), 7);
    }

    void merge_data()
    {
        QTest::addColumn<std::vector<ReconstructedText>>("texts");
        QTest::addColumn<std::vector<std::string>>("result");
        // The right piece comes first in the input, so the function has to order them itself. NOT
        // matches not regardless of case, and the left piece keeps its letters: GENERAL NOT plus
        // the remaining "es apply".
        QTest::newRow("shared stretch joined")
            << std::vector<ReconstructedText>{item("notes apply", 90, 1, 200, 21), item("GENERAL NOT", 0, 0, 110, 20)}
            << std::vector<std::string>{"GENERAL NOTes apply"};
        QTest::newRow("two bytes are not enough")
            << std::vector<ReconstructedText>{item("AB", 0, 0, 30, 20), item("BC", 20, 0, 50, 20)}
            << std::vector<std::string>{"AB", "BC"};
        // The boxes overlap and the texts share A-1, three bytes long, but the dash leaves just
        // two letters or digits, which is too weak a match.
        QTest::newRow("three bytes, two alnum")
            << std::vector<ReconstructedText>{item("XA-1", 0, 0, 40, 20), item("A-1Y", 30, 0, 70, 20)}
            << std::vector<std::string>{"XA-1", "A-1Y"};
        // The texts share NOT, yet the left box ends at 110 exactly where the right one starts.
        // Joining needs a real overlap in x.
        QTest::newRow("touching boxes not joined")
            << std::vector<ReconstructedText>{item("GENERAL NOT", 0, 0, 110, 20), item("NOTES", 110, 0, 160, 20)}
            << std::vector<std::string>{"GENERAL NOT", "NOTES"};
        QTest::newRow("other line not joined")
            << std::vector<ReconstructedText>{item("GENERAL NOT", 0, 0, 110, 20), item("NOTES", 100, 10, 160, 30)}
            << std::vector<std::string>{"GENERAL NOT", "NOTES"};
    }
    void merge()
    {
        QFETCH(std::vector<ReconstructedText>, texts);
        QFETCH(std::vector<std::string>, result);
        QCOMPARE(textsOf(merge_overlapping_text_fragments(texts)), result);
    }

    void mergeTakesUnionAndLowerConfidence()
    {
        // The first two pieces of the list share NOT and become one: right edge 150, bottom 21 and
        // the lower confidence 0.6 come from NOTES. The other two share NOTES and overlap from 90
        // to 110, but one is embedded evidence, so they stay apart.
        auto embedded = item("GENERAL NOTES", 0, 100, 110, 120);
        embedded.from_embedded_evidence = true;
        const auto merged = merge_overlapping_text_fragments(
            {item("GENERAL NOT", 0, 0, 110, 20, 0.9), item("NOTES", 90, 2, 150, 21, 0.6), embedded,
             item("NOTES APPLY", 90, 100, 200, 120)});
        QCOMPARE(textsOf(merged), (std::vector<std::string>{"GENERAL NOTES", "GENERAL NOTES", "NOTES APPLY"}));
        QCOMPARE(merged[0].confidence, 0.6);
        QCOMPARE(merged[0].x1, 150.0);
        QCOMPARE(merged[0].y1, 21.0);
        QVERIFY(merged[1].from_embedded_evidence);
    }

    void coalesce_data()
    {
        QTest::addColumn<std::vector<ReconstructedText>>("texts");
        QTest::addColumn<int>("borderHeight"); // a vertical line through the gap at x = 101, 0 for none
        QTest::addColumn<std::vector<std::string>>("result");
        // Places a at x 40 to 100 and b the given gap to its right, overlapping if the gap is
        // negative. b goes first in the list, so the expected order depends on the function
        // sorting by position.
        const auto pair = [](std::string a, std::string b, double gap, double heightB = 20) {
            return std::vector<ReconstructedText>{item(std::move(b), 100 + gap, 40, 160 + gap, 40 + heightB),
                                                  item(std::move(a), 40, 40, 100, 60)};
        };
        // 6 / 20 = 0.3 of the height is taken as a word space, while 2 / 20 = 0.1 in the next row
        // is not.
        QTest::newRow("gap 0.3 height: space") << pair("ITEM", "12", 6) << 0 << std::vector<std::string>{"ITEM 12"};
        QTest::newRow("gap 0.1 height: none") << pair("ITEM", "12", 2) << 0 << std::vector<std::string>{"ITEM12"};
        QTest::newRow("colon wants a space") << pair("NOTE:", "SEE", 0) << 0 << std::vector<std::string>{"NOTE: SEE"};
        QTest::newRow("list mark wants a space") << pair("1.", "GENERAL", 0) << 0
                                                 << std::vector<std::string>{"1. GENERAL"};
        QTest::newRow("slight overlap") << pair("ITEM", "12", -2) << 0 << std::vector<std::string>{"ITEM12"};
        // A gap of 4 px is narrow enough to join, as the next row shows, so the drawn line alone
        // keeps these apart. The two lengths lie on either side of the 45 px a border needs.
        QTest::newRow("border 46 px in the gap") << pair("ITEM", "12", 4) << 46
                                                 << std::vector<std::string>{"ITEM", "12"};
        QTest::newRow("line 44 px is no border") << pair("ITEM", "12", 4) << 44
                                                 << std::vector<std::string>{"ITEM 12"};
        QTest::newRow("gap half the height") << pair("ITEM", "12", 10) << 0 << std::vector<std::string>{"ITEM", "12"};
        QTest::newRow("half as tall") << pair("ITEM", "12", 2, 10) << 0 << std::vector<std::string>{"ITEM", "12"};
    }
    void coalesce()
    {
        QFETCH(std::vector<ReconstructedText>, texts);
        QFETCH(int, borderHeight);
        QFETCH(std::vector<std::string>, result);
        auto page = RegionTests::page(300, 200);
        // Hmax 20: the test reads rows 0..100 and needs a run of round(2.25 x 20) = 45.
        if (borderHeight > 0)
            RegionTests::fill(page, 101, 30, 102, 30 + borderHeight);
        QCOMPARE(textsOf(coalesce_adjacent_text_fragments(page.pixels, page.width, page.height, texts)), result);
    }

    void coalesceNeedsAUsableRaster()
    {
        // On a good raster this pair would become ITEM12, like the 0.1 row above. With a buffer
        // one byte short or a width of zero, the list must come back in input order, neither
        // joined nor sorted.
        const std::vector<ReconstructedText> texts{item("12", 102, 40, 160, 60), item("ITEM", 40, 40, 100, 60)};
        const auto page = RegionTests::page(300, 200);
        const std::vector<unsigned char> shortPixels(page.pixels.begin(), page.pixels.end() - 1);
        QCOMPARE(textsOf(coalesce_adjacent_text_fragments(shortPixels, 300, 200, texts)),
                 (std::vector<std::string>{"12", "ITEM"}));
        QCOMPARE(textsOf(coalesce_adjacent_text_fragments(page.pixels, 0, 200, texts)),
                 (std::vector<std::string>{"12", "ITEM"}));
    }

    void coalesceOrderIsFixedForChainedTops()
    {
        // Tolerance max(0.35 x 20, 2) = 7: a near b, b near c, a and c apart.
        const std::vector<ReconstructedText> texts{item("a", 300, 0, 320, 20), item("b", 200, 6, 220, 26),
                                                   item("c", 100, 12, 120, 32)};
        const auto page = RegionTests::page(400, 100);
        // Pairwise comparison runs in a circle here: b before a and c before b by x, but a before
        // c by top. std::sort needs a strict weak ordering, so such a comparison cannot be handed
        // to it. The fixed result puts a and b on one line, left to right, and c after them.
        QCOMPARE(textsOf(coalesce_adjacent_text_fragments(page.pixels, 400, 100, texts)),
                 (std::vector<std::string>{"b", "a", "c"}));
    }

    void joinsMatchTheRestartLoop()
    {
        auto page = RegionTests::page(400, 160);
        // A rule down the whole page at x = 150 puts a border between some neighbours in the
        // random lists.
        RegionTests::fill(page, 150, 0, 151, 160);
        std::mt19937 rng(20261217);
        std::size_t mergeJoins = 0;
        std::size_t coalesceJoins = 0;
        for (int round = 0; round < 3000; ++round) {
            const auto texts = randomPieces(rng);
            auto sorted = texts;
            // restartLoop does not sort, so it needs the order the tested function works in.
            // Otherwise a difference in order would look like a difference in joining.
            detail::sort_for_merging(sorted);
            const auto merged = merge_overlapping_text_fragments(texts);
            QVERIFY2(sameItems(merged, restartLoop(sorted, detail::merge_pair)), qPrintable(QString::number(round)));
            sorted = texts;
            detail::sort_for_coalescing(sorted);
            const auto coalesced = coalesce_adjacent_text_fragments(page.pixels, page.width, page.height, texts);
            const auto expected = restartLoop(sorted, [&](ReconstructedText &a, const ReconstructedText &b) {
                return detail::coalesce_pair(page.pixels, page.width, page.height, a, b);
            });
            QVERIFY2(sameItems(coalesced, expected), qPrintable(QString::number(round)));
            // Each join removes one piece, so the loss in length is the number of joins.
            mergeJoins += texts.size() - merged.size();
            coalesceJoins += texts.size() - coalesced.size();
        }
        // The lists must exercise the joins, chains of them included.
        QVERIFY(mergeJoins > 300);
        QVERIFY(coalesceJoins > 300);
    }

    void verticalFragments_data()
    {
        QTest::addColumn<TextRegion>("a");
        QTest::addColumn<TextRegion>("b");
        QTest::addColumn<bool>("fragmented");
        QTest::newRow("gap 2") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 12, 100, 22, 0} << true;
        QTest::newRow("touching") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 10, 100, 20, 0} << true;
        QTest::newRow("overlap 1") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 9, 100, 19, 0} << false;
        QTest::newRow("gap 5 of height 10") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 15, 100, 25, 0} << false;
        // The lower region comes first here. The gap from 12 to 15 is 3 px and still counts as
        // close, while the 5 px of the row above do not.
        QTest::newRow("gap 3 of height 10") << TextRegion{0, 15, 100, 25, 0} << TextRegion{0, 0, 100, 12, 0} << true;
        QTest::newRow("widths over 3 times") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 12, 33, 22, 0} << false;
        // The regions share x 30 to 100, 70 of 100 px, which is too little despite equal sizes and
        // a gap of 2.
        QTest::newRow("shifted sideways") << TextRegion{0, 0, 100, 10, 0} << TextRegion{30, 12, 130, 22, 0} << false;
        QTest::newRow("heights 1.4") << TextRegion{0, 0, 100, 10, 0} << TextRegion{0, 12, 100, 26, 0} << false;
    }
    void verticalFragments()
    {
        QFETCH(TextRegion, a);
        QFETCH(TextRegion, b);
        QFETCH(bool, fragmented);
        QCOMPARE(are_vertically_fragmented_text_regions(a, b), fragmented);
        // The answer must not depend on which region is passed first.
        QCOMPARE(are_vertically_fragmented_text_regions(b, a), fragmented);
    }
};


// The caller owns the returned object and sees it just as a QObject. Since the Q_OBJECT class is
// defined in a .cpp file, the moc output has to be included after it.
std::unique_ptr<QObject> makeFragmentsTest()
{
    return std::make_unique<FragmentsTest>();
}

#include "tst_Fragments.moc"
