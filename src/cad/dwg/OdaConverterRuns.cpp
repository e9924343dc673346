/*
 * Runs the external converter as a child process under a time and a memory bound, then judges the
 * files it left behind. A run passes through configuring, starting, waiting and reading the
 * output, and ends in one result that tells success, a reached limit or another failure. The
 * artifact checks work on paths alone and keep no state between calls: one polls the output folder
 * until the files stop changing, others look at the head, the tail or the group codes. A QProcess
 * must be configured before it starts, because the kill addresses the process group that the
 * configuration sets up.
 */
#include "cad/dwg/OdaConverterRuns.h"

#include "cad/dwg/CadServices.h"
#include "cad/dwg/DwgConverter.h"

#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cctype>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kStartWaitMs = 10000;
constexpr int kKillWaitMs = 5000;
// Successive equal looks needed before outputs count as finished. Three looks have two pauses
// between them, so a file must stay unchanged for at least two poll intervals.
constexpr int kStablePolls = 3;
constexpr qint64 kHeadBytes = 4096;
constexpr qint64 kTailBytes = 8192;
constexpr qint64 kMinCompleteDxf = 16;
constexpr int kErrTextLimit = 500;
constexpr qint64 kSmallSource = 524288;
constexpr qint64 kLargeOutput = 131072;
constexpr int kMaxListedArtifacts = 20;

// 18 bytes long. Shorter input simply does not match, so a caller may hand over whatever a peek
// returned, even nothing.
const QByteArray kBinarySentinel = QByteArrayLiteral("AutoCAD Binary DXF");

// What one poll saw of one output. The defaulted comparison covers path, size and time together,
// so a different file of equal size still counts as a change.
struct OutputView
{
    QString path;
    qint64 size = 0;
    qint64 modified = 0;
    bool operator==(const OutputView &other) const = default;
};

} // namespace

bool startsWithBinaryDxfSentinel(const QByteArray &bytes)
{
    return bytes.startsWith(kBinarySentinel);
}

void configureOdaProcess(QProcess *process, const QString &program, const QStringList &arguments)
{
    // No application bundles on this platform: the executable is run directly.
    process->setProgram(program);
    process->setArguments(arguments);
    // Read in the parent and captured by value, because the modifier runs in the forked child,
    // where fetching settings would not be permissible.
    const qint64 memory = installedCadServiceSettings().converterMemoryLimitBytes;
    // Its own process group, so that a time-out ends the helpers it starts
    // too; and its memory bounded (inherited by those helpers), so that a
    // damaged drawing cannot take all there is. Only calls that are safe
    // between fork and exec.
    process->setChildProcessModifier([memory] {
        ::setpgid(0, 0);
        // Zero or a negative setting leaves the converter without a bound of its own.
        if (memory > 0) {
            struct rlimit limit;
            // Soft and hard limit are set alike, so an unprivileged child cannot raise its bound
            // again.
            limit.rlim_cur = rlim_t(memory);
            limit.rlim_max = rlim_t(memory);
            ::setrlimit(RLIMIT_DATA, &limit);
        }
    });
}

namespace {

// What a program says when an allocation failed (Python, C++, C runtimes).
bool soundsOutOfMemory(const QString &details)
{
    // A plain search in the program's text, so "std::bad_alloc" and "Out of memory" both match
    // wherever they stand in it.
    static const QRegularExpression words(
        QStringLiteral("MemoryError|bad_alloc|out of memory|cannot allocate memory|memory exhausted"),
        QRegularExpression::CaseInsensitiveOption);
    return words.match(details).hasMatch();
}

} // namespace

void killOdaProcess(QProcess *process)
{
    const qint64 pid = process->processId();
    // The id is 0 when nothing runs, and kill() with 0 would signal the caller's own process
    // group, so the application would end itself. The negative id addresses the converter's whole
    // group.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    // Reaches the converter itself even if the group signal found no group. The wait then lets
    // QProcess collect the ended child, for five seconds at most.
    process->kill();
    process->waitForFinished(kKillWaitMs);
}

