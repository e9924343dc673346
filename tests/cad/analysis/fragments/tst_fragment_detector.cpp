/*
 * Tests how CadFragmentContextDetector ties drawing texts together: stacked single glyphs,
 * sentences with a gap for a number, Chinese paragraphs and wrapped line pairs. The input is
 * either a JSON fixture run through analyse(), whose records are looked up by entity id, or a
 * short hand-placed list, whose records are read by list index. Hand-placed texts go through
 * CadTextRoleClassifier::classify() first, because detect() takes one role per text in the same
 * order. Tables pin the text rules and distance limits; the other cases check relation, position,
 * confidence, evidence and group id, and compare ungrouped texts with a default record.
 */
#include "FragmentTestHelpers.h"

#include "cad/analysis/CadFragmentContextDetector_p.h"

#include <QTest>

using namespace FragmentTests;

namespace {

// This is also the relation of a default record, as verifyDefault() shows, so finding it does not
// prove that a pair was formed. Tests for real pairs check isFragment or the evidence as well.
const QString wrapped = QStringLiteral("wrapped_lines");

// The whole-record compare alone would still pass if the defaults themselves changed, so two of
// them are pinned by value: position -1 and the wrapped-lines relation. A failing QCOMPARE returns
// from this helper, not from the test that called it, so the caller runs on after a failure.
void verifyDefault(const CadFragmentAssessment &record)
{
    QCOMPARE(record, CadFragmentAssessment());
    QCOMPARE(record.position, -1);
    QCOMPARE(record.relation, wrapped);
}

// QTest runs the private slots as test cases. A slot whose name ends in _data is not a case itself
// but fills the table for the slot of the same name without that ending, so the two names must
// change together.
class FragmentDetectorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The result runs parallel to the texts: no text gives an empty list, and one text gives one
    // default record. Input that cannot be analysed still yields a record per text, so callers may
    // index the result by text position.
    void defaultsWithoutEnoughInput()
    {
        QVERIFY(CadFragmentContextDetector::detect({}, {}, {}).isEmpty());
        const QList<TextEntity> one = { text("1", "消", 0, 0, 3) };
        const QList<CadFragmentAssessment> single
            = CadFragmentContextDetector::detect(one, CadTextRoleClassifier::classify(one), {});
        QCOMPARE(single.size(), 1);
        verifyDefault(single.at(0));

        const EntityListFixtures::EntityList glyphs = loadFixture("glyph-run.json");
        QVERIFY(!glyphs.texts.isEmpty());
        const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(glyphs.texts);
        // Dropping the first role leaves the list one shorter than the texts, so roles and texts
        // no longer line up. The detector then groups nothing, although glyphRuns() finds a run in
        // this same fixture, and still returns a full-length list of defaults.
        const QList<CadFragmentAssessment> mismatched
            = CadFragmentContextDetector::detect(glyphs.texts, roles.mid(1), glyphs.segments);
        QCOMPARE(mismatched.size(), glyphs.texts.size());
        for (const CadFragmentAssessment &record : mismatched)
            verifyDefault(record);
    }

    // The ids are pinned as literals, so a change in how they are built shows up here even if the
    // detector stays consistent with itself. fragmentGroupId() works from the relation and entity
    // ids, while wrappedLinesGroupId() works from the two texts and ignores letter case, outer
    // blanks and repeated blanks: the second and third calls give the same id.
    void groupIds()
    {
        QCOMPARE(
            CadFragmentContextDetector::semanticFingerprint(), QStringLiteral("cad-fragment-context-v3"));
        QCOMPARE(CadFragmentDetection::fragmentGroupId(QStringLiteral("vertical_glyph_run"),
                     { QStringLiteral("1F3"), QStringLiteral("1F4"), QStringLiteral("1F5") }),
            QStringLiteral("b40005fd301fd53d"));
        QCOMPARE(CadFragmentDetection::wrappedLinesGroupId(
                     QStringLiteral("Fire protection pump and"), QStringLiteral("control panel")),
            QStringLiteral("29431a2bc2b271bf"));
        QCOMPARE(CadFragmentDetection::wrappedLinesGroupId(
                     QStringLiteral("  FIRE protection   pump AND"), QStringLiteral("Control Panel")),
            QStringLiteral("29431a2bc2b271bf"));
    }

