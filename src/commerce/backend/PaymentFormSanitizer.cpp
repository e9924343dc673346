#include "commerce/backend/PaymentFormSanitizer.h"

#include <QRegularExpression>
#include <QTextDocumentFragment>

namespace TelvoCommerce {

namespace {

constexpr qsizetype kMaxFormChars = 524288;
constexpr int kMaxFields = 256;
constexpr qsizetype kMaxFieldChars = 131072;

SanitizedPaymentForm refused(const char *message)
{
    SanitizedPaymentForm result;
    result.error = QString::fromUtf8(message);
    return result;
}

QRegularExpression attributePattern(const char *name)
{
    return QRegularExpression(
        QStringLiteral("(?:^|\\s)%1\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))")
            .arg(QRegularExpression::escape(QString::fromLatin1(name))),
        QRegularExpression::CaseInsensitiveOption);
}

// Text that an HTML-to-plain-text conversion returns unchanged: no markup or
// character reference, no white space but single inner spaces. Most values
// are such text; converting each through a text document would cost far
// more than the scan (bench_payment_form).
bool isPlainAlready(QStringView value)
{
    if (value.isEmpty())
        return true;
    if (value.front() == QLatin1Char(' ') || value.back() == QLatin1Char(' '))
        return false;
    QChar previous;
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == '&' || u == '<')
            return false;
        if (u == ' ') {
            if (previous == QLatin1Char(' '))
                return false;
        } else if (u < 0x21 || u == 0x7F || (u >= 0x80 && (!c.isPrint() || c.isSpace() || c.isSurrogate()))) {
            return false;
        }
        previous = c;
    }
    return true;
}

QString attribute(const QRegularExpression &pattern, const QString &attributes, bool trim)
{
    const QRegularExpressionMatch match = pattern.match(attributes);
    if (!match.hasMatch())
        return {};
    QString value;
    for (int group = 1; group <= 3; ++group) {
        if (match.capturedStart(group) >= 0) {
            value = match.captured(group);
            break;
        }
    }
    if (!isPlainAlready(value))
        value = QTextDocumentFragment::fromHtml(value).toPlainText();
    return trim ? value.trimmed() : value;
}

const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; form-action %1; style-src 'unsafe-inline'\"><title>支付宝支付</title></head>"
    "<body style=\"font-family:sans-serif;text-align:center;padding:48px\"><p>正在打开支付宝安全付款页\u2026</p>"
    "<form id=\"telvo-payment\" method=\"%2\" action=\"%3\">%4<button type=\"submit\">继续支付</button></form>"
    "</body></html>";

} // namespace

SanitizedPaymentForm sanitizePaymentForm(const QString &form)
{
    static const QRegularExpression formTag(QStringLiteral("<form\\b([^>]*)>"),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression inputTag(QStringLiteral("<input\\b([^>]*)>"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression fieldName(QStringLiteral("^[A-Za-z0-9_.:-]{1,128}$"));
    static const QRegularExpression actionAttribute = attributePattern("action");
    static const QRegularExpression methodAttribute = attributePattern("method");
    static const QRegularExpression typeAttribute = attributePattern("type");
    static const QRegularExpression nameAttribute = attributePattern("name");
    static const QRegularExpression valueAttribute = attributePattern("value");

    const QString text = form.trimmed();
    if (text.isEmpty() || text.size() > kMaxFormChars)
        return refused("支付表单为空或超过安全大小限制");

    const QRegularExpressionMatch formMatch = formTag.match(text);
    if (!formMatch.hasMatch())
        return refused("支付表单缺少 form 节点");
    const QString formAttributes = formMatch.captured(1);

    const QUrl action(attribute(actionAttribute, formAttributes, true), QUrl::TolerantMode);
    if (!action.isValid() || action.scheme().toLower() != QLatin1String("https")
        || action.host(QUrl::FullyDecoded).isEmpty() || !action.userInfo().isEmpty() || action.hasFragment())
        return refused("支付表单的 HTTPS 目标地址无效");

    QString method = attribute(methodAttribute, formAttributes, true).toLower();
    if (method.isEmpty())
        method = QStringLiteral("get");
    if (method != QLatin1String("get") && method != QLatin1String("post"))
        return refused("支付表单提交方式无效");

    QString fields;
    int kept = 0;
    qsizetype total = 0;
    QRegularExpressionMatchIterator inputs = inputTag.globalMatch(text);
    while (inputs.hasNext()) {
        const QRegularExpressionMatch input = inputs.next();
        const QString attributes = input.captured(1);
        const QString type = attribute(typeAttribute, attributes, true).toLower();
        if (!type.isEmpty() && type != QLatin1String("hidden"))
            continue;
        const QString name = attribute(nameAttribute, attributes, true);
        if (name.isEmpty())
            continue;
        if (!fieldName.match(name).hasMatch())
            return refused("支付表单包含无效字段");
        const QString value = attribute(valueAttribute, attributes, false);
        total += name.size() + value.size();
        if (kept >= kMaxFields || total > kMaxFieldChars)
            return refused("支付表单字段超过安全限制");
        ++kept;
        fields += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">")
                      .arg(name.toHtmlEscaped(), value.toHtmlEscaped());
    }

    QString origin = action.scheme() + QStringLiteral("://") + action.host(QUrl::FullyDecoded);
    if (action.port() > 0)
        origin += QLatin1Char(':') + QString::number(action.port());
    const QString page = QString::fromUtf8(kPage).arg(origin.toHtmlEscaped(), method.toHtmlEscaped(),
                                                      action.toString(QUrl::FullyEncoded).toHtmlEscaped(), fields);
    SanitizedPaymentForm result;
    result.action = action;
    result.html = page.toUtf8();
    return result;
}

} // namespace TelvoCommerce
