// Sign-in, profile, start-up message, account field and ledger operations of
// the HTTPS backend.

#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/CommerceLedgerReader.h"
#include "commerce/backend/CommerceQuery.h"
#include "commerce/backend/HttpCommerceBackend.h"
#include "translation/client/SecretText.h"

#include <QSysInfo>

using namespace Qt::Literals::StringLiterals;

namespace TelvoCommerce {

namespace {

using Method = HttpCommerceBackend::Method;

// A failed transport result passed on with the default value of T; a
// successful one turned into T by `read`.
template <typename T, typename Read>
CommerceCallback<QJsonValue> reading(CommerceCallback<T> callback, Read read)
{
    // Both arguments are moved into the closure because the reply comes after reading has
    // returned; references would dangle by then.
    return [callback = std::move(callback), read = std::move(read)](CommerceResult<QJsonValue> result) {
        // Returning here keeps read away from the value of a failed result, so readers only have
        // to cope with replies the transport reported as good.
        if (!result.ok) {
            callback(CommerceResult<T>::failure(result.error));
            return;
        }
        // Whatever read returns is reported as success. A reader that must be able to refuse a
        // reply cannot be used here, which is why the session parsers are called directly.
        callback(CommerceResult<T>::success(read(result.value)));
    };
}

// Builds the pairs that select start-up messages. With an empty clientApp, an x86_64 processor and
// no version, the list is appId (the default name), channel, platform and arch=x86_64; a clientApp
// other than the two tested below is passed on unchanged.
QString messageQueryText(const HttpCommerceBackendOptions &options)
{
    QString appId = options.clientApp;
    if (appId.isEmpty() || appId == "telvocad"_L1)
        appId = u"telvocad-translator"_s;
    // "macos" is the only platform the service is known to serve.
    QList<QPair<QString, QString>> items{
        {u"appId"_s, appId}, {u"channel"_s, u"stable"_s}, {u"platform"_s, u"macos"_s}};
    const QString arch = QSysInfo::currentCpuArchitecture();
    // An empty architecture or version leaves its key out altogether instead of sending a blank
    // value.
    if (!arch.isEmpty())
        items.append({u"arch"_s, arch});
    if (!options.clientVersion.isEmpty())
        items.append({u"version"_s, options.clientVersion});
    return commerceQueryText(items);
}

} // namespace

// Runs one request for sign-in and registration, and two for a password reset: an SMS sign-in,
// then a password change made with the token just received. The callback gets the session only
// after the last step has succeeded.
void HttpCommerceBackend::authenticate(const AuthRequest &request, CommerceCallback<AccountSession> callback)
{
    QString path;
    QJsonObject body;
    QString identity;
    // Each branch also sets identity, the trimmed account or mobile, which the session parser
    // receives later along with the reply. Passwords are not trimmed, so outer spaces in them
    // count.
    switch (request.mode) {
    case AuthMode::PasswordLogin:
        path = u"/auth/login"_s;
        identity = request.account.trimmed();
        body = {{u"username"_s, identity}, {u"password"_s, request.password}, {u"terminal"_s, 4}};
        break;
    case AuthMode::Register:
        path = u"/auth/register"_s;
        identity = request.account.trimmed();
        // Both password fields are filled from the same text, so a mistyped repetition cannot be
        // noticed here.
        body = {{u"username"_s, identity},
                {u"password"_s, request.password},
                {u"confirmPassword"_s, request.password},
                {u"nickname"_s, request.nickname.trimmed()},
                {u"terminal"_s, 4}};
        break;
    // A reset starts as a plain SMS sign-in: the code proves the mobile, and the new password is
    // not part of this body. Mode values without a case of their own take this route too.
    case AuthMode::SmsLogin:
    case AuthMode::ResetPassword:
    default:
        path = u"/auth/sms/login"_s;
        identity = request.mobile.trimmed();
        body = {{u"mobile"_s, identity},
                {u"areaCode"_s, u"86"_s},
                {u"code"_s, request.code.trimmed()},
                {u"terminal"_s, 4}};
        break;
    }
    // The new password waits in a copy of its own (the wipe writes through
    // shared buffers, and the caller's text is not ours to clear) until the
    // change is sent, and is overwritten on every road out.
    auto newPassword = std::make_shared<QString>();
    // This constructor copies the characters, where a plain assignment would share the caller's
    // buffer. In the other modes the text stays empty, and that emptiness later tells the reply
    // handler that no change is due.
    if (request.mode == AuthMode::ResetPassword)
        *newPassword = QString(request.password.constData(), request.password.size());

    // The parameter named request hides the method, hence the explicit this.
    this->request(path, Method::Post, QString(), body,
                  [guard = QPointer<HttpCommerceBackend>(this), identity, newPassword,
                   callback = std::move(callback)](CommerceResult<QJsonValue> result) mutable {
                      // Copies of this closure share one text through the shared_ptr, so a single
                      // wipe clears it for all of them.
                      const auto wipe = [&newPassword] { SecretText::wipe(*newPassword); };
                      // Once the backend is gone the callback is dropped uncalled, and no second
                      // request can be sent.
                      if (!guard) {
                          wipe();
                          return;
                      }
                      if (!result.ok) {
                          wipe();
                          callback(CommerceResult<AccountSession>::failure(result.error));
                          return;
                      }
                      CommerceResult<AccountSession> session = parseAccountSession(result.value, identity);
                      // Ends here for a reply that gave no session and for modes without a new
                      // password. A reset with an empty password also stops here, with the session
                      // and no change.
                      if (!session.ok || newPassword->isEmpty()) {
                          wipe();
                          callback(std::move(session));
                          return;
                      }
                      // Must be built before the wipe, since it reads the text the wipe
                      // overwrites.
                      const QJsonObject change{{u"newPassword"_s, *newPassword},
                                               {u"confirmPassword"_s, *newPassword}};
                      wipe();
                      // Taken out before the call because the session is moved into the closure
                      // among the same arguments, and their order of evaluation is not fixed.
                      const QString token = session.value.accessToken;
                      guard->request(u"/auth/change-password"_s, Method::Post, token, change,
                                     [session = std::move(session), callback = std::move(callback)](
                                         CommerceResult<QJsonValue> changed) mutable {
                                         if (!changed.ok) {
                                             // The sign-in worked but the change did not. The
                                             // caller gets only the error, so the token it will
                                             // never see is overwritten.
                                             SecretText::wipe(session.value.accessToken);
                                             callback(CommerceResult<AccountSession>::failure(changed.error));
                                             return;
                                         }
                                         callback(std::move(session));
                                     });
                  });
}

void HttpCommerceBackend::requestAuthenticationSms(const QString &mobile, AuthMode, CommerceCallback<bool> callback)
{
    // The mode changes neither path nor body.
    const QJsonObject body{{u"mobile"_s, mobile.trimmed()}, {u"scene"_s, 1}, {u"areaCode"_s, u"86"_s}};
    request(u"/auth/sms/send-code"_s, Method::Post, QString(), body,
            reading(std::move(callback), [](const QJsonValue &) { return true; }));
}

void HttpCommerceBackend::requestWechatLoginUrl(CommerceCallback<QJsonObject> callback)
{
    // A reply that is not a JSON object becomes an empty object, still reported as success.
    request(u"/auth/wechat-open-login-url?redirect=/&terminal=4"_s, Method::Get, QString(), {},
            reading(std::move(callback), [](const QJsonValue &value) { return value.toObject(); }));
}

void HttpCommerceBackend::requestWechatSession(const QString &code, CommerceCallback<AccountSession> callback)
{
    // There is no session yet, so the token is empty. The parser's own result goes straight to the
    // callback because it can be a failure.
    request(u"/auth/oauth/session?"_s + commerceQueryText({{u"code"_s, code.trimmed()}}), Method::Get, QString(), {},
            [callback = std::move(callback)](CommerceResult<QJsonValue> result) {
                if (!result.ok) {
                    callback(CommerceResult<AccountSession>::failure(result.error));
                    return;
                }
                callback(parseAccountSession(result.value, u"wechat"_s));
            });
}

void HttpCommerceBackend::logout(const QString &, CommerceCallback<bool> callback)
{
    // The sign-out is local: the service has no sign-out request, so nothing
    // is sent and no serial is taken.
    postResult(std::move(callback), CommerceResult<bool>::success(true));
}

void HttpCommerceBackend::fetchProfile(const QString &accessToken, CommerceCallback<AccountProfile> callback)
{
    request(u"/translation-billing/profile"_s, Method::Get, accessToken, {},
            reading(std::move(callback), [](const QJsonValue &value) { return parseAccountProfile(value); }));
}

void HttpCommerceBackend::fetchStartupMessages(const QString &accessToken,
                                               CommerceCallback<QList<AppStartupMessage>> callback)
{
    request(u"/app-messages/latest?"_s + messageQueryText(m_options), Method::Get, accessToken, {},
            reading(std::move(callback), [](const QJsonValue &value) {
                // The clock is read when the reply arrives, not when the request is sent.
                return parseStartupMessages(value, QDateTime::currentDateTimeUtc());
            }));
}

void HttpCommerceBackend::updateNickname(const QString &accessToken, const QString &nickname,
                                         CommerceCallback<AccountFieldUpdate> callback)
{
    // The trimmed text is both sent and handed to the reply parser: " Ann " goes out as "Ann". The
    // closure holds a copy, as the parameter may be gone by then.
    const QString value = nickname.trimmed();
    request(u"/user/update-field"_s, Method::Patch, accessToken, {{u"field"_s, u"nickname"_s}, {u"value"_s, value}},
            reading(std::move(callback),
                    [value](const QJsonValue &reply) { return parseAccountFieldUpdate(reply, value); }));
}

// Unlike the sign-in code request, this one carries the user's token and no scene.
void HttpCommerceBackend::requestPhoneBindSms(const QString &accessToken, const QString &mobile,
                                              CommerceCallback<bool> callback)
{
    request(u"/user/phone/send-code"_s, Method::Post, accessToken,
            {{u"mobile"_s, mobile.trimmed()}, {u"areaCode"_s, u"86"_s}},
            reading(std::move(callback), [](const QJsonValue &) { return true; }));
}

void HttpCommerceBackend::bindPhone(const QString &accessToken, const QString &mobile, const QString &code,
                                    CommerceCallback<AccountFieldUpdate> callback)
{
    // One trimmed value serves the request and the parser, so both work with the same number.
    const QString value = mobile.trimmed();
    request(u"/user/phone/bind"_s, Method::Post, accessToken,
            {{u"mobile"_s, value}, {u"areaCode"_s, u"86"_s}, {u"code"_s, code.trimmed()}},
            reading(std::move(callback),
                    [value](const QJsonValue &reply) { return parseAccountFieldUpdate(reply, value); }));
}

void HttpCommerceBackend::fetchLedger(const QString &accessToken, const LedgerQuery &query,
                                      CommerceCallback<LedgerPage> callback)
{
    // The query shapes the request and is needed again to parse the page, so the closure keeps its
    // own copy.
    request(u"/translation-billing/account-records?"_s + ledgerQueryText(query), Method::Get, accessToken, {},
            reading(std::move(callback), [query](const QJsonValue &value) { return parseLedgerPage(value, query); }));
}

} // namespace TelvoCommerce
