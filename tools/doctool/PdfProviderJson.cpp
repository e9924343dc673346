/*
 * Converts between JSON and the translation provider's records. readTranslationRequest checks the
 * shape of an incoming request while filling the record, and stops at the first error with a
 * message. In the other direction, translationResponseJson and isolatedTranslationJson build their
 * output from the same small helpers, so usage, diagnostics and string maps look alike in both.
 * Strings cross between QString and std::string as UTF-8.
 */
#include "PdfProviderJson.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

using namespace plexa::translation;

namespace {

// The limit is 9007199254740992, up to which a double also holds every whole number, so readers
// that parse JSON numbers as doubles get the exact count.
QJsonValue count(std::uint64_t value)
{
    // Exact as an integer up to 2^53; larger counts print as doubles.
    return value <= (std::uint64_t(1) << 53) ? QJsonValue(qint64(value)) : QJsonValue(double(value));
}

QJsonObject mapJson(const std::map<std::string, std::string> &map)
{
    QJsonObject out;
    for (const auto &[key, value] : map)
        out.insert(QString::fromStdString(key), QString::fromStdString(value));
    return out;
}

QJsonObject usageJson(const TranslationTokenUsage &u)
{
    // Shared by "usage" and "retry_usage" in both outputs, so a key added here appears in all four
    // places.
    return QJsonObject{
        {"total_tokens", count(u.total_tokens)},
        {"prompt_tokens", count(u.prompt_tokens)},
        {"completion_tokens", count(u.completion_tokens)},
        {"prompt_cache_hit_tokens", count(u.prompt_cache_hit_tokens)},
        {"prompt_cache_miss_tokens", count(u.prompt_cache_miss_tokens)},
        {"requests", count(u.requests)},
        {"units", count(u.units)},
        {"reported", u.reported},
        {"cache_consistent", u.cache_consistent},
        {"incomplete", u.incomplete},
    };
}

QJsonObject diagnosticsJson(const TranslationDiagnostics &d)
{
    QJsonObject diagnostics;
    // The counters come from a table of labels and member pointers, so a counter added to that
    // table is printed without a change here. The label's length is passed along, so its data need
    // not end in a zero.
    for (const DiagnosticsCounter &counter : translation_diagnostics_counters())
        diagnostics.insert(QLatin1String(counter.label.data(), qsizetype(counter.label.size())), count(d.*counter.field));
    // Rounded to milliseconds: 1.23456 s becomes 1235 / 1000 = 1.235.
    diagnostics.insert("attempt_s_sum", std::round(d.attempt_seconds * 1000.0) / 1000.0);
    return diagnostics;
}

// Reads one string field. A missing optional field returns true and leaves *out as it was, so the
// caller can put a default there beforehand. An explicit null is not "undefined" and fails like
// any other non-string, even for an optional field.
bool stringValue(const QJsonObject &o, const char *name, std::string *out, bool required, QString *error)
{
    const QJsonValue value = o.value(QLatin1String(name));
    if (value.isUndefined() && !required)
        return true;
    if (!value.isString()) {
        *error = QStringLiteral("\"%1\" must be a string").arg(QLatin1String(name));
        return false;
    }
    *out = value.toString().toStdString();
    return true;
}

} // namespace

namespace DocTool {

// Fills *request as it reads, without clearing it first: units are appended and glossary terms
// overwrite equal keys. After a false return it may hold part of the input, so callers should pass
// a fresh request and drop it on failure.
bool readTranslationRequest(const QJsonObject &in, bool protect, TranslationRequest *request, QString *error)
{
    if (!stringValue(in, "source_language", &request->source_language, true, error)
        || !stringValue(in, "target_language", &request->target_language, true, error))
        return false;
    const QJsonValue glossary = in.value(QLatin1String("glossary"));
    if (!glossary.isUndefined() && !glossary.isObject()) {
        *error = QStringLiteral("\"glossary\" must be an object");
        return false;
    }
    // A missing glossary is undefined, which toObject() turns into an empty object, so the loop
    // adds nothing.
    const QJsonObject terms = glossary.toObject();
    for (auto it = terms.begin(); it != terms.end(); ++it) {
        if (!it.value().isString()) {
            *error = QStringLiteral("glossary term \"%1\" must map to a string").arg(it.key());
            return false;
        }
        request->glossary[it.key().toStdString()] = it.value().toString().toStdString();
    }
    if (!in.value(QLatin1String("units")).isArray()) {
        *error = QStringLiteral("\"units\" must be an array");
        return false;
    }
    for (const QJsonValue &value : in.value(QLatin1String("units")).toArray()) {
        if (!value.isObject()) {
            *error = QStringLiteral("every unit must be an object");
            return false;
        }
        const QJsonObject o = value.toObject();
        TranslationUnit unit;
        // The default has to be set before stringValue() runs, which replaces it just when the
        // unit carries a "type".
        unit.type = "text_line";
        if (!stringValue(o, "id", &unit.id, true, error) || !stringValue(o, "text", &unit.text, true, error)
            || !stringValue(o, "type", &unit.type, false, error))
            return false;
        // Lenient, unlike the strings: a missing index, a non-number or a fraction such as 2.5
        // becomes 0 without an error.
        unit.index = std::int32_t(o.value(QLatin1String("index")).toInt(0));
        const QJsonValue tokens = o.value(QLatin1String("protected_tokens"));
        // Tokens given by the caller take precedence over `protect`: even an empty array counts as
        // given and suppresses the engine's own detection. That detection works on unit.text, so
        // the text must have been read by this point.
        if (tokens.isUndefined()) {
            if (protect)
                unit.protected_tokens = protected_translation_tokens(unit.text);
        } else if (tokens.isArray()) {
            for (const QJsonValue &token : tokens.toArray())
                unit.protected_tokens.push_back(token.toString().toStdString());
        } else {
            *error = QStringLiteral("\"protected_tokens\" must be an array");
            return false;
        }
        request->units.push_back(std::move(unit));
    }
    return true;
}

QJsonObject translationResponseJson(const TranslationRequest &request, const TranslationResponse &response)
{
    // The check's message starts empty and its return value is not used, so the text alone reports
    // the outcome. It is printed next to "ok", which is the response's own flag and is not changed
    // by the check.
    std::string validation;
    validate_translation_outcome(request, response, validation);
    return QJsonObject{
        {"ok", response.ok},
        {"error", QString::fromStdString(response.error)},
        {"translations", mapJson(response.translations)},
        {"failures", mapJson(response.failures)},
        {"validated_partials", mapJson(response.validated_partials)},
        {"fallback_prompt_tokens", count(response.fallback_prompt_tokens)},
        {"fallback_completion_tokens", count(response.fallback_completion_tokens)},
        {"usage", usageJson(response.usage)},
        {"retry_usage", usageJson(response.retry_usage)},
        {"diagnostics", diagnosticsJson(response.diagnostics)},
        {"validation", QString::fromStdString(validation)},
    };
}

// Has no "ok", "error" or "validation" keys: the failures map is where a reader finds what went
// wrong with single units.
QJsonObject isolatedTranslationJson(const IsolatedTranslation &isolated)
{
    return QJsonObject{
        {"translations", mapJson(isolated.translations)},
        {"failures", mapJson(isolated.failures)},
        {"usage", usageJson(isolated.usage)},
        {"retry_usage", usageJson(isolated.retry_usage)},
        {"diagnostics", diagnosticsJson(isolated.diagnostics)},
    };
}

} // namespace DocTool
