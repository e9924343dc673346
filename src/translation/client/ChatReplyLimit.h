#pragma once

// What both chat-completions clients (drawings and office documents, PDF)
// accept from the service and send to it: a bounded reply and a key that
// fits one header line.

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <functional>

class QNetworkReply;

namespace ChatReplyLimit {

// The largest reply body read. A larger one is refused and never asked
// again: a service that sent it once sends it again.
inline constexpr qint64 kMaxReplyBytes = qint64(16) << 20;

// Reads `reply`'s body into `*body` as it arrives, through a read buffer of
// 1 MiB. A declared Content-Length above the limit, or a body that grows past
// it, empties `*body` and calls `tooLarge`, which must abort the reply; both
// stay alive until the reply is done.
void collectBody(QNetworkReply *reply, QByteArray *body, std::function<void()> tooLarge);

// A key that can go into the Authorization header: not empty, printable ASCII
// only (no space, no line break that would start a header of its own).
bool isAcceptableKey(QStringView key);
bool isAcceptableKey(QByteArrayView key);

} // namespace ChatReplyLimit
