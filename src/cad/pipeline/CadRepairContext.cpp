/*
 * Builds the JSON context that tells a repair request what was wrong with the earlier translation,
 * and hides the non-Han parts of a text behind tokens. buildRepairContext() writes a
 * "missed_translation_repair" object; withInitialFailureType() and projectTechnicalShell() read
 * that object back, change some fields and keep the others. The projection returned by
 * projectTechnicalShell() has to be kept until the answer arrives, because restoreTechnicalShell()
 * needs its tokens and hidden runs. The token and comparison helpers at the end are stateless.
 */
#include "cad/pipeline/CadRepairContext.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "translation/client/LanguageCodes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace CadRepairContext {

namespace {

const QString kShellRuleVersion = QStringLiteral("cad-technical-shell-v1");

// Shell tokens have their own pattern, apart from the P and G tokens of placeholderPattern(), so
// the two kinds are checked independently.
const QRegularExpression &shellPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(__ZVK_S\d+__)"));
    return pattern;
}

// Covers the same three ranges as hanRunPattern(); change both together, or the Han count and the
// listed runs in buildRepairContext() would disagree.
bool isHan(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF);
}

// The object a context text parses to; empty when it is no JSON object.
QJsonObject parseObject(const QString &text, bool *isObject)
{
    // The flag lets callers tell a valid "{}" from text that doesn't parse, since both give an
    // empty object.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    *isObject = document.isObject();
    return document.object();
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Matches in text order with duplicates kept; the token comparisons depend on both.
QStringList matches(const QRegularExpression &pattern, const QString &text)
{
    QStringList tokens;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        tokens.append(it.next().captured(0));
    return tokens;
}

// Compatibility normalization makes full-width letters equal to their ASCII forms, and
// simplified() collapses white space, so such differences don't count as a translation.
QString normalizedForComparison(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).simplified();
}

QString failureType(const QString &errorCode)
{
    // Order decides when several words occur: "HTTP_RATE_LIMIT" gives "rate_limit" because RATE is
    // tried before HTTP.
    static const std::pair<const char *, const char *> words[] = {
        {"BATCH", "batch_item_mapping"}, {"NETWORK", "network"}, {"UPSTREAM", "upstream"},
        {"RATE", "rate_limit"},          {"HTTP", "http"},
    };
    for (const auto &[word, type] : words) {
        if (errorCode.contains(QLatin1String(word), Qt::CaseInsensitive))
            return QLatin1String(type);
    }
    return QStringLiteral("translation_failure");
}

} // namespace

const QRegularExpression &placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(__ZVK_[PG]\d+__)"));
    return pattern;
}

// \P stands before the codes with a parameter, which run to the next semicolon. Otherwise "\Pabc;"
// would match as one code and lose "abc", whereas "\H2.5;" is meant to match whole.
const QRegularExpression &mtextCodePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(%%[cCdDpPuUoOkK]|\\P|\\[ACFHQTWPSacfhqtwps][^;]*;|\\[LlOoKkXx]|[{}])"));
    return pattern;
}

