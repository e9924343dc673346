// The saved session in the keyring: one persist (keyring write) and one
// restore read of the account service's stored bytes, beside secret-tool
// storing and looking up the same bytes. Target: each in-process call takes
// less than the secret-tool run. Needs a Secret Service on the session bus
// (run it the way scripts/test runs the tests).

#include "BenchSupport.h"

#include "commerce/services/AccountSessionStorage_p.h"
#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace TelvoCommerce;

namespace {

// Sorts its own copy, so the caller's list keeps its order. An even count gives the upper middle
// value, not an average: four values yield index 2. The list must not be empty.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The time of one step in milliseconds, or -1 when it reports failure; a measured time is not
// negative, so the caller can search its lists for -1.
double millis(const std::function<bool()> &step)
{
    QElapsedTimer timer;
    timer.start();
    if (!step())
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

bool secretTool(const QStringList &args, const QByteArray &input, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("secret-tool")), args);
    process.write(input);
    // End of input tells the tool that the secret is complete; without it a store would keep
    // reading and the unlimited wait below would hang.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (output)
        *output = process.readAllStandardOutput();
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi turns text that is no number into 0, which is raised to 1, so each list below gets a
    // value and median() has something to pick.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    PlatformSecretStore store;
    if (!store.isAvailable()) {
        std::fprintf(stderr, "no Secret Service on the session bus\n");
        return 1;
    }
    // The fresh UUID gives each run its own identifier, set before the service name is asked for.
    setApplicationSecretIdentifier(QStringLiteral("org.zvk-bench.") + QUuid::createUuid().toString(QUuid::Id128));
    const QString service = accountSecretService();
    // A separate service name keeps the tool's entry apart from the store's, as both use the same
    // account.
    const QString peerService = service + QStringLiteral(".secret-tool");
    const QString account = QStringLiteral("active-session-v1");

    AccountProfile profile;
    profile.userId = QStringLiteral("bench-user-1");
    profile.username = QStringLiteral("bench");
    profile.nickname = QStringLiteral("基准用户");
    profile.balancePoints = 4752;
    const QByteArray bytes = encodeStoredSession(SecretText(QString(64, QLatin1Char('t'))),
                                                 QDateTime::currentDateTimeUtc().addDays(1), profile);

    QList<double> writes, reads, toolStores, toolLookups;
    for (int i = 0; i < rounds; ++i) {
        writes << millis([&] { return store.write(service, account, bytes).ok; });
        reads << millis([&] { return store.read(service, account).value == bytes; });
        // Store and lookup share these attributes, so the lookup finds what the store just wrote;
        // the extra type attribute given to the store does not prevent the match.
        const QStringList attributes = {QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"),
                                        QStringLiteral("server"),     peerService,
                                        QStringLiteral("user"),       account};
        toolStores << millis([&] {
            return secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=bench")} + attributes
                                  + QStringList{QStringLiteral("type"), QStringLiteral("plaintext")},
                              bytes);
        });
        toolLookups << millis([&] {
            QByteArray out;
            return secretTool(QStringList{QStringLiteral("lookup")} + attributes, {}, &out) && out == bytes;
        });
    }
    // Removal comes before the failure check, so a failed round's early return does not skip it.
    store.remove(service, account);
    store.remove(peerService, account);
    // A single -1 voids the run: it would sort first and pull the median down.
    if (writes.contains(-1) || reads.contains(-1) || toolStores.contains(-1) || toolLookups.contains(-1)) {
        std::fprintf(stderr, "a keyring step failed\n");
        return 1;
    }

    const double write = median(writes), read = median(reads);
    const double toolStore = median(toolStores), toolLookup = median(toolLookups);
    std::printf("stored session: %lld bytes, median of %d rounds\n", static_cast<long long>(bytes.size()), rounds);
    std::printf("persist (keyring write): %8.2f ms   target: below secret-tool store  %8.2f ms  %s\n", write,
                toolStore, write < toolStore ? "ok" : "MISSED");
    std::printf("restore read:            %8.2f ms   target: below secret-tool lookup %8.2f ms  %s\n", read,
                toolLookup, read < toolLookup ? "ok" : "MISSED");
    // Exit code 2 means a missed target, where a tie counts as missed; 1 is kept for runs that
    // could not measure.
    return write < toolStore && read < toolLookup ? 0 : 2;
}
