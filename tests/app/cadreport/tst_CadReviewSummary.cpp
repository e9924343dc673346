// The review of a batch's unresolved records and the retained-text hint.
#include "CadReportTests.h"

#include "app/cadrun/CadReviewSummary.h"

#include <QtTest>

#include <limits>

using Records = QList<UnresolvedTranslationRecord>;

namespace {

// A text the AI retry budget kept: its own reason in the attention list.
UnresolvedTranslationRecord budgetRecord(const QString &inputFile, const QString &sourceText)
{
    // Apart from the reason text, only the reason kind is set by hand; the rest comes from
    // retainedRecord(), so a row that mixes both helpers differs in reason and in whatever the row
    // itself changes.
    UnresolvedTranslationRecord record =
        retainedRecord(inputFile, sourceText, QStringLiteral("AI retry budget exhausted"));
    record.reasonKind = UnresolvedReasonKind::AiBudgetStop;
    return record;
}

} // namespace

// Checks summarizeCadReview() and retainedReviewHint(). Qt Test runs a slot once for each row that
// the slot with the same name and _data added, so a new case needs only a new row.
class CadReviewSummaryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The two expected numbers part where one text carries two reasons: the attention list then
    // holds 2 records, while the count of texts stays at 1.
    void countsEachDrawingTextOnce_data()
    {
        QTest::addColumn<Records>("records");
        QTest::addColumn<int>("attention");
        QTest::addColumn<int>("unique");

        const QString a = QStringLiteral("/in/a.dxf");
        const QString text = QStringLiteral("Keep clear of moving parts");
        // The second text differs in letter case, a tab and extra blanks inside and around it.
        // With one reason for both, the list folds them to 1 as well.
        QTest::newRow("case and spacing, same reason")
            << Records{retainedRecord(a, text), retainedRecord(a, QStringLiteral("  keep CLEAR   of moving\tparts "))}
            << 1 << 1;
        // The attention list keeps one record per reason; the count still sees one text.
        QTest::newRow("case and spacing, two reasons")
            << Records{retainedRecord(a, text),
                       budgetRecord(a, QStringLiteral("KEEP clear  of moving parts"))}
            << 2 << 1;
        // Full-width letters fold to their plain forms, so both spellings are one text with two
        // reasons.
        QTest::newRow("full-width letters") << Records{retainedRecord(a, text),
                                                       budgetRecord(a, QStringLiteral("Ｋｅｅｐ clear of moving parts"))}
                                            << 2 << 1;
        // Paths that differ only in case name one drawing; the row expects this on every platform.
        QTest::newRow("file name case") << Records{retainedRecord(a, text),
                                                   budgetRecord(QStringLiteral("/in/A.DXF"), text)}
                                        << 2 << 1;
        // The drawing is part of what makes an item unique: the same words in a.dxf and b.dxf are
        // two places to review.
        QTest::newRow("same text, two drawings")
            << Records{retainedRecord(a, text), retainedRecord(QStringLiteral("/in/b.dxf"), text)} << 2 << 2;
        QTest::newRow("two texts") << Records{retainedRecord(a, text),
                                              retainedRecord(a, QStringLiteral("Lift only at marked points"))}
                                   << 2 << 2;
        // A final text that holds a translation takes the record out of both counts, yet
        // recordCount still includes it: 1 record, 0 for attention, 0 to review.
        UnresolvedTranslationRecord translated = retainedRecord(a, text);
        translated.finalText = QStringLiteral("远离运动部件");
        QTest::newRow("translated for review only") << Records{translated} << 0 << 0;
        QTest::newRow("none") << Records{} << 0 << 0;
    }
    void countsEachDrawingTextOnce()
    {
        QFETCH(Records, records);
        QFETCH(int, attention);
        QFETCH(int, unique);

        const CadReviewSummary summary = summarizeCadReview(records, 200, 200);
        QCOMPARE(summary.recordCount, int(records.size()));
        QCOMPARE(summary.attentionRecords.size(), attention);
        QCOMPARE(summary.uniqueReviewItems, unique);
        // The line carries the number of unique texts, not the length of the attention list. With
        // nothing to review there is no line at all, rather than one that says 0.
        QCOMPARE(summary.lines,
                 unique > 0 ? QStringList{QStringLiteral("翻译复核记录（%1 条）").arg(unique)} : QStringList());
    }

    // The ratio and the attention flag are the unresolved report's own.
    void assessmentOfAllRecords()
    {
        const Records records{retainedRecord(QStringLiteral("/in/a.dxf"),
                                             QStringLiteral("Keep clear of moving parts during operation"))};
        const CadReviewSummary summary = summarizeCadReview(records, 100, 100);
        // The expected values come from the report itself, so this test fails only when the
        // summary strays from it, not when the report's formula changes.
        const UnresolvedTranslationAssessment expected = UnresolvedTranslationReport::assess(records, 100, 100);
        QVERIFY(summary.assessment.needsAttention);
        QCOMPARE(summary.assessment.unresolvedRatio, expected.unresolvedRatio);
        QCOMPARE(summary.assessment.uniqueUnresolvedRecordCount, expected.uniqueUnresolvedRecordCount);
        // The same record against totals a hundred times larger must not raise the flag: it
        // depends on the share, not on a record being there.
        QVERIFY(!summarizeCadReview(records, 10000, 10000).assessment.needsAttention);
    }

    // The ratio becomes a whole percentage, rounded and then kept within 1 to 100. For example,
    // 0.004 is 0.4 %, which rounds to 0 and is raised to 1; 1.3 would be 130 and is cut to 100.
    void retainedHintPercent_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("percent");
        QTest::newRow("0.004") << 0.004 << 1;
        QTest::newRow("0.5") << 0.5 << 50;
        QTest::newRow("1.3") << 1.3 << 100;
        // 0.125 is exact in binary, so this is a true half: 12.5 must become 13.
        QTest::newRow("0.125 rounds up") << 0.125 << 13;
        QTest::newRow("0.994") << 0.994 << 99;
        QTest::newRow("0") << 0.0 << 1;
        QTest::newRow("negative") << -0.4 << 1;
        // NaN compares false with everything and has no defined conversion to int, so it needs an
        // answer of its own: the lower limit.
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 1;
    }
    void retainedHintPercent()
    {
        QFETCH(double, ratio);
        QFETCH(int, percent);
        // Only %1 is a place marker; the % after it stays in the text as the percent sign.
        QCOMPARE(retainedReviewHint(ratio),
                 QStringLiteral("部分内容建议复核（约 %1% 的可翻译文字保留原文）").arg(percent));
    }
};

std::unique_ptr<QObject> makeCadReviewSummaryTest()
{
    return std::make_unique<CadReviewSummaryTest>();
}

#include "tst_CadReviewSummary.moc"
