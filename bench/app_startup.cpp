// Start-up time: from "process start" to "main window shown" in the start-up
// trace of a real run (runApplication against the commerce stand-in, its
// event loop ended at once), beside the sum of its parts measured alone in
// the same process: the protection rules load, the CAD dictionary load, the
// SQLite opens (both translation caches and the learning database) and a
// bare QMainWindow shown. Target: at most 1.5x that sum, and under 2 s.
//   bench_app_startup [ROUNDS] [--trace]   (--trace: the last run's events, ms from its start)

#include "E2eHarness.h"
#include "support/ui/UiTestKeychain.h"

#include "app/startup/StartupTrace.h"
#include "translation/resources/CadLocalDictionary.h"
#include "translation/resources/LearnDB.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

QDateTime stamp(const QString &line)
{
    return QDateTime::fromString(line.mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Milliseconds from "process start" to "main window shown" of one run;
// with `events`, its events with their offsets.
double startupMs(const E2e::Standins &standins, QStringList *events = nullptr)
{
    QFile trace(startupTracePath());
    const qint64 offset = trace.size();
    ApplicationRunHooks hooks;
    hooks.windowShown = [](MainWindow &) { QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); }); };
    runApplication(E2e::configFor(standins, UiTest::useOwnKeychainIdentifier(QStringLiteral("bench"))), hooks);
    if (!trace.open(QIODevice::ReadOnly) || !trace.seek(offset))
        return -1;
    QDateTime start;
    QDateTime shown;
    for (const QString &line : QString::fromUtf8(trace.readAll()).split(QLatin1Char('\n'))) {
        if (line.mid(26) == QLatin1String("process start"))
            start = stamp(line);
        else if (line.mid(26) == QLatin1String("main window shown"))
            shown = stamp(line);
        if (events && start.isValid() && line.size() > 26)
            events->append(QStringLiteral("%1 ms  %2").arg(start.msecsTo(stamp(line)), 5).arg(line.mid(26)));
    }
    return start.isValid() && shown.isValid() ? double(start.msecsTo(shown)) : -1;
}

double elapsedMs(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    E2e::prepareEnvironment();
    QApplication app(argc, argv);
    E2e::useApplicationNames();
    const QStringList args = app.arguments().mid(1);
    const bool showTrace = args.contains(QStringLiteral("--trace"));
    const int rounds = !args.isEmpty() && args.first().toInt() > 0 ? args.first().toInt() : 5;

    E2e::Standins standins;
    QString error;
    if (!standins.start(&error)) {
        std::fprintf(stderr, "bench_app_startup: %s\n", qPrintable(error));
        return 1;
    }
    const QString rules = qEnvironmentVariable("ZVK_PROTECTION_RULES");
    const QString dictionaryFile = qEnvironmentVariable("ZVK_CAD_DICTIONARY");

    QList<double> whole, rulesMs, dictionaryMs, sqliteMs, windowMs;
    QStringList lastEvents;
    startupMs(standins); // warm-up: fonts, plugins, first database files
    for (int round = 0; round < rounds; ++round) {
        lastEvents.clear();
        whole << startupMs(standins, &lastEvents);
        rulesMs << elapsedMs([&] { RuleProtectionUnit unit(rules); });
        dictionaryMs << elapsedMs([&] {
            CadLocalDictionary dictionary;
            dictionary.load(dictionaryFile);
        });
        QTemporaryDir scratch;
        sqliteMs << elapsedMs([&] {
            TranslationCache cad(scratch.filePath(QStringLiteral("translation-cache.sqlite")));
            TranslationCache documents(scratch.filePath(QStringLiteral("document-translation-cache.sqlite")));
            LearnDB learn(scratch.filePath(QStringLiteral("learning.sqlite")));
        });
        windowMs << elapsedMs([] {
            QMainWindow window;
            window.resize(1280, 800);
            window.show();
            QCoreApplication::processEvents();
        });
    }
    if (showTrace)
        std::printf("%s\n", qPrintable(lastEvents.join(QLatin1Char('\n'))));
    const double parts = median(rulesMs) + median(dictionaryMs) + median(sqliteMs) + median(windowMs);
    const double start = median(whole);
    std::printf("start-up, process start to main window shown: %.0f ms (median of %d)\n", start, rounds);
    std::printf("  parts alone: rules %.1f ms, dictionary %.1f ms, SQLite opens %.1f ms, bare window shown %.1f ms;"
                " sum %.1f ms\n",
                median(rulesMs), median(dictionaryMs), median(sqliteMs), median(windowMs), parts);
    std::printf("  ratio %.2fx (target at most 1.5x); %s 2000 ms\n", parts > 0 ? start / parts : 0.0,
                start < 2000 ? "under" : "NOT under");
    return 0;
}
