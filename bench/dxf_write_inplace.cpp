// In-place write speed and memory of the replace-mode DXF writer on a large
// generated drawing with every text translated, against `cp` followed by
// `sha256sum` of the same file (the floor of one copy plus one hash); also
// `cadtool apply --mode replace` end to end against the same floor, and the
// peer: python3-ezdxf readfile + saveas of the same drawing.
//
// usage: bench_dxf_write_inplace [FILE.dxf]   (without FILE, gen_big_dxf.py writes ~100 MB;
// bench/gen_text_dense_dxf.py writes the text-dense one)

#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriter.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

// Measures what writing translations into a large drawing costs beyond copying and hashing that
// file. Copy and hash are timed first, then two kinds of parse, then the writer inside this
// process, then cadtool and ezdxf as separate programs. The ratios printed later divide by the
// copy-plus-hash times, so those must be measured first. One full parse feeds both the in-process
// writes and the id-to-text map handed to cadtool. Times keep the smallest round and memory keeps
// the largest. A failed parse or in-process write ends the run with exit code 1.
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
    double floorCpuSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        // Removing the old copy makes cp create a new file in each round instead of overwriting an
        // existing one.
        QFile::remove(copyPath);
        const double cp = BenchSupport::runSeconds(QStringLiteral("cp"), {path, copyPath});
        const double sha = BenchSupport::runSeconds(QStringLiteral("sha256sum"), {path});
        // The two parts are kept from the same round so that the printed sum adds up: 0.05 + 0.25
        // = 0.30 s beats 0.04 + 0.28 = 0.32 s, although its cp was slower.
        if (cp + sha < floorSeconds) {
            floorSeconds = cp + sha;
            cpSeconds = cp;
            shaSeconds = sha;
        }
        QFile::remove(copyPath);
        // CPU time comes from separate runs, so its best round need not be the one that gave the
        // best elapsed time.
        floorCpuSeconds = qMin(floorCpuSeconds, BenchSupport::runCpuSeconds(QStringLiteral("cp"), {path, copyPath})
                                                    + BenchSupport::runCpuSeconds(QStringLiteral("sha256sum"), {path}));
    }
    QFile::remove(copyPath);

    // Timed for the end-to-end split below (best of two): the parse that
    // `cadtool apply --mode replace` runs (no line segments, no text facts), and
    // the full one.
    double parseCpuSeconds = 1e9;
    double fullParseCpuSeconds = 1e9;
    NativeDxfParseOptions replaceParse;
    replaceParse.axisSegments = false;
    replaceParse.textFacts = false;
    for (int i = 0; i < 2; ++i) {
        double cpuStart = BenchSupport::processCpuSeconds();
        // The result lives until the end of the iteration, so freeing it counts in neither of the
        // two parse times.
        const ParseResult timed = NativeDxfParser(replaceParse).parseNativeDxf(path);
        parseCpuSeconds = qMin(parseCpuSeconds, BenchSupport::processCpuSeconds() - cpuStart);
        cpuStart = BenchSupport::processCpuSeconds();
        const ParseResult timedFull = NativeDxfParser().parseNativeDxf(path);
        fullParseCpuSeconds = qMin(fullParseCpuSeconds, BenchSupport::processCpuSeconds() - cpuStart);
    }
    // The writer gets this full parse, not the reduced one, and success is checked here before the
    // entities are used.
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
        // The prefix makes the new text longer than its source even for an empty string. "PUMP"
        // grows from 4 to 11 UTF-8 bytes: two three-byte characters, a space and the word.
        result.translatedText = QStringLiteral("译文 ") + entity.text;
        result.success = true;
        translatedBytes += result.translatedText.toUtf8().size();
        results.append(result);
    }

    const NativeDxfWriter writer;
    double writeSeconds = 1e9;
    double writeCpuSeconds = 1e9;
    WriteResult written;
    long rssBeforeWrite = 0;
    long peakDuringWrite = 0;
    for (int i = 0; i < 3; ++i) {
        QFile::remove(outputPath);
        // The baseline is read before the peak is reset, and both come before the timer starts, so
        // this bookkeeping stays out of the measured time.
        rssBeforeWrite = BenchSupport::statusKiB("VmRSS");
        // Without the reset, the high-water mark would still include the earlier parses and the
        // previous round, and the difference below would not describe this write.
        BenchSupport::resetPeakRss();
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = BenchSupport::processCpuSeconds();
        written = writer.writeAs(path, results, outputPath, parse);
        writeCpuSeconds = qMin(writeCpuSeconds, BenchSupport::processCpuSeconds() - cpuStart);
        writeSeconds = qMin(writeSeconds, timer.nsecsElapsed() / 1e9);
        // Growth is peak minus baseline, in KiB. Unlike the times it keeps the worst round, since
        // the largest need is what matters for memory.
        peakDuringWrite = qMax(peakDuringWrite, BenchSupport::statusKiB("VmHWM") - rssBeforeWrite);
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
    // A ratio of elapsed times: a 0.45 s write over a 0.30 s floor prints 1.50x.
    std::printf("write / (cp + sha256sum): %.2fx (target <= 2x)\n", writeSeconds / floorSeconds);
    std::printf("CPU time: write %.3f s, cp + sha256sum %.3f s: %.2fx (target <= 2x)\n", writeCpuSeconds,
                floorCpuSeconds, writeCpuSeconds / floorCpuSeconds);
    std::printf("output: %.1f MB\n", QFileInfo(outputPath).size() / 1e6);
    std::printf("peak RSS growth during the write: %.1f MB (file %.1f MB, new text %.1f MB)\n",
                peakDuringWrite / 1024.0, mb, translatedBytes / 1e6);

    // End to end: parse, write, one process, as a user runs it.
    QJsonObject map;
    // The object is keyed by entity id, so if two results shared an id the later text would
    // replace the earlier one.
    for (const TranslationResult &result : std::as_const(results))
        map.insert(result.id, result.translatedText);
    const QString mapPath = scratch.filePath(QStringLiteral("map.json"));
    QFile mapFile(mapPath);
    if (mapFile.open(QIODevice::WriteOnly))
        mapFile.write(QJsonDocument(map).toJson(QJsonDocument::Compact));
    // Closing flushes the buffered JSON to disk, which has to happen before cadtool opens the map
    // from another process.
    mapFile.close();
    // cadtool is taken from the directory of this benchmark's own executable, not from the search
    // path.
    const QString cadtool = QCoreApplication::applicationDirPath() + QStringLiteral("/cadtool");
    double applySeconds = 1e9;
    double applyCpuSeconds = 1e9;
    const QStringList applyArgs = {QStringLiteral("apply"), QStringLiteral("--mode"), QStringLiteral("replace"),
                                   QStringLiteral("--translations"), mapPath, path, outputPath};
    // A fresh process's first runs pay for cold caches: best of five.
    for (int i = 0; i < 5; ++i) {
        // The output path still holds the result of the in-process writer or of the previous run.
        // Removing it before both runs means the size test below sees what the last run wrote.
        QFile::remove(outputPath);
        applySeconds = qMin(applySeconds, BenchSupport::runSeconds(cadtool, applyArgs));
        QFile::remove(outputPath);
        applyCpuSeconds = qMin(applyCpuSeconds, BenchSupport::runCpuSeconds(cadtool, applyArgs));
    }
    // A missing file has size 0, so a last run that wrote nothing is flagged in the line, while
    // the exit code stays 0.
    std::printf("cadtool apply --mode replace: %.3f s = %.2fx (cp + sha256sum) (target <= 3x)%s\n", applySeconds,
                applySeconds / floorSeconds, QFileInfo(outputPath).size() > 0 ? "" : " (no output!)");
    std::printf("CPU time: cadtool apply --mode replace %.3f s = %.2fx (cp + sha256sum) (target <= 3x)\n",
                applyCpuSeconds, applyCpuSeconds / floorCpuSeconds);
    // The rest is a subtraction: 0.90 s for the whole command less 0.40 s parse and 0.20 s write
    // leaves 0.30 s. The three figures are minimums of different runs, so it is an estimate.
    std::printf("  of which parse %.3f s + in-place write %.3f s (CPU, both in a warm process); the rest "
                "(start-up, map, first-touch page faults, exit) %.3f s\n",
                parseCpuSeconds, writeCpuSeconds, applyCpuSeconds - parseCpuSeconds - writeCpuSeconds);
    std::printf("  (its parse leaves out the line segments and text facts: %.3f s against %.3f s for the full parse)\n",
                parseCpuSeconds, fullParseCpuSeconds);

    // Peer: python3-ezdxf reads and saves the same drawing.
    const double peerSeconds = BenchSupport::ezdxfReadSaveSeconds(path, scratch.filePath(QStringLiteral("ezdxf.dxf")));
    // A negative time signals that the peer run gave no figure, so the ratios are skipped and the
    // benchmark still ends normally.
    if (peerSeconds >= 0)
        std::printf("peer ezdxf readfile + saveas: %.3f s = %.1fx our in-place write, %.1fx our cadtool apply\n",
                    peerSeconds, peerSeconds / writeSeconds, peerSeconds / applySeconds);
    else
        std::printf("peer ezdxf readfile + saveas: failed or not installed\n");
    return 0;
}
