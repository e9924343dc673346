// The payment form sanitiser: refusals in their order, the rebuilt page byte
// for byte, and every accepted page read back by python3's html.parser.

#include "BillingTests.h"

#include "commerce/backend/PaymentFormSanitizer.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>

using namespace TelvoCommerce;

namespace {

// Feeds payment forms, well-formed and not, to sanitizePaymentForm and checks the error, action
// and page it returns. A refused form must give one of the fixed messages below and nothing else.
// For an accepted form the rebuilt page is written to a temporary file and read by a separate
// Python process: pythonVerdict judges its elements, attributes and action, and pythonValues
// returns its fields. The verdict on the page thus comes from a parser independent of the
// sanitiser. The tests share no state, so they can run in whatever order.
const QString kTooLarge = QStringLiteral("支付表单为空或超过安全大小限制");
// These texts are compared for equality, so a change of wording in the sanitiser has to be made
// here as well.
const QString kNoForm = QStringLiteral("支付表单缺少 form 节点");
const QString kBadAction = QStringLiteral("支付表单的 HTTPS 目标地址无效");
const QString kBadMethod = QStringLiteral("支付表单提交方式无效");
const QString kBadField = QStringLiteral("支付表单包含无效字段");
// Stands for two limits: the number of fields and the total length of their contents.
const QString kTooMany = QStringLiteral("支付表单字段超过安全限制");

// The default attributes are acceptable ones, so a row that varies only the inputs is judged on
// the inputs. A row that passes its own attributes replaces all of them, including the method.
QString formWith(const QString &inputs, const QString &formAttributes =
                                            QStringLiteral("action=\"https://pay.example.com/gateway.do\" method=\"post\""))
{
    // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the texts is
    // not replaced again.
    return QStringLiteral("<form %1>%2</form>").arg(formAttributes, inputs);
}

// Builds distinct names of a chosen length by padding the index with x: with length 4, f0xx, f10x
// and f255. leftJustified does not cut longer text by default, so the index survives.
QString hiddenInputs(int count, int nameLength = 4)
{
    QString inputs;
    for (int i = 0; i < count; ++i)
        inputs += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"v\">")
                      .arg(QStringLiteral("f%1").arg(i).leftJustified(nameLength, QLatin1Char('x')));
    return inputs;
}

// What html.parser finds wrong with a page, or "ok".
QString pythonVerdict(const QByteArray &html, const QString &action)
{
    // The directory is removed when the function returns, by which time Python has finished with
    // the file.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.html"));
    QFile file(path);
    // Problems come back as text because the QVERIFY family returns without a value and cannot be
    // used in a function with a result. The caller's comparison with "ok" then prints the text.
    if (!file.open(QIODevice::WriteOnly) || file.write(html) != html.size())
        return QStringLiteral("cannot write page");
    // Closing flushes the buffered bytes; without it Python could read an incomplete page.
    file.close();
    // The script allows just the elements the rebuilt page is made of, so an element added to that
    // page must be added here too. The parser decodes references in attributes, so an action
    // written with &amp; is compared in its plain form. The list of actions must equal the one
    // expected, which also rules out a second form.
    const QString script = QStringLiteral(R"PY(
import sys
from html.parser import HTMLParser
allowed = {'html', 'head', 'meta', 'title', 'body', 'p', 'form', 'input', 'button'}
problems = []
forms = []
class Check(HTMLParser):
    def handle_starttag(self, tag, attrs):
        if tag not in allowed:
            problems.append('element ' + tag)
        for name, value in attrs:
            if name.startswith('on'):
                problems.append('event attribute ' + name)
            if value and 'javascript:' in value.lower():
                problems.append('javascript in ' + name)
        a = dict(attrs)
        if tag == 'input' and a.get('type') != 'hidden':
            problems.append('input not hidden')
        if tag == 'form':
            forms.append(a.get('action'))
page = open(sys.argv[1], encoding='utf-8').read()
Check(convert_charrefs=True).feed(page)
if forms != [sys.argv[2]]:
    problems.append('form actions %r' % forms)
print('; '.join(problems) if problems else 'ok')
)PY");
    const TestSupport::ProcessResult run = TestSupport::runPython(script, {path, action});
    // When Python fails, its error output becomes the verdict, so the traceback appears in the
    // failed comparison.
    if (run.exitCode != 0)
        return QString::fromUtf8(run.err);
    return QString::fromUtf8(run.out).trimmed();
}

