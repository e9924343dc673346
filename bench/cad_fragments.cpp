// Role classification and fragment detection on synthetic drawings of 1,000,
// 10,000 and 50,000 texts, on one thread, best of 5 runs. Target: detection of
// 10,000 texts in under 1 s, and growth close to n log n. With --pairwise the plain
// scan (every text against every text and every drawn line) runs too, on the
// sizes up to 10,000, and the two results are compared.
//
//   bench_cad_fragments [--sizes 1000,10000,50000] [--pairwise]

#include "cad/analysis/CadFragmentContextDetector.h"
#include "cad/analysis/CadFragmentContextDetector_p.h"
#include "cad/analysis/CadTextRoleClassifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The texts go to both the classifier and the detector, the segments only to the detector.
struct Drawing
{
    QList<TextEntity> texts;
    QList<CadAxisSegment> segments;
};

// note() draws each line on its own, so neighbours in a note need not continue each other, and
// "equipment (see sheet" may stand without "M-201)".
const QStringList englishLines = { "Fire protection pump and", "control panel", "Supply air duct to",
    "the plant room", "Provide access panel for", "maintenance of valves", "All pipes shall be",
    "insulated with", "Refer to the schedule of", "equipment (see sheet", "M-201)", "Typical detail of",
    "roof drain outlet", "Chilled water supply", "Return air grille" };
const QStringList hanLines = { "本工程消防给水系统采用临时高压制", "给水系统，由消防水池和消防泵房供",
    "水，室外消火栓用水由市政管网直接", "供给，室内消火栓系统设稳压装置", "维持管网压力，各层均设试验消火栓",
    "管道安装完毕后应进行水压试验", "试验压力为工作压力的一点五倍", "并应由监理单位现场确认" };
// column() uses one character at a time as a whole text. 电 and 梯 occur twice in the string, so
// they are drawn twice as often as the others.
const QString glyphs = QStringLiteral("消防泵房排风机给水管道楼梯电梯配电间");
const QStringList cells = { "Supply fan unit", "Return fan unit", "Exhaust fan", "Fresh air unit", "Pump set",
    "Cooling tower", "Boiler feed", "Water heater" };
// Shared by identifiers() and titleBlock().
const QStringList codes = { "A-101", "AHU-1", "DN100", "1:100", "2024-05-01", "E2.03", "FCU-3", "P-12" };

// Builds a drawing from randomly placed blocks. The generator and the handle counter live in the
// object, so the result depends on the seed and on the order of the draws: one more draw in a
// block changes what follows it, and a second make() on the same object continues both instead of
// starting again.
class DrawingMaker
{
public:
    explicit DrawingMaker(quint32 seed)
        : m_random(seed)
    { }

    // Returns exactly count texts: whole blocks are added until there are enough, then the surplus
    // is cut. For 1,000 texts the side is sqrt(1000 / 6) * 60, about 775 units.
    Drawing make(int count)
    {
        Drawing drawing;
        // About one block of texts per 60 x 60 units keeps the density of a
        // busy sheet whatever the size.
        const double side = std::sqrt(double(count) / 6.0) * 60.0;
        // Each block adds at least one text, so the loop ends. The largest is a table of 6 rows by
        // 4 columns, so the overshoot is at most 23 texts.
        while (drawing.texts.size() < count) {
            // Drawn in two statements, x first. As two arguments of one call their order would be
            // unspecified, and the same seed could give another drawing.
            const double x = m_random.bounded(side);
            const double y = m_random.bounded(side);
            // Notes own two of the eight values and the other block kinds one each, so a quarter
            // of the blocks are notes.
            switch (m_random.bounded(8)) {
            case 0:
            case 1:
                note(drawing, x, y);
                break;
            case 2:
                paragraph(drawing, x, y);
                break;
            case 3:
                column(drawing, x, y);
                break;
            case 4:
                slot(drawing, x, y);
                break;
            case 5:
                table(drawing, x, y);
                break;
            case 6:
                identifiers(drawing, x, y);
                break;
            default:
                titleBlock(drawing, x, y);
                break;
            }
        }
        // May cut the last block in the middle. Only texts are dropped: lines already drawn for
        // that block stay in the segments.
        drawing.texts.resize(count);
        return drawing;
    }

private:
    TextEntity add(Drawing &d, const QString &text, double x, double y, double h, const QString &layer,
        const QVariantMap &extra = {})
    {
        TextEntity t;
        // The counter is raised before use, so the first handle handed out is 101 in hexadecimal.
        // Ids stay unique within one maker.
        t.id = QString::number(++m_handle, 16).toUpper();
        t.text = text;
        t.x = x;
        t.y = y;
        t.height = h;
        t.layer = layer;
        t.properties.insert(QStringLiteral("entityType"), QStringLiteral("TEXT"));
        t.properties.insert(QStringLiteral("dxfSection"), QStringLiteral("ENTITIES"));
        // Runs after the two fixed properties, so an extra entry with the same key would replace
        // them.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            t.properties.insert(it.key(), it.value());
        d.texts.append(t);
        return t;
    }

