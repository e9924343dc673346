/*
 * Checks the page's widgets and state without starting a translation: each test builds a page,
 * drives it through its methods, stored settings or a probe into its internals, then compares
 * combos, paths, labels and QSettings keys. Stored values must be written before the page is
 * built, because it reads them then. Several tests plant a made-up batch id and look whether a
 * change clears it, which tells the settings that belong to a run's identity from those that
 * don't. File dialogs are replaced by recorded functions, and message boxes take answers queued
 * before the call that opens them.
 */
#include "DocumentPageProbe.h"
#include "DocumentPageTests.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/OutputNamePolicy.h"
#include "office/DocumentBatchPlanner.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Filled by position from the arguments the page passes to a dialog function, so the order of the
// fields has to stay kind, title, start, filter.
struct DialogCall
{
    // Which of the three slots was called: "open", "folder" or "save". The page doesn't pass it;
    // the factory lambda binds it when the slot is filled.
    QString kind;
    QString title;
    QString start;
    QString filter;
};

// A page whose three file dialogs answer from `answers` and record their calls.
struct DialogPage
{
    // The installed functions hold `this`, so a DialogPage has to stay where it was built; a
    // copy's page would go on writing into the first object's lists.
    DialogPage()
    {
        const auto make = [this](const QString &kind) {
            return [this, kind](QWidget *, const QString &title, const QString &start, const QString &filter) {
                calls.append({kind, title, start, filter});
                // An empty queue answers with an empty string, the same as a cancelled dialog. The
                // check also keeps takeFirst() from being called on an empty list.
                return answers.isEmpty() ? QString() : answers.takeFirst();
            };
        };
        page.setFileDialogs(make(QStringLiteral("open")), make(QStringLiteral("folder")), make(QStringLiteral("save")));
    }

    DocumentTranslationPage page;
    // Declared after `page`, since members are initialised in this order and the probe is built
    // from the page.
    DocumentPageProbe probe{page};
    QStringList answers;
    QList<DialogCall> calls;
};

// Makes the parent folders first, so a nested path such as "in/report.docx" works in a fresh
// temporary folder. The single byte is no real document; it serves tests that look at paths and
// names and never open the content.
bool touch(const QString &path, const QByteArray &bytes = QByteArrayLiteral("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestSupport::writeFile(path, bytes);
}

} // namespace

