// A CAD folder run from the start button to the batch's end on the real
// window: 50 small and 10 large DXFs (gen_big_dxf.py, each with words of its
// own so that the translation cache shares nothing between files), the
// commerce stand-in, and the loopback chat-completions server answering each
// batch after 20 ms. A 1 ms probe adds up the time a scheduler slot stays
// free while drawings still wait for submission.
// Reference, measured in the same run: the sum of the task times / 3 (the
// task limit) plus the billing preflights, which run one at a time.
// Target: wall at most 1.3x the reference.
// Usage: bench_app_cad_folder [LARGE_MB]   (default 0.5)

#include "BenchSupport.h"

#include "CadRunHarness.h"

#include "billing/control/TranslationBillingController.h"
#include "cad/pipeline/Scheduler.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kSmall = 50;
constexpr int kLarge = 10;
constexpr int kSlots = 3;

// Letters naming file `i`, so that each file's words are its own.
QByteArray tag(int i)
{
    QByteArray text;
    do {
        text.prepend(char('a' + i % 26));
        i /= 26;
    } while (i > 0);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    UiTest::isolateEnvironment();
    qputenv("ZVK_PROTECTION_RULES",
            QDir(TestSupport::sourceDir()).filePath(QStringLiteral("resources/rules/cad-protection.json")).toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZvkBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_app_cad_folder"));
    const QString largeMb = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("0.5");

    CadRunHarness h;
    QString error;
    if (!h.open(&error)) {
        std::fprintf(stderr, "harness: %s\n", qPrintable(error));
        return 1;
    }
    h.chat.setHandler([](const ChatCompletionsServer::Request &request) {
        ChatCompletionsServer::Reply reply = ChatCompletionsServer::pseudoTranslation(request);
        reply.delayMs = 20;
        return reply;
    });
    if (!h.setAccountFigures(10, 100000000, 2000)) {
        std::fprintf(stderr, "account figures not applied\n");
        return 1;
    }

    const QString input = h.dir.filePath(QStringLiteral("in"));
    QDir().mkpath(input);
    const QByteArray sample =
        TestSupport::readFile(QDir(TestSupport::fixturesDir()).filePath(QStringLiteral("cad/example_r12.dxf")));
    for (int i = 0; i < kSmall; ++i) {
        QByteArray bytes = sample;
        const QByteArray text = QByteArray("\nPump room " + tag(i) + " feeds the upper reservoir\n");
        bytes.replace("\nAlia linio.\r\n", QByteArray(text.chopped(1) + "\r\n"));
        bytes.replace("\nAlia linio.\n", text);
        BenchSupport::writeScratchFile(h.dir, QStringLiteral("in/small-%1.dxf").arg(i, 2, 10, QLatin1Char('0')), bytes);
    }
    const QString big = h.dir.filePath(QStringLiteral("big.dxf"));
    if (BenchSupport::runSeconds(QStringLiteral("python3"),
                                 {QStringLiteral(ZVK_BENCH_DIR "/gen_big_dxf.py"), big, largeMb}) < 0
        || !QFileInfo::exists(big)) {
        std::fprintf(stderr, "gen_big_dxf.py failed\n");
        return 1;
    }
    const QByteArray bigBytes = TestSupport::readFile(big);
    for (int i = 0; i < kLarge; ++i) {
        QByteArray bytes = bigBytes;
        for (const char *word : {"Valve", "Pipe", "Note", "Section"})
            bytes.replace(word, QByteArray(QByteArray(word) + " " + tag(100 + i)));
        BenchSupport::writeScratchFile(h.dir, QStringLiteral("in/large-%1.dxf").arg(i), bytes);
    }
    const int files = kSmall + kLarge;
    // No converter here: the DXF run goes on without its one-time prompt.
    QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);

    // Task times, preflight time and free slots, all against one clock.
    QElapsedTimer clock;
    QHash<QString, qint64> submittedAt;
    qint64 taskNs = 0;
    int submitted = 0;
    int ended = 0;
    QObject::connect(h.scheduler.get(), &Scheduler::taskSubmitted, h.window.get(), [&](const QString &taskId) {
        submittedAt.insert(taskId, clock.nsecsElapsed());
        ++submitted;
    });
    const auto end = [&](const QString &taskId) {
        taskNs += clock.nsecsElapsed() - submittedAt.value(taskId, clock.nsecsElapsed());
        ++ended;
    };
    QObject::connect(h.scheduler.get(), &Scheduler::taskCompleted, h.window.get(),
                     [&](const QString &taskId, const TaskResult &) { end(taskId); });
    QObject::connect(h.scheduler.get(), &Scheduler::taskFailed, h.window.get(),
                     [&](const QString &taskId, const QString &) { end(taskId); });
    QObject::connect(h.scheduler.get(), &Scheduler::taskCancelled, h.window.get(), end);

    TelvoApp::TranslationBillingController *billing = h.billing();
    qint64 lastTick = 0;
    qint64 preflightNs = 0;
    qint64 freeSlotNs = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 step = now - lastTick;
        lastTick = now;
        if (billing->isPreparing())
            preflightNs += step;
        if (submitted > 0 && submitted < files && submitted - ended < kSlots)
            freeSlotNs += step;
    });
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            std::fprintf(stderr, "unexpected box: %s\n", qPrintable(modal->windowTitle()));
            modal->close();
        }
    });
    closer.start(200);

    clock.start();
    probe.start();
    h.start(input);
    const bool done = QTest::qWaitFor([&] { return ended == files && !h.window->isCadRunActive(); }, 3600000);
    const double wall = clock.nsecsElapsed() / 1e9;
    probe.stop();
    if (!done) {
        std::fprintf(stderr, "the batch did not end: %d of %d tasks ended\n", ended, files);
        return 1;
    }
    if (!h.userLog().contains(QStringLiteral("批量翻译完成：成功 %1，失败 0").arg(files)))
        std::fprintf(stderr, "not every drawing succeeded; see the task log\n");

    const double tasks = taskNs / 1e9;
    const double preflights = preflightNs / 1e9;
    const double reference = tasks / kSlots + preflights;
    std::printf("files %d (%d small, %d large of %s MB), chat batches answered after 20 ms\n", files, kSmall, kLarge,
                qPrintable(largeMb));
    std::printf("wall %.2f s = %.1f files per minute\n", wall, files * 60.0 / wall);
    std::printf("task times %.2f s / %d + preflights %.2f s = reference %.2f s\n", tasks, kSlots, preflights,
                reference);
    std::printf("wall / reference %.2fx (target at most 1.30x)\n", wall / reference);
    std::printf("a slot free while drawings wait: %.2f s in all, %.1f ms per submitted file\n", freeSlotNs / 1e9,
                freeSlotNs / 1e6 / files);
    return 0;
}
