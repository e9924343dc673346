/*
 * Runs the text detector and the recogniser on real model files, from a drawn six-line page to a
 * photographed book page and generated scans. initTestCase loads the models once, detects the six
 * lines and leaves the page, detector, engine and sorted boxes in members for the later slots;
 * paddedBoxCrop turns a box into the crop the engine reads. Slots that need other settings or
 * folders build their own detector or engine, and one drives the doctool program from outside. The
 * shared detector remembers its last run, so the order of slots matters where that is asked.
 */
#include "OcrTests.h"

#include "pdf/ocr/engines/PaddleOcrEngine_p.h"
#include "pdf/ocr/engines/PaddleTextDetector.h"
#include "pdf/ocr/engines/PaddleTextDetector_p.h"
#include "pdf/ocr/engines/PaddleV5Advisory.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace plexa::ocr;
using namespace OcrTests;

namespace {

class RealModelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The macro also declares dir, the folder with the models. If a check in this slot fails,
        // QtTest runs none of the tests, so they can use the detector and engine without testing
        // for null.
        ZVK_REQUIRE_OCR_MODELS(dir);
        m_dir = dir.toStdString();
        m_page = cropFromImage(sixLinePage());
        m_detector = create_paddle_text_detector(m_dir);
        QVERIFY(m_detector);
        m_boxes = m_detector->detect(m_page);
        // One recogniser for every test: loading the model is the slow part.
        m_engine = create_paddle_ocr_engine(m_dir);
        QVERIFY(m_engine);
        // Sorted by top edge, index i is line i of the page, which later tests rely on: index 1 is
        // the Q235 line. Boxes with equal tops keep the detector's order.
        std::stable_sort(m_boxes.begin(), m_boxes.end(),
                         [](const TextRegion &a, const TextRegion &b) { return a.y0 < b.y0; });
    }

    void oneBoxPerLine()
    {
        QStringList boxes;
        for (const TextRegion &b : m_boxes)
            boxes << QStringLiteral("%1,%2,%3,%4:%5").arg(b.x0).arg(b.y0).arg(b.x1).arg(b.y1).arg(b.score, 0, 'f', 3);
        QCOMPARE(m_boxes.size(), std::size_t(6));
        // This asks about the detector's latest run, which here is the one in initTestCase.
        // photographedPage and generatedScans run the same detector again, so the check must stay
        // ahead of them or follow a new detect.
        QVERIFY(!m_detector->last_detection_truncated());
        // Line i sits around y = 70 + 80 i (its baseline).
        for (std::size_t i = 0; i < m_boxes.size(); ++i) {
            // For i = 2 the baseline is 230, so the box must start above 230 and reach below 205.
            // The 25 leaves room for a box that ends a little above the baseline.
            const double baseline = 70.0 + 80.0 * double(i);
            QVERIFY2(m_boxes[i].y0 < baseline && m_boxes[i].y1 > baseline - 25, qPrintable(boxes.join(' ')));
            QVERIFY(m_boxes[i].score >= 0.5 && m_boxes[i].score <= 1.0);
        }
    }

    // A detection reads the same boxes whatever threads run it, and whether
    // the last run's working memory served it or fresh memory did.
    void detectorThreads_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("keep");
        for (int threads = 1; threads <= detail::kMostDetectorThreads; ++threads)
            QTest::addRow("%d", threads) << threads << false;
        QTest::addRow("1, memory kept") << 1 << true;
        QTest::addRow("%d, memory kept", detail::kMostDetectorThreads) << detail::kMostDetectorThreads << true;
    }
    void detectorThreads()
    {
        QFETCH(int, threads);
        QFETCH(bool, keep);
        PaddleTextDetector detector(m_dir);
        detector.impl().fixed_threads = threads;
        detail::KeptRunMemory &memory = detail::KeptRunMemory::shared();
        detector.keep_working_memory(keep);
        // A page wider than the model's input: shrunk first, as a scan's tiles are.
        const TextCrop wide = cropFromImage(sixLinePage().scaled(1400, 900));
        // Kept, each image's second run takes the blocks its first freed.
        const int rounds = keep ? 2 : 1;
        for (const TextCrop *image : std::initializer_list<const TextCrop *>{&m_page, &wide}) {
            const std::size_t keptBefore = memory.kept_bytes();
            std::vector<TextRegion> expected;
            {
                // The block ends this reference detector before the kept bytes are compared, so
                // what it held while alive cannot blur the result. It is not told to keep memory,
                // whatever the row says.
                PaddleTextDetector single(m_dir);
                single.impl().fixed_threads = 1;
                expected = single.detect(*image);
            }
            // Neither the other detector's runs nor its weights are kept for this one.
            QCOMPARE(memory.kept_bytes(), keptBefore);
            QVERIFY(!expected.empty());
            for (int round = 0; round < rounds; ++round) {
                const std::vector<TextRegion> boxes = detector.detect(*image);
                // A keeping row must hold some bytes after each run, and any other row must hold
                // exactly none.
                QCOMPARE(memory.kept_bytes() > 0, keep);
                QCOMPARE(boxes.size(), expected.size());
                for (std::size_t i = 0; i < boxes.size(); ++i) {
                    QCOMPARE(boxes[i].x0, expected[i].x0);
                    QCOMPARE(boxes[i].y0, expected[i].y0);
                    QCOMPARE(boxes[i].x1, expected[i].x1);
                    QCOMPARE(boxes[i].y1, expected[i].y1);
                    QCOMPARE(boxes[i].score, expected[i].score);
                }
            }
        }
        // Turning the setting off must give back what was kept. The pool is shared, so blocks left
        // here would still be counted when the next row starts.
        detector.keep_working_memory(false);
        QCOMPARE(memory.kept_bytes(), std::size_t(0));
    }

    void readsPaddedBoxes()
    {
        QCOMPARE(m_boxes.size(), std::size_t(6));
        std::vector<TextCrop> crops;
        for (const TextRegion &box : m_boxes)
            crops.push_back(paddedBoxCrop(m_page, box));
        const auto readings = m_engine->recognize(crops, OcrOptions{});
        // The bar after each reading keeps the text of two neighbouring lines from joining into a
        // false match.
        QString all;
        for (const RecognizedText &r : readings)
            all += QString::fromStdString(r.text) + QLatin1Char('|');
        for (const char *expected : {"技术要求", "Q235", "ZX-2024-015", "M12-30A"})
            QVERIFY2(all.contains(QString::fromUtf8(expected)), qPrintable(all));
    }

    void standInModelsLoad()
    {
        // Copies of the general model and its keys under the English and v5 names.
        QTemporaryDir tmp;
        const QString dir = QString::fromStdString(m_dir);
        // QFile::link makes links and leaves the bytes where they are: one model and one key list
        // serve under three names each, so the files in m_dir must stay in place while the engines
        // load.
        for (const auto &[from, to] : std::vector<std::pair<QString, QString>>{
                 {"rec.onnx", "rec.onnx"}, {"ppocr_keys_v1.txt", "ppocr_keys_v1.txt"},
                 {"rec.onnx", "rec_en.onnx"}, {"ppocr_keys_v1.txt", "en_dict.txt"},
                 {"rec.onnx", "rec_en_v5.onnx"}, {"ppocr_keys_v1.txt", "en_v5_dict.txt"}})
            QVERIFY(QFile::link(dir + QLatin1Char('/') + from, tmp.filePath(to)));
        // Built as the concrete class because the test looks inside impl(). The two dictionaries
        // below can be compared by size because en_dict.txt links to the general key list.
        PaddleOcrEngine engine(tmp.path().toStdString(), 48, 320);
        QVERIFY(engine.impl().english_session);
        // Both dictionaries end in the models' word space.
        QCOMPARE(engine.impl().english_dictionary.size(), engine.impl().general_dictionary.size());
        QCOMPARE(engine.impl().general_dictionary.back(), std::string(" "));
        auto v5 = plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(tmp.path().toStdString());
        QVERIFY(v5);
        QVERIFY(m_boxes.size() >= 2);
        const auto readings = v5->recognize({paddedBoxCrop(m_page, m_boxes[1])}, OcrOptions{});
        QVERIFY2(QString::fromStdString(readings[0].text).contains(QStringLiteral("Q235")), readings[0].text.c_str());
        // The real folder has no v5 model.
        QVERIFY(!plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(m_dir));
    }

    void toolReadsThePage()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString png = tmp->filePath(QStringLiteral("six-lines.png"));
        QVERIFY(sixLinePage().save(png));
        const QString doctool = TestSupport::binDir() + QStringLiteral("/doctool");

        // The models default to ../Resources/pdf-ocr-models beside doctool.
        auto result = TestSupport::run(doctool, {"ocr", "detect", "--read", png});
        QCOMPARE(result.exitCode, 0);
        const QString out = QString::fromUtf8(result.out);
        QCOMPARE(out.count(QLatin1Char('\n')), 6);
        QVERIFY2(out.contains(QStringLiteral("技术要求")) && out.contains(QStringLiteral("Q235")), qPrintable(out));
        QVERIFY2(QString::fromUtf8(result.err).contains(QRegularExpression(QStringLiteral("(^|\\n)boxes=6 truncated=0 ms=\\d+\\n$"))), result.err.constData());
        const QStringList first = out.section(QLatin1Char('\n'), 0, 0).split(QLatin1Char('\t'));
        QCOMPARE(first.size(), 7);
        QVERIFY(first[4].contains(QRegularExpression(QStringLiteral("^[01]\\.\\d{3}$"))));

        // One reading per image or rectangle, in order; an outside rectangle reads as nothing.
        result = TestSupport::run(doctool, {"ocr", "read", "--models", QString::fromStdString(m_dir),
                                            png + "@0,90,900,170", png + "@2000,0,2100,10"});
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Two inputs give two lines. Baselines lie at 70 + 80 i, so rows 90 to 170 hold the one at
        // 150, the Q235 line. The second rectangle starts at x = 2000, outside the page, and must
        // still give a line, or readings would no longer pair with their inputs.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains(QStringLiteral("Q235")), qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("0.000\t"));

        result = TestSupport::run(doctool, {"ocr", "read", "--engine", "v5", png});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.endsWith("\ndoctool: engine unavailable: v5\n") || result.err == "doctool: engine unavailable: v5\n", result.err.constData());
    }

    void photographedPage()
    {
        // A real photographed book page with uneven light, and its lines typed by hand.
        const QString dir = TestSupport::sourceDir() + QStringLiteral("/tests/data/ocr/real/");
        const TextCrop page = cropFromImage(QImage(dir + QStringLiteral("skimage-page.png")));
        QVERIFY(page.usable());
        struct Line
        {
            QString text;
            QRectF box;
        };
        std::vector<Line> truth;
        // A row is text, left, top, right and bottom, split by tabs. The empty piece after a last
        // newline, or a row without five fields, is passed over, so the count below catches a
        // damaged row.
        for (const QByteArray &row : TestSupport::readFile(dir + QStringLiteral("skimage-page.tsv")).split('\n')) {
            const QList<QByteArray> f = row.split('\t');
            if (f.size() == 5)
                truth.push_back({QString::fromUtf8(f[0]), QRectF(QPointF(f[1].toDouble(), f[2].toDouble()),
                                                                 QPointF(f[3].toDouble(), f[4].toDouble()))});
        }
        QCOMPARE(truth.size(), std::size_t(7));

        std::vector<TextRegion> boxes = m_detector->detect(page);
        // The sort pairs box i with truth i, which needs the rows of the truth file to run from
        // top to bottom.
        std::stable_sort(boxes.begin(), boxes.end(), [](const TextRegion &a, const TextRegion &b) { return a.y0 < b.y0; });
        QCOMPARE(boxes.size(), truth.size());
        std::vector<TextCrop> crops;
        for (const TextRegion &box : boxes)
            crops.push_back(paddedBoxCrop(page, box));
        const auto readings = m_engine->recognize(crops, OcrOptions{});
        // Each box holds its whole line and no more of the next than half
        // the gap; the prose lines read exactly but for word spaces and the
        // width of a comma.
        const auto plain = [](const QString &text) {
            return text.normalized(QString::NormalizationForm_KC).remove(QLatin1Char(' '));
        };
        // The last line counts towards the number of boxes, but its position and text are not
        // compared.
        for (std::size_t i = 0; i + 1 < truth.size(); ++i) {
            const QRectF found(QPointF(boxes[i].x0, boxes[i].y0), QPointF(boxes[i].x1, boxes[i].y1));
            // The two margins add up, so a box may fall short of the truth by 4 on each side: with
            // a true left edge of 100, a found edge of 104 still passes, since 104 - 2 = 100 + 2.
            QVERIFY(found.adjusted(-2, -2, 2, 2).contains(truth[i].box.adjusted(2, 2, -2, -2)));
            if (i + 1 < truth.size())
                QVERIFY(found.bottom() < truth[i + 1].box.center().y());
            QCOMPARE(plain(QString::fromStdString(readings[i].text)), plain(truth[i].text));
        }
    }

    void generatedScans()
    {
        // The scan fixtures of later stages: a six-line image and an A6 page, each with its truth.
        const auto tmp = TestSupport::makeTempDir();
        const auto made = TestSupport::makeScans(tmp->path(), {QStringLiteral("six-lines"), QStringLiteral("zh-en-a6")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        QVERIFY(TestSupport::readFile(tmp->filePath(QStringLiteral("zh-en-a6.pdf"))).startsWith("%PDF-"));
        QCOMPARE(TestSupport::readFile(tmp->filePath(QStringLiteral("zh-en-a6.tsv"))).count('\n'), 15);

        std::vector<QRectF> truth;
        for (const QByteArray &row : TestSupport::readFile(tmp->filePath(QStringLiteral("six-lines.tsv"))).split('\n')) {
            const QList<QByteArray> f = row.split('\t');
            if (f.size() == 5)
                truth.emplace_back(QPointF(f[1].toDouble(), f[2].toDouble()), QPointF(f[3].toDouble(), f[4].toDouble()));
        }
        QCOMPARE(truth.size(), std::size_t(6));
        const auto boxes = m_detector->detect(cropFromImage(QImage(tmp->filePath(QStringLiteral("six-lines.png")))));
        QCOMPARE(boxes.size(), truth.size());
        for (const TextRegion &b : boxes) {
            const QPointF centre((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
            // A count of 0 means a box away from every line, and 2 would mean truth boxes that
            // overlap at that point. Only centres are used, so the edges of a box may differ from
            // the truth.
            QCOMPARE(std::count_if(truth.begin(), truth.end(), [&](const QRectF &t) { return t.contains(centre); }), 1);
        }
    }

private:
    std::string m_dir;
    TextCrop m_page;
    std::unique_ptr<ITextDetector> m_detector;
    std::unique_ptr<IOcrEngine> m_engine;
    std::vector<TextRegion> m_boxes;
};

} // namespace

// The class is local to this source file, so other code gets the test through this factory and
// owns the result.
std::unique_ptr<QObject> makeRealModelTest()
{
    return std::make_unique<RealModelTest>();
}

#include "tst_RealModels.moc"
