/*
 * Checks the completeness audit, which matches recognized texts to detected regions and reports
 * which texts are accepted, how many regions are missing and how much of the required extent was
 * read. The audit takes parallel lists, one entry per region, for structured flags, evidence flags
 * and winning readings, then the texts and a zero-based page index. Most tests build a few boxes
 * by hand and compare the figures; others cover the printed table, the filters that edit a text
 * list in place, and the doctool command. Data slots supply the rows for the test of the same
 * name.
 */
#include "AuditTests.h"

#include "pdf/ocr/scan/CompletenessAudit.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <locale>

using plexa::ocr::RecognizedText;
using plexa::ocr::TextRegion;
using plexa::scan_pdf::ReconstructedText;
using namespace plexa::scan_pdf;

namespace {

// Gives the text exactly the box of its region, so the two overlap completely and other rules
// decide whether it is accepted.
ReconstructedText textAt(const std::string &value, const TextRegion &box, double confidence = 0.9)
{
    return AuditTests::text(value, box.x0, box.y0, box.x1, box.y1, confidence);
}

QStringList texts(const std::vector<ReconstructedText> &list)
{
    QStringList out;
    for (const ReconstructedText &t : list)
        out << QString::fromStdString(t.text);
    return out;
}

// Decimal commas, as some process locales write doubles.
struct CommaPunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

class AuditTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void match_data()
    {
        QTest::addColumn<double>("textX1");
        QTest::addColumn<bool>("evidence");
        QTest::addColumn<bool>("accepted");
        // The text covers 80 x 20 of a region of 100 x 20, and 1600 / 2000 is exactly 0.8, which
        // is still accepted. One pixel less gives 0.79 and the region counts as missing.
        QTest::newRow("IoU 0.8") << 80.0 << true << true;
        QTest::newRow("IoU 0.79") << 79.0 << true << false;
        // The box fits perfectly, yet without evidence the region is neither accepted nor missing
        // and adds nothing to the required extent.
        QTest::newRow("region without evidence") << 100.0 << false << false;
    }
    void match()
    {
        QFETCH(double, textX1);
        QFETCH(bool, evidence);
        QFETCH(bool, accepted);
        const std::vector<TextRegion> regions{{0, 0, 100, 20, 0.9}};
        const CompletenessAudit a = audit_ocr_completeness(regions, {false}, {evidence}, {"WORDS"},
                                                           {AuditTests::text("WORDS", 0, 0, textX1, 20)}, 0);
        QCOMPARE(a.accepted.size(), std::size_t(accepted ? 1 : 0));
        QCOMPARE(a.qualified_regions, std::uint64_t(accepted ? 1 : 0));
        QCOMPARE(a.missing_regions, std::uint64_t(evidence && !accepted ? 1 : 0));
        // Extent is width divided by height, here 100 / 20, so it measures roughly how much text
        // fits in and does not depend on the resolution.
        QCOMPARE(a.required_extent, evidence ? 5.0 : 0.0);
        // Coverage is recognized extent over required extent, and stays 0 when nothing is
        // required.
        QCOMPARE(a.coverage, accepted ? 1.0 : 0.0);
    }

