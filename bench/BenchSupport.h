#pragma once

// Small helpers shared by the benchmark programs.

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

namespace BenchSupport {

// Wall time of a program run to completion, in seconds.
inline double runSeconds(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(program, args);
    process.waitForFinished(-1);
    if (output)
        *output = process.readAllStandardOutput();
    return timer.nsecsElapsed() / 1e9;
}

// The drawing named on the command line, or a ~100 MB one that
// gen_big_dxf.py writes into `scratch`; empty (with a message) when there is none.
inline QString bigDrawing(const QString &given, const QTemporaryDir &scratch)
{
    QString path = given;
    if (path.isEmpty()) {
        path = scratch.filePath(QStringLiteral("big.dxf"));
        const QString generator = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/gen_big_dxf.py");
        std::printf("generating %s ...\n", qPrintable(path));
        runSeconds(QStringLiteral("/usr/bin/python3"), {generator, path, QStringLiteral("100")});
    }
    if (QFileInfo(path).size() <= 0) {
        std::fprintf(stderr, "no input drawing at %s\n", qPrintable(path));
        return {};
    }
    return path;
}

} // namespace BenchSupport