const QRegularExpression &hanRunPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"([\x{3400}-\x{4DBF}\x{4E00}-\x{9FFF}\x{F900}-\x{FAFF}]+)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Merges both contexts into one object and adds the repair details. When the two contexts share a
// key, `context` wins over `supplementaryContext`.
QString buildRepairContext(const QString &sourceText, const QString &context,
                           const QString &supplementaryContext, const QString &previousTranslation,
                           const CadMissedTranslationReview &review, bool explicitChineseToWestern,
                           bool explicitChineseToRussian)
{
    bool contextIsObject = false;
    QJsonObject object = parseObject(context, &contextIsObject);
    if (!contextIsObject) {
        // Plain-text context is kept under a key of its own; blank context is dropped.
        object = QJsonObject();
        if (!context.trimmed().isEmpty())
            object.insert(QStringLiteral("original_context"), context);
    }
    bool supplementaryIsObject = false;
    const QJsonObject supplementary = parseObject(supplementaryContext, &supplementaryIsObject);
    if (supplementaryIsObject) {
        for (auto it = supplementary.begin(); it != supplementary.end(); ++it) {
            if (!object.contains(it.key()))
                object.insert(it.key(), it.value());
        }
    }

    QJsonArray fragments;
    for (const QString &fragment : review.untranslatedSourceFragments)
        fragments.append(fragment);
    const bool unchanged = normalizedForComparison(sourceText) == normalizedForComparison(previousTranslation);
    const bool reviewListedNone = review.untranslatedSourceFragments.isEmpty();
    // The review named no fragment although the source came back as it was, so the distinct Han
    // runs of the source are listed instead, in order of first appearance.
    if (explicitChineseToWestern && unchanged && reviewListedNone) {
        QSet<QString> seen;
        for (const QString &run : matches(hanRunPattern(), sourceText)) {
            if (!seen.contains(run)) {
                seen.insert(run);
                fragments.append(run);
            }
        }
    }
    QJsonArray placeholders;
    for (const QString &token : placeholderTokens(sourceText))
        placeholders.append(token);

    QJsonObject repair;
    repair.insert(QStringLiteral("reason"), review.reason);
    // For explicit Chinese to Western this is the actual comparison; for other directions it is
    // true when the review listed no fragments.
    repair.insert(QStringLiteral("source_returned_unchanged"),
                  explicitChineseToWestern ? unchanged : reviewListedNone);
    repair.insert(QStringLiteral("untranslated_source_fragments"), fragments);
    repair.insert(QStringLiteral("required_placeholders"), placeholders);
    repair.insert(QStringLiteral("placeholder_guidance"),
                  QStringLiteral("Preserve every required placeholder exactly once and in source order while "
                                 "translating all natural-language fragments."));
    repair.insert(QStringLiteral("rule_version"), CadMissedTranslationDetector::semanticFingerprint());
    // Left out when it would merely repeat the source.
    if (!(explicitChineseToWestern && unchanged))
        repair.insert(QStringLiteral("previous_translation"), previousTranslation);
    if (explicitChineseToWestern)
        repair.insert(QStringLiteral("explicit_chinese_to_western"), true);
    if (explicitChineseToRussian)
        repair.insert(QStringLiteral("explicit_chinese_to_russian"), true);

    int hanCount = 0;
    for (const QChar c : sourceText) {
        if (isHan(c))
            ++hanCount;
    }
    // Counts Han characters, not text length: a long label with 8 of them qualifies, one with 9 or
    // none does not.
    if (explicitChineseToWestern && hanCount >= 1 && hanCount <= 8) {
        object.insert(QStringLiteral("short_chinese_focus"),
                      QJsonObject{{QStringLiteral("translate_exact_item_text"), true},
                                  {QStringLiteral("use_context_only_for_meaning"), true},
                                  {QStringLiteral("forbid_han_output"), true}});
    }
    // Inserted last, so it replaces an entry of the same name that came in with either context.
    object.insert(QStringLiteral("missed_translation_repair"), repair);
    return compact(object);
}

QString withInitialFailureType(const QString &repairContext, const QString &errorCode)
{
    bool isObject = false;
    QJsonObject object = parseObject(repairContext, &isObject);
    // toObject() returns a copy, so the changed object has to be inserted again below. If the
    // context is not a JSON object, the result holds nothing but this entry.
    QJsonObject repair = object.value(QStringLiteral("missed_translation_repair")).toObject();
    repair.insert(QStringLiteral("initial_failure_type"), failureType(errorCode));
    object.insert(QStringLiteral("missed_translation_repair"), repair);
    return compact(object);
}

