/*
 * Turns the HTML of a payment form into a small page that holds just its target, its method and
 * its hidden fields, or returns an error message with no page. The text is size-checked, read once
 * from front to back into a list of start tags, and then used to find the form and its inputs.
 * Values are decoded while the tags are read and escaped again when the page is written, so
 * between those two steps the code works on plain text. Nothing of the source markup is copied
 * across; what reaches the new page is checked or escaped first.
 */
#include "commerce/backend/PaymentFormSanitizer.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <utility>

namespace TelvoCommerce {

namespace {

// Counted in UTF-16 units of the trimmed text, not in bytes. A text of exactly this size still
// passes.
constexpr qsizetype kMaxFormChars = 524288;
constexpr int kMaxFields = 256;
// Bounds the names and values of the kept fields added together, not one field. The escaping added
// later is not counted.
constexpr qsizetype kMaxFieldChars = 131072;

// Leaves action and html as they were constructed, so a refusal carries nothing but its message.
// The message must be UTF-8.
SanitizedPaymentForm refused(const char *message)
{
    SanitizedPaymentForm result;
    result.error = QString::fromUtf8(message);
    return result;
}

// A start tag as the HTML tokenizer reads it: the name and the attributes
// lower-cased, each attribute once (the first wins), values with their
// character references decoded and nothing else changed.
struct StartTag
{
    QString name;
    QList<std::pair<QString, QString>> attributes;

    // The name is compared exactly, so pass it in lower case. Needed beside value() because a bare
    // "disabled" and a missing one both give an empty value.
    bool has(QStringView attribute) const
    {
        return std::any_of(attributes.cbegin(), attributes.cend(),
                           [attribute](const auto &pair) { return pair.first == attribute; });
    }
    QString value(QStringView attribute) const
    {
        for (const auto &[key, text] : attributes) {
            if (key == attribute)
                return text;
        }
        return {};
    }
};

// Narrower than QChar::isSpace(): a no-break space, for example, does not end a tag name or an
// unquoted value.
bool isHtmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r';
}

// ASCII alone decides whether "<" opens a tag. QChar::isLetter() would also accept accented
// letters, which HTML leaves as text after "<".
bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiAlphanumeric(QChar c)
{
    return isAsciiLetter(c) || (c >= u'0' && c <= u'9');
}

// The references payment forms use; any other name stays as written.
struct NamedReference
{
    const char *name;
    char16_t character;
    bool legacy; // also read without the semicolon
};
// No name here is the beginning of another, so the order does not matter and at most one entry can
// match at a given "&". Keep that when adding names, since the lookup takes the first match.
// Matching is case-sensitive.
constexpr NamedReference kNamedReferences[] = {
    {"amp", u'&', true}, {"lt", u'<', true}, {"gt", u'>', true}, {"quot", u'"', true},
    {"apos", u'\'', false}, {"nbsp", 0x00a0, true}, {"copy", 0x00a9, true}, {"reg", 0x00ae, true},
    {"yen", 0x00a5, true}, {"middot", 0x00b7, true}, {"times", 0x00d7, true}, {"hellip", 0x2026, false},
};

// Code points 0x80-0x9F that a numeric reference means as windows-1252.
constexpr char16_t kC1Replacements[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
};

// An attribute value with its character references decoded, as the
// tokenizer does in an attribute.
QString decodedAttribute(QStringView raw)
{
    if (!raw.contains(u'&'))
        return raw.toString();
    // One pass from left to right, and decoded output is not read again: "&amp;lt;" becomes
    // "&lt;", not "<".
    QString out;
    out.reserve(raw.size());
    qsizetype i = 0;
    while (i < raw.size()) {
        const QChar c = raw[i];
        if (c != u'&') {
            out += c;
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        if (j < raw.size() && raw[j] == u'#') {
            ++j;
            // In "&#x41;" j steps over "#" and "x", the digits give 0x41, the semicolon is
            // consumed and "A" is written. With no "x" the digits are read as decimal.
            const bool hex = j < raw.size() && (raw[j] == u'x' || raw[j] == u'X');
            if (hex)
                ++j;
            const qsizetype digits = j;
            char32_t code = 0;
            bool tooLarge = false;
            while (j < raw.size()) {
                const char16_t d = raw[j].unicode();
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0)
                    break;
                // Once the code passes 0x10ffff it is frozen while the remaining digits are still
                // consumed. The largest value reached is 0x10ffff * 16 + 15, which fits 32 bits,
                // so a long run of digits cannot wrap round to a valid character.
                code = tooLarge ? code : code * (hex ? 16 : 10) + char32_t(v);
                tooLarge = tooLarge || code > 0x10ffff;
                ++j;
            }
            // This covers "&#x" without hex digits too. Just the "&" is written here; the
            // characters after it are copied by the next rounds.
            if (j == digits) { // "&#" without digits is text
                out += c;
                ++i;
                continue;
            }
            // The semicolon is optional after a numeric reference, unlike the named ones without
            // the legacy flag.
            if (j < raw.size() && raw[j] == u';')
                ++j;
            // Zero, surrogates and values beyond Unicode become U+FFFD. The range 0x80-0x9f
            // indexes the 32-entry table, so "&#128;" takes entry 0 and gives U+20AC, the euro
            // sign.
            if (tooLarge || code == 0 || (code >= 0xd800 && code <= 0xdfff))
                code = 0xfffd;
            else if (code >= 0x80 && code <= 0x9f)
                code = kC1Replacements[code - 0x80];
            out += QString::fromUcs4(&code, 1);
            i = j;
            continue;
        }
        bool decoded = false;
        for (const NamedReference &reference : kNamedReferences) {
            const QLatin1StringView name(reference.name);
            if (raw.sliced(j).startsWith(name)) {
                const qsizetype after = j + name.size();
                const bool semicolon = after < raw.size() && raw[after] == u';';
                // Without the semicolon an attribute keeps "&amp=" and "&ampx" as written.
                if (!semicolon
                    && (!reference.legacy
                        || (after < raw.size() && (raw[after] == u'=' || isAsciiAlphanumeric(raw[after])))))
                    continue;
                out += QChar(reference.character);
                // Continues after the name, and after the semicolon if there was one.
                i = after + (semicolon ? 1 : 0);
                decoded = true;
                break;
            }
        }
        // An unknown name or a lone "&" is kept literally, and the scan moves on by one character.
        if (!decoded) {
            out += c;
            ++i;
        }
    }
    return out;
}

// Elements whose content is text up to their own end tag, never markup.
bool isRawTextElement(const QString &name)
{
    // Names must be in lower case, as readTag() delivers them.
    static const QStringList names{QStringLiteral("script"),  QStringLiteral("style"),   QStringLiteral("textarea"),
                                   QStringLiteral("title"),   QStringLiteral("xmp"),     QStringLiteral("iframe"),
                                   QStringLiteral("noembed"), QStringLiteral("noframes"), QStringLiteral("noscript")};
    return names.contains(name);
}

// The start tags of a page in order, as the HTML tokenizer finds them:
// nothing inside comments, bogus comments, declarations or the text of raw
// text elements, and no tag that the end of the page cuts off.
class StartTagReader
{
public:
    // Keeps a view, so the text must outlive the reader. The tags it returns own their strings.
    // The position moves forward through the text, so one reader serves one readAll().
    explicit StartTagReader(QStringView text) : m_text(text) {}

