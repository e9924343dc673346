#include "translation/client/SecretText.h"

#include <utility>

namespace {

// A fresh, unshared copy of the characters.
QString uniqueCopy(QStringView text)
{
    return text.isEmpty() ? QString() : QString(text.data(), text.size());
}

} // namespace

SecretText::SecretText(QStringView text) : m_text(uniqueCopy(text)) {}

SecretText SecretText::adopt(QString &&unique)
{
    SecretText secret;
    secret.m_text = std::move(unique);
    return secret;
}

SecretText SecretText::fromUtf8(QByteArrayView bytes)
{
    return adopt(QString::fromUtf8(bytes));
}

SecretText::SecretText(const SecretText &other) : m_text(uniqueCopy(other.m_text)) {}

SecretText::SecretText(SecretText &&other) noexcept : m_text(std::exchange(other.m_text, QString())) {}

SecretText &SecretText::operator=(const SecretText &other)
{
    if (this != &other) {
        clear();
        m_text = uniqueCopy(other.m_text);
    }
    return *this;
}

SecretText &SecretText::operator=(SecretText &&other) noexcept
{
    if (this != &other) {
        clear();
        m_text = std::exchange(other.m_text, QString());
    }
    return *this;
}

SecretText::~SecretText()
{
    clear();
}

namespace {

template <typename Char>
void zero(const Char *data, qsizetype count)
{
    // volatile keeps the compiler from dropping stores to memory that is
    // about to be freed.
    volatile Char *p = const_cast<volatile Char *>(data);
    for (qsizetype i = 0; i < count; ++i)
        p[i] = 0;
}

} // namespace

void SecretText::overwrite()
{
    // The buffer is never shared, so every copy of the secret is here.
    if (!m_text.isEmpty())
        zero(reinterpret_cast<const char16_t *>(m_text.constData()), m_text.size());
}

void SecretText::wipe(QByteArray &bytes)
{
    if (bytes.capacity() > 0)
        zero(bytes.constData(), bytes.size());
    bytes = QByteArray();
}

void SecretText::wipe(QString &text)
{
    if (text.capacity() > 0)
        zero(reinterpret_cast<const char16_t *>(text.constData()), text.size());
    text = QString();
}

void SecretText::clear()
{
    overwrite();
    m_text = QString();
}

namespace {

// Characters a reply can put inside a copy of the key and still show it on
// the page: blanks and zero-width or other format characters.
bool isInvisibleFiller(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Format;
}

} // namespace

namespace SecretGuard {

bool echoes(QStringView text, QStringView secret)
{
    if (secret.isEmpty() || text.size() < secret.size())
        return false;
    if (text.contains(secret, Qt::CaseSensitive))
        return true;
    // The key is printable ASCII without blanks: with the fillers gone, any
    // spaced-out copy becomes the plain key.
    QString compact;
    compact.reserve(text.size());
    for (const QChar c : text) {
        if (!isInvisibleFiller(c))
            compact.append(c);
    }
    const bool found = compact.contains(secret, Qt::CaseSensitive);
    SecretText::wipe(compact);
    return found;
}

QString redactThenCut(QString text, QStringView secret, qsizetype maxChars)
{
    if (!secret.isEmpty()) {
        static const QString kRemoved = QStringLiteral("[key removed]");
        text.replace(secret.data(), secret.size(), kRemoved.constData(), kRemoved.size(), Qt::CaseSensitive);
    }
    if (maxChars >= 0 && text.size() > maxChars) {
        text.truncate(maxChars);
        text.append(QChar(0x2026));
    }
    return text;
}

} // namespace SecretGuard
