// Report files of a completion: 100,000 unresolved drawing records (one run)
// and 100,000 document review records (another), beside python3's csv module
// writing the same rows in the same run. Target: at most 2x python3.
// Also prints the GUI-thread time of showReport for the drawing run.

#include "BenchSupport.h"

#include "ui/views/TranslationCompletionDialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// With -c, `sys.argv[0]` is "-c", so the row count and the folder are arguments 1 and 2. The raw
// string passes '\n' on to Python as an escape. Both files start with a byte order mark and quote
// every field; the first keeps the csv module's default CRLF line ends, the second uses LF. The
// quotes in the document rows make the writer double them.
const char *pythonWriter = R"(
import csv, sys
n = int(sys.argv[1]); out = sys.argv[2]
with open(out + '/u.csv', 'w', newline='', encoding='utf-8-sig') as f:
    w = csv.writer(f, quoting=csv.QUOTE_ALL)
    w.writerow(['a'] * 12)
    for i in range(n):
        w.writerow(['retained_original', '/data/plan.dxf', '/data/plan_zh.dxf', '%X' % i, 'TEXT', 'BLK', 'TAG',
                    'Source text %d' % i, 'first %d' % i, 'final %d' % i, 'R900', 'Unresolved: kept'])
with open(out + '/d.csv', 'w', newline='', encoding='utf-8-sig') as f:
    w = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator='\n')
    w.writerow(['unit_id', 'package_part', 'source', 'final_text', 'reason'])
    for i in range(n):
        w.writerow(['u%d' % i, 'word/document.xml', 'He said "hi" %d' % i, 'final %d' % i, 'kept'])
)";

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    // Both variables have to be set before the QApplication is constructed, since the platform
    // plugin is chosen there. Offscreen needs no display, and the data folder is redirected into
    // the scratch directory, which is declared first and so outlives the application.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    TranslationCompletionReport drawing;
    drawing.outputPath = scratch.filePath(QStringLiteral("drawings"));
    QDir().mkpath(drawing.outputPath);
    drawing.unresolvedRecords.reserve(n);
    for (int i = 0; i < n; ++i) {
        UnresolvedTranslationRecord r;
        r.inputFile = QStringLiteral("/data/plan.dxf");
        r.outputFile = QStringLiteral("/data/plan_zh.dxf");
        // Uppercase hex, the same as '%X' in the Python script: 255 gives "FF" on both sides.
        r.handle = QString::number(i, 16).toUpper();
        r.layer = QStringLiteral("TEXT");
        r.blockName = QStringLiteral("BLK");
        r.attributeTag = QStringLiteral("TAG");
        r.sourceText = QStringLiteral("Source text %1").arg(i);
        r.firstResult = QStringLiteral("first %1").arg(i);
        r.finalText = QStringLiteral("final %1").arg(i);
        r.detail = QStringLiteral("Unresolved: kept");
        drawing.unresolvedRecords << r;
    }
    TranslationCompletionReport document;
    // A folder of its own, so the reports of the two runs cannot overwrite each other or the
    // script's files in the scratch root.
    document.outputPath = scratch.filePath(QStringLiteral("documents"));
    QDir().mkpath(document.outputPath);
    document.reviewRecords.reserve(n);
    for (int i = 0; i < n; ++i)
        document.reviewRecords << DocumentReviewRecord{QStringLiteral("u%1").arg(i), QStringLiteral("word/document.xml"),
                                                       QStringLiteral("He said \"hi\" %1").arg(i),
                                                       QStringLiteral("final %1").arg(i), QStringLiteral("kept")};

    double start = BenchSupport::processCpuSeconds();
    // The call works on a copy, which receives the report path, so `drawing` reaches `showReport`
    // later just as it was built.
    TranslationCompletionReport a = drawing;
    TranslationCompletionDialog::materializeReportFiles(&a);
    const double drawingSeconds = BenchSupport::processCpuSeconds() - start;
    TranslationCompletionReport b = document;
    TranslationCompletionDialog::materializeReportFiles(&b);
    // Counted from the same start as the drawing run, so this is the sum of both. The document
    // share is the difference: 0.50 s in total with 0.30 s for the drawing run leaves 0.20 s.
    const double ours = BenchSupport::processCpuSeconds() - start;
    // An empty path means that no CSV was written. Stopping here keeps a ratio from being printed
    // for work that was not done.
    if (a.detailReportPath.isEmpty() || b.detailReportPath.isEmpty()) {
        std::fprintf(stderr, "a review CSV was not written\n");
        return 1;
    }

    // The same row count goes to the script, and its CPU time is compared rather than wall time,
    // as for the code above.
    const double python = BenchSupport::runCpuSeconds(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QString::fromUtf8(pythonWriter), QString::number(n), scratch.path()});

    QWidget window;
    window.resize(914, 642);
    // Declared after its parent window, so it is destroyed first; otherwise the parent would try
    // to delete an object that lives on the stack.
    TranslationCompletionDialog dialog(&window);
    window.show();
    QElapsedTimer timer;
    // Started once the window is shown, so only `showReport` is covered. This is wall time, the
    // time the GUI thread is held up, unlike the CPU seconds above.
    timer.start();
    dialog.showReport(drawing);
    const double showSeconds = timer.nsecsElapsed() / 1e9;

    std::printf("materializeReportFiles, %d unresolved + %d review records: %.3f CPU s; python3 csv: %.3f CPU s; "
                "ratio %.2f (target <= 2.00)\n",
                n, n, ours, python, ours / python);
    // Splits the total used in the ratio, so that a slow result can be traced to one of the two
    // report kinds.
    std::printf("  drawing run %.3f CPU s, document run %.3f CPU s\n", drawingSeconds, ours - drawingSeconds);
    std::printf("showReport (drawing run, %d records) on the GUI thread: %.3f s\n", n, showSeconds);
    return 0;
}