    QList<StartTag> readAll()
    {
        QList<StartTag> tags;
        while (m_at < m_text.size()) {
            const qsizetype open = m_text.indexOf(u'<', m_at);
            if (open < 0)
                break;
            // If none of the branches below applies, the "<" was text and the scan resumes at the
            // character after it. In "<<form>" the second "<" therefore still opens the tag.
            m_at = open + 1;
            if (m_at >= m_text.size())
                break;
            const QChar next = m_text[m_at];
            if (next == u'!') {
                skipMarkupDeclaration();
            } else if (next == u'/') {
                ++m_at;
                if (m_at < m_text.size() && isAsciiLetter(m_text[m_at]))
                    (void)readTag(); // an end tag: its attributes are read and dropped
                else if (m_at < m_text.size() && m_text[m_at] == u'>')
                    ++m_at;
                else
                    skipTo(u'>');
            } else if (next == u'?') {
                skipTo(u'>');
            } else if (isAsciiLetter(next)) {
                std::optional<StartTag> tag = readTag();
                // The page ended inside this tag, so no further tag can follow.
                if (!tag)
                    break;
                // Copied first, because the tag is moved into the list on the next line.
                const QString name = tag->name;
                tags.append(std::move(*tag));
                // HTML has no end tag for plaintext: the rest of the page is text.
                if (name == QLatin1String("plaintext"))
                    break;
                if (isRawTextElement(name))
                    skipRawText(name);
            }
        }
        return tags;
    }

private:
    void skipTo(QChar c)
    {
        const qsizetype end = m_text.indexOf(c, m_at);
        // Without the character the rest of the page is consumed, which ends the loop in
        // readAll().
        m_at = end < 0 ? m_text.size() : end + 1;
    }

