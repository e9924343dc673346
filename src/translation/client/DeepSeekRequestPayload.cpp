/*
 * Turns a batch of translation requests into the JSON body of one chat-completions call. Each
 * request becomes an item, and building the items also gathers facts about the batch, which then
 * decide the addenda joined to the system prompt. The items must therefore all be built before the
 * prompt is. The items travel as JSON text inside the user message, next to the model settings.
 * Nothing is kept between calls.
 */
#include "translation/client/DeepSeekTranslator.h"

#include "translation/client/LanguageCodes.h"
#include "translation/client/TranslationBatching.h"
#include "translation/client/TranslationPrompts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1StringView>

#include <algorithm>

namespace {

bool isBlank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// Items of these requests are marked when a Han text goes from an explicitly
// chosen Chinese script to a western target.
bool usesDirectionRules(const TranslationRequest &request)
{
    // The repair profile counts only together with the QualityRepair kind, while cad counts with
    // any kind.
    return profileOrCad(request.profile) == QLatin1StringView("cad")
        || (request.profile == QLatin1StringView("cad-soft-quality-repair")
            && request.kind == AiRequestKind::QualityRepair);
}

// One matching item raises any of the first three flags for the whole batch, whereas a single
// unsuitable request clears shortLabels.
struct BatchFacts
{
    bool western = false;             // some item is explicit_chinese_to_western
    bool russian = false;             // some item is explicit_chinese_to_russian
    bool technicalExpression = false; // some context object has "cad_technical_expression"
    bool shortLabels = false;         // every request is a short en->zh CAD label
};

// The first match wins, so each Russian case must stay above the general case of its profile. A
// cad batch with both russian and western set gets russianPrompt and schemaAddendum, without the
// western or technical addenda.
QString systemPrompt(const QString &profile, const BatchFacts &facts)
{
    using namespace TranslationPrompts;
    const auto western = [&] { return facts.western ? westernAddendum() : QString(); };
    const auto technical = [&] { return facts.technicalExpression ? technicalExpressionAddendum() : QString(); };

    if (profile == QLatin1StringView("industry-detection"))
        return industryPrompt();
    if (profile == QLatin1StringView("filename"))
        return fileNamePrompt() + western();
    if (profile == QLatin1StringView("document"))
        return documentPrompt() + western();
    if (profile == QLatin1StringView("document-phrase"))
        return documentPhrasePrompt() + western();
    if (profile == QLatin1StringView("document-quality-repair"))
        return documentRepairPrompt() + western();
    if (profile == QLatin1StringView("cad-quality-repair"))
        return cadRepairPrompt() + technical() + western();
    if (profile == QLatin1StringView("cad-soft-quality-repair") && facts.russian)
        return russianPrompt() + missedTranslationAddendum() + schemaAddendum();
    if (profile == QLatin1StringView("cad-soft-quality-repair"))
        return cadSoftRepairPrompt() + technical() + western();
    if (profile == QLatin1StringView("cad") && facts.russian)
        return russianPrompt() + schemaAddendum();
    // Also the fallback for a profile that matches no case above.
    return cadPrompt() + technical() + western() + (facts.shortLabels ? shortLabelAddendum() : QString());
}

// Flags in `facts` are only raised here, never cleared, so the order of the items does not change
// the outcome.
QJsonObject requestItem(const TranslationRequest &request, BatchFacts &facts)
{
    // translateNetworkBatch matches the reply to the requests by this id and fails the batch if
    // the reply repeats one, so ids must be unique within a batch.
    QJsonObject item{
        {QLatin1StringView("id"), request.id},
        {QLatin1StringView("text"), request.text},
        {QLatin1StringView("source_language"), request.sourceLanguage},
        {QLatin1StringView("target_language"), request.targetLanguage},
    };
    // A marker that does not apply is left out, not sent as false.
    if (usesDirectionRules(request)) {
        using namespace CadTranslationDirectionPolicy;
        if (isExplicitChineseToWestern(request.text, request.sourceLanguage, request.targetLanguage)) {
            item.insert(QLatin1StringView("explicit_chinese_to_western"), true);
            facts.western = true;
        }
        if (isExplicitChineseToRussian(request.text, request.sourceLanguage, request.targetLanguage)) {
            item.insert(QLatin1StringView("explicit_chinese_to_russian"), true);
            facts.russian = true;
        }
    }
    if (!isBlank(request.context)) {
        QJsonObject context;
        if (contextObject(request.context, &context)) {
            // Only the presence of the key counts; its value is not looked at.
            if (context.contains(QLatin1StringView("cad_technical_expression")))
                facts.technicalExpression = true;
            item.insert(QLatin1StringView("context"), context);
        } else {
            // Context that does not yield an object is still sent, as a plain string.
            item.insert(QLatin1StringView("context"), request.context);
        }
    }
    return item;
}

} // namespace

QByteArray DeepSeekTranslator::requestPayload(const QList<TranslationRequest> &batch, const Settings &settings)
{
    // Also guards the call to first() below, which needs a non-empty list.
    if (batch.isEmpty())
        return {};

    const QString profile = profileOrCad(batch.first().profile);

    BatchFacts facts;
    facts.shortLabels = std::all_of(batch.begin(), batch.end(), [](const TranslationRequest &request) {
        return isInitialCadEnToZhRequest(request) && isShortNaturalLanguageCadLabel(request.text);
    });

    QJsonArray items;
    for (const TranslationRequest &request : batch)
        items.append(requestItem(request, facts));

    // This text is escaped again when the body is serialized: 5" is 5\" here and 5\\\" in the
    // body.
    const QByteArray itemsJson =
        QJsonDocument(QJsonObject{{QLatin1StringView("items"), items}}).toJson(QJsonDocument::Compact);
    const QString userMessage =
        QStringLiteral("Translate the following JSON payload and return JSON in the required schema:\n")
        + QString::fromUtf8(itemsJson);

    // translateNetworkBatch parses the reply as one whole JSON document, hence no streaming, and
    // its content as a JSON object. An answer cut off with finish_reason "length" fails the batch.
    const QJsonObject body{
        {QLatin1StringView("model"), settings.model},
        {QLatin1StringView("temperature"), settings.temperature},
        {QLatin1StringView("max_tokens"), settings.maxTokens},
        {QLatin1StringView("stream"), false},
        {QLatin1StringView("thinking"), QJsonObject{{QLatin1StringView("type"), QStringLiteral("disabled")}}},
        {QLatin1StringView("response_format"),
         QJsonObject{{QLatin1StringView("type"), QStringLiteral("json_object")}}},
        {QLatin1StringView("messages"),
         QJsonArray{
             QJsonObject{{QLatin1StringView("role"), QStringLiteral("system")},
                         {QLatin1StringView("content"), systemPrompt(profile, facts)}},
             QJsonObject{{QLatin1StringView("role"), QStringLiteral("user")},
                         {QLatin1StringView("content"), userMessage}},
         }},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
