/*
 * Builds a real main window around a scheduler that the tests drive by hand, and books tasks
 * straight into the checkpoint store, the billing controller and the window. open() has to succeed
 * first, since booking and the lookups go through the window. book() keeps each task's
 * configuration and checkpoint batch under the task id, and the later calls by id read them from
 * there. The row and log readers take their text from the task panel, so tests compare what a user
 * would see.
 */
#include "ResultsHarness.h"

#include "../cadrun/CadRunProbe.h"
#include "../cadrun/DemoSignIn.h"

#include "billing/control/TranslationBillingController.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "support/TestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QUuid>

// The controller is found in the window's object tree and lives no longer than the window, so the
// pointer must not be kept past it.
TelvoApp::TranslationBillingController *billingOf(MainWindow &window)
{
    return window.findChild<TelvoApp::TranslationBillingController *>();
}

ResultsHarness::ResultsHarness(TelvoCommerce::ICommerceBackend *backend) : m_backend(backend) {}

ResultsHarness::~ResultsHarness()
{
    // The window goes first, while all it works with still exists. Left to the members' own order,
    // the temporary folder, declared after the window, would be removed before it.
    window.reset();
}

// On failure the reason is written to *error, so the pointer must not be null.
bool ResultsHarness::open(QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    window = std::make_unique<MainWindow>(m_backend, nullptr);
    // The scheduler is set before sign-in and before any booking, so the window is already
    // listening when book() emits taskSubmitted.
    window->setScheduler(&scheduler);
    window->show();
    if (!signInDemo(*window, kResultsAccount)) {
        *error = QStringLiteral("demo did not sign in");
        return false;
    }
    return true;
}

QString ResultsHarness::book(const QString &name, const Task &task)
{
    const QString taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString input = inputPathOf(name);
    const QString output = outputPathOf(name);
    QDir().mkpath(QFileInfo(input).absolutePath());
    QDir().mkpath(QFileInfo(output).absolutePath());
    TestSupport::writeFile(input, "0\nEOF\n");
    TaskConfig config = window->makeTaskConfig(input, output, false);
    // The final output becomes a DWG beside the planned one, and the DXF is staged under the task
    // id in the run folder. For pump.dxf that gives out/pump.dwg and <task id>.dxf; output() then
    // returns the DWG path.
    if (task.deferredDwg) {
        config.cadOutputFormat = CadOutputFormat::Dwg;
        config.outputPath = QFileInfo(output).dir().filePath(QFileInfo(output).completeBaseName() + QStringLiteral(".dwg"));
        config.deferDwgOutput = true;
        config.deferredDxfPath = dir.filePath(taskId + QStringLiteral(".dxf"));
    }
    m_configs.insert(taskId, config);

    CadRunProbe probe(*window);
    BatchCheckpointStore &store = window->checkpoints();
    if (task.checkpoint) {
        // A name outside the current run opens a run of its own, which replaces batchId and the
        // active batch. Tests that need several files in one run therefore call openRun() with all
        // of them first.
        if (!m_runFiles.contains(name))
            openRun({name});
        // Kept for each task because batchId moves on when a later booking opens another run.
        m_batches.insert(taskId, batchId);
        // Usage is stored only for a real charge. With 0 units the task is still registered with
        // the controller below, but its checkpoint file carries no usage.
        if (task.units > 0)
            store.recordBillingUsage(batchId, config.inputPath, QStringLiteral("op-") + taskId, task.units);
        // The file is marked as dispatching before a task is bound to it. With bound set to false
        // it stays in that state until bind() is called.
        store.markDispatching(batchId, config.inputPath);
        if (task.bound)
            store.bindTask(batchId, config.inputPath, taskId);
    }
    if (task.units >= 0) {
        TelvoApp::TranslationBillingPreflight preflight;
        TelvoCommerce::UsageDescriptor usage;
        usage.operationId = task.operationId.isEmpty() ? QStringLiteral("op-") + taskId : task.operationId;
        usage.units = task.units;
        // The descriptor is stored under the controller's own form of the path, so the key does
        // not depend on how the path is spelled here.
        preflight.descriptors.insert(TelvoApp::TranslationBillingController::normalizedPath(config.inputPath), usage);
        billingOf(*window)->registerTask(taskId, config.inputPath,
                                                                                    preflight);
    }
    probe.adoptTask(taskId, config, name, task.batch);
    // Comes last, when the checkpoint, the billing registration and the window's task record are
    // in place for the slots that react to it.
    Q_EMIT scheduler.taskSubmitted(taskId);
    return taskId;
}

