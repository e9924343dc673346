#include "BillingControlTests.h"

#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QTest>

namespace BillingControlTests {

Rig::Rig(bool settlementEnabled)
    : standinStarted(standin.start()),
      backend(standin.clientOptions()),
      account(&backend),
      repository(dir.filePath(QStringLiteral("commerce-billing-outbox.sqlite"))),
      service(&account, &backend, &repository, settlementEnabled),
      controller(std::make_unique<TranslationBillingController>(&service))
{
}

bool Rig::start()
{
    // With no listener there is nothing to sign in to, so the sign-in is not attempted.
    return standinStarted && signIn();
}

bool signInDemo(AccountService &account, int timeoutMs)
{
    AuthRequest request;
    request.mode = AuthMode::PasswordLogin;
    request.account = QStringLiteral("demo");
    request.password = FakeCommerceBackendOptions().demoPassword;
    account.authenticate(request);
    // Being signed in is not enough: the account must also have stopped working, or a test would
    // begin while the sign-in is still finishing.
    return QTest::qWaitFor([&] { return account.isAuthenticated() && !account.isBusy(); }, timeoutMs);
}

bool Rig::signIn()
{
    const bool ok = signInDemo(account);
    // The profile and the rest fetched after a sign-in are answered first.
    const bool quiet =
        TestSupport::waitUntilQuiet([&] { return !account.isBusy() && TestSupport::networkIdle(&backend); });
    // A metering policy with a positive CAD page size is part of being ready, since drawings are
    // measured against it.
    return ok && quiet && service.meteringPolicy().cadCharsPerPage > 0;
}

std::optional<PreflightResult> Rig::prepareAndWait(const QStringList &paths, BillingScene scene,
                                                   const QHash<QString, QString> &ids, bool allowUnaffordable,
                                                   const TelvoApp::BillingUsageOptions &options)
{
    // An empty optional means no answer came within 60 s, which a test can tell from an answer
    // that reports an error.
    std::optional<PreflightResult> answer;
    controller->prepare(paths, scene, [&answer](PreflightResult r) { answer = std::move(r); }, ids,
                        allowUnaffordable, options);
    (void)QTest::qWaitFor([&] { return answer.has_value(); }, 60000);
    return answer;
}

QList<QJsonObject> Rig::requestsTo(const QString &path)
{
    QList<QJsonObject> bodies;
    // Paths are matched by their ending, so a prefix from the base URL does not matter. A body
    // that is not a JSON object is listed as an empty one, which keeps the list as long as the
    // number of requests.
    for (const LoopbackHttpsServer::Request &r : standin.server().requests())
        if (r.path.endsWith(path.toUtf8()))
            bodies.append(QJsonDocument::fromJson(r.body).object());
    return bodies;
}

qint64 Rig::balance()
{
    // -1 means not answered yet and -2 a refused read, so a timeout returns -1 and neither looks
    // like a real balance.
    qint64 points = -1;
    backend.fetchProfile(account.accessTokenForBackendService(),
                         [&](const CommerceResult<AccountProfile> &r) { points = r.ok ? r.value.balancePoints : -2; });
    (void)QTest::qWaitFor([&] { return points != -1; }, TestSupport::kEventWaitMs);
    return points;
}

void Rig::enqueueEstimate(const BillingEstimate &estimate, bool hold)
{
    const QJsonObject body{{"code", 0}, {"message", "ok"}, {"data", CommerceStandinWire::estimate(estimate)}};
    LoopbackHttpsServer::Reply reply = LoopbackHttpsServer::Reply::json(200, QJsonDocument(body).toJson());
    reply.holdUntilReleased = hold;
    standin.enqueueFor(kEstimatePath, reply);
}

bool makeOfficeCases(const QString &dir)
{
    const TestSupport::ProcessResult run = TestSupport::run(
        TestSupport::python(), {TestSupport::sourceDir() + QStringLiteral("/tests/billing/meter/make_office_cases.py"), dir});
    return run.exitCode == 0;
}

bool writeStoredPagesDocx(const QString &path, int pages)
{
    // The body holds a single word, so a stored count such as 9 comes from app.xml and not from
    // the length of the text.
    static const char script[] =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('[Content_Types].xml', '<Types/>')\n"
        "    z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
        "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>hello</w:t></w:r></w:p></w:body></w:document>')\n"
        "    z.writestr('docProps/app.xml', '<Properties><Pages>%s</Pages></Properties>' % sys.argv[2])\n";
    return TestSupport::runPython(QString::fromLatin1(script), {path, QString::number(pages)}).exitCode == 0;
}

bool writePdf(const QString &path, int pages)
{
    PdfBuilder pdf;
    for (int i = 0; i < pages; ++i)
        pdf.addPage("");
    return TestSupport::writeFile(path, pdf.save());
}

} // namespace BillingControlTests