// Replaces each non-Han run with a numbered token. With XX as Han, "DN50 XX A" becomes
// "__ZVK_S0__XX__ZVK_S1__", with "DN50 " and " A" as hidden runs. Returns nothing when there is no
// run to hide or no Han left to translate.
std::optional<CadTechnicalShellRequest> projectTechnicalShell(const TranslationRequest &request)
{
    bool isObject = false;
    QJsonObject context = parseObject(request.context, &isObject);
    // A text that already contains the shell prefix is refused, because its tokens could not be
    // told from the ones made here.
    if (!isObject || !context.value(QStringLiteral("cad_technical_expression")).isObject()
        || request.text.contains(QLatin1String("__ZVK_S")))
        return std::nullopt;

    CadTechnicalShellProjection projection;
    bool copiedHan = false;
    const QString &text = request.text;
    qsizetype i = 0;
    while (i < text.size()) {
        if (isHan(text.at(i))) {
            projection.projectedText.append(text.at(i));
            copiedHan = true;
            ++i;
            continue;
        }
        // The run extends to the next Han character, so spaces and any P or G placeholders inside
        // it are hidden too.
        qsizetype end = i;
        while (end < text.size() && !isHan(text.at(end)))
            ++end;
        // The number is the index into both tokens and hiddenRuns, which grow together.
        const QString token = QStringLiteral("__ZVK_S%1__").arg(projection.tokens.size());
        projection.projectedText.append(token);
        projection.tokens.append(token);
        projection.hiddenRuns.append(text.mid(i, end - i));
        i = end;
    }
    if (!copiedHan || projection.tokens.isEmpty())
        return std::nullopt;

    QJsonArray tokens;
    for (const QString &token : projection.tokens)
        tokens.append(token);
    QJsonObject repair = context.value(QStringLiteral("missed_translation_repair")).toObject();
    // Overwrites the earlier list: the original placeholders are now inside hidden runs, and the
    // shell tokens are what the answer must contain.
    repair.insert(QStringLiteral("required_placeholders"), tokens);
    repair.insert(QStringLiteral("placeholder_guidance"),
                  QStringLiteral("Preserve every immutable shell placeholder exactly once and in source order. "
                                 "Translate every Han fragment between the placeholders."));
    context.insert(QStringLiteral("missed_translation_repair"), repair);
    context.insert(QStringLiteral("technical_shell_projection"),
                   QJsonObject{{QStringLiteral("kind"), QStringLiteral("immutable_non_han_shell")},
                               {QStringLiteral("required_placeholders"), tokens},
                               {QStringLiteral("rule_version"), kShellRuleVersion}});
    CadTechnicalShellRequest projected;
    projected.text = projection.projectedText;
    projected.context = compact(context);
    // Moved last, since the text above is still copied from it.
    projected.projection = std::move(projection);
    return projected;
}

// Accepts an answer only if its shell tokens equal the projected list in number and order, then
// puts the hidden runs back. On failure the text stays unset and the error says why.
CadTechnicalShellRestore restoreTechnicalShell(const QString &translatedText,
                                               const CadTechnicalShellProjection &projection)
{
    CadTechnicalShellRestore restore;
    if (shellTokens(translatedText) != projection.tokens) {
        restore.error = QStringLiteral("Technical shell placeholders were lost, duplicated or reordered");
        return restore;
    }
    // After the check above, a token number occurs once. The closing underscores keep S1 from
    // matching inside S10.
    QString text = translatedText;
    for (qsizetype i = 0; i < projection.tokens.size() && i < projection.hiddenRuns.size(); ++i)
        text.replace(projection.tokens.at(i), projection.hiddenRuns.at(i));
    // The loop ends at the shorter list, so a token without a hidden run would still be here.
    if (shellPattern().match(text).hasMatch()) {
        restore.error = QStringLiteral("Technical shell restoration left unresolved placeholders");
        return restore;
    }
    restore.ok = true;
    restore.text = text;
    return restore;
}

QStringList placeholderTokens(const QString &text)
{
    return matches(placeholderPattern(), text);
}

// Compares ordered lists: a lost, repeated or swapped token fails, and two texts without tokens
// match.
bool placeholdersMatch(const QString &sourceText, const QString &translation)
{
    return placeholderTokens(sourceText) == placeholderTokens(translation);
}

QStringList shellTokens(const QString &text)
{
    return matches(shellPattern(), text);
}

// Reduces a text to its case-folded letters and digits: "{\H2.5;Pump} __ZVK_P0__ A-1" becomes
// "pumpa1". Tokens and codes must go before the final filter, which would otherwise keep their
// letters and digits, such as "h25".
QString comparableText(const QString &text)
{
    QString reduced = text;
    reduced.replace(placeholderPattern(), QStringLiteral(" "));
    reduced.replace(QLatin1String("\\P"), QLatin1String(" "));
    reduced.remove(mtextCodePattern());
    reduced = reduced.toCaseFolded();
    QString kept;
    kept.reserve(reduced.size());
    for (const QChar c : reduced) {
        if (c.isLetterOrNumber())
            kept.append(c);
    }
    return kept;
}

} // namespace CadRepairContext
