/*
 * Tests TranslationPageView, the frame the translation pages are built on: fields are added to a
 * grid, then complete() adds the output row, the buttons and the task panel. builtFrame() follows
 * that order and shows the result, since sizes and pixels mean nothing before the layout has run.
 * Behaviour is checked through signal spies and synthetic mouse events. Painting is checked by
 * grabbing the drop zone and sampling pixels at places worked out from the artwork's geometry,
 * with tinted() telling artwork from background.
 */
#include "ViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/SearchableLanguageComboBox.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// A frame built as the pages build it, at the width it gets in the shell.
std::unique_ptr<TranslationPageView> builtFrame()
{
    auto view = std::make_unique<TranslationPageView>();
    for (int i = 0; i < 8; ++i) {
        auto *combo = new QComboBox;
        combo->addItem(QStringLiteral("中文 (简体)"));
        // Fills two rows of four columns: i = 5, for example, lands in row 1, column 1.
        view->addField(QStringLiteral("字段 %1").arg(i + 1), combo, i / 4, i % 4);
    }
    // Has to come after the fields. The argument matches the two rows filled above, just as
    // laterChoiceWidensItsColumn() passes 1 for its single row.
    view->complete(2);
    view->resize(820, 600);
    view->show();
    // Runs the pending layout, so that callers get a frame whose widgets have their final places
    // and sizes.
    QCoreApplication::processEvents();
    return view;
}

// Counts a pixel as artwork when blue exceeds red by more than 8: red 200 with blue 209 passes,
// with 208 it does not. The margin keeps near-grey pixels from counting.
bool tinted(const QColor &c, const QColor &background)
{
    return c != background && c.blue() > c.red() + 8;
}

} // namespace

