/*
 * Derives a settings key from an account id and opens the settings store that such keys are used
 * with.
 */
#include "commerce/services/LocalAccountSettings.h"

#include <QCryptographicHash>
#include <QSettings>

namespace TelvoCommerce {

QString hashedAccountKey(const QString &account)
{
    // Trimming comes before hashing, so " a1 " and "a1" give the same key.
    const QString trimmed = account.trimmed();
    if (trimmed.isEmpty())
        return {};
    return QString::fromLatin1(QCryptographicHash::hash(trimmed.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::unique_ptr<QSettings> openLocalSettings(const QString &path)
{
    if (path.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

} // namespace TelvoCommerce
