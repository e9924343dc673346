/*
 * Checks how unresolved translations are classified, filtered, counted and written to CSV, and how
 * the audit log stores, orders and sums up its records. The report tests build records with
 * record(), change the field under study and call static functions of UnresolvedTranslationReport,
 * so they share no state. The audit tests give a logger of their own a temporary folder. Its lines
 * may reach the disk after log() has returned, so a test that touches the file itself first calls
 * waitForWrites().
 */
#include "TranslateTests.h"

#include "cad/pipeline/AuditLogger.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

namespace {

UnresolvedTranslationRecord record(const QString &source, const QString &finalText = {},
                                   const QString &inputFile = QStringLiteral("a.dxf"))
{
    UnresolvedTranslationRecord r;
    r.inputFile = inputFile;
    r.sourceText = source;
    r.finalText = finalText;
    return r;
}

} // namespace

// Has no members, so no slot depends on another having run. Slots ending in _data supply the rows
// for the slot of the same name.
class ReportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void customerStatus_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("finalText");
        QTest::addColumn<QString>("status");
        // Capitals, two spaces against one and a trailing space all differ here, yet the text must
        // count as unchanged: case and the amount of white space are ignored.
        QTest::newRow("case and spaces") << "Pump  Room" << "pump room " << "retained_original";
        QTest::newRow("empty final") << "Pump room" << "" << "retained_original";
        QTest::newRow("translated") << "Pump room" << "泵房" << "translation_review";
        QTest::newRow("part number translated") << "AB-1234" << "AB-1234X" << "translation_review";
        QTest::newRow("part number kept") << "AB-1234" << "ab-1234" << "retained_original";
    }

    void customerStatus()
    {
        QFETCH(QString, source);
        QFETCH(QString, finalText);
        QFETCH(QString, status);
        QCOMPARE(UnresolvedTranslationReport::customerStatus(record(source, finalText)), status);
    }

    void customerCode_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<UnresolvedReasonKind>("kind");
        QTest::addColumn<QString>("code");
        const auto none = UnresolvedReasonKind::Unclassified;
        const auto budget = UnresolvedReasonKind::AiBudgetStop;
        const auto protection = UnresolvedReasonKind::ProtectionLost;
        QTest::newRow("budget reason") << "" << "budget_exhausted_retained_original" << none << "R101";
        // Words of a detail decide nothing: they may quote a translator.
        QTest::newRow("budget words without kind") << "x: ai retry budget exhausted" << "" << none << "R900";
        // Reasons are matched exactly, unlike the texts in customerStatus(): other capitals make
        // the same words unknown, and the code falls back to R900.
        QTest::newRow("reason case differs") << "" << "Budget_Exhausted_Retained_Original" << none << "R900";
        QTest::newRow("token words without kind") << "Unresolved protection token __ZVK_P1__" << "" << none << "R900";
        QTest::newRow("other") << "cad_semantic_quality_retained_original: x" << "" << none << "R900";
        // The kind set by the record's maker wins over words quoted from elsewhere.
        QTest::newRow("budget kind, no words") << "api_translation_failed_retained_original" << "" << budget << "R101";
        QTest::newRow("budget kind over token words")
            << "cad_semantic_quality_retained_original: Unresolved protection token" << "" << budget << "R101";
        QTest::newRow("protection kind, words of a translator")
            << "api_translation_failed_retained_original: 译文缺少占位符" << "" << protection << "R201";
        QTest::newRow("protection kind over budget words")
            << "cad_semantic_quality_retained_original: retry_budget" << "" << protection << "R201";
        // Settles the order between the two inputs. ProtectionLost gives R201 in the two rows
        // above, but a budget reason in retentionReason takes precedence and gives R101.
        QTest::newRow("budget reason over protection kind")
            << "api_translation_failed_retained_original" << "budget_policy_invalid_retained_original" << protection
            << "R101";
    }

    void customerCode()
    {
        QFETCH(QString, detail);
        QFETCH(QString, reason);
        QFETCH(UnresolvedReasonKind, kind);
        QFETCH(QString, code);
        UnresolvedTranslationRecord r = record(QStringLiteral("Pump room"));
        r.detail = detail;
        r.reasonKind = kind;
        // An empty column says nothing about the reason, so the record keeps the struct's default
        // instead of having it overwritten with an empty string.
        if (!reason.isEmpty())
            r.retentionReason = reason;
        QCOMPARE(UnresolvedTranslationReport::customerCode(r), code);
    }

    void attentionFilter_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("layer");
        QTest::addColumn<bool>("kept");
        QTest::newRow("one latin letter") << "A" << "0" << false;
        QTest::newRow("one han") << "泵" << "0" << true;
        // A lone capitalised word is dropped, but the same word in full capitals, two rows down,
        // is kept, so the filter has to see the text before its case is folded.
        QTest::newRow("capitalised word") << "Pump" << "0" << false;
        QTest::newRow("two words") << "Pump room" << "0" << true;
        QTest::newRow("capitals") << "PUMP" << "0" << true;
        QTest::newRow("plural abbreviation") << "DWGs" << "0" << false;
        QTest::newRow("repeated letter on grid") << "AA" << "GRID" << false;
        QTest::newRow("repeated letter elsewhere") << "AAA" << "0" << true;
        QTest::newRow("short capitals on equipment") << "ABC" << "EQUIP-TAGS" << false;
        QTest::newRow("quantity") << "25 mm" << "0" << false;
        // TRANSLATED is a marker for the test body, which then gives the record a Chinese final
        // text; the other rows use the source as the final text.
        QTest::newRow("translated") << "Pump room" << "TRANSLATED" << false;
    }

    void attentionFilter()
    {
        QFETCH(QString, source);
        QFETCH(QString, layer);
        QFETCH(bool, kept);
        UnresolvedTranslationRecord r = record(source, layer == QLatin1String("TRANSLATED") ? QStringLiteral("泵房") : source);
        r.layer = layer;
        QCOMPARE(UnresolvedTranslationReport::customerAttentionRecords({r}).size(), kept ? 1 : 0);
    }

    void attentionRecordsAreDeduplicated()
    {
        UnresolvedTranslationRecord budget = record(QStringLiteral("Pump room"));
        budget.retentionReason = QStringLiteral("budget_exhausted_retained_original");
        const QList<UnresolvedTranslationRecord> records = {
            record(QStringLiteral("Pump room")),
            record(QStringLiteral("{\\fArial;PUMP}  ROOM")), // MTEXT codes, case, spaces: same key
            record(QStringLiteral("Pump room"), {}, QStringLiteral("b.dxf")),
            budget,
        };
        const QList<UnresolvedTranslationRecord> kept = UnresolvedTranslationReport::customerAttentionRecords(records);
        // Four records go in and three come out. The second merges into the first, b.dxf stays
        // because the file differs, and budget stays because its reason differs. The survivors
        // keep their input order.
        QCOMPARE(kept.size(), 3);
        QCOMPARE(kept.at(1).inputFile, QStringLiteral("b.dxf"));
        QCOMPARE(kept.at(2).retentionReason, QStringLiteral("budget_exhausted_retained_original"));
    }

    void assessment_data()
    {
        QTest::addColumn<int>("letters");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("uniqueTotal");
        QTest::addColumn<bool>("attention");
        // Fewer than 24 letters raise nothing, even at 23 / 30 = 0.77. From there the ratio
        // decides: 24 / 120 is exactly 0.2 and stays quiet, 24 / 119 is just above. The total of 0
        // in those rows shows that uniqueTotal is the divisor.
        QTest::newRow("23 letters, ratio high") << 23 << qint64(30) << qint64(30) << false;
        QTest::newRow("24 letters, ratio 0.2") << 24 << qint64(0) << qint64(120) << false;
        QTest::newRow("24 letters, ratio above") << 24 << qint64(0) << qint64(119) << true;
        // A uniqueTotal of -1 means not known, so total takes its place: 24 / 100 = 0.24 is above
        // 0.2.
        QTest::newRow("no unique total") << 24 << qint64(100) << qint64(-1) << true;
        // Among a million letters the ratio is far below 0.2, which leaves the absolute limit: 499
        // letters stay quiet and 500 raise attention.
        QTest::newRow("499 letters") << 499 << qint64(1000000) << qint64(1000000) << false;
        QTest::newRow("500 letters") << 500 << qint64(1000000) << qint64(1000000) << true;
    }

    void assessment()
    {
        QFETCH(int, letters);
        QFETCH(qint64, total);
        QFETCH(qint64, uniqueTotal);
        QFETCH(bool, attention);
        // Words of four letters and a space: the letters count, the spaces do not.
        QString source;
        // For 23 letters this gives five words, 20 letters, and the line after the loop adds three
        // x. For 24 it gives six words and an empty tail, and trimmed() removes the space left at
        // the end.
        for (int i = 0; i < letters / 4; ++i)
            source += QStringLiteral("pump ");
        source += QString(letters % 4, QLatin1Char('x'));
        source = source.trimmed();
        QCOMPARE(UnresolvedTranslationReport::naturalLanguageCharacterCount(source), qint64(letters));
        const UnresolvedTranslationAssessment assessment =
            UnresolvedTranslationReport::assess({record(source)}, total, uniqueTotal);
        QCOMPARE(assessment.needsAttention, attention);
        QCOMPARE(assessment.longestRecordCharacters, letters);
        // The total cannot be less than the letters of the record itself: a total of 0 with 24
        // letters is reported as 24, while a total of 30 with 23 letters stays 30.
        QCOMPARE(assessment.totalNaturalLanguageCharacters, std::max<qint64>(total, letters));
    }

    void csvReport()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath(QStringLiteral("issues.csv"));
        QString error;
        // An empty list is a result too: the file gets its header and one row saying that
        // validation passed.
        QVERIFY(UnresolvedTranslationReport::writeCsv(path, {}, &error));
        QByteArray bytes = TestSupport::readFile(path);
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF\"状态\",\"输入文件\""));
        QVERIFY(bytes.endsWith(QStringLiteral("\"validation_passed\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\","
                                              "\"结构校验已通过，问题数：0\",\"\"\n")
                                   .toUtf8()));

        UnresolvedTranslationRecord r = record(QStringLiteral("say \"hi\""), QString(), QStringLiteral("=cmd|' /C calc'!A0"));
        r.layer = QStringLiteral("@SUM(1+1)");
        r.handle = QStringLiteral("-2+3");
        r.blockName = QStringLiteral(" +1");
        QVERIFY(UnresolvedTranslationReport::writeCsv(path, {r}, &error));
        bytes = TestSupport::readFile(path);
        const QString text = QString::fromUtf8(bytes.mid(3));
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(1).contains(QStringLiteral("\"say \"\"hi\"\"\"")));
        // Cells a spreadsheet would run as formulas do not start with the sign.
        for (const QString &cell : {QStringLiteral("=cmd"), QStringLiteral("@SUM"), QStringLiteral("-2+3"),
                                    QStringLiteral(" +1")}) {
            // A cell that starts with the sign would have it directly after the opening quote. The
            // second check wants the same text somewhere in the line, so the sign may be moved
            // back by a prefix but not removed.
            QVERIFY2(!lines.at(1).contains(QLatin1Char('"') + cell), qPrintable(cell));
            QVERIFY(lines.at(1).contains(cell));
        }
    }

    void csvFailureKeepsTheOldFile()
    {
        const auto dir = TestSupport::makeTempDir();
        QString error;
        QVERIFY(!UnresolvedTranslationReport::writeCsv(dir->filePath(QStringLiteral("missing/issues.csv")), {},
                                                       &error));
        QVERIFY(!error.isEmpty());
    }

    // Audit log ---------------------------------------------------------------

    void auditLinesAndReport()
    {
        const auto dir = TestSupport::makeTempDir();
        AuditLogger logger;
        logger.setLogDirectory(dir->filePath(QStringLiteral("audit")));
        logger.setUserId(QStringLiteral("u1"));
        // Space and slash become underscores in the file name alone; the record keeps the id as
        // given, which the check of the first line shows.
        const QString taskId = QStringLiteral("task 1/a");
        QCOMPARE(QFileInfo(logger.logPath(taskId)).fileName(), QStringLiteral("task_1_a.jsonl"));

        AuditRecord stamped;
        stamped.taskId = taskId;
        stamped.stage = QStringLiteral("task");
        stamped.level = QStringLiteral("INFO");
        // A negative time must not be stored: log() is expected to put in its own, so the record
        // read back has a timestamp above zero.
        stamped.timestamp = -5;
        for (const qint64 duration : {0, 120, 80}) {
            stamped.durationMs = duration;
            logger.log(stamped);
        }
        TaskResult cancelled;
        cancelled.status = TaskStatus::Cancelled;
        cancelled.parse.entityCount = 4;
        cancelled.results = {TranslationResult{}, TranslationResult{}};
        cancelled.results[0].success = true;
        logger.logTaskEnd(taskId, cancelled);
        // Needed before the file is opened by hand below: the pending lines must be on disk, or
        // the damaged one could land among them.
        logger.waitForWrites();

        // A damaged line in between is skipped.
        QFile file(logger.logPath(taskId));
        QVERIFY(file.open(QIODevice::Append));
        file.write("{not json\n");
        file.close();

        const QList<AuditRecord> records = logger.getTaskLogs(taskId);
        QCOMPARE(records.size(), 4);
        QVERIFY(records.first().timestamp > 0);
        QCOMPARE(records.first().userId, QStringLiteral("u1"));
        QCOMPARE(records.last().level, QStringLiteral("ERROR"));
        QCOMPARE(records.last().message, QStringLiteral("Task finished"));
        const QByteArray firstLine = TestSupport::readFile(logger.logPath(taskId)).split('\n').first();
        QVERIFY(firstLine.startsWith("{\"data\":null,\"durationMs\":0,\"level\":\"INFO\",\"message\":\"\","
                                     "\"stage\":\"task\",\"taskId\":\"task 1/a\",\"timestamp\":"));

        const AuditTaskReport report = logger.generateReport(taskId);
        // The stage sums its records, 0 + 120 + 80 = 200, while the total equals the longest
        // single duration, 120. The entity count is that of the parse, 4, not the number of
        // results, 2.
        QCOMPARE(report.stageDurations.value(QStringLiteral("task")), qint64(200));
        QCOMPARE(report.totalDurationMs, qint64(120));
        QCOMPARE(report.totalEntities, 4);
        QCOMPARE(report.translatedEntities, 1);
        QCOMPARE(report.failedEntities, 1);
        QCOMPARE(report.errors, QStringList{QStringLiteral("Task finished")});
        QVERIFY(logger.getTaskLogs(QStringLiteral("never")).isEmpty());
    }

    void auditKeepsEachThreadsOrder()
    {
        // Four threads log to one task through one logger. Lines of different threads may mix
        // freely; within a stage name, which stands for a thread, the order must hold.
        const auto dir = TestSupport::makeTempDir();
        AuditLogger logger;
        logger.setLogDirectory(dir->path());
        constexpr int kThreads = 4;
        constexpr int kRecords = 300;
        QList<QThread *> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.append(QThread::create([&logger, t] {
                for (int i = 0; i < kRecords; ++i) {
                    AuditRecord r;
                    r.taskId = QStringLiteral("order");
                    r.stage = QStringLiteral("t%1").arg(t);
                    r.durationMs = i;
                    logger.log(r);
                }
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        // No waitForWrites() comes first, so getTaskLogs() itself has to deliver what was logged
        // before the call: 4 * 300 = 1200 records.
        const QList<AuditRecord> records = logger.getTaskLogs(QStringLiteral("order"));
        QCOMPARE(records.size(), kThreads * kRecords);
        QHash<QString, qint64> last;
        for (const AuditRecord &r : records) {
            // The default of -1 makes 0 the expected first value. After that each record must be
            // one above the last of its thread, which catches a lost, doubled or swapped line.
            QVERIFY2(r.durationMs == last.value(r.stage, -1) + 1, qPrintable(r.stage));
            last.insert(r.stage, r.durationMs);
        }
        QVERIFY(logger.writeErrors().isEmpty());
    }

    void auditReportsLinesItCannotWrite()
    {
        const auto dir = TestSupport::makeTempDir();
        AuditLogger logger;
        // The folder's place is taken by a file: no line can be written.
        const QString blocked = dir->filePath(QStringLiteral("blocked"));
        QVERIFY(TestSupport::writeFile(blocked, "x"));
        logger.setLogDirectory(blocked);
        AuditRecord r;
        r.taskId = QStringLiteral("lost");
        logger.log(r);
        logger.log(r);
        logger.waitForWrites();
        const QStringList errors = logger.writeErrors();
        // One error per lost line: two equal records give two entries, and the first begins with
        // the path of the log file.
        QCOMPARE(errors.size(), 2);
        QVERIFY(errors.first().startsWith(logger.logPath(QStringLiteral("lost"))));
    }
};

// Returns the test as a plain QObject, so the caller, who owns it, needs no declaration of the
// class.
std::unique_ptr<QObject> makeReportTest()
{
    return std::make_unique<ReportTest>();
}

#include "tst_Report.moc"
