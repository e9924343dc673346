/*
 * Checks how the readings of several passes for one region are resolved into a winning text, an
 * accepted flag and a released text. Each test scripts the engines from the row's strings,
 * recognizes one box on a drawn page through VoteTests::recognize and compares the Run. The rules
 * table covers repairs, support and release with a second engine present, soleReaderMajority
 * covers the general pass reading alone, and adviceOnlyWhereNeeded counts the crops sent to the
 * advisory engine. The three results are separate: a region can have a text without being
 * accepted, and be accepted without being released.
 */
#include "ScriptedOcrEngine.h"
#include "VoteTests.h"

#include "pdf/ocr/scan/OcrVoting.h"

#include <QRectF>
#include <QTest>

using namespace plexa::scan_pdf;
using plexa::ocr::OcrGranularity;
using plexa::ocr::TextRegion;

namespace {

// Keeps the UTF-8 bytes as they are, so results compare directly with the QByteArray columns.
QByteArray qbytes(const std::string &s) { return QByteArray::fromStdString(s); }

std::vector<std::string> words(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &w : list)
        out.push_back(w.toStdString());
    return out;
}

// One region read by scripted passes: the readings of each pass by variant
// (general and english of the primary engine, independent and retry of the
// independent engine, the advisory engine's) and the layout's own readings.
class ResolutionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data()
    {
        // The reading columns use text@confidence, with *n for repeats and | between the readings
        // of successive crops. An empty string means that the pass reads nothing.
        QTest::addColumn<QString>("general");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("independent");
        QTest::addColumn<QString>("retry");
        QTest::addColumn<QString>("advisor");
        QTest::addColumn<QString>("contextual"); // a layout region when not empty
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<QStringList>("lexicon");
        QTest::addColumn<bool>("ring");     // a diameter sign drawn at the box's left end
        QTest::addColumn<bool>("russian");  // Russian lane, English passes off
        QTest::addColumn<double>("floor");  // min_confidence
        QTest::addColumn<QByteArray>("regionText");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("released"); // "" when held back

        const QRectF line(40, 40, 200, 40);
        const QString none;
        const QStringList noLexicon;
        // Date preference.
        QTest::newRow("valid date beats a near date")
            << "2024.13.05@0.9*2" << "2024.13.05@0.9*2" << "2024.12.05@0.9*2" << none << none << none << line
            << noLexicon << false << false << 0.6 << QByteArray("2024.12.05") << true << QByteArray("2024.12.05");
        QTest::newRow("one reading is no support")
            << "2024.13.05@0.9*2" << "2024.13.05@0.9*2" << "2024.12.05@0.9" << none << none << none << line
            << noLexicon << false << false << 0.6 << QByteArray("2024.13.05") << true << QByteArray("2024.13.05");
        // Diameter repair.
        QTest::newRow("ring with slash") << "025MM@0.9*2" << "025MM@0.9*2" << none << none << none << none << line
                                         << noLexicon << true << false << 0.6 << QByteArray("\xC3\x98" "25MM")
                                         << true << QByteArray("\xC3\x98" "25MM");
        // The same reading without the drawn sign stays as read: the repair needs the ink as
        // evidence and not the text alone.
        QTest::newRow("no ring") << "025MM@0.9*2" << "025MM@0.9*2" << none << none << none << none << line
                                 << noLexicon << false << false << 0.6 << QByteArray("025MM") << true
                                 << QByteArray("025MM");
        QTest::newRow("first token not MM") << "025MMX@0.9*2" << "025MMX@0.9*2" << none << none << none << none
                                            << line << noLexicon << true << false << 0.6 << QByteArray("025MMX")
                                            << true << QByteArray("025MMX");
        // With a dot after it the zero belongs to a decimal number, so it stays even with a ring
        // drawn.
        QTest::newRow("dot after zero") << "0.25MM@0.9*2" << "0.25MM@0.9*2" << none << none << none << none << line
                                        << noLexicon << true << false << 0.6 << QByteArray("0.25MM") << true
                                        << QByteArray("0.25MM");
        // Letter fixes from an independent runner-up.
        QTest::newRow("one letter fix") << "HOLF 12@0.9*2" << "HOLF 12@0.9*2" << "HOLE 12@0.9" << none << none
                                        << none << line << QStringList{"HOLE"} << false << false << 0.6
                                        << QByteArray("HOLE 12") << true << QByteArray("HOLE 12");
        QTest::newRow("two letter fixes") << "HOLF BOLF 12@0.9*2" << "HOLF BOLF 12@0.9*2" << "HOLE BOLT 12@0.9"
                                          << none << none << none << line << QStringList{"HOLE", "BOLT"} << false
                                          << false << 0.6 << QByteArray("HOLE BOLT 12") << true
                                          << QByteArray("HOLE BOLT 12");
        // Each of the three words would be a valid fix by itself, but the limit counts over the
        // whole line: two changed letters are taken and three are not.
        QTest::newRow("three letter fixes") << "HOLF BOLF NUTZ@0.9*2" << "HOLF BOLF NUTZ@0.9*2"
                                            << "HOLE BOLT NUTS@0.9" << none << none << none << line
                                            << QStringList{"HOLE", "BOLT", "NUTS"} << false << false << 0.6
                                            << QByteArray("HOLF BOLF NUTZ") << true << QByteArray("HOLF BOLF NUTZ");
        QTest::newRow("no lexicon no fix") << "HOLF 12@0.9*2" << "HOLF 12@0.9*2" << "HOLE 12@0.9" << none << none
                                           << none << line << noLexicon << false << false << 0.6
                                           << QByteArray("HOLF 12") << true << QByteArray("HOLF 12");
        // Without an english reading beside the general one the fix isn't made, and the line is
        // accepted but not released.
        QTest::newRow("general alone no fix") << "HOLF 12@0.9*3" << none << "HOLE 12@0.9" << none << none << none
                                              << line << QStringList{"HOLE"} << false << false << 0.6
                                              << QByteArray("HOLF 12") << true << QByteArray();
        // Word joins.
        QTest::newRow("join") << "CYL INDER@0.9*2" << "CYL INDER@0.9*2" << none << none << none << none << line
                              << QStringList{"CYLINDER"} << false << false << 0.6 << QByteArray("CYLINDER") << true
                              << QByteArray("CYLINDER");
        QTest::newRow("unknown join") << "SEE NOTE@0.9*2" << "SEE NOTE@0.9*2" << none << none << none << none
                                      << line << QStringList{"SEE", "NOTE"} << false << false << 0.6
                                      << QByteArray("SEE NOTE") << true << QByteArray("SEE NOTE");
        // ABCD is in the lexicon, yet four letters are too few for a join.
        QTest::newRow("four letters") << "AB CD@0.9*2" << "AB CD@0.9*2" << none << none << none << none << line
                                      << QStringList{"ABCD"} << false << false << 0.6 << QByteArray("AB CD") << true
                                      << QByteArray("AB CD");
        // Callouts.
        QTest::newRow("callout near square") << "(12)@0.9*2" << "(12)@0.9*2" << none << none << none << none
                                             << QRectF(40, 40, 40, 38) << noLexicon << false << false << 0.6
                                             << QByteArray("(12)") << true << QByteArray("12");
        QTest::newRow("callout wide box") << "(12)@0.9*2" << "(12)@0.9*2" << none << none << none << none
                                          << QRectF(40, 40, 120, 20) << noLexicon << false << false << 0.6
                                          << QByteArray("(12)") << true << QByteArray("(12)");
        QTest::newRow("four digits") << "(1234)@0.9*2" << "(1234)@0.9*2" << none << none << none << none
                                     << QRectF(40, 40, 40, 38) << noLexicon << false << false << 0.6
                                     << QByteArray("(1234)") << true << QByteArray("(1234)");
        // Never released.
        QTest::newRow("hash quote") << "DIA 12#\"@0.99*2" << "DIA 12#\"@0.99*2" << "DIA 12#\"@0.99*2" << none
                                    << none << none << line << noLexicon << false << false << 0.6
                                    << QByteArray("DIA 12#\"") << true << QByteArray();
        // Accepted without trust.
        QTest::newRow("general only") << "VALVE BODY@0.99*3" << none << none << none << none << none << line
                                      << noLexicon << false << false << 0.6 << QByteArray("VALVE BODY") << true
                                      << QByteArray();
        // A single general reading is enough once two advisory readings agree with it.
        QTest::newRow("advisor confirms") << "SECTION A@0.9" << none << none << none << "SECTION A@0.9*2" << none
                                          << line << noLexicon << false << false << 0.6 << QByteArray("SECTION A")
                                          << true << QByteArray("SECTION A");
        // 0.89 is too low for the release ahead of the crops, so this line goes through the vote
        // and is released there on its two layout readings alone.
        QTest::newRow("long context prose") << none << none << none << none << none
                                            << "GENERAL TOLERANCES APPLY@0.89*2" << line << noLexicon << false
                                            << false << 0.6 << QByteArray("GENERAL TOLERANCES APPLY") << true
                                            << QByteArray("GENERAL TOLERANCES APPLY");
        // Read alike but unsure, alone on its line: kept as drawn, and not
        // asked for by the completeness audit.
        QTest::newRow("below the floor") << "NOTES@0.55*2" << "NOTES@0.55*2" << none << none << none << none
                                         << line << noLexicon << false << false << 0.6 << QByteArray("NOTES")
                                         << false << QByteArray();
        // Retry readings count only with primary support.
        QTest::newRow("supported retry") << "SHAFT@0.9" << none << "-|-" << "SHAFT@0.9" << none << none << line
                                         << noLexicon << false << false << 0.6 << QByteArray("SHAFT") << true
                                         << QByteArray("SHAFT");
        // WHEEL has two retry readings against one for SHAFT, but no primary pass saw it, so it is
        // left out. SHAFT remains as the region text without enough support to be accepted.
        QTest::newRow("unsupported retry") << "SHAFT@0.9" << none << "-|-" << "WHEEL@0.9*2" << none << none
                                           << line << noLexicon << false << false << 0.6 << QByteArray("SHAFT")
                                           << false << QByteArray();
        // Russian lane.
        const QString prose = QStringLiteral("Общий вид изделия");
        // 0.70 is below the row's floor of 0.75, yet the line is released because both engines
        // read it alike. The next row has the general readings only and is accepted but not
        // released.
        QTest::newRow("russian strong") << prose + "@0.70*2" << none << prose + "@0.70*2" << none << none << none
                                        << line << noLexicon << false << true << 0.75 << prose.toUtf8() << true
                                        << prose.toUtf8();
        QTest::newRow("russian general only") << prose + "@0.70*2" << none << none << none << none << none << line
                                              << noLexicon << false << true << 0.75 << prose.toUtf8() << true
                                              << QByteArray();
    }
    // Chinese to a western language: the general pass reads alone (no
    // english pass, no second engine). A clear majority of the crop's image
    // variants confirms its line; a split vote, a short key or a second reader
    // that could confirm does not. Confirmed is not sure: a majority below the
    // release confidence (variants of a blurred line agree on a guess) keeps
    // the line as drawn, and the page's log names it by its box.
    void soleReaderMajority_data()
    {
        QTest::addColumn<QString>("general");
        QTest::addColumn<bool>("independent");
        QTest::addColumn<QByteArray>("released");
        QTest::addColumn<bool>("named");
        QTest::newRow("three of four") << "Notes: 1. Remove all burrs.@0.8*3|Notes: l. Remove all burrs.@0.6"
                                       << false << QByteArray("Notes: 1. Remove all burrs.") << false;
        // The same three against one as in the row above, at 0.55 instead of 0.8: the majority is
        // confirmed but not sure, so the log names the line.
        QTest::newRow("three of four, unsure") << "Notes: 1. Remove all burrs.@0.55*3|Notes: l. Remove all burrs.@0.6"
                                               << false << QByteArray() << true;
        QTest::newRow("all four, mixed line") << "法兰 Flange DN50@0.8*4" << false << QByteArray("法兰 Flange DN50")
                                              << false;
        QTest::newRow("all four, mixed line, unsure") << "法兰 Flange DN50@0.62*4" << false << QByteArray() << true;
        QTest::newRow("just below the threshold") << "VALVE BODY@0.74*4" << false << QByteArray() << true;
        // The bound is inclusive: 0.75 is released where 0.74 in the row above was only named.
        QTest::newRow("at the threshold") << "VALVE BODY@0.75*4" << false << QByteArray("VALVE BODY") << false;
        // Two against two is no majority, so there is neither a release nor a log line.
        QTest::newRow("two against two") << "PART NO.@0.7*2|PART N0.@0.7*2" << false << QByteArray() << false;
        // All four agree, but 0.45 is too low to count as confirmed, so unlike the row at 0.55 it
        // isn't named in the log.
        QTest::newRow("too unsure") << "VALVE BODY@0.45*4" << false << QByteArray() << false;
        QTest::newRow("short key") << "M12@0.7*4" << false << QByteArray() << false;
        QTest::newRow("second engine present") << "VALVE BODY@0.6*4" << true << QByteArray() << false;
    }
    void soleReaderMajority()
    {
        QFETCH(QString, general);
        QFETCH(bool, independent);
        QFETCH(QByteArray, released);
        QFETCH(bool, named);
        auto page = VoteTests::page(400, 160);
        // Ink inside the region with a margin of 4 on each side.
        VoteTests::fill(page, 24, 44, 356, 76, 40);
        ScriptedOcrEngine primary(
            ScriptedOcrEngine::byIndex({{{"ch+en", OcrGranularity::word}, VoteTests::readings(general)}}));
        // Present but without readings, so the row that uses it shows what the mere presence of a
        // second engine changes.
        ScriptedOcrEngine second(ScriptedOcrEngine::byIndex({{{"ch+en", OcrGranularity::word}, {}}}));
        VoteTests::Input input;
        input.regions = {TextRegion{20, 40, 360, 80, 0.9}};
        input.minConfidence = 0.75;
        // With the english passes off, the general pass is the only primary reader, which the
        // majority rule requires.
        input.englishPasses = false;
        input.kind = plexa::scan_pdf::PageKind::scanned;
        const VoteTests::Run run = VoteTests::recognize(page, input, primary, independent ? &second : nullptr, nullptr);
        QCOMPARE(run.texts.size(), std::size_t(released.isEmpty() ? 0 : 1));
        if (!released.isEmpty())
            QCOMPARE(qbytes(run.texts[0].text), released);
        // The log also holds other lines, such as the timing line, so the lines in question are
        // picked by their prefix; rfind with position 0 matches at the start only.
        QStringList unsure;
        for (const std::string &line : run.report.log)
            if (line.rfind("line read unsure kept as drawn at ", 0) == 0)
                unsure << QString::fromStdString(line);
        QCOMPARE(unsure.size(), named ? 1 : 0);
        // The box is written as x0,y0-x1,y1 in page pixels, the same numbers as in the region
        // above. The digits of the confidence are left open.
        if (named)
            QVERIFY2(unsure.front().startsWith(QStringLiteral("line read unsure kept as drawn at 20,40-360,80 (confidence 0.")),
                     qPrintable(unsure.front()));
    }

    void rules()
    {
        QFETCH(QString, general);
        QFETCH(QString, english);
        QFETCH(QString, independent);
        QFETCH(QString, retry);
        QFETCH(QString, advisor);
        QFETCH(QString, contextual);
        QFETCH(QRectF, box);
        QFETCH(QStringList, lexicon);
        QFETCH(bool, ring);
        QFETCH(bool, russian);
        QFETCH(double, floor);
        QFETCH(QByteArray, regionText);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, released);

        // The language is part of the key of the scripted answers, so it has to be the one the
        // lane asks for.
        const std::string lane = russian ? "rus+eng" : "ch+en";
        auto page = VoteTests::page(400, 160);
        // Ink of the text; in long boxes right of where a diameter sign is looked for.
        const bool longBox = box.width() > 2 * box.height();
        // In a long box the ink starts right of the sign's place. For 40,40 with 200 by 40 that is
        // 40 + 1.2 * 40 + 2 = 90, while the sign is centred at 55,60. The 40 by 38 box isn't long,
        // and its ink starts at 44.
        VoteTests::fill(page, int(box.left() + (longBox ? 1.2 * box.height() + 2 : 4)), int(box.top()) + 4,
                        int(box.right()) - 4, int(box.bottom()) - 4, 40);
        if (ring)
            VoteTests::diameterSign(page, int(box.left()) + 15, int(box.center().y()), 12);

        ScriptedOcrEngine primary(ScriptedOcrEngine::byIndex({{{lane, OcrGranularity::word}, VoteTests::readings(general)},
                                                              {{"en", OcrGranularity::word}, VoteTests::readings(english)}}));
        // One script for both second engines, so they differ only in the lexicon. The independent
        // pass asks at word granularity and the retry at block granularity, which is how the two
        // columns are told apart.
        const ScriptedOcrEngine::Answer second = ScriptedOcrEngine::byIndex(
            {{{lane, OcrGranularity::word}, VoteTests::readings(independent)},
             {{lane, OcrGranularity::block}, VoteTests::readings(retry)}});
        ScriptedOcrEngine plain(second);
        ScriptedLexiconEngine withLexicon(second, words(lexicon));
        ScriptedOcrEngine advisory(ScriptedOcrEngine::byIndex({{{"en", OcrGranularity::word}, VoteTests::readings(advisor)}}));

        VoteTests::Input input;
        input.regions = {TextRegion{box.left(), box.top(), box.right(), box.bottom(), 0.9}};
        // Layout readings count only for a region marked as coming from the layout, so a filled
        // contextual column sets both.
        input.fromLayout = {!contextual.isEmpty()};
        input.readings = {VoteTests::readings(contextual)};
        input.minConfidence = floor;
        input.russianLane = russian;
        input.englishPasses = !russian;
        // The cast gives both branches one pointer type. An empty advisor column means no advisory
        // engine at all, not one that stays silent.
        const VoteTests::Run run = VoteTests::recognize(
            page, input, primary, lexicon.isEmpty() ? static_cast<plexa::ocr::IOcrEngine *>(&plain) : &withLexicon,
            advisor.isEmpty() ? nullptr : &advisory);

        // The winning text is reported even when it is held back, and it can differ from the
        // released one, as (12) and 12 do in the callout row.
        QCOMPARE(qbytes(run.regionTexts.at(0)), regionText);
        QCOMPARE(bool(run.accepted.at(0)), accepted);
        QCOMPARE(run.texts.size(), std::size_t(released.isEmpty() ? 0 : 1));
        // Counts regions that were not released, including those that were accepted.
        QCOMPARE(run.report.layout_rejected, std::uint64_t(released.isEmpty() ? 1 : 0));
        if (!released.isEmpty()) {
            QCOMPARE(qbytes(run.texts[0].text), released);
            QCOMPARE(run.texts[0].x0, box.left());
            QCOMPARE(run.texts[0].y1, box.bottom());
            // The colour the text was drawn with above, so the ink is measured from the page and
            // not from the script.
            QCOMPARE(int(run.texts[0].ink_red), 40);
        }
    }

    // The advisory engine is asked only where the cheap passes disagree.
    void adviceOnlyWhereNeeded_data()
    {
        QTest::addColumn<QString>("general");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("independent");
        QTest::addColumn<int>("advisorCrops");
        // With three passes in agreement 0.9 is enough to do without advice, although the key is
        // short.
        QTest::newRow("three lanes agree") << "M12 NUT@0.9*2" << "M12 NUT@0.9*2" << "M12 NUT@0.9" << 0;
        // With only two passes the short key needs advice even at 0.95, while the longer prose of
        // the next row does not. At 0.9 the same prose is sent too.
        QTest::newRow("two lanes, short key") << "M12 NUT@0.95*2" << "M12 NUT@0.95*2" << "-" << 2;
        QTest::newRow("long prose") << "GENERAL NOTES@0.95*2" << "GENERAL NOTES@0.95*2" << "-" << 0;
        QTest::newRow("long prose, unsure") << "GENERAL NOTES@0.9*2" << "GENERAL NOTES@0.9*2" << "-" << 2;
        // NUT and NUI differ between the two primary passes, and the independent reading that
        // sides with one of them doesn't settle it.
        QTest::newRow("disagreement") << "M12 NUT@0.9*2" << "M12 NUI@0.9*2" << "M12 NUT@0.9" << 2;
    }
    void adviceOnlyWhereNeeded()
    {
        QFETCH(QString, general);
        QFETCH(QString, english);
        QFETCH(QString, independent);
        QFETCH(int, advisorCrops);
        auto page = VoteTests::page(400, 160);
        ScriptedOcrEngine primary(ScriptedOcrEngine::byIndex({{{"ch+en", OcrGranularity::word}, VoteTests::readings(general)},
                                                              {{"en", OcrGranularity::word}, VoteTests::readings(english)}}));
        ScriptedOcrEngine second(ScriptedOcrEngine::byIndex({{{"ch+en", OcrGranularity::word}, VoteTests::readings(independent)}}));
        // Has no answers, as only the number of crops it is asked for matters here.
        ScriptedOcrEngine advisory;
        VoteTests::Input input;
        input.regions = {TextRegion{40, 40, 240, 80, 0.9}};
        const VoteTests::Run run = VoteTests::recognize(page, input, primary, &second, &advisory);
        QCOMPARE(int(advisory.crops("en", OcrGranularity::word)), advisorCrops);
        // The page has one region, so it is skipped exactly when no crop was sent. The comma at
        // the end keeps 1 from matching a longer number such as 10.
        QVERIFY(run.report.log.back().find(", advisor-skipped-regions=" + std::to_string(advisorCrops ? 0 : 1) + ",")
                != std::string::npos);
    }
};

} // namespace

std::unique_ptr<QObject> makeResolutionTest()
{
    return std::make_unique<ResolutionTest>();
}

#include "tst_Resolution.moc"
