// Single documents translated from the window, en to Simplified Chinese:
// sign-in, the document mode, the file chosen through the drop zone, the
// start; then the estimate's scene, the consume, the completion overlay and
// its report files, the output, the untouched input; a second press that
// finds the output up to date; the refusals of an unsupported suffix and of
// a scanned-only PDF.

#include "E2eDocumentRun.h"
#include "support/OfficeFixtures.h"
#include "support/PdfFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class DocumentSingleScenarioTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
    }

    // A workbook in the excel scene; pressed again, the output is up to date.
    void singleWorkbook()
    {
        // Held until the scenario ends, because QTemporaryDir by default deletes its folder when
        // destroyed and the last checks still read the input.
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("读数/readings.xlsx"));
        const QStringList cells{QStringLiteral("Outlet temperature"), QStringLiteral("Check the seal weekly.")};
        QVERIFY(writeOfficeFile(input, cells));
        const E2e::FileState before = E2e::fileState(input);
        // The starting index for this scenario's requests: if 12 had already arrived, the checks
        // below look from index 12 on.
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();

        E2e::DocumentRun run;
        run.input = input;
        // Kept apart from run.answers, which stays empty: the first press should raise no box, so
        // the single box checked below belongs to the second.
        run.secondPressAnswers = {QStringLiteral("OK")};
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-xlsx")), qPrintable(run.problems()));
        // One title in the list also shows that the second press opened no further file dialog.
        QCOMPARE(run.fileDialogTitles, QStringList{QStringLiteral("选择文档")});

        QCOMPARE(E2e::estimatedScenes(m_standins, commerceFrom),
                 QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene::Excel});
        const QList<QJsonObject> consumes = E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom);
        QCOMPARE(consumes.size(), 1);
        // Only the files of a folder run are tied together by a billing group, so a single file's
        // consume must carry none.
        QVERIFY(!consumes.first().contains("billingGroup"));

        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(int(run.reports.first().tone), int(TranslationCompletionReport::Success));
        QCOMPARE(run.reports.first().succeededFiles, 1);
        QVERIFY(run.overlayShown);
        QCOMPARE(run.shownReport.outputPath, run.output);
        // A single file's report is named after its output without the last suffix, so "a.b.xlsx"
        // would give "a.b"; a folder run uses the folder's name instead.
        QCOMPARE(run.shownReport.outputBaseName, QFileInfo(run.output).completeBaseName());
        // run.output is a file here, so its parent folder is passed. The last argument is false
        // because nothing failed; the scanned PDF scenario passes true.
        const QStringList reportProblems =
            E2e::reportFileProblems(run.shownReport, QFileInfo(run.output).absolutePath(), false);
        QVERIFY2(reportProblems.isEmpty(), qPrintable(reportProblems.join(QLatin1Char('\n'))));

        QVERIFY(run.output != input);
        QCOMPARE(E2e::officeTexts({run.output}).value(run.output).toArray(), E2e::pseudoTranslated(cells));
        QVERIFY(E2e::fileState(input) == before);

        // The second press: nothing submitted, nothing charged.
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("无需重复翻译"));
        QCOMPARE(run.boxes.first().text, QStringLiteral("输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n"
                                                        "如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。"));
        // run() has made both presses before it returns, so one estimate and one report here, like
        // the one consume above, cover both.
        QCOMPARE(E2e::estimatedScenes(m_standins, commerceFrom).size(), 1);
        QCOMPARE(run.reports.size(), 1);
    }

    // A macro workbook, though chosen, is refused before anything is asked
    // of the service.
    void macroWorkbookRefused()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("macro.xlsm"));
        // The content is no workbook at all, so the refusal checked below has to rest on the
        // suffix.
        QVERIFY(TestSupport::writeFile(input, "not read"));
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();

        E2e::DocumentRun run;
        run.input = input;
        run.answers = {QStringLiteral("OK")};
        // A refused start produces no completion report, so the run is told not to expect one.
        run.expectReport = false;
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-xlsm")), qPrintable(run.problems()));
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("输入异常"));
        QCOMPARE(run.boxes.first().text, QStringLiteral("仅支持 DOCX、XLSX、PPTX 和 PDF。"));
        QVERIFY(run.reports.isEmpty());
        QVERIFY(E2e::estimatedScenes(m_standins, commerceFrom).isEmpty());
        QCOMPARE(TestSupport::readFile(input), QByteArray("not read"));
    }

    // A vector PDF: the question answered Yes, the pdf scene, the lease's key
    // and address, the name kept although file names are translated.
    void singleVectorPdf()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("plan.pdf"));
        const QString text = QStringLiteral("Pump station inlet valve");
        QVERIFY(writeVectorPdf(input, text));
        const E2e::FileState before = E2e::fileState(input);
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();
        const qsizetype chatFrom = m_standins.chat.requests().size();

        E2e::DocumentRun run;
        run.input = input;
        // Switched on so that the log check below means something: with it off, the file-name line
        // would be absent anyway.
        run.translateFileNames = true;
        // The ampersand is Qt's mnemonic marker and part of the button's text.
        run.answers = {QStringLiteral("&Yes")};
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-pdf-single")), qPrintable(run.problems()));
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(E2e::estimatedScenes(m_standins, commerceFrom),
                 QList<TelvoCommerce::BillingScene>{TelvoCommerce::BillingScene::Pdf});
        QCOMPARE(E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom).size(), 1);
        QVERIFY(!run.finalLog.contains(QStringLiteral("正在翻译输出文件名")));

        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(int(run.reports.first().tone), int(TranslationCompletionReport::Success));
        QVERIFY(run.overlayShown);
        QCOMPARE(run.shownReport.outputPath, run.output);
        const QStringList reportProblems =
            E2e::reportFileProblems(run.shownReport, QFileInfo(run.output).absolutePath(), false);
        QVERIFY2(reportProblems.isEmpty(), qPrintable(reportProblems.join(QLatin1Char('\n'))));

        // Receives the text found in the output, so that a failure message shows it.
        QString seen;
        QVERIFY2(E2e::pdfShowsTranslation(run.output, text, &seen), qPrintable(seen));

        const QStringList leaseProblems = E2e::leasedPdfRequestProblems(m_standins, chatFrom);
        QVERIFY2(leaseProblems.isEmpty(), qPrintable(leaseProblems.join(QLatin1Char('\n'))));
        QVERIFY(E2e::fileState(input) == before);
    }

    // A PDF of scanned pages only: the task fails with its box, nothing is
    // charged, and the report and its issues file say why.
    void scannedOnlyPdf()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("photo.pdf"));
        QVERIFY(QFile::copy(TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/translation/photo.pdf"), input));
        const E2e::FileState before = E2e::fileState(input);
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();
        const QString reason = QStringLiteral("该文件为普通纯扫描版，不支持识别翻译。");

        E2e::DocumentRun run;
        run.input = input;
        // Answered in order: Yes to the PDF question, then OK to the box that reports the failure.
        run.answers = {QStringLiteral("&Yes"), QStringLiteral("OK")};
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-scanned")), qPrintable(run.problems()));
        QCOMPARE(run.boxes.size(), 2);
        QCOMPARE(run.boxes.at(1).title, QStringLiteral("不支持纯扫描 PDF"));
        QCOMPARE(run.boxes.at(1).text, reason);
        QVERIFY(E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom).isEmpty());

        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(int(run.shownReport.tone), int(TranslationCompletionReport::Failed));
        QCOMPARE(run.shownReport.title, QStringLiteral("失败"));
        QCOMPARE(run.shownReport.failedFiles, 1);
        // The report gives the same reason as the box, word for word.
        QCOMPARE(run.shownReport.hints, QList<QString>{reason});
        QVERIFY(run.overlayShown);
        const QStringList reportProblems =
            E2e::reportFileProblems(run.shownReport, QFileInfo(run.output).absolutePath(), true);
        QVERIFY2(reportProblems.isEmpty(), qPrintable(reportProblems.join(QLatin1Char('\n'))));
        // run.output still holds a path after the failure. Its folder is where the report files
        // are checked, but no translated PDF may exist there.
        QVERIFY(!QFileInfo::exists(run.output));
        QVERIFY(E2e::fileState(input) == before);
    }
};

// The class is defined only in this source file, so callers receive it as a QObject, which is all
// QTest::qExec needs, and own it.
std::unique_ptr<QObject> makeDocumentSingleScenarioTest()
{
    return std::make_unique<DocumentSingleScenarioTest>();
}

#include "tst_DocumentSingle.moc"
