/*
 * Keeps a helper program running until its parent closes stdin or a termination signal arrives.
 * Both events reach the event loop through socket notifiers and end in quit. Notifiers and
 * handlers are set up before the announcement is printed, so a parent that has read the line can
 * stop the program at once.
 */
#include "support/StandinProcess.h"

#include "ToolSupport.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions. write is one of them, Qt's quit is
// not.
void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int serveUntilStdinCloses(QCoreApplication &app, const QJsonObject &announcement)
{
    // A signal reaches the event loop through a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("stand-in: socketpair");
        return 1;
    }
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input, &app] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Incoming bytes are dropped; only end of input or an error stops the loop. The notifier
        // is disabled because a closed stdin stays readable and would keep firing.
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });

    ToolSupport::printJsonLine(announcement);
    std::fflush(stdout);
    return app.exec();
}
