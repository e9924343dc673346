// Moves the files of one run through their transitions, round after round,
// until it is killed. After each committed transition it prints a line.
// Usage: batch_checkpoint_crash_child <database> <input folder> <file count>

#include "batch/BatchCheckpointStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUuid>

#include <cstdio>

namespace {

// Reports one transition: its name on stdout when it went through, the error on stderr when not.
// The result is handed back so that calls can be chained with || and the first failure ends the
// program.
bool step(bool ok, const char *what, const QString &error)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(error));
        return false;
    }
    std::printf("%s\n", what);
    // Output to a pipe is buffered in blocks, and a kill would lose what is still in the buffer.
    // Flushing gets each line out before the next transition begins.
    std::fflush(stdout);
    return true;
}

// A short write counts as failure. The result of mkpath() needs no check, since open() fails when
// the folder is not there.
bool put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Returns 2 for wrong arguments and 1 for a failed step; the endless loop has no successful exit.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: batch_checkpoint_crash_child <database> <input folder> <file count>\n");
        return 2;
    }
    const QString folder = args[2];
    const int count = args[3].toInt();
    QList<BatchCheckpointPlanFile> plan;
    for (int i = 0; i < count; ++i) {
        const QString input = folder + QStringLiteral("/f%1.dxf").arg(i);
        // Inputs that exist are left alone: writing them again would change their modification
        // time, and the store would take them for changed files on the next start.
        if (!QFile::exists(input) && !put(input, QByteArrayLiteral("0\nEOF\n")))
            return 1;
        // With the folder /t/in, file 0 is /t/in/f0.dxf, its output /t/in_cn/f0_cn.dxf and its
        // relative path f0.dxf.
        plan.append({input, folder + QStringLiteral("_cn/f%1_cn.dxf").arg(i), QStringLiteral("f%1.dxf").arg(i)});
    }
    BatchCheckpointStore store(args[1]);
    const BatchCheckpointOpenResult run = store.openOrCreate(
        {QStringLiteral("cad"), QStringLiteral("user-1"), folder, folder + QStringLiteral("_cn"),
         QStringLiteral("crash"), QString()},
        plan);
    if (!step(run.ok, "open", run.error))
        return 1;
    QString error;
    for (;;) {
        for (const BatchCheckpointFile &file : store.files(run.batchId)) {
            const QString task = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The list is read anew each round. In later rounds the files stand committed and must
            // go back to pending before they can be dispatched again.
            if (file.workState != BatchWorkState::Pending
                && !step(store.markPending(run.batchId, file.inputPath, QString(), &error), "pending", error))
                return 1;
            if (!step(store.markDispatching(run.batchId, file.inputPath, &error), "dispatch", error)
                || !step(store.bindTask(run.batchId, file.inputPath, task, &error), "bind", error)
                || !step(store.markRunning(task, &error), "running", error))
                return 1;
            // The output is written before the commit is recorded, so a kill in between leaves a
            // finished file whose row still says running.
            put(file.outputPath, QByteArrayLiteral("translated"));
            if (!step(store.markOutputCommitted(task, file.outputPath, &error), "committed", error))
                return 1;
        }
    }
}
