// commercetool access: asks the translation access controller for access on
// the saved session, as a cloud translation run does before it starts, and
// tells what the translator then holds. No key is ever printed.

#include "CommerceTool.h"
#include "SavedSession.h"

#include "billing/control/TranslationAccessController.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QCommandLineParser>

#include <optional>

using namespace TelvoCommerce;
using TelvoApp::TranslationAccess;
using TelvoApp::TranslationAccessController;

namespace {

// Converts to UTC first, so 14:00 at +02:00 is printed as 12:00:00.000Z. An invalid time gives an
// empty string.
QString accessIsoTime(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Restores the session, asks the controller for access and waits for its answer. A helper that
// returns false has put the exit code in exit, which is returned as it is.
int runAccess(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("no-install"), QString()});
    int exit = CommerceTool::Done;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;
    CommerceTool::SavedSession session(context.backend);
    if (!session.restore(context, &exit))
        return exit;
    // Each object is given the addresses of those built before it, so the order of these lines
    // matters. Destruction runs the other way, and the controller goes before the objects it
    // points to.
    DeepSeekLeaseService leases(&session.account, context.backend);
    DeepSeekTranslator translator;
    TranslationAccessController controller(&session.account, &leases, &translator);
    // Has to be set before access is asked for, because the answer may already come with the
    // credential installed.
    controller.setCredentialInstallationEnabled(!parser.isSet(QStringLiteral("no-install")));

    // Stays empty until the callback runs. The wait tests only whether a value is there, so
    // success and failure both end it.
    std::optional<CommerceResult<TranslationAccess>> answer;
    controller.ensureTranslationAccess([&answer](CommerceResult<TranslationAccess> r) { answer = std::move(r); });
    if (!CommerceTool::waitForAnswer(context, [&] { return answer.has_value(); }))
        return CommerceTool::NoAnswer;
    if (!answer->ok)
        return CommerceTool::printFailure(context, answer->error);
    // Prints what the controller granted beside what the translator holds, so the two credential
    // generations can be compared. The usable test takes the controller's own margin, so a lease
    // close to its expiry is judged by the same limit.
    const TranslationAccess &access = answer->value;
    ToolSupport::printJsonLine(QJsonObject {
        { QStringLiteral("access"),
            QJsonObject { { QStringLiteral("accountScope"), access.accountScope },
                { QStringLiteral("credentialGeneration"), qint64(access.credentialGeneration) },
                { QStringLiteral("expiresAt"), accessIsoTime(access.expiresAt) },
                { QStringLiteral("localFallback"), access.localFallback } } },
        { QStringLiteral("ok"), true },
        { QStringLiteral("translator"),
            QJsonObject {
                { QStringLiteral("credentialGeneration"), qint64(translator.credentialGeneration()) },
                { QStringLiteral("hasUsableCredential"),
                    translator.hasUsableCredential(TranslationAccessController::usableMarginSeconds) } } } });
    return CommerceTool::Done;
}

const bool accessRegistered = CommerceTool::registerCommand("access",
    "access [--no-install]: translation access on the saved session, the lease installed in a translator",
    &runAccess);

} // namespace
