#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QTimer;
class QWidget;

// Helpers of the widget tests and of the screenshot tool. A library of its
// own so that tests without widgets link none of this.
namespace UiTest {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR at a
// fresh folder kept until the process ends. Call before the application
// object exists. Returns the folder.
QString isolateEnvironment();

// Routes "https" and "file" links to a recorder, so that nothing starts a
// browser or a file manager. Call once the application object exists.
void installUrlHandlers();
QList<QUrl> openedUrls();
void clearOpenedUrls();

// Sets every timer below `root` (the root too, when it is one) to `ms`.
// Returns how many timers were changed.
int shortenTimers(QObject *root, int ms = 1);

// Widgets whose text does not fit: every visible QLabel and QAbstractButton
// with text gets at least its size hint (a word-wrapped label: the height
// its width needs). A widget carrying the property "zvkElided" = true is
// skipped: it elides by design. One line per offender.
QStringList textFitProblems(QWidget *root);

// Labels below `root` that may render their text as markup (any text format
// but Qt::PlainText). A label carrying the property "zvkEscapedMarkup" = true
// is skipped: it builds its markup from escaped texts by design. One line per
// offender.
QStringList richTextProblems(QWidget *root);

// A description of a widget for problem lines: class, object name, text.
QString describe(const QWidget *widget);

// A message box, dialog or other modal widget as the answerer saw it.
struct ModalRecord
{
    QString className;
    QString title;
    QString text;
    QString informativeText;
};

// Answers modal widgets while a test waits in a nested event loop: it polls
// QApplication::activeModalWidget(), records each one, and clicks the button
// whose text is the next queued answer. A modal that comes with no answer
// queued fails the running test, naming its title and text, and is closed.
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    explicit ModalAnswerer(QObject *parent = nullptr);
    ~ModalAnswerer() override;

    // Answers the next modal by clicking the button with this text
    // ("&" accelerators ignored). An empty text closes it with Escape.
    void answer(const QString &buttonText);
    // Calls `action` with the next modal instead of clicking a button.
    void answerWith(std::function<void(QWidget *modal)> action);

    QList<ModalRecord> records() const { return m_records; }
    // Lines naming the modals that came unasked for, or whose button was missing.
    QStringList failures() const { return m_failures; }
    int pendingAnswers() const { return int(m_answers.size()); }

private:
    void poll();

    QTimer *m_timer = nullptr;
    QList<std::function<void(QWidget *)>> m_answers;
    QList<ModalRecord> m_records;
    QStringList m_failures;
    QPointer<QWidget> m_lastAnswered;
};

// Clicks the button below `root` whose text (accelerators ignored) is `text`;
// false when there is none.
bool clickButton(QWidget *root, const QString &text);

} // namespace UiTest
