/*
 * Runs the multi-pass recognition of page regions on small drawn bitmaps, with engines that answer
 * from a script, and checks the votes table, the released texts, the per-region results and the
 * log. The tests either turn a VoteTests::Input into a Run through VoteTests::recognize or call
 * the recognition functions directly, and timing() then takes counts out of the last log line. A
 * test with a _data slot runs once for each row of it. The global locale, one environment variable
 * and the current folder are shared by the whole process, so the two tests that change them save
 * the old values first and restore them afterwards.
 */
#include "ScriptedOcrEngine.h"
#include "VoteTests.h"

#include "pdf/ocr/scan/MultiPassRecognition.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <locale>

using namespace plexa::scan_pdf;
using plexa::ocr::OcrGranularity;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;

// Lets PageKind pass through QTest::addColumn and QFETCH as a QVariant. The macro specializes a Qt
// template, so it has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(plexa::scan_pdf::PageKind)

namespace {

// The counts of the timing line (the last log line), by name.
std::map<QString, QString> timing(const VoteTests::Run &run)
{
    std::map<QString, QString> values;
    // The timing line has to stay last in the log, and the log must not be empty, since back() has
    // no answer for an empty vector.
    const QString line = QString::fromStdString(run.report.log.back());
    // The unit stays outside the second capture, so "general=0.012000s" gives general -> 0.012000
    // and "primary-crops=8" gives primary-crops -> 8. The name class has no blank, so the words
    // before "general" are not taken into the name.
    const QRegularExpression pair(QStringLiteral("([a-z-]+)=([0-9.]+)s?"));
    for (auto it = pair.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        values[m.captured(1)] = m.captured(2);
    }
    // Reading a name the line doesn't have through operator[] gives an empty string, which toInt()
    // turns into 0.
    return values;
}

ScriptedOcrEngine::Answer always(const std::string &text, double confidence)
{
    // Captures by value, because the answer is kept inside an engine and called long after the
    // arguments of always() are gone.
    return [text, confidence](const plexa::ocr::TextCrop &, const plexa::ocr::OcrOptions &, std::size_t) {
        return RecognizedText{text, confidence};
    };
}

// A line of text-like ink inside a box.
void ink(plexa::pdf::PageBitmap &page, const TextRegion &r)
{
    // Draws bars 6 wide at a step of 10, inset from the box on all sides. For a box from 40 to 200
    // the bars start at 42, 52 and so on up to 192, which makes 16. The pattern depends only on
    // the box, so two boxes of the same size and whole coordinates get the same ink.
    for (int x = int(r.x0) + 2; x + 6 < int(r.x1); x += 10)
        VoteTests::fill(page, x, int(r.y0) + 3, x + 6, int(r.y1) - 3, 60);
}

// A decimal comma in every stream that does not choose its own locale.
struct CommaDecimal : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

// The 17 columns of the votes table in their order. A winner sits at index 6 and the released flag
// at index 16; code that splits rows by tab relies on both positions.
const char *const kHeader = "region\tx0\ty0\tx1\ty1\tstructured\twinner\tgeneral\tenglish\tindependent\tadvisor\t"
                            "contextual\tconfidence\tscore\trunner_up\trunner_up_text\treleased\n";

class MultiPassTest : public QObject
{
    Q_OBJECT

