#pragma once

#include <QString>

#include <memory>

class QSettings;

namespace TelvoCommerce {

// The settings key of an account: lower-case hexadecimal SHA-256 of the trimmed
// id, so the settings never hold the account itself. Empty for a blank id.
QString hashedAccountKey(const QString &account);

// An INI file at path, or the application's default settings when path is empty.
std::unique_ptr<QSettings> openLocalSettings(const QString &path);

} // namespace TelvoCommerce
