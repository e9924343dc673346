#pragma once

// Small helpers shared by the benchmark programs.

#include <QElapsedTimer>
#include <QFile>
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

// The peer: Debian's python3-ezdxf reads `input` and saves it as `output`;
// its wall time in seconds, or -1 when it wrote nothing.
inline double ezdxfReadSaveSeconds(const QString &input, const QString &output)
{
    const double seconds = runSeconds(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QStringLiteral("import sys, ezdxf; ezdxf.readfile(sys.argv[1]).saveas(sys.argv[2])"),
         input, output});
    return QFileInfo(output).size() > 0 ? seconds : -1;
}

// One "VmHWM" (peak since the last reset) or "VmRSS" figure of this
// process, in KiB (Linux); -1 when unknown.
inline long statusKiB(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key + ':')))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Restarts the VmHWM peak at the current RSS (Linux).
inline void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace BenchSupport
