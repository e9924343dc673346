#include "DocumentRunRig.h"

#include "BillingControlTests.h"

#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QJsonDocument>
#include <QTextEdit>
#include <QTest>

namespace {

const QByteArray kLeaseKey = QByteArrayLiteral("sk-lease-document-page");

CommerceStandin::Options standinOptions(const QUrl &chatUrl)
{
    CommerceStandin::Options options;
    options.leaseUrl = chatUrl;
    options.leaseKey = kLeaseKey;
    return options;
}

} // namespace

DocumentRunRig::DocumentRunRig(ChatCompletionsServer &chat)
    : standin(standinOptions(chat.url())),
      standinStarted(standin.start()),
      backend(standin.clientOptions()),
      account(&backend),
      outbox(dir.filePath(QStringLiteral("commerce-billing-outbox.sqlite"))),
      billingService(&account, &backend, &outbox, true),
      leases(&account, &backend),
      access(&account, &leases, &translator),
      billing(&billingService),
      cache(std::make_shared<TranslationCache>(dir.filePath(QStringLiteral("document-translation-cache.sqlite")))),
      store(dir.filePath(QStringLiteral("batch-checkpoints.sqlite"))),
      glossary(std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("glossary-v2.sqlite"))))
{
    chat.setHandler([](const ChatCompletionsServer::Request &request) {
        return request.pdfUserContent().isEmpty() ? ChatCompletionsServer::echo(request)
                                                  : ChatCompletionsServer::pdfEcho(request);
    });
    access.setCredentialInstallationEnabled(true);
    scheduler.setTranslator(&translator);
    scheduler.setTranslationCache(cache);
    page = std::make_unique<DocumentTranslationPage>();
    probe = std::make_unique<DocumentPageProbe>(*page);
    page->setScheduler(&scheduler);
    page->setTranslator(&translator);
    page->setTranslationAccessController(&access);
    page->setBatchCheckpointContext(&store, &account);
    page->setTranslationBillingController(&billing);
    page->setGlossaryRepository(glossary);
    QObject::connect(page.get(), &DocumentTranslationPage::completionReportReady, page.get(),
                     [this](const TranslationCompletionReport &report) { reports.append(report); });
}

DocumentRunRig::~DocumentRunRig()
{
    // The page holds pointers to services that are members of the rig, so it goes while they still
    // exist. The probe is left with a dead reference, which its destructor does not touch.
    page.reset();
}

bool DocumentRunRig::signIn()
{
    if (!standinStarted || !BillingControlTests::signInDemo(account))
        return false;
    // The profile and the rest fetched after a sign-in are answered first.
    if (!TestSupport::waitUntilQuiet([&] { return !account.isBusy() && TestSupport::networkIdle(&backend); }))
        return false;
    QString error;
    // The account id is the same one scope() returns, so it is read only after the sign-in. The
    // error text is dropped; callers see just false.
    return glossary->setAccountScope(account.stableUserId(), &error);
}

QList<QJsonObject> DocumentRunRig::requestsTo(const QString &path) const
{
    QList<QJsonObject> bodies;
    // Matching the end of the path ignores any prefix before it. A body that is not a JSON object
    // still adds an empty one, so the list size stays the number of matching requests.
    for (const LoopbackHttpsServer::Request &r : const_cast<CommerceStandin &>(standin).server().requests())
        if (r.path.endsWith(path.toUtf8()))
            bodies.append(QJsonDocument::fromJson(r.body).object());
    return bodies;
}

QList<TelvoCommerce::BillingScene> DocumentRunRig::estimatedScenes() const
{
    QList<TelvoCommerce::BillingScene> scenes;
    for (const QJsonObject &body : requestsTo(kEstimatePath))
        scenes.append(CommerceStandinWire::usage(body).scene);
    return scenes;
}

bool DocumentRunRig::waitIdle(int timeoutMs)
{
    return QTest::qWaitFor([&] { return !page->hasUnfinishedTranslation(); }, timeoutMs);
}

bool DocumentRunRig::runToIdle(int timeoutMs)
{
    // True means that nothing is unfinished, which also holds at once if the start was turned
    // down. It does not prove that a file was translated.
    page->startTranslation();
    return waitIdle(timeoutMs);
}

QString DocumentRunRig::userLog() const
{
    return probe->panel()->logEdit()->toPlainText();
}

BatchCheckpointOpenResult DocumentRunRig::openFolderCheckpoint(const QString &root, const QString &output,
                                                               DocumentBatchPlan *plan)
{
    *plan = DocumentBatchPlanner::createPlan(root, output, probe->source()->currentData().toString(),
                                             probe->target()->currentData().toString(),
                                             DocumentTranslationMode(probe->writeMode()->currentData().toInt()));
    QList<BatchCheckpointPlanFile> planned;
    for (const DocumentBatchItem &item : std::as_const(plan->items))
        planned.append({item.inputPath, item.outputPath, item.relativePath});
    // The roots come from the plan, not from the arguments, and the fingerprint from the controls
    // as they are now. Changing an option such as the font scale afterwards gives another
    // fingerprint.
    const BatchCheckpointSpec spec{QStringLiteral("document"), scope(),
                                   plan->inputRoot,            plan->outputRoot,
                                   page->batchConfigFingerprint(), page->recoveryPayload()};
    return store.openOrCreate(spec, planned);
}
