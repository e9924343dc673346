#pragma once

#include "app/window/MainWindow.h"
#include "cad/pipeline/Scheduler.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class QTableWidget;

namespace TelvoCommerce {
class ICommerceBackend;
} // namespace TelvoCommerce

// The main window with a scheduler that runs no task: the tests book tasks
// as an accepted submission does and emit the scheduler's signals
// themselves. Offline backend unless one is given; signed in as demo.
class ResultsHarness
{
public:
    explicit ResultsHarness(TelvoCommerce::ICommerceBackend *backend = nullptr);
    ~ResultsHarness();

    bool open(QString *error);

    struct Task
    {
        bool batch = false;
        bool checkpoint = true;
        qint64 units = -1;      // 0 or more: registered with the billing controller
        QString operationId;    // empty: one of the task's own
        bool deferredDwg = false;
        bool bound = true;      // false: the checkpoint file is left unbound (see bind())
    };
    // A checkpoint run of these files under the run folder, made the active
    // one; book() binds a listed file there, any other in a run of its own.
    void openRun(const QStringList &names);
    // A drawing copied into the run folder and its task booked; the task id.
    QString book(const QString &name, const Task &task);
    void bind(const QString &taskId);
    QString input(const QString &taskId) const;
    QString output(const QString &taskId) const;
    // What the scheduler reports for a task that wrote its output.
    TaskResult completedResult(const QString &taskId, const QString &outputPath = QString()) const;

    QString userLog() const;
    QString diagnosticLog() const;
    QString rowState(const QString &taskId) const;
    QString rowStage(const QString &taskId) const;
    int rowProgress(const QString &taskId) const;
    BatchCheckpointFile checkpointFile(const QString &taskId);

    Scheduler scheduler;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;
    QString batchId;

private:
    QString inputPathOf(const QString &name) const;
    QString outputPathOf(const QString &name) const;

    TelvoCommerce::ICommerceBackend *m_backend;
    QHash<QString, TaskConfig> m_configs;
    QHash<QString, QString> m_batches; // task id -> checkpoint batch
    QStringList m_runFiles;
    int m_runs = 0;
};

inline constexpr char kResultsAccount[] = "fake-user-1";