    // Two evidence regions on one line, a text on the first only: joined,
    // they form an incomplete group and nothing is accepted.
    void lineGroups_data()
    {
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("gap");
        QTest::addColumn<bool>("joined");
        // The widest gap that still joins two regions is the larger of 80 px and six heights. At
        // 13 px six heights are 78, so 80 applies; at 14 px they are 84.
        QTest::newRow("13 px high, 80 px apart") << 13.0 << 80.0 << true;
        QTest::newRow("13 px high, 81 px apart") << 13.0 << 81.0 << false;
        QTest::newRow("14 px high, 84 px apart") << 14.0 << 84.0 << true;
        QTest::newRow("14 px high, 85 px apart") << 14.0 << 85.0 << false;
    }
    void lineGroups()
    {
        QFETCH(double, height);
        QFETCH(double, gap);
        QFETCH(bool, joined);
        const std::vector<TextRegion> regions{{0, 0, 50, height, 0.9}, {50 + gap, 0, 100 + gap, height, 0.9}};
        const CompletenessAudit a =
            audit_ocr_completeness(regions, {false, false}, {true, true}, {"ABCD", "EFGH"},
                                   {textAt("ABCD", regions[0])}, 0);
        // When joined, the unread second region also holds back ABCD, although that text fits its
        // own region exactly.
        QCOMPARE(texts(a.accepted), joined ? QStringList() : QStringList({"ABCD"}));
        QCOMPARE(a.qualified_regions, std::uint64_t(joined ? 0 : 1));
        // Both regions of an incomplete group count as missing, not just the one without a text.
        QCOMPARE(a.missing_regions, std::uint64_t(joined ? 2 : 1));
        // Both regions are required whether joined or not, each with an extent of 50 / height.
        QCOMPARE(a.required_extent, 2 * 50 / height);
        QCOMPARE(a.recognized_extent, joined ? 0.0 : 50 / height);
        QCOMPARE(a.coverage, joined ? 0.0 : 0.5);
    }

