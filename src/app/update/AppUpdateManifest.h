#pragma once

#include "product/BuildSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The stateless rules of the update check: the update service's reply read
// into a manifest, the order of application versions, whether an update is
// available or mandatory, and which links the application may open or
// download from. Free functions without side effects, callable from any
// thread. The one-argument forms use the hosts this build was configured with
// (BuildSettings::defaults()); the window passes the settings it was given.
namespace TelvoUpdate {

// Replies above this size are refused before any JSON parsing.
inline constexpr qsizetype maxManifestBytes = 262144;

// An installer named by the reply: an approved https link to a ".exe" with
// its SHA-256. Carried with the manifest; the dialog offers only the page.
struct AppUpdateInstaller
{
    QUrl url;
    QByteArray sha256; // the 32 raw digest bytes
    QString version;   // the manifest's version

    friend bool operator==(const AppUpdateInstaller &, const AppUpdateInstaller &) = default;
};

struct AppUpdateManifest
{
    QString version;        // trimmed, always a valid version once parsed
    QString minimumVersion; // trimmed; empty when absent or not a valid version
    QString title;          // at most 120 characters
    QString summary;        // at most 2000 characters
    QStringList releaseNotes; // at most 30 entries of at most 500 characters, none empty
    QDateTime publishedAt;  // invalid when absent or unreadable
    QUrl updatePageUrl;     // always an approved download page
    std::optional<AppUpdateInstaller> installer;
    bool mandatory = false;
    bool forced = false;

    friend bool operator==(const AppUpdateManifest &, const AppUpdateManifest &) = default;
};

// Why a reply was refused; the text the user sees is errorMessage.
enum class AppUpdateManifestError {
    None,
    TooLarge,         // "更新清单超过允许大小。"
    InvalidData,      // "更新服务返回了无效数据。"
    ServiceError,     // the envelope's "message", or "更新服务返回业务错误。"
    MissingVersion,   // "更新清单缺少版本号。"
    InvalidVersion,   // "更新清单中的版本号格式无效。"
};

struct AppUpdateManifestParseResult
{
    bool ok = false;
    QString errorMessage;        // Chinese, empty when ok
    AppUpdateManifest manifest;  // meaningful only when ok
    AppUpdateManifestError error = AppUpdateManifestError::None;
};

// The text of a reply refused for its size, also used by the window when it
// stops reading a reply that grows past maxManifestBytes.
QString manifestTooLargeMessage();

AppUpdateManifestParseResult parseAppUpdateManifest(const QByteArray &body);
AppUpdateManifestParseResult parseAppUpdateManifest(const QByteArray &body, const BuildSettings &settings);

// -1 left older, 0 equal, 1 left newer; absent when either is not a valid
// version ("v1.2.3-rc.1+build", numeric parts within a signed 32-bit int).
std::optional<int> compareAppVersions(const QString &left, const QString &right);
bool isValidAppVersion(const QString &version);

bool isUpdateAvailable(const AppUpdateManifest &manifest, const QString &currentVersion);
bool isMandatoryUpdate(const AppUpdateManifest &manifest, const QString &currentVersion);

// https on the product web site's bare domain or its www form.
bool isApprovedDownloadPage(const QUrl &url);
bool isApprovedDownloadPage(const QUrl &url, const BuildSettings &settings);
// An approved page or the installer download host; https, port 443, no user
// info or fragment, a path ending in ".exe".
bool isApprovedInstallerUrl(const QUrl &url);
bool isApprovedInstallerUrl(const QUrl &url, const BuildSettings &settings);

// https://www.<product domain>/download.html, the page used when a reply names
// none that is approved.
QUrl productDownloadPage(const BuildSettings &settings);

} // namespace TelvoUpdate
