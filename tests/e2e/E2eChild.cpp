/*
 * Runs the application in a second process and drives it over its standard streams, one JSON
 * object per line. In the parent, ChildApplication starts the program, writes commands to its
 * stdin and folds the event lines from its stdout into the last state, the modal history, the
 * settled tasks and the errors. In the child, ChildDriver works inside the window's event loop: a
 * notifier turns stdin lines into commands, and a timer reports what changed in the window.
 * Commands get no reply on success, so a caller sends one and then watches the reported state
 * while the parent's event loop runs.
 */
#include "E2eChild.h"

#include "E2eHarness.h"

#include "app/window/MainWindow.h"
#include "billing/control/TranslationBillingController.h"
#include "commerce/services/AccountService.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceCoordinator.h"
#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/TaskActivityGuard.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace E2e {

namespace {

// Compact JSON escapes line breaks inside strings, so the newline added here is the only one in
// the message. Both readers rely on that when they split their buffers at '\n'.
QByteArray jsonLine(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Matches the property as well as the caption, so another button with the same text is not taken.
// Null when none fits; run() checks for that before it clicks.
QPushButton *segmentButton(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->property("translationSegmentButton").toBool() && button->text() == text)
            return button;
    }
    return nullptr;
}

TranslationPageView *documentPageView(MainWindow &window)
{
    return window.documentView()->findChild<TranslationPageView *>();
}

// One object per table row, in table order. The id comes from the user data of column 0, not from
// its visible text, and a cell without an item gives an empty string instead of a crash.
QJsonArray taskRows(TranslationTaskPanel *panel)
{
    QJsonArray rows;
    QTableWidget *table = panel->taskTable();
    const auto text = [table](int row, int column) {
        const QTableWidgetItem *item = table->item(row, column);
        return item ? item->text() : QString();
    };
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *id = table->item(row, 0);
        rows.append(QJsonObject{{QStringLiteral("id"), id ? id->data(Qt::UserRole).toString() : QString()},
                                {QStringLiteral("file"), text(row, 1)},
                                {QStringLiteral("state"), text(row, 2)},
                                {QStringLiteral("progress"), text(row, 3)},
                                {QStringLiteral("stage"), text(row, 4)}});
    }
    return rows;
}

QJsonObject buttonState(const QPushButton *button)
{
    return QJsonObject{{QStringLiteral("text"), button->text()}, {QStringLiteral("enabled"), button->isEnabled()}};
}

// Selects by item data, not by visible text. A missing combo box and an unknown value both end as
// index -1, which returns false and leaves the selection as it was.
bool selectData(QComboBox *combo, const QVariant &value)
{
    const int index = combo ? combo->findData(value) : -1;
    if (index < 0)
        return false;
    combo->setCurrentIndex(index);
    return true;
}

} // namespace

// The parent's side

ChildApplication::ChildApplication(const Standins &standins, const QString &home, const QString &keychainProgram,
                                   QObject *parent)
    : QObject(parent), m_standins(standins), m_home(home), m_keychainProgram(keychainProgram)
{
}

// Ends a child that still runs, so that it does not outlive the test object that drives it.
ChildApplication::~ChildApplication()
{
    if (isRunning())
        kill();
}

// Takes effect at the next start(), since the arguments are only read there. The child splits at
// the first '=', so the value may hold more of them: "a" with "b=c" travels as "a=b=c" and is
// stored as "b=c". A key set twice is passed twice and the later value wins, as the child stores
// them in order.
void ChildApplication::setSetting(const QString &key, const QString &value)
{
    m_settingArguments << QStringLiteral("--setting") << key + QLatin1Char('=') + value;
}