    void loneCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<bool>("structured");
        QTest::addColumn<bool>("accepted");
        // A lone letter or digit needs a confidence of 0.97. A lone hyphen is refused even at
        // 0.99, but in a structured region it passes at 0.5, where it may well be the whole
        // content of a cell.
        QTest::newRow("letter at 0.97") << "A" << 0.97 << false << true;
        QTest::newRow("letter at 0.96") << "A" << 0.96 << false << false;
        QTest::newRow("digit at 0.97") << "7" << 0.97 << false << true;
        QTest::newRow("hyphen at 0.99") << "-" << 0.99 << false << false;
        QTest::newRow("hyphen in a structured region") << "-" << 0.5 << true << true;
    }
    void loneCharacter()
    {
        QFETCH(QString, text);
        QFETCH(double, confidence);
        QFETCH(bool, structured);
        QFETCH(bool, accepted);
        const std::vector<TextRegion> regions{{0, 0, 20, 20, 0.9}};
        const CompletenessAudit a = audit_ocr_completeness(
            regions, {structured}, {true}, {text.toStdString()}, {textAt(text.toStdString(), regions[0], confidence)}, 0);
        QCOMPARE(a.accepted.size(), std::size_t(accepted ? 1 : 0));
    }

    // Both texts fit the region equally well. The second, which is also the region's winning
    // reading, is kept, and the region is counted once.
    void laterTextWins()
    {
        const std::vector<TextRegion> regions{{0, 0, 100, 20, 0.9}};
        const CompletenessAudit a = audit_ocr_completeness(
            regions, {false}, {true}, {"SECOND"}, {textAt("FIRST", regions[0]), textAt("SECOND", regions[0])}, 0);
        QCOMPARE(texts(a.accepted), QStringList({"SECOND"}));
        QCOMPARE(a.qualified_regions, std::uint64_t(1));
    }

    // A region whose content its matched neighbours carry is not required:
    // covered by two halves, or a structured duplicate of the same words.
    void superseded()
    {
        const std::vector<TextRegion> regions{{0, 0, 100, 20, 0.9},     // covered by 1 and 2
                                              {0, 0, 50, 20, 0.9},      {50, 0, 100, 20, 0.9},
                                              {0, 100, 100, 120, 0.9},  // structured, same words as 4
                                              {0, 102, 80, 120, 0.9},
                                              {0, 200, 100, 220, 0.9}}; // covered by nothing
        const std::vector<bool> structured{false, false, false, true, true, false};
        const std::vector<bool> evidence{true, true, true, true, true, true};
        // Regions 3 and 4 differ in case and in the full stop, yet count as the same words, so the
        // comparison of readings ignores both.
        const std::vector<std::string> winners{"", "LEFT", "RIGHT", "Part No.", "PART NO", ""};
        const std::vector<ReconstructedText> found{textAt("LEFT", regions[1]), textAt("RIGHT", regions[2]),
                                                   textAt("PART NO", regions[4])};
        const std::string table = completeness_table(regions, structured, evidence, winners, found);
        const QStringList rows = QString::fromStdString(table).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // One header row and six region rows.
        QCOMPARE(rows.size(), 7);
        // Skips the header row; column 8 holds the superseded flag.
        auto superseded = [&](int region) { return rows[region + 1].split(QLatin1Char('\t'))[8]; };
        QCOMPARE(superseded(0), QStringLiteral("1"));
        QCOMPARE(superseded(3), QStringLiteral("1"));
        QCOMPARE(superseded(5), QStringLiteral("0"));
        const CompletenessAudit a = audit_ocr_completeness(regions, structured, evidence, winners, found, 0);
        QCOMPARE(texts(a.accepted), QStringList({"LEFT", "RIGHT", "PART NO"}));
        QCOMPARE(a.qualified_regions, std::uint64_t(3));
        // Regions 0 and 3 have no accepted text either, but as superseded regions they are not
        // counted as missing.
        QCOMPARE(a.missing_regions, std::uint64_t(1)); // region 5
        // Regions 1 and 2 give 50 / 20 each, region 4 gives 80 / 18 and region 5 gives 100 / 20.
        // Regions 0 and 3 would add 5 each if they were still required.
        QCOMPARE(a.required_extent, 2.5 + 2.5 + 80.0 / 18 + 5);
    }

    // The table byte for byte, in the classic locale whatever the process one is.
    void table()
    {
        const std::vector<TextRegion> regions{
            {10, 10, 60, 23, 0.9}, {70, 10, 120, 23, 0.9}, {10.5, 50, 110.25, 63, 0.9}};
        const std::vector<bool> structured{false, false, true};
        // Shorter than the list of regions on purpose: the third region has no entry and is
        // treated as having no evidence.
        const std::vector<bool> evidence{true, true};
        const std::vector<ReconstructedText> found{textAt("ABCD", regions[0]), textAt("EFGH", regions[1])};
        // The first two regions are 10 px apart and form one complete group of two, each with
        // extent 50 / 13 = 3.84615. The third still shows its extent, 99.75 / 13 = 7.67308,
        // although without evidence it is not required.
        const std::string expected =
            "region\tx0\ty0\tx1\ty1\tstructured\tevidence\taccepted\tsuperseded\tgroup_required\tgroup_recognized\t"
            "group_complete\textent\n"
            "0\t10\t10\t60\t23\t0\t1\t1\t0\t2\t2\t1\t3.84615\n"
            "1\t70\t10\t120\t23\t0\t1\t1\t0\t2\t2\t1\t3.84615\n"
            "2\t10.5\t50\t110.25\t63\t1\t0\t0\t0\t0\t0\t0\t7.67308\n";
        // The locale object owns the facet and deletes it, so the bare new does not leak.
        const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        const std::string table = completeness_table(regions, structured, evidence, {}, found);
        auto tmp = TestSupport::makeTempDir();
        // The nested directory does not exist yet, so the audit has to create it before it can
        // write the table.
        const QString dir = tmp->filePath(QStringLiteral("debug/tables"));
        qputenv("PLEXA_SCAN_DEBUG_DIR", dir.toUtf8());
        // Page index 2 gives a file named page-3, since the names count from one.
        const CompletenessAudit a = audit_ocr_completeness(regions, structured, evidence, {}, found, 2);
        // Without regions there is no table, so no page-6 file may appear.
        audit_ocr_completeness({}, {}, {}, {}, found, 5);
        qunsetenv("PLEXA_SCAN_DEBUG_DIR");
        // The locale and the environment variable are put back before the first check, because a
        // failing QCOMPARE returns at once and would leave both changed for later tests.
        std::locale::global(previous);
        QCOMPARE(table, expected);
        QFile file(dir + QStringLiteral("/page-3-completeness.tsv"));
        // Opened without text mode, so line endings are compared exactly as written.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().toStdString(), expected);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/page-6-completeness.tsv")));
        QCOMPARE(a.accepted.size(), std::size_t(2));
        QVERIFY(completeness_table({}, {}, {}, {}, found).empty());
    }

    // The recognition tool with the audit: the completeness table on
    // standard output, its figures first on standard error.
    void recognizeCommand()
    {
        ZVK_REQUIRE_OCR_MODELS(models);
        auto tmp = TestSupport::makeTempDir();
        const TestSupport::ProcessResult made = TestSupport::makeScans(tmp->path(), {"six-lines"});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // Runs the tool as a separate process, which keeps its two output streams apart for the
        // checks below.
        const TestSupport::ProcessResult r =
            TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"),
                             {"ocr", "recognize", "--models", models, "--audit", tmp->filePath("six-lines.png")});
        QCOMPARE(r.exitCode, 0);
        const QStringList rows = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(rows.size() > 3);
        QCOMPARE(rows[0], QStringLiteral("region\tx0\ty0\tx1\ty1\tstructured\tevidence\taccepted\tsuperseded\t"
                                         "group_required\tgroup_recognized\tgroup_complete\textent"));
        int qualified = 0;
        for (int i = 1; i < rows.size(); ++i) {
            const QStringList f = rows[i].split(QLatin1Char('\t'));
            QCOMPARE(f.size(), 13);
            // Rows come in region order, numbered from zero.
            QCOMPARE(f[0], QString::number(i - 1));
            // A region qualifies when its own text is accepted (column 7) and its line group is
            // complete (column 11). Each such row adds one.
            qualified += f[7] == QLatin1String("1") && f[11] == QLatin1String("1");
        }
        QStringList err = QString::fromUtf8(r.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Qt may print its own QStandardPaths warnings to standard error; they are dropped so that
        // the first line left is the audit's.
        err.removeIf([](const QString &line) { return line.startsWith(QLatin1String("QStandardPaths")); });
        QVERIFY(!err.isEmpty());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^qualified=(\\d+) missing=\\d+ required_extent=\\d+\\.\\d{3} "
                                              "recognized_extent=\\d+\\.\\d{3} coverage=\\d\\.\\d{6}$"))
                .match(err[0]);
        QVERIFY2(m.hasMatch(), qPrintable(err[0]));
        // Ties the two streams together: the count printed on standard error has to equal the one
        // worked out from the table rows.
        QCOMPARE(m.captured(1).toInt(), qualified);
        QVERIFY(qualified >= 4);
        QVERIFY(err.last().startsWith(QLatin1String("OCR recognition timing: ")));
    }

    void noRegions()
    {
        // The text has no region to belong to, so it is not accepted, and coverage is a plain 0
        // despite there being no required extent to divide by.
        const CompletenessAudit a = audit_ocr_completeness({}, {}, {}, {}, {AuditTests::text("ABCD", 0, 0, 9, 9)}, 0);
        QVERIFY(a.accepted.empty());
        QCOMPARE(a.coverage, 0.0);
        QCOMPARE(a.missing_regions, std::uint64_t(0));
    }

    void fewLetters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("kept");
        // Four letters are needed and digits do not count: A1B2C3D has exactly four. Letters are
        // counted as characters, not bytes, since three CJK letters already take nine bytes in
        // UTF-8.
        QTest::newRow("three letters") << "ABC" << false;
        QTest::newRow("four letters") << "ABCD" << true;
        QTest::newRow("digits") << "12345" << false;
        QTest::newRow("letters among digits") << "A1B2C3D" << true;
        QTest::newRow("three CJK letters") << "技术要" << false;
        QTest::newRow("four CJK letters") << "技术要求" << true;
    }
    void fewLetters()
    {
        QFETCH(QString, text);
        QFETCH(bool, kept);
        // The neighbours have enough letters themselves, so they show that just the middle text
        // goes and that the order is kept.
        std::vector<ReconstructedText> list{AuditTests::text("FIRST", 0, 0, 9, 9),
                                            AuditTests::text(text.toStdString(), 0, 0, 9, 9),
                                            AuditTests::text("LAST", 0, 0, 9, 9)};
        remove_texts_with_few_letters(list);
        QCOMPARE(texts(list), kept ? QStringList({"FIRST", text, "LAST"}) : QStringList({"FIRST", "LAST"}));
    }

    void overEmbeddedEvidence()
    {
        // Smaller-box overlap with the evidence box (0, 0)-(100, 20): 0.55 and 0.54.
        std::vector<ReconstructedText> list{AuditTests::text("ON", 45, 0, 145, 20),
                                            AuditTests::text("BESIDE", 46, 0, 146, 20),
                                            AuditTests::text("SMALL INSIDE", 10, 5, 30, 15)};
        // The overlap is a share of the smaller box, so SMALL INSIDE counts as fully covered
        // although it fills only a tenth of the evidence box. An overlap of 0.55 removes a text,
        // 0.54 does not.
        remove_texts_over_embedded_evidence(list, {AuditTests::text("EVIDENCE", 0, 0, 100, 20, 1.0)});
        QCOMPARE(texts(list), QStringList({"BESIDE"}));
    }

    void immutableBypass()
    {
        // Five regions, but evidence and winners have four entries, so the last region also tests
        // lists that are too short.
        const std::vector<TextRegion> regions{{0, 0, 200, 20, 0.9},   {0, 50, 200, 70, 0.9},
                                              {0, 100, 200, 120, 0.9}, {0, 150, 200, 170, 0.9},
                                              {0, 200, 200, 220, 0.9}};
        std::vector<std::vector<RecognizedText>> readings(5);
        readings[2] = {{"M12-30A", 0.9}, {"M12-30A", 0.85}}; // agreed code, no winner, evidence
        readings[3] = {{"M12-30A", 0.9}, {"M12-30A", 0.85}}; // agreed code, no winner, no evidence
        std::vector<bool> evidence{true, true, true, false};
        std::vector<std::string> winners{"DWG NO. 12345", "Remove all burrs", "", ""};
        std::vector<ReconstructedText> list{textAt("DWG NO. 12345", regions[0]), textAt("Remove all burrs", regions[1]),
                                            AuditTests::text("M12-30A", 0, 100, 150, 118),
                                            textAt("M12-30A", regions[3])};
        PageRewriteReport report;
        // Changes evidence, winners and the text list in place and adds its counts to the report.
        bypass_immutable_recognized_regions(regions, readings, evidence, winners, list, report);
        QCOMPARE(texts(list), QStringList({"Remove all burrs", "M12-30A"}));
        // Both codes read the same, so the position tells which one is left: the one of region 3,
        // which has no evidence.
        QCOMPARE(list.back().y0, 150.0);
        // Clearing the evidence flag of a bypassed region keeps a later audit from requiring a
        // text that was removed on purpose.
        QCOMPARE(evidence, std::vector<bool>({false, true, false, false}));
        QCOMPARE(winners, std::vector<std::string>({"", "Remove all burrs", "", ""}));
        // Regions 0 and 2. Region 3 is immutable too, which makes three below, but without
        // evidence it is not bypassed.
        QCOMPARE(report.bypassed_post, std::uint64_t(2));
        QCOMPARE(report.role_immutable, std::uint64_t(3));
        QCOMPARE(report.role_natural, std::uint64_t(1));
        QCOMPARE(report.role_uncertain, std::uint64_t(1)); // region 4: no reading at all
        QCOMPARE(report.role_mixed, std::uint64_t(0));
    }
};

} // namespace

std::unique_ptr<QObject> makeAuditTest()
{
    return std::make_unique<AuditTest>();
}

#include "tst_Audit.moc"
