/*
 * Checks how a block read as several lines replaces the fragments recognized inside it.
 * complete_multiline_text_block is tested with a given reading, and
 * complete_structured_multiline_blocks with two neighbouring structured regions and an OCR engine,
 * either scripted or the real Tesseract one. The synthetic page has two columns of two lines,
 * whose fragments corroborate the block reading. When a condition is not met, the texts have to
 * come back unchanged and in the same order.
 */
#include "AuditTests.h"

#include "../regions/RegionTests.h"

#include "pdf/ocr/scan/CompletenessAudit.h"
#include "pdf/ocr/scan/CompletenessAudit_p.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTest>

#include <stdexcept>

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;
using plexa::pdf::PageBitmap;
using plexa::scan_pdf::ReconstructedText;
using namespace plexa::scan_pdf;

// Lets std::string be used as a test data column. The macro has to stand at global scope, outside
// the anonymous namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// Gives the same readings, one per crop, or throws.
class ScriptedEngine : public plexa::ocr::IOcrEngine
{
public:
    // Entry i answers crop i of a call; crops beyond the end get an empty text.
    std::vector<std::string> readings;
    double confidence = 0.9;
    bool fail = false;
    // One entry for each call, in step with crops. Both are recorded before the engine throws, so
    // failed calls are counted too.
    std::vector<plexa::ocr::OcrOptions> calls;
    std::vector<std::size_t> crops;

    std::vector<RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &batch,
                                          const plexa::ocr::OcrOptions &options) override
    {
        calls.push_back(options);
        crops.push_back(batch.size());
        if (fail)
            throw std::runtime_error("model gone");
        std::vector<RecognizedText> out;
        for (std::size_t i = 0; i < batch.size(); ++i)
            out.push_back({i < readings.size() ? readings[i] : std::string(), confidence});
        return out;
    }
};

// Two columns of two lines: glyph rows at y 100 and 150, from x 100 (left)
// and x 420 (right). The structured regions of the columns touch at x 400.
const TextRegion kLeft{95, 95, 400, 180, 0.9};
const TextRegion kRight{405, 95, 600, 180, 0.8};
// The box around both columns, with the higher of their two confidences.
const TextRegion kBlock{95, 95, 600, 180, 0.9};
const std::string kReading = "ALPHA BETA GAMMA DELTA\nEPSILON ZETA ETA THETA";

PageBitmap twoColumns()
{
    PageBitmap page = RegionTests::page(800, 400);
    for (const int y : {100, 150}) {
        RegionTests::glyphRow(page, 100, y, 12, 14, 4, 24);
        RegionTests::glyphRow(page, 420, y, 8, 14, 4, 24);
    }
    return page;
}

// The three channels differ by 10, so mixing them up would show in the checks of the ink colour.
ReconstructedText fragment(const std::string &text, double x0, double y0, double x1, double y1, std::uint8_t ink)
{
    ReconstructedText t = AuditTests::text(text, x0, y0, x1, y1, 0.8);
    t.ink_red = ink;
    t.ink_green = std::uint8_t(ink + 10);
    t.ink_blue = std::uint8_t(ink + 20);
    return t;
}

// The fragments OCR read of the two columns (part of each line), and one
// text elsewhere.
std::vector<ReconstructedText> columnFragments()
{
    // NOTES HERE lies below the block and stands between its fragments in the list, so the result
    // shows whether texts outside the block keep their place ahead of the new lines.
    return {fragment("ALPHA BETA", 100, 100, 310, 124, 10), fragment("NOTES HERE", 100, 300, 300, 324, 0),
            fragment("GAMMA", 420, 100, 510, 124, 30), fragment("EPSILON ZETA", 100, 150, 310, 174, 20),
            fragment("THETA", 470, 150, 564, 174, 40)};
}

// Goes round the alphabet, so letters(50, 22) starts at Y and is the piece found at position 50 of
// letters(0, 100).
std::string letters(int from, int count)
{
    std::string s;
    for (int i = from; i < from + count; ++i)
        s += char('A' + i % 26);
    return s;
}

QStringList texts(const std::vector<ReconstructedText> &list)
{
    QStringList out;
    for (const ReconstructedText &t : list)
        out << QString::fromStdString(t.text);
    return out;
}

class BlockOcrTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void completeBlock_data()
    {
        QTest::addColumn<std::string>("reading");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<int>("fragments"); // 0 the columns, 1 one fragment of 59%, 2 two of 45% together, 3 a two-character key
        QTest::addColumn<QStringList>("expected"); // empty: unchanged
        QTest::newRow("two lines") << kReading << 0.9 << 0
                                   << QStringList({"NOTES HERE", "ALPHA BETA GAMMA DELTA", "EPSILON ZETA ETA THETA"});
        // Also marks the lowest confidence that passes: 0.7 here, while 0.69 is refused below.
        QTest::newRow("CR LF runs and blank lines") << std::string("\r\n  ALPHA BETA GAMMA DELTA \r\n\r\n EPSILON ZETA ETA THETA\n")
                                                    << 0.7 << 0
                                                    << QStringList({"NOTES HERE", "ALPHA BETA GAMMA DELTA",
                                                                    "EPSILON ZETA ETA THETA"});
        // A single line is not a multi-line block, and nine lines are too many.
        QTest::newRow("one line") << std::string("ALPHA BETA GAMMA DELTA") << 0.9 << 0 << QStringList();
        QTest::newRow("nine lines") << std::string("ALPHA\nBETA\nGAMMA\nDELTA\nEPSILON\nZETA\nETAS\nTHETA\nIOTA")
                                    << 0.9 << 0 << QStringList();
        QTest::newRow("confidence 0.69") << kReading << 0.69 << 0 << QStringList();
        // One line with too short a key rejects the whole block, although the other line is well
        // supported.
        QTest::newRow("line key of 3") << std::string("ABC\nEPSILON ZETA ETA THETA") << 0.9 << 0 << QStringList();
        // A single fragment has to carry more of the line than several do: 59 of 100 letters in
        // one piece are not enough, while 23 + 22 = 45 in two pieces are.
        QTest::newRow("one fragment, 59% of the key") << letters(0, 100) + "\nEPSILON ZETA ETA THETA" << 0.9 << 1
                                                      << QStringList();
        QTest::newRow("two fragments, 45% of the key")
            << letters(0, 100) + "\nEPSILON ZETA ETA THETA" << 0.9 << 2
            << QStringList({"NOTES HERE", QString::fromStdString(letters(0, 100)), "EPSILON ZETA ETA THETA"});
        // TA also occurs in the line read there, but two characters are too little to tie it to
        // that line, so the fragment stays in the list.
        QTest::newRow("a two-character key is no member")
            << kReading << 0.9 << 3
            << QStringList({"NOTES HERE", "TA", "ALPHA BETA GAMMA DELTA", "EPSILON ZETA ETA THETA"});
    }
    void completeBlock()
    {
        QFETCH(std::string, reading);
        QFETCH(double, confidence);
        QFETCH(int, fragments);
        QFETCH(QStringList, expected);
        std::vector<ReconstructedText> input = columnFragments();
        if (fragments == 1 || fragments == 2) {
            // Index 2 is GAMMA, which does not occur in the long line. ALPHA BETA at index 0 is
            // then replaced by a piece of that line.
            input.erase(input.begin() + 2); // the first line is the long one now
            input[0] = fragment(fragments == 1 ? letters(0, 59) : letters(0, 23), 100, 100, 310, 124, 10);
            if (fragments == 2)
                input.push_back(fragment(letters(50, 22), 320, 100, 560, 124, 10));
        }
        if (fragments == 3) {
            input.insert(input.begin() + 2, fragment("TA", 300, 100, 340, 124, 0));
        }
        const PageBitmap page = twoColumns();
        const std::vector<ReconstructedText> out =
            complete_multiline_text_block(page.pixels, page.width, page.height, kBlock, reading, confidence, input);
        // An empty expectation stands for the input itself, so order is checked as well as
        // content.
        QCOMPARE(texts(out), expected.isEmpty() ? texts(input) : expected);
        // Boxes and inks are checked just for the rows that use the plain column fragments.
        if (expected.isEmpty() || fragments != 0)
            return;
        // The lines: the ink bands of the block, the block's confidence, the
        // upper median of their members' inks.
        const ReconstructedText &first = out[1];
        // The ink of the first line runs from x 100 to 560 and y 100 to 124, across both columns;
        // the box is one pixel larger on each side.
        QCOMPARE(first.x0, 99.0);
        QCOMPARE(first.y0, 99.0);
        QCOMPARE(first.x1, 561.0);
        QCOMPARE(first.y1, 125.0);
        QCOMPARE(first.confidence, confidence);
        // The members have red 10 and 30, and with an even number the upper one is taken. Blue is
        // 20 higher, which gives 50.
        QCOMPARE(int(first.ink_red), 30);
        QCOMPARE(int(first.ink_blue), 50);
        QCOMPARE(out[2].y0, 149.0);
        QCOMPARE(out[2].y1, 175.0);
        QVERIFY(!first.from_embedded_evidence && first.ownership_confidence == 0);
    }

    void unusableRaster()
    {
        const PageBitmap page = twoColumns();
        const std::vector<ReconstructedText> input = columnFragments();
        // Four bytes make one pixel, so the buffer is one pixel too small for the width and height
        // passed with it.
        std::vector<std::uint8_t> short_pixels(page.pixels.begin(), page.pixels.end() - 4);
        QCOMPARE(texts(complete_multiline_text_block(short_pixels, page.width, page.height, kBlock, kReading, 0.9, input)),
                 texts(input));
        // Fewer than 6 rows per line.
        QCOMPARE(texts(complete_multiline_text_block(page.pixels, page.width, page.height, {95, 95, 600, 106, 0.9},
                                                     kReading, 0.9, input)),
                 texts(input));
    }

    // Between two regions 5 px high a dark run of 12 px is a rule, 11 px is not.
    void ruleBetweenColumns_data()
    {
        QTest::addColumn<int>("run");
        QTest::addColumn<bool>("rule");
        QTest::newRow("12 px") << 12 << true;
        QTest::newRow("11 px") << 11 << false;
    }
    void ruleBetweenColumns()
    {
        QFETCH(int, run);
        QFETCH(bool, rule);
        PageBitmap page = RegionTests::page(300, 200);
        // The run fills the one column at x 151, inside the gap from 150 to 152. It starts 5 px
        // above the regions and reaches past their lower edge, so its length alone decides.
        RegionTests::fill(page, 151, 95, 152, 95 + run);
        QCOMPARE(detail::vertical_rule_between(page, {100, 100, 150, 105, 0.9}, {152, 100, 200, 105, 0.9}), rule);
        // The answer must not depend on which region is named first.
        QCOMPARE(detail::vertical_rule_between(page, {152, 100, 200, 105, 0.9}, {100, 100, 150, 105, 0.9}), rule);
    }

    // The notes block of the generated zh-en page, laid out as two regions
    // side by side, read again by the English structured engine. Its lines
    // were read only in pieces; the block's lines take their place after the
    // page's other texts.
    void realEngine()
    {
        ZVK_REQUIRE_OCR_MODELS(models);
        auto tmp = TestSupport::makeTempDir();
        const TestSupport::ProcessResult made = TestSupport::makeScans(tmp->path(), {"zh-en-a6"});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        plexa::pdf::PdfiumParser parser;
        QVERIFY(parser.open(tmp->filePath("zh-en-a6.pdf").toStdString()));
        PageBitmap page;
        // Renders at 300 dots per inch, as PDF points are 1/72 inch.
        QVERIFY(parser.render_page(0, 300.0 / 72.0, page));
        auto engine = create_structured_tesseract_ocr_engine(models.toStdString(), "eng");
        QVERIFY(engine);

        QFile truth(tmp->filePath("zh-en-a6.tsv"));
        QVERIFY(truth.open(QIODevice::ReadOnly));
        std::vector<ReconstructedText> fragments;
        QStringList untouched;
        std::vector<ReconstructedText> notes;
        for (const QByteArray &line : truth.readAll().split('\n')) {
            const QList<QByteArray> f = line.split('\t');
            // A row holds the text and its four box edges; anything else, such as the empty piece
            // after the last line break, is skipped.
            if (f.size() != 5)
                continue;
            ReconstructedText t = AuditTests::text(f[0].toStdString(), f[1].toDouble(), f[2].toDouble(),
                                                   f[3].toDouble(), f[4].toDouble());
            // The two notes lines are held back, so the fragments contain them only as the pieces
            // made below.
            if (t.text == "Notes: 1. Remove all burrs." || t.text == "2. Surface roughness Ra 3.2.") {
                notes.push_back(t);
                continue;
            }
            untouched << QString::fromStdString(t.text);
            fragments.push_back(std::move(t));
        }
        // Has to hold before notes[0] and notes[1] are used.
        QCOMPARE(notes.size(), std::size_t(2));
        // The notes read in pieces: the left and the right part of each line.
        const auto piece = [](const ReconstructedText &line, const std::string &text, double from, double to) {
            // Cuts a piece out of the line by fractions of its width. The pieces of each line
            // leave a small gap between them, for example from 0.58 to 0.62.
            const double w = line.x1 - line.x0;
            return AuditTests::text(text, line.x0 + from * w, line.y0, line.x0 + to * w, line.y1);
        };
        fragments.push_back(piece(notes[0], "Notes: 1. Remove", 0, 0.58));
        fragments.push_back(piece(notes[0], "all burrs.", 0.62, 1));
        fragments.push_back(piece(notes[1], "2. Surface", 0, 0.35));
        fragments.push_back(piece(notes[1], "roughness", 0.38, 0.7));
        const double mid = (notes[0].x0 + notes[0].x1) / 2;
        // The regions meet near the middle of the first line with a gap of 2 px, so neither of
        // them holds a whole line and the block has to be read across both.
        const TextRegion left{notes[0].x0 - 5, notes[0].y0 - 6, mid, notes[1].y1 + 6, 0.9};
        const TextRegion right{mid + 2, notes[0].y0 - 6, notes[1].x1 + 5, notes[1].y1 + 6, 0.8};

        std::vector<std::string> log;
        const std::vector<ReconstructedText> out =
            complete_structured_multiline_blocks(page, {left, right}, {true, true}, engine.get(), fragments, log);
        QCOMPARE(texts(out), untouched + QStringList({"Notes: 1. Remove all burrs.", "2. Surface roughness Ra 3.2."}));
        QCOMPARE(log, std::vector<std::string>({"completed 1 structured multi-line OCR block(s) from corroborated "
                                                "fragments"}));
        // The lines lie on their own ink, one above the other.
        const ReconstructedText &first = out[out.size() - 2];
        const ReconstructedText &second = out.back();
        // The boxes come from the ink and the reference from the generated table, so a few pixels
        // of difference are allowed.
        QVERIFY(std::abs(first.x0 - notes[0].x0) <= 4 && std::abs(first.x1 - notes[0].x1) <= 4);
        QVERIFY(std::abs(first.y0 - notes[0].y0) <= 4 && std::abs(second.y1 - notes[1].y1) <= 4);
        QVERIFY(first.y1 <= second.y0);
    }

    void structuredBlocks_data()
    {
        // 0 plain, 1 a rule in the gap, 2 throwing engine, 3 no engine, 4 flags of another length,
        // 5 right region unstructured, 6 a pixel buffer one pixel short
        QTest::addColumn<int>("setup");
        QTest::addColumn<QStringList>("expected"); // empty: unchanged
        QTest::addColumn<QString>("logLine");
        QTest::newRow("completed")
            << 0 << QStringList({"NOTES HERE", "ALPHA BETA GAMMA DELTA", "EPSILON ZETA ETA THETA"})
            << "completed 1 structured multi-line OCR block(s) from corroborated fragments";
        QTest::newRow("rule in the gap") << 1 << QStringList() << QString();
        // The exception does not reach the caller: the texts come back unchanged and its message
        // goes to the log. The other refusals leave no log line.
        QTest::newRow("engine throws") << 2 << QStringList() << "structured block OCR failed: model gone";
        QTest::newRow("no engine") << 3 << QStringList() << QString();
        QTest::newRow("flags of another length") << 4 << QStringList() << QString();
        QTest::newRow("partner not structured") << 5 << QStringList() << QString();
        QTest::newRow("raster one pixel short") << 6 << QStringList() << QString();
    }
    void structuredBlocks()
    {
        QFETCH(int, setup);
        QFETCH(QStringList, expected);
        QFETCH(QString, logLine);
        PageBitmap page = twoColumns();
        // The rule stands at x 401 to 403, inside the gap between the regions from 400 to 405.
        if (setup == 1)
            RegionTests::fill(page, 401, 10, 403, 390);
        if (setup == 6)
            page.pixels.resize(page.pixels.size() - 4);
        ScriptedEngine engine;
        // The first crop gets a single line, which cannot complete a block; the second gets the
        // full reading. The completed case therefore depends on the second variant being used.
        engine.readings = {"ALPHA BETA", kReading};
        engine.fail = setup == 2;
        std::vector<bool> structured{true, true};
        if (setup == 4)
            structured.push_back(false);
        if (setup == 5)
            structured[1] = false;
        const std::vector<ReconstructedText> input = columnFragments();
        // The entry already there shows that messages are appended and the log is not cleared.
        std::vector<std::string> log{"earlier"};
        const std::vector<ReconstructedText> out = complete_structured_multiline_blocks(
            page, {kLeft, kRight}, structured, setup == 3 ? nullptr : &engine, input, log);
        QCOMPARE(texts(out), expected.isEmpty() ? texts(input) : expected);
        std::vector<std::string> expectedLog{"earlier"};
        if (!logLine.isEmpty())
            expectedLog.push_back(logLine.toStdString());
        QCOMPARE(log, expectedLog);
        // The size of the raster is checked before the engine is asked, so a short buffer costs no
        // recognition.
        if (setup == 6)
            QVERIFY(engine.calls.empty());
        // Both variants go to the engine in one batch, so there is one call with two crops.
        if (setup == 0) {
            // One call on the original and stretched variants, English, block granularity.
            QCOMPARE(engine.calls.size(), std::size_t(1));
            QCOMPARE(engine.crops[0], std::size_t(2));
            QCOMPARE(engine.calls[0].language, std::string("en"));
            QVERIFY(engine.calls[0].granularity == plexa::ocr::OcrGranularity::block);
        }
    }
};

} // namespace

std::unique_ptr<QObject> makeBlockOcrTest()
{
    return std::make_unique<BlockOcrTest>();
}

#include "tst_BlockOcr.moc"
