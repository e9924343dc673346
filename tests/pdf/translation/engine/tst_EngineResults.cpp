// What the engine makes of a pipeline run: progress, the PERF and QUALITY
// lines, the AI usage, warnings and the task's outcome.

#include "EngineTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include <limits>
#include <new>
#include <stdexcept>

using EngineTests::Recorder;
using EngineTests::StandIn;
using TelvoPdf::detail::executePdfTask;
using namespace plexa::translation;

namespace {

// Pages are counted from zero here and -1 stands for no page, so page 0 of 2 is the first of two.
// A report without a message leaves the text empty.
PdfTranslateProgress progressEvent(const std::string &stage, int page, int pageCount, std::uint64_t done, std::uint64_t total,
                           const std::string &message = {})
{
    PdfTranslateProgress p;
    p.stage = stage;
    p.page = page;
    p.page_count = pageCount;
    p.done = done;
    p.total = total;
    p.message = message;
    return p;
}

// The candidate and detail default to empty, as for a region that has no rejected translation or
// error to show; qualityLines expects the matching fields to be left out of the line in that case.
PdfRegionReport region(const std::string &id, const std::string &status, const std::string &source,
                       const std::string &candidate = {}, const std::string &detail = {})
{
    PdfRegionReport r;
    r.id = id;
    r.status = status;
    r.source = source;
    r.candidate = candidate;
    r.detail = detail;
    return r;
}

// Written wherever a run has to leave an output file. The tests look at the file's presence and
// permissions, not at its pages, so a header and a comment line are enough.
const QByteArray kPdfBytes = "%PDF-1.7\n% stand-in output\n";

} // namespace

