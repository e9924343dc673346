/*
 * Checks line, span and paragraph reconstruction by properties instead of fixed results. Seeded
 * generators fill sheets with labels, parts or rows whose gaps are clearly of one kind, so that
 * rounding after a turn or a scale should not change a decision. Each sheet is reconstructed, its
 * input is turned and scaled, and the descriptions must stay equal. Another test shuffles the
 * pieces, and the last compares the public functions with the pairwise ones in detail on random
 * pages, geometry included.
 */
#include "LayoutTests.h"

#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/TextLayout_p.h"

#include <QTest>

#include <algorithm>

using namespace LayoutTests;
namespace detail = plexa::translation::layout::detail;

namespace {

const std::vector<std::string> kLabelWords = {"PUMP", "Valve", "DN50", "A", "flange", "to", "SECTION", "B2"};

// Labels on a wide grid, each of 1 to 4 pieces whose gaps are clearly joined
// (0.05 size, no space), clearly spaced (0.5) or clearly apart (4.0).
std::vector<TextAtom> labelSheet(std::mt19937 &random)
{
    static const std::vector<double> angles = {0, 30, 90, -60, 180};
    static const std::vector<double> gaps = {0.05, 0.5, 4.0};
    std::vector<TextAtom> atoms;
    for (int gx = 0; gx < 10; ++gx)
        for (int gy = 0; gy < 10; ++gy) {
            const double angle = angles[random() % angles.size()];
            const double size = 8 + double(random() % 3) * 2;
            // The longest possible label takes 4 x 50.4 + 3 x 48 = 345.6 units (seven letters at
            // size 12, gaps of 4 sizes), less than the grid step of 400, so labels at the same
            // angle do not run into each other.
            const LayoutPoint origin = {gx * 400.0, gy * 400.0};
            double u = 0;
            const int pieces = 1 + int(random() % 4);
            for (int k = 0; k < pieces; ++k) {
                const std::string &word = kLabelWords[random() % kLabelWords.size()];
                const double width = double(word.size()) * 0.6 * size;
                // The piece is built about the page origin, with u measured along the label; the
                // grid origin is added to the corners after the turn, in page coordinates. The box
                // starts 0.2 sizes below v = 0.
                TextAtom a = atom(atoms.size(), word, u, -0.2 * size, width, size, angle);
                for (LayoutPoint &p : a.corners)
                    p[0] += origin[0], p[1] += origin[1];
                a.object_index = int(atoms.size());
                atoms.push_back(a);
                u += width + gaps[random() % gaps.size()] * size;
            }
        }
    return atoms;
}

// Runs of parts with consecutive ids; clear joins, spaced joins and breaks;
// coincident overprinted copies; some runs split by a table cell border.
struct PartSheet
{
    std::vector<NativeTextAtom> parts;
    std::vector<NativeTextBarrier> barriers;
};

PartSheet partSheet(std::mt19937 &random)
{
    static const std::vector<double> angles = {0, 30, 90, -60, 180};
    PartSheet sheet;
    int id = 0, object = 0;
    for (int gx = 0; gx < 8; ++gx)
        for (int gy = 0; gy < 8; ++gy) {
            const double angle = angles[random() % angles.size()];
            const double size = 10;
            // Unlike a label, a run cannot be moved by its corners alone, since its baseline is a
            // number in the turned frame. The origin is therefore turned back by the angle and
            // handed to part() in frame coordinates.
            const LayoutPoint origin = turn({gx * 400.0, gy * 400.0}, -angle); // in the run's frame
            double u = origin[0];
            const double baseline = origin[1];
            const int count = 2 + int(random() % 3);
            const bool border = random() % 4 == 0;
            for (int k = 0; k < count; ++k) {
                const std::string &word = kLabelWords[random() % kLabelWords.size()];
                const double width = double(word.size()) * 6;
                NativeTextAtom p = part(sheet.parts.size(), word, u, width, baseline, size, id, object, angle);
                p.advance_known = true;
                // Each part draws how the next one follows it: kind 0 leaves 0.5 units in the same
                // object, kind 1 leaves 5 units and a trailing space, kind 2 leaves 5 units and
                // moves to the next text object.
                const int kind = int(random() % 3); // 0 joined, 1 spaced, 2 advances meet across objects
                p.trailing_space = kind == 1;
                sheet.parts.push_back(p);
                if (random() % 5 == 0) {
                    // An overprinted copy keeps the box, part id and text object and differs in
                    // its index alone, which is read after the push so that it is again the
                    // position in the vector.
                    NativeTextAtom copy = p;
                    copy.index = sheet.parts.size();
                    sheet.parts.push_back(copy);
                }
                if (border && k == 0) {
                    // A vertical rule right after the first part, rules 1 size above and below.
                    const double at = u + width + 0.02 * size; // inside the narrowest gap
                    // At size 10 the rule stands 0.2 units past the part and the narrowest gap is
                    // 0.5, so it falls between the two parts whichever kind was drawn.
                    sheet.barriers.push_back(segment(at, baseline - 30, at, baseline + 30, angle));
                    sheet.barriers.push_back(segment(origin[0] - 5, baseline + 18, origin[0] + 400, baseline + 18, angle));
                    sheet.barriers.push_back(segment(origin[0] - 5, baseline - 12, origin[0] + 400, baseline - 12, angle));
                }
                u += width + (kind == 0 ? 0.05 : 0.5) * size;
                ++id;
                if (kind == 2)
                    ++object;
            }
            ++object;
            // A run of three parts that starts at id 0 uses 0, 1 and 2 and leaves the counter at
            // 3; this step moves the next run to 4.
            ++id; // runs never continue each other
        }
    return sheet;
}

struct RowSheet
{
    std::vector<NativeTextRow> rows;
    std::vector<NativeTextBarrier> barriers;
};

RowSheet rowSheet(std::mt19937 &random)
{
    static const std::vector<std::string> texts = {"The seal is welded to the", "flange plate", "1. Remove the cover plate",
                                                   "clean the seat.", "2. Refit the cover", "housing", "of the pump",
                                                   "- bolt", "Check the ring and"};
    static const std::vector<double> angles = {0, 30, 90, -60, 180};
    RowSheet sheet;
    int id = 0;
    for (int gx = 0; gx < 6; ++gx)
        for (int gy = 0; gy < 6; ++gy) {
            const double angle = angles[random() % angles.size()];
            const LayoutPoint origin = turn({gx * 500.0, gy * 500.0}, -angle);
            const int count = 2 + int(random() % 5);
            // With two columns the ids go across: left 0, right 1, left 2, so the rows of one
            // column do not have consecutive ids. The longest text is 25 characters, 150 units,
            // which leaves 50 before the second column at 200.
            const bool twin = random() % 5 == 0;
            for (int k = 0; k < count; ++k)
                for (int column = 0; column < (twin ? 2 : 1); ++column) {
                    const std::string &text = texts[random() % texts.size()];
                    const double baseline = origin[1] - 12.0 * k;
                    NativeTextRow r = row(sheet.rows.size(), text, origin[0] + column * 200, 6.0 * double(text.size()),
                                          baseline, 10, id, id, angle);
                    ++id;
                    sheet.rows.push_back(r);
                }
            if (random() % 4 == 0) // a rule under the first row
                sheet.barriers.push_back(segment(origin[0] - 5, origin[1] - 3, origin[0] + 300, origin[1] - 3, angle));
            // Skips two ids, so the first row of the next block is not numbered right after the
            // last row of this one.
            id += 2;
        }
    return sheet;
}

// Corners and angle turn together. The baseline and advances of parts and rows stay as they are:
// they are measured in the text's own frame, which turns about the same origin.
template<typename T>
void turnAll(std::vector<T> *items, double degrees)
{
    for (T &item : *items) {
        for (LayoutPoint &p : item.corners)
            p = turn(p, degrees);
        item.angle = detail::normalize_angle(item.angle + degrees);
    }
}

void turnAll(std::vector<NativeTextBarrier> *barriers, double degrees)
{
    for (NativeTextBarrier &b : *barriers) {
        const LayoutPoint a = turn({b.x0, b.y0}, degrees), c = turn({b.x1, b.y1}, degrees);
        b = {a[0], a[1], c[0], c[1]};
    }
}

template<typename T>
void scaleAll(std::vector<T> *items, double factor)
{
    for (T &item : *items) {
        for (LayoutPoint &p : item.corners)
            p = {p[0] * factor, p[1] * factor};
        item.size *= factor;
        // The branch is compiled only for NativeTextAtom and types derived from it, so the
        // template also accepts atoms without these members. All lengths must scale alike: with
        // factor 0.25 a baseline of 400 at size 10 becomes 100 at size 2.5, still 40 sizes.
        if constexpr (std::is_base_of_v<NativeTextAtom, T>) {
            item.baseline *= factor;
            item.start_advance *= factor;
            item.end_advance *= factor;
        }
    }
}

void scaleAll(std::vector<NativeTextBarrier> *barriers, double factor)
{
    for (NativeTextBarrier &b : *barriers)
        b = {b.x0 * factor, b.y0 * factor, b.x1 * factor, b.y1 * factor};
}

// Takes a copy, so the caller's list keeps its order. Lines are sorted because a turn can change
// which of them comes first on the page; spans and paragraphs are compared in the order returned.
std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

QStringList qt(const std::vector<std::string> &items)
{
    QStringList out;
    for (const std::string &s : items)
        out << QString::fromStdString(s);
    return out;
}

class LayoutPropertiesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void transforms_data()
    {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<double>("factor");
        QTest::newRow("turn 17") << 17.0 << 1.0;
        QTest::newRow("turn 90") << 90.0 << 1.0;
        QTest::newRow("turn -123.4") << -123.4 << 1.0;
        QTest::newRow("scale 0.25") << 0.0 << 0.25;
        QTest::newRow("scale 7") << 0.0 << 7.0;
        QTest::newRow("turn 200, scale 3") << 200.0 << 3.0;
    }

