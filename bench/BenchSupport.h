#pragma once

// Small helpers shared by the benchmark programs.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <time.h>

namespace BenchSupport {

// python3 -c SCRIPT OUT.pdf: a 100-page cairo document of 60 DejaVu Sans lines a page.
inline const char *const kHundredPageCairoScript = R"(
import sys, cairo
s = cairo.PDFSurface(sys.argv[1], 595, 842)
c = cairo.Context(s)
c.select_font_face("DejaVu Sans")
c.set_font_size(10)
for p in range(100):
    for i in range(60):
        c.move_to(50, 40 + 12.5 * i)
        c.show_text("Page %d line %d: the pump station feeds the upper reservoir" % (p + 1, i + 1))
    c.show_page()
s.finish()
)";

// Writes `bytes` to `name` in the scratch folder; the path, or empty on failure.
inline QString writeScratchFile(const QTemporaryDir &scratch, const QString &name, const QByteArray &bytes)
{
    QFile file(scratch.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return file.fileName();
}

// Wall time of a program run to completion, in seconds.
inline double runSeconds(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(program, args);
    process.waitForFinished(-1);
    if (output)
        *output = process.readAllStandardOutput();
    return timer.nsecsElapsed() / 1e9;
}

// CPU seconds (user + system) this process has used: on a shared machine a
// figure that waiting for a core does not inflate.
inline double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// CPU seconds (user + system) of a program run to completion.
inline double runCpuSeconds(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    const auto children = [] {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double before = children();
    runSeconds(program, args, output);
    return children() - before;
}

// The drawing named on the command line, or a ~100 MB one that
// gen_big_dxf.py writes into `scratch`; empty (with a message) when there is none.
inline QString bigDrawing(const QString &given, const QTemporaryDir &scratch)
{
    QString path = given;
    if (path.isEmpty()) {
        path = scratch.filePath(QStringLiteral("big.dxf"));
        const QString generator = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/gen_big_dxf.py");
        std::printf("generating %s ...\n", qPrintable(path));
        runSeconds(QStringLiteral("/usr/bin/python3"), {generator, path, QStringLiteral("100")});
    }
    if (QFileInfo(path).size() <= 0) {
        std::fprintf(stderr, "no input drawing at %s\n", qPrintable(path));
        return {};
    }
    return path;
}

// The peer: Debian's python3-ezdxf reads `input` and saves it as `output`;
// its wall time in seconds, or -1 when it wrote nothing.
inline double ezdxfReadSaveSeconds(const QString &input, const QString &output)
{
    const double seconds = runSeconds(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QStringLiteral("import sys, ezdxf; ezdxf.readfile(sys.argv[1]).saveas(sys.argv[2])"),
         input, output});
    return QFileInfo(output).size() > 0 ? seconds : -1;
}

// One "VmHWM" (peak since the last reset) or "VmRSS" figure of this
// process, in KiB (Linux); -1 when unknown.
inline long statusKiB(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key + ':')))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Restarts the VmHWM peak at the current RSS (Linux).
inline void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// A document of /usr/share/doc as a plain file: `path` itself, or a .gz
// unpacked into `scratch`; empty when it is missing or cannot be unpacked.
inline QString plainDocument(const QString &path, const QTemporaryDir &scratch)
{
    if (!QFileInfo::exists(path))
        return {};
    if (!path.endsWith(QLatin1String(".gz")))
        return path;
    QByteArray unzipped;
    runSeconds(QStringLiteral("gzip"), {QStringLiteral("-dc"), path}, &unzipped);
    const QString out = scratch.filePath(QFileInfo(path).completeBaseName());
    QFile file(out);
    if (unzipped.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(unzipped) != unzipped.size())
        return {};
    return out;
}

// The documents of `paths` that exist, each as a plain file (see plainDocument).
inline QStringList plainDocuments(const QStringList &paths, const QTemporaryDir &scratch)
{
    QStringList files;
    for (const QString &path : paths) {
        const QString plain = plainDocument(path, scratch);
        if (!plain.isEmpty())
            files << plain;
    }
    return files;
}