void ResultsHarness::bind(const QString &taskId)
{
    window->checkpoints().bindTask(m_batches.value(taskId), input(taskId), taskId);
}

QString ResultsHarness::input(const QString &taskId) const
{
    return m_configs.value(taskId).inputPath;
}

QString ResultsHarness::output(const QString &taskId) const
{
    return m_configs.value(taskId).outputPath;
}

// Also writes the file the result speaks of, because a test may check that the output is on disk.
// Tasks with a deferred DWG pass their staged DXF path, as the default is the final output.
TaskResult ResultsHarness::completedResult(const QString &taskId, const QString &outputPath) const
{
    TaskResult result;
    result.taskId = taskId;
    result.status = TaskStatus::Completed;
    result.write.success = true;
    result.write.outputPath = outputPath.isEmpty() ? output(taskId) : outputPath;
    result.elapsedMs = 1200;
    TestSupport::writeFile(result.write.outputPath, "0\nEOF\n");
    return result;
}

QString ResultsHarness::userLog() const
{
    return window->drawingView()->taskPanel()->logEdit()->toPlainText();
}

// The account's task log file: every user line and every diagnostic line.
QString ResultsHarness::diagnosticLog() const
{
    return QString::fromUtf8(TestSupport::readFile(window->drawingView()->taskPanel()->logFilePath()));
}

// The first column shows only the first 8 characters of a task id, so that is all a row can be
// matched by. A cell that was never filled has no item, hence the check.
static int rowOf(QTableWidget *table, const QString &taskId)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == taskId.left(8))
            return row;
    }
    return -1;
}

// A missing row or cell reads as an empty string, so a test fails on the comparison instead of on
// a null pointer.
static QString cell(QTableWidget *table, const QString &taskId, int column)
{
    const int row = rowOf(table, taskId);
    return row < 0 || !table->item(row, column) ? QString() : table->item(row, column)->text();
}

QString ResultsHarness::rowState(const QString &taskId) const
{
    return cell(window->drawingView()->taskPanel()->taskTable(), taskId, 2);
}

QString ResultsHarness::rowStage(const QString &taskId) const
{
    return cell(window->drawingView()->taskPanel()->taskTable(), taskId, 4);
}

int ResultsHarness::rowProgress(const QString &taskId) const
{
    return window->drawingView()->taskPanel()->taskProgress(taskId);
}

// Returns a copy of the file's present state, so it has to be called again after each step. A task
// booked without a checkpoint has no batch here and gives a default file.
BatchCheckpointFile ResultsHarness::checkpointFile(const QString &taskId)
{
    for (const BatchCheckpointFile &file : window->checkpoints().files(m_batches.value(taskId))) {
        if (file.inputPath == input(taskId))
            return file;
    }
    return {};
}

void ResultsHarness::openRun(const QStringList &names)
{
    QList<BatchCheckpointPlanFile> plan;
    for (const QString &name : names) {
        QDir().mkpath(QFileInfo(inputPathOf(name)).absolutePath());
        TestSupport::writeFile(inputPathOf(name), "0\nEOF\n");
        plan.append({inputPathOf(name), outputPathOf(name), name});
    }
    BatchCheckpointSpec spec;
    spec.kind = QStringLiteral("cad");
    spec.accountScope = QString::fromLatin1(kResultsAccount);
    spec.sourceRoot = dir.filePath(QStringLiteral("in"));
    spec.outputRoot = dir.filePath(QStringLiteral("out"));
    // The counter makes each run's fingerprint differ, so openOrCreate() has no earlier run of
    // this harness with the same specification to take up.
    spec.configFingerprint = window->cadBatchConfigFingerprint() + QString::number(++m_runs);
    batchId = window->checkpoints().openOrCreate(spec, plan).batchId;
    m_runFiles = names;
    CadRunProbe(*window).setActiveBatch(batchId);
}

QString ResultsHarness::inputPathOf(const QString &name) const
{
    // A name may contain subfolders, which then appear under both in and out; the callers create
    // them before writing.
    return QDir(dir.filePath(QStringLiteral("in"))).filePath(name);
}

QString ResultsHarness::outputPathOf(const QString &name) const
{
    return QDir(dir.filePath(QStringLiteral("out"))).filePath(name);
}
