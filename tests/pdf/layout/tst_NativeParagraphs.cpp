/*
 * Tests which rows reconstruct_native_paragraphs chains into one paragraph. One helper builds a
 * column whose rows fit together by position, part id and text object, and another reduces the
 * result to its texts. The tests then vary wording, list starts, distances, content order,
 * competing neighbours and rules, and compare texts or counts; a count of 2 for two rows means
 * that they stayed apart. The last test feeds in hostile random rows and asks that none is lost or
 * repeated.
 */
#include "LayoutTests.h"

#include <QTest>

#include <limits>
#include <map>

using namespace LayoutTests;

namespace {

// Rows of size 10, one part each, in consecutive text objects, 1.2 sizes apart,
// left edges at 0.
std::vector<NativeTextRow> column(const QStringList &texts, double angle = 0, int firstIndex = 0, double u0 = 0,
                                  int firstPart = 0)
{
    std::vector<NativeTextRow> rows;
    for (qsizetype k = 0; k < texts.size(); ++k) {
        const std::string text = texts[k].toStdString();
        // Part id and text object both go up by one per row, which makes each row the direct
        // successor of the one above. Every byte of the text counts 6 units of width.
        rows.push_back(row(std::uint64_t(firstIndex + k), text, u0, 6.0 * double(text.size()), 500 - 12.0 * double(k),
                           10, firstPart + int(k), firstPart + int(k), angle));
    }
    return rows;
}

QStringList paragraphs(const std::vector<NativeTextRow> &rows, const std::vector<NativeTextBarrier> &barriers = {})
{
    QStringList out;
    for (const NativeTextParagraph &p : reconstruct_native_paragraphs(rows, barriers))
        out << QString::fromStdString(p.text);
    return out;
}

class NativeParagraphsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chains_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("ends with a function word")
            << QStringList{"The seal ring is welded to the", "flange plate"}
            << QStringList{"The seal ring is welded to the flange plate"};
        QTest::newRow("ends a sentence")
            << QStringList{"The seal ring is welded to flanges.", "flange plate"}
            << QStringList{"The seal ring is welded to flanges.", "flange plate"};
        QTest::newRow("no continuation word")
            << QStringList{"The seal ring is welded", "flange plate"}
            << QStringList{"The seal ring is welded", "flange plate"};
        QTest::newRow("next begins with a function word")
            << QStringList{"Fit the seal", "to the flange"} << QStringList{"Fit the seal to the flange"};
        QTest::newRow("numbered item")
            << QStringList{"1. Remove the cover plate", "and clean the seat", "2. Refit the cover"}
            << QStringList{"1. Remove the cover plate and clean the seat", "2. Refit the cover"};
        QTest::newRow("numbered item without continuation word")
            << QStringList{"1. Remove the cover plate", "clean the seat", "2. Refit the cover"}
            << QStringList{"1. Remove the cover plate clean the seat", "2. Refit the cover"};
        // Two words after the number are not enough here, while the four in the case above gather
        // the next row without a continuation word.
        QTest::newRow("short numbered item gathers nothing")
            << QStringList{"1. Remove cover", "clean the seat"} << QStringList{"1. Remove cover", "clean the seat"};
        // The one-word rows are 42 and 24 units wide after 108, each narrower than the row above,
        // and they chain; in the next case 42 follows 24 and the paragraph ends.
        QTest::newRow("one-word lines narrowing")
            << QStringList{"Check the pump and", "housing", "seal"}
            << QStringList{"Check the pump and housing seal"};
        QTest::newRow("one-word lines widening")
            << QStringList{"Check the pump and", "seal", "housing"}
            << QStringList{"Check the pump and seal", "housing"};
    }
    void chains()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, expected);
        QCOMPARE(paragraphs(column(rows)), expected);
        // The same in a turned frame.
        QCOMPARE(paragraphs(column(rows, 90)), expected);
    }

    void nextRowStartsAnItem_data()
    {
        // The first row ends in a function word and would take up a plain next row, so it is the
        // next row that prevents the join. The last three texts have no letters, and the empty one
        // also gets a width of zero.
        QTest::addColumn<QString>("next");
        for (const char *start : {"\xE2\x80\xA2 the flange", "\xE2\x97\x8F the flange", "- the flange", "* the flange",
                                  "+ the flange", "a) the flange", "B. the flange", "3. the flange", "2.5 the flange",
                                  "12) the flange", "", "   ", "1234"})
            QTest::newRow(start) << QString::fromUtf8(start);
    }
    void nextRowStartsAnItem()
    {
        QFETCH(QString, next);
        QCOMPARE(paragraphs(column({"It is welded to the", next})).size(), 2);
    }

    void linkGeometry_data()
    {
        // The distance is in sizes but the indent in units, so 1.5 is 0.15 sizes at size 10. The
        // cases place the upper distance limit between 1.65 and 2.0 and the lower one between 0.7
        // and 1.2.
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("indent");
        QTest::addColumn<int>("expected");
        QTest::newRow("1.2 sizes") << 1.2 << 0.0 << 1;
        QTest::newRow("1.65 sizes") << 1.65 << 0.0 << 1;
        QTest::newRow("2.0 sizes") << 2.0 << 0.0 << 2;
        QTest::newRow("0.7 sizes") << 0.7 << 0.0 << 2;
        QTest::newRow("indent 0.15 sizes") << 1.2 << 1.5 << 1;
        QTest::newRow("indent 0.3 sizes") << 1.2 << 3.0 << 2;
    }
    void linkGeometry()
    {
        QFETCH(double, distance);
        QFETCH(double, indent);
        QFETCH(int, expected);
        std::vector<NativeTextRow> rows = column({"It is welded to the", "flange plate"});
        NativeTextRow &lower = rows[1];
        // The cap below moves the corners and leaves the baseline: at 0.7 sizes the baseline is
        // 493 and the top of the box drops from 501 to 497.99, just under the first row's bottom
        // at 498, so the distance is tested and not an overlap.
        lower = row(1, lower.text, indent, 72, 500 - distance * 10, 10, 1, 1);
        // Keep the rows from touching when they are close.
        for (LayoutPoint &p : lower.corners)
            p[1] = std::min(p[1], 500 - 2.01);
        QCOMPARE(paragraphs(rows).size(), expected);
    }

    void contentOrderAndDrawing()
    {
        const QStringList texts{"It is welded to the", "flange plate"};
        // Each case starts from a fresh column that chains as it stands, which the last check
        // shows, so the fields changed are what keeps the rows apart.
        std::vector<NativeTextRow> rows = column(texts);
        rows[1].part_id = 2; // not the next part
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        rows[1].text_object = 3; // not the same or the next text object
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        rows[1].font = font(2);
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        rows[0].contiguous = false;
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        rows[1].barrier_split = true;
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        rows[0].last_part_id = std::numeric_limits<std::int32_t>::max(); // no wrap to the lowest id
        rows[1].part_id = std::numeric_limits<std::int32_t>::min();
        QCOMPARE(paragraphs(rows).size(), 2);
        rows = column(texts);
        std::swap(rows[0], rows[1]); // the input order does not matter
        QCOMPARE(paragraphs(rows), QStringList{"It is welded to the flange plate"});
    }

    void twoSuccessorsEndTheParagraph()
    {
        std::vector<NativeTextRow> rows = column({"It is welded to the", "flange plate"});
        // The twin has the same box, part id and text object as the second row, so both could
        // follow the first; neither is taken and all three stay single.
        NativeTextRow twin = rows[1];
        twin.index = 9;
        twin.text = "flange ring";
        rows.push_back(twin);
        QCOMPARE(paragraphs(rows), (QStringList{"It is welded to the", "flange plate", "flange ring"}));
    }

    void columnsSideBySide()
    {
        // Two columns on the same baselines: neither chains.
        std::vector<NativeTextRow> rows = column({"It is welded to the", "flange plate"}, 0, 0, 0, 0);
        // The right column starts at 200 with part ids 10 and 11, so the ids still follow each
        // other within each column. What stops the chains is the neighbour on the same baselines,
        // as the check of this column alone shows.
        const std::vector<NativeTextRow> right = column({"Bolts are fitted to the", "cover plate"}, 0, 10, 200, 10);
        rows.insert(rows.end(), right.begin(), right.end());
        QCOMPARE(paragraphs(rows).size(), 4);
        // One column alone chains.
        QCOMPARE(paragraphs(right).size(), 1);
    }

    void spacingChangeEndsTheParagraph()
    {
        std::vector<NativeTextRow> rows = column({"The pump is fitted to the", "base and the", "frame of the unit"});
        // A distance of 1.4 sizes lies between the 1.2 and 1.65 that linkGeometry accepts; it is
        // the change of 0.2 from the distance above that ends the paragraph.
        rows[2] = row(2, rows[2].text, 0, 100, 488 - 14, 10, 2, 2); // 1.4 after 1.2
        QCOMPARE(paragraphs(rows), (QStringList{"The pump is fitted to the base and the", "frame of the unit"}));
        rows[2] = row(2, rows[2].text, 0, 100, 488 - 13, 10, 2, 2); // 1.3 after 1.2: within 0.12
        QCOMPARE(paragraphs(rows).size(), 1);
    }

    void ruleBetweenRows_data()
    {
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<int>("expected");
        // The common width is [0, 72]; the gap between the rows is v 496..498.
        QTest::newRow("full width") << -10.0 << 200.0 << 2;
        // The rule covers 36 to 72, half of the common 72 units, and separates the rows; from 48
        // it covers 24 units, a third, and does not.
        QTest::newRow("half the width") << 36.0 << 200.0 << 2;
        QTest::newRow("a third of the width") << 48.0 << 200.0 << 1;
    }
    void ruleBetweenRows()
    {
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(int, expected);
        const std::vector<NativeTextRow> rows = column({"It is welded to the", "flange plate"});
        QCOMPARE(paragraphs(rows, {segment(from, 497, to, 497)}).size(), expected);
    }

    void everyRowOnce()
    {
        std::mt19937 random(11);
        const std::vector<NativeTextRow> rows = randomRows(random, 400, true);
        const auto result = reconstruct_native_paragraphs(rows, randomBarriers(random, 40, true));
        // Counts how often each index occurs. As many keys as rows, each counted once, means that
        // the paragraphs divide the rows without loss or repeat.
        std::map<std::uint64_t, int> seen;
        for (const NativeTextParagraph &p : result) {
            QVERIFY(!p.rows.empty());
            for (std::uint64_t i : p.rows)
                ++seen[i];
        }
        QCOMPARE(seen.size(), rows.size());
        for (const auto &[index, count] : seen)
            QCOMPARE(count, 1);
    }
};

} // namespace

std::unique_ptr<QObject> makeNativeParagraphsTest()
{
    return std::make_unique<NativeParagraphsTest>();
}

#include "tst_NativeParagraphs.moc"
