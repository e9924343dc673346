// A batch of N files through every transition of the checkpoint store:
// openOrCreate (merge of the plan), billing usage, translated output path,
// dispatch, task binding, running, committed output, settled billing, and a
// second openOrCreate that reconciles the finished run; at 1,250, 2,500 and
// 5,000 files to show the growth. Every transition is a transaction synced
// with synchronous = FULL: a shim under SQLite's default file system layer
// times every sync, and a commit hook counts the commits.
// Usage: bench_batch_checkpoint [FOLDER]   (default: a temp folder)

#include "batch/BatchCheckpointStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// --- sync-timing shim over the default VFS (resolved at run time from the
// SQLite library the Qt driver loaded, so the bench needs no link of its own)

sqlite3_vfs *g_real = nullptr;
// SQLite keeps the address of a registered file layer, so this object has to live as long as the
// process, which a local in installShim would not.
sqlite3_vfs g_shim;
// A single method table serves the files opened through the shim. It is filled on the first
// successful open, because a real method table can only be read from an open file.
sqlite3_io_methods g_io;
// The three counters run for the whole process and are never reset. runBatch reads them before and
// after its timed part and subtracts.
qint64 g_syncNs = 0;
qint64 g_syncs = 0;
qint64 g_commits = 0;

// SQLite handles a file as a pointer to base, so base must stay the first member for the casts in
// real() and shimOpen to hold. The default layer's own file object lies in the same allocation,
// directly behind this struct.
struct ShimFile
{
    sqlite3_file base;
    sqlite3_file *real;
};

sqlite3_file *real(sqlite3_file *file)
{
    return reinterpret_cast<ShimFile *>(file)->real;
}

// Only the time inside the default layer's sync is added. A failing sync is timed and counted too,
// and its result code goes back unchanged, so SQLite reacts as it would without the shim.
int shimSync(sqlite3_file *file, int flags)
{
    QElapsedTimer timer;
    timer.start();
    const int rc = real(file)->pMethods->xSync(real(file), flags);
    g_syncNs += timer.nsecsElapsed();
    ++g_syncs;
    return rc;
}

// Closing the inner file is enough: the memory of both objects is one block that SQLite allocated
// and frees itself.
int shimClose(sqlite3_file *file)
{
    return real(file)->pMethods->xClose(real(file));
}

