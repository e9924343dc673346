// Speed of the billing meter beside its floors, each in the same run:
//   readCadBillingLayouts <= 1.5x a bare DxfPairStreamReader pass (100 MB DXF)
//   measureFile (DXF) <= 1.5x NativeDxfParser::parse
//   DOCX (50 MB document.xml), XLSX (1M string cells) <= 1.5x a bare QXmlStreamReader loop
//   1 GiB of text <= 2x `wc -m`, peak RSS < 64 MiB
//   PDF <= 1.5x `qpdf --show-npages`
//   10,000 shadow report records <= 3x an open-append-close loop of the same bytes
// usage: bench_billing_meter [DRAWING.dxf]

#include "BenchSupport.h"

#include "billing/meter/BillingUsageMeter.h"
#include "billing/meter/CadBillingLayouts.h"
#include "billing/shadow/BillingShadowReportWriter.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/ParseResult.h"
#include "office/OoxmlPackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QXmlStreamReader>

using namespace TelvoApp;

namespace {

// Runs the callable once and returns elapsed wall time, not CPU time. Results leave through
// captured variables, as its return value is dropped.
template<typename F>
double wallSeconds(F &&f)
{
    QElapsedTimer timer;
    timer.start();
    f();
    return timer.nsecsElapsed() / 1e9;
}

// Prints one line of the result table. For example, 0.42 s against a floor of 0.30 s gives a ratio
// of 1.40, which is "ok" for a factor of 1.5. The flush keeps the lines in order with output from
// the programs the bench starts.
void report(const char *what, double seconds, double floorSeconds, double factor)
{
    const double ratio = floorSeconds > 0 ? seconds / floorSeconds : 0;
    std::printf("%-34s %8.3f s  floor %8.3f s  ratio %5.2f  target <= %.1f  %s\n", what, seconds, floorSeconds, ratio,
                factor, ratio <= factor ? "ok" : "OVER");
    std::fflush(stdout);
}

TelvoCommerce::BillingMeterPolicy policy()
{
    TelvoCommerce::BillingMeterPolicy p;
    // All three page sizes are equal, so unit counts from different formats can be compared: 1,000
    // characters to a page.
    p.cadCharsPerPage = p.documentCharsPerPage = p.excelCharsPerPage = 1000;
    p.version = QStringLiteral("bench");
    return p;
}

// The floor for the office formats: it reads the same parts and walks every token, but applies no
// billing rules. The sum counts UTF-16 units, so each of the two Chinese characters in the DOCX
// text adds one.
qint64 bareXmlLoop(const OoxmlPackage &package, const QStringList &parts)
{
    qint64 tokens = 0;
    for (const QString &part : parts) {
        QXmlStreamReader xml(package.readPart(part).data);
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isCharacters())
                tokens += xml.text().size();
        }
    }
    return tokens;
}

void benchCad(const QString &given, const QTemporaryDir &scratch)
{
    const QString drawing = BenchSupport::bigDrawing(given, scratch);
    // Without a drawing the CAD lines are left out and the bench still ends normally.
    if (drawing.isEmpty())
        return;
    const double bare = wallSeconds([&] {
        QFile file(drawing);
        file.open(QIODevice::ReadOnly);
        DxfPairStreamReader reader(&file);
        DxfPairRecord record;
        QString error;
        const auto keep = [](int code) { return code == 0 || code == 5 || code == 330 || code == 410 || code == 100; };
        // The body is empty because the pass itself is what is timed. It ends when next() returns
        // false.
        while (reader.next(&record, &error, keep)) {
        }
    });
    // Parsed outside the clock, so the first figure covers only the layout reading, while
    // measureFile below is held against a full parse.
    const ParseResult parse = NativeDxfParser().parseNativeDxf(drawing);
    const double layouts = wallSeconds([&] { readCadBillingLayouts(parse); });
    report("readCadBillingLayouts (100 MB)", layouts, bare, 1.5);

    const double parsing = wallSeconds([&] { NativeDxfParser().parse(drawing); });
    BillingUsageOptions options;
    options.protectionRulesPath = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../resources/rules/cad-protection.json");
    BillingUsageMeasurement m;
    // The measurement is kept in m so that its counts, or its error message, can be printed beside
    // the time.
    const double measured = wallSeconds([&] { m = BillingUsageMeter::measureFile(drawing, policy(), options); });
    std::printf("  DXF: %lld units, %lld characters%s\n", m.billableUnits, m.billableCharacters,
                m.ok ? "" : qPrintable(QStringLiteral(" FAILED ") + m.errorMessage));
    report("measureFile DXF (100 MB)", measured, parsing, 1.5);
}

