/*
 * Runs the registered glossary test objects in one process, or, when started with --import-child,
 * performs a single CSV import that a parent test can kill. Factories arrive in a shared list
 * while static objects are initialised, before main starts; main then creates the objects and
 * hands them to the test runner. The helpers in GlossaryTests build terms, find fixtures and reach
 * a database from outside the repository.
 */
#include "GlossaryTests.h"

#include "product/AppIdentity.h"
#include "support/TestSupport.h"
#include "translation/resources/GlossaryRepository.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <memory>

namespace GlossaryTests {

// The list is a function-local static, so it exists on first use, even when another source file
// registers its class first.
static std::vector<Factory> &factories()
{
    static std::vector<Factory> list;
    return list;
}

// The returned count only gives the registering static constant an initial value.
int registerTest(Factory factory)
{
    factories().push_back(factory);
    return int(factories().size());
}

const std::vector<Factory> &registeredTests()
{
    return factories();
}

QString dataDir()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/translation/resources/glossary/data");
}

GlossaryTerm term(const QString &source, const QString &target, const QString &matchMode, int priority)
{
    GlossaryTerm t;
    t.sourceTerm = source;
    t.targetTerm = target;
    t.matchMode = matchMode;
    t.priority = priority;
    return t;
}

QString sqlite(const QString &database, const QString &sql)
{
    const auto result = TestSupport::run(QStringLiteral("sqlite3"), {database}, sql.toUtf8());
    if (result.exitCode != 0)
        qWarning("sqlite3: %s", result.err.constData());
    return QString::fromUtf8(result.out);
}

} // namespace GlossaryTests

// Child mode for the crash test: imports a CSV file into an account and is
// killed by the parent while it does so.
static int runImportChild(const QString &database, const QString &scope, const QString &csvPath)
{
    GlossaryRepository repository(database);
    QString error;
    // On failure "ready" is never printed, so the waiting parent sees the start fail.
    if (!repository.isReady() || !repository.setAccountScope(scope, &error)) {
        std::fprintf(stderr, "child: %s\n", qPrintable(error + repository.lastError()));
        return 2;
    }
    const QByteArray bytes = TestSupport::readFile(csvPath);
    std::printf("ready\n");
    // Output to a pipe is buffered; without the flush the parent would wait on a line not yet
    // sent.
    std::fflush(stdout);
    const GlossaryImportResult result = repository.importCsv(bytes);
    std::printf("done %d %d %s\n", result.inserted, result.updated, qPrintable(result.error));
    std::fflush(stdout);
    return result.error.isEmpty() ? 0 : 3;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::applicationName));
    QStandardPaths::setTestModeEnabled(true);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 5 && args.at(1) == u"--import-child")
        return runImportChild(args.at(2), args.at(3), args.at(4));

    std::vector<std::unique_ptr<QObject>> tests;
    for (GlossaryTests::Factory factory : GlossaryTests::registeredTests())
        tests.emplace_back(factory());
    return TestSupport::runTestObjects(tests, argc, argv);
}
