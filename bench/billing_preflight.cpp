// Speed of the billing preflight beside its floor, in the same run:
//   preflight of 500 librecad-data drawings (measuring pool, estimates on the
//   offline backend) <= 1.3x (sum of their measureFile times / cores)
//   the GUI thread never waits more than 50 ms (a 5 ms timer's worst lateness)
//   also printed: CPU time of the preflight beside that of the sequential pass
// usage: bench_billing_preflight [COUNT]

#include "BenchSupport.h"

#include "billing/control/TranslationBillingController.h"
#include "billing/meter/BillingUsageMeter.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <optional>

using namespace TelvoCommerce;
using TelvoApp::TranslationBillingController;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    QStringList drawings;
    QDirIterator it(QStringLiteral("/usr/share/librecad"), {QStringLiteral("*.dxf")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        drawings.append(it.next());
    drawings.sort();
    drawings = drawings.mid(0, count);
    if (drawings.size() < count) {
        std::fprintf(stderr, "bench_billing_preflight: %lld drawings under /usr/share/librecad, %d wanted"
                             " (install librecad-data)\n", qlonglong(drawings.size()), count);
        return 2;
    }

    FakeCommerceBackend backend;
    backend.setDelayMs(0);
    AccountService account(&backend);
    BillingOutboxRepository repository(QStringLiteral(":memory:"));
    BillingService service(&account, &backend, &repository, true);
    AuthRequest request;
    request.mode = AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    request.password = FakeCommerceBackendOptions().demoPassword;
    account.authenticate(request);
    {
        QEventLoop signingIn;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &signingIn, [&] {
            if (account.isAuthenticated() && !account.isBusy())
                signingIn.quit();
        });
        poll.start(5);
        signingIn.exec();
    }
    const BillingMeterPolicy policy = service.meteringPolicy();
    TelvoApp::BillingUsageOptions options;
    options.protectionRulesPath = QStringLiteral(ZVK_BENCH_DIR "/../resources/rules/cad-protection.json");

    // Warm the file cache, then the floor: each drawing measured alone.
    for (const QString &path : std::as_const(drawings)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            file.readAll();
    }
    double sumSeconds = 0;
    const double sequentialCpuStart = BenchSupport::processCpuSeconds();
    for (const QString &path : std::as_const(drawings)) {
        QElapsedTimer timer;
        timer.start();
        TelvoApp::BillingUsageMeter::measureFile(path, policy, options);
        sumSeconds += timer.nsecsElapsed() / 1e9;
    }
    const double sequentialCpu = BenchSupport::processCpuSeconds() - sequentialCpuStart;
    const int cores = std::max(1, QThread::idealThreadCount());
    const double floorSeconds = sumSeconds / cores;

    // The preflight, with a 5 ms timer on the GUI thread as the latency probe.
    TranslationBillingController controller(&service);
    qint64 worstLateMs = 0;
    QElapsedTimer probeClock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        worstLateMs = std::max(worstLateMs, probeClock.restart() - 5);
    });
    std::optional<TranslationBillingController::PreflightResult> answer;
    QEventLoop loop;
    QElapsedTimer wall;
    const double preflightCpuStart = BenchSupport::processCpuSeconds();
    wall.start();
    probeClock.start();
    probe.start(5);
    controller.prepare(drawings, BillingScene::Cad,
                       [&](TranslationBillingController::PreflightResult r) {
                           answer = std::move(r);
                           loop.quit();
                       },
                       {}, true, options);
    loop.exec();
    const double preflightSeconds = wall.nsecsElapsed() / 1e9;
    const double preflightCpu = BenchSupport::processCpuSeconds() - preflightCpuStart;
    probe.stop();
    if (!answer || !answer->ok) {
        std::fprintf(stderr, "bench_billing_preflight: %s\n",
                     answer ? qPrintable(answer->error.code + QLatin1Char(' ') + answer->error.message) : "no answer");
        return 1;
    }

    const double ratio = preflightSeconds / floorSeconds;
    std::printf("drawings %d, cores %d, sum of measureFile %.3f s\n", count, cores, sumSeconds);
    std::printf("%-34s %8.3f s  floor %8.3f s  ratio %5.2f  target <= 1.3  %s\n", "preflight wall time",
                preflightSeconds, floorSeconds, ratio, ratio <= 1.3 ? "ok" : "OVER");
    // On a shared machine the wall ratio counts cores other programs hold;
    // the CPU figures tell whether measuring in parallel costs extra work.
    std::printf("%-34s %8.3f s  sequential %6.3f s  cores busy %.1f of %d\n", "preflight CPU time", preflightCpu,
                sequentialCpu, preflightCpu / preflightSeconds, cores);
    std::printf("%-34s %8lld ms target <= 50 ms  %s\n", "GUI thread worst lateness", qlonglong(worstLateMs),
                worstLateMs <= 50 ? "ok" : "OVER");
    return 0;
}