void benchOffice(const QTemporaryDir &scratch)
{
    const QString docx = scratch.filePath(QStringLiteral("big.docx"));
    const QString xlsx = scratch.filePath(QStringLiteral("big.xlsx"));
    // Python builds both files, since writing them is not what is measured. A DOCX paragraph takes
    // 83 bytes in UTF-8, so 50,000,000 / 83 gives 602,409 copies. The sheet has 10,000 rows of 100
    // cells, which makes the million, and its cells hold indexes into the shared strings rather
    // than text.
    const QString script = QStringLiteral(
        "import sys, zipfile\n"
        "T = '<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>'\n"
        "W = 'xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"'\n"
        "p = '<w:p><w:r><w:t xml:space=\"preserve\">Valve body \\u9600\\u95e8 check 12 mm</w:t></w:r></w:p>'\n"
        "n = 50 * 1000 * 1000 // len(p.encode())\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('[Content_Types].xml', T)\n"
        "    z.writestr('word/document.xml', '<w:document %s><w:body>%s</w:body></w:document>' % (W, p * n))\n"
        "S = 'xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"'\n"
        "ss = ''.join('<si><t>item %d pump</t></si>' % i for i in range(1000))\n"
        "row = ''.join('<c t=\"s\"><v>%d</v></c>' % (i % 1000) for i in range(100))\n"
        "rows = ''.join('<row r=\"%d\">%s</row>' % (r + 1, row) for r in range(10000))\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('[Content_Types].xml', T)\n"
        "    z.writestr('xl/sharedStrings.xml', '<sst %s>%s</sst>' % (S, ss))\n"
        "    z.writestr('xl/worksheets/sheet1.xml', '<worksheet %s><sheetData>%s</sheetData></worksheet>' % (S, rows))\n");
    std::printf("generating %s and %s ...\n", qPrintable(docx), qPrintable(xlsx));
    // Flushed so the message shows before the slow generation starts.
    std::fflush(stdout);
    // With -c, Python puts the extra arguments at sys.argv[1] and sys.argv[2], so docx and xlsx
    // must stay in this order.
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, docx, xlsx});

    const struct
    {
        const char *what;
        QString path;
        QStringList parts;
    } cases[] = {
        {"DOCX (50 MB document.xml)", docx, {QStringLiteral("word/document.xml")}},
        {"XLSX (1M string cells)", xlsx, {QStringLiteral("xl/sharedStrings.xml"), QStringLiteral("xl/worksheets/sheet1.xml")}},
    };
    for (const auto &c : cases) {
        const double bare = wallSeconds([&] {
            // Opening the package is inside the clock because measureFile also starts from a path,
            // so both sides pay for it.
            const OoxmlPackage package(c.path);
            bareXmlLoop(package, c.parts);
        });
        BillingUsageMeasurement m;
        const double measured = wallSeconds([&] { m = BillingUsageMeter::measureFile(c.path, policy()); });
        std::printf("  %lld units, %lld characters\n", m.billableUnits, m.billableCharacters);
        report(c.what, measured, bare, 1.5);
    }
}

void benchText(const QTemporaryDir &scratch)
{
    const QString text = scratch.filePath(QStringLiteral("big.txt"));
    {
        QFile file(text);
        file.open(QIODevice::WriteOnly);
        const QByteArray line = QString::fromUtf16(u"Valve body \u9600\u95e8 check\tpressure 16 bar\n").toUtf8();
        QByteArray block;
        // The block grows by whole lines, so no character is split between blocks. A line is 40
        // bytes, so 26,215 lines make 1,048,600 bytes, and the loop below writes 1,024 blocks,
        // slightly more than 1 GiB. The enclosing scope closes the file, flushing it before wc
        // reads it.
        while (block.size() < (1 << 20))
            block += line;
        for (qint64 written = 0; written < (qint64(1) << 30); written += block.size())
            file.write(block);
    }
    const double wc = BenchSupport::runSeconds(QStringLiteral("wc"), {QStringLiteral("-m"), text});
    BenchSupport::resetPeakRss();
    // Read after the reset, this is the memory the process already holds, printed so that the peak
    // can be judged against it. The limit of 65,536 KiB is 64 MiB.
    const long before = BenchSupport::statusKiB("VmHWM");
    BillingUsageMeasurement m;
    const double measured = wallSeconds([&] { m = BillingUsageMeter::measureFile(text, policy()); });
    const long peak = BenchSupport::statusKiB("VmHWM");
    std::printf("  %lld characters; peak RSS %ld KiB (before %ld KiB), target < 65536 KiB %s\n", m.billableCharacters,
                peak, before, peak < 65536 ? "ok" : "OVER");
    report("TXT (1 GiB)", measured, wc, 2.0);
}

