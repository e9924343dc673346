// Parse speed and memory of the native DXF reader on a large generated
// drawing, against sha256sum of the same file (the one-pass floor).
//
// usage: bench_dxf_parse [FILE.dxf]   (without FILE, gen_big_dxf.py writes ~100 MB)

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


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString path = BenchSupport::bigDrawing(app.arguments().value(1), scratch);
    if (path.isEmpty())
        return 1;
    const qint64 size = QFileInfo(path).size();
    const long rssBefore = peakRssKiB();

    // Warm the page cache, then time the hash floor (best of three).
    QByteArray shaOutput;
    BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path}, &shaOutput);
    double shaSeconds = 1e9;
    for (int i = 0; i < 3; ++i)
        shaSeconds = qMin(shaSeconds, BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path}, &shaOutput));

    const NativeDxfParser parser;
    double parseSeconds = 1e9;
    ParseResult result;
    for (int i = 0; i < 3; ++i) {
        result = ParseResult(); // one result alive at a time
        QElapsedTimer timer;
        timer.start();
        result = parser.parseNativeDxf(path);
        parseSeconds = qMin(parseSeconds, timer.nsecsElapsed() / 1e9);
        if (!result.success) {
            std::fprintf(stderr, "parse failed: %s\n", qPrintable(result.errorMessage));
            return 1;
        }
    }
    qint64 textBytes = 0;
    for (const TextEntity &entity : result.entities)
        textBytes += entity.text.size() * qint64(sizeof(QChar));

    const double mb = size / 1e6;
    const QByteArray hex = result.indexedSha256.toHex();
    std::printf("file: %s (%.1f MB), %d texts (%.1f MB of text), %lld segments\n", qPrintable(path), mb,
                result.entityCount, textBytes / 1e6, static_cast<long long>(result.axisSegments.size()));
    std::printf("parse: %.3f s, %.0f MB/s\n", parseSeconds, mb / parseSeconds);
    std::printf("sha256sum: %.3f s, %.0f MB/s\n", shaSeconds, mb / shaSeconds);
    std::printf("parse / sha256sum: %.2fx (target <= 2x)\n", parseSeconds / shaSeconds);
    std::printf("digest matches sha256sum: %s\n", shaOutput.startsWith(hex) ? "yes" : "NO");
    std::printf("peak RSS: %.1f MB (at start %.1f MB; budget 64 MB + %.1f MB of text)\n", peakRssKiB() / 1024.0,
                rssBefore / 1024.0, textBytes / 1e6);

    // One TEXT of 1,000,000 escapes, as pre-2007 drawings keep Chinese.
    QByteArray escapes = "0\nSECTION\n2\nENTITIES\n0\nTEXT\n5\n2A\n1\n";
    for (int i = 0; i < 1000000; ++i)
        escapes += (i % 2) ? "\\U+4E2D" : "\\M+5D6D0";
    escapes += "\n0\nENDSEC\n0\nEOF\n";
    QElapsedTimer escapeTimer;
    escapeTimer.start();
    const ParseResult escaped = parser.parseFromMemory(escapes);
    std::printf("1,000,000 escapes in one text: %.3f s (target < 1 s)%s\n", escapeTimer.nsecsElapsed() / 1e9,
                escaped.success && escaped.entityCount == 1 ? "" : " FAILED");
    return 0;
}
