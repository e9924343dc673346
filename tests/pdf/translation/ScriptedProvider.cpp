#include "ScriptedProvider.h"

#include "support/PdfPseudoTranslation.h"

using namespace plexa::translation;

ScriptedExchange::ScriptedExchange() : m_answer(&ScriptedExchange::pseudo) {}

void ScriptedExchange::setAnswer(Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
}

std::function<TranslationResponse(const TranslationRequest &)> ScriptedExchange::hook()
{
    return [this](const TranslationRequest &request) {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({request, std::this_thread::get_id()});
            answer = m_answer;
        }
        return answer(request);
    };
}

std::vector<ScriptedExchange::Call> ScriptedExchange::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::function<void(const QString &, const QString &)> ScriptedExchange::logHook()
{
    return [this](const QString &level, const QString &message) {
        std::lock_guard lock(m_mutex);
        m_log.append(level + QLatin1Char(' ') + message);
    };
}

QStringList ScriptedExchange::logLines() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

TranslationResponse ScriptedExchange::pseudo(const TranslationRequest &request)
{
    TranslationResponse response;
    response.ok = true;
    for (const TranslationUnit &unit : request.units)
        response.translations[unit.id] =
            PdfPseudoTranslation::translate(unit.text, unit.protected_tokens, request.target_language);
    response.usage.requests = 1;
    response.usage.units = request.units.size();
    response.diagnostics.attempts = 1;
    return response;
}
