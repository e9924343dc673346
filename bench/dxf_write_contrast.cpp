// Append-mode bilingual write against the in-place write of the same large
// drawing: a table of 200,000 texts, each in a cell drawn with lines
// (about 400,000 LINE segments), plus one text with absurd coordinates and
// height. Also times the layout with only that text translated against
// only an ordinary one: the absurd text must cost no more.
//
// usage: bench_dxf_write_contrast [ROWS COLS [KEEP_DIR]]   (default 500 x 400;
// KEEP_DIR keeps the drawing and both outputs there)
//        bench_dxf_write_contrast --file FILE.dxf   (a given drawing, every text
// translated: append and prepend against the in-place write, peak RSS against
// the parse's, and the peer python3-ezdxf readfile + saveas)
//        bench_dxf_write_contrast --file FILE.dxf --once append|prepend|replace [OUT.dxf]
// (parse and one write, nothing else: for callgrind and perf; OUT keeps the
// output, to compare builds byte for byte)

#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/NativeCadContrastWriter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriter.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Generated
{
    QList<TranslationResult> results;
    QString ordinaryId;
    QString absurdId;
};

void pair(QByteArray &out, int code, const QByteArray &value)
{
    out += QByteArray::number(code);
    out += '\n';
    out += value;
    out += '\n';
}

Generated generate(const QString &path, int rows, int cols)
{
    Generated g;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return g;
    const double w = 40.0;
    const double h = 8.0;
    quint64 handle = 0x100;
    const auto next = [&handle] { return QByteArray::number(++handle, 16).toUpper(); };
    QByteArray out;
    pair(out, 0, "SECTION");
    pair(out, 2, "HEADER");
    pair(out, 9, "$ACADVER");
    pair(out, 1, "AC1027");
    pair(out, 9, "$HANDSEED");
    pair(out, 5, "FFFFFFF");
    pair(out, 0, "ENDSEC");
    pair(out, 0, "SECTION");
    pair(out, 2, "ENTITIES");
    const auto line = [&](double x1, double y1, double x2, double y2) {
        pair(out, 0, "LINE");
        pair(out, 5, next());
        pair(out, 100, "AcDbEntity");
        pair(out, 8, "GRID");
        pair(out, 100, "AcDbLine");
        pair(out, 10, QByteArray::number(x1));
        pair(out, 20, QByteArray::number(y1));
        pair(out, 30, "0");
        pair(out, 11, QByteArray::number(x2));
        pair(out, 21, QByteArray::number(y2));
        pair(out, 31, "0");
    };
    const auto text = [&](double x, double y, double height, const QByteArray &value) {
        const QByteArray id = next();
        pair(out, 0, "TEXT");
        pair(out, 5, id);
        pair(out, 100, "AcDbEntity");
        pair(out, 8, "TEXT");
        pair(out, 100, "AcDbText");
        pair(out, 10, QByteArray::number(x, 'g', 17));
        pair(out, 20, QByteArray::number(y, 'g', 17));
        pair(out, 30, "0");
        pair(out, 40, QByteArray::number(height, 'g', 17));
        pair(out, 1, value);
        return QString::fromLatin1(id);
    };
    static const char *words[] = {"Valve body", "Pipe support", "Section A-A", "Note", "Flange", "Gate valve"};
    static const char *translations[] = {"阀体", "管道支架", "剖面 A-A", "说明", "法兰", "闸阀"};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double x = c * w;
            const double y = r * h;
            line(x, y, x + w, y);
            line(x, y, x, y + h);
            if (r == rows - 1)
                line(x, y + h, x + w, y + h);
            if (c == cols - 1)
                line(x + w, y, x + w, y + h);
            const int k = (r * cols + c) % 6;
            const QString id = text(x + 1.0, y + 4.0, 2.5, QByteArray(words[k]) + ' ' + QByteArray::number(c));
            g.results.append(TranslationResult{id, QString(), QString::fromUtf8(translations[k]) + ' '
                                                   + QString::number(c), 1.0, true, QString(), QString()});
            if (g.ordinaryId.isEmpty())
                g.ordinaryId = id;
            if (out.size() > (1 << 22)) {
                file.write(out);
                out.clear();
            }
        }
    }
    g.absurdId = text(1e15, -1e15, 1e12, "Absurd label");
    g.results.append(TranslationResult{g.absurdId, QString(), QStringLiteral("荒谬标签"), 1.0, true, {}, {}});
    pair(out, 0, "ENDSEC");
    pair(out, 0, "EOF");
    file.write(out);
    return g;
}

TranslationResult only(const QList<TranslationResult> &results, const QString &id)
{
    for (const TranslationResult &result : results) {
        if (result.id == id)
            return result;
    }
    return {};
}


// Runs `work` once; its wall time in seconds and the peak RSS growth over
// the RSS before it, in MB.
template<typename Work>
double measured(Work work, double *peakMb)
{
    const long before = BenchSupport::statusKiB("VmRSS");
    BenchSupport::resetPeakRss();
    QElapsedTimer timer;
    timer.start();
    work();
    const double seconds = timer.nsecsElapsed() / 1e9;
    *peakMb = (BenchSupport::statusKiB("VmHWM") - before) / 1024.0;
    return seconds;
}

