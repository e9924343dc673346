#pragma once

#include <QFrame>
#include <QPushButton>

#include <functional>

class QLabel;
class QMenu;
class QWindow;

// A push button that draws a small line pictogram (menu or bell) over its
// styled background.
class ChromeIconButton : public QPushButton
{
    Q_OBJECT

public:
    explicit ChromeIconButton(bool bell, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_bell = false;
};

// The title bar of the frameless main window: application menu, title,
// message center and the three window buttons. Every entry and button turns
// into a signal; the main window decides what happens.
class WindowChrome : public QFrame
{
    Q_OBJECT

public:
    explicit WindowChrome(QWidget *parent = nullptr);

    void setUnreadMessageCount(int count);
    void setUpdateAvailable(bool available, const QString &version);
    void toggleMaximized();

    // Starts the platform's move of a window; the default calls
    // QWindow::startSystemMove. Replaced where no compositor takes part.
    void setSystemMove(std::function<bool(QWindow *)> move);

    QMenu *menu() const { return m_menu; }

Q_SIGNALS:
    void aboutRequested();
    void accountRequested();
    void contactRequested();
    void updateRequested();
    void messageCenterRequested();
    void closeRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void openMenu();
    void updateMaximizeButton();

    ChromeIconButton *m_menuButton = nullptr;
    ChromeIconButton *m_messageButton = nullptr;
    QPushButton *m_maximizeButton = nullptr;
    QLabel *m_updateDot = nullptr;
    QLabel *m_unreadDot = nullptr;
    QMenu *m_menu = nullptr;
    std::function<bool(QWindow *)> m_systemMove;
};
