#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class QObject;

// Shared helpers of the test executables.
namespace TestSupport {

// Source and build folders of the project.
QString sourceDir();
QString binaryDir();
QString binDir(); // where the executables (cadtool, test programs) are

// ../shared/fixtures beside the project. Returns an empty string and sets
// *error when the folder cannot be found; use requireFixtures() in tests.
QString fixturesDir(QString *error = nullptr);

// A fresh temporary folder, removed with the returned object.
std::unique_ptr<QTemporaryDir> makeTempDir();

// Points XDG_RUNTIME_DIR at a private folder for the rest of the process, so
// the per-user converter lock is not shared with test programs running beside
// this one (their conversions would make short lock waits time out).
void usePrivateRuntimeDir();
void usePrivateTempDir();

// A plausible model's answer that keeps its placeholder tokens where they
// stand: Latin words become 中文 for a Chinese target, Han runs become
// `western` for any other.
QString tokenKeepingAnswer(const QString &text, const QString &target, const QString &western);

// Reads and writes whole files; empty on failure.
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// How many pairs of an ASCII DXF file carry the group code `code`.
int dxfGroupCount(const QString &path, const QByteArray &code);

struct ProcessResult
{
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
};

// Runs a program to completion (stdin fed from `input`).
ProcessResult run(const QString &program, const QStringList &args,
                  const QByteArray &input = {}, int timeoutMs = 120000,
                  const QStringList &extraEnv = {});

// Debian's python3 (with ezdxf), never another python on PATH.
QString python();
ProcessResult runPython(const QString &script, const QStringList &args = {},
                        int timeoutMs = 120000);

// Runs several test objects of one executable in order; returns how many failed.
int runTestObjects(const std::vector<std::unique_ptr<QObject>> &tests, int argc, char **argv);

// Path of a librecad-data drawing folder ("" when not installed).
QString librecadDataDir();

} // namespace TestSupport

// Fails the current test with a clear message when the shared fixtures are missing.
#define ZVK_REQUIRE_FIXTURES(var)                                                      \
    QString var;                                                                       \
    {                                                                                  \
        QString fixturesError_;                                                        \
        var = TestSupport::fixturesDir(&fixturesError_);                               \
        if (var.isEmpty())                                                             \
            QFAIL(qPrintable(fixturesError_));                                         \
    }
