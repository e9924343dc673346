// Multi-page scans rewritten by "doctool ocr rewrite" beside OCRmyPDF on the
// same file in the same run: peak RSS and wall time by page count.
//
// bench_ocr_pages [MODEL_DIR] [--pages=1,3,8,16] [--workers=N] [--doctool=PATH] [--no-peer] [--keep=DIR]
// generates four 300 dpi A4 pages once (gen_scan_set.py: clean, mild,
// framed, copier), joins them in turn into one N-page scan per count and
// prints
//   pages ours_s peer_s time_ratio ours_cpu_s ours_mb peer_mb rewritten verdict
// The targets: at most 800 MB peak RSS at every count, and at most 1.5x
// OCRmyPDF's wall time on 8 pages. --workers passes a fixed page-worker count
// (default: the rewriter's own choice); --no-peer leaves OCRmyPDF out. The
// peer runs with OMP_THREAD_LIMIT=1, as it runs Tesseract beside its own
// workers; ours runs without it. --keep copies our outputs (ours-N.pdf) into
// DIR, so two builds' outputs can be compared.

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>

#include <cstdio>

namespace {

// One program run measured by /usr/bin/time: wall and CPU seconds, peak RSS.
struct Measured
{
    double wall = 0;
    double cpu = 0;
    double peakMb = 0;
    int exitCode = -1;
};

Measured measured(const QString &program, const QStringList &args, bool ours)
{
    QTemporaryDir scratch;
    const QString times = scratch.filePath(QStringLiteral("time"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (ours)
        environment.remove(QStringLiteral("OMP_THREAD_LIMIT"));
    else
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/time"),
                  QStringList{QStringLiteral("-f"), QStringLiteral("%e %U %S %M"), QStringLiteral("-o"), times, program}
                      + args);
    process.waitForFinished(-1);
    process.readAllStandardOutput();
    Measured m;
    m.exitCode = process.exitCode();
    QFile file(times);
    if (!file.open(QIODevice::ReadOnly))
        return m;
    const QList<QByteArray> f = file.readAll().trimmed().split('\n').last().split(' ');
    if (f.size() == 4) {
        m.wall = f[0].toDouble();
        m.cpu = f[1].toDouble() + f[2].toDouble();
        m.peakMb = f[3].toDouble() / 1024.0;
    }
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString models = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models");
    QString doctool = QCoreApplication::applicationDirPath() + QStringLiteral("/doctool");
    QList<int> counts{1, 3, 8, 16};
    QString workers;
    bool peer = true;
    QString keep;
    for (const QString &a : args) {
        if (a == QLatin1String("--help")) {
            std::printf("bench_ocr_pages [MODEL_DIR] [--pages=1,3,8,16] [--workers=N] [--doctool=PATH] [--no-peer] "
                        "[--keep=DIR]\n");
            return 0;
        }
        if (a.startsWith(QLatin1String("--keep="))) {
            keep = a.mid(7);
        } else if (a.startsWith(QLatin1String("--pages="))) {
            counts.clear();
            for (const QString &n : a.mid(8).split(QLatin1Char(',')))
                counts << n.toInt();
        } else if (a.startsWith(QLatin1String("--workers="))) {
            workers = a.mid(10);
        } else if (a.startsWith(QLatin1String("--doctool="))) {
            doctool = a.mid(10);
        } else if (a == QLatin1String("--no-peer")) {
            peer = false;
        } else if (!a.startsWith(QLatin1Char('-'))) {
            models = a;
        }
    }

    QTemporaryDir scratch;
    const QString dir = scratch.path();
    const QStringList pages{QStringLiteral("clean-a4-300"), QStringLiteral("mild-a4-300"),
                            QStringLiteral("framed-a4-300"), QStringLiteral("copier-a4-300")};
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             QStringList{QStringLiteral(ZVK_BENCH_DIR) + QStringLiteral("/gen_scan_set.py"), dir}
                                 + pages);
    std::printf("pages\tours_s\tpeer_s\ttime_ratio\tours_cpu_s\tours_mb\tpeer_mb\trewritten\tverdict\n");
    bool held = true;
    for (const int n : counts) {
        if (n < 1)
            continue;
        const QString in = dir + QStringLiteral("/scan-%1.pdf").arg(n);
        QStringList parts;
        for (int i = 0; i < n; ++i)
            parts << dir + QLatin1Char('/') + pages[i % pages.size()] + QStringLiteral(".pdf");
        if (n == 1)
            QFile::copy(parts.front(), in);
        else
            BenchSupport::runSeconds(QStringLiteral("pdfunite"), parts + QStringList{in});
        QStringList ourArgs{QStringLiteral("ocr"), QStringLiteral("rewrite"), in,
                            dir + QStringLiteral("/ours-%1.pdf").arg(n), QStringLiteral("--models"), models,
                            QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                            QStringLiteral("zh-CN"), QStringLiteral("--overwrite")};
        if (!workers.isEmpty())
            ourArgs << QStringLiteral("--workers") << workers;
        const Measured o = measured(doctool, ourArgs, true);
        Measured p;
        if (peer)
            p = measured(QStringLiteral("ocrmypdf"),
                         {QStringLiteral("-q"), QStringLiteral("-l"), QStringLiteral("chi_sim+eng"), in,
                          dir + QStringLiteral("/peer-%1.pdf").arg(n)},
                         false);
        if (!keep.isEmpty()) {
            QDir().mkpath(keep);
            const QString kept = keep + QStringLiteral("/ours-%1.pdf").arg(n);
            QFile::remove(kept);
            QFile::copy(dir + QStringLiteral("/ours-%1.pdf").arg(n), kept);
        }
        const double ratio = p.wall > 0 ? o.wall / p.wall : 0;
        const bool ok = o.exitCode == 0 && o.peakMb <= 800 && (n != 8 || !peer || ratio <= 1.5);
        held = held && ok;
        std::printf("%d\t%.1f\t%.1f\t%.2f\t%.1f\t%.0f\t%.0f\t%d\t%s\n", n, o.wall, p.wall, ratio, o.cpu, o.peakMb,
                    p.peakMb, o.exitCode == 0 ? 1 : 0, ok ? "ok" : "MISSED");
        std::fflush(stdout);
    }
    std::printf("targets %s (peak RSS <= 800 MB at every count; <= 1.5x ocrmypdf's wall time on 8 pages)\n",
                held ? "held" : "MISSED");
    return 0;
}
