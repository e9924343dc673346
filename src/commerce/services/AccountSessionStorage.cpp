/*
 * Turns a signed-in session into one JSON text and back. The encoder lets QJsonDocument write the
 * profile but puts the outer object together by hand, so the token never passes through a
 * QJsonObject on the way out. The decoder parses with Qt and reports no error: missing or mistyped
 * members fall back to defaults, so isValid has to be asked before the result is used, and
 * isExpired with the caller's own clock. Both sides must use the same keys, since a key known to
 * one only is silently lost.
 */
#include "commerce/services/AccountSessionStorage_p.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace TelvoCommerce {

namespace {

// JSON string escaping into a buffer reserved up front, so that no
// reallocation leaves a copy of the token behind.
void appendJsonString(QByteArray &out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text[i].unicode();
        // A surrogate pair is joined and its second half skipped by the ++i, because UTF-8 needs
        // the whole code point: D83D DE00 becomes U+1F600 and leaves as f0 9f 98 80.
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            code = QChar::surrogateToUcs4(char16_t(code), text[++i].unicode());
        if (code == '"' || code == '\\') {
            out.append('\\');
            out.append(char(code));
        } else if (code < 0x20) {
            out.append("\\u00");
            out.append(hex[code >> 4]);
            out.append(hex[code & 0xf]);
        } else if (code < 0x80) {
            out.append(char(code));
        } else if (code < 0x800) {
            // From here on, the leading byte tells the length and each following byte carries six
            // bits: U+00E9 becomes c3 a9.
            out.append(char(0xc0 | (code >> 6)));
            out.append(char(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.append(char(0xe0 | (code >> 12)));
            out.append(char(0x80 | ((code >> 6) & 0x3f)));
            out.append(char(0x80 | (code & 0x3f)));
        } else {
            out.append(char(0xf0 | (code >> 18)));
            out.append(char(0x80 | ((code >> 12) & 0x3f)));
            out.append(char(0x80 | ((code >> 6) & 0x3f)));
            out.append(char(0x80 | (code & 0x3f)));
        }
    }
    out.append('"');
}

QString stringMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A missing or non-numeric price gives -1, which keeps it apart from a real price of 0. toInteger
// returns its argument only when the number is not a whole one, so 2.6 comes back as 3 while large
// whole numbers avoid the detour through double.
qint64 priceMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toInteger(qRound64(value.toDouble())) : -1;
}

} // namespace

bool StoredSession::isValid() const
{
    return version == 1 && !accessToken.isEmpty() && !profile.userId.trimmed().isEmpty();
}

// The expiry instant itself already counts as expired.
bool StoredSession::isExpired(const QDateTime &nowUtc) const
{
    return expiresAt.isValid() && nowUtc >= expiresAt;
}

QByteArray encodeStoredSession(const SecretText &accessToken, const QDateTime &expiresAt,
                               const AccountProfile &profile)
{
    QJsonObject stored;
    stored.insert(QStringLiteral("userId"), profile.userId);
    stored.insert(QStringLiteral("username"), profile.username);
    stored.insert(QStringLiteral("nickname"), profile.nickname);
    stored.insert(QStringLiteral("email"), profile.email);
    stored.insert(QStringLiteral("gender"), profile.gender);
    stored.insert(QStringLiteral("phone"), profile.phone);
    stored.insert(QStringLiteral("authenticationProvider"), static_cast<int>(profile.authenticationProvider));
    stored.insert(QStringLiteral("balancePoints"), profile.balancePoints);
    stored.insert(QStringLiteral("documentPowerPerPage"), profile.documentPowerPerPage);
    stored.insert(QStringLiteral("excelPowerPerA4Page"), profile.excelPowerPerA4Page);
    stored.insert(QStringLiteral("cadPowerPerPage"), profile.cadPowerPerPage);
    stored.insert(QStringLiteral("pdfPowerPerPage"), profile.pdfPowerPerPage);
    const QByteArray profileJson = QJsonDocument(stored).toJson(QJsonDocument::Compact);
    // An invalid expiry is written as an empty string, which the decoder reads back as invalid
    // again. The ISO text is plain ASCII without quotes or backslashes, so it needs no escaping
    // below.
    const QByteArray expiry =
        expiresAt.isValid() ? expiresAt.toUTC().toString(Qt::ISODateWithMs).toLatin1() : QByteArray();

    // Members in the order QJsonDocument writes them (sorted by key).
    QByteArray out;
    out.reserve(64 + accessToken.size() * 6 + expiry.size() + profileJson.size());
    out.append("{\"accessToken\":");
    appendJsonString(out, accessToken.view());
    out.append(",\"expiresAt\":\"");
    out.append(expiry);
    out.append("\",\"profile\":");
    out.append(profileJson);
    out.append(",\"version\":1}");
    return out;
}

StoredSession decodeStoredSession(const QByteArray &bytes)
{
    StoredSession session;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return session;
    // Set before any member is read, so that unparsable bytes can be told from an object whose
    // members are unusable.
    session.isObject = true;
    const QJsonObject object = document.object();
    // A missing or non-numeric version becomes 0, which isValid refuses.
    session.version = object.value(QStringLiteral("version")).toInt();

    QString token = stringMember(object, "accessToken");
    session.accessToken = SecretText(QStringView(token).trimmed());
    // The wipe has to come after the SecretText is built, since the view above reads from this
    // string.
    SecretText::wipe(token);

    const QString expiry = stringMember(object, "expiresAt");
    if (!expiry.isEmpty()) {
        QDateTime parsed = QDateTime::fromString(expiry, Qt::ISODateWithMs);
        // ISODateWithMs is what the encoder writes; the second format is a fallback for text the
        // first one does not accept.
        if (!parsed.isValid())
            parsed = QDateTime::fromString(expiry, Qt::ISODate);
        if (parsed.isValid())
            session.expiresAt = parsed.toUTC();
    }

    const QJsonValue profileValue = object.value(QStringLiteral("profile"));
    const QJsonObject profile = profileValue.isObject() ? profileValue.toObject() : QJsonObject();
    AccountProfile &p = session.profile;
    p.userId = stringMember(profile, "userId").trimmed();
    p.username = stringMember(profile, "username").trimmed();
    p.nickname = stringMember(profile, "nickname");
    p.email = stringMember(profile, "email");
    const QJsonValue gender = profile.value(QStringLiteral("gender"));
    // Only a missing or non-string gender gets the default; a stored empty string stays empty.
    p.gender = gender.isString() ? gender.toString() : QStringLiteral("保密");
    p.phone = stringMember(profile, "phone");
    const int provider = profile.value(QStringLiteral("authenticationProvider")).toInt();
    // The range check keeps a number such as 7 from being cast to a provider that does not exist.
    p.authenticationProvider =
        provider >= 0 && provider <= 4 ? static_cast<AuthenticationProvider>(provider) : AuthenticationProvider::Unspecified;
    const QJsonValue balance = profile.value(QStringLiteral("balancePoints"));
    p.balancePoints = balance.toInteger(qRound64(balance.toDouble()));
    p.documentPowerPerPage = priceMember(profile, "documentPowerPerPage");
    p.excelPowerPerA4Page = priceMember(profile, "excelPowerPerA4Page");
    p.cadPowerPerPage = priceMember(profile, "cadPowerPerPage");
    p.pdfPowerPerPage = priceMember(profile, "pdfPowerPerPage");
    return session;
}

} // namespace TelvoCommerce