    // After "<!": a comment, or a declaration or bogus comment up to ">".
    void skipMarkupDeclaration()
    {
        // m_at is on the "!" here, so the 3 added below step over "!--".
        if (!m_text.sliced(m_at).startsWith(u"!--")) {
            skipTo(u'>');
            return;
        }
        m_at += 3;
        // "<!-->" and "<!--->" close at once.
        if (m_text.sliced(m_at).startsWith(u">")) {
            m_at += 1;
            return;
        }
        if (m_text.sliced(m_at).startsWith(u"->")) {
            m_at += 2;
            return;
        }
        const qsizetype close = m_text.indexOf(u"-->", m_at);
        const qsizetype bang = m_text.indexOf(u"--!>", m_at);
        // An unclosed comment swallows the rest of the page, including a form inside it.
        if (close < 0 && bang < 0) {
            m_at = m_text.size();
            return;
        }
        // The terminator that comes first wins. "--!>" is four characters long and "-->" three.
        if (bang >= 0 && (close < 0 || bang < close))
            m_at = bang + 4;
        else
            m_at = close + 3;
    }

    void skipRawText(const QString &name)
    {
        const QString closing = QStringLiteral("</") + name;
        while (true) {
            const qsizetype end = m_text.indexOf(closing, m_at, Qt::CaseInsensitive);
            if (end < 0) {
                m_at = m_text.size();
                return;
            }
            const qsizetype after = end + closing.size();
            // The name must end here: "</scripts>" does not close a script, and the search goes on
            // behind it. At the end of the page it counts as a match.
            if (after >= m_text.size() || isHtmlSpace(m_text[after]) || m_text[after] == u'/'
                || m_text[after] == u'>') {
                // Stops on the "<" so that readAll() reads the end tag in the usual way,
                // attributes included.
                m_at = end;
                return;
            }
            m_at = after;
        }
    }

    // At the tag name's first letter; empty when the page ends inside the tag.
    std::optional<StartTag> readTag()
    {
        StartTag tag;
        const qsizetype nameStart = m_at;
        while (m_at < m_text.size() && !isHtmlSpace(m_text[m_at]) && m_text[m_at] != u'/' && m_text[m_at] != u'>')
            ++m_at;
        tag.name = m_text.sliced(nameStart, m_at - nameStart).toString().toLower();
        while (true) {
            // A slash between attributes counts as space, so "<input/name=a>" has a name attribute
            // and "<input />" has none.
            while (m_at < m_text.size() && (isHtmlSpace(m_text[m_at]) || m_text[m_at] == u'/'))
                ++m_at;
            if (m_at >= m_text.size())
                return std::nullopt;
            if (m_text[m_at] == u'>') {
                ++m_at;
                return tag;
            }
            // The first character is taken whatever it is. A stray "=" thus starts a name, as in
            // HTML, and each round is sure to advance.
            const qsizetype attributeStart = m_at++;
            while (m_at < m_text.size() && !isHtmlSpace(m_text[m_at]) && m_text[m_at] != u'/'
                   && m_text[m_at] != u'>' && m_text[m_at] != u'=')
                ++m_at;
            const QString name = m_text.sliced(attributeStart, m_at - attributeStart).toString().toLower();
            while (m_at < m_text.size() && isHtmlSpace(m_text[m_at]))
                ++m_at;
            QString value;
            if (m_at < m_text.size() && m_text[m_at] == u'=') {
                ++m_at;
                while (m_at < m_text.size() && isHtmlSpace(m_text[m_at]))
                    ++m_at;
                if (m_at >= m_text.size())
                    return std::nullopt;
                const QChar quote = m_text[m_at];
                if (quote == u'"' || quote == u'\'') {
                    // The search runs for the matching quote alone, so a ">" or the other kind of
                    // quote inside the value does not end it.
                    const qsizetype end = m_text.indexOf(quote, m_at + 1);
                    if (end < 0)
                        return std::nullopt;
                    value = decodedAttribute(m_text.sliced(m_at + 1, end - m_at - 1));
                    m_at = end + 1;
                } else if (quote != u'>') {
                    const qsizetype valueStart = m_at;
                    // A slash does not end an unquoted value, so an unquoted URL is read whole.
                    while (m_at < m_text.size() && !isHtmlSpace(m_text[m_at]) && m_text[m_at] != u'>')
                        ++m_at;
                    value = decodedAttribute(m_text.sliced(valueStart, m_at - valueStart));
                }
            }
            // The first of several equal attributes counts, as in a browser.
            if (!tag.has(name))
                tag.attributes.append({name, value});
        }
    }

