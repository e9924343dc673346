// Folders translated from the window, en to Simplified Chinese in replace
// mode: sign-in, the document mode, the folder chosen through the drop zone,
// the languages, the start; then the stand-in's estimates and consumes, the
// run log, the completion overlay and its report files, the outputs, the
// untouched inputs, and a second press that finds nothing to do.

#include "E2eDocumentRun.h"
#include "support/CommerceStandinWire.h"
#include "support/OfficeFixtures.h"
#include "support/PdfFixtures.h"
#include "support/TestSupport.h"

#include "DocumentPageProbe.h"
#include "app/window/MainWindow.h"
#include "office/DocumentBatchPlanner.h"
#include "batch/BatchCheckpointStore.h"
#include "office/DocumentScheduler.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentTranslationPage.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

namespace {

// The files below `output`, the report folder left out.
QStringList outputFiles(const QString &output)
{
    QStringList files;
    for (QDirIterator it(output, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (!path.startsWith(output + QStringLiteral("/reports/")))
            files << path;
    }
    files.sort();
    return files;
}

void verifyBillingGroup(const QList<QJsonObject> &consumes, const QString &folderName, int files)
{
    QCOMPARE(consumes.size(), files);
    for (const QJsonObject &consume : consumes) {
        const QJsonObject group = consume.value("billingGroup").toObject();
        QCOMPARE(group.value("displayName").toString(), folderName);
        QCOMPARE(group.value("plannedFileCount").toInt(), files);
    }
}

} // namespace

class DocumentFolderScenarioTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
    }

    // DOCX, XLSX and the Office packages' PPTX; two tasks at a time.
    void officeFolderReplace()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("手册"));
        const QStringList docxTexts{QStringLiteral("Start the feed pump."), QStringLiteral("Close the cover.")};
        const QStringList xlsxTexts{QStringLiteral("Pressure"), QStringLiteral("Flow rate")};
        QVERIFY(writeOfficeFile(root + QStringLiteral("/guide.docx"), docxTexts));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/sub/sheet.xlsx"), xlsxTexts));
        // The Office packages' LibreOffice-made deck, as committed.
        QVERIFY(QFile::copy(TestSupport::sourceDir() + QStringLiteral("/tests/office/data/slides.pptx"),
                            root + QStringLiteral("/slides.pptx")));
        const QStringList inputs{root + QStringLiteral("/guide.docx"), root + QStringLiteral("/sub/sheet.xlsx"),
                                 root + QStringLiteral("/slides.pptx")};
        QHash<QString, E2e::FileState> before;
        for (const QString &input : inputs)
            before.insert(input, E2e::fileState(input));
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();

        E2e::DocumentRun run;
        run.input = root;
        run.folder = true;
        // The tasks the scheduler runs at once, from its own signals.
        DocumentScheduler *scheduler = nullptr;
        QSet<QString> running;
        qsizetype mostRunning = 0;
        run.onServicesBuilt = [&](const ApplicationRunServices &services) {
            scheduler = services.documentScheduler;
            QObject::connect(scheduler, &DocumentScheduler::taskProgress, scheduler, [&](const QString &id) {
                running.insert(id);
                mostRunning = std::max(mostRunning, running.size());
            });
            const auto ended = [&](const QString &id) { running.remove(id); };
            QObject::connect(scheduler, &DocumentScheduler::taskCompleted, scheduler, ended);
            QObject::connect(scheduler, &DocumentScheduler::taskFailed, scheduler, ended);
            QObject::connect(scheduler, &DocumentScheduler::taskCancelled, scheduler, ended);
        };
        int concurrency = 0;
        run.onEnded = [&](MainWindow &) { concurrency = scheduler->maxConcurrentTasks(); };
        run.secondPressAnswers = {QStringLiteral("OK")};
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-office")), qPrintable(run.problems()));
        QCOMPARE(run.fileDialogTitles, QStringList{QStringLiteral("选择文档所在文件夹")});

        // Two tasks at a time.
        QCOMPARE(concurrency, 2);
        QVERIFY2(mostRunning >= 1 && mostRunning <= 2, qPrintable(QString::number(mostRunning)));

        // One consume per file, each in the folder's billing group; the
        // billing controller meters each file in the scene of its kind and
        // estimates once per scene.
        const QList<QJsonObject> consumes = E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom);
        verifyBillingGroup(consumes, QStringLiteral("手册"), 3);
        QList<TelvoCommerce::BillingScene> consumed;
        for (const QJsonObject &consume : consumes)
            consumed << CommerceStandinWire::usage(consume).scene;
        std::sort(consumed.begin(), consumed.end());
        using TelvoCommerce::BillingScene;
        QCOMPARE(consumed, (QList<BillingScene>{BillingScene::Document, BillingScene::Document, BillingScene::Excel}));
        QList<BillingScene> estimated = E2e::estimatedScenes(m_standins, commerceFrom);
        std::sort(estimated.begin(), estimated.end());
        QCOMPARE(estimated, (QList<BillingScene>{BillingScene::Document, BillingScene::Excel}));

        const QStringList lines = run.finalLog.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().endsWith(QStringLiteral("批量文档完成：成功 3，失败 0，已取消 0，输出目录：%1")
                                           .arg(QDir::cleanPath(run.output))),
                 qPrintable(run.finalLog));

        // The overlay shows the one report and wrote its files.
        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(int(run.reports.first().tone), int(TranslationCompletionReport::Success));
        QCOMPARE(run.reports.first().succeededFiles, 3);
        QVERIFY(run.overlayShown);
        QCOMPARE(run.shownReport.title, QStringLiteral("完成"));
        QCOMPARE(run.shownReport.outputBaseName, QStringLiteral("手册"));
        const QStringList reportProblems = E2e::reportFileProblems(run.shownReport, run.output, false);
        QVERIFY2(reportProblems.isEmpty(), qPrintable(reportProblems.join(QLatin1Char('\n'))));

        // Outputs: the same tree beside the input, translated.
        QHash<QString, QString> outputs; // suffix -> path
        for (const QString &path : outputFiles(run.output))
            outputs.insert(QFileInfo(path).suffix().toLower(), path);
        QCOMPARE(outputs.size(), 3);
        QCOMPARE(outputFiles(run.output).size(), 3);
        QVERIFY2(outputs.value(QStringLiteral("xlsx")).startsWith(run.output + QStringLiteral("/sub/")),
                 qPrintable(outputs.value(QStringLiteral("xlsx"))));
        const QString deck = root + QStringLiteral("/slides.pptx");
        const QJsonObject texts = E2e::officeTexts({outputs.value(QStringLiteral("docx")),
                                                    outputs.value(QStringLiteral("xlsx")),
                                                    outputs.value(QStringLiteral("pptx")), deck});
        QCOMPARE(texts.value(outputs.value(QStringLiteral("docx"))).toArray(), E2e::pseudoTranslated(docxTexts));
        QCOMPARE(texts.value(outputs.value(QStringLiteral("xlsx"))).toArray(), E2e::pseudoTranslated(xlsxTexts));
        QStringList deckTexts;
        for (const QJsonValue &text : texts.value(deck).toArray())
            deckTexts << text.toString();
        QVERIFY(!deckTexts.isEmpty());
        QCOMPARE(texts.value(outputs.value(QStringLiteral("pptx"))).toArray(), E2e::pseudoTranslated(deckTexts));

        for (const QString &input : inputs)
            QVERIFY2(E2e::fileState(input) == before.value(input), qPrintable(input));

        // Pressed again, every output is up to date: nothing to plan, nothing
        // submitted or charged.
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("未发现可翻译文件"));
        QCOMPARE(run.boxes.first().text, QStringLiteral("未发现可翻译的输入文件。"));
        QCOMPARE(E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom).size(), 3);
    }

    // A folder run during which the shared file-name setting is switched
    // (on the drawing page, which the document page follows) and another
    // folder is dropped on the window: the run keeps its settings, ends paid
    // and archived, and the store holds nothing of it for the recovery
    // prompt to offer or for the start-up to finish.
    void settingChangedDuringFolderRunLeavesNothingToRecover()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("设备"));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/a-guide.docx"), {QStringLiteral("Start the feed pump.")}));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/b-notes.docx"), {QStringLiteral("Close the cover.")}));
        const QString other = dir->filePath(QStringLiteral("later"));
        QVERIFY(writeOfficeFile(other + QStringLiteral("/c.docx"), {QStringLiteral("Open the drain.")}));

        E2e::DocumentRun run;
        run.input = root;
        run.folder = true;
        MainWindow *window = nullptr;
        bool changed = false;
        bool dropAccepted = true;
        run.onSignedIn = [&](MainWindow &shown) { window = &shown; };
        run.onServicesBuilt = [&](const ApplicationRunServices &services) {
            DocumentScheduler *scheduler = services.documentScheduler;
            QObject::connect(scheduler, &DocumentScheduler::taskProgress, scheduler, [&](const QString &) {
                if (changed || !window)
                    return;
                changed = true;
                // From the event loop, as a click or a drop arrives.
                QTimer::singleShot(0, window, [&] {
                    auto *names = window->findChild<QCheckBox *>(QStringLiteral("translateFileNames"));
                    names->setChecked(!names->isChecked());
                    dropAccepted = window->handleDroppedPath(other);
                });
            });
        };
        run.answers = {QStringLiteral("OK")}; // the refused drop
        int recoverable = -1;
        int unreported = -1;
        run.onEnded = [&](MainWindow &shown) {
            // Only this run's: earlier scenarios share the account's store.
            const QString scope = shown.currentAccountScope();
            const auto ofThisRun = [&](const QList<BatchRecoveryRun> &runs) {
                return int(std::count_if(runs.begin(), runs.end(), [&](const BatchRecoveryRun &stored) {
                    return QFileInfo(stored.sourceRoot).absoluteFilePath() == QFileInfo(root).absoluteFilePath();
                }));
            };
            recoverable = ofThisRun(shown.checkpoints().recoverableRuns(scope));
            unreported = ofThisRun(shown.checkpoints().unreportedRuns(scope));
        };
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-setting-changed")), qPrintable(run.problems()));
        QVERIFY(changed);
        QVERIFY(!dropAccepted);
        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("翻译任务正在运行"));
        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(run.reports.first().succeededFiles, 2);
        QCOMPARE(run.reports.first().outputBaseName, QStringLiteral("设备"));
        QCOMPARE(recoverable, 0);
        QCOMPARE(unreported, 0);
    }

    // Two vector PDFs: the PDF question answered Yes, the pdf scene, the
    // glossary's "cad" terms, the lease's key and address on every PDF
    // request, and no PDF renamed although file names are translated.
    void pdfFolder()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("图纸"));
        const QHash<QString, QString> texts{
            {root + QStringLiteral("/plan.pdf"), QStringLiteral("Pump station inlet valve")},
            {root + QStringLiteral("/sub/detail.pdf"), QStringLiteral("Drain the tank before service")}};
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            QVERIFY(writeVectorPdf(it.key(), it.value()));
        QHash<QString, E2e::FileState> before;
        for (const QString &input : texts.keys())
            before.insert(input, E2e::fileState(input));
        const qsizetype commerceFrom = m_standins.commerce->server().requests().size();
        const qsizetype chatFrom = m_standins.chat.requests().size();
        // Where the outputs go, planned before the run made them.
        const DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(root, QString(), QStringLiteral("en"),
                                                                        QStringLiteral("zh-Hans"),
                                                                        DocumentTranslationMode(0));
        QCOMPARE(plan.items.size(), 2);

        E2e::DocumentRun run;
        run.input = root;
        run.folder = true;
        run.translateFileNames = true;
        run.answers = {QStringLiteral("&Yes")};
        run.onSignedIn = [](MainWindow &window) {
            // One term of the drawing domain, one of the document domain.
            GlossaryTerm cad;
            cad.sourceTerm = QStringLiteral("Pump station");
            cad.targetTerm = QStringLiteral("泵站");
            cad.domain = QStringLiteral("cad");
            GlossaryTerm document = cad;
            document.sourceTerm = QStringLiteral("inlet valve");
            document.targetTerm = QStringLiteral("进水阀");
            document.domain = QStringLiteral("document");
            QString error;
            QVERIFY2(window.glossary()->save(&cad, &error), qPrintable(error));
            QVERIFY2(window.glossary()->save(&document, &error), qPrintable(error));
        };
        QStringList glossaryTerms;
        run.onEnded = [&](MainWindow &window) {
            DocumentPageProbe probe(*window.documentView());
            for (const GlossaryTerm &term : probe.glossarySnapshot().terms)
                glossaryTerms << term.sourceTerm;
        };
        QVERIFY2(run.run(m_standins, QStringLiteral("e2e-document-pdf")), qPrintable(run.problems()));

        QCOMPARE(run.boxes.size(), 1);
        QCOMPARE(run.boxes.first().title, QStringLiteral("确认 PDF 翻译"));
        QCOMPARE(glossaryTerms, QStringList{QStringLiteral("Pump station")});

        const QList<TelvoCommerce::BillingScene> scenes = E2e::estimatedScenes(m_standins, commerceFrom);
        QVERIFY(!scenes.isEmpty());
        QCOMPARE(scenes, QList<TelvoCommerce::BillingScene>(scenes.size(), TelvoCommerce::BillingScene::Pdf));
        verifyBillingGroup(E2e::usageBodies(m_standins, "/translation-billing/consume", commerceFrom), QStringLiteral("图纸"), 2);

        const QStringList lines = run.finalLog.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().endsWith(QStringLiteral("批量文档完成：成功 2，失败 0，已取消 0，输出目录：%1")
                                           .arg(QDir::cleanPath(run.output))),
                 qPrintable(run.finalLog));
        QVERIFY(!run.finalLog.contains(QStringLiteral("正在翻译输出文件名")));

        QCOMPARE(run.reports.size(), 1);
        QCOMPARE(int(run.reports.first().tone), int(TranslationCompletionReport::Success));
        QCOMPARE(run.reports.first().succeededFiles, 2);
        QVERIFY(run.overlayShown);
        const QStringList reportProblems = E2e::reportFileProblems(run.shownReport, run.output, false);
        QVERIFY2(reportProblems.isEmpty(), qPrintable(reportProblems.join(QLatin1Char('\n'))));

        // Each PDF translated under the planned name, its name not translated.
        QCOMPARE(run.output, plan.outputRoot);
        QStringList planned;
        for (const DocumentBatchItem &item : plan.items) {
            planned << item.outputPath;
            QString seen;
            QVERIFY2(E2e::pdfShowsTranslation(item.outputPath, texts.value(item.inputPath), &seen),
                     qPrintable(item.outputPath + QStringLiteral(": ") + seen));
        }
        planned.sort();
        QCOMPARE(outputFiles(run.output), planned);

        // Every PDF request went to the lease's address with its key, and
        // both files' texts were asked for.
        QString asked;
        const QStringList leaseProblems = E2e::leasedPdfRequestProblems(m_standins, chatFrom, &asked);
        QVERIFY2(leaseProblems.isEmpty(), qPrintable(leaseProblems.join(QLatin1Char('\n'))));
        for (const QString &text : texts)
            QVERIFY2(asked.simplified().contains(text), qPrintable(asked));

        for (const QString &input : texts.keys())
            QVERIFY2(E2e::fileState(input) == before.value(input), qPrintable(input));
    }
};

std::unique_ptr<QObject> makeDocumentFolderScenarioTest()
{
    return std::make_unique<DocumentFolderScenarioTest>();
}

#include "tst_DocumentFolder.moc"
