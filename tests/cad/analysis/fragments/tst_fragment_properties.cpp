/*
 * Checks that fragment analysis depends on the layout of a drawing and not on where it lies, how
 * it is turned or scaled, or in which order its texts are listed. Each such test analyses a
 * fixture and an altered copy and hands both results to compareAnalyses, which matches texts by
 * id. Further tests mix in texts that cannot be placed, set the indexed scan against the pairwise
 * one on random drawings, and run detection on several threads. The _data slots supply the rows
 * that Qt Test feeds one by one to the slot of the same name.
 */
#include "FragmentTestHelpers.h"

#include "cad/analysis/CadFragmentContextDetector_p.h"

#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <cmath>
#include <numbers>

using namespace FragmentTests;
using EntityListFixtures::EntityList;

namespace {

const QStringList allFixtures = { "glyph-run.json", "wrapped-lines.json", "paragraph-run.json",
    "numeric-slot.json", "grid-and-separators.json", "title-block.json" };
// The title-value pass measures in drawing x and y with heights floored at
// 1.0, so only drawings without title labels keep their roles when turned or scaled.
const QStringList fixturesWithoutLabels = allFixtures.mid(0, 5);

// A failing macro returns from this helper alone: the test is marked as failed, but the caller
// goes on with its next statement.
void compareAnalyses(const Analysis &actual, const Analysis &expected)
{
    // The loop walks the expected ids, so an extra id in the actual result would go unseen without
    // this check.
    QCOMPARE(actual.fragments.size(), expected.fragments.size());
    for (auto it = expected.fragments.cbegin(); it != expected.fragments.cend(); ++it) {
        // An id that is absent yields a default assessment here, which is then compared like any
        // other.
        const CadFragmentAssessment got = actual.fragments.value(it.key());
        QVERIFY2(got == it.value(),
            qPrintable(
                QStringLiteral("%1: %2 instead of %3").arg(it.key(), describe(got), describe(it.value()))));
        QVERIFY2(actual.roles.value(it.key()) == expected.roles.value(it.key()), qPrintable(it.key()));
    }
}

// A dense drawing of near misses: clusters of lines at spacings around the
// limits of every pass, in a few scopes, heights and rotations, with drawn
// lines between some rows and a few texts that cannot be placed.
EntityList randomDrawing(quint32 seed, int count, double offset)
{
    static const QStringList pool = { "消", "防", "泵", "Fire pump and", "control panel", "PUMP ROOM (EAST",
        "WING)", "Supply fan unit", "Return fan unit", "本工程消防给水系统采用", "给水系统，由消防水池供",
        "的要求见设备说明书", "钢筋  根", "共 根", "12", "3.5", "2x25", "A-101", "Pump room.", "supply and",
        "消防泵房的设计要求和", "(standby unit)", "管道安装完毕后应进行水压试验。",
        "并应由监理单位现场确认" };
    // The first two names differ in case alone, which tests whether both scans treat them alike.
    static const QStringList layers = { "A-NOTE", "a-note", "B" };
    // 2.0 is listed twice, so two clusters in five get it on average.
    static const QList<double> heights = { 2.0, 2.0, 2.2, 2.5, 3.0 };
    // The seed fixes the whole sequence of draws, so a failing row can be repeated; adding or
    // removing one draw changes everything generated after it.
    QRandomGenerator random(seed);
    EntityList drawing;
    int id = 0;
    // The count is tested between clusters, and a cluster holds up to 6 x 3 = 18 texts, so the
    // drawing can end up to 17 texts above it.
    while (drawing.texts.size() < count) {
        const double cx = offset + random.bounded(3000.0);
        const double cy = offset + random.bounded(3000.0);
        // Picks 0 to 2 give level text, so three clusters in seven lie flat. 0.3 and 359.8 degrees
        // are half a degree apart across the full turn, which a plain difference of angles would
        // put at 359.5.
        const int pick = int(random.bounded(7));
        const double rotation = pick < 3 ? 0.0
            : pick == 3                  ? 0.3
            : pick == 4                  ? 90.0
            : pick == 5                  ? 359.8
                                         : random.bounded(360.0);
        const double h = heights.at(int(random.bounded(int(heights.size()))));
        const double t = rotation * std::numbers::pi / 180.0;
        const double c = std::cos(t);
        const double s = std::sin(t);
        // Between 0.7 and 2.3 heights, from overlapping lines to widely spaced ones.
        const double lineStep = h * (0.7 + random.bounded(1.6));
        // Half of the clusters get a step of 0, which stacks their columns on nearly the same
        // place; the others get 1 to 13 heights.
        const double columnStep = h * (random.bounded(2) ? 1.0 + random.bounded(12.0) : 0.0);
        const int rows = 1 + int(random.bounded(6));
        const int columns = 1 + int(random.bounded(3));
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                // Positions are built in the cluster's own axes, along the text and across it,
                // with a jitter of up to 0.4 heights either way along the line. Later rows go
                // down, hence the minus sign on the next line.
                const double along = column * columnStep + random.bounded(0.8) * h - 0.4 * h;
                const double line = -row * lineStep + random.bounded(0.2) * h;
                // Turns the local place by the cluster's angle about (cx, cy): at 90 degrees c is
                // 0 and s is 1, so moving along the text raises y. About one text in eight is 10%
                // taller than its cluster and one in ten is turned 0.4 degrees further, so some
                // neighbours differ slightly.
                TextEntity entity = text(QString::number(id++, 16).toUpper(),
                    pool.at(int(random.bounded(int(pool.size())))), cx + along * c - line * s,
                    cy + along * s + line * c, random.bounded(8) ? h : h * 1.1,
                    { { "rotation", rotation + (random.bounded(10) ? 0.0 : 0.4) } });
                entity.layer = layers.at(int(random.bounded(int(layers.size()))));
                // A text with no usable x is still appended and counted, so both scans have to
                // cope with it among ordinary ones.
                if (random.bounded(40) == 0)
                    entity.x = qQNaN();
                drawing.texts.append(entity);
            }
            if (random.bounded(4) == 0) {
                // Half a step under the row, between it and the next one, and parallel to the
                // text.
                const double line = -row * lineStep - lineStep / 2;
                const double from = -random.bounded(4.0) * h;
                const double to = from + random.bounded(30.0) * h;
                CadAxisSegment segment;
                segment.x1 = cx + from * c - line * s;
                segment.y1 = cy + from * s + line * c;
                segment.x2 = cx + to * c - line * s;
                segment.y2 = cy + to * s + line * c;
                // About one line in five sits in another section than the rest.
                segment.dxfSection
                    = random.bounded(5) ? QStringLiteral("ENTITIES") : QStringLiteral("BLOCKS");
                drawing.segments.append(segment);
            }
        }
    }
    CadAxisSegment border; // long lines land on the coarse levels of the line grid
    border.x1 = offset - 10;
    border.y1 = offset + 1500;
    border.x2 = offset + 3010;
    border.y2 = offset + 1500;
    drawing.segments.append(border);
    // Only the end point moves, so the second long line is slanted: it climbs 1400 units over a
    // run of 3020.
    border.y2 = offset + 2900;
    drawing.segments.append(border);
    return drawing;
}

