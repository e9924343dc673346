/*
 * Draws the strip above the window content and turns clicks on it into signals or window state
 * changes. The constructor builds the buttons, the two red dots and the menu once; later calls
 * show or hide the dots and swap texts. Menu entries, the bell and the close button emit signals,
 * while minimize and maximize act on window() directly. A left press on free space hands the drag
 * to m_systemMove, and a double click takes the same path as the maximize button, so glyph and
 * tooltip follow both.
 */
#include "WindowChrome.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

ChromeIconButton::ChromeIconButton(bool bell, QWidget *parent)
    : QPushButton(parent)
    , m_bell(bell)
{
}

// The base class paints first, so the style sheet's hover background lies under the strokes; the
// other order would cover them. Coordinates are offsets from the centre, so the pictogram does not
// scale with the button.
void ChromeIconButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    QPen pen(m_bell ? QColor(0x44, 0x44, 0x44) : QColor(0x4c, 0x55, 0xc9), 1.35);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const qreal cx = (width() - 1) / 2;
    const qreal cy = (height() - 1) / 2;
    if (!m_bell) {
        for (const qreal dy : {-5.0, 0.0, 5.0})
            painter.drawLine(QPointF(cx - 7, cy + dy), QPointF(cx + 7, cy + dy));
        return;
    }
    QPainterPath bell;
    // The outline climbs from the left rim to the dome and comes down mirrored about cx;
    // closeSubpath draws the bottom edge. The short line two units below the rim is the clapper.
    bell.moveTo(cx - 5.3, cy + 4);
    bell.lineTo(cx - 4, cy + 2.2);
    bell.lineTo(cx - 4, cy - 2.2);
    bell.cubicTo(cx - 4, cy - 5, cx - 2.2, cy - 6.4, cx, cy - 6.4);
    bell.cubicTo(cx + 2.2, cy - 6.4, cx + 4, cy - 5, cx + 4, cy - 2.2);
    bell.lineTo(cx + 4, cy + 2.2);
    bell.lineTo(cx + 5.3, cy + 4);
    bell.closeSubpath();
    painter.drawPath(bell);
    painter.drawLine(QPointF(cx - 1.8, cy + 6), QPointF(cx + 1.8, cy + 6));
}

