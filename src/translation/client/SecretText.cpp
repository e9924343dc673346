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

void SecretText::overwrite()
{
    if (m_text.isEmpty())
        return;
    // The buffer is never shared, so data() does not detach; volatile keeps
    // the compiler from dropping stores to memory that is about to be freed.
    volatile char16_t *p = reinterpret_cast<volatile char16_t *>(m_text.data());
    for (qsizetype i = 0, n = m_text.size(); i < n; ++i)
        p[i] = 0;
}

void SecretText::clear()
{
    overwrite();
    m_text = QString();
}
