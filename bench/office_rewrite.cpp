// Speed and peak memory of `doctool office apply --fake` in the replace and
// after layouts, on an openpyxl workbook of 200,000 strings and a
// 10,000-paragraph python-docx document, against `unzip` then `zip -r` of
// the same file in the same run; then the peak memory alone on 250,000 tiny
// texts (a python-docx document of one-letter paragraphs, an openpyxl sheet
// of short strings), where the records of the edits outweigh the part.
//
// usage: bench_office_rewrite [FILE.xlsx|FILE.docx ...]        (without files, all are generated)
//        bench_office_rewrite --apply-once MODE IN OUT         (child run: prints its peak RSS)

#include "office/OoxmlDocument.h"
#include "office/OoxmlPackage.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

// Given to doctool as its --fake argument and used by applyOnce too, so the speed and memory runs
// work from the same pattern. In applyOnce the unit's text takes the place of %s: "pump" becomes
// "译文 pump".
const QString pattern = QStringLiteral("译文 %s");

// Smallest of three results. The callable returns its own seconds, which lets it keep preparation
// out of the measured time.
template<typename F>
double bestOfThree(F &&run)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i)
        best = qMin(best, run());
    return best;
}

// What doctool does, without choosing fonts (that needs a GUI application).
bool applyOnce(const QString &mode, const QString &input, const QString &output)
{
    DocumentTaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    // benchFile hands over the path doctool has just written, so the output usually exists
    // already.
    config.overwrite = true;
    // Any mode other than "after" is treated as replace, a misspelled one included.
    config.mode = mode == QLatin1String("after") ? DocumentTranslationMode::After : DocumentTranslationMode::Replace;
    DocumentModel model = OoxmlDocument::extract(config);
    const OoxmlWriteUnits units = OoxmlWriteUnits::take(model, QList<DocumentUnitDisposition>());
    OoxmlTranslations translations(units.size());
    // A translation is stored under the position of the unit it was made from, so both objects
    // must have the same size and order. The pattern is copied first because replace() changes the
    // string it is called on.
    for (qsizetype position = 0; position < units.size(); ++position)
        translations.set(position, QString(pattern).replace(QLatin1String("%s"), units.text(position)));
    DocumentFontProfile fonts;
    fonts.latinFont = fonts.complexScriptFont = QStringLiteral("Arial");
    fonts.eastAsianFont = QStringLiteral("Microsoft YaHei");
    const OoxmlWriteResult result = OoxmlDocument::write(config, model, units, translations, fonts);
    if (!result.success)
        std::fprintf(stderr, "%s\n", qPrintable(result.errorMessage));
    // Both must hold: a failed extraction makes the run a failure whatever the write reported.
    return model.ok && result.success;
}

// The largest part that holds units: the largest the rewrite parses and writes.
qint64 largestRewrittenPart(const QString &path)
{
    DocumentTaskConfig config;
    config.inputPath = path;
    const DocumentModel model = OoxmlDocument::extract(config);
    // A set, because many units share a part: each part is then read once, not once for every
    // string in a sheet. Without units the result is 0.
    QSet<QString> parts;
    for (const DocumentTextUnit &unit : model.units)
        parts.insert(unit.partPath);
    const OoxmlPackage package(path);
    qint64 largest = 0;
    for (const QString &part : std::as_const(parts))
        largest = qMax<qint64>(largest, package.fileData(part).size());
    return largest;
}

// Figures of one --apply-once child. A peak of 0 means that the rewrite failed or printed nothing
// usable.
struct Peak
{
    double peakMiB = 0;
    double startMiB = 0;
    double seconds = 0; // of the whole child run
};

// Starts this program again for a single rewrite, since a peak read here would include everything
// done earlier. The child's "512000 102400" in KiB becomes 500 MiB at the peak and 100 MiB at the
// start.
Peak peakOfApply(const QString &self, const QString &mode, const QString &path, const QString &output)
{
    QByteArray childOutput;
    const double seconds
        = BenchSupport::runSeconds(self, {QStringLiteral("--apply-once"), mode, path, output}, &childOutput);
    const QList<QByteArray> peaks = childOutput.trimmed().split(' ');
    return {peaks.value(0).toDouble() / 1024.0, peaks.value(1).toDouble() / 1024.0, seconds};
}

// Memory, and the time of that one run: a layout that slows down with the
// number of paragraphs shows here (250,000 in "after" took 45-60 s).
int peakOfFile(const QString &self, const QString &path)
{
    QTemporaryDir work;
    const double largestMiB = largestRewrittenPart(path) / 1048576.0;
    std::printf("%s: largest rewritten part %.1f MiB\n", qPrintable(QFileInfo(path).fileName()), largestMiB);
    int status = 0;
    for (const QString &mode : {QStringLiteral("replace"), QStringLiteral("after")}) {
        // One output per layout with the input's suffix, such as "after.docx", in a directory that
        // is removed when the function returns.
        const QString output = work.filePath(mode + QLatin1Char('.') + QFileInfo(path).suffix());
        const Peak peak = peakOfApply(self, mode, path, output);
        // The child reports failure as a peak of 0, and missing output also converts to 0. The
        // other layout is still tried, and the status remembers the failure.
        if (peak.peakMiB <= 0) {
            std::fprintf(stderr, "the %s rewrite failed\n", qPrintable(mode));
            status = 1;
            continue;
        }
        // The limit is printed in MiB as well: a largest part of 30 MiB gives 300 MiB. Exceeding
        // it does not change the status.
        std::printf("  apply %-8s  peak %.0f MiB (%.0f MiB before) = %.1fx the largest rewritten part   "
                    "(floor <= 10x, %.0f MiB); %.2f s\n",
                    qPrintable(mode), peak.peakMiB, peak.startMiB, peak.peakMiB / largestMiB, largestMiB * 10,
                    peak.seconds);
    }
    return status;
}

