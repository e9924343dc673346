// A folder of DOCX, XLSX and PPTX translated from the window, en to
// Simplified Chinese in replace mode: sign-in, the document mode, the folder
// chosen through the drop zone, the languages, the start; then the stand-in's
// consumes, the run log, the outputs and the untouched inputs.

#include "E2eHarness.h"
#include "support/OfficeFixtures.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"

#include "app/window/MainWindow.h"
#include "support/ui/UiTestSupport.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationCompletionReport.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace {

struct FileState
{
    QByteArray sha256;
    QDateTime modified;
    bool operator==(const FileState &) const = default;
};

FileState stateOf(const QString &path)
{
    return {QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256),
            QFileInfo(path).lastModified()};
}

QPushButton *segmentButton(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->property("translationSegmentButton").toBool() && button->text() == text)
            return button;
    }
    return nullptr;
}

// The texts of every paragraph of a DOCX, every cell of an XLSX and every
// run of a PPTX's slides, by path.
QJsonObject officeTexts(const QStringList &paths)
{
    static const char script[] =
        "import json, sys\n"
        "out = {}\n"
        "for path in sys.argv[1:]:\n"
        "    if path.lower().endswith('.pptx'):\n"
        "        import html, re, zipfile\n"
        "        deck = zipfile.ZipFile(path)\n"
        "        slides = sorted(n for n in deck.namelist() if re.match(r'ppt/slides/slide\\d+\\.xml$', n))\n"
        "        runs = r'<a:t(?:\\s[^>]*)?>([^<]*)</a:t>'\n"
        "        out[path] = [html.unescape(t) for n in slides for t in re.findall(runs, deck.read(n).decode())]\n"
        "    elif path.lower().endswith('.xlsx'):\n"
        "        import openpyxl\n"
        "        book = openpyxl.load_workbook(path)\n"
        "        out[path] = [str(c.value) for s in book for r in s.iter_rows() for c in r if c.value is not None]\n"
        "    else:\n"
        "        import docx\n"
        "        out[path] = [p.text for p in docx.Document(path).paragraphs if p.text]\n"
        "print(json.dumps(out))\n";
    const TestSupport::ProcessResult result = TestSupport::runPython(QString::fromLatin1(script), paths);
    return result.exitCode == 0 ? QJsonDocument::fromJson(result.out).object() : QJsonObject();
}

} // namespace

class DocumentFolderScenarioTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;
    QString m_keychainId;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
        m_keychainId = UiTest::useOwnKeychainIdentifier(QStringLiteral("e2e-document"));
    }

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
        QHash<QString, FileState> before;
        for (const QString &input : inputs)
            before.insert(input, stateOf(input));

        UiTest::ModalAnswerer answerer; // the sign-in, then nothing
        answerer.answerWith(&E2e::signInAsDemo);
        E2e::Driver driver;
        MainWindow *shown = nullptr;
        DocumentTranslationPage *page = nullptr;
        TranslationPageView *view = nullptr;
        QList<TranslationCompletionReport> reports;
        QStringList folderDialogCalls;
        QString output;
        QString finalLog;
        const auto log = [&] { return view->taskPanel()->logEdit()->toPlainText(); };

        driver.step(QStringLiteral("sign-in dialog"), [] { return E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog")); });
        driver.step(
            QStringLiteral("signed in"),
            [this] {
                const QStringList paths = m_standins.commercePaths();
                const qsizetype login = paths.indexOf(QStringLiteral("POST /auth/login"));
                return login >= 0 && paths.mid(login + 1).contains(QStringLiteral("GET /translation-billing/profile"))
                    && !E2e::visibleTopLevel(QStringLiteral("commerceAuthDialog"));
            },
            [&] {
                segmentButton(shown, QStringLiteral("文档"))->click();
                segmentButton(shown, QStringLiteral("文件夹"))->click();
                page->setFileDialogs({}, [&](QWidget *, const QString &title, const QString &, const QString &) {
                    folderDialogCalls << title;
                    return root;
                }, {});
                QTest::mouseClick(view->dropZone(), Qt::LeftButton);
            });
        driver.step(
            QStringLiteral("folder chosen"), [&] { return view->inputPathEdit()->text() == root; },
            [&] {
                auto *source = page->findChild<QComboBox *>(QStringLiteral("sourceLanguageSelector"));
                auto *target = page->findChild<QComboBox *>(QStringLiteral("targetLanguageSelector"));
                auto *mode = page->findChild<QComboBox *>(QStringLiteral("documentWriteMode"));
                source->setCurrentIndex(source->findData(QStringLiteral("en")));
                target->setCurrentIndex(target->findData(QStringLiteral("zh-Hans")));
                mode->setCurrentIndex(mode->findData(0));
                output = view->outputPathEdit()->text();
                view->startButton()->click();
            });
        driver.step(
            QStringLiteral("run finished and settled"),
            [&] { return log().contains(QStringLiteral("批量文档完成")) && !page->hasUnfinishedTranslation(); },
            [&] {
                finalLog = log();
                shown->close();
            },
            120000);

        ApplicationRunHooks hooks;
        hooks.windowShown = [&](MainWindow &window) {
            shown = &window;
            page = window.documentView();
            view = page->findChild<TranslationPageView *>();
            QObject::connect(page, &DocumentTranslationPage::completionReportReady, page,
                             [&](const TranslationCompletionReport &report) { reports.append(report); });
            driver.start();
        };
        const int code = runApplication(E2e::configFor(m_standins, m_keychainId), hooks);
        QVERIFY2(driver.failures().isEmpty(),
                 qPrintable(driver.failures().join(QLatin1Char('\n')) + QLatin1Char('\n') + finalLog));
        QCOMPARE(code, 0);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(folderDialogCalls, QStringList{QStringLiteral("选择文档所在文件夹")});

        // One consume per file, each in the folder's billing group.
        int consumes = 0;
        for (const LoopbackHttpsServer::Request &request : m_standins.commerce->server().requests()) {
            if (!request.path.endsWith("/translation-billing/consume"))
                continue;
            ++consumes;
            const QJsonObject group = QJsonDocument::fromJson(request.body).object().value("billingGroup").toObject();
            QCOMPARE(group.value("displayName").toString(), QStringLiteral("手册"));
            QCOMPARE(group.value("plannedFileCount").toInt(), 3);
        }
        QCOMPARE(consumes, 3);

        const QStringList lines = finalLog.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().endsWith(QStringLiteral("批量文档完成：成功 3，失败 0，已取消 0，输出目录：%1")
                                           .arg(QDir::cleanPath(output))),
                 qPrintable(finalLog));

        QCOMPARE(reports.size(), 1);
        QCOMPARE(int(reports.first().tone), int(TranslationCompletionReport::Success));
        QCOMPARE(reports.first().succeededFiles, 3);

        // Outputs: the same tree beside the input, translated.
        QHash<QString, QString> outputs; // suffix -> path
        for (QDirIterator it(output, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            outputs.insert(QFileInfo(path).suffix().toLower(), path);
        }
        QCOMPARE(outputs.size(), 3);
        QVERIFY2(outputs.value(QStringLiteral("xlsx")).startsWith(output + QStringLiteral("/sub/")),
                 qPrintable(outputs.value(QStringLiteral("xlsx"))));
        const QString deck = root + QStringLiteral("/slides.pptx");
        const QJsonObject texts = officeTexts({outputs.value(QStringLiteral("docx")), outputs.value(QStringLiteral("xlsx")),
                                               outputs.value(QStringLiteral("pptx")), deck});
        const QJsonArray docx = texts.value(outputs.value(QStringLiteral("docx"))).toArray();
        const QJsonArray xlsx = texts.value(outputs.value(QStringLiteral("xlsx"))).toArray();
        // The stand-in's pseudo-translation of each paragraph and cell.
        const auto translated = [](const QStringList &texts) {
            QJsonArray out;
            for (const QString &text : texts)
                out.append(PdfPseudoTranslation::translate(text, {}, QStringLiteral("zh-CN")));
            return out;
        };
        QCOMPARE(docx, translated(docxTexts));
        QCOMPARE(xlsx, translated(xlsxTexts));
        QStringList deckTexts;
        for (const QJsonValue &text : texts.value(deck).toArray())
            deckTexts << text.toString();
        QVERIFY(!deckTexts.isEmpty());
        QCOMPARE(texts.value(outputs.value(QStringLiteral("pptx"))).toArray(), translated(deckTexts));

        for (const QString &input : inputs)
            QVERIFY2(stateOf(input) == before.value(input), qPrintable(input));
    }
};

std::unique_ptr<QObject> makeDocumentFolderScenarioTest()
{
    return std::make_unique<DocumentFolderScenarioTest>();
}

#include "tst_DocumentFolder.moc"
