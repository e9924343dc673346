// Glossary protection throughput: 100,000 drawing texts against a prepared
// 5,000-term snapshot, on one thread and on every core, and a check that the
// compiled index gives exactly the results of the straightforward matcher
// (every pattern tried on every text).
//
//   bench_glossary [--texts N] [--terms N] [--check-sample N]

#include "translation/resources/GlossaryMatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <QSet>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Generates a repeatable glossary and a set of drawing-like texts, then times matching the one
// against the other. Terms are built from these word lists first, and the texts then borrow both
// from the lists and from the finished terms, so that real hits occur. The prepared snapshot is
// shared by a single-threaded pass, a parallel pass and a comparison with a copy whose accelerator
// is removed. Differing results, or passes that disagree on the number of protected texts, make
// the exit code 1, so the program also serves as a correctness check.
const QStringList latinWords = {
    "PUMP", "ROOM", "VALVE", "TANK", "PIPE", "FLANGE", "MOTOR", "FAN", "DUCT", "COIL", "BOILER",
    "CHILLER", "TOWER", "FILTER", "DAMPER", "SUPPLY", "RETURN", "EXHAUST", "FRESH", "AIR", "WATER",
    "STEAM", "DRAIN", "VENT", "CONTROL", "PANEL", "CABLE", "TRAY", "LADDER", "PLATFORM", "BEAM",
    "COLUMN", "SLAB", "WALL", "DOOR", "WINDOW", "STAIR", "ROOF", "FLOOR", "LEVEL", "ELEVATION",
    "SECTION", "DETAIL", "TYPICAL", "NOTE", "SCALE", "DRAWING", "REVISION", "CHECKED", "APPROVED",
    "HEATER", "COOLER", "SENSOR", "METER", "GAUGE", "SWITCH", "BREAKER", "TRANSFORMER", "GENERATOR",
    "BATTERY", "LIGHT", "SOCKET", "EARTH", "BOND", "SUPPORT", "HANGER", "ANCHOR", "SLEEVE", "SEAL"};
const QStringList hanWords = {"水泵", "阀门", "水箱", "管道", "法兰", "电机", "风机", "风管", "盘管", "锅炉",
                              "冷水机组", "冷却塔", "过滤器", "风阀", "送风", "回风", "排风", "新风", "给水",
                              "蒸汽", "排水", "通气", "控制柜", "电缆", "桥架", "爬梯", "平台", "梁", "柱",
                              "楼板", "墙", "门", "窗", "楼梯", "屋面", "地面", "标高", "剖面", "详图"};

// Draws from the Chinese list one time in four and from the Latin list otherwise. Each call takes
// two numbers from the shared generator, so adding or removing a call changes all the data
// generated after it.
QString randomWord(QRandomGenerator &random)
{
    if (random.bounded(4) == 0)
        return hanWords.at(random.bounded(int(hanWords.size())));
    return latinWords.at(random.bounded(int(latinWords.size())));
}

// Loops until the requested number of distinct terms exists, not for a fixed number of tries. A
// term is one to three words, and two times in three a suffix such as "PUMP-17" follows.
QList<GlossaryTerm> makeTerms(int count, QRandomGenerator &random)
{
    QList<GlossaryTerm> terms;
    QSet<QString> seen;
    while (terms.size() < count) {
        GlossaryTerm term;
        const int words = 1 + int(random.bounded(3));
        QStringList parts;
        for (int i = 0; i < words; ++i)
            parts.append(randomWord(random));
        // A suffix keeps 5,000 distinct terms out of a small vocabulary.
        if (random.bounded(3) != 0)
            parts.append(QStringLiteral("%1-%2").arg(randomWord(random)).arg(random.bounded(200)));
        term.sourceTerm = parts.join(QLatin1Char(' '));
        // Duplicates are judged without regard to case and drawn again, so two terms never differ
        // by case alone.
        if (seen.contains(term.sourceTerm.toCaseFolded()))
            continue;
        seen.insert(term.sourceTerm.toCaseFolded());
        // The list size serves as a running number. Skipped duplicates do not advance it, so the
        // targets run 译0, 译1, 译2 without gaps and each is unique.
        term.targetTerm = QStringLiteral("译%1").arg(terms.size());
        const int mode = int(random.bounded(10));
        // Of the ten values, 0 to 6 give phrase, 7 whole, 8 exact and 9 case-insensitive, so about
        // 70% of the terms are phrase terms.
        term.matchMode = mode < 7 ? QStringLiteral("phrase")
                         : mode < 8 ? QStringLiteral("whole")
                         : mode < 9 ? QStringLiteral("exact")
                                    : QStringLiteral("case-insensitive");
        term.priority = 1 + int(random.bounded(10));
        terms.append(term);
    }
    return terms;
}

// Builds labels of one to eight parts, with about one in ten being a complete term instead. The
// terms must not be empty, because entries are picked by index.
QStringList makeTexts(int count, const QList<GlossaryTerm> &terms, QRandomGenerator &random)
{
    QStringList texts;
    texts.reserve(count);
    for (int n = 0; n < count; ++n) {
        const int kind = int(random.bounded(10));
        if (kind == 0) {
            // A whole label that is itself a term, sometimes inside MTEXT codes.
            const QString source = terms.at(random.bounded(int(terms.size()))).sourceTerm;
            texts.append(random.bounded(2) ? source : QStringLiteral("{\\fArial|b1;%1}").arg(source));
            continue;
        }
        QStringList parts;
        const int words = 1 + int(random.bounded(8));
        for (int i = 0; i < words; ++i) {
            // Of twelve values, 0 inserts a lower-cased term to exercise case handling, 1 a
            // number, and 2 a string shaped like a placeholder with the same ZVK that main passes
            // to protect. The other nine give a plain word.
            const int what = int(random.bounded(12));
            if (what == 0)
                parts.append(terms.at(random.bounded(int(terms.size()))).sourceTerm.toLower());
            else if (what == 1)
                parts.append(QStringLiteral("%1").arg(random.bounded(10000)));
            else if (what == 2)
                parts.append(QStringLiteral("__ZVK_P%1__").arg(random.bounded(5)));
            else
                parts.append(randomWord(random));
        }
        QString text = parts.join(QLatin1Char(' '));
        // Another tenth of the texts gets a leading alignment code and a paragraph break, so
        // matching also meets formatting codes around and between words.
        if (kind == 1)
            text = QStringLiteral("\\A1;") + text + QStringLiteral("\\P") + randomWord(random);
        texts.append(text);
    }
    return texts;
}

