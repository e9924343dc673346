/*
 * Checks how reconstruct_native_text turns text atoms, with optional barrier segments, into spans:
 * which atoms merge as overprints, which join into one run and what keeps them apart. Qt Test runs
 * a slot once for each row of the slot with the same name plus _data. The tests build atoms with
 * the shared helpers, change the few fields under test, send them through spans() and compare
 * text, indices, corners and flags. Atoms have size 10 unless a row says otherwise, so a gap of
 * 0.1 sizes is 1 unit.
 */
#include "LayoutTests.h"

#include <QTest>

#include <limits>

using namespace LayoutTests;

namespace {

// Barriers default to none, so a test that passes only atoms sees the joining rules without any
// splitting.
std::vector<NativeTextSpan> spans(const std::vector<NativeTextAtom> &atoms,
                                  const std::vector<NativeTextBarrier> &barriers = {})
{
    return reconstruct_native_text(atoms, barriers);
}

// Keeps the order of the spans, so comparing with a list checks their order as well as their text.
QStringList texts(const std::vector<NativeTextSpan> &result)
{
    QStringList out;
    for (const NativeTextSpan &span : result)
        out << QString::fromStdString(span.text);
    return out;
}

class NativeSpansTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyInput()
    {
        QVERIFY(spans({}).empty());
        // A barrier has nothing to split here and must not produce a span of its own.
        QVERIFY(spans({}, {segment(0, 0, 10, 0)}).empty());
    }

    void overprints_data()
    {
        QTest::addColumn<double>("shift");
        QTest::addColumn<int>("expectedSpans");
        // The limit for taking two atoms as one print lies between these shifts. They are plain
        // units, not multiples of the size.
        QTest::newRow("0.002 apart merge") << 0.002 << 1;
        QTest::newRow("0.02 apart stay two") << 0.02 << 2;
    }
    void overprints()
    {
        QFETCH(double, shift);
        QFETCH(int, expectedSpans);
        NativeTextAtom a = part(0, "PUMP", 0, 40, 0, 10, 0, 0);
        NativeTextAtom copy = a;
        copy.index = 1;
        copy.part_id = 5; // never joins: not the next part id
        for (LayoutPoint &p : copy.corners)
            p[0] += shift;
        const auto result = spans({a, copy});
        QCOMPARE(int(result.size()), expectedSpans);
        // A merged span lists both atoms, so the dropped copy can still be traced.
        if (expectedSpans == 1)
            QCOMPARE(result[0].atom_indices, (std::vector<std::uint64_t>{0, 1}));
    }