// Lives in an unnamed namespace, so the factory at the end of the file is how other files obtain
// it.
class FragmentPropertiesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void translation_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<double>("dx");
        QTest::addColumn<double>("dy");
        for (const QString &name : allFixtures) {
            // The second move of each fixture shifts x by a million units, where a double has
            // fewer digits left for the small gaps between texts.
            QTest::addRow("%s small", qPrintable(name)) << name << 12345.5 << -6789.25;
            QTest::addRow("%s far", qPrintable(name)) << name << -1.0e6 << 3.0e5;
        }
    }

    void translation()
    {
        QFETCH(QString, fixture);
        QFETCH(double, dx);
        QFETCH(double, dy);
        const EntityList drawing = loadFixture(fixture);
        // An empty drawing would compare equal to its moved copy and prove nothing.
        QVERIFY(!drawing.texts.isEmpty());
        const Analysis expected = analyse(drawing);
        // The same guard for groups; the grid fixture is exempt, as it may rightly yield none.
        QVERIFY(!groups(expected).isEmpty() || fixture == QLatin1String("grid-and-separators.json"));
        compareAnalyses(analyse(translated(drawing, dx, dy)), expected);
    }

    void rotation_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<double>("degrees");
        // A fixed seed keeps the random angle of each fixture, and with it the row name, the same
        // from run to run.
        QRandomGenerator random(17);
        for (const QString &name : fixturesWithoutLabels) {
            for (const double degrees :
                { 30.0, 90.0, 137.5, 180.0, 270.0, 359.9, -45.0, random.bounded(360.0) })
                QTest::addRow("%s %g", qPrintable(name), degrees) << name << degrees;
        }
    }

    void rotation()
    {
        QFETCH(QString, fixture);
        QFETCH(double, degrees);
        const EntityList drawing = loadFixture(fixture);
        compareAnalyses(analyse(rotated(drawing, degrees)), analyse(drawing));
    }

    void scale_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<double>("factor");
        for (const QString &name : fixturesWithoutLabels) {
            // A limit measured in drawing units instead of text heights would give other groups at
            // one of these factors.
            for (const double factor : { 0.001, 0.37, 25.0, 1.0e4 })
                QTest::addRow("%s x%g", qPrintable(name), factor) << name << factor;
        }
    }

    void scale()
    {
        QFETCH(QString, fixture);
        QFETCH(double, factor);
        const EntityList drawing = loadFixture(fixture);
        compareAnalyses(analyse(scaled(drawing, factor)), analyse(drawing));
    }

    void shuffle_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<quint32>("seed");
        for (const QString &name : allFixtures) {
            for (quint32 seed = 1; seed <= 4; ++seed)
                QTest::addRow("%s %u", qPrintable(name), seed) << name << seed;
        }
    }

    void shuffle()
    {
        QFETCH(QString, fixture);
        QFETCH(quint32, seed);
        const EntityList drawing = loadFixture(fixture);
        compareAnalyses(analyse(shuffled(drawing, seed)), analyse(drawing));
    }

    // NaN, infinite and zero coordinates, heights and rotations beside each
    // worked example: no crash, no effect on the other texts, no group.
    void unplaceableTexts_data()
    {
        QTest::addColumn<QString>("fixture");
        for (const QString &name : allFixtures)
            QTest::newRow(qPrintable(name)) << name;
    }

    void unplaceableTexts()
    {
        QFETCH(QString, fixture);
        const EntityList drawing = loadFixture(fixture);
        QVERIFY(!drawing.texts.isEmpty());
        const Analysis expected = analyse(drawing);

        // The copies keep the text and the other fields of their original, so apart from the one
        // bad value they are close candidates for its group.
        EntityList spoiled = drawing;
        QStringList added;
        const QList<double> bad = { qQNaN(), qInf(), -qInf(), 0.0 };
        int n = 0;
        for (const TextEntity &original : drawing.texts) {
            for (const double value : bad) {
                for (int field = 0; field < 4; ++field) {
                    TextEntity copy = original;
                    // The number advances for skipped combinations too, so ids have gaps: for the
                    // first original, zero x and zero y use up bad12 and bad13. Each original adds
                    // 13 copies, four for each non-finite value and one with zero height.
                    copy.id = QStringLiteral("bad%1").arg(n++);
                    if (field == 0)
                        copy.x = value;
                    else if (field == 1)
                        copy.y = value;
                    else if (field == 2)
                        copy.height = value;
                    else if (value != 0.0)
                        copy.properties.insert(QStringLiteral("rotation"), value);
                    else
                        continue;
                    if (value == 0.0 && field < 2)
                        continue; // zero coordinates are ordinary places
                    // The two lists grow together, so that the ids checked at the end are exactly
                    // those put into the drawing.
                    spoiled.texts.append(copy);
                    added.append(copy.id);
                }
            }
        }
        CadAxisSegment broken;
        broken.x1 = qQNaN();
        broken.y2 = qInf();
        spoiled.segments.append(broken);
        // In the plain variant the bad texts follow the good ones; shuffling puts them in between,
        // where a comparison upset by NaN could disturb a sort.
        const EntityList shuffledSpoiled = shuffled(spoiled, 5);

        for (const EntityList &variant : { spoiled, shuffledSpoiled }) {
            const Analysis got = analyse(variant);
            // compareAnalyses does not fit here, because its size check would fail on the added
            // texts.
            for (auto it = expected.fragments.cbegin(); it != expected.fragments.cend(); ++it)
                QVERIFY2(got.fragments.value(it.key()) == it.value(), qPrintable(it.key()));
            for (auto it = expected.roles.cbegin(); it != expected.roles.cend(); ++it)
                QVERIFY2(got.roles.value(it.key()) == it.value(), qPrintable(it.key()));
            for (const QString &id : std::as_const(added))
                QVERIFY2(!got.fragments.value(id).isFragment, qPrintable(id));
        }
    }

    void indexedScanMatchesPairwiseScan_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<double>("offset");
        // Four seeds go to each offset: 3, 6, 9 and 12 lie far out at 5.0e7, seeds such as 1 start
        // at the origin, and seeds such as 2 start at -2500 and so straddle zero.
        for (quint32 seed = 1; seed <= 12; ++seed)
            QTest::addRow("seed %u", seed) << seed << (seed % 3 == 0 ? 5.0e7 : seed % 3 == 1 ? 0.0 : -2500.0);
    }

    // The pairwise scan serves as the reference: whatever the index skips must not change a
    // result. Both runs get the same roles, so a difference can come from the scan alone.
    void indexedScanMatchesPairwiseScan()
    {
        QFETCH(quint32, seed);
        QFETCH(double, offset);
        const EntityList drawing = randomDrawing(seed, 600, offset);
        const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(drawing.texts);
        const QList<CadFragmentAssessment> indexed = CadFragmentDetection::detect(
            drawing.texts, roles, drawing.segments, CadFragmentDetection::Scan::Indexed);
        const QList<CadFragmentAssessment> pairwise = CadFragmentDetection::detect(
            drawing.texts, roles, drawing.segments, CadFragmentDetection::Scan::Pairwise);
        // Results are matched to texts by position below, which needs one result for each text.
        QCOMPARE(indexed.size(), drawing.texts.size());
        int grouped = 0;
        for (qsizetype i = 0; i < indexed.size(); ++i) {
            QVERIFY2(indexed.at(i) == pairwise.at(i),
                qPrintable(
                    QStringLiteral("%1: %2 instead of %3")
                        .arg(drawing.texts.at(i).id, describe(indexed.at(i)), describe(pairwise.at(i)))));
            grouped += indexed.at(i).isFragment ? 1 : 0;
        }
        // Two scans that find nothing also agree, so the drawing must yield more than 20 grouped
        // texts for the comparison to count.
        QVERIFY2(grouped > 20, "the drawing should hold groups of several kinds");
    }

    // Several drawings analysed at once, as the task pipeline's workers do.
    void concurrentCallsAgree()
    {
        QList<EntityList> drawings;
        for (quint32 seed = 1; seed <= 8; ++seed)
            drawings.append(randomDrawing(seed, 300, 0.0));
        // Captures nothing and reads its argument only, so the worker threads and the later serial
        // run can share it.
        const auto run = [](const EntityList &drawing) {
            return CadFragmentContextDetector::detect(
                drawing.texts, CadTextRoleClassifier::classify(drawing.texts), drawing.segments);
        };
        // A pool of its own gives four threads whatever the global pool is set to; with eight
        // drawings, several calls can overlap.
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        // blockingMapped waits for the last drawing and returns the results in input order, which
        // the comparison by index relies on.
        const QList<QList<CadFragmentAssessment>> parallel
            = QtConcurrent::blockingMapped(&pool, drawings, run);
        for (qsizetype i = 0; i < drawings.size(); ++i)
            QVERIFY(parallel.at(i) == run(drawings.at(i)));
    }
};

} // namespace

std::unique_ptr<QObject> FragmentTests::makeFragmentPropertiesTest()
{
    return std::make_unique<FragmentPropertiesTest>();
}

#include "tst_fragment_properties.moc"