QString readConverterDetails(QProcess *process)
{
    // Errors come first, then normal output. Both reads drain the process's buffers, so a second
    // call for the same run finds nothing; if one stream is silent, the final trim removes the
    // joining blank.
    const QString err = QString::fromUtf8(process->readAllStandardError()).trimmed();
    const QString out = QString::fromUtf8(process->readAllStandardOutput()).trimmed();
    const QString joined = err + QLatin1Char(' ') + out;
    return joined.trimmed();
}

ConverterRunResult runOdaFileConverter(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ConverterRunResult result;
    QProcess process;
    configureOdaProcess(&process, program, arguments);
    process.start(QIODevice::ReadWrite);
    // The error text is taken before the kill, whose own wait may set another error. The kill also
    // covers a child that is merely slow to start.
    if (!process.waitForStarted(kStartWaitMs)) {
        result.details = QStringLiteral("could not be started: %1").arg(process.errorString());
        killOdaProcess(&process);
        return result;
    }
    // Nothing is sent to the converter. Closing its input gives it an end of file instead of
    // letting it wait for data.
    process.closeWriteChannel();
    // A time-out ends the whole group and returns without reading the output. The seconds in the
    // text are rounded down: 90500 ms reads as 90.
    if (!process.waitForFinished(timeoutMs)) {
        killOdaProcess(&process);
        result.limit = ConverterRunResult::Limit::Time;
        result.details = QStringLiteral("timed out after %1 seconds: the run's time limit ended it").arg(timeoutMs / 1000);
        return result;
    }
    // Both tests are needed: after a crash the exit code means nothing and could well be 0.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.details = readConverterDetails(&process);
    const qint64 memory = installedCadServiceSettings().converterMemoryLimitBytes;
    // Successful runs are left alone, even if their output mentions memory. The limit is shown in
    // whole MiB: 2147483648 bytes become 2048.
    if (!result.ok && memory > 0) {
        const QString limitText = QStringLiteral("its memory limit of %1 MiB").arg(memory / 1048576);
        // Only the program's own words set the Memory limit; a crash without them keeps
        // Limit::None and just mentions the bound in its text.
        if (soundsOutOfMemory(result.details)) {
            result.limit = ConverterRunResult::Limit::Memory;
            result.details = QStringLiteral("ran out of memory: %1 ended it (%2)").arg(limitText, result.details);
        } else if (process.exitStatus() == QProcess::CrashExit) {
            // A failed allocation often ends a program by a signal without a
            // word; the limit is named, not blamed.
            result.details = QStringLiteral("crashed under %1%2")
                                 .arg(limitText, result.details.isEmpty() ? QString() : QStringLiteral(": ") + result.details);
        }
    }
    return result;
}