QList<TranslationResult> translateAll(const ParseResult &parse)
{
    QList<TranslationResult> results;
    results.reserve(parse.entities.size());
    for (const TextEntity &entity : std::as_const(parse.entities))
        results.append(TranslationResult{entity.id, entity.text, QStringLiteral("译文 ") + entity.text, 1.0, true, {}, {}});
    return results;
}

int profileOnce(const QString &path, const QString &modeName, const QString &keep)
{
    QTemporaryDir scratch;
    const ParseResult parse = NativeDxfParser().parseNativeDxf(path);
    if (!parse.success) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(parse.errorMessage));
        return 1;
    }
    const QList<TranslationResult> results = translateAll(parse);
    TaskConfig config;
    config.sourceLang = QStringLiteral("en");
    config.cadWriteMode = modeName == QLatin1String("prepend") ? CadWriteMode::Prepend : CadWriteMode::Append;
    QElapsedTimer timer;
    timer.start();
    const QString output = keep.isEmpty() ? scratch.filePath(QStringLiteral("out.dxf")) : keep;
    QFile::remove(output);
    if (modeName == QLatin1String("replace"))
        config.cadWriteMode = CadWriteMode::Replace;
    // Stage boundaries from the progress scale: layout, edits, copy, check, commit.
    double firstAt[5] = {-1, -1, -1, -1, -1};
    const auto stages = [&](qint64 done, qint64) {
        const int stage = done < 550000 ? 0 : done == 550000 ? 1 : done < 800000 ? 2 : done < 950000 ? 3 : 4;
        if (firstAt[stage] < 0)
            firstAt[stage] = timer.nsecsElapsed() / 1e9;
        return true;
    };
    const WriteResult written = modeName == QLatin1String("replace")
        ? NativeDxfWriter().writeAsWithConfig(path, results, output, parse, config, {})
        : NativeCadContrastWriter().writeAsWithConfig(path, results, output, parse, config, stages);
    if (modeName != QLatin1String("replace"))
        std::printf("  stages start at: edits %.3f s, copy %.3f s, check %.3f s, commit %.3f s\n", firstAt[1],
                    firstAt[2], firstAt[3], firstAt[4]);
    if (!written.success) {
        std::fprintf(stderr, "bilingual write failed: %s\n", qPrintable(written.message));
        return 1;
    }
    std::printf("%s: %.3f s (%d texts)\n", qPrintable(modeName), timer.nsecsElapsed() / 1e9, written.textsWritten);
    return 0;
}