void benchPdf(const QTemporaryDir &scratch)
{
    QString pdf = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");
    if (!QFileInfo::exists(pdf)) {
        pdf = scratch.filePath(QStringLiteral("pages.pdf"));
        // Objects are numbered from 1 by their place in the list: the catalog is 1, the page tree
        // 2 and the pages 3 to 2002, hence i + 3. The page tree starts empty because its list of
        // children is known only after the loop.
        QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
        QByteArray kids;
        for (int i = 0; i < 2000; ++i) {
            kids += QByteArray::number(i + 3) + " 0 R ";
            objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
        }
        objects[1] = "<< /Type /Pages /Count 2000 /Kids [" + kids + "] >>";
        QFile file(pdf);
        file.open(QIODevice::WriteOnly);
        file.write(BenchSupport::pdfFromObjects(objects));
    }
    // The generated file has been closed by the end of the block above, so its bytes are on disk
    // for qpdf.
    const double qpdf = BenchSupport::runSeconds(QStringLiteral("qpdf"), {QStringLiteral("--show-npages"), pdf});
    BillingUsageMeasurement m;
    const double measured = wallSeconds([&] { m = BillingUsageMeter::measureFile(pdf, policy()); });
    std::printf("  %lld pages\n", m.billableUnits);
    report("PDF page count", measured, qpdf, 1.5);
}

void benchWriter(const QTemporaryDir &scratch)
{
    BillingShadowReportWriter::Options options;
    options.directory = scratch.filePath(QStringLiteral("reports"));
    options.enabled = true;
    options.maxBytes = BillingShadowReportWriter::maximumBytes;
    BillingShadowReportWriter writer(options);
    BillingUsageMeasurement m;
    // The measurement is filled in by hand, so the clock sees only the writer. Its values fit
    // together: 2,400 characters at 1,000 to a page are 2.4 pages, or 3 when rounded up.
    m.ok = true;
    m.billableUnits = m.normalizedRequestUnits = 3;
    m.billableCharacters = 2400;
    m.inputFormat = QStringLiteral("docx");
    m.algorithmVersion = BillingUsageMeter::algorithmVersion();
    const double records = wallSeconds([&] {
        for (int i = 0; i < 10000; ++i)
            writer.recordMeasurement(QStringLiteral("task-%1").arg(i), m);
    });
    // The writer's own output is read back so that the floor loop writes the same bytes. Splitting
    // drops the newlines, which the loop puts back.
    const QList<QByteArray> lines = [&] {
        QFile f(writer.currentJsonlPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll().split('\n');
    }();
    const QList<QByteArray> rows = [&] {
        QFile f(writer.currentCsvPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll().split('\n');
    }();
    const QString plainDir = scratch.filePath(QStringLiteral("plain"));
    QDir().mkpath(plainDir);
    const double plain = wallSeconds([&] {
        for (int i = 0; i < 10000; ++i) {
            // Row i + 1 skips the CSV header line. Each record costs two opens, one for each file,
            // so the floor makes 20,000 open, append and close rounds.
            for (const auto &[name, bytes] : {std::pair{"a.jsonl", lines.value(i) + '\n'},
                                             std::pair{"a.csv", rows.value(i + 1) + '\n'}}) {
                QFile f(plainDir + QLatin1Char('/') + QLatin1String(name));
                f.open(QIODevice::WriteOnly | QIODevice::Append);
                f.write(bytes);
                f.close();
            }
        }
    });
    report("10,000 shadow report records", records, plain, 3.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Holds the generated inputs and reports, and is removed with its contents when main returns.
    QTemporaryDir scratch;
    const QString given = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Text first: its peak RSS is read before the other inputs grow the process.
    benchText(scratch);
    benchWriter(scratch);
    benchPdf(scratch);
    benchOffice(scratch);
    benchCad(given, scratch);
    // The status is 0 even when a line says OVER; the targets are judged from the printed table.
    return 0;
}