// Each test builds a pipeline ending by hand, either as a StandIn with a prepared result or as a
// lambda, and lets executePdfTask turn it into a DocumentTaskResult while a Recorder collects
// progress, log and diagnostic lines. The formatting and arithmetic helpers in TelvoPdf::detail
// are also called directly, so exact figures can be compared without real timings getting in.
class EngineResultsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Both paths lie inside m_dir and are set again by init, so no test sees a file left by
    // another one or by an earlier data row.
    QString m_input;
    QString m_output;

    DocumentTaskResult runWith(StandIn *standIn, Recorder *recorder, DocumentTaskConfig config = {})
    {
        // An empty input path means the caller wants the standard task. The whole config is
        // replaced then, so other fields set by a caller without an input path would be lost.
        if (config.inputPath.isEmpty())
            config = EngineTests::task(m_input, m_output);
        return executePdfTask(config, recorder->progress(), recorder->log(), {}, recorder->diagnostics(),
                              standIn->run());
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each row of a data-driven one, so
    // every row starts with a fresh folder and no output file.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_input = m_dir->filePath(QStringLiteral("in.pdf"));
        // The out folder is not created here. A test that writes into it before the task runs has
        // to make it first, as reviewCopyInsteadOfOutput does.
        m_output = m_dir->filePath(QStringLiteral("out/out.pdf"));
        QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("english-sheet.pdf")), m_input));
    }

    // Each stage owns a stretch of the percentage scale, and done out of total, refined by the
    // page position where there is one, picks the point inside it. The rows fix both ends of some
    // stretches and the cases where the figures make no sense.
    void stageTable_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("text");
        QTest::newRow("preflight") << "preflight" << -1 << 0 << 0 << 0 << 3 << "Preparing PDF translation";
        // A total of 0 must not be divided by; the stage then stands at its start, here 4. The
        // next row, 7 of 7, gives its end, 14.
        QTest::newRow("analyze start") << "analyze" << -1 << 0 << 0 << 0 << 4 << "Analyzing PDF pages";
        QTest::newRow("analyze done") << "analyze" << -1 << 0 << 7 << 7 << 14 << "Analyzing PDF pages";
        QTest::newRow("ocr half") << "ocr" << -1 << 0 << 1 << 2 << 23 << "Running PDF OCR";
        QTest::newRow("extract page 1 of 2") << "extract" << 0 << 2 << 1 << 1 << 35 << "Extracting PDF text";
        // Page index 2 of 4 with half of the page done is (2 + 0.5) / 4 = 0.625 of the stage.
        // Translation runs from 40 to 74, so 34 * 0.625 = 21.25 is added to 40, which gives 61.
        QTest::newRow("translate page 3 of 4, half done") << "translate" << 2 << 4 << 50 << 100 << 61
                                                          << "Translating PDF text";
        // Page index 9 of 4 would land far above the stage's end; it is held at 74 so that it
        // can't run into the layout stage.
        QTest::newRow("page beyond the count") << "translate" << 9 << 4 << 100 << 100 << 74 << "Translating PDF text";
        // 9 of 3 counts as finished and not as three times the stretch. Half of the layout stage
        // gives 82 in percentageNeverFalls, and this is its end.
        QTest::newRow("done above total") << "layout" << -1 << 0 << 9 << 3 << 89 << "Writing PDF layout";
        QTest::newRow("verify") << "verify" << -1 << 0 << 0 << 0 << 94 << "Verifying output PDF";
        QTest::newRow("complete") << "complete" << -1 << 0 << 5 << 5 << 100 << "Completed";
        // Stage names are matched without regard to case, so this gives the same text and
        // percentage as the lower-case name would.
        QTest::newRow("capitals") << "TRANSLATE" << -1 << 0 << 1 << 1 << 74 << "Translating PDF text";
        // A name without a display text of its own is shown in lower case, at 10 percent.
        QTest::newRow("failed") << "Failed" << -1 << 0 << 0 << 0 << 10 << "failed";
    }

    void stageTable()
    {
        QFETCH(QString, stage);
        QFETCH(int, page);
        QFETCH(int, pageCount);
        QFETCH(int, done);
        QFETCH(int, total);
        QFETCH(int, percent);
        QFETCH(QString, text);
        // The table holds int columns, so the counts are widened here to the unsigned type of the
        // progress report. The rows must therefore keep done and total at zero or above.
        const auto step =
            TelvoPdf::detail::pdfStageStep(progressEvent(stage.toStdString(), page, pageCount, std::uint64_t(done), std::uint64_t(total)));
        QCOMPARE(step.percent, percent);
        QCOMPARE(step.stage, text);
    }

    void batchPercent()
    {
        // Before any batch is known the count is 0 of 0, which gives the start of the translation
        // stretch without a division.
        QCOMPARE(TelvoPdf::detail::pdfBatchPercent(0, 0), 40);
        QCOMPARE(TelvoPdf::detail::pdfBatchPercent(1, 4), 49); // 8.5 rounds up
        // More batches done than planned stays at the stretch's end: 9 of 4 gives 74.
        QCOMPARE(TelvoPdf::detail::pdfBatchPercent(9, 4), 74);
    }

    // Reports out of order never lower the task's percentage; messages are logged.
    void percentageNeverFalls()
    {
        StandIn standIn;
        standIn.outputBytes = kPdfBytes;
        standIn.result.ok = true;
        standIn.result.translated_units = 1;
        // The lambda below sends its own reports and then hands over to this run, which supplies
        // the result and the output file. It is captured by reference, so it has to outlive the
        // executePdfTask call.
        TelvoPdf::detail::PdfPipelineRun inner = standIn.run();
        const auto run = [&inner](std::shared_ptr<ITranslationClient> client, const std::string &in, const std::string &out,
                                  const PdfTranslateOptions &options) {
            // Taken alone, these four reports are worth 61, 4, 10 and 82 percent. The second and
            // third would pull the bar back and must be held at 61.
            options.progress(progressEvent("translate", 2, 4, 50, 100, "halfway"));
            options.progress(progressEvent("analyze", -1, 0, 0, 0));
            options.progress(progressEvent("failed", -1, 0, 0, 0));
            options.progress(progressEvent("layout", -1, 0, 1, 2, ""));
            return inner(std::move(client), in, out, options);
        };
        Recorder recorder;
        const DocumentTaskResult result = executePdfTask(EngineTests::task(m_input, m_output), recorder.progress(),
                                                         recorder.log(), {}, recorder.diagnostics(), run);
        QVERIFY2(result.success, qPrintable(result.errorMessage));
        // The leading 1 and the closing 100 come from the engine itself; the four values between
        // them belong to the reports above, one each. A held report is still passed on, with the
        // percentage unchanged.
        QCOMPARE(recorder.percents(), (QList<int>{1, 61, 61, 61, 82, 100}));
        // Only the number is held back. The stage text follows each report, even when the run
        // seems to go back to an earlier stage.
        QCOMPARE(recorder.stages(),
                 (QStringList{QStringLiteral("Preparing PDF translation"), QStringLiteral("Translating PDF text"),
                              QStringLiteral("Analyzing PDF pages"), QStringLiteral("failed"),
                              QStringLiteral("Writing PDF layout"), QStringLiteral("Completed")}));
        QVERIFY(recorder.hasLog(QStringLiteral("INFO [PDF source engine] halfway")));
    }

    // First the exact text is compared for fixed figures, then the same result goes through a
    // task, where the wall time is real and only the start of each line can be compared.
    void perfLines()
    {
        StandIn standIn;
        PdfTranslateResult &r = standIn.result;
        // Seconds are shown with three decimals, rounded: 12.3456 becomes 12.346, and the
        // extraction time of 0.0004 becomes 0.000.
        r.total_seconds = 12.3456;
        r.preflight_seconds = 0.25;
        r.analysis_seconds = 1;
        r.ocr_seconds = 5;
        r.extraction_seconds = 0.0004;
        r.provider_seconds = 3;
        r.layout_seconds = -2; // negative shows as 0
        r.write_seconds = 0.5;
        r.verify_seconds = 0.125;
        r.ocr_pages = 2;
        // Two shown figures are derived from these. The named steps add up to 0.5 + 1 + 0.5 + 0.25
        // + 1 = 3.25, so rewrite_other is 4 - 3.25 = 0.750; orchestration is the OCR time less the
        // rewrite, 5 - 4 = 1.000.
        r.ocr_rewrite_seconds = 4;
        r.ocr_init_seconds = 0.5;
        r.ocr_render_seconds = 1;
        r.ocr_detect_seconds = 0.5;
        r.ocr_structured_seconds = 0.25;
        r.ocr_recognize_seconds = 1;
        r.usage.requests = 6;
        r.diagnostics.client_calls = 1;
        r.diagnostics.submitted_units = 33;
        r.diagnostics.attempt_seconds = 2.5;
        // The largest 64-bit count has to appear with all its digits; a detour through a signed or
        // floating type would change it.
        r.diagnostics.final_rescue_skipped_entity = std::numeric_limits<std::uint64_t>::max();
        // The engine's wall time and the time spent in the queue are passed in milliseconds and
        // shown in seconds: 15500 becomes 15.500 and 2000 becomes 2.000.
        const QStringList lines = TelvoPdf::detail::pdfPerfDiagnosticMessages(r, 15500, 2000, 2);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("PDF PERF timing_s engine_wall=15.500 queue=2.000 total=12.346 preflight=0.250 "
                                             "analysis=1.000 ocr=5.000 extraction=0.000 provider=3.000 layout=0.000 "
                                             "write=0.500 verify=0.125"));
        QCOMPARE(lines.at(1), QStringLiteral("PDF PERF ocr_s pages=2 cache=disabled rewrite=4.000 init=0.500 render=1.000 "
                                             "detect=0.500 structured=0.250 recognize=1.000 rewrite_other=0.750 "
                                             "orchestration=1.000"));
        QCOMPARE(lines.at(2),
                 QStringLiteral("PDF PERF provider client_calls=1 submitted_units=33 unique_units=0 memory_cache_hits=0 "
                                "duplicate_units=0 base_batches=0 accepted_partial_units=0 attempts=0 attempt_s_sum=2.500 "
                                "transport_retries=0 compatibility_fallbacks=0 repair_requests=0 repair_units=0 "
                                "repair_missing=0 repair_blank=0 repair_incomplete=0 isolation_calls=0 isolation_splits=0 "
                                "isolation_resubmitted_units=0 isolation_pruned_units=0 usage_requests=6 "
                                "network_sessions=0 session_reuse_batches=0 terminal_partial_units=0 "
                                "terminal_failure_units=0 final_rescue_requests=0 final_rescue_units=0 "
                                "final_rescue_success_units=0 final_rescue_mixed=0 final_rescue_rejected_unchanged=0 "
                                "final_rescue_rejected_no_target=0 final_rescue_rejected_change=0 "
                                "final_rescue_skipped_entity=18446744073709551615"));
        // The same result with the three numbers at 0 reads not-used where the call above read
        // disabled. A cache hit reported by the run, set next, takes precedence over that.
        QVERIFY(TelvoPdf::detail::pdfPerfDiagnosticMessages(r, 0, 0, 0).at(1).contains(QLatin1String(" cache=not-used ")));
        r.ocr_cache_hit = true;
        QVERIFY(TelvoPdf::detail::pdfPerfDiagnosticMessages(r, 0, 0, 0).at(1).contains(QLatin1String(" cache=hit ")));

        // Through a task: PERF, then QUALITY, on the diagnostic channel only.
        standIn.outputBytes = kPdfBytes;
        // Set only now, for the run through the task. The cache hit from the check above stays set
        // as well and shows up in the second diagnostic line.
        r.ok = true;
        Recorder recorder;
        runWith(&standIn, &recorder);
        const QStringList diagnostics = recorder.diagnosticLines();
        // Three PERF lines and one QUALITY summary; the result has no pages, so no region details
        // follow.
        QCOMPARE(diagnostics.size(), 4);
        QVERIFY(diagnostics.at(0).startsWith(QLatin1String("INFO PDF PERF timing_s engine_wall=")));
        QVERIFY(diagnostics.at(1).startsWith(QLatin1String("INFO PDF PERF ocr_s pages=2 cache=hit ")));
        QVERIFY(diagnostics.at(2).startsWith(QLatin1String("INFO PDF PERF provider client_calls=1 ")));
        QVERIFY(diagnostics.at(3).startsWith(QLatin1String("INFO PDF QUALITY translated_units=0 ")));
        // The ordinary log must stay free of these lines, since they have a channel of their own.
        for (const QString &line : recorder.logs())
            QVERIFY(!line.contains(QLatin1String("PDF PERF")) && !line.contains(QLatin1String("PDF QUALITY")));
    }

    // Covers which regions get a line, how a line is built, the limit on the number of details,
    // and the level each line has when a task sends it.
    void qualityLines()
    {
        PdfTranslateResult r;
        r.translated_units = 4;
        r.preserved_units = 25;
        r.expected_preserved_units = 3;
        r.source_chars = 900;
        r.translated_chars = 300;
        // The share is kept as a fraction and shown as a percentage with two decimals, so one
        // third reads 33.33.
        r.completeness = 1.0 / 3.0;
        PdfPageReport first;
        // Pages are stored from zero and shown from one: page 0 appears as page=1 in the lines.
        first.page = 0;
        // A translated region needs no explanation, so it yields no detail line and doesn't use up
        // the limit.
        first.regions.push_back(region("p0001-r0001", "translated", "skipped"));
        first.regions.push_back(region("p0001-r0002", "expected_preserved", "DN50-PN16"));
        // One region for several cleaning rules: a source over the length limit, quotes in the
        // candidate, and a line break, a tab and a backslash in the error text.
        first.regions.push_back(region("p0001-r0003", "translation_failed", std::string(200, 'a'), "cand \"x\"",
                                       "line\none\t\\ two"));
        PdfPageReport second;
        second.page = 1;
        // These 23 regions bring the details to 25 together with the two on the first page. The 20
        // shown end with p0002-r1017, and the five from p0002-r1018 on are only counted.
        for (int n = 0; n < 23; ++n)
            second.regions.push_back(region("p0002-r" + std::to_string(1000 + n).substr(0), "preserved", "text"));
        r.pages = {first, second};

        const QStringList lines = TelvoPdf::detail::pdfQualityDiagnosticMessages(r);
        // The summary, 20 details, and the line that says how many were left out.
        QCOMPARE(lines.size(), 1 + 20 + 1);
        QCOMPARE(lines.at(0), QStringLiteral("PDF QUALITY translated_units=4 preserved_units=25 expected_preserved_units=3 "
                                             "source_chars=900 translated_chars=300 completeness_pct=33.33"));
        // A region that was expected to stay as it is gets its own label, and its level in a task
        // is INFO and not WARNING.
        QCOMPARE(lines.at(1), QStringLiteral("PDF QUALITY expected-preserved page=1 region=p0001-r0002 "
                                             "status=expected_preserved source=\"DN50-PN16\""));
        // The 200 letters are cut to 157 and three dots, 160 characters in all. Line break and tab
        // turn into single spaces, while quotes and backslashes are escaped so that the quoted
        // value can still be told apart from the rest of the line.
        QCOMPARE(lines.at(2), QStringLiteral("PDF QUALITY preserved page=1 region=p0001-r0003 status=translation_failed "
                                             "source=\"%1...\" candidate=\"cand \\\"x\\\"\" error=\"line one \\\\ two\"")
                                  .arg(QString(157, QLatin1Char('a'))));
        QCOMPARE(lines.at(3), QStringLiteral("PDF QUALITY preserved page=2 region=p0002-r1000 status=preserved source=\"text\""));
        QCOMPARE(lines.at(21), QStringLiteral("PDF QUALITY preserved_details_omitted=5 limit=20"));

        // Through a task: preserved details warn, the rest inform.
        StandIn standIn;
        standIn.result = r;
        Recorder recorder;
        runWith(&standIn, &recorder);
        // The three PERF lines come first and are skipped here; the 22 that remain are the same
        // lines as above, now with a level in front.
        const QStringList diagnostics = recorder.diagnosticLines().mid(3);
        QCOMPARE(diagnostics.size(), 22);
        QVERIFY(diagnostics.at(0).startsWith(QLatin1String("INFO PDF QUALITY translated_units=4")));
        QVERIFY(diagnostics.at(1).startsWith(QLatin1String("INFO PDF QUALITY expected-preserved ")));
        QVERIFY(diagnostics.at(2).startsWith(QLatin1String("WARNING PDF QUALITY preserved page=1 ")));
        // The note about omitted details informs and does not warn, although the details it counts
        // are warnings.
        QCOMPARE(diagnostics.at(21), QStringLiteral("INFO PDF QUALITY preserved_details_omitted=5 limit=20"));
    }

    // The limit covers the three dots as well and counts UTF-16 units. With a limit of 80 there is
    // room for 77 units: 76 letters and the first half of the emoji. That half is dropped too, so
    // the shown text is 79 units long.
    void qualityText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("shown");
        // Control characters and blanks between two words come out as one space, and blanks at
        // both ends disappear, so a value always fits on one line.
        QTest::newRow("controls and runs of blanks") << QStringLiteral("  a\x01\x7f b\r\n\tc  ") << 160 << "a b c";
        QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\ now") << 160 << "say \\\"hi\\\" \\\\ now";
        // A text that just fits keeps its last characters; the dots appear only once something has
        // been cut.
        QTest::newRow("exactly the limit") << QString(160, QLatin1Char('x')) << 160 << QString(160, QLatin1Char('x'));
        QTest::newRow("200 characters") << QString(200, QLatin1Char('x')) << 160
                                        << QString(157, QLatin1Char('x')) + QStringLiteral("...");
        // A pair split by the cut would leave half a character.
        QTest::newRow("surrogate at the cut") << QString(76, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80") +
                                                     QString(10, QLatin1Char('y'))
                                              << 80 << QString(76, QLatin1Char('x')) + QStringLiteral("...");
        // With a limit of 3 the dots take up all the room and none of the text is left.
        QTest::newRow("limit below 4") << QStringLiteral("abcdef") << 3 << "...";
    }

    // The text goes in as UTF-8, as the pipeline's own strings do, and comes back as a QString.
    void qualityText()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, shown);
        QCOMPARE(TelvoPdf::detail::cleanPdfQualityText(text.toStdString(), limit), shown);
    }

    // The run's usage covers everything and retry_usage the part spent on retries, so the first
    // pass is the difference. The figures are chosen to push that subtraction below zero and the
    // unsigned counts beyond the signed fields of the summary.
    void aiUsageFigures()
    {
        PdfTranslateResult r;
        r.usage.total_tokens = 1000;
        // With 200 of these 700 prompt tokens spent on retries, the first pass has 500.
        r.usage.prompt_tokens = 700;
        r.usage.completion_tokens = 300;
        r.usage.prompt_cache_hit_tokens = 100;
        r.usage.prompt_cache_miss_tokens = 600;
        r.usage.requests = 5;
        r.retry_usage.total_tokens = 1200; // more than all: the first pass stops at 0
        r.retry_usage.prompt_tokens = 200;
        // More than a qint64 can hold, so the retry figure stops at the largest qint64 instead of
        // turning negative. The first pass, 300 less this, stops at 0.
        r.retry_usage.completion_tokens = std::numeric_limits<std::uint64_t>::max();
        // 2 to the power of 40 does not fit an int; the summary shows the largest int.
        r.retry_usage.requests = std::uint64_t(1) << 40;
        r.retry_usage.units = 3;
        DocumentTaskConfig config;
        // The key, operation and scene are handed on as they are, but the negative unit count of
        // -7 becomes 0.
        config.aiBudgetContext = {QStringLiteral("budget"), QStringLiteral("op-1"), 4, -7};
        // A version made of blanks counts as none, so the summary names the local fallback policy.
        // The end of the test sets a real version with blanks around it, which is trimmed and
        // kept.
        config.credential.policy.version = QStringLiteral("  ");
        // The alias and the pool id are trimmed too.
        config.credential.keyAlias = QStringLiteral(" alias ");
        config.credential.poolId = QStringLiteral(" pool ");
        config.credential.policy.detailedTokenUsageReporting = true;
        const AiBudgetUsageSummary s = TelvoPdf::detail::pdfAiUsageSummary(r, config);
        QCOMPARE(s.budgetKey, QStringLiteral("budget"));
        QCOMPARE(s.operationId, QStringLiteral("op-1"));
        QCOMPARE(s.scene, 4);
        QCOMPARE(s.billableUnits, 0);
        QCOMPARE(s.policyVersion, QStringLiteral("local-failsafe-v1"));
        QCOMPARE(s.keyAlias, QStringLiteral("alias"));
        QCOMPARE(s.poolId, QStringLiteral("pool"));
        QCOMPARE(s.firstPassActualTokens, 0);
        QCOMPARE(s.firstPassInputTokens, 500);
        QCOMPARE(s.firstPassOutputTokens, 0);
        QCOMPARE(s.firstPassCacheHitTokens, 100);
        QCOMPARE(s.retryActualTokens, 1200);
        QCOMPARE(s.retryOutputTokens, std::numeric_limits<qint64>::max());
        QCOMPARE(s.retryRequests, std::numeric_limits<int>::max());
        QCOMPARE(s.retryUnits, 3);
        QVERIFY(!s.detailObserved);
        QVERIFY(s.detailIncomplete); // requests without consistent cache figures
        QVERIFY(s.detailedTokenUsageReporting);
        // The run gives no estimates, retry limit or blocked retries, so these fields stay at 0;
        // one sum checks all four.
        QCOMPARE(s.firstPassEstimatedTokens + s.retryTokenLimit + s.retryEstimatedTokens + s.blockedRetryRequests, 0);
        QVERIFY(!s.budgetExhausted && !s.shadowWouldBlock);
        config.credential.policy.version = QStringLiteral(" lease-v2 ");
        QCOMPARE(TelvoPdf::detail::pdfAiUsageSummary(r, config).policyVersion, QStringLiteral("lease-v2"));
    }

    // The real client against the loopback service: the task's AI usage is
    // what the service reported, and the probe goes out in the normalised
    // target language.
    void aiUsageFromTheService()
    {
        ChatCompletionsServer server;
        QVERIFY(server.start());
        server.setHandler(&ChatCompletionsServer::pdfEcho);
        // Takes the place of the pipeline but uses the client the engine built, so the address,
        // the language and the token counting are those of a real task.
        const auto run = [](std::shared_ptr<ITranslationClient> client, const std::string &, const std::string &out,
                            const PdfTranslateOptions &options) {
            PdfTranslateResult r;
            // The probe costs tokens as well. Its usage is merged below; without that the totals
            // would fall short of what the service reported.
            const TranslationResponse probe = client->preflight();
            plexa::translation::TranslationRequest request;
            request.source_language = options.source_language;
            request.target_language = options.target_language;
            // Three units with the ids p0001-r0001 to p0001-r0003. Each has a different text, so
            // none is a duplicate of another.
            for (int n = 0; n < 3; ++n) {
                plexa::translation::TranslationUnit unit;
                unit.id = "p0001-r000" + std::to_string(n + 1);
                unit.text = "Drain valve number " + std::to_string(n);
                request.units.push_back(unit);
            }
            const TranslationResponse response = client->translate(request);
            r.ok = probe.ok && response.ok;
            merge_token_usage(r.usage, probe.usage);
            merge_token_usage(r.usage, response.usage);
            // Kept apart from the total, because the summary subtracts it to find the first pass.
            merge_token_usage(r.retry_usage, response.retry_usage);
            r.translated_units = response.translations.size();
            r.output_path = out;
            // The engine looks for the output file after the run; a good result without one would
            // be turned into a failure.
            TestSupport::writeFile(QString::fromStdString(out), kPdfBytes);
            return r;
        };
        DocumentTaskConfig config = EngineTests::task(m_input, m_output, server.url());
        // Blanks and capitals on purpose: each request must carry zh-CN, which is checked below.
        config.targetLanguage = QStringLiteral(" ZH-HANS ");
        config.sourceLanguage = QStringLiteral("en");
        config.aiBudgetContext.operationId = QStringLiteral("op");
        Recorder recorder;
        const DocumentTaskResult result =
            executePdfTask(config, recorder.progress(), recorder.log(), {}, recorder.diagnostics(), run);
        QVERIFY2(result.success, qPrintable(result.errorMessage));
        QVERIFY(!result.noTranslatedContent);

        qint64 total = 0, prompt = 0, completion = 0, hit = 0, miss = 0;
        const auto requests = server.requests();
        // At least the probe and one translation request; how the client splits the units into
        // requests is left open.
        QVERIFY(requests.size() >= 2);
        for (const auto &request : requests) {
            QCOMPARE(request.pdfUserContent().value(QStringLiteral("target_language")).toString(), QStringLiteral("zh-CN"));
            // The handler is asked again with the recorded request to learn what it had reported.
            // This works only as long as it gives the same usage for the same request.
            const QJsonObject usage = QJsonDocument::fromJson(ChatCompletionsServer::pdfEcho(request).body)
                                          .object()
                                          .value(QStringLiteral("usage"))
                                          .toObject();
            total += usage.value(QStringLiteral("total_tokens")).toInteger();
            prompt += usage.value(QStringLiteral("prompt_tokens")).toInteger();
            completion += usage.value(QStringLiteral("completion_tokens")).toInteger();
            hit += usage.value(QStringLiteral("prompt_cache_hit_tokens")).toInteger();
            miss += usage.value(QStringLiteral("prompt_cache_miss_tokens")).toInteger();
        }
        // Without this, a service that reported no usage would let the comparisons below pass as 0
        // against 0.
        QVERIFY(total > 0);
        const AiBudgetUsageSummary &s = result.aiUsage;
        QCOMPARE(s.policyVersion, QStringLiteral("local-failsafe-v1"));
        QCOMPARE(s.operationId, QStringLiteral("op"));
        // Nothing was retried, so the first pass accounts for the whole total.
        QCOMPARE(s.firstPassActualTokens, total);
        QCOMPARE(s.firstPassInputTokens, prompt);
        QCOMPARE(s.firstPassOutputTokens, completion);
        QCOMPARE(s.firstPassCacheHitTokens, hit);
        QCOMPARE(s.firstPassCacheMissTokens, miss);
        QCOMPARE(s.retryActualTokens, 0);
        // Here the requests came with consistent cache figures, so the detail counts as observed
        // and complete, the opposite of aiUsageFigures.
        QVERIFY(s.detailObserved);
        QVERIFY(!s.detailIncomplete);
    }

    // The outcome table: what the task reports for each pipeline ending.
    void outcomes_data()
    {
        // The message column may contain %1, which outcomes replaces with the output path, since
        // that path differs for each row.
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("rejection");
        QTest::addColumn<bool>("reviewRequired");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("translatedUnits");
        QTest::addColumn<bool>("success");
        QTest::addColumn<bool>("noTranslatedContent");
        QTest::addColumn<QString>("message");
        QTest::newRow("translated") << true << 0 << false << true << 3 << true << false << "";
        // Keeping the document as it was still counts as a success, but it is flagged so that the
        // caller can tell it from a translation.
        QTest::newRow("published, nothing translated") << true << 0 << false << true << 0 << true << true << "";
        // A failure stays one, whatever file stands at the output's name (a
        // review copy is kept under a name of its own).
        QTest::newRow("review copy after a failure")
            << false << 0 << true << true << 0 << false << false << "signed PDF refused";
        QTest::newRow("review copy with some units translated")
            << false << 0 << true << true << 2 << false << false << "signed PDF refused";
        QTest::newRow("failure, review copy not written") << false << 0 << true << false << 0 << false << false
                                                          << "signed PDF refused";
        QTest::newRow("failure without review") << false << 0 << false << true << 0 << false << false
                                                << "signed PDF refused";
        QTest::newRow("scanned only") << false << 1 << false << false << 0 << false << false
                                      << "UNSUPPORTED_SCANNED_ONLY_PDF";
        QTest::newRow("raster needs OCR") << false << 2 << false << false << 0 << false << false
                                          << "ENGINEERING_RASTER_REQUIRES_REGIONAL_OCR";
        // The run's word alone is not enough. Without a file at the output path the task fails,
        // and the message names that path.
        QTest::newRow("success without output") << true << 0 << false << false << 3 << false << false
                                                << "Source PDF engine finished but output was not found: %1";
    }

    void outcomes()
    {
        QFETCH(bool, ok);
        QFETCH(int, rejection);
        QFETCH(bool, reviewRequired);
        QFETCH(bool, written);
        QFETCH(int, translatedUnits);
        QFETCH(bool, success);
        QFETCH(bool, noTranslatedContent);
        QFETCH(QString, message);
        StandIn standIn;
        standIn.result.ok = ok;
        standIn.result.rejection = rejection;
        standIn.result.review_required = reviewRequired;
        // Also set for the rows that succeed, where it must not show up as the error message.
        standIn.result.error = "signed PDF refused";
        standIn.result.translated_units = std::uint64_t(translatedUnits);
        standIn.result.preserved_units = 2;
        standIn.result.source_chars = 40;
        standIn.result.translated_chars = 10;
        // The repeated note must appear once. The second note on the page below is already here as
        // "page 2: second" and is dropped there; only "third" is added, with its page in front.
        standIn.result.notes = {"run note", "run note", "page 2: second"};
        PdfPageReport page;
        // Stored from zero, so the notes of this page are labelled page 2.
        page.page = 1;
        page.notes = {"second", "third"};
        standIn.result.pages = {page};
        if (written)
            standIn.outputBytes = kPdfBytes;
        Recorder recorder;
        const DocumentTaskResult result = runWith(&standIn, &recorder);
        QCOMPARE(result.success, success);
        QCOMPARE(result.noTranslatedContent, noTranslatedContent);
        // QString::arg complains when there is no place marker, hence the check first.
        QCOMPARE(result.errorMessage, message.contains(QLatin1String("%1")) ? message.arg(m_output) : message);
        // The intended path is reported for failures as well, whether or not a file is there.
        QCOMPARE(result.outputPath, m_output);
        // Preserved units count as text but were not translated: 3 translated and 2 preserved make
        // 5 text units and 3 API units.
        QCOMPARE(result.textUnits, translatedUnits + 2);
        QCOMPARE(result.apiUnits, translatedUnits);
        QCOMPARE(result.sourceCharacters, 40);
        // The run read 40 characters and translated 10, which leaves 30, and 30 / 40 = 0.75.
        QCOMPARE(result.untranslatedCharacters, 30);
        QCOMPARE(result.untranslatedRatio, 0.75);
        QStringList warnings{QStringLiteral("run note"), QStringLiteral("page 2: second"),
                             QStringLiteral("PDF page 2: third")};
        // The closing line about the engine is added only to a successful task; the run's own
        // notes are passed on either way.
        if (success)
            warnings.append(QStringLiteral("PDF translated by embedded source Nerida PDF Translate engine."));
        QCOMPARE(result.warnings, warnings);
        // 100 percent is reserved for success; a failed task must stop below it.
        QCOMPARE(recorder.percents().last() == 100, success);
    }

    // A run kept below the publication threshold: the task's output is the
    // review copy and it needs review; without the copy, or with nothing
    // translated in it, the task fails.
    void reviewCopyInsteadOfOutput_data()
    {
        // Success needs both the copy on disk and at least one translated unit; the two failing
        // rows take away one of them each.
        QTest::addColumn<bool>("copyWritten");
        QTest::addColumn<int>("translatedUnits");
        QTest::addColumn<bool>("success");
        QTest::newRow("review copy") << true << 2 << true;
        QTest::newRow("review copy missing") << false << 2 << false;
        QTest::newRow("nothing translated") << true << 0 << false;
    }
    // In contrast to the outcomes rows, the run names a review path here. That is what lets a
    // result that is not ok end as a task with a usable output.
    void reviewCopyInsteadOfOutput()
    {
        QFETCH(bool, copyWritten);
        QFETCH(int, translatedUnits);
        QFETCH(bool, success);
        const QString review = m_dir->filePath(QStringLiteral("out/out_review.pdf"));
        // The file is written before the task starts, so its folder has to be made by hand.
        QVERIFY(QDir().mkpath(QFileInfo(review).absolutePath()));
        if (copyWritten)
            QVERIFY(TestSupport::writeFile(review, kPdfBytes));
        StandIn standIn;
        // The share matches the counts below, 20 of 50 characters. The result already carries the
        // verdict, and the text has to come back word for word.
        const std::string reason = "translation completeness 40.0% is below the publication threshold 80.0%";
        standIn.result.ok = false;
        standIn.result.review_required = true;
        standIn.result.review_path = review.toStdString();
        standIn.result.error = reason;
        standIn.result.translated_units = std::uint64_t(translatedUnits);
        standIn.result.source_chars = 50;
        standIn.result.translated_chars = 20;
        Recorder recorder;
        const DocumentTaskResult result = runWith(&standIn, &recorder);
        QCOMPARE(result.success, success);
        // The reason stays in the error message even when the task succeeds, so a filled message
        // alone does not mean failure.
        QCOMPARE(result.errorMessage, QString::fromStdString(reason));
        QCOMPARE(result.needsReview, success);
        // On success the output path points to the review copy and no longer to the path that was
        // asked for.
        QCOMPARE(result.outputPath, success ? review : m_output);
        QCOMPARE(result.reviewNotes, success ? QStringList{QString::fromStdString(reason)} : QStringList());
        QVERIFY(!result.noTranslatedContent);
        // The copy must not be moved or duplicated to the normal output name, where it could be
        // taken for a finished translation.
        QVERIFY(!QFile::exists(m_output));
        QCOMPARE(recorder.percents().last() == 100, success);
    }

    // The calls share one result and build on each other, so their order matters: each check sees
    // what the earlier calls left behind.
    void completionPolicy()
    {
        DocumentTaskResult result;
        result.needsReview = true;
        result.reviewNotes = QStringList{QStringLiteral("n")};
        // With the first flag false the result is left alone, so the review mark set above
        // survives.
        TelvoPdf::applyPublishedPdfCompletionPolicy(&result, false, true, 5);
        QVERIFY(result.needsReview);
        // A null result is accepted and ignored.
        TelvoPdf::applyPublishedPdfCompletionPolicy(nullptr, true, true, 5);
        // Now the review mark and its notes are cleared. Five translated units mean that there is
        // translated content.
        TelvoPdf::applyPublishedPdfCompletionPolicy(&result, true, true, 5);
        QVERIFY(!result.needsReview && result.reviewNotes.isEmpty() && !result.noTranslatedContent);
        // No translated units: the result is marked as having no translated content.
        TelvoPdf::applyPublishedPdfCompletionPolicy(&result, true, true, 0);
        QVERIFY(result.noTranslatedContent);
        // The mark is already set by the call before; with the second flag false it stays, even
        // though five units are given.
        TelvoPdf::applyPublishedPdfCompletionPolicy(&result, true, false, 5);
        QVERIFY(result.noTranslatedContent);
    }

    // The output becomes readable and writable by its owner.
    void readWriteBitsAdded()
    {
        StandIn standIn;
        standIn.result.ok = true;
        standIn.result.translated_units = 1;
        TelvoPdf::detail::PdfPipelineRun inner = standIn.run();
        const auto run = [&inner](std::shared_ptr<ITranslationClient> client, const std::string &in, const std::string &out,
                                  const PdfTranslateOptions &options) {
            TestSupport::writeFile(QString::fromStdString(out), kPdfBytes);
            // Only the group may read now. The owner's bits are gone, which is the state the
            // engine has to repair.
            QFile::setPermissions(QString::fromStdString(out), QFile::ReadGroup);
            return inner(std::move(client), in, out, options);
        };
        Recorder recorder;
        const DocumentTaskResult result = executePdfTask(EngineTests::task(m_input, m_output), recorder.progress(),
                                                         recorder.log(), {}, recorder.diagnostics(), run);
        QVERIFY(result.success);
        const QFile::Permissions permissions = QFile::permissions(m_output);
        QVERIFY(permissions.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));
        // The bits are added to the ones already there: the group keeps its access, and others
        // gain none.
        QVERIFY(permissions.testFlag(QFile::ReadGroup));
        QVERIFY(!permissions.testFlag(QFile::ReadOther));
    }

    // A throw inside the run ends the task as a failure and frees the engine.
    void exceptionsEndTheTask_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // The text after the colon is what the exception says about itself. For bad_alloc the
        // standard library chooses it, so the wording depends on the library in use.
        QTest::newRow("bad_alloc") << 0 << "PDF translation failed: std::bad_alloc";
        QTest::newRow("runtime_error") << 1 << "PDF translation failed: qpdf: damaged xref";
        // A thrown value that is no std::exception has no text to offer, so a fixed one is used.
        QTest::newRow("not an exception") << 2 << "PDF translation failed: unknown error";
    }

    void exceptionsEndTheTask()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        // The return type has to be spelled out: the body only throws, so it would otherwise be
        // deduced as void and not fit the pipeline's signature.
        const auto run = [kind](std::shared_ptr<ITranslationClient>, const std::string &, const std::string &,
                                const PdfTranslateOptions &) -> PdfTranslateResult {
            if (kind == 0)
                throw std::bad_alloc();
            if (kind == 1)
                throw std::runtime_error("qpdf: damaged xref");
            throw 42;
        };
        Recorder recorder;
        const DocumentTaskResult result = executePdfTask(EngineTests::task(m_input, m_output), recorder.progress(),
                                                         recorder.log(), {}, recorder.diagnostics(), run);
        QVERIFY(!result.success);
        QCOMPARE(result.errorMessage, message);
        // A throw that left the engine's lock held would block later tasks. Getting it here shows
        // that it was released, and it has to be given back at once for the tests that follow.
        QVERIFY(TelvoPdf::detail::pdfJobMutex().try_lock());
        TelvoPdf::detail::pdfJobMutex().unlock();
    }

    // Blank messages are dropped, the rest trimmed, on every channel.
    void messagesTrimmed()
    {
        StandIn standIn;
        const auto run = [](std::shared_ptr<ITranslationClient>, const std::string &, const std::string &,
                            const PdfTranslateOptions &options) {
            options.progress(progressEvent("extract", -1, 0, 0, 0, "   "));
            // The trimming works on the whole log line. The prefix stands in front of the message,
            // so the leading tab is inside the line and stays, while the blank and line break at
            // the end go.
            options.progress(progressEvent("extract", -1, 0, 0, 0, "\t note \n"));
            return PdfTranslateResult();
        };
        Recorder recorder;
        executePdfTask(EngineTests::task(m_input, m_output), recorder.progress(), recorder.log(), {},
                       recorder.diagnostics(), run);
        QVERIFY(recorder.hasLog(QStringLiteral("INFO [PDF source engine] \t note")));
        // Also catches the blank message above: a line with only the prefix and its trailing space
        // would differ from its trimmed form.
        for (const QString &line : recorder.logs())
            QVERIFY2(line == line.trimmed(), qPrintable(line));
        // No callbacks at all: nothing to call, nothing breaks.
        const DocumentTaskResult quiet = executePdfTask(EngineTests::task(m_input, m_output), {}, {}, {}, {}, run);
        // The run returns an untouched result, so the task fails; the point is that it gets there
        // with every callback empty.
        QVERIFY(!quiet.success);
    }
};

// The class is defined in this source file alone, so other code gets the test through this
// function as a plain QObject. The caller owns it.
std::unique_ptr<QObject> makeEngineResultsTest()
{
    return std::make_unique<EngineResultsTest>();
}

#include "tst_EngineResults.moc"