int benchFile(const QString &self, const QString &path)
{
    QTemporaryDir work;
    const QString unpacked = work.filePath(QStringLiteral("unpacked"));
    const QString zipped = work.filePath(QStringLiteral("rezipped.zip"));
    const double baseline = bestOfThree([&] {
        // Clearing the last round's files comes before the timer starts, so the baseline holds
        // only unpacking and packing. Without it unzip would stop to ask about existing files and
        // zip would update the old archive.
        QDir(unpacked).removeRecursively();
        QDir().mkpath(unpacked);
        QFile::remove(zipped);
        QElapsedTimer timer;
        timer.start();
        BenchSupport::runSeconds(QStringLiteral("unzip"), {QStringLiteral("-q"), path, QStringLiteral("-d"), unpacked});
        QProcess zip;
        // Run from inside the tree so that the entry names start at the package's root.
        zip.setWorkingDirectory(unpacked);
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zipped, QStringLiteral(".")});
        zip.waitForFinished(-1);
        return timer.nsecsElapsed() / 1e9;
    });
    const double largestMiB = largestRewrittenPart(path) / 1048576.0;
    std::printf("%s: %.1f MB file, largest rewritten part %.1f MiB\n", qPrintable(QFileInfo(path).fileName()),
                QFileInfo(path).size() / 1e6, largestMiB);
    std::printf("  unzip + zip -r   %.3f s\n", baseline);

    // Expected in the same directory as this benchmark.
    const QString doctool = QCoreApplication::applicationDirPath() + QStringLiteral("/doctool");
    int status = 0;
    for (const QString &mode : {QStringLiteral("replace"), QStringLiteral("after")}) {
        const QString output = work.filePath(mode + QLatin1Char('.') + QFileInfo(path).suffix());
        // Times the complete doctool process, its start included, just as the baseline includes
        // starting unzip and zip.
        const double seconds = bestOfThree([&] {
            return BenchSupport::runSeconds(doctool, {QStringLiteral("office"), QStringLiteral("apply"),
                                                      QStringLiteral("--fake"), pattern, QStringLiteral("--mode"), mode,
                                                      QStringLiteral("--overwrite"), path, output});
        });
        // QFileInfo gives size 0 for a missing file, so this catches both no output and an empty
        // one before a meaningless time is printed.
        if (QFileInfo(output).size() <= 0) {
            std::fprintf(stderr, "doctool wrote nothing for %s\n", qPrintable(mode));
            status = 1;
            continue;
        }
        // Memory comes from a separate run of applyOnce and not from the timed doctool runs. It
        // writes over doctool's output.
        const Peak peak = peakOfApply(self, mode, path, output);
        const double peakMiB = peak.peakMiB;
        const double startMiB = peak.startMiB;
        // With a baseline of 1.5 s, an apply of 6 s prints 4.00x.
        std::printf("  apply %-8s  %.3f s = %.2fx   (target <= 8x)\n", qPrintable(mode), seconds, seconds / baseline);
        std::printf("    peak %.0f MiB (%.0f MiB before) = %.1fx the largest rewritten part   (target <= 12x)\n",
                    peakMiB, startMiB, peakMiB / largestMiB);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // The child run is handled before any package is generated, so that its peak holds only
    // program start and one rewrite.
    if (args.size() == 4 && args.first() == QLatin1String("--apply-once")) {
        const long before = BenchSupport::statusKiB("VmHWM");
        const bool ok = applyOnce(args.at(1), args.at(2), args.at(3));
        // The mark still holds the highest point although applyOnce has already released its data.
        // On failure 0 is printed in its place, which peakOfFile recognises.
        std::printf("%ld %ld\n", ok ? BenchSupport::statusKiB("VmHWM") : 0L, before);
        return ok ? 0 : 1;
    }
    QTemporaryDir scratch;
    // Kept apart from args because these packages get only the memory measurement in peakOfFile,
    // without the baseline and the repeated doctool runs. Files named on the command line go
    // through benchFile alone.
    QStringList tiny;
    if (args.isEmpty()) {
        for (const QString &kind : {QStringLiteral("xlsx"), QStringLiteral("docx")})
            args.append(BenchSupport::officePackage(kind, scratch));
        for (const QString &kind : {QStringLiteral("tiny-docx"), QStringLiteral("tiny-xlsx")})
            tiny.append(BenchSupport::officePackage(kind, scratch, 250000));
    }
    int status = 0;
    for (const QString &path : std::as_const(args))
        status |= benchFile(app.applicationFilePath(), path);
    // Runs even if a file above failed; the exit status is nonzero if any measurement in either
    // loop failed.
    for (const QString &path : std::as_const(tiny))
        status |= peakOfFile(app.applicationFilePath(), path);
    return status;
}
