#pragma once

#include "pdf/translation/TranslationProvider.h"
#include "pdf/translation/UnitIsolation.h"

#include <QJsonObject>
#include <QString>

// The PDF provider's records as the pdf subcommands read and print them.
namespace DocTool {

// {"source_language","target_language","glossary":{...},"units":[{"id","index",
// "type","text","protected_tokens"}]}; with `protect`, units without
// "protected_tokens" get the engine's. False with *error on a wrong shape.
bool readTranslationRequest(const QJsonObject &in, bool protect, plexa::translation::TranslationRequest *request,
                            QString *error);

// {"ok","error","translations","failures","validated_partials",
// "fallback_prompt_tokens","fallback_completion_tokens","usage","retry_usage",
// "diagnostics","validation"}; "validation" is the outcome check's message or "".
QJsonObject translationResponseJson(const plexa::translation::TranslationRequest &request,
                                    const plexa::translation::TranslationResponse &response);

// {"translations","failures","usage","retry_usage","diagnostics"} of unit isolation.
QJsonObject isolatedTranslationJson(const plexa::translation::IsolatedTranslation &isolated);

} // namespace DocTool