// The Office benchmark input of `kind` ("xlsx": 200,000 strings, "docx":
// 10,000 paragraphs, "tiny-docx", "tiny-xlsx": `count` one-letter or short
// texts) that gen_office_packages.py writes into `scratch`.
inline QString officePackage(const QString &kind, const QTemporaryDir &scratch, int count = 0)
{
    // "tiny-docx" and the like are written as .docx files of `count` texts.
    const QString suffix = kind.sliced(kind.lastIndexOf(QLatin1Char('-')) + 1);
    const QString path = scratch.filePath(suffix == kind ? QStringLiteral("bench.") + kind
                                                         : QStringLiteral("bench-%1-%2.%3").arg(kind).arg(count).arg(suffix));
    std::printf("generating %s ...\n", qPrintable(path));
    std::fflush(stdout);
    QStringList args{QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/gen_office_packages.py"), kind, path};
    if (count > 0)
        args.append(QString::number(count));
    runSeconds(QStringLiteral("/usr/bin/python3"), args);
    return path;
}

// A PDF file of the given objects, numbered from 1 (the first is the catalog).
inline QByteArray pdfFromObjects(const QList<QByteArray> &objects)
{
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// A drawing sheet as CAD exports print it: A1 landscape (2384 x 1684 pt),
// 20,000 stroked paths (lines, polylines, arcs as curves; widths, dashes and
// colours changing) and `labels` labels in Helvetica, some turned a quarter.
inline QByteArray stressDrawing(int labels = 3000)
{
    QByteArray content;
    content.reserve(2'000'000);
    unsigned seed = 12345;
    auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % unsigned(range));
    };
    for (int i = 0; i < 20000; ++i) {
        const int x = 20 + next(2340), y = 20 + next(1640);
        content += QByteArray::number(0.2 + next(10) / 10.0) + " w ";
        content += i % 7 == 0 ? "[6 3] 0 d " : "[] 0 d ";
        content += QByteArray::number(next(100) / 100.0) + " 0 " + QByteArray::number(next(100) / 100.0) + " RG ";
        content += QByteArray::number(x) + " " + QByteArray::number(y) + " m ";
        switch (i % 3) {
        case 0:
            content += QByteArray::number(x + next(200) - 100) + " " + QByteArray::number(y + next(200) - 100) + " l";
            break;
        case 1:
            for (int k = 1; k <= 4; ++k)
                content += " " + QByteArray::number(x + 15 * k) + " " + QByteArray::number(y + (k % 2) * 12) + " l";
            break;
        default:
            content += QByteArray::number(x + 20) + " " + QByteArray::number(y + 30) + " " + QByteArray::number(x + 50)
                       + " " + QByteArray::number(y + 30) + " " + QByteArray::number(x + 70) + " "
                       + QByteArray::number(y) + " c";
        }
        content += " S\n";
    }
    content += "0 g\n";
    for (int i = 0; i < labels; ++i) {
        const int x = 20 + next(2300), y = 20 + next(1640);
        const QByteArray label = "DN" + QByteArray::number(25 + next(400)) + " PN16 L=" + QByteArray::number(next(9000));
        if (i % 5 == 0)
            content += "BT /F1 7 Tf 0 1 -1 0 " + QByteArray::number(x) + " " + QByteArray::number(y) + " Tm (" + label
                       + ") Tj ET\n";
        else
            content += "BT /F1 7 Tf " + QByteArray::number(x) + " " + QByteArray::number(y) + " Td (" + label
                       + ") Tj ET\n";
    }
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2384 1684] /Contents 4 0 R"
        " /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
    return pdfFromObjects(objects);

}

// Best of eleven runs of `rounds` calls of `work`, in microseconds per call.
inline double bestMicroseconds(int rounds, const std::function<void()> &work)
{
    double best = 1e300;
    for (int run = 0; run < 11; ++run) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < rounds; ++i)
            work();
        best = std::min(best, timer.nsecsElapsed() / 1e3 / rounds);
    }
    return best;
}

} // namespace BenchSupport
