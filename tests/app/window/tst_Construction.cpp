// Construction: the trace, the drawing page's options and their settings,
// the default font scale, the automatic output path, the two switches,
// clearing the page and a sign-in dismissed while a start waits.

#include "WindowTests.h"

#include "app/startup/StartupTrace.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cstdlib>

namespace {

// Picks an entry by its item data, so the tests don't depend on the label shown. A value the combo
// lacks gives index -1 and fails the test, but the early return leaves this helper alone: the
// calling test runs on with the combo unchanged.
void selectData(QComboBox *combo, const QString &value)
{
    const int index = combo->findData(value);
    QVERIFY2(index >= 0, qPrintable(value));
    combo->setCurrentIndex(index);
}

// What the stock drop-shadow effect paints for the window's surface: a white
// rounded surface of the frame's style inside a transparent margin of 16.
QImage stockShadowShot(QSize size)
{
    QWidget host;
    // Without a translucent host the grab would fill the margin with an opaque background, and the
    // alpha values compared later would all be 255.
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.resize(size);
    auto *surface = new QWidget(&host);
    surface->setObjectName(QStringLiteral("windowShadowSurface"));
    // Lets the style sheet paint its white background and rounded corners on a plain QWidget.
    surface->setAttribute(Qt::WA_StyledBackground, true);
    surface->setStyleSheet(
        QStringLiteral("QWidget#windowShadowSurface { background: #ffffff; border-radius: 10px; }"));
    // The surface loses 16 on every side: a host of 1068 x 710 gets a surface of 1036 x 678 at
    // (16, 16). marginDifferences cuts out the same rectangle, so the two insets have to change
    // together.
    surface->setGeometry(QRect(QPoint(16, 16), size - QSize(32, 32)));
    // The blur, offset and colour set here are the values the window's own shadow is held to; a
    // change to the look of the frame has to be made here as well. The surface takes ownership of
    // the effect.
    auto *effect = new QGraphicsDropShadowEffect(surface);
    effect->setBlurRadius(28);
    effect->setOffset(0, 2);
    effect->setColor(QColor(18, 24, 38, 88));
    surface->setGraphicsEffect(effect);
    // Same pixel format as the window's shot in frameShadow, so the channel values of both images
    // can be compared directly.
    return host.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Pixels of the margin around the surface that differ by more than 2 in a channel.
int marginDifferences(const QImage &shot, const QImage &reference)
{
    // For a shot of 1068 x 710 this leaves out x 16 to 1051 and y 16 to 693. The corner pixels cut
    // away by the rounding lie inside that rectangle and are not compared here. Both images must
    // have the same size, since the reference is read at the shot's coordinates.
    const QRect surface = shot.rect().adjusted(16, 16, -16, -16);
    int differing = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (surface.contains(x, y))
                continue;
            const QRgb a = shot.pixel(x, y);
            const QRgb b = reference.pixel(x, y);
            // The largest of the four channel differences decides: differences of 1, 2, 0 and 2
            // pass as rounding, while a single channel that is off by 3 counts the pixel once.
            if (std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))})
                > 2)
                ++differing;
        }
    }
    return differing;
}

} // namespace

