/*
 * Drives SearchableLanguageComboBox through its public calls and real key and mouse events, and
 * checks row order, selection, filtering, the language check before a translation and popup
 * placement. Usage counts belong to the class, not to one picker: recordSuccessfulUse() feeds
 * them, and a picker takes them up when it is built or when applyUsageOrder() runs. Since the
 * counts outlive a test, init() clears them first. The popup's search field and list exist only
 * after showPopup(), so tests open the popup before they reach for either. The helpers at the top
 * turn rows into language codes, which keeps the comparisons independent of the displayed names.
 */
#include "GlossaryViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Returns the codes in row order, so comparing two results checks the order as well as the
// content.
QStringList codes(const QComboBox &combo)
{
    QStringList list;
    for (int i = 0; i < combo.count(); ++i)
        list << combo.itemData(i, Qt::UserRole).toString();
    return list;
}

// The filter hides rows and leaves them in the list, so count() alone would not show what a query
// matched.
QStringList visibleCodes(const QListWidget *list)
{
    QStringList visible;
    for (int i = 0; i < list->count(); ++i)
        if (!list->item(i)->isHidden())
            visible << list->item(i)->data(Qt::UserRole).toString();
    return visible;
}

// Gives an empty string when no row is current. searchFilters() relies on this: visible.value(0)
// is also empty when a query matches nothing.
QString currentCode(const QListWidget *list)
{
    return list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString() : QString();
}

} // namespace