// Replacements are compared position by position, so the same set in another order counts as
// different. Comparing the sizes first keeps the indexing below within range.
bool sameResult(const GlossaryProtectionResult &a, const GlossaryProtectionResult &b)
{
    if (a.text != b.text || a.directTranslation != b.directTranslation
        || a.replacements.size() != b.replacements.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.replacements.size(); ++i) {
        if (!(a.replacements.at(i) == b.replacements.at(i)))
            return false;
    }
    return true;
}

// Takes the argument after the name, so "--terms 200" gives 200. The fallback applies when the
// name is absent or comes last; a value that is not a number becomes 0.
int argument(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return (at >= 0 && at + 1 < args.size()) ? args.at(at + 1).toInt() : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int textCount = argument(args, QStringLiteral("--texts"), 100000);
    const int termCount = argument(args, QStringLiteral("--terms"), 5000);
    const int checkSample = argument(args, QStringLiteral("--check-sample"), textCount);
    const int cores = QThread::idealThreadCount();

    // The fixed seed gives identical terms and texts for identical counts, so timings from
    // different runs refer to the same work.
    QRandomGenerator random(20240611);
    GlossarySnapshot snapshot;
    snapshot.terms = makeTerms(termCount, random);
    const QStringList texts = makeTexts(textCount, snapshot.terms, random);

    QElapsedTimer timer;
    timer.start();
    // Fills in the compiled index, which is dereferenced further down, so it has to run before the
    // passes. It is timed separately to keep its cost out of the matching figures.
    GlossaryMatcher::prepare(&snapshot);
    const qint64 prepareMs = timer.elapsed();

    // One thread. Results are only counted, so that the figures are those of
    // matching rather than of storing 100,000 results.
    qint64 protectedTexts = 0;
    qint64 directTexts = 0;
    timer.restart();
    for (const QString &text : texts) {
        const GlossaryProtectionResult r = GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK"));
        protectedTexts += r.replacements.isEmpty() ? 0 : 1;
        directTexts += r.directTranslation.isEmpty() ? 0 : 1;
    }
    const double singleSeconds = timer.nsecsElapsed() / 1e9;

    // Every core, the way a run's workers share one snapshot.
    std::atomic<qint64> parallelProtected{0};
    timer.restart();
    QtConcurrent::blockingMap(texts, [&](const QString &text) {
        if (!GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK")).replacements.isEmpty())
            ++parallelProtected;
    });
    const double parallelSeconds = timer.nsecsElapsed() / 1e9;

    // The straightforward matcher on the same snapshot gives identical results.
    auto plainIndex = std::make_shared<GlossaryCompiledIndex>(*snapshot.compiledIndex);
    plainIndex->accelerator.reset();
    GlossarySnapshot plain = snapshot;
    plain.compiledIndex = plainIndex;
    // mid stops at the end of the list, so a sample larger than the number of texts just checks
    // them all.
    const QStringList sample = texts.mid(0, checkSample);
    std::atomic<int> mismatches{0};
    timer.restart();
    QtConcurrent::blockingMap(sample, [&](const QString &text) {
        if (!sameResult(GlossaryMatcher::protect(text, plain, QStringLiteral("ZVK")),
                        GlossaryMatcher::protect(text, snapshot, QStringLiteral("ZVK")))) {
            ++mismatches;
        }
    });
    // Covers both matchers, since each sampled text goes through protect twice, so it is not the
    // speed of the plain matcher alone.
    const double plainSeconds = timer.nsecsElapsed() / 1e9;
    // Compares the two timed passes over all the texts, even when the sample is smaller. A
    // difference adds one to the mismatches, however large it is.
    if (parallelProtected.load() != protectedTexts)
        ++mismatches;

    std::printf("terms %d, texts %d, cores %d\n", termCount, textCount, cores);
    std::printf("prepare: %lld ms (%lld pattern terms, %lld whole-text keys)\n", prepareMs,
                qint64(snapshot.compiledIndex->patternTerms.size()),
                qint64(snapshot.compiledIndex->wholeTextTerms.size()));
    std::printf("texts with tokens %lld, direct translations %lld\n", protectedTexts, directTexts);
    std::printf("one thread: %.3f s, %.0f texts/s\n", singleSeconds, textCount / singleSeconds);
    // For example, 100,000 texts in 0.5 s on 8 threads print 200,000 texts/s and 25,000 per core.
    std::printf("%d threads: %.3f s, %.0f texts/s, %.0f texts/s per core\n", cores, parallelSeconds,
                textCount / parallelSeconds, textCount / parallelSeconds / cores);
    std::printf("check against the straightforward matcher on %d texts (%d threads): %.3f s\n",
                int(sample.size()), cores, plainSeconds);
    std::printf("results differing from the straightforward matcher: %d\n", mismatches.load());
    return mismatches.load() == 0 ? 0 : 1;
}
