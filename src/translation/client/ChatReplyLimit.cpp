#include "translation/client/ChatReplyLimit.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace ChatReplyLimit {

namespace {

// Reply bytes held by Qt between two reads.
constexpr qint64 kReadChunkBytes = 1 << 20;

} // namespace

void collectBody(QNetworkReply *reply, QByteArray *body, std::function<void()> tooLarge)
{
    // The body is drained as it comes, through a bounded buffer, and refused
    // past the limit: an endless reply must not exhaust the memory.
    reply->setReadBufferSize(kReadChunkBytes);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > kMaxReplyBytes)
            tooLarge();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [body, reply, tooLarge] {
        *body += reply->readAll();
        if (body->size() > kMaxReplyBytes) {
            *body = QByteArray();
            tooLarge();
        }
    });
}

bool isAcceptableKey(QStringView key)
{
    return !key.isEmpty()
        && std::all_of(key.begin(), key.end(), [](QChar c) { return c.unicode() >= 0x21 && c.unicode() <= 0x7e; });
}

bool isAcceptableKey(QByteArrayView key)
{
    return !key.isEmpty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

} // namespace ChatReplyLimit