    void line(Drawing &d, double x1, double y1, double x2, double y2)
    {
        CadAxisSegment s;
        s.x1 = x1;
        s.y1 = y1;
        s.x2 = x2;
        s.y2 = y2;
        // The same section name as add() gives the texts, so lines and texts carry matching
        // sections.
        s.dxfSection = QStringLiteral("ENTITIES");
        d.segments.append(s);
    }

    // The list must not be empty, because at() needs a valid index.
    QString pick(const QStringList &list) { return list.at(int(m_random.bounded(int(list.size())))); }

    // One to four lines, 3.5 apart at height 2.5, which is 1.4 times the text height.
    void note(Drawing &d, double x, double y)
    {
        const int lines = 1 + int(m_random.bounded(4));
        for (int i = 0; i < lines; ++i)
            add(d, pick(englishLines), x, y - i * 3.5, 2.5, QStringLiteral("A-NOTE"));
    }

    // Two to six lines, 4.725 apart at height 3.5, which is 1.35 times the text height.
    void paragraph(Drawing &d, double x, double y)
    {
        const int lines = 2 + int(m_random.bounded(5));
        for (int i = 0; i < lines; ++i)
            add(d, pick(hanLines), x, y - i * 4.725, 3.5, QStringLiteral("NOTES-CN"));
    }

    // Two to five single characters below each other, 3.3 apart at height 3.0. That is 1.1 times
    // the height, tighter than the lines of note() and paragraph().
    void column(Drawing &d, double x, double y)
    {
        const int count = 2 + int(m_random.bounded(4));
        for (int i = 0; i < count; ++i)
            add(d, glyphs.at(int(m_random.bounded(int(glyphs.size())))), x, y - i * 3.3, 3.0,
                QStringLiteral("TEXT-CN"));
        // One column in three gets a short line across it. Its y lies 1.65 below the first
        // character, half of the 3.3 step, so it runs midway between the insertion points of the
        // first two.
        if (m_random.bounded(3) == 0)
            line(d, x - 2, y - 1.65, x + 2, y - 1.65);
    }

    // A label with a two-space gap, followed by one to three separate numbers from 2 to 41. They
    // stand at x + 8, x + 14 and x + 20, and the middle one is raised by 2, so they do not share
    // one baseline.
    void slot(Drawing &d, double x, double y)
    {
        add(d, QStringLiteral("钢筋  根"), x, y, 3.5, QStringLiteral("S-REBAR"));
        const int numbers = 1 + int(m_random.bounded(3));
        for (int i = 0; i < numbers; ++i)
            add(d, QString::number(2 + m_random.bounded(40)), x + 8 + i * 6, y + (i % 2) * 2, 3.5,
                QStringLiteral("S-REBAR"));
    }

    // Two to six rows of two to four cells. Row step and text height equal those of note(), so
    // each table column has the spacing of a note, while ruled lines run between its rows.
    void table(Drawing &d, double x, double y)
    {
        const int rows = 2 + int(m_random.bounded(5));
        const int columns = 2 + int(m_random.bounded(3));
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c)
                add(d, pick(cells), x + c * 30, y - r * 3.5, 2.5, QStringLiteral("TABLE"));
            // Half a row step below the row. With 3 rows and 2 columns the lines lie at y - 1.75,
            // y - 5.25 and y - 8.75, and run from x - 1 to x + 60.
            line(d, x - 1, y - r * 3.5 - 1.75, x + columns * 30, y - r * 3.5 - 1.75);
        }
        // The only vertical line is the left border. No line separates the columns, which are 30
        // apart.
        line(d, x - 1, y + 3, x - 1, y - rows * 3.5);
    }

    // Three codes on one baseline, 12 apart. Each is picked on its own, so the same code can
    // appear twice in a row.
    void identifiers(Drawing &d, double x, double y)
    {
        for (int i = 0; i < 3; ++i)
            add(d, pick(codes), x + i * 12, y, 2.5, QStringLiteral("M-TAG"));
    }

    // Five texts that share one insert handle and block name, in two groups 40 apart. The lines
    // "FIRE PUMP" and "CONTROL PANEL" are 3.5 apart like the lines of a note, while the heading
    // stands 5 above them.
    void titleBlock(Drawing &d, double x, double y)
    {
        // Taken from the same counter as the text ids, so it never equals one of them. It is built
        // once before the five add() calls; building it per text would give each its own insert.
        const QVariantMap insert { { QStringLiteral("insertHandle"),
                                       QString::number(++m_handle, 16).toUpper() },
            { QStringLiteral("insertBlockName"), QStringLiteral("A1-FRAME") } };
        add(d, QStringLiteral("DRAWING TITLE"), x, y, 2.5, QStringLiteral("TITLE"), insert);
        add(d, QStringLiteral("FIRE PUMP"), x, y - 5, 2.5, QStringLiteral("TITLE"), insert);
        add(d, QStringLiteral("CONTROL PANEL"), x, y - 8.5, 2.5, QStringLiteral("TITLE"), insert);
        add(d, QStringLiteral("DWG NO."), x + 40, y, 2.5, QStringLiteral("TITLE"), insert);
        add(d, pick(codes), x + 40, y - 5, 2.5, QStringLiteral("TITLE"), insert);
    }

    QRandomGenerator m_random;
    quint64 m_handle = 0x100;
};

