#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// A secret (the API key) in a buffer that is never shared: every copy owns its
// own characters and overwrites them with U+0000 when it is cleared, replaced
// or destroyed. An implicitly shared QString would keep the original bytes
// alive in any copy the wipe cannot reach. There is deliberately no
// conversion to QString and no debug output, so it cannot end up in a log.
class SecretText
{
public:
    SecretText() = default;
    // The text is copied; the caller's string is not touched.
    explicit SecretText(QStringView text);
    // The bytes are decoded as UTF-8.
    static SecretText fromUtf8(QByteArrayView bytes);

    SecretText(const SecretText &other);
    SecretText(SecretText &&other) noexcept;
    SecretText &operator=(const SecretText &other);
    SecretText &operator=(SecretText &&other) noexcept;
    ~SecretText();

    bool isEmpty() const { return m_text.isEmpty(); }
    qsizetype size() const { return m_text.size(); }
    // Read access for the code that must use the secret (the Authorization
    // header); valid while this object lives and is not changed.
    QStringView view() const { return m_text; }
    bool operator==(const SecretText &other) const { return m_text == other.m_text; }

    // Overwrites every character with U+0000 and empties the secret.
    void clear();

    // Overwrites every character with U+0000 in place, keeping the length.
    void overwrite();

    // Overwrite a temporary copy of a secret in place, then empty it. The
    // buffer is written even when shared, so every copy of it is wiped; data
    // the array does not own (fromRawData) is left alone.
    static void wipe(QByteArray &bytes);
    static void wipe(QString &text);

private:
    // Takes over a string that no one else refers to.
    static SecretText adopt(QString &&unique);

    QString m_text;
};

// Texts a service controls (replies, error messages) checked against the key
// it was sent, the same way for every chat client.
namespace SecretGuard {

// Whether `text` repeats `secret` (so also "Bearer <secret>"), also with
// white space or invisible format characters put inside it. An empty secret
// is never echoed.
bool echoes(QStringView text, QStringView secret);

// `text` with every copy of `secret` replaced by "[key removed]", then cut to
// `maxChars` characters with an ellipsis after the cut. The order matters: a
// cut made first could split a copy of the key, and the part before the cut
// would no longer match and stay.
QString redactThenCut(QString text, QStringView secret, qsizetype maxChars);

} // namespace SecretGuard
