/*
 * Helpers shared by the tests: they locate folders, set up private temporary ones, read and write
 * files and run child programs. Failures come back as false, an empty or null value, or fields of
 * ProcessResult. The functions for private folders change this process's environment, which
 * programs started through run inherit, so call them before the code that reads those variables.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

namespace TestSupport {

QString sourceDir()
{
    return QString::fromUtf8(ZVK_SOURCE_DIR);
}

QString binaryDir()
{
    return QString::fromUtf8(ZVK_BINARY_DIR);
}

QString binDir()
{
    return binaryDir() + QStringLiteral("/bin");
}

QString fixturesDir(QString *error)
{
    // cleanPath resolves the "..", so /work/app becomes /work/shared/fixtures, and the error
    // message shows that plain path.
    const QString dir = QDir::cleanPath(sourceDir() + QStringLiteral("/../shared/fixtures"));
    if (QFileInfo(dir).isDir())
        return dir;
    if (error)
        *error = QStringLiteral("Shared test fixtures not found at %1: the project must be checked out "
                                "beside the shared/ folder (../shared/fixtures).")
                     .arg(dir);
    return {};
}

std::unique_ptr<QTemporaryDir> makeTempDir()
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zvk-test-XXXXXX"));
    // Null means the folder could not be made. QTemporaryDir deletes its folder when destroyed, so
    // the caller must hold the pointer while using it.
    return dir->isValid() ? std::move(dir) : nullptr;
}

void usePrivateRuntimeDir()
{
    // Static, so the folder lasts until the process exits and repeated calls reuse it. A local one
    // would be deleted on return, leaving the variable pointing at nothing.
    static std::unique_ptr<QTemporaryDir> dir = makeTempDir();
    if (dir)
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir->path()));
}

void usePrivateTempDir()
{
    // Maintenance sweeps the temporary folder of our stale items; a test that
    // runs it must not reach the live items of tests running beside it.
    static std::unique_ptr<QTemporaryDir> dir = makeTempDir();
    if (dir)
        qputenv("TMPDIR", QFile::encodeName(dir->path()));
}

// Converts the text between tokens and copies the tokens unchanged. With a target starting with
// "zh", "Use __ZVK_P1__ now" becomes "中文 __ZVK_P1__ 中文"; with another target, each run of Han
// characters becomes one copy of western.
QString tokenKeepingAnswer(const QString &text, const QString &target, const QString &western)
{
    static const QRegularExpression tokens(QStringLiteral(R"(__ZVK_[PGS]\d+__)"));
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{F900}-\\x{FAFF}]+"));
    const bool toChinese = target.startsWith(QLatin1String("zh"));
    // Takes the piece by value because replace edits it in place.
    const auto plain = [&](QString piece) {
        return toChinese ? piece.replace(latin, QStringLiteral("中文")) : piece.replace(han, western);
    };
    QString out;
    qsizetype p = 0;
    auto it = tokens.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        out += plain(text.mid(p, match.capturedStart() - p)) + match.captured(0);
        p = match.capturedEnd();
    }
    // Converts what follows the last token, which is the whole text when there is none.
    return out + plain(text.mid(p));
}

// An unreadable file and an empty one both give an empty array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int dxfGroupCount(const QString &path, const QByteArray &code)
{
    const QList<QByteArray> lines = readFile(path).split('\n');
    int count = 0;
    // DXF alternates a group code line with a value line. Stepping by two looks at codes only, so
    // a value that equals the code is not counted. Trimming removes the padding and a carriage
    // return, so pass the code without spaces.
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2)
        count += lines.at(i).trimmed() == code;
    return count;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as a failure.
    return file.write(bytes) == bytes.size();
}

ProcessResult run(const QString &program, const QStringList &args, const QByteArray &input,
                  int timeoutMs, const QStringList &extraEnv)
{
    ProcessResult result;
    QProcess process;
    if (!extraEnv.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : extraEnv) {
            // "NAME=value" sets a variable and a bare "NAME" removes it. The split is at the first
            // equals sign, so "A=b=c" sets A to "b=c".
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            if (eq > 0)
                env.insert(entry.left(eq), entry.mid(eq + 1));
            else
                env.remove(entry);
        }
        process.setProcessEnvironment(env);
    }
    process.start(program, args);
    // When the program does not start, only err is filled in by this function.
    if (!process.waitForStarted(30000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // Sends end of input even when there was none to write, so a child that reads stdin to its end
    // does not wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        // Waiting again after the kill lets the output and exit status below come from an ended
        // process. A killed process also counts as crashed, so check timedOut first.
        process.kill();
        process.waitForFinished(5000);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}

QString python()
{
    return QStringLiteral("/usr/bin/python3");
}

ProcessResult runPython(const QString &script, const QStringList &args, int timeoutMs)
{
    // With -c, the script sees args from sys.argv[1] on.
    return run(python(), QStringList{QStringLiteral("-c"), script} + args, {}, timeoutMs);
}

int runTestObjects(const std::vector<std::unique_ptr<QObject>> &tests, int argc, char **argv)
{
    int failed = 0;
    // Adds one per failing object, however many of its test functions fail, so 0 means that all
    // passed.
    for (const auto &test : tests)
        failed += QTest::qExec(test.get(), argc, argv) != 0 ? 1 : 0;
    return failed;
}

QString librecadDataDir()
{
    const QString dir = QStringLiteral("/usr/share/librecad");
    // An empty result tells the caller that the folder is not there.
    return QFileInfo(dir).isDir() ? dir : QString();
}

} // namespace TestSupport
