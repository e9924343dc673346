#pragma once

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace zvk::files {

// Copies `source` to `destination` through a save file in 1 MiB pieces: the
// destination changes only when the copy is complete. `progress` gets
// (bytes copied, source size) after each piece; false cancels the copy
// ("Writing cancelled."). On failure `error` (may be null) gets the reason.
inline bool copyFileCommitted(const QString &source, const QString &destination, QString *error,
                              const std::function<bool(qint64, qint64)> &progress = {})
{
    constexpr qint64 pieceBytes = 1048576;
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(in.errorString());
    QSaveFile out(destination);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        return fail(out.errorString());
    const qint64 size = in.size();
    QByteArray buffer(pieceBytes, Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        const qint64 got = in.read(buffer.data(), pieceBytes);
        if (got < 0) {
            out.cancelWriting();
            return fail(in.errorString());
        }
        if (got == 0)
            break;
        if (out.write(buffer.constData(), got) != got) {
            const QString text = out.errorString();
            out.cancelWriting();
            return fail(text);
        }
        copied += got;
        if (progress && !progress(copied, size)) {
            out.cancelWriting();
            return fail(QStringLiteral("Writing cancelled."));
        }
    }
    if (!out.commit())
        return fail(out.errorString());
    return true;
}

} // namespace zvk::files