    QStringView m_text;
    qsizetype m_at = 0;
};

// A value as an attribute of the rebuilt page that the page's reader gives
// back unchanged: line breaks and tabs as references, since a parser turns
// a CR into a line feed.
QString attributeText(const QString &value)
{
    // Must run before the replacements below, or the "&" of "&#13;" would itself be escaped and
    // the reader would get the literal text back.
    QString escaped = value.toHtmlEscaped();
    escaped.replace(u'\r', QStringLiteral("&#13;"));
    escaped.replace(u'\n', QStringLiteral("&#10;"));
    escaped.replace(u'\t', QStringLiteral("&#9;"));
    return escaped;
}

// %1 is the origin allowed by form-action, %2 the method, %3 the target and %4 the inputs. %4 is
// inserted as markup, so its parts must be escaped beforehand. The declared charset has to match
// the toUtf8() that produces the result.
const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; form-action %1; style-src 'unsafe-inline'\"><title>支付宝支付</title></head>"
    "<body style=\"font-family:sans-serif;text-align:center;padding:48px\"><p>正在打开支付宝安全付款页\u2026</p>"
    "<form id=\"telvo-payment\" method=\"%2\" action=\"%3\">%4<button type=\"submit\">继续支付</button></form>"
    "</body></html>";

} // namespace

SanitizedPaymentForm sanitizePaymentForm(const QString &form)
{
    // "$" also matches before a final line feed, but the name is trimmed before it is tested.
    static const QRegularExpression fieldName(QStringLiteral("^[A-Za-z0-9_.:-]{1,128}$"));

    const QString text = form.trimmed();
    if (text.isEmpty() || text.size() > kMaxFormChars)
        return refused("支付表单为空或超过安全大小限制");

    const QList<StartTag> tags = StartTagReader(text).readAll();
    const auto formTag = std::find_if(tags.cbegin(), tags.cend(),
                                      [](const StartTag &tag) { return tag.name == QLatin1String("form"); });
    if (formTag == tags.cend())
        return refused("支付表单缺少 form 节点");

    // The value is already decoded, so "&amp;" in a query is a plain "&" here. A missing action
    // gives an empty URL, which is not valid.
    const QUrl action(formTag->value(u"action").trimmed(), QUrl::TolerantMode);
    // A relative action has no scheme and is refused here as well.
    if (!action.isValid() || action.scheme().toLower() != QLatin1String("https")
        || action.host(QUrl::FullyDecoded).isEmpty() || !action.userInfo().isEmpty() || action.hasFragment())
        return refused("支付表单的 HTTPS 目标地址无效");

    QString method = formTag->value(u"method").trimmed().toLower();
    // HTML's default for a form without a method. Other unknown values are refused below instead
    // of falling back to get.
    if (method.isEmpty())
        method = QStringLiteral("get");
    if (method != QLatin1String("get") && method != QLatin1String("post"))
        return refused("支付表单提交方式无效");

    QString fields;
    int kept = 0;
    qsizetype total = 0;
    for (const StartTag &input : tags) {
        if (input.name != QLatin1String("input"))
            continue;
        const QString type = input.value(u"type").trimmed().toLower();
        // An input without a type is kept and becomes hidden in the new page. Visible types and
        // buttons are dropped without an error.
        if (!type.isEmpty() && type != QLatin1String("hidden"))
            continue;
        // A browser submits no disabled control.
        if (input.has(u"disabled"))
            continue;
        const QString name = input.value(u"name").trimmed();
        // A browser does not submit a control without a name, so it is skipped, while a malformed
        // name refuses the whole form.
        if (name.isEmpty())
            continue;
        if (!fieldName.match(name).hasMatch())
            return refused("支付表单包含无效字段");
        // Byte for byte: a signed field is signed over exactly this.
        const QString value = input.value(u"value");
        total += name.size() + value.size();
        // Checked before the field is counted: the 256th field passes and the 257th is refused. A
        // total of exactly kMaxFieldChars passes.
        if (kept >= kMaxFields || total > kMaxFieldChars)
            return refused("支付表单字段超过安全限制");
        ++kept;
        fields += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">")
                      .arg(name.toHtmlEscaped(), attributeText(value));
    }

    QString origin = action.scheme() + QStringLiteral("://") + action.host(QUrl::FullyDecoded);
    // port() is -1 when the URL names none. An explicit port belongs to the origin, so 8443 adds
    // ":8443".
    if (action.port() > 0)
        origin += QLatin1Char(':') + QString::number(action.port());
    // One arg() call with four strings replaces the markers in a single pass. Chained calls would
    // read the "%3" in a percent-encoded "%3A" of the target, or a "%4" in a field value, as
    // another marker.
    const QString page = QString::fromUtf8(kPage).arg(origin.toHtmlEscaped(), method.toHtmlEscaped(),
                                                      action.toString(QUrl::FullyEncoded).toHtmlEscaped(), fields);
    SanitizedPaymentForm result;
    result.action = action;
    result.html = page.toUtf8();
    return result;
}

} // namespace TelvoCommerce
