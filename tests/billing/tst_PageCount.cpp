// Page counting and the PDF measurement, against qpdf's own count.

#include "BillingTests.h"

#include "billing/meter/BillingUsageMeter.h"
#include "pdf/translation/engine/PdfPageCount.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTest>

using TelvoApp::BillingUsageMeter;

namespace {

// Makes a PDF in memory whose pages all carry the same short stroked line. A user password brings
// the owner password "owner" with it; without one, both stay empty.
QByteArray pdfWithPages(int pages, const std::string &userPassword = {})
{
    PdfBuilder builder;
    for (int i = 0; i < pages; ++i)
        builder.addPage("0 0 m 10 10 l S");
    return builder.save(userPassword, userPassword.empty() ? std::string() : "owner");
}

// Gives the reference count from a separate qpdf process. A non-zero exit code yields -1 and
// output that is not a number yields 0, so a caller can tell either from a real count by testing
// for a value above zero.
qint64 qpdfPages(const QString &path)
{
    const TestSupport::ProcessResult run =
        TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--show-npages"), path});
    return run.exitCode == 0 ? run.out.trimmed().toLongLong() : -1;
}

} // namespace

// The PDFs are written once into one temporary folder and then only read, so the rows of both
// tables can share them. Qt Test calls the _data functions after initTestCase, when the paths
// already name finished files.
class PageCountTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir = TestSupport::makeTempDir();

    QString path(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("one.pdf")), pdfWithPages(1)));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("many.pdf")), pdfWithPages(2000)));
        // The counter is given no password, so the failure table expects this file not to open.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("locked.pdf")), pdfWithPages(2, "secret")));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("text.pdf")), "just some text, not a PDF\n"));
        // The header looks right, but the catalog points to object 9, which the file does not
        // contain, and there is no cross-reference table.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("damaged.pdf")),
                                       "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\n%%EOF\n"));
        // qpdf writes a readable document without pages here, which separates "opens but has
        // nothing to count" from "does not open".
        QCOMPARE(TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--empty"), path(QStringLiteral("empty.pdf"))})
                     .exitCode,
                 0);
    }

    void countsLikeQpdf_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("one page") << path(QStringLiteral("one.pdf"));
        QTest::newRow("2000 pages") << path(QStringLiteral("many.pdf"));
        // This manual belongs to a system package, so its row is added only where it is installed.
        const QString manual = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");
        if (QFileInfo::exists(manual))
            QTest::newRow("libtasn1 manual") << manual;
    }

    void countsLikeQpdf()
    {
        QFETCH(QString, file);
        const qint64 expected = qpdfPages(file);
        // Stops the row when qpdf itself failed; otherwise -1 or 0 would be taken as the right
        // answer.
        QVERIFY(expected > 0);
        // Blanks around the path name the same file.
        const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(QStringLiteral("  ") + file + QStringLiteral(" "));
        QVERIFY(count.ok);
        QCOMPARE(count.pages, expected);
        QVERIFY(count.errorCode.isEmpty() && count.errorMessage.isEmpty());

        // PDF needs no threshold: a policy of zeros still measures it.
        const auto measured = BillingUsageMeter::measureFile(file, BillingTestSupport::policy(0));
        QVERIFY(measured.ok);
        // A page is one unit and also one container: the 2000-page file must give 2000 in all
        // three fields.
        QCOMPARE(measured.billableUnits, expected);
        QCOMPARE(measured.normalizedRequestUnits, expected);
        QCOMPARE(qint64(measured.billableContainers), expected);
        QCOMPARE(measured.scene, TelvoCommerce::BillingScene::Pdf);
        QCOMPARE(measured.algorithmVersion, QStringLiteral("telvo-pdf-meter-v3-physical-pages"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("code");
        // A folder exists but is no regular file, so it shares the code of a missing path.
        QTest::newRow("folder") << m_dir->path() << "PDF_PAGE_COUNT_INPUT_UNAVAILABLE";
        QTest::newRow("missing") << path(QStringLiteral("none.pdf")) << "PDF_PAGE_COUNT_INPUT_UNAVAILABLE";
        QTest::newRow("text named .pdf") << path(QStringLiteral("text.pdf")) << "PDF_PAGE_COUNT_OPEN_FAILED";
        QTest::newRow("user password") << path(QStringLiteral("locked.pdf")) << "PDF_PAGE_COUNT_OPEN_FAILED";
        QTest::newRow("beyond repair") << path(QStringLiteral("damaged.pdf")) << "PDF_PAGE_COUNT_OPEN_FAILED";
        QTest::newRow("no pages") << path(QStringLiteral("empty.pdf")) << "PDF_PAGE_COUNT_EMPTY";
    }

    void failures()
    {
        QFETCH(QString, file);
        QFETCH(QString, code);
        const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(file);
        QVERIFY(!count.ok);
        QCOMPARE(count.pages, 0);
        QCOMPARE(count.errorCode, code);
        QVERIFY(!count.errorMessage.isEmpty());

        // The folder and the missing path end here; the four rows that name real files also go
        // through the meter.
        if (QFileInfo(file).isFile()) {
            // The meter passes the counter's code and text on.
            const auto measured = BillingUsageMeter::measureFile(file, BillingTestSupport::policy());
            QVERIFY(!measured.ok);
            QCOMPARE(measured.errorCode, code);
            QCOMPARE(measured.errorMessage, count.errorMessage);
            // A failed measurement must charge nothing, yet it still names the algorithm that was
            // tried.
            QCOMPARE(measured.normalizedRequestUnits, 0);
            QCOMPARE(measured.algorithmVersion, QStringLiteral("telvo-pdf-meter-v3-physical-pages"));
        }
    }
};

// Hands the test over as a plain QObject, so a runner needs no class declaration; the caller owns
// it.
std::unique_ptr<QObject> makePageCountTest()
{
    return std::make_unique<PageCountTest>();
}

#include "tst_PageCount.moc"
