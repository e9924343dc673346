/*
 * Checks how TextLineReconstructor groups text atoms into lines: which neighbours pair, when a
 * space goes between them, what box and angle a line gets and in which order lines come back. Two
 * internal functions are also called directly: pair_score, to put a threshold exactly on a score,
 * and merge_sort, to feed it comparisons that are no ordering. Atoms are given by their position
 * along and across the text, width, size and an optional angle. Gaps and overlaps are judged in
 * sizes, so at size 10 a gap of 0.5 is 5 units.
 */
#include "LayoutTests.h"

#include "pdf/reader/LayoutSort_p.h"
#include "pdf/reader/TextLayout_p.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace LayoutTests;
using plexa::translation::layout::detail::merge_sort;
using plexa::translation::layout::detail::pair_score;

namespace {

// Uses a fresh reconstructor with default options on each call, so no state passes from one case
// to the next.
std::vector<TextLine> lines(const std::vector<TextAtom> &atoms)
{
    return TextLineReconstructor().reconstruct(atoms);
}

class TextLinesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The text is trimmed at both ends but the box is not: it keeps the atom's full width, from 10
    // to 10 + 30 = 40.
    void emptyAndSingle()
    {
        QVERIFY(lines({}).empty());
        const auto result = lines({atom(7, "  Pump \t", 10, 20, 30, 10)});
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0].text, std::string("Pump"));
        QCOMPARE(result[0].confidence, 1.0);
        QCOMPARE(result[0].atom_indices, std::vector<std::uint64_t>{7});
        QCOMPARE(result[0].min_x, 10.0);
        QCOMPARE(result[0].max_x, 40.0);
        QCOMPARE(result[0].min_y, 20.0);
        QCOMPARE(result[0].max_y, 30.0);
    }

    // Two pieces of size 10 side by side, the second `gap` sizes after the first.
    void gaps_data()
    {
        QTest::addColumn<double>("gap");
        QTest::addColumn<QStringList>("expected");
        // Both limits are inclusive. At 2.0 the second piece starts at 50 + 20 = 70 and still
        // pairs; at -0.35 it starts at 46.5, an overlap of 3.5 units, and pairs too. The space
        // begins somewhere between 0.1 and 0.5 sizes.
        QTest::newRow("0.1 no space") << 0.1 << QStringList{"HelloWorld"};
        QTest::newRow("0.5 one space") << 0.5 << QStringList{"Hello World"};
        QTest::newRow("2.0 exactly max gap") << 2.0 << QStringList{"Hello World"};
        QTest::newRow("2.5 apart") << 2.5 << QStringList{"Hello", "World"};
        QTest::newRow("-0.35 exactly max overlap") << -0.35 << QStringList{"HelloWorld"};
        QTest::newRow("-0.4 too much overlap") << -0.4 << QStringList{"Hello", "World"};
    }
    void gaps()
    {
        QFETCH(double, gap);
        QFETCH(QStringList, expected);
        const auto result = lines({atom(0, "Hello", 0, 100, 50, 10), atom(1, "World", 50 + gap * 10, 100, 50, 10)});
        QStringList texts;
        for (const TextLine &line : result)
            texts << QString::fromStdString(line.text);
        QCOMPARE(texts, expected);
    }

    // Takes the measured score of the pair as the minimum, so the test holds whatever the scoring
    // formula gives, as long as the score is above 0.
    void scoreEqualToMinimumMakesACandidate()
    {
        const TextAtom a = atom(0, "Hello", 0, 100, 50, 10);
        const TextAtom b = atom(1, "World", 55, 101, 50, 11);
        TextLineReconstructionOptions options;
        options.min_pair_score = pair_score(options, a, b);
        QVERIFY(options.min_pair_score > 0);
        QCOMPARE(TextLineReconstructor(options).reconstruct({a, b}).size(), std::size_t(1));
        // The next double above the score is the smallest possible rise, so it separates "at
        // least" from "greater than" in the comparison with the minimum.
        options.min_pair_score = std::nextafter(options.min_pair_score, 2.0);
        QCOMPARE(TextLineReconstructor(options).reconstruct({a, b}).size(), std::size_t(2));
        // The score does not depend on the order of the pieces.
        QCOMPARE(pair_score({}, a, b), pair_score({}, b, a));
    }

    void neverPaired_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<double>("rightSize");
        QTest::addColumn<int>("rightStyle");
        QTest::addColumn<bool>("isolated");
        QTest::addColumn<int>("expectedLines");
        // This row is the control. The style, isolated and size rows each change one value of it.
        QTest::newRow("same style pairs") << "AB" << "CD" << 10.0 << 0 << false << 1;
        QTest::newRow("style differs") << "AB" << "CD" << 10.0 << 1 << false << 2;
        QTest::newRow("isolated") << "AB" << "CD" << 10.0 << 0 << true << 2;
        // One letter stays apart from a word of nine letters but pairs with one of seven. Two
        // digits pair even with the nine-letter word, so the rule does not cover them.
        QTest::newRow("short code beside 9 letters") << "A" << "REFERENCE" << 10.0 << 0 << false << 2;
        QTest::newRow("short code beside 7 letters") << "A" << "SECTION" << 10.0 << 0 << false << 1;
        QTest::newRow("digits are no short code") << "12" << "REFERENCE" << 10.0 << 0 << false << 1;
        // The left piece has size 10, so the largest ratio that may pair lies between 1.7 and 2.0.
        QTest::newRow("size ratio 2.0") << "AB" << "CD" << 20.0 << 0 << false << 2;
        QTest::newRow("size ratio 1.7") << "AB" << "CD" << 17.0 << 0 << false << 1;
    }
    void neverPaired()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(double, rightSize);
        QFETCH(int, rightStyle);
        QFETCH(bool, isolated);
        QFETCH(int, expectedLines);
        // Six units per letter and a gap of 1 unit keep the pieces close, so distance is never the
        // reason for two lines.
        TextAtom a = atom(0, left.toStdString(), 0, 100, 6.0 * left.size(), 10);
        TextAtom b = atom(1, right.toStdString(), 6.0 * left.size() + 1, 100, 6.0 * right.size(), rightSize);
        b.style = std::uint8_t(rightStyle);
        b.isolated = isolated;
        QCOMPARE(int(lines({a, b}).size()), expectedLines);
    }

    // Here u runs along the text and v across it. At 90 degrees u becomes the page's y, so min_y
    // and max_y repeat the 100 and 152 + 40 = 192 of u. The gap of 2 units, 0.2 sizes, is already
    // wide enough for a space.
    void verticalText()
    {
        // Reading up the page: the first piece lower.
        const auto result = lines({atom(0, "NORTH", 100, -10, 50, 10, 90), atom(1, "WALL", 152, -10, 40, 10, 90)});
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0].text, std::string("NORTH WALL"));
        QCOMPARE(result[0].angle, 90.0);
        QVERIFY(std::fabs(result[0].min_u - 100) < 1e-9 && std::fabs(result[0].max_u - 192) < 1e-9);
        QVERIFY(std::fabs(result[0].min_v + 10) < 1e-9 && std::fabs(result[0].max_v) < 1e-9);
        QVERIFY(std::fabs(result[0].min_y - 100) < 1e-9 && std::fabs(result[0].max_y - 192) < 1e-9);
    }

    // A plain mean of 179 and -179 is 0, which would point the line the opposite way and swap its
    // words. The angles have to be averaged around the circle.
    void anglesAcrossTheHalfTurn()
    {
        // 179 and -179 differ by 2 degrees; the line's angle is 180.
        TextAtom a = atom(0, "LEFT", 0, 0, 40, 10, 179);
        TextAtom b = atom(1, "RIGHT", 45, 0, 50, 10, -179);
        b.corners = box(45, 0, 50, 10, 179); // same baseline as a
        const auto result = lines({a, b});
        QCOMPARE(result.size(), std::size_t(1));
        QVERIFY(std::fabs(result[0].angle - 180) < 1e-9);
        QCOMPARE(result[0].text, std::string("LEFT RIGHT"));
    }

    // Hello ends at 50 and World starts at 62. Measured directly that is 1.2 sizes, wide enough
    // for a space, so the gap must be taken from the blank piece, which ends at 61. The blank
    // piece also stays in atom_indices.
    void blankPieceAddsNoText()
    {
        // Gaps of 0.1 size: the blank piece between brings no space either.
        const auto result = lines({atom(0, "Hello", 0, 0, 50, 10), atom(1, "   ", 51, 0, 10, 10),
                                   atom(2, "World", 62, 0, 50, 10)});
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0].atom_indices, (std::vector<std::uint64_t>{0, 1, 2}));
        QCOMPARE(result[0].text, std::string("HelloWorld"));
    }

    void readingOrder_data()
    {
        QTest::addColumn<double>("rise");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0.5 apart: left first") << 0.5 << "L R";
        QTest::newRow("1.5 apart: higher first") << 1.5 << "R L";
    }
    void readingOrder()
    {
        QFETCH(double, rise);
        QFETCH(QString, expected);
        // Far apart along x, so they never pair.
        const auto result = lines({atom(0, "L", 0, 100, 10, 10), atom(1, "R", 300, 100 + rise, 10, 10)});
        QCOMPARE(result.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(result[0].text + " " + result[1].text), expected);
    }

    // Centres chaining within 1 unit make the reading order no strict weak
    // ordering; every line still comes back once.
    void chainedCentresStayInTheList()
    {
        std::vector<TextAtom> atoms;
        // 7919 and 300 share no factor, so each column is used once. Columns are 40 apart and
        // pieces 10 wide, a gap of 3 sizes, so none pair. Pieces 0, 1 and 2 already form a cycle:
        // at heights 0, 0.6 and 1.2 and columns 0, 119 and 238, 0 precedes 1 and 1 precedes 2 by
        // x, yet 2 precedes 0 by height.
        for (int k = 0; k < 300; ++k)
            atoms.push_back(atom(std::uint64_t(k), "X", double((k * 7919) % 300) * 40, k * 0.6, 10, 10));
        const auto result = lines(atoms);
        QCOMPARE(result.size(), atoms.size());
        // Counting per index finds one line lost and another doubled, which the size check alone
        // would miss.
        std::vector<char> seen(atoms.size(), 0);
        for (const TextLine &line : result)
            seen[line.atom_indices.at(0)]++;
        QVERIFY(std::all_of(seen.begin(), seen.end(), [](char c) { return c == 1; }));
    }

    // merge_sort has to end with the same items whatever the comparison answers. std::sort gives
    // no such promise: without a strict weak ordering its behaviour is undefined. The fixed seed
    // repeats the same answers on each run.
    void mergeSortKeepsEveryItem()
    {
        std::mt19937 random(7);
        for (std::size_t n : {0, 1, 2, 3, 17, 64, 1000}) {
            std::vector<int> items(n);
            for (std::size_t k = 0; k < n; ++k)
                items[k] = int(k);
            // Answers at random: no ordering at all.
            merge_sort(items, [&](int, int) { return random() % 2 == 0; });
            // Plain integer order is a proper ordering, so std::sort is fine here and yields 0 to
            // n - 1 if nothing was lost or doubled.
            std::sort(items.begin(), items.end());
            for (std::size_t k = 0; k < n; ++k)
                QCOMPARE(items[k], int(k));
        }
        std::vector<double> values = {3, std::nan(""), 1, 2, std::nan(""), 0};
        merge_sort(values, [](double a, double b) { return a < b; });
        // NaN compares false with every number, so the resulting order means nothing and only the
        // count is checked.
        QCOMPARE(values.size(), std::size_t(6));
        // A proper order is sorted, and equal keys keep their input order.
        std::vector<std::pair<int, int>> pairs = {{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}};
        merge_sort(pairs, [](const auto &a, const auto &b) { return a.first < b.first; });
        // The second number is the input position: 1 stays before 3 under key 1, and 0 before 2
        // under key 2.
        QCOMPARE(pairs, (std::vector<std::pair<int, int>>{{0, 4}, {1, 1}, {1, 3}, {2, 0}, {2, 2}}));
    }

    // Three usable pieces, 0.2 sizes apart, must still form their line while pieces with NaN,
    // infinite or negative values are in the same input. Where those pieces end up is left open;
    // they only have to be in the result.
    void unusableNumbersFailQuietly()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        TextAtom a = atom(0, "Hello", 0, 0, 50, 10);
        TextAtom b = atom(1, "World", 52, 0, 50, 10);
        TextAtom c = atom(2, "Again", 104, 0, 50, 10);
        // The box was built with size 10 and keeps that height, so the size taken from it matches
        // the neighbours.
        c.size = 0; // size from the box
        TextAtom d = atom(3, "Bad", 160, 0, 50, -3);
        d.corners[1][0] = nan;
        TextAtom e = atom(4, "Far", 220, 0, 50, inf);
        e.angle = nan;
        const auto result = lines({a, b, c, d, e});
        std::size_t pieces = 0;
        for (const TextLine &line : result) {
            pieces += line.atom_indices.size();
            // This also fails for NaN, which is not greater than 0.
            QVERIFY(line.size > 0);
        }
        QCOMPARE(pieces, std::size_t(5));
        QStringList texts;
        for (const TextLine &line : result)
            texts << QString::fromStdString(line.text);
        QVERIFY2(texts.contains("Hello World Again"), qPrintable(texts.join('|')));
    }
};

} // namespace

// Hands the file-local test class to other code as a plain QObject that the caller owns.
std::unique_ptr<QObject> makeTextLinesTest()
{
    return std::make_unique<TextLinesTest>();
}

#include "tst_TextLines.moc"
