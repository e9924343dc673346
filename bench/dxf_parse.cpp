// Parse speed and memory of the native DXF reader on the geometry-heavy and
// the text-dense benchmark drawings, against sha256sum of the same file (the
// one-pass floor) and Debian's python3-ezdxf readfile (the peer).
//
// usage: bench_dxf_parse [GEOMETRY.dxf [TEXT_DENSE.dxf]]
//   without files, gen_big_dxf.py (~100 MB) and gen_text_dense_dxf.py
//   (~34 MB) write them into a scratch folder.
// Each drawing is parsed in a child process, so that its peak RSS is its own.
// Wall and CPU times are both printed: on a shared machine the CPU figures
// are the ones that waiting for a core does not inflate.

#include "cad/dxf/NativeDxfParser.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child: best of three parses of one file; prints one line of figures.
int measure(const QString &path)
{
    const long rssBefore = peakRssKiB();
    const NativeDxfParser parser;
    double parseSeconds = 1e9;
    double parseCpuSeconds = 1e9;
    // The first parse pays what a fresh process pays (first-touch page
    // faults, a cold allocator), as `cadtool apply` does.
    double firstSeconds = 0.0;
    double firstCpuSeconds = 0.0;
    ParseResult result;
    for (int i = 0; i < 3; ++i) {
        result = ParseResult(); // one result alive at a time
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = BenchSupport::processCpuSeconds();
        result = parser.parseNativeDxf(path);
        const double cpu = BenchSupport::processCpuSeconds() - cpuStart;
        const double wall = timer.nsecsElapsed() / 1e9;
        if (i == 0) {
            firstSeconds = wall;
            firstCpuSeconds = cpu;
        }
        parseCpuSeconds = qMin(parseCpuSeconds, cpu);
        parseSeconds = qMin(parseSeconds, wall);
        if (!result.success) {
            std::fprintf(stderr, "parse failed: %s\n", qPrintable(result.errorMessage));
            return 1;
        }
    }
    qint64 textBytes = 0;
    for (const TextEntity &entity : result.entities)
        textBytes += entity.text.size() * qint64(sizeof(QChar));
    std::printf("%.6f %ld %ld %lld %d %lld %s %.6f %.6f %.6f\n", parseSeconds, peakRssKiB(), rssBefore,
                static_cast<long long>(textBytes), result.entityCount,
                static_cast<long long>(result.axisSegments.size()), result.indexedSha256.toHex().constData(),
                parseCpuSeconds, firstSeconds, firstCpuSeconds);
    return 0;
}

QString generated(const QString &given, const QTemporaryDir &scratch, const char *name, const char *script,
                  const QStringList &extra)
{
    if (!given.isEmpty())
        return given;
    const QString path = scratch.filePath(QLatin1String(name));
    std::printf("generating %s ...\n", qPrintable(path));
    std::fflush(stdout);
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             QStringList{QString::fromUtf8(ZVK_BENCH_DIR) + QLatin1Char('/') + QLatin1String(script),
                                         path} + extra);
    return path;
}

// Seconds of ezdxf.readfile alone (interpreter start-up left out); < 0 when
// python3-ezdxf is missing.
double ezdxfSeconds(const QString &path)
{
    QByteArray out;
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral("-c"),
                              QStringLiteral("import sys, time, ezdxf\n"
                                             "t = time.perf_counter()\n"
                                             "ezdxf.readfile(sys.argv[1])\n"
                                             "print(time.perf_counter() - t)\n"),
                              path},
                             &out);
    bool ok = false;
    const double seconds = out.trimmed().toDouble(&ok);
    return ok ? seconds : -1.0;
}

