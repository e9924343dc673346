// Append-mode bilingual write against the in-place write of the same large
// drawing: a table of 200,000 texts, each in a cell drawn with lines
// (about 400,000 LINE segments), plus one text with absurd coordinates and
// height. Also times the layout with only that text translated against
// only an ordinary one: the absurd text must cost no more.
//
// With --file, a given drawing instead, every text translated: replace,
// append and prepend in turn over a few rounds, and a drawing with half the
// texts beside it for the twice-the-texts ratio. --help gives the usage.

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
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// What generate() wrote: one translation for each text, matched to it by handle, and the handles
// of the two texts whose layout cost is compared. All of it stays empty when the file cannot be
// opened.
struct Generated
{
    QList<TranslationResult> results;
    QString ordinaryId;
    QString absurdId;
};

// One DXF group: the code on a line of its own, then the value on the next.
void pair(QByteArray &out, int code, const QByteArray &value)
{
    out += QByteArray::number(code);
    out += '\n';
    out += value;
    out += '\n';
}

// Writes the table cell by cell and collects a translation for each text on the way. Neighbouring
// cells share their borders, so the default 500 x 400 table has 2 x 200,000 + 400 + 500 = 400,900
// lines and, with the absurd one, 200,001 texts.
Generated generate(const QString &path, int rows, int cols)
{
    Generated g;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return g;
    const double w = 40.0;
    const double h = 8.0;
    quint64 handle = 0x100;
    // Raises the counter before printing it, so the first handle is 101. The default table uses
    // 600,901 handles and ends at 92C45, well below the $HANDSEED written in the header; a table
    // large enough to pass that seed would break the rule that the seed lies above the handles in
    // use.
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
    // The coordinates are printed with six significant digits, the default of QByteArray::number.
    // That is exact for whole numbers up to 999999, and the default table ends at 16000 x 4000.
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
    // Returns the handle it wrote, which serves as the id of the translation. Seventeen
    // significant digits carry a double through text unchanged, whatever its size.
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
    // The two arrays are read with the same index, so a word and its translation must keep the
    // same place and the modulus below must match their length.
    static const char *words[] = {"Valve body", "Pipe support", "Section A-A", "Note", "Flange", "Gate valve"};
    static const char *translations[] = {"阀体", "管道支架", "剖面 A-A", "说明", "法兰", "闸阀"};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double x = c * w;
            const double y = r * h;
            // Each cell draws its bottom and left sides; the last row adds the top and the last
            // column the right side, so no border is drawn twice.
            line(x, y, x + w, y);
            line(x, y, x, y + h);
            if (r == rows - 1)
                line(x, y + h, x + w, y + h);
            if (c == cols - 1)
                line(x + w, y, x + w, y + h);
            // Cycles through the six words in reading order: row 1, column 2 of a 400-column table
            // gives 402 % 6 = 0, "Valve body 2".
            const int k = (r * cols + c) % 6;
            const QString id = text(x + 1.0, y + 4.0, 2.5, QByteArray(words[k]) + ' ' + QByteArray::number(c));
            // The second field, which translateAll fills with the drawing's own text, stays empty
            // here; the handle alone ties the translation to its entity.
            g.results.append(TranslationResult{id, QString(), QString::fromUtf8(translations[k]) + ' '
                                                   + QString::number(c), 1.0, true, QString(), QString()});
            if (g.ordinaryId.isEmpty())
                g.ordinaryId = id;
            // Written out whenever more than 4 MiB (1 << 22 bytes) has gathered, so the whole
            // drawing is never held in memory.
            if (out.size() > (1 << 22)) {
                file.write(out);
                out.clear();
            }
        }
    }
    // Far outside the table and with a height of 1e12, in contrast to the 2.5 of the ordinary
    // texts. It comes last, after the grid is complete.
    g.absurdId = text(1e15, -1e15, 1e12, "Absurd label");
    g.results.append(TranslationResult{g.absurdId, QString(), QStringLiteral("荒谬标签"), 1.0, true, {}, {}});
    pair(out, 0, "ENDSEC");
    pair(out, 0, "EOF");
    file.write(out);
    return g;
}

