/*
 * Exercises the WindowChrome title bar widget through its setters, signals and simulated mouse
 * input, then reads the result back from its child widgets. Children are looked up by object name,
 * so those names are part of what the tests depend on. The functions ending in _data supply rows,
 * and QtTest runs the function of the same base name once per row. Each test builds its own
 * WindowChrome, so no state passes between them and their order does not matter.
 */
#include "ViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/views/WindowChrome.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Q_OBJECT in a .cpp file needs the .moc include at the end; without it the slots have no
// meta-object code to be run through.
class WindowChromeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unreadMark_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("name");
        // Zero and negative counts must both hide the dot and leave the plain texts without a
        // number.
        QTest::newRow("zero") << 0 << false << QStringLiteral("消息中心") << QStringLiteral("消息中心");
        QTest::newRow("negative") << -1 << false << QStringLiteral("消息中心") << QStringLiteral("消息中心");
        QTest::newRow("three") << 3 << true << QStringLiteral("消息中心（3）") << QStringLiteral("消息中心，3 条消息");
    }
    void unreadMark()
    {
        QFETCH(int, count);
        QFETCH(bool, shown);
        QFETCH(QString, tip);
        QFETCH(QString, name);
        WindowChrome chrome;
        // isVisible() on a child is false while its window is hidden, so the widget has to be
        // shown before the dot can be checked.
        chrome.show();
        // Starting from 7 makes the zero and negative rows prove that an earlier mark is cleared,
        // and the row with 3 prove that the number is replaced.
        chrome.setUnreadMessageCount(7);
        chrome.setUnreadMessageCount(count);
        auto *button = chrome.findChild<QPushButton *>(QStringLiteral("messageCenterButton"));
        auto *dot = chrome.findChild<QLabel *>(QStringLiteral("messageCenterDot"));
        QCOMPARE(dot->isVisible(), shown);
        QCOMPARE(dot->parentWidget(), button);
        // The position is relative to the button, which the parent check above establishes.
        QCOMPARE(dot->pos(), QPoint(20, 2));
        QCOMPARE(button->toolTip(), tip);
        QCOMPARE(button->accessibleName(), name);
    }

    void updateMark_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("entry");
        // Without a version there is nothing to name, so the dot shows while the tooltip and the
        // menu entry keep their plain texts.
        QTest::newRow("available, no version") << true << QString() << QStringLiteral("菜单") << QStringLiteral("检查更新");
        // A version given with available set to false must not reach the texts.
        QTest::newRow("not available") << false << QStringLiteral("1.2.0") << QStringLiteral("菜单")
                                       << QStringLiteral("检查更新");
        QTest::newRow("available 1.2.0") << true << QStringLiteral("1.2.0")
                                         << QStringLiteral("菜单（发现新版本 V1.2.0）")
                                         << QStringLiteral("检查更新  ·  V1.2.0");
    }
    void updateMark()
    {
        QFETCH(bool, available);
        QFETCH(QString, version);
        QFETCH(QString, tip);
        QFETCH(QString, entry);
        WindowChrome chrome;
        chrome.show();
        // The opposite state is set first, so each row tests a real change, and 9.9 must not
        // linger in the texts afterwards.
        chrome.setUpdateAvailable(!available, QStringLiteral("9.9"));
        chrome.setUpdateAvailable(available, version);
        auto *button = chrome.findChild<QPushButton *>(QStringLiteral("windowMenuButton"));
        auto *dot = chrome.findChild<QLabel *>(QStringLiteral("windowMenuUpdateDot"));
        QCOMPARE(dot->isVisible(), available);
        QCOMPARE(dot->pos(), QPoint(21, 2));
        QCOMPARE(button->toolTip(), tip);
        // The accessible name stays the same in each row, even when the tooltip carries the
        // version.
        QCOMPARE(button->accessibleName(), QStringLiteral("菜单"));
        QCOMPARE(chrome.findChild<QAction *>(QStringLiteral("windowUpdateAction"))->text(), entry);
    }

    // Each entry and button turns into its signal; "退出" and close share one.
    void entriesAndButtonsSignal()
    {
        WindowChrome chrome;
        QSignalSpy about(&chrome, &WindowChrome::aboutRequested);
        QSignalSpy account(&chrome, &WindowChrome::accountRequested);
        QSignalSpy contact(&chrome, &WindowChrome::contactRequested);
        QSignalSpy update(&chrome, &WindowChrome::updateRequested);
        QSignalSpy messages(&chrome, &WindowChrome::messageCenterRequested);
        QSignalSpy close(&chrome, &WindowChrome::closeRequested);
        QStringList names;
        // A separator is written as "-", so the comparison fixes its place as well as the order of
        // the entries.
        for (QAction *action : chrome.menu()->actions())
            names << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
        QCOMPARE(names, (QStringList{"windowAboutAction", "windowAccountAction", "windowContactAction",
                                     "windowUpdateAction", "-", "windowQuitAction"}));
        // The separator is triggered too and must not add to any of the counts below.
        for (QAction *action : chrome.menu()->actions())
            action->trigger();
        chrome.findChild<QPushButton *>(QStringLiteral("messageCenterButton"))->click();
        chrome.findChild<QPushButton *>(QStringLiteral("windowCloseButton"))->click();
        // The four entries above the separator give 4 signals together.
        QCOMPARE(about.size() + account.size() + contact.size() + update.size(), 4);
        QCOMPARE(messages.size(), 1);
        // One signal comes from the quit entry and one from the close button.
        QCOMPARE(close.size(), 2);
    }

    void pictograms_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QPoint>("onStroke");
        QTest::newRow("menu") << QStringLiteral("windowMenuButton") << QColor(0x4c, 0x55, 0xc9) << QPoint(15, 14);
        QTest::newRow("bell") << QStringLiteral("messageCenterButton") << QColor(0x44, 0x44, 0x44) << QPoint(15, 20);
    }
    // A 32 x 30 button has its centre at (15, 14): the menu's middle line and
    // the bell's clapper run through the pixels the centre gives them.
    void pictograms()
    {
        QFETCH(QString, button);
        QFETCH(QColor, colour);
        QFETCH(QPoint, onStroke);
        WindowChrome chrome;
        chrome.resize(600, 36);
        chrome.show();
        auto *widget = chrome.findChild<QPushButton *>(button);
        QCOMPARE(widget->size(), QSize(32, 30));
        const QImage image = widget->grab().toImage();
        // The probe is three pixels wide and one high: for the menu it covers x 14 to 16 at y 14,
        // for the bell the same columns at y 20.
        const QRect probe(onStroke.x() - 1, onStroke.y(), 3, 1);
        // Two matching pixels of the three are enough, so one blended pixel at the edge of a
        // stroke does not fail the row.
        QVERIFY2(pixelsNear(image, colour, 40, probe) >= 2, qPrintable(button));
        // Nothing drawn far from the centre.
        QCOMPARE(pixelsNear(image, colour, 40, QRect(0, 0, 5, 30)), 0);
        // Columns 27 to 31 are the last five of the 32, mirroring the strip at the left edge.
        QCOMPARE(pixelsNear(image, colour, 40, QRect(27, 0, 5, 30)), 0);
    }

    void doubleClickTogglesMaximized()
    {
        QWidget window(nullptr, Qt::FramelessWindowHint);
        // The window owns the chrome as its parent and deletes it when it goes out of scope.
        auto *chrome = new WindowChrome(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(chrome);
        window.resize(700, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *maximize = chrome->findChild<QPushButton *>(QStringLiteral("windowMaximizeButton"));
        QCOMPARE(maximize->text(), QStringLiteral("\u25A1"));
        // A double click with the right button must leave the window state alone.
        QTest::mouseDClick(chrome, Qt::RightButton, {}, QPoint(200, 10));
        QVERIFY(!window.isMaximized());
        QTest::mouseDClick(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        // The state is checked on the top-level window, since the chrome is only a child inside
        // its layout.
        QVERIFY(window.isMaximized());
        QCOMPARE(maximize->text(), QStringLiteral("\u2750"));
        QCOMPARE(maximize->toolTip(), QStringLiteral("还原"));
        QCOMPARE(maximize->accessibleName(), QStringLiteral("还原"));
        // The same gesture has to restore the window, and the button's symbol and tooltip must
        // follow it back.
        QTest::mouseDClick(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        QVERIFY(!window.isMaximized());
        QCOMPARE(maximize->text(), QStringLiteral("\u25A1"));
        QCOMPARE(maximize->toolTip(), QStringLiteral("最大化"));
    }

    void leftPressMovesOnlyWhenNotMaximized()
    {
        QWidget window(nullptr, Qt::FramelessWindowHint);
        auto *chrome = new WindowChrome(&window);
        (new QVBoxLayout(&window))->addWidget(chrome);
        window.resize(700, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QList<QWindow *> moved;
        // The recorder stands in for the system move, so the test sees which window would be moved
        // without starting a drag. It captures the list by reference, so the list must outlive the
        // presses.
        chrome->setSystemMove([&](QWindow *w) { moved << w; return true; });
        QTest::mousePress(chrome, Qt::RightButton, {}, QPoint(200, 10));
        QTest::mouseRelease(chrome, Qt::RightButton, {}, QPoint(200, 10));
        QVERIFY(moved.isEmpty());
        QTest::mousePress(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        QTest::mouseRelease(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        // The move must be asked for the top-level window's handle, and exactly once for a press
        // and release. The handle exists because the window has been shown.
        QCOMPARE(moved, QList<QWindow *>{window.windowHandle()});
        window.showMaximized();
        QTest::mousePress(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        QTest::mouseRelease(chrome, Qt::LeftButton, {}, QPoint(200, 10));
        // The count is still 1, so the press on the maximized window asked for no move.
        QCOMPARE(moved.size(), 1);
    }

    void menuOpensBelowItsButton()
    {
        WindowChrome chrome;
        chrome.resize(600, 36);
        chrome.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chrome));
        auto *button = chrome.findChild<QPushButton *>(QStringLiteral("windowMenuButton"));
        button->click();
        // The check is retried while events are processed, so the menu need not be visible the
        // moment click() returns.
        QTRY_VERIFY(chrome.menu()->isVisible());
        // The menu starts 2 pixels below the button, flush with its left edge. With a button 30
        // high that is the local point (0, 32), mapped to the screen because a popup is placed in
        // global coordinates.
        QCOMPARE(chrome.menu()->pos(), button->mapToGlobal(QPoint(0, button->height() + 2)));
        QVERIFY(chrome.menu()->width() >= 124);
        chrome.menu()->close();
        QVERIFY(UiTest::textFitProblems(&chrome).isEmpty());
        QVERIFY(UiTest::richTextProblems(&chrome).isEmpty());
    }
};

} // namespace

// The class is in an unnamed namespace, so other files can only get it here, as a QObject the
// caller owns.
std::unique_ptr<QObject> makeWindowChromeTest()
{
    return std::make_unique<WindowChromeTest>();
}

#include "tst_WindowChrome.moc"
