// Copy and extraction speed of Office packages, and extraction's peak memory,
// on an openpyxl workbook of 200,000 strings and a 10,000-paragraph
// python-docx document, against `unzip` then `zip -r` of the same file.
//
// usage: bench_office_package [FILE.xlsx|FILE.docx ...]   (without files, both are generated)
//        bench_office_package --extract-once FILE          (child run: prints its peak RSS)

#include "office/OoxmlDocument.h"
#include "office/OoxmlPackage.h"
#include "office/OoxmlXmlTree.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// VmHWM of this process: unlike ru_maxrss it does not carry the parent's
// peak across fork and exec.
long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Files under /proc report a size of zero, so the whole text is read at once and split instead
    // of being looped over until atEnd().
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The offset 6 is the length of "VmHWM:". A line such as "VmHWM:   204800 kB" is trimmed
        // to "204800 kB", and the first field gives 204800. If no line matches, the result is 0,
        // as when the file cannot be opened.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Shared by the timed runs and the --extract-once child, so that the time and the peak memory
// describe the same work.
DocumentModel extractOnce(const QString &path)
{
    DocumentTaskConfig config;
    config.inputPath = path;
    return OoxmlDocument::extract(config);
}

QString largestPartPath(const QString &path)
{
    const OoxmlPackage package(path);
    QString largest;
    // Starts below zero so that even an empty part is taken as the first candidate. Between parts
    // of equal size the earlier one stays, and a package without parts gives an empty path.
    qint64 size = -1;
    for (const QString &part : package.filePaths()) {
        const qint64 partSize = package.fileData(part).size();
        if (partSize > size) {
            size = partSize;
            largest = part;
        }
    }
    return largest;
}

qint64 largestPart(const QString &path)
{
    return OoxmlPackage(path).fileData(largestPartPath(path)).size();
}

// Seconds of the fastest of three calls, since other load on the machine can only add time.
// Whatever the callable does is timed, so setup that should not count has to stay outside it.
template<typename F>
double bestOfThree(F &&run)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        best = qMin(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

int benchFile(const QString &self, const QString &path)
{
    QTemporaryDir work;
    const QString unpacked = work.filePath(QStringLiteral("unpacked"));
    QDir().mkpath(unpacked);
    const QString zipped = work.filePath(QStringLiteral("rezipped.zip"));
    // Floor: unpack and pack again with the system tools.
    const double baseline = bestOfThree([&] {
        // Each round needs a clean start: unzip would ask before overwriting files, and zip would
        // update an existing archive instead of building a new one.
        QDir(unpacked).removeRecursively();
        QDir().mkpath(unpacked);
        QFile::remove(zipped);
        BenchSupport::runSeconds(QStringLiteral("unzip"), {QStringLiteral("-q"), path, QStringLiteral("-d"), unpacked});
        QProcess zip;
        // zip stores names relative to its working directory, so it has to run inside the unpacked
        // tree to put the parts at the archive's root.
        zip.setWorkingDirectory(unpacked);
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zipped, QStringLiteral(".")});
        zip.waitForFinished(-1);
    });

    const QString copy = work.filePath(QStringLiteral("copy.") + QFileInfo(path).suffix());
    QString error;
    bool copied = true;
    const double copySeconds = bestOfThree([&] {
        const OoxmlPackage package(path);
        // Once a write has failed, the && skips the later ones, so the error printed below is the
        // one from the first failure.
        copied = copied && package.writeModified(copy, {}, true, &error);
    });
    if (!copied) {
        std::fprintf(stderr, "copy failed: %s\n", qPrintable(error));
        return 1;
    }
    qsizetype units = 0;
    const double extractSeconds = bestOfThree([&] { units = extractOnce(path).units.size(); });
    // What the rewrite adds to reading: writing the largest part back.
    const QString partPath = largestPartPath(path);
    // Reading and parsing happen before the timer starts, so that only serialising is measured.
    const QByteArray partBytes = OoxmlPackage(path).fileData(partPath);
    const OoxmlXmlTree tree = OoxmlXmlTree::parse(partBytes, &error);
    qsizetype written = 0;
    const double serialiseSeconds = bestOfThree([&] { written = tree.serialise(partPath, &error).size(); });

    // Peak memory in a fresh process that only extracts.
    QByteArray childOutput;
    // The high-water mark of a process never falls, and this one has already copied, extracted and
    // parsed. Only a new process can show what extraction alone needs.
    BenchSupport::runSeconds(self, {QStringLiteral("--extract-once"), path}, &childOutput);
    // The child prints its final and its starting peak in KiB: "204800 51200" becomes 200 MiB and
    // 50 MiB. A missing field reads as 0.
    const QList<QByteArray> peaks = childOutput.trimmed().split(' ');
    const double peakMiB = peaks.value(0).toDouble() / 1024.0;
    const double startMiB = peaks.value(1).toDouble() / 1024.0;
    const double largestMiB = largestPart(path) / 1048576.0;

    std::printf("%s: %.1f MB file, %lld units, largest part %.1f MiB\n", qPrintable(QFileInfo(path).fileName()),
                QFileInfo(path).size() / 1e6, static_cast<long long>(units), largestMiB);
    std::printf("  unzip + zip -r  %.3f s\n", baseline);
    // Below 1x is faster than the system tools: 0.4 s against 1.0 s prints 0.40x. The targets are
    // only printed and do not affect the exit status.
    std::printf("  copy            %.3f s = %.2fx   (target <= 0.5x)\n", copySeconds, copySeconds / baseline);
    std::printf("  extract         %.3f s = %.2fx   (target <= 3x)\n", extractSeconds, extractSeconds / baseline);
    std::printf("  serialise %s  %.3f s = %.2fx   (%lld bytes; within the rewrite's 8x)\n", qPrintable(partPath),
                serialiseSeconds, serialiseSeconds / baseline, static_cast<long long>(written));
    std::printf("  extract peak    %.0f MiB (%.0f MiB before) = %.1fx the largest part   (target <= 12x)\n",
                peakMiB, startMiB, peakMiB / largestMiB);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.first() == QLatin1String("--extract-once")) {
        // Taken before extraction, so that the memory of the program's own start can be told apart
        // from the peak.
        const long before = peakRssKiB();
        const DocumentModel model = extractOnce(args.at(1));
        std::printf("%ld %ld\n", model.ok ? peakRssKiB() : 0L, before);
        return model.ok ? 0 : 1;
    }
    // Declared outside the block below because the directory is deleted with this object, and the
    // generated packages must last until the final loop has read them.
    QTemporaryDir scratch;
    if (args.isEmpty()) {
        for (const QString &kind : {QStringLiteral("xlsx"), QStringLiteral("docx")}) {
            args.append(BenchSupport::officePackage(kind, scratch));
        }
    }
    int status = 0;
    // The OR keeps an earlier failure while the remaining files are still measured.
    for (const QString &path : std::as_const(args))
        status |= benchFile(app.applicationFilePath(), path);
    return status;
}
