/*
 * Takes the endpoint and key of a model call from the command line and environment, checks them,
 * and hands them on. read() must succeed first; lease() may then copy the key out, and applyTo()
 * comes last because it wipes the key the others share.
 */
#include "ModelAccess.h"

#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/SecretText.h"


ToolSupport::ModelAccess::~ModelAccess()
{
    SecretText::wipe(m_key);
}

bool ToolSupport::ModelAccess::read(const QString &endpoint, const QString &keyEnv, QString *error)
{
    m_endpoint = QUrl(endpoint, QUrl::StrictMode);
    if (!m_endpoint.isValid() || m_endpoint.scheme() != QLatin1String("https") || m_endpoint.host().isEmpty()) {
        *error = QStringLiteral("--endpoint must be an https URL");
        return false;
    }
    // A second read() would otherwise drop the earlier key's bytes without clearing them.
    SecretText::wipe(m_key);
    m_key = qgetenv(keyEnv.toLocal8Bit().constData());
    // A view into m_key, not a copy, so there is no further buffer to wipe.
    const QByteArrayView trimmedKey = QByteArrayView(m_key).trimmed();
    if (trimmedKey.isEmpty()) {
        *error = QStringLiteral("environment variable %1 holds no key").arg(keyEnv);
        return false;
    }
    if (!DeepSeekTranslator::isAcceptableApiKey(trimmedKey)) {
        *error = QStringLiteral("environment variable %1 holds a key with characters other than printable ASCII").arg(keyEnv);
        return false;
    }
    return true;
}

void ToolSupport::ModelAccess::applyTo(DeepSeekTranslator *translator)
{
    translator->setApiUrl(m_endpoint.toString());
    QString keyText = QString::fromUtf8(m_key);
    translator->setApiKey(keyText);
    // The conversion to QString made a second copy of the key, which has to be wiped as well as
    // m_key.
    SecretText::wipe(keyText);
    SecretText::wipe(m_key);
}

DeepSeekCredentialSnapshot ToolSupport::ModelAccess::lease(const QDateTime &expiresAt) const
{
    DeepSeekCredentialSnapshot snapshot;
    // toByteArray() copies the bytes, so the lease keeps its key when m_key is wiped later.
    snapshot.apiKey = QByteArrayView(m_key).trimmed().toByteArray();
    snapshot.chatCompletionsUrl = m_endpoint;
    snapshot.expiresAt = expiresAt;
    snapshot.accountScope = QStringLiteral("local");
    snapshot.generation = 1;
    return snapshot;
}