QString findConverterOutput(const QString &outputFolder, const ExpectedConverterOutput &expected)
{
    // With base name "plan" and suffix "DXF" the patterns are plan.dxf and plan.DXF; without a
    // base name they are *.dxf and *.DXF. Subfolders are searched too, and no match gives an empty
    // path.
    const QString lower = expected.suffix.toLower();
    const QString upper = expected.suffix.toUpper();
    QStringList patterns;
    if (expected.baseName.isEmpty())
        patterns << QStringLiteral("*.") + lower << QStringLiteral("*.") + upper;
    else
        patterns << expected.baseName + QLatin1Char('.') + lower << expected.baseName + QLatin1Char('.') + upper;
    QStringList found;
    QDirIterator it(outputFolder, patterns, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    if (found.isEmpty())
        return {};
    // Directory order is not fixed. Sorting makes repeated calls pick the same file while the
    // folder is unchanged, which the stability wait relies on because it compares paths as well.
    std::sort(found.begin(), found.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return found.first();
}

bool waitForStableConverterOutputs(const QString &outputFolder, const QList<ExpectedConverterOutput> &expected,
                                   int timeoutMs, QString *error)
{
    // Nothing expected means nothing to wait for, so this succeeds without a look at the folder.
    if (expected.isEmpty())
        return true;
    // The loop sleeps on the calling thread, so the caller is blocked until the outputs settle or
    // the time is up.
    const int pollMs = DwgConverter::timings().stablePollMs;
    QElapsedTimer timer;
    timer.start();
    int stableCount = 0;
    QList<OutputView> previous;
    for (;;) {
        if (timer.elapsed() > timeoutMs)
            break;
        QList<OutputView> view;
        bool allPresent = true;
        for (const ExpectedConverterOutput &output : expected) {
            const QString path = findConverterOutput(outputFolder, output);
            const QFileInfo info(path);
            // An empty file counts as missing, since a program may create its output well before
            // it writes to it.
            bool present = !path.isEmpty() && info.isFile() && info.size() > 0;
            if (present) {
                // Reading one byte shows that the content can be reached, not just that the folder
                // lists the file.
                QFile file(path);
                present = file.open(QIODevice::ReadOnly) && !file.read(1).isEmpty();
            }
            if (!present) {
                allPresent = false;
                break;
            }
            view.append({path, info.size(), info.lastModified().toUTC().toMSecsSinceEpoch()});
        }
        // One missing output discards the count for all of them: they must be present and
        // unchanged together, not one after the other.
        if (!allPresent) {
            stableCount = 0;
            previous.clear();
        } else {
            // A changed view restarts at 1, not 0, as it is itself the first look of a new series.
            // Views A, A, B, B, B give 1, 2, 1, 2, 3, and the fifth look succeeds.
            stableCount = (!previous.isEmpty() && view == previous) ? stableCount + 1 : 1;
            previous = view;
        }
        if (stableCount >= kStablePolls)
            return true;
        // The last pause is cut to the time left: with 50 ms remaining and a 200 ms interval it
        // sleeps 50 ms.
        const qint64 remaining = timeoutMs - timer.elapsed();
        if (remaining <= 0)
            break;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(remaining, pollMs)));
    }
    if (error)
        *error = QStringLiteral("ODA returned before %1 expected output file(s) became stable within %2 seconds.")
                     .arg(expected.size())
                     .arg(timeoutMs / 1000);
    return false;
}

bool isCompleteAsciiDxf(const QString &path, QList<QByteArray> *lastLines, int count)
{
    QFile file(path);
    // Reads just the head and the tail, so the cost does not grow with the drawing. A file cut off
    // while being written fails for want of its last line.
    if (!file.open(QIODevice::ReadOnly) || file.size() < kMinCompleteDxf)
        return false;
    const QByteArray head = file.read(kHeadBytes);
    if (head.startsWith(kBinarySentinel) || !head.contains("SECTION"))
        return false;
    const qint64 size = file.size();
    // The tail starts at the file's beginning when the file is shorter than kTailBytes. For 10000
    // bytes it starts at 1808, so its first line may be a fragment.
    if (!file.seek(std::max<qint64>(0, size - kTailBytes)))
        return false;
    QByteArray tail = file.read(kTailBytes);
    tail.replace("\r\n", "\n");
    const QList<QByteArray> lines = tail.split('\n');
    QList<QByteArray> kept;
    // Walks backwards, so the file's last non-empty line comes first in `kept`. A `count` below 1
    // is raised to 1, because the EOF test needs a line.
    for (auto it = lines.crbegin(); it != lines.crend() && kept.size() < std::max(count, 1); ++it) {
        const QByteArray line = it->trimmed();
        if (!line.isEmpty())
            kept.append(line);
    }
    if (kept.isEmpty() || kept.constFirst().compare("EOF", Qt::CaseInsensitive) != 0)
        return false;
    // Written only on success; after a failure the caller's list is as it was.
    if (lastLines)
        *lastLines = std::move(kept);
    return true;
}

