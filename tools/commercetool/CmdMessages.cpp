// commercetool messages: fetches the start-up messages of the signed-in
// account and merges them into the local message history, as the main
// window does.

#include "SavedSession.h"

#include "commerce/services/StartupMessageStore.h"

#include <QDateTime>

using namespace TelvoCommerce;

namespace {

// Fetches the account's start-up messages, merges them into a local store and prints the merged
// history. The restored session's account does the fetching and answers through signals, which
// fill local variables that the wait watches. The store comes into play only after a fetch without
// an error, and the message to show next and the unread count are both worked out from the merged
// history, not from the fetched list alone.
int runMessages(const CommerceTool::Context &context, const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("settings"), QString(), QStringLiteral("FILE")});
    int exit = CommerceTool::Usage;
    if (!CommerceTool::parseCommandOptions(context, parser, args, &exit))
        return exit;

    CommerceTool::SavedSession session(context.backend);
    if (!session.restore(context, &exit))
        return exit;
    // Kept apart from the fetched list, because an empty list is a valid answer and could not be
    // told from no answer yet.
    bool answered = false;
    QString failure;
    QList<AppStartupMessage> fetched;
    QObject::connect(&session.account, &AccountService::startupMessagesChanged,
                     [&](const QList<AppStartupMessage> &messages) {
                         fetched = messages;
                         answered = true;
                     });
    QObject::connect(&session.account, &AccountService::startupMessagesError, [&](const QString &message) {
        failure = message;
        answered = true;
    });
    // An expired session ends with the sign-in's own message.
    QObject::connect(&session.account, &AccountService::authenticationFinished, [&](bool, const QString &message) {
        failure = message;
        answered = true;
    });
    // Started after the three connections, so an answer given during this very call is not lost.
    session.account.refreshStartupMessages();
    if (!CommerceTool::waitForAnswer(context, [&answered] { return answered; }))
        return CommerceTool::NoAnswer;
    if (!failure.isEmpty()) {
        ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("message"), failure}, {QStringLiteral("ok"), false}});
        return CommerceTool::Failed;
    }

    // Created after the failure exits above, so a failed or unanswered fetch leaves the history as
    // it was.
    const StartupMessageStore store(parser.value(QStringLiteral("settings")));
    const QString account = session.account.stableUserId().trimmed();
    // One UTC time serves both the merge and the choice of the next message, so a message cannot
    // expire between the two steps.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<AppStartupMessage> history = store.mergeAndLoad(account, fetched, now);
    const std::optional<AppStartupMessage> next = store.nextEligible(account, history, {}, now);
    // A default QJsonValue is null, so "next" is still printed, as null, when no message is
    // eligible.
    QJsonValue nextJson;
    // The helper formats lists, so the single message is wrapped in one and the only element taken
    // out again. It then has the same form as the entries of "messages".
    if (next)
        nextJson = CommerceTool::startupMessagesJson({*next}).first();
    ToolSupport::printJsonLine(QJsonObject{{QStringLiteral("messages"), CommerceTool::startupMessagesJson(history)},
                                           {QStringLiteral("next"), nextJson},
                                           {QStringLiteral("unread"), store.unreadCount(account, history)}});
    return CommerceTool::Done;
}

const bool messagesRegistered = CommerceTool::registerCommand("messages",
    "messages [--settings FILE]: merges the fetched start-up messages into the message history (the "
    "application's"
    " settings, or FILE) and prints it with the next pop-up and the unread count",
    &runMessages);

} // namespace
