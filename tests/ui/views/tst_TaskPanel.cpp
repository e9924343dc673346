/*
 * Checks a task panel from the outside: tests add and update tasks by id, append log lines, and
 * read back table cells, colours, the log pane, files on disk and grabbed pixels. Apart from the
 * duration formatter, which is called statically, each test builds its own TranslationTaskPanel,
 * so tests share no widget state. What they do share is the log directory under the application
 * data location, which is deleted before each run of a test. Slots ending in _data supply rows for
 * the slot of the same name. The GUI tests show the panel and let events run before they measure,
 * because sizes and painting depend on layout.
 */
#include "ViewsTests.h"

#include "support/TestSupport.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

namespace {

// init() deletes this directory recursively, and the expected log paths are built from it. The
// location depends on the application's identity and on the QStandardPaths mode, so both must be
// settled before the tests run.
QString dataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString cell(const TranslationTaskPanel &panel, int row, int column)
{
    const QTableWidgetItem *item = panel.taskTable()->item(row, column);
    return item ? item->text() : QStringLiteral("<none>");
}

// The cell must already hold an item; unlike cell(), there is no fallback for a missing one.
QColor cellColour(const TranslationTaskPanel &panel, int row, int column)
{
    return panel.taskTable()->item(row, column)->foreground().color();
}

// Skipping empty parts drops the piece after the final newline, so the list size is the number of
// non-blank log lines. A file that cannot be opened gives an empty list, which looks the same as
// an empty file.
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// QTest finds the private slots through the meta-object and calls init() before each test, and
// again before each data row of a data-driven one.
class TaskPanelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Log files are appended to, so lines left by an earlier test would upset the line counts, and
    // a leftover directory would fail noScopeNoFile().
    void init()
    {
        QDir(dataDir()).removeRecursively();
    }