// Returns once the process has started, which is earlier than the window's first state report.
// `error` must not be null; it is written only on failure.
bool ChildApplication::start(QString *error)
{
    if (isRunning()) {
        *error = QStringLiteral("the child is running");
        return false;
    }
    // A restart gets a new QProcess, and deleting the old one also drops its connections.
    // Everything recorded from the earlier run is cleared, half a line in m_buffer included, so
    // that old events cannot pass for new ones. The settings are kept.
    delete m_process;
    m_process = new QProcess(this);
    m_buffer.clear();
    m_stderr.clear();
    m_state = {};
    m_openModal = {};
    m_modals.clear();
    m_errors.clear();
    m_settledTasks.clear();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each folder is named after its variable: with the home "/t/a" the child gets HOME=/t/a/HOME
    // and TMPDIR=/t/a/TMPDIR. The paths depend on m_home alone, so a restart finds the files the
    // killed process left.
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
        const QString path = m_home + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(path);
        env.insert(QString::fromLatin1(name), path);
    }
    // The offscreen platform lets the window run without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ZVK_COMMERCE_APP_KEY"), m_standins.commerce->appKey());
    m_process->setProcessEnvironment(env);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &ChildApplication::readLines);
    connect(m_process, &QProcess::readyReadStandardError, this,
            [this] { m_stderr += m_process->readAllStandardError(); });
    // Options and values go in pairs, as the child's main() rejects an option without a value. The
    // settings come last, already paired by setSetting().
    m_process->start(TestSupport::binDir() + QStringLiteral("/e2e-child"),
                     QStringList{QStringLiteral("--base-url"), m_standins.commerce->baseUrl().toString(),
                                 QStringLiteral("--ca-file"), CommerceStandin::caCertificateFile(),
                                 QStringLiteral("--keychain-program"), m_keychainProgram}
                         + m_settingArguments);
    if (!m_process->waitForStarted(30000)) {
        *error = m_process->errorString();
        return false;
    }
    return true;
}

// A process that is still starting counts as running too.
bool ChildApplication::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 ChildApplication::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// SIGKILL cannot be caught, so the child gets no chance to save or tidy up. The wait collects the
// ended process; without it isRunning() could still be true and a start() right after would be
// refused.
void ChildApplication::kill()
{
    if (!isRunning())
        return;
    ::kill(pid_t(m_process->processId()), SIGKILL);
    m_process->waitForFinished(30000);
}

// Needs an earlier start(), as m_process is used directly. The wait gives false on a timeout and
// also when the process had already ended before the call. If the window asks something while
// closing, nobody answers during this wait.
bool ChildApplication::closeAndWait(int timeoutMs, int *exitCode)
{
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("close")}});
    if (!m_process->waitForFinished(timeoutMs)) {
        kill();
        return false;
    }
    // Takes the lines written just before the exit, so that a last settlement or state is not
    // lost.
    readLines();
    // A crash is reported as -1, because the exit code means nothing after one.
    if (exitCode)
        *exitCode = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    return true;
}

// A command to a child that is not running is dropped without an error. Otherwise the write is
// only queued here, and a failure comes back later as an "error" event.
void ChildApplication::send(const QJsonObject &command)
{
    if (isRunning())
        m_process->write(jsonLine(command));
}

// The child looks up the modal when the command runs, not when it is sent. Wait for openModal() to
// show the expected box first, or the click may meet another box or none.
void ChildApplication::answer(const QString &buttonText)
{
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("click")}, {QStringLiteral("text"), buttonText}});
}

void ChildApplication::signIn()
{
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("sign-in")}});
}

QString ChildApplication::drawingLog() const
{
    return m_state.value(QStringLiteral("drawingLog")).toString();
}

QString ChildApplication::documentLog() const
{
    return m_state.value(QStringLiteral("documentLog")).toString();
}

QJsonObject ChildApplication::overlay() const
{
    return m_state.value(QStringLiteral("overlay")).toObject();
}

bool ChildApplication::overlayVisible() const
{
    return overlay().value(QStringLiteral("visible")).toBool();
}

// One arg() call fills all the places at once, so a "%1" inside a log is not taken for a
// placeholder. Only the last 4000 bytes of stderr are shown.
QString ChildApplication::describe() const
{
    QStringList modalLines;
    for (const QJsonObject &modal : m_modals)
        modalLines << QString::fromUtf8(QJsonDocument(modal).toJson(QJsonDocument::Compact));
    return QStringLiteral("errors: %1\nmodals:\n%2\ndrawing log:\n%3\ndocument log:\n%4\nstderr (tail):\n%5")
        .arg(m_errors.join(QLatin1Char('\n')), modalLines.join(QLatin1Char('\n')), drawingLog(), documentLog(),
             QString::fromUtf8(m_stderr.right(4000)));
}

