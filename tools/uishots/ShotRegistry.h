#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

// The shots of the screenshot tool. Each UI area registers its own from a
// Shots*.cpp file of this folder:
//   static const bool registered = UiShots::add({"views-...", [] { ... }});
class MainWindow;

namespace UiShots {

struct Shot
{
    QString name;
    // Builds the widget in the state to show; the tool shows and grabs it.
    std::function<std::unique_ptr<QWidget>()> make;
    // Empty: the widget's own size after construction.
    QSize size;
    // False for a shot made away from the default size: the text-fit check
    // only holds there.
    bool checkFit = true;
};

bool add(const Shot &shot);
const QList<Shot> &all();

// Shows `window` at `size` and scrolls the scroll area around `target` until
// the target shows: a part of a page below the window's fold.
void showScrolledTo(QWidget *window, QSize size, QWidget *target);

// The question box `ask` opens, rebuilt as it stood (icon, title, texts,
// buttons) after answering it "No": the real one lives only inside its
// own event loop. Null when no box came.
std::unique_ptr<QWidget> askedBox(const std::function<void()> &ask);

// Signs the window's account in, as the account service reports it: a run is
// shown under an account, never beside a rail that says nobody is signed in.
void signIn(MainWindow &window);

// The shots' files are real, below the tool's own HOME, but every shot shows
// that HOME as a user's ("/home/user"): a shot shows paths a user meets, not
// the tool's temporary folders. userFolder makes and returns a folder below
// that HOME ("图纸/厂区改造").
QString userFolder(const QString &relative);
// Shows `real` (a folder outside that HOME, such as a test harness's
// temporary one) as `shown` in the texts of the shot being made.
void showPathAs(const QString &real, const QString &shown);

} // namespace UiShots