// Searches from the front and returns a default result, with an empty id, when nothing matches.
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
    // The order matters: the current RSS is read, then the peak is reset, so that VmHWM afterwards
    // shows the peak of this work and not that of an earlier, larger run. The clock starts after
    // both and is read before the peak, which keeps the bookkeeping out of the time.
    const long before = BenchSupport::statusKiB("VmRSS");
    BenchSupport::resetPeakRss();
    QElapsedTimer timer;
    timer.start();
    work();
    const double seconds = timer.nsecsElapsed() / 1e9;
    *peakMb = (BenchSupport::statusKiB("VmHWM") - before) / 1024.0;
    return seconds;
}

// Gives each parsed text a translation made of a short prefix and the text itself, so each one
// differs from its original and is longer.
QList<TranslationResult> translateAll(const ParseResult &parse)
{
    QList<TranslationResult> results;
    results.reserve(parse.entities.size());
    for (const TextEntity &entity : std::as_const(parse.entities))
        results.append(TranslationResult{entity.id, entity.text, QStringLiteral("译文 ") + entity.text, 1.0, true, {}, {}});
    return results;
}

// Parses the file, makes one write in the named mode and prints its time; the clock starts after
// the parse. Names other than "prepend" and "replace" run as append. With an empty keep path the
// output goes into the scratch folder and disappears with it.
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
    // Clears away an output kept from an earlier run, so the write starts without one.
    QFile::remove(output);
    if (modeName == QLatin1String("replace"))
        config.cadWriteMode = CadWriteMode::Replace;
    // Stage boundaries from the progress scale: layout, edits, copy, check, commit.
    double firstAt[5] = {-1, -1, -1, -1, -1};
    // Notes when each stage is first reported: 550000 exactly is stage 1, 600000 stage 2, 850000
    // stage 3 and 950000 stage 4. Stage 1 shows up only if that one value is reported. A stage
    // that is never reported keeps its -1.
    const auto stages = [&](qint64 done, qint64) {
        const int stage = done < 550000 ? 0 : done == 550000 ? 1 : done < 800000 ? 2 : done < 950000 ? 3 : 4;
        if (firstAt[stage] < 0)
            firstAt[stage] = timer.nsecsElapsed() / 1e9;
        return true;
    };
    // Only the contrast writer is given the stage callback, so the stage line is left out for
    // replace.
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

// The load average as /proc/loadavg gives it ("1.21 0.98 0.77"), or "?":
// printed beside each round, as the machine's load moves the figures.
QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    // The line goes on with the process counts and the last process id; only the three averages
    // are kept.
    const QList<QByteArray> fields = file.readLine().split(' ');
    return fields.size() < 3 ? QByteArray("?") : fields.mid(0, 3).join(' ');
}