// Output arrives in chunks that need not end at a line, so the rest after the last newline waits
// in m_buffer. For example '{"event":"modal-clo' does nothing until 'sed"}' and a newline follow.
// A line that is not a JSON object parses to an empty one, matches no event and is skipped, so
// other output on stdout does no harm.
void ChildApplication::readLines()
{
    m_buffer += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QJsonObject line = QJsonDocument::fromJson(m_buffer.left(end)).object();
        m_buffer.remove(0, end + 1);
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("state")) {
            // Each report is a full snapshot and replaces the last one; nothing is merged.
            m_state = line.value(QStringLiteral("state")).toObject();
        } else if (event == QLatin1String("modal")) {
            // The open modal is cleared when it closes, while its entry in m_modals stays as
            // history.
            m_openModal = line.value(QStringLiteral("modal")).toObject();
            m_modals.append(m_openModal);
        } else if (event == QLatin1String("modal-closed")) {
            m_openModal = {};
        } else if (event == QLatin1String("settled")) {
            m_settledTasks << line.value(QStringLiteral("taskId")).toString();
        } else if (event == QLatin1String("error")) {
            m_errors << line.value(QStringLiteral("message")).toString();
        }
    }
}

// The child's side

ChildDriver::ChildDriver(MainWindow &window) : QObject(&window), m_window(window)
{
    // The notifier reports stdin from the event loop, also from the nested loop of an open dialog.
    // That is how a "click" command reaches a box whose exec() has not returned.
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ChildDriver::readCommands);
    // Every settled task, the recovered charges of a resumed run included.
    for (auto *billing : window.findChildren<TelvoApp::TranslationBillingController *>()) {
        // Connects only the controllers that exist below the window at this moment, so the driver
        // has to be made after them.
        connect(billing, &TelvoApp::TranslationBillingController::taskSettlementFinished, this,
                [this](const QString &taskId, const TelvoCommerce::BillingSettlement &settlement) {
                    write(QJsonObject{{QStringLiteral("event"), QStringLiteral("settled")},
                                      {QStringLiteral("taskId"), taskId},
                                      {QStringLiteral("status"), settlement.status}});
                });
    }
    auto *timer = new QTimer(this);
    // Changes that come and go between two ticks are not reported, such as a box open for less
    // than 50 ms.
    timer->setInterval(50);
    connect(timer, &QTimer::timeout, this, &ChildDriver::poll);
    timer->start();
}

