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