// The median of the rounds' `values`, or with `over` of their ratios
// values[i] / over[i], round by round.
double median(const std::vector<double> &of, const std::vector<double> *over = nullptr)
{
    // With `over`, the ratios are formed first and the median taken from them: {3, 8, 4} over {1,
    // 2, 2} gives {3, 4, 2} and a median of 3, whereas the medians themselves would give 4 / 2 =
    // 2. Values without a partner are dropped, and an empty input gives 0.
    std::vector<double> values;
    for (size_t i = 0; i < of.size() && (!over || i < over->size()); ++i)
        values.push_back(over ? of[i] / (*over)[i] : of[i]);
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even number of values has no middle one, so the two beside the middle are averaged.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A drawing parsed once and written many times. The results carry the ids of this very parse, so
// the three members belong together.
struct Drawing
{
    QString path;
    ParseResult parse;
    QList<TranslationResult> results;
};

// One write of `drawing` in `mode`: its wall time, peak RSS growth and result.
double timedWrite(const Drawing &drawing, CadWriteMode mode, const QString &output, double *peakMb,
                  WriteResult *written)
{
    TaskConfig config;
    config.sourceLang = QStringLiteral("en");
    config.cadWriteMode = mode;
    // Removing the old output and waiting for the pool both happen before the measurement begins.
    QFile::remove(output);
    // A write frees its largest values on the pool afterwards: that must not
    // fall into the next one's time or memory.
    QThreadPool::globalInstance()->waitForDone();
    return measured([&] {
        *written = mode == CadWriteMode::Replace
            ? NativeDxfWriter().writeAsWithConfig(drawing.path, drawing.results, output, drawing.parse, config, {})
            : NativeCadContrastWriter().writeAsWithConfig(drawing.path, drawing.results, output, drawing.parse,
                                                          config, {});
    }, peakMb);
}

// Replace, append and prepend run in turn in every round (and the half
// drawing's replace and append, when given), so that a change of the
// machine's load moves all of a round alike: the ratios of one round are
// what the goals are judged by, their median across rounds printed beside
// each goal, with the best times as before.
int benchFile(const QString &path, const QString &halfPath, int rounds, bool peer)
{
    QTemporaryDir scratch;
    Drawing full{path, {}, {}};
    double parseMb = 0;
    // The parse is measured for its memory as well: its growth is the yardstick for the memory
    // targets of append and prepend further down.
    const double parseSeconds = measured([&] { full.parse = NativeDxfParser().parseNativeDxf(path); }, &parseMb);
    if (!full.parse.success) {
        std::fprintf(stderr, "parse failed: %s\n", qPrintable(full.parse.errorMessage));
        return 1;
    }
    full.results = translateAll(full.parse);
    std::printf("file: %s (%.1f MB), %d texts; parse %.3f s, peak RSS growth %.1f MB\n", qPrintable(path),
                QFileInfo(path).size() / 1e6, full.parse.entityCount, parseSeconds, parseMb);
    // Stays empty unless a half drawing was named, and the later steps test it for that. Its parse
    // is not timed, as only its writes enter the ratios.
    std::optional<Drawing> half;
    if (!halfPath.isEmpty()) {
        half.emplace(Drawing{halfPath, NativeDxfParser().parseNativeDxf(halfPath), {}});
        if (!half->parse.success) {
            std::fprintf(stderr, "parse failed: %s\n", qPrintable(half->parse.errorMessage));
            return 1;
        }
        half->results = translateAll(half->parse);
        std::printf("half: %s (%.1f MB), %d texts = %.2fx fewer\n", qPrintable(halfPath),
                    QFileInfo(halfPath).size() / 1e6, half->parse.entityCount,
                    double(full.parse.entityCount) / std::max(1, half->parse.entityCount));
    }

    const QString output = scratch.filePath(QStringLiteral("out.dxf"));
    // The order is relied on throughout: index 0 is the in-place write that the others are divided
    // by, 1 is append and 2 prepend, in seconds, peakMb and textsWritten alike.
    const CadWriteMode modes[] = {CadWriteMode::Replace, CadWriteMode::Append, CadWriteMode::Prepend};
    // [mode] of the full drawing, per round; the half drawing's replace and append.
    std::vector<double> seconds[3];
    std::vector<double> halfReplace;
    std::vector<double> halfAppend;
    double peakMb[3] = {0, 0, 0};
    int textsWritten[3] = {0, 0, 0};
    // One untimed write of each kind first: the first of a process pays for
    // its threads, its allocator's arenas and a cold page cache.
    for (const CadWriteMode mode : modes) {
        double ignored = 0;
        WriteResult written;
        // The outcome is not looked at here; the measured rounds check each of their writes.
        timedWrite(full, mode, output, &ignored, &written);
        if (half)
            timedWrite(*half, mode, output, &ignored, &written);
    }
    for (int round = 0; round < rounds; ++round) {
        const QByteArray loadBefore = loadAverage();
        for (int m = 0; m < 3; ++m) {
            double peak = 0;
            WriteResult written;
            seconds[m].push_back(timedWrite(full, modes[m], output, &peak, &written));
            if (!written.success) {
                std::fprintf(stderr, "%s write failed: %s\n", m == 0 ? "in-place" : "bilingual",
                             qPrintable(written.message));
                return 1;
            }
            // Memory is reported as the worst round, whereas the times are reported as best and
            // median.
            peakMb[m] = std::max(peakMb[m], peak);
            textsWritten[m] = written.textsWritten;
        }
        QByteArray halfLine;
        if (half) {
            double peak = 0;
            WriteResult written;
            // Append runs only if the in-place write succeeded, so the single check below covers
            // both, and halfAppend has gained this round's value by the time the line is put
            // together.
            halfReplace.push_back(timedWrite(*half, CadWriteMode::Replace, output, &peak, &written));
            if (written.success)
                halfAppend.push_back(timedWrite(*half, CadWriteMode::Append, output, &peak, &written));
            if (!written.success) {
                std::fprintf(stderr, "half drawing write failed: %s\n", qPrintable(written.message));
                return 1;
            }
            // The last figure divides the full drawing's append by the half's in the same round:
            // 2.0 s against 1.0 s is 2.00x, growth in step with the number of texts.
            halfLine = QStringLiteral("; half: in-place %1 s, append %2 s = %3x; twice the texts %4x")
                           .arg(halfReplace.back(), 0, 'f', 3)
                           .arg(halfAppend.back(), 0, 'f', 3)
                           .arg(halfAppend.back() / halfReplace.back(), 0, 'f', 2)
                           .arg(seconds[1].back() / halfAppend.back(), 0, 'f', 2)
                           .toUtf8();
        }
        std::printf("round %d (load %s -> %s): in-place %.3f s, append %.3f s = %.2fx, prepend %.3f s = %.2fx%s\n",
                    round + 1, loadBefore.constData(), loadAverage().constData(), seconds[0].back(),
                    seconds[1].back(), seconds[1].back() / seconds[0].back(), seconds[2].back(),
                    seconds[2].back() / seconds[0].back(), halfLine.constData());
    }
    // Needs at least one value. main() turns away round counts below 1, and each completed round
    // adds one value to each list in use.
    const auto best = [](const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); };
    const double inPlaceSeconds = best(seconds[0]);
    std::printf("in-place write: %.3f s, peak RSS growth %.1f MB\n", inPlaceSeconds, peakMb[0]);
    for (int m = 1; m < 3; ++m) {
        const char *name = m == 1 ? "append" : "prepend";
        const double fastest = best(seconds[m]);
        // The parse's growth is taken as at least 1 MB here, so a parse that hardly grew the
        // process cannot lead to a division by zero or a huge ratio.
        std::printf("%s: %.3f s (%d texts) = %.2fx the in-place write (target <= 3x); peak RSS growth %.1f MB = "
                    "%.2fx the parse's (target <= 2x)\n",
                    name, fastest, textsWritten[m], fastest / inPlaceSeconds, peakMb[m],
                    peakMb[m] / std::max(parseMb, 1.0));
        std::printf("%s over %d round(s): median %.3f s, median of the rounds' ratios %.2fx the in-place write "
                    "(target <= 3x)\n",
                    name, rounds, median(seconds[m]), median(seconds[m], &seconds[0]));
    }
    if (half) {
        std::printf("half drawing append over %d round(s): best %.3f s = %.2fx its best in-place write, median of "
                    "the rounds' ratios %.2fx (target <= 3x)\n",
                    rounds, best(halfAppend), best(halfAppend) / best(halfReplace),
                    median(halfAppend, &halfReplace));
        // Two views of the same growth: the median pairs the writes of one round, which ran under
        // similar load, while best against best may pair writes of different rounds.
        std::printf("twice the texts: append %.2fx the half drawing's, median of the rounds' ratios; best "
                    "against best %.2fx (target <= 2.2x)\n",
                    median(seconds[1], &halfAppend), best(seconds[1]) / best(halfAppend));
    }

    // Negative means no peer figure, and the comparison is then not printed. The peer reads and
    // saves in one figure, so it is set against our parse and best append added together.
    const double peerSeconds =
        peer ? BenchSupport::ezdxfReadSaveSeconds(path, scratch.filePath(QStringLiteral("ezdxf.dxf"))) : -1;
    if (peerSeconds >= 0)
        std::printf("peer ezdxf readfile + saveas: %.3f s = %.1fx our parse + append\n", peerSeconds,
                    peerSeconds / (parseSeconds + best(seconds[1])));
    return 0;
}

