/*
 * Lets a test wait until the event loop has settled, with a check for unfinished network replies
 * that can serve as the idle test.
 */
#include "EventWait.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QTest>

#include <algorithm>

namespace TestSupport {

bool waitUntilQuiet(const std::function<bool()> &idle, int timeoutMs)
{
    int quietPasses = 0;
    return QTest::qWaitFor(
        [&] {
            QCoreApplication::processEvents();
            // A single busy pass resets the count, since handling events may start new work.
            quietPasses = idle() ? quietPasses + 1 : 0;
            return quietPasses >= 2;
        },
        timeoutMs);
}

bool networkIdle(const QObject *owner, const std::function<bool(const QNetworkReply *)> &heldOpen)
{
    const QList<QNetworkReply *> replies = owner->findChildren<QNetworkReply *>();
    return std::all_of(replies.cbegin(), replies.cend(), [&heldOpen](const QNetworkReply *r) {
        // Without a heldOpen callback, every unfinished reply counts as busy.
        return r->isFinished() || (heldOpen && heldOpen(r));
    });
}

} // namespace TestSupport
