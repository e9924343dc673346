// The CAD run's front door: the start button's checks with their boxes, the
// converter prompts with no converter anywhere, drops, the output dialogs and
// a second click while the sign-in dialog is open.

#include "WindowTests.h"

#include "cad/dwg/guide/OdaGuideDialog.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationPageView.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

// Settings key of the converter prompt's version. A test that stores 1 here before a start keeps
// the education prompt out of a DXF-only run; removing the key brings the prompt back.
const QString kPromptVersion = QStringLiteral("translation/odaEducationPromptVersion");

// Creates missing parent folders first, so a test can name in/a.dxf directly. An existing file is
// overwritten. The default bytes are DXF's closing pair, group code 0 and EOF. A failed QVERIFY
// returns from this helper and is recorded against the running test.
void writeDrawing(const QString &path, const QByteArray &bytes = QByteArrayLiteral("0\nEOF\n"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives the "title | text" form in which the data tables write their expected boxes, so one string
// comparison covers both parts.
QString line(const UiTest::ModalRecord &record)
{
    return record.title + QStringLiteral(" | ") + record.text;
}

// Keeps the order in which the boxes appeared. No box gives an empty list, so comparing the result
// also catches a box that was not expected.
QStringList lines(const UiTest::ModalAnswerer &answerer)
{
    QStringList result;
    for (const UiTest::ModalRecord &record : answerer.records())
        result << line(record);
    return result;
}

// Takes a QWidget because that is what answerWith passes to its callback. A modal that is not a
// QDialog is left as it is.
void rejectDialog(QWidget *modal)
{
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->reject();
}

// Selects by item data instead of the visible text, so tests name keys such as dwg or zh-Hans. An
// unknown key fails the check with its own name in the message and leaves the current choice
// alone.
void selectItemData(QComboBox *combo, const QString &value)
{
    const int index = combo->findData(value);
    QVERIFY2(index >= 0, qPrintable(value));
    combo->setCurrentIndex(index);
}

// A window with a scheduler and a translator, so a start gets past the
// readiness checks.
struct StartHarness
{
    // The window is handed pointers to these two, so they are declared before it: members are
    // destroyed in reverse order, and the window goes first.
    Scheduler scheduler;
    DeepSeekTranslator translator;
    std::unique_ptr<MainWindow> window = makeWindow();

    // By the time this body runs, the member initialiser has already shown the window and
    // dismissed its first sign-in dialog. A sign-in seen later therefore belongs to a start.
    StartHarness()
    {
        window->setScheduler(&scheduler);
        window->setTranslator(&translator);
    }

    // Calls the click handler directly. The boxes of the start's checks are answered inside this
    // call, so their answers must be queued on a ModalAnswerer beforehand. The same call made
    // during an active run stops it.
    void start() { window->onTranslateButtonClicked(); }
};

} // namespace

// Most tests follow one pattern: write files into a temporary folder, set the page's controls,
// queue answers on a ModalAnswerer, start, then compare the recorded boxes and the run state. A
// slot ending in _data fills the rows for the slot of the same name without that ending.
class CadStartTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row. Clearing the
    // settings also removes the prompt version, so a test that wants no education prompt has to
    // store it itself.
    void init()
    {
        QSettings().clear();
        UiTest::clearOpenedUrls();
    }

    // The expected number reads as two bits: 1 for a DWG among the inputs, 2 for DWG output. With
    // b.dwg in and DWG out it is 1 + 2 = 3. Letter case does not matter for suffix or format, and
    // the unknown format pdf counts as no DWG output, giving 0.
    void converterRequirement_data()
    {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("requirement");
        QTest::newRow("dxf only, dxf out") << QStringList{"a.dxf", "b.DXF"} << "dxf" << 0;
        QTest::newRow("dxf only, dwg out") << QStringList{"a.dxf"} << "dwg" << 2;
        QTest::newRow("dwg among dxf, dxf out") << QStringList{"a.dxf", "b.DWG", "c.dxf"} << "dxf" << 1;
        QTest::newRow("dwg in, dwg out") << QStringList{"b.dwg"} << "DWG" << 3;
        QTest::newRow("nothing, dwg out") << QStringList{} << "dwg" << 2;
        QTest::newRow("nothing, unknown format") << QStringList{} << "pdf" << 0;
    }

    void converterRequirement()
    {
        QFETCH(QStringList, inputs);
        QFETCH(QString, format);
        QFETCH(int, requirement);
        // Both functions are called on the class, so this check needs no window. The format goes
        // through the key parser first, which is how the DWG row also covers upper case.
        QCOMPARE(MainWindow::odaConverterRequirement(inputs, MainWindow::cadOutputFormatFromKey(format)), requirement);
    }

    // Each key is given to both parsers, and a parser answers 0 for a key that belongs to the
    // other: " Append " gives mode 1 and format 0, " dWg " gives mode 0 and format 1. Outer spaces
    // and letter case are ignored.
    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("format");
        QTest::newRow("empty") << "" << 0 << 0;
        QTest::newRow("append") << " Append " << 1 << 0;
        QTest::newRow("prepend") << "PREPEND" << 2 << 0;
        QTest::newRow("dwg") << " dWg " << 0 << 1;
        QTest::newRow("other") << "replace" << 0 << 0;
    }

    void keys()
    {
        QFETCH(QString, key);
        QFETCH(int, mode);
        QFETCH(int, format);
        QCOMPARE(int(MainWindow::cadWriteModeFromKey(key)), mode);
        QCOMPARE(int(MainWindow::cadOutputFormatFromKey(key)), format);
    }

    // Uses makeWindow instead of StartHarness, because the harness would set a scheduler. The
    // translator is missing as well, yet the one box names the scheduler.
    void notReadyWithoutScheduler()
    {
        auto window = makeWindow();
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        window->onTranslateButtonClicked();
        QCOMPARE(lines(answerer), QStringList({"翻译服务未就绪 | 任务调度器未初始化，请重新启动程序后重试。"}));
    }

    // Refusals before the run: one box each, no run state changed.
    void startRefusals_data()
    {
        QTest::addColumn<QString>("input");  // relative to the folder; "" none
        QTest::addColumn<QString>("output"); // relative; "<input>" the input itself; "<link>" a link to it
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("boxes");

        QTest::newRow("no input") << "" << "out.dxf" << "replace" << "en" << "dxf" << QStringList{"OK"}
                                  << QStringList{"请选择输入 | 请选择存在的 CAD 图纸或文件夹。"};
        QTest::newRow("missing input") << "gone.dxf" << "out.dxf" << "replace" << "en" << "dxf" << QStringList{"OK"}
                                       << QStringList{"请选择输入 | 请选择存在的 CAD 图纸或文件夹。"};
        QTest::newRow("no output") << "a.dxf" << "" << "replace" << "en" << "dxf" << QStringList{"OK"}
                                   << QStringList{"请选择输出 | 请选择输出文件路径或文件夹。"};
        // The file notes.txt does exist, so this row gets past the existence check and is refused
        // for its suffix. The missing-input row above covers the other case with gone.dxf, which
        // the test does not create.
        QTest::newRow("unsupported input")
            << "notes.txt" << "out.dxf" << "replace" << "en" << "dxf" << QStringList{"OK"}
            << QStringList{"不支持的文件格式 | 只能翻译可读取的 DXF 和 DWG 文件。"};
        // This row and the next mirror each other: result.dwg with DXF chosen and result.dxf with
        // DWG chosen are both refused. A difference in letter case alone is accepted, as the
        // result.DXF row of startsReachSignIn shows.
        QTest::newRow("dwg output name, dxf format")
            << "a.dxf" << "result.dwg" << "replace" << "en" << "dxf" << QStringList{"OK"}
            << QStringList{"输出路径无效 | 输出文件扩展名必须与所选图纸格式一致。"};
        QTest::newRow("dxf output name, dwg format")
            << "a.dxf" << "result.dxf" << "replace" << "en" << "dwg" << QStringList{"OK"}
            << QStringList{"输出路径无效 | 输出文件扩展名必须与所选图纸格式一致。"};
        // Three rows share this text: a finished output, an output that is the input itself, and
        // an output that is a link to the input. In the last two, going on would mean writing over
        // the source drawing.
        const QString upToDate = QStringLiteral(
            "无需重复翻译 | 输入文件未变化，当前输出已完成。本次不会再次提交任务或扣点。\n\n如需重新翻译，请修改源文件、更换输出路径，或删除现有输出文件。");
        QTest::newRow("output up to date") << "a.dxf" << "done.dxf" << "replace" << "en" << "dxf"
                                           << QStringList{"OK"} << QStringList{upToDate};
        QTest::newRow("output is the input") << "a.dxf" << "<input>" << "replace" << "en" << "dxf"
                                             << QStringList{"OK"} << QStringList{upToDate};
        QTest::newRow("output links to the input") << "a.dxf" << "<link>" << "replace" << "en" << "dxf"
                                                   << QStringList{"OK"} << QStringList{upToDate};
        // The paths and format of this row are valid, and the same choices reach the sign-in when
        // the question is answered with Yes. What ends this start is the No.
        QTest::newRow("append declined")
            << "a.dxf" << "out.dxf" << "append" << "en" << "dxf" << QStringList{"No"}
            << QStringList{"确认对照翻译 | 对照翻译会保留原文并创建译文，长西文会自动换行和缩放。个别复杂块或表格会采用兼容排版，"
                           "并记录版面提示。\n\n建议首次先测试少量文件。是否继续？"};
        // Both columns name the same folder, so the refusal comes from planning the batch. The box
        // carries that step's English message under a Chinese title.
        QTest::newRow("folder into itself")
            << "folder" << "folder" << "replace" << "en" << "dxf" << QStringList{"OK"}
            << QStringList{"批量扫描失败 | The translation output folder must be different from the input folder."};
    }

    void startRefusals()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, mode);
        QFETCH(QString, source);
        QFETCH(QString, format);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, boxes);
        // Without a stored version, a DXF-only row could meet the education prompt, which would
        // add a box that the row does not list.
        QSettings().setValue(kPromptVersion, 1);
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("a.dxf")));
        writeDrawing(dir->filePath(QStringLiteral("notes.txt")));
        writeDrawing(dir->filePath(QStringLiteral("folder/one.dxf")));
        // An empty column must stay an empty path: filePath of an empty name would give the
        // temporary folder, which exists, and the row would no longer test a missing choice. The
        // output column below is treated the same way.
        const QString inputPath = input.isEmpty() ? QString() : dir->filePath(input);
        QFile::setPermissions(dir->filePath(QStringLiteral("a.dxf")), QFile::ReadOwner | QFile::WriteOwner);
        QFileInfo before(dir->filePath(QStringLiteral("a.dxf")));
        // The pause lets done.dxf get a later modification time than a.dxf, as an output made from
        // that input would have.
        QTest::qWait(20);
        writeDrawing(dir->filePath(QStringLiteral("done.dxf")), "0\nSECTION\n0\nEOF\n");
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("a.dxf")), dir->filePath(QStringLiteral("link.dxf"))));

        StartHarness harness;
        MainWindow &window = *harness.window;
        selectItemData(outputFormatPicker(window), format);
        selectItemData(writeModePicker(window), mode);
        selectItemData(sourcePicker(window), source);
        drawingInput(window)->setText(inputPath);
        const QString outputPath = output == QLatin1String("<input>") ? inputPath
            : output == QLatin1String("<link>")                     ? dir->filePath(QStringLiteral("link.dxf"))
            : output.isEmpty()                                      ? QString()
                                                                    : dir->filePath(output);
        // Set after the format and the input, so that nothing those choices do to the output field
        // can replace the row's own path.
        drawingOutput(window)->setText(outputPath);

        UiTest::ModalAnswerer answerer;
        // Queued in the order of the boxes, since the answerer uses one entry for each modal it
        // meets.
        for (const QString &answer : std::as_const(answers))
            answerer.answer(answer);
        harness.start();
        QCOMPARE(lines(answerer), boxes);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QVERIFY(!window.isCadRunActive());
        QVERIFY(!window.isCadAccessPending());
        // Refused before its checks passed: the run's clock never started.
        QCOMPARE(window.cadRun().startedMs(), 0);
        QVERIFY(window.isStartupRecoveryEligible());
        // The input is never touched.
        const QFileInfo after(dir->filePath(QStringLiteral("a.dxf")));
        QCOMPARE(after.size(), before.size());
        QCOMPARE(after.lastModified(), before.lastModified());
    }

    // Neither an input nor an output is set here, yet the language box is the only one to appear.
    // The test therefore also fixes the order: the language pair is checked before the paths.
    void languagePairRefused()
    {
        StartHarness harness;
        selectItemData(sourcePicker(*harness.window), QStringLiteral("zh-Hans"));
        selectItemData(targetPicker(*harness.window), QStringLiteral("zh-Hans"));
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        harness.start();
        QCOMPARE(lines(answerer), QStringList({"请修改翻译语言 | 源语言和目标语言相同，请修改其中一项后再开始翻译。"}));
        QVERIFY(!harness.window->isCadRunActive());
    }

    // Accepted starts reach the sign-in: result.DXF with the DXF format, an
    // empty folder plan (no converter question), a confirmed bilingual run.
    void startsReachSignIn_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("mode");
        // Holds the titles of the boxes that come before the sign-in; the sign-in itself is not
        // listed and is checked by its class name. An empty list means the start goes straight to
        // it.
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("upper-case suffix") << "a.dxf" << "result.DXF" << "replace" << QStringList{};
        QTest::newRow("empty folder plan") << "empty" << "empty-out" << "replace" << QStringList{};
        QTest::newRow("append confirmed") << "a.dxf" << "out.dxf" << "append" << QStringList{"确认对照翻译"};
    }

    void startsReachSignIn()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, mode);
        QFETCH(QStringList, boxes);
        QSettings().setValue(kPromptVersion, 1);
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("a.dxf")));
        // The folder exists but holds no drawings, so its plan has no files. The output folder
        // empty-out is not created, which shows that a start accepts an output folder that does
        // not exist yet.
        QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("empty"))));
        StartHarness harness;
        MainWindow &window = *harness.window;
        selectItemData(writeModePicker(window), mode);
        drawingInput(window)->setText(dir->filePath(input));
        drawingOutput(window)->setText(dir->filePath(output));

        UiTest::ModalAnswerer answerer;
        // One Yes for each expected box, queued ahead of the callback below, so that the callback
        // is left for the sign-in dialog.
        for (int i = 0; i < boxes.size(); ++i)
            answerer.answer(QStringLiteral("Yes"));
        QString signInClass;
        // The state has to be read while the dialog is open. Access is pending and the run already
        // counts as active at this point, though no task has been paid for or begun; rejecting the
        // dialog ends both.
        answerer.answerWith([&signInClass, &window](QWidget *modal) {
            signInClass = QString::fromLatin1(modal->metaObject()->className());
            QVERIFY(window.isCadAccessPending());
            QVERIFY(window.isCadRunActive());
            QVERIFY(!window.isStartupRecoveryEligible());
            rejectDialog(modal);
        });
        harness.start();
        // The sign-in can open on a later turn of the event loop, after start has returned, so the
        // test waits until the last queued answer is used before it reads the records.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, TestSupport::kEventWaitMs);
        QCOMPARE(signInClass, QStringLiteral("TelvoCommerce::AuthDialog"));
        QStringList titles;
        for (const UiTest::ModalRecord &record : answerer.records())
            titles << record.title;
        // The last record is the sign-in dialog. Removing it leaves the titles that the row lists.
        titles.removeLast();
        QCOMPARE(titles, boxes);
        // Rejecting the dialog does not have to end the run within the same call, so the flag is
        // polled.
        QTRY_VERIFY(!window.isCadRunActive());
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
    }

    // No converter (ZVK_ODA_FILE_CONVERTER unset, none on PATH) and fresh
    // settings: a DWG among DXF files asks for the converter and stops; the
    // tutorial link opens the product site's page; the version is written.
    void converterRequiredDialog()
    {
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("in/a.dxf")));
        writeDrawing(dir->filePath(QStringLiteral("in/b.dwg")), "AC1015");
        writeDrawing(dir->filePath(QStringLiteral("in/c.dxf")));
        StartHarness harness;
        harness.window->setInputPath(dir->filePath(QStringLiteral("in")));

        {
        // The block ends this answerer before the second start below gets its own, so the two do
        // not compete for one dialog.
        UiTest::ModalAnswerer answerer;
        QStringList texts;
        answerer.answerWith([&texts](QWidget *modal) {
            // Labels without text are skipped, which leaves the reason at index 0 and the input
            // line at index 1.
            for (QLabel *label : modal->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    texts << label->text();
            QVERIFY(UiTest::clickButton(modal, QStringLiteral("ODA教程")));
        });
        harness.start();
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().at(0).title, QStringLiteral("需要安装 ODA File Converter"));
        // The value function gives an empty string for an index past the end, so a missing label
        // shows up as a failed comparison and not as an invalid access.
        QCOMPARE(texts.value(0),
                 QStringLiteral("当前任务包含需要读取的 DWG 文件，需要使用 ODA File Converter。\n\nODA File Converter 是 Open "
                                "Design Alliance 提供的第三方软件，TelvoCAD 不内置或分发该软件。安装完成后，再次点击翻译即可自动检测。"));
        QCOMPARE(texts.value(1), QStringLiteral("当前输入：%1").arg(QDir::toNativeSeparators(dir->filePath("in"))));
        // The address is the product site from windowTestSettings with /oda.html as its path. The
        // list must hold exactly this one entry, which also rules out a second page being opened.
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/oda.html"))});
        QCOMPARE(QSettings().value(kPromptVersion).toInt(), 1);
        QVERIFY(!harness.window->isCadRunActive());
        }

        // DWG output of DXF files: the second reason; the download page opens the guide.
        UiTest::clearOpenedUrls();
        // Now a single DXF file is the input and DWG the output, so the requirement changes from
        // 1, a DWG to read, to 2, a DWG to write, and the box has to give the other reason.
        harness.window->setInputPath(dir->filePath(QStringLiteral("in/a.dxf")));
        selectItemData(outputFormatPicker(*harness.window), QStringLiteral("dwg"));
        UiTest::ModalAnswerer second;
        QString reason;
        second.answerWith([&reason](QWidget *modal) {
            for (QLabel *label : modal->findChildren<QLabel *>())
                if (reason.isEmpty() && !label->text().isEmpty())
                    reason = label->text();
            QVERIFY(UiTest::clickButton(modal, QStringLiteral("打开下载页")));
        });
        harness.start();
        QVERIFY2(reason.startsWith(QStringLiteral("当前任务选择了 DWG 输出格式，")), qPrintable(reason));
        // The guide may appear after start has returned, so its pointer is polled.
        QTRY_VERIFY(TelvoApp::currentOdaDownloadGuide() != nullptr);
        TelvoApp::currentOdaDownloadGuide()->close();
        // Deleted at once, because the next test expects that no guide exists. The pointer is
        // asked for again after close, and deleting null does nothing.
        delete TelvoApp::currentOdaDownloadGuide();
        QVERIFY(UiTest::openedUrls().isEmpty());
        QVERIFY(!harness.window->isCadRunActive());
    }

    // The converter-required box is the window's own dialog, not a bare
    // message box: a close button in its title bar, Chinese texts and
    // buttons, the download page as the default. "稍后处理", Esc and the close
    // button each reject it: nothing opens, no task is submitted, the start
    // button is free again, and the next start asks again.
    void converterRequiredBoxLeavesTheRunUnstarted_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("稍后处理") << QStringLiteral("later");
        QTest::newRow("Esc") << QStringLiteral("escape");
        QTest::newRow("title bar close") << QStringLiteral("close");
    }

    void converterRequiredBoxLeavesTheRunUnstarted()
    {
        QFETCH(QString, way);
        auto dir = TestSupport::makeTempDir();
        // The name is not plain ASCII, so the comparison of the input line further down also shows
        // that such a path reaches the box unchanged.
        const QString input = dir->filePath(QStringLiteral("in/泵站.dwg"));
        writeDrawing(input, "AC1015");
        StartHarness harness;
        // Counts submitted tasks over both rounds. It is declared after the harness, so it is
        // destroyed before the scheduler it listens to.
        QSignalSpy submitted(&harness.scheduler, &Scheduler::taskSubmitted);
        harness.window->setInputPath(input);

        // The second round starts with whatever settings the first one left. Unlike the education
        // prompt, which a stored version silences, this box has to come back while a DWG still
        // needs the converter.
        for (int round = 1; round <= 2; ++round) {
            struct Seen
            {
                // The starting values are ones that the checks below refuse: true here, and -1 for
                // the result. If the callback does not run, the test fails instead of passing on
                // defaults.
                bool messageBox = true;
                QString objectName;
                Qt::WindowFlags flags;
                QStringList texts;
                QStringList buttons;
                QString defaultButton;
                int result = -1;
            } seen;
            UiTest::ModalAnswerer answerer;
            answerer.answerWith([&seen, &way](QWidget *modal) {
                seen.messageBox = qobject_cast<QMessageBox *>(modal) != nullptr;
                seen.objectName = modal->objectName();
                seen.flags = modal->windowFlags();
                for (QLabel *label : modal->findChildren<QLabel *>())
                    if (!label->text().isEmpty())
                        seen.texts << label->text();
                for (QPushButton *button : modal->findChildren<QPushButton *>()) {
                    // Hidden buttons are left out of the list, but the default button is recorded
                    // whether visible or not.
                    if (button->isVisible())
                        seen.buttons << button->text();
                    if (button->isDefault())
                        seen.defaultButton = button->text();
                }
                auto *dialog = qobject_cast<QDialog *>(modal);
                QVERIFY(dialog);
                // Connected before the dialog is dismissed, because finished is emitted during the
                // dismissal. The record lives outside the answerer, so it is still valid when the
                // signal arrives.
                QObject::connect(dialog, &QDialog::finished, dialog, [&seen](int result) { seen.result = result; });
                // Three routes to the same outcome: the button, the Esc key sent to the dialog,
                // and close, which a title bar button would also cause. Each must end in Rejected.
                if (way == QLatin1String("later"))
                    QVERIFY(UiTest::clickButton(modal, QStringLiteral("稍后处理")));
                else if (way == QLatin1String("escape"))
                    QTest::keyClick(modal, Qt::Key_Escape);
                else
                    modal->close();
            });
            harness.start();
            QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().at(0).title, QStringLiteral("需要安装 ODA File Converter"));
            QVERIFY(!seen.messageBox);
            QCOMPARE(seen.objectName, QStringLiteral("odaConverterRequiredDialog"));
            QVERIFY(seen.flags.testFlag(Qt::WindowCloseButtonHint));
            QVERIFY(!seen.flags.testFlag(Qt::WindowContextHelpButtonHint));
            QCOMPARE(seen.buttons, (QStringList{QStringLiteral("ODA教程"), QStringLiteral("稍后处理"),
                                                QStringLiteral("打开下载页")}));
            QCOMPARE(seen.defaultButton, QStringLiteral("打开下载页"));
            QCOMPARE(seen.texts.size(), 2);
            QVERIFY2(seen.texts.at(0).startsWith(QStringLiteral("当前任务包含需要读取的 DWG 文件，需要使用 ODA File Converter。")),
                     qPrintable(seen.texts.at(0)));
            QCOMPARE(seen.texts.at(1), QStringLiteral("当前输入：%1").arg(QDir::toNativeSeparators(input)));
            QCOMPARE(seen.result, int(QDialog::Rejected));

            QVERIFY(UiTest::openedUrls().isEmpty());
            QVERIFY(TelvoApp::currentOdaDownloadGuide() == nullptr);
            QVERIFY(!harness.window->isCadRunActive());
            QCOMPARE(submitted.size(), 0);
            QVERIFY(drawingStart(*harness.window)->isEnabled());
            QCOMPARE(drawingStart(*harness.window)->text(), QStringLiteral("▶  开始翻译"));
        }
    }

    // DXF only, first run: the education prompt; "继续处理 DXF" starts the run,
    // the next run shows no prompt.
    void educationPromptOnFirstDxfRunOnly()
    {
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("a.dxf")));
        StartHarness harness;
        // Just the input is set in this test. The window fills in the output path itself, which is
        // why the later starts get past the output check and reach the sign-in.
        harness.window->setInputPath(dir->filePath(QStringLiteral("a.dxf")));
        {
            UiTest::ModalAnswerer answerer;
            // Declining here ends the start, even though a DXF run does not need the converter.
            // The run goes on only with the button for continuing.
            answerer.answer(QStringLiteral("稍后处理"));
            harness.start();
            QCOMPARE(answerer.records().size(), 1);
            const UiTest::ModalRecord record = answerer.records().at(0);
            QCOMPARE(record.title, QStringLiteral("DWG 功能需要 ODA File Converter"));
            QCOMPARE(record.text, QStringLiteral("当前未检测到 ODA File Converter。DXF 文件可以直接翻译；读取或输出 DWG 文件时需要安装 "
                                                 "ODA File Converter。\n\n本次任务只处理 DXF，可以继续。"));
            QCOMPARE(record.informativeText,
                     QStringLiteral("当前输入：%1").arg(QDir::toNativeSeparators(dir->filePath("a.dxf"))));
            QVERIFY(!harness.window->isCadRunActive());
            QCOMPARE(QSettings().value(kPromptVersion).toInt(), 1);
        }
        // The first prompt has already stored version 1. Without this removal the next start would
        // skip the prompt and go on to the sign-in, leaving the tutorial answer unused.
        QSettings().remove(kPromptVersion);
        {
            UiTest::ModalAnswerer answerer;
            answerer.answer(QStringLiteral("ODA教程"));
            harness.start();
            // Reading the tutorial also ends the start: the page is opened, and the run is not
            // active afterwards.
            QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/oda.html"))});
            QVERIFY(!harness.window->isCadRunActive());
        }
        QSettings().remove(kPromptVersion);
        {
            UiTest::ModalAnswerer answerer;
            // Two answers for two dialogs: the first lets the DXF run go on, the second rejects
            // the sign-in that this run then asks for. Record 0 is the prompt and record 1 the
            // sign-in.
            answerer.answer(QStringLiteral("继续处理 DXF"));
            answerer.answerWith(rejectDialog);
            harness.start();
            QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, TestSupport::kEventWaitMs);
            QCOMPARE(answerer.records().at(1).className, QStringLiteral("TelvoCommerce::AuthDialog"));
            // The run must be over before the next block, because a start during an active run
            // would stop that run and not begin a new one.
            QTRY_VERIFY(!harness.window->isCadRunActive());
        }
        {
            UiTest::ModalAnswerer answerer;
            // The version is deliberately left in place this time. A single answer is queued, so
            // the first dialog to appear has to be the sign-in; a returning prompt would take the
            // answer and fail the class check.
            answerer.answerWith(rejectDialog);
            harness.start();
            QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, TestSupport::kEventWaitMs);
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().at(0).className, QStringLiteral("TelvoCommerce::AuthDialog"));
        }
    }

    // A second click while the sign-in dialog is open stops the run; the
    // sign-in reply that follows is stale and only finishes it.
    void secondClickDuringSignInStops()
    {
        QSettings().setValue(kPromptVersion, 1);
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("a.dxf")));
        StartHarness harness;
        MainWindow &window = *harness.window;
        window.setInputPath(dir->filePath(QStringLiteral("a.dxf")));
        // No answerer is set up here: the sign-in must stay open so that the second click can
        // happen beside it. Access is pending as soon as start returns, while the dialog itself
        // may take some turns of the loop to show.
        harness.start();
        QVERIFY(window.isCadAccessPending());
        QTRY_VERIFY(window.shell()->isSignInVisible());
        // Both values are kept from before the second click. The same address afterwards shows
        // that the click did not create a new run, and an epoch higher by exactly one, say 4 and
        // then 5, shows that replies were cut off once.
        CadRun *const run = &window.cadRun();
        const quint64 epoch = run->replyEpoch();
        harness.start();
        // The click stopped this run, cutting off the sign-in's reply.
        QCOMPARE(&window.cadRun(), run);
        QCOMPARE(run->replyEpoch(), epoch + 1);
        QTRY_VERIFY(!window.isCadRunActive());
        QVERIFY(!window.isCadAccessPending());
        QCOMPARE(drawingStart(window)->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY(drawingStart(window)->isEnabled());
        // Closing the dialog now produces the late reply. The short wait lets queued events run,
        // and the run must still be inactive after them.
        window.shell()->signInDialog()->reject();
        QTest::qWait(20);
        QVERIFY(!window.isCadRunActive());
    }

    // While a start waits for sign-in: clearing the page is refused, and
    // closing the window answers the waiting request as cancelled.
    void clearRefusedAndCloseCancelsWhileSigningIn()
    {
        QSettings().setValue(kPromptVersion, 1);
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("a.dxf")));
        StartHarness harness;
        MainWindow &window = *harness.window;
        window.setInputPath(dir->filePath(QStringLiteral("a.dxf")));
        harness.start();
        QTRY_VERIFY(window.shell()->isSignInVisible());
        {
            // Lives just for the clear request. The sign-in dialog was open before this answerer
            // existed, and the expected list holds the refusal box alone.
            UiTest::ModalAnswerer answerer;
            answerer.answer(QStringLiteral("OK"));
            // Invoked by name through the meta-object. The page lives in this thread, so the call
            // is direct, and the box has been answered by the time the next line compares it.
            QMetaObject::invokeMethod(window.drawingView(), "clearRequested");
            QCOMPARE(lines(answerer), QStringList({"翻译任务正在运行 | 请等待当前翻译任务完成后再清空。"}));
        }
        // The refused request must leave the page as it was, so the input path is still there.
        QCOMPARE(drawingInput(window)->text(), dir->filePath(QStringLiteral("a.dxf")));
        // A true result means that the window accepted the close although a start was waiting. The
        // harness still owns the window, so its state can be read afterwards.
        QVERIFY(window.close());
        QTRY_VERIFY(!window.isCadAccessPending());
        QVERIFY(!window.isCadRunActive());
        window.shell()->signInDialog()->reject();
    }

    void droppedPaths_data()
    {
        QTest::addColumn<QString>("path"); // relative to the fixture folder
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("mode"); // the page shown afterwards
        QTest::addColumn<QString>("box");
        // Shared by the three rows for the mixed folder, which see the same question and differ in
        // the button they press: drawings stay on page 0, documents switch to page 1, and
        // cancelling refuses the drop and stays on page 0.
        const QString mixed = QStringLiteral(
            "选择翻译类型 | 该文件夹同时包含图纸和文档。请选择本次要处理的文件类型；另一类文件不会加入任务。");
        QTest::newRow("mixed folder, drawings") << "mixed" << "翻译图纸" << true << 0 << mixed;
        QTest::newRow("mixed folder, documents") << "mixed" << "翻译文档" << true << 1 << mixed;
        QTest::newRow("mixed folder, cancelled") << "mixed" << "取消" << false << 0 << mixed;
        QTest::newRow("drawing") << "mixed/a.dxf" << "" << true << 0 << "";
        QTest::newRow("document") << "mixed/b.docx" << "" << true << 1 << "";
        // The message shows the suffix in upper case, so drawing.xyz is reported as XYZ. README in
        // the next row has none, and the sentence closes up without it.
        QTest::newRow("unknown suffix") << "drawing.xyz" << "OK" << false << 0
                                        << "不支持的文件格式 | 不支持 XYZ 文件。当前支持图纸 DWG、DXF，以及文档 DOCX、XLSX、PPTX、PDF。";
        QTest::newRow("no suffix") << "README" << "OK" << false << 0
                                   << "不支持的文件格式 | 不支持文件。当前支持图纸 DWG、DXF，以及文档 DOCX、XLSX、PPTX、PDF。";
        // The folder does contain notes.txt. It is refused because none of its files is of a
        // supported type, not because it is empty.
        QTest::newRow("folder without files")
            << "nothing" << "OK" << false << 0
            << "没有可翻译文件 | 该文件夹及其子文件夹中没有支持的图纸或文档。当前支持 DWG、DXF、DOCX、XLSX、PPTX、PDF。";
        // The link leads to a readable drawing, mixed/a.dxf, and is still refused, so a dropped
        // link is turned away for being a link.
        QTest::newRow("link") << "link.dxf" << "OK" << false << 0
                              << "无法读取路径 | 文件或文件夹不存在、无法读取，或者是当前不支持的快捷方式。";
    }

    void droppedPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, answer);
        QFETCH(bool, accepted);
        QFETCH(int, mode);
        QFETCH(QString, box);
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("mixed/a.dxf")));
        writeDrawing(dir->filePath(QStringLiteral("mixed/b.docx")), "PK");
        writeDrawing(dir->filePath(QStringLiteral("drawing.xyz")));
        writeDrawing(dir->filePath(QStringLiteral("README")));
        writeDrawing(dir->filePath(QStringLiteral("nothing/notes.txt")));
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("mixed/a.dxf")), dir->filePath(QStringLiteral("link.dxf"))));
        auto window = makeWindow();
        UiTest::ModalAnswerer answerer;
        // Rows without a box queue nothing, so a dialog that appears unexpectedly has no answer
        // waiting and also breaks the comparison of the lines.
        if (!box.isEmpty())
            answerer.answer(answer);
        const QString dropped = dir->filePath(path);
        QCOMPARE(window->handleDroppedPath(dropped), accepted);
        QCOMPARE(lines(answerer), box.isEmpty() ? QStringList{} : QStringList{box});
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("translationModeTitle"))->text(),
                 mode == 1 ? QStringLiteral("文档翻译") : QStringLiteral("图纸翻译"));
        // An accepted path must land in the field of the page it was sorted to, in absolute form.
        // For the mixed folder that is the folder itself, not the files found in it.
        if (accepted && mode == 0)
            QCOMPARE(drawingInput(*window)->text(), QFileInfo(dropped).absoluteFilePath());
        if (accepted && mode == 1)
            QCOMPARE(window->documentView()->findChild<TranslationPageView *>()->inputPathEdit()->text(),
                     QFileInfo(dropped).absoluteFilePath());
        // A refused drop must not leave its path behind in the drawing input, which was empty in
        // the new window.
        if (!accepted)
            QVERIFY(drawingInput(*window)->text().isEmpty());
    }

    // A dropped PDF switches the document page to 替换原文 before it says so.
    void droppedPdfSwitchesToReplace()
    {
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("scan.pdf")), "%PDF-1.4\n%%EOF\n");
        auto window = makeWindow();
        auto *layout = window->documentView()->findChild<QComboBox *>(QStringLiteral("documentWriteMode"));
        // Moves the layout away from 替换原文, and the next line makes sure of it; otherwise the
        // switch made by the drop could not be seen.
        layout->setCurrentIndex(1);
        QVERIFY(layout->currentText() != QStringLiteral("替换原文"));
        UiTest::ModalAnswerer answerer;
        QString shownDuringBox;
        // The layout is read while the box is open. Reading it after the drop would show the
        // switch, but not that it came before the message.
        answerer.answerWith([&shownDuringBox, layout](QWidget *modal) {
            shownDuringBox = layout->currentText();
            QVERIFY(UiTest::clickButton(modal, QStringLiteral("OK")));
        });
        QVERIFY(window->handleDroppedPath(dir->filePath(QStringLiteral("scan.pdf"))));
        QCOMPARE(lines(answerer), QStringList({"PDF 写入方式 | PDF 模式暂不支持对照翻译，已切换为“替换原文”。"}));
        QCOMPARE(shownDuringBox, QStringLiteral("替换原文"));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("translationModeTitle"))->text(), QStringLiteral("文档翻译"));
    }

    void outputDialogs()
    {
        auto dir = TestSupport::makeTempDir();
        writeDrawing(dir->filePath(QStringLiteral("in/a.dxf")));
        auto window = makeWindow();
        QStringList titles;
        QString answer;
        // Takes the place of the file dialogs: it notes the title and filter it was called with
        // and returns the current answer. The answer is captured by reference, so assigning it
        // before a click decides what the next dialog gives back.
        const auto dialog = [&titles, &answer](QWidget *, const QString &title, const QString &, const QString &filter) {
            titles << title + QStringLiteral(" | ") + filter;
            return answer;
        };
        // One callable serves all three dialog roles, so the recorded titles are what tells the
        // roles apart.
        window->setPathDialogs(dialog, dialog, dialog);

        answer = dir->filePath(QStringLiteral("in/a.dxf"));
        window->drawingView()->inputBrowseRequested();
        QCOMPARE(drawingInput(*window)->text(), answer);
        selectItemData(outputFormatPicker(*window), QStringLiteral("dwg"));
        // The chosen name has no suffix and the format is DWG, so out becomes out.dwg. Below,
        // kept.DWG already has the right suffix in upper case and is kept as typed.
        answer = dir->filePath(QStringLiteral("out"));
        window->onOutputBrowseClicked();
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("out.dwg")));
        QVERIFY(!window->isOutputPathAutomatic());
        answer = dir->filePath(QStringLiteral("kept.DWG"));
        window->onOutputBrowseClicked();
        QCOMPARE(drawingOutput(*window)->text(), answer);

        // Browsing for a folder switches the page to folder input. From then on the ordinary input
        // browse asks for a folder too, which accounts for the repeated folder title in the list
        // below.
        answer = dir->filePath(QStringLiteral("in"));
        window->onFolderBrowseClicked();
        QVERIFY(window->drawingView()->folderInputMode());
        window->drawingView()->inputBrowseRequested();
        // In folder mode the output is a folder, so translated is taken as it is, without a
        // suffix, even though DWG is still the chosen format.
        answer = dir->filePath(QStringLiteral("translated"));
        window->onOutputBrowseClicked();
        QCOMPARE(drawingOutput(*window)->text(), answer);
        // An empty answer is what a cancelled dialog returns. The output chosen before must
        // survive it.
        answer.clear();
        window->onOutputBrowseClicked();
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("translated")));

        // One entry for each of the seven browse calls, in order, the cancelled one included.
        // Folder dialogs get no filter, so their entries end right after the separator.
        QCOMPARE(titles, QStringList({
                             "选择 CAD 图纸 | CAD 图纸 (*.dxf *.dwg);;DXF 图纸 (*.dxf);;所有文件 (*)",
                             "选择翻译输出文件 | DWG 图纸 (*.dwg)",
                             "选择翻译输出文件 | DWG 图纸 (*.dwg)",
                             "选择包含 CAD 图纸的文件夹 | ",
                             "选择包含 CAD 图纸的文件夹 | ",
                             "选择批量翻译输出文件夹 | ",
                             "选择批量翻译输出文件夹 | ",
                         }));
    }
};

// The class is local to this source file, so the test program gets it through this function as a
// plain QObject that the caller owns.
std::unique_ptr<QObject> makeCadStartTest()
{
    return std::make_unique<CadStartTest>();
}

#include "tst_CadStart.moc"