    // Lines do not depend on how the page is turned or scaled, their order aside.
    void transforms()
    {
        QFETCH(double, degrees);
        QFETCH(double, factor);
        for (unsigned seed = 1; seed <= 3; ++seed) {
            std::mt19937 random(seed);
            std::vector<TextAtom> atoms = labelSheet(random);
            const auto before = sorted(describe(TextLineReconstructor().reconstruct(atoms), false));
            // The sheet has 100 labels, so more than 100 lines means that some label was broken,
            // and fewer lines than pieces means that some pieces were joined. Without both the
            // comparison would prove little.
            QVERIFY(before.size() > 100 && before.size() < atoms.size());
            turnAll(&atoms, degrees);
            scaleAll(&atoms, factor);
            QCOMPARE(qt(sorted(describe(TextLineReconstructor().reconstruct(atoms), false))), qt(before));

            PartSheet parts = partSheet(random);
            const auto spansBefore = describe(reconstruct_native_text(parts.parts, parts.barriers), false);
            // At least one span must have been split by a rule, or the turned barriers would go
            // untested.
            QVERIFY(std::any_of(spansBefore.begin(), spansBefore.end(),
                                [](const std::string &s) { return s.find("|split") != std::string::npos; }));
            turnAll(&parts.parts, degrees);
            turnAll(&parts.barriers, degrees);
            scaleAll(&parts.parts, factor);
            scaleAll(&parts.barriers, factor);
            QCOMPARE(qt(describe(reconstruct_native_text(parts.parts, parts.barriers), false)), qt(spansBefore));

            RowSheet rows = rowSheet(random);
            const auto paragraphsBefore = describe(reconstruct_native_paragraphs(rows.rows, rows.barriers));
            QVERIFY(paragraphsBefore.size() < rows.rows.size());
            turnAll(&rows.rows, degrees);
            turnAll(&rows.barriers, degrees);
            scaleAll(&rows.rows, factor);
            scaleAll(&rows.barriers, factor);
            QCOMPARE(qt(describe(reconstruct_native_paragraphs(rows.rows, rows.barriers))), qt(paragraphsBefore));
        }
    }

