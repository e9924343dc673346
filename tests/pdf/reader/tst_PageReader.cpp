/*
 * Checks the life of a PdfiumParser around its documents: opening, refusing, replacing and closing
 * them, and what the reader reports in each state. Small PDFs are built in memory and written to a
 * temporary folder, then opened by path. Other tests follow state that outlives a single call: the
 * use count of the library shared by all readers, the buffer load_document_from_file fills for its
 * caller, and the glyph outlines that a page walk leaves behind.
 */
#include "ReaderTests.h"

#include "pdf/pdfapi/PdfApi.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace plexa::pdf;
using namespace ReaderTest;

namespace {

QByteArray pages(int count)
{
    PdfBuilder builder;
    for (int i = 0; i < count; ++i)
        builder.addPage("0 0 m 10 10 l S");
    return builder.save();
}

} // namespace

class PageReaderTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void openRefusesWhatIsNoPdf_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("folder");
        QTest::newRow("zero bytes") << QByteArray() << false;
        QTest::newRow("not a pdf") << QByteArray("hello, this is text\n") << false;
        // The first 40 bytes keep the PDF header but lose the end of the file, where a reader
        // looks for the cross-reference table.
        QTest::newRow("truncated pdf") << pages(1).left(40) << false;
        QTest::newRow("folder") << QByteArray() << true;
    }
    void openRefusesWhatIsNoPdf()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        QString path = writePdf(dir, bytes);
        if (folder) {
            // The folder ends in .pdf, so its name alone gives no reason to refuse it.
            path = dir.filePath(QStringLiteral("sub.pdf"));
            QVERIFY(QDir().mkpath(path));
        }
        PdfiumParser reader;
        QVERIFY(!reader.open(path.toStdString()));
        QCOMPARE(reader.page_count(), 0);
        RecordingConsumer consumer;
        QVERIFY(!reader.parse_page(0, consumer));
        QVERIFY(consumer.calls.empty());
        // Filled beforehand to show that a refused load still replaces the content: the text row
        // must leave its 20 bytes, the empty file and the folder none.
        std::vector<std::uint8_t> buffer{1, 2, 3};
        QVERIFY(!load_document_from_file(std::filesystem::path(path.toStdString()), buffer, nullptr));
        QCOMPARE(qsizetype(buffer.size()), bytes.size());
    }

    void secondOpenReplacesTheFirst()
    {
        QTemporaryDir dir;
        const QString two = writePdf(dir, pages(2), QStringLiteral("two.pdf"));
        const QString three = writePdf(dir, pages(3), QStringLiteral("three.pdf"));
        const QString bad = writePdf(dir, QByteArray("%PDF-1.4 nothing"), QStringLiteral("bad.pdf"));
        PdfiumParser reader;
        QVERIFY(reader.open(two.toStdString()));
        QCOMPARE(reader.page_count(), 2);
        QVERIFY(reader.open(std::filesystem::path(three.toStdString())));
        QCOMPARE(reader.page_count(), 3);
        // A failed open also drops the document that was open before, so the count falls from 3 to
        // 0 instead of staying at 3.
        QVERIFY(!reader.open(bad.toStdString()));
        QCOMPARE(reader.page_count(), 0);
        double w = 1, h = 1;
        QVERIFY(!reader.page_size(0, w, h));
        // Closing must be harmless with nothing open, and when repeated.
        reader.close();
        reader.close();
        QCOMPARE(reader.page_count(), 0);
    }

    void nonAsciiPathReachesTheFileSystem()
    {
        QTemporaryDir dir;
        const QString path = writePdf(dir, pages(1), QStringLiteral("图纸 Überblick.pdf"));
        PdfiumParser reader;
        // encodeName gives the bytes the file system uses for the name, and toStdString passes
        // them on unchanged.
        QVERIFY(reader.open(QFile::encodeName(path).toStdString()));
        QCOMPARE(reader.page_count(), 1);
    }

    void libraryStartsOnceForTwoReaders()
    {
        // Holds only while no other reader is alive in the process, so tests run earlier must have
        // destroyed theirs.
        QCOMPARE(plexa::pdfapi::library_use_count(), 0);
        auto first = std::make_unique<PdfiumParser>();
        QCOMPARE(plexa::pdfapi::library_use_count(), 1);
        auto second = std::make_unique<PdfiumParser>();
        QCOMPARE(plexa::pdfapi::library_use_count(), 1);
        QTemporaryDir dir;
        const QString path = writePdf(dir, pages(2));
        QVERIFY(second->open(path.toStdString()));
        // The reader that started the library goes first; the second must keep both the library
        // and its open document.
        first.reset();
        QCOMPARE(plexa::pdfapi::library_use_count(), 1);
        QCOMPARE(second->page_count(), 2);
        second.reset();
        QCOMPARE(plexa::pdfapi::library_use_count(), 0);
        // One after another: each starts and stops the layer again.
        {
            PdfiumParser again;
            QCOMPARE(plexa::pdfapi::library_use_count(), 1);
        }
        QCOMPARE(plexa::pdfapi::library_use_count(), 0);
    }

    void loaderKeepsTheBytesForItsCaller()
    {
        QTemporaryDir dir;
        const QByteArray bytes = pages(2);
        const QString path = writePdf(dir, bytes);
        // Opens nothing itself. While it lives the library stays started, which the direct calls
        // below depend on.
        PdfiumParser keepsLayerStarted;
        std::vector<std::uint8_t> buffer;
        plexa::pdfapi::Document *doc = load_document_from_file(path.toStdString(), buffer, nullptr);
        QVERIFY(doc);
        QCOMPARE(qsizetype(buffer.size()), bytes.size());
        QCOMPARE(plexa::pdfapi::get_page_count(doc), 2);
        // Closed before the function ends, so the buffer outlives the document loaded from it.
        plexa::pdfapi::close_document(doc);
    }

    void glyphStoreIsEmptyBeforeAWalk()
    {
        PdfiumParser reader;
        QVERIFY(reader.run_glyph_outlines(0).empty());
        QTemporaryDir dir;
        PdfBuilder builder;
        auto page = builder.addPage("BT /F1 12 Tf 72 700 Td (Hi) Tj ET");
        builder.addStandardFont(page, "/F1", "/Helvetica");
        QVERIFY(reader.open(writePdf(dir, builder.save()).toStdString()));
        // Opening is not enough; the outlines are stored by parse_page.
        QVERIFY(reader.run_glyph_outlines(0).empty());
        RecordingConsumer consumer;
        QVERIFY(reader.parse_page(0, consumer));
        QVERIFY(!reader.run_glyph_outlines(0).empty());
        // The page has one Tj and so one run. An index past the last run gives an empty list,
        // which can serve as the end mark of a loop over the runs.
        QVERIFY(reader.run_glyph_outlines(1).empty());
        reader.close();
        QVERIFY(reader.run_glyph_outlines(0).empty());
    }
};

std::unique_ptr<QObject> makePageReaderTest()
{
    return std::make_unique<PageReaderTests>();
}

#include "tst_PageReader.moc"