    void glyphRuns()
    {
        const Analysis analysis = analyse(loadFixture("glyph-run.json"));
        QCOMPARE(groups(analysis).size(), 1);
        const QStringList ids = { "1F3", "1F4", "1F5" };
        // The order of ids is the reading order of the run: 1F3, 1F4 and 1F5 take positions 0, 1
        // and 2. Each member carries the same group id and the full reconstructed text, so a
        // single record is enough to know the whole run.
        for (int p = 0; p < ids.size(); ++p) {
            const CadFragmentAssessment r = analysis.fragments.value(ids.at(p));
            QVERIFY2(r.isFragment, qPrintable(describe(r)));
            QCOMPARE(r.groupId, QStringLiteral("b40005fd301fd53d"));
            QCOMPARE(r.relation, QStringLiteral("vertical_glyph_run"));
            QCOMPARE(r.position, p);
            QCOMPARE(r.confidence, 0.99);
            QCOMPARE(r.reconstructedText, QStringLiteral("消防泵"));
            QVERIFY(r.preserveSourceGroup);
            QVERIFY(!r.repairOnly);
            QVERIFY(r.companionTexts.isEmpty());
            QVERIFY(r.companionText.isEmpty());
            QCOMPARE(r.evidence,
                (QStringList { "single_han_glyphs", "same_cad_scope", "uniform_vertical_spacing",
                    "no_axis_separator" }));
        }
        // 2.5 and 2.50000001 never share a run; gaps 3.0, 3.3, 3.8 are too uneven.
        for (const char *id : { "2A0", "2A1", "2A2", "3B0", "3B1", "3B2", "3B3" })
            QVERIFY2(!analysis.fragments.value(QString::fromLatin1(id)).isFragment, id);

        EntityListFixtures::EntityList two = loadFixture("glyph-run.json");
        // The fixture lists the last glyph of the run first, so the positions checked above cannot
        // come from list order. Taking it out leaves 消 and 防, and two glyphs are too few for a
        // run.
        two.texts.removeFirst(); // 泵
        QVERIFY(groups(analyse(two)).isEmpty());
    }

