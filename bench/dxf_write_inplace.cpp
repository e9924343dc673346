// In-place write speed and memory of the replace-mode DXF writer on a large
// generated drawing with every text translated, against `cp` followed by
// `sha256sum` of the same file (the floor of one copy plus one hash).
//
// usage: bench_dxf_write_inplace [FILE.dxf]   (without FILE, gen_big_dxf.py writes ~100 MB)

#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriter.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// One "VmHWM" (peak since the last reset) or "VmRSS" figure of this
// process, in KiB (Linux).
long statusKiB(const QByteArray &key)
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

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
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
    const QString copyPath = scratch.filePath(QStringLiteral("copy.dxf"));
    const QString outputPath = scratch.filePath(QStringLiteral("translated.dxf"));

    // Warm the page cache, then time the floor (best of three).
    BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path});
    double floorSeconds = 1e9;
    double cpSeconds = 0;
    double shaSeconds = 0;
    for (int i = 0; i < 3; ++i) {
        QFile::remove(copyPath);
        const double cp = BenchSupport::runSeconds(QStringLiteral("cp"), {path, copyPath});
        const double sha = BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path});
        if (cp + sha < floorSeconds) {
            floorSeconds = cp + sha;
            cpSeconds = cp;
            shaSeconds = sha;
        }
    }
    QFile::remove(copyPath);

    const ParseResult parse = NativeDxfParser().parseNativeDxf(path);
    if (!parse.success) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(parse.errorMessage));
        return 1;
    }
    QList<TranslationResult> results;
    results.reserve(parse.entities.size());
    qint64 translatedBytes = 0;
    for (const TextEntity &entity : parse.entities) {
        TranslationResult result;
        result.id = entity.id;
        result.translatedText = QStringLiteral("译文 ") + entity.text;
        result.success = true;
        translatedBytes += result.translatedText.toUtf8().size();
        results.append(result);
    }

    const NativeDxfWriter writer;
    double writeSeconds = 1e9;
    WriteResult written;
    long rssBeforeWrite = 0;
    long peakDuringWrite = 0;
    for (int i = 0; i < 3; ++i) {
        QFile::remove(outputPath);
        rssBeforeWrite = statusKiB("VmRSS");
        resetPeakRss();
        QElapsedTimer timer;
        timer.start();
        written = writer.writeAs(path, results, outputPath, parse);
        writeSeconds = qMin(writeSeconds, timer.nsecsElapsed() / 1e9);
        peakDuringWrite = qMax(peakDuringWrite, statusKiB("VmHWM") - rssBeforeWrite);
        if (!written.success) {
            std::fprintf(stderr, "write failed: %s\n", qPrintable(written.message));
            return 1;
        }
    }

    const double mb = size / 1e6;
    std::printf("file: %s (%.1f MB), %d texts translated (%.1f MB of new text), %d edits\n", qPrintable(path), mb,
                written.textsWritten, translatedBytes / 1e6, written.editsApplied);
    std::printf("in-place write: %.3f s, %.0f MB/s\n", writeSeconds, mb / writeSeconds);
    std::printf("cp: %.3f s + sha256sum: %.3f s = %.3f s\n", cpSeconds, shaSeconds, floorSeconds);
    std::printf("write / (cp + sha256sum): %.2fx (target <= 3x)\n", writeSeconds / floorSeconds);
    std::printf("output: %.1f MB\n", QFileInfo(outputPath).size() / 1e6);
    std::printf("peak RSS growth during the write: %.1f MB (file %.1f MB, new text %.1f MB)\n",
                peakDuringWrite / 1024.0, mb, translatedBytes / 1e6);
    return 0;
}