// Returns the shortest of the runs, since other load on the machine can only lengthen a run. The
// work is repeated without any reset in between, so it must assign its result and not add to it.
// With runs at 0 the start value 1e300 comes back.
double bestSeconds(int runs, const std::function<void()> &work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

} // namespace

// Exit code 2 means wrong arguments, 1 that a pairwise scan gave other results, 0 anything else. A
// missed time target is only printed and does not change the code.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes = { 1000, 10000, 50000 };
    bool pairwise = false;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--pairwise")) {
            pairwise = true;
        } else if (args.at(i) == QLatin1String("--sizes") && i + 1 < args.size()) {
            // Replaces the defaults, and a later --sizes replaces an earlier one. The ++i below
            // consumes the value, so it is not read as an option; --sizes without a value falls
            // through to the usage text.
            sizes.clear();
            for (const QString &size : args.at(++i).split(QLatin1Char(',')))
                sizes.append(size.toInt());
        } else {
            std::fprintf(stderr, "usage: bench_cad_fragments [--sizes N,N,...] [--pairwise]\n");
            return 2;
        }
    }

    int mismatches = 0;
    // Keyed by size for the target and growth lines after the loop, which are printed only when
    // the sizes they need were run.
    QHash<int, double> detectSeconds;
    for (const int size : std::as_const(sizes)) {
        // The size is also the seed, so a given size produces the same drawing in each start of
        // the program and timings can be compared.
        const Drawing drawing = DrawingMaker(quint32(size)).make(size);
        QList<CadTextRoleAssessment> roles;
        const double classifySeconds
            = bestSeconds(5, [&] { roles = CadTextRoleClassifier::classify(drawing.texts); });
        // Declared outside the lambda because the result of the last timed run is counted and
        // compared below. The detector reads the roles left by the classification above, so that
        // step has to come first.
        QList<CadFragmentAssessment> records;
        const double seconds = bestSeconds(
            5, [&] { records = CadFragmentContextDetector::detect(drawing.texts, roles, drawing.segments); });
        detectSeconds.insert(size, seconds);
        // Every group has exactly one member at position 0 (wrapped pairs of
        // equal texts share an id, so ids are not counted).
        QHash<QString, int> groupsByRelation;
        for (const CadFragmentAssessment &r : std::as_const(records)) {
            if (r.isFragment && r.position == 0)
                ++groupsByRelation[r.relation];
        }
        std::printf("%6d texts, %5d lines: classify %.3f s, detect %.3f s; groups: %d glyph runs, %d numeric "
                    "slots, %d paragraphs, %d wrapped pairs\n",
            size, int(drawing.segments.size()), classifySeconds, seconds,
            groupsByRelation.value(QStringLiteral("vertical_glyph_run")),
            groupsByRelation.value(QStringLiteral("numeric_slot_context")),
            groupsByRelation.value(QStringLiteral("paragraph_run_context")),
            groupsByRelation.value(QStringLiteral("wrapped_lines")));
        // Twice the texts cost the pairwise scan about four times the work, hence the size limit
        // and the single run.
        if (pairwise && size <= 10000) {
            QList<CadFragmentAssessment> plain;
            const double plainSeconds = bestSeconds(1, [&] {
                plain = CadFragmentDetection::detect(
                    drawing.texts, roles, drawing.segments, CadFragmentDetection::Scan::Pairwise);
            });
            // Compares the lists element by element, so a different order of the records also
            // counts as a mismatch.
            const bool same = plain == records;
            mismatches += same ? 0 : 1;
            std::printf("        plain pairwise scan %.3f s, results %s\n", plainSeconds,
                same ? "identical" : "DIFFERENT");
        }
    }
    if (detectSeconds.contains(10000)) {
        const double s = detectSeconds.value(10000);
        std::printf("target: detect 10,000 texts in under 1 s on one core: %.3f s, %s\n", s,
            s < 1.0 ? "met" : "MISSED");
    }
    if (detectSeconds.contains(10000) && detectSeconds.contains(50000)) {
        const double ratio = detectSeconds.value(50000) / detectSeconds.value(10000);
        // The base of the logarithm cancels out: 5 * ln(50000) / ln(10000) is about 5.87, against
        // 25 for quadratic growth.
        const double nLogN = 5.0 * std::log(50000.0) / std::log(10000.0);
        std::printf("growth 10,000 -> 50,000 texts: x%.2f (n log n: x%.2f, n^2: x25)\n", ratio, nLogN);
    }
    return mismatches == 0 ? 0 : 1;
}
