// Shots of the window title bar.

#include "ShotRegistry.h"

#include "ui/views/WindowChrome.h"

#include <QMenu>
#include <QTimer>

namespace {

// Registers three shots of the title bar: as constructed, with an unread count and an update mark,
// and its menu alone. The first two share one fixed bar size, while the menu's shot passes none.
const QSize barSize(914, 36);

const bool chromeRegistered = [] {
    UiShots::add({QStringLiteral("views-chrome"), [] { return std::make_unique<WindowChrome>(); }, barSize});
    UiShots::add({QStringLiteral("views-chrome-marks"), [] {
                      auto chrome = std::make_unique<WindowChrome>();
                      chrome->setUnreadMessageCount(3);
                      chrome->setUpdateAvailable(true, QStringLiteral("1.2.0"));
                      return chrome;
                  },
                  barSize});
    // The menu is a popup of its own; the shot shows it as a plain widget.
    UiShots::add({QStringLiteral("views-chrome-menu"), [] {
                      auto chrome = std::make_unique<WindowChrome>();
                      chrome->setUpdateAvailable(true, QStringLiteral("1.2.0"));
                      QMenu *menu = chrome->menu();
                      menu->setParent(nullptr);
                      menu->setWindowFlags(Qt::Widget);
                      // Ownership is turned round: the bar becomes a hidden child of its own menu,
                      // so deleting the returned menu deletes both. The menu is detached first, so
                      // that neither ends up as the other's parent.
                      WindowChrome *owner = chrome.release();
                      owner->setParent(menu);
                      owner->hide();
                      return std::unique_ptr<QWidget>(menu);
                  }});
    return true;
}();

} // namespace