// "name=value" of each input of a page, as html.parser reads them.
QStringList pythonValues(const QByteArray &html)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.html"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(html) != html.size())
        return {QStringLiteral("cannot write page")};
    file.close();
    // newline='' stops Python from turning "\r\n" into "\n" on reading, which the line break rows
    // depend on. json.dumps writes non-ASCII characters as escapes, so the output encoding cannot
    // alter them. A missing value and an empty one both read as "".
    const QString script = QStringLiteral(R"PY(
import json, sys
from html.parser import HTMLParser
fields = []
class Read(HTMLParser):
    def handle_starttag(self, tag, attrs):
        if tag == 'input':
            a = dict(attrs)
            fields.append(a.get('name', '') + '=' + (a.get('value') or ''))
Read(convert_charrefs=True).feed(open(sys.argv[1], encoding='utf-8', newline='').read())
sys.stdout.write(json.dumps(fields))
)PY");
    const TestSupport::ProcessResult run = TestSupport::runPython(script, {path});
    // The error text takes the place of the fields, so the caller's comparison shows it.
    if (run.exitCode != 0)
        return {QString::fromUtf8(run.err)};
    QStringList values;
    for (const QJsonValue &value : QJsonDocument::fromJson(run.out).array())
        values.append(value.toString());
    return values;
}

} // namespace

