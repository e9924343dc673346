#include "RegionTests.h"

#include "pdf/ocr/scan/OcrText.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

struct Box
{
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
};

double iou(const Box &a, const Box &b)
{
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    if (w <= 0 || h <= 0)
        return 0;
    const double both = w * h;
    return both / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - both);
}

struct PlanRow
{
    Box box;
    QByteArray source;
    int readings = 0;
    QByteArray reading;
};

// The generated zh-en A6 page read by "doctool ocr regions" with the real
// detector and structured engine (one run: detection alone costs seconds).
class RealPageTest : public QObject
{
    Q_OBJECT

    // The column rule of the page's table (x + 3.2 × font size in the
    // generator) and the two lines it crosses.
    static constexpr double kTableRuleX = 178;
    static bool tableLine(const QByteArray &text) { return text == "Item  Spec" || text == "Flange  DN50"; }

private Q_SLOTS:
    void initTestCase()
    {
        ZVK_REQUIRE_OCR_MODELS(models);
        const auto made = TestSupport::makeScans(m_tmp.path(), {QStringLiteral("zh-en-a6")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // One OpenMP thread: Tesseract's thread teams crawl on a busy machine.
        const auto run = TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"),
                                          {QStringLiteral("ocr"), QStringLiteral("regions"), QStringLiteral("--models"),
                                           models, QStringLiteral("--overlay"), m_tmp.filePath(QStringLiteral("o.png")),
                                           m_tmp.filePath(QStringLiteral("zh-en-a6.pdf")), QStringLiteral("1")},
                                          {}, 300000, {QStringLiteral("OMP_THREAD_LIMIT=1")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.err.contains("tiles="));
        QVERIFY(QFileInfo(m_tmp.filePath(QStringLiteral("o.png"))).size() > 0);
        for (const QByteArray &line : run.out.split('\n')) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() != 9)
                continue;
            QCOMPARE(f[0].toInt(), int(m_plan.size()));
            m_plan.push_back({{f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble()}, f[6], f[7].toInt(),
                              f[8]});
        }
        for (const QByteArray &line : TestSupport::readFile(m_tmp.filePath(QStringLiteral("zh-en-a6.tsv"))).split('\n')) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() == 5)
                m_truth.push_back({f[0], {f[1].toDouble(), f[2].toDouble(), f[3].toDouble(), f[4].toDouble()}});
        }
        QVERIFY(m_truth.size() >= 15);
        QVERIFY(!m_plan.empty());
    }

    // Every truth line has a plan region at IoU 0.5 or more; a line the
    // table's column rule crosses may instead have one for each side of it.
    void everyLineCovered()
    {
        QStringList missed;
        for (const auto &[text, truth] : m_truth) {
            if (best(truth) >= 0.5)
                continue;
            if (tableLine(text) && best({truth.x0, truth.y0, kTableRuleX, truth.y1}) >= 0.5
                && best({kTableRuleX, truth.y0, truth.x1, truth.y1}) >= 0.5)
                continue;
            missed << QString::fromUtf8(text);
        }
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QStringLiteral(" | "))));
    }

    // Each table line comes out as a region on either side of the rule.
    void tableLinesSplitAtTheRule()
    {
        int lines = 0;
        for (const auto &[text, truth] : m_truth) {
            if (!tableLine(text))
                continue;
            QVERIFY(truth.x0 < kTableRuleX && truth.x1 > kTableRuleX);
            ++lines;
            const Box left{truth.x0, truth.y0, kTableRuleX, truth.y1};
            const Box right{kTableRuleX, truth.y0, truth.x1, truth.y1};
            const bool split = std::any_of(m_plan.begin(), m_plan.end(), [&](const PlanRow &r) {
                return r.box.x1 <= kTableRuleX + 2 && iou(r.box, left) >= 0.5;
            }) && std::any_of(m_plan.begin(), m_plan.end(), [&](const PlanRow &r) {
                return r.box.x0 >= kTableRuleX - 2 && iou(r.box, right) >= 0.5;
            });
            QVERIFY2(split, text.constData());
        }
        QCOMPARE(lines, 2);
    }

    // A plain line both variants read is one region holding both readings.
    void lineReadOnBothVariants()
    {
        const Box truth = lineBox("Material: Q235 steel, thickness 12 mm");
        std::vector<PlanRow> over;
        for (const PlanRow &r : m_plan)
            if (iou(r.box, truth) > 0.1)
                over.push_back(r);
        QCOMPARE(over.size(), std::size_t(1));
        QCOMPARE(over[0].readings, 2);
        QVERIFY2(over[0].reading.contains("Material") && over[0].reading.contains("Q235"), over[0].reading.constData());
    }

private:
    double best(const Box &b) const
    {
        double top = 0;
        for (const PlanRow &r : m_plan)
            top = std::max(top, iou(r.box, b));
        return top;
    }
    Box lineBox(const QByteArray &text) const
    {
        for (const auto &[t, box] : m_truth)
            if (t == text)
                return box;
        return {};
    }

    QTemporaryDir m_tmp;
    std::vector<PlanRow> m_plan;
    std::vector<std::pair<QByteArray, Box>> m_truth;
};

} // namespace

std::unique_ptr<QObject> makeRealPageTest()
{
    return std::make_unique<RealPageTest>();
}

#include "tst_RealPage.moc"