    // A released-early layout region, a voted region and one without a candidate.
    VoteTests::Run threeRegions()
    {
        auto page = VoteTests::page(400, 200);
        VoteTests::Input input;
        // The third box has fractional edges, 10.5 and 140.25, so that its row shows how the table
        // writes decimals.
        input.regions = {TextRegion{10, 10, 300, 40, 0.9}, TextRegion{10, 60, 200, 90, 0.9},
                         TextRegion{10.5, 110, 200, 140.25, 0.9}};
        // Only the first region is marked as coming from the layout, and only it has layout
        // readings.
        input.fromLayout = {true};
        input.readings = {VoteTests::readings(QStringLiteral("GENERAL NOTES@0.95*2"))};
        // A readings string holds text@confidence, with *n for n equal readings and | between
        // different ones. They are handed out by the position of the crop within a call. The first
        // region is released early and sends no crops, so position 0 belongs to the second region;
        // the script is used up there and the third region is left without text.
        ScriptedOcrEngine primary(ScriptedOcrEngine::byIndex(
            {{{"ch+en", OcrGranularity::word}, VoteTests::readings(QStringLiteral("VALVE 12@0.9*2"))},
             {{"en", OcrGranularity::word}, VoteTests::readings(QStringLiteral("VALVE 12@0.9*2|VALVE 17@0.4"))}}));
        return VoteTests::recognize(page, input, primary, nullptr, nullptr);
    }

private Q_SLOTS:
    void votesTable()
    {
        // The locale takes ownership of the facet, so nothing deletes it here. Streams built from
        // now on would write 10.5 as 10,5 unless they set a locale of their own, and the expected
        // table has points only.
        const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
        const VoteTests::Run run = threeRegions();
        // Restored ahead of the first comparison: a failing QCOMPARE returns from the slot at
        // once, and the comma would then stay in force for the tests that follow.
        std::locale::global(saved);
        // Row 0 shows the early release: two contextual votes and none from the passes. Row 1 has
        // two general and two english votes for VALVE 12, with the single english VALVE 17 as
        // runner-up. Row 2 keeps its line although nothing was read, so the table has one row for
        // each region.
        QCOMPARE(QByteArray::fromStdString(run.votes),
                 QByteArray(kHeader) + "0\t10\t10\t300\t40\t1\tGENERAL NOTES\t0\t0\t0\t0\t2\t0.95\t2.0\t0\t\t1\n"
                                       "1\t10\t60\t200\t90\t0\tVALVE 12\t2\t2\t0\t0\t0\t0.9\t3.69\t0.42\tVALVE 17\t1\n"
                                       "2\t10.5\t110\t200\t140.25\t0\t\t0\t0\t0\t0\t0\t0\t0\t0\t\t0\n");
        QCOMPARE(run.texts.size(), std::size_t(2));
        QCOMPARE(run.texts[0].text, std::string("GENERAL NOTES"));
        QCOMPARE(run.texts[1].text, std::string("VALVE 12"));
        // regionTexts and accepted stay parallel to the regions, with an empty text for the one
        // without a candidate, while texts holds released entries only.
        QCOMPARE(run.regionTexts, (std::vector<std::string>{"GENERAL NOTES", "VALVE 12", ""}));
        QCOMPARE(run.accepted, (std::vector<bool>{true, true, false}));
        QCOMPARE(run.report.layout_rejected, std::uint64_t(1));
        QCOMPARE(run.report.log.size(), std::size_t(2));
        QCOMPARE(run.report.log[0], std::string("released 1 stable structured prose regions before crop OCR"));
        // The eight primary crops are four for each of the two regions that were not released
        // early. Seconds are matched by shape for the passes that ran, and must be exactly zero
        // for the independent and advisory engines, which were not given.
        QVERIFY(QString::fromStdString(run.report.log[1])
                    .contains(QRegularExpression(QStringLiteral(
                        "^OCR recognition timing: general=\\d+\\.\\d{6}s, english=\\d+\\.\\d{6}s, independent="
                        "0\\.000000s, advisor=0\\.000000s; primary-crops=8, independent-crops=0, advisor-crops=0, "
                        "advisor-skipped-regions=0, exact-duplicate-primary-inferences=0, "
                        "exact-duplicate-independent-inferences=0, exact-duplicate-advisor-inferences=0$"))));
    }