// Each slot builds its own pickers, so the usage counts are what could carry over from one slot to
// the next. Slots ending in _data supply the rows for the slot of the same name.
class LanguagePickerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row. Without the
    // reset, a language recorded by one row would sit at the top of the list in the next and break
    // the checks on "ar" as first row.
    void init() { SearchableLanguageComboBox::resetUsageStatistics(); }

    void freshPickersUseTableOrder()
    {
        SearchableLanguageComboBox source(true);
        SearchableLanguageComboBox target(false);
        QCOMPARE(source.objectName(), QStringLiteral("sourceLanguageSelector"));
        QCOMPARE(target.objectName(), QStringLiteral("targetLanguageSelector"));
        // The default choice is independent of the row order: "ar" is in row 0, yet the source
        // starts on "en" and the target on "zh-Hans".
        QCOMPARE(source.currentData().toString(), QStringLiteral("en"));
        QCOMPARE(target.currentData().toString(), QStringLiteral("zh-Hans"));
        QCOMPARE(source.count(), 50);
        // Both sides offer the same codes in the same order as long as nothing has been recorded.
        // They part once source and target counts differ.
        QCOMPARE(codes(source), codes(target));
        QCOMPARE(source.itemText(0), QStringLiteral("阿拉伯语"));
        // Row 49 is the last of the 50 rows, so together with row 0 this pins both ends of the
        // table.
        QCOMPARE(source.itemText(49), QStringLiteral("中文（繁体）"));
        QCOMPARE(source.maxVisibleItems(), 8);
        QVERIFY(!source.isEditable());
    }

    // The closed box shows the chosen name whole beside its code, also when
    // a longer one is chosen after the box was laid out.
    void chosenNameShowsWhole_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("zh-Hans") << "zh-Hans";
        QTest::newRow("longest name") << "sr-cyrl";
    }
    void chosenNameShowsWhole()
    {
        QFETCH(QString, code);
        QWidget row;
        auto *layout = new QHBoxLayout(&row);
        auto *picker = new SearchableLanguageComboBox(true, &row);
        layout->addWidget(picker);
        // The stretch takes the spare width of the row. Without it the picker could be given the
        // whole row, and a size hint that is too small would go unnoticed.
        layout->addStretch(1);
        row.show();
        // Lays the box out while it still shows "en". The choice made next must then widen a box
        // that already has its size.
        QCoreApplication::processEvents();
        QVERIFY(selectComboData(picker, code));
        QStyleOptionComboBox option;
        option.initFrom(picker);
        // Asks the style for the text area inside the frame and beside the arrow. The rectangle is
        // read anew on each call because the layout may resize the picker between two tries.
        const auto fieldWidth = [&] {
            option.rect = picker->rect();
            return picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker)
                .width();
        };
        // A changed size hint reaches the layout through posted events, so the width is polled,
        // not read once. The message reports both widths when the wait runs out.
        QTRY_VERIFY2(fieldWidth() >= picker->labelWidth(picker->currentIndex()),
                     qPrintable(QStringLiteral("%1 px for %2").arg(fieldWidth()).arg(picker->labelWidth(picker->currentIndex()))));
    }

    void usageOrdersByCountThenRecency()
    {
        // The four calls give source counts en 2 and ja 1, and target counts zh-Hans 3 and de 1.
        // The checks below, both on order and on stored values, follow from these numbers.
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("en"), QStringLiteral("zh-Hans"));
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("en"), QStringLiteral("zh-Hans"));
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("ja"), QStringLiteral("zh-Hans"));
        // Only the source half of this call is left out: "de" still gets its target count and the
        // call still takes a sequence number.
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("auto"), QStringLiteral("de"));

        SearchableLanguageComboBox source(true);
        // "en" leads with two uses, "ja" follows with one, and "ar" comes next as the first unused
        // language in table order.
        QCOMPARE(codes(source).mid(0, 3), QStringList({"en", "ja", "ar"}));
        SearchableLanguageComboBox target(false);
        QCOMPARE(codes(target).mid(0, 3), QStringList({"zh-Hans", "de", "ar"}));

        // The store on disk: "auto" is never counted, the sequence still advances.
        QSettings settings;
        const QString path = settings.fileName();
        // Ends the test before it touches the stored group if the settings file is not below the
        // configured folder, so that settings kept elsewhere are left alone.
        QVERIFY2(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")), qPrintable(path));
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("translation/languageUsage"));
        // Four calls were recorded, so the sequence stands at 4.
        QCOMPARE(ini.value(QStringLiteral("sequence")).toLongLong(), 4);
        QCOMPARE(ini.value(QStringLiteral("source/counts/en")).toInt(), 2);
        // "recent" holds the sequence number of the last use, not a count: "ja" was used once, in
        // the third call.
        QCOMPARE(ini.value(QStringLiteral("source/recent/ja")).toLongLong(), 3);
        QCOMPARE(ini.value(QStringLiteral("target/counts/zh-Hans")).toInt(), 3);
        QCOMPARE(ini.value(QStringLiteral("target/counts/de")).toInt(), 1);
        QVERIFY(!ini.contains(QStringLiteral("source/counts/auto")));

        // The in-memory tables still order when the store loses its content.
        settings.remove(QStringLiteral("translation/languageUsage"));
        // Writes the removal out before the next picker is built, so the order it shows cannot
        // come from the stored group.
        settings.sync();
        SearchableLanguageComboBox again(true);
        QCOMPARE(codes(again).mid(0, 2), QStringList({"en", "ja"}));

        // Here the memory tables must be emptied too. If only the store were cleared, "en" would
        // still be in row 0 of the picker built next.
        SearchableLanguageComboBox::resetUsageStatistics();
        SearchableLanguageComboBox reset(true);
        QCOMPARE(reset.itemData(0).toString(), QStringLiteral("ar"));
    }

    void reorderKeepsSelectionSilently()
    {
        SearchableLanguageComboBox source(true);
        selectComboData(&source, QStringLiteral("fr"));
        // The spies are attached after "fr" is chosen, so that this first change of selection is
        // not counted.
        QSignalSpy spy(&source, &QComboBox::currentIndexChanged);
        QSignalSpy textSpy(&source, &QComboBox::currentTextChanged);
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("ja"), QStringLiteral("ko"));
        QCOMPARE(source.itemData(0).toString(), QStringLiteral("ar")); // recording alone re-orders nothing
        source.applyUsageOrder();
        QCOMPARE(source.itemData(0).toString(), QStringLiteral("ja"));
        // "ja" jumps to row 0 and the rows it passes move down by one, so the selection has to
        // follow its code and not its row number. No signal may tell listeners of a change,
        // because the chosen language is the same.
        QCOMPARE(source.currentData().toString(), QStringLiteral("fr"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(textSpy.count(), 0);
    }

    void selectComboDataMatchesExactly_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("selected");
        QTest::newRow("exact") << QVariant(QStringLiteral("zh-Hant")) << true << QStringLiteral("zh-Hant");
        // Codes are compared with case. "zh-hant" finds nothing, although "zh-Hant" is in the
        // list.
        QTest::newRow("case differs") << QVariant(QStringLiteral("zh-hant")) << false << QStringLiteral("en");
        QTest::newRow("unknown") << QVariant(QStringLiteral("xx")) << false << QStringLiteral("en");
    }

    void selectComboDataMatchesExactly()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, found);
        QFETCH(QString, selected);
        SearchableLanguageComboBox source(true);
        QCOMPARE(selectComboData(&source, value), found);
        // A failed search leaves the selection where it was, which for a fresh source picker is
        // "en".
        QCOMPARE(source.currentData().toString(), selected);
        // A null combo is a permitted argument and counts as not found.
        QVERIFY(!selectComboData(nullptr, value));
    }

    void sameChineseVariantIsRefused_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("passes");
        QTest::newRow("zh-Hans twice") << "zh-Hans" << "zh-Hans" << false;
        QTest::newRow("zh-Hant twice") << "zh-Hant" << "zh-Hant" << false;
        // Equal codes are not refused as such: "en" to "en" passes, while the same Chinese variant
        // on both sides does not. Two different Chinese variants also pass.
        QTest::newRow("en twice") << "en" << "en" << true;
        QTest::newRow("zh-Hans to zh-Hant") << "zh-Hans" << "zh-Hant" << true;
    }

    void sameChineseVariantIsRefused()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, passes);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *sourcePicker = new SearchableLanguageComboBox(true);
        auto *targetPicker = new SearchableLanguageComboBox(false);
        auto *other = new QLineEdit;
        layout->addWidget(sourcePicker);
        layout->addWidget(targetPicker);
        layout->addWidget(other);
        window.show();
        // hasFocus() is true only in an active window, so the focus checks below need the window
        // to be active first.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Parks the focus on a neutral field. Afterwards it shows whether the validation moved the
        // focus or left it alone.
        other->setFocus();
        selectComboData(sourcePicker, source);
        selectComboData(targetPicker, target);
        UiTest::ModalAnswerer answerer;
        // The answer is queued before the call because the message box blocks until it is closed.
        // In the passing rows none is queued, since no box is expected.
        if (!passes)
            answerer.answer(QStringLiteral("OK"));
        QCOMPARE(SearchableLanguageComboBox::validateTranslationLanguages(&window, *sourcePicker, *targetPicker),
                 passes);
        QCOMPARE(answerer.failures(), QStringList());
        if (passes) {
            QVERIFY(answerer.records().isEmpty());
            QVERIFY(other->hasFocus());
        } else {
            QCOMPARE(answerer.records().size(), 1);
            QCOMPARE(answerer.records().first().title, QStringLiteral("请修改翻译语言"));
            QCOMPARE(answerer.records().first().text, QStringLiteral("源语言和目标语言相同，请修改其中一项后再开始翻译。"));
            // Asks the window for its focus widget instead of using hasFocus(), so the result does
            // not depend on the window being active again after the message box closes.
            QTRY_COMPARE(window.focusWidget(), sourcePicker);
        }
    }

    void searchFilters_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("visible");
        // "zh-cn" is not the code of the row it finds, so the search has to look at more than the
        // codes in the list.
        QTest::newRow("zh-cn") << "zh-cn" << QStringList{"zh-Hans"};
        QTest::newRow("Deutsch") << "Deutsch" << QStringList{"de"};
        // Matches come in table order, not usage order: "uz-latn" has been recorded as used and
        // leads the full list, yet here it follows "sr-latn".
        QTest::newRow("拉丁") << "拉丁" << QStringList{"sr-latn", "uz-latn"};
        QTest::newRow("two tokens") << "serbian (latin)" << QStringList{"sr-latn"};
        QTest::newRow("nothing") << "klingon" << QStringList{};
    }

    void searchFilters()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, visible);
        // Gives one language a use, so that usage order and table order differ and the test can
        // tell which of them applies.
        SearchableLanguageComboBox::recordSuccessfulUse(QStringLiteral("uz-latn"), QStringLiteral("de"));
        SearchableLanguageComboBox source(true);
        source.show();
        QVERIFY(QTest::qWaitForWindowExposed(&source));
        // The search field is created on the first showPopup(). Before that the accessor returns
        // null.
        QVERIFY(!source.searchEdit());
        source.showPopup();
        QVERIFY(source.searchEdit() && source.optionList());
        QCOMPARE(source.optionList()->item(0)->data(Qt::UserRole).toString(), QStringLiteral("uz-latn"));
        typeText(source.searchEdit(), query);
        QCOMPARE(visibleCodes(source.optionList()), visible);
        // The first match becomes the current row, which is what Return takes next. With no match
        // there must be no current row.
        QCOMPARE(currentCode(source.optionList()), visible.value(0));
        // With a match, Return chooses it and closes the popup. Without one it changes nothing:
        // the popup stays open and the choice remains "en".
        QTest::keyClick(source.searchEdit(), Qt::Key_Return);
        QCOMPARE(source.currentData().toString(), visible.isEmpty() ? QStringLiteral("en") : visible.first());
        if (visible.isEmpty()) {
            QVERIFY(source.optionList()->isVisible());
            // Clearing shows everything again, in usage order.
            source.searchEdit()->clear();
            QCOMPARE(visibleCodes(source.optionList()).size(), 50);
            QCOMPARE(visibleCodes(source.optionList()).first(), QStringLiteral("uz-latn"));
        } else {
            QVERIFY(!source.optionList()->isVisible());
        }
    }

    void keysMoveChooseAndClose()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *source = new SearchableLanguageComboBox(true);
        layout->addWidget(source);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        source->showPopup();
        QTRY_VERIFY(source->searchEdit()->hasFocus());
        // The popup starts on its first row and not on the chosen language, which is still "en"
        // here.
        QCOMPARE(currentCode(source->optionList()), QStringLiteral("ar"));
        // One Down in the search field does two things: it passes the focus to the list and moves
        // on from "ar" to "am".
        QTest::keyClick(source->searchEdit(), Qt::Key_Down);
        QVERIFY(source->optionList()->hasFocus());
        QCOMPARE(currentCode(source->optionList()), QStringLiteral("am"));
        QTest::keyClick(source->optionList(), Qt::Key_Down);
        // Down and then Up ends on the row it started from, which shows that the list handles both
        // keys itself once it has the focus.
        QTest::keyClick(source->optionList(), Qt::Key_Up);
        QCOMPARE(currentCode(source->optionList()), QStringLiteral("am"));
        QTest::keyClick(source->optionList(), Qt::Key_Return);
        QCOMPARE(source->currentData().toString(), QStringLiteral("am"));
        QVERIFY(!source->optionList()->isVisible());
        // The focus returns to the closed box through later events, so it is polled.
        QTRY_VERIFY(source->hasFocus());

        source->showPopup();
        QTest::keyClicks(source->searchEdit(), QStringLiteral("ja"));
        // Escape drops the typed query along with the popup. "ja" had been typed, but "am" stays
        // chosen.
        QTest::keyClick(source->searchEdit(), Qt::Key_Escape);
        QVERIFY(!source->optionList()->isVisible());
        QCOMPARE(source->currentData().toString(), QStringLiteral("am"));
        QTRY_VERIFY(source->hasFocus());

        // A click chooses the clicked row.
        source->showPopup();
        QListWidget *list = source->optionList();
        QListWidgetItem *item = list->findItems(QStringLiteral("德语"), Qt::MatchExactly).value(0);
        QVERIFY(item);
        // A mouse click reaches only rows inside the viewport, so the row is scrolled into view
        // first. visualItemRect() gives viewport coordinates, hence the click goes to the viewport
        // and not to the list.
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        QCOMPARE(source->currentData().toString(), QStringLiteral("de"));

        source->setEnabled(false);
        source->showPopup();
        // On a disabled picker showPopup() must do nothing. The list pointer from the previous
        // opening is still in use here, so the popup's widgets have to outlive its closing.
        QVERIFY(!list->isVisible());
    }

    // Run on its own under a 190 px high X screen (see CMakeLists.txt).
    void popupOnShortScreen()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        // On a taller screen the popup might fit below the box, so the expected position would not
        // hold and the test is skipped.
        if (!screen || screen->availableGeometry().height() > 194)
            QSKIP("needs a screen at most 194 px high");
        const QRect area = screen->availableGeometry();
        QWidget window(nullptr, Qt::FramelessWindowHint);
        auto *layout = new QVBoxLayout(&window);
        // Without margins the picker fills the frameless window, so the window's geometry is also
        // the picker's.
        layout->setContentsMargins(0, 0, 0, 0);
        auto *source = new SearchableLanguageComboBox(true);
        layout->addWidget(source);
        // The combo sits near the bottom edge: the popup only fits above it.
        window.setGeometry(area.left() + 20, area.top() + 180, 200, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        source->showPopup();
        QFrame *popup = source->findChild<QFrame *>(QStringLiteral("languageSelectPopup"));
        QVERIFY(popup && popup->isVisible());
        QCOMPARE(popup->height(), 170);
        QCOMPARE(popup->width(), 280);
        const int comboTop = source->mapToGlobal(QPoint(0, 0)).y();
        // The popup needs 175 px above the box: 170 for its height and 5 for the gap.
        QVERIFY(comboTop - 175 >= area.top());
        // QRect::bottom() is the last row inside the rectangle, one less than top plus height.
        // With the box at y 180 the popup covers 5 to 174, and 174 + 1 + 5 gives 180.
        QTRY_COMPARE(popup->geometry().bottom() + 1 + 5, comboTop);
    }
};

// Hands the test out as a plain QObject, which is enough to run it and lets the class stay local
// to its source file. The caller owns it.
std::unique_ptr<QObject> makeLanguagePickerTest()
{
    return std::make_unique<LanguagePickerTest>();
}

#include "tst_LanguagePicker.moc"
