// The settings page's cache statistics over 10,000 cached DXF files, beside
// `find DIR -maxdepth 1 -name '*.dxf' -printf '%s\n'` summed in the same run
// (target: the statistics take at most 2x the find). Best of three each.

#include "BenchSupport.h"

#include "cad/dwg/OdaCacheStorage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

// Fills a cache folder, then lets the statistics and find count the same files in turn. The exit
// status depends on their agreement, not on the speed.
int main()
{
    constexpr int fileCount = 10000;
    QTemporaryDir scratch;
    const QString base = scratch.filePath(QStringLiteral("oda"));
    OdaCacheStorage storage(base, OdaCacheStorage::defaultLimitBytes);
    // QFile does not create missing folders, so the path has to exist before the first file is
    // opened.
    QDir().mkpath(storage.cachePath());
    const QByteArray body(2048, 'x');
    for (int i = 0; i < fileCount; ++i) {
        // The number is written in hex and filled with zeros to 64 characters, so the names differ
        // and have equal length: file 255 is 62 zeros followed by ff.
        QFile file(storage.cachePath() + QLatin1Char('/')
                   + QString::number(i, 16).rightJustified(64, QLatin1Char('0')) + QStringLiteral(".dxf"));
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size()) {
            std::fprintf(stderr, "cannot write the cache files\n");
            return 1;
        }
    }

    double statisticsBest = 1e9;
    double findBest = 1e9;
    qint64 statisticsBytes = 0;
    qint64 findBytes = 0;
    int counted = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        const OdaCacheStatistics stats = storage.statistics();
        statisticsBest = std::min(statisticsBest, timer.nsecsElapsed() / 1e9);
        statisticsBytes = stats.totalBytes;
        counted = stats.fileCount;

        timer.restart();
        QByteArray out;
        BenchSupport::runSeconds(QStringLiteral("find"),
                                 {storage.cachePath(), QStringLiteral("-maxdepth"), QStringLiteral("1"),
                                  QStringLiteral("-name"), QStringLiteral("*.dxf"), QStringLiteral("-printf"),
                                  QStringLiteral("%s\\n")},
                                 &out);
        findBytes = 0;
        // The output ends with a newline, so the last piece is empty and converts to 0. The
        // summing is inside the timing, as is the start of the process.
        for (const QByteArray &line : out.split('\n'))
            findBytes += line.toLongLong();
        findBest = std::min(findBest, timer.nsecsElapsed() / 1e9);
    }
    const double ratio = statisticsBest / findBest;
    std::printf("cache statistics over %d DXF files: %.1f ms (%lld bytes); find + sum: %.1f ms (%lld bytes); "
                "ratio %.2fx, target <= 2.00x%s\n",
                counted, statisticsBest * 1e3, static_cast<long long>(statisticsBytes), findBest * 1e3,
                static_cast<long long>(findBytes), ratio, ratio <= 2.0 ? "" : "  ABOVE TARGET");
    // Both sides must report the same bytes, 10,000 x 2048 = 20,480,000 when all is counted. A
    // ratio above the target is printed but does not fail the run.
    return counted == fileCount && statisticsBytes == findBytes ? 0 : 1;
}
