// Planning a folder batch of documents: a generated tree of 10,000 files
// (docx, xlsx, pptx, pdf and others in 100 folders, half of the documents
// with an up-to-date output) planned by DocumentBatchPlanner, beside
// `find IN -type f` over the same tree in the same run. Best wall time of 5
// runs each, file system cache warm. Target: the plan takes at most 5x find.
// CPU times are printed beside (find's include starting the process).
//
// usage: bench_office_batch_plan

#include "office/DocumentBatchPlanner.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFiles = 10000;
constexpr int kFolders = 100;
constexpr int kRuns = 5;

bool writeFile(const QString &path, const QDateTime &modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
        return false;
    return file.setFileTime(modified, QFileDevice::FileModificationTime);
}

// The tree: folder f/g (f = i % 10, g = i % 100 / 10) holds file i. Every
// other document has its output, written after the source.
bool makeTree(const QString &in, const QString &out, int *documents, int *current)
{
    static const char *const suffixes[] = {"docx", "xlsx", "pptx", "pdf", "DOCX", "txt", "dxf"};
    const QDateTime source = QDateTime::currentDateTimeUtc().addSecs(-7200);
    const QDateTime later = source.addSecs(60);
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString relative = QStringLiteral("f%1/g%2").arg(folder % 10).arg(folder / 10);
        if (!QDir().mkpath(in + QLatin1Char('/') + relative) || !QDir().mkpath(out + QLatin1Char('/') + relative))
            return false;
    }
    for (int i = 0; i < kFiles; ++i) {
        const QString relative = QStringLiteral("f%1/g%2").arg(i % 10).arg(i % 100 / 10);
        const QString suffix = QLatin1String(suffixes[i % 7]);
        const QString stem = QStringLiteral("Document %1").arg(i);
        if (!writeFile(in + QLatin1Char('/') + relative + QLatin1Char('/') + stem + QLatin1Char('.') + suffix, source))
            return false;
        if (!DocumentBatchPlanner::isSupportedDocument(QStringLiteral("x.") + suffix))
            continue;
        ++*documents;
        if (*documents % 2 == 0)
            continue;
        ++*current;
        if (!writeFile(out + QLatin1Char('/') + relative + QLatin1Char('/') + stem + QStringLiteral("_cn.") + suffix,
                       later))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString in = QFileInfo(scratch.filePath(QStringLiteral("in"))).absoluteFilePath();
    const QString out = QFileInfo(scratch.filePath(QStringLiteral("out"))).absoluteFilePath();
    int documents = 0;
    int current = 0;
    if (!makeTree(in, out, &documents, &current)) {
        std::fprintf(stderr, "could not write the tree\n");
        return 1;
    }

    double plan = 1e9;
    double find = 1e9;
    double planCpu = 1e9;
    double findCpu = 1e9;
    DocumentBatchPlan last;
    for (int run = 0; run <= kRuns; ++run) { // run 0 warms the cache
        QElapsedTimer timer;
        const double cpu = BenchSupport::processCpuSeconds();
        timer.start();
        last = DocumentBatchPlanner::createPlan(in, out, QStringLiteral("en"), QStringLiteral("zh-CN"),
                                                DocumentTranslationMode::Replace);
        const double planned = timer.nsecsElapsed() / 1e9;
        const double plannedCpu = BenchSupport::processCpuSeconds() - cpu;
        const double foundCpu =
            BenchSupport::runCpuSeconds(QStringLiteral("find"), {in, QStringLiteral("-type"), QStringLiteral("f")});
        QByteArray listed;
        const double found = BenchSupport::runSeconds(QStringLiteral("find"), {in, QStringLiteral("-type"), QStringLiteral("f")},
                                                      &listed);
        if (run > 0) {
            plan = std::min(plan, planned);
            find = std::min(find, found);
            planCpu = std::min(planCpu, plannedCpu);
            findCpu = std::min(findCpu, foundCpu);
        }
        if (run == 0 && listed.count('\n') != kFiles) {
            std::fprintf(stderr, "find listed %lld files, expected %d\n", qlonglong(listed.count('\n')), kFiles);
            return 1;
        }
    }
    if (!last.ok || last.items.size() != documents - current || last.skippedExisting != current) {
        std::fprintf(stderr, "unexpected plan: %lld items, %d skipped (expected %d and %d)\n",
                     qlonglong(last.items.size()), last.skippedExisting, documents - current, current);
        return 1;
    }
    const double ratio = plan / find;
    std::printf("tree: %d files, %d documents, %d with an up-to-date output\n", kFiles, documents, current);
    std::printf("plan: %.1f ms   find -type f: %.1f ms   (best of %d)\n", plan * 1000, find * 1000, kRuns);
    std::printf("cpu: plan %.1f ms   find -type f %.1f ms   (%.2fx)\n", planCpu * 1000, findCpu * 1000, planCpu / findCpu);
    std::printf("plan / find (wall): %.2fx   target: at most 5x   %s\n", ratio, ratio <= 5.0 ? "OK" : "OVER");
    return ratio <= 5.0 ? 0 : 1;
}
