/*
 * Starts the billing tests and holds the helpers they share: a meter policy, the path of the
 * protection rules and a runner for Python scripts. The program has two roles, chosen by an
 * environment variable: it either holds a lock file for a parent process or runs the test objects
 * in the order they are added.
 */
#include "BillingTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>
#include <QTest>

#include <cstdio>
#include <vector>

namespace BillingTestSupport {

TelvoCommerce::BillingMeterPolicy policy(qint64 threshold)
{
    TelvoCommerce::BillingMeterPolicy result;
    result.cadCharsPerPage = threshold;
    result.documentCharsPerPage = threshold;
    result.excelCharsPerPage = threshold;
    result.version = QStringLiteral("policy-test");
    return result;
}

QString protectionRules()
{
    return TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json");
}

// A null result means that the script exited with a non-zero code; a successful script that
// printed nothing gives an empty but non-null array. Callers have to tell the two apart with
// isNull(), not isEmpty().
QByteArray runScript(const QString &script, const QStringList &args, int timeoutMs)
{
    const TestSupport::ProcessResult run = TestSupport::run(
        TestSupport::python(), QStringList{TestSupport::sourceDir() + QStringLiteral("/tests/billing/meter/") + script} + args,
        {}, timeoutMs);
    if (run.exitCode != 0 || run.crashed || run.timedOut)
        qWarning("%s failed: %s", qPrintable(script), run.err.constData());
    if (run.exitCode != 0)
        return QByteArray();
    return run.out.isNull() ? QByteArray("") : run.out; // null only on failure
}

} // namespace BillingTestSupport

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The writer's tests start this program again to hold a report lock
    // from another process until its input closes.
    const QString holdLock = qEnvironmentVariable("ZVK_BILLING_HOLD_LOCK");
    if (!holdLock.isEmpty()) {
        QLockFile lock(holdLock);
        // Blocks until the lock is obtained, so the line printed below is proof that it is held.
        if (!lock.lock())
            return 1;
        std::fputs("locked\n", stdout);
        // Output to a pipe is buffered. Without the flush the parent would not see the line while
        // this process waits for its input to end.
        std::fflush(stdout);
        QFile input;
        input.open(stdin, QIODevice::ReadOnly);
        // Returns only at end of input, which keeps the lock held until then. Leaving the block
        // destroys the QLockFile and releases it.
        input.readAll();
        return 0;
    }
    // The vector owns the test objects and keeps them alive until the run has returned its exit
    // code.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makePageCountTest());
    tests.push_back(makeDocumentMeterTest());
    tests.push_back(makeCadMeterTest());
    tests.push_back(makeShadowWriterTest());
    tests.push_back(makeShadowObserverTest());
    tests.push_back(makeMeterToolTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