// stdout to a pipe is buffered in blocks, so without the flush the parent would get its lines late
// and in bursts.
void ChildDriver::write(const QJsonObject &line)
{
    const QByteArray bytes = jsonLine(line);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void ChildDriver::readCommands()
{
    char chunk[4096];
    // Called only when stdin is readable, so the read does not block. What exceeds 4096 bytes
    // makes the notifier fire again, and an unfinished line waits in m_input.
    const ssize_t read = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // Zero means end of file. The descriptor then stays readable, so an enabled notifier would
    // fire over and over until the event loop ends.
    if (read <= 0) {
        // The parent is gone: nobody drives this run any more.
        if (auto *notifier = qobject_cast<QSocketNotifier *>(sender()))
            notifier->setEnabled(false);
        QCoreApplication::exit(3);
        return;
    }
    m_input.append(chunk, read);
    qsizetype end;
    while ((end = m_input.indexOf('\n')) >= 0) {
        // A line that does not parse becomes an empty object, which run() reports as an unknown
        // command.
        const QJsonObject command = QJsonDocument::fromJson(m_input.left(end)).object();
        m_input.remove(0, end + 1);
        // Out of the notifier's call: a command may open a nested event loop.
        QTimer::singleShot(0, this, [this, command] { run(command); });
    }
}

// Carries out one command. Success writes nothing and shows only in the next state or modal event;
// a failure writes an "error" event that begins with the command's name, such as "start: the start
// button is disabled".
void ChildDriver::run(const QJsonObject &command)
{
    const QString name = command.value(QStringLiteral("cmd")).toString();
    const auto fail = [this, &name](const QString &message) {
        write(QJsonObject{{QStringLiteral("event"), QStringLiteral("error")},
                          {QStringLiteral("message"), QString(name + QStringLiteral(": ") + message)}});
    };
    const auto text = [&command](const char *key) { return command.value(QLatin1String(key)).toString(); };
    QWidget *modal = QApplication::activeModalWidget();

    if (name == QLatin1String("click")) {
        if (!UiTest::clickButton(modal, text("text")))
            fail(QStringLiteral("no button \"%1\" in the open modal").arg(text("text")));
    } else if (name == QLatin1String("sign-in")) {
        // The object name is checked first, so that the demo account is not typed into some other
        // dialog.
        if (!modal || modal->objectName() != QLatin1String("commerceAuthDialog"))
            fail(QStringLiteral("no sign-in dialog open"));
        else
            signInAsDemo(modal);
    } else if (name == QLatin1String("document-folder")) {
        // The document mode, a folder, its languages and write mode.
        QPushButton *documents = segmentButton(&m_window, QStringLiteral("文档"));
        QPushButton *folders = segmentButton(&m_window, QStringLiteral("文件夹"));
        if (!documents || !folders)
            return fail(QStringLiteral("no segment buttons"));
        documents->click();
        folders->click();
        DocumentTranslationPage *page = m_window.documentView();
        page->setInputPath(text("path"));
        bool ok = selectData(page->findChild<QComboBox *>(QStringLiteral("sourceLanguageSelector")), text("source"));
        // The call stands before "&& ok", so every selector is set even when an earlier one
        // failed.
        ok = selectData(page->findChild<QComboBox *>(QStringLiteral("targetLanguageSelector")), text("target")) && ok;
        ok = selectData(page->findChild<QComboBox *>(QStringLiteral("documentWriteMode")),
                        command.value(QStringLiteral("mode")).toInt()) && ok;
        // Reads the path back from the page's field, because setInputPath() gives no result that
        // is checked here.
        if (!ok || documentPageView(m_window)->inputPathEdit()->text() != text("path"))
            fail(QStringLiteral("options not taken"));
    } else if (name == QLatin1String("drawing-path")) {
        // The drawing mode, and the path dropped on the window.
        QPushButton *drawings = segmentButton(&m_window, QStringLiteral("图纸"));
        if (!drawings)
            return fail(QStringLiteral("no segment button"));
        drawings->click();
        if (!m_window.handleDroppedPath(text("path")))
            fail(QStringLiteral("the drop was refused"));
    } else if (name == QLatin1String("start")) {
        // Any page other than "document", a missing one included, means the drawing page.
        const bool document = text("page") == QLatin1String("document");
        TranslationPageView *view = document ? documentPageView(m_window) : m_window.drawingView();
        // click() does nothing on a disabled button, so without this check the command would fail
        // silently.
        if (!view->startButton()->isEnabled())
            return fail(QStringLiteral("the start button is disabled"));
        view->startButton()->click();
    } else if (name == QLatin1String("close")) {
        m_window.close();
    } else {
        fail(QStringLiteral("unknown command"));
    }
}

// Compares the modal widget and the window's state with what was last written, and writes only the
// differences. The modal goes first, so a state line never precedes the box found in the same
// tick.
void ChildDriver::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    // A closed box is often deleted at once: the pointer alone cannot tell.
    if (modal != m_lastModal.data() || (!modal && m_modalOpen)) {
        // When one box replaces another between two ticks, only "modal" is written, and the parent
        // overwrites its open modal. When a box is closed and deleted, both pointers are null, and
        // m_modalOpen alone still tells that "modal-closed" is due.
        if (modal) {
            QJsonObject record{{QStringLiteral("className"), QString::fromLatin1(modal->metaObject()->className())},
                               {QStringLiteral("objectName"), modal->objectName()},
                               {QStringLiteral("title"), modal->windowTitle()}};
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                record.insert(QStringLiteral("text"), box->text());
                record.insert(QStringLiteral("informative"), box->informativeText());
            }
            QJsonArray buttons;
            for (const QAbstractButton *button : modal->findChildren<QAbstractButton *>()) {
                // Leaves out hidden buttons and those without a caption, so the list holds texts
                // that can be given to a "click".
                if (button->isVisible() && !button->text().isEmpty())
                    buttons.append(button->text());
            }
            record.insert(QStringLiteral("buttons"), buttons);
            write(QJsonObject{{QStringLiteral("event"), QStringLiteral("modal")}, {QStringLiteral("modal"), record}});
        } else {
            write(QJsonObject{{QStringLiteral("event"), QStringLiteral("modal-closed")}});
        }
        m_lastModal = modal;
        m_modalOpen = modal != nullptr;
    }
    // The state is built anew at every tick, but an idle window sends nothing. The first tick
    // differs from the empty m_lastState and is therefore always written.
    const QJsonObject state = collectState();
    if (state != m_lastState) {
        m_lastState = state;
        write(QJsonObject{{QStringLiteral("event"), QStringLiteral("state")}, {QStringLiteral("state"), state}});
    }
}

