#pragma once

#include "records/DeepSeekCredentialSnapshot.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

class DeepSeekTranslator;

namespace ToolSupport {

// The model endpoint (https only) and API key of a subcommand that calls the
// model. The key is read only from the environment variable named on the
// command line, never from the command line itself, and is wiped once handed
// to a translator or when this goes out of scope.
class ModelAccess
{
public:
    ModelAccess() = default;
    ~ModelAccess();
    ModelAccess(const ModelAccess &) = delete;
    ModelAccess &operator=(const ModelAccess &) = delete;

    // A blank key, or one with characters other than printable ASCII (which
    // could inject headers), is refused. Errors come without the subcommand's prefix.
    bool read(const QString &endpoint, const QString &keyEnv, QString *error);
    // Sets the translator's URL and key, then wipes the key.
    void applyTo(DeepSeekTranslator *translator);
    // The endpoint and key as a lease for the records that carry one (PDF
    // tasks); the caller wipes its key. Call before applyTo.
    DeepSeekCredentialSnapshot lease(const QDateTime &expiresAt) const;

private:
    QUrl m_endpoint;
    QByteArray m_key;
};

} // namespace ToolSupport