    // Layout prose read alike twice is released before any crop is read.
    void releaseBeforeOcr_data()
    {
        QTest::addColumn<QString>("readings");
        QTest::addColumn<bool>("russian");
        QTest::addColumn<QByteArray>("released"); // "" when left to the vote
        QTest::newRow("alphabetic") << "GENERAL NOTES@0.95*2" << false << QByteArray("GENERAL NOTES");
        // Even 0.99 is not enough for a single reading; the release asks for agreement.
        QTest::newRow("one reading") << "GENERAL NOTES@0.99" << false << QByteArray();
        QTest::newRow("alphabetic unsure") << "GENERAL NOTES@0.89*2" << false << QByteArray();
        // A digit keeps the line out at any confidence tried here, and so does the five-letter key
        // in the row after it.
        QTest::newRow("digit") << "SEE NOTE 3@0.99*2" << false << QByteArray();
        QTest::newRow("short key") << "NOTES@0.99*2" << false << QByteArray();
        // The two readings that agree at 0.95 win over the lone one at 0.97, which has a small l
        // in place of the I.
        QTest::newRow("most confident agreement") << "SURFACE FINISH@0.95*2|SURFACE FlNISH@0.97" << false
                                                  << QByteArray("SURFACE FINISH");
        // This row passes at 0.93 and the next one fails at 0.91, so the bar for such text lies
        // between the two.
        QTest::newRow("prose-like") << QStringLiteral("技术 要求 说明@0.93*2") << false
                                    << QStringLiteral("技术 要求 说明").toUtf8();
        QTest::newRow("prose-like unsure") << QStringLiteral("技术 要求 说明@0.91*2") << false << QByteArray();
        // The same text at the same 0.89 is released in the Russian lane and left to the vote in
        // the default one, so the bar depends on the lane and not on the script of the text alone.
        QTest::newRow("russian lane") << QStringLiteral("Общий вид изделия@0.89*2") << true
                                      << QStringLiteral("Общий вид изделия").toUtf8();
        QTest::newRow("russian reading, default lane") << QStringLiteral("Общий вид изделия@0.89*2") << false
                                                       << QByteArray();
    }
    void releaseBeforeOcr()
    {
        QFETCH(QString, readings);
        QFETCH(bool, russian);
        QFETCH(QByteArray, released);
        VoteTests::Input input;
        input.regions = {TextRegion{10, 10, 300, 40, 0.9}};
        input.fromLayout = {true};
        input.readings = {VoteTests::readings(readings)};
        input.russianLane = russian;
        ScriptedOcrEngine primary;
        const VoteTests::Run run = VoteTests::recognize(VoteTests::page(400, 100), input, primary, nullptr, nullptr);
        // Regions released early must not reach the engine, so the size of the first call tells
        // the two outcomes apart. An engine that was never called counts as no crops as well.
        const std::size_t crops = primary.calls.empty() ? 0 : primary.calls.front().crops.size();
        if (released.isEmpty()) {
            QVERIFY(crops > 0);
            // Left to the vote, the log has the timing line only, without a line about an early
            // release.
            QCOMPARE(run.report.log.size(), std::size_t(1));
            return;
        }
        QCOMPARE(crops, std::size_t(0)); // the engine is still called, on no crops
        QCOMPARE(run.texts.size(), std::size_t(1));
        QCOMPARE(QByteArray::fromStdString(run.texts[0].text), released);
        QCOMPARE(QByteArray::fromStdString(run.regionTexts[0]), released);
        QVERIFY(run.accepted[0]);
        QCOMPARE(run.report.log.front(), std::string("released 1 stable structured prose regions before crop OCR"));
    }