bool report(const char *label, const QString &path, bool withPeer)
{
    const qint64 size = QFileInfo(path).size();
    if (size <= 0) {
        std::fprintf(stderr, "no input drawing at %s\n", qPrintable(path));
        return false;
    }
    // Warm the page cache, then time the hash floor (best of three).
    QByteArray shaOutput;
    BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path}, &shaOutput);
    double shaSeconds = 1e9;
    double shaCpuSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        shaSeconds = qMin(shaSeconds, BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path}, &shaOutput));
        shaCpuSeconds = qMin(shaCpuSeconds, BenchSupport::runCpuSeconds(QStringLiteral("sha256sum"), {path}));
    }

    QByteArray childOutput;
    BenchSupport::runSeconds(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), path},
                             &childOutput);
    const QList<QByteArray> f = childOutput.trimmed().split(' ');
    if (f.size() != 10) {
        std::fprintf(stderr, "measuring %s failed\n", qPrintable(path));
        return false;
    }
    const double parseSeconds = f[0].toDouble();
    const double peakMb = f[1].toLong() / 1024.0;
    const double startMb = f[2].toLong() / 1024.0;
    const double textMb = f[3].toLongLong() / 1e6;
    const double mb = size / 1e6;

    std::printf("%s: %s (%.1f MB), %s texts (%.1f MB of text), %s segments\n", label, qPrintable(path), mb,
                f[4].constData(), textMb, f[5].constData());
    std::printf("  parse: %.3f s, %.0f MB/s; sha256sum: %.3f s, %.0f MB/s\n", parseSeconds, mb / parseSeconds,
                shaSeconds, mb / shaSeconds);
    std::printf("  parse / sha256sum: %.2fx (target <= 2x)%s\n", parseSeconds / shaSeconds,
                parseSeconds / shaSeconds <= 2.0 ? "" : "  ABOVE TARGET");
    const double parseCpu = f[7].toDouble();
    std::printf("  CPU time: parse %.3f s, sha256sum %.3f s: %.2fx (target <= 2x)%s\n", parseCpu, shaCpuSeconds,
                parseCpu / shaCpuSeconds, parseCpu / shaCpuSeconds <= 2.0 ? "" : "  ABOVE TARGET");
    std::printf("  first parse in a fresh process: %.3f s wall, %.3f s CPU (%.2fx sha256sum's CPU)\n",
                f[8].toDouble(), f[9].toDouble(), f[9].toDouble() / shaCpuSeconds);
    std::printf("  digest matches sha256sum: %s\n", shaOutput.startsWith(f[6]) ? "yes" : "NO");
    std::printf("  peak RSS: %.1f MB (at start %.1f MB; budget 64 MB + %.1f MB of text = %.1f MB)%s\n", peakMb,
                startMb, textMb, 64.0 + textMb, peakMb <= 64.0 + textMb ? "" : "  ABOVE BUDGET");
    if (withPeer) {
        const double peer = ezdxfSeconds(path);
        if (peer > 0)
            std::printf("  peer ezdxf readfile: %.2f s = %.1fx our parse (we must stay faster)\n", peer,
                        peer / parseSeconds);
        else
            std::printf("  peer ezdxf readfile: not measured (python3-ezdxf missing)\n");
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--measure"))
        return measure(args.value(1));
    const bool withPeer = !args.contains(QStringLiteral("--no-peer"));
    QStringList files = args;
    files.removeAll(QStringLiteral("--no-peer"));

    QTemporaryDir scratch;
    const QString geometry =
        generated(files.value(0), scratch, "big.dxf", "gen_big_dxf.py", {QStringLiteral("100")});
    const QString textDense = generated(files.value(1), scratch, "text_dense.dxf", "gen_text_dense_dxf.py", {});
    if (!report("geometry-heavy", geometry, withPeer) || !report("text-dense", textDense, withPeer))
        return 1;

    // One TEXT of 1,000,000 escapes, as pre-2007 drawings keep Chinese.
    QByteArray escapes = "0\nSECTION\n2\nENTITIES\n0\nTEXT\n5\n2A\n1\n";
    for (int i = 0; i < 1000000; ++i)
        escapes += (i % 2) ? "\\U+4E2D" : "\\M+5D6D0";
    escapes += "\n0\nENDSEC\n0\nEOF\n";
    QElapsedTimer escapeTimer;
    escapeTimer.start();
    const ParseResult escaped = NativeDxfParser().parseFromMemory(escapes);
    std::printf("1,000,000 escapes in one text: %.3f s (target < 1 s)%s\n", escapeTimer.nsecsElapsed() / 1e9,
                escaped.success && escaped.entityCount == 1 ? "" : " FAILED");
    return 0;
}
