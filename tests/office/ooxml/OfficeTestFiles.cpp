/*
 * Locates the Office test data and scripts in the source tree and runs two Python helpers for the
 * tests. One fills a temporary directory with damaged packages, the other lists the entries of a
 * ZIP file as JSON lines. When a script exits with an error, its stderr goes into *error and the
 * caller gets an empty result.
 */
#include "OfficeTests.h"

#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QJsonDocument>

#include <memory>

namespace OfficeTestFiles {

QString dataDir()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/office/data");
}

QString fixtureScript(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/office/fixtures/") + name;
}

QString badPackagesDir(QString *error)
{
    static std::unique_ptr<QTemporaryDir> dir;
    static QString failure;
    // Both statics empty means nothing was tried yet. A failure is remembered like a success, so
    // later calls report it again without another run of the script.
    if (!dir && failure.isEmpty()) {
        auto made = TestSupport::makeTempDir();
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::python(), {fixtureScript(QStringLiteral("make_bad_packages.py")), made->path(),
                                    QStringLiteral("--large")});
        if (run.exitCode != 0)
            failure = QStringLiteral("make_bad_packages.py failed: ") + QString::fromUtf8(run.err);
        else
            dir = std::move(made);
    }
    if (!dir) {
        *error = failure;
        return {};
    }
    return dir->path();
}

QList<QJsonObject> pythonZipEntries(const QString &path, QString *error)
{
    const TestSupport::ProcessResult run =
        TestSupport::run(TestSupport::python(), {fixtureScript(QStringLiteral("zip_entries.py")), path});
    if (run.exitCode != 0) {
        *error = QString::fromUtf8(run.err);
        return {};
    }
    return TestSupport::jsonLines(run.out);
}

} // namespace OfficeTestFiles