    // A unit may follow the number in either case, but not just any word: 500KG and 25MPa pass,
    // 120kN and 12 根 do not. A multiplication sign needs a number in front, so 2x25 passes and x25
    // fails. Of the %% codes shown, c and D are accepted and p is not. Length counts too: 32
    // digits still pass and 40 do not.
    void numericTexts_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("numeric");
        for (const char *yes :
            { "12", "-3.5", "+4,5", "2x25", "3 × 20 mm", "%%c25", "%%D90", "500KG", "1.5m", "25MPa" })
            QTest::newRow(yes) << QString::fromUtf8(yes) << true;
        for (const char *no : { "120kN", "M12", "12 根", "x25", "%%p25" })
            QTest::newRow(no) << QString::fromUtf8(no) << false;
        QTest::newRow("40 digits") << QString(40, QLatin1Char('7')) << false;
        QTest::newRow("32 digits") << QString(32, QLatin1Char('7')) << true;
    }

    void numericTexts()
    {
        QFETCH(QString, content);
        QTEST(CadFragmentDetection::isNumericText(content), "numeric");
    }

    // Two patterns make a slot. Either two or more blanks stand before a counter such as 根, or 共
    // or 每 is followed by a blank and a counter. The counter must not run on into a word, so 根，
    // passes while 根据 fails. Full-width blanks count as blanks, and a text without Han characters
    // has no slot.
    void slotSentences_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("slot");
        QTest::newRow("two blanks before the counter") << "钢筋  根" << true;
        QTest::newRow("one blank") << "钢筋 根" << false;
        QTest::newRow("counter then a comma") << "钢筋  根，间距" << true;
        QTest::newRow("counter then text") << "钢筋  根据" << false;
        QTest::newRow("共 根") << "共 根" << true;
        QTest::newRow("每 层") << "每 层设置" << true;
        QTest::newRow("共根") << "共根" << false;
        QTest::newRow("full-width blanks") << "钢筋　　根" << true;
        QTest::newRow("no Han") << "rebar  pcs" << false;
    }

    void slotSentences()
    {
        QFETCH(QString, content);
        QTEST(CadFragmentDetection::isNumericSlotSentence(content), "slot");
    }

    // The sentence alone becomes a fragment. N2 supplies the companion text 12 and its id goes
    // into the group id, yet its own record stays at the defaults, so code that collects group
    // members by record will not find the number.
    void numericSlot()
    {
        const Analysis analysis = analyse(loadFixture("numeric-slot.json"));
        const CadFragmentAssessment r = analysis.fragments.value(QStringLiteral("N1"));
        QVERIFY2(r.isFragment, qPrintable(describe(r)));
        QCOMPARE(r.relation, QStringLiteral("numeric_slot_context"));
        QCOMPARE(r.position, 0);
        QCOMPARE(r.confidence, 0.96);
        QCOMPARE(r.companionTexts, QStringList { QStringLiteral("12") });
        QCOMPARE(r.companionText, QStringLiteral("12"));
        QCOMPARE(r.groupId,
            CadFragmentDetection::fragmentGroupId(
                QStringLiteral("numeric_slot_context"), { QStringLiteral("N1"), QStringLiteral("N2") }));
        QCOMPARE(r.evidence,
            (QStringList { "natural_text_numeric_slot", "nearby_numeric_specification", "same_cad_scope" }));
        QVERIFY(!r.preserveSourceGroup && !r.repairOnly && r.reconstructedText.isEmpty());
        verifyDefault(analysis.fragments.value(QStringLiteral("N2")));
        verifyDefault(analysis.fragments.value(QStringLiteral("N3")));
        verifyDefault(analysis.fragments.value(QStringLiteral("N4")));
    }

    // Six numbers around one sentence (height 2): the four nearest, nearest first.
    void numericSlotKeepsTheFourNearest()
    {
        // Each accepted number's content is its rank by distance from the sentence at (0, 0): 3
        // for next, 6 for second, 7 for below and about 7.2 for above, then 16 for before and 150
        // for far. The list is shuffled, so the expected order 1, 2, 3, 4 has to come from
        // sorting, and 5 and 6 fall to the limit of four.
        QList<TextEntity> texts = { text("S", "共 根", 0, 0, 2) };
        texts += text("far", "6", 150, 0, 2); // on the line, 75 heights after
        texts += text("before", "5", -16, 0, 2); // 8 heights before
        texts += text("above", "4", 4, 6, 2); // close above
        texts += text("next", "1", 3, 0, 2); // nearest
        texts += text("below", "3", 0, -7, 2); // close below
        texts += text("second", "2", 6, 0, 2);
        texts += text("too far", "9", 170, 0, 2); // 85 heights after
        texts += text("too high", "9", 0, 9, 2); // 4.5 heights above
        // This text and the tilted one lie 2 units away, nearer than any accepted number. If the
        // height or rotation check were lost, a 9 would lead the companion list.
        texts += text("other height", "9", 2, 0, 2.5); // 2.5 is not within 15 % of 2
        texts += text("tilted", "9", 2, 0, 2, { { "rotation", 1.0 } });
        const QList<CadFragmentAssessment> result
            = CadFragmentContextDetector::detect(texts, CadTextRoleClassifier::classify(texts), {});
        QCOMPARE(result.at(0).companionTexts, (QStringList { "1", "2", "3", "4" }));
        QCOMPARE(result.at(0).companionText, QStringLiteral("1 | 2 | 3 | 4"));
        // The sentence id comes first and the numbers follow in the order of their distance, as in
        // companionTexts. A different order of ids would give another group id.
        QCOMPARE(result.at(0).groupId,
            CadFragmentDetection::fragmentGroupId(
                QStringLiteral("numeric_slot_context"), { "S", "next", "second", "below", "above" }));
    }

    void paragraphRun()
    {
        const Analysis analysis = analyse(loadFixture("paragraph-run.json"));
        // Companions are normalised: the full-width commas read as ','.
        const QStringList lines = { "本工程消防给水系统采用临时高压制", "给水系统,由消防水池和消防泵房供",
            "水,室外消火栓用水由市政管网直接", "供给,室内消火栓系统设稳压装置",
            "维持管网压力,各层均设试验消火栓" };
        const QString groupId = CadFragmentDetection::fragmentGroupId(
            QStringLiteral("cjk_paragraph_run"), { "P0", "P1", "P2", "P3", "P4" });
        const QList<int> positions = { 0, 1, 2, 2, 2 };
        const QList<QStringList> companions = { { lines[1], lines[2] }, { lines[0], lines[2], lines[3] },
            { lines[0], lines[1], lines[3], lines[4] }, { lines[1], lines[2], lines[4] },
            { lines[2], lines[3] } };
        for (int i = 0; i < 5; ++i) {
            const CadFragmentAssessment r = analysis.fragments.value(QStringLiteral("P%1").arg(i));
            QVERIFY2(r.isFragment, qPrintable(describe(r)));
            QCOMPARE(r.relation, QStringLiteral("paragraph_run_context"));
            QCOMPARE(r.groupId, groupId);
            QCOMPARE(r.position, positions.at(i));
            QCOMPARE(r.companionTexts, companions.at(i));
            QCOMPARE(r.companionText, companions.at(i).join(QStringLiteral(" | ")));
            QCOMPARE(r.confidence, 0.96);
            // A paragraph line is marked for repair only and does not keep its source group, the
            // reverse of a glyph run, where preserveSourceGroup is set and repairOnly is not.
            QVERIFY(r.repairOnly);
            QVERIFY(!r.preserveSourceGroup);
            QCOMPARE(r.evidence,
                (QStringList { "cjk_natural_language", "mutual_nearest_vertical_neighbors", "same_cad_scope",
                    "no_axis_or_grid_boundary" }));
        }
        // A line ending with '。' is not continued by '试验…', but is by '的…'.
        for (const char *id : { "Q0", "Q1", "Q2" })
            verifyDefault(analysis.fragments.value(QString::fromLatin1(id)));
        const CadFragmentAssessment r0 = analysis.fragments.value(QStringLiteral("R0"));
        QCOMPARE(r0.relation, QStringLiteral("paragraph_run_context"));
        // R0 and R2 sharing an id shows that the run goes on past the line that ends in '。'.
        // Together with the five P lines this makes the two groups counted below; the Q lines add
        // none.
        QCOMPARE(analysis.fragments.value(QStringLiteral("R2")).groupId, r0.groupId);
        QCOMPARE(groups(analysis).size(), 2);
    }

    void twoChineseLinesAreNoParagraph()
    {
        // Two lines only: no run; with a reason, the wrapped-line pass may pair them.
        const QList<TextEntity> texts = { text("a", "本工程消防给水系统和", 0, 10, 3.5),
            text("b", "消防泵房的设计要求", 0, 5.275, 3.5) };
        const QList<CadFragmentAssessment> result
            = CadFragmentContextDetector::detect(texts, CadTextRoleClassifier::classify(texts), {});
        QCOMPARE(result.at(0).relation, wrapped);
        QVERIFY(result.at(0).isFragment);
        QCOMPARE(result.at(0).evidence, QStringList { QStringLiteral("connector_ending") });
        QCOMPARE(result.at(0).confidence, 0.9);
        QCOMPARE(result.at(1).position, 1);
    }

    void wrappedLines()
    {
        const Analysis analysis = analyse(loadFixture("wrapped-lines.json"));
        const CadFragmentAssessment a1 = analysis.fragments.value(QStringLiteral("A1"));
        const CadFragmentAssessment a2 = analysis.fragments.value(QStringLiteral("A2"));
        QVERIFY2(a1.isFragment, qPrintable(describe(a1)));
        QCOMPARE(a1.relation, wrapped);
        // The same id as in groupIds(): it depends on the two texts and not on the fixture's
        // entity ids, so the literals in both tests must be changed together.
        QCOMPARE(a1.groupId, QStringLiteral("29431a2bc2b271bf"));
        QCOMPARE(a2.groupId, a1.groupId);
        QCOMPARE(a1.position, 0);
        QCOMPARE(a2.position, 1);
        // A connector ending alone scores 0.9, and the lower-case start of the second line lifts
        // this pair to 0.93. Both lines share the group, but each one's companion is the other
        // line's text.
        QCOMPARE(a1.confidence, 0.93);
        QCOMPARE(a1.evidence, (QStringList { "connector_ending", "lowercase_continuation" }));
        QCOMPARE(a1.companionText, QStringLiteral("control panel"));
        QCOMPARE(a1.companionTexts, QStringList { QStringLiteral("control panel") });
        QCOMPARE(a2.companionText, QStringLiteral("Fire protection pump and"));

        const CadFragmentAssessment b1 = analysis.fragments.value(QStringLiteral("B1"));
        QVERIFY2(b1.isFragment, qPrintable(describe(b1)));
        QCOMPARE(b1.evidence, QStringList { QStringLiteral("unclosed_grouping") });
        QCOMPARE(b1.confidence, 0.9 + 0.04);
        QCOMPARE(analysis.fragments.value(QStringLiteral("B2")).position, 1);

        for (const char *id : { "C1", "C2", "D1", "D2", "E1", "E2", "E3" })
            verifyDefault(analysis.fragments.value(QString::fromLatin1(id)));
        QCOMPARE(groups(analysis).size(), 2);
    }

    // Distances are in text heights. A pair must be aligned within 0.35, or within 0.65 when the
    // upper line leaves a bracket open; 0.4 and 0.7 are out. The gap across runs from 0.75 to 2.1
    // with both ends allowed, while 0.7 and 2.2 fail. Many rows start the lower line with a
    // capital so that lower case does not add a second reason. An empty list of reasons means that
    // no pair is expected.
    void wrappedLineLimits_data()
    {
        QTest::addColumn<QString>("upper");
        QTest::addColumn<QString>("lower");
        QTest::addColumn<double>("shift"); // heights, along the text
        QTest::addColumn<double>("gap"); // heights, across
        QTest::addColumn<QStringList>("reasons");
        const QStringList none;
        QTest::newRow("aligned") << "Fire pump and"
                                 << "control panel" << 0.0 << 1.4
                                 << QStringList { "connector_ending", "lowercase_continuation" };
        QTest::newRow("0.35 aside") << "Fire pump and"
                                    << "Control panel" << 0.35 << 1.4 << QStringList { "connector_ending" };
        QTest::newRow("0.4 aside") << "Fire pump and"
                                   << "Control panel" << 0.4 << 1.4 << none;
        // The shift is negative here, so the wider limit for an open bracket is tested to the left
        // as well as to the right.
        QTest::newRow("0.65 aside, unclosed")
            << "PUMP ROOM (EAST"
            << "WING)" << -0.65 << 1.4 << QStringList { "unclosed_grouping" };
        QTest::newRow("0.7 aside, unclosed") << "PUMP ROOM (EAST"
                                             << "WING)" << 0.7 << 1.4 << none;
        QTest::newRow("gap 0.75") << "Fire pump and"
                                  << "Control panel" << 0.0 << 0.75 << QStringList { "connector_ending" };
        QTest::newRow("gap 2.1") << "Fire pump and"
                                 << "Control panel" << 0.0 << 2.1 << QStringList { "connector_ending" };
        QTest::newRow("gap 2.2") << "Fire pump and"
                                 << "Control panel" << 0.0 << 2.2 << none;
        QTest::newRow("gap 0.7") << "Fire pump and"
                                 << "Control panel" << 0.0 << 0.7 << none;
        QTest::newRow("same text") << "Fire pump and"
                                   << "FIRE PUMP AND" << 0.0 << 1.4 << none;
        // The lower-case start would be a reason to join, but the full stop on the upper line
        // rules the pair out.
        QTest::newRow("sentence end") << "Pump room."
                                      << "control panel" << 0.0 << 1.4 << none;
        QTest::newRow("no reason") << "FIRE PUMP"
                                   << "CONTROL PANEL" << 0.0 << 1.4 << none;
        QTest::newRow("full-width bracket") << "水泵房（东"
                                            << "侧面）" << 0.0 << 1.4 << QStringList { "unclosed_grouping" };
        QTest::newRow("Han connector") << "消防水泵及"
                                       << "控制柜" << 0.0 << 1.4 << QStringList { "connector_ending" };
        QTest::newRow("German") << "Pumpe für"
                                << "Kaltwasser" << 0.0 << 1.4 << QStringList { "connector_ending" };
        QTest::newRow("Russian") << "Насос для"
                                 << "воды" << 0.0 << 1.4
                                 << QStringList { "connector_ending", "lowercase_continuation" };
        QTest::newRow("slash") << "Supply/"
                               << "Return duct" << 0.0 << 1.4 << QStringList { "connector_ending" };
        // The opening bracket is passed over when looking for a lower-case start, so the s of
        // standby decides.
        QTest::newRow("bracketed lower case")
            << "Fire pump"
            << "(standby unit)" << 0.0 << 1.4 << QStringList { "lowercase_continuation" };
        // The text ends in the letters 'and', but as part of 'band'. A connector has to be a whole
        // word.
        QTest::newRow("word inside") << "Fire pump band"
                                     << "Control panel" << 0.0 << 1.4 << none;
        // 196 letters plus ' and' make 200 units. 'Control ' adds 8, so 92 more letters give 300
        // in total, which is still accepted, and 93 give 301, which is not.
        const QString long200 = QString(196, QLatin1Char('a')) + QStringLiteral(" and");
        QTest::newRow("300 units") << long200 << QStringLiteral("Control ") + QString(92, QLatin1Char('b'))
                                   << 0.0 << 1.4 << QStringList { "connector_ending" };
        QTest::newRow("301 units") << long200 << QStringLiteral("Control ") + QString(93, QLatin1Char('b'))
                                   << 0.0 << 1.4 << none;
    }

    void wrappedLineLimits()
    {
        QFETCH(QString, upper);
        QFETCH(QString, lower);
        QFETCH(double, shift);
        QFETCH(double, gap);
        QFETCH(QStringList, reasons);
        const double h = 2.0;
        // The lower line is listed first, so result.at(1) is the upper one, and position 0 there
        // proves that order comes from the coordinates. With h = 2, a gap of 1.4 puts the lower
        // line at y = -2.8 and a shift of 0.35 puts it at x = 0.7.
        const QList<TextEntity> texts
            = { text("l", lower, shift * h, -gap * h, h), text("u", upper, 0, 0, h) };
        const QList<CadFragmentAssessment> result
            = CadFragmentContextDetector::detect(texts, CadTextRoleClassifier::classify(texts), {});
        QCOMPARE(result.at(1).evidence, reasons);
        QCOMPARE(result.at(0).isFragment, !reasons.isEmpty());
        if (!reasons.isEmpty()) {
            QCOMPARE(result.at(1).position, 0);
            QCOMPARE(result.at(0).position, 1);
        }
    }

    void titleValuesWrap()
    {
        const Analysis analysis = analyse(loadFixture("title-block.json"));
        const CadFragmentAssessment t2 = analysis.fragments.value(QStringLiteral("T2"));
        QVERIFY2(t2.isFragment, qPrintable(describe(t2)));
        // The lower line is in capitals and so gives no lower-case reason. Belonging to the same
        // title field is the single reason, worth 0.04 above the 0.9 of a plain connector.
        QCOMPARE(t2.evidence, QStringList { QStringLiteral("same_verified_title_field") });
        QCOMPARE(t2.confidence, 0.9 + 0.04);
        QCOMPARE(t2.companionText, QStringLiteral("CONTROL PANEL"));
        QCOMPARE(analysis.fragments.value(QStringLiteral("T3")).groupId, t2.groupId);
        QCOMPARE(groups(analysis).size(), 1);
    }

    void gridsAndSeparators()
    {
        const EntityListFixtures::EntityList drawing = loadFixture("grid-and-separators.json");
        QCOMPARE(drawing.segments.size(), 2);
        const Analysis analysis = analyse(drawing);
        // This loop would also pass if the texts could never group at all. The second half rules
        // that out by removing what keeps them apart and expecting the groups to appear.
        for (auto it = analysis.fragments.cbegin(); it != analysis.fragments.cend(); ++it)
            QVERIFY2(!it->isFragment, qPrintable(it.key() + QStringLiteral(": ") + describe(*it)));

        // Without the drawn lines and the second column the same texts group.
        EntityListFixtures::EntityList open = drawing;
        open.segments.clear();
        open.texts.removeIf([](const TextEntity &t) { return t.id == QLatin1String("G3"); });
        // With the segments gone, V1 joins a vertical glyph run and S1 a wrapped pair; with G3
        // gone, G1 has no second column beside it.
        const Analysis opened = analyse(open);
        QCOMPARE(opened.fragments.value(QStringLiteral("G1")).relation, wrapped);
        QVERIFY(opened.fragments.value(QStringLiteral("G1")).isFragment);
        QVERIFY(opened.fragments.value(QStringLiteral("S1")).isFragment);
        QCOMPARE(opened.fragments.value(QStringLiteral("V1")).relation, QStringLiteral("vertical_glyph_run"));
        // The two pairs hold the same texts, so they share one id.
        QCOMPARE(opened.fragments.value(QStringLiteral("G1")).groupId,
            opened.fragments.value(QStringLiteral("S1")).groupId);
    }

    void earlierPassKeepsItsGroup()
    {
        // The sentence has a numeric slot and a lower line it would pair with
        // ('和' ends it): the slot group stands and the lower line stays alone.
        const QList<TextEntity> texts = { text("s", "钢筋共 根，和", 0, 10, 2), text("n", "12", 8, 10, 2),
            text("l", "箍筋的间距要求", 0, 7.2, 2) };
        const QList<CadFragmentAssessment> result
            = CadFragmentContextDetector::detect(texts, CadTextRoleClassifier::classify(texts), {});
        QCOMPARE(result.at(0).relation, QStringLiteral("numeric_slot_context"));
        verifyDefault(result.at(2));
    }
};

} // namespace

// The test class sits in an unnamed namespace, so other source files can create it only through
// this function. The caller owns the returned object.
std::unique_ptr<QObject> FragmentTests::makeFragmentDetectorTest()
{
    return std::make_unique<FragmentDetectorTest>();
}

#include "tst_fragment_detector.moc"
