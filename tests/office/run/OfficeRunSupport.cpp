/*
 * Builds the doctool command lines the tests run and the answers its requests get. translateArgs()
 * and keyEnvironment() make up the call that translate() starts, and pseudoReply() answers the
 * requests by putting each text through pseudo(). expectedTranslation() applies the same pseudo()
 * to a unit inside the test, so a written document can be compared with a prediction. The two
 * sides agree only as long as they share that function.
 */
#include "OfficeRunSupport.h"

#include "office/DocumentProtection.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace OfficeRun {

namespace {

// The command line carries just this variable's name; the value reaches doctool through its
// environment, and printsKey() searches the output for it.
const QString kKeyVariable = QStringLiteral("ZVK_OFFICE_RUN_KEY");
const QString kKey = QStringLiteral("sk-office-run-secret");

} // namespace

QString doctool()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

QString fixtureScript(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/office/fixtures/") + name;
}

QString dataDir()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/office/data");
}

bool makeRunPackages(const QString &dir)
{
    const TestSupport::ProcessResult run =
        TestSupport::run(TestSupport::python(), {fixtureScript(QStringLiteral("make_run_packages.py")), dir});
    if (run.exitCode != 0)
        qWarning("make_run_packages.py: %s", run.err.constData());
    return run.exitCode == 0;
}

// Tokens are copied as found and only the text between them is mapped, because a token has Latin
// letters of its own. A letter becomes 0x4E00 plus its code modulo 0x1000: 'A' (0x41) gives
// U+4E41, 'a' (0x61) gives U+4E61. Digits, spaces and punctuation pass through.
QString pseudo(const QString &text)
{
    static const QRegularExpression token(QStringLiteral("__ZWK_[PG]\\d+__"));
    QString out;
    qsizetype at = 0;
    const auto map = [&out](QStringView piece) {
        for (const QChar c : piece)
            out.append(c.script() == QChar::Script_Latin && c.isLetter() ? QChar(char16_t(0x4E00 + c.unicode() % 0x1000))
                                                                          : c);
    };
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        map(QStringView(text).mid(at, match.capturedStart() - at));
        out.append(match.captured());
        at = match.capturedEnd();
    }
    // The tail after the last token, or the whole text if it holds no token.
    map(QStringView(text).mid(at));
    return out;
}

// Repeats protect, translate and restore around pseudo(). Sheet names are protected with the flag
// off, and fully protected text comes back unchanged.
QString expectedTranslation(const DocumentTextUnit &unit)
{
    const ProtectedDocumentText protectedText =
        DocumentProtection::protect(unit.text, unit.kind != DocumentUnitKind::SheetName);
    if (protectedText.fullyProtected)
        return unit.text;
    return DocumentProtection::restore(pseudo(protectedText.text), protectedText).text;
}

bool isIndustryRequest(const ChatCompletionsServer::Request &request)
{
    const QJsonArray items = request.items();
    // The emptiness check comes first because first() needs an element.
    return !items.isEmpty()
        && items.first().toObject().value(QStringLiteral("target_language")).toString()
               == QLatin1String("industry-classification");
}

ChatCompletionsServer::Reply pseudoReply(const ChatCompletionsServer::Request &request)
{
    QJsonArray out;
    const bool industry = isIndustryRequest(request);
    for (const QJsonValue &value : request.items()) {
        const QJsonObject item = value.toObject();
        const QJsonValue translated =
            industry ? QJsonValue(QJsonObject{{QStringLiteral("industry_code"), QStringLiteral("general")},
                                              {QStringLiteral("confidence"), 0.25}})
                     : QJsonValue(pseudo(item.value(QStringLiteral("text")).toString()));
        // The id is copied from the request, which ties an answer to its item.
        out.append(QJsonObject{{QStringLiteral("id"), item.value(QStringLiteral("id"))},
                               {QStringLiteral("translated"), translated}});
    }
    return ChatCompletionsServer::Reply::items(out);
}

QStringList keyEnvironment()
{
    return {kKeyVariable + QLatin1Char('=') + kKey};
}

bool printsKey(const TestSupport::ProcessResult &run)
{
    return run.out.contains(kKey.toUtf8()) || run.err.contains(kKey.toUtf8());
}

// Twelve fixed arguments come before extra; refusals_data() cuts the list by that count, so a new
// one shifts its cut.
QStringList translateArgs(const ChatCompletionsServer &server, const QStringList &extra, const QString &input,
                          const QString &output)
{
    return QStringList{QStringLiteral("office"),      QStringLiteral("translate"),
                       QStringLiteral("--endpoint"),  server.url().toString(),
                       QStringLiteral("--key-env"),   kKeyVariable,
                       QStringLiteral("--ca-file"),   ChatCompletionsServer::caCertificateFile(),
                       QStringLiteral("--from"),      QStringLiteral("en"),
                       QStringLiteral("--to"),        QStringLiteral("zh-CN")}
         + extra + QStringList{input, output};
}

TestSupport::ProcessResult translate(const ChatCompletionsServer &server, const QStringList &extra,
                                     const QString &input, const QString &output)
{
    return TestSupport::run(doctool(), translateArgs(server, extra, input, output), {}, 120000, keyEnvironment());
}

} // namespace OfficeRun
