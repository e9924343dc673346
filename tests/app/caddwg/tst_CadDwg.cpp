// The folder run's converter work on the real window: the pre-conversion of
// DWG inputs with the scripted fake converter (and the stand-in), the
// deferred DWG output in runs of up to 20, the stop and the window's close.
// The real scheduler runs nothing here: the tests set the run state the
// queue and the result handlers would leave.
#include "CadDwgProbe.h"
#include "CadDwgTests.h"

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/DwgOutputQueue.h"
#include "cad/dwg/DwgTestHelpers.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <algorithm>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTableWidget>
#include <QTextEdit>
#include <QThreadPool>
#include <QtTest>

namespace {

using namespace DwgTestHelpers;

// The window as the process entry builds it on the offline backend, with a
// scheduler that is never handed a task.
struct DwgHarness
{
    Scheduler scheduler;
    std::unique_ptr<MainWindow> window;

    DwgHarness()
    {
        window = std::make_unique<MainWindow>(nullptr, nullptr);
        window->setScheduler(&scheduler);
        window->show();
        // Diagnostic lines go to the account's log file only.
        panel()->setAccountScope(QStringLiteral("caddwg-test"));
        QFile::remove(panel()->logFilePath());
    }
    ~DwgHarness()
    {
        // Pool jobs end before the next test opens the converter gates again.
        QThreadPool::globalInstance()->waitForDone();
    }

    TranslationTaskPanel *panel() const { return window->drawingView()->taskPanel(); }
    QString userLog() const { return panel()->logEdit()->toPlainText(); }
    QString diagnostics() const { return QString::fromUtf8(TestSupport::readFile(panel()->logFilePath())); }
    int rowOf(const QString &taskId) const
    {
        QTableWidget *table = panel()->taskTable();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0) && table->item(row, 0)->text() == taskId.left(8))
                return row;
        }
        return -1;
    }
    QString rowText(const QString &taskId, int column) const
    {
        const int row = rowOf(taskId);
        QTableWidget *table = panel()->taskTable();
        return row < 0 || !table->item(row, column) ? QString() : table->item(row, column)->text();
    }
    QString rowState(const QString &taskId) const { return rowText(taskId, 2); }
    QString rowStage(const QString &taskId) const { return rowText(taskId, 4); }
};

QStringList fileNames(const QList<BatchFileItem> &items)
{
    QStringList names;
    for (const BatchFileItem &item : items)
        names << QFileInfo(item.inputPath).fileName();
    return names;
}

} // namespace

class CadDwgTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::optional<ScopedCadServiceSettings> m_settings;
    QString m_runs;
    QString m_script;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    void script(const QJsonObject &files)
    {
        QJsonObject root;
        root.insert(QStringLiteral("log"), m_runs);
        root.insert(QStringLiteral("files"), files);
        QVERIFY(TestSupport::writeFile(m_script, QJsonDocument(root).toJson()));
    }
    // One line per converter run.
    int converterRuns() const
    {
        return int(QString::fromUtf8(TestSupport::readFile(m_runs)).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
    }
    // An input drawing of `bytes` bytes under in/, with its output under out/.
    BatchFileItem input(const QString &relative, int bytes)
    {
        BatchFileItem item;
        item.inputPath = path(QStringLiteral("in/") + relative);
        item.outputPath = path(QStringLiteral("out/") + relative);
        item.relativeInputPath = relative;
        QDir().mkpath(QFileInfo(item.inputPath).absolutePath());
        QDir().mkpath(QFileInfo(item.outputPath).absolutePath());
        TestSupport::writeFile(item.inputPath, QByteArray("AC1032").leftJustified(bytes, 'x'));
        return item;
    }
    // Translated DXF files staged in the work folder for `count` parked tasks;
    // their DWG destinations under out/. Returns the task ids.
    QStringList parkTasks(CadDwgProbe &probe, int count, const QString &prefix = QStringLiteral("task"))
    {
        const QString work = path(QStringLiteral("work"));
        QDir().mkpath(work);
        QDir().mkpath(path(QStringLiteral("out")));
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("%1%2-0000-4000-8000-000000000000").arg(prefix).arg(i, 3, 10, QLatin1Char('0'));
            const QString staged = QDir(work).filePath(id + QStringLiteral(".dxf"));
            TestSupport::writeFile(staged, smallDxf(QStringLiteral("drawing %1").arg(i).toUtf8()));
            probe.parkDeferredTask(id, staged, path(QStringLiteral("out/%1-%2.dwg").arg(prefix).arg(i)));
            ids << id;
        }
        return ids;
    }

    // Three drawings in three folders, the biggest first, handed to the
    // pre-conversion of a running folder batch.
    QList<BatchFileItem> startThreeDrawings(MainWindow &window, CadDwgProbe &probe)
    {
        const QList<BatchFileItem> items{input(QStringLiteral("b/big.dwg"), 3000),
                                         input(QStringLiteral("s/small.dwg"), 100),
                                         input(QStringLiteral("m/mid.dwg"), 2000)};
        probe.runFolderBatch(int(items.size()));
        window.cadRun().startPreconversion(items);
        return items;
    }
    // A converter run ends only by its cancel flag.
    static void noRunTimeLimits()
    {
        DwgConverterTimings t = DwgConverter::timings();
        t.runTimeoutMs = t.batchTimeoutOverrideMs = t.stableTimeoutMs = 3600000;
        installTimings(t);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
    }

    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_runs = path(QStringLiteral("runs.log"));
        m_script = path(QStringLiteral("script.json"));
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", path(QStringLiteral("base")).toUtf8());
        qputenv("ZVK_ODA_FILE_CONVERTER", fakeConverter().toUtf8());
        qputenv("ZVK_FAKE_ODA_SCRIPT", m_script.toUtf8());
        script({{QStringLiteral("*"), QJsonObject{}}});
        m_settings.emplace(roomySettings(fakeConverterTimings(100)));
    }

    void cleanup()
    {
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(openInputBatchCount(), 0);
        m_settings.reset();
        m_dir.reset();
    }

    // Inputs are converted smallest first, one converter run per folder, and
    // each joins the queue as soon as its snapshot is ready: the small
    // drawings wait for their preflight while the big one still converts.
    void preconversionFeedsTheQueueSmallestFirst()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        const QString release = path(QStringLiteral("release-big"));
        script({{QStringLiteral("big.dwg"), QJsonObject{{QStringLiteral("waitFile"), release}}},
                {QStringLiteral("*"), QJsonObject{}}});
        const QList<BatchFileItem> items = startThreeDrawings(*h.window, probe);

        QVERIFY(probe.preconversionActive());
        QVERIFY(h.userLog().contains(QStringLiteral("正在转换 3 个 DWG，图纸准备完成后会陆续开始翻译。")));
        const QHash<QString, QString> rows = probe.preflightTasks();
        QCOMPARE(rows.size(), 3);
        for (const BatchFileItem &item : items)
            QCOMPARE(h.rowStage(rows.value(QFileInfo(item.inputPath).absoluteFilePath())),
                     QStringLiteral("正在等待批量转换"));

        QTRY_COMPARE_WITH_TIMEOUT(fileNames(probe.queue()), (QStringList{"small.dwg", "mid.dwg"}), TestSupport::kEventWaitMs);
        QVERIFY(probe.preconversionActive());
        QVERIFY(TestSupport::writeFile(release, "go"));
        QTRY_VERIFY_WITH_TIMEOUT(!probe.preconversionActive(), TestSupport::kEventWaitMs);

        QCOMPARE(fileNames(probe.queue()), (QStringList{"small.dwg", "mid.dwg", "big.dwg"}));
        QCOMPARE(converterRuns(), 3);
        QCOMPARE(probe.snapshotLeaseCount(), 3);
        for (const BatchFileItem &item : items) {
            const QString absolute = QFileInfo(item.inputPath).absoluteFilePath();
            QVERIFY(isCompleteAsciiDxf(probe.snapshotPaths().value(absolute)));
            QCOMPARE(h.rowStage(rows.value(absolute)), QStringLiteral("图纸转换完成，等待精确计费"));
        }
        QVERIFY(!probe.hasPreconversionCancel());
        QVERIFY(h.userLog().contains(QStringLiteral("文件夹输入转换阶段已完成。")));
        const QString diagnostics = h.diagnostics();
        QVERIFY2(diagnostics.contains(QStringLiteral("ODA directory input started with 3 drawing(s), 0.0 MB.")),
                 qPrintable(diagnostics));
        QVERIFY(diagnostics.contains(QStringLiteral("ODA input batch confirmed: 1/1 usable DXF snapshot(s) in ")));
        QVERIFY(diagnostics.contains(QStringLiteral("ODA directory input finished with 3 streamed snapshot(s)")));
        QVERIFY(diagnostics.contains(
            QStringLiteral("All CAD input conversions reached a terminal state; enabling deferred output.")));
        QCOMPARE(probe.endedFiles(), 0);
    }

    void conversionFailure_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<QString>("stage");
        QTest::newRow("dwg") << "plan.dwg" << false << "图纸批量转换失败";
        QTest::newRow("dxf") << "plan.dxf" << true << "ODA normalization unavailable; using compatible DXF reader";
    }

    // A DWG the converter cannot read ends its file with a conversion
    // failure; a DXF goes on to the queue for the native reader.
    void conversionFailure()
    {
        QFETCH(QString, name);
        QFETCH(bool, queued);
        QFETCH(QString, stage);
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")}}}});
        // Nothing comes: each converter run is waited for its whole time.
        DwgConverterTimings t = DwgConverter::timings();
        t.batchTimeoutOverrideMs = t.stableTimeoutMs = 1000;
        t.directoryExitGraceMs = 500;
        installTimings(t);
        const BatchFileItem item = input(QStringLiteral("f/") + name, 200);
        probe.runFolderBatch(1);
        h.window->cadRun().startPreconversion({item});
        const QString row = probe.preflightTasks().value(QFileInfo(item.inputPath).absoluteFilePath());
        QTRY_VERIFY_WITH_TIMEOUT(!probe.preconversionActive(), 60000);

        QCOMPARE(probe.queue().size(), queued ? 1 : 0);
        QCOMPARE(h.rowStage(row), stage);
        QCOMPARE(probe.endedFiles(), queued ? 0 : 1);
        QCOMPARE(probe.failedFiles(), queued ? 0 : 1);
        QCOMPARE(probe.failureNotes(), queued ? 0 : 1);
        QCOMPARE(h.userLog().contains(QStringLiteral("f/%1 转换失败：").arg(name)), !queued);
        if (!queued) {
            // The user reads the cause in Chinese; the converter's English stays in the diagnostics.
            const QString log = h.userLog();
            const QString reason = log.mid(log.indexOf(QStringLiteral("转换失败：")) + 5).section(QLatin1Char('\n'), 0, 0);
            QVERIFY2(std::any_of(reason.cbegin(), reason.cend(),
                                 [](QChar c) { return c.script() == QChar::Script_Han; }),
                     qPrintable(reason));
            QVERIFY(!reason.contains(QLatin1String("ODA "), Qt::CaseSensitive));
            QVERIFY(h.diagnostics().contains(QStringLiteral("f/%1: ").arg(name)));
        }
        QCOMPARE(h.diagnostics().contains(
                     QStringLiteral("f/%1 will use the native code-page-aware DXF reader: ").arg(name)),
                 queued);
    }

    void preconversionLogCountsByKind_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("line");
        QTest::newRow("DXF only") << QStringList{QStringLiteral("a/one.dxf"), QStringLiteral("b/two.dxf")}
                                  << QStringLiteral("正在规范化 2 个 DXF，图纸准备完成后会陆续开始翻译。");
        QTest::newRow("mixed") << QStringList{QStringLiteral("a/one.dwg"), QStringLiteral("b/two.dxf"),
                                              QStringLiteral("c/three.DWG")}
                               << QStringLiteral("正在转换 2 个 DWG 并规范化 1 个 DXF，图纸准备完成后会陆续开始翻译。");
    }

    // The pre-conversion's log line names the DWG it converts and the DXF
    // it normalises, never a DXF as DWG.
    void preconversionLogCountsByKind()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, line);
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        QList<BatchFileItem> items;
        for (const QString &name : std::as_const(names))
            items << input(name, 200);
        probe.runFolderBatch(int(items.size()));
        h.window->cadRun().startPreconversion(items);
        QVERIFY2(h.userLog().contains(line), qPrintable(h.userLog()));
        QTRY_VERIFY_WITH_TIMEOUT(!probe.preconversionActive(), 60000);
    }

    void outputRunStarts_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<bool>("queueBusy");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<int>("taken");
        QTest::newRow("19 wait while files are queued") << 19 << true << false << 0;
        QTest::newRow("the 20th starts a run") << 20 << true << false << 20;
        QTest::newRow("25 wait: a run of 20") << 25 << true << false << 20;
        QTest::newRow("a drained batch starts any size") << 3 << false << false << 3;
        QTest::newRow("a pause starts one") << 1 << true << true << 1;
    }

    // Outputs gather to 20 per converter run unless the batch has nothing
    // else to do; a run converts every staged drawing it took.
    void outputRunStarts()
    {
        QFETCH(int, waiting);
        QFETCH(bool, queueBusy);
        QFETCH(bool, paused);
        QFETCH(int, taken);
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("dwg")}}}});
        probe.runFolderBatch(waiting + 1);
        probe.setPreflightActive(queueBusy);
        probe.setPausedForBalance(paused);
        probe.setOutputBatchOpen(true);
        DwgConverter::beginOutputBatchPipeline();
        const QStringList ids = parkTasks(probe, waiting);

        h.window->cadRun().dispatchDeferredOutputs();
        QCOMPARE(probe.outputsInFlight().size(), taken);
        QCOMPARE(probe.deferredOrder(), ids.mid(taken));

        QTRY_VERIFY_WITH_TIMEOUT(probe.outputsInFlight().isEmpty(), 60000);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(converterRuns(), taken > 0 ? 1 : 0);
        for (int i = 0; i < waiting; ++i) {
            const bool converted = i < taken;
            QCOMPARE(isValidDwgArtifact(path(QStringLiteral("out/task-%1.dwg").arg(i))), converted);
            QCOMPARE(QFileInfo::exists(path(QStringLiteral("work/%1.dxf").arg(ids.at(i)))), !converted);
            QCOMPARE(probe.parkedTasks().contains(ids.at(i)), !converted);
        }
        QCOMPARE(probe.deferredResultCount(), waiting - taken);
        DwgConverter::endOutputBatchPipeline();
    }

    // A drained batch of 45 outputs takes three converter runs: 20, 20, 5.
    void drainedBatchConvertsInRunsOfTwenty()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("dwg")}}}});
        probe.runFolderBatch(45);
        probe.setPreflightActive(false);
        probe.setOutputBatchOpen(true);
        DwgConverter::beginOutputBatchPipeline();
        parkTasks(probe, 45);
        h.window->cadRun().dispatchDeferredOutputs();
        QTRY_VERIFY_WITH_TIMEOUT(probe.deferredResultCount() == 0 && probe.outputsInFlight().isEmpty(), 120000);
        QCOMPARE(converterRuns(), 3);
        for (int i = 0; i < 45; ++i)
            QVERIFY(isValidDwgArtifact(path(QStringLiteral("out/task-%1.dwg").arg(i))));
        QCOMPARE(QDir(path(QStringLiteral("work"))).entryList(QDir::Files), QStringList());
        DwgConverter::endOutputBatchPipeline();
    }

    // An output run's time is shared evenly by its drawings: 3001 ms for
    // three drawings adds 1000 ms to each task's time.
    void outputRunTimeIsShared()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        probe.runFolderBatch(4);
        const QStringList ids = parkTasks(probe, 3);
        for (const QString &id : ids)
            probe.parkDeferredTask(id, path(QStringLiteral("work/%1.dxf").arg(id)),
                                   path(QStringLiteral("out/task-%1.dwg").arg(ids.indexOf(id))), 10);
        QList<DwgConversionResult> converted(3);
        for (DwgConversionResult &result : converted)
            result.success = true;
        probe.handleOutputResults(ids, converted, 3001);
        const QString diagnostics = h.diagnostics();
        QVERIFY2(diagnostics.contains(QStringLiteral(
                     "ODA directory output finished for 3 drawing(s) in 3001 ms; 0 translated DXF input(s) were hard-linked.")),
                 qPrintable(diagnostics));
        for (int i = 0; i < 3; ++i)
            QVERIFY(diagnostics.contains(QStringLiteral("Output written to %1 in 1010 ms")
                                             .arg(path(QStringLiteral("out/task-%1.dwg").arg(i)))));
    }

    // The stand-in writes no DWG: every drawing of a drained batch ends as a
    // translated DXF beside its DWG name with the warning that says so, and
    // the run's work folder is gone once nothing is left.
    void standInFallsBackToTranslatedDxf()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        qputenv("ZVK_ODA_FILE_CONVERTER", standIn().toUtf8());
        probe.runFolderBatch(2);
        probe.setPreflightActive(false);
        probe.setOutputBatchOpen(true);
        DwgConverter::beginOutputBatchPipeline();
        const QStringList ids = parkTasks(probe, 2);
        probe.setWorkFolder(path(QStringLiteral("work")));
        h.window->cadRun().dispatchDeferredOutputs();
        QTRY_VERIFY_WITH_TIMEOUT(!h.window->isCadRunActive(), 120000);

        for (int i = 0; i < ids.size(); ++i) {
            const QString fallback = path(QStringLiteral("out/task-%1.dxf").arg(i));
            QCOMPARE(TestSupport::readFile(fallback), smallDxf(QStringLiteral("drawing %1").arg(i).toUtf8()));
            QVERIFY(!QFileInfo::exists(path(QStringLiteral("out/task-%1.dwg").arg(i))));
            QCOMPARE(h.rowState(ids.at(i)), QStringLiteral("已完成"));
            QVERIFY(h.userLog().contains(QStringLiteral("DWG 未生成，已输出译文 DXF：task-%1.dxf").arg(i)));
        }
        // The batch report names the outputs that fell back.
        const TranslationCompletionReport report = h.window->completionOverlay()->report();
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Attention));
        QCOMPARE(report.title, QStringLiteral("已输出"));
        QCOMPARE(report.subtitle, QStringLiteral("翻译完成，部分文件已降级输出"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("work"))));
        QVERIFY(probe.workFolder().isEmpty());
        DwgConverter::endOutputBatchPipeline();
    }

    void outputEnds_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("inTheFallbacksPlace"); // "", "file", "directory"
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<QString>("kept");                // the file holding the translation afterwards
        QTest::addColumn<QString>("state");               // the task row's state at the end
        QTest::newRow("converted") << true << "" << false << "plan.dwg" << "已完成";
        QTest::newRow("not converted: a translated DXF") << false << "" << false << "plan.dxf" << "已完成";
        QTest::newRow("not converted: an older DXF is replaced") << false << "file" << false << "plan.dxf" << "已完成";
        QTest::newRow("not converted: a folder in the way") << false << "directory" << false << "" << "失败";
        QTest::newRow("stopping") << true << "" << true << "" << "已取消";
    }

    // The end of one deferred output: the staged DXF never outlives it, and
    // the translated DXF falls back next to the DWG without harming anything
    // that stands in its place.
    void outputEnds()
    {
        QFETCH(bool, success);
        QFETCH(QString, inTheFallbacksPlace);
        QFETCH(bool, stopping);
        QFETCH(QString, kept);
        QFETCH(QString, state);
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        probe.runFolderBatch(2);
        const QString staged = path(QStringLiteral("work/t1.dxf"));
        const QByteArray translation = smallDxf("translated");
        QVERIFY(TestSupport::writeFile(staged, translation));
        const QString destination = path(QStringLiteral("out/plan.dwg"));
        const QString fallback = path(QStringLiteral("out/plan.dxf"));
        QDir().mkpath(path(QStringLiteral("out")));
        if (success)
            QVERIFY(TestSupport::writeFile(destination, "AC1032 converted"));
        if (inTheFallbacksPlace == QLatin1String("file"))
            QVERIFY(TestSupport::writeFile(fallback, "an older translation"));
        if (inTheFallbacksPlace == QLatin1String("directory"))
            QVERIFY(TestSupport::writeFile(QDir(fallback).filePath(QStringLiteral("keep.txt")), "the user's"));
        const QString taskId = QStringLiteral("t1000000-0000-4000-8000-000000000000");
        probe.parkDeferredTask(taskId, staged, destination);
        if (stopping)
            h.window->requestStopCadTranslation();

        h.window->cadRun().completeDeferredOutput(taskId, success, success ? QString() : QStringLiteral("converter said no"),
                                            25);

        QVERIFY(!QFileInfo::exists(staged));
        QCOMPARE(probe.deferredResultCount(), 0);
        QVERIFY(!probe.parkedTasks().contains(taskId));
        if (kept == QLatin1String("plan.dxf"))
            QCOMPARE(TestSupport::readFile(fallback), translation);
        if (inTheFallbacksPlace == QLatin1String("directory")) {
            QVERIFY(QFileInfo(fallback).isDir());
            QCOMPARE(TestSupport::readFile(QDir(fallback).filePath(QStringLiteral("keep.txt"))),
                     QByteArray("the user's"));
        }
        QCOMPARE(h.rowState(taskId), state);
        QCOMPARE(h.userLog().contains(QStringLiteral("DWG 未生成，已输出译文 DXF：plan.dxf")),
                 kept == QLatin1String("plan.dxf"));
        if (inTheFallbacksPlace == QLatin1String("directory"))
            QCOMPARE(probe.failureReasons(),
                     QStringList{QStringLiteral("无法生成 DWG，且无法输出译文 DXF。converter said no")});
        if (!success && !stopping) {
            // Nothing half-written is left beside the output.
            QStringList left = QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Dirs
                                                                            | QDir::NoDotAndDotDot | QDir::Hidden);
            left.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".err")); }); // failure notes
            QVERIFY2(left == QStringList{QStringLiteral("plan.dxf")}, qPrintable(left.join(QLatin1Char(','))));
            QCOMPARE(h.diagnostics().contains(QStringLiteral("[t1000000] converter said no")), !kept.isEmpty());
        }
    }

    void stopCountsFilesThatNeverStart_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("underPreflight");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<int>("converting");
        QTest::addColumn<int>("added");
        QTest::newRow("3 queued, one under preflight") << 3 << true << false << 0 << 4;
        QTest::newRow("queued, preflight and pending") << 2 << true << true << 0 << 4;
        QTest::newRow("2 still converting, 1 queued") << 1 << false << false << 2 << 3;
        QTest::newRow("nothing left") << 0 << false << false << 0 << 0;
    }

    // A stop counts every file that will never start as cancelled and ended,
    // the files still in the pre-conversion among them.
    void stopCountsFilesThatNeverStart()
    {
        QFETCH(int, queued);
        QFETCH(bool, underPreflight);
        QFETCH(bool, pending);
        QFETCH(int, converting);
        QFETCH(int, added);
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        probe.runFolderBatch(queued + converting + 2);
        probe.setPreflightActive(underPreflight);
        QList<BatchFileItem> queue;
        for (int i = 0; i < queued; ++i)
            queue << input(QStringLiteral("q%1.dxf").arg(i), 10);
        probe.setQueue(queue);
        if (underPreflight)
            probe.setPreflightFile(input(QStringLiteral("preflight.dxf"), 10));
        if (pending)
            probe.setPendingFile(input(QStringLiteral("pending.dxf"), 10));
        QSet<QString> inputs;
        for (int i = 0; i < converting; ++i)
            inputs << path(QStringLiteral("in/c%1.dwg").arg(i));
        probe.setConverting(inputs);

        h.window->requestStopCadTranslation();

        QCOMPARE(probe.cancelledFiles(), added);
        QCOMPARE(probe.endedFiles(), added);
        QVERIFY(probe.queue().isEmpty());
        QVERIFY(!probe.preconversionActive());
        // A second stop while the first is in force counts nothing more.
        h.window->requestStopCadTranslation();
        QCOMPARE(probe.cancelledFiles(), added);
    }

    // A stop cancels the outputs still waiting for their converter run,
    // deletes their staged drawings and closes the output batch.
    void stopCancelsWaitingOutputs()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        probe.runFolderBatch(3);
        probe.setOutputBatchOpen(true);
        DwgConverter::beginOutputBatchPipeline();
        const QStringList waiting = parkTasks(probe, 2);

        h.window->requestStopCadTranslation();

        QVERIFY(probe.deferredOrder().isEmpty());
        QCOMPARE(probe.deferredResultCount(), 0);
        for (const QString &id : waiting) {
            QVERIFY(!QFileInfo::exists(path(QStringLiteral("work/%1.dxf").arg(id))));
            QVERIFY(!probe.parkedTasks().contains(id));
        }
        QCOMPARE(openOutputBatchCount(), 0);
        QCOMPARE(converterRuns(), 0);
    }

    // A stop during the pre-conversion ends the converter run at once: the
    // drawing it hangs on and the one after it never come back, and count as
    // cancelled with the one already queued.
    void stopEndsThePreconversion()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        noRunTimeLimits();
        script({{QStringLiteral("mid.dwg"), QJsonObject{{QStringLiteral("hang"), true}}},
                {QStringLiteral("*"), QJsonObject{}}});
        startThreeDrawings(*h.window, probe);
        QTRY_COMPARE_WITH_TIMEOUT(fileNames(probe.queue()), QStringList{"small.dwg"}, TestSupport::kEventWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(converterRuns(), 2, TestSupport::kEventWaitMs);

        h.window->requestStopCadTranslation();
        QCOMPARE(probe.cancelledFiles(), 3);
        QVERIFY(!probe.hasPreconversionCancel());
        // Far below the hour the hanging run would otherwise be allowed.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        QCoreApplication::processEvents();
        QCOMPARE(openInputBatchCount(), 0);
        QCOMPARE(converterRuns(), 2);
        QVERIFY(!h.window->isCadRunActive());
        QVERIFY(probe.queue().isEmpty());
    }

    // Closing the window ends a running pre-conversion, so the process does
    // not wait for the converter at exit.
    void closingEndsThePreconversion()
    {
        DwgHarness h;
        CadDwgProbe probe(*h.window);
        noRunTimeLimits();
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("hang"), true}}}});
        probe.runFolderBatch(1);
        h.window->cadRun().startPreconversion({input(QStringLiteral("h/hang.dwg"), 100)});
        QTRY_COMPARE_WITH_TIMEOUT(converterRuns(), 1, TestSupport::kEventWaitMs);
        QVERIFY(h.window->close());
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        QCOMPARE(openInputBatchCount(), 0);
    }
};

std::unique_ptr<QObject> makeCadDwgTest()
{
    return std::make_unique<CadDwgTest>();
}

#include "tst_CadDwg.moc"
