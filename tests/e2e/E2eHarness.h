#pragma once

#include "app/run/RunApplication.h"
#include "support/ChatCompletionsServer.h"
#include "support/CommerceStandin.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTimer;
class QWidget;

// The harness of the runs of the whole application in a test process:
// runApplication against the commerce stand-in and the chat-completions
// stand-in, both on threads of their own and trusted through Qt's default SSL
// configuration (process-wide, so the translator's pool threads see it too).
namespace E2e {

// Before the application object: private HOME, XDG folders and TMPDIR; the
// repo's protection rules and CAD dictionary; no legacy glossary import; no
// converter; the converter cache in the temporary folder. Returns the folder.
QString prepareEnvironment();

// The application's organisation, name and version on the application object,
// so that the whole start-up trace goes to one file.
void useApplicationNames();

// Both stand-ins, the commerce one leasing the chat one's endpoint. Start
// once the application object exists.
struct Standins
{
    ChatCompletionsServer chat;
    std::unique_ptr<CommerceStandin> commerce;

    bool start(QString *error);
    // The request paths the commerce stand-in saw (below its prefix, no query).
    QStringList commercePaths() const;
};

// A run pointed at the stand-ins, as the program itself.
ApplicationRunConfig configFor(const Standins &standins, const QString &keychainId);

// The start-up trace: its events (time stamps cut off) written after mark().
class TraceReader
{
public:
    TraceReader();
    void mark();
    QStringList events() const;

private:
    qint64 m_offset = 0;
};

// Bounded steps on a timer, for use inside the event loop: each step waits
// until its condition holds, then runs its action and hands over to the
// next. A step that waits longer than its limit records a failure and ends
// the event loop with code 99, so a run never hangs.
class Driver : public QObject
{
    Q_OBJECT

public:
    explicit Driver(QObject *parent = nullptr);

    void step(const QString &name, std::function<bool()> ready, std::function<void()> action = {},
              int timeoutMs = 15000);
    void start();
    QStringList failures() const { return m_failures; }
    bool done() const { return m_next >= m_steps.size(); }

private:
    struct Step
    {
        QString name;
        std::function<bool()> ready;
        std::function<void()> action;
        int timeoutMs;
    };

    void poll();

    QTimer *m_timer;
    QList<Step> m_steps;
    qsizetype m_next = 0;
    qint64 m_stepStartedMs = 0;
    QStringList m_failures;
};

// Fills in and submits the sign-in dialog as the stand-in's demo user.
void signInAsDemo(QWidget *dialog);

// The visible top-level widget with this object name, or null.
QWidget *visibleTopLevel(const QString &objectName);

} // namespace E2e
