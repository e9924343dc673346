// libFuzzer target: the update manifest reader on any bytes, checking the
// promises the update check relies on: a refusal carries its kind and no
// manifest, an accepted manifest has a valid version, an approved page, the
// size limits of its texts and an installer only with an approved link and
// a 32-byte digest; versions compare antisymmetrically.

#include "app/update/AppUpdateManifest.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace TelvoUpdate;
    static const BuildSettings settings = BuildSettings::defaults();
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const AppUpdateManifestParseResult result = parseAppUpdateManifest(body, settings);
    check(result.ok == (result.error == AppUpdateManifestError::None));
    if (!result.ok) {
        check(result.manifest == AppUpdateManifest{});
        check(result.error == AppUpdateManifestError::ServiceError || !result.errorMessage.isEmpty());
        return 0;
    }
    const AppUpdateManifest &m = result.manifest;
    check(result.errorMessage.isEmpty());
    check(isValidAppVersion(m.version) && m.version == m.version.trimmed());
    check(m.minimumVersion.isEmpty() || isValidAppVersion(m.minimumVersion));
    check(m.title.size() <= 120 && m.summary.size() <= 2000 && m.releaseNotes.size() <= 30);
    for (const QString &note : m.releaseNotes)
        check(!note.isEmpty() && note.size() <= 500 && !note.front().isSpace());
    check(isApprovedDownloadPage(m.updatePageUrl, settings));
    if (m.installer) {
        check(isApprovedInstallerUrl(m.installer->url, settings));
        check(m.installer->sha256.size() == 32 && m.installer->version == m.version);
    }

    check(compareAppVersions(m.version, m.version) == 0);
    const QString other = m.minimumVersion.isEmpty() ? m.title : m.minimumVersion;
    const std::optional<int> forward = compareAppVersions(m.version, other);
    const std::optional<int> backward = compareAppVersions(other, m.version);
    check(forward.has_value() == backward.has_value());
    check(!forward || *forward == -*backward);
    check(!isMandatoryUpdate(m, other) || isUpdateAvailable(m, other));
    return 0;
}