    void tableSetUp()
    {
        TranslationTaskPanel panel;
        QTableWidget *table = panel.taskTable();
        QCOMPARE(panel.objectName(), QStringLiteral("translationTaskDetails"));
        QCOMPARE(table->columnCount(), 5);
        QStringList headers;
        for (int c = 0; c < 5; ++c)
            headers << table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, QStringList({"任务", "文件", "状态", "进度", "阶段"}));
        QCOMPARE(table->property("emptyStateText").toString(), QStringLiteral("暂无任务"));
        QCOMPARE(panel.progressBar()->toolTip(), QStringLiteral("当前批次总进度"));
        QCOMPARE(panel.logEdit()->placeholderText(), QStringLiteral("任务日志"));
        QVERIFY(panel.logEdit()->isReadOnly());
    }

    // Follows one id through adding, updating and adding again. A repeated id must give back its
    // existing row with its state intact, and an unknown id must change nothing.
    void addTaskReusesItsRow()
    {
        TranslationTaskPanel panel;
        QVERIFY(!panel.hasSelection());
        QCOMPARE(panel.addTask(QStringLiteral("0123456789abcdef"), QStringLiteral("a.dxf"), false), 0);
        QVERIFY(panel.hasSelection()); // no current row before: the new row is selected
        // The cell shows only the first eight characters of the id, while the item's UserRole data
        // keeps the whole of it.
        QCOMPARE(cell(panel, 0, 0), QStringLiteral("01234567"));
        QCOMPARE(panel.taskTable()->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("0123456789abcdef"));
        // Moves the row away from its initial values, so the checks after the second addTask() can
        // tell a kept state from a reset one.
        panel.updateTask(QStringLiteral("0123456789abcdef"), QStringLiteral("running"), 40, QStringLiteral("写入"), -1);
        QCOMPARE(panel.addTask(QStringLiteral("second"), QStringLiteral("b.dxf"), false), 1);
        // With a current row already present, adding with false as the last argument leaves the
        // selection alone.
        QCOMPARE(panel.taskTable()->currentRow(), 0);
        // Adding a known id returns its old row and replaces the file name only: the running
        // state, the 40 and the stage survive, and the row count stays at 2.
        QCOMPARE(panel.addTask(QStringLiteral("0123456789abcdef"), QStringLiteral("a-renamed.dxf"), true), 0);
        QCOMPARE(panel.taskTable()->rowCount(), 2);
        QCOMPARE(panel.taskFile(QStringLiteral("0123456789abcdef")), QStringLiteral("a-renamed.dxf"));
        QCOMPARE(cell(panel, 0, 2), QStringLiteral("进行中"));
        QCOMPARE(panel.taskProgress(QStringLiteral("0123456789abcdef")), 40);
        QCOMPARE(cell(panel, 0, 4), QStringLiteral("写入"));
        // Row 1 was never updated, so these are the values a new task starts with.
        QCOMPARE(cell(panel, 1, 2), QStringLiteral("等待中"));
        QCOMPARE(cell(panel, 1, 3), QStringLiteral("0%"));
        QCOMPARE(cell(panel, 1, 4), QStringLiteral("已排队"));
        QCOMPARE(cellColour(panel, 1, 2), QColor(0x66, 0x70, 0x85));

        panel.selectTask(QStringLiteral("second"));
        QCOMPARE(panel.taskTable()->currentRow(), 1);
        panel.selectTask(QStringLiteral("unknown"));
        QCOMPARE(panel.taskTable()->currentRow(), 1);
        // Passes progress 1 on purpose: if the update created or stored a task, taskProgress()
        // below would give 1 instead of 0.
        panel.updateTask(QStringLiteral("unknown"), QStringLiteral("failed"), 1, QString(), -1);
        QCOMPARE(panel.taskFile(QStringLiteral("unknown")), QString());
        QCOMPARE(panel.taskProgress(QStringLiteral("unknown")), 0);

        // Gives clear() a non-zero progress and a non-empty pane to reset, since a new panel might
        // pass the checks without it.
        panel.setOverallProgress(55);
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("x"));
        panel.clear();
        QCOMPARE(panel.taskTable()->rowCount(), 0);
        QVERIFY(!panel.hasTask(QStringLiteral("second")));
        QCOMPARE(panel.overallProgress(), 0);
        QVERIFY(panel.logEdit()->toPlainText().isEmpty());
    }

    // A duration of -1 stands for none known. In the first row 65000 ms is 65 s, shown as 1m 5s in
    // the stage column. Numbers for the durationMs column need the qint64 wrapper, because QTest
    // requires the streamed type to match the column's type exactly.
    void updateTask_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("shownState");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("shownProgress");
        QTest::addColumn<QString>("shownStage");
        // Pending, cancelled and unknown states share the last colour; only done, failed and
        // running have their own.
        const QColor done(0x18, 0x79, 0x4e), failed(0xb4, 0x23, 0x18), running(0x3d, 0x49, 0xb9),
            other(0x66, 0x70, 0x85);
        // The row's stage before the update is "前一阶段".
        QTest::newRow("completed, timed") << "completed" << 100 << "" << qint64(65000) << "已完成" << done << "100%"
                                          << "用时1m 5s";
        // A stage that merely repeats the finished state is replaced by a fixed text when there is
        // no duration to show.
        QTest::newRow("completed stage completed") << "Completed" << 100 << "completed" << qint64(-1) << "已完成"
                                                   << done << "100%" << "已输出";
        // An empty stage without a duration leaves the previous stage text in place. The cancelled
        // row below differs: its blank stage is replaced by a fixed text.
        QTest::newRow("completed, no stage, no time") << "complete" << 100 << "" << qint64(-1) << "已完成" << done
                                                      << "100%" << "前一阶段";
        QTest::newRow("failed") << "failed" << 30 << "failed" << qint64(-1) << "失败" << failed << "30%" << "处理失败";
        QTest::newRow("cancelled, blank stage") << "cancelled" << 10 << "  " << qint64(-1) << "已取消" << other
                                                << "10%" << "任务已停止";
        // State words are trimmed and matched without regard to case, in either spelling. The 5000
        // ms are ignored because a cancelled task shows no duration.
        QTest::newRow("canceled, timed: no duration") << " CANCELED " << 10 << "x" << qint64(5000) << "已取消"
                                                      << other << "10%" << "x";
        // The document page's words: the same state reads the same on both pages.
        QTest::newRow("two-character done, timed") << "完成" << 100 << "" << qint64(1500) << "已完成" << done
                                                   << "100%" << "用时2s";
        QTest::newRow("two-character done, its stage") << "完成" << 100 << "完成" << qint64(-1) << "已完成" << done
                                                       << "100%" << "已输出";
        QTest::newRow("document running word") << "运行中" << 40 << "翻译中" << qint64(-1) << "进行中" << running
                                               << "40%" << "翻译中";
        // Progress 150 is clamped to 100, and the stage key is recognised whatever its capitals.
        QTest::newRow("running, dwg stage") << "running" << 150 << "Converting TRANSLATED dwg" << qint64(-1)
                                            << "进行中" << running << "100%" << "正在生成 DWG 文件";
        // An unrecognised state is shown as given, the stage is trimmed before it is looked up,
        // and progress -5 is clamped to 0.
        QTest::newRow("unknown state kept") << "Paused" << -5 << " queued " << qint64(-1) << "Paused" << other
                                            << "0%" << "已排队";
        QTest::newRow("pending") << " pending" << 0 << "Parse <1>" << qint64(-1) << "等待中" << other << "0%"
                                 << "Parse <1>";
    }

    void updateTask()
    {
        QFETCH(QString, state);
        QFETCH(int, progress);
        QFETCH(QString, stage);
        QFETCH(qint64, durationMs);
        TranslationTaskPanel panel;
        panel.addTask(QStringLiteral("t"), QStringLiteral("f.dxf"), true);
        // Sets the previous stage that the "completed, no stage, no time" row expects to find
        // still there.
        panel.updateTask(QStringLiteral("t"), QStringLiteral("running"), 1, QStringLiteral("前一阶段"), -1);
        panel.updateTask(QStringLiteral("t"), state, progress, stage, durationMs);
        QTEST(cell(panel, 0, 2), "shownState");
        QTEST(cellColour(panel, 0, 2), "colour");
        QTEST(cell(panel, 0, 3), "shownProgress");
        QTEST(cell(panel, 0, 4), "shownStage");
        // Updating the state must leave its cell centred.
        QCOMPARE(panel.taskTable()->item(0, 2)->textAlignment(), int(Qt::AlignCenter));
    }

    // The stage keys the drawing, Office and PDF pipelines report: the column
    // shows each in Chinese, keeping only codes such as PDF or DWG.
    void stageKeysShownInChinese_data()
    {
        // An empty "shown" means the exact wording is not fixed; the test then only requires a
        // non-empty text without lower-case Latin letters.
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("shown");
        QTest::newRow("planning") << "Planning translation" << "正在规划翻译";
        QTest::newRow("ocr") << "Running PDF OCR" << "正在识别扫描页文字";
        // The counts inside the key must carry over into the shown text, here 12/40.
        QTest::newRow("units") << "Translating 12/40 unique units" << "正在翻译 12/40 条";
        QTest::newRow("padded, capitals") << "  READING OFFICE PACKAGE " << "正在读取文档";
        const char *keys[] = {"Starting", "Resuming", "Parsing", "Parsing CAD file", "Indexing CAD text",
                              "Pre-processing", "Analyzing drawing industry", "Translating", "Quality checking",
                              "Optimizing large drawing layout", "Writing local translated DXF",
                              "Validating translated drawing", "Committing translated output", "Write failed",
                              "Analyzing document industry", "Mining repeated phrases",
                              "Translating repeated phrases", "Planning consistent translation",
                              "Translating document text", "Validating target fonts", "Writing Office package",
                              "Preparing PDF translation", "Analyzing PDF pages", "Extracting PDF text",
                              "Translating PDF text", "Writing PDF layout", "Verifying output PDF",
                              "Waiting for PDF engine"};
        // Each key doubles as its row name, so a failure names the stage that was left
        // untranslated.
        for (const char *key : keys)
            QTest::newRow(key) << QString::fromLatin1(key) << QString();
    }

    void stageKeysShownInChinese()
    {
        QFETCH(QString, stage);
        QFETCH(QString, shown);
        TranslationTaskPanel panel;
        panel.addTask(QStringLiteral("t"), QStringLiteral("a.pdf"), true);
        panel.updateTask(QStringLiteral("t"), QStringLiteral("running"), 40, stage, -1);
        const QString text = cell(panel, 0, 4);
        if (!shown.isEmpty())
            QCOMPARE(text, shown);
        // Only lower-case letters are searched for, so codes such as PDF or DWG pass while a key
        // shown raw, such as "Parsing", fails.
        static const QRegularExpression word(QStringLiteral("[a-z]"));
        QVERIFY2(!text.contains(word) && !text.isEmpty(), qPrintable(text));
        // A text that is no stage key, such as a file name, stays as given.
        panel.updateTask(QStringLiteral("t"), QStringLiteral("running"), 41, QStringLiteral("Parse <1>"), -1);
        QCOMPARE(cell(panel, 0, 4), QStringLiteral("Parse <1>"));
    }

    // Time is rounded to whole seconds, with 1s as the minimum, and units that are zero are left
    // out: 59499 ms gives 59s, but 59500 ms rounds to 60 s and shows as 1m.
    void formatTaskDuration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "用时1s";
        QTest::newRow("negative") << qint64(-4000) << "用时1s";
        QTest::newRow("1.499 s") << qint64(1499) << "用时1s";
        QTest::newRow("1.5 s") << qint64(1500) << "用时2s";
        QTest::newRow("59.499 s") << qint64(59499) << "用时59s";
        QTest::newRow("59.5 s") << qint64(59500) << "用时1m";
        QTest::newRow("60 s") << qint64(60000) << "用时1m";
        QTest::newRow("59 min 59 s") << qint64(3599000) << "用时59m 59s";
        QTest::newRow("60 min") << qint64(3600000) << "用时1h";
        QTest::newRow("61 min") << qint64(3660000) << "用时1h 1m";
        // The largest value rounds to 9223372036854776 s, which is 2562047788015 h, 12 min and 56
        // s; seconds are dropped once there are hours. Adding 500 before dividing by 1000 would
        // overflow here.
        QTest::newRow("huge") << std::numeric_limits<qint64>::max() << "用时2562047788015h 12m";
    }

    void formatTaskDuration()
    {
        QFETCH(qint64, ms);
        QTEST(TranslationTaskPanel::formatTaskDuration(ms), "text");
    }

    // The overall bar and a single task's progress are both held within 0 to 100.
    void overallProgressClamps()
    {
        TranslationTaskPanel panel;
        panel.setOverallProgress(-3);
        QCOMPARE(panel.overallProgress(), 0);
        panel.setOverallProgress(250);
        QCOMPARE(panel.overallProgress(), 100);
        panel.addTask(QStringLiteral("t"), QStringLiteral("f"), false);
        panel.updateTask(QStringLiteral("t"), QStringLiteral("running"), 150, QString(), -1);
        QCOMPARE(panel.taskProgress(QStringLiteral("t")), 100);
    }

    // Sends text with markup characters through both outputs. If the pane took it as HTML, the
    // tags would be missing from toPlainText() and the endsWith() checks would fail.
    void logLinesShowLiterally()
    {
        TranslationTaskPanel panel;
        panel.setAccountScope(QStringLiteral("  account-7@example.org \t"));
        panel.appendLog(QStringLiteral("billing"), QStringLiteral("a<b>"));
        panel.appendLog(QStringLiteral("Info"), QStringLiteral("R&D"));
        panel.appendLog(QStringLiteral("BILLING-SHADOW"), QStringLiteral("<i>x</i>"));
        // A diagnostic line goes to the file only, hence three lines in the pane below but four in
        // the file.
        panel.appendDiagnosticLog(QStringLiteral("warning"), QStringLiteral("only in the file"));
        const QStringList pane = panel.logEdit()->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(pane.size(), 3);
        // The pane stamps lines with the time alone, while the file also writes the date.
        const QRegularExpression clock(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        QVERIFY(clock.match(pane.at(0)).hasMatch());
        QVERIFY(pane.at(0).endsWith(QStringLiteral("[费用] a<b>")));
        QVERIFY(pane.at(1).endsWith(QStringLiteral("[进度] R&D")));
        QVERIFY(pane.at(2).endsWith(QStringLiteral("[进度] <i>x</i>")));

        // The file name: the first 24 hex digits of the SHA-256 of the trimmed scope.
        const TestSupport::ProcessResult sum =
            TestSupport::run(QStringLiteral("sha256sum"), {}, QByteArrayLiteral("account-7@example.org"));
        // The test needs a sha256sum program it can run; without it there is no expected name to
        // compare with.
        QCOMPARE(sum.exitCode, 0);
        // The program's output begins with the hex digest, so its first 24 characters are the part
        // used in the file name.
        const QString expected =
            dataDir() + QStringLiteral("/logs/task-") + QString::fromLatin1(sum.out.left(24)) + QStringLiteral(".log");
        QCOMPARE(panel.logFilePath(), expected);
        const QStringList lines = fileLines(expected);
        QCOMPARE(lines.size(), 4);
        const QString stamp = QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ");
        // The file keeps the level itself in upper case, not the Chinese label, followed by a tag
        // that tells user lines from diagnostic ones.
        QVERIFY(QRegularExpression(stamp + QStringLiteral("\\[BILLING\\] \\[USER\\] a<b>$")).match(lines.at(0)).hasMatch());
        QVERIFY(lines.at(1).endsWith(QStringLiteral("[INFO] [USER] R&D")));
        QVERIFY(lines.at(2).endsWith(QStringLiteral("[BILLING-SHADOW] [USER] <i>x</i>")));
        QVERIFY(lines.at(3).endsWith(QStringLiteral("[WARNING] [DIAGNOSTIC] only in the file")));

        // The same scope untrimmed selects the same file.
        TranslationTaskPanel other;
        other.setAccountScope(QStringLiteral("account-7@example.org"));
        QCOMPARE(other.logFilePath(), expected);
        other.setAccountScope(QStringLiteral("someone-else"));
        QVERIFY(other.logFilePath() != expected);
    }

    // Levels are matched without regard to case, and those without a label of their own fall back
    // to 进度.
    void labels_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("label");
        QTest::newRow("error") << "error" << "错误";
        QTest::newRow("billing") << "BILLING" << "费用";
        QTest::newRow("warning") << "Warning" << "提醒";
        QTest::newRow("message") << "MESSAGE" << "消息";
        QTest::newRow("info") << "INFO" << "进度";
        QTest::newRow("diagnostic") << "DIAGNOSTIC" << "进度";
        // The whole level must match: one that only begins with BILLING does not get the 费用 label.
        QTest::newRow("report") << "BILLING-SHADOW-REPORT" << "进度";
    }

    void labels()
    {
        QFETCH(QString, level);
        QFETCH(QString, label);
        TranslationTaskPanel panel;
        panel.appendLog(level, QStringLiteral("t"));
        QVERIFY(panel.logEdit()->toPlainText().endsWith(QStringLiteral("[%1] t").arg(label)));
    }

    void noScopeNoFile_data()
    {
        QTest::addColumn<QString>("scope");
        // A null scope tells the test not to call setAccountScope() at all, while the blank one is
        // set and must act the same.
        QTest::newRow("never set") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
    }

    void noScopeNoFile()
    {
        QFETCH(QString, scope);
        TranslationTaskPanel panel;
        if (!scope.isNull())
            panel.setAccountScope(scope);
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("pane only"));
        panel.appendDiagnosticLog(QStringLiteral("INFO"), QStringLiteral("nowhere"));
        // No line break means the pane holds no second line, so the diagnostic text did not end up
        // there instead.
        QCOMPARE(panel.logEdit()->toPlainText().count(QLatin1Char('\n')), 0);
        // Not even the directory may be created. This relies on init() having removed it.
        QVERIFY(!QFileInfo::exists(dataDir() + QStringLiteral("/logs")));
    }

    // The limit is 0x200000 = 2097152 bytes. A file already that large is started again and holds
    // just the new line; one byte less and the line is appended, even though the file then passes
    // the limit.
    void fileStartsAfreshAtTwoMiB_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("lines");
        QTest::newRow("2 MiB") << qint64(0x200000) << 1;
        QTest::newRow("2 MiB - 1") << qint64(0x200000 - 1) << 2;
    }

    void fileStartsAfreshAtTwoMiB()
    {
        QFETCH(qint64, size);
        TranslationTaskPanel panel;
        panel.setAccountScope(QStringLiteral("big"));
        const QString path = panel.logFilePath();
        // init() removed the directory and nothing has been logged yet, so it has to exist before
        // the filler is written.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // The filler is one long line ended by a newline, so it counts as exactly one and the next
        // entry starts on a line of its own.
        QByteArray filler(size, 'x');
        filler[size - 1] = '\n';
        QVERIFY(TestSupport::writeFile(path, filler));
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("next"));
        const QStringList lines = fileLines(path);
        QTEST(int(lines.size()), "lines");
        QVERIFY(lines.last().endsWith(QStringLiteral("[INFO] [USER] next")));
        // The file may outgrow the filler only when the line was appended; a restarted one is far
        // shorter.
        QCOMPARE(QFileInfo(path).size() > size, lines.size() == 2);
    }

    // The scope decides only where file lines go. The pane collects lines across scope changes,
    // and clearing the scope stops file logging without stopping the pane.
    void scopeChangeSwitchesFile()
    {
        TranslationTaskPanel panel;
        panel.setAccountScope(QStringLiteral("first"));
        const QString first = panel.logFilePath();
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("one"));
        panel.setAccountScope(QStringLiteral("second"));
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("two"));
        panel.setAccountScope(QString());
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("three"));
        QCOMPARE(fileLines(first).size(), 1);
        // Setting the scope again brings back the path of the second file, which must hold "two"
        // but not "three", logged while no scope was set.
        panel.setAccountScope(QStringLiteral("second"));
        QCOMPARE(fileLines(panel.logFilePath()).size(), 1);
        QCOMPARE(panel.logEdit()->toPlainText().split(QLatin1Char('\n')).size(), 3);
    }

    // Logs ten lines more than the pane keeps. The count must stop at the limit and the last
    // number must still be there, so it is the oldest lines that go.
    void paneKeepsItsLastLines()
    {
        TranslationTaskPanel panel;
        for (int i = 0; i < TranslationTaskPanel::MaximumPaneLines + 10; ++i)
            panel.appendLog(QStringLiteral("INFO"), QString::number(i));
        QCOMPARE(panel.logEdit()->document()->blockCount(), TranslationTaskPanel::MaximumPaneLines);
        QVERIFY(panel.logEdit()->toPlainText().endsWith(
            QStringLiteral("] %1").arg(TranslationTaskPanel::MaximumPaneLines + 9)));
    }

    // The pane follows new lines, but leaves a user who scrolled up where they are.
    void logFollowsNewestLineUnlessScrolledUp()
    {
        TranslationTaskPanel panel;
        panel.resize(820, 280);
        panel.show();
        // The scroll range depends on the laid-out size of the pane, so the window must be on
        // screen before it means anything.
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QScrollBar *scroll = panel.logEdit()->verticalScrollBar();
        for (int i = 0; i < 40; ++i)
            panel.appendLog(QStringLiteral("INFO"), QString::number(i));
        // Without a real scroll range, value and maximum would both be 0 and the next check would
        // pass without showing anything.
        QTRY_VERIFY(scroll->maximum() > 0);
        QCOMPARE(scroll->value(), scroll->maximum());

        // Stands in for a user who scrolled up to read; the next line must not pull the view down.
        scroll->setValue(0);
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("while reading"));
        QCoreApplication::processEvents();
        QCOMPARE(scroll->value(), 0);

        scroll->setValue(scroll->maximum());
        // Kept to show that the range really grew, so that reaching the new maximum means the view
        // moved.
        const int before = scroll->maximum();
        panel.appendLog(QStringLiteral("INFO"), QStringLiteral("followed again"));
        QVERIFY(scroll->maximum() > before);
        QCOMPARE(scroll->value(), scroll->maximum());
    }

    // Looks for the placeholder by its grey in the grabbed viewport: some must lie in a 120 by 24
    // box at the centre and none outside it, and the box must be free of it once a task exists.
    void emptyTablePaintsPlaceholder()
    {
        TranslationTaskPanel panel;
        panel.resize(820, 280);
        panel.show();
        QCoreApplication::processEvents();
        QWidget *viewport = panel.taskTable()->viewport();
        const QColor grey(0x92, 0x99, 0xa7);
        const QImage empty = viewport->grab().toImage();
        const QRect middle(viewport->width() / 2 - 60, viewport->height() / 2 - 12, 120, 24);
        QVERIFY(pixelsNear(empty, grey, 6, middle) > 0);
        QCOMPARE(pixelsNear(empty, grey, 6, empty.rect()), pixelsNear(empty, grey, 6, middle));

        panel.addTask(QStringLiteral("t"), QStringLiteral("f"), false);
        QCoreApplication::processEvents();
        // Where the placeholder stood (the row's own dark text on its light
        // selection has grey edges of its own).
        QCOMPARE(pixelsNear(viewport->grab().toImage(), grey, 6, middle), 0);
    }

    void selectedRowKeepsStateColour()
    {
        TranslationTaskPanel panel;
        panel.resize(820, 280);
        panel.show();
        panel.addTask(QStringLiteral("t1"), QStringLiteral("f1"), false);
        panel.addTask(QStringLiteral("t2"), QStringLiteral("f2"), false);
        panel.updateTask(QStringLiteral("t2"), QStringLiteral("failed"), 20, QString(), -1);
        // Adding t1 made it the current row and adding t2 did not change that, so t2 has to be
        // selected explicitly.
        panel.selectTask(QStringLiteral("t2"));
        QCoreApplication::processEvents();
        QTableWidget *table = panel.taskTable();
        // visualItemRect() gives viewport coordinates, which is why the image is grabbed from the
        // viewport and not from the whole table.
        const QRect stateCell = table->visualItemRect(table->item(1, 2));
        const QImage image = table->viewport()->grab().toImage();
        QVERIFY(pixelsNear(image, QColor(0xb4, 0x23, 0x18), 24, stateCell) > 0);
        // The file cell of the same row is painted in the highlight's own text colour.
        QCOMPARE(pixelsNear(image, QColor(0xb4, 0x23, 0x18), 24, table->visualItemRect(table->item(1, 1))), 0);
        // ... on a light selection, where that red stays readable (not Qt's saturated blue).
        QVERIFY(pixelsNear(image, QColor(0xee, 0xec, 0xff), 4, stateCell) > stateCell.width() * stateCell.height() / 2);
    }

    // The sized columns follow their widest cell in any row, also far beyond
    // the rows a header samples, and give the width back when it goes.
    void sizedColumnsFollowTheirWidestCell()
    {
        TranslationTaskPanel panel;
        panel.resize(820, 280);
        panel.show();
        // Each new id is appended, so task t250 sits in row 250, which the later cell check relies
        // on.
        for (int i = 0; i < 300; ++i)
            panel.addTask(QStringLiteral("t%1").arg(i), QStringLiteral("f%1").arg(i), false);
        QHeaderView *header = panel.taskTable()->horizontalHeader();
        QCoreApplication::processEvents();
        const int narrow = header->sectionSize(2);
        const QString wide = QStringLiteral("正在生成 DWG 文件");
        // Makes sure the long text does not fit yet; otherwise the growth check below would prove
        // nothing.
        QVERIFY(narrow < QFontMetrics(panel.taskTable()->font()).horizontalAdvance(wide));

        // A stage key passed as the state is shown translated in the state column, which gives
        // that column a text much wider than its usual words.
        panel.updateTask(QStringLiteral("t250"), QStringLiteral("converting translated dwg"), 90, QString(), -1);
        QCOMPARE(cell(panel, 250, 2), wide);
        // The width may settle only after further events, so this check and the ones below retry
        // instead of reading it once.
        QTRY_VERIFY(header->sectionSize(2) > QFontMetrics(panel.taskTable()->font()).horizontalAdvance(wide));
        panel.updateTask(QStringLiteral("t250"), QStringLiteral("pending"), 90, QString(), -1);
        QTRY_COMPARE(header->sectionSize(2), narrow);

        // Widens the column again just before clear(), so the last check shows that the width of a
        // removed row is not remembered.
        panel.updateTask(QStringLiteral("t299"), QStringLiteral("converting translated dwg"), 90, QString(), -1);
        QTRY_VERIFY(header->sectionSize(2) > narrow);
        panel.clear();
        panel.addTask(QStringLiteral("t"), QStringLiteral("f"), false);
        QTRY_COMPARE(header->sectionSize(2), narrow);
    }
};

// The test class is local to this source, so other code gets it as a QObject that the caller owns;
// QTest needs no more than that to find its slots.
std::unique_ptr<QObject> makeTaskPanelTest()
{
    return std::make_unique<TaskPanelTest>();
}

#include "tst_TaskPanel.moc"
