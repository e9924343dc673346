#pragma once

#include <functional>

class QNetworkReply;
class QObject;

// Waits of the tests on events, never on time: the suite runs with every core
// busy.
namespace TestSupport {

// The cap of every wait for an event: long enough for a machine with every
// core busy, so that only a missing event ends a wait.
constexpr int kEventWaitMs = 60000;

// Runs the event loop until `idle` holds on two passes in a row (so that what
// the last answer queued has run too); false when timeoutMs pass first.
bool waitUntilQuiet(const std::function<bool()> &idle, int timeoutMs = kEventWaitMs);

// True when every network reply made below `owner` (its network access
// manager) has finished, its finished handlers run. A reply `heldOpen`
// accepts (one a stand-in holds on purpose) counts as finished.
bool networkIdle(const QObject *owner, const std::function<bool(const QNetworkReply *)> &heldOpen = {});

} // namespace TestSupport
