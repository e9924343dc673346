#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class MainWindow;
class QTemporaryDir;

namespace E2e {

struct Standins;

// The application in a child process of its own (the program e2e-child),
// with its own HOME, XDG folders and keychain identifier, so that a test can
// end it with SIGKILL and start it again on the same folders. The child runs
// runApplication against the test's stand-ins and speaks JSON lines: it
// reports its state and every modal widget on stdout, and takes commands on
// stdin.
//
// The child's folders outlive its process: a second start() of the same
// object, or of another object given the same home, is the restart.
class ChildApplication : public QObject
{
    Q_OBJECT

public:
    // `home`: the folder holding the child's HOME, XDG folders and TMPDIR
    // (made when missing). `keychainProgram` names its keychain entries.
    ChildApplication(const Standins &standins, const QString &home, const QString &keychainProgram,
                     QObject *parent = nullptr);
    ~ChildApplication() override;

    // A setting the child stores before its window is built, at every start.
    void setSetting(const QString &key, const QString &value);
    bool start(QString *error);
    bool isRunning() const;
    qint64 processId() const;
    // SIGKILL, then waits for the end.
    void kill();
    // Asks the window to close and waits for the process; false when it did
    // not end within `timeoutMs` (it is then killed).
    bool closeAndWait(int timeoutMs, int *exitCode = nullptr);

    // Commands, see e2e-child.
    void send(const QJsonObject &command);
    // Clicks the button with this text in the modal widget open now.
    void answer(const QString &buttonText);
    void signIn();

    // The last state the child reported (empty before the window shows):
    // "signedIn", "account", "documentMode", "drawingLog", "documentLog",
    // "drawingTasks"/"documentTasks" (rows of id, file, state, progress,
    // stage), "drawingOutput"/"documentOutput", "cadRunActive", "documentUnfinished", "activeTasks",
    // "updateCheckRunning", "overlay" (visible, tone, title, subtitle, total,
    // succeeded, failed, processed), "drawingStart"/"documentStart".
    QJsonObject state() const { return m_state; }
    QString drawingLog() const;
    QString documentLog() const;
    bool overlayVisible() const;
    QJsonObject overlay() const;
    // Every modal widget the child reported, in order: className, objectName,
    // title, text, informative, buttons.
    QList<QJsonObject> modals() const { return m_modals; }
    // The modal open now, empty when none.
    QJsonObject openModal() const { return m_openModal; }
    // The tasks whose charge was settled, in order.
    QStringList settledTasks() const { return m_settledTasks; }
    // Command failures the child reported, and its standard error.
    QStringList errors() const { return m_errors; }
    QByteArray standardError() const { return m_stderr; }
    QString describe() const;

private:
    void readLines();

    const Standins &m_standins;
    QString m_home;
    QString m_keychainProgram;
    QStringList m_settingArguments;
    QProcess *m_process = nullptr;
    QByteArray m_buffer;
    QByteArray m_stderr;
    QJsonObject m_state;
    QList<QJsonObject> m_modals;
    QJsonObject m_openModal;
    QStringList m_errors;
    QStringList m_settledTasks;
};

// The driver inside e2e-child: polls the window's state and the modal
// widgets, writes them as JSON lines to stdout, and runs the commands read
// from stdin. Starts once the window is shown.
class ChildDriver : public QObject
{
    Q_OBJECT

public:
    explicit ChildDriver(MainWindow &window);

private:
    void poll();
    void readCommands();
    void run(const QJsonObject &command);
    QJsonObject collectState() const;
    void write(const QJsonObject &line);

    MainWindow &m_window;
    QByteArray m_input;
    QPointer<QWidget> m_lastModal;
    bool m_modalOpen = false;
    QJsonObject m_lastState;
};

} // namespace E2e