// page() pins the exact output for one form, the table tests cover the variations, and the last
// tests cover the size limit and equivalent spellings. There is no setup step; each test builds
// its own input.
class PaymentFormTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void page()
    {
        // Mixes what real forms may contain: upper-case names, line breaks between attributes,
        // three quoting styles, an escaped & in the address and JSON in a single-quoted value.
        const SanitizedPaymentForm result = sanitizePaymentForm(QStringLiteral(
            "  <FORM id=x\n ACTION='https://openapi.alipay.com:8443/gateway.do?charset=utf-8&amp;sign_type=RSA2'\n"
            " method=POST><input type=\"hidden\" name=\"biz_content\" value='{\"out_trade_no\":\"7\"}'>"
            "<input name=sign value=a&amp;b><input type=submit value=\"付款\"></form>  "));
        // The error is compared first so that a refusal shows its message instead of a long
        // difference between pages.
        QCOMPARE(result.error, QString());
        QCOMPARE(result.action,
                 QUrl(QStringLiteral("https://openapi.alipay.com:8443/gateway.do?charset=utf-8&sign_type=RSA2")));
        // The address and values are decoded and then escaped afresh: a&amp;b is read as a&b and
        // written as a&amp;b, and the JSON quotes become &quot;. The submit input is dropped for
        // the page's own button. The form-action policy names scheme, host and port only, 8443
        // included, without the path.
        const QByteArray expected = QStringLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; form-action https://openapi.alipay.com:8443; style-src 'unsafe-inline'\">"
            "<title>支付宝支付</title></head><body style=\"font-family:sans-serif;text-align:center;padding:48px\">"
            "<p>正在打开支付宝安全付款页\u2026</p><form id=\"telvo-payment\" method=\"post\" "
            "action=\"https://openapi.alipay.com:8443/gateway.do?charset=utf-8&amp;sign_type=RSA2\">"
            "<input type=\"hidden\" name=\"biz_content\" value=\"{&quot;out_trade_no&quot;:&quot;7&quot;}\">"
            "<input type=\"hidden\" name=\"sign\" value=\"a&amp;b\"><button type=\"submit\">继续支付</button></form>"
            "</body></html>").toUtf8();
        QCOMPARE(result.html, expected);
        QCOMPARE(pythonVerdict(result.html, result.action.toString(QUrl::FullyEncoded)), QStringLiteral("ok"));
    }

    // A row with an error leaves the last two columns empty, since sanitise() stops before it
    // reads them. For the others, origin is what the page's form-action policy must name.
    void sanitise_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("fields"); // names kept, in order
        QTest::addColumn<QString>("origin");

        const QString origin = QStringLiteral("https://pay.example.com");
        QTest::newRow("empty") << QString() << kTooLarge << QString() << QString();
        // White space is trimmed before the length test, so this is refused as empty and not for a
        // missing form.
        QTest::newRow("white space only") << QStringLiteral(" \n\t ") << kTooLarge << QString() << QString();
        QTest::newRow("no form") << QStringLiteral("<div><input name=a></div>") << kNoForm << QString() << QString();
        // The tag name has to match as a whole; a mere prefix test would take <formula> for a
        // form.
        QTest::newRow("formula is not form") << QStringLiteral("<formula action=\"https://a.example\">") << kNoForm
                                             << QString() << QString();
        QTest::newRow("http action") << formWith({}, QStringLiteral("action=http://pay.example.com/x")) << kBadAction
                                     << QString() << QString();
        QTest::newRow("javascript action") << formWith({}, QStringLiteral("action=\"javascript:alert(1)\"")) << kBadAction
                                           << QString() << QString();
        QTest::newRow("no host") << formWith({}, QStringLiteral("action=\"https:///x\"")) << kBadAction << QString()
                                 << QString();
        QTest::newRow("user information") << formWith({}, QStringLiteral("action=\"https://u:p@pay.example.com/\""))
                                          << kBadAction << QString() << QString();
        QTest::newRow("fragment") << formWith({}, QStringLiteral("action=\"https://pay.example.com/#x\"")) << kBadAction
                                  << QString() << QString();
        QTest::newRow("no action") << formWith({}, QStringLiteral("method=post")) << kBadAction << QString() << QString();
        // An attribute whose name only ends in "action" does not supply the address.
        QTest::newRow("data-action is not action")
            << formWith({}, QStringLiteral("data-action=\"https://pay.example.com/\"")) << kBadAction << QString()
            << QString();
        QTest::newRow("method put") << formWith({}, QStringLiteral("action=https://pay.example.com/ method=put"))
                                    << kBadMethod << QString() << QString();
        // A missing method is accepted where an unknown one is refused, and a form without fields
        // is still a valid form.
        QTest::newRow("method missing, no fields") << formWith({}, QStringLiteral("action=https://pay.example.com/"))
                                                   << QString() << QString() << origin;
        QTest::newRow("space in name") << formWith(QStringLiteral("<input type=hidden name=\"a b\" value=1>"))
                                       << kBadField << QString() << QString();
        QTest::newRow("bracket in name") << formWith(QStringLiteral("<input name=\"a[1]\" value=1>")) << kBadField
                                         << QString() << QString();
        QTest::newRow("non-ASCII name") << formWith(QStringLiteral("<input name=\"名\" value=1>")) << kBadField
                                        << QString() << QString();
        // 128 characters is the longest name accepted; the next row, one longer, is refused.
        QTest::newRow("name of 128") << formWith(hiddenInputs(1, 128)) << QString()
                                     << QStringLiteral("f0").leftJustified(128, QLatin1Char('x')) << origin;
        QTest::newRow("name of 129") << formWith(hiddenInputs(1, 129)) << kBadField << QString() << QString();
        // Repeats the naming of hiddenInputs, so the row checks all 256 names and their order.
        QStringList names256;
        for (int i = 0; i < 256; ++i)
            names256.append(QStringLiteral("f%1").arg(i).leftJustified(4, QLatin1Char('x')));
        QTest::newRow("256 fields") << formWith(hiddenInputs(256)) << QString() << names256.join(QLatin1Char(','))
                                    << origin;
        QTest::newRow("257 fields") << formWith(hiddenInputs(257)) << kTooMany << QString() << QString();
        // Each value of 70000 is under 131072 but the two make 140000, so it is the sum that is
        // refused. The whole form stays far below the 524288 limit, which would give a different
        // message.
        const QString big(70000, QLatin1Char('v'));
        QTest::newRow("131072 characters passed")
            << formWith(QStringLiteral("<input name=a value=%1><input name=b value=%1>").arg(big)) << kTooMany
            << QString() << QString();
        // The type is compared without regard to case, so TEXT is skipped like submit and button,
        // and a hidden input without a name is skipped too. data-type is not type; that input has
        // no type and is kept.
        QTest::newRow("skipped inputs") << formWith(QStringLiteral(
            "<input type=submit name=s><input type=TEXT name=t><input type=button name=b><input type=hidden value=x>"
            "<input data-type=text name=kept>"))
                                        << QString() << QStringLiteral("kept") << origin;
        // Inputs are gathered from the whole text, but the action is taken from the first form
        // alone, so c is kept while the second address is not used.
        QTest::newRow("inputs after the form and in a second form")
            << QStringLiteral("<form action=https://pay.example.com/a method=GET><input name=a></form>"
                              "<input name=b><form action=https://evil.example/><input name=c></form>")
            << QString() << QStringLiteral("a,b,c") << origin;
        // The page is rebuilt from the address, names and values, so the handlers, script and
        // image have no way into it. The value of b tries to close its attribute; unless it is
        // escaped, pythonVerdict finds a script element.
        QTest::newRow("hostile markup neutralised")
            << QStringLiteral("<form action=\"https://pay.example.com/x\" onload=\"steal()\" method=post>"
                              "<script>alert(1)</script><img src=x onerror=alert(2)>"
                              "<input type=hidden name=a value=\"\" onfocus=\"x()\" autofocus>"
                              "<input type=hidden name=b value='\"><script>alert(3)</script>'></form>")
            << QString() << QStringLiteral("a,b") << origin;
        // The host is lower-cased and a port other than the default stays part of the origin.
        QTest::newRow("explicit port")
            << formWith({}, QStringLiteral("action=\"https://Pay.Example.com:444/p\" method=post")) << QString()
            << QString() << QStringLiteral("https://pay.example.com:444");
        QTest::newRow("attributes over lines")
            << QStringLiteral("<form\n  method=\"post\"\n  action=\"https://pay.example.com/p\"\n>\n<input\nname=a\n>")
            << QString() << QStringLiteral("a") << origin;
    }

    void sanitise()
    {
        QFETCH(QString, form);
        QFETCH(QString, error);
        QFETCH(QString, fields);
        QFETCH(QString, origin);
        const SanitizedPaymentForm result = sanitizePaymentForm(form);
        QCOMPARE(result.error, error);
        // A refusal must not hand out a partial result: the caller gets the message, with address
        // and page both empty.
        if (!error.isEmpty()) {
            QVERIFY(result.action.isEmpty());
            QVERIFY(result.html.isEmpty());
            return;
        }
        const QString page = QString::fromUtf8(result.html);
        // The semicolon ends the match, so an origin that is only the beginning of the real one,
        // such as the host without its :444, does not pass.
        QVERIFY(page.contains(QStringLiteral("form-action %1;").arg(origin)));
        QStringList kept;
        // Depends on the page writing type before name, in double quotes. It is static so that the
        // pattern is built once for all rows.
        static const QRegularExpression name(QStringLiteral("<input type=\"hidden\" name=\"([^\"]*)\""));
        for (QRegularExpressionMatchIterator it = name.globalMatch(page); it.hasNext();)
            kept.append(it.next().captured(1));
        QCOMPARE(kept.join(QLatin1Char(',')), fields);
        QCOMPARE(pythonVerdict(result.html, result.action.toString(QUrl::FullyEncoded)), QStringLiteral("ok"));
    }

    // The limit is 524288 characters, 512 times 1024, counted after trimming. The first call
    // passes 524291 characters including three of outer white space and is accepted; one more x in
    // place of the spaces is refused.
    void sizeLimit()
    {
        const QString head = QStringLiteral("<form action=https://pay.example.com/ method=post>");
        // The filler is plain text after an opening tag that is never closed, so the accepted case
        // also shows that </form> is not required.
        const QString exact = head + QString(524288 - head.size(), QLatin1Char('x'));
        QCOMPARE(sanitizePaymentForm(QStringLiteral("\n ") + exact + QStringLiteral(" ")).error, QString());
        QCOMPARE(sanitizePaymentForm(exact + QLatin1Char('x')).error, kTooLarge);
    }

    // Values are what the HTML tokenizer reads from the attribute: character
    // references decoded, every other character kept as it is (a signed field
    // with two spaces or a line break is signed over exactly those). The
    // rebuilt page read back by a parser gives the same value.
    void valuesKeptByteForByte_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("value");
        // These rows expect output equal to input. The no-break and ideographic spaces would be
        // lost to code that trims or collapses Unicode white space, and "<" inside a quoted value
        // must not start a tag.
        for (const char *v : {"abc", "a b", "a  b", " a", "a ", "a\tb", "a\nb", "a\r\nb", "中文 支付", "a<b", "<b",
                              "€100", "a\u00a0b", "😀", "a=b", "a\u3000b", "", "sign+/==", "  A  B  "})
            QTest::newRow(v) << QString::fromUtf8(v) << QString::fromUtf8(v);
        QTest::newRow("&amp;") << QStringLiteral("x&amp;y") << QStringLiteral("x&y");
        QTest::newRow("&lt;") << QStringLiteral("x&lt;y") << QStringLiteral("x<y");
        // Quotes appear only as references here, because each row is tried in both quoting styles
        // and a raw quote would end one of them early.
        QTest::newRow("&quot;") << QStringLiteral("&quot;q&quot;") << QStringLiteral("\"q\"");
        QTest::newRow("decimal") << QStringLiteral("&#20013;") << QStringLiteral("中");
        // The number is the code point: 20013 is 0x4E2D. The next row adds that the x may be in
        // either case and that the final semicolon may be missing.
        QTest::newRow("hex") << QStringLiteral("&#x4e2d;&#X4E2D") << QStringLiteral("中中");
        // HTML maps numeric references from 128 to 159 through windows-1252, so 128 is the euro
        // sign and not a control character.
        QTest::newRow("windows-1252 range") << QStringLiteral("&#128;") << QStringLiteral("€");
        // Code point zero is not allowed in HTML text and is replaced by U+FFFD.
        QTest::newRow("zero") << QStringLiteral("&#0;") << QStringLiteral("\uFFFD");
        QTest::newRow("bare ampersand") << QStringLiteral("a&b & c&#") << QStringLiteral("a&b & c&#");
        // Old names such as amp and lt are decoded without a semicolon, but in an attribute only
        // if no "=", letter or digit follows. The next row shows both exceptions, which keep query
        // strings like x&amp=1 intact.
        QTest::newRow("legacy without semicolon") << QStringLiteral("&amp &lt") << QStringLiteral("& <");
        QTest::newRow("&amp= kept in an attribute") << QStringLiteral("x&amp=1&ampy") << QStringLiteral("x&amp=1&ampy");
        QTest::newRow("unknown name") << QStringLiteral("&bogus;") << QStringLiteral("&bogus;");
    }

    void valuesKeptByteForByte()
    {
        QFETCH(QString, written);
        QFETCH(QString, value);
        // Each row runs twice, once in double and once in single quotes, and must give the same
        // value.
        for (const QString &quoted : {QStringLiteral("\"%1\"").arg(written), QStringLiteral("'%1'").arg(written)}) {
            // The second field, g, has no value. Its arrival as "g=" shows that the value before
            // it ended at its own closing quote.
            const SanitizedPaymentForm result =
                sanitizePaymentForm(formWith(QStringLiteral("<input name=f value=%1><input name=g>").arg(quoted)));
            QCOMPARE(result.error, QString());
            // The extra parentheses keep the macro from splitting the braced list at its comma.
            QCOMPARE(pythonValues(result.html), (QStringList{QStringLiteral("f=") + value, QStringLiteral("g=")}));
        }
    }

    // Markup a tokenizer does not read as tags: commented-out inputs, an
    // address inside another attribute, the text of a script or textarea.
    void markupThatIsNoTag_data()
    {
        // The name "old" or an evil.example address marks markup that must not be read; the fields
        // column lists the names that must survive, in order.
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("action");
        const QString pay = QStringLiteral("https://pay.example.com/gateway.do");
        QTest::newRow("commented-out input")
            << formWith(QStringLiteral("<input name=a value=1><!-- <input name=old value=2> --><input name=b>"))
            << QString() << QStringLiteral("a,b") << pay;
        // A ">" does not end a comment. A scan that stopped at the first one would pick up the
        // input named old.
        QTest::newRow("comment with a > inside")
            << formWith(QStringLiteral("<!-- x > <input name=old> y --><input name=b>")) << QString()
            << QStringLiteral("b") << pay;
        QTest::newRow("comment closed by --!>")
            << formWith(QStringLiteral("<!-- <input name=old> --!><input name=b>")) << QString() << QStringLiteral("b")
            << pay;
        // <!--> and <!---> are complete comments in HTML. If they were read as opening ones, the
        // inputs after them would be swallowed.
        QTest::newRow("empty comments") << formWith(QStringLiteral("<!--><input name=a><!---><input name=b>"))
                                        << QString() << QStringLiteral("a,b") << pay;
        // A comment without an end runs to the end of the text, so it takes the closing </form>
        // with it and the form is still accepted.
        QTest::newRow("unclosed comment") << formWith(QStringLiteral("<input name=a><!-- <input name=old>"))
                                          << QString() << QStringLiteral("a") << pay;
        QTest::newRow("commented-out form")
            << QStringLiteral("<!-- <form action=https://evil.example/x> --><form action=https://pay.example.com/p>"
                              "<input name=a></form>")
            << QString() << QStringLiteral("a") << QStringLiteral("https://pay.example.com/p");
        QTest::newRow("action inside another attribute")
            << QStringLiteral("<form title=\"x action=https://evil.example/x\" action=https://pay.example.com/p>"
                              "<input name=a></form>")
            << QString() << QStringLiteral("a") << QStringLiteral("https://pay.example.com/p");
        // The one address sits inside the value of data-note, so the form has no action and is
        // refused.
        QTest::newRow("only an action inside another attribute")
            << QStringLiteral("<form data-note=' action=https://pay.example.com/p'><input name=a></form>") << kBadAction
            << QString() << QString();
        // HTML keeps the first of two attributes with the same name, compared without regard to
        // case, so the later ACTION has no effect.
        QTest::newRow("first action wins")
            << QStringLiteral("<form action=https://pay.example.com/p ACTION=https://evil.example/x><input name=a>")
            << QString() << QStringLiteral("a") << QStringLiteral("https://pay.example.com/p");
        // The contents of script and textarea are text to a tokenizer, so the inputs written there
        // are not fields.
        QTest::newRow("inputs in script and textarea")
            << formWith(QStringLiteral("<script>var s='<input name=s>';</script><textarea><input name=t></textarea>"
                                       "<input name=a>"))
            << QString() << QStringLiteral("a") << pay;
        QTest::newRow("value inside another attribute")
            << formWith(QStringLiteral("<input name=a title=\"value=evil\" value=good>")) << QString()
            << QStringLiteral("a") << pay;
        // Browsers do not submit disabled controls, so the rebuilt form leaves this one out.
        QTest::newRow("disabled input") << formWith(QStringLiteral("<input name=a disabled value=1><input name=b>"))
                                        << QString() << QStringLiteral("b") << pay;
        // A tag without its ">" before the end of the text is never completed and gives no field.
        QTest::newRow("tag cut off by the end") << formWith(QStringLiteral("<input name=a>")) + QStringLiteral("<input name=z")
                                                << QString() << QStringLiteral("a") << pay;
    }

    void markupThatIsNoTag()
    {
        QFETCH(QString, form);
        QFETCH(QString, error);
        QFETCH(QString, fields);
        QFETCH(QString, action);
        const SanitizedPaymentForm result = sanitizePaymentForm(form);
        QCOMPARE(result.error, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(result.action, QUrl(action));
        QStringList names;
        // Cuts at the first "=" only, so what follows it, further equals signs included, is left
        // out of the name.
        for (const QString &pair : pythonValues(result.html))
            names.append(pair.section(QLatin1Char('='), 0, 0));
        QCOMPARE(names.join(QLatin1Char(',')), fields);
        QCOMPARE(pythonVerdict(result.html, result.action.toString(QUrl::FullyEncoded)), QStringLiteral("ok"));
    }

    // Quoting style, attribute case and spaces around "=" must not show in the output, so the
    // three pages are compared as whole byte strings. In the last form the space before ">" ends
    // the unquoted value.
    void quotedFormsAgree()
    {
        const QByteArray a = sanitizePaymentForm(formWith(QStringLiteral("<input name=k value=\"v1\">"))).html;
        QCOMPARE(sanitizePaymentForm(formWith(QStringLiteral("<input name='k' value='v1'>"))).html, a);
        QCOMPARE(sanitizePaymentForm(formWith(QStringLiteral("<input NAME = k VALUE=v1 >"))).html, a);
        // Three refusals would give three equal, empty pages; this makes sure there is a page and
        // that it holds the value.
        QVERIFY(a.contains("value=\"v1\""));
    }
};

// Callers see only a QObject and take ownership of it; the concrete class stays private to this
// source file.
std::unique_ptr<QObject> makePaymentFormTest()
{
    return std::make_unique<PaymentFormTest>();
}

#include "tst_PaymentForm.moc"