// Most slots start from builtFrame(); those that need an unfinished, narrow or differently filled
// frame build their own.
class PageViewTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The source picker starts on a short name; choosing Chinese after the page
    // is shown widens its column so the name shows whole beside its code.
    void laterChoiceWidensItsColumn()
    {
        auto view = std::make_unique<TranslationPageView>();
        auto *source = new SearchableLanguageComboBox(true);
        auto *target = new SearchableLanguageComboBox(false);
        view->addField(QStringLiteral("源语言"), source, 0, 0);
        view->addField(QStringLiteral("目标语言"), target, 0, 1);
        // Fills the other two columns with short texts, so the source picker has to gain its width
        // in a row it shares with three fields.
        for (int i = 2; i < 4; ++i) {
            auto *combo = new QComboBox;
            combo->addItem(QStringLiteral("否"));
            view->addField(QStringLiteral("字段 %1").arg(i + 1), combo, 0, i);
        }
        view->complete(1);
        view->resize(820, 600);
        view->show();
        QCoreApplication::processEvents();
        // Chosen only after the first layout, so the column already has a width that suits the
        // shorter starting name.
        QVERIFY(selectComboData(source, QStringLiteral("sr-cyrl")));
        // Builds the style option anew on each call, so each try measures the picker at its
        // present size.
        const auto fieldWidth = [&] {
            QStyleOptionComboBox option;
            option.initFrom(source);
            option.rect = source->rect();
            return source->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, source)
                .width();
        };
        // The column grows in a later layout pass, so the width is polled until the label fits.
        QTRY_VERIFY2(fieldWidth() >= source->labelWidth(source->currentIndex()),
                     qPrintable(QStringLiteral("%1 px for %2").arg(fieldWidth()).arg(source->labelWidth(source->currentIndex()))));
    }

    void completesOnce()
    {
        auto view = builtFrame();
        QSignalSpy start(view.get(), &TranslationPageView::startRequested);
        QSignalSpy clear(view.get(), &TranslationPageView::clearRequested);
        QSignalSpy output(view.get(), &TranslationPageView::outputBrowseRequested);
        // Kept from before the second complete(), to show that the button is the same object and
        // not a replacement.
        QPushButton *startButton = view->startButton();
        // A second call must change nothing, even with another row number. A repeated build would
        // add a second panel and output row.
        view->complete(3);
        QCOMPARE(view->findChildren<TranslationTaskPanel *>().size(), 1);
        QCOMPARE(view->findChildren<QWidget *>(QStringLiteral("translationOutputRow")).size(), 1);
        QCOMPARE(view->startButton(), startButton);
        QTest::mouseClick(startButton, Qt::LeftButton);
        QTest::mouseClick(view->clearButton(), Qt::LeftButton);
        QTest::mouseClick(view->findChild<QWidget *>(QStringLiteral("translationOutputBrowse")), Qt::LeftButton);
        // One click gives one signal. A count of 2 would mean that the second complete() connected
        // the buttons again.
        QCOMPARE(start.count(), 1);
        QCOMPARE(clear.count(), 1);
        QCOMPARE(output.count(), 1);
        QCOMPARE(startButton->text(), QStringLiteral("▶  开始翻译"));
    }

    void beforeCompleteHasNoOutputRow()
    {
        TranslationPageView view;
        // The output row, buttons and task panel come with complete(). Until then their accessors
        // return null, so callers have to test them.
        QVERIFY(!view.outputPathEdit());
        QVERIFY(!view.startButton());
        QVERIFY(!view.clearButton());
        QVERIFY(!view.taskPanel());
        QVERIFY(view.inputPathEdit());
        // A line edit takes drops by default and would insert the dropped text. With that off, a
        // drop over it is offered to the widgets around it.
        QVERIFY(!view.inputPathEdit()->acceptDrops());
    }

    void browseOnLeftRelease_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("press");
        QTest::addColumn<bool>("outside");
        QTest::addColumn<int>("expected");
        // The hint, path, title and zone all lead to the same single request, so a release on a
        // child counts like one on the zone.
        QTest::newRow("hint") << "translationDropHint" << int(Qt::LeftButton) << false << false << 1;
        QTest::newRow("input path") << "translationInputPath" << int(Qt::LeftButton) << false << false << 1;
        QTest::newRow("zone") << "translationDropZone" << int(Qt::LeftButton) << false << false << 1;
        QTest::newRow("title") << "translationDropTitle" << int(Qt::LeftButton) << false << false << 1;
        QTest::newRow("right button") << "translationDropHint" << int(Qt::RightButton) << false << false << 0;
        QTest::newRow("press only") << "translationDropHint" << int(Qt::LeftButton) << true << false << 0;
        // A release outside the widget's own area requests nothing, so a user can drag away to
        // cancel.
        QTest::newRow("released off the zone") << "translationDropZone" << int(Qt::LeftButton) << false << true << 0;
        QTest::newRow("settings card") << "translationSettingsCard" << int(Qt::LeftButton) << false << false << 0;
    }

    void browseOnLeftRelease()
    {
        QFETCH(QString, target);
        QFETCH(int, button);
        QFETCH(bool, press);
        QFETCH(bool, outside);
        QFETCH(int, expected);
        auto view = builtFrame();
        QSignalSpy browse(view.get(), &TranslationPageView::inputBrowseRequested);
        auto *widget = view->findChild<QWidget *>(target);
        QVERIFY(widget);
        // 40 px beyond the bottom right corner is outside the widget, yet the event is still sent
        // to that widget with this position.
        const QPoint at = outside ? QPoint(widget->width() + 40, widget->height() + 40) : widget->rect().center();
        // Sends either a press or a release, never both. The release alone has to raise the
        // request, and no earlier press is needed.
        if (press)
            QTest::mousePress(widget, Qt::MouseButton(button), {}, at);
        else
            QTest::mouseRelease(widget, Qt::MouseButton(button), {}, at);
        QCOMPARE(browse.count(), expected);
    }

    void folderModeSwitchesPlaceholder()
    {
        TranslationPageView view;
        QCOMPARE(view.inputPathEdit()->placeholderText(), QStringLiteral("尚未选择输入路径"));
        view.setFolderInputMode(true);
        QVERIFY(view.folderInputMode());
        QCOMPARE(view.inputPathEdit()->placeholderText(), QStringLiteral("尚未选择输入文件夹"));
        // Switching back restores the first text, so the placeholder follows the mode in both
        // directions.
        view.setFolderInputMode(false);
        QCOMPARE(view.inputPathEdit()->placeholderText(), QStringLiteral("尚未选择输入路径"));
    }

    void artworkChoice_data()
    {
        QTest::addColumn<int>("artwork");
        QTest::addColumn<QString>("expected");
        QTest::newRow("drawing") << 0 << "drawing";
        QTest::newRow("document") << 1 << "document";
        // 7 is cast to the enumeration without being meant as either artwork, and must fall back
        // to the drawing.
        QTest::newRow("other value") << 7 << "drawing";
    }

    void artworkChoice()
    {
        QFETCH(int, artwork);
        QFETCH(QString, expected);
        TranslationPageView view;
        // Starts from the other artwork. Otherwise the rows that expect "drawing" would pass even
        // if the next call did nothing.
        view.setDropZoneArtwork(TranslationDropZoneArtwork::Document);
        view.setDropZoneArtwork(static_cast<TranslationDropZoneArtwork>(artwork));
        QCOMPARE(view.dropZone()->property("translationArtwork").toString(), expected);
    }

    // The artwork sits in a 320 x 120 box at the bottom right of the zone.
    void artworkPixels()
    {
        auto view = builtFrame();
        TranslationDropZone *zone = view->dropZone();
        const QColor background = zone->palette().color(QPalette::Window);
        // Top left corner of the artwork box. In a zone 820 px wide it would lie at x = 500.
        const QPointF o(zone->width() - 320, zone->height() - 120);

        QImage drawing = zone->grab().toImage();
        // Circle of radius 23 around O + (210, 63), its right-most point.
        const QPoint circle = (o + QPointF(210 + 23, 63)).toPoint();
        bool found = false;
        // Tries the pixel and its eight neighbours, because rounding and smooth edges can move a
        // thin line by one pixel.
        for (int dx = -1; dx <= 1 && !found; ++dx)
            for (int dy = -1; dy <= 1 && !found; ++dy)
                found = tinted(drawing.pixelColor(circle + QPoint(dx, dy)), background);
        QVERIFY2(found, "the drawing artwork's circle is not drawn");

        view->setDropZoneArtwork(TranslationDropZoneArtwork::Document);
        // The first image is a snapshot, so the changed artwork needs a new grab.
        QImage document = zone->grab().toImage();
        const QPointF front = o + QPointF(24, 2);
        // The first text line, F + (20..170, 20), and the white sheet beside it.
        found = false;
        // x = 100 lies well inside the line's span of 20 to 170. Only the rows above and below are
        // tried as well, since the line is horizontal.
        for (int dy = -1; dy <= 1 && !found; ++dy)
            found = tinted(document.pixelColor((front + QPointF(100, 20 + dy)).toPoint()), background);
        QVERIFY2(found, "the document artwork's text line is not drawn");
        // 15 px above that text line, where the sheet is blank. It has to be lighter than the
        // zone, or the sheet was not filled.
        const QColor sheet = document.pixelColor((front + QPointF(100, 5)).toPoint());
        QVERIFY2(sheet.lightness() > background.lightness(),
                 qPrintable(QStringLiteral("sheet %1, background %2").arg(sheet.name(), background.name())));
    }

    void narrowZoneClipsArtwork()
    {
        QWidget holder;
        auto *view = new TranslationPageView(&holder);
        // As a child the view can be made narrower than its layout would ask for; a window of its
        // own would be held to the layout's minimum size.
        view->setGeometry(0, 0, 200, 600);
        holder.resize(200, 600);
        holder.show();
        QCoreApplication::processEvents();
        TranslationDropZone *zone = view->dropZone();
        // The artwork box is 320 px wide, so in a zone of 200 px it starts at x = -120 and has to
        // be clipped.
        QCOMPARE(zone->width(), 200);
        // Hide the children so that only the zone's own painting is seen.
        for (QWidget *child : zone->findChildren<QWidget *>())
            child->hide();
        const QImage image = zone->grab().toImage();
        const QColor background = zone->palette().color(QPalette::Window);
        int ring = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // Picks out a ring two pixels wide along the zone's edge, which the artwork must
                // leave untouched.
                const bool border = x < 2 || y < 2 || x >= image.width() - 2 || y >= image.height() - 2;
                if (border && image.pixelColor(x, y) != background)
                    ++ring;
            }
        QCOMPARE(ring, 0);
        // The grid's horizontal lines start 120 px left of the zone: cut at the clip.
        int insideLeftEdge = 0;
        // Column 2 is the first one inside the ring. Tinted pixels there show that the artwork is
        // cut at the clip and not left out altogether.
        for (int y = 2; y < image.height() - 2; ++y)
            insideLeftEdge += tinted(image.pixelColor(2, y), background) ? 1 : 0;
        QVERIFY(insideLeftEdge > 0);
    }

    void badgeWidensFromItsCorner()
    {
        auto view = builtFrame();
        auto *badge = view->findChild<QLabel *>(QStringLiteral("translationFormatBadge"));
        QVERIFY(badge);
        // Text and background in the same red turn the badge into a solid block, so a sampled
        // pixel cannot hit a letter by chance.
        badge->setStyleSheet(QStringLiteral("background: #ff0000; color: #ff0000;"));
        const int before = badge->width();
        view->setFormatBadge(QStringLiteral("DOCX / XLSX / PPTX / PDF"));
        QVERIFY(badge->width() > before);
        QVERIFY(badge->width() >= badge->sizeHint().width());
        QCOMPARE(badge->height(), 30);
        // Only the width may change: the top left corner and the height of 30 stay as they are.
        QCOMPARE(badge->pos(), QPoint(16, 14));
        const QImage image = view->dropZone()->grab().toImage();
        const QColor red(0xff, 0, 0);
        // Samples the corner pixel and its neighbours to the left and above, which proves the
        // painted edge and not just the reported position.
        QCOMPARE(image.pixelColor(16, 14), red);
        QVERIFY(image.pixelColor(15, 14) != red);
        QVERIFY(image.pixelColor(16, 13) != red);
        // The last pixel inside the badge: 14 + 29 = 43 is the bottom row of a badge 30 px high
        // that starts at y 14.
        QCOMPARE(image.pixelColor(16 + badge->width() - 1, 14 + 29), red);
    }

    void textFitsAtShellWidth()
    {
        auto view = builtFrame();
        // Uses long texts for badge and hint, since short ones would fit even in a layout that is
        // too tight.
        view->setFormatBadge(QStringLiteral("DOCX / XLSX / PPTX / PDF"));
        view->setInputHint(QStringLiteral("支持 DOCX/XLSX/PPTX/PDF 单文件与文件夹递归处理"));
        QCoreApplication::processEvents();
        // The helper returns a list of problems, so comparing it with an empty list prints what
        // does not fit when the test fails.
        QCOMPARE(UiTest::textFitProblems(view.get()), QStringList());
        QCOMPARE(UiTest::richTextProblems(view.get()), QStringList());
    }
};

// The class stays private to its source file, and the caller takes ownership of the test through
// the base type.
std::unique_ptr<QObject> makePageViewTest()
{
    return std::make_unique<PageViewTest>();
}

#include "tst_PageView.moc"