// SQLite passes in a block of szOsFile bytes. The front becomes the ShimFile and the remainder is
// given to the default layer as its own file object, which is why installShim adds the two sizes
// together.
int shimOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *shim = reinterpret_cast<ShimFile *>(file);
    shim->real = reinterpret_cast<sqlite3_file *>(shim + 1);
    const int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    if (rc != SQLITE_OK || !shim->real->pMethods) {
        // With null methods SQLite treats the file as not open and will not call xClose on it.
        shim->base.pMethods = nullptr;
        return rc;
    }
    static bool ready = false;
    // Copying the first file's table also copies its version number, so SQLite does not call
    // methods that the default layer's version lacks.
    if (!ready) {
        // Forward everything; only sync and close are the shim's own.
        g_io = *shim->real->pMethods;
        g_io.xClose = shimClose;
        g_io.xSync = shimSync;
        // Each forwarder swaps the shim's pointer for the inner one; the default layer would
        // otherwise read its private fields out of the ShimFile header. It also looks up the
        // methods of that very file, so files with different real tables can share g_io.
        g_io.xRead = [](sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
        g_io.xWrite = [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); };
        g_io.xTruncate = [](sqlite3_file *f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
        g_io.xFileSize = [](sqlite3_file *f, sqlite3_int64 *s) { return real(f)->pMethods->xFileSize(real(f), s); };
        g_io.xLock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        g_io.xUnlock = [](sqlite3_file *f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        g_io.xCheckReservedLock = [](sqlite3_file *f, int *r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
        g_io.xFileControl = [](sqlite3_file *f, int op, void *a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
        g_io.xSectorSize = [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); };
        g_io.xDeviceCharacteristics = [](sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
        // WAL mode keeps its index in shared memory through the xShm calls, so the store's
        // database depends on these four being forwarded.
        g_io.xShmMap = [](sqlite3_file *f, int p, int s, int e, void volatile **m) { return real(f)->pMethods->xShmMap(real(f), p, s, e, m); };
        g_io.xShmLock = [](sqlite3_file *f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
        g_io.xShmBarrier = [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); };
        g_io.xShmUnmap = [](sqlite3_file *f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
        g_io.xFetch = [](sqlite3_file *f, sqlite3_int64 o, int n, void **p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
        g_io.xUnfetch = [](sqlite3_file *f, sqlite3_int64 o, void *p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
        ready = true;
    }
    shim->base.pMethods = &g_io;
    return rc;
}

// The library the driver plugin loaded (privately): the same instance.
template<typename F>
F symbol(const char *name)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The result, even a
    // null one, is kept for each function type F, so the Qt driver must be loaded before the first
    // call.
    static void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

bool installShim()
{
    // Loading the driver loads the SQLite library it uses.
    { QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-probe")); }
    // The braces above destroy the temporary QSqlDatabase first; removing a connection that still
    // has a live handle makes Qt warn that it is in use.
    QSqlDatabase::removeDatabase(QStringLiteral("bench-probe"));
    auto find = symbol<sqlite3_vfs *(*)(const char *)>("sqlite3_vfs_find");
    auto add = symbol<int (*)(sqlite3_vfs *, int)>("sqlite3_vfs_register");
    // A null name asks for the current default layer. This has to happen before the shim is
    // registered, or the shim would find itself and forward to itself.
    if (!find || !add || !(g_real = find(nullptr)))
        return false;
    // Copying the whole struct leaves operations such as delete and access pointing at the default
    // functions, along with the private data they expect. Only the name, file size and open call
    // differ.
    g_shim = *g_real;
    g_shim.zName = "bench-sync-timer";
    g_shim.szOsFile = int(sizeof(ShimFile)) + g_real->szOsFile;
    g_shim.xOpen = shimOpen;
    // The 1 makes the shim the default, so connections opened later without naming a file layer
    // pass through it.
    return add(&g_shim, 1) == SQLITE_OK;
}

// A commit hook belongs to one connection, so this is called for each run's store, after it has
// been opened.
bool countCommits(const BatchCheckpointStore &store)
{
    auto hook = symbol<void *(*)(sqlite3 *, int (*)(void *), void *)>("sqlite3_commit_hook");
    // The false stops Qt from opening the connection here if it is closed.
    const QVariant handle = QSqlDatabase::database(store.connectionName(), false).driver()->handle();
    if (!hook || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    // The variant holds a sqlite3 pointer and data() points at that pointer, hence the extra
    // dereference. The hook must return 0: any other value turns the commit into a rollback.
    hook(*static_cast<sqlite3 *const *>(handle.data()), [](void *) { ++g_commits; return 0; }, nullptr);
    return true;
}

// Totals for one batch size. The sync time is part of seconds, so main subtracts it to get the
// store's own cost.
struct Figures
{
    double seconds = 0;
    double syncSeconds = 0;
    qint64 commits = 0;
    qint64 syncs = 0;
    bool ok = true;
};

Figures runBatch(const QString &folder, int count)
{
    Figures figures;
    QDir().mkpath(folder + QStringLiteral("/in"));
    QDir().mkpath(folder + QStringLiteral("/out"));
    QList<BatchCheckpointPlanFile> plan;
    for (int i = 0; i < count; ++i) {
        const QString input = folder + QStringLiteral("/in/drawing-%1.dxf").arg(i, 5, 10, QLatin1Char('0'));
        const QString output = folder + QStringLiteral("/out/drawing-%1_cn.dxf").arg(i, 5, 10, QLatin1Char('0'));
        // The drawings and the outputs their tasks will write exist before
        // the clock starts: only the store is timed.
        for (const auto &[path, bytes] : {std::pair{input, QByteArray("0\nSECTION\n0\nEOF\n")},
                                          std::pair{output, QByteArray("translated")}}) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                figures.ok = false;
                return figures;
            }
        }
        plan.append({input, output, QFileInfo(input).fileName()});
    }
    BatchCheckpointStore store(folder + QStringLiteral("/batch-checkpoints.sqlite"));
    QString error;
    if (!store.ensureOpen(&error) || !countCommits(store)) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error));
        figures.ok = false;
        return figures;
    }
    const BatchCheckpointSpec spec = {QStringLiteral("cad"), QStringLiteral("bench-user"), folder + QStringLiteral("/in"),
                                      folder + QStringLiteral("/out"), QStringLiteral("zh-CN|replace|dxf"),
                                      QStringLiteral("{}")};
    const qint64 syncBefore = g_syncNs;
    const qint64 syncsBefore = g_syncs;
    const qint64 commitsBefore = g_commits;
    QElapsedTimer timer;
    timer.start();
    // Only the first failure is printed and recorded. The loop below then stops at its next test,
    // though the remaining calls for the current file still run.
    const auto check = [&](bool ok, const char *what, int i) {
        if (!ok && figures.ok) {
            std::fprintf(stderr, "%s of file %d failed: %s\n", what, i, qPrintable(error));
            figures.ok = false;
        }
    };
    const BatchCheckpointOpenResult run = store.openOrCreate(spec, plan);
    check(run.ok, "openOrCreate", -1);
    for (int i = 0; i < count && figures.ok; ++i) {
        const QString &input = plan[i].inputPath;
        const QString task = QStringLiteral("task-%1").arg(i);
        check(store.recordBillingUsage(run.batchId, input, BatchCheckpointStore::newOperationId(), 2, &error), "billing", i);
        check(store.updatePendingOutputPath(run.batchId, input, plan[i].outputPath, &error), "output path", i);
        check(store.markDispatching(run.batchId, input, &error), "dispatch", i);
        check(store.bindTask(run.batchId, input, task, &error), "bind", i);
        // From here on the calls find the file by task id instead of batch and input path, so
        // bindTask must come first.
        check(store.markRunning(task, &error), "running", i);
        check(store.markOutputCommitted(task, plan[i].outputPath, &error), "commit", i);
        check(store.markBillingResultForTask(task, BatchBillingState::Settled, QString(), &error), "settle", i);
    }
    const BatchCheckpointSummary summary = store.summary(run.batchId, &error);
    check(summary.committed == count && summary.pending == 0, "summary", -1);
    check(store.finalizeBatch(run.batchId, spec.accountScope, &error), "finalize", -1);
    // The batch is finalized by now, so the same plan must not be reported as resumed; that is
    // checked along with success.
    const BatchCheckpointOpenResult again = store.openOrCreate(spec, plan);
    check(again.ok && !again.resumed, "reopen", -1);
    figures.seconds += timer.nsecsElapsed() / 1e9;
    figures.syncSeconds = (g_syncNs - syncBefore) / 1e9;
    figures.syncs = g_syncs - syncsBefore;
    figures.commits = g_commits - commitsBefore;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A connection keeps the file layer it was opened with, so the shim must be in place before
    // runBatch opens a store.
    if (!installShim()) {
        std::fprintf(stderr, "cannot install the sync timer over SQLite's default file layer\n");
        return 1;
    }
    QTemporaryDir scratch;
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path();
    std::printf("batch checkpoint store, every transition of every file (synchronous = FULL, WAL) in %s\n",
                qPrintable(root));
    std::printf("%7s %10s %8s %8s %10s %14s %12s\n", "files", "total s", "commits", "syncs", "sync s",
                "total-sync s", "us/file");
    Figures largest;
    double firstPerFile = 0;
    for (const int count : {1250, 2500, 5000}) {
        const Figures figures = runBatch(root + QStringLiteral("/run-%1").arg(count), count);
        if (!figures.ok)
            return 1;
        // For example, 6 s in total with 4 s of syncing leaves 2 s; over 1,250 files that is 1,600
        // us per file. A steady figure across the three sizes means linear growth.
        const double rest = figures.seconds - figures.syncSeconds;
        const double perFile = rest / count * 1e6;
        if (firstPerFile == 0)
            firstPerFile = perFile;
        std::printf("%7d %10.2f %8lld %8lld %10.2f %14.2f %12.1f\n", count, figures.seconds,
                    static_cast<long long>(figures.commits), static_cast<long long>(figures.syncs),
                    figures.syncSeconds, rest, perFile);
        largest = figures;
    }
    const double rest = largest.seconds - largest.syncSeconds;
    std::printf("5,000 files apart from syncs: %.2f s (target: under 10 s); %lld commits, %.2f s syncing\n", rest,
                static_cast<long long>(largest.commits), largest.syncSeconds);
    // The exit status reflects only the largest run, with its sync time taken out, so a slow disk
    // alone does not fail the bench.
    return rest < 10.0 ? 0 : 1;
}