// The class lives in a .cpp file, so the moc output has to be included at the end of that same
// file; without it the slots and the meta-object would have no definition.
class DocumentPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row. Pages store what
    // is changed on them, so without it the 120 % font scale of one test would show up in the
    // next.
    void init() { clearPageSettings(); }

    void builtControls()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QCOMPARE(page.objectName(), QStringLiteral("translationDocumentPage"));
        // Writes each entry as "label=data" in list order, so one comparison pins the label, the
        // stored number and the position. Position and number differ: in the write mode, index 1
        // carries 2 and index 2 carries 1.
        const auto texts = [](QComboBox *combo) {
            QStringList list;
            for (int i = 0; i < combo->count(); ++i)
                list << QStringLiteral("%1=%2").arg(combo->itemText(i)).arg(combo->itemData(i).toInt());
            return list;
        };
        QCOMPARE(texts(probe.writeMode()), (QStringList{"替换原文=0", "原文后追加=2", "原文前插入=1"}));
        QCOMPARE(texts(probe.processingMode()), (QStringList{"稳定=1", "标准=3", "极速=4"}));
        QCOMPARE(texts(probe.pdfChannel()), (QStringList{"智能模式=2", "矢量模式=0", "混合 OCR=1"}));
        QCOMPARE(probe.writeMode()->objectName(), QStringLiteral("documentWriteMode"));
        QCOMPARE(probe.fontScale()->objectName(), QStringLiteral("presentationFontScale"));
        QCOMPARE(probe.fileNames()->objectName(), QStringLiteral("documentTranslateFileNames"));
        QCOMPARE(probe.fileNames()->text(), QStringLiteral("翻译文件名"));
        QCOMPARE(probe.fontScale()->minimum(), 50);
        QCOMPARE(probe.fontScale()->maximum(), 150);
        QVERIFY(probe.font()->isEditable());
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY(probe.automaticOutputPath());
        QCOMPARE(probe.glossarySnapshot().fingerprint, QStringLiteral("glossary-v2-empty"));
        // Reading the settings writes nothing back but the channel migration.
        QSettings settings;
        QCOMPARE(settings.allKeys(), (QStringList{"document/pdfTranslationChannel",
                                                 "document/pdfTranslationChannelSettingsVersion"}));
    }

    // An invalid QVariant stands for a key that isn't there. The rows fix the reading rule: 1 and
    // 4 are taken as they are, values below 1 become 1, 9 becomes 4, and 2, which has no entry in
    // the list, falls back to 3 like an unset key.
    void storedProcessingConcurrency_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("concurrency");
        QTest::newRow("unset") << QVariant() << "标准" << 3;
        QTest::newRow("2 has no entry") << QVariant(2) << "标准" << 3;
        QTest::newRow("0") << QVariant(0) << "稳定" << 1;
        QTest::newRow("negative") << QVariant(-5) << "稳定" << 1;
        QTest::newRow("1") << QVariant(1) << "稳定" << 1;
        QTest::newRow("4") << QVariant(4) << "极速" << 4;
        QTest::newRow("9") << QVariant(9) << "极速" << 4;
    }
    void storedProcessingConcurrency()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, shown);
        QFETCH(int, concurrency);
        // Writing an invalid value would still touch the key, and the "unset" row needs it to be
        // absent.
        if (stored.isValid())
            QSettings().setValue("translation/processingConcurrency", stored);
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QCOMPARE(probe.processingMode()->currentText(), shown);
        QCOMPARE(page.processingConcurrency(), concurrency);
        // Only a choice of the user writes the key.
        QCOMPARE(QSettings().value("translation/processingConcurrency"), stored);
    }

    // Without a version, or with version 0, the stored channel is replaced by 2 whatever it was.
    // From version 1 on it is kept: 0 stays 0. An unknown 7 is shown as 2 but left in the store,
    // so `selected` and `storedAfter` differ in that row.
    void pdfChannelMigration_data()
    {
        QTest::addColumn<QVariant>("channel");
        QTest::addColumn<QVariant>("version");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("storedAfter");
        QTest::newRow("nothing stored") << QVariant() << QVariant() << 2 << 2;
        QTest::newRow("vector, no version") << QVariant(0) << QVariant() << 2 << 2;
        QTest::newRow("vector, version 0") << QVariant(0) << QVariant(0) << 2 << 2;
        QTest::newRow("vector, version 1") << QVariant(0) << QVariant(1) << 0 << 0;
        QTest::newRow("ocr, version 1") << QVariant(1) << QVariant(1) << 1 << 1;
        QTest::newRow("unknown, version 1") << QVariant(7) << QVariant(1) << 2 << 7;
    }
    void pdfChannelMigration()
    {
        QFETCH(QVariant, channel);
        QFETCH(QVariant, version);
        QFETCH(int, selected);
        QFETCH(int, storedAfter);
        {
            // The old state has to be in place before the page is built, as the constructor is
            // what reads and migrates it. The block keeps this QSettings apart from the one that
            // reads the result.
            QSettings settings;
            if (channel.isValid())
                settings.setValue("document/pdfTranslationChannel", channel);
            if (version.isValid())
                settings.setValue("document/pdfTranslationChannelSettingsVersion", version);
        }
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QCOMPARE(probe.pdfChannel()->currentData().toInt(), selected);
        QSettings settings;
        QCOMPARE(settings.value("document/pdfTranslationChannel").toInt(), storedAfter);
        // Each row ends with version 1, also the one with nothing stored, so a later choice of the
        // vector channel is not migrated away at the next start.
        QCOMPARE(settings.value("document/pdfTranslationChannelSettingsVersion").toInt(), 1);
    }

    void changesAreStored()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QSignalSpy concurrency(&page, &DocumentTranslationPage::processingConcurrencyChanged);
        QSignalSpy fileNames(&page, &DocumentTranslationPage::translateFileNamesChanged);

        // The probe hands out a reference, so this sets the page's own id. No such batch exists;
        // the test only looks whether a later change empties it. It is planted anew before each
        // change, since the one before may have cleared it.
        probe.activeBatchId() = "batch";
        // Index 2 is the third entry, whose data is 4; the signal and the stored key carry that
        // data, not the index.
        probe.processingMode()->setCurrentIndex(2);
        QCOMPARE(concurrency.count(), 1);
        QCOMPARE(concurrency.first().first().toInt(), 4);
        QCOMPARE(QSettings().value("translation/processingConcurrency").toInt(), 4);
        QCOMPARE(probe.activeBatchId(), QStringLiteral("batch")); // the processing mode is not in the identity

        // Index 1 holds channel 0. Unlike the processing mode, the channel belongs to the run's
        // identity, so the batch id goes.
        probe.pdfChannel()->setCurrentIndex(1);
        QCOMPARE(QSettings().value("document/pdfTranslationChannel").toInt(), 0);
        QVERIFY(probe.activeBatchId().isEmpty());

        probe.activeBatchId() = "batch";
        page.setTranslateFileNames(true);
        QCOMPARE(fileNames.count(), 1);
        QCOMPARE(QSettings().value("translation/translateFileNames").toBool(), true);
        QVERIFY(probe.activeBatchId().isEmpty());
        // Setting the value it already has must not signal again: the count stays 1.
        page.setTranslateFileNames(true);
        QCOMPARE(fileNames.count(), 1);

        probe.activeBatchId() = "batch";
        probe.fontScale()->setValue(120);
        QCOMPARE(QSettings().value("document/presentationFontScale").toInt(), 120);
        QVERIFY(probe.activeBatchId().isEmpty());

        probe.activeBatchId() = "batch";
        // The font has no settings key checked here; what counts is that it, too, ends the link to
        // the batch.
        probe.font()->setCurrentFont(QFont(QStringLiteral("DejaVu Serif")));
        QVERIFY(probe.activeBatchId().isEmpty());

        // A new page reads what the last one stored.
        DocumentTranslationPage second;
        DocumentPageProbe secondProbe(second);
        QCOMPARE(second.processingConcurrency(), 4);
        QCOMPARE(secondProbe.pdfChannel()->currentData().toInt(), 0);
        QVERIFY(secondProbe.fileNames()->isChecked());
        QCOMPARE(secondProbe.fontScale()->value(), 120);
    }

    // Both Chinese variants into English or Spanish give 68; Japanese or Chinese as the target
    // gives 100, and so does a source that isn't Chinese, even with a Latin-script target such as
    // Vietnamese.
    void fontScaleRule_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("scale");
        QTest::newRow("zh-Hans to en") << "zh-Hans" << "en" << 68;
        QTest::newRow("zh-Hant to es") << "zh-Hant" << "es" << 68;
        QTest::newRow("zh-Hans to ja") << "zh-Hans" << "ja" << 100;
        QTest::newRow("zh-Hans to zh-Hant") << "zh-Hans" << "zh-Hant" << 100;
        QTest::newRow("en to zh-Hans") << "en" << "zh-Hans" << 100;
        QTest::newRow("en to vi") << "en" << "vi" << 100;
    }
    void fontScaleRule()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, scale);
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // Both pickers first go to a language that no row uses, so that choosing the row's
        // languages below is a real change for each picker. Selecting an entry that is already
        // current emits nothing, and the rule would not run.
        QVERIFY(selectComboData(probe.target(), QStringLiteral("it")));
        QVERIFY(selectComboData(probe.source(), QStringLiteral("it")));
        // Set after the two "it" choices, because they run the rule as well and would overwrite
        // it. 137 lies within the 50 to 150 range and is no result of the rule, so it can't be
        // mistaken for one.
        probe.fontScale()->setValue(137); // a hand-set value is replaced by the rule
        QVERIFY(selectComboData(probe.target(), target));
        QVERIFY(selectComboData(probe.source(), source));
        QCOMPARE(probe.fontScale()->value(), scale);
        QCOMPARE(QSettings().value("document/presentationFontScale").toInt(), scale);
    }

    // A PDF can't be written bilingually, so taking one as input forces the write mode to 0, tells
    // the user once and locks the combo. Going back to a DOCX unlocks it but doesn't bring the
    // earlier mode back.
    void pdfInputSwitchesToReplace()
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath("drawing.pdf");
        const QString docx = dir.filePath("notes.docx");
        QVERIFY(touch(pdf) && touch(docx));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QVERIFY(selectComboData(probe.writeMode(), 2));
        // Created after the test's own choice of mode 2, so it would count just the page's switch.
        // It has to stay at 0: the page changes the combo without letting its signal out.
        QSignalSpy modeChanged(probe.writeMode(), &QComboBox::currentIndexChanged);

        UiTest::ModalAnswerer answerer;
        QString outputWhenShown;
        // The box blocks inside setInputPath, so the answer has to be queued before that call. The
        // handler also reads the output field while the box is still open, which is the one moment
        // that shows whether the path was updated first.
        answerer.answerWith([&](QWidget *modal) {
            outputWhenShown = probe.output()->text();
            UiTest::clickButton(modal, QStringLiteral("OK"));
        });
        page.setInputPath(pdf);
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("PDF 写入方式"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("PDF 模式暂不支持对照翻译，已切换为“替换原文”。"));
        QCOMPARE(probe.writeMode()->currentData().toInt(), 0);
        QCOMPARE(modeChanged.count(), 0);
        QVERIFY(!probe.writeMode()->isEnabled());
        QCOMPARE(probe.writeMode()->toolTip(), QStringLiteral("PDF 模式暂不支持对照翻译"));
        // The output followed the switch before the box came up.
        const QString expectedPdfOutput = QDir(dir.path()).filePath(OutputNamePolicy::translatedFileName(
            QFileInfo(pdf), "en", "zh-Hans", OutputLanguageOrder::TargetOnly));
        // The name is built for TargetOnly, the order of replace mode; had the output still
        // followed mode 2, it would carry the SourceThenTarget name.
        QCOMPARE(outputWhenShown, expectedPdfOutput);

        page.setInputPath(docx);
        // The count is still 1, so returning to a DOCX opened no second box.
        QCOMPARE(answerer.records().size(), 1);
        QVERIFY(probe.writeMode()->isEnabled());
        QVERIFY(probe.writeMode()->toolTip().isEmpty());
        QCOMPARE(probe.writeMode()->currentData().toInt(), 0);

        // A PDF in replace mode is taken without a box.
        page.setInputPath(pdf);
        QCOMPARE(answerer.records().size(), 1);
        QVERIFY(answerer.failures().isEmpty());
    }

    // Pairs each write mode with the language order used in the output's name. The numbers are the
    // combo's data, not its positions: 1 puts the translation before the original, 2 after it.
    void automaticOutput_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("order");
        QTest::newRow("replace") << 0 << int(OutputLanguageOrder::TargetOnly);
        QTest::newRow("before") << 1 << int(OutputLanguageOrder::TargetThenSource);
        QTest::newRow("after") << 2 << int(OutputLanguageOrder::SourceThenTarget);
    }
    void automaticOutput()
    {
        QFETCH(int, mode);
        QFETCH(int, order);
        QTemporaryDir dir;
        const QString docx = dir.filePath("in/report.docx");
        QVERIFY(touch(docx));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // The input is set before the mode and the target, so the path compared below can't come
        // from this call alone; each later choice has to work it out again.
        page.setInputPath(docx);
        QVERIFY(selectComboData(probe.writeMode(), mode));
        QVERIFY(selectComboData(probe.target(), QStringLiteral("ja")));
        QCOMPARE(probe.output()->text(),
                 QDir(dir.filePath("in")).filePath(OutputNamePolicy::translatedFileName(
                     QFileInfo(docx), "en", "ja", OutputLanguageOrder(order))));

        QSignalSpy modeSignal(&page, &DocumentTranslationPage::inputModeChanged);
        // The same page now goes from a file to its folder. The mode signal comes once, and the
        // output is the planner's folder for the same languages and write mode instead of a file
        // name.
        page.setInputPath(dir.filePath("in"));
        QVERIFY(page.folderInputMode());
        QCOMPARE(modeSignal.count(), 1);
        QCOMPARE(probe.output()->text(),
                 DocumentBatchPlanner::defaultOutputDirectory(dir.filePath("in"), "en", "ja",
                                                              DocumentTranslationMode(mode)));
        QCOMPARE(probe.input()->placeholderText(), QStringLiteral("尚未选择输入文件夹"));
    }

    // The chosen name must end in the input's suffix, compared without regard to case. A missing
    // one is appended, never swapped in: "result.pdf" for a DOCX input becomes "result.pdf.docx".
    // An empty answer is a cancelled dialog.
    void saveDialogSuffix_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("shown");
        QTest::newRow("upper-case suffix kept") << "/out/result.DOCX" << "/out/result.DOCX";
        QTest::newRow("no suffix") << "/out/result" << "/out/result.docx";
        QTest::newRow("other suffix") << "/out/result.pdf" << "/out/result.pdf.docx";
        QTest::newRow("cancelled") << "" << "";
    }
    void saveDialogSuffix()
    {
        QFETCH(QString, answer);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        const QString docx = dir.filePath("report.docx");
        QVERIFY(touch(docx));
        DialogPage d;
        d.page.setInputPath(docx);
        // Kept to check that the dialog opens at the path shown so far, and that cancelling leaves
        // that path in place.
        const QString automatic = d.probe.output()->text();
        d.probe.activeBatchId() = "batch";
        d.answers << answer;
        d.page.chooseOutput();
        QCOMPARE(d.calls.size(), 1);
        QCOMPARE(d.calls.first().kind, QStringLiteral("save"));
        QCOMPARE(d.calls.first().title, QStringLiteral("选择输出文档"));
        QCOMPARE(d.calls.first().start, automatic);
        QCOMPARE(d.calls.first().filter, QStringLiteral("文档 (*.docx)"));
        // Cancelling must change nothing at all: the same path, still automatic, and the batch id
        // still there.
        if (answer.isEmpty()) {
            QCOMPARE(d.probe.output()->text(), automatic);
            QVERIFY(d.probe.automaticOutputPath());
            QCOMPARE(d.probe.activeBatchId(), QStringLiteral("batch"));
            return;
        }
        QCOMPARE(d.probe.output()->text(), shown);
        QVERIFY(!d.probe.automaticOutputPath());
        QVERIFY(d.probe.activeBatchId().isEmpty());
        // A manual output survives option changes until a new input comes.
        QVERIFY(selectComboData(d.probe.target(), QStringLiteral("ja")));
        QVERIFY(selectComboData(d.probe.writeMode(), 2));
        QCOMPARE(d.probe.output()->text(), shown);
        // The same input once more is enough to drop the manual path and go back to the automatic
        // one.
        d.page.setInputPath(docx);
        QVERIFY(d.probe.automaticOutputPath());
        QVERIFY(d.probe.output()->text() != shown);
    }

    void typedOutputStopsAutomaticPath()
    {
        QTemporaryDir dir;
        QVERIFY(touch(dir.filePath("report.docx")));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        page.setInputPath(dir.filePath("report.docx"));
        probe.activeBatchId() = "batch";
        // Key events stand for the user's own edit, which a setText() call would not be. One typed
        // letter is enough to make the path manual and to end the link to the batch.
        probe.output()->setFocus();
        QTest::keyClicks(probe.output(), "x");
        QVERIFY(!probe.automaticOutputPath());
        QVERIFY(probe.activeBatchId().isEmpty());
        const QString typed = probe.output()->text();
        // A new target would rename an automatic output; a typed one has to stay as it is.
        QVERIFY(selectComboData(probe.target(), QStringLiteral("ko")));
        QCOMPARE(probe.output()->text(), typed);
    }

    void browseDialogs()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("docs");
        QVERIFY(touch(folder + "/a.docx"));
        DialogPage d;
        // Answers are taken in order, one per dialog, so each is queued just before the call that
        // uses it.
        d.answers << dir.filePath("docs/a.docx");
        d.page.chooseFile();
        QCOMPARE(d.calls.last().kind, QStringLiteral("open"));
        QCOMPARE(d.calls.last().title, QStringLiteral("选择文档"));
        QCOMPARE(d.calls.last().filter, QStringLiteral("文档 (*.docx *.xlsx *.pptx *.pdf)"));
        QCOMPARE(d.probe.input()->text(), dir.filePath("docs/a.docx"));

        d.answers << folder;
        d.page.chooseFolder();
        QCOMPARE(d.calls.last().kind, QStringLiteral("folder"));
        QCOMPARE(d.calls.last().title, QStringLiteral("选择文档所在文件夹"));
        // The folder dialog opens where the current input file lies, here the folder of a.docx.
        QCOMPARE(d.calls.last().start, folder);
        QVERIFY(d.page.folderInputMode());

        // A folder input asks for an output folder.
        d.answers << dir.filePath("out");
        d.page.chooseOutput();
        QCOMPARE(d.calls.last().kind, QStringLiteral("folder"));
        QCOMPARE(d.calls.last().title, QStringLiteral("选择文档输出文件夹"));
        QCOMPARE(d.probe.output()->text(), dir.filePath("out"));
        QVERIFY(!d.probe.automaticOutputPath());

        // The drop zone's browse follows the input mode.
        d.answers << folder;
        // Calls the view's member by name, as if the drop zone had asked for a dialog, so the
        // page's own connection is tested and not just chooseFile() and chooseFolder().
        QMetaObject::invokeMethod(d.page.findChild<TranslationPageView *>(), "inputBrowseRequested");
        QCOMPARE(d.calls.last().kind, QStringLiteral("folder"));
        d.page.setFolderInputMode(false);
        // No answer is queued for this call, so the dialog counts as cancelled; the test only
        // looks at which kind was opened.
        QMetaObject::invokeMethod(d.page.findChild<TranslationPageView *>(), "inputBrowseRequested");
        QCOMPARE(d.calls.last().kind, QStringLiteral("open"));
    }

    // The suffix decides, in any case: "a.Pdf" is taken. Near relatives of the supported types,
    // xlsm and doc, are refused.
    void acceptsPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("docx") << "a.docx" << true;
        QTest::newRow("upper XLSX") << "a.XLSX" << true;
        QTest::newRow("pptx") << "a.pptx" << true;
        QTest::newRow("pdf") << "a.Pdf" << true;
        QTest::newRow("xlsm") << "a.xlsm" << false;
        QTest::newRow("doc") << "a.doc" << false;
        QTest::newRow("dxf") << "a.dxf" << false;
        QTest::newRow("folder") << "" << true;
    }
    void acceptsPath()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        DocumentTranslationPage page;
        // The named files are never created, so a file is judged by its name alone; the empty name
        // stands for the temporary folder itself, which does exist.
        QCOMPARE(page.acceptsPath(name.isEmpty() ? dir.path() : dir.filePath(name)), accepted);
    }

    // A run outranks the update notice: while one is going the button stays a usable stop button
    // even if an update is required. The button is disabled only while stopping, or when idle with
    // the update pending.
    void runningLabels_data()
    {
        QTest::addColumn<bool>("isRunning");
        QTest::addColumn<bool>("isStopping");
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("idle") << false << false << false << "▶  开始翻译" << true;
        QTest::newRow("running") << true << false << false << "▢  停止翻译" << true;
        QTest::newRow("stopping") << true << true << false << "停止中…" << false;
        QTest::newRow("idle, update required") << false << false << true << "必须更新后继续" << false;
        QTest::newRow("running, update required") << true << false << true << "▢  停止翻译" << true;
    }
    void runningLabels()
    {
        QFETCH(bool, isRunning);
        QFETCH(bool, isStopping);
        QFETCH(bool, mandatory);
        QFETCH(QString, label);
        QFETCH(bool, enabled);
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        page.setMandatoryUpdateRequired(mandatory);
        // A planted fingerprint of the pending input. Going to the idle state must drop it and a
        // running state must keep it, which the last check reads off `isRunning`.
        probe.pendingInputFingerprint() = "f";
        page.setTranslationRunningUi(isRunning, isStopping);
        QCOMPARE(probe.start()->text(), label);
        QCOMPARE(probe.start()->isEnabled(), enabled);
        QCOMPARE(probe.pendingInputFingerprint().isEmpty(), !isRunning);
    }

    void mandatoryUpdate()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QSignalSpy requested(&page, &DocumentTranslationPage::mandatoryUpdateRequested);
        page.setMandatoryUpdateRequired(true);
        QCOMPARE(probe.start()->text(), QStringLiteral("必须更新后继续"));
        QVERIFY(!probe.start()->isEnabled());
        page.setMandatoryUpdateRequired(false);
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY(probe.start()->isEnabled());

        // A run in preparation is abandoned; one whose tasks run is not.
        page.setTranslationRunningUi(true, false);
        // The running labels alone don't make a preparation, so the flag is set by hand.
        probe.preparingRef() = true;
        // The generation goes up by exactly one when a preparation is abandoned, so a change of
        // this number is the sign that the old attempt was given up.
        const quint64 before = probe.generation();
        page.setMandatoryUpdateRequired(true);
        QCOMPARE(probe.generation(), before + 1);
        QVERIFY(!probe.preparing());
        QVERIFY(!probe.running());
        QCOMPARE(probe.start()->text(), QStringLiteral("必须更新后继续"));

        page.setMandatoryUpdateRequired(false);
        page.setTranslationRunningUi(true, false);
        // One active task is what makes the difference to the case above: the run goes on and the
        // button still offers to stop it.
        probe.activeTaskIds().insert("task");
        page.setMandatoryUpdateRequired(true);
        QVERIFY(probe.running());
        QCOMPARE(probe.start()->text(), QStringLiteral("▢  停止翻译"));
        // The tasks have to go before the page is set idle, as they would at the end of a run. The
        // update is still required, so the idle label is the notice and not the start label.
        probe.activeTaskIds().clear();
        page.setTranslationRunningUi(false, false);
        QCOMPARE(probe.start()->text(), QStringLiteral("必须更新后继续"));
        // Setting the requirement only changes the page's state; the request signal must not come
        // from it.
        QCOMPARE(requested.count(), 0);
    }

    // The button's count comes from the checkpoint store, not from the page: 3 of 10 committed
    // files give "(3/10)". With all ten done, or with an id the store doesn't know, nothing is
    // left to resume and the plain start label returns.
    void resumeLabel()
    {
        QTemporaryDir dir;
        BatchCheckpointStore store(dir.filePath("batch-checkpoints.sqlite"));
        QList<BatchCheckpointPlanFile> plan;
        for (int i = 0; i < 10; ++i) {
            const QString input = dir.filePath(QStringLiteral("in/f%1.docx").arg(i));
            QVERIFY(touch(input));
            plan.append({input, dir.filePath(QStringLiteral("out/f%1.docx").arg(i)), QStringLiteral("f%1.docx").arg(i)});
        }
        const BatchCheckpointSpec spec{"document", "user-1", dir.filePath("in"), dir.filePath("out"), "config", "{}"};
        const BatchCheckpointOpenResult opened = store.openOrCreate(spec, plan);
        QVERIFY2(opened.ok, qPrintable(opened.error));
        // Takes one file through the states in order: dispatched, bound to a task id, output
        // committed. The output is written first, so a committed row has its file on disk.
        const auto commit = [&](int i) {
            const QString task = QStringLiteral("task-%1").arg(i);
            QString error;
            QVERIFY(touch(plan[i].outputPath, "done"));
            QVERIFY2(store.markDispatching(opened.batchId, plan[i].inputPath, &error), qPrintable(error));
            QVERIFY2(store.bindTask(opened.batchId, plan[i].inputPath, task, &error), qPrintable(error));
            QVERIFY2(store.markOutputCommitted(task, plan[i].outputPath, &error), qPrintable(error));
        };
        for (int i = 0; i < 3; ++i)
            commit(i);

        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        page.setBatchCheckpointContext(&store, nullptr);
        // No run was started on this page; the planted id is what ties it to the checkpoint that
        // was opened above.
        probe.activeBatchId() = opened.batchId;
        page.refreshResumeButton();
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  继续翻译 (3/10)"));
        for (int i = 3; i < 10; ++i)
            commit(i);
        page.refreshResumeButton();
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  开始翻译"));
        probe.activeBatchId() = "no-such-batch";
        page.refreshResumeButton();
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  开始翻译"));
    }

    // Each row sets a single sign of work and leaves the other two alone, so each has to be enough
    // by itself to refuse the clearing.
    void clearRefusedWhileWorking_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("running") << 0;
        QTest::newRow("preparing") << 1;
        QTest::newRow("tasks active") << 2;
    }
    void clearRefusedWhileWorking()
    {
        QFETCH(int, state);
        QTemporaryDir dir;
        QVERIFY(touch(dir.filePath("a.docx")));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        page.setInputPath(dir.filePath("a.docx"));
        probe.panel()->addTask("t1", "a.docx", true);
        if (state == 0)
            page.setTranslationRunningUi(true, false);
        else if (state == 1)
            probe.preparingRef() = true;
        else
            probe.activeTaskIds().insert("t1");
        UiTest::ModalAnswerer answerer;
        // Queued before clearPage(), which blocks on its box until it is answered.
        answerer.answer(QStringLiteral("OK"));
        page.clearPage();
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("翻译任务正在运行"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("请等待当前文档翻译任务完成后再清空。"));
        // A refusal must leave both the input and the task's row as they were.
        QCOMPARE(probe.input()->text(), dir.filePath("a.docx"));
        QVERIFY(probe.panel()->hasTask("t1"));
    }

    // Covers a refused clearing and then a successful one on the same page, so the refused one
    // also has to leave the page fit for another try.
    void clearPage()
    {
        QTemporaryDir dir;
        QVERIFY(touch(dir.filePath("docs/a.pdf")));
        BatchCheckpointStore store(dir.filePath("batch-checkpoints.sqlite"));
        const BatchCheckpointSpec spec{"document", "user-1", dir.filePath("docs"), dir.filePath("out"), "c", "{}"};
        const BatchCheckpointOpenResult opened =
            store.openOrCreate(spec, {{dir.filePath("docs/a.pdf"), dir.filePath("out/a.pdf"), "a.pdf"}});
        QVERIFY(opened.ok);

        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // The store is there but the account is null, the pairing that makes the first clearing
        // fail while a batch id is set.
        page.setBatchCheckpointContext(&store, nullptr);
        page.setInputPath(dir.filePath("docs"));
        probe.panel()->addTask("t1", "a.pdf", true);
        probe.pdfTaskIds().insert("t1");

        // Without an account the store cannot tell whose run it is: refused.
        probe.activeBatchId() = opened.batchId;
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        page.clearPage();
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("清空失败"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("无法确认断点记录所属账号"));
        QCOMPARE(probe.activeBatchId(), opened.batchId);
        QVERIFY(probe.panel()->hasTask("t1"));

        // Without a batch id and an account service nothing is asked of the store.
        probe.activeBatchId().clear();
        QSignalSpy modeSignal(&page, &DocumentTranslationPage::inputModeChanged);
        page.clearPage();
        // Still the one record from the refusal, so this clearing opened no box.
        QCOMPARE(answerer.records().size(), 1);
        QVERIFY(probe.input()->text().isEmpty());
        QVERIFY(probe.output()->text().isEmpty());
        // The folder input is gone and the page is back in file mode, which it announces once.
        QVERIFY(!page.folderInputMode());
        QCOMPARE(modeSignal.count(), 1);
        // A PDF input locks the write mode; an emptied page has to leave it free for the next
        // input.
        QVERIFY(probe.writeMode()->isEnabled());
        QVERIFY(probe.pdfTaskIds().isEmpty());
        QVERIFY(!probe.panel()->hasTask("t1"));
        QCOMPARE(probe.start()->text(), QStringLiteral("▶  开始翻译"));
        QCOMPARE(store.recoverableRuns("user-1").size(), 0);
    }

    void unfinishedTranslation()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QVERIFY(!page.hasUnfinishedTranslation());
        probe.activeTaskIds().insert("t");
        QVERIFY(page.hasUnfinishedTranslation());
        // Cleared before the second half, so that the preparing flag has to answer for itself.
        probe.activeTaskIds().clear();
        probe.preparingRef() = true;
        QVERIFY(page.hasUnfinishedTranslation());
    }
};

// Hands the test out as a plain QObject, so whoever runs it needs the factory's declaration but
// not the class, which only this source file knows.
std::unique_ptr<QObject> makeDocumentPageTest()
{
    return std::make_unique<DocumentPageTest>();
}

#include "tst_DocumentPage.moc"