int benchFile(const QString &path)
{
    QTemporaryDir scratch;
    ParseResult parse;
    double parseMb = 0;
    const double parseSeconds = measured([&] { parse = NativeDxfParser().parseNativeDxf(path); }, &parseMb);
    if (!parse.success) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(parse.errorMessage));
        return 1;
    }
    const QList<TranslationResult> results = translateAll(parse);
    std::printf("file: %s (%.1f MB), %d texts; parse %.3f s, peak RSS growth %.1f MB\n", qPrintable(path),
                QFileInfo(path).size() / 1e6, parse.entityCount, parseSeconds, parseMb);

    TaskConfig config;
    config.sourceLang = QStringLiteral("en");
    config.cadWriteMode = CadWriteMode::Replace;
    const QString output = scratch.filePath(QStringLiteral("out.dxf"));
    double inPlaceSeconds = 1e9;
    double inPlaceMb = 0;
    for (int i = 0; i < 2; ++i) {
        QFile::remove(output);
        WriteResult written;
        inPlaceSeconds = std::min(inPlaceSeconds, measured([&] {
            written = NativeDxfWriter().writeAsWithConfig(path, results, output, parse, config, {});
        }, &inPlaceMb));
        if (!written.success) {
            std::fprintf(stderr, "in-place write failed: %s\n", qPrintable(written.message));
            return 1;
        }
    }
    std::printf("in-place write: %.3f s, peak RSS growth %.1f MB\n", inPlaceSeconds, inPlaceMb);
    double appendSeconds = 0;
    for (const CadWriteMode mode : {CadWriteMode::Append, CadWriteMode::Prepend}) {
        config.cadWriteMode = mode;
        double seconds = 1e9;
        double mb = 0;
        WriteResult written;
        for (int i = 0; i < 2; ++i) {
            QFile::remove(output);
            double peak = 0;
            seconds = std::min(seconds, measured([&] {
                written = NativeCadContrastWriter().writeAsWithConfig(path, results, output, parse, config, {});
            }, &peak));
            mb = std::max(mb, peak);
            if (!written.success) {
                std::fprintf(stderr, "bilingual write failed: %s\n", qPrintable(written.message));
                return 1;
            }
        }
        const char *name = mode == CadWriteMode::Append ? "append" : "prepend";
        if (mode == CadWriteMode::Append)
            appendSeconds = seconds;
        std::printf("%s: %.3f s (%d texts) = %.2fx the in-place write (target <= 3x); peak RSS growth %.1f MB = "
                    "%.2fx the parse's (target <= 2x)\n",
                    name, seconds, written.textsWritten, seconds / inPlaceSeconds, mb, mb / std::max(parseMb, 1.0));
    }

    const double peerSeconds = BenchSupport::ezdxfReadSaveSeconds(path, scratch.filePath(QStringLiteral("ezdxf.dxf")));
    if (peerSeconds >= 0)
        std::printf("peer ezdxf readfile + saveas: %.3f s = %.1fx our parse + append\n", peerSeconds,
                    peerSeconds / (parseSeconds + appendSeconds));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("--file") && app.arguments().value(3) == QLatin1String("--once"))
        return profileOnce(app.arguments().value(2), app.arguments().value(4), app.arguments().value(5));
    if (app.arguments().value(1) == QLatin1String("--file"))
        return benchFile(app.arguments().value(2));
    const int rows = app.arguments().value(1, QStringLiteral("500")).toInt();
    const int cols = app.arguments().value(2, QStringLiteral("400")).toInt();
    QTemporaryDir temporary;
    const QString keep = app.arguments().value(3);
    const QDir scratch(keep.isEmpty() ? temporary.path() : keep);
    const QString path = scratch.filePath(QStringLiteral("table.dxf"));
    std::printf("generating %d x %d table ...\n", rows, cols);
    const Generated g = generate(path, rows, cols);

    QElapsedTimer timer;
    timer.start();
    const ParseResult parse = NativeDxfParser().parseNativeDxf(path);
    const double parseSeconds = timer.nsecsElapsed() / 1e9;
    if (!parse.success) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(parse.errorMessage));
        return 1;
    }
    std::printf("file: %.1f MB, %d texts, %lld line segments, parse %.3f s\n", QFileInfo(path).size() / 1e6,
                parse.entityCount, qlonglong(parse.axisSegments.size()), parseSeconds);

    TaskConfig config;
    config.sourceLang = QStringLiteral("en");
    config.cadWriteMode = CadWriteMode::Replace;
    timer.restart();
    const WriteResult inPlace = NativeDxfWriter().writeAsWithConfig(path, g.results, scratch.filePath("replace.dxf"),
                                                                     parse, config, {});
    const double inPlaceSeconds = timer.nsecsElapsed() / 1e9;
    if (!inPlace.success) {
        std::fprintf(stderr, "in-place write failed: %s\n", qPrintable(inPlace.message));
        return 1;
    }

    config.cadWriteMode = CadWriteMode::Append;
    timer.restart();
    const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, g.results, config, {});
    const double layoutSeconds = timer.nsecsElapsed() / 1e9;

    // Stage boundaries from the progress scale: layout, edits, copy, re-read, commit.
    double firstAt[5] = {-1, -1, -1, -1, -1};
    const auto stageOf = [](qint64 done) {
        return done < 550000 ? 0 : done == 550000 ? 1 : done < 800000 ? 2 : done < 950000 ? 3 : 4;
    };
    timer.restart();
    const WriteResult contrast = NativeCadContrastWriter().writeAsWithConfig(
        path, g.results, scratch.filePath("append.dxf"), parse, config, [&](qint64 done, qint64) {
            const int stage = stageOf(done);
            if (firstAt[stage] < 0)
                firstAt[stage] = timer.nsecsElapsed() / 1e9;
            return true;
        });
    const double contrastSeconds = timer.nsecsElapsed() / 1e9;
    if (!contrast.success) {
        std::fprintf(stderr, "append write failed: %s\n", qPrintable(contrast.message));
        return 1;
    }

    // One translated text each: the difference is that text's own cost.
    double single[2] = {0, 0};
    const QString ids[2] = {g.ordinaryId, g.absurdId};
    for (int i = 0; i < 2; ++i) {
        const QList<TranslationResult> one = {only(g.results, ids[i])};
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            timer.restart();
            const CadContrastLayoutPlan p = CadContrastLayoutEngine::build(parse, one, config, {});
            best = std::min(best, timer.nsecsElapsed() / 1e9);
            if (p.placements.size() != 1)
                std::fprintf(stderr, "unexpected plan for %s\n", qPrintable(ids[i]));
        }
        single[i] = best;
    }

    std::printf("in-place write: %.3f s (%d texts)\n", inPlaceSeconds, inPlace.textsWritten);
    std::printf("append write:   %.3f s (%d texts, %d edits), of which layout %.3f s (%lld placements)\n",
                contrastSeconds, contrast.textsWritten, contrast.editsApplied, layoutSeconds,
                qlonglong(plan.placements.size()));
    std::printf("  stages start at: edits %.3f s, copy %.3f s, re-read %.3f s, commit %.3f s\n", firstAt[1],
                firstAt[2], firstAt[3], firstAt[4]);
    std::printf("ratio append / in-place: %.2f (target < 3)\n", contrastSeconds / inPlaceSeconds);
    std::printf("layout with one ordinary text: %.3f s, with only the absurd text: %.3f s\n", single[0], single[1]);
    return 0;
}