// Reads everything from the live widgets and services, so the parent sees what the user would see.
// Values that change constantly do not belong here: each change sends the whole object again, logs
// included.
QJsonObject ChildDriver::collectState() const
{
    TelvoCommerce::AccountService *account = m_window.coordinator()->accountService();
    TranslationPageView *documents = documentPageView(m_window);
    TranslationCompletionDialog *overlay = m_window.completionOverlay();
    const TranslationCompletionReport report = overlay->report();
    const auto *modeTabs = m_window.findChild<QTabWidget *>(QStringLiteral("translationModeTabs"));
    // "signedIn" stays false while the account service is busy, so a parent waiting for it does
    // not act in the middle of a sign-in.
    return QJsonObject{
        {QStringLiteral("signedIn"), account->isAuthenticated() && !account->isBusy()},
        {QStringLiteral("account"), m_window.currentAccountScope()},
        {QStringLiteral("documentMode"), modeTabs && modeTabs->currentWidget() == m_window.documentView()},
        {QStringLiteral("drawingLog"), m_window.drawingView()->taskPanel()->logEdit()->toPlainText()},
        {QStringLiteral("documentLog"), documents->taskPanel()->logEdit()->toPlainText()},
        {QStringLiteral("drawingTasks"), taskRows(m_window.drawingView()->taskPanel())},
        {QStringLiteral("documentTasks"), taskRows(documents->taskPanel())},
        {QStringLiteral("drawingOutput"), m_window.drawingView()->outputPathEdit()->text()},
        {QStringLiteral("documentOutput"), documents->outputPathEdit()->text()},
        {QStringLiteral("drawingProgress"), m_window.drawingView()->taskPanel()->overallProgress()},
        {QStringLiteral("cadRunActive"), m_window.isCadRunActive()},
        {QStringLiteral("documentUnfinished"), m_window.documentView()->hasUnfinishedTranslation()},
        {QStringLiteral("activeTasks"), m_window.activityGuard()->activeTaskCount()},
        {QStringLiteral("updateCheckRunning"), m_window.isAutomaticUpdateCheckRunning()},
        {QStringLiteral("drawingStart"), buttonState(m_window.drawingView()->startButton())},
        {QStringLiteral("documentStart"), buttonState(documents->startButton())},
        {QStringLiteral("overlay"),
         QJsonObject{{QStringLiteral("visible"), overlay->isVisible()},
                     {QStringLiteral("tone"), int(report.tone)},
                     {QStringLiteral("title"), report.title},
                     {QStringLiteral("subtitle"), report.subtitle},
                     {QStringLiteral("total"), report.totalFiles},
                     {QStringLiteral("succeeded"), report.succeededFiles},
                     {QStringLiteral("failed"), report.failedFiles},
                     {QStringLiteral("processed"), report.processedFiles},
                     {QStringLiteral("charged"), report.chargedPoints}}},
    };
}

} // namespace E2e
