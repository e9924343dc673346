/*
 * Runs the doctool binary as a child process and checks exit codes and tab-separated output of its
 * "ocr" subcommands classify, raster, variants and text. The slots share one temporary directory.
 * Qt Test calls initTestCase first, and the PDFs it puts there are what classify and raster open
 * by name, while raster and variants also save images of their own under separate names. Exit code
 * 0 stands for success, 1 for an input file that does not exist, and 2 for a missing argument or a
 * dpi of zero.
 */
#include "ScanTests.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QTest>

namespace {

// Only text() passes input; the other slots name their files in the arguments and leave it empty.
TestSupport::ProcessResult doctool(const QStringList &args, const QByteArray &input = {})
{
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args, input);
}

// Blank lines are dropped, so the final newline adds no element and size() is the header plus one
// per row. A blank row would vanish too, so text() compares the raw output instead.
QStringList lines(const QByteArray &out) { return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// Q_OBJECT in a .cpp file needs the .moc include at the end, or the meta-object code is never
// compiled in and the slots cannot be found.
class ScanToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        tmp_ = TestSupport::makeTempDir();
        // The result is an error message, empty on success. A failure here makes Qt Test skip the
        // other slots, which could not find their PDFs.
        const QString error = ScanTests::makeFixturePdfs(tmp_->path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void classify()
    {
        const TestSupport::ProcessResult r = doctool({"ocr", "classify", tmp_->filePath("scan-ocr-layer.pdf")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out),
                 QStringList({"page\tkind\tvisible_characters\ttext_objects\tpath_objects\tpath_operations\timages\t"
                              "image_area_share\tlargest_image_share\tlargest_image_dpi\toutline_groups",
                              "1\tscanned\t0\t0\t0\t0\t1\t0.999\t0.999\t100.0\t0",
                              "2\tscanned\t0\t0\t0\t0\t1\t0.999\t0.999\t100.0\t0"}));
        const QStringList over80 = lines(doctool({"ocr", "classify", tmp_->filePath("text-over-80.pdf")}).out);
        QCOMPARE(over80.size(), 2);
        // The prefix ends before largest_image_dpi, so the last two columns of this row are not
        // compared.
        QVERIFY2(over80[1].startsWith("1\tmixed\t13\t2\t0\t0\t1\t0.800\t0.800\t"), qPrintable(over80[1]));
        // value(1) gives an empty string when the row is absent, so the comparison fails cleanly
        // where [1] would index past the end.
        QCOMPARE(lines(doctool({"ocr", "classify", tmp_->filePath("empty.pdf")}).out).value(1),
                 QStringLiteral("1\tunknown\t0\t0\t0\t0\t0\t0.000\t0.000\t0.0\t0"));
        QCOMPARE(doctool({"ocr", "classify"}).exitCode, 2);
        QCOMPARE(doctool({"ocr", "classify", tmp_->filePath("missing.pdf")}).exitCode, 1);
    }

    void raster()
    {
        const QString drawing = tmp_->filePath("drawing.png");
        QVERIFY(ScanTests::lineDrawing(1400).save(drawing));
        const TestSupport::ProcessResult r = doctool({"ocr", "raster", drawing, "--dpi", "200"});
        QCOMPARE(r.exitCode, 0);
        const QStringList out = lines(r.out);
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0], QStringLiteral("page\tverdict\tscore\tdpi\twhite\tink\tmidtone\tedge\taxis\trun\tcells"));
        const QStringList fields = out[1].split(QLatin1Char('\t'));
        QCOMPARE(fields.size(), 11);
        QCOMPARE(fields[0], QStringLiteral("1"));
        QCOMPARE(fields[1], QStringLiteral("engineering_drawing"));
        QVERIFY(fields[2].toInt() >= 7);
        QCOMPARE(fields[3], QStringLiteral("200.0"));
        // This checks precision, not value: section() keeps what follows the point, so "0.9731"
        // gives "9731", four digits.
        QCOMPARE(fields[4].section(QLatin1Char('.'), 1).size(), 4);

        const QStringList pages = lines(doctool({"ocr", "raster", tmp_->filePath("scan.pdf")}).out);
        // A header and one row for each of two pages.
        QCOMPARE(pages.size(), 3);
        QVERIFY2(pages[1].startsWith("1\tnot_engineering\t0\t100.0\t"), qPrintable(pages[1]));
        QVERIFY2(pages[2].startsWith("2\t"), qPrintable(pages[2]));
        const QStringList empty = lines(doctool({"ocr", "raster", tmp_->filePath("empty.pdf")}).out);
        QVERIFY2(empty.value(1).startsWith("1\tblank\t0\t"), qPrintable(empty.value(1)));
        QCOMPARE(doctool({"ocr", "raster", drawing, "--dpi", "0"}).exitCode, 2);
    }

    void variants()
    {
        // On a uniform image the low, median and high levels coincide at 128, which leaves a
        // contrast range and mean gradient of zero and sets low_contrast but neither background
        // flag.
        QImage grey(40, 20, QImage::Format_RGB32);
        grey.fill(qRgb(128, 128, 128));
        const QString image = tmp_->filePath("grey.png");
        QVERIFY(grey.save(image));
        const QString out = tmp_->filePath("variants");
        const TestSupport::ProcessResult r = doctool({"ocr", "variants", image, out});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList{"low=128 median=128 high=128 contrast_range=0.0 mean_gradient=0.000 "
                                           "colour_ratio=0.0000 light_background=0 low_contrast=1 dark_background=0"});
        // Sorting by name makes the order predictable, and comparing the whole list also catches
        // an extra file.
        QCOMPARE(QDir(out).entryList(QDir::Files, QDir::Name),
                 QStringList({"adaptive-binary.png", "local-contrast.png", "original.png", "percentile-stretch.png"}));
        QCOMPARE(QImage(QDir(out).filePath("local-contrast.png")).pixel(5, 5), qRgb(235, 235, 235));
        QCOMPARE(QImage(QDir(out).filePath("adaptive-binary.png")).pixel(5, 5), qRgb(255, 255, 255));
        QCOMPARE(doctool({"ocr", "variants", tmp_->filePath("none.png"), out}).exitCode, 1);
    }

    void text()
    {
        // One line for each outcome in the expected output. The last literal is split before "A"
        // because A is a hex digit and would otherwise be read as part of the \x94 escape.
        const QByteArray input = "DRAWiNG NUMBER MAx\n"
                                 "  dn5Omm \t pipe\n"
                                 "ACME Ltd\n"
                                 "\xE8\x9E\xBA\xE6\xA0\x93 M12\xE2\x80\x94" "A\r\n"
                                 "\n";
        const TestSupport::ProcessResult r = doctool({"ocr", "text"}, input);
        QCOMPARE(r.exitCode, 0);
        // Each row holds a class, a key and the cleaned text. The key drops spaces and is
        // upper-cased but keeps misread characters: "dn5Omm" still has its letter O there, while
        // the text column shows "dn50mm". The dash likewise changes only in the text. An empty
        // input line still yields a row, with both fields empty.
        QCOMPARE(QString::fromUtf8(r.out),
                 QString::fromUtf8("natural\tDRAWINGNUMBERMAX\tDRAWING NUMBER MAX\n"
                                   "mixed\tDN5OMMPIPE\tdn50mm pipe\n"
                                   "immutable\tACMELTD\tACME Ltd\n"
                                   "natural\t螺栓M12—A\t螺栓 M12-A\n"
                                   "uncertain\t\t\n"));
    }

private:
    std::unique_ptr<QTemporaryDir> tmp_;
};

} // namespace

std::unique_ptr<QObject> makeScanToolTest() { return std::make_unique<ScanToolTest>(); }

#include "tst_ScanTool.moc"