namespace {

// The button comes back without a parent: adding it to the layout makes the bar its owner. The tip
// doubles as accessible name because the text is a bare symbol. NoFocus leaves the keyboard focus
// where it was on a click.
QPushButton *windowButton(const QString &objectName, const QString &text, const QString &tip)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setFixedSize(44, 32);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

ChromeIconButton *iconButton(bool bell, const QString &objectName, const QString &tip)
{
    auto *button = new ChromeIconButton(bell);
    button->setObjectName(objectName);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setFixedSize(32, 30);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The dot is placed by hand, outside any layout, so `at` counts from the owner's top left corner
// and suits owners of a fixed size.
QLabel *mark(QWidget *owner, const QString &objectName, const QPoint &at)
{
    auto *dot = new QLabel(owner);
    dot->setObjectName(objectName);
    dot->setFixedSize(6, 6);
    // Mouse events pass through to the button, so hover and clicks also work on the dot's own
    // pixels.
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    dot->setStyleSheet(QStringLiteral("background: #c8271c; border-radius: 3px;"));
    dot->move(at);
    // An explicit hide keeps the dot out of sight when its owner is shown; otherwise it would
    // appear together with the button.
    dot->hide();
    return dot;
}

} // namespace

WindowChrome::WindowChrome(QWidget *parent)
    : QFrame(parent)
    , m_systemMove([](QWindow *window) { return window->startSystemMove(); })
{
    setObjectName(QStringLiteral("windowChrome"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(36);
    // The rules are keyed by object name, so renaming a child drops its look. Qt evaluates the
    // [maximized] property selector when the widget is polished, so a change of that property
    // needs a repolish to show.
    setStyleSheet(QStringLiteral(
        "#windowChrome { background: #fbfbfc; border-bottom: 1px solid #e5e7ec;"
        " border-top-left-radius: 10px; border-top-right-radius: 10px; }"
        "#windowChrome[maximized=\"true\"] { border-top-left-radius: 0px; border-top-right-radius: 0px; }"
        "#windowChrome QPushButton { border: none; border-radius: 3px; background: transparent;"
        " color: #444444; font-size: 12px; padding: 0px; }"
        "#windowChrome QPushButton:hover, #windowChrome QPushButton:pressed { background: #eeecff; }"
        "#windowMinimizeButton, #windowMaximizeButton, #windowCloseButton { font-size: 15px; }"
        "#windowCloseButton:hover, #windowCloseButton:pressed { color: white; background: #d85b5b; }"
        "#windowAppTitle { color: #5f6573; font-size: 13px; font-weight: 700; }"));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 4, 0);
    layout->setSpacing(2);

    m_menuButton = iconButton(false, QStringLiteral("windowMenuButton"), tr("菜单"));
    auto *title = new QLabel(tr("泰沃CAD Translator"));
    title->setObjectName(QStringLiteral("windowAppTitle"));
    title->setTextFormat(Qt::PlainText);
    m_messageButton = iconButton(true, QStringLiteral("messageCenterButton"), tr("消息中心"));
    auto *minimize = windowButton(QStringLiteral("windowMinimizeButton"), QStringLiteral("\u2212"), tr("最小化"));
    m_maximizeButton = windowButton(QStringLiteral("windowMaximizeButton"), QStringLiteral("\u25A1"), tr("最大化"));
    auto *close = windowButton(QStringLiteral("windowCloseButton"), QStringLiteral("\u00D7"), tr("关闭"));

    layout->addWidget(m_menuButton);
    layout->addWidget(title);
    layout->addStretch(1);
    layout->addWidget(m_messageButton);
    layout->addWidget(minimize);
    layout->addWidget(m_maximizeButton);
    layout->addWidget(close);

    m_updateDot = mark(m_menuButton, QStringLiteral("windowMenuUpdateDot"), QPoint(21, 2));
    m_unreadDot = mark(m_messageButton, QStringLiteral("messageCenterDot"), QPoint(20, 2));

    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("windowMenu"));
    m_menu->setMinimumWidth(124);
    m_menu->setStyleSheet(QStringLiteral(
        "QMenu { background: #ffffff; color: #262626; border: 1px solid #e1e1e4; border-radius: 6px;"
        " padding: 5px; font-size: 12px; }"
        "QMenu::item { min-height: 27px; padding: 0px 11px; border-radius: 4px; }"
        "QMenu::item:selected { color: #4148b5; background: #eeecff; }"
        "QMenu::separator { height: 1px; margin: 3px 7px; background: #e5e5e7; }"));
    // Each row holds an action's name, its text and the signal that its triggered() is forwarded
    // to. A new entry takes one row here and a signal without parameters.
    const struct { const char *name; QString text; void (WindowChrome::*signal)(); } entries[] = {
        {"windowAboutAction", tr("关于我们"), &WindowChrome::aboutRequested},
        {"windowAccountAction", tr("我的账户"), &WindowChrome::accountRequested},
        {"windowContactAction", tr("联系我们"), &WindowChrome::contactRequested},
        {"windowUpdateAction", tr("检查更新"), &WindowChrome::updateRequested},
    };
    for (const auto &entry : entries) {
        QAction *action = m_menu->addAction(entry.text);
        action->setObjectName(QString::fromLatin1(entry.name));
        connect(action, &QAction::triggered, this, entry.signal);
    }
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(tr("退出"));
    quit->setObjectName(QStringLiteral("windowQuitAction"));
    connect(quit, &QAction::triggered, this, &WindowChrome::closeRequested);

    connect(m_menuButton, &QPushButton::clicked, this, &WindowChrome::openMenu);
    connect(m_messageButton, &QPushButton::clicked, this, &WindowChrome::messageCenterRequested);
    connect(minimize, &QPushButton::clicked, this, [this] { window()->showMinimized(); });
    connect(m_maximizeButton, &QPushButton::clicked, this, &WindowChrome::toggleMaximized);
    connect(close, &QPushButton::clicked, this, &WindowChrome::closeRequested);
}

// The callable must not be empty: mousePressEvent calls it without a check, and an empty
// std::function throws.
void WindowChrome::setSystemMove(std::function<bool(QWindow *)> move)
{
    m_systemMove = std::move(move);
}

// Zero and negative counts both clear the mark and drop the number from the texts; 1 is the first
// count that shows it.
void WindowChrome::setUnreadMessageCount(int count)
{
    m_unreadDot->setVisible(count >= 1);
    m_messageButton->setToolTip(count >= 1 ? tr("消息中心（%1）").arg(count) : tr("消息中心"));
    m_messageButton->setAccessibleName(count >= 1 ? tr("消息中心，%1 条消息").arg(count) : tr("消息中心"));
}

// An available update with an empty version shows the dot but keeps the plain texts, and a version
// passed with available false is ignored.
void WindowChrome::setUpdateAvailable(bool available, const QString &version)
{
    m_updateDot->setVisible(available);
    const bool named = available && !version.isEmpty();
    m_menuButton->setToolTip(named ? tr("菜单（发现新版本 V%1）").arg(version) : tr("菜单"));
    m_menuButton->setAccessibleName(tr("菜单"));
    // The entry is found by the name the constructor gave it; if that name changed, its text would
    // silently stay as it is.
    if (auto *action = m_menu->findChild<QAction *>(QStringLiteral("windowUpdateAction")))
        action->setText(named ? tr("检查更新  ·  V%1").arg(version) : tr("检查更新"));
}

void WindowChrome::toggleMaximized()
{
    QWidget *top = window();
    if (top->isMaximized())
        top->showNormal();
    else
        top->showMaximized();
    updateMaximizeButton();
}

// popup() returns at once, and the choice arrives through the actions' signals. The menu opens two
// pixels below the button, with their left edges aligned.
void WindowChrome::openMenu()
{
    m_menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height() + 2)));
}

// Reads the window's state and keeps no flag of its own, so it can be called at any time. Tooltip
// and accessible name change with the glyph, which tells a screen reader nothing.
void WindowChrome::updateMaximizeButton()
{
    const bool maximized = window()->isMaximized();
    m_maximizeButton->setText(maximized ? QStringLiteral("\u2750") : QStringLiteral("\u25A1"));
    const QString tip = maximized ? tr("还原") : tr("最大化");
    m_maximizeButton->setToolTip(tip);
    m_maximizeButton->setAccessibleName(tip);
}

// The native handle is null until the window has been created, and a maximized window is not
// dragged. The move's result is not looked at: the press is accepted either way.
void WindowChrome::mousePressEvent(QMouseEvent *event)
{
    QWidget *top = window();
    if (event->button() == Qt::LeftButton && !top->isMaximized() && top->windowHandle()) {
        m_systemMove(top->windowHandle());
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void WindowChrome::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        toggleMaximized();
        event->accept();
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}

// The window may have been maximized before it was shown, without a toggle that would have
// refreshed the button.
void WindowChrome::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    updateMaximizeButton();
}
