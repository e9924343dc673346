// The peak memory of whole Office tasks as a user runs them: `doctool office
// translate` (extraction, planning, translation against chat-standin over
// loopback TLS, repairs, review, write) in a child process of its own, its
// peak RSS read by wait4, beside 10x the package's largest part and 1 GiB.
// The tool's own start is measured the same way on a one-paragraph document,
// so that what the task adds stands beside it.
//
// usage: bench_office_task_memory [--mode replace|before|after] [FILE.docx|FILE.xlsx|FILE.pptx ...]
//        (without files: 250,000 distinct tiny cells, the 200,000-string workbook,
//        250,000 one-letter paragraphs and 28,000 paragraphs of 1,000 letters are generated)

#include "office/OoxmlPackage.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Child
{
    long peakKiB = -1;
    int status = -1;
};

// Runs `program` with `args`, its output discarded, and returns its peak RSS.
Child runMeasured(const QString &program, const QStringList &args)
{
    std::vector<QByteArray> bytes{program.toLocal8Bit()};
    for (const QString &arg : args)
        bytes.push_back(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &arg : bytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Child child;
    const pid_t pid = fork();
    if (pid < 0)
        return child;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv.front(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
        child.peakKiB = usage.ru_maxrss;
        child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return child;
}

// The uncompressed size of the package's largest entry, in bytes.
qint64 largestPart(const QString &path, QString *name)
{
    const OoxmlPackage package(path);
    qint64 largest = 0;
    for (const QString &entry : package.filePaths()) {
        const qint64 size = package.fileData(entry).size();
        if (size > largest) {
            largest = size;
            *name = entry;
        }
    }
    return largest;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString mode = QStringLiteral("after");
    if (args.size() >= 2 && args.first() == QLatin1String("--mode")) {
        mode = args.at(1);
        args = args.mid(2);
    }
    const QString bin = QCoreApplication::applicationDirPath();
    const QString doctool = bin + QStringLiteral("/doctool");
    QTemporaryDir scratch;
    if (args.isEmpty()) {
        args << BenchSupport::officePackage(QStringLiteral("tiny-xlsx"), scratch, 250000)
             << BenchSupport::officePackage(QStringLiteral("xlsx"), scratch)
             << BenchSupport::officePackage(QStringLiteral("tiny-docx"), scratch, 250000)
             << BenchSupport::officePackage(QStringLiteral("long-docx"), scratch, 28000);
    }
    const QString small = BenchSupport::officePackage(QStringLiteral("tiny-docx"), scratch, 1);

    // The loopback service every task talks to.
    QProcess service;
    service.start(bin + QStringLiteral("/chat-standin"), {});
    if (!service.waitForReadyRead(30000)) {
        std::fprintf(stderr, "chat-standin did not start\n");
        return 1;
    }
    const QJsonObject endpoint = QJsonDocument::fromJson(service.readLine()).object();
    qputenv("ZVK_BENCH_CHAT_KEY", "sk-bench-office-task-memory");
    const auto task = [&](const QString &input, const QString &output) {
        return runMeasured(doctool, {QStringLiteral("office"), QStringLiteral("translate"), QStringLiteral("--endpoint"),
                                     endpoint.value(QStringLiteral("baseUrl")).toString(), QStringLiteral("--key-env"),
                                     QStringLiteral("ZVK_BENCH_CHAT_KEY"), QStringLiteral("--ca-file"),
                                     endpoint.value(QStringLiteral("caFile")).toString(), QStringLiteral("--from"),
                                     QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh-CN"),
                                     QStringLiteral("--mode"), mode, QStringLiteral("--cache"),
                                     scratch.filePath(QStringLiteral("cache-%1.sqlite").arg(QFileInfo(input).fileName())),
                                     QStringLiteral("--overwrite"), input, output});
    };

    const Child start = task(small, scratch.filePath(QStringLiteral("small-out.docx")));
    if (start.status != 0) {
        std::fprintf(stderr, "doctool failed on a one-paragraph document (exit %d)\n", start.status);
        return 1;
    }
    const double startMiB = double(start.peakKiB) / 1024.0;
    std::printf("doctool office translate, mode %s, first run on an empty cache; the tool's own start "
                "(one paragraph): %.0f MiB\n",
                qPrintable(mode), startMiB);
    int status = 0;
    for (const QString &input : std::as_const(args)) {
        QString part;
        const qint64 partBytes = largestPart(input, &part);
        const QString output = scratch.filePath(QStringLiteral("out-") + QFileInfo(input).fileName());
        const Child run = task(input, output);
        const double peakMiB = double(run.peakKiB) / 1024.0;
        const double partMiB = double(partBytes) / kMiB;
        std::printf("%s: largest part %s %.1f MiB; peak RSS %.0f MiB = %.1fx the part (target <= 10x, and <= 1024 "
                    "MiB); over the tool's start %.0f MiB = %.1fx%s\n",
                    qPrintable(QFileInfo(input).fileName()), qPrintable(part), partMiB, peakMiB,
                    partMiB > 0 ? peakMiB / partMiB : 0.0, peakMiB - startMiB,
                    partMiB > 0 ? (peakMiB - startMiB) / partMiB : 0.0,
                    run.status == 0 ? "" : qPrintable(QStringLiteral(" (exit %1)").arg(run.status)));
        std::fflush(stdout);
        if (run.status != 0)
            status = 1;
    }
    service.closeWriteChannel();
    service.waitForFinished(30000);
    return status;
}