const char *const usage =
    "usage: bench_dxf_write_contrast [ROWS COLS [KEEP_DIR]]\n"
    "         a generated table of ROWS x COLS texts (default 500 x 400); KEEP_DIR keeps the drawing and outputs\n"
    "       bench_dxf_write_contrast --file FILE.dxf [--half HALF.dxf] [--rounds N] [--no-peer]\n"
    "         every text of FILE translated: replace, append and prepend in turn, N rounds (default 3);\n"
    "         HALF, a drawing with half the texts, is written in each round too (the twice-the-texts ratio);\n"
    "         --no-peer leaves out the python3-ezdxf readfile + saveas\n"
    "       bench_dxf_write_contrast --file FILE.dxf --once append|prepend|replace [OUT.dxf]\n"
    "         parse and one write, nothing else (for callgrind and perf); OUT keeps the output\n";

} // namespace

// Three ways to run: one write for a profiler, rounds over a given drawing, or the generated
// table. The table run parses once and gives that same parse to the in-place write, the layout
// alone, the append write and the single-text layouts, so their times can be compared.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        std::printf("%s", usage);
        return 0;
    }
    // Tested ahead of the general --file case, whose option loop does not know --once and would
    // answer with the usage text.
    if (arguments.value(1) == QLatin1String("--file") && arguments.value(3) == QLatin1String("--once"))
        return profileOnce(arguments.value(2), arguments.value(4), arguments.value(5));
    if (arguments.value(1) == QLatin1String("--file")) {
        QString half;
        int rounds = 3;
        bool peer = true;
        // Options start after the program name, --file and its path. Those that take a value also
        // consume the next argument; as the last argument they have none, fall through to the
        // final branch and end in the usage text.
        for (qsizetype i = 3; i < arguments.size(); ++i) {
            const QString &argument = arguments.at(i);
            bool ok = true;
            if (argument == QLatin1String("--half") && i + 1 < arguments.size())
                half = arguments.at(++i);
            else if (argument == QLatin1String("--rounds") && i + 1 < arguments.size())
                rounds = arguments.at(++i).toInt(&ok);
            else if (argument == QLatin1String("--no-peer"))
                peer = false;
            else
                ok = false;
            // Covers unknown options, a round count that is not a number, and counts below 1, for
            // which there would be no times to take a best of.
            if (!ok || rounds < 1) {
                std::fprintf(stderr, "%s", usage);
                return 2;
            }
        }
        return benchFile(arguments.value(2), half, rounds, peer);
    }
    const int rows = app.arguments().value(1, QStringLiteral("500")).toInt();
    const int cols = app.arguments().value(2, QStringLiteral("400")).toInt();
    QTemporaryDir temporary;
    const QString keep = app.arguments().value(3);
    // A folder given to keep the files must already exist, as nothing here creates it. Otherwise
    // the drawing and both outputs go when the temporary folder is removed.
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
    // A separate run of the layout step, made only to time it. The append write below is handed
    // the parse and not this plan, so the layout share printed beside it comes from this run.
    const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, g.results, config, {});
    const double layoutSeconds = timer.nsecsElapsed() / 1e9;

    // Stage boundaries from the progress scale: layout, edits, copy, re-read, commit.
    double firstAt[5] = {-1, -1, -1, -1, -1};
    // The same bounds as in profileOnce; the two must change together if the writer's progress
    // scale does.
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
    // Three builds for each text, with the fastest kept, so one disturbed round does not decide
    // the comparison. The one-entry list is made before the clock starts, so the search for the
    // absurd text at the end of the results is not counted.
    for (int i = 0; i < 2; ++i) {
        const QList<TranslationResult> one = {only(g.results, ids[i])};
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            timer.restart();
            const CadContrastLayoutPlan p = CadContrastLayoutEngine::build(parse, one, config, {});
            best = std::min(best, timer.nsecsElapsed() / 1e9);
            // The comparison holds only if each plan places exactly the one text; anything else is
            // reported, and the run goes on.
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
    // Each side is a single run here, unlike the rounds of the --file mode, so a passing load on
    // the machine shows directly in this ratio.
    std::printf("ratio append / in-place: %.2f (target < 3)\n", contrastSeconds / inPlaceSeconds);
    std::printf("layout with one ordinary text: %.3f s, with only the absurd text: %.3f s\n", single[0], single[1]);
    return 0;
}
