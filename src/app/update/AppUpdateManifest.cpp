/*
 * Turns an update service reply into a manifest and answers questions about versions and links.
 * Parsing goes from the size limit through the JSON envelope to the innermost payload, whose
 * fields may stand under several key names. A bad envelope or version ends the parse, while a bad
 * optional field falls back to an empty or default value. The version checks share parseVersion,
 * and the link checks share the product domain from the build settings.
 */
#include "app/update/AppUpdateManifest.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

namespace TelvoUpdate {

namespace {

// These limits count UTF-16 units, as QString::size() does, so a character outside the basic plane
// uses up two.
constexpr qsizetype maxTitleChars = 120;
constexpr qsizetype maxSummaryChars = 2000;
constexpr qsizetype maxNoteChars = 500;
constexpr qsizetype maxNotes = 30;

// ok keeps its default of false and the manifest stays empty.
AppUpdateManifestParseResult failure(AppUpdateManifestError error, const QString &message)
{
    AppUpdateManifestParseResult result;
    result.error = error;
    result.errorMessage = message;
    return result;
}

// The first key whose value is a string that is not blank, trimmed.
QString lookupText(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            continue;
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// The first `count` UTF-16 units, without leaving half a surrogate pair at the end.
QString cut(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    QString head = text.left(count);
    // With count 3 and a surrogate pair at indexes 2 and 3, left(3) ends in the pair's first half,
    // which is dropped to leave 2 units. count has to be positive, since back() needs a string
    // that is not empty.
    if (head.back().isHighSurrogate())
        head.chop(1);
    return head;
}

// cut(text.trimmed(), maxChars) of a string element. A long text is decoded
// only as far as its head when the head alone decides the result: decoding
// 30 long notes whole took reading to 2.4x the JSON parse
// (bench/app_update_manifest); the head keeps it under 2x.
QString trimmedCut(const QCborValue &string, qsizetype maxChars)
{
    const QByteArray cbor = string.toCbor();
    QCborStreamReader reader(cbor);
    const qsizetype size = reader.isString() && reader.isLengthKnown() ? reader.currentStringChunkSize() : -1;
    // Decodes the whole string when its length is unknown or does not fit the encoded bytes,
    // because last(size) needs a size within the buffer.
    if (size < 0 || size > cbor.size())
        return cut(string.toString().trimmed(), maxChars);
    // The encoding is a length header followed by the UTF-8 text, so the text is the last size
    // bytes.
    const QByteArrayView utf8 = QByteArrayView(cbor).last(size);
    // For a limit of 500 the head is 4 * (500 + 64) = 2256 bytes. UTF-8 takes at most 4 bytes a
    // character, so that is enough for the limit plus some leading white space.
    const qsizetype headBytes = 4 * (maxChars + 64);
    if (utf8.size() > headBytes) {
        qsizetype end = headBytes;
        // Bytes of the form 10xxxxxx continue a character; stepping back over them keeps the head
        // from ending inside one.
        while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80)
            --end;
        const QString head = QString::fromUtf8(utf8.first(end));
        qsizetype start = 0;
        while (start < head.size() && head[start].isSpace())
            ++start;
        // A non-space at or past the limit: the trimmed text is at least
        // maxChars long and begins where the head does.
        for (qsizetype i = start + maxChars - 1; i < head.size(); ++i) {
            // With two leading spaces and a limit of 500 the scan starts at index 501, the last
            // unit the result would hold.
            if (!head[i].isSpace())
                return cut(head.mid(start), maxChars);
        }
    }
    // Reached for short texts, and for long ones whose head is blank from the limit on: there only
    // the whole text shows where trimming ends.
    return cut(QString::fromUtf8(utf8).trimmed(), maxChars);
}

// The first of the four keys that holds an array or a string supplies the notes, even when nothing
// in it is usable. A key with a value of another type is passed over.
QStringList releaseNotes(const QJsonObject &payload)
{
    QStringList notes;
    for (const char *key : {"releaseNotes", "changelog", "changes", "notes"}) {
        const QJsonValue value = payload.value(QLatin1String(key));
        if (value.isArray()) {
            const QCborArray elements = QCborArray::fromJsonArray(value.toArray());
            for (const QCborValue &element : elements) {
                // The limit counts the notes kept, so blank or non-string elements do not use it
                // up.
                if (notes.size() >= maxNotes)
                    break;
                if (!element.isString())
                    continue;
                const QString note = trimmedCut(element, maxNoteChars);
                if (!note.isEmpty())
                    notes << note;
            }
            return notes;
        }
        if (value.isString()) {
            // A run of semicolons or line breaks splits once, and the full-width semicolon counts
            // like the ASCII one: "a;;b" gives two notes.
            static const QRegularExpression separators(QStringLiteral("[\\r\\n]+|[;；]+"));
            const QStringList pieces = value.toString().split(separators, Qt::SkipEmptyParts);
            for (const QString &piece : pieces) {
                if (notes.size() >= maxNotes)
                    break;
                const QString note = piece.trimmed();
                if (!note.isEmpty())
                    notes << cut(note, maxNoteChars);
            }
            return notes;
        }
    }
    return notes;
}

// Only the JSON value true counts; the string "true" and the number 1 read as false.
bool isTrue(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// The envelope's own refusal text, or the generic one.
AppUpdateManifestParseResult serviceError(const QJsonObject &root)
{
    const QJsonValue message = root.value(QLatin1String("message"));
    return failure(AppUpdateManifestError::ServiceError,
                   message.isString() ? message.toString() : QStringLiteral("更新服务返回业务错误。"));
}

struct ParsedVersion
{
    QList<int> release;
    QString preRelease;
    bool valid = false;
};

// "v1.2.3-rc.1+build" gives the parts 1, 2, 3 and the pre-release "rc.1"; the build text is
// matched but not kept. valid is set last, so an early return leaves the version invalid.
ParsedVersion parseVersion(const QString &text)
{
    static const QRegularExpression grammar(QStringLiteral(
        "^[vV]?(\\d+(?:\\.\\d+)*)(?:-([0-9A-Za-z.-]+))?(?:\\+[0-9A-Za-z.-]+)?$"));
    ParsedVersion version;
    const QRegularExpressionMatch match = grammar.match(text.trimmed());
    if (!match.hasMatch())
        return version;
    const QStringList parts = match.captured(1).split(QLatin1Char('.'));
    for (const QString &part : parts) {
        bool ok = false;
        // The grammar allows any number of digits, so a part such as 4294967296 matches it but
        // fails here and makes the version invalid.
        const int number = part.toInt(&ok, 10);
        if (!ok || number < 0)
            return version;
        version.release << number;
    }
    version.preRelease = match.captured(2);
    version.valid = true;
    return version;
}

int comparePreRelease(const QString &left, const QString &right)
{
    if (left == right)
        return 0;
    // No pre-release text means the finished release, which ranks above its pre-releases:
    // 1.0.0-rc.1 is older than 1.0.0.
    if (left.isEmpty())
        return 1;
    if (right.isEmpty())
        return -1;
    const QStringList leftIds = left.split(QLatin1Char('.'));
    const QStringList rightIds = right.split(QLatin1Char('.'));
    const qsizetype count = std::max(leftIds.size(), rightIds.size());
    for (qsizetype i = 0; i < count; ++i) {
        // When the shared identifiers tie, the shorter list is older: "rc" comes before "rc.1".
        if (i >= leftIds.size())
            return -1;
        if (i >= rightIds.size())
            return 1;
        bool leftNumeric = false;
        bool rightNumeric = false;
        // Numbers compare by value, so "rc.9" comes before "rc.10", which text order would
        // reverse. A number too large for 64 bits is treated as text.
        const qulonglong leftNumber = leftIds[i].toULongLong(&leftNumeric, 10);
        const qulonglong rightNumber = rightIds[i].toULongLong(&rightNumeric, 10);
        if (leftNumeric && rightNumeric && leftNumber != rightNumber)
            return leftNumber < rightNumber ? -1 : 1;
        // A numeric identifier ranks below a text one: "alpha.1" is older than "alpha.beta".
        if (leftNumeric != rightNumeric)
            return leftNumeric ? -1 : 1;
        // Case is ignored, so "RC" and "rc" tie here although the equality test at the top told
        // them apart.
        const int text = QString::compare(leftIds[i], rightIds[i], Qt::CaseInsensitive);
        if (text != 0)
            return text < 0 ? -1 : 1;
    }
    return 0;
}

// The product web site's host without and with "www.", lower-cased.
QString productDomain(const BuildSettings &settings)
{
    QString host = settings.productWebSite.host(QUrl::FullyEncoded).toLower();
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    return host;
}

} // namespace

QString manifestTooLargeMessage()
{
    return QStringLiteral("更新清单超过允许大小。");
}

AppUpdateManifestParseResult parseAppUpdateManifest(const QByteArray &body)
{
    return parseAppUpdateManifest(body, BuildSettings::defaults());
}

AppUpdateManifestParseResult parseAppUpdateManifest(const QByteArray &body, const BuildSettings &settings)
{
    if (body.size() > maxManifestBytes)
        return failure(AppUpdateManifestError::TooLarge, manifestTooLargeMessage());

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return failure(AppUpdateManifestError::InvalidData, QStringLiteral("更新服务返回了无效数据。"));
    const QJsonObject root = document.object();

    // Only the boolean false refuses the reply; an absent success or one of another type goes on
    // to the code check.
    const QJsonValue success = root.value(QLatin1String("success"));
    if (success.isBool() && !success.toBool())
        return serviceError(root);
    // A code may be absent, but when present it has to be the number 200 or 20000; the string
    // "200" is refused.
    if (root.contains(QLatin1String("code"))) {
        const QJsonValue code = root.value(QLatin1String("code"));
        if (!code.isDouble() || (code.toDouble() != 200 && code.toDouble() != 20000))
            return serviceError(root);
    }

    // Unwraps "data" and then "update" inside it, each only when it is an object, so a nested
    // reply and a flat one reach the same field reading.
    QJsonObject payload = root;
    if (const QJsonValue data = payload.value(QLatin1String("data")); data.isObject())
        payload = data.toObject();
    if (const QJsonValue update = payload.value(QLatin1String("update")); update.isObject())
        payload = update.toObject();

    AppUpdateManifestParseResult result;
    AppUpdateManifest &manifest = result.manifest;
    manifest.version = lookupText(payload, {"version", "latestVersion"});
    if (manifest.version.isEmpty())
        return failure(AppUpdateManifestError::MissingVersion, QStringLiteral("更新清单缺少版本号。"));
    if (!isValidAppVersion(manifest.version))
        return failure(AppUpdateManifestError::InvalidVersion, QStringLiteral("更新清单中的版本号格式无效。"));

    // An invalid minimum is dropped without failing the parse, and isMandatoryUpdate then sees no
    // minimum.
    const QString minimum = lookupText(payload, {"minSupportedVersion", "minimumVersion", "minVersion"});
    if (isValidAppVersion(minimum))
        manifest.minimumVersion = minimum;
    manifest.title = cut(lookupText(payload, {"title", "name"}), maxTitleChars);
    manifest.summary = cut(lookupText(payload, {"summary", "description"}), maxSummaryChars);
    manifest.releaseNotes = releaseNotes(payload);

    const QString published = lookupText(payload, {"releaseDate", "publishedAt", "date"});
    if (!published.isEmpty()) {
        manifest.publishedAt = QDateTime::fromString(published, Qt::ISODateWithMs);
        if (!manifest.publishedAt.isValid())
            manifest.publishedAt = QDateTime::fromString(published, Qt::ISODate);
    }

    manifest.mandatory = isTrue(payload, "mandatory");
    manifest.forced = isTrue(payload, "force") || isTrue(payload, "required");

    const QUrl page(lookupText(payload, {"downloadPageUrl", "downloadPageURL", "pageUrl", "pageURL", "updatePageUrl"}),
                    QUrl::TolerantMode);
    // A missing key gives an empty URL, which is not approved, so the product's own page is used.
    manifest.updatePageUrl = isApprovedDownloadPage(page, settings) ? page : productDownloadPage(settings);

    const QUrl installerUrl(lookupText(payload, {"downloadUrl", "downloadURL"}), QUrl::TolerantMode);
    const QString sha256 = lookupText(payload, {"sha256"});
    // Exactly 64 hex digits make 32 bytes. fromHex skips characters that are not hex, so without
    // this test a malformed digest would come out shorter.
    static const QRegularExpression hexDigest(QStringLiteral("\\A[0-9a-fA-F]{64}\\z"));
    // The link and the digest are taken together or not at all; without them the rest of the
    // manifest still stands.
    if (isApprovedInstallerUrl(installerUrl, settings) && hexDigest.match(sha256).hasMatch())
        manifest.installer = AppUpdateInstaller{installerUrl, QByteArray::fromHex(sha256.toLatin1()), manifest.version};

    result.ok = true;
    return result;
}

bool isValidAppVersion(const QString &version)
{
    return parseVersion(version).valid;
}

std::optional<int> compareAppVersions(const QString &left, const QString &right)
{
    const ParsedVersion a = parseVersion(left);
    const ParsedVersion b = parseVersion(right);
    if (!a.valid || !b.valid)
        return std::nullopt;
    // Missing parts count as 0, so 1.2 equals 1.2.0 and is older than 1.2.1.
    const qsizetype parts = std::max(a.release.size(), b.release.size());
    for (qsizetype i = 0; i < parts; ++i) {
        const int x = a.release.value(i, 0);
        const int y = b.release.value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return comparePreRelease(a.preRelease, b.preRelease);
}

bool isUpdateAvailable(const AppUpdateManifest &manifest, const QString &currentVersion)
{
    // An absent comparison is not equal to 1, so an unreadable current version means no update.
    return compareAppVersions(manifest.version, currentVersion) == 1;
}

bool isMandatoryUpdate(const AppUpdateManifest &manifest, const QString &currentVersion)
{
    // Neither the flags nor the minimum can force an update that is not newer. With current 1.4,
    // minimum 1.5 and offered 2.0 the update is mandatory even without a flag.
    if (!isUpdateAvailable(manifest, currentVersion))
        return false;
    if (manifest.mandatory || manifest.forced)
        return true;
    if (manifest.minimumVersion.isEmpty())
        return false;
    return compareAppVersions(currentVersion, manifest.minimumVersion) == -1;
}

bool isApprovedDownloadPage(const QUrl &url)
{
    return isApprovedDownloadPage(url, BuildSettings::defaults());
}

bool isApprovedDownloadPage(const QUrl &url, const BuildSettings &settings)
{
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    const QString domain = productDomain(settings);
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    // Whole hosts are compared, so other subdomains of the product domain are refused. The empty
    // check keeps a missing domain from matching an empty host.
    return !domain.isEmpty() && (host == domain || host == QLatin1String("www.") + domain);
}

bool isApprovedInstallerUrl(const QUrl &url)
{
    return isApprovedInstallerUrl(url, BuildSettings::defaults());
}

bool isApprovedInstallerUrl(const QUrl &url, const BuildSettings &settings)
{
    const QString installerHost = settings.installerDownloadHost.trimmed().toLower();
    const bool approvedHost = isApprovedDownloadPage(url, settings)
                              || (!installerHost.isEmpty() && url.host(QUrl::FullyEncoded).toLower() == installerHost);
    // The scheme is tested again because the installer host branch above compares the host alone.
    if (!approvedHost || !url.isValid() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
        return false;
    // port() gives -1 when the link names no port.
    if (url.port() != -1 && url.port() != 443)
        return false;
    // The path leaves out the query, so "/setup.exe?x=1" passes and "/get?f=setup.exe" does not.
    return url.path(QUrl::FullyEncoded).endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

QUrl productDownloadPage(const BuildSettings &settings)
{
    QUrl page;
    page.setScheme(QStringLiteral("https"));
    page.setHost(QLatin1String("www.") + productDomain(settings));
    page.setPath(QStringLiteral("/download.html"));
    return page;
}

} // namespace TelvoUpdate