bool hasDrawableDxfContent(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Follows the pairs through the sections: "0 SECTION" leads to SectionName, and "2 ENTITIES"
    // or "2 BLOCKS" from there to Content. The first group 0 record there that is more than block
    // framing ends the search, so a drawing with entities is seldom read to its end.
    enum class State { Outside, SectionName, Content };
    State state = State::Outside;
    while (!file.atEnd()) {
        bool ok = false;
        const int code = QString::fromLatin1(file.readLine().trimmed()).toInt(&ok);
        // A code that is no number, or one without a value line after it, ends the scan as
        // "nothing drawable".
        if (!ok || file.atEnd())
            return false;
        const QByteArray value = file.readLine().trimmed();
        auto is = [&value](const char *word) { return value.compare(word, Qt::CaseInsensitive) == 0; };
        switch (state) {
        case State::SectionName:
            // Only the pair right after SECTION can name it; any other section is passed over.
            state = (code == 2 && (is("ENTITIES") || is("BLOCKS"))) ? State::Content : State::Outside;
            break;
        case State::Content:
            if (code != 0)
                break;
            // BLOCK and ENDBLK alone draw nothing, so a file of empty block definitions has no
            // content. "0 LINE" in the same place returns true.
            if (is("ENDSEC"))
                state = State::Outside;
            else if (is("SECTION"))
                state = State::SectionName;
            else if (!is("BLOCK") && !is("ENDBLK"))
                return true;
            break;
        case State::Outside:
            if (code == 0 && is("SECTION"))
                state = State::SectionName;
            break;
        }
    }
    return false;
}

bool validateDxfArtifact(const QString &path, qint64 sourceSize, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QFileInfo info(path);
    // The checks run from cheap to costly, and the first failure supplies the message.
    if (path.isEmpty() || !info.isFile() || info.size() <= 0)
        return fail(QStringLiteral("ODA did not produce a non-empty DXF artifact."));
    // Looks for a companion file such as plan.dxf.err. It is consulted before the completeness
    // check so that the converter's own words win over the general message.
    QFile err(path + QStringLiteral(".err"));
    if (err.open(QIODevice::ReadOnly) && err.size() > 0) {
        QString text = QString::fromUtf8(err.read(kHeadBytes)).simplified();
        if (text.size() > kErrTextLimit)
            text = text.left(kErrTextLimit) + QStringLiteral("...");
        // A companion file holding only white space is no error, since simplified() leaves nothing
        // of it.
        if (!text.isEmpty())
            return fail(QStringLiteral("ODA reported a DXF write error: %1").arg(text));
    }
    if (!isCompleteAsciiDxf(path))
        return fail(QStringLiteral("ODA produced an incomplete ASCII DXF artifact."));
    const qint64 outputSize = info.size();
    // The full scan runs only if the three size tests fail. A 4194304-byte source with 100000
    // bytes of output is neither small nor large enough, and 800000 is below the source size, so
    // the scan decides. A source under 512 KiB passes whatever the output size.
    const bool plausible = sourceSize < kSmallSource || outputSize > kLargeOutput
                           || outputSize * 8 >= sourceSize || hasDrawableDxfContent(path);
    if (!plausible)
        return fail(QStringLiteral("ODA produced a header-only DXF artifact for a non-trivial DWG."));
    return true;
}

bool isValidDwgArtifact(const QString &path)
{
    QFile file(path);
    // Something must follow the six-byte version mark; the mark alone is no drawing.
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 6)
        return false;
    const QByteArray head = file.read(6);
    // Accepts "AC10" and two digits, for instance AC1032. The size test comes first to guard the
    // indexing, and the casts keep bytes above 127 within what isdigit may be given.
    return head.size() == 6 && head.startsWith("AC10") && std::isdigit(static_cast<unsigned char>(head[4]))
           && std::isdigit(static_cast<unsigned char>(head[5]));
}

QString describeConverterArtifacts(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir base(folder);
    // The listing stops at kMaxListedArtifacts without a hint that more follow. Names are relative
    // to the folder, as in "out/plan.dxf (1234 bytes)".
    while (it.hasNext() && entries.size() < kMaxListedArtifacts) {
        it.next();
        entries.append(QStringLiteral("%1 (%2 bytes)").arg(base.relativeFilePath(it.filePath())).arg(it.fileInfo().size()));
    }
    return entries.isEmpty() ? QStringLiteral("none") : entries.join(QStringLiteral(", "));
}