    void debugFolder()
    {
        const auto tmp = TestSupport::makeTempDir();
        const QString saved = qEnvironmentVariable("PLEXA_SCAN_DEBUG_DIR");
        const QString savedDir = QDir::currentPath();
        // With the current folder moved into the empty temporary one, a table written to a
        // relative path by mistake would show up in the listing below.
        QDir::setCurrent(tmp->path());
        auto page = VoteTests::page(100, 60);
        ScriptedOcrEngine primary;
        const std::vector<TextRegion> regions{TextRegion{10, 10, 60, 30, 0.9}};
        // Reads the same page with the given folder in the variable. The report and both result
        // vectors are new for each call, so nothing carries over from the call before.
        const auto once = [&](const QString &dir) {
            qputenv("PLEXA_SCAN_DEBUG_DIR", dir.toUtf8());
            PageRewriteReport report;
            report.page_index = 2;
            report.kind = PageKind::scanned;
            std::vector<bool> accepted;
            std::vector<std::string> texts;
            recognize_text_regions(page, regions, {false}, {}, {false}, {{}}, primary, nullptr, 0.6, nullptr, true,
                                   false, "ch+en", report, accepted, texts, {});
        };
        // An empty value counts as no folder: nothing may be written, not even into the current
        // folder.
        once(QString());
        QVERIFY(QDir(tmp->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // Neither a nor a/b exists yet, so the table appears only if the whole path is created.
        // The file name counts pages from one, hence page-3 for page_index 2.
        once(tmp->filePath(QStringLiteral("a/b")));
        QCOMPARE(TestSupport::readFile(tmp->filePath(QStringLiteral("a/b/page-3-ocr-votes.tsv"))),
                 QByteArray(kHeader) + "0\t10\t10\t60\t30\t0\t\t0\t0\t0\t0\t0\t0\t0\t0\t\t0\n");
        // A folder that cannot be made leaves the table off and the page read.
        QVERIFY(TestSupport::writeFile(tmp->filePath(QStringLiteral("file")), "x"));
        // "file" is a plain file, so no folder can be made below it, and the call still has to
        // return normally.
        once(tmp->filePath(QStringLiteral("file/sub")));
        QVERIFY(!QFile::exists(tmp->filePath(QStringLiteral("file/sub"))));
        QDir::setCurrent(savedDir);
        // qEnvironmentVariable gives a null string for an unset variable and an empty one for a
        // variable set to nothing, so isNull() keeps the two apart when restoring.
        if (saved.isNull())
            qunsetenv("PLEXA_SCAN_DEBUG_DIR");
        else
            qputenv("PLEXA_SCAN_DEBUG_DIR", saved.toUtf8());
    }

    void noRegions()
    {
        ScriptedOcrEngine primary;
        ScriptedOcrEngine advisory;
        const VoteTests::Run run = VoteTests::recognize(VoteTests::page(50, 50), {}, primary, &primary, &advisory);
        QVERIFY(run.texts.empty());
        QVERIFY(run.accepted.empty() && run.regionTexts.empty() && run.progress.empty());
        // With no regions the engine is not called at all, unlike a page whose regions were all
        // released early, where it is still called with an empty list.
        QVERIFY(primary.calls.empty());
        // The table is written even for an empty page, as the header alone.
        QCOMPARE(run.votes, std::string(kHeader));
        QCOMPARE(run.report.log, std::vector<std::string>{
            "OCR recognition timing: general=0.000000s, english=0.000000s, independent=0.000000s, "
            "advisor=0.000000s; primary-crops=0, independent-crops=0, advisor-crops=0, advisor-skipped-regions=0, "
            "exact-duplicate-primary-inferences=0, exact-duplicate-independent-inferences=0, "
            "exact-duplicate-advisor-inferences=0"});
    }

    void batches_data()
    {
        QTest::addColumn<PageKind>("kind");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QList<int>>("progress");
        // 65 regions are one more than a batch of 64. A scanned page is therefore read in two
        // batches, with progress at 64 and then 65, while the other kinds take all regions at once
        // and report a single time.
        QTest::newRow("scanned") << PageKind::scanned << 2 << QList<int>{64, 65};
        QTest::newRow("mixed") << PageKind::mixed << 1 << QList<int>{65};
        QTest::newRow("born digital") << PageKind::born_digital << 1 << QList<int>{65};
    }
    void batches()
    {
        QFETCH(PageKind, kind);
        QFETCH(int, calls);
        QFETCH(QList<int>, progress);
        VoteTests::Input input;
        // Lays the boxes out in 5 columns and 13 rows without overlap. The last one, i = 64, is in
        // column 4 and row 12 and spans 250 to 290 by 370 to 390, inside the 400 by 420 page.
        for (int i = 0; i < 65; ++i)
            input.regions.push_back(TextRegion{10.0 + (i % 5) * 60, 10.0 + (i / 5) * 30, 50.0 + (i % 5) * 60,
                                               30.0 + (i / 5) * 30, 0.9});
        input.kind = kind;
        ScriptedOcrEngine primary;
        const VoteTests::Run run = VoteTests::recognize(VoteTests::page(400, 420), input, primary, nullptr, nullptr);
        QCOMPARE(int(primary.calls.size()), 2 * calls); // general and english per batch
        QList<int> done;
        for (const auto &[d, total] : run.progress) {
            done << int(d);
            QCOMPARE(total, std::size_t(65));
        }
        QCOMPARE(done, progress);
        // The engine has no script and reads nothing, so each of the 65 regions counts as
        // rejected.
        QCOMPARE(run.report.layout_rejected, std::uint64_t(65));
    }

    // Byte-identical crops are read once on scanned pages outside the Russian lane.
    void duplicateReuse_data()
    {
        QTest::addColumn<PageKind>("kind");
        QTest::addColumn<bool>("russian");
        QTest::addColumn<bool>("reused");
        QTest::newRow("scanned") << PageKind::scanned << false << true;
        QTest::newRow("scanned russian") << PageKind::scanned << true << false;
        QTest::newRow("mixed") << PageKind::mixed << false << false;
    }
    void duplicateReuse()
    {
        QFETCH(PageKind, kind);
        QFETCH(bool, russian);
        QFETCH(bool, reused);
        auto page = VoteTests::page(300, 200);
        VoteTests::Input input;
        // The boxes have the same size and x range and differ only in y, so with the same ink on a
        // plain page their crops match byte for byte.
        input.regions = {TextRegion{40, 20, 200, 50, 0.9}, TextRegion{40, 120, 200, 150, 0.9}};
        for (const TextRegion &r : input.regions)
            ink(page, r);
        input.kind = kind;
        input.russianLane = russian;
        input.englishPasses = !russian;
        // The language string under which the engines record their crops; asking crops() for
        // another one would count different calls.
        const std::string lane = russian ? "rus+eng" : "ch+en";
        ScriptedOcrEngine primary(always("VALVE 12", 0.9));
        ScriptedOcrEngine second(always("VALVE 12", 0.9));
        const VoteTests::Run run = VoteTests::recognize(page, input, primary, &second, nullptr);
        auto t = timing(run);
        // primary-crops counts crops before duplicates are taken out, while generalSeen counts
        // what the engine really got, so the difference is what the general pass saved.
        const int primaryCrops = t["primary-crops"].toInt();
        const int generalSeen = int(primary.crops(lane, OcrGranularity::word));
        // The logged number is the sum over the primary passes. Outside the Russian lane that is
        // general plus english, so it is halved; in the Russian lane english is off and the sum
        // stands for general alone.
        QCOMPARE(t["exact-duplicate-primary-inferences"].toInt() / (russian ? 1 : 2),
                 reused ? primaryCrops - generalSeen : 0); // general and english each save as much
        // The second engine has two crops for each region, four in all. With reuse it reads two
        // and saves two.
        QCOMPARE(t["exact-duplicate-independent-inferences"].toInt(), reused ? 2 : 0);
        // One of the two regions is a copy, so at most half the crops may reach the engine; the
        // bound also leaves room for variants of one region that are alike.
        QVERIFY(reused ? generalSeen <= primaryCrops / 2 : generalSeen == primaryCrops);
        QCOMPARE(int(second.crops(lane, OcrGranularity::word)), reused ? 2 : 4);
        // Every copy gets its reading.
        QCOMPARE(run.texts.size(), std::size_t(2));
        QCOMPARE(run.regionTexts, (std::vector<std::string>{"VALVE 12", "VALVE 12"}));
    }

    void duplicateReuseDirect()
    {
        plexa::ocr::TextCrop a{{1, 2, 3}, 1, 1};
        plexa::ocr::TextCrop b{{1, 2, 4}, 1, 1};
        // wide and tall hold the same bytes but are 2 by 1 and 1 by 2 pixels, so a comparison of
        // bytes alone would merge them.
        plexa::ocr::TextCrop wide{{1, 2, 3, 1, 2, 3}, 2, 1};
        plexa::ocr::TextCrop tall{{1, 2, 3, 1, 2, 3}, 1, 2};
        // Each answer is the running number of the crop read, so a repeated number in the result
        // shows a reading that was copied.
        int next = 0;
        ScriptedOcrEngine engine([&next](const plexa::ocr::TextCrop &, const plexa::ocr::OcrOptions &, std::size_t) {
            return RecognizedText{std::to_string(next++), 0.5};
        });
        std::uint64_t saved = 0;
        // Only a, b, wide and tall are sent, in order of first appearance, and answer 0, 1, 2 and
        // 3. The later two copies of a take answer 0 at their own positions, so the result has six
        // entries again and saved is 2.
        const auto out = recognize_with_duplicate_reuse(engine, {a, b, a, wide, tall, a}, {}, true, saved);
        QCOMPARE(saved, std::uint64_t(2));
        QCOMPARE(engine.calls.back().crops.size(), std::size_t(4));
        QStringList texts;
        for (const RecognizedText &r : out)
            texts << QString::fromStdString(r.text);
        QCOMPARE(texts, (QStringList{"0", "1", "0", "2", "3", "0"}));
        // Off, or a single crop: one plain call.
        recognize_with_duplicate_reuse(engine, {a, a}, {}, false, saved);
        QCOMPARE(engine.calls.back().crops.size(), std::size_t(2));
        recognize_with_duplicate_reuse(engine, {a}, {}, true, saved);
        // Still 2 from the first call: neither of the calls without reuse added to the count or
        // reset it.
        QCOMPARE(saved, std::uint64_t(2));
    }

    void secondaryCandidate()
    {
        auto page = VoteTests::page(300, 100);
        VoteTests::Input input;
        input.regions = {TextRegion{40, 20, 200, 50, 0.9}};
        ink(page, input.regions[0]);
        // A secondary region gets half the usual work: two primary crops instead of four, and one
        // independent crop instead of two.
        input.secondary = {true};
        ScriptedOcrEngine primary(always("VALVE 12", 0.9));
        ScriptedOcrEngine second(always("VALVE 12", 0.9));
        ScriptedOcrEngine advisory(always("VALVE 12", 0.9));
        const VoteTests::Run run = VoteTests::recognize(page, input, primary, &second, &advisory);
        QCOMPARE(primary.crops("ch+en", OcrGranularity::word), std::size_t(2));
        QCOMPARE(primary.crops("en", OcrGranularity::word), std::size_t(2));
        QCOMPARE(second.crops("ch+en", OcrGranularity::word), std::size_t(1));
        QCOMPARE(advisory.crops("en", OcrGranularity::word), std::size_t(0));
        auto t = timing(run);
        QCOMPARE(t["advisor-skipped-regions"], QStringLiteral("1"));
        QCOMPARE(t["independent-crops"], QStringLiteral("1"));
        // General and english read two crops each, yet the count is 2, since it stands for the
        // crops made and not for the readings of both passes.
        QCOMPARE(t["primary-crops"], QStringLiteral("2"));
    }

    // A pass that throws costs its own readings only.
    void passFailures_data()
    {
        QTest::addColumn<QString>("failing"); // "general", "english", "independent", "retry", "advisor"
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("general") << "general" << QByteArray("OCR recognition failed: boom");
        QTest::newRow("english") << "english" << QByteArray("English OCR pass failed: boom");
        QTest::newRow("independent") << "independent" << QByteArray("independent OCR pass failed: boom");
        // The retry belongs to the second engine, so its failure is logged with the same words as
        // that of the independent pass.
        QTest::newRow("retry") << "retry" << QByteArray("independent OCR pass failed: boom");
        QTest::newRow("advisor") << "advisor" << QByteArray("advisory OCR pass failed: boom");
    }
    void passFailures()
    {
        QFETCH(QString, failing);
        QFETCH(QByteArray, line);
        auto page = VoteTests::page(300, 100);
        VoteTests::Input input;
        input.regions = {TextRegion{40, 20, 200, 50, 0.9}};
        ink(page, input.regions[0]);
        // Reads the page either with the chosen pass throwing or with its readings simply absent.
        // Both runs share page and input, so a difference in their results can only come from how
        // the exception was handled.
        const auto run = [&](bool fail) {
            std::map<ScriptedOcrEngine::Key, std::vector<RecognizedText>> primaryAnswers{
                {{"ch+en", OcrGranularity::word}, VoteTests::readings(QStringLiteral("PUMP HOUSING@0.9"))},
                {{"en", OcrGranularity::word}, VoteTests::readings(QStringLiteral("PUMP HOUSING@0.9"))}};
            // The second crop has no text at word granularity, which leaves something for the
            // retry at block granularity to read.
            std::map<ScriptedOcrEngine::Key, std::vector<RecognizedText>> secondAnswers{
                {{"ch+en", OcrGranularity::word}, VoteTests::readings(QStringLiteral("PUMP HOUSING@0.9|-"))},
                {{"ch+en", OcrGranularity::block}, VoteTests::readings(QStringLiteral("PUMP HOUSING@0.9"))}};
            if (!fail) {
                // The same call with the failing pass's readings left out.
                if (failing == QLatin1String("general"))
                    primaryAnswers.erase({"ch+en", OcrGranularity::word});
                if (failing == QLatin1String("english"))
                    primaryAnswers.erase({"en", OcrGranularity::word});
                // Drops the block readings as well, so this run has nothing at all from the second
                // engine.
                if (failing == QLatin1String("independent"))
                    secondAnswers.clear();
                if (failing == QLatin1String("retry"))
                    secondAnswers.erase({"ch+en", OcrGranularity::block});
            }
            // Throws on the failing pass's calls.
            const auto failingOn = [&](const QString &engine, ScriptedOcrEngine::Answer inner) {
                // Copies what it needs, because the engine name and the inner answer are
                // parameters of failingOn and are gone when the returned answer is called.
                return [=](const plexa::ocr::TextCrop &crop, const plexa::ocr::OcrOptions &o, std::size_t i) {
                    const bool block = o.granularity == OcrGranularity::block;
                    // The answer sees only the options, so the pass is worked out from them: the
                    // language separates english from general, and the granularity separates the
                    // retry from the independent pass.
                    const QString pass = engine == QLatin1String("primary") ? (o.language == "en" ? "english" : "general")
                                         : engine == QLatin1String("second") ? (block ? "retry" : "independent")
                                                                             : "advisor";
                    if (fail && pass == failing)
                        throw std::runtime_error("boom");
                    return inner(crop, o, i);
                };
            };
            ScriptedOcrEngine primary(failingOn(QStringLiteral("primary"), ScriptedOcrEngine::byIndex(primaryAnswers)));
            ScriptedOcrEngine second(failingOn(QStringLiteral("second"), ScriptedOcrEngine::byIndex(secondAnswers)));
            // Reads a small l in place of the I, at high confidence, so the advisory reading
            // differs from that of the other engines.
            ScriptedOcrEngine advisory(failingOn(QStringLiteral("advisor"), always("PUMP HOUSlNG", 0.99)));
            // For the advisor, the run to compare with has no advisory engine rather than one
            // without answers.
            const bool noAdvisor = !fail && failing == QLatin1String("advisor");
            return VoteTests::recognize(page, input, primary, &second, noAdvisor ? nullptr : &advisory);
        };
        const VoteTests::Run failed = run(true);
        const VoteTests::Run without = run(false);
        // Exactly one failure line and the timing line: a failing pass is reported once, and the
        // passes after it still run to the end.
        QCOMPARE(failed.report.log.size(), std::size_t(2));
        QCOMPARE(QByteArray::fromStdString(failed.report.log[0]), line);
        QCOMPARE(failed.regionTexts, without.regionTexts);
        QCOMPARE(failed.accepted, without.accepted);
        QCOMPARE(failed.texts.size(), without.texts.size());
        for (std::size_t i = 0; i < failed.texts.size(); ++i)
            QCOMPARE(failed.texts[i].text, without.texts[i].text);
        // The crops of the failed pass still count.
        QCOMPARE(timing(failed)["primary-crops"], QStringLiteral("4"));
        QCOMPARE(timing(failed)["independent-crops"], QStringLiteral("2"));
    }
};

} // namespace

// The class is in an unnamed namespace, so other files reach it through this function. The caller
// owns the object.
std::unique_ptr<QObject> makeMultiPassTest()
{
    return std::make_unique<MultiPassTest>();
}

#include "tst_MultiPass.moc"
