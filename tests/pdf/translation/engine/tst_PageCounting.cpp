// Page counting for billing: its answers, and counts on pool threads while a
// translation holds the PDF engine (no lock is taken for a count).

#include "EngineTests.h"

#include "pdf/translation/engine/PdfPageCount.h"
#include "support/ChatCompletionsServer.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTest>
#include <QThreadPool>

#include <atomic>

// Checks the answers countPdfPages() gives for good, unusable and empty inputs, and that its
// counts stay right while a translation runs. initTestCase() writes the small input files once,
// into a folder that lives as long as the test object, and both tests read them from there. The
// table test compares every field of the result it fetches a column for. The concurrent test
// counts two files of known length on pool threads while the engine translates against a loopback
// server.
class PageCountingTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir = TestSupport::makeTempDir();

    QString path(const QString &name) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        PdfBuilder one;
        one.addPage("0 0 m 10 10 l S");
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("one.pdf")), one.save()));
        PdfBuilder locked;
        locked.addPage("0 0 m 10 10 l S");
        // The first argument is the user password, without which the file cannot be opened, so
        // counting its pages must fail. An owner password alone would not have that effect.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("locked.pdf")), locked.save("secret", "owner")));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("text.pdf")), "not a PDF at all\n"));
    }

    // The codes and the customer's texts, exactly.
    void answers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("pages");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString unavailable = QStringLiteral("PDF 文件不存在或不可读取。");
        const QString openFailed = QStringLiteral("无法读取 PDF 页数；文件可能已损坏或受密码保护。");
        // A blank before the path and a tab after it must not matter: the count still finds the
        // file and gives one page.
        QTest::newRow("one page, blanks around") << QStringLiteral(" %1\t").arg(path(QStringLiteral("one.pdf"))) << true
                                                 << qint64(1) << QString() << QString();
        QTest::newRow("two sheets") << EngineTests::fixture(QStringLiteral("english-sheet.pdf")) << true << qint64(2)
                                    << QString() << QString();
        QTest::newRow("folder") << m_dir->path() << false << qint64(0) << "PDF_PAGE_COUNT_INPUT_UNAVAILABLE"
                                << unavailable;
        // A path of blanks is answered like a folder, as an input that is not available, and not
        // as a file that failed to open.
        QTest::newRow("blank path") << QStringLiteral("   ") << false << qint64(0) << "PDF_PAGE_COUNT_INPUT_UNAVAILABLE"
                                    << unavailable;
        QTest::newRow("text named .pdf") << path(QStringLiteral("text.pdf")) << false << qint64(0)
                                         << "PDF_PAGE_COUNT_OPEN_FAILED" << openFailed;
        QTest::newRow("user password") << path(QStringLiteral("locked.pdf")) << false << qint64(0)
                                       << "PDF_PAGE_COUNT_OPEN_FAILED" << openFailed;
        // This file opens but has nothing to bill, so it has a code of its own, apart from the
        // failed open.
        QTest::newRow("no pages") << EngineTests::fixture(QStringLiteral("no-pages.pdf")) << false << qint64(0)
                                  << "PDF_PAGE_COUNT_EMPTY" << QStringLiteral("PDF 中没有可计费页面。");
    }

    void answers()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(qint64, pages);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(file);
        QCOMPARE(count.ok, ok);
        // Rows that fail expect zero pages, and rows that succeed expect an empty code and
        // message.
        QCOMPARE(count.pages, pages);
        QCOMPARE(count.errorCode, code);
        QCOMPARE(count.errorMessage, message);
    }

    // Four pool threads count while the engine translates a sheet: every
    // count right, and (under ThreadSanitizer) no race with the pipeline's
    // use of the PDF layer.
    void countsDuringATranslation()
    {
        ChatCompletionsServer server;
        QVERIFY(server.start());
        server.setHandler(&ChatCompletionsServer::pdfEcho);

        const QString sheet = EngineTests::fixture(QStringLiteral("english-sheet.pdf"));
        const QString one = path(QStringLiteral("one.pdf"));
        std::atomic<bool> stop{false};
        std::atomic<int> counted{0};
        // The workers only count their errors and the test's own thread checks the sum, because a
        // failing QCOMPARE inside a worker would merely return from the lambda.
        std::atomic<int> wrong{0};
        QThreadPool pool;
        // One thread for each worker. With fewer, a worker would sit in the pool's queue behind
        // others that run until stop is set.
        pool.setMaxThreadCount(4);
        for (int worker = 0; worker < 4; ++worker) {
            // worker is copied because the loop changes it. The rest is captured by reference, so
            // the workers must be done before this function returns.
            pool.start([&, worker] {
                // Run until the translation ends, and at least a few rounds.
                for (int round = 0; round < 5 || !stop.load(); ++round) {
                    // Neighbouring workers begin with different files: in round 0, worker 0 counts
                    // the sheet with two pages and worker 1 the file with one. After that each
                    // worker alternates.
                    const bool sheetTurn = (round + worker) % 2 == 0;
                    const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(sheetTurn ? sheet : one);
                    if (!count.ok || count.pages != (sheetTurn ? 2 : 1))
                        ++wrong;
                    ++counted;
                }
            });
        }
        DocumentTaskConfig config =
            EngineTests::task(sheet, path(QStringLiteral("translated.pdf")), server.url());
        config.pdfTranslationChannel = 0;
        const DocumentTaskResult result = TelvoPdf::PdfDocumentEngine().execute(config, {}, {}, {}, {});
        // Set before any check is made. A failing check returns at once, and with stop still false
        // the workers would never leave their loops.
        stop = true;
        pool.waitForDone();
        QVERIFY2(result.success, qPrintable(result.errorMessage));
        // Four workers with at least five rounds each make 20 counts, even if the translation is
        // over at once.
        QVERIFY(counted.load() >= 20);
        QCOMPARE(wrong.load(), 0);
    }
};

std::unique_ptr<QObject> makePageCountingTest()
{
    return std::make_unique<PageCountingTest>();
}

#include "tst_PageCounting.moc"