// Each test builds its own window with makeWindow and reaches the controls through the helpers of
// WindowTests.h. Settings a test needs have to be written before that call, because the window
// reads its options while it is being built.
class ConstructionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // QTest calls init before each test function and again before each data row, so a row
        // never sees the options stored by the row before it.
        QSettings().clear();
    }

    void constructionTraceInOrder()
    {
        // Drops the trace left by earlier windows; otherwise their construction steps would be
        // read along with this window's.
        QFile::remove(startupTracePath());
        auto window = makeWindow();
        QFile file(startupTracePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList events;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // The colon directly after the name keeps lines such as "MainWindow event: Show" out
            // of the list. Skipping two characters drops the "] ", so what is left starts at
            // "MainWindow: begin".
            const int at = line.indexOf("] MainWindow: ");
            if (at >= 0)
                events << QString::fromUtf8(line.mid(at + 2));
        }
        // The whole list is compared, so a step that is missing, added, repeated or moved fails. A
        // new trace line in the window's construction needs its entry here at the same place.
        QCOMPARE(events, QStringList({
                             "MainWindow: begin",
                             "MainWindow: glossary repository",
                             "MainWindow: base window configured",
                             "MainWindow: chrome created",
                             "MainWindow: drawing page complete",
                             "MainWindow: document page created",
                             "MainWindow: billing shadow observer",
                             "MainWindow: translation tabs ready",
                             "MainWindow: commerce shell created",
                             "MainWindow: glossary page created",
                             "MainWindow: commerce coordinator created",
                             "MainWindow: billing controller created",
                             "MainWindow: task guard created",
                             "MainWindow: starting commerce coordinator",
                             "MainWindow: commerce coordinator started",
                             "MainWindow: central widget set",
                             "MainWindow: completion dialog created",
                         }));
        file.close();
        // Opened afresh to read from the start again. The test doesn't show the window or run the
        // event loop itself, so the Show event has to be in the trace by the time makeWindow has
        // returned.
        QFile trace(startupTracePath());
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QVERIFY(trace.readAll().contains("MainWindow event: Show"));
    }

    // The frame's shadow: the stock effect's blur, offset and colour in the
    // margin, fading outwards; the surface's corners rounded. Again after a
    // child repaints and after a resize, which draws a new shadow.
    void frameShadow()
    {
        auto window = makeWindow();
        // The comparison below assumes a margin of 16, so the test waits until the frame's layout
        // has it.
        QTRY_COMPARE(window->centralWidget()->layout()->contentsMargins(), QMargins(16, 16, 16, 16));
        for (const QSize size : {QSize(1068, 710), QSize(900, 640)}) {
            window->resize(size);
            // The task id carries the width, giving "t-1068" and then "t-900". Both passes
            // therefore add a new row, and the task panel has something to repaint at each size.
            window->drawingView()->taskPanel()->addTask(QStringLiteral("t-%1").arg(size.width()),
                                                        QStringLiteral("a.dxf"), true);
            // Delivers the pending resize, layout and paint events before the window is grabbed.
            QCoreApplication::processEvents();
            const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            // Guards the pixel loops that follow. A grab is measured in device pixels, so this
            // also requires a device pixel ratio of 1.
            QCOMPARE(shot.size(), size);
            QCOMPARE(marginDifferences(shot, stockShadowShot(size)), 0);
            const int x = size.width() / 2;
            // The first row below the surface: at a height of 710 it is 694, as the surface ends
            // at row 693.
            const int bottom = size.height() - 16;
            QVERIFY(qAlpha(shot.pixel(x, bottom)) > 30);
            // Compares rows four apart going outwards: 698 with 694, 702 with 698, 706 with 702
            // and finally 709 with 705. Step 15 is the last row of the image, so a larger step
            // would read outside it.
            for (const int step : {4, 8, 12, 15})
                QVERIFY(qAlpha(shot.pixel(x, bottom + step)) < qAlpha(shot.pixel(x, bottom + step - 4)));
            // marginDifferences skips the surface, so its shape is checked here: the corner pixel
            // is partly transparent from the rounding, while the pixel halfway down the same
            // column is opaque.
            QVERIFY(qAlpha(shot.pixel(16, 16)) < 255);
            QCOMPARE(qAlpha(shot.pixel(16, size.height() / 2)), 255);
        }
    }

    // An invalid QVariant in storedFontScaleAfter means that the key must still be missing after
    // construction. The processing text is what the drawing page shows, the concurrency what the
    // document page uses.
    void optionsFromSettings_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<int>("fontScale");
        QTest::addColumn<QVariant>("storedFontScaleAfter");
        QTest::addColumn<QString>("processingText");
        QTest::addColumn<int>("documentConcurrency");
        QTest::addColumn<QString>("format");

        const QString migrated = QStringLiteral("translation/drawingFontScaleDefault100V1");
        const QString scale = QStringLiteral("translation/drawingFontScale");
        // Without the migration flag the scale is set to 100 and written, whether nothing or an
        // older 90 was stored. With the flag a stored 90 is respected.
        QTest::newRow("first start migrates") << QVariantMap{} << 100 << QVariant(100) << "标准" << 3 << "dxf";
        QTest::newRow("old default replaced once")
            << QVariantMap{{scale, 90}} << 100 << QVariant(100) << "标准" << 3 << "dxf";
        QTest::newRow("kept after migration")
            << QVariantMap{{migrated, true}, {scale, 90}} << 90 << QVariant(90) << "标准" << 3 << "dxf";
        // The box limits what it shows to 50 to 150, but the stored number survives: 200 shows as
        // 150 and stays 200, and 20 shows as 50 and stays 20.
        QTest::newRow("200 shows as 150, not written back")
            << QVariantMap{{migrated, true}, {scale, 200}} << 150 << QVariant(200) << "标准" << 3 << "dxf";
        QTest::newRow("20 shows as 50")
            << QVariantMap{{migrated, true}, {scale, 20}} << 50 << QVariant(20) << "标准" << 3 << "dxf";
        // A stored 2 has no entry of its own and ends up as the first one, with a concurrency of 1
        // on the document page. With nothing stored the result is 3, and a stored 4 is kept. The
        // scale key is absent in this row, so 100 appears without being written.
        QTest::newRow("concurrency 2 selects the first")
            << QVariantMap{{migrated, true}, {QStringLiteral("translation/processingConcurrency"), 2}} << 100
            << QVariant() << "稳定" << 1 << "dxf";
        QTest::newRow("concurrency 4")
            << QVariantMap{{migrated, true}, {QStringLiteral("translation/processingConcurrency"), 4}} << 100
            << QVariant() << "极速" << 4 << "dxf";
        // The format is matched with regard to case, so "DWG" falls back to dxf while "dwg" in the
        // next row is taken.
        QTest::newRow("DWG in upper case matches nothing")
            << QVariantMap{{migrated, true}, {QStringLiteral("translation/cadOutputFormat"), "DWG"}} << 100
            << QVariant() << "标准" << 3 << "dxf";
        QTest::newRow("dwg") << QVariantMap{{migrated, true}, {QStringLiteral("translation/cadOutputFormat"), "dwg"}}
                             << 100 << QVariant() << "标准" << 3 << "dwg";
    }

    void optionsFromSettings()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(int, fontScale);
        QFETCH(QVariant, storedFontScaleAfter);
        QFETCH(QString, processingText);
        QFETCH(int, documentConcurrency);
        QFETCH(QString, format);
        {
            // The scope ends before the window is built, so all stored values are in place when it
            // reads them.
            QSettings settings;
            settings.setValue(QStringLiteral("translation/writeMode"), QStringLiteral("append"));
            for (auto it = stored.cbegin(); it != stored.cend(); ++it)
                settings.setValue(it.key(), it.value());
        }
        auto window = makeWindow();
        QCOMPARE(fontScaleBox(*window)->value(), fontScale);
        QCOMPARE(processingModePicker(*window)->currentText(), processingText);
        QCOMPARE(window->documentView()->processingConcurrency(), documentConcurrency);
        QCOMPARE(outputFormatPicker(*window)->currentData().toString(), format);
        // Every row stored "append" as the write mode, yet the picker shows the replace entry: the
        // stored write mode is not taken over at start.
        QCOMPARE(writeModePicker(*window)->currentText(), QStringLiteral("替换原文"));
        QSettings settings;
        // A missing key reads as an invalid QVariant, which equals the QVariant() of the rows that
        // expect nothing to be written.
        QCOMPARE(settings.value(QStringLiteral("translation/drawingFontScale")), storedFontScaleAfter);
        // The flag has to be set after construction in every row, including those that started
        // without it, so that the migration doesn't run again at the next start.
        QCOMPARE(settings.value(QStringLiteral("translation/drawingFontScaleDefault100V1")).toBool(), true);
        // Construction writes nothing else.
        QCOMPARE(settings.contains(QStringLiteral("translation/processingConcurrency")),
                 stored.contains(QStringLiteral("translation/processingConcurrency")));
    }

    void optionChangesAreStored()
    {
        auto window = makeWindow();
        // The third entry stands for a concurrency of 4. One choice has to reach two places: the
        // settings and the document page.
        processingModePicker(*window)->setCurrentIndex(2);
        selectData(outputFormatPicker(*window), QStringLiteral("dwg"));
        fontScaleBox(*window)->setValue(120);
        window->drawingView()->findChild<QCheckBox *>(QStringLiteral("translateFileNames"))->setChecked(true);
        // Opened after the changes and without closing the window, so an option has to be stored
        // when it is changed, not when the window goes away.
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("translation/processingConcurrency")).toInt(), 4);
        QCOMPARE(window->documentView()->processingConcurrency(), 4);
        QCOMPARE(settings.value(QStringLiteral("translation/cadOutputFormat")).toString(), QStringLiteral("dwg"));
        QCOMPARE(settings.value(QStringLiteral("translation/drawingFontScale")).toInt(), 120);
        QCOMPARE(settings.value(QStringLiteral("translation/translateFileNames")).toBool(), true);
        QCOMPARE(window->documentView()->translateFileNames(), true);
        // The document page's own changes come back to the drawing page.
        window->documentView()->setProcessingConcurrency(1);
        // A concurrency of 1 leads back to the first entry, the reverse of what choosing an entry
        // does. The two pages have to stay in step whichever side is changed.
        QCOMPARE(processingModePicker(*window)->currentText(), QStringLiteral("稳定"));
        window->documentView()->setTranslateFileNames(false);
        QCOMPARE(window->drawingView()->findChild<QCheckBox *>(QStringLiteral("translateFileNames"))->isChecked(),
                 false);
    }

    // English to Chinese shrinks to 80 when the original text stays (append or prepend) and is 100
    // when it is replaced. Chinese to English is 68 in both modes tried. The other language pairs
    // give 100 even with append. The row names say zh-CN where the item data is zh-Hans.
    void defaultFontScale_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("scale");
        QTest::newRow("en to zh-CN, append") << "append" << "en" << "zh-Hans" << 80;
        QTest::newRow("en to zh-CN, prepend") << "prepend" << "en" << "zh-Hans" << 80;
        QTest::newRow("en to zh-CN, replace") << "replace" << "en" << "zh-Hans" << 100;
        QTest::newRow("zh-CN to en") << "replace" << "zh-Hans" << "en" << 68;
        QTest::newRow("zh-CN to en, append") << "append" << "zh-Hans" << "en" << 68;
        QTest::newRow("zh-CN to ja") << "replace" << "zh-Hans" << "ja" << 100;
        QTest::newRow("ja to zh-CN, append") << "append" << "ja" << "zh-Hans" << 100;
        QTest::newRow("en to de") << "append" << "en" << "de" << 100;
    }

    void defaultFontScale()
    {
        QFETCH(QString, mode);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, scale);
        auto window = makeWindow();
        // Away from every row's values first, so each choice below is a change.
        selectData(targetPicker(*window), QStringLiteral("fr"));
        selectData(sourcePicker(*window), QStringLiteral("de"));
        // 123 is no row's expected scale, so a box left untouched can't pass. It also shows that
        // choosing a language or mode replaces a scale set before.
        fontScaleBox(*window)->setValue(123);
        // Takes a different mode first, because a combo box sends no change signal when its
        // current entry is chosen again. A "replace" row goes through append; "append" and
        // "prepend" rows go through replace.
        selectData(writeModePicker(*window), mode == QLatin1String("replace") ? QStringLiteral("append")
                                                                              : QStringLiteral("replace"));
        selectData(writeModePicker(*window), mode);
        selectData(targetPicker(*window), target);
        // With the source chosen last, the pair passes through a state such as de to zh-Hans
        // before it is complete. The scale therefore has to be worked out again at each choice;
        // the last one counts.
        selectData(sourcePicker(*window), source);
        QCOMPARE(fontScaleBox(*window)->value(), scale);
    }

    void automaticOutputPath()
    {
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("plan.dxf"));
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("0\nEOF\n");
        file.close();

        auto window = makeWindow();
        // Languages come before the input, so the first name is already built from them. Replace
        // mode is in force, as the cleared settings leave the picker there, and the name gets the
        // target's suffix alone: plan_cn.dxf.
        selectData(sourcePicker(*window), QStringLiteral("en"));
        selectData(targetPicker(*window), QStringLiteral("zh-Hans"));
        window->setInputPath(input);
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("plan_cn.dxf")));
        QVERIFY(window->isOutputPathAutomatic());

        // Replace mode: the source language is not part of the name.
        drawingOutput(*window)->setText(QStringLiteral("/elsewhere/kept.dxf"));
        // The path set just above is a marker. If changing the source rebuilt the name in replace
        // mode, the marker would be overwritten.
        selectData(sourcePicker(*window), QStringLiteral("de"));
        QCOMPARE(drawingOutput(*window)->text(), QStringLiteral("/elsewhere/kept.dxf"));
        // Append mode puts both languages into the name and rebuilds it at once, which replaces
        // the marker. So setText did not count as typing, and the path was still automatic.
        selectData(writeModePicker(*window), QStringLiteral("append"));
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("plan_de_cn.dxf")));
        selectData(sourcePicker(*window), QStringLiteral("en"));
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("plan_en_cn.dxf")));
        // A change of format swaps the extension and leaves the rest of the name alone.
        selectData(outputFormatPicker(*window), QStringLiteral("dwg"));
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("plan_en_cn.dwg")));

        // Typing stops the automatic name until a new input comes.
        drawingOutput(*window)->clear();
        // Real key events are needed: QLineEdit sends textEdited for typed text but not for
        // setText, which is why the marker path earlier did not end the automatic naming.
        QTest::keyClicks(drawingOutput(*window), QStringLiteral("/typed/out.dwg"));
        QVERIFY(!window->isOutputPathAutomatic());
        selectData(targetPicker(*window), QStringLiteral("ja"));
        QCOMPARE(drawingOutput(*window)->text(), QStringLiteral("/typed/out.dwg"));
        // Setting an input starts the automatic naming again, even when it is the same file. The
        // new name picks up the target chosen in the meantime, ja, and the dwg format:
        // plan_en_ja.dwg.
        window->setInputPath(input);
        QVERIFY(window->isOutputPathAutomatic());
        QCOMPARE(drawingOutput(*window)->text(), dir->filePath(QStringLiteral("plan_en_ja.dwg")));

        // A folder gets the sibling output folder and the folder switch.
        window->setInputPath(dir->path());
        // The dwg format is still chosen here, but a folder's output is itself a folder: it must
        // not get that extension, nor be the input folder.
        QVERIFY(window->drawingView()->folderInputMode());
        QVERIFY(drawingOutput(*window)->text() != dir->path());
        QVERIFY(!drawingOutput(*window)->text().endsWith(QStringLiteral(".dwg")));
    }

    void modeAndInputSwitches()
    {
        auto window = makeWindow();
        // Looks for the segment buttons by text and property, so another button with the same
        // label is passed over. The cast in the last return gives both returns the same type,
        // which the lambda needs.
        auto buttons = [&window](const QString &text) {
            for (QPushButton *button : window->findChildren<QPushButton *>())
                if (button->text() == text && button->property("translationSegmentButton").toBool())
                    return button;
            return static_cast<QPushButton *>(nullptr);
        };
        // The rail entry of the workspace names the page shown, and is the one lit.
        auto *rail = window->findChild<QPushButton *>(QStringLiteral("commercePageNavigation2"));
        QVERIFY(rail->isChecked());
        QCOMPARE(rail->text(), QStringLiteral("图纸翻译"));
        QTest::mouseClick(buttons(QStringLiteral("文档")), Qt::LeftButton);
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("translationModeTitle"))->text(),
                 QStringLiteral("文档翻译"));
        QCOMPARE(rail->text(), QStringLiteral("文档翻译"));
        // The folder and single-file buttons are shared by both pages but act on the page shown,
        // here the document page. The drawing page's own flag must stay as it was.
        QTest::mouseClick(buttons(QStringLiteral("文件夹")), Qt::LeftButton);
        QVERIFY(window->documentView()->folderInputMode());
        QVERIFY(!window->drawingView()->folderInputMode());
        QTest::mouseClick(buttons(QStringLiteral("图纸")), Qt::LeftButton);
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("translationModeTitle"))->text(),
                 QStringLiteral("图纸翻译"));
        // Back on the drawing page the shared buttons show that page's state again: still single
        // file, although the document page is set to folder.
        QVERIFY(buttons(QStringLiteral("单文件"))->isChecked());
        QTest::mouseClick(buttons(QStringLiteral("文件夹")), Qt::LeftButton);
        QVERIFY(window->drawingView()->folderInputMode());
        // Switching by code has to refresh the buttons just as a click does. The document page
        // kept its folder setting from before.
        window->setTranslationMode(MainWindow::DocumentMode);
        QVERIFY(buttons(QStringLiteral("文件夹"))->isChecked());
        // A change made on the page itself moves the shared buttons too. The drawing page's folder
        // setting is not affected and shows again after the next switch.
        window->documentView()->setFolderInputMode(false);
        QVERIFY(buttons(QStringLiteral("单文件"))->isChecked());
        window->setTranslationMode(MainWindow::DrawingMode);
        QVERIFY(buttons(QStringLiteral("文件夹"))->isChecked());
    }

    // Not signed in, a folder input and no batch: the page empties and the
    // checkpoint store is not asked.
    void clearWhileSignedOut()
    {
        auto dir = TestSupport::makeTempDir();
        auto window = makeWindow();
        window->setInputPath(dir->path());
        QVERIFY(!drawingOutput(*window)->text().isEmpty());
        // The row is added by hand, so the panel holds something that clearing has to remove even
        // though no task ever ran.
        window->drawingView()->taskPanel()->addTask(QStringLiteral("row"), QStringLiteral("a.dxf"), true);
        QVERIFY(UiTest::clickButton(window->drawingView(), window->drawingView()->clearButton()->text()));
        QVERIFY(drawingInput(*window)->text().isEmpty());
        QVERIFY(drawingOutput(*window)->text().isEmpty());
        QVERIFY(!window->drawingView()->folderInputMode());
        QVERIFY(!window->drawingView()->taskPanel()->hasTask(QStringLiteral("row")));
        // After clearing, the output path counts as automatic again, so the next input can name
        // its own output.
        QVERIFY(window->isOutputPathAutomatic());
        QString error;
        // No account is given here, and the store must then list no runs.
        QVERIFY(window->checkpoints().recoverableRuns(QString(), &error).isEmpty());
    }

    // Dismissing the sign-in dialog while a start waits for it answers the
    // waiting request as cancelled: no box, the window is idle again.
    void signInDismissedWhileStarting()
    {
        // init has emptied the settings, so this has to be written here, before the window is
        // built.
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("a.dxf"));
        {
            QFile file(input);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("0\nEOF\n");
        }
        // The window is given plain pointers to these two. They are declared before it and so
        // destroyed after it.
        Scheduler scheduler;
        DeepSeekTranslator translator;
        auto window = makeWindow();
        window->setScheduler(&scheduler);
        window->setTranslator(&translator);
        window->setInputPath(input);

        // Set up before the click, so the handler is ready when the dialog opens.
        UiTest::ModalAnswerer answerer;
        bool signInSeen = false;
        answerer.answerWith([&signInSeen](QWidget *modal) {
            // Records whether the dialog was the sign-in, then rejects whichever dialog came. An
            // unexpected one is thus closed too and shows up as a failed check instead of blocking
            // the test.
            signInSeen = qobject_cast<TelvoCommerce::AuthDialog *>(modal) != nullptr;
            static_cast<QDialog *>(modal)->reject();
        });
        QTest::mouseClick(drawingStart(*window), Qt::LeftButton);
        // The click returns while the request is still waiting. In that state the start button
        // already offers to stop, although no run is active yet.
        QVERIFY(window->isCadAccessPending());
        QCOMPARE(drawingStart(*window)->text(), QStringLiteral("▢  停止翻译"));
        // The wait runs the event loop, in which the sign-in dialog opens and is rejected.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, TestSupport::kEventWaitMs);
        QVERIFY(signInSeen);
        // A separate wait, because the cancelled answer may reach the window after the dialog has
        // been dealt with.
        QTRY_VERIFY(!window->isCadAccessPending());
        QVERIFY(!window->isCadRunActive());
        QCOMPARE(drawingStart(*window)->text(), QStringLiteral("▶  开始翻译"));
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        // Exactly one dialog was seen, so the dismissal was not followed by a message box.
        QCOMPARE(answerer.records().size(), 1);
    }
};

// The class is defined in this source file, so callers get it as a QObject; QTest finds the test
// slots through the meta-object.
std::unique_ptr<QObject> makeConstructionTest()
{
    return std::make_unique<ConstructionTest>();
}

#include "tst_Construction.moc"