    void shuffledInputKeepsTheLines()
    {
        std::mt19937 random(5);
        std::vector<TextAtom> atoms = labelSheet(random);
        // Break ties: every piece a hair apart from any other.
        for (std::size_t k = 0; k < atoms.size(); ++k)
            for (LayoutPoint &p : atoms[k].corners)
                p[1] += double(k) * 1e-4;
        // At most 400 pieces give a shift of at most 0.0399 units, under 0.5 percent of the
        // smallest size, 8, so no gap changes its kind.
        const auto before = sorted(describe(TextLineReconstructor().reconstruct(atoms), false));
        for (int round = 0; round < 3; ++round) {
            std::shuffle(atoms.begin(), atoms.end(), random);
            QCOMPARE(qt(sorted(describe(TextLineReconstructor().reconstruct(atoms), false))), qt(before));
        }
    }

    // The indexed forms agree with the plain pairwise ones, numbers included.
    void indexedFormsMatchPairwise_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("hostile");
        // Counts go from 117 for seed 1 to 524 for seed 12; seeds 3, 6, 9 and 12 are hostile.
        for (unsigned seed = 1; seed <= 12; ++seed)
            QTest::addRow("seed %u", seed) << seed << int(80 + seed * 37) << (seed % 3 == 0);
        QTest::newRow("large") << 99u << 2500 << false;
        QTest::newRow("large hostile") << 98u << 2500 << true;
    }
    void indexedFormsMatchPairwise()
    {
        QFETCH(unsigned, seed);
        QFETCH(int, count);
        QFETCH(bool, hostile);
        std::mt19937 random(seed);
        const std::size_t n = std::size_t(count);

        const std::vector<TextAtom> atoms = randomAtoms(random, n, hostile);
        const auto fast = describe(TextLineReconstructor().reconstruct(atoms), true);
        // The empty braces pass a default first argument, to match the default-constructed
        // reconstructor above. Comparing text also lets a NaN match a NaN, which a comparison of
        // numbers would not.
        const auto slow = describe(detail::reconstruct_lines_pairwise({}, atoms), true);
        QCOMPARE(qt(fast), qt(slow));
        QVERIFY(fast.size() < atoms.size()); // some lines were joined

        const std::vector<NativeTextAtom> parts = randomParts(random, n, hostile);
        const std::vector<NativeTextBarrier> barriers = randomBarriers(random, n / 8 + 30, hostile);
        const auto spans = describe(reconstruct_native_text(parts, barriers), true);
        QCOMPARE(qt(spans), qt(describe(detail::reconstruct_native_text_pairwise(parts, barriers), true)));
        QVERIFY(spans.size() < parts.size());

        const std::vector<NativeTextRow> rows = randomRows(random, n, hostile);
        const auto paragraphs = describe(reconstruct_native_paragraphs(rows, barriers));
        QCOMPARE(qt(paragraphs), qt(describe(detail::reconstruct_native_paragraphs_pairwise(rows, barriers))));
        QVERIFY(paragraphs.size() < rows.size());
    }
};

} // namespace

std::unique_ptr<QObject> makeLayoutPropertiesTest()
{
    return std::make_unique<LayoutPropertiesTest>();
}

#include "tst_LayoutProperties.moc"