    // Tries both input orders, since the atom without text may come first or second. The 0.001
    // shift is small enough to merge but makes the two boxes differ, so the corner checks show
    // whose geometry was kept.
    void overprintWithoutText()
    {
        NativeTextAtom full = part(0, "PUMP", 0, 40, 0, 10, 0, 0);
        NativeTextAtom empty = full;
        empty.index = 1;
        empty.text.clear();
        for (LayoutPoint &p : empty.corners)
            p[1] += 0.001;
        // An empty copy joins the entry and changes nothing.
        auto result = spans({full, empty});
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0].text, std::string("PUMP"));
        QCOMPARE(result[0].index, std::uint64_t(0));
        QCOMPARE(result[0].corners, full.corners);
        // A copy with text gives an empty entry its text and geometry.
        result = spans({empty, full});
        QCOMPARE(result.size(), std::size_t(1));
        QCOMPARE(result[0].text, std::string("PUMP"));
        QCOMPARE(result[0].index, std::uint64_t(0));
        QCOMPARE(result[0].corners, full.corners);
        // The empty atom 1 opened the entry, so it stays first in this list, while the span's own
        // index is now 0, from the atom that supplied the text.
        QCOMPARE(result[0].atom_indices, (std::vector<std::uint64_t>{1, 0}));
        // An empty part alone makes no span.
        QVERIFY(spans({empty}).empty());
    }

    // L then R, `gap` sizes apart (size 10), with the flags of the row.
    void joins_data()
    {
        QTest::addColumn<double>("gap");
        QTest::addColumn<bool>("sameObject");
        QTest::addColumn<bool>("advancesMeet");
        QTest::addColumn<bool>("trailingSpace");
        QTest::addColumn<double>("rightSize");
        QTest::addColumn<int>("rightPartId");
        QTest::addColumn<QStringList>("expected");
        const QStringList joined{"AB"}, spaced{"A B"}, apart{"A", "B"};
        // Parts of one object join on a small gap alone. At 0.5 they need more: the space flag,
        // which also puts a space in the text, or meeting advances, which join without one. Parts
        // of different objects need meeting advances even at 0.1.
        QTest::newRow("same object, gap 0.1") << 0.1 << true << false << false << 10.0 << 1 << joined;
        QTest::newRow("same object, gap 0.5") << 0.5 << true << false << false << 10.0 << 1 << apart;
        QTest::newRow("same object, gap 0.5, space flag") << 0.5 << true << false << true << 10.0 << 1 << spaced;
        QTest::newRow("same object, gap 0.5, advances meet") << 0.5 << true << true << false << 10.0 << 1 << joined;
        QTest::newRow("other objects, advances meet") << 0.1 << false << true << false << 10.0 << 1 << joined;
        QTest::newRow("other objects, advances apart") << 0.1 << false << false << false << 10.0 << 1 << apart;
        // Across objects the space flag prevents the join, although the advances meet as in the
        // joined row above.
        QTest::newRow("other objects, space flag") << 0.1 << false << true << true << 10.0 << 1 << apart;
        // Part 2 does not directly follow part 0, so even touching boxes and meeting advances do
        // not join them.
        QTest::newRow("part id skips") << 0.0 << true << true << false << 10.0 << 2 << apart;
        // Sizes are compared with a tolerance: a difference of 0.009 passes and one of 0.02 does
        // not.
        QTest::newRow("size 10.009 is equal") << 0.0 << true << false << false << 10.009 << 1 << joined;
        QTest::newRow("size 10.02 is not") << 0.0 << true << false << false << 10.02 << 1 << apart;
        // Meeting advances carry a gap of 0.5 but not one of 0.8.
        QTest::newRow("gap 0.8 too wide") << 0.8 << true << true << false << 10.0 << 1 << apart;
    }
    void joins()
    {
        QFETCH(double, gap);
        QFETCH(bool, sameObject);
        QFETCH(bool, advancesMeet);
        QFETCH(bool, trailingSpace);
        QFETCH(double, rightSize);
        QFETCH(int, rightPartId);
        QFETCH(QStringList, expected);
        NativeTextAtom l = part(0, "A", 0, 10, 0, 10, 0, 0);
        // L covers 0 to 10, so a gap of 0.5 sizes starts R at 15.
        NativeTextAtom r = part(1, "B", 10 + gap * 10, 10, 0, rightSize, rightPartId, sameObject ? 0 : 1);
        r.object_index = 1;
        l.trailing_space = trailingSpace;
        l.advance_known = r.advance_known = true;
        // An offset of 0.1 still counts as meeting, one of 5 does not.
        r.start_advance = advancesMeet ? l.end_advance + 0.1 : l.end_advance + 5;
        const auto result = spans({l, r});
        QCOMPARE(texts(result), expected);
        QCOMPARE(result[0].joined, expected.size() == 1);
    }

    // In the frame turned by 30 degrees L covers 0 to 10 and R 10.5 to 20.5, so the joined box is
    // 20.5 wide and 10 high, starting at -2. A box along the page axes would have other corners.
    void joinedBoxIsTheSpansFrame()
    {
        NativeTextAtom l = part(0, "A", 0, 10, 0, 10, 0, 0, 30);
        NativeTextAtom r = part(1, "B", 10.5, 10, 0, 10, 1, 0, 30);
        r.object_index = 1;
        const auto result = spans({l, r});
        QCOMPARE(result.size(), std::size_t(1));
        const LayoutCorners expected = box(0, -2, 20.5, 10, 30);
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 2; ++c)
                QVERIFY(std::fabs(result[0].corners[k][c] - expected[k][c]) < 1e-9);
    }

    // A vertical rule in the gap, horizontal rules `distance` sizes above and
    // below both parts.
    void tableRules_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<bool>("vertical");
        QTest::addColumn<bool>("split");
        // Splitting takes the vertical rule together with near horizontal ones. Distance 1 puts
        // the horizontals at 18 and -12, distance 3 at 38 and -32, where the parts join in spite
        // of the vertical rule. Distance 0 draws no horizontals.
        QTest::newRow("cell border 1 size away") << 1.0 << true << true;
        QTest::newRow("cell rules 3 sizes away") << 3.0 << true << false;
        QTest::newRow("vertical rule alone") << 0.0 << true << false;
        QTest::newRow("horizontal rules alone") << 1.0 << false << false;
    }
    void tableRules()
    {
        QFETCH(double, distance);
        QFETCH(bool, vertical);
        QFETCH(bool, split);
        // Turns parts and rules together, so the result must come from the text's own frame and
        // not from the page axes.
        for (double angle : {0.0, 90.0, -37.0}) {
            NativeTextAtom l = part(0, "A", 0, 10, 0, 10, 0, 0, angle);
            NativeTextAtom r = part(1, "B", 11, 10, 0, 10, 1, 0, angle);
            r.object_index = 1;
            // The parts span v from -2 to 8.
            std::vector<NativeTextBarrier> barriers;
            if (vertical)
                barriers.push_back(segment(10.5, -30, 10.5, 40, angle));
            if (distance > 0) {
                barriers.push_back(segment(-5, 8 + distance * 10, 30, 8 + distance * 10, angle));
                barriers.push_back(segment(-5, -2 - distance * 10, 30, -2 - distance * 10, angle));
            }
            const auto result = spans({l, r}, barriers);
            QCOMPARE(result.size(), std::size_t(split ? 2 : 1));
            // After a split both spans carry the mark; a joined span does not.
            for (const NativeTextSpan &span : result)
                QCOMPARE(span.barrier_split, split);
        }
    }

    // L ends at 10 where R begins, so the unchanged pair joins, as the last check shows. The
    // changed copies before it differ in font, render mode or part id, and that alone must keep
    // them apart.
    void otherFontsAndModesStayApart()
    {
        NativeTextAtom l = part(0, "A", 0, 10, 0, 10, 0, 0);
        NativeTextAtom r = part(1, "B", 10, 10, 0, 10, 1, 0);
        r.object_index = 1;
        NativeTextAtom other = r;
        other.font = font(2);
        QCOMPARE(spans({l, other}).size(), std::size_t(2));
        other = r;
        other.render_mode = 1;
        QCOMPARE(spans({l, other}).size(), std::size_t(2));
        other = l;
        other.font = nullptr;
        QCOMPARE(spans({other, r}).size(), std::size_t(2));
        // The part after the highest id is no wrap to the lowest.
        NativeTextAtom top = l, bottom = r;
        // Adding 1 to the highest id would overflow a signed 32-bit integer, so the test for the
        // next id has to hold at the ends of the range too.
        top.part_id = std::numeric_limits<std::int32_t>::max();
        bottom.part_id = std::numeric_limits<std::int32_t>::min();
        QCOMPARE(spans({top, bottom}).size(), std::size_t(2));
        // Content order decides, not the input order.
        const auto result = spans({r, l});
        // R has object_index 1 and is passed in first, yet the text starts with L.
        QCOMPARE(texts(result), QStringList{"AB"});
    }
};

} // namespace

// The class is local to this file, so other code gets its instance here and owns it.
std::unique_ptr<QObject> makeNativeSpansTest()
{
    return std::make_unique<NativeSpansTest>();
}

#include "tst_NativeSpans.moc"
