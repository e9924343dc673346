#pragma once

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class QNetworkAccessManager;

// One exchange of the PDF provider with the chat-completions service: one
// request in, one response out, never an exception. Runs on the calling
// thread with that thread's manager and a local event loop, so any plain
// std::thread can call it; the manager must live on that thread.
namespace TelvoPdf {

// The request formats, tried in this order after format rejections.
enum class ChatRoute : int { Current = 0, OpenAiCompatible = 1, Minimal = 2 };
constexpr int kChatRouteCount = 3;

QString chatRouteName(ChatRoute route); // "current", "openai-compatible", "minimal"

QJsonObject makeChatMessage(const QString &role, const QString &content);

// The parts of a request body, exposed for tools and tests.
QString chatSystemPrompt(const plexa::translation::TranslationRequest &request);
QByteArray chatUserText(const plexa::translation::TranslationRequest &request);
int chatMaxTokens(const plexa::translation::TranslationRequest &request);
QByteArray chatRouteBody(const TelvoPdfDeepSeekLeaseClient::Options &options,
                         const plexa::translation::TranslationRequest &request, ChatRoute route);

// Reads a 2xx answer into `response` (translations, and `ok` when every item
// was taken, else `error`) and `usage` (the attempt's usage record).
void parseChatAnswer(const plexa::translation::TranslationRequest &request, const QByteArray &body,
                     plexa::translation::TranslationResponse &response,
                     plexa::translation::TranslationTokenUsage &usage);

plexa::translation::TranslationResponse exchangeChatCompletions(const TelvoPdfDeepSeekLeaseClient::Options &options,
                                                                const plexa::translation::TranslationRequest &request,
                                                                QNetworkAccessManager &manager);

// The per-attempt time limit, 90 s; tests shorten it (0 restores it).
void setExchangeTimeoutForTesting(int milliseconds);

} // namespace TelvoPdf
